/*
 * Drives RPCServer listeners from tests over TCP, with the peer's side spoken packet by packet.
 * SessionTest calls start_data, makes listeners, keeps them in servers_ and destroys them
 * last-made first; a Wire connects to one of them. On a Wire, greet comes before login because it
 * stores the challenge that the password digest normally covers; open does both, and call, echo
 * and results follow it. The helpers record a gtest failure or return a value instead of aborting,
 * so a test must check what they return.
 */
#include "core/rpc/tests/SessionTestSupport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "foundation/Logger.h"
#include "lumo/LumoSsl.h"
#include "lumo/packet/LumoWire.h"
#include "platform/Signals.h"
#include "platform/Socket.h"
#include "tests/support/FreePort.h"
#include "tests/support/WaitUntil.h"

namespace session_test {

using namespace lumo;

namespace {

// Takes dotted IPv4 only: inet_pton resolves no names, so "localhost" throws.
sockaddr_in address_of(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + host);
  return a;
}

// The session's SSL writes cannot pass MSG_NOSIGNAL, so the program ignores SIGPIPE as the
// core does; the clients trust the test CA.
class SessionEnvironment : public ::testing::Environment {
 public:
  // gtest runs this before the first test, since g_env's initialiser registers the object; gtest
  // also owns and deletes it.
  void SetUp() override {
    platform::ignore_sigpipe();
    ASSERT_EQ(0, lumo_ssl_init_client(cert_file("ca.pem")));
  }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

}  // namespace

int free_port(const std::string& host) {
  const int port = test_support::free_port(SOCK_STREAM, host.c_str());
  if (port < 0) throw std::runtime_error("bind " + host);
  return port;
}

int64_t errors_of(const StatObject& s) {
  const StatObject::Counters c = s.counters();
  return c.errors_total + c.errors_since;
}

// A failed connection does not throw: conn_ is never given a descriptor, and connected() tells the
// caller.
Wire::Wire(const std::string& host, int port) {
  platform::UniqueFd fd;
  if (platform::tcp_connect(address_of(host, port), 5000, &fd) != 0) {
    ADD_FAILURE() << "no connection to " << host << ":" << port;
    return;
  }
  (void)platform::set_io_timeout(fd.get(), 10000);
  // release() gives up ownership, so fd does not close the socket when the constructor returns.
  conn_.set_fd(fd.release());
}

bool Wire::greet() {
  LumoPacket p;
  if (!next(&p)) return false;
  const LumoAttr* c = p.attr(kAttrChallenge);
  // The size must be checked before the copy below, because std::copy writes into challenge_ with
  // no bound of its own.
  if (p.code() != kSessionInit || !c || c->data.size() != kChallengeSize) return false;
  std::copy(c->data.begin(), c->data.end(), challenge_.begin());
  return true;
}

int Wire::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(conn_.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

int Wire::send_bytes(const std::vector<uint8_t>& bytes) {
  return platform::send_all(conn_.fd(), bytes.data(), bytes.size());
}

int Wire::send_code(uint8_t code) {
  LumoPacket p;
  p.set_code(code);
  return send(p);
}

// Only ETIMEDOUT is retried; any other error returns false at once. The deadline is looked at
// after a receive has given up, so the wait can exceed timeout_ms by the length of one receive.
bool Wire::next(LumoPacket* out, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int rc = conn_.recv_packet();
    if (rc == 0) {
      *out = conn_.in_packet();
      conn_.in_packet().clear();
      return true;
    }
    if (rc != ETIMEDOUT || std::chrono::steady_clock::now() > deadline) return false;
  }
}

// Pending data means the server is not counted as closed. MSG_PEEK leaves that byte in the socket
// for a later read. A reset counts as a close just like an orderly end of stream.
bool Wire::closed_by_server(int timeout_ms) {
  if (conn_.fd() < 0) return false;
  pollfd p = {conn_.fd(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char byte;
  const ssize_t n = recv(conn_.fd(), &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool Wire::drained_to_close(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  while (conn_.fd() >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {conn_.fd(), POLLIN, 0};
    // Polling in slices of 100 ms brings the loop back to its deadline even when the server stays
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(conn_.fd(), buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

// Returns 0 both when the send fails and when no answer comes, and leaves *answer untouched in
// those cases.
int Wire::login(const Login& l, LumoPacket* answer) {
  LumoPacket p;
  p.set_code(kLogin);
  if (l.with_name) p.set_attr(kAttrLoginName, l.name.data(), l.name.size());
  if (l.with_digest) {
    const LumoChallenge& over = l.digest_over ? *l.digest_over : challenge_;
    LumoDigest d{};
    EXPECT_EQ(0, lumo_digest(over, l.password, &d));
    p.set_attr(kAttrDigest, d.data(), d.size());
    // Normally names the challenge the digest was really computed over; setting claimed makes the
    // two disagree on purpose.
    const LumoChallenge& claimed = l.claimed ? *l.claimed : over;
    p.set_attr(kAttrChallengeUsed, claimed.data(), claimed.size());
  }
  if (l.type != 0) p.set_attr_int(kAttrLoginType, l.type);
  if (l.ssl != 0) p.set_attr_int(kAttrSslMode, l.ssl);
  if (l.client_addr != 0) p.set_attr_int(kAttrClientAddr, static_cast<int32_t>(l.client_addr));
  if (!l.key.empty()) p.set_attr(kAttrChallenge, l.key.data(), l.key.size());
  if (send(p) != 0) return 0;
  LumoPacket in;
  if (!next(&in)) return 0;
  if (answer) *answer = in;
  return in.code();
}

int Wire::open(const Login& l) {
  if (!greet()) {
    ADD_FAILURE() << "no greeting";
    return -1;
  }
  LumoPacket a;
  if (login(l, &a) != kAccessGranted) {
    ADD_FAILURE() << l.name << ": not granted";
    return -1;
  }
  int32_t role = -1;
  EXPECT_EQ(0, a.attr_int(kAttrLoginType, &role));
  return role;
}

int Wire::call(int32_t code) {
  LumoPacket p;
  p.set_code(kCall);
  p.set_attr_int(kAttrFunction, code);
  if (send(p) != 0) return -1;
  LumoPacket in;
  if (!next(&in) || in.code() != kSessionData) return -1;
  int32_t v = 0;
  // Acceptance is the same code sent back in kAttrFunction; if it is absent or different, the
  // status decides.
  if (in.attr_int(kAttrFunction, &v) == 0 && v == code) return 0;
  return in.attr_int(kAttrStatus, &v) == 0 ? v : -1;
}

bool Wire::accept_call(int32_t code) {
  if (const int rc = call(code); rc != 0) {
    ADD_FAILURE() << "call 0x" << std::hex << code << " refused: " << std::dec << rc;
    return false;
  }
  return true;
}

// Expects exactly one data packet and then the end of call. A handler that sends two data packets
// fails here, as the second carries no kStatusEndOfCall.
bool Wire::finish_call(LumoPacket* out) {
  if (!next(out) || out->code() != kSessionData) {
    ADD_FAILURE() << "no results";
    return false;
  }
  LumoPacket end;
  int32_t status = 0;
  if (!next(&end) || end.attr_int(kAttrStatus, &status) != 0 || status != kStatusEndOfCall) {
    ADD_FAILURE() << "no end of call";
    return false;
  }
  return true;
}

// The short circuit matters: after a refusal there are no results, and finish_call would wait for
// them in vain.
bool Wire::results(int32_t code, LumoPacket* out) { return accept_call(code) && finish_call(out); }

bool Wire::echo(int32_t code, int32_t n, const std::string& text, int32_t* out_n, std::string* out_text) {
  if (!accept_call(code)) return false;
  conn_.put_int(n);
  conn_.put_string(text);
  conn_.flush();
  LumoPacket r;
  if (!finish_call(&r)) return false;
  char buffer[256];
  size_t size = sizeof buffer;
  // size goes in as the buffer's capacity and afterwards serves as the text's length, so no
  // terminating NUL is needed.
  if (r.next_int(out_n) != 0 || r.next_data(buffer, &size) != 0) {
    ADD_FAILURE() << "results not an int and a text";
    return false;
  }
  out_text->assign(buffer, size);
  return true;
}

void Wire::terminate(int status) {
  LumoPacket p;
  p.set_code(kTerminate);
  if (status >= 0) p.set_attr_int(kAttrStatus, status);
  (void)send(p);
}

void SessionTest::SetUp() { db_.load_sql_file(data_test::fixture_path("lumo.sql")); }

void SessionTest::TearDown() {
  // A failed case shows what the core said since the last mark.
  if (HasFailure()) std::fprintf(stderr, "--- log since the mark:\n%s--- end of log\n", log_.text().c_str());
  // The sharing listeners first, then the one that owns the store and the manager.
  while (!servers_.empty()) servers_.pop_back();
  DataTest::TearDown();
}

void SessionTest::start(const std::string& extra) {
  start_data("database_reconnect_count = 1\nlog_file_verificator = " + dir_.path + "/repair.sql\n" + extra);
  // The main stream takes a line when its level minus this one is at most 3, so 10 lets through
  // everything from 0 to 9.
  Logger::instance()->set_level(10);
}

RPCServer* SessionTest::listen(const std::string& host, RPCServer* shared, int port) {
  auto s = shared ? std::make_unique<RPCServer>(shared) : std::make_unique<RPCServer>();
  EXPECT_EQ(0, s->set_address(host, port < 0 ? free_port(host) : port));
  // Modules are loaded only while servers_ is empty, so a second listener made without shared gets
  // none from here.
  if (!shared && servers_.empty()) {
    EXPECT_EQ(0, s->load_module(LUMO_TESTMOD));
    EXPECT_EQ(0, s->load_module(LUMO_IDENTMOD));
  }
  EXPECT_EQ(0, s->start());
  // Taken before the move into servers_ empties s. The fixture keeps ownership, so the pointer is
  // valid until destroy or TearDown.
  RPCServer* raw = s.get();
  // The port is polled because start() may return before it is known, and wire() connects to it.
  EXPECT_TRUE(test_support::wait_until([raw] { return raw->bound_port() != 0; }, std::chrono::seconds(5)))
      << "listener on " << host << " not ready";
  servers_.push_back(std::move(s));
  return raw;
}

// A pointer not in servers_ is ignored. The loop must end after the erase, which invalidates the
// iterator.
void SessionTest::destroy(RPCServer* s) {
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (it->get() == s) {
      servers_.erase(it);
      return;
    }
  }
}

bool SessionTest::idle(const RPCServer* s, int timeout_ms) {
  return test_support::wait_until([s] { return s->live_sessions() == 0; }, std::chrono::milliseconds(timeout_ms));
}

std::string SessionTest::host_of(const RPCServer* s) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &s->address().sin_addr, text, sizeof text);
  return text;
}

}  // namespace session_test
