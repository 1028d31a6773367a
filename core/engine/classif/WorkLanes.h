#pragma once
// Threads that run a set of jobs at once while their caller waits: the caller holds the cache
// mask for all of them, so each job must touch entities no other job touches (the charges of
// one dealer chain, the flows of one link, stay on one job). The calling thread runs the
// first job itself.
// Thread-safety: run() from one thread at a time. Jobs must not throw. The destructor stops
// and joins the threads (a flag and a wake-up).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkLanes {
 public:
  // extra: threads beside the caller's, named name (as ThreadHolder::name).
  WorkLanes(size_t extra, const char* name);
  ~WorkLanes();
  WorkLanes(const WorkLanes&) = delete;
  WorkLanes& operator=(const WorkLanes&) = delete;

  // Jobs run() takes at most.
  size_t size() const { return lanes_.size() + 1; }
  // Runs every job, the first on this thread; returns when all have ended.
  void run(std::vector<std::function<void()>>& jobs);

 private:
  struct Lane {
    std::function<void()>* job = nullptr;  // guarded by mu_
    std::thread thread;
  };
  void lane_loop(Lane* lane);

  const char* name_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  size_t running_ = 0;  // guarded by mu_: jobs handed out and not ended
  bool stop_ = false;   // guarded by mu_
  std::vector<Lane> lanes_;
};
