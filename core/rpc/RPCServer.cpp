/*
 * Accepts LUMO connections on one thread per listener and runs each session on a detached thread.
 * start() makes the data module, function manager and store, then serve() hands each accepted
 * socket to start_connection(), which counts it in the process-wide Sessions record and launches
 * connection_thread(); that drives an RPCConn and takes the count back as its last act. Shutdown
 * goes the other way: end_sessions() joins the accept threads, shuts down the recorded sockets and
 * waits for the counts to fall to zero. A descriptor that other threads can find is closed under
 * the Sessions mutex.
 */
#include "core/rpc/RPCServer.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/rpc/RPCConn.h"
#include "core/rpc/RPCFMan.h"
#include "core/rpc/RPCSessionStore.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "foundation/TextUtils.h"
#include "lumo/LumoSsl.h"
#include "platform/Socket.h"

namespace {

// How long one wait of the accept loop lasts; a connection is taken as soon as it arrives,
// and a stop also shuts the socket down, so this only bounds a missed wake-up.
constexpr int kAcceptWaitMs = 500;
// Failed accepts in a row that are borne: the 101st brings the pause below, and an accepted
// connection starts the count again.
constexpr int kMaxAcceptErrors = 100;
constexpr int kErrorPauseMs = 60 * 1000;

// Every listener and every session of the process. Sessions are counted from their accept
// until their thread no longer touches anything shared, and their sockets are known until
// they close them, so shutdown can wake them without ever touching a reused descriptor.
struct Sessions {
  // Guards every field below, and is held while a recorded descriptor is shut down or closed.
  std::mutex mu;
  std::condition_variable cv;
  std::set<RPCServer*> listeners;
  std::map<int, const RPCServer*> sockets;  // fd -> listener
  // A listener without sessions has no entry: the last session to leave erases it, so readers take
  // a missing key as 0.
  std::map<const RPCServer*, int> running;
  int total = 0;
  int not_logged_in = 0;  // accepted, login not over yet
};

Sessions& sessions() {
  static Sessions* s = new Sessions();  // never freed: detached threads may outlive main
  return *s;
}

// What a connection thread gets from the accept loop.
struct ConnectionBlock {
  RPCServer* server;
  sockaddr_in peer;
  int fd;
};

}  // namespace

// The null argument selects the set-up without sharing; the TLS context is made afterwards, a step
// that a further listener leaves out.
RPCServer::RPCServer() : RPCServer(nullptr) { init_tls(); }

// Takes the address as given, without the checks of set_address() and without adding to the key or
// name. Port 0 still becomes the default port in serve().
RPCServer::RPCServer(const sockaddr_in& address) : RPCServer() { address_ = address; }

RPCServer::RPCServer(RPCServer* shared)
    : Module("RPCServer", "rpc", kLockCache), thread_(&RPCServer::accept_loop, this) {
  thread_.wake_hook = &RPCServer::wake;
  thread_.name = "obx5-lumo";
  address_.sin_family = AF_INET;
  read_settings();
  // Calling the first listener's getters, not reading its fields, makes the manager and the store
  // there if they do not exist yet, so the first listener owns them and this one borrows.
  if (shared) {
    bus_ = shared->bus_;
    fman_ = shared->fman();
    store_ = shared->session_store();
  }
  // Registered last, when store_ is set: another listener's destructor compares it to find the
  // group that shares its store.
  std::lock_guard<std::mutex> g(sessions().mu);
  sessions().listeners.insert(this);
}

RPCServer::~RPCServer() {
  // The owner of the store ends the sessions of every listener that shares it; a borrower
  // only its own. Accepting stops first, so no session starts behind the drain.
  std::vector<RPCServer*> group = {this};
  if (owns_store_) {
    std::lock_guard<std::mutex> g(sessions().mu);
    for (RPCServer* l : sessions().listeners)
      if (l != this && l->store_ == store_) group.push_back(l);
  }
  // The sessions go before the store and the manager, because a session that breaks off still
  // keeps its identity in the store.
  end_sessions(group);
  set_session_store(nullptr);
  // The manager itself is left alone; just the owner pointer is cleared, and not when another
  // listener holds it.
  if (fman_ && fman_->owner() == this) fman_->set_owner(nullptr);
  fman_ = nullptr;
  std::lock_guard<std::mutex> g(sessions().mu);
  sessions().listeners.erase(this);
}

// Neither a missing setting nor a failed load stops the construction: both are logged and the
// listener goes on without a TLS context.
void RPCServer::init_tls() {
  if (lumo_ssl_server_context()) return;
  OBXConfig* config = OBX::ModMap::instance()->config();
  const std::string cert = config ? config->get("lumo_ssl_cert_file") : "";
  const std::string key = config ? config->get("lumo_ssl_key_file") : "";
  if (cert.empty() || key.empty()) {
    log_message(this, 3, "No lumo_ssl_cert_file or lumo_ssl_key_file: TLS logins are refused");
    return;
  }
  if (lumo_ssl_init_server(cert, key) != 0)
    log_message(this, 3, "Unable to load the TLS certificate %s with its key %s: TLS logins are refused", cert.c_str(),
                key.c_str());
}

