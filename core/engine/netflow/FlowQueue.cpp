/*
 * Implements a bounded queue of records in fixed-size blocks under one mutex. push_batch fills the
 * tail block and then new ones, while take_block and take_all remove from the front and pass
 * emptied buffers to keep_spare, from which push_batch draws before it allocates. The counters
 * change in the same critical section as the blocks, so in stats pushed equals taken plus size.
 */
#include "core/engine/netflow/FlowQueue.h"

#include <algorithm>
#include <new>
#include <utility>

namespace {

// Enough for the receiver's next blocks while the consumer holds one.
constexpr size_t kSpareBlocks = 4;

}  // namespace

size_t FlowQueue::push_batch(const FlowRecord* recs, size_t n) {
  if (n == 0) return 0;
  std::lock_guard<std::mutex> g(mu_);
  // size_ can exceed max_ after set_max lowers the bound, and the unsigned subtraction would then
  // wrap.
  const size_t room = size_ >= max_ ? 0 : max_ - size_;
  const size_t take = std::min(n, room);
  // Every block the records need first, so a failed allocation appends nothing.
  const size_t in_tail = blocks_.empty() ? 0 : kBlockRecords - blocks_.back().size();
  // Rounded up: taking 20000 with room for 4000 in the tail leaves 16000, which needs one block of
  // 16384.
  const size_t new_blocks = take > in_tail ? (take - in_tail + kBlockRecords - 1) / kBlockRecords : 0;
  const size_t first_new = blocks_.size();
  try {
    for (size_t b = 0; b < new_blocks; ++b) {
      std::vector<FlowRecord> block;
      if (!spare_.empty()) {
        block.swap(spare_.back());
        spare_.pop_back();
      }
      block.reserve(kBlockRecords);
      blocks_.push_back(std::move(block));
    }
  } catch (const std::bad_alloc&) {
    // Empty again, as they were taken: back where they came from.
    while (blocks_.size() > first_new) {
      keep_spare(std::move(blocks_.back()));
      blocks_.pop_back();
    }
    throw;
  }
  size_t done = 0;
  // Starts at the old tail; if that is full, k is 0 and the loop moves on.
  for (size_t b = first_new == 0 ? 0 : first_new - 1; done < take; ++b) {
    std::vector<FlowRecord>& block = blocks_[b];
    const size_t k = std::min(take - done, kBlockRecords - block.size());
    // Stays within the capacity reserved for the block, so nothing is allocated here.
    block.insert(block.end(), recs + done, recs + done + k);
    done += k;
  }
  size_ += take;
  pushed_ += static_cast<int64_t>(take);
  dropped_ += static_cast<int64_t>(n - take);
  high_water_ = std::max(high_water_, static_cast<int64_t>(size_));
  return take;
}

void FlowQueue::keep_spare(std::vector<FlowRecord>&& buffer) {
  // A smaller buffer would have to be reallocated on reuse, so it is not worth keeping.
  if (spare_.size() >= kSpareBlocks || buffer.capacity() < kBlockRecords) return;
  buffer.clear();
  spare_.push_back(std::move(buffer));
}

void FlowQueue::take_block(std::vector<FlowRecord>* out) {
  std::lock_guard<std::mutex> g(mu_);
  keep_spare(std::move(*out));
  // keep_spare may decline the buffer and leave its old records in place.
  out->clear();
  if (blocks_.empty()) return;
  out->swap(blocks_.front());
  blocks_.pop_front();
  size_ -= out->size();
  taken_ += static_cast<int64_t>(out->size());
}

void FlowQueue::take_all(std::vector<FlowRecord>* out) {
  out->clear();
  std::lock_guard<std::mutex> g(mu_);
  // Reserved before any block is touched, so a failed allocation leaves the queue as it was.
  out->reserve(size_);
  for (std::vector<FlowRecord>& block : blocks_) {
    out->insert(out->end(), block.begin(), block.end());
    keep_spare(std::move(block));
  }
  blocks_.clear();
  taken_ += static_cast<int64_t>(size_);
  size_ = 0;
}

FlowQueue::Stats FlowQueue::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return {pushed_, taken_, static_cast<int64_t>(size_), dropped_, high_water_};
}

int64_t FlowQueue::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int64_t>(size_);
}

void FlowQueue::set_max(size_t max) {
  std::lock_guard<std::mutex> g(mu_);
  max_ = max;
}

size_t FlowQueue::max() const {
  std::lock_guard<std::mutex> g(mu_);
  return max_;
}
