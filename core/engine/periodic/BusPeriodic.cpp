#include "core/engine/periodic/BusPeriodic.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/DBContextRef.h"
#include "core/engine/invoices/InvoiceDoc.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "foundation/TextUtils.h"

std::atomic<bool> BusPeriodic::stop_flag_{false};

namespace {

constexpr int kDay = 86400;
// time() reads the kernel's coarse clock, up to a tick behind the one the wait uses: woken at
// the second itself, the thread would still read the second before and wait again at once.
constexpr std::chrono::milliseconds kWakeMargin{20};

// --- the locked cache readers: one kLockCache acquisition each ---

// Everything the rebuild needs of one periodic link, in one read.
struct LinkView {
  int period_id = 0;
  int period_start = 0;
  int period_end = 0;
  int method = 0;
  int start_date = 0;
  int expire_date = 0;
  bool planned = false;
  bool need_del = false;
};

LinkView link_view_locked(DBAccess& d, int link_id) {
  LockGuard guard(kLockCache);
  const periodic_slink_info& link = d.get_periodic_slink_iter(link_id);
  LinkView v;
  v.period_id = d.get_discount_period4slink(link_id);
  const discount_period_info& period = d.get_discount_period_iter(v.period_id);
  v.period_start = period.start_date;
  v.period_end = period.end_date;
  v.method = d.get_periodic_service_iter(d.get_slink_iter(link_id).service_id).discount_method;
  v.start_date = link.start_date;
  v.expire_date = link.expire_date;
  v.planned = link.is_planned;
  v.need_del = link.need_del;
  return v;
}

bool is_planned_locked(DBAccess& d, int link_id) {
  LockGuard guard(kLockCache);
  return d.get_periodic_slink_iter(link_id).is_planned;
}

std::vector<int> periodic_link_ids_locked(DBAccess& d) {
  LockGuard guard(kLockCache);
  std::vector<int> out;
  out.reserve(d.cache()->periodic_slinks.size());
  for (const auto& entry : d.cache()->periodic_slinks) out.push_back(entry.first);
  return out;
}

std::vector<int> periodic_service_ids_locked(DBAccess& d) {
  LockGuard guard(kLockCache);
  std::vector<int> out;
  for (const auto& entry : d.cache()->periodic_services) out.push_back(entry.first);
  return out;
}

// (entity, period) of every user or account with a period.
template <class Map>
std::vector<std::pair<int, int>> with_period(const Map& map) {
  std::vector<std::pair<int, int>> out;
  for (const auto& [id, rec] : map)
    if (rec.discount_period_id != 0) out.emplace_back(id, rec.discount_period_id);
  return out;
}

std::vector<std::pair<int, int>> user_periods_locked(DBAccess& d) {
  LockGuard guard(kLockCache);
  return with_period(d.cache()->users);
}

std::vector<std::pair<int, int>> account_periods_locked(DBAccess& d) {
  LockGuard guard(kLockCache);
  return with_period(d.cache()->accounts);
}

struct TariffLinkPeriod {
  int account_id, tariff_link_id, period_id;
};

std::vector<TariffLinkPeriod> tariff_link_periods_locked(DBAccess& d) {
  LockGuard guard(kLockCache);
  std::vector<TariffLinkPeriod> out;
  for (const auto& [account, rec] : d.cache()->accounts)
    for (const auto& [tl, pair] : rec.tariff_pairs) {
      if (pair.discount_period_id == 0)
        throw OBX::DBAGlukError(format_string("hmm acc %i tl %i without dp", account, tl));
      out.push_back({account, tl, pair.discount_period_id});
    }
  return out;
}

template <class Map>
std::vector<typename Map::mapped_type> copy_locked(const Map& map) {
  LockGuard guard(kLockCache);
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.second);
  return out;
}

// The later of the service's expiry and its delete request + a day; a request time of 0
// (none made) counts for nothing, or every service without an expiry would go at once.
int service_expiry_locked(DBAccess& d, int service_id) {
  LockGuard guard(kLockCache);
  const periodic_service_info& s = d.get_periodic_service_iter(service_id);
  int t = s.expire_date;
  if (s.delete_request_time != 0) t = std::max(t, s.delete_request_time + kDay);
  return t;
}

