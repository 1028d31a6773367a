#pragma once
// What the RADIUS server is fed from the database besides the billing data: its NAS, the
// realms and the named address pools. Plain values; function modules read them through the
// cache's raw pointer, so members keep this order.
#include <cstdint>
#include <string>
#include <vector>

#include "core/data/records/radius_attr.h"

// Owner type of a NAS's reply attributes in radius_data.
inline constexpr int kRadiusOwnerNas = 7;

struct radius_nas_info {
  int id = 0;
  std::string name;
  std::string auth_secret;  // decrypted; never logged
  std::string acct_secret;  // decrypted; never logged
  std::vector<radius_attr> radius_attrs;
};

struct radius_pool_info {
  int id = 0;
  std::string name;
  uint32_t ip = 0;  // host byte order
  uint32_t mask = 0;
};
