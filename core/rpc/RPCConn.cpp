/*
 * Runs one LUMO connection from greeting to close: run() sends the challenge, then reads packets
 * in a loop and hands them to the login, call or terminate handler by their code. handle_login()
 * settles who the peer is through verify_login() and, for a system account that sent a session
 * key, restore_session(); the uid and permitted set it leaves are what handle_call() decides by.
 * Handlers end the session by setting close_, after which run() stores it if store_decision_ says
 * so and closes the socket. challenge_ is both what the login digest is checked against and the
 * key the session is stored under, so make_challenge() must come before run().
 */
#include "core/rpc/RPCConn.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/records/system_account_info.h"
#include "core/data/records/user_info.h"
#include "core/rpc/LumoModuleAbi.h"
#include "core/rpc/RPCFMan.h"
#include "core/rpc/RPCFunc.h"
#include "core/rpc/RPCServer.h"
#include "core/rpc/RPCSessionStore.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"
#include "lumo/LumoDigest.h"
#include "lumo/packet/LumoPacket.h"
#include "platform/Socket.h"

using namespace lumo;

namespace {

constexpr size_t kMaxLoginName = 256;

// The session running a handler on this thread, for lumo_session.
thread_local RPCConn* t_calling = nullptr;

// The login address is kept in host order, as the account masks are.
std::string host_text(uint32_t host_order) { return platform::dotted(htonl(host_order)); }

}  // namespace

// The deadline starts here and not in run(), so a delay before the session's first receive counts
// against the login. steady_clock keeps it unaffected by changes of the wall clock. Without a
// server the default time-out applies and no pending login is counted.
RPCConn::RPCConn(int fd, const sockaddr_in& peer, RPCServer* server)
    : NameHolder("RPCConn"),
      conn_(fd),
      peer_(peer),
      server_(server),
      login_deadline_(std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(server ? server->login_timeout_ms() : RPCServer::kLoginTimeoutMs)),
      login_counted_(server != nullptr) {}

// Settling here covers a session that ended before its login was over, so the server's count of
// pending logins is still given back. It comes first because it may use the descriptor that
// close_socket() gives up.
RPCConn::~RPCConn() {
  settle_login();
  close_socket();
}

void RPCConn::settle_login() {
  // A login settles once, though the handlers and the destructor both call this; a second pass
  // would lower the server's count twice.
  if (login_over_) return;
  login_over_ = true;
  if (login_counted_) RPCServer::login_settled();
  // From here the session waits as long as its calls need.
  if (conn_.fd() >= 0) (void)platform::set_recv_timeout(conn_.fd(), 0);
}

int RPCConn::login_time_left_ms() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(login_deadline_ -
                                                                          std::chrono::steady_clock::now());
  // The cast to milliseconds drops the fraction, so 400 microseconds left already give 0. A passed
  // deadline gives 0 too, never a negative number.
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// A true answer has side effects, a log line and a counted error, so callers leave after the first
// one instead of asking again. Once the login is settled the answer is false whatever the clock
// says.
bool RPCConn::login_timed_out() {
  if (login_over_ || login_time_left_ms() > 0) return false;
  log_message(this, 5, "No login from %s within %d s: connection closed", peer_text().c_str(),
              (server_ ? server_->login_timeout_ms() : RPCServer::kLoginTimeoutMs) / 1000);
  count_error();
  return true;
}

bool RPCConn::arm_login_deadline() {
  if (login_over_) return true;
  // Zero must not reach set_recv_timeout(), where it means no time-out at all; settle_login() uses
  // it for just that. False therefore means either that the time is up or that the time-out could
  // not be set.
  const int left = login_time_left_ms();
  // A peer that sends half a header, or no TLS handshake, is cut off at the deadline too.
  return left > 0 && platform::set_recv_timeout(conn_.fd(), left) == 0;
}

void RPCConn::close_socket() {
  // TLS has to end while the connection still holds its descriptor; release_fd() then takes it
  // away, and exactly one of the two branches below deals with it.
  conn_.end_tls();
  const int fd = conn_.release_fd();
  if (fd < 0) return;
  if (server_)
    RPCServer::session_socket_closing(fd);
  else
    ::close(fd);
}

bool RPCConn::make_challenge() {
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  put32(challenge_.data(), now);
  // RAND_bytes returns 1 for success and 0 or -1 for failure, so the result is compared with 1 and
  // not tested for truth.
  return RAND_bytes(challenge_.data() + 4, static_cast<int>(challenge_.size() - 4)) == 1;
}

void RPCConn::count_error() {
  if (server_) server_->count_error();
}