double once_cost_locked(DBAccess& d, int link_id) {
  LockGuard guard(kLockCache);
  return d.get_once_service_iter(d.get_slink_iter(link_id).service_id).cost;
}

struct ChargeGate {
  bool planned;
  double barrier;
  int advance_account;  // an advance payer's link: its account, whose invoice the charge completes
};

ChargeGate charge_gate_locked(DBAccess& d, int link_id) {
  LockGuard guard(kLockCache);
  const bool planned = d.get_periodic_slink_iter(link_id).is_planned;
  const int advance_account = d.is_advance_invoiced_slink(link_id) ? d.get_slink_iter(link_id).account_id : 0;
  return {planned, d.cache()->discount_barrier, advance_account};
}

std::pair<int, int> period_of_locked(DBAccess& d, int link_id) {
  LockGuard guard(kLockCache);
  const discount_period_info& p = d.get_discount_period_iter(d.get_discount_period4slink(link_id));
  return {p.start_date, p.end_date};
}

// The rollback runs the cache undos of what the transaction changed, and what a change
// without an undo left out of step is read anew from the database: under one hold of the
// mask, so nobody charges on the moved records in between.
void rollback_held(DBAccess& d, DBTransaction& tx) {
  try {
    tx.rollback();
  } catch (const OBX::DBAError&) {
    // Logged by itself; the cache went back all the same.
  }
  d.__reload_if_stale();
}

void rollback_locked(DBAccess& d, DBTransaction& tx) {
  LockGuard guard(kLockCache);
  rollback_held(d, tx);
}

// The COMMIT runs the after-commit actions (notifications read the cache): under the mask,
// and a failed one rolls back before the mask goes.
void commit_locked(DBAccess& d, DBTransaction& tx) {
  LockGuard guard(kLockCache);
  try {
    tx.commit();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    rollback_held(d, tx);
    throw;
  }
}

int read_timed_wait_sleep() {
  OBXConfig* config = OBX::ModMap::instance()->config();
  if (!config) return 0;
  return std::max(0, atoi(config->get("timed_wait_sleep").c_str()));
}

}  // namespace

BusPeriodic::BusPeriodic()
    : Module("BusPeriodic", "bus:periodic", kLockCache),
      timed_wait_sleep_(read_timed_wait_sleep()),
      random_([] { return rand(); }) {}

BusPeriodic::~BusPeriodic() {
  stop();
  std::lock_guard<std::mutex> work(sched_mu_);
  period_links_.clear();
  period_users_.clear();
  period_accounts_.clear();
  period_pairs_.clear();
  events_.clear();
}

const char* BusPeriodic::type_name(int type) {
  static const char* const kNames[] = {"gluk",      "discount_flow", "discount_begin", "start_date",
                                       "end_date",  "close4multi_link", "once",       "service_exp",
                                       "block_start", "block_end",   "timed_payment", "credit"};
  return type >= 0 && type <= kCredit ? kNames[type] : "unknown";
}

DBA* BusPeriodic::dba() {
  DBA* d = dba_.load(std::memory_order_acquire);
  if (!d) {
    d = OBX::ModMap::instance()->dba();
    if (!d) throw OBX::DBAGlukError("BusPeriodic: no data module");
    dba_.store(d, std::memory_order_release);
  }
  return d;
}

int BusPeriodic::start() {
  std::lock_guard<std::mutex> control(control_mu_);
  if (!stopped_.load()) return 0;
  try {
    thread_ = std::thread(&BusPeriodic::thread_main, this);
  } catch (const std::system_error& e) {
    log_message(this, 3, "cannot create the scheduler thread: %s", e.what());
    return EAGAIN;
  }
  stopped_.store(false);
  stop_flag_.store(false);
  return 0;
}

