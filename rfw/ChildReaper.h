#pragma once
// Reaps the rule processes that FWCntl starts and drains the output pipes of the remote
// shells, on a thread of its own, so the session never waits for a child: a child that has
// ended is reaped, and a pipe is read to its end and only then closed (closing it earlier
// would kill the writer by SIGPIPE).
// Thread-safety: adopt and pending from any thread; stop joins the thread (the children
// still running are left to themselves). mu_ guards the list of children.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class ChildReaper {
 public:
  // 0, or the errno of the wake-up descriptor or the thread; the reaper does nothing after a
  // failed start (its children are then reaped only at stop).
  [[nodiscard]] int start();
  ~ChildReaper();

  // Takes the child, and out_fd (-1 for none), the read end of its output, which the reaper
  // closes at its end of file.
  void adopt(pid_t pid, int out_fd);
  // Children not reaped yet, or whose pipe is still open.
  size_t pending() const;
  // Ends and joins the thread; safe to call twice.
  void stop();

 private:
  struct Child {
    pid_t pid;
    int fd;  // -1 once closed
    bool reaped;
  };
  void run();
  void wake();
  // One pass over the children without blocking; mu_ held.
  void sweep_locked();

  mutable std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;  // an eventfd; written by adopt and stop
  std::thread thread_;
};
