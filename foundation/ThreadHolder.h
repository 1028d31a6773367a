#pragma once
// One worker thread of a module: start it, ask it to stop, and join it.
// The body polls stopping() or sleeps in sleep_for(); stop() sets the flag, wakes the body
// (the condition, plus the owner's wake hook for a blocking socket call) and joins.
// Nothing is ever cancelled: a thread ends only by returning from its body.
// Thread-safety: start and stop from any thread but the worker itself; stopping() and
// sleep_for() from the worker.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class ThreadHolder {
 public:
  using Callback = void (*)(void* user_data);

  ThreadHolder() = default;
  ThreadHolder(Callback cb, void* user_data) : callback(cb), user_data(user_data) {}
  ~ThreadHolder();

  ThreadHolder(const ThreadHolder&) = delete;
  ThreadHolder& operator=(const ThreadHolder&) = delete;

  // 0 started, EBUSY a thread is recorded or being stopped, EINVAL no callback or creation failed,
  // ENOMEM no memory for the thread.
  [[nodiscard]] int start();
  // 0 stopped and joined, ENOENT no thread recorded.
  int stop();

  bool running() const;
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  // Sleeps up to ms milliseconds; true when a stop was asked for.
  bool sleep_for(int ms);

  Callback callback = nullptr;
  void* user_data = nullptr;
  // Called by stop() after the flag is set, to break a blocking call of the body.
  Callback wake_hook = nullptr;
  // The thread's name as ps and top show it (15 characters at most); none keeps the process's.
  const char* name = nullptr;

 private:
  static void trampoline(ThreadHolder* self);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;      // guarded by mu_
  bool started_ = false;    // guarded by mu_: handshake done
  bool joining_ = false;    // guarded by mu_: a stop is waiting for the thread
  std::atomic<bool> stop_{false};
};
