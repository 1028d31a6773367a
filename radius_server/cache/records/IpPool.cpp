#include "radius_server/cache/records/IpPool.h"

#include <cerrno>
#include <cstdio>

namespace {

bool timed_out(const IpClaim& claim, time_t now) {
  // 64-bit: since + timeout must not wrap for a large timeout or after 2038.
  return static_cast<int64_t>(claim.since) + claim.timeout < static_cast<int64_t>(now);
}

}  // namespace

int IpPool::drop_timed_out(time_t now) {
  int dropped = 0;
  for (auto it = claims.begin(); it != claims.end();) {
    if (!timed_out(it->second, now)) {
      ++it;
      continue;
    }
    fprintf(stderr, "Dropped on timeout: 0x%08x\n", it->first);
    it = claims.erase(it);
    ++dropped;
  }
  return dropped;
}

int IpPool::claim_next(uint32_t* address, time_t now) {
  if (first == last) {
    if (claims.count(first)) {
      drop_timed_out(now);
      if (claims.count(first)) return ENOENT;
    }
    claims[first] = IpClaim{now, acct_timeout, 0};
    *address = first;
    return 0;
  }
  // Only first+1..last are handed out: a claim on first (a bind) neither fills the range nor
  // starts the run, else a range with one free address refused, or handed out last + 1.
  // bind and claim_next keep every claim inside first..last.
  const uint64_t capacity = static_cast<uint64_t>(last) - first;
  auto in_range = [this] { return claims.size() - claims.count(first); };
  if (in_range() >= capacity) {
    drop_timed_out(now);
    if (in_range() >= capacity) return ENOENT;
  }
  // The end of the run of claimed addresses that starts at first + 1.
  uint64_t next = static_cast<uint64_t>(first) + 1;
  for (auto it = claims.lower_bound(static_cast<uint32_t>(next)); it != claims.end() && it->first == next; ++it)
    ++next;
  if (next > last) return ENOENT;
  claims[static_cast<uint32_t>(next)] = IpClaim{now, acct_timeout, 0};
  *address = static_cast<uint32_t>(next);
  return 0;
}

int IpPool::bind(uint32_t address, time_t now) {
  fprintf(stderr, "Bind: 0x%08x: 0x%08x\n", address, first);
  if (first == last ? address != last : address < first || address > last) return EINVAL;
  auto it = claims.find(address);
  if (it != claims.end() && it->second.bound) {
    // Bound before: free again only when that claim has timed out.
    drop_timed_out(now);
    it = claims.find(address);
    if (it != claims.end()) return EBUSY;
  }
  IpClaim& claim = it != claims.end() ? it->second : claims[address];
  claim = IpClaim{now, timeout, 1};
  return 0;
}

int IpPool::release(uint32_t address) {
  auto it = claims.find(address);
  if (it == claims.end()) return ENOENT;
  fprintf(stderr, "Released: 0x%08x\n", address);
  claims.erase(it);
  return 0;
}
