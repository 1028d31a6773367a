#pragma once
// A log source with event and error counters and four replaceable statistics hooks.
// Thread-safety: count_* and the reports may be called from any thread; mu_ guards the
// counters and times. count_* only add to atomics (the logger counts every line from every
// thread), which each reader under mu_ first moves into the counters. The period-accumulate
// hook runs under mu_ and must not take it.
// The final report runs in the destructor, when derived parts are gone: a final-report
// hook may touch only StatObject fields.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "foundation/NameHolder.h"

class StatObject : public NameHolder {
 public:
  using Hook = int (*)(StatObject*);

  explicit StatObject(std::string_view name);
  ~StatObject() override;

  int count_error();
  int count_event();

  // Start and last-period time := now, then the reset hook.
  void reset_times();

  // The defaults used when a hook is null; each returns ENOENT without an object.
  static int reset_stats(StatObject* so);
  static int report_period(StatObject* so);
  static int report_final(StatObject* so);

  // Runs the period-report hook, or the default.
  int run_period_report();

  Hook on_reset = nullptr;
  Hook on_final = nullptr;
  Hook on_accumulate = nullptr;  // called under mu_
  Hook on_period = nullptr;

  // Counters are 64-bit: a busy logger counts a line per event for months.
  struct Counters {
    int64_t errors_since = 0;
    int64_t errors_total = 0;
    int64_t events_since = 0;
    int64_t events_total = 0;
  };
  Counters counters() const;
  time_t start_time() const;
  time_t last_period_time() const;

  // Test-only: make the object look older than it is.
  void set_start_time_for_test(time_t t);

 protected:
  // Adds the since-counters to the totals and starts a new period. Caller holds mu_.
  void fold_locked();
  // Moves the counts of count_* into c_. Caller holds mu_.
  void take_counts_locked();

  mutable std::mutex mu_;
  time_t start_time_;        // guarded by mu_
  time_t last_period_time_;  // guarded by mu_
  Counters c_;               // guarded by mu_
  std::atomic<int64_t> new_errors_{0};
  std::atomic<int64_t> new_events_{0};
};
