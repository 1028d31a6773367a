#include "core/engine/firewall/FirewallAgent.h"

#include <algorithm>
#include <string.h>

#include <cerrno>
#include <chrono>

#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "lumo/LumoConn.h"
#include "lumo/streams/FirewallStream.h"

namespace {
// The steps of the waits: how soon a cleared connection or a shut-down socket is seen.
constexpr int kStepMs = 100;
}  // namespace

FirewallAgent::FirewallAgent(const std::string& login, int id, LumoConn* conn, const router_info* router)
    : Module("FirewallAgent", "rfw:" + login, kLockCache), id_(id), login_(login), conn_(conn) {
  if (router) router_ = std::make_unique<router_info>(*router);
}

void FirewallAgent::set_router(const router_info& router) {
  auto fresh = std::make_unique<router_info>(router);
  std::lock_guard<std::mutex> g(router_mu_);
  router_.swap(fresh);
}

void FirewallAgent::close() {
  closing_ = true;
  {
    std::lock_guard<std::mutex> g(mu_);
    conn_ = nullptr;
  }
  wake_.notify_all();
}

int FirewallAgent::wait_idle(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!conn_) return ECANCELED;
    if (broken_) return EPIPE;
    // A zero wait under the mutex: a send on another thread may be inside the same TLS object.
    if (conn_->wait_readable(0) != ETIMEDOUT) return EPIPE;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return 0;
    wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(kStepMs)),
                   [this] { return conn_ == nullptr || broken_; });
  }
}

int FirewallAgent::ping(int reply_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!conn_) return ECANCELED;
  if (broken_) return EPIPE;
  try {
    fw_stream::write_command(*conn_, fw_stream::kPing);
    if (conn_->flush() != 0) return EPIPE;
    // A busy agent answers when its current rule is done. The wait gives the mutex up between
    // its looks, so rules for this agent do not wait for an answer that may never come; a
    // manager that closes it, or a send that fails, ends the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply_ms);
    for (;;) {
      if (closing_ || !conn_) return ECANCELED;
      if (broken_) return EPIPE;
      const int rc = conn_->wait_readable(0);
      if (rc == 0) break;
      if (rc != ETIMEDOUT || std::chrono::steady_clock::now() >= until) return EPIPE;
      wake_.wait_for(lock, std::chrono::milliseconds(kStepMs),
                     [this] { return closing_ || conn_ == nullptr || broken_; });
    }
    if (!fw_stream::read_ping_reply(*conn_)) return EPIPE;
  } catch (int) {
    return EPIPE;
  }
  return 0;
}

int FirewallAgent::send_rule(uint64_t ticket, const std::string& text) {
  std::unique_lock<std::mutex> lock(mu_);
  turn_.wait(lock, [&] { return serving_ == ticket; });
  // The next ticket's turn however this one ends.
  struct Advance {
    FirewallAgent* self;
    ~Advance() {
      ++self->serving_;
      self->turn_.notify_all();
    }
  } advance{this};
  if (!conn_ || broken_) return ENOENT;
  log_message(this, 7, "Sending [%s]", text.c_str());
  fw_stream::Exec exec;
  exec.rule = text;
  {
    std::lock_guard<std::mutex> r(router_mu_);
    if (router_) {
      exec.login = router_->login;
      // A plain wire carries no password; the agent does not use it.
      if (conn_->ssl_mode() != 0) exec.password = router_->password;
    }
  }
  // The copy of the password goes as soon as it is written.
  struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{exec.password};
  try {
    fw_stream::write_exec(*conn_, exec);
    if (conn_->flush() != 0) throw int{EPIPE};
  } catch (int) {
    // Nothing half-built may go out with the next command; a half-written one cut the stream.
    conn_->reset();
    broken_ = true;
    wake_.notify_all();
    count_error();
    log_message(this, 3, "Error sending rule");
    return ENOENT;
  }
  count_event();
  return 0;
}

int send_rule_to_rfw(FirewallAgent* agent, const std::string& text) {
  if (!agent) return ENOENT;
  return agent->send_rule(agent->take_ticket(), text);
}
