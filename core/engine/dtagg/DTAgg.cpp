/*
 * Keeps running totals of what accounts and service links were charged, in memory and in the dtagg
 * tables, with the memory copy as the one that is added to. A charge enters through a post method,
 * which takes the one mutex, registers how to undo its changes if a money transaction is open, and
 * then changes the maps and writes the new totals as SQL. A charge that names an account is also
 * added to that account's customer aggregates. Resets go the same way with negated amounts and
 * leave the customer aggregates alone. A fill builds a second object from the tables, checked
 * against the data cache, and swaps its contents into the living one.
 */
#include "core/engine/dtagg/DTAgg.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "core/data/DBACache.h"
#include "core/data/DBAccess.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/pool/DBCtx.h"
#include "core/data/pool/SQLResult.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

using row_columns::int_at;
using row_columns::real_at;

namespace {

// Owned here: create_instance() sets it and destroy_instance() clears it, both under
// DTAgg::mutex(). Between fills the address stays the same.
DTAgg* g_instance = nullptr;

// A 64-bit counter column: exact as an integer, truncated when a real comes back.
using row_columns::int64_at;

// Unlike exec_plain() this needs the reply at once, because the new row's id is what later UPDATEs
// address.
int exec_insert(DBAccess* dba, const std::string& stmt) {
  SQLResult r;
  dba->exec(stmt, &r);
  return static_cast<int>(r.insert_id);
}

// Inside a money transaction its result is not read: it goes with the next round trip.
void exec_plain(DBAccess* dba, const std::string& stmt) { MoneyTransaction::exec_later(dba, stmt); }

// Adds the amounts to the sum of key (an account or a link), inserting its row when the key
// has none; the UPDATE writes the new totals.
void add_sum(std::map<int, dtagg_sum>& sums, const char* table, const char* key_column, int key,
             const dtagg_amounts& amounts, DBAccess* dba) {
  // With a stored sum of 10 and amounts of 2.5, memory goes to 12.5 and the UPDATE writes 12.5,
  // not "plus 2.5". The row is therefore only right as long as every change goes through the map.
  auto it = sums.find(key);
  if (it == sums.end()) {
    const int id = exec_insert(dba, format_string("INSERT INTO %s(%s, discounted,discounted_without_tax) "
                                                  "VALUES('%i','%lf','%lf')",
                                                  table, key_column, key, amounts.discounted,
                                                  amounts.discounted_without_tax));
    // Stored only after the INSERT has given its id, so a failed INSERT leaves no entry without a
    // row behind it.
    sums[key] = dtagg_sum{id, amounts.discounted, amounts.discounted_without_tax};
    return;
  }
  dtagg_sum& s = it->second;
  s.discounted += amounts.discounted;
  s.discounted_without_tax += amounts.discounted_without_tax;
  exec_plain(dba, format_string("UPDATE %s SET discounted='%lf',discounted_without_tax='%lf' WHERE id='%i'", table,
                                s.discounted, s.discounted_without_tax, s.id));
}

}  // namespace

DTAgg::DTAgg(DBAccess* dba) : NameHolder("DTAgg"), dba_(dba) {}

DTAgg* DTAgg::instance() { return g_instance; }

// For callers that cannot go on without the sums. The resets and the existence check of the seam
// use instance() instead and do nothing, or answer false, when no fill has run.
DTAgg& DTAgg::loaded() {
  if (!g_instance) throw OBX::DBAGlukError("DTAgg: no aggregation tables loaded");
  return *g_instance;
}

// One mutex for all instances, outside the object, so it outlives both the swap of a re-fill and
// the deletion of the singleton.
std::mutex& DTAgg::mutex() {
  static std::mutex m;
  return m;
}

// --- life cycle ---

void DTAgg::create_instance(DBAccess* dba) {
  // Load aside, so a failed re-fill leaves the old sums charging; then swap the contents into
  // the living object, whose address the function modules keep.
  auto fresh = std::make_unique<DTAgg>(dba);
  fresh->load();
  // Taken only for the swap, after the slow loading. It is released before fresh is destroyed
  // (locals go in reverse order), so the old sums are freed without holding up charges.
  std::lock_guard<std::mutex> g(mutex());
  if (!g_instance) {
    g_instance = fresh.release();
    return;
  }
  g_instance->swap_contents(*fresh);
}

// The caller holds the mutex. A map added to the class has to be swapped here too, or a re-fill
// would go on with its old contents. The map objects themselves stay in place, so the references
// that undo hooks keep to them remain valid.
void DTAgg::swap_contents(DTAgg& other) {
  std::swap(dba_, other.dba_);
  once_.swap(other.once_);
  periodic_.swap(other.periodic_);
  hotspot_.swap(other.hotspot_);
  iptraffic_.swap(other.iptraffic_);
  telephony_.swap(other.telephony_);
  cust_.swap(other.cust_);
  account2cust_.swap(other.account2cust_);
}

void DTAgg::after_fill(DBACache*) {}

void DTAgg::destroy_instance() {
  DTAgg* old = nullptr;
  {
    // The pointer is cleared under the mutex and the object deleted after it is released. Nothing
    // counts the users of instance(), so no caller may still be working with the object at this
    // point.
    std::lock_guard<std::mutex> g(mutex());
    old = g_instance;
    g_instance = nullptr;
  }
  delete old;
}

