#include "foundation/SmtpLogger.h"

int SmtpLogger::set_relay(const std::string& host, int port) {
  std::lock_guard<std::mutex> g(mu_);
  relay_ = host;
  port_ = port;
  return 0;
}

void SmtpLogger::set_recipient(const std::string& to) {
  std::lock_guard<std::mutex> g(mu_);
  to_ = to;
}

void SmtpLogger::set_sender(const std::string& from) {
  std::lock_guard<std::mutex> g(mu_);
  from_ = from;
}

void SmtpLogger::set_fqdn(const std::string& helo) {
  std::lock_guard<std::mutex> g(mu_);
  helo_ = helo;
}

std::string SmtpLogger::relay() const {
  std::lock_guard<std::mutex> g(mu_);
  return relay_;
}

int SmtpLogger::port() const {
  std::lock_guard<std::mutex> g(mu_);
  return port_;
}

std::string SmtpLogger::recipient() const {
  std::lock_guard<std::mutex> g(mu_);
  return to_;
}

std::string SmtpLogger::sender() const {
  std::lock_guard<std::mutex> g(mu_);
  return from_;
}

std::string SmtpLogger::fqdn() const {
  std::lock_guard<std::mutex> g(mu_);
  return helo_;
}

void SmtpLogger::queue(int, const std::string&) {}
