/*
 * Fills the shared in-memory cache from the database, reads it anew when it has gone out of step,
 * and hands out records from it by id. A fill runs the loaders in a fixed order, then the checks,
 * and leaves the filled flag set only if no DBAError ended it. For the pricing of flows,
 * find_link_records looks up many links at once, and a LinkMemoScope then keeps the found pointers
 * for one thread, so that the getters skip the maps. Those pointers and the getters' references
 * lead straight into the cache, so kLockCache must be held as long as they are used.
 */
#include "core/data/DBAccess.h"

#include <atomic>

#include "core/data/DBA_IPgroups.h"
#include "core/data/DataSeams.h"
#include "core/data/internal/CacheLookups.h"
#include "core/data/pool/DBCtx.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

using cache_lookups::find_or_throw;

constexpr const char* kSource = "DBAccess";

// Atomic, so the mark can be set and tested without kLockCache; only the reading anew needs the
// mask.
std::atomic<bool> g_cache_stale{false};
}  // namespace

DBAccess::DBAccess() : cache_(DBACache::instance()) {}

// The mutex covers this one statement and the filling of its result, not a run of statements. It
// is a plain std::mutex, so a caller that already holds it must not come here.
int DBAccess::run_exec_on_context(DBCtx* ctx, const std::string& stmt, SQLResult* result, const char* log_text) {
  std::lock_guard<std::mutex> g(ctx->mutex());
  return ctx->exec(stmt, result, log_text);
}

int DBAccess::run_select_on_context(DBCtx* ctx, const std::string& stmt, SQLResult* result, const char* log_text) {
  std::lock_guard<std::mutex> g(ctx->mutex());
  return ctx->select(stmt, result, log_text);
}

void DBAccess::fill_cache() {
  DBACache* c = cache_;
  // A filled cache makes this a no-op, which is why __reverify clears the flag before it calls.
  if (c->filled) return;
  c->filled = true;
  // The verificator's state belongs to one fill: without this reset the errors and tables of an
  // earlier fill would count again.
  c->verificator_errors = c->verificator_warnings = 0;
  c->verificator_file = nullptr;
  c->verificator_tried_open = c->verificator_restart = false;
  c->verificator_tables.clear();
  try {
    load_system_accounts();
    load_system_groups();
    load_time_ranges();
    load_discount_periods();
    load_tariffs();
    load_accounts();
    load_account_tariff_links();
    load_users();
    load_users_accounts();
    load_tclasses();
    load_currencies();
    load_blocks();
    load_ip_groups();
    load_services();
    load_telephony();
    load_tariffs_services_link();
    // Works on the IP-traffic links and their services, so it has to follow load_services.
    init_downed_as_prepaid();
    load_timed_payments();
    load_credits();
    load_tech_params();
    load_tel_directions();
    load_radius();
    load_settings();
    load_dtagg();

    verify_cache();
    // The groups were loaded before the links, so only here can each group's link be looked up
    // among the cached IP-traffic links.
    if (DBA_IPgroups* index = DBA_IPgroups::instance()) index->verify(c);
    DataSeams::aggregation().after_fill(*this);
  } catch (const OBX::DBAError&) {
    // The next re-fill must run again, and the half-written repair file is not left open.
    c->filled = false;
    close_repair_file();
    throw;
  }
  // Reached only when every loader and check went through.
  write_summary();
}

void DBAccess::trigger_rehash_periodic() { DataSeams::bus().rehash_periodic(); }

int DBAccess::now() { return DataSeams::clock().now(); }

void DBAccess::sleep_seconds(int seconds) { DataSeams::clock().sleep_seconds(seconds); }

void DBAccess::reverify() {
  LockGuard guard(kLockCache);
  __reverify();
}

