#pragma once
// The logger's mail sink: collects the most severe lines for the operator's mailbox.
// Thread-safety: any thread; mu_ guards the settings.
#include <mutex>
#include <string>

class SmtpLogger {
 public:
  SmtpLogger() = default;
  virtual ~SmtpLogger() = default;

  int set_relay(const std::string& host, int port);
  void set_recipient(const std::string& to);
  void set_sender(const std::string& from);
  void set_fqdn(const std::string& helo);

  std::string relay() const;
  int port() const;
  std::string recipient() const;
  std::string sender() const;
  std::string fqdn() const;

  // Takes one composed line (source, ": ", text). Delivery is not wired yet: the line is
  // dropped.
  void queue(int level, const std::string& line);

 private:
  mutable std::mutex mu_;
  std::string relay_ = "localhost";  // guarded by mu_
  int port_ = 25;                    // guarded by mu_
  std::string to_;                   // guarded by mu_
  std::string from_;                 // guarded by mu_
  std::string helo_;                 // guarded by mu_
};
