/*
 * Hands jobs to waiting threads under one mutex, runs the first and any beyond the lanes on the
 * caller's thread, then waits until the count of handed-out jobs is back to 0.
 */
#include "core/engine/classif/WorkLanes.h"

#include <pthread.h>

WorkLanes::WorkLanes(size_t extra, const char* name) : name_(name), lanes_(extra) {
  for (Lane& lane : lanes_) lane.thread = std::thread(&WorkLanes::lane_loop, this, &lane);
}

WorkLanes::~WorkLanes() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (Lane& lane : lanes_)
    if (lane.thread.joinable()) lane.thread.join();
}

void WorkLanes::run(std::vector<std::function<void()>>& jobs) {
  if (jobs.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 1; i < jobs.size() && i <= lanes_.size(); ++i) {
      // A pointer into the caller's vector, which stays valid because run() returns only after the
      // lane is done.
      lanes_[i - 1].job = &jobs[i];
      ++running_;
    }
  }
  work_.notify_all();
  jobs[0]();
  // More jobs than lanes: the rest on this thread, after the first.
  for (size_t i = lanes_.size() + 1; i < jobs.size(); ++i) jobs[i]();
  std::unique_lock<std::mutex> lk(mu_);
  done_.wait(lk, [this] { return running_ == 0; });
}

void WorkLanes::lane_loop(Lane* lane) {
  pthread_setname_np(pthread_self(), name_);
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stop_ || lane->job; });
    // A job already handed over still runs after stop_ is set.
    if (!lane->job) return;
    std::function<void()>* job = lane->job;
    lk.unlock();
    (*job)();
    lk.lock();
    lane->job = nullptr;
    if (--running_ == 0) done_.notify_all();
  }
}
