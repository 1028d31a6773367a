#pragma once
// What find_login hands out: copies, and a share of the pool, so the caller needs no lock.
// Dropping the user drops its share.
#include <memory>
#include <string>

#include "radius_server/cache/records/DLink.h"
#include "radius_server/cache/records/IpPool.h"
#include "radius_server/cache/records/TelLink.h"

struct RadiusUser {
  enum Kind : int { kNone = 0, kIpGroup = 1, kDialup = 2, kTel = 3, kDialupNamedPool = 4 };

  std::string login;  // as asked for
  std::string password;
  std::shared_ptr<IpPool> pool;  // kinds 1 and 4
  DLink dialup;
  TelLink tel;
  int kind = kNone;
};
