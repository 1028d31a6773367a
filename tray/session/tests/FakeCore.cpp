/*
 * Plays the core for session tests: one thread accepts a connection at a time, and serve takes it
 * through hello, login check, optional TLS and a loop of calls. The settings login, refuse,
 * version and handler choose the answers. Call codes are recorded under mu_ before they are
 * answered or refused, and calls() copies them out under the same lock. The destructor sets stop_
 * and joins, so it also waits for a connection still being served.
 */
#include "tray/session/tests/FakeCore.h"

#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lumo/LumoDigest.h"
#include "lumo/LumoSsl.h"
#include "lumo/packet/LumoWire.h"
#include "lumo/streams/SubscriberCalls.h"
#include "platform/Socket.h"

using namespace lumo;

namespace tray_test {

namespace {

// Fixed, since the digest check must use the same bytes that the hello sent.
const LumoChallenge kChallenge = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16};

// With attr 0 the packet carries no attribute and value is ignored.
void send_code(LumoConn& c, uint8_t code, int attr = 0, int32_t value = 0) {
  LumoPacket p;
  p.set_code(code);
  if (attr) p.set_attr_int(static_cast<uint8_t>(attr), value);
  (void)c.send_packet(p);
}

// Keeps the connection open without answering until the peer closes it or recv fails.
void drain(int fd) {
  char b[512];
  while (recv(fd, b, sizeof b, 0) > 0) {
  }
}

}  // namespace

int32_t read_arg(LumoConn& c) { return c.get_int(); }

void end_call(LumoConn& c) {
  (void)c.flush();
  (void)c.send_end_of_call();
}

// The thread starts last: a throw after that would destroy a joinable std::thread, which
// terminates the process.
FakeCore::FakeCore() {
  if (lumo_ssl_init_server(cert_file("server.pem"), cert_file("server.key")) != 0) throw std::runtime_error("certs");
  if (listener_.port() < 0) throw std::runtime_error("cannot listen");
  thread_ = std::thread([this] { run(); });
}

FakeCore::~FakeCore() {
  stop_ = true;
  thread_.join();
}

std::vector<int32_t> FakeCore::calls() {
  const std::lock_guard lock(mu_);
  return calls_;
}

void FakeCore::run() {
  while (!stop_) {
    // The 50 ms limit lets an idle loop notice stop_; a blocking accept would hold up the join.
    pollfd p = {listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A stalled test fails instead of hanging.
    (void)platform::set_io_timeout(fd, 10000);
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(fd);
  }
}

bool FakeCore::answer_default(LumoConn& c, int32_t code) {
  namespace sc = subscriber_calls;
  if (code == sc::kGetServerVersion) sc::write_version(c, version);
  if (code == sc::kSwitchInternet || code == sc::kSetSwitchOffOnExit || code == sc::kGetNewMessages)
    (void)read_arg(c);
  end_call(c);
  return true;
}

void FakeCore::serve(int fd) {
  if (login == Login::kSilent) {
    drain(fd);
    close(fd);
    return;
  }
  LumoConn c(fd);
  if (!c.send_hello(kChallenge)) return;
  (void)c.recv_loop();
  if (c.broken() || c.in_packet().code() != kLogin) return;
  if (login == Login::kReject || !check_login_digest(c.in_packet(), password, kChallenge)) {
    send_code(c, kAccessRejected, kAttrStatus, kStatusRejected);
    return;
  }
  if (login == Login::kPlainGrant) {
    send_code(c, kAccessGranted);
  } else if (login == Login::kOtherCa) {
    // TLS from a certificate of a CA the client does not trust.
    send_code(c, kAccessGranted, kAttrSslMode, kSslMode2);
    // The handshake uses a context of its own because ssl_accept takes only a mode, not a
    // certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_file("untrusted.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert_file("untrusted.key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.fd());
    (void)SSL_accept(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    drain(c.fd());
    return;
  } else {
    send_code(c, kAccessGranted, kAttrSslMode, kSslMode2);
    if (c.ssl_accept(kSslMode2) != 0) return;
  }
  for (;;) {
    c.reset();
    (void)c.recv_loop();
    if (c.broken() || c.in_packet().code() != kCall) return;
    int32_t code = 0;
    if (c.in_packet().attr_int(kAttrFunction, &code) != 0) return;
    {
      // The inner block releases the mutex before the handler runs, so a handler can call calls()
      // without deadlock.
      const std::lock_guard lock(mu_);
      calls_.push_back(code);
    }
    c.in_packet().clear();
    if (code == refuse) {
      send_code(c, kSessionData, kAttrStatus, kStatusIllegalFunction);
      // A refused call leaves the connection open for another one.
      continue;
    }
    send_code(c, kSessionData, kAttrFunction, code);
    try {
      // A handler returning false stops serving this client, which lets a test cut a reply short.
      if (!(handler ? handler(c, code) : answer_default(c, code))) return;
    } catch (int) {
      return;
    }
  }
}

}  // namespace tray_test
