#pragma once
// One connected firewall agent (an obx5_rfw session) as the manager sees it: the session's LUMO
// connection, which rules are written to, and the router it serves.
// Thread-safety: mutex() guards the connection; a send, a ping and the session's wait each
// hold it. The router record has a small mutex of its own, so the manager refreshes it (under
// its mutex) without waiting for a send. Sends go out in the order of their tickets, which the manager
// takes under its own mutex, so runs that planned in turn write in turn while no manager
// mutex is held across a write. A send that fails (the socket's send time-out on an agent
// that reads nothing) marks the agent broken: its session drops it as after a failed ping,
// and the sends queued behind fail at once. Ownership is shared between the manager's map and the session
// that serves the agent, so a manager that drops an agent (shutdown, a newer agent) never
// frees one a session still uses: it clears the connection under the mutex (close) and the
// session's call then ends. The connection belongs to the session and outlives every send.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/data/records/router_info.h"
#include "foundation/Module.h"

class LumoConn;

class FirewallAgent : public Module {
 public:
  // Key "rfw:" + login. id: the router's id, or the negative account id without a router.
  FirewallAgent(const std::string& login, int id, LumoConn* conn, const router_info* router);
  ~FirewallAgent() override = default;

  int id() const { return id_; }
  const std::string& login() const { return login_; }

  std::mutex& mutex() { return mu_; }
  // Caller holds mutex(): the connection (null once closed).
  LumoConn* conn_locked() const { return conn_; }
  // A fresher copy of the router's row.
  void set_router(const router_info& router);

  // The manager is done with the agent: the connection is cleared under the mutex and the
  // session's wait wakes, so its call ends. Idempotent.
  void close();
  bool closed() const { return closing_.load(); }
  // A write to it failed: nothing more is sent, and its session treats it as gone.
  bool broken() const { return broken_.load(); }

  // The place of the next send in the agent's order.
  uint64_t take_ticket() { return next_ticket_++; }
  // Writes command 2 (the rule, the router's login and password) once every earlier ticket
  // is done. The password stays off a connection without TLS. 0; ENOENT without a
  // connection, when broken or when the write fails (one error counted, "Error sending rule").
  int send_rule(uint64_t ticket, const std::string& text);

  // The session's wait between pings: until the connection is cleared, the socket turns
  // readable (the agent sends nothing unasked: readable means gone) or the time passes.
  // Returns 0 on time, ECANCELED closed by the manager, EPIPE gone. Takes mutex() only for
  // the socket checks, so sends keep flowing.
  int wait_idle(int timeout_ms);
  // The int 1, a flush and the int 1 back within reply_ms; mutex() is held for the write and
  // the read, not across the wait. 0, ECANCELED closed by the manager, EPIPE no good answer.
  int ping(int reply_ms);

 private:
  // Constant after the constructor.
  const int id_;
  const std::string login_;

  std::mutex mu_;
  std::condition_variable wake_;
  LumoConn* conn_;                       // guarded by mu_
  std::mutex router_mu_;
  std::unique_ptr<router_info> router_;  // guarded by router_mu_
  std::atomic<bool> closing_{false};     // set before mu_ is taken, so a ping's wait ends early
  std::atomic<bool> broken_{false};
  std::atomic<uint64_t> next_ticket_{0};
  std::condition_variable turn_;
  uint64_t serving_ = 0;  // guarded by mu_: the ticket whose send may go now
};

// send_rule with the next ticket: 0, or ENOENT without an agent or as send_rule.
int send_rule_to_rfw(FirewallAgent* agent, const std::string& text);
