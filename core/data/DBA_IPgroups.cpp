// The IP-group index: loading, the address-range map, binding and deletion of groups.
#include "core/data/DBA_IPgroups.h"
#include "core/data/pool/RowColumns.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/DBAccess.h"
#include "core/data/pool/SQLResult.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

namespace {

DBA_IPgroups* g_instance = nullptr;

// The stored text may be unsigned above 2^31 or negative: keep the low 32 bits either way.

using row_columns::text_at;

}  // namespace

DBA_IPgroups::DBA_IPgroups(DBAccess* dba) : NameHolder("DBA_IPgroups"), dba_(dba) {
  std::lock_guard<std::mutex> g(global_mutex());
  load();
}

DBA_IPgroups* DBA_IPgroups::instance() { return g_instance; }

std::mutex& DBA_IPgroups::global_mutex() {
  static std::mutex m;
  return m;
}

void DBA_IPgroups::create_instance(DBAccess* dba) {
  if (!g_instance) {
    g_instance = new DBA_IPgroups(nullptr);  // empty: no data module yet
    g_instance->dba_ = dba;
  }
  std::lock_guard<std::mutex> g(global_mutex());
  g_instance->dba_ = dba;
  g_instance->load();
}

void DBA_IPgroups::destroy_instance() {
  delete g_instance;
  g_instance = nullptr;
}

void DBA_IPgroups::clear() {
  groups_.clear();
  logins_.clear();
  std::lock_guard<std::mutex> g(index_mutex_);
  ranges_.clear();
  flatten();
  dirty_ = false;
}

void DBA_IPgroups::flatten() {
  bounds_.clear();
  bound_links_.clear();
  bounds_.reserve(ranges_.size());
  bound_links_.reserve(ranges_.size());
  for (const auto& [addr, link] : ranges_) {
    bounds_.push_back(addr);
    bound_links_.push_back(link);
  }
}

void DBA_IPgroups::load() {
  clear();
  if (!dba_) return;
  try {
    // Both results stream: a row goes into its group as it arrives, no copy of it kept.
    row_columns::select_each(
        *dba_,
        "SELECT ip_group_id,ip,mask,uname,upass,mac,ip_groups.id,allowed_cid,ip_type FROM ip_groups WHERE "
        "ip_groups.is_deleted=0",
        [this](const SQLRow& row) {
          const int gid = row_columns::int_at(row, 0);
          ip_group_info& grp = groups_[gid];
          grp.slink_id = 0;
          ip_group_entry& e = grp.entries.emplace_back();
          e.ip = row_columns::bits_at(row, 1);
          e.mask = row_columns::bits_at(row, 2);
          e.uname = text_at(row, 3);
          if (!e.uname.empty()) to_lower(e.uname.data(), e.uname.size());
          e.upass = text_at(row, 4);
          e.mac = text_at(row, 5);
          e.id = row_columns::int_at(row, 6);
          e.allowed_cid = text_at(row, 7);
          e.ip_type = row_columns::int_at(row, 8);
          logins_[e.uname] = gid;
        });

    // A link without its group is reported once the result is read: the report may send
    // statements, which a streamed result does not allow.
    // The line of each bound link goes out with the next thousand or so in one write: a write
    // each took a tenth of the start at 10^5 links.
    std::vector<std::pair<int, int>> broken;  // link, group
    std::optional<DeferredLines> lines;
    size_t lines_kept = 0;
    row_columns::select_each(*dba_, "SELECT id, ip_group_id FROM iptraffic_service_links WHERE is_deleted=0",
                             [this, &broken, &lines, &lines_kept](const SQLRow& row) {
                               const int link = row_columns::int_at(row, 0);
                               const int gid = row_columns::int_at(row, 1);
                               auto it = groups_.find(gid);
                               if (it == groups_.end()) {
                                 broken.emplace_back(link, gid);
                                 return;
                               }
                               if (!lines) lines.emplace();
                               log_message(this, 7, "---- ip_group_id = %i, slink_id = %i", gid, link);
                               if (++lines_kept % 1024 == 0) lines.reset();
                               it->second.slink_id = link;
                             });
    lines.reset();
    for (const auto& [link, gid] : broken) {
      dba_->verificator_errors(format_string("broken ip traffic link %i, ip group %i not exist", link, gid),
                               "delete slink (NOT RECOMMENDED)", dba_->slink_rows_sql(link), false);
      dba_->get_iptraffic_slink_or_new(link).ip_group_id = 0;
    }
  } catch (...) {
    clear();
    throw;
  }
  std::lock_guard<std::mutex> g(index_mutex_);
  rebuild_ranges();
  dirty_ = false;
}

