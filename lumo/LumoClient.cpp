#include "lumo/LumoClient.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/Socket.h"

using namespace lumo;

int resolve_host(const std::string& name, int port, sockaddr_in* out) {
  if (name.empty()) return ENOENT;
  if (port < 0 || port > 65535) return EINVAL;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return EINVAL;
  sockaddr_in addr;
  std::memcpy(&addr, list->ai_addr, sizeof addr);
  freeaddrinfo(list);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  *out = addr;
  return 0;
}

LumoClient::LumoClient(const std::string& host, int port) { (void)set_address(host, port); }

LumoClient::~LumoClient() {
  close_session();
  OPENSSL_cleanse(password_.data(), password_.size());
}

int LumoClient::set_address(const std::string& host, int port) {
  sockaddr_in addr;
  const int rc = resolve_host(host, port, &addr);
  if (rc != 0) return rc;
  addr_ = addr;
  have_addr_ = true;
  host_ = host;
  return 0;
}

void LumoClient::copy_settings_from(const LumoClient& other) {
  if (&other == this) return;  // set_login would wipe the password it reads
  addr_ = other.addr_;
  have_addr_ = other.have_addr_;
  host_ = other.host_;
  set_login(other.login_, other.password_);
  login_type_ = other.login_type_;
  ssl_mode_ = other.ssl_mode_;
  set_time_limits(other.connect_ms_, other.conn_.reply_timeout());
}

void LumoClient::set_time_limits(int connect_ms, int reply_ms) {
  connect_ms_ = connect_ms > 0 ? connect_ms : 0;
  const std::lock_guard lock(fd_mu_);
  conn_.set_reply_timeout(reply_ms);
}

void LumoClient::set_login(std::string_view name, std::string_view password) {
  login_ = name;
  OPENSSL_cleanse(password_.data(), password_.size());
  password_ = password;
}

int LumoClient::connect() {
  if (connected()) return 0;
  if (!have_addr_) return EINVAL;
  platform::UniqueFd fd;
  if (platform::tcp_connect(addr_, connect_ms_, &fd) != 0) return EINVAL;
  // Each call is a small request answered at once: Nagle would hold it back a round trip.
  const int one = 1;
  (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::lock_guard lock(fd_mu_);
  conn_.set_fd(fd.release());
  return 0;
}

void LumoClient::disconnect() {
  const std::lock_guard lock(fd_mu_);
  conn_.close();
}

void LumoClient::interrupt() {
  const std::lock_guard lock(fd_mu_);
  if (conn_.fd() >= 0) (void)::shutdown(conn_.fd(), SHUT_RDWR);
}

int LumoClient::fail(int code) {
  disconnect();
  return code;
}

int LumoClient::open_session(uint32_t client_addr) {
  if (connect() != 0) return EINVAL;
  conn_.reset();
  (void)conn_.recv_loop();
  LumoPacket& in = conn_.in_packet();
  if (conn_.broken() || in.code() != kSessionInit || in.version() != kVersion) return fail(EBADMSG);
  const LumoAttr* challenge = in.attr(kAttrChallenge);
  if (!challenge || challenge->data.size() != kChallengeSize) return fail(EBADMSG);
  std::memcpy(challenge_.data(), challenge->data.data(), kChallengeSize);
  // A server may name the challenge it expects the digest over; the core does not.
  LumoChallenge used = challenge_;
  const LumoAttr* named = in.attr(kAttrChallengeUsed);
  if (named && named->data.size() == kChallengeSize) std::memcpy(used.data(), named->data.data(), kChallengeSize);

  LumoPacket login;
  login.set_code(kLogin);
  try {
    login.set_attr(kAttrLoginName, login_.data(), login_.size());
    put_digest(login, used, password_);
    if (login_type_ != 0) login.set_attr_int(kAttrLoginType, login_type_);
    login.set_attr_int(kAttrSslMode, ssl_mode_);
    if (client_addr != 0) login.set_attr_int(kAttrClientAddr, static_cast<int32_t>(client_addr));
  } catch (int) {
    return fail(EINVAL);  // a login name too long for an attribute
  }
  if (conn_.send_packet(login) != 0 || conn_.broken()) return fail(EINVAL);

  (void)conn_.recv_loop();
  if (conn_.broken()) return fail(EBADMSG);
  if (in.code() == kAccessRejected) return fail(EACCES);
  if (in.code() != kAccessGranted || in.version() != kVersion) return fail(EBADMSG);
  int32_t mode = kSslNone;
  const int rc = in.attr_int(kAttrSslMode, &mode);
  in.clear();
  if (rc == ENOENT || (rc == 0 && mode == kSslNone)) {
    // Plain for good: the results and the end of a call may come in one receive.
    (void)conn_.set_read_ahead(true);
    return 0;
  }
  if (rc != 0 || (mode != kSslMode1 && mode != kSslMode2)) return fail(EBADMSG);
  // The certificate must name the host as the owner gave it (a name or an address).
  const int tls = conn_.ssl_connect(mode, host_);
  return tls == 0 ? 0 : fail(tls);
}

int LumoClient::call(int32_t code) {
  if (!connected()) return EINVAL;
  LumoPacket p;
  p.set_code(kCall);
  p.set_attr_int(kAttrFunction, code);
  if (conn_.send_packet(p) != 0 || conn_.broken()) return fail(EPIPE);
  (void)conn_.recv_loop();
  LumoPacket& in = conn_.in_packet();
  // A connection that broke on the answer is gone, not a refusal: the owner must reconnect.
  if (conn_.broken()) return fail(EPIPE);
  int32_t accepted = 0;
  const bool ok = in.code() == kSessionData && in.attr_int(kAttrFunction, &accepted) == 0 && accepted == code;
  in.clear();
  return ok ? 0 : EACCES;
}

int LumoClient::wait_end_of_call() {
  LumoPacket& in = conn_.in_packet();
  // The last packet of results may carry the status itself.
  int rc = 0;
  while (!(in.code() == kSessionData && in.attr(kAttrStatus))) {
    rc = conn_.recv_data_packet();
    if (rc != 0) break;
  }
  conn_.reset();
  return rc == 0 ? 0 : EBADMSG;
}

int LumoClient::close_session() {
  if (!connected()) return EINVAL;
  (void)conn_.send_terminate();
  disconnect();
  return 0;
}
