#pragma once
// The base of a long-lived LUMO client session that a server program keeps to the core: logs
// in as a system user, runs one worker thread that starts the session's call once per login
// and then waits for commands and acts on them, and, when the connection breaks, reuses that
// thread to reconnect with a fixed sleep between attempts. The derived class supplies the
// call (start_session) and the commands (wait_command, dispatch).
// Thread-safety: the setters before start(); start, stop and request_restart from any thread
// but the worker; the virtual operations run on the worker. mu_ guards the flags, the start
// hand-shake and the reconnect attempts (a derived class's attempt_lock before it); client_mu_
// the client_ pointer against stop(). The worker stops cooperatively: stop() sets a flag,
// shuts the socket down and wakes the sleeps; nothing is ever cancelled. A derived class
// calls stop() in its own destructor: the worker calls its overrides, and this destructor
// runs after the derived part is gone.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/NameHolder.h"

class LumoClient;
class LumoConn;

class LumoPlugin : public NameHolder {
 public:
  static constexpr int kReconnectSleepSeconds = 30;

  // 127.0.0.1:11758, login type 1, TLS mode 1, reconnect every 30 s without a limit.
  explicit LumoPlugin(std::string_view name);
  // Ends and joins the worker (quietly, failed or not), then the client goes, closing its
  // session.
  ~LumoPlugin() override;

  LumoPlugin(const LumoPlugin&) = delete;
  LumoPlugin& operator=(const LumoPlugin&) = delete;

  // On the current client (renewed clients copy it): LumoClient::set_address's result, or
  // ENOENT without a client.
  int set_core_address(const std::string& host, int port);
  int set_login(const std::string& login, const std::string& password);
  void set_ssl_tls1();
  void set_ssl_ssl3();
  void set_ssl_none();
  int ssl_mode() const { return ssl_mode_; }

  // ENOENT without a client; 0 when connected already; else LumoClient::open_session's
  // result, logged. With TLS asked for, a grant that leaves the connection plain is refused
  // (closed, EACCES).
  int open_session();
  int close_session();

  // The current client and its connection; throw the int ENOENT without one.
  LumoClient& client();
  LumoConn& conn();

  // 0 started; EINVAL when failed or the worker did not report within 5 s.
  int start();
  // Asks the worker to end, wakes it and (unless no_join, or called on the worker itself)
  // joins it; the worker closes the session as it leaves. 0; EINVAL when failed (the ended
  // worker is joined all the same).
  int stop(bool no_join = false);
  // The worker ends its loop after the current command and reconnects. 0; EINVAL when failed.
  int request_restart();
  // Once failed(): joins the worker, which has left by itself (a program ending on the core's
  // stop command), with no stop of its own.
  void join_ended() { (void)join_worker(); }

  bool failed() const { return failed_.load(); }
  bool running() const { return running_.load(); }
  bool stop_requested() const { return stop_requested_.load(); }

 protected:
  // For tests: a shorter sleep and an attempt limit (0: none).
  LumoPlugin(std::string_view name, int reconnect_sleep_ms, int attempt_limit);

  // After each login: the session's call and its arguments. Non-zero or a thrown int: failure,
  // and the next login waits the reconnect sleep (a refused call is refused again at once).
  virtual int start_session() = 0;
  // Entering the reconnect phase, and after a reconnect's login; mu_ held.
  virtual int on_restart() { return 0; }
  virtual int on_reconnected() { return 0; }
  // Blocks until the next command (the base: waits up to 1 s); then dispatch acts on it,
  // unless a stop came meanwhile. Their results are not looked at; a thrown int (the
  // connection broke, or stop() shut it down) makes the session reconnect, or end on a stop.
  virtual int wait_command();
  virtual int dispatch() = 0;
  // A lock of the derived class that its other threads hold while they use the client: held
  // around each reconnect attempt (before mu_) and around the first login and start_session,
  // so the client is never replaced or logged in under them. None by default.
  virtual std::mutex* attempt_lock() { return nullptr; }

  // A derived class's terminal stop: set, then throw to end the worker.
  void set_failed() { failed_ = true; }
  // Sleeps up to ms; true when a stop was asked for (before or meanwhile).
  bool sleep_unless_stopped(int ms);

 private:
  // stop()'s wake-up: the flags, the socket shut down, the sleeps woken.
  void end_worker();
  // Joins the worker unless it is the calling thread; whether none is left running.
  bool join_worker();
  void thread_main();
  void worker();
  int renew_client();
  int try_reconnect();
  int reconnect();

  std::unique_ptr<LumoClient> client_;
  LumoConn* conn_ = nullptr;
  int ssl_mode_ = 1;
  std::thread worker_thread_;  // joined under join_mu_: a stop signal's thread may join it too
  std::mutex join_mu_;
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> restarting_{false};
  std::atomic<bool> ending_{false};  // stop(): the worker leaves for good
  std::mutex mu_;
  std::condition_variable cond_;
  bool answered_ = false;  // guarded by mu_: start() saw the worker report in
  std::mutex client_mu_;   // held where client_ changes, and by stop() to reach it
  std::mutex wake_mu_;     // with wake_cv_, the sleeps that a stop cuts short
  std::condition_variable wake_cv_;
  std::string login_;
  std::string password_;
  // The worker's own: the last cycle logged in but its call did not start.
  bool pause_before_login_ = false;
  int reconnect_sleep_ms_ = kReconnectSleepSeconds * 1000;
  int attempt_limit_ = 0;
};