std::string RPCConn::peer_text() const {
  return format_string("<%s:%d>", host_text(ntohl(peer_.sin_addr.s_addr)).c_str(), ntohs(peer_.sin_port));
}

void RPCConn::find_user(const std::string& login, user_info* out) {
  LockGuard guard(kLockCache);
  DBACache* cache = DBACache::instance();
  // Set before both lookups, so a login missing from the index and an index entry whose user is
  // gone both read as "none". The record is copied under the lock, which lets the caller use it
  // after the cache has changed.
  out->id = 0;
  auto at = cache->user_logins.find(login);
  if (at == cache->user_logins.end()) return;
  auto it = cache->users.find(at->second);
  if (it != cache->users.end()) out->assign(it->second);
}

void RPCConn::find_system_user(const std::string& login, system_account_info* out) {
  LockGuard guard(kLockCache);
  // Accounts are keyed by id, so a login is found by walking them all until one matches; the
  // comparison is exact.
  for (const auto& [id, account] : DBACache::instance()->system_accounts) {
    if (account.login == login) {
      *out = account;
      return;
    }
  }
  out->id = 0;
}

int RPCConn::run() {
  if (conn_.fd() < 0) {
    log_message(this, 3, "Invalid socket value!");
    return EINVAL;
  }
  fman_ = server_ ? server_->fman() : RPCFMan::instance();
  if (server_) {
    store_ = server_->session_store();
  } else {
    // This store dies with the connection, so without a server no later connection can resume what
    // is stored in it.
    own_store_ = std::make_unique<RPCSessionStore>();
    store_ = own_store_.get();
  }

  const uint32_t peer_host = ntohl(peer_.sin_addr.s_addr);
  log_message(this, 6, "Connection from: %s:%d", host_text(peer_host).c_str(), ntohs(peer_.sin_port));
  // A failed greeting only sets close_: the loop is then skipped, but the common ending below
  // still closes the socket.
  if (!conn_.send_hello(challenge_)) {
    log_message(this, 4, "wsagetlasterror: %d", conn_.last_errno());
    log_message(this, 4, "Session closed");
    count_error();
    close_ = true;
  }

  while (!close_) {
    // Armed again before each packet, because the limit is for the whole login and not for one
    // receive. With a limit of 10000 ms and a packet handled by 4000 ms, the next receive gets
    // 6000 ms.
    if (!arm_login_deadline()) {
      (void)login_timed_out();
      break;
    }
    int r;
    // A receive that times out a little before the deadline is simply tried again. After the login
    // login_timed_out() is false, so a time-out there never ends the session.
    do {
      r = conn_.recv_packet();
    } while (r == ETIMEDOUT && !login_timed_out());
    if (r == ETIMEDOUT) break;  // the login's deadline, logged
    if (r != 0) {
      // Other receive errors that arrive once the deadline has passed are reported as a late
      // login, not as a broken connection.
      if (login_timed_out()) break;
      log_message(this, 4, "wsagetlasterror: %d", conn_.last_errno());
      log_message(this, 4, "Session closed");
      count_error();
      break;
    }
    LumoPacket& in = conn_.in_packet();
    // Checked before the code is looked at, since a packet of another version may not mean the
    // same; the session ends without a reply.
    if (in.version() != kVersion) {
      log_message(this, 3, "Incompatible protocol version: 0x%02x (expected 0x%02x)", in.version(), kVersion);
      break;
    }
    // Packets that do not fit the state are dropped without an answer and the loop goes on: a
    // second login after a granted one, or a call or terminate before the grant.
    switch (in.code()) {
      case kLogin:
        if (!logged_in_) handle_login();
        break;
      case kCall:
        if (granted_) handle_call();
        break;
      case kTerminate:
        if (granted_) handle_terminate();
        break;
      case kAccessGranted:
      case kAccessRejected:
        break;
      case kSessionData:
        log_message(this, 4, "Session Data packet: Internal Error!");
        break;
      default:
        log_message(this, 7, "Unknown packet code: 0x%04x", in.code());
        break;
    }
    // A write that failed or ran out of time left the stream cut mid-packet: nothing more
    // can be said on it.
    if (!close_ && (conn_.flags() & kFlagSocketError)) {
      log_message(this, 4, "A send failed: %d", conn_.last_errno());
      count_error();
      close_ = true;
    }
  }

  // Reached also when the connection broke, which is how a cut-off peer gets a session to resume.
  // kDone means handle_terminate() has already tried to store it, kNever that it must not be kept.
  if (granted_ && store_decision_ == Store::kAtEnd) {
    if (store_->store(challenge_, login_address_, uid_) == 0)
      log_message(this, 7, "Session stored for UID %d from <%s>", uid_, host_text(login_address_).c_str());
  }
  close_socket();
  log_message(this, 7, "Session closed...");
  return 0;
}

