#include "lumo/LumoConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/SmtpMailer.h"
#include "lumo/LumoSsl.h"
#include "platform/Socket.h"

using namespace lumo;

LumoConn::LumoConn() : buffer_(new uint8_t[kBufferSize]) {}

LumoConn::LumoConn(int fd) : fd_(fd), buffer_(new uint8_t[kBufferSize]), server_form_(true) {}

LumoConn::~LumoConn() { close(); }

void LumoConn::drop_ssl() {
  // A close_notify lets the peer tell our close from a cut connection; never on a broken
  // one, where the write could only fail.
  if (ssl_ && !broken() && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  ssl_mode_ = kSslNone;
}

void LumoConn::close() {
  drop_ssl();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ahead_.reset();
  ahead_pos_ = ahead_end_ = 0;
}

int LumoConn::set_read_ahead(bool on) {
  if (!on) {
    // What was read ahead would be lost.
    if (ahead_pos_ != ahead_end_) return EINVAL;
    ahead_.reset();
    ahead_pos_ = ahead_end_ = 0;
    return 0;
  }
  if (ssl_) return EINVAL;
  if (!ahead_) ahead_.reset(new uint8_t[kReadAhead]);
  return 0;
}

void LumoConn::set_fd(int fd) {
  close();
  fd_ = fd;
  flags_ = 0;
  last_errno_ = 0;
  reset();
  if (fd_ >= 0 && reply_timeout_ms_ > 0) (void)platform::set_io_timeout(fd_, reply_timeout_ms_);
}

void LumoConn::set_reply_timeout(int timeout_ms) {
  reply_timeout_ms_ = timeout_ms > 0 ? timeout_ms : 0;
  // The socket's own time-outs end a read stalled inside a packet or a TLS handshake.
  if (fd_ >= 0) (void)platform::set_io_timeout(fd_, reply_timeout_ms_);
}

void LumoConn::reset() {
  in_.clear();
  out_.clear();
  pending_out_ = false;
}

size_t LumoConn::read_plain(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (ahead_pos_ == ahead_end_) {
      // A long read goes straight to the caller, without a copy.
      if (n - got >= kReadAhead) return got + recv_all(fd_, out + got, n - got, 0);
      ahead_pos_ = ahead_end_ = 0;
      ssize_t r;
      do {
        r = ::recv(fd_, ahead_.get(), kReadAhead, 0);
      } while (r < 0 && errno == EINTR);
      if (r <= 0) break;
      ahead_end_ = static_cast<size_t>(r);
    }
    const size_t take = std::min(n - got, ahead_end_ - ahead_pos_);
    std::memcpy(out + got, ahead_.get() + ahead_pos_, take);
    ahead_pos_ += take;
    got += take;
  }
  return got;
}

size_t LumoConn::read(void* buffer, size_t n) {
  if (!ssl_) {
    if (fd_ < 0) return 0;
    return ahead_ ? read_plain(static_cast<uint8_t*>(buffer), n) : recv_all(fd_, buffer, n, 0);
  }
  // A record may hold less than n bytes: keep reading until n or a failure.
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < n) {
    const int want = static_cast<int>(std::min<size_t>(n - got, 1 << 30));
    const int r = SSL_read(ssl_, p + got, want);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

size_t LumoConn::write(const void* buffer, size_t n) {
  size_t done = 0;
  if (!ssl_) {
    if (fd_ >= 0 && platform::send_all(fd_, buffer, n) == 0) done = n;
  } else {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (done < n) {
      const int r = SSL_write(ssl_, p + done, static_cast<int>(std::min<size_t>(n - done, 1 << 30)));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      // Retry an interrupted write; EAGAIN is the socket's send time-out, which the plain
      // path gives up on too.
      const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_WRITE || again) break;
    }
  }
  if (done != n) {
    last_errno_ = errno;
    flags_ |= kFlagSocketError;
  }
  return done;
}

