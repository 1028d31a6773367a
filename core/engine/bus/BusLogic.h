#pragma once
// The bus: messages pushed from any thread, run one at a time and in order by one worker
// (priority messages first, then normal ones in push order). A message posted by a handler
// runs after the current one. Mail (40) goes to the bus's mailer, which sends it on a thread
// of its own, so the worker never waits for a relay. A balance check (37) of an account that
// already has one waiting merges with it: the waiting one reads the balance when it runs.
// Owns queued messages; those left at destruction are deleted unexecuted.
// Thread-safety: push from any thread (the worker too); start, stop and the destructor
// from one controlling thread, never from the worker. The constructor loads BusBlock, which
// takes LockSet mask kLockCache: never construct one while holding the mask.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/engine/bus/BlockingQueue.h"
#include "core/engine/bus/BusBlock.h"
#include "core/engine/bus/BusMailer.h"
#include "core/engine/bus/BusQ.h"
#include "foundation/NameHolder.h"

class BusMessage;
class BlockMessage;

class BusLogic : public NameHolder {
 public:
  static constexpr int kModeNormal = 0;
  static constexpr int kModePriority = 1;

  // mail_max: how many mails may wait for the mailer.
  explicit BusLogic(int workers = 1, size_t mail_max = BusMailer::kMaxQueued);
  ~BusLogic() override;

  // EINVAL for no message; ENOMEM when it cannot be queued, ENOBUFS when the mailer's queue
  // is full (the caller keeps it). Otherwise the bus owns the message (a merged balance check
  // is deleted at once).
  int push(BusMessage* msg, int mode = kModeNormal);

  // Starts the workers and the mailer; returns 0.
  int start();
  // Stops the workers after the message each is running; with join, waits for them (else
  // the next start or the destructor does). The mailer stops too, cutting short the mail in
  // flight. Queued messages stay for the next start. Returns 0.
  int stop(int join = 1);

  // Messages waiting for the worker (the mailer's not counted).
  size_t queued() const { return queued_.load(std::memory_order_relaxed); }
  BusMailer& mailer() { return mailer_; }

  BusQ* get_busq();
  BusBlock& busblock() { return block_; }

  // Tests only: takes every queued message (priority ones first, the mailer's last) without
  // running it; the caller owns them. Call while no worker runs.
  std::vector<BusMessage*> take_queued_for_test();

 private:
  void process();
  void join_workers();
  // A message leaves the queues: the counts, and a balance check's account may queue again.
  void taken(BusMessage* msg);

  BusBlock block_;
  BusMailer mailer_;
  BlockingQueue normal_{std::chrono::milliseconds(50)};
  BlockingQueue priority_;
  std::unique_ptr<BusQ> busq_;
  const int workers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> executing_{0};  // code of the running message, for the log only
  std::atomic<size_t> queued_{0};

  std::mutex checks_mu_;
  std::unordered_set<int> checks_;  // guarded by checks_mu_: accounts with a balance check queued
};

// Asks for the balance test of an account after a charge or a payment (code 37).
int post_ruh_block(BusLogic* bus, int account_id);
// That message, not queued yet.
BlockMessage* new_ruh_block(int account_id);