// The order of the steps matters: identity and permitted set are complete before the grant is
// sent, the grant itself goes out in clear, and the TLS handshake starts only after it.
void RPCConn::handle_login() {
  const LumoPacket& in = conn_.in_packet();
  int32_t mode = 0;
  if (in.attr_int(kAttrSslMode, &mode) != 0) mode = 0;
  ssl_mode_ = mode;
  const std::string rejection = peer_text();

  user_info user;
  system_account_info account;
  uint32_t address = 0;
  int role = 0;
  bool ok = verify_login(in, peer_, &user, &account, &address, &role);
  login_address_ = address;
  if (ok && user.id == 0 && in.attr(kAttrChallenge)) {
    // A stored session carries another identity's rights, and its key went out in clear:
    // only a front end the operator named may take one over. The key stays for that one.
    if (!server_ || !server_->trusted_resumer(account.login)) {
      log_message(this, 5, "Session resumption refused to <%s@%s>: not in lumo_resume_logins",
                  account.login.c_str(), host_text(login_address_).c_str());
      ok = false;
    } else {
      ok = restore_session(in, &user, &account, &role);
    }
  }

  LumoPacket reply;
  if (!ok) {
    count_error();
    log_message(this, 6, "Access rejected to %s", rejection.c_str());
    reply.set_code(kAccessRejected);
    // The peer gets this one status whatever the reason was; the reason itself is only in the log.
    reply.set_attr_int(kAttrStatus, kStatusRejected);
    (void)conn_.send_packet(reply);
    close_ = true;
    settle_login();
    return;
  }

  // A user record wins when verify_login() filled both, which happens when a user and a system
  // account share a login. After a resumption just one of the two ids is nonzero.
  uid_ = user.id != 0 ? user.id : account.id;
  login_ = user.id != 0 ? user.login : account.login;
  role_ = role;
  const std::string who = format_string(ssl_mode_ ? "[SSL]<%s@%s>" : "<%s@%s>", login_.c_str(),
                                        host_text(login_address_).c_str());
  (void)append(who);
  reply.set_code(kAccessGranted);
  reply.set_attr_int(kAttrLoginType, role_);
  reply.set_attr_int(kAttrSslMode, ssl_mode_);
  // Only negative uids are held to a permitted set. All codes known now start as refused and the
  // database then works on that set, so without a DBA nothing is allowed. The set is read once per
  // login: a later change of rights shows at the next one.
  if (uid_ < 0) {
    fman_->fill_permitted(permitted_);
    // A member of group 1 gets every function of the set.
    if (DBA* d = server_ ? server_->dba() : OBX::ModMap::instance()->dba()) d->get_fids4user(uid_, &permitted_);
  }
  logged_in_ = true;
  granted_ = true;
  // From here on any ending keeps the session, unless a failed handshake or a terminate packet
  // changes this.
  store_decision_ = Store::kAtEnd;
  log_message(this, 6, "Access granted to %s (UID: %d)", who.c_str(), uid_);
  (void)conn_.send_packet(reply);
  // Plain from here on: a call's packets may come in one receive.
  if (ssl_mode_ == 0) (void)conn_.set_read_ahead(true);

  if (ssl_mode_ != 0) {
    const char* kind = ssl_mode_ == kSslMode1 ? "TLSv1" : ssl_mode_ == kSslMode2 ? "SSLv3" : "UNKNOWN";
    log_message(this, 7, "SSL type requested: %s(%d)", kind, ssl_mode_);
    if (conn_.ssl_accept(ssl_mode_) != 0) {
      ERR_print_errors_fp(stderr);
      log_message(this, 3, "SSL connection failed...");
      // Its key went out before the handshake and nothing was served: nothing to resume.
      store_decision_ = Store::kNever;
      close_ = true;
      if (login_timed_out()) return;
    }
  }
  // Settled only after the handshake, so that the handshake too runs under the login's receive
  // time-out.
  settle_login();
}

