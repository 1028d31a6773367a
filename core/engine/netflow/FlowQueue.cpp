#include "core/engine/netflow/FlowQueue.h"

#include <algorithm>
#include <utility>

size_t FlowQueue::push_batch(const FlowRecord* recs, size_t n) {
  if (n == 0) return 0;
  std::lock_guard<std::mutex> g(mu_);
  const size_t room = items_.size() >= max_ ? 0 : max_ - items_.size();
  const size_t take = std::min(n, room);
  items_.insert(items_.end(), recs, recs + take);
  pushed_ += static_cast<int64_t>(take);
  dropped_ += static_cast<int64_t>(n - take);
  high_water_ = std::max(high_water_, static_cast<int64_t>(items_.size()));
  return take;
}

void FlowQueue::take_all(std::vector<FlowRecord>* out) {
  out->clear();
  std::lock_guard<std::mutex> g(mu_);
  taken_ += static_cast<int64_t>(items_.size());
  out->swap(items_);
}

FlowQueue::Stats FlowQueue::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return {pushed_, taken_, static_cast<int64_t>(items_.size()), dropped_, high_water_};
}

int64_t FlowQueue::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int64_t>(items_.size());
}

void FlowQueue::set_max(size_t max) {
  std::lock_guard<std::mutex> g(mu_);
  max_ = max;
}

size_t FlowQueue::max() const {
  std::lock_guard<std::mutex> g(mu_);
  return max_;
}
