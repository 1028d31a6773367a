#pragma once
// One address range: an IP group entry (codes 5, 6) or a named pool (code 26). Held through
// std::shared_ptr by its table, login_store and every RadiusUser that points to it, so a pool
// lives as long as its last holder. Its claims are touched only under the cache's data_lock,
// which the callers of claim_next, bind, release and drop_timed_out hold; a named pool's name
// changes only under nas_lock.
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
  // Set through set_range only: the free stretches below follow them.
  uint32_t first = 0;  // ip & mask
  uint32_t last = 0;   // ~mask | first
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

  // A new range, without claims.
  void set_range(uint32_t address, uint32_t netmask);

  // Address claims. now is the current time; the overloads without it read the clock, tests
  // pass their own. Progress lines go to the standard error stream.

  // The lowest free address of first+1..last (first itself when the range is one address),
  // claimed for acct_timeout seconds. ENOENT: the range is full after a pass of drop_timed_out.
  [[nodiscard]] int claim_next(uint32_t* address, time_t now);
  [[nodiscard]] int claim_next(uint32_t* address) { return claim_next(address, std::time(nullptr)); }
  // Confirms an address for timeout seconds (an Accounting Start). EINVAL: outside the range;
  // EBUSY: bound by a claim that has not timed out.
  [[nodiscard]] int bind(uint32_t address, time_t now);
  [[nodiscard]] int bind(uint32_t address) { return bind(address, std::time(nullptr)); }
  // Frees a claimed address (an Accounting Stop); ENOENT when it has no claim.
  [[nodiscard]] int release(uint32_t address);
  // Erases every claim with since + timeout < now; returns how many.
  int drop_timed_out(time_t now);

  // Address -> claim, in address order.
  const std::map<uint32_t, IpClaim>& claims() const { return claims_; }

 private:
  // The addresses claim_next hands out: first+1..last, or first alone in a one-address range.
  uint32_t lowest() const { return first == last ? first : first + 1; }
  void take(uint32_t address);
  void give_back(uint32_t address);

  std::map<uint32_t, IpClaim> claims_;
  // The unclaimed stretches of lowest()..last, start -> end (inclusive), kept with claims_ so
  // claim_next finds the lowest free address without walking the claims before it.
  std::map<uint32_t, uint32_t> free_runs_{{0, 0}};  // first == last == 0 until set_range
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