// A login of type kLoginSystemUser is checked against the system accounts alone. Other types try
// the users first and fall back to an account only when no user has that name; a user with a wrong
// digest is refused without trying the account. A user gets the role it asked for, an account gets
// 1. After a refusal the records may still be filled, so callers go by the result.
bool RPCConn::verify_login(const LumoPacket& packet, const sockaddr_in& peer, user_info* user,
                           system_account_info* account, uint32_t* login_address, int* role) {
  user->id = 0;
  account->id = 0;
  char buffer[kMaxLoginName];
  size_t size = sizeof buffer;
  int r = packet.attr_data(kAttrLoginName, buffer, &size);
  // An empty name would match the first user without a login: as good as none.
  if (r == 0 && size == 0) r = ENOENT;
  if (r != 0) {
    log_message(this, 5, "Bad User-Name found in packet: %d", r);
    return false;
  }
  // The size comes from the packet and the buffer need not end in a zero, so the string is built
  // from both.
  std::string name(buffer, size);
  to_lower(name.data(), name.size());

  int32_t type = 0;
  if (packet.attr_int(kAttrLoginType, &type) != 0) type = 0;
  const uint32_t peer_host = ntohl(peer.sin_addr.s_addr);
  const std::string text = format_string("<%s@%s>", name.c_str(), host_text(peer_host).c_str());
  if (type == kLoginSystemUser) log_message(this, 5, "Service %s is connecting", text.c_str());
  if (type == kLoginCardUser) log_message(this, 6, "Card user %s is connecting", text.c_str());

  // A nonzero client address in the packet replaces the peer's as login address, which ends up in
  // the logs and the stored session. The mask test below uses the socket's peer address instead.
  int32_t client = 0;
  *login_address = packet.attr_int(kAttrClientAddr, &client) == 0 && client != 0 ? static_cast<uint32_t>(client)
                                                                                 : peer_host;

  find_system_user(name, account);
  if (type != kLoginSystemUser) {
    find_user(name, user);
    if (user->id != 0) {
      if (user->password.empty()) return refuse_empty_password(text);
      // Against this connection's own challenge: attribute 8 says nothing we could trust.
      if (check_login_digest(packet, user->password, challenge_)) {
        *role = type;
        return true;
      }
      log_message(this, 6, "Packet sign is invalid. Access violation from %s", text.c_str());
      return false;
    }
    if (account->id == 0) {
      log_message(this, 5, "Bad username: %s from %s.", name.c_str(), text.c_str());
      return false;
    }
  } else if (account->id == 0) {
    log_message(this, 3, "Bad Service username: %s from %s.", name.c_str(), text.c_str());
    return false;
  }

  if (account->password.empty()) return refuse_empty_password(text);
  if (!check_login_digest(packet, account->password, challenge_)) {
    log_message(this, 6, "Packet sign is invalid. Access violation from %s", text.c_str());
    return false;
  }
  // Only the bits set in the mask must agree. With ip 0x0A010203 and mask 0xFFFFFF00, peer
  // 0x0A010299 gives 0x0A010200 on both sides and passes, while 0x0A010303 gives 0x0A010300 and is
  // refused. A mask of 0 lets every address pass.
  const uint32_t mask = static_cast<uint32_t>(account->mask);
  if ((peer_host & mask) != (static_cast<uint32_t>(account->ip) & mask)) {
    log_message(this, 6, "IP verification fails. Access violation from %s", text.c_str());
    return false;
  }
  *role = 1;
  return true;
}

bool RPCConn::refuse_empty_password(const std::string& who) {
  // The digest of an empty password is anybody's to make.
  log_message(this, 5, "No password set for %s: access refused", who.c_str());
  return false;
}

bool RPCConn::restore_session(const LumoPacket& packet, user_info* user, system_account_info* account, int* role) {
  RPCSessionStore::Key key{};
  size_t size = key.size();
  // The size must match exactly: a shorter value would leave the rest of the key zero and look up
  // something the peer never sent.
  if (packet.attr_data(kAttrChallenge, key.data(), &size) != 0 || size != key.size()) {
    log_message(this, 4, "Unable to get Session Key");
    return false;
  }
  const std::string address = host_text(login_address_);
  uint32_t stored_address = 0;
  int uid = 0;
  if (store_->restore(key, &stored_address, &uid) != 0) {
    log_message(this, 4, "Unable to restore Session Key for IP <%s>", address.c_str());
    return false;
  }
  if (stored_address != login_address_) {
    log_message(this, 4, "Access violation(?) from <%s>", address.c_str());
    return false;
  }
  user_info u;
  system_account_info a;
  {
    // The store gives back just an address and a uid; the record is taken from the cache as it is
    // now. The lock covers the copying alone and is gone before the logging.
    LockGuard guard(kLockCache);
    DBACache* cache = DBACache::instance();
    auto ui = cache->users.find(uid);
    if (ui != cache->users.end()) {
      u.assign(ui->second);
    } else {
      u.id = 0;
      auto ai = cache->system_accounts.find(uid);
      if (ai != cache->system_accounts.end()) a = ai->second;
    }
  }
  if (u.id != 0) {
    *role = 0;
    log_message(this, 7, "Session restored for <%s@%s>", u.login.c_str(), address.c_str());
    *user = std::move(u);
    account->id = 0;
  } else if (a.id != 0) {
    *role = 1;
    log_message(this, 7, "Session restored for <%s@%s>", a.login.c_str(), address.c_str());
    user->id = 0;
    *account = std::move(a);
  } else {
    log_message(this, 5, "Not in database: <%d>.", uid);
    return false;
  }
  // Taken over last, so a refused resumption leaves the challenge as it was. When this session
  // ends it is stored under the same key again, and the peer can resume with the key it already
  // has.
  set_key(key);
  return true;
}

