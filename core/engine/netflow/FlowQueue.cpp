#include "core/engine/netflow/FlowQueue.h"

#include <utility>

void FlowQueue::push(FlowHandle rec) {
  if (!rec) return;
  std::lock_guard<std::mutex> g(mu_);
  items_.push_back(std::move(rec));
  ++pushed_;
}

void FlowQueue::take_all(std::vector<FlowHandle>* out) {
  out->clear();
  std::lock_guard<std::mutex> g(mu_);
  taken_ += static_cast<int64_t>(items_.size());
  out->swap(items_);
}

FlowQueue::Stats FlowQueue::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return {pushed_, taken_, static_cast<int64_t>(items_.size())};
}

int64_t FlowQueue::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int64_t>(items_.size());
}