// --- the data layer's aggregation seam: whatever singleton the last fill left ---

void DTAggSeam::fill(DBAccess& dba) { DTAgg::create_instance(&dba); }
void DTAggSeam::after_fill(DBAccess& dba) { DTAgg::after_fill(dba.cache()); }
void DTAggSeam::destroy() { DTAgg::destroy_instance(); }

bool DTAggSeam::cust_agg_exists(int custagg_id) {
  DTAgg* a = DTAgg::instance();
  if (!a) return false;
  // Existence is asked through the lookup itself: find_cust_agg() throws DBAExistingError for an
  // unknown id, and also for one missing from its account's list. Other errors pass through to the
  // caller.
  try {
    a->get_cust_agg(custagg_id);
    return true;
  } catch (const OBX::DBAExistingError&) {
    return false;
  }
}

int DTAggSeam::create_cust_agg(DBAccess& dba, int account_id, int exp_date) {
  return DTAgg::loaded().create_cust_agg(account_id, exp_date, &dba);
}

void DTAggSeam::set_cust_agg_exp_date(DBAccess& dba, int custagg_id, int exp_date) {
  DTAgg::loaded().set_cust_agg_exp_date(custagg_id, exp_date, &dba);
}

double DTAggSeam::delete_cust_agg(DBAccess& dba, int custagg_id) {
  return DTAgg::loaded().delete_cust_agg(custagg_id, &dba);
}

double DTAggSeam::get_cust_agg(DBAccess& dba, int custagg_id) {
  return DTAgg::loaded().get_cust_agg(custagg_id, &dba);
}

void DTAggSeam::reset_once(DBAccess& dba, int account_id) {
  if (DTAgg* a = DTAgg::instance()) {
    // reset_once() writes the old sum through this pointer on every path, so it needs a target
    // even when nobody reads it.
    dtagg_sum ignored;
    a->reset_once(account_id, &ignored, &dba);
  }
}

void DTAggSeam::reset_periodic(DBAccess& dba, int slink_id) {
  if (DTAgg* a = DTAgg::instance()) {
    dtagg_sum ignored;
    a->reset_periodic(slink_id, &ignored, &dba);
  }
}

void DTAggSeam::reset_iptraffic(DBAccess& dba, int slink_id) {
  if (DTAgg* a = DTAgg::instance()) a->reset_iptraffic(slink_id, &dba);
}

void DTAggSeam::reset_hotspot(DBAccess& dba, int slink_id) {
  if (DTAgg* a = DTAgg::instance()) a->reset_hotspot(slink_id, &dba);
}

void DTAggSeam::reset_telephony(DBAccess& dba, int slink_id) {
  if (DTAgg* a = DTAgg::instance()) a->reset_telephony(slink_id, &dba);
}

// --- undo inside a money transaction ---

// The sums a charge touches, as they were before it: a ROLLBACK puts them back exactly
// (subtracting again would not give the same doubles).
template <class Map>
void DTAgg::keep_entry(Map& map, int key) {
  // Without a transaction there is no rollback to prepare for, and the change stands as made.
  if (!MoneyTransaction::active()) return;
  auto it = map.find(key);
  std::optional<typename Map::mapped_type> before;
  if (it != map.end()) before = it->second;
  // The hook holds a copy of the old value and a reference to the member map. It takes the mutex
  // itself, so a rollback must not run on a thread that still holds it. Two charges of one key
  // leave two snapshots, say 10 and 12, and only undoing the newest first ends at 10.
  MoneyTransaction::on_rollback([&map, key, before] {
    std::lock_guard<std::mutex> g(mutex());
    if (before)
      map[key] = *before;
    else
      map.erase(key);
  });
}

void DTAgg::keep_iptraffic_entry(int slink_id, const dtagg_iptraffic_key& key) {
  if (!MoneyTransaction::active()) return;
  // The one entry the charge touches, not the link's whole set.
  std::optional<dtagg_iptraffic_entry> before;
  if (auto set = iptraffic_.find(slink_id); set != iptraffic_.end())
    if (auto it = set->second.find(key); it != set->second.end()) before = it->second;
  // An empty "before" means that the charge created the entry, so undoing it erases the key.
  MoneyTransaction::on_rollback([this, slink_id, key, before] {
    std::lock_guard<std::mutex> g(mutex());
    if (before) {
      iptraffic_[slink_id][key] = *before;
      return;
    }
    auto set = iptraffic_.find(slink_id);
    if (set == iptraffic_.end()) return;
    set->second.erase(key);
    // A link whose only entry came from the undone charge goes back to having no set at all.
    if (set->second.empty()) iptraffic_.erase(set);
  });
}