int BusPeriodic::stop() {
  std::lock_guard<std::mutex> control(control_mu_);
  if (stopped_.load()) return 0;
  stop_flag_.store(true);
  {
    std::lock_guard<std::mutex> flags(flag_mu_);
    stop_request_ = true;
  }
  wake_.notify_all();
  thread_.join();
  stopped_.store(true);
  std::lock_guard<std::mutex> flags(flag_mu_);
  stop_request_ = false;
  return 0;
}

bool BusPeriodic::stopped() const { return stopped_.load(); }

void BusPeriodic::rehash_periodic() {
  if (stop_flag_.load()) return;
  bool waiting;
  {
    std::lock_guard<std::mutex> flags(flag_mu_);
    rehash_request_ = true;
    waiting = waiting_;
  }
  // A busy thread looks at the request before it waits again; only a waiting one needs
  // the signal.
  if (!waiting) return;
  log_message(this, 7, "BusPeriodic::rehash_periodic calling pthread_cond_signal");
  wake_.notify_one();
}

void BusPeriodic::real_rehash() {
  std::lock_guard<std::mutex> work(sched_mu_);
  rebuild();
}

std::vector<BusPeriodic::TimedEvent> BusPeriodic::events_for_test() {
  std::lock_guard<std::mutex> work(sched_mu_);
  std::vector<TimedEvent> out;
  for (const auto& entry : events_) out.push_back(entry.second);
  return out;
}

void BusPeriodic::queue(int when, int type, int id) { events_.emplace(when, TimedEvent{when, type, id}); }

void BusPeriodic::thread_main() {
  pthread_setname_np(pthread_self(), "busperiodic");
  log_message(this, 6, "BusPeriodic thread started.");
  std::unique_lock<std::mutex> work(sched_mu_);
  for (;;) {
    bool rebuild_now;
    {
      std::lock_guard<std::mutex> flags(flag_mu_);
      if (stop_request_) return;
      rebuild_now = rehash_request_ || (reload_retry_at_ != 0 && reload_retry_at_ <= DBAccess::now());
      rehash_request_ = false;
    }
    try {
      if (rebuild_now) rebuild();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      log_message(this, 3, "real_rehash: %s", e.what());
    }

    const int now = DBAccess::now();
    int deadline = -1;  // none: until a request
    while (!events_.empty() && events_.begin()->first < 0) {
      const TimedEvent& ev = events_.begin()->second;
      log_message(this, 3, "negative time_t %i for event, action_type %s for %i", ev.when, type_name(ev.type), ev.id);
      events_.erase(events_.begin());
    }
    if (!events_.empty()) {
      const int first = events_.begin()->first;
      log_message(this, 7, "%i events remain", static_cast<int>(events_.size()));
      log_message(this, 7, "first event time_t %i", first);
      // A fixed sleep only shortens the wait: a due event never waits for it.
      deadline = std::min(first, now + kMaxWait);
      if (timed_wait_sleep_ != 0) deadline = std::min(deadline, now + timed_wait_sleep_);
      log_message(this, 7, "i am going to wait for %i sec...", deadline - now);
    } else {
      log_message(this, 7, "i am going to wait for weather...");
    }
    if (reload_retry_at_ != 0 && (deadline < 0 || reload_retry_at_ < deadline)) deadline = reload_retry_at_;
    if (before_wait_) before_wait_();

    int result = 0;
    {
      // The last look at the requests and the wait are one step under the flag mutex: a
      // request made at any point before it is seen here, one made after it signals.
      std::unique_lock<std::mutex> flags(flag_mu_);
      if (!stop_request_ && !rehash_request_ && (deadline < 0 || deadline > now)) {
        waiting_ = true;
        work.unlock();
        if (deadline < 0) {
          wake_.wait(flags);
        } else if (wake_.wait_until(flags, std::chrono::system_clock::from_time_t(deadline) + kWakeMargin) ==
                   std::cv_status::timeout) {
          result = ETIMEDOUT;
        }
        waiting_ = false;
        flags.unlock();
        work.lock();
      }
    }
    log_message(this, 7, "Wait result:%d", result);
    run_due(now);
  }
}

