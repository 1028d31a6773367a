#include "core/engine/netflow/FlowQueue.h"

#include <utility>

bool FlowQueue::push(FlowHandle rec) {
  if (!rec) return true;
  std::lock_guard<std::mutex> g(mu_);
  if (items_.size() >= max_) {
    // rec is freed on return, after the unlock.
    ++dropped_;
    return false;
  }
  items_.push_back(std::move(rec));
  ++pushed_;
  return true;
}

void FlowQueue::take_all(std::vector<FlowHandle>* out) {
  out->clear();
  std::lock_guard<std::mutex> g(mu_);
  taken_ += static_cast<int64_t>(items_.size());
  out->swap(items_);
}

FlowQueue::Stats FlowQueue::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return {pushed_, taken_, static_cast<int64_t>(items_.size()), dropped_};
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