// Copies the account's whole list with its entries, because one charge changes several aggregates
// and may delete an expired one. Call it before the first change to either map.
void DTAgg::keep_cust_aggs(int account_id) {
  if (!MoneyTransaction::active()) return;
  std::optional<std::vector<int>> list;
  std::vector<dtagg_cust_info> entries;
  if (auto l = account2cust_.find(account_id); l != account2cust_.end()) {
    list = l->second;
    for (int id : l->second)
      if (auto c = cust_.find(id); c != cust_.end()) entries.push_back(c->second);
  }
  MoneyTransaction::on_rollback([this, account_id, list, entries] {
    std::lock_guard<std::mutex> g(mutex());
    // What the list holds now goes first, so that aggregates created within the transaction
    // disappear. With {1,2} kept, 1 deleted and 3 created since, the list is {2,3}: both are
    // erased, then the list {1,2} and entries 1 and 2 are put back.
    if (auto l = account2cust_.find(account_id); l != account2cust_.end())
      for (int id : l->second) cust_.erase(id);
    if (list)
      account2cust_[account_id] = *list;
    else
      account2cust_.erase(account_id);
    for (const dtagg_cust_info& c : entries) cust_[c.id] = c;
  });
}

// --- locked ---

void DTAgg::post_once(int account_id, const dtagg_amounts& amounts, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  // Both snapshots come before the add, which changes memory step by step and can throw in
  // between.
  keep_entry(once_, account_id);
  keep_cust_aggs(account_id);
  add_once(account_id, amounts, dba);
}

void DTAgg::post_periodic(int slink_id, const dtagg_amounts& amounts, int account_id, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  keep_entry(periodic_, slink_id);
  // An account_id of -1 means that the charge does not count for customer aggregates, so there is
  // nothing of theirs to keep.
  if (account_id != -1) keep_cust_aggs(account_id);
  add_periodic(slink_id, amounts, account_id, dba);
}

void DTAgg::post_hotspot(int slink_id, double base_cost, const dtagg_hotspot_amounts& amounts, int account_id,
                         DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  // Keeps the link's whole set of prices, not just the entry for base_cost, so a rollback puts
  // back all of the link's hotspot sums as one value.
  keep_entry(hotspot_, slink_id);
  if (account_id != -1) keep_cust_aggs(account_id);
  add_hotspot(slink_id, base_cost, amounts, account_id, dba);
}

void DTAgg::post_telephony(int slink_id, const dtagg_telephony_key& key, const dtagg_telephony_amounts& amounts,
                           int account_id, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  keep_entry(telephony_, slink_id);
  if (account_id != -1) keep_cust_aggs(account_id);
  add_telephony(slink_id, key, amounts, account_id, dba);
}

void DTAgg::post_iptraffic(int slink_id, const dtagg_iptraffic_key& key, const dtagg_iptraffic_amounts& amounts,
                           int account_id, DBAccess* dba) {
  // A unique_lock, not a lock_guard, because insert_iptraffic_row() may release it during its
  // round trip and take it again.
  std::unique_lock<std::mutex> lk(mutex());
  keep_iptraffic_entry(slink_id, key);
  if (account_id != -1) keep_cust_aggs(account_id);
  auto set = iptraffic_.find(slink_id);
  // A known key only needs new totals and goes the common add path. A new key gets its row first
  // and enters the map afterwards.
  if (set != iptraffic_.end() && set->second.count(key)) {
    add_iptraffic(slink_id, key, amounts, account_id, dba);
    return;
  }
  dtagg_iptraffic_entry e = insert_iptraffic_row(slink_id, key, amounts, dba, &lk);
  // The link's set is looked up afresh: while the mutex was released, charges of other links may
  // have changed the map, so the iterator found above is not used again.
  iptraffic_[slink_id][key] = std::move(e);
  if (account_id != -1) add_to_cust_aggs(account_id, amounts.discounted, amounts.discounted_without_tax, dba);
}

// Returns the entry for the caller to store; the map is not touched here. With lk the mutex may be
// released during the INSERT, with null it stays held throughout. The id comes back either filled
// in or, inside a begun transaction, still pending in id_rows.
dtagg_iptraffic_entry DTAgg::insert_iptraffic_row(int slink_id, const dtagg_iptraffic_key& key,
                                                  const dtagg_iptraffic_amounts& amounts, DBAccess* dba,
                                                  std::unique_lock<std::mutex>* lk) {
  dtagg_iptraffic_entry e{0, amounts.discounted, amounts.discounted_without_tax, amounts.bytes, nullptr};
  // Held only where the transaction's connection takes the statements: on another one the
  // INSERT would run at once and LAST_INSERT_ID() might follow someone else's.
  DBAccess* d = db(dba);
  // The transaction's own context comes first, the routed one only when there is none. With
  // neither, or with one whose transaction has not begun, the INSERT cannot be held and takes the
  // direct way below.
  DBCtx* ctx = d->transaction_context();
  if (!ctx) ctx = d->routed_context();
  if (!MoneyTransaction::active() || !ctx || !ctx->transaction.begun) {
    // A round trip of its own: made without the mutex, which charges on other connections
    // need meanwhile (and one of them may hold a row this INSERT waits for). Only this link's
    // charges add to its set, one at a time, with the cache mask held.
    if (lk) lk->unlock();
    try {
      e.id = exec_insert(d, iptraffic_insert(slink_id, key, amounts));
    } catch (...) {
      // Taken again on failure as well, so the caller gets its lock back held either way.
      if (lk) lk->lock();
      throw;
    }
    if (lk) lk->lock();
    return e;
  }
  // A charge's round trip less: the INSERT and LAST_INSERT_ID() ride with its next statement
  // (the next charge's row, or the COMMIT). A failure of either fails that statement.
  e.id_rows = std::make_shared<SQLResult>();
  // The order of these two matters: LAST_INSERT_ID() has to follow its own INSERT on the same
  // connection, with no other INSERT between them.
  MoneyTransaction::exec_later(d, iptraffic_insert(slink_id, key, amounts));
  MoneyTransaction::select_later(d, "SELECT LAST_INSERT_ID()", e.id_rows.get());
  // The hook's copy of the shared pointer keeps the result alive until it runs, even if the entry
  // has left the map by then. It looks the entry up again instead of keeping a reference, since a
  // re-fill or an erase may have removed it.
  MoneyTransaction::after_commit([this, slink_id, key, rows = e.id_rows, dba] {
    std::lock_guard<std::mutex> g(mutex());
    auto set = iptraffic_.find(slink_id);
    if (set == iptraffic_.end()) return;
    auto it = set->second.find(key);
    // The same key may by now hold another entry, for example one loaded by a re-fill. Only the
    // entry that still carries this very result gets its id from here.
    if (it != set->second.end() && it->second.id_rows == rows) iptraffic_row_id(slink_id, key, it->second, dba);
  });
  return e;
}

