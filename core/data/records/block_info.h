#pragma once
// A cached live blocks_info row, and the kinds of what a block covers.
#include <string>

enum BlockedKind : int {
  kBlockUser = 1,
  kBlockAccount = 2,
  kBlockLink = 3,  // periodic links only
};

struct block_info {
  int id = 0;
  int user_id = 0;     // a link block also carries the link's user,
  int account_id = 0;  // account
  int slink_id = 0;
  int what_blocked = 0;
  int block_type = -1;  // 0-2; 1 is the insufficient-funds block
  int start_date = 0;
  int expire_date = 0;
  bool is_planning = false;  // starts in the future, not applied yet
  int service_id = 0;        // and service
  std::string comment;       // carried only
  bool unabon = false;       // stops the periodic fee while applied
  bool unprepay = false;     // stops the use of prepaid volume while applied
};