int LumoConn::wait_readable(int timeout_ms) {
  // Read-ahead may hold whole records not yet decrypted, which the socket no longer shows.
  if (ssl_ && SSL_has_pending(ssl_) == 1) return 0;
  if (ahead_pos_ != ahead_end_) return 0;
  if (fd_ < 0) return -EBADF;
  pollfd p = {fd_, POLLIN | POLLPRI, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? ETIMEDOUT : -errno;
  if (r == 0) return ETIMEDOUT;
  if (p.revents & (POLLIN | POLLPRI)) return 0;
  return -EINVAL;
}

int LumoConn::recv_packet() {
  // A peer's close sets no errno: its failure then reads 0, not what an earlier call left.
  errno = 0;
  // A short limit is not to be overrun by a whole second's wait.
  const int w = wait_readable(reply_timeout_ms_ > 0 ? std::min(reply_timeout_ms_, 1000) : 1000);
  if (w == ETIMEDOUT) return ETIMEDOUT;
  if (w < 0) {
    last_errno_ = errno;
    flags_ |= kFlagSocketError;
    return EINVAL;
  }
  // A failed receive must not leave the previous packet to be read again.
  in_.clear();
  const auto fail = [this] {
    last_errno_ = errno;
    if (ssl_) ERR_print_errors_fp(stderr);
    flags_ |= kFlagReadError;
    return EINVAL;
  };
  uint8_t* b = buffer_.get();
  if (read(b, kHeaderSize) != kHeaderSize) return fail();
  const size_t len = get16(b + 2);
  if (len < kHeaderSize) return fail();
  if (read(b + kHeaderSize, len - kHeaderSize) != len - kHeaderSize) return fail();
  if (in_.parse(b, len) != 0) return fail();
  return 0;
}

int LumoConn::recv_within_limit() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(reply_timeout_ms_);
  int rc;
  while ((rc = recv_packet()) == ETIMEDOUT) {
    if (reply_timeout_ms_ > 0 && Clock::now() >= deadline) {
      last_errno_ = ETIMEDOUT;
      flags_ |= kFlagSocketError;
      return ETIMEDOUT;
    }
  }
  return rc;
}

int LumoConn::recv_loop() {
  (void)recv_within_limit();
  return 0;
}

int LumoConn::recv_data_packet() {
  in_.clear();
  const int rc = recv_within_limit();
  if (rc != 0) return rc;
  return in_.code() == kSessionData ? 0 : EBADMSG;
}

int LumoConn::send_serialized(const LumoPacket& packet) {
  size_t len = 0;
  if (packet.serialize(buffer_.get(), kBufferSize, &len) != 0) return ENOMEM;
  return write(buffer_.get(), len) == len ? 0 : EPIPE;
}

int LumoConn::send_packet(const LumoPacket& packet) { return send_serialized(packet); }

bool LumoConn::send_hello(std::span<const uint8_t, kChallengeSize> challenge) {
  LumoPacket p;
  p.set_code(kSessionInit);
  p.set_attr(kAttrChallenge, challenge.data(), challenge.size());
  return send_serialized(p) == 0;
}

bool LumoConn::send_end_of_call() {
  LumoPacket p;
  p.set_code(kSessionData);
  p.set_attr_int(kAttrStatus, kStatusEndOfCall);
  return send_serialized(p) == 0;
}

bool LumoConn::send_terminate() {
  LumoPacket p;
  p.set_code(kTerminate);
  p.set_attr_int(kAttrStatus, kStatusNoKeep);
  return send_serialized(p) == 0;
}

void LumoConn::begin_out() {
  if (pending_out_) return;
  out_.clear();
  out_.set_code(kSessionData);
  out_length_ = kHeaderSize;
  pending_out_ = true;
}

void LumoConn::put_item(const void* data, size_t size) {
  if (size > kMaxItem) throw int{EINVAL};
  // A receiver parses at most kMaxAttrBytes of attributes: send what is there first.
  if (pending_out_ && out_length_ + kAttrHeaderSize + size > kMaxPacket) flush();
  begin_out();
  out_.push_data(data, size);
  out_length_ += kAttrHeaderSize + size;
}

void LumoConn::put_int(int32_t value) {
  uint8_t b[4];
  put32(b, static_cast<uint32_t>(value));
  put_item(b, sizeof b);
}

void LumoConn::put_int64(int64_t value) {
  uint8_t b[8];
  put64(b, static_cast<uint64_t>(value));
  put_item(b, sizeof b);
}

void LumoConn::put_double(double value) { put_int64(std::bit_cast<int64_t>(value)); }

void LumoConn::put_byte(uint8_t value) { put_item(&value, 1); }

void LumoConn::put_string(std::string_view text) { put_item(text.data(), text.size()); }

int LumoConn::try_put_string(std::string_view text) {
  try {
    put_string(text);
  } catch (int e) {
    return e;
  }
  return 0;
}