void DBAccess::__reverify() {
  // Traffic counted but not charged is charged first: the fill reloads the counters from
  // the rows, and a charge failing here keeps the old cache rather than lose it.
  DataSeams::bus().charge_pending_traffic(*this, 0);
  cache_->filled = false;
  fill_cache();
  // Comes last on purpose: a charge or fill that throws leaves the mark set, so __reload_if_stale
  // tries again.
  g_cache_stale.store(false);
}

void DBAccess::mark_cache_stale() { g_cache_stale.store(true); }

bool DBAccess::cache_stale() { return g_cache_stale.load(); }

bool DBAccess::__reload_if_stale() {
  // True means that the cache may be used, whether it was in step already or has just been read
  // anew.
  if (!g_cache_stale.load()) return true;
  log_message_src(3, kSource, "A rolled-back change left the cache out of step with the database: reading it anew");
  try {
    __reverify();
  } catch (const OBX::DBAError& e) {
    log_message_src(2, kSource, "The cache could not be read anew, tried again later: %s", e.message().c_str());
    return false;
  }
  return true;
}

// Steps whose records arrive with their own entity code; the order above is fixed.

void DBAccess::load_ip_groups() { DBA_IPgroups::create_instance(this); }

void DBAccess::load_dtagg() { DataSeams::aggregation().fill(*this); }

namespace {

// The last record of each map that a getter returned on this thread, while a scope is open.
template <class Record>
struct MemoSlot {
  // A slot is empty when record is null; the id alone says nothing, since 0 is also its starting
  // value.
  int id = 0;
  Record* record = nullptr;
};
struct LinkMemo {
  bool on = false;
  MemoSlot<account_info> account;
  MemoSlot<slink_info> slink;
  MemoSlot<periodic_slink_info> periodic;
  MemoSlot<iptraffic_slink_info> iptraffic;
  MemoSlot<user_info> user;
  int period_link = 0;  // the link whose governing discount period is period
  int period = 0;
};
// Each thread has its own memo and needs no lock for it, but the pointers inside lead into the
// shared cache.
thread_local LinkMemo t_memo;

// The record, or null.
template <class Map>
typename Map::mapped_type* memo_lookup(MemoSlot<typename Map::mapped_type>& slot, Map& map, int id) {
  // The map is not consulted on a hit, so a record erased during the scope would be returned as a
  // dangling pointer. Misses are not remembered and search the map each time.
  if (t_memo.on && slot.record && slot.id == id) return slot.record;
  const auto it = map.find(id);
  if (it == map.end()) return nullptr;
  if (t_memo.on) slot = {id, &it->second};
  return &it->second;
}

template <class Map>
typename Map::mapped_type& memo_find(MemoSlot<typename Map::mapped_type>& slot, Map& map, int id, const char* format) {
  // The second search, in find_or_throw, is paid only on a miss, where it serves to raise the
  // error with the getter's own text.
  if (typename Map::mapped_type* r = memo_lookup(slot, map, id)) return *r;
  return find_or_throw(map, id, format);  // throws the getter's error
}

}  // namespace

DBAccess::LinkMemoScope::LinkMemoScope() {
  t_memo = LinkMemo{};
  t_memo.on = true;
}
// The delegated constructor empties the memo first, then the found records go in. A record that
// was not found leaves its slot empty, so the getter searches the map and throws its usual error.
DBAccess::LinkMemoScope::LinkMemoScope(const LinkRecords& found) : LinkMemoScope() {
  const int link = found.link_id;
  // The account's and user's ids are known only from the link record, so without it neither slot
  // can be filled.
  if (found.slink) {
    t_memo.slink = {link, found.slink};
    if (found.account) t_memo.account = {found.slink->account_id, found.account};
    if (found.user) t_memo.user = {found.slink->user_id, found.user};
  }
  if (found.periodic) t_memo.periodic = {link, found.periodic};
  if (found.iptraffic) t_memo.iptraffic = {link, found.iptraffic};
}
// Switches the memo off and drops its pointers, so none outlives the mask. An inner scope would
// end the outer one's memo here too.
DBAccess::LinkMemoScope::~LinkMemoScope() { t_memo = LinkMemo{}; }

