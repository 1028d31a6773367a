#include "lumo/LumoPlugin.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "foundation/Logger.h"
#include "lumo/LumoClient.h"
#include "lumo/packet/LumoWire.h"

namespace {

constexpr auto kHandshakeWait = std::chrono::seconds(5);
constexpr int kCommandWaitMs = 1000;
const char kUnoperational[] = "Object in unoperational state after critical error...";

}  // namespace

LumoPlugin::LumoPlugin(std::string_view name) : LumoPlugin(name, kReconnectSleepSeconds * 1000, 0) {}

LumoPlugin::LumoPlugin(std::string_view name, int reconnect_sleep_ms, int attempt_limit)
    : NameHolder(name), reconnect_sleep_ms_(reconnect_sleep_ms), attempt_limit_(attempt_limit) {
  (void)renew_client();
}

LumoPlugin::~LumoPlugin() {
  // Not stop(): a failed session would log its refusal at every program exit.
  end_worker();
  (void)join_worker();
  running_ = false;
  client_.reset();
  OPENSSL_cleanse(password_.data(), password_.size());
}

int LumoPlugin::set_core_address(const std::string& host, int port) {
  if (!client_) return ENOENT;
  return client_->set_address(host, port);
}

int LumoPlugin::set_login(const std::string& login, const std::string& password) {
  login_ = login;
  OPENSSL_cleanse(password_.data(), password_.size());
  password_ = password;
  if (client_) client_->set_login(login_, password_);
  return 0;
}

void LumoPlugin::set_ssl_tls1() {
  ssl_mode_ = lumo::kSslMode1;
  if (client_) client_->set_ssl_mode(ssl_mode_);
}

void LumoPlugin::set_ssl_ssl3() {
  ssl_mode_ = lumo::kSslMode2;
  if (client_) client_->set_ssl_mode(ssl_mode_);
}

void LumoPlugin::set_ssl_none() {
  ssl_mode_ = lumo::kSslNone;
  if (client_) client_->set_ssl_mode(ssl_mode_);
}

int LumoPlugin::open_session() {
  if (!client_) return ENOENT;
  LumoClient& c = *client_;
  if (c.connected()) return 0;
  int rc = 0;
  try {
    rc = c.connect();
    if (rc == 0) {
      // A stop that came before the socket existed found nothing to shut down: shut it here,
      // or the login and the command waits after it would block on a live core.
      const std::lock_guard lock(client_mu_);
      if (ending_) c.interrupt();
    }
    if (rc == 0) rc = c.open_session();
    // A grant that leaves the connection plain would let a man in the middle speak for the
    // core: refuse it when TLS was asked for.
    if (rc == 0 && c.ssl_mode() != lumo::kSslNone && c.active_ssl_mode() == lumo::kSslNone) {
      (void)c.close_session();
      rc = EACCES;
    }
  } catch (int e) {
    if (!ending_) log_message(this, 3, "Failed to open session: %s [exeption]", strerror(e));
    return e;
  }
  if (rc != 0 && !ending_) log_message(this, 3, "Failed to open session: %s", strerror(rc));
  return rc;
}

int LumoPlugin::close_session() {
  if (!client_ || !client_->connected()) return 0;
  int rc = 0;
  try {
    rc = client_->close_session();
  } catch (int e) {
    log_message(this, 3, "Failed to close session: %s [exeption]", strerror(e));
    return e;
  }
  if (rc != 0) log_message(this, 3, "Failed to close session: %s", strerror(rc));
  return rc;
}

LumoClient& LumoPlugin::client() {
  if (!client_) throw ENOENT;
  return *client_;
}

LumoConn& LumoPlugin::conn() {
  if (!conn_) throw ENOENT;
  return *conn_;
}

