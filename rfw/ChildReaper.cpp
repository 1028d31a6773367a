/*
 * Keeps a list of adopted children and passes over it from one background thread that sleeps in
 * poll between passes. Adopting a child or stopping writes to an eventfd, which ends that sleep
 * early. An entry leaves the list once its process is reaped and its pipe is closed, in whichever
 * order these happen.
 */
#include "rfw/ChildReaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/Process.h"

namespace {

// While a child is pending its end is looked for this often: an ended child makes no fd
// readable unless it has a pipe.
constexpr int kSweepMs = 100;

}  // namespace

int ChildReaper::start() {
  if (thread_.joinable()) return 0;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return errno;
  try {
    thread_ = std::thread(&ChildReaper::run, this);
  } catch (const std::system_error& e) {
    // With the descriptor back at -1, wake does nothing and adopt only lists the child.
    close(wake_fd_);
    wake_fd_ = -1;
    return e.code().value();
  }
  return 0;
}

ChildReaper::~ChildReaper() { stop(); }

void ChildReaper::adopt(pid_t pid, int out_fd) {
  std::lock_guard<std::mutex> g(mu_);
  children_.push_back({pid, out_fd, false});
  wake();  // under mu_: stop closes the descriptor under it
}

size_t ChildReaper::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return children_.size();
}

void ChildReaper::stop() {
  if (!thread_.joinable()) return;
  // Set before the wake-up, so the woken thread finds it in its loop condition.
  stop_ = true;
  wake();
  thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  sweep_locked();
  close(wake_fd_);
  wake_fd_ = -1;
}

void ChildReaper::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void ChildReaper::sweep_locked() {
  char buf[4096];
  for (Child& c : children_) {
    while (c.fd >= 0) {
      const ssize_t n = read(c.fd, buf, sizeof buf);
      if (n > 0) continue;  // the output is not used
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // Reached at end of file and on read errors other than EINTR and EAGAIN.
      close(c.fd);
      c.fd = -1;
    }
    if (!c.reaped) {
      const int rc = platform::try_reap(c.pid, nullptr);
      // Only EAGAIN keeps the child for the next pass; other errors also count as reaped, or the
      // entry would stay for good.
      c.reaped = rc != EAGAIN;
    }
  }
  std::erase_if(children_, [](const Child& c) { return c.reaped && c.fd < 0; });
}

void ChildReaper::run() {
  std::vector<pollfd> fds;
  while (!stop_) {
    bool any;
    {
      std::lock_guard<std::mutex> g(mu_);
      sweep_locked();
      any = !children_.empty();
      // Rebuilt on each pass, since the sweep may have closed pipes; slot 0 stays the eventfd,
      // which the check after poll relies on.
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (const Child& c : children_)
        if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), any ? kSweepMs : -1) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t n;
      // Resets the eventfd counter; left unread, it would make each later poll return at once.
      [[maybe_unused]] ssize_t r = read(wake_fd_, &n, sizeof n);
    }
  }
}