int LumoConn::flush() {
  if (!pending_out_) return 0;
  pending_out_ = false;
  const int rc = send_serialized(out_);
  out_.clear();
  if (rc == EPIPE) throw int{EPIPE};
  return rc;
}

// The item at the cursor, receiving the next data packet first when all have been read.
// The cursor moves only once the caller has taken the item.
const LumoAttr* LumoConn::next_item(int* error) {
  *error = 0;
  if (!in_.items_left()) {
    *error = recv_data_packet();
    if (*error) return nullptr;
  }
  const LumoAttr* a = in_.peek_item();
  if (!a) *error = ENOENT;
  return a;
}

int32_t LumoConn::get_int() {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) throw int{rc};
  if (a->data.size() != 4) throw int{EINVAL};
  const auto v = static_cast<int32_t>(get32(a->data.data()));
  in_.next_item();
  return v;
}

int LumoConn::get_int64(int64_t* value) {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) return rc;
  if (a->data.size() != 8) return EINVAL;
  *value = static_cast<int64_t>(get64(a->data.data()));
  in_.next_item();
  return 0;
}

int LumoConn::get_double(double* value) {
  int64_t bits = 0;
  const int rc = get_int64(&bits);
  if (rc == 0) *value = std::bit_cast<double>(bits);
  return rc;
}

int LumoConn::get_byte(uint8_t* value) {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) return rc;
  if (a->data.size() != 1) return EINVAL;
  *value = a->data[0];
  in_.next_item();
  return 0;
}

std::string LumoConn::get_string() {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) throw int{rc};
  std::string text(a->data.begin(), a->data.end());
  in_.next_item();
  return text;
}

int LumoConn::get_vector(std::vector<uint8_t>* bytes) {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) return rc;
  *bytes = a->data;
  in_.next_item();
  return 0;
}

int LumoConn::get_blob(std::unique_ptr<uint8_t[]>* bytes, size_t* size) {
  int rc = 0;
  const LumoAttr* a = next_item(&rc);
  if (!a) return rc;
  bytes->reset(new uint8_t[a->data.size() ? a->data.size() : 1]);
  if (!a->data.empty()) std::memcpy(bytes->get(), a->data.data(), a->data.size());
  *size = a->data.size();
  in_.next_item();
  return 0;
}

namespace {

// The certificate must name host: an IP address literal as an IP SAN, else a DNS name.
bool expect_peer(SSL* ssl, const std::string& host) {
  in6_addr any;
  const bool is_ip = inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
  if (is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

std::string peer_ip(int fd) {
  sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = ss.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
  if (!inet_ntop(ss.ss_family, addr, text, sizeof text)) return {};
  return text;
}

}  // namespace

int LumoConn::ssl_attach(int mode) {
  if (mode != kSslMode1 && mode != kSslMode2) return EINVAL;
  // Bytes read ahead in plain would be the handshake's, out of its reach.
  if (ssl_ || fd_ < 0 || ahead_) return EINVAL;
  SSL_CTX* ctx = server_form_ ? lumo_ssl_server_context() : lumo_ssl_client_context();
  if (!ctx && !server_form_ && lumo_ssl_init_client("") == 0) ctx = lumo_ssl_client_context();
  if (!ctx) return EINVAL;
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return EINVAL;
  bool ok = SSL_set_fd(ssl, fd_) == 1;
  if (ok && !server_form_) {
    // Without a name from ssl_connect, the certificate must carry the address dialled.
    const std::string ip = peer_ip(fd_);
    ok = !ip.empty() && expect_peer(ssl, ip);
  }
  if (!ok) {
    SSL_free(ssl);
    return EINVAL;
  }
  // A record's header and body in one read, and records that came together in one: the
  // socket is never read past TLS, which ends only with the connection.
  SSL_set_read_ahead(ssl, 1);
  if (server_form_)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  ssl_ = ssl;
  ssl_mode_ = mode;
  return 0;
}

int LumoConn::ssl_accept(int mode) {
  if (ssl_attach(mode) != 0) return EINVAL;
  return SSL_accept(ssl_) == 1 ? 0 : EACCES;
}

int LumoConn::ssl_connect(int mode, const std::string& peer_name) {
  if (ssl_attach(mode) != 0) return EINVAL;
  if (!peer_name.empty()) {
    // Replace the address check that attach set up with the dialled name.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
    if (!expect_peer(ssl_, peer_name)) return EINVAL;
  }
  return SSL_connect(ssl_) == 1 ? 0 : EACCES;
}