void RPCConn::handle_call() {
  int32_t code = 0;
  // A call packet without a function code is ignored, with no reply and no counted error.
  if (conn_.in_packet().attr_int(kAttrFunction, &code) != 0) return;

  LumoPacket reply;
  reply.set_code(kSessionData);
  // Users call negative codes, system accounts positive ones.
  RPCFunc* func = (code < 0) == (uid_ < 0) ? nullptr : fman_->lookup(code);
  // Null stands for a wrong sign, an unknown code or an inactive function. Uid 5 with code 7 is
  // refused because both are non-negative, uid 5 with code -7 is looked up, and so is uid -3 with
  // code 7. Zero counts as non-negative.
  if (!func) {
    count_error();
    log_message(this, 6, "Request for illegal function: 0x%04x", code);
    reply.set_attr_int(kAttrStatus, kStatusIllegalFunction);
    (void)conn_.send_packet(reply);
    return;
  }
  if (uid_ <= 0) {
    auto it = permitted_.find(code);
    // A code missing from the set is refused like one marked false; this is the case of a function
    // registered after the login.
    if (it == permitted_.end() || !it->second) {
      count_error();
      log_message(this, 6, "Request for function <0x%04x> not permitted", code);
      reply.set_attr_int(kAttrStatus, kStatusNotPermitted);
      (void)conn_.send_packet(reply);
      // lookup() raised the count, so each path from there on has to release the function once.
      func->release();
      return;
    }
  }
  log_message(this, 7, "Call: 0x%04x", code);
  // This acceptance goes out before the handler runs, so it precedes whatever the handler sends on
  // the same connection.
  reply.set_attr_int(kAttrFunction, code);
  (void)conn_.send_packet(reply);
  const bool ok = call_handler(code, func);
  func->release();
  if (!ok) {
    // A handler that threw left the stream in an unknown state: end as for a break.
    close_ = true;
    return;
  }
  (void)conn_.send_end_of_call();
  log_message(this, 7, "Call finished...");
  conn_.reset();
}

// Matches by address, so a handler gets its session only for the connection being served on its
// own thread; any other connection or thread yields null.
RPCConn* lumo_session(const LumoConn& conn) { return t_calling && &t_calling->conn() == &conn ? t_calling : nullptr; }

bool RPCConn::call_handler(int code, RPCFunc* func) {
  // Puts the former value back on each way out, exceptions included, so a nested call returns the
  // thread to the outer session and not to null.
  struct Calling {
    RPCConn* const outer;
    ~Calling() { t_calling = outer; }
  } calling{t_calling};
  t_calling = this;
  try {
    func->call(conn_);
    return true;
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a cancelled thread with this exception and aborts the process if it is
    // swallowed, so it must pass on, and its clause must stand before the catch-all.
    throw;
  } catch (int e) {
    log_message(this, 3, "Function 0x%04x failed: error %d", code, e);
  } catch (const std::exception& e) {
    log_message(this, 3, "Function 0x%04x failed: %s", code, e.what());
  } catch (...) {
    log_message(this, 3, "Function 0x%04x failed: unknown exception", code);
  }
  count_error();
  return false;
}

void RPCConn::handle_terminate() {
  log_message(this, 6, "Connection terminated by peer");
  int32_t status = 0;
  // Without a status the decision stays kAtEnd and run() stores the session after the loop.
  if (conn_.in_packet().attr_int(kAttrStatus, &status) == 0) {
    if (status == kStatusNoKeep) {
      store_decision_ = Store::kNever;
    } else {
      if (store_->store(challenge_, login_address_, uid_) == 0)
        log_message(this, 7, "Session stored for UID %d and IP %x", uid_, login_address_);
      // Set even when storing failed, so run() does not try a second time.
      store_decision_ = Store::kDone;
    }
  }
  close_ = true;
}
