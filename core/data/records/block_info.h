#pragma once
// A cached live blocks_info row, the kinds of what a block covers and the block types.
#include <string>

// blocks_info.what_blocked
enum BlockedKind : int {
  kBlockUser = 1,     // user_id
  kBlockAccount = 2,  // account_id
  kBlockLink = 3,     // slink_id; periodic links only
};

// blocks_info.block_type: 0 to 2, each owning four bits of an is_blocked word; of several
// blocks in force the highest type wins. Only type 1 has a fixed use.
enum BlockType : int {
  kBlockTypeAny = -1,   // in a live-block query: of any type; in a new record: not yet typed
  kBlockTypeFunds = 1,  // insufficient funds
};

// A bit of an account's is_blocked word past the three types' bits.
enum AccountBlockBit : int {
  kAccountFundsBit = 0x1000,  // its funds block lasts to the end of one link's discount period
};

struct block_info {
  int id = 0;
  int user_id = 0;     // a link block also carries the link's user,
  int account_id = 0;  // account
  int slink_id = 0;
  int what_blocked = 0;
  int block_type = kBlockTypeAny;
  int start_date = 0;
  int expire_date = 0;
  bool is_planning = false;  // starts in the future, not applied yet
  int service_id = 0;        // and service
  std::string comment;       // carried only
  bool unabon = false;       // stops the periodic fee while applied
  bool unprepay = false;     // stops the use of prepaid volume while applied
};
