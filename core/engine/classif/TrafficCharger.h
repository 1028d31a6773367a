#pragma once
// The charges of the flow classification, off the flow thread. An aggregate handed over waits
// in a queue, merged with a waiting one of the same key and price, until the charger's thread
// takes it in a batch. A batch is charged under the cache mask, on lanes in parallel, each lane
// on a pooled connection of its own and up to kPerTransaction charges a transaction; the
// charges of accounts that a dealer chain joins stay on one lane. A transaction that fails
// rolls back whole and its charges go again one by one; a charge that fails alone waits in
// the queue again (with those of its lane after it, untried), and the thread pauses before its
// next batch (kRetryPauseMs, doubling up to kMaxRetryPauseMs). While flows wait for the flow
// thread, the charger holds the cache mask a quarter of the time at most, a sixteenth once
// they fill an eighth of their queue (kFlowShare).
// Locks: the cache mask before the queue mutex. Thread-safety: any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/classif/TrafficAggregate.h"

class WorkLanes;
class DBAccess;

class TrafficCharger {
 public:
  // A batch holds the cache mask throughout: while flows wait for it, a smaller one.
  static constexpr size_t kMaxBatch = 4096;
  static constexpr size_t kMaxBatchWhileFlowsWait = 1024;
  static constexpr size_t kPerTransaction = 64;
  static constexpr size_t kMaxLanes = 8;
  static constexpr int kRetryPauseMs = 1000;
  static constexpr int kMaxRetryPauseMs = 60000;
  // After a batch, while flows wait, the charger waits this many times as long as it took;
  // kFlowShare once they fill kBackedUp of their queue.
  static constexpr int kFlowShareKeepingUp = 3;
  static constexpr int kFlowShare = 15;
  static constexpr double kBackedUp = 0.125;

  // Each aggregate is charged by charge_aggregate (charging/Charging.h) on the data module's
  // connection of the lane's thread.
  struct Hooks {
    // The data module the charges run on; null: none yet.
    std::function<DBAccess*()> data;
    // How full the queue of flows waiting for the flow thread (which needs the cache mask)
    // is: 0 when none waits, 1 at its bound.
    std::function<double()> flow_backlog;
  };
  using Pending = std::vector<std::pair<TrafficAggregateKey, TrafficAggregate>>;

  explicit TrafficCharger(Hooks hooks);
  // Stops the thread; what is queued stays uncharged.
  ~TrafficCharger();
  TrafficCharger(const TrafficCharger&) = delete;
  TrafficCharger& operator=(const TrafficCharger&) = delete;

  // 0, or EBUSY when running, or ENOMEM.
  int start();
  // Ends the thread after its batch; what is queued stays.
  void stop();

  // The caller of these four holds the cache mask, which guards what each account waits for.
  // Queues the aggregate of the account's link (nothing when bytes is 0); without the
  // account, the link's is looked up.
  void add(const TrafficAggregateKey& key, const TrafficAggregate& value, int account_id);
  void add(const TrafficAggregateKey& key, const TrafficAggregate& value);
  // A chunk's hand-overs, in their order, under one hold of the queue.
  struct HandOver {
    TrafficAggregateKey key;
    TrafficAggregate value;
    int account_id;
  };
  void add(const std::vector<HandOver>& items);
  // What the account's queued aggregates cost.
  double queued_cost(int account_id) const;
  // What all of them cost: no account waits for more.
  double queued_total() const { return total_cost_; }
  // Takes the link's queued aggregates (0: every link's) out of the queue, oldest first, for a
  // caller that charges them itself.
  Pending take(int slink_id);
  // Puts back what such a caller could not charge.
  void put_back(const Pending& pending);
  // The same with each aggregate's account given, for a caller without the cache mask.
  void put_back(const Pending& pending, const std::vector<int>& account_ids);
  // Waits until everything queued before the call is charged or has failed once; charges on
  // this thread when the charger's thread is not running. Not with the cache mask held.
  void drain();

  size_t queued() const;
  int64_t queued_bytes() const;
  // Charges that failed, ever.
  int64_t failures() const;

  // The lane of an account's charges: the end of its dealer chain (a cycle's least id), so
  // that every account a payout reaches is charged on one lane; 0 for a chain deeper than any
  // payout goes. The caller holds the cache mask.
  static int lane_key(DBAccess* data, int account_id);

 private:
  struct Entry {
    TrafficAggregateKey key;
    int account_id = 0;
    std::vector<TrafficAggregate> parts;  // one per price
    uint64_t epoch = 0;                   // of its arrival
  };
  struct Item {
    TrafficAggregateKey key;
    int account_id;
    TrafficAggregate value;
  };
  using Order = std::list<Entry>;

  void loop();
  // One batch: taken, charged and the failures queued again. Returns whether any failed.
  bool run_batch();
  // Charges items in transactions of kPerTransaction on this thread's route; the one that
  // failed alone and those not tried after it appended.
  void charge_items(DBAccess* data, const std::vector<Item*>& items, std::vector<Item*>* failed,
                    std::vector<Item*>* untried);
  bool charge_together(DBAccess* data, Item* const* items, size_t n);
  // The link's account in the cache, 0 for none; the caller holds the cache mask.
  int account_of(int slink_id) const;
  // Caller holds mu_.
  void add_locked(const TrafficAggregateKey& key, const TrafficAggregate& value, int account_id);
  uint64_t oldest_epoch_locked() const;
  void forget_costs_if_empty_locked();

  Hooks hooks_;
  std::unique_ptr<WorkLanes> lanes_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the thread: work, stop
  std::condition_variable settled_;  // drain(): a batch ended
  Order order_;                      // guarded by mu_, oldest first
  std::unordered_map<TrafficAggregateKey, Order::iterator, TrafficAggregateKeyHash> index_;  // guarded by mu_
  std::unordered_map<int, double> account_cost_;  // guarded by the cache mask (and mu_ where written)
  double total_cost_ = 0;                         // the same
  uint64_t epoch_ = 1;                   // guarded by mu_
  uint64_t in_flight_epoch_ = UINT64_MAX;  // guarded by mu_: the oldest of the running batch
  int draining_ = 0;                     // guarded by mu_
  uint64_t drain_upto_ = 0;              // guarded by mu_: the newest epoch a drain waits for
  bool stop_ = false;                    // guarded by mu_
  std::chrono::steady_clock::time_point resume_at_{};  // guarded by mu_
  int retry_pause_ms_ = kRetryPauseMs;                 // the thread's
  int64_t failures_ = 0;                               // guarded by mu_
  std::thread thread_;
  bool running_ = false;  // guarded by mu_
  std::mutex batch_mu_;   // one batch at a time: the thread's, or a drain's without it
};
