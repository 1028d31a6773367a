/*
 * Passes mails from any pushing thread through a bounded queue to one thread, which takes the
 * oldest, sends it without holding the lock and then frees it. A send cut short by a stop returns
 * its mail to the front instead. When the queue is empty, the same thread runs the refill callback
 * if an invoice's mail was refused earlier.
 */
#include "core/engine/bus/BusMailer.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <system_error>

#include "core/data/DBA.h"
#include "core/engine/bus/BusMessage.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

namespace {

constexpr int kDefaultSmtpPort = 25;

const char* errno_name(int e) {
  const char* name = strerrorname_np(e);
  // strerrorname_np gives null for a number it does not know, which must not reach a %s.
  return name ? name : "unknown";
}

}  // namespace

BusMailer::BusMailer(size_t max_queued) : NameHolder("BusMailer"), max_queued_(max_queued) {}

BusMailer::~BusMailer() {
  // Joins the thread first, so the queue can then be walked without the lock.
  stop();
  for (MailMessage* m : queue_) delete m;
}

int BusMailer::push(MailMessage* msg) {
  if (!msg) return EINVAL;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.size() >= max_queued_) {
      // Only invoices are offered again; for other mail the returned ENOBUFS is the only trace the
      // caller gets.
      if (msg->invoice_id > 0) refill_due_ = true;
      // Logs the first refusal and counts the rest: after 500 refusals there is one line here and
      // one giving 500 at the next accepted push.
      if (refused_++ == 0)
        log_message(this, 3, "The mail queue is full (%zu mails wait): mail to %s refused, and more until the relay "
                             "takes some", queue_.size(), msg->mail.to.c_str());
      return ENOBUFS;
    }
    if (refused_ != 0) {
      log_message(this, 4, "The mail queue takes mail again; %llu mails were refused while it was full",
                  static_cast<unsigned long long>(refused_));
      refused_ = 0;
    }
    queue_.push_back(msg);
  }
  wake_.notify_one();
  return 0;
}

int BusMailer::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (thread_.joinable()) return 0;
  stop_ = false;
  // Before the thread exists, or the abort left by the last stop would still be set for its first
  // mail.
  abort_.reset();
  try {
    thread_ = std::thread(&BusMailer::run, this);
  } catch (const std::system_error&) {
    return EAGAIN;
  }
  return 0;
}

int BusMailer::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    // Moved out under the lock but joined outside it: run() needs mu_ to see stop_, so a join
    // under the lock would hang. A second stop finds nothing to join.
    t = std::move(thread_);
  }
  // The abort reaches a send in progress, the notify a thread waiting for mail.
  abort_.abort();
  wake_.notify_all();
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  return 0;
}

size_t BusMailer::queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

std::vector<MailMessage*> BusMailer::take_queued_for_test() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<MailMessage*> out(queue_.begin(), queue_.end());
  queue_.clear();
  return out;
}

void BusMailer::run() {
  pthread_setname_np(pthread_self(), "bus_mail");
  for (;;) {
    MailMessage* m = nullptr;
    bool refill = false;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        // Tested before the queue, so a stop leaves the waiting mails where they are.
        if (stop_) return;
        if (!queue_.empty()) {
          m = queue_.front();
          queue_.pop_front();
          break;
        }
        // Reached only with an empty queue. If a refill began at second 10 and a refusal comes at
        // 11, the thread sleeps until 12 unless a mail or a stop wakes it.
        const bool can_refill = refill_due_ && refill_;
        if (can_refill && std::chrono::steady_clock::now() >= next_refill_) {
          // Cleared before the callback runs, so a refusal during the refill sets it again and
          // earns another round.
          refill_due_ = false;
          next_refill_ = std::chrono::steady_clock::now() + kRefillPause;
          refill = true;
          break;
        }
        if (can_refill)
          wake_.wait_until(lk, next_refill_);
        else
          wake_.wait(lk);
      }
    }
    if (refill) {
      // Pushes here, on this thread: never under mu_.
      try {
        refill_();
      } catch (const abi::__forced_unwind&) {
        // glibc unwinds a cancelled thread with this exception, and it must be passed on.
        throw;
      } catch (const OBX::DBAError& e) {
        log_message(this, 3, "The refused invoices were not offered again: %s", e.message().c_str());
      } catch (const std::exception& e) {
        log_message(this, 3, "The refused invoices were not offered again: %s", e.what());
      }
      continue;
    }
    // Stays EINVAL if deliver throws, so the mail is then deleted below and not queued again.
    int r = EINVAL;
    try {
      r = deliver(*m);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const OBX::DBAError& e) {
      // Reported where it was raised; the mail is lost, an invoice's stays unmailed.
      log_message(this, 3, "mail to %s dropped: %s", m->mail.to.c_str(), e.message().c_str());
    } catch (const std::exception& e) {
      log_message(this, 3, "mail to %s dropped: %s", m->mail.to.c_str(), e.what());
    }
    if (r == ECANCELED) {
      // The stop cut it short: it goes first when the mailer starts again.
      std::lock_guard<std::mutex> g(mu_);
      // Not held to max_queued_: if pushes filled the queue during the send, 1024 becomes 1025 and
      // push refuses until it drops below the limit.
      queue_.push_front(m);
      return;
    }
    // Reached after success and after every failure but a cancel: a failed mail is not retried
    // from this queue.
    delete m;
  }
}

int BusMailer::deliver(MailMessage& m) {
  if (m.mail.to.empty()) return EINVAL;
  DBA* dba = OBX::ModMap::instance()->dba();
  if (!dba) {
    log_message(this, 3, "DBA not found");
    return EINVAL;
  }
  // Offered twice (a close and the start-up, or while it waited here): sent once.
  if (m.invoice_id > 0 && m.invoice_unmailed && !dba->invoice_unmailed_locked(m.invoice_id)) return 0;
  int port = kDefaultSmtpPort;
  std::string value;
  if (dba->get_first_setting("smtp_port", &value)) {
    // atoi yields 0 for text without a leading number, so "abc" falls back to 25, as 70000 does.
    port = atoi(value.c_str());
    if (port < 1 || port > 65535) port = kDefaultSmtpPort;
  }
  log_message(this, 7, "call SmtpLogger::smtp");
  const int r = smtp_send(m.relay.c_str(), m.mail, port, kSmtpTimeoutMs, &abort_);
  if (r == ECANCELED) {
    log_message(this, 6, "mail to %s cut short by a stop: it goes first at the next start", m.mail.to.c_str());
    return r;
  }
  if (r != 0) {
    log_message(this, 3, "mail to %s through %s:%i not sent: %s", m.mail.to.c_str(), m.relay.c_str(), port,
                errno_name(r));
    return r;
  }
  if (m.invoice_id > 0) {
    // Caught here so that a mail the relay has taken still returns 0.
    try {
      dba->mark_invoice_mailed_locked(m.invoice_id);
    } catch (const OBX::DBAError& e) {
      // The customer has it; a later offer sends it once more.
      log_message(this, 3, "Invoice %i was mailed but not counted as mailed: %s", m.invoice_id,
                  e.message().c_str());
    }
  }
  return 0;
}
