#pragma once
// The flow queue between the NetFlow receiver (producer) and the classifier (consumer).
// Records are held by value in blocks of kBlockRecords: the receiver appends a whole datagram
// batch in one call, the consumer takes a block at a time and hands its emptied buffer back,
// so a steady stream allocates nothing per record, and a deep queue grows by blocks instead
// of copying itself into ever larger buffers while the receiver waits. Both hold the mutex
// only for one append or one take. It holds at most max() records, so a stalled consumer
// costs flows, not the process's memory. Counters are 64-bit: a busy collector passes 2^31
// records in weeks.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/data/records/FlowRecord.h"

class FlowQueue {
 public:
  struct Stats {
    int64_t pushed = 0;      // records ever queued
    int64_t taken = 0;       // records ever taken
    int64_t size = 0;        // records queued now
    int64_t dropped = 0;     // records ever refused at the bound
    int64_t high_water = 0;  // the most records ever queued at once
  };

  static constexpr size_t kDefaultMax = 4000000;
  // Four chunks of the classifier's four threads.
  static constexpr size_t kBlockRecords = 16384;

  FlowQueue() = default;
  FlowQueue(const FlowQueue&) = delete;
  FlowQueue& operator=(const FlowQueue&) = delete;

  // Appends a copy of rec; false (counted as dropped) when max() records are queued.
  bool push(const FlowRecord& rec) { return push_batch(&rec, 1) == 1; }
  // Appends the first records of recs that fit under the bound, in order; the rest are
  // counted as dropped. The number appended. May throw std::bad_alloc (nothing appended).
  size_t push_batch(const FlowRecord* recs, size_t n);
  // Empties *out, its buffer kept for the queue's next block, then moves the oldest queued
  // records into it, at most kBlockRecords of them, oldest first. Nothing queued: *out stays
  // empty.
  void take_block(std::vector<FlowRecord>* out);
  // Empties *out, then moves every queued record into it, oldest first.
  void take_all(std::vector<FlowRecord>* out);

  Stats stats() const;
  int64_t size() const;

  // A smaller bound keeps the records already queued; later pushes are refused until the
  // consumer drains below it.
  void set_max(size_t max);
  size_t max() const;

 private:
  // Caller holds mu_: an emptied buffer to keep, at most a few.
  void keep_spare(std::vector<FlowRecord>&& buffer);

  mutable std::mutex mu_;
  std::deque<std::vector<FlowRecord>> blocks_;  // guarded by mu_, oldest first; none empty
  std::vector<std::vector<FlowRecord>> spare_;  // guarded by mu_: emptied buffers
  size_t size_ = 0;                             // guarded by mu_: records in blocks_
  size_t max_ = kDefaultMax;                    // guarded by mu_
  int64_t pushed_ = 0;                          // guarded by mu_
  int64_t taken_ = 0;                           // guarded by mu_
  int64_t dropped_ = 0;                         // guarded by mu_
  int64_t high_water_ = 0;                      // guarded by mu_
};