void BusPeriodic::run_due(int now) {
  while (!events_.empty() && events_.begin()->first <= now) {
    const auto it = events_.begin();
    const TimedEvent ev = it->second;
    if (ev.when < 0) {
      log_message(this, 3, "negative time_t %i for event, action_type=%s for %i", ev.when, type_name(ev.type), ev.id);
      events_.erase(it);
      continue;
    }
    log_message(this, 7, "periodic type %s for %i", type_name(ev.type), ev.id);
    Next next = Next::kErase;
    try {
      next = act(ev, now);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const OBX::DBAError& e) {
      e.report("BusPeriodic::thread_main");
    } catch (const std::exception& e) {
      log_message(this, 3, "periodic type %s for %i failed: %s", type_name(ev.type), ev.id, e.what());
    } catch (...) {
      // Dropped like a data error: retried only when a rebuild brings it back.
      log_message(this, 3, "periodic type %s for %i failed", type_name(ev.type), ev.id);
    }
    if (next == Next::kErase) {
      // Still valid: an action only adds events (flow_discount), the rebuild waits for step 2.
      events_.erase(it);
      continue;
    }
    // The handler changed the data the event came from; the rebuild drops it. Set here and
    // not only through rehash_periodic, which a stop in progress ignores: the event would
    // run again at once.
    {
      std::lock_guard<std::mutex> flags(flag_mu_);
      rehash_request_ = true;
    }
    return;
  }
}

BusPeriodic::Next BusPeriodic::act(const TimedEvent& ev, int now) {
  DBA& d = *dba();
  switch (ev.type) {
    case kDiscountFlow:
      flow_discount(ev.id, now);
      return Next::kErase;
    case kDiscountBegin:
      if (!is_planned_locked(d, ev.id)) charge(ev.id, d.try_discount_periodic(ev.id), true);
      return Next::kErase;
    case kStartDate:
      d.set_link_not_planned(ev.id);
      return Next::kRebuild;
    case kEndDate:
      d.mark_link_need_del_locked(ev.id);
      return Next::kRebuild;
    case kClose4MultiLink:
      func_close_multi(ev.id);
      return Next::kRebuild;
    case kOnce:
      once_fee(ev.id);
      return Next::kRebuild;
    case kServiceExp:
      d.delete_service_locked(ev.id, false);
      return Next::kRebuild;
    case kBlockStart:
      d.block_start(ev.id);
      return Next::kRebuild;
    case kBlockEnd:
      d.block_end(ev.id);
      return Next::kRebuild;
    case kTimedPayment:
      d.burn_payment(ev.id);
      return Next::kRebuild;
    case kCredit:
      d.burn_credit(ev.id);
      return Next::kRebuild;
    default:
      log_message(this, 4, "unknown action %i", ev.type);
      return Next::kErase;
  }
}