// Gives the row's id, settling it first if the INSERT was held back. May make a round trip and
// throw, so call it before changing the entry's sums. The caller holds the mutex.
int DTAgg::iptraffic_row_id(int slink_id, const dtagg_iptraffic_key& key, dtagg_iptraffic_entry& e, DBAccess* dba) {
  if (!e.id_rows) return e.id;
  // Still held (a second charge of the key before the transaction's next round trip): the
  // round trip that brings it.
  if (e.id_rows->rows.empty() && MoneyTransaction::active()) {
    // The query's own answer is of no interest; it only makes the held statements go out, which
    // fills id_rows.
    SQLResult ignored;
    db(dba)->select("SELECT 1", &ignored);
  }
  if (e.id_rows->rows.empty()) {
    // The reply with it was lost, the COMMIT went through: the link's newest row of the key is
    // this one (only the link's charges add to its set, with the cache mask held).
    SQLResult r;
    // The price is printed with the same %lf as in the INSERT, so a price of 0.0123 is written as
    // 0.012300 in both. The highest id is the newest row.
    db(dba)->select(format_string("SELECT id FROM dtagg_iptraffic WHERE slink_id='%i' AND base_cost='%lf' AND "
                                  "tclass='%i' AND ipid='%i' ORDER BY id DESC LIMIT 1",
                                  slink_id, key.base_cost, key.tclass_id, key.ipid),
                    &r);
    if (r.rows.empty())
      throw OBX::DBAGlukError(format_string("DTAgg: no dtagg_iptraffic row for slink %i", slink_id));
    e.id = int_at(r.rows[0], 0);
  } else {
    e.id = int_at(e.id_rows->rows[0], 0);
  }
  // An empty id_rows marks the id as settled, so later calls return it at once.
  e.id_rows.reset();
  return e.id;
}

int DTAgg::create_cust_agg(int account_id, int exp_date, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  // Zero asks for the default life, counted from now. Other values are taken as they are, even one
  // in the past.
  if (exp_date == 0) exp_date = DBAccess::now() + kCustAggDefaultLife;
  const int id = exec_insert(
      db(dba), format_string("INSERT INTO dtagg_cust(account_id,exp_date) VALUES('%i','%i')", account_id, exp_date));
  // After the INSERT, which changes no map if it fails, and before the first change to cust_ and
  // the account's list.
  keep_cust_aggs(account_id);
  // Both maps must learn of the new id: cust_ holds the sums, while the account's list is how a
  // charge finds them.
  dtagg_cust_info& c = cust_[id];
  c = dtagg_cust_info{};
  c.id = id;
  c.account_id = account_id;
  c.exp_date = exp_date;
  account2cust_[account_id].push_back(id);
  return id;
}

void DTAgg::set_cust_agg_exp_date(int custagg_id, int exp_date, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  auto it = cust_.find(custagg_id);
  // An unknown id is refused before any statement is sent or snapshot taken.
  if (it == cust_.end())
    throw OBX::DBAExistingError(format_string("DTAgg::set_cust_agg_exp_date: no such cust agg id %i", custagg_id));
  exec_plain(db(dba), format_string("UPDATE dtagg_cust SET exp_date='%i' WHERE id='%i'", exp_date, custagg_id));
  keep_cust_aggs(it->second.account_id);
  it->second.exp_date = exp_date;
}

double DTAgg::delete_cust_agg(int custagg_id, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  // An unknown id has nothing to keep; the call below then throws for it.
  if (auto it = cust_.find(custagg_id); it != cust_.end()) keep_cust_aggs(it->second.account_id);
  return delete_cust_agg_unlocked(custagg_id, dba);
}

