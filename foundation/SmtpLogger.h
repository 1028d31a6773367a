#pragma once
// The logger's mail sink: collects the most severe lines and mails them to the operator in
// batches from a thread of its own, so logging never waits for the network.
// Thread-safety: any thread may queue or change the settings. queue_mu_ guards the queue,
// the running flag and the thread; settings_mu_ guards the relay and the envelope. The mail
// thread holds queue_mu_ only to test and empty the queue, never while it sends or sleeps.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MailEnvelope.h"
#include "foundation/NameHolder.h"

class SmtpLogger : public NameHolder {
 public:
  static constexpr size_t kMaxLine = 8095;
  static constexpr size_t kMaxWaiting = 1024;  // a line is taken while at most this many wait
  static constexpr const char* kSubject = "mail from obx5_core, critical errors";

  // The first mail of a burst leaves first_delay after its first line, the next one
  // second_delay later, then at most one per later_delay while lines keep coming.
  explicit SmtpLogger(std::chrono::milliseconds first_delay = std::chrono::seconds(1),
                      std::chrono::milliseconds second_delay = std::chrono::seconds(30),
                      std::chrono::milliseconds later_delay = std::chrono::seconds(900));
  // Stops the mail thread; lines still waiting are not sent.
  ~SmtpLogger() override;

  // EINVAL when the host cannot be resolved (the relay is not changed then).
  [[nodiscard]] int set_relay(const std::string& host, int port);
  void set_recipient(const std::string& to);
  void set_sender(const std::string& from);
  void set_fqdn(const std::string& helo);

  std::string relay() const;
  int port() const;
  MailEnvelope envelope() const;
  std::string recipient() const { return envelope().to; }
  std::string sender() const { return envelope().from; }
  std::string fqdn() const { return envelope().helo; }

  // Takes one line (cut to kMaxLine); dropped when more than kMaxWaiting wait.
  void queue(int level, const std::string& line);

  bool running() const;

 private:
  void mail_thread();
  // Sleeps up to d; true when the sink is being destroyed.
  bool sleep_for(std::chrono::milliseconds d);

  const std::chrono::milliseconds first_delay_, second_delay_, later_delay_;

  mutable std::mutex settings_mu_;
  std::string relay_ = "localhost";  // guarded by settings_mu_
  int port_ = 25;                    // guarded by settings_mu_
  MailEnvelope envelope_;            // guarded by settings_mu_

  mutable std::mutex queue_mu_;
  std::condition_variable wake_;
  std::vector<std::string> lines_;  // guarded by queue_mu_
  std::thread thread_;              // guarded by queue_mu_
  bool running_ = false;            // guarded by queue_mu_
  bool stopping_ = false;           // guarded by queue_mu_
};