namespace {

// A whole number of seconds or a count from 1 up to max, else the default (logged when set).
int positive_setting(const Module* m, const OBXConfig* config, const char* key, int fallback, int max) {
  const std::string text = config ? config->get(key) : "";
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  // The whole text must be a number in range: "10" gives 10, while "10s", "0" and "-5" keep the
  // fallback. A number too big for long comes back from strtol as LONG_MAX and fails the test
  // against max.
  if (end != text.c_str() && *end == '\0' && v > 0 && v <= max) return static_cast<int>(v);
  log_message(m, 3, "%s '%s' unusable: keeping %d", key, text.c_str(), fallback);
  return fallback;
}

}  // namespace

void RPCServer::read_settings() {
  const OBXConfig* config = OBX::ModMap::instance()->config();
  if (!config) return;
  // The key may be given several times, one login each. Lower-casing here lets trusted_resumer()
  // do a plain exact look-up, so its argument must be lower-cased too.
  for (std::string login : config->get_all("lumo_resume_logins")) {
    to_lower(login.data(), login.size());
    if (!login.empty()) resume_logins_.insert(login);
  }
  // Seconds in the file, milliseconds in the field: 10 becomes 10000. The limit of one day gives
  // 86400000, which still fits an int.
  send_timeout_ms_ = 1000 * positive_setting(this, config, "lumo_send_timeout", kDefaultSendTimeoutS, 24 * 3600);
  max_pending_logins_ =
      positive_setting(this, config, "lumo_max_pending_logins", kDefaultMaxPendingLogins, 1 << 20);
}

bool RPCServer::trusted_resumer(const std::string& login) const { return resume_logins_.count(login) != 0; }

int RPCServer::pending_logins() {
  std::lock_guard<std::mutex> g(sessions().mu);
  return sessions().not_logged_in;
}

// Due once for each session whose thread was started, since connection_thread() does not take this
// count back. A missed call would use up a place under the cap for good; a second one would let an
// extra login in.
void RPCServer::login_settled() {
  std::lock_guard<std::mutex> g(sessions().mu);
  --sessions().not_logged_in;
}

// Runs on the accept thread, so the two log fields need no lock. The descriptor was never entered
// in Sessions, so it can be closed without the mutex.
void RPCServer::refuse_connection(int fd) {
  // Counted and logged before the close, which the peer sees.
  count_error();
  ++refused_connections_;
  ++refused_unlogged_;
  // Once a minute: a flood must not flood the log too.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // The last time starts at minus one interval, so the first refusal is logged at once. With
  // refusals at 5 s, 20 s and 70 s, the line at 5 s reports 1, 20 s is silent, and the line at 70
  // s reports 2.
  if (now - refusal_logged_ms_ >= kRefusalLogMs) {
    log_message(this, 4, "%llu LUMO connections closed at once: %d not logged in yet",
                static_cast<unsigned long long>(refused_unlogged_), max_pending_logins_);
    refused_unlogged_ = 0;
    refusal_logged_ms_ = now;
  }
  ::close(fd);
}

int RPCServer::set_address(const std::string& host, int port) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1 || port < 0 || port > 65535) return EINVAL;
  const std::string suffix = "@" + host;
  // The step that can fail comes before address_ is touched, so ENOMEM leaves the old address in
  // place.
  if (append(suffix) != 0) return ENOMEM;
  append_key(suffix);
  address_ = {};
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<uint16_t>(port));
  address_.sin_addr = a;
  return 0;
}

RPCFMan* RPCServer::fman() {
  if (!fman_) {
    fman_ = RPCFMan::instance();
    if (!fman_->owner()) fman_->set_owner(this);
  }
  return fman_;
}

int RPCServer::load_module(const std::string& path) { return fman()->load_module(path); }

DBA* RPCServer::dba() { return lazy_dba(&dba_); }

RPCSessionStore* RPCServer::session_store() {
  if (store_) return store_;
  int timeout = RPCSessionStore::kDefaultTimeout;
  if (DBA* d = dba()) {
    try {
      std::string value;
      if (d->get_first_setting("web_session_timeout", &value)) {
        char* end = nullptr;
        const long v = strtol(value.c_str(), &end, 10);
        // Accepts 1 up to the largest int: "600" gives 600 seconds, while "0" or "10m" leaves the
        // default of 300.
        if (end != value.c_str() && *end == '\0' && v > 0 && v <= 0x7FFFFFFF) timeout = static_cast<int>(v);
      }
    } catch (const OBX::DBAError&) {
      // Logged where raised; the default serves.
    }
  }
  auto* store = new RPCSessionStore();
  store->set_timeout(timeout);
  // Not fatal: the store still keeps and restores sessions without its cleaner, but expired ones
  // are then not removed.
  if (const int r = store->start(); r != 0) log_message(this, 2, "Unable to start the session cleaner: %d", r);
  store_ = store;
  owns_store_ = true;
  return store_;
}

