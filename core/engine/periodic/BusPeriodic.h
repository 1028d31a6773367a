#pragma once
// The core's scheduler of timed events: periodic fees, links that start or end, discount
// period closes, once fees, service expiries, planned blocks, timed payments and credits.
// One thread sleeps until the next event and runs it; a change of the data behind the
// events asks for a rebuild of the whole queue (rehash_periodic), which never blocks.
// Locks, in this order: the scheduler mutex (held by the thread except while it waits),
// then LockSet mask kLockCache (each read and action takes it for itself), then the flag
// mutex (held only to read or write the request bytes; the thread's wait is on it, so a
// request is never lost between the thread's last look and its sleep).
// Thread-safety: rehash_periodic from any thread, the scheduler's own included; start and
// stop from any thread but the scheduler's, never holding kLockCache (they serialise on a
// mutex of their own). The other public methods run on the scheduler thread, or for tests
// and benchmarks while it is stopped.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Module.h"

class DBA;

class BusPeriodic : public Module {
 public:
  // Event types; the names in log lines come from type_name.
  enum EventType : int {
    kGluk = 0,
    kDiscountFlow = 1,
    kDiscountBegin = 2,
    kStartDate = 3,
    kEndDate = 4,
    kClose4MultiLink = 5,
    kOnce = 6,
    kServiceExp = 7,
    kBlockStart = 8,
    kBlockEnd = 9,
    kTimedPayment = 10,
    kCredit = 11,
  };
  struct TimedEvent {
    int when = 0;  // Unix seconds
    int type = kGluk;
    int id = 0;
  };
  // The longest wait without an event due (60 hours).
  static constexpr int kMaxWait = 216000;
  // A period whose close was tried is not tried again before this many seconds.
  static constexpr int kCloseRetry = 60;
  // Nor a once fee whose step failed (the steps done stay done).
  static constexpr int kOnceRetry = 60;

  // Reads timed_wait_sleep from the registry's configuration once. Stopped: no thread yet;
  // a rebuild is requested for the first run.
  BusPeriodic();
  // Stops the thread.
  ~BusPeriodic() override;

  // When stopped: creates the scheduler thread and clears the process-wide stop flag.
  // Returns 0 (also when it is running already), EAGAIN when no thread could be made.
  int start();
  // Ends the thread after the due events of its current turn and joins it. Idempotent;
  // returns 0.
  int stop();
  bool stopped() const;

  // Asks for a rebuild; ignored while stopping or stopped.
  void rehash_periodic();

  // One rebuild of the queue and the per-period lists on the calling thread, as the
  // scheduler runs it (for tests and benchmarks; takes the scheduler mutex).
  void real_rehash();
  // One periodic charge of the link on a transaction of its own; nothing for a planned
  // link, an amount <= 0 or, with the barrier, one below discount_barrier. A failed
  // charge is logged and rolled back. A link missing from the cache throws.
  void charge(int slink_id, double amount, bool barrier);
  // A discount method 3 link's fee due at now, and its next flow event in the period.
  void flow_discount(int slink_id, int now);
  // Seconds to the next flow event in a period of that length.
  int flow_delay(int length);
  // The close of the period: its links' fees, the close on a transaction of its own, then
  // the accounts' invoices mailed.
  void func_close_multi(int period_id);
  // The once fee of the link, from the step its mark says (DBAccess::discount_once); a
  // failure is logged and the next try waits kOnceRetry.
  void once_fee(int slink_id);

  static const char* type_name(int type);

  // Tests: the queue in time order (takes the scheduler mutex); flow_delay's random source
  // (rand() unless set); a call on the thread before each wait (before its last look at
  // the requests). Set the last two before start.
  std::vector<TimedEvent> events_for_test();
  void set_random_for_test(std::function<int()> random) { random_ = std::move(random); }
  void set_before_wait_hook_for_test(std::function<void()> hook) { before_wait_ = std::move(hook); }

 private:
  // What a due event leaves to the loop.
  enum class Next { kErase, kRebuild };

  void thread_main();
  // Caller holds sched_mu_.
  void rebuild();
  void run_due(int now);
  Next act(const TimedEvent& ev, int now);
  void queue(int when, int type, int id);
  // Queues the event, though not before the time a tried one waits for (in tried); that
  // entry is kept in *kept for the next rebuild, and what has no event any more is forgotten.
  void queue_not_before(const std::map<int, int>& tried, std::map<int, int>* kept, int when, int type, int id);
  // Caller holds sched_mu_: the once links' events.
  void queue_once_fees(DBA& d);
  // The account's invoices that are ready, mailed; errors logged. mail_account_invoices's
  // result (0 after an error).
  int mail_invoices_of(int account);
  DBA* dba();

  // Constant after the constructor (random_ and before_wait_ until start).
  const int timed_wait_sleep_;
  std::function<int()> random_;
  std::function<void()> before_wait_;
  std::atomic<DBA*> dba_{nullptr};

  std::mutex sched_mu_;
  // Guarded by sched_mu_.
  std::multimap<int, TimedEvent> events_;
  std::map<int, std::vector<int>> period_links_;
  std::map<int, std::vector<int>> period_users_;
  std::map<int, std::vector<int>> period_accounts_;
  std::map<int, std::vector<std::pair<int, int>>> period_pairs_;  // (account, tariff link)
  std::map<int, int> close_not_before_;                            // period -> earliest next close
  // When the cache could not be read anew after a rollback: the time of the next try; 0 for none.
  int reload_retry_at_ = 0;
  std::map<int, int> once_not_before_;                             // once link -> earliest next try

  std::mutex flag_mu_;
  std::condition_variable wake_;  // waited on with flag_mu_
  // Guarded by flag_mu_.
  bool stop_request_ = false;
  bool rehash_request_ = true;
  bool waiting_ = false;

  std::mutex control_mu_;  // serialises start and stop
  std::thread thread_;     // guarded by control_mu_
  std::atomic<bool> stopped_{true};

  // Set by stop, cleared by start: rebuild requests are ignored meanwhile.
  static std::atomic<bool> stop_flag_;
};
