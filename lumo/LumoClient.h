#pragma once
// The client side of a LUMO session: connects, logs in with the digest of the server's
// challenge, switches to TLS when the server grants it, calls remote functions by code and
// closes the session. Every failure is a returned (or, for the item operations, thrown) code;
// the client writes no log.
// Not thread-safe: one thread at a time; owners that share a client serialise its calls.
// The exception is interrupt(), which any thread may call while the client lives: fd_mu_
// guards the socket's replacement against it.
// TLS verification uses the process's client context (lumo_ssl_init_client, lumo/LumoSsl.h;
// the system's CA store when it has not run), made before the threads that log in start.
// The digest travels before TLS starts, and TLS is not bound to the login.
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lumo/LumoConn.h"
#include "lumo/LumoDigest.h"

// The IPv4 address of name (its first one) and port. 0, ENOENT without a name, EINVAL when
// the name does not resolve or the port is outside 0..65535.
[[nodiscard]] int resolve_host(const std::string& name, int port, sockaddr_in* out);

class LumoClient {
 public:
  static constexpr const char* kDefaultHost = "127.0.0.1";
  static constexpr int kDefaultPort = 11758;

  // Resolves the address at once; when that fails, connect gives EINVAL.
  explicit LumoClient(const std::string& host = kDefaultHost, int port = kDefaultPort);
  // Closes the session and wipes the password.
  ~LumoClient();
  LumoClient(const LumoClient&) = delete;
  LumoClient& operator=(const LumoClient&) = delete;

  // Resolves and stores host:port (the name also serves the certificate check); the error of
  // resolve_host otherwise, leaving the earlier address.
  [[nodiscard]] int set_address(const std::string& host, int port);
  const std::string& host() const { return host_; }
  int port() const { return have_addr_ ? ntohs(addr_.sin_port) : 0; }

  // Takes other's address, login, password, login type, SSL mode and time limits; no socket,
  // no state.
  void copy_settings_from(const LumoClient& other);

  // Set by the owner before open_session. login_type 0 is not sent (1 system user, 2 card
  // user); ssl_mode is the mode asked for (0 none, 1 or 2 TLS).
  void set_login(std::string_view name, std::string_view password);
  void set_login_type(int type) { login_type_ = type; }
  void set_ssl_mode(int mode) { ssl_mode_ = mode; }
  const std::string& login() const { return login_; }
  int login_type() const { return login_type_; }
  int ssl_mode() const { return ssl_mode_; }

  // Time limits; 0, the default, waits forever. connect_ms bounds the TCP connection;
  // reply_ms each packet awaited (the hello, the grant, a call's answer, its results, the end
  // of the call) and each read or write, which bounds the TLS handshake. An expired wait
  // fails as the broken connection does.
  void set_time_limits(int connect_ms, int reply_ms);
  int connect_time_limit() const { return connect_ms_; }
  int reply_time_limit() const { return conn_.reply_timeout(); }

  // 0 when connected already or now; EINVAL when the TCP connection fails or takes longer
  // than the connect time limit.
  [[nodiscard]] int connect();
  // Drops TLS and the socket without a word to the server.
  void disconnect();
  bool connected() const { return conn_.fd() >= 0; }
  // From any thread: shuts the socket down both ways, so that a read or wait on it in the
  // owner's thread returns at once and the connection counts as broken. Nothing without one.
  // A socket closed through conn() directly bypasses fd_mu_: owners close through this class.
  void interrupt();

  // Connects and logs in; client_addr is a.b.c.d as a<<24|b<<16|c<<8|d, 0 for none. 0;
  // EACCES rejected or the TLS handshake (with its certificate check) failed; EINVAL no
  // connection or broken while sending; EBADMSG an unexpected reply. Every failure
  // disconnects. A grant without a TLS mode leaves the connection plain even when TLS was
  // asked for: an owner that needs TLS checks active_ssl_mode().
  [[nodiscard]] int open_session(uint32_t client_addr = 0);
  // The TLS mode in effect on the connection: 0 plain.
  int active_ssl_mode() const { return conn_.ssl_mode(); }

  // Calls the function: 0 accepted; EACCES refused (the connection stays usable); EPIPE the
  // connection broke (then disconnected); EINVAL not connected. After 0 the caller puts the
  // arguments, flushes, gets the results and ends with wait_end_of_call.
  [[nodiscard]] int call(int32_t code);
  // Reads 0xC8 packets until one carries a status (the end of the call), then clears both
  // packets: 0, or EBADMSG when the connection breaks or another packet comes first.
  [[nodiscard]] int wait_end_of_call();
  // Sends the terminate packet, shuts TLS down and closes: 0, or EINVAL when not connected.
  int close_session();

  // The connection's data-item operations; puts and gets throw the code as an int.
  int flush() { return conn_.flush(); }
  void put_string(std::string_view text) { conn_.put_string(text); }
  std::string get_string() { return conn_.get_string(); }
  // The other item kinds (put_int, get_int64, ...).
  LumoConn& conn() { return conn_; }

 private:
  int fail(int code);

  // Constant after login: the challenge of this connection.
  LumoChallenge challenge_{};
  std::mutex fd_mu_;  // held where conn_'s socket is set or closed, and by interrupt()
  LumoConn conn_;
  sockaddr_in addr_{};
  bool have_addr_ = false;
  std::string host_;
  std::string login_;
  std::string password_;
  int login_type_ = 0;
  int ssl_mode_ = lumo::kSslNone;
  int connect_ms_ = 0;
};
