#pragma once
// Flow classification and aggregation: flows from the collector become IP-traffic charges.
// The flow thread drains the queue, pausing 200 ms only when it found it empty; each flow is
// scaled by traffic_mult_coef, matched to the links of its addresses, classified, priced over
// the tariff borders, counted in the link's counters and added to an in-memory aggregate, then
// stored raw unless its class says dont_save. An aggregate goes to its charge when its price
// changes, when its cost passes aggregation_todisc_barrier, when the account runs out of
// funds, and otherwise with every aggregate at the cleanup thread's flush every
// traffic_agregation_interval seconds. The charges are the TrafficCharger's: off the flow
// thread, in parallel, merged while they wait.
// Locks, in this order: LockSet mask kLockCache (a chunk of up to kChunk flows per thread:
// their lookups, classification and aggregation), the IP-group mutex (the chunk's address
// lookups and their plan only, a slice of the chunk on each thread while the flow thread holds
// it), then a shard's aggregation mutex, then the charger's queue. The flush takes each
// aggregation mutex only to swap the aggregates out, then hands them over under kLockCache.
// The chunk's raw rows are merged and queued to the raw store's writer by the raw thread,
// after the cache mask is released, while the next chunk runs. With several threads, the flow
// thread holds the mask for all of them while each works the flows of its own links.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/data/records/FlowRecord.h"
#include "core/data/records/LinkRecords.h"
#include "core/data/records/charge_requests.h"
#include "core/engine/classif/TrafficAggregate.h"
#include "core/engine/classif/TrafficCharger.h"
#include "core/engine/classif/WorkLanes.h"
#include "core/engine/netflow/FlowQueue.h"
#include "foundation/Module.h"
#include "foundation/ThreadHolder.h"

class DBA;
class DBAccess;
class DBAGiga;
struct account_info;

class BusClassif : public Module {
 public:
  static constexpr int kBatchPauseMs = 200;
  // Flows handled under one hold of the cache mask, per classifying thread: long enough to pay
  // for the locks and for waking the threads (with 1024 a flow took a third longer), short
  // enough that a LUMO call waits about ten milliseconds at most.
  static constexpr size_t kChunk = 4096;
  static constexpr size_t kMaxThreads = 16;
  static constexpr int kFundsBlockExpire = 2000000000;

  // Creates the raw store and hands it to the registry as "dba:giga" (the registry then owns
  // it), with its rehash listener.
  BusClassif();
  // Stops the threads and drops the aggregates uncharged.
  ~BusClassif() override;

  BusClassif(const BusClassif&) = delete;
  BusClassif& operator=(const BusClassif&) = delete;

  // The collector's queue; none until set. Set before start.
  void set_flow_queue(FlowQueue* queue) { queue_.store(queue, std::memory_order_release); }
  // The threads that classify a chunk together, the flow thread among them (1 to
  // kMaxThreads; 1 by default). Each takes the flows of its own links; their aggregates, funds
  // checks, hand-overs and blocks are its own until the chunk ends. Set before any flow.
  void set_threads(size_t n);
  size_t threads() const { return shards_.size(); }
  // Half the machine's hardware threads, 1 to 4.
  static size_t default_threads();

  // Starts the cleanup thread, then the flow thread; the flow thread's start result.
  int start();
  // Charges what is aggregated, stops both threads, and charges what their last batches
  // aggregated. Only the first stop after a start does the second part.
  void stop();
  // Commits the raw store. 0.
  int giga_commit();

  // One drained batch, in arrival order, in chunks of kChunk per thread: each flow is scaled,
  // charged and stored, each link's flows in their order. A data error of one flow is
  // reported and the next goes on. The records stay with the caller, scaled.
  void process_batch(std::vector<FlowRecord>& batch);
  // One flow, already scaled.
  void process_flow(FlowRecord& flow);
  // dOctets times coef, truncated, into scaled_octets (whole) and dOctets (low 32 bits).
  static void scale_flow(FlowRecord& flow, double coef);

  // Prices, counts and aggregates one classified flow for its link (slink_id, set by the
  // caller). The caller holds kLockCache and no chunk runs.
  void charge_flow(FlowRecord& flow);
  // Adds to the aggregate of key; hands it to its charge on a price change, over the barrier
  // or when the account runs out of funds. Caller holds mask kLockCache.
  void aggregate(const TrafficAggregateKey& key, const TrafficAggregate& value);
  // The same for the link's account, already looked up.
  void aggregate_for(const TrafficAggregateKey& key, const TrafficAggregate& value, const account_info& account);
  // Hands every aggregate to its charge and starts an empty set, then waits until what waits
  // for a charge has been charged (or has failed once: it waits again); nothing once stopped.
  // Not with kLockCache held.
  void flush_aggregates();
  // Waits until the charges handed over so far have been made or have failed once. Not with
  // kLockCache held.
  void wait_charges() { charger_.drain(); }
  // Charges the link's pending aggregates (0: every link's) now, with mask kLockCache held by the
  // caller: a link deletion and a re-fill do it first. A failed charge puts back what is
  // left and throws, so the caller stops before it drops the link or its counters. The
  // charges run on the given data module (null: the registry's), so inside its transaction.
  void charge_pending(int slink_id, DBAccess* on = nullptr);
  // What is aggregated or waits for its charge, in bytes (for inspection).
  int64_t pending_bytes() const;
  // Flows handled since construction.
  int64_t classified() const { return classified_.load(std::memory_order_relaxed); }
  const TrafficCharger& charger() const { return charger_; }

