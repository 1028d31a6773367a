#pragma once
// The realm set (code 25) and the named pools (codes 26, 27); both guarded by the cache's
// nas_lock. A named pool is shared with the users that hold an address of it.
#include <map>
#include <memory>
#include <string>

#include "radius_server/cache/records/IpPool.h"

using RealmSet = std::map<std::string, int>;  // realm name (exact case) -> 1
using NamedPoolTable = std::map<std::string, std::shared_ptr<IpPool>>;  // by pool name