double DTAgg::get_cust_agg(int custagg_id, DBAccess*) {
  std::lock_guard<std::mutex> g(mutex());
  // find_cust_agg() fills these two for the deletion; here only the returned entry is read. The
  // answer comes from memory alone, which is why the connection parameter is unnamed.
  std::vector<int>* list = nullptr;
  std::vector<int>::iterator at;
  return find_cust_agg(custagg_id, &list, &at).discounted;
}

void DTAgg::reset_once(int account_id, dtagg_sum* out, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  auto it = once_.find(account_id);
  if (it == once_.end()) {
    *out = dtagg_sum{};
    return;
  }
  *out = it->second;
  // The reset adds the negated sum, so 12.5 becomes 12.5 - 12.5 = 0. The row and its id stay, and
  // the next charge updates them instead of inserting.
  keep_entry(once_, account_id);
  // Through the add path, without the customer aggregates.
  add_sum(once_, "dtagg_once", "account_id", account_id, {-out->discounted, -out->discounted_without_tax}, db(dba));
}

void DTAgg::reset_periodic(int slink_id, dtagg_sum* out, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  auto it = periodic_.find(slink_id);
  if (it == periodic_.end()) {
    *out = dtagg_sum{};
    return;
  }
  *out = it->second;
  keep_entry(periodic_, slink_id);
  // The values are copied from out, not read from the entry while it changes. The -1 keeps the
  // customer aggregates, which go on counting across resets of the link.
  add_periodic(slink_id, {-out->discounted, -out->discounted_without_tax}, -1, dba);
}

void DTAgg::reset_hotspot(int slink_id, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  auto it = hotspot_.find(slink_id);
  if (it == hotspot_.end()) return;
  keep_entry(hotspot_, slink_id);
  // Each call finds its price already in the set, so it only updates and never inserts while the
  // loop walks the set. The negated amounts are computed into a temporary first, so changing e
  // inside the call does not disturb them.
  for (auto& [cost, e] : it->second)
    add_hotspot(slink_id, cost, {-e.discounted, -e.discounted_without_tax, -e.session_time}, -1, dba);
}

void DTAgg::reset_telephony(int slink_id, DBAccess* dba) {
  {
    std::lock_guard<std::mutex> g(mutex());
    auto it = telephony_.find(slink_id);
    // Nothing is kept for a link without telephony sums, but the notice below goes out for it all
    // the same.
    if (it != telephony_.end()) keep_entry(telephony_, slink_id);
    if (it != telephony_.end())
      for (auto& [key, e] : it->second)
        add_telephony(slink_id, key, {-e.discounted, -e.discounted_without_tax, -e.duration}, -1, dba);
  }
  // Outside the mutex: listeners run on this thread and may call back into the sums.
  int link = slink_id;
  OBX::ModMap::instance()->send_rehash(kRehashTelAggReset, kRehashAdded, &link);
}

void DTAgg::reset_iptraffic(int slink_id, DBAccess* dba) {
  std::lock_guard<std::mutex> g(mutex());
  auto it = iptraffic_.find(slink_id);
  if (it == iptraffic_.end()) return;
  // The whole set is kept here, not one entry as for a charge, because the loop below changes
  // every key of the link.
  keep_entry(iptraffic_, slink_id);
  for (auto& [key, e] : it->second)
    add_iptraffic(slink_id, key, {-e.discounted, -e.discounted_without_tax, -e.bytes}, -1, dba);
}

// --- unlocked ---

void DTAgg::add_once(int account_id, const dtagg_amounts& amounts, DBAccess* dba) {
  // Like the other add methods this expects the mutex held and the undo snapshots already
  // registered; it takes neither step itself.
  add_sum(once_, "dtagg_once", "account_id", account_id, amounts, db(dba));
  add_to_cust_aggs(account_id, amounts.discounted, amounts.discounted_without_tax, dba);
}

void DTAgg::add_periodic(int slink_id, const dtagg_amounts& amounts, int account_id, DBAccess* dba) {
  add_sum(periodic_, "dtagg_periodic", "slink_id", slink_id, amounts, db(dba));
  if (account_id != -1) add_to_cust_aggs(account_id, amounts.discounted, amounts.discounted_without_tax, dba);
}

void DTAgg::add_hotspot(int slink_id, double base_cost, const dtagg_hotspot_amounts& amounts, int account_id,
                        DBAccess* dba) {
  hotspot_set& set = hotspot_[slink_id];
  // Each price of a link has its own entry and row. A charge at a second price starts a new row
  // and leaves the first as it is.
  auto it = set.find(base_cost);
  if (it != set.end()) {
    dtagg_hotspot_entry& e = it->second;
    e.discounted += amounts.discounted;
    e.discounted_without_tax += amounts.discounted_without_tax;
    e.session_time += amounts.session_time;
    exec_plain(db(dba), format_string(
                            "UPDATE dtagg_hotspot SET discounted='%lf',discounted_without_tax='%lf', session_time='%i' "
                            "WHERE id='%i'",
                            e.discounted, e.discounted_without_tax, e.session_time, e.id));
  } else {
    // The row comes first, so the set gets its entry only once there is an id for it.
    const int id = exec_insert(
        db(dba),
        format_string("INSERT INTO dtagg_hotspot(slink_id, discounted,discounted_without_tax, base_cost, "
                      "session_time) VALUES('%i','%lf','%lf','%lf','%i')",
                      slink_id, amounts.discounted, amounts.discounted_without_tax, base_cost, amounts.session_time));
    set[base_cost] = dtagg_hotspot_entry{id, amounts.discounted, amounts.discounted_without_tax, amounts.session_time};
  }
  if (account_id != -1) add_to_cust_aggs(account_id, amounts.discounted, amounts.discounted_without_tax, dba);
}