int LumoPlugin::start() {
  if (failed_) {
    log_message(this, 3, "%s", kUnoperational);
    (void)join_worker();
    return EINVAL;
  }
  if (running_) (void)stop(false);
  (void)join_worker();  // one that an earlier stop(true) left ending
  ending_ = false;
  stop_requested_ = false;

  std::unique_lock lock(mu_);
  answered_ = false;
  try {
    std::thread worker(&LumoPlugin::thread_main, this);
    std::lock_guard<std::mutex> g(join_mu_);
    worker_thread_ = std::move(worker);
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EINVAL;
  }
  if (cond_.wait_until(lock, std::chrono::steady_clock::now() + kHandshakeWait, [this] { return running_.load(); })) {
    answered_ = true;
    cond_.notify_all();
    log_message(this, 6, "Worker thread created");
    return 0;
  }
  log_message(this, 3, "Unable to create worker thread");
  lock.unlock();
  end_worker();
  {
    const std::lock_guard relock(mu_);
    cond_.notify_all();
  }
  (void)join_worker();
  running_ = false;
  return EINVAL;
}

int LumoPlugin::stop(bool no_join) {
  if (failed_) {
    log_message(this, 3, "%s", kUnoperational);
    (void)join_worker();
    return EINVAL;
  }
  if (!running_) {
    (void)join_worker();
    return 0;
  }
  end_worker();
  const bool joined = !no_join && join_worker();
  running_ = false;
  // The worker closed it as it left; after a stop(true) it is still leaving and owns it.
  if (joined) {
    std::unique_lock<std::mutex> attempt;
    if (std::mutex* m = attempt_lock()) attempt = std::unique_lock(*m);
    (void)close_session();
  }
  return 0;
}

int LumoPlugin::request_restart() {
  if (failed_) {
    log_message(this, 3, "%s", kUnoperational);
    return EINVAL;
  }
  if (restarting_) return 0;
  stop_requested_ = true;
  return 0;
}

int LumoPlugin::wait_command() {
  (void)sleep_unless_stopped(kCommandWaitMs);
  return 0;
}

bool LumoPlugin::sleep_unless_stopped(int ms) {
  std::unique_lock lock(wake_mu_);
  return wake_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ending_.load(); });
}

void LumoPlugin::end_worker() {
  ending_ = true;
  stop_requested_ = true;
  {
    // A read or a login wait on the socket returns at once; see open_session for a socket
    // that is not there yet.
    const std::lock_guard lock(client_mu_);
    if (client_) client_->interrupt();
  }
  {
    const std::lock_guard lock(wake_mu_);
  }
  wake_cv_.notify_all();
}

bool LumoPlugin::join_worker() {
  std::lock_guard<std::mutex> g(join_mu_);
  if (!worker_thread_.joinable()) return true;
  if (worker_thread_.get_id() == std::this_thread::get_id()) return false;
  worker_thread_.join();
  return true;
}

void LumoPlugin::thread_main() {
  {
    std::unique_lock lock(mu_);
    running_ = true;
    cond_.notify_all();
    if (!cond_.wait_until(lock, std::chrono::steady_clock::now() + kHandshakeWait,
                          [this] { return answered_ || ending_.load(); }))
      log_message(this, 4, "[worker]: Timeout waiting for manager. Proceeding...");
    log_message(this, 6, "[worker]: Thread created");
  }
  for (;;) {
    if (!stop_requested_ && !ending_) {
      try {
        worker();
      } catch (const std::exception& e) {
        // Anything but an int from a derived class: the connection is not to be trusted.
        log_message(this, 3, "[worker]: %s", e.what());
      }
    }
    if (ending_) break;
    if (failed_) {
      const std::lock_guard lock(mu_);
      log_message(this, 3, "[restart]: Failed flag is set...");
      restarting_ = false;
      running_ = false;
      break;
    }
    {
      const std::lock_guard lock(mu_);
      if (restarting_) break;
      restarting_ = true;
      try {
        (void)on_restart();
      } catch (int) {
      } catch (const std::exception& e) {
        log_message(this, 3, "[restart]: %s", e.what());
      }
    }
    log_message(this, 3, "[worker]: Reusing thread for [restart]...");
    const int rc = reconnect();
    if (ending_) break;
    if (rc != 0) {
      const std::lock_guard lock(mu_);
      log_message(this, 2, "[restart]: Failed to open connection...");
      failed_ = true;
      running_ = false;
      restarting_ = false;
      break;
    }
    const std::lock_guard lock(mu_);
    stop_requested_ = false;
    restarting_ = false;
    log_message(this, 6, "[restart]: Reusing thread for [worker]...");
  }
  // Here, not in stop(): after a stop(true) or a derived class's terminal throw the client is
  // still this thread's.
  restarting_ = false;
  {
    std::unique_lock<std::mutex> attempt;
    if (std::mutex* m = attempt_lock()) attempt = std::unique_lock(*m);
    (void)close_session();
  }
  running_ = false;
}

