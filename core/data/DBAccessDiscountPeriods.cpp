// Discount periods: their loader, the following period with its calendar arithmetic, the
// copy with a new end, expiry, and the period that governs a service link.
#include <cstdlib>
#include <ctime>

#include "core/data/DBAccess.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::int_at;

constexpr const char* kSource = "DBAccess";


// The local calendar date `months` later at the same wall-clock time. mktime reads the
// result with the start's DST flag, which is an hour off when a DST change lies between;
// the hour is put back to the start's.
int calendar_end(int start, int months) {
  const time_t s = start;
  struct tm lt;
  if (!localtime_r(&s, &lt)) throw OBX::DBAGlukError("__new_discount_period: hmm...");
  const int hour = lt.tm_hour;
  lt.tm_mon += months;
  lt.tm_year += lt.tm_mon / 12;
  lt.tm_mon %= 12;
  time_t end = mktime(&lt);  // normalises an overflowing day (31 Feb) and rewrites lt
  if (lt.tm_hour == (hour + 23) % 24) {
    end += 3600;
    log_message_src(5, kSource, "new_discount_period:  +1 hour correction !");
  } else if (lt.tm_hour == (hour + 1) % 24) {
    end -= 3600;
    log_message_src(5, kSource, "new_discount_period:  -1 hour correction !");
  }
  return static_cast<int>(end);
}

// Throws before anything is written.
int period_end(int start, int periodic_type, int custom_duration) {
  switch (periodic_type) {
    case discount_period_info::kCustom:
      // A zero length would make every close produce another empty period at once.
      if (custom_duration > 0) return start + custom_duration;
      break;
    case discount_period_info::kDay:
      return start + 86400;
    case discount_period_info::kWeek:
      return start + 604800;
    case discount_period_info::kMonth:
      return calendar_end(start, 1);
    case discount_period_info::kQuarter:
      return calendar_end(start, 3);
    case discount_period_info::kYear:
      return calendar_end(start, 12);
    default:
      break;
  }
  throw OBX::DBAGlukError("__new_discount_period: hmm...");
}

}  // namespace

void DBAccess::load_discount_periods() {
  DBACache* c = cache_;
  c->discount_periods.clear();
  SQLResult r;
  select(
      "SELECT id,start_date,end_date,periodic_type,next_discount_period_id,canonical_len, custom_duration, static_id "
      "FROM discount_periods WHERE is_expired=0",
      &r);
  for (const auto& row : r.rows) {
    discount_period_info dp;
    dp.id = int_at(row, 0);
    dp.start_date = int_at(row, 1);
    dp.end_date = int_at(row, 2);
    dp.periodic_type = int_at(row, 3);
    dp.next_discount_period_id = int_at(row, 4);
    dp.canonical_len = int_at(row, 5);
    dp.custom_duration = int_at(row, 6);
    dp.static_id = int_at(row, 7);
    c->discount_periods[dp.id] = dp;
  }
  log_message_src(5, kSource, "Summary discount periods fetched:%u", static_cast<unsigned>(c->discount_periods.size()));
}

int DBAccess::new_discount_period(const discount_period_info& tmpl) {
  discount_period_info dp;
  dp.start_date = tmpl.start_date;
  dp.end_date = period_end(tmpl.start_date, tmpl.periodic_type, tmpl.custom_duration);
  dp.periodic_type = tmpl.periodic_type;
  dp.next_discount_period_id = 0;
  dp.canonical_len = dp.end_date - dp.start_date;
  dp.custom_duration = tmpl.custom_duration;
  dp.static_id = tmpl.static_id;
  if (dp.static_id == 0) {
    // A new chain. MAX over an empty table reads as "", which gives 1.
    SQLResult r;
    select("SELECT MAX(static_id) FROM discount_periods", &r);
    dp.static_id = (r.rows.empty() ? 0 : int_at(r.rows[0], 0)) + 1;
  }

  SQLResult r;
  exec(format_string("INSERT INTO discount_periods(start_date,end_date,periodic_type,canonical_len, custom_duration, "
                     "static_id) VALUES('%i','%i','%i','%i','%i','%i')",
                     dp.start_date, dp.end_date, dp.periodic_type, dp.canonical_len, dp.custom_duration, dp.static_id),
       &r);
  dp.id = static_cast<int>(r.insert_id);
  cache_->discount_periods[dp.id] = dp;
  trigger_rehash_periodic();
  return dp.id;
}

int DBAccess::get_next_discount_period(int id) {
  discount_period_info& dp = get_discount_period_iter(id);
  if (dp.next_discount_period_id != 0) {
    const discount_period_info& next = get_discount_period_iter(dp.next_discount_period_id);
    if (next.start_date == dp.end_date) return dp.next_discount_period_id;
  }
  discount_period_info tmpl;
  tmpl.start_date = dp.end_date;
  tmpl.periodic_type = dp.periodic_type;
  tmpl.custom_duration = dp.custom_duration;
  tmpl.static_id = dp.static_id;
  const int next_id = new_discount_period(tmpl);
  // Map entries stay put on insertion, so dp still refers to the period.
  const int before = dp.next_discount_period_id;
  dp.next_discount_period_id = next_id;
  // Its row goes with a rollback: the cache must not hand out the id again (a period close
  // that is tried again would point everyone at a period that is not stored).
  MoneyTransaction::on_rollback([c = cache_, id, next_id, before] {
    c->discount_periods.erase(next_id);
    if (auto it = c->discount_periods.find(id); it != c->discount_periods.end())
      it->second.next_discount_period_id = before;
  });
  return next_id;
}

int DBAccess::clone_discount_period(int id, int new_end) {
  const discount_period_info& dp = get_discount_period_iter(id);
  if (new_end <= dp.start_date || new_end <= DBAccess::now()) return -1;
  discount_period_info copy = dp;
  copy.end_date = new_end;
  copy.next_discount_period_id = 0;
  // static_id is written too: the copy stays in its chain after the next fill.
  SQLResult r;
  exec(format_string("INSERT INTO discount_periods(start_date,end_date,periodic_type,canonical_len,custom_duration,"
                     "static_id) VALUES('%i','%i','%i','%i','%i','%i')",
                     copy.start_date, copy.end_date, copy.periodic_type, copy.canonical_len, copy.custom_duration,
                     copy.static_id),
       &r);
  copy.id = static_cast<int>(r.insert_id);
  cache_->discount_periods[copy.id] = copy;
  trigger_rehash_periodic();
  return copy.id;
}

void DBAccess::expire_discount_period(int id) {
  if (id == 1) return;
  get_discount_period_iter(id);
  // The row first: a failed UPDATE keeps the period live in both places.
  SQLResult r;
  exec(format_string("UPDATE discount_periods set is_expired=1 WHERE id='%i'", id), &r);
  cache_->discount_periods.erase(id);
}

void DBAccess::get_discount_periods4link(int link_id, int* periodic_period, int* user_period, int* account_period) {
  const slink_info& link = get_slink_iter(link_id);
  const auto periodic = cache_->periodic_slinks.find(link_id);
  const int p = periodic == cache_->periodic_slinks.end() ? 0 : periodic->second.discount_period_id;
  const int u = get_user_iter(link.user_id).discount_period_id;
  const int a = get_account_iter(link.account_id).discount_period_id;
  *periodic_period = p;
  *user_period = u;
  *account_period = a;
}

int DBAccess::get_discount_period4slink_locked(int link_id) {
  LockGuard guard(kLockCache);
  return get_discount_period4slink(link_id);
}