void DTAgg::add_telephony(int slink_id, const dtagg_telephony_key& key, const dtagg_telephony_amounts& amounts,
                          int account_id, DBAccess* dba) {
  telephony_set& set = telephony_[slink_id];
  // Price and zone together make the key: the same price in two zones gives two entries.
  auto it = set.find(key);
  if (it != set.end()) {
    dtagg_telephony_entry& e = it->second;
    e.discounted += amounts.discounted;
    e.discounted_without_tax += amounts.discounted_without_tax;
    e.duration += amounts.duration;
    // The duration is counted as an integer in memory and written as a real, so no fraction builds
    // up over many charges.
    exec_plain(db(dba),
               format_string("UPDATE dtagg_telephony SET discounted='%lf',discounted_without_tax='%lf', duration='%lf' "
                             "WHERE id='%i'",
                             e.discounted, e.discounted_without_tax, static_cast<double>(e.duration), e.id));
  } else {
    const int id = exec_insert(
        db(dba), format_string("INSERT INTO dtagg_telephony(slink_id, discounted,discounted_without_tax, base_cost, "
                               "duration, zone_id) VALUES('%i','%lf','%lf','%lf','%lf','%i')",
                               slink_id, amounts.discounted, amounts.discounted_without_tax, key.base_cost,
                               static_cast<double>(amounts.duration), key.zone_id));
    set[key] = dtagg_telephony_entry{id, amounts.discounted, amounts.discounted_without_tax, amounts.duration};
  }
  if (account_id != -1) add_to_cust_aggs(account_id, amounts.discounted, amounts.discounted_without_tax, dba);
}

void DTAgg::add_iptraffic(int slink_id, const dtagg_iptraffic_key& key, const dtagg_iptraffic_amounts& amounts,
                          int account_id, DBAccess* dba) {
  iptraffic_set& set = iptraffic_[slink_id];
  auto it = set.find(key);
  if (it != set.end()) {
    dtagg_iptraffic_entry& e = it->second;
    // Fetched before the sums change: it may need a round trip, and if that throws, the entry
    // still has its old amounts.
    const int id = iptraffic_row_id(slink_id, key, e, dba);
    e.discounted += amounts.discounted;
    e.discounted_without_tax += amounts.discounted_without_tax;
    e.bytes += amounts.bytes;
    // The byte count becomes a double only for the text. Doubles hold whole numbers exactly up to
    // 2^53 (9007199254740992), while the count in memory stays an integer.
    exec_plain(db(dba),
               format_string("UPDATE dtagg_iptraffic SET discounted='%lf',discounted_without_tax='%lf', bytes='%lf' "
                             "WHERE id='%i'",
                             e.discounted, e.discounted_without_tax, static_cast<double>(e.bytes), id));
  } else {
    // No lock is handed over, so the mutex stays held during the INSERT and the reference to the
    // link's set stays good.
    set[key] = insert_iptraffic_row(slink_id, key, amounts, dba, nullptr);
  }
  if (account_id != -1) add_to_cust_aggs(account_id, amounts.discounted, amounts.discounted_without_tax, dba);
}

std::string DTAgg::iptraffic_insert(int slink_id, const dtagg_iptraffic_key& key,
                                    const dtagg_iptraffic_amounts& amounts) {
  // One text for both ways of inserting, at once or held for the transaction, so the two cannot
  // drift apart.
  return format_string("INSERT INTO dtagg_iptraffic(slink_id, discounted,discounted_without_tax, base_cost, "
                       "bytes, tclass, ipid) VALUES('%i','%lf','%lf','%lf','%lf', '%i', '%i')",
                       slink_id, amounts.discounted, amounts.discounted_without_tax, key.base_cost,
                       static_cast<double>(amounts.bytes), key.tclass_id, key.ipid);
}

void DTAgg::add_to_cust_aggs(int account_id, double discounted, double discounted_without_tax, DBAccess* dba) {
  // Most of the work is skipped for an account without a list, which is also why an emptied list
  // is removed instead of kept.
  auto list = account2cust_.find(account_id);
  if (list == account2cust_.end()) return;
  const int now = DBAccess::now();
  // A copy: the deletion below changes the list.
  const std::vector<int> ids = list->second;
  for (int id : ids) {
    auto it = cust_.find(id);
    if (it == cust_.end()) continue;
    dtagg_cust_info& c = it->second;
    // An expired aggregate still collects during the grace time. One with exp_date 1000 takes
    // charges up to and including 1000 + kCustAggGrace, and the first charge after that deletes it
    // instead of adding to it.
    if (c.exp_date + kCustAggGrace < now) {
      try {
        delete_cust_agg_unlocked(id, dba);
      } catch (const OBX::DBAError& e) {
        // A deletion that fails is reported and does not fail the charge that happened to trigger
        // it.
        e.report("DTAgg::add_to_cust_aggs");
      }
      break;
    }
    c.discounted += discounted;
    c.discounted_without_tax += discounted_without_tax;
    // The condition on is_deleted leaves a row alone that the table already marks as deleted.
    exec_plain(db(dba),
               format_string("UPDATE dtagg_cust SET discounted='%lf',discounted_without_tax='%lf' WHERE id='%i' AND "
                             "is_deleted=0",
                             c.discounted, c.discounted_without_tax, c.id));
  }
}

