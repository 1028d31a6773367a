#pragma once
// The bus's mail (code 40) on a thread of its own, so that no block, balance check or
// firewall switch waits for a relay: a bounded queue, sent in order through smtp_send on the
// port of the setting smtp_port (else 25). An invoice's mail counts as mailed
// (mark_invoice_mailed) only once the relay has taken it; one that fails, or that is still
// queued when the mailer goes, stays unmailed for the next offer. An invoice's mail refused
// because the queue was full is offered again by the refill, which the mail thread runs once
// the queue is empty (at most every kRefillPause). A stop aborts the mail in flight, which
// goes back to the head of the queue for the next start.
// Thread-safety: push from any thread; start, stop and the destructor from one controlling
// thread (the bus's), never from the mail thread. mu_ guards the queue and the thread; it is
// never held while a mail is sent or the database is read.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/NameHolder.h"
#include "foundation/SmtpMailer.h"

class MailMessage;

class BusMailer : public NameHolder {
 public:
  static constexpr size_t kMaxQueued = 1024;
  static constexpr std::chrono::seconds kRefillPause{2};

  explicit BusMailer(size_t max_queued = kMaxQueued);
  // Stops the thread; mails still queued are deleted unsent.
  ~BusMailer() override;

  BusMailer(const BusMailer&) = delete;
  BusMailer& operator=(const BusMailer&) = delete;

  // 0: queued, the mailer owns the message. ENOBUFS: max_queued mails wait, the caller keeps
  // it (the first refusal of a spell is logged).
  int push(MailMessage* msg);
  // What offers the unmailed invoices again (it pushes them here); set before start.
  void set_refill(std::function<void()> refill) { refill_ = std::move(refill); }
  // Starts the thread; 0, or EAGAIN when none could be made.
  int start();
  // Aborts the mail in flight and joins the thread; queued mails stay. Returns 0.
  int stop();

  size_t queued() const;
  // Tests only: the queued mails, not sent; the caller owns them. Call while stopped.
  std::vector<MailMessage*> take_queued_for_test();

 private:
  void run();
  // One mail; smtp_send's result.
  int deliver(MailMessage& m);

  const size_t max_queued_;
  SmtpAbort abort_;
  std::function<void()> refill_;  // constant while the thread runs

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<MailMessage*> queue_;  // guarded by mu_
  std::thread thread_;              // guarded by mu_
  bool stop_ = false;               // guarded by mu_
  uint64_t refused_ = 0;            // guarded by mu_: refused since the queue was last not full
  bool refill_due_ = false;         // guarded by mu_: an invoice's mail was refused
  std::chrono::steady_clock::time_point next_refill_{};  // guarded by mu_
};
