#pragma once
// A two-lock FIFO of bus messages with a dummy head node: producers take only the tail
// lock, the one consumer only the head lock, so a push never waits for the worker and no
// thread holds both locks. Owns the messages it holds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class BusMessage;

class BlockingQueue {
 public:
  // A zero time-out makes timed_pop wait without limit.
  explicit BlockingQueue(std::chrono::microseconds timeout = std::chrono::microseconds(0));
  ~BlockingQueue();

  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // ENOMEM when no node can be had: the caller keeps the message.
  [[nodiscard]] int push(BusMessage* m);
  [[nodiscard]] int push_and_signal(BusMessage* m);
  // 0 and the oldest message, or ENOENT and null when empty.
  int try_pop(BusMessage** m);
  // 0 and the oldest message, or ETIMEDOUT when none came within the time-out.
  int timed_pop(BusMessage** m);
  // Makes the next (or a waiting) timed_pop return ETIMEDOUT at once, taking nothing.
  void wake();

 private:
  struct Node {
    BusMessage* msg;
    std::atomic<Node*> next{nullptr};  // linked by a producer under the tail lock only
  };
  // The oldest message, or null when empty. Caller holds head_mu_.
  BusMessage* take_locked();

  const std::chrono::microseconds timeout_;
  std::mutex head_mu_;
  std::mutex tail_mu_;
  std::condition_variable cv_;  // waited on with head_mu_
  Node* head_;                  // guarded by head_mu_: the dummy; head_->next is the oldest
  Node* tail_;                  // guarded by tail_mu_
  bool woken_ = false;          // guarded by head_mu_
};
