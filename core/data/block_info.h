#pragma once
// A cached live blocks_info row.

struct block_info {
  int id = 0;
  int user_id = 0;
  int account_id = 0;
  int slink_id = 0;
  int what_blocked = 0;
  int block_type = -1;
};