// Gives the entry and, through list and at, its place in the account's list, so a deletion need
// not search twice. The pointers hold only until the list or account2cust_ changes. Each
// inconsistency throws the same error type as an unknown id.
dtagg_cust_info& DTAgg::find_cust_agg(int custagg_id, std::vector<int>** list, std::vector<int>::iterator* at) {
  auto it = cust_.find(custagg_id);
  if (it == cust_.end()) throw OBX::DBAExistingError(format_string("no such cust agg %i", custagg_id));
  auto l = account2cust_.find(it->second.account_id);
  if (l == account2cust_.end()) throw OBX::DBAExistingError("no such account2custagg_id");
  auto pos = std::find(l->second.begin(), l->second.end(), custagg_id);
  if (pos == l->second.end()) throw OBX::DBAExistingError("no such account2custagg_id2");
  *list = &l->second;
  *at = pos;
  return it->second;
}

double DTAgg::delete_cust_agg_unlocked(int custagg_id, DBAccess* dba) {
  std::vector<int>* list = nullptr;
  std::vector<int>::iterator at;
  const dtagg_cust_info& c = find_cust_agg(custagg_id, &list, &at);
  // Copied out because c refers into cust_, and the entry is erased before the return.
  const int account_id = c.account_id;
  const double discounted = c.discounted;
  list->erase(at);
  // After this, list may point to a destroyed vector and is not used again.
  if (list->empty()) account2cust_.erase(account_id);
  exec_plain(db(dba), format_string("DELETE FROM dtagg_cust WHERE id='%i'", custagg_id));
  cust_.erase(custagg_id);
  return discounted;
}

// --- load ---

void DTAgg::load() {
  // Runs on an object that nobody else sees yet, so no mutex is needed. The data cache must be
  // filled before, since every loader checks its rows against it.
  load_once();
  load_periodic();
  load_hotspot();
  load_telephony();
  load_iptraffic();
  load_cust();
}

void DTAgg::load_once() {
  SQLResult r;
  dba_->select("SELECT account_id,discounted,discounted_without_tax,id FROM dtagg_once WHERE is_closed='0'", &r);
  const DBACache* c = dba_->cache();
  for (const auto& row : r.rows) {
    const int account = int_at(row, 0);
    if (!c->accounts.count(account)) {
      log_message(this, 3, "account %i exists only in dtagg_once", account);
      // Closing the rows in the table keeps the next load from selecting them again, as it reads
      // only open ones.
      exec_plain(dba_, format_string("UPDATE dtagg_once SET is_closed=1 WHERE account_id=%i", account));
      continue;
    }
    // With two open rows for one account the later one in the result replaces the earlier, without
    // a message.
    once_[account] = dtagg_sum{int_at(row, 3), real_at(row, 1), real_at(row, 2)};
  }
}

void DTAgg::load_periodic() {
  SQLResult r;
  dba_->select("SELECT slink_id,discounted,discounted_without_tax,id FROM dtagg_periodic WHERE is_closed='0'", &r);
  const DBACache* c = dba_->cache();
  for (const auto& row : r.rows) {
    const int link = int_at(row, 0);
    // Checked against the periodic links, not all links, so the rows of a link that exists but is
    // not periodic are closed too.
    if (!c->periodic_slinks.count(link)) {
      log_message(this, 3, "slink %i exists only in dtagg_periodic", link);
      exec_plain(dba_, format_string("UPDATE dtagg_periodic SET is_closed=1 WHERE slink_id=%i", link));
      continue;
    }
    periodic_[link] = dtagg_sum{int_at(row, 3), real_at(row, 1), real_at(row, 2)};
  }
}

namespace {
// The service type of a cached link: -1 when the link is not cached, 0 when its service is not.
int link_service_type(const DBACache* c, int link_id) {
  // The loaders treat the two failures differently: -1 closes the link's rows in the table, while
  // 0 merely fails their type check, so the rows are logged, skipped and left open.
  auto l = c->slinks.find(link_id);
  if (l == c->slinks.end()) return -1;
  auto s = c->services.find(l->second.service_id);
  return s == c->services.end() ? 0 : s->second.service_type;
}
}  // namespace

