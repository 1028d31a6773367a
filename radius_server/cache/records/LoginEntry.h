#pragma once
// A login_store value: which table the login belongs to. Ids, not link copies: find_login copies
// from the stored link, so a lookup always sees the link's current state.
#include <memory>

#include "radius_server/cache/records/IpPool.h"

struct LoginEntry {
  enum Kind : int { kIpGroup = 1, kDialup = 2, kTel = 3 };

  int kind = 0;
  int link_id = 0;              // kinds 2 and 3
  std::shared_ptr<IpPool> pool;  // kind 1
};