void BusPeriodic::rebuild() {
  log_message(this, 7, "real_rehash start");
  events_.clear();
  period_links_.clear();
  period_users_.clear();
  period_accounts_.clear();
  period_pairs_.clear();
  const int now = DBAccess::now();
  reload_retry_at_ = 0;
  try {
    DBA& d = *dba();
    {
      // Nothing is queued from a cache that is out of step with the database: the events
      // would act on records that are not stored. The read is tried again a while later.
      LockGuard guard(kLockCache);
      if (!d.__reload_if_stale()) {
        reload_retry_at_ = now + kCloseRetry;
        return;
      }
    }
    for (int link : periodic_link_ids_locked(d)) {
      try {
        const LinkView v = link_view_locked(d, link);
        if (!v.planned) {
          switch (v.method) {
            case 1:
              if (v.period_start < now)
                charge(link, d.try_discount_periodic(link), true);
              else
                queue(v.period_start + 3, kDiscountBegin, link);
              break;
            case 2:
              break;
            case 3:
              if (v.period_end > now) queue(v.period_start > now ? v.period_start + 3 : now, kDiscountFlow, link);
              break;
            default:
              throw OBX::DBAGlukError("real_rehash: hmm...");
          }
        }
        period_links_[v.period_id].push_back(link);
        if (v.expire_date != 0 && !v.need_del) queue(v.expire_date - 3, kEndDate, link);
        if (v.start_date != 0 && v.planned) queue(v.start_date + 3, kStartDate, link);
      } catch (const OBX::DBAError& e) {
        e.report("real_rehash");
      }
    }

    for (const auto& [account, period] : account_periods_locked(d)) period_accounts_[period].push_back(account);
    for (const auto& [user, period] : user_periods_locked(d)) period_users_[period].push_back(user);
    for (const TariffLinkPeriod& t : tariff_link_periods_locked(d))
      period_pairs_[t.period_id].emplace_back(t.account_id, t.tariff_link_id);

    // A close that was tried waits before it is tried again (one that failed, or of a
    // period that is never retired).
    std::map<int, int> not_before;
    for (const discount_period_info& p : copy_locked(d.cache()->discount_periods))
      queue_not_before(close_not_before_, &not_before, p.end_date, kClose4MultiLink, p.id);
    close_not_before_.swap(not_before);

    queue_once_fees(d);

    for (int service : periodic_service_ids_locked(d)) {
      try {
        const int t = service_expiry_locked(d, service);
        if (t != 0) queue(t - 3, kServiceExp, service);
      } catch (const OBX::DBAError& e) {
        e.report("real_rehash");
      }
    }

    for (const block_info& b : copy_locked(d.cache()->blocks)) {
      if (b.expire_date != 0) queue(b.expire_date, kBlockEnd, b.id);
      if (b.start_date != 0 && b.is_planning) queue(b.start_date, kBlockStart, b.id);
    }
    for (const primed_info& p : copy_locked(d.cache()->timed_payments)) queue(p.expire_date, kTimedPayment, p.id);
    for (const credit_info& c : copy_locked(d.cache()->credits)) queue(c.expire_date, kCredit, c.id);
  } catch (const OBX::DBAError& e) {
    e.report("real_rehash");
  }
  log_message(this, 7, "real_rehash finished");
}

void BusPeriodic::queue_once_fees(DBA& d) {
  // Every live once link: a charged one still owes its invoice or its deletion. After a
  // failed try the next waits (a database away would have it run at once, for ever).
  std::map<int, int> not_before;
  for (const once_slink_info& o : copy_locked(d.cache()->once_slinks))
    queue_not_before(once_not_before_, &not_before, o.discount_date, kOnce, o.id);
  once_not_before_.swap(not_before);
}

void BusPeriodic::queue_not_before(const std::map<int, int>& tried, std::map<int, int>* kept, int when, int type,
                                   int id) {
  if (auto it = tried.find(id); it != tried.end()) {
    when = std::max(when, it->second);
    kept->insert(*it);
  }
  queue(when, type, id);
}

void BusPeriodic::once_fee(int slink_id) {
  DBA& d = *dba();
  try {
    PeriodicCharge c;
    c.slink_id = slink_id;
    c.amount = once_cost_locked(d, slink_id);
    c.comment = "once discount";
    d.discount_once(c);
    once_not_before_.erase(slink_id);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const OBX::DBAError& e) {
    // The steps done stay done (the charge is never made again); the rest waits.
    once_not_before_[slink_id] = DBAccess::now() + kOnceRetry;
    log_message(this, 3, "once fee of link %i failed: %s", slink_id, e.message().c_str());
  } catch (const std::exception& e) {
    once_not_before_[slink_id] = DBAccess::now() + kOnceRetry;
    log_message(this, 3, "once fee of link %i failed: %s", slink_id, e.what());
  }
}

