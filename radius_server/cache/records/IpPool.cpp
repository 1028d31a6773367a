#include "radius_server/cache/records/IpPool.h"

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace {

bool timed_out(const IpClaim& claim, time_t now) {
  // 64-bit: since + timeout must not wrap for a large timeout or after 2038.
  return static_cast<int64_t>(claim.since) + claim.timeout < static_cast<int64_t>(now);
}

}  // namespace

void IpPool::set_range(uint32_t address, uint32_t netmask) {
  ip = address;
  mask = netmask;
  first = address & netmask;
  last = ~netmask | first;
  claims_.clear();
  free_runs_.clear();
  free_runs_.emplace(lowest(), last);
}

void IpPool::take(uint32_t address) {
  if (address < lowest() || address > last) return;  // a bound first is no address claim_next hands out
  auto it = free_runs_.upper_bound(address);
  if (it == free_runs_.begin()) return;
  --it;
  const uint32_t start = it->first;
  const uint32_t end = it->second;
  if (address > end) return;
  if (start == address && end != address) {
    // The common case, the run's first address: move the run's key, no allocation.
    auto node = free_runs_.extract(it);
    node.key() = address + 1;
    free_runs_.insert(std::move(node));
    return;
  }
  free_runs_.erase(it);
  if (start < address) free_runs_.emplace(start, address - 1);
  if (address < end) free_runs_.emplace(address + 1, end);
}

void IpPool::give_back(uint32_t address) {
  if (address < lowest() || address > last) return;
  uint32_t start = address;
  uint32_t end = address;
  auto next = free_runs_.lower_bound(address);
  if (next != free_runs_.end() && next->first == address) return;  // already free
  if (address < last && next != free_runs_.end() && next->first == address + 1) {
    end = next->second;
    next = free_runs_.erase(next);
  }
  if (next != free_runs_.begin()) {
    auto prev = std::prev(next);
    if (prev->second >= address) return;  // already free
    if (prev->second == address - 1) {
      prev->second = end;
      return;
    }
  }
  free_runs_.emplace_hint(next, start, end);
}

int IpPool::drop_timed_out(time_t now) {
  int dropped = 0;
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (!timed_out(it->second, now)) {
      ++it;
      continue;
    }
    fprintf(stderr, "Dropped on timeout: 0x%08x\n", it->first);
    give_back(it->first);
    it = claims_.erase(it);
    ++dropped;
  }
  return dropped;
}

int IpPool::claim_next(uint32_t* address, time_t now) {
  // Only lowest()..last are counted and handed out: a claim on first (a bind) neither fills
  // the range nor starts the run, else a range with one free address refused, or handed out
  // last + 1.
  if (free_runs_.empty()) {
    drop_timed_out(now);
    if (free_runs_.empty()) return ENOENT;
  }
  const uint32_t a = free_runs_.begin()->first;
  claims_[a] = IpClaim{now, acct_timeout, 0};  // may throw: before the run changes
  take(a);
  *address = a;
  return 0;
}

int IpPool::bind(uint32_t address, time_t now) {
  fprintf(stderr, "Bind: 0x%08x: 0x%08x\n", address, first);
  if (first == last ? address != last : address < first || address > last) return EINVAL;
  auto it = claims_.find(address);
  if (it != claims_.end() && it->second.bound) {
    // Bound before: free again only when that claim has timed out.
    drop_timed_out(now);
    it = claims_.find(address);
    if (it != claims_.end()) return EBUSY;
  }
  if (it == claims_.end()) {
    it = claims_.emplace(address, IpClaim{}).first;
    take(address);
  }
  it->second = IpClaim{now, timeout, 1};
  return 0;
}

int IpPool::release(uint32_t address) {
  auto it = claims_.find(address);
  if (it == claims_.end()) return ENOENT;
  fprintf(stderr, "Released: 0x%08x\n", address);
  claims_.erase(it);
  give_back(address);
  return 0;
}