  // The raw store (null when it could not be made).
  DBAGiga* giga() const { return giga_; }
  // 2 when the flow thread found no queue, else 0.
  int flow_thread_error() const { return thread_error_.load(std::memory_order_acquire); }
  // A copy of the current aggregates.
  AggregationTree aggregates_snapshot() const;

  static bool stopped() { return stopped_mark_.load(std::memory_order_acquire); }
  static bool stop_requested();

 private:
  // A funds or quota block that a thread of a chunk found due; made when the chunk ends.
  struct BlockDue {
    bool funds;      // else the quota block of the link
    int id;          // the account, or the link
    int tclass_id;   // the class past its quota
  };
  using HandOver = TrafficCharger::HandOver;
  // One flow's part of a chunk: the side of the flow one link is charged for.
  enum class Side : uint8_t { kDst, kSrc, kOnlyDst, kOnlySrc, kNone };
  struct Unit {
    uint32_t flow;
    Side side;
    int link;
  };
  // What one classifying thread owns: the aggregates of its links, and during a chunk the raw
  // rows of its flows, what they hand over and the blocks they find due.
  struct Shard {
    mutable std::mutex mu;                   // guards tree (the flush swaps it)
    std::unique_ptr<AggregationTree> tree;
    bool in_chunk = false;                   // hand-overs and blocks wait for the chunk's end
    std::vector<CostPiece> pieces;
    std::vector<int> classes;
    std::vector<FlowRecord> raw;
    std::vector<uint32_t> raw_order;         // of each row: its flow, then its side
    std::vector<HandOver> handed;
    std::unordered_map<int, double> handed_cost;  // by account
    double handed_total = 0;
    std::vector<BlockDue> blocks;
    std::unordered_set<int> funds_blocked;  // accounts whose funds block is due
  };

  static void flow_thread(void* self);
  static void cleanup_thread(void* self);
  void nfqueue_handler();
  void periodic_cleanup();

  DBA* dba();
  // The shard of a link's aggregates, of n: the same for the planning and the trees.
  static size_t shard_index(int slink_id, size_t n) { return static_cast<uint32_t>(slink_id) % n; }
  Shard& shard_of(int slink_id) { return *shards_[shard_index(slink_id, shards_.size())]; }
  // n flows under one hold of kLockCache; their raw rows then go to the raw thread.
  void process_chunk(FlowRecord* flows, size_t n, bool scale);
  void process_chunks(std::vector<FlowRecord>& batch);
  // The raw thread: each chunk's rows, merged back into the order of their flows, queued to the
  // raw store while the flow thread goes on with the next chunk. One chunk at a time, in order.
  void raw_loop();
  // Hands the shards' rows of the chunk just ended to the raw thread, after the last chunk's.
  // Not with kLockCache held: the store may wait for mask kLockRawStore.
  void hand_raw();
  // Waits until the rows handed over so far are queued to the store.
  void wait_raw();
  // The flow's units, each to the list of its link's shard in plan (one per shard).
  void plan_flow(uint32_t i, int dst_link, int src_link, std::vector<std::vector<Unit>>& plan);
  // Shard k's units of the chunk, slice after slice: classified, charged for each side the
  // class's policy says, and kept for the raw store unless the class says dont_save.
  void work(size_t k, const FlowRecord* flows, time_t now);
  // Flows whose links' records a lane finds together ahead of pricing them.
  static constexpr size_t kFoundAhead = 32;
  void work_unit(Shard& shard, const FlowRecord& original, const Unit& unit, time_t now,
                 const LinkRecords& found);
  // After the chunk's threads: their hand-overs and blocks, one shard after another.
  void end_chunk();
  // found: the link's records found ahead under the same hold of the mask, or null.
  void charge_flow_in(Shard& shard, FlowRecord& flow, const LinkRecords* found = nullptr);
  void aggregate_in(Shard& shard, const TrafficAggregateKey& key, const TrafficAggregate& value,
                    const account_info& account);
  // Hands an aggregate of the account to the charger (at the chunk's end, inside one).
  // Caller holds kLockCache.
  void hand_over(Shard& shard, const TrafficAggregateKey& key, const TrafficAggregate& value, int account_id);

  DBA* dba_ = nullptr;  // the registry's data module, fetched on first use
  std::atomic<FlowQueue*> queue_{nullptr};
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<WorkLanes> lanes_;       // the chunk's other threads; with more than one shard
  TrafficCharger charger_;
  // The chunk's units: per slice of its flows, per shard. Written by the slices' threads, read by
  // the shards' threads after them; the first used_plans_ hold this chunk's.
  std::vector<std::vector<std::vector<Unit>>> plans_;
  size_t used_plans_ = 0;
  // The raw thread's: the rows of a chunk per shard (swapped with the shards' own), merged.
  std::mutex raw_mu_;
  std::condition_variable raw_cv_;
  bool raw_due_ = false;   // guarded by raw_mu_: rows handed over and not yet queued
  bool raw_stop_ = false;  // guarded by raw_mu_
  std::vector<std::vector<FlowRecord>> raw_rows_;     // owned by whoever raw_due_ says
  std::vector<std::vector<uint32_t>> raw_orders_;
  std::vector<FlowRecord> raw_;                       // the raw thread's
  std::thread raw_thread_;
  std::atomic<int64_t> classified_{0};
  DBAGiga* giga_ = nullptr;
  bool owns_giga_ = false;  // the registry refused it
  std::atomic<int> thread_error_{0};
  ThreadHolder cleanup_holder_;
  ThreadHolder flow_holder_;

  // Process-wide: the stopped mark (start clears it, stop and the destructor set it) and the
  // stop request (under the stop mutex).
  static std::atomic<bool> stopped_mark_;
  static std::mutex stop_mu_;
  static bool stop_request_;  // guarded by stop_mu_
};
