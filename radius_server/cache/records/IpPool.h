#pragma once
// One address range: an IP group entry (codes 5, 6) or a named pool (code 26). Held through
// std::shared_ptr by its table, login_store and every RadiusUser that points to it, so a pool
// lives as long as its last holder. Its claims are touched only under the cache's data_lock.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

// An address handed out at authorisation (bound 0) or confirmed by accounting (bound 1).
struct IpClaim {
  time_t since = 0;
  int timeout = 0;  // seconds
  int bound = 0;
};

struct IpPool {
  uint32_t ip = 0;  // host order, as the core sends it
  uint32_t mask = 0;
  uint32_t first = 0;  // ip & mask
  uint32_t last = 0;   // ~mask | first
  std::map<uint32_t, IpClaim> claims;
  std::string name;  // named pools
  std::string login;  // IP group entries, lower case
  std::string password;
  std::string mac;  // carried, not read
  std::string allowed_cid;  // non-empty: the Calling-Station-Id a VPN login must have
  int pool_id = 0;  // named pools
  int link_id = 0;
  int account_id = 0;
  int acct_timeout = 30;  // seconds a claim waits for its Accounting Start
  int timeout = 86400;    // seconds a bound address is held
  int service_id = 0;

  void set_range(uint32_t address, uint32_t netmask) {
    ip = address;
    mask = netmask;
    first = address & netmask;
    last = ~netmask | first;
  }
};

// One IP group entry as code 5 pushes it.
struct IpGroupEntry {
  uint32_t ip = 0;
  uint32_t mask = 0;
  std::string login;
  std::string password;
  std::string mac;
  std::string allowed_cid;
};
