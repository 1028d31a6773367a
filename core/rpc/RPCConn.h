#pragma once
// The core's side of one LUMO connection: greets with a challenge, checks the login against
// the cached users and system accounts, grants a role, switches to TLS when asked, serves the
// permitted calls through the function manager, and keeps the session for resumption when it
// ends without a "do not keep".
// Thread-safety: run() and everything it calls belong to the connection's own thread. The
// identity accessors are for the handlers, which run on that thread too and find their
// session with lumo_session (LumoModuleAbi.h).
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/NameHolder.h"
#include "lumo/LumoConn.h"
#include "lumo/packet/LumoWire.h"

struct system_account_info;
struct user_info;
class LumoPacket;
class RPCFMan;
class RPCServer;
class RPCSessionStore;

class RPCConn : public NameHolder {
 public:
  using Challenge = std::array<uint8_t, lumo::kChallengeSize>;

  // Owns fd from here on; server may be null (no counters, a manager and store of its own).
  RPCConn(int fd, const sockaddr_in& peer, RPCServer* server);
  ~RPCConn() override;

  RPCConn(const RPCConn&) = delete;
  RPCConn& operator=(const RPCConn&) = delete;

  // 4 bytes of the time, then 12 from RAND_bytes: the challenge, and the key the session is
  // stored under. False when the random source fails (the session must not start).
  [[nodiscard]] bool make_challenge();
  const Challenge& challenge() const { return challenge_; }
  void set_key(const Challenge& key) { challenge_ = key; }

  // The session, to its end: 0, or EINVAL for an invalid socket.
  int run();

  // The first cached user (system account) of that login, copied under the cache mask; id 0
  // when none.
  static void find_user(const std::string& login, user_info* out);
  static void find_system_user(const std::string& login, system_account_info* out);

  // The login check of a 0xC1 packet: fills the record that matched, the login address and
  // the role. False when refused (the reason is logged).
  bool verify_login(const LumoPacket& packet, const sockaddr_in& peer, user_info* user, system_account_info* account,
                    uint32_t* login_address, int* role);
  // Resumes the stored session the login names in attribute 6 (consumed on the way) for the
  // login address: the stored uid's user, else its system account, into the records with its
  // role, and the key becomes this connection's challenge. False, logged, when there is none,
  // it was stored for another address, or its uid is gone.
  bool restore_session(const LumoPacket& packet, user_info* user, system_account_info* account, int* role);

  // The session's identity, for handlers: valid once granted.
  bool granted() const { return granted_; }
  int uid() const { return uid_; }
  int role() const { return role_; }
  const std::string& login() const { return login_; }
  // Host order.
  uint32_t login_address() const { return login_address_; }
  int ssl_mode() const { return ssl_mode_; }
  const sockaddr_in& peer() const { return peer_; }
  LumoConn& conn() { return conn_; }
  RPCServer* server() const { return server_; }

 private:
  void handle_login();
  void handle_call();
  void handle_terminate();
  // Runs the handler; false when it threw (logged and counted).
  bool call_handler(int code, class RPCFunc* func);
  void count_error();
  // The login deadline: a listener's connection counts among the pending logins until
  // settle_login (after the login and its TLS handshake, or at the end). The receive time-out
  // is the time left until then, none after.
  void settle_login();
  int login_time_left_ms() const;
  bool arm_login_deadline();
  // True, logged and counted, when the deadline passed before the login was over.
  bool login_timed_out();
  // Logs that who's stored password is empty; false, the login refused.
  bool refuse_empty_password(const std::string& who);
  // Drops TLS, then closes the socket (through the listener, which tracks it).
  void close_socket();
  std::string peer_text() const;

  enum class Store { kNever, kAtEnd, kDone };

  LumoConn conn_;
  sockaddr_in peer_;
  Challenge challenge_{};
  RPCServer* server_;
  RPCFMan* fman_ = nullptr;
  RPCSessionStore* store_ = nullptr;
  std::unique_ptr<RPCSessionStore> own_store_;  // only without a listener
  const std::chrono::steady_clock::time_point login_deadline_;
  const bool login_counted_;
  bool login_over_ = false;

  bool logged_in_ = false;
  bool granted_ = false;
  bool close_ = false;
  int role_ = 0;
  int uid_ = 0;
  std::string login_;
  uint32_t login_address_ = 0;
  int ssl_mode_ = 0;
  Store store_decision_ = Store::kNever;
  std::map<int, bool> permitted_;
};
