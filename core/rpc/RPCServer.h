#pragma once
// The core's LUMO listener: a module with one accept thread on one IPv4 address, which runs
// each accepted connection's session (RPCConn) on a detached thread of its own. Every listener
// of the process shares the first one's function manager and store of resumable sessions.
//
// Thread-safety: configuration (set_address, set_bus, set_session_store, load_module) happens
// on the start-up thread before start(); fman(), session_store() and the counters may then be
// used by the session threads. Sessions are counted process-wide, so a listener's destructor
// (and stop_all at shutdown) can end the ones that still use it before anything they touch
// goes away.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/Module.h"
#include "foundation/ThreadHolder.h"

class BusMod;
class DBA;
class RPCConn;
class RPCFMan;
class RPCSessionStore;

class RPCServer : public Module {
 public:
  static constexpr int kDefaultPort = 11758;
  // How long ending the sessions waits for them to leave.
  static constexpr int kSessionDrainMs = 2000;
  // From the accept to the end of the login (and its TLS handshake).
  static constexpr int kLoginTimeoutMs = 30000;
  // lumo_send_timeout (seconds) and lumo_max_pending_logins when the file has none.
  static constexpr int kDefaultSendTimeoutS = 10;
  static constexpr int kDefaultMaxPendingLogins = 256;
  // How often the connections closed for the cap are logged.
  static constexpr int kRefusalLogMs = 60 * 1000;

  // A first listener, without an address unless one is given. The first one built while the
  // process has no server TLS context makes it from lumo_ssl_cert_file and lumo_ssl_key_file.
  RPCServer();
  explicit RPCServer(const sockaddr_in& address);
  // A further listener: no address yet, the first one's bus, function manager and session
  // store (borrowed, never owned).
  explicit RPCServer(RPCServer* shared);
  // Stops the accept thread, ends the sessions on this listener (and, when it owns the store,
  // on every listener sharing it, whose accept threads stop too), then drops the store it owns.
  ~RPCServer() override;

  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  // host must be a dotted IPv4 address, else EINVAL and nothing changes. Appends "@" + host
  // to the key and the name; port 0 binds 11758.
  [[nodiscard]] int set_address(const std::string& host, int port);
  const sockaddr_in& address() const { return address_; }

  BusMod* bus() const { return bus_; }
  void set_bus(BusMod* bus) { bus_ = bus; }

  // The process's function manager; the first listener to ask becomes its owner.
  RPCFMan* fman();
  // fman()->load_module(path).
  [[nodiscard]] int load_module(const std::string& path);

  // The store, made on first use with the web_session_timeout setting (300 s when it is
  // missing, not a number or not above 0) and its cleaner started; this listener owns it.
  RPCSessionStore* session_store();
  // An owned store is stopped and deleted first; the new one (or none) is borrowed.
  void set_session_store(RPCSessionStore* store);
  bool owns_session_store() const { return owns_store_; }

  // The data module from the registry, remembered on first use; null without one.
  DBA* dba();

  // Settings read from the configuration when the listener is made. lumo_resume_logins: the
  // system-account logins (lower-cased) that may resume a stored session; none by default.
  bool trusted_resumer(const std::string& login) const;
  // lumo_send_timeout: a write to a peer that reads nothing for this long fails, and the
  // session (an agent's too) ends.
  int send_timeout_ms() const { return send_timeout_ms_; }
  // lumo_max_pending_logins: process-wide, connections accepted past it while that many have
  // not logged in yet are closed at once.
  int max_pending_logins() const { return max_pending_logins_; }
  int login_timeout_ms() const { return login_timeout_ms_.load(); }
  // Tests shorten the login deadline; connections accepted later take it.
  void set_login_timeout_ms(int ms) { login_timeout_ms_ = ms; }
  // Connections this listener closed at once for the cap, since it was made.
  uint64_t refused_connections() const { return refused_connections_.load(); }
  // Connections of the process accepted and not logged in yet.
  static int pending_logins();

  // The accept thread. start: the data module, function manager and session store first,
  // then the thread: 0, or ThreadHolder's error. stop: joins it.
  [[nodiscard]] int start();
  void stop();
  bool running() const { return thread_.running(); }
  // The last socket error of the accept loop; 0 once it listens.
  int last_error() const { return last_error_.load(); }
  // The port the listener is bound to (0 before it listens): tests bind the port 0 way round.
  int bound_port() const { return bound_port_.load(); }

  // Sessions running on this listener's connections.
  int live_sessions() const;
  // At shutdown: stops every listener's accept thread, then shuts every session's socket down
  // and waits for them to leave. Sessions left after kSessionDrainMs are logged and waited for,
  // however long they take: one still in its function may hold the modules, which must outlive
  // it. True when none was left after the drain time.
  static bool stop_all();

 private:
  friend class RPCConn;
  static void accept_loop(void* self);
  static void wake(void* self);
  void serve();
  void start_connection(int fd, const sockaddr_in& peer);
  // Stops the accept threads of the group, shuts down the sockets of their sessions and waits
  // for those to end, up to the drain time. True when none is left.
  static bool end_sessions(const std::vector<RPCServer*>& group);
  void init_tls();
  void read_settings();
  // The cap's refusal: the socket closed, counted, logged at most once a minute.
  void refuse_connection(int fd);
  // A session's login is over (granted, refused or cut off): it leaves the cap's count.
  static void login_settled();
  // A session forgets its socket and closes it, so shutdown never touches a reused one.
  static void session_socket_closing(int fd);

  ThreadHolder thread_;
  DBA* dba_ = nullptr;
  sockaddr_in address_{};
  BusMod* bus_ = nullptr;
  RPCSessionStore* store_ = nullptr;
  bool owns_store_ = false;
  RPCFMan* fman_ = nullptr;
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> last_error_{0};
  std::atomic<int> bound_port_{0};

  // Constant after the constructor.
  std::set<std::string> resume_logins_;
  int send_timeout_ms_ = kDefaultSendTimeoutS * 1000;
  int max_pending_logins_ = kDefaultMaxPendingLogins;

  std::atomic<int> login_timeout_ms_{kLoginTimeoutMs};
  std::atomic<uint64_t> refused_connections_{0};
  // The accept thread's own.
  uint64_t refused_unlogged_ = 0;
  int64_t refusal_logged_ms_ = -kRefusalLogMs;
};