void BusPeriodic::charge(int slink_id, double amount, bool barrier) {
  DBA& d = *dba();
  const ChargeGate gate = charge_gate_locked(d, slink_id);
  if (gate.planned) return;
  if (amount <= 0) {
    if (amount < 0) log_message(this, 7, "try to discount %lf from %i", amount, slink_id);
    return;
  }
  if (barrier && amount < gate.barrier) return;

  PeriodicCharge c;
  c.slink_id = slink_id;
  c.amount = amount;
  c.comment = "Periodic discount";
  try {
    TransactionDBA tx;
    tx.discount_periodic_locked(c, &tx.transaction());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const OBX::DBAError& e) {
    // Rolled back; a later event or the period close takes the fee.
    log_message(this, 3, "charge of %lf from link %i failed: %s", amount, slink_id, e.message().c_str());
    return;
  } catch (const std::exception& e) {
    log_message(this, 3, "charge of %lf from link %i failed: %s", amount, slink_id, e.what());
    return;
  }
  // The fee is in the invoice now (its own, or the one the last close left waiting for it).
  if (gate.advance_account != 0) mail_invoices_of(gate.advance_account);
}

int BusPeriodic::mail_invoices_of(int account) {
  try {
    InvoiceDoc doc(dba(), true);
    return doc.mail_account_invoices(account, -1);
  } catch (const OBX::DBAError& e) {
    e.report("func_close_multi: invoices of the account");
  } catch (const std::exception& e) {
    log_message(this, 3, "invoices of account %i not mailed: %s", account, e.what());
  }
  return 0;
}

void BusPeriodic::flow_discount(int slink_id, int now) {
  DBA& d = *dba();
  if (is_planned_locked(d, slink_id)) return;
  charge(slink_id, d.try_discount_periodic(slink_id), true);
  const auto [start, end] = period_of_locked(d, slink_id);
  if (now < start) throw OBX::DBAGlukError("periodic gluk");
  const int next = now + std::max(1, flow_delay(end - start));
  if (next < end) queue(next, kDiscountFlow, slink_id);
}

int BusPeriodic::flow_delay(int length) {
  double coef;
  int per_period;
  {
    LockGuard guard(kLockCache);
    coef = dba()->cache()->flow_discount_random_coef;
    per_period = dba()->cache()->flow_discounts_per_period;
  }
  // A period of negative length (bad data) must not make the modulus 0 or negative.
  const int spread = std::max(0, static_cast<int>(length * coef));
  return random_() % (spread + 1) + (per_period > 0 ? length / per_period : length);
}

void BusPeriodic::func_close_multi(int period_id) {
  DBA& d = *dba();
  const std::vector<int> links = period_links_[period_id];
  const std::vector<int> users = period_users_[period_id];
  const std::vector<int> accounts = period_accounts_[period_id];
  const std::vector<std::pair<int, int>> pairs = period_pairs_[period_id];
  close_not_before_[period_id] = DBAccess::now() + kCloseRetry;

  for (int link : links) {
    try {
      if (!is_planned_locked(d, link)) charge(link, d.try_discount_periodic(link), false);
    } catch (const OBX::DBAError& e) {
      e.report("func_close_multi");
    }
  }
  log_message(this, 7, "Periodic::func_close_multi called for period_id:%d ", period_id);
  for (int link : links) log_message(this, 7, "Slink id:%d for period_id:%d ", link, period_id);

  std::unique_ptr<TransactionDBA> tx;
  try {
    tx = std::make_unique<TransactionDBA>();
    // Takes the mask itself, after charging the pending traffic.
    tx->close_discount_period4multi_link(period_id, users, accounts, links, pairs);
    commit_locked(d, tx->transaction());
  } catch (const abi::__forced_unwind&) {
    if (tx) rollback_locked(d, tx->transaction());
    throw;
  } catch (const OBX::DBAError& e) {
    if (tx) rollback_locked(d, tx->transaction());
    log_message(this, 3, "close of period %i failed: %s", period_id, e.message().c_str());
    return;
  } catch (const std::exception& e) {
    if (tx) rollback_locked(d, tx->transaction());
    log_message(this, 3, "close of period %i failed: %s", period_id, e.what());
    return;
  }
  tx.reset();

  // A full mail queue offers the rest again itself once it has room.
  for (int account : accounts)
    if (mail_invoices_of(account) == InvoiceDoc::kQueueFull) break;
}
