#pragma once
// The bus: messages pushed from any thread, run one at a time and in order by one worker
// (priority messages first, then normal ones in push order). A message posted by a handler
// runs after the current one. Owns queued messages; those left at destruction are deleted
// unexecuted.
// Thread-safety: push from any thread (the worker too); start, stop and the destructor
// from one controlling thread, never from the worker. The constructor loads BusBlock, which
// takes LockSet mask kLockCache: never construct one while holding the mask.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/engine/bus/BlockingQueue.h"
#include "core/engine/bus/BusBlock.h"
#include "core/engine/bus/BusQ.h"
#include "foundation/NameHolder.h"

class BusMessage;
class BlockMessage;

class BusLogic : public NameHolder {
 public:
  static constexpr int kModeNormal = 0;
  static constexpr int kModePriority = 1;

  explicit BusLogic(int workers = 1);
  ~BusLogic() override;

  // EINVAL for no message; ENOMEM when it cannot be queued (the caller keeps it).
  // Otherwise the bus owns the message.
  int push(BusMessage* msg, int mode = kModeNormal);

  // Starts the workers; returns 0.
  int start();
  // Stops the workers after the message each is running; with join, waits for them (else
  // the next start or the destructor does). Queued messages stay for the next start.
  // Returns 0.
  int stop(int join = 1);

  BusQ* get_busq();
  BusBlock& busblock() { return block_; }

  // Tests only: takes every queued message (priority ones first) without running it; the
  // caller owns them. Call while no worker runs.
  std::vector<BusMessage*> take_queued_for_test();

 private:
  void process();
  void join_workers();

  BusBlock block_;
  BlockingQueue normal_{std::chrono::milliseconds(50)};
  BlockingQueue priority_;
  std::unique_ptr<BusQ> busq_;
  const int workers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> executing_{0};  // code of the running message, for the log only
};

// Asks for the balance test of an account after a charge or a payment (code 37).
int post_ruh_block(BusLogic* bus, int account_id);
// That message, not queued yet.
BlockMessage* new_ruh_block(int account_id);