void DBA_IPgroups::rebuild_ranges() {
  ranges_.clear();
  struct Block {
    uint32_t low, high;
  };
  std::vector<Block> blocks;
  // Boundary -> block number. The merged blocks are disjoint and in order, so their
  // boundaries come ascending and distinct: a vector keeps them without a node each.
  std::vector<std::pair<uint32_t, int>> local;
  for (const auto& [gid, grp] : groups_) {
    const int link = grp.slink_id;
    // Entries of one group that intersect become one block: a gap marker between a
    // block and one nested in it would cut the outer block.
    blocks.clear();
    for (const ip_group_entry& e : grp.entries) blocks.push_back({e.ip & e.mask, e.ip | ~e.mask});
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.low < b.low; });
    size_t n = 0;
    for (const Block& b : blocks) {
      if (n > 0 && b.low <= blocks[n - 1].high)
        blocks[n - 1].high = std::max(blocks[n - 1].high, b.high);
      else
        blocks[n++] = b;
    }
    blocks.resize(n);

    local.clear();
    int number = 0;
    for (const Block& b : blocks) {
      ++number;
      // Groups of ascending addresses, the common case, each go at the end: the hint saves
      // the walk down the tree.
      ranges_.insert_or_assign(ranges_.end(), b.low, link);
      ranges_.insert_or_assign(ranges_.end(), b.high, link);
      local.emplace_back(b.low, number);
      if (b.high != b.low) local.emplace_back(b.high, number);
    }
    // Close the gap between two blocks of the group.
    if (local.size() < 2) continue;  // a group without entries has no boundaries
    for (auto a = local.begin(), b = std::next(a); b != local.end(); ++a, ++b) {
      if (a->second == b->second) continue;
      auto after = ranges_.upper_bound(a->first);
      if (after == ranges_.end() || after->first != b->first) continue;
      if (ranges_.count(a->first + 1) == 0) ranges_[a->first + 1] = 0;
    }
  }
  flatten();
}

void DBA_IPgroups::rebuild_ranges_locked() {
  std::lock_guard<std::mutex> global(global_mutex());
  std::lock_guard<std::mutex> g(index_mutex_);
  rebuild_ranges();
  dirty_ = false;
}

ip_group_info& DBA_IPgroups::get_ip_group(int group_id) {
  auto it = groups_.find(group_id);
  if (it == groups_.end()) throw OBX::DBAExistingError(format_string("No such ip group %i", group_id));
  return it->second;
}

ip_group_info DBA_IPgroups::__get_ip_group(int group_id) {
  std::lock_guard<std::mutex> g(global_mutex());
  auto it = groups_.find(group_id);
  if (it == groups_.end())
    throw OBX::DBAExistingError(format_string("__get_ip_group: no such ip group %i", group_id));
  return it->second;
}

void DBA_IPgroups::link_ip_group(int slink_id, int group_id) {
  std::lock_guard<std::mutex> g(global_mutex());
  ip_group_info& grp = get_ip_group(group_id);
  const int before = grp.slink_id;
  grp.slink_id = slink_id;
  // Listeners only read the entry, and do it while we still hold the global mutex.
  if (before == 0) OBX::ModMap::instance()->send_rehash(kRehashIPGroup, kRehashAdded, &grp);
  set_dirty();
}

void DBA_IPgroups::ensure_ip_group(int slink_id, int group_id) {
  std::lock_guard<std::mutex> g(global_mutex());
  if (groups_.find(group_id) == groups_.end()) groups_[group_id].slink_id = slink_id;
  set_dirty();
}

void DBA_IPgroups::del_from_ip_group(int group_id) {
  std::lock_guard<std::mutex> g(global_mutex());
  auto it = groups_.find(group_id);
  if (it == groups_.end())
    throw OBX::DBAExistingError(format_string("del_from_ip_group: no such ip group %i", group_id));
  ip_group_info& grp = it->second;
  log_message(this, 7, "Sending rehash to radius for ipgroup id=<%i> erase.", group_id);
  OBX::ModMap::instance()->send_rehash(kRehashIPGroup, kRehashDeleted, &grp);

  SQLResult r;
  for (const ip_group_entry& e : grp.entries) {
    dba_->exec("UPDATE ip_groups SET is_deleted=1, delete_date='" + format_string("%i", DBAccess::now()) +
                   "' WHERE ip_group_id='" + format_string("%i", group_id) + "' AND ip='" +
                   format_string("%i", static_cast<int32_t>(e.ip)) + "' AND mask='" +
                   format_string("%i", static_cast<int32_t>(e.mask)) + "' AND is_deleted=0",
               &r);
    if (!e.uname.empty()) logins_.erase(e.uname);
  }
  dba_->exec("UPDATE ip_groups SET is_deleted=1, delete_date='" + format_string("%i", DBAccess::now()) +
                 "' WHERE ip_group_id='" + format_string("%i", group_id) + "' AND is_deleted=0",
             &r);
  groups_.erase(it);
  set_dirty();
}

void DBA_IPgroups::verify(DBACache* cache) {
  std::lock_guard<std::mutex> g(global_mutex());
  std::vector<int> lost;
  for (const auto& [gid, grp] : groups_) {
    if (cache->iptraffic_slinks.count(grp.slink_id)) continue;
    dba_->verificator_warning(format_string("lost IP group %i", gid), "delete ip group",
                              format_string("UPDATE ip_groups SET is_deleted=1 WHERE ip_group_id='%i'", gid));
    lost.push_back(gid);
  }
  for (int gid : lost) groups_.erase(gid);
  if (!lost.empty()) set_dirty();
}