void DTAgg::load_hotspot() {
  SQLResult r;
  dba_->select(
      "SELECT slink_id,base_cost,discounted,discounted_without_tax,session_time,id FROM dtagg_hotspot WHERE "
      "is_closed='0'",
      &r);
  const DBACache* c = dba_->cache();
  for (const auto& row : r.rows) {
    const int link = int_at(row, 0);
    const int type = link_service_type(c, link);
    if (type < 0) {
      log_message(this, 3, "slink %i exists only in dtagg_hotspot", link);
      exec_plain(dba_, format_string("UPDATE dtagg_hotspot SET is_closed=1 WHERE slink_id=%i", link));
      continue;
    }
    // A link of another type is skipped for this load only; its rows stay open and are looked at
    // again by the next one.
    if (type != 4 && type != 5) {
      log_message(this, 3, "slink %i has wrong type, must be hotspot or dialup", link);
      continue;
    }
    const dtagg_hotspot_entry e{int_at(row, 5), real_at(row, 2), real_at(row, 3), int_at(row, 4)};
    // emplace() does not overwrite, so the first row of a price counts and a second one is logged
    // and left out of the sums.
    if (!hotspot_[link].emplace(real_at(row, 1), e).second)
      log_message(this, 3, "duplicate entry in dtagg_hotspot for slink %i", link);
  }
}

void DTAgg::load_telephony() {
  SQLResult r;
  dba_->select(
      "SELECT slink_id,base_cost,discounted,discounted_without_tax,duration,id,zone_id FROM dtagg_telephony WHERE "
      "is_closed='0'",
      &r);
  const DBACache* c = dba_->cache();
  for (const auto& row : r.rows) {
    const int link = int_at(row, 0);
    const int type = link_service_type(c, link);
    if (type < 0) {
      log_message(this, 3, "slink %i exists only in dtagg_telephony", link);
      exec_plain(dba_, format_string("UPDATE dtagg_telephony SET is_closed=1 WHERE slink_id=%i", link));
      continue;
    }
    if (type != 6) {
      log_message(this, 3, "slink %i has wrong type, must be telephony", link);
      continue;
    }
    // The key takes its columns from both ends of the SELECT: the price is column 1, the zone
    // column 6. Reordering the query means changing these numbers as well.
    const dtagg_telephony_key key{real_at(row, 1), int_at(row, 6)};
    const dtagg_telephony_entry e{int_at(row, 5), real_at(row, 2), real_at(row, 3), int64_at(row, 4)};
    if (!telephony_[link].emplace(key, e).second)
      log_message(this, 3, "duplicate entry in dtagg_telephony for slink %i", link);
  }
}

void DTAgg::load_iptraffic() {
  SQLResult r;
  dba_->select(
      "SELECT slink_id,base_cost,tclass,ipid,discounted,discounted_without_tax,bytes,id FROM dtagg_iptraffic WHERE "
      "is_closed='0'",
      &r);
  const DBACache* c = dba_->cache();
  for (const auto& row : r.rows) {
    const int link = int_at(row, 0);
    const int tclass = int_at(row, 2);
    const int type = link_service_type(c, link);
    if (type < 0) {
      log_message(this, 3, "slink %i exists only in dtagg_traffic", link);
      exec_plain(dba_, format_string("UPDATE dtagg_iptraffic SET is_closed=1 WHERE slink_id=%i", link));
      continue;
    }
    if (!c->tclasses.count(tclass)) {
      log_message(this, 3, "traffic classes %i exists only in dtagg_traffic", tclass);
      // Closes the class's rows for every link at once, not just for the link of this row. Further
      // rows of the class in this result are still logged one by one.
      exec_plain(dba_, format_string("UPDATE dtagg_iptraffic SET is_closed=1 WHERE tclass=%i", tclass));
      continue;
    }
    if (type != 3) {
      log_message(this, 3, "slink %i has wrong type, must be iptraffic", link);
      continue;
    }
    const dtagg_iptraffic_key key{real_at(row, 1), tclass, int_at(row, 3)};
    // A loaded entry has its id and no pending result, so iptraffic_row_id() returns at once for
    // it.
    const dtagg_iptraffic_entry e{int_at(row, 7), real_at(row, 4), real_at(row, 5), int64_at(row, 6)};
    if (!iptraffic_[link].emplace(key, e).second)
      log_message(this, 3, "duplicate entry in dtagg_iptraffic for slink %i", link);
  }
}

void DTAgg::load_cust() {
  SQLResult r;
  dba_->select("SELECT id,account_id,discounted,discounted_without_tax,exp_date FROM dtagg_cust WHERE is_deleted='0'",
               &r);
  const DBACache* c = dba_->cache();
  for (const auto& row : r.rows) {
    const int id = int_at(row, 0);
    const int account = int_at(row, 1);
    if (!c->accounts.count(account)) {
      log_message(this, 3, "account %i exists only in dtagg_custom", account);
      // Closed by its own id, unlike the other tables, where one statement closes all rows of the
      // link or account.
      exec_plain(dba_, format_string("UPDATE dtagg_cust SET is_deleted=1 WHERE id=%i", id));
      continue;
    }
    // Both maps are filled together, because find_cust_agg() needs the entry and its place in the
    // account's list and throws when either is missing.
    cust_[id] = dtagg_cust_info{id, account, real_at(row, 2), real_at(row, 3), int_at(row, 4)};
    account2cust_[account].push_back(id);
  }
}
