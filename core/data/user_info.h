#pragma once
// A cached users row.
#include <vector>

struct user_info {
  int id = 0;
  int basic_account = 0;
  int is_blocked = 0;  // block bits, see decode_block_state
  int discount_period_id = 0;
  std::vector<int> link_ids;
};
