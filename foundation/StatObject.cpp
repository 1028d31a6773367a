/*
 * Keeps event and error counts and turns them into period and final report lines in the log.
 * Counting touches only two relaxed atomics; whoever needs exact figures takes mu_, drains the
 * atomics into c_ and works on that. A report copies its figures under the lock and logs them
 * after letting go. Reset, report and accumulate steps go through a hook when one is set,
 * otherwise through the default here.
 */
#include "foundation/StatObject.h"

#include <cerrno>

#include "foundation/Logger.h"

StatObject::StatObject(std::string_view name) : NameHolder(name) {
  start_time_ = last_period_time_ = time(nullptr);
  reset_stats(this);
}

// The default report ends in reset_times, so a reset hook also runs during destruction and is
// bound to StatObject fields just as the final hook is.
StatObject::~StatObject() { (on_final ? on_final : &StatObject::report_final)(this); }

int StatObject::count_error() {
  new_errors_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int StatObject::count_event() {
  new_events_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void StatObject::take_counts_locked() {
  // exchange reads and clears in one step, so a count added by another thread meanwhile stays for
  // the next drain instead of being lost.
  c_.errors_since += new_errors_.exchange(0, std::memory_order_relaxed);
  c_.events_since += new_events_.exchange(0, std::memory_order_relaxed);
}

// The lock is given back before the hook runs, because reset_stats locks mu_ itself and a
// std::mutex cannot be taken twice by one thread.
void StatObject::reset_times() {
  {
    std::lock_guard<std::mutex> g(mu_);
    start_time_ = last_period_time_ = time(nullptr);
  }
  (on_reset ? on_reset : &StatObject::reset_stats)(this);
}

int StatObject::reset_stats(StatObject* so) {
  if (!so) return ENOENT;
  std::lock_guard<std::mutex> g(so->mu_);
  // Drained first so that counts made before the reset are wiped too, rather than turning up in
  // the next period.
  so->take_counts_locked();
  so->c_ = Counters{};
  return 0;
}

void StatObject::fold_locked() {
  c_.errors_total += c_.errors_since;
  c_.events_total += c_.events_since;
  c_.errors_since = c_.events_since = 0;
  last_period_time_ = time(nullptr);
}

int StatObject::report_period(StatObject* so) {
  if (!so) return ENOENT;
  long long period, uptime, ev_since, er_since;
  Counters totals;
  {
    std::lock_guard<std::mutex> g(so->mu_);
    const time_t now = time(nullptr);
    period = now - so->last_period_time_;
    uptime = now - so->start_time_;
    so->take_counts_locked();
    // Read before the fold, which zeroes them, while the totals are copied after it. With 5 new
    // events on a total of 10 the line says 5 (all 15).
    er_since = so->c_.errors_since;
    ev_since = so->c_.events_since;
    if (so->on_accumulate)
      so->on_accumulate(so);
    else
      so->fold_locked();
    totals = so->c_;
  }
  log_message(so, 9, "\tStats for %llds. (uptime %lld). Events: %lld (all %lld); Errors: %lld (all %lld)", period,
              uptime, ev_since, static_cast<long long>(totals.events_total), er_since,
              static_cast<long long>(totals.errors_total));
  return 0;
}

int StatObject::report_final(StatObject* so) {
  if (!so) return ENOENT;
  long long elapsed;
  Counters totals;
  {
    std::lock_guard<std::mutex> g(so->mu_);
    so->take_counts_locked();
    if (so->on_accumulate)
      so->on_accumulate(so);
    else
      so->fold_locked();
    elapsed = time(nullptr) - so->start_time_;
    totals = so->c_;
  }
  // For 3725 seconds this gives 5 seconds, 62 minutes and 1 hour, printed as 01:02:05. Hours are
  // not wrapped into days.
  const long long seconds = elapsed % 60;
  const long long minutes = (elapsed - seconds) / 60;
  const long long hours = (minutes - minutes % 60) / 60;
  log_message(so, 9, "\tStats: Uptime: %02lld:%02lld:%02lld. Events: %lld; Errors: %lld", hours, minutes % 60, seconds,
              static_cast<long long>(totals.events_total), static_cast<long long>(totals.errors_total));
  so->reset_times();
  return 0;
}

int StatObject::run_period_report() { return (on_period ? on_period : &StatObject::report_period)(this); }

StatObject::Counters StatObject::counters() const {
  std::lock_guard<std::mutex> g(mu_);
  Counters c = c_;
  // Pending counts are added to the copy only; they stay in the atomics for the next drain.
  c.errors_since += new_errors_.load(std::memory_order_relaxed);
  c.events_since += new_events_.load(std::memory_order_relaxed);
  return c;
}

time_t StatObject::start_time() const {
  std::lock_guard<std::mutex> g(mu_);
  return start_time_;
}

time_t StatObject::last_period_time() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_period_time_;
}

void StatObject::set_start_time_for_test(time_t t) {
  std::lock_guard<std::mutex> g(mu_);
  start_time_ = t;
}
