#include "foundation/ThreadHolder.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <system_error>

ThreadHolder::~ThreadHolder() { stop(); }

int ThreadHolder::start() {
  std::unique_lock<std::mutex> lk(mu_);
  // Checked under the mutex, so two starters cannot both launch a thread.
  // Busy also while a stop is joining: a new run would clear the flag the old body waits for.
  if (thread_.joinable() || joining_) return EBUSY;
  if (!callback) return EINVAL;
  stop_.store(false, std::memory_order_release);
  started_ = false;
  try {
    thread_ = std::thread(&ThreadHolder::trampoline, this);
  } catch (const std::system_error& e) {
    return e.code().value() == EAGAIN ? ENOMEM : EINVAL;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  // The starter returns only once the thread runs, so running() is true at once.
  cv_.wait(lk, [this] { return started_; });
  return 0;
}

void ThreadHolder::trampoline(ThreadHolder* self) {
  if (self->name) pthread_setname_np(pthread_self(), self->name);
  {
    std::lock_guard<std::mutex> lk(self->mu_);
    self->started_ = true;
    self->cv_.notify_all();
  }
  self->callback(self->user_data);
}

int ThreadHolder::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!thread_.joinable()) return ENOENT;
    t = std::move(thread_);
    stop_.store(true, std::memory_order_release);
    cv_.notify_all();
    if (t.get_id() == std::this_thread::get_id()) {
      // A body that stops its own holder cannot join itself; it ends when it returns.
      t.detach();
      return 0;
    }
    joining_ = true;
  }
  if (wake_hook) wake_hook(user_data);
  t.join();
  std::lock_guard<std::mutex> lk(mu_);
  joining_ = false;
  return 0;
}

bool ThreadHolder::running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return thread_.joinable() || joining_;
}

bool ThreadHolder::sleep_for(int ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping(); });
}