namespace {

// The record, or null.
template <class Map>
typename Map::mapped_type* find_record(Map& map, int id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// Starts fetching the cache lines of the fields that a flow's pricing reads.
template <class... Fields>
void prefetch_fields(const Fields&... fields) {
  (__builtin_prefetch(&fields), ...);
}

// The first node of a link's small per-class map, whose header is on its way.
template <class Map>
void prefetch_first(const Map& map) {
  // An empty map has no first node, and its begin() must not be dereferenced.
  if (!map.empty()) __builtin_prefetch(&*map.begin());
}

}  // namespace

// A missing record gives a null pointer, never an exception. Entries with link_id 0 are skipped,
// not cleared, and later passes test slink and iptraffic alone, so the caller must pass those
// pointers as null.
void DBAccess::find_link_records(LinkRecords* out, size_t n) {
  DBACache* c = cache_;
  // Each pass fetches what the next one reads, so a lookup finds its index slot and its
  // record on their way or there.
  for (size_t i = 0; i < n; ++i)
    if (out[i].link_id) c->slinks.prefetch(out[i].link_id);
  for (size_t i = 0; i < n; ++i) {
    LinkRecords& r = out[i];
    // Stores the result even when it is null, which makes the later passes over accounts and users
    // skip an uncached link.
    if (!r.link_id || !(r.slink = find_record(c->slinks, r.link_id))) continue;
    prefetch_fields(r.slink->account_id);
    c->periodic_slinks.prefetch(r.link_id);
    c->iptraffic_slinks.prefetch(r.link_id);
  }
  for (size_t i = 0; i < n; ++i) {
    LinkRecords& r = out[i];
    if (!r.slink) continue;
    c->accounts.prefetch(r.slink->account_id);
    c->users.prefetch(r.slink->user_id);
    if ((r.periodic = find_record(c->periodic_slinks, r.link_id)))
      prefetch_fields(r.periodic->is_blocked, r.periodic->is_planned);
    if ((r.iptraffic = find_record(c->iptraffic_slinks, r.link_id))) {
      const iptraffic_slink_info& ip = *r.iptraffic;
      prefetch_fields(ip.qnt, ip.old_prepay, ip.custom_prepay, ip.downed_as_prepaid, ip.discounted, ip.traffic_quota,
                      ip.is_quota_executed);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    LinkRecords& r = out[i];
    if (!r.slink) continue;
    if ((r.account = find_record(c->accounts, r.slink->account_id)))
      prefetch_fields(r.account->balance, r.account->credit, r.account->discount_period_id, r.account->unlimited);
    if ((r.user = find_record(c->users, r.slink->user_id))) prefetch_fields(r.user->is_blocked);
  }
  // Runs last because begin() reads the map headers that the third pass started fetching.
  for (size_t i = 0; i < n; ++i) {
    if (!out[i].iptraffic) continue;
    const iptraffic_slink_info& ip = *out[i].iptraffic;
    prefetch_first(ip.qnt);
    prefetch_first(ip.old_prepay);
    prefetch_first(ip.custom_prepay);
    prefetch_first(ip.downed_as_prepaid);
    prefetch_first(ip.discounted);
    prefetch_first(ip.traffic_quota);
  }
}

user_info& DBAccess::get_user_iter(int id) {
  return memo_find(t_memo.user, cache_->users, id, "get_user_iter: such user not exist %i");
}

account_info& DBAccess::get_account_iter(int id) {
  return memo_find(t_memo.account, cache_->accounts, id, "get_account_iter: such account not exist %i");
}
discount_period_info& DBAccess::get_discount_period_iter(int id) {
  return find_or_throw(cache_->discount_periods, id, "get_discount_period_iter: no such disc per %i");
}
slink_info& DBAccess::get_slink_iter(int id) {
  return memo_find(t_memo.slink, cache_->slinks, id, "trying to get unexist link %i");
}
periodic_slink_info& DBAccess::get_periodic_slink_iter(int id) {
  return memo_find(t_memo.periodic, cache_->periodic_slinks, id, "trying to get not existing periodic link %i");
}

int DBAccess::get_discount_period4slink(int link_id) {
  // A flow's pricing asks twice, once more for its prepaid units.
  if (t_memo.on && t_memo.period_link == link_id && link_id != 0) return t_memo.period;
  const slink_info& link = get_slink_iter(link_id);
  // Uses memo_lookup, not the getter, because a link without a periodic record is allowed here and
  // falls through to the account's period.
  const periodic_slink_info* periodic = memo_lookup(t_memo.periodic, cache_->periodic_slinks, link_id);
  // The user must exist, as get_discount_periods4link requires; its record is read only when
  // neither the periodic link nor the account has a period.
  if (!cache_->users.contains(link.user_id)) get_user_iter(link.user_id);
  // Fetched before the choice, so a missing account throws even when the periodic link has a
  // period of its own.
  const account_info& account = get_account_iter(link.account_id);
  int period = 0;
  // The first id of at least 1 wins. With 0 on the periodic link, 12 on the account and 7 on the
  // user the result is 12; with 0 on all three it throws.
  if (periodic && periodic->discount_period_id >= 1)
    period = periodic->discount_period_id;
  else if (account.discount_period_id >= 1)
    period = account.discount_period_id;
  else if (const int user = get_user_iter(link.user_id).discount_period_id; user >= 1)
    period = user;
  else
    throw OBX::DBAGlukError(format_string("periodic link %i without discount period :-(", link_id));
  // Kept until the scope ends, so a period changed on the link, account or user meanwhile is not
  // seen by later calls for this link. A throw above stores nothing.
  if (t_memo.on) {
    t_memo.period_link = link_id;
    t_memo.period = period;
  }
  return period;
}
// Outside the memo: each call searches the map, with or without an open scope.
once_slink_info& DBAccess::get_once_slink_iter(int id) {
  return find_or_throw(cache_->once_slinks, id, "trying to get not existing once link %i");
}
iptraffic_slink_info& DBAccess::get_iptraffic_slink_iter(int id) {
  return memo_find(t_memo.iptraffic, cache_->iptraffic_slinks, id, "trying to get unexist ip traffic link %i");
}
hotspot_slink_info& DBAccess::get_hotspot_link_iter(int id) {
  return find_or_throw(cache_->hotspot_slinks, id, "trying to get not existing hotspot link %i");
}
dialup_slink_info& DBAccess::get_dialup_slink_iter(int id) {
  return find_or_throw(cache_->dialup_slinks, id, "trying to get not existing dialup link %i");
}
tel_slink_info& DBAccess::get_tel_slink_iter(int id) {
  return find_or_throw(cache_->telephony_links_storage, id, "trying to get unexist telephony link %i");
}
service_info& DBAccess::get_service_iter(int id) {
  return find_or_throw(cache_->services, id, "trying to get unexist service %i");
}
periodic_service_info& DBAccess::get_periodic_service_iter(int id) {
  return find_or_throw(cache_->periodic_services, id, "trying to get not existing periodic service %i");
}
once_service_info& DBAccess::get_once_service_iter(int id) {
  return find_or_throw(cache_->once_services, id, "trying to get unexist once service %i");
}
tariff_info& DBAccess::get_tariff_iter(int id) { return find_or_throw(cache_->tariffs, id, "tp %i doesn't exist"); }

int DBAccess::get_basic_account_by_uid(int uid) {
  // Goes to the map directly, so the error names this function instead of get_user_iter.
  return find_or_throw(cache_->users, uid, "get_basic_account_by_uid: such user not exist %i").basic_account;
}

int DBAccess::get_basic_account_by_uid_locked(int uid) {
  // The id is returned by value, so it stays usable after the mask is released, unlike a getter's
  // reference.
  LockGuard guard(kLockCache);
  return get_basic_account_by_uid(uid);
}