// No session may still be using an owned store when it is replaced; the destructor therefore calls
// this after end_sessions().
void RPCServer::set_session_store(RPCSessionStore* store) {
  if (owns_store_ && store_ != store) {
    store_->stop(true);
    delete store_;
  }
  store_ = store;
  owns_store_ = false;
}

int RPCServer::start() {
  // Made here, not by the first sessions, which would race for them.
  (void)dba();
  (void)fman();
  (void)session_store();
  return thread_.start();
}

void RPCServer::stop() { thread_.stop(); }

// Counts from the accept, so connections still logging in are included.
int RPCServer::live_sessions() const {
  Sessions& s = sessions();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.running.find(this);
  return it == s.running.end() ? 0 : it->second;
}

bool RPCServer::stop_all() {
  std::vector<RPCServer*> all;
  {
    std::lock_guard<std::mutex> g(sessions().mu);
    // A copy, because end_sessions() takes the same mutex itself and joins accept threads that
    // need it.
    all.assign(sessions().listeners.begin(), sessions().listeners.end());
  }
  if (end_sessions(all)) return true;
  Sessions& s = sessions();
  std::unique_lock<std::mutex> lk(s.mu);
  // No time limit here, and total covers the process, not just the listeners copied above. The
  // result stays false although no session is left by now.
  s.cv.wait(lk, [&] { return s.total == 0; });
  return false;
}

// The accept threads are joined first, so no socket can be added to the group after the walk over
// s.sockets.
bool RPCServer::end_sessions(const std::vector<RPCServer*>& group) {
  // Joined without the mutex: the accept loop takes it for each connection.
  for (RPCServer* l : group) l->thread_.stop();
  if (group.empty()) return true;
  Sessions& s = sessions();
  const std::set<const RPCServer*> members(group.begin(), group.end());
  std::unique_lock<std::mutex> lk(s.mu);
  // Shut down, not closed: a read or write blocked in the session returns, and the session's own
  // thread then closes the descriptor.
  for (const auto& [fd, owner] : s.sockets)
    if (members.count(owner)) ::shutdown(fd, SHUT_RDWR);
  // Needs the mutex, which the wait holds whenever it tests the condition and which is held again
  // for the log line below.
  const auto left = [&] {
    int n = 0;
    for (const RPCServer* l : members)
      if (auto it = s.running.find(l); it != s.running.end()) n += it->second;
    return n;
  };
  if (s.cv.wait_for(lk, std::chrono::milliseconds(kSessionDrainMs), [&] { return left() == 0; })) return true;
  log_message(group.front(), 2, "%d LUMO sessions did not end in time", left());
  return false;
}

// Shutting the listening socket down ends the poll in serve(). The mutex pairs with
// close_listener(), which clears listen_fd_ and closes in one step, so the number cannot have been
// reused here. Before the socket listens the field is -1 and there is nothing to wake.
void RPCServer::wake(void* self) {
  auto* server = static_cast<RPCServer*>(self);
  std::lock_guard<std::mutex> g(sessions().mu);
  const int fd = server->listen_fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void RPCServer::accept_loop(void* self) { static_cast<RPCServer*>(self)->serve(); }

void RPCServer::serve() {
  sockaddr_in addr = address_;
  addr.sin_family = AF_INET;
  if (addr.sin_port == 0) addr.sin_port = htons(kDefaultPort);
  const std::string host = platform::dotted(addr.sin_addr.s_addr);
  const int port = ntohs(addr.sin_port);
  const auto fail = [this](const char* what) {
    // Saved first, because logging may change errno.
    const int e = errno;
    log_message(this, 2, "%s: %s", what, strerror(e));
    last_error_ = e;  // after the line: whoever sees the error finds it logged
  };

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Unable to create socket");
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    log_message(this, 3, "%s: %s", "Failed to set SO_REUSEADDR", strerror(errno));
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    log_message(this, 3, "%s: %s", "Failed to set TCP_NODELAY", strerror(errno));
  const auto close_listener = [this, fd] {
    std::lock_guard<std::mutex> g(sessions().mu);
    listen_fd_ = -1;
    ::close(fd);
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    log_message(this, 2, "Unable to bind to address %s:%d: %s", host.c_str(), port, strerror(e));
    last_error_ = e;
    return close_listener();
  }
  if (listen(fd, 10) != 0) {
    fail("Unable to put socket into listening state");
    return close_listener();
  }
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) bound_port_ = ntohs(bound.sin_port);
  // Published once the socket listens, so wake() leaves a half-made one alone.
  listen_fd_ = fd;
  last_error_ = 0;
  log_message(this, 6, "[LUMO: %d.%d]: Ready to accept connections on %s:%d", 2, 3, host.c_str(), port);

  int failures = 0;
  while (!thread_.stopping()) {
    pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, kAcceptWaitMs);
    // Tested before r is looked at: a stop shuts the socket down, which poll reports as an event
    // although no connection is waiting.
    if (thread_.stopping()) break;
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) {
      log_message(this, 6, "%s:%d", "EFLAG=1", errno);
      break;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int conn = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      if (thread_.stopping()) break;
      const int e = errno;
      log_message(this, 3, "accept error: %s", strerror(e));
      last_error_ = e;
      count_error();
      if (++failures > kMaxAcceptErrors) {
        log_message(this, 1, "Too many errors. Sleeping...");
        // A true result ends the loop, so a stop need not wait for the rest of the minute.
        if (thread_.sleep_for(kErrorPauseMs)) break;
        failures = 0;
      }
      continue;
    }
    failures = 0;
    start_connection(conn, peer);
  }
  log_message(this, 6, "Server is shutting down");
  close_listener();
}

