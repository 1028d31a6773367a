/*
 * Collects log lines in a queue and mails them in batches from a thread that starts with the first
 * line and ends when a later pass finds nothing waiting. The running flag and the queue change
 * under the same mutex, so a line either joins the current thread's next batch or starts a new
 * thread. Settings have a mutex of their own and are copied for each mail.
 */
#include "foundation/SmtpLogger.h"

#include <cerrno>
#include <system_error>

#include "foundation/SmtpMailer.h"

SmtpLogger::SmtpLogger(std::chrono::milliseconds first_delay, std::chrono::milliseconds second_delay,
                       std::chrono::milliseconds later_delay)
    : NameHolder("SMTP Logger"), first_delay_(first_delay), second_delay_(second_delay), later_delay_(later_delay) {
  envelope_.to = "root";
  envelope_.from = "obx5_core";
  envelope_.helo = "localhost";
}

SmtpLogger::~SmtpLogger() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(queue_mu_);
    stopping_ = true;
    lines_.clear();
    // The thread is taken out under the lock but joined after it is released: the mail thread
    // needs queue_mu_ to leave its sleep and see stopping_, so joining under the lock would
    // deadlock. The join also waits for a mail being sent.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

int SmtpLogger::set_relay(const std::string& host, int port) {
  sockaddr_in addr;
  // Resolved before the lock is taken, so a slow lookup does not hold up readers of the settings.
  if (resolve_addr(host.c_str(), port, &addr) != 0) return EINVAL;
  std::lock_guard<std::mutex> g(settings_mu_);
  relay_ = host;
  port_ = port;
  return 0;
}

void SmtpLogger::set_recipient(const std::string& to) {
  std::lock_guard<std::mutex> g(settings_mu_);
  envelope_.to = to;
}

void SmtpLogger::set_sender(const std::string& from) {
  std::lock_guard<std::mutex> g(settings_mu_);
  envelope_.from = from;
}

void SmtpLogger::set_fqdn(const std::string& helo) {
  std::lock_guard<std::mutex> g(settings_mu_);
  envelope_.helo = helo;
}

std::string SmtpLogger::relay() const {
  std::lock_guard<std::mutex> g(settings_mu_);
  return relay_;
}

int SmtpLogger::port() const {
  std::lock_guard<std::mutex> g(settings_mu_);
  return port_;
}

MailEnvelope SmtpLogger::envelope() const {
  std::lock_guard<std::mutex> g(settings_mu_);
  return envelope_;
}

bool SmtpLogger::running() const {
  std::lock_guard<std::mutex> g(queue_mu_);
  return running_;
}

void SmtpLogger::queue(int, const std::string& line) {
  std::lock_guard<std::mutex> g(queue_mu_);
  if (stopping_) return;
  // With 1024 lines waiting one more is still taken, so the queue holds at most 1025.
  if (lines_.size() <= kMaxWaiting) lines_.push_back(line.substr(0, kMaxLine));
  if (running_) return;
  // The last thread has ended (it cleared the flag as its final step): join it first.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  try {
    thread_ = std::thread(&SmtpLogger::mail_thread, this);
    running_ = true;
  } catch (const std::system_error&) {
    // No thread now; the next line tries again.
  }
}

bool SmtpLogger::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(queue_mu_);
  // The predicate ignores spurious wakeups and returns true at once if stopping was set before the
  // wait.
  return wake_.wait_for(lk, d, [this] { return stopping_; });
}

void SmtpLogger::mail_thread() {
  if (sleep_for(first_delay_)) return;
  // With the default delays and steady input, batches are taken about 1, 31 and 931 seconds after
  // the first line, plus the sending time.
  for (bool first = true;; first = false) {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      if (stopping_) return;
      // Ending and clearing the flag under one hold: a line queued now starts a new thread.
      if (!first && lines_.empty()) {
        running_ = false;
        return;
      }
      lines.swap(lines_);
    }
    if (!lines.empty()) {
      MailEnvelope mail;
      std::string relay;
      int port;
      {
        std::lock_guard<std::mutex> g(settings_mu_);
        mail = envelope_;
        relay = relay_;
        port = port_;
      }
      mail.subject = kSubject;
      for (const std::string& l : lines) mail.body.append(l).append("\n");
      // A failed mail is lost: the sink has nobody to tell.
      [[maybe_unused]] int r = smtp_send(relay.c_str(), mail, port);
    }
    if (sleep_for(first ? second_delay_ : later_delay_)) return;
  }
}