void LumoPlugin::worker() {
  pause_before_login_ = false;
  std::unique_lock<std::mutex> attempt;
  if (std::mutex* m = attempt_lock()) attempt = std::unique_lock(*m);
  try {
    if (open_session() != 0) {
      if (!ending_) log_message(this, 3, "[worker]: Unable to login; Reconnecting");
      return;
    }
    // A core that refuses the call (no module serves it, or the login has no right to it)
    // refuses it again at once: the next login waits the reconnect sleep, not a tight loop.
    pause_before_login_ = true;
    if (start_session() != 0) {
      if (!ending_) log_message(this, 3, "[worker]: Unable to init connection; Reconnecting");
      return;
    }
    pause_before_login_ = false;
    if (attempt.owns_lock()) attempt.unlock();
    while (!stop_requested_ && !ending_) {
      (void)wait_command();
      // A stop during the wait acts there, as a cancellation would: no command after it.
      if (ending_) return;
      (void)dispatch();
    }
  } catch (int) {
    if (!ending_) log_message(this, 3, "[worker]: Unable to mantain connection; Reconnecting");
  }
}

int LumoPlugin::renew_client() {
  std::unique_ptr<LumoClient> fresh;
  try {
    fresh = std::make_unique<LumoClient>();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (client_) {
    fresh->copy_settings_from(*client_);
  } else {
    fresh->set_login(login_, password_);
    fresh->set_login_type(lumo::kLoginSystemUser);
    fresh->set_ssl_mode(ssl_mode_);
  }
  std::unique_ptr<LumoClient> old;
  {
    const std::lock_guard lock(client_mu_);
    old = std::move(client_);
    client_ = std::move(fresh);
    conn_ = &client_->conn();
  }
  // Its close may write to the core: not under client_mu_, which a stop waits for.
  old.reset();
  return 0;
}

int LumoPlugin::try_reconnect() {
  std::unique_lock<std::mutex> attempt;
  if (std::mutex* m = attempt_lock()) attempt = std::unique_lock(*m);
  const std::lock_guard lock(mu_);
  try {
    int rc = renew_client();
    if (rc == 0) rc = open_session();
    if (rc == 0) rc = on_reconnected();
    return rc;
  } catch (int e) {
    return e;
  }
}

int LumoPlugin::reconnect() {
  {
    std::unique_lock<std::mutex> attempt;
    if (std::mutex* m = attempt_lock()) attempt = std::unique_lock(*m);
    (void)renew_client();
  }
  if (pause_before_login_) {
    log_message(this, 7, "[restart]: Reconnect loop. Sleeping for %d sec...", reconnect_sleep_ms_ / 1000);
    if (sleep_unless_stopped(reconnect_sleep_ms_)) return ECANCELED;
  }
  int remaining = attempt_limit_;
  int rc = try_reconnect();
  while (rc != 0 && !ending_) {
    if (attempt_limit_ != 0 && --remaining == 0) break;
    log_message(this, 7, "[restart]: Reconnect loop. Sleeping for %d sec...", reconnect_sleep_ms_ / 1000);
    if (sleep_unless_stopped(reconnect_sleep_ms_)) return ECANCELED;
    rc = try_reconnect();
  }
  if (ending_) return ECANCELED;
  if (rc != 0) {
    log_message(this, 3, "[restart]: Reconnect attemtps (%d) exceeded. Failed.", attempt_limit_);
    return EINVAL;
  }
  log_message(this, 6, "[restart]: Reconnect succeded");
  return 0;
}
