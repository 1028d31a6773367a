#include "core/engine/bus/BlockingQueue.h"

#include <cerrno>
#include <new>

#include "core/engine/bus/BusMessage.h"

BlockingQueue::BlockingQueue(std::chrono::microseconds timeout) : timeout_(timeout) {
  head_ = tail_ = new Node;
  head_->msg = nullptr;
}

BlockingQueue::~BlockingQueue() {
  for (Node* n = head_; n;) {
    Node* next = n->next.load();
    if (n != head_) delete n->msg;
    delete n;
    n = next;
  }
}

int BlockingQueue::push(BusMessage* m) {
  Node* n = new (std::nothrow) Node;
  if (!n) return ENOMEM;
  n->msg = m;
  std::lock_guard<std::mutex> tail(tail_mu_);
  // The consumer reads next without the tail lock: publish the node whole.
  tail_->next.store(n, std::memory_order_release);
  tail_ = n;
  return 0;
}

int BlockingQueue::push_and_signal(BusMessage* m) {
  if (int err = push(m)) return err;
  {
    // Orders the signal after a consumer's empty check under the head lock: none is lost.
    std::lock_guard<std::mutex> head(head_mu_);
  }
  cv_.notify_one();
  return 0;
}

BusMessage* BlockingQueue::take_locked() {
  Node* next = head_->next.load(std::memory_order_acquire);
  if (!next) return nullptr;
  BusMessage* m = next->msg;
  next->msg = nullptr;
  delete head_;
  head_ = next;  // the taken node becomes the new dummy
  return m;
}

int BlockingQueue::try_pop(BusMessage** m) {
  std::lock_guard<std::mutex> head(head_mu_);
  *m = take_locked();
  return *m ? 0 : ENOENT;
}

int BlockingQueue::timed_pop(BusMessage** m) {
  std::unique_lock<std::mutex> head(head_mu_);
  *m = nullptr;
  auto ready = [this] { return head_->next.load(std::memory_order_acquire) != nullptr || woken_; };
  if (!ready()) {
    // steady_clock: a change of the wall clock must not stretch or cut the wait.
    if (timeout_.count() == 0)
      cv_.wait(head, ready);
    else if (!cv_.wait_until(head, std::chrono::steady_clock::now() + timeout_, ready))
      return ETIMEDOUT;
  }
  if (woken_) {
    woken_ = false;
    return ETIMEDOUT;
  }
  *m = take_locked();
  return 0;
}

void BlockingQueue::wake() {
  {
    std::lock_guard<std::mutex> head(head_mu_);
    woken_ = true;
  }
  cv_.notify_all();
}
