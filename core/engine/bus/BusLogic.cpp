#include "core/engine/bus/BusLogic.h"

#include <cerrno>
#include <system_error>

#include "core/engine/bus/BusMessage.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"

BusLogic::BusLogic(int workers, size_t mail_max) : NameHolder("BusLogic"), mailer_(mail_max), workers_(workers) {}

BusLogic::~BusLogic() { stop(1); }

int BusLogic::push(BusMessage* msg, int mode) {
  // Every charge posts one: a stalled worker must not queue one per charge.
  int check_account = 0;
  if (msg && msg->code == kBlmBalanceCheck) {
    if (auto* check = dynamic_cast<BlockMessage*>(msg)) {
      check_account = check->user_id;  // where new_ruh_block puts the account
      std::lock_guard<std::mutex> g(checks_mu_);
      if (!checks_.insert(check_account).second) {
        delete msg;
        return 0;
      }
    }
  }
  if (const int code = executing_.load(std::memory_order_relaxed))
    log_message(this, 7, "currently blm with code %i executing", code);
  if (!msg) return EINVAL;
  log_message(this, 7, "BLM(%d) pushed (comment: %s) ", msg->code, msg->comment.c_str());
  msg->owner = this;
  if (msg->code == kBlmMail)
    if (auto* mail = dynamic_cast<MailMessage*>(msg)) return mailer_.push(mail);
  const int r = mode == kModePriority ? priority_.push(msg) : normal_.push_and_signal(msg);
  if (r == 0) {
    queued_.fetch_add(1, std::memory_order_relaxed);
  } else if (msg->code == kBlmBalanceCheck) {
    std::lock_guard<std::mutex> g(checks_mu_);
    checks_.erase(check_account);
  }
  return r;
}

void BusLogic::taken(BusMessage* msg) {
  queued_.fetch_sub(1, std::memory_order_relaxed);
  if (msg->code != kBlmBalanceCheck) return;
  if (auto* check = dynamic_cast<BlockMessage*>(msg)) {
    // Before it reads the balance: a charge after that read posts a check of its own.
    std::lock_guard<std::mutex> g(checks_mu_);
    checks_.erase(check->user_id);
  }
}

int BusLogic::start() {
  if (!threads_.empty()) {
    if (!stop_.load()) return 0;
    // Workers told to stop without a join end after their message: wait for them first, so
    // two never run at once.
    join_workers();
  }
  stop_.store(false);
  mailer_.start();
  for (int i = 0; i < workers_; ++i) {
    try {
      threads_.emplace_back(&BusLogic::process, this);
    } catch (const std::system_error&) {
      // Only the threads that exist are recorded.
    }
  }
  return 0;
}

int BusLogic::stop(int join) {
  stop_.store(true);
  normal_.wake();
  mailer_.stop();
  // Without join the workers stay recorded, so a later start or the destructor joins them.
  if (join) join_workers();
  return 0;
}

void BusLogic::join_workers() {
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // a handler stopping its own bus ends when it returns
    else
      t.join();
  }
  threads_.clear();
}

BusQ* BusLogic::get_busq() {
  if (!busq_) busq_ = std::make_unique<BusQ>();
  return busq_.get();
}

std::vector<BusMessage*> BusLogic::take_queued_for_test() {
  std::vector<BusMessage*> out;
  for (BlockingQueue* q : {&priority_, &normal_})
    for (BusMessage* msg = nullptr; q->try_pop(&msg) == 0;) {
      taken(msg);
      out.push_back(msg);
    }
  for (MailMessage* mail : mailer_.take_queued_for_test()) out.push_back(mail);
  return out;
}

void BusLogic::process() {
  log_message(this, 6, "Worker thread started.");
  BusQ* q = get_busq();
  try {
    while (!stop_.load()) {
      BusMessage* msg = nullptr;
      if (priority_.try_pop(&msg) != 0 && (normal_.timed_pop(&msg) != 0 || !msg)) continue;
      taken(msg);
      const int code = msg->code;
      executing_.store(code, std::memory_order_relaxed);
      log_message(this, 7, "try to execute %i", code);
      q->dispatch(msg);
      if (!msg) {
        log_message(this, 7, "finished unknown");
      } else {
        log_message(this, 7, "finished  %i", msg->code);
        delete msg;
      }
      executing_.store(0, std::memory_order_relaxed);
    }
  } catch (const OBX::DBAError& e) {
    e.report("BusLogic::process");
  }
}

BlockMessage* new_ruh_block(int account_id) {
  auto* msg = new BlockMessage(kBlmBalanceCheck);
  msg->user_id = account_id;  // the first field carries the account
  msg->comment = "ruh block";
  return msg;
}

int post_ruh_block(BusLogic* bus, int account_id) {
  if (!bus) return EINVAL;
  BlockMessage* msg = new_ruh_block(account_id);
  const int r = bus->push(msg, BusLogic::kModeNormal);
  if (r != 0) delete msg;
  return r;
}
