#pragma once
// Which IP-traffic link owns an IPv4 address. One object for the process: the fill reloads
// it in place, since the function modules keep its pointer.
// Locks, always in this order: LockSet mask kLockCache (held by the callers of binding and
// deletion), the global IP-groups mutex (every group operation, every lookup), the index
// mutex (only the dirty flag and the rebuild).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/data/records/ip_group_info.h"
#include "foundation/NameHolder.h"

class DBAccess;
class DBACache;

class DBA_IPgroups : public NameHolder {
 public:
  // Loads at once; a failed load throws and leaves the object empty.
  explicit DBA_IPgroups(DBAccess* dba);
  ~DBA_IPgroups() override = default;

  // The current index, or null.
  static DBA_IPgroups* instance();
  // The fill's step: creates the index, or reloads the current one in place under the global
  // mutex. A failed load leaves it empty and rethrows. The data module's shutdown destroys it.
  static void create_instance(DBAccess* dba);
  static void destroy_instance();
  static std::mutex& global_mutex();

  // The caller holds the global mutex. 0 for an address no link owns.
  int find_slink_by_ip(uint32_t addr) {
    refresh();
    return lookup(addr);
  }
  // For a run of lookups (the classifier's batch): the caller holds the global mutex, calls
  // refresh once, then find_slink_fresh without any other lock until it releases the mutex
  // (the index only goes stale under the global mutex).
  void refresh() {
    std::lock_guard<std::mutex> g(index_mutex_);
    if (dirty_) {
      rebuild_ranges();
      dirty_ = false;
    }
  }
  int find_slink_fresh(uint32_t addr) const { return lookup(addr); }

  // No lock; a missing group throws OBX::DBAExistingError.
  ip_group_info& get_ip_group(int group_id);
  // Under the global mutex: a copy.
  ip_group_info __get_ip_group(int group_id);
  // Under the global mutex. Rehash (kRehashIPGroup, kRehashAdded) only when the group had no link.
  void link_ip_group(int slink_id, int group_id);
  // Under the global mutex: an empty group bound to the link unless the group exists.
  void ensure_ip_group(int slink_id, int group_id);
  // Under the global mutex: the group's rows are marked deleted and the group goes.
  void del_from_ip_group(int group_id);
  // Takes the global mutex, then the index mutex: rebuilds and clears the dirty flag.
  void rebuild_ranges_locked();
  // The fill's IP-group check: groups whose link is not a cached IP-traffic link are
  // reported and removed. Takes the global mutex.
  void verify(DBACache* cache);

  // The caller holds the global mutex.
  size_t group_count() const { return groups_.size(); }
  bool dirty() {
    std::lock_guard<std::mutex> g(index_mutex_);
    return dirty_;
  }
  // The group of a lower-cased login, 0 for none.
  int group_of_login(const std::string& login) const {
    auto it = logins_.find(login);
    return it == logins_.end() ? 0 : it->second;
  }
  const std::map<uint32_t, int>& ranges() const { return ranges_; }

 private:
  // The caller holds the global mutex.
  void load();
  void clear();
  // The caller holds the index mutex.
  void rebuild_ranges();
  // A binary search over the boundaries copied out of ranges_: contiguous, so a lookup
  // touches a few cache lines instead of a tree's nodes, and without branches on the data,
  // so random addresses cost no mispredicted jump per step.
  int lookup(uint32_t addr) const {
    size_t i = 0;
    if (!bounds_.empty()) {
      // The first bound not below addr, as std::lower_bound finds it.
      const uint32_t* base = bounds_.data();
      for (size_t n = bounds_.size(); n > 1;) {
        const size_t half = n / 2;
        base = base[half] < addr ? base + half : base;
        n -= half;
      }
      i = static_cast<size_t>(base - bounds_.data()) + (*base < addr ? 1 : 0);
    }
    if (i < bounds_.size() && bounds_[i] == addr) return bound_links_[i];
    if (i == bounds_.size() || i == 0) return 0;
    return bound_links_[i - 1] == bound_links_[i] ? bound_links_[i] : 0;
  }
  // The caller holds the index mutex: bounds_ and bound_links_ from ranges_.
  void flatten();
  void set_dirty() {
    std::lock_guard<std::mutex> g(index_mutex_);
    dirty_ = true;
  }

  DBAccess* dba_;
  bool dirty_ = false;
  std::mutex index_mutex_;
  std::map<int, ip_group_info> groups_;
  std::map<uint32_t, int> ranges_;
  std::vector<uint32_t> bounds_;  // the keys of ranges_, in order
  std::vector<int> bound_links_;  // their links
  std::map<std::string, int> logins_;
};