namespace {

// Owns the block and deletes it. The RPCConn lives inside the try, so its destructor has run
// before the count is given back and the listener may go.
void connection_thread(ConnectionBlock* block) {
  RPCServer* server = block->server;
  const int one = 1;
  setsockopt(block->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(block->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A peer that stops reading must not hold a writer (a handler, the bus through an agent)
  // longer than this.
  if (const int r = platform::set_send_timeout(block->fd, server->send_timeout_ms()); r != 0)
    log_message(server, 3, "Failed to set the send time-out: %s", strerror(r));
  log_message(server, 6, "Client connecting: %s:%d", platform::dotted(block->peer.sin_addr.s_addr).c_str(),
              ntohs(block->peer.sin_port));
  try {
    RPCConn conn(block->fd, block->peer, server);
    if (conn.make_challenge())
      conn.run();
    else
      log_message(server, 3, "Unable to make a session challenge");
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a cancelled or exiting thread with this exception and aborts the process if a
    // handler swallows it, so it must be passed on ahead of the catch-all.
    throw;
  } catch (const std::exception& e) {
    log_message(server, 3, "Session failed: %s", e.what());
    server->count_error();
  } catch (...) {
    log_message(server, 3, "Session failed");
    server->count_error();
  }
  delete block;
  // The last touch of anything shared: after this the listener may be gone.
  Sessions& s = sessions();
  // From here the server pointer serves as a map key and is not followed.
  std::lock_guard<std::mutex> g(s.mu);
  if (--s.running[server] == 0) s.running.erase(server);
  --s.total;
  s.cv.notify_all();
}

}  // namespace

void RPCServer::start_connection(int fd, const sockaddr_in& peer) {
  Sessions& s = sessions();
  {
    // The test and the counting share one critical section, so two listeners cannot both take the
    // last place. With a cap of 256, the 257th waiting connection is refused.
    std::unique_lock<std::mutex> g(s.mu);
    // Each waiting login holds a thread: past the cap a new one gets none.
    if (s.not_logged_in >= max_pending_logins_) {
      g.unlock();
      return refuse_connection(fd);
    }
    // Recorded before the thread exists, so a shutdown finds the connection however late its
    // thread gets to run.
    s.sockets[fd] = this;
    ++s.running[this];
    ++s.total;
    ++s.not_logged_in;
  }
  auto* block = new ConnectionBlock{this, peer, fd};
  try {
    std::thread(connection_thread, block).detach();
    count_event();
    return;
  } catch (const std::system_error& e) {
    log_message(this, 3, "Unable to create thread: %s", e.what());
  }
  // No thread took the connection over, so everything counted above is taken back here, including
  // the pending login that a session would settle itself.
  count_error();
  delete block;
  std::lock_guard<std::mutex> g(s.mu);
  s.sockets.erase(fd);
  ::close(fd);
  if (--s.running[this] == 0) s.running.erase(this);
  --s.total;
  --s.not_logged_in;
  s.cv.notify_all();
}

// Forgetting and closing are one step under the mutex. Otherwise the kernel could give the number
// to a new connection in between, and its entry would be erased or its socket shut down in place
// of this one.
void RPCServer::session_socket_closing(int fd) {
  Sessions& s = sessions();
  std::lock_guard<std::mutex> g(s.mu);
  s.sockets.erase(fd);
  ::close(fd);
}
