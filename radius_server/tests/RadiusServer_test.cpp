#include "radius_server/RadiusServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

const char kAuthSecret[] = "auth-s3cret";
const char kAcctSecret[] = "acct-s3cret";

// A NAS client on 127.0.0.1: sends datagrams and waits for a reply.
class Nas {
 public:
  Nas() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Nas() { close(fd_); }
  void send(int port, const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  // The local port, once a send has bound it.
  int local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The reply, or empty after the wait.
  std::vector<uint8_t> reply(int ms = 1000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    std::vector<uint8_t> b(4096);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? n : 0);
    return b;
  }

 private:
  int fd_;
};

RadiusPacket request(uint8_t code, uint8_t id) {
  RadiusPacket p;
  p.code = code;
  p.identifier = id;
  for (int i = 0; i < 16; ++i) p.authenticator[i] = static_cast<uint8_t>(i + id);
  p.add_text(radius::kVendorNone, radius::kNasIdentifier, "nas-01");
  return p;
}

std::vector<uint8_t> encoded(const RadiusPacket& p, const std::string* secret = nullptr) {
  std::vector<uint8_t> out;
  EXPECT_EQ(p.encode(secret, &out), 0);
  return out;
}

// RFC 2866: the authenticator is MD5 over the packet with 16 zero octets in its place, then
// the secret.
std::vector<uint8_t> signed_accounting(RadiusPacket p, const std::string& secret) {
  memset(p.authenticator, 0, sizeof p.authenticator);
  std::vector<uint8_t> out = encoded(p);
  uint8_t md[radius::kMd5Size];
  EXPECT_EQ(radius::md5({out, radius::bytes_of(secret)}, md), 0);
  memcpy(out.data() + radius::kOffAuthenticator, md, sizeof md);
  return out;
}

// The console of an endpoint, read by the test while the endpoint's thread writes it.
class LockedBuf : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard<std::mutex> g(mu_);
    text_.append(p, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct BufHolder {
  LockedBuf buf;
};

class LockedTrace : private BufHolder, public std::ostream {
 public:
  LockedTrace() : std::ostream(&buf) {}
  std::string str() { return buf.text(); }
  // Whether the text shows up within a second: the thread writes it after its reply went out.
  bool shows(const std::string& text) {
    return wait_until([&] { return str().find(text) != std::string::npos; }, std::chrono::seconds(1));
  }
};

class RadiusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NasRecord nas;
    nas.nas_id = 7;
    nas.name = "nas-01";
    nas.auth_secret = kAuthSecret;
    nas.acct_secret = kAcctSecret;
    ASSERT_EQ(cache_.insert_nas(nas), 0);
  }

  // The endpoint on 127.0.0.1 and a free port, its thread started and the socket open.
  void start(RadiusServer& s) {
    ASSERT_EQ(s.socket().set_address("127.0.0.1", test_support::free_port(SOCK_DGRAM)), 0);
    ASSERT_EQ(s.start(), 0);
    ASSERT_TRUE(wait_until([&] { return s.opened(); }, 5s));
  }
  int port(RadiusServer& s) { return ntohs(s.socket().address().sin_port); }
  int count(int level, const std::string& source, const std::string& text) {
    return log_.count(level, source, text);
  }

  test_support::TempDir dir_;
  test_support::LogCapture log_{dir_.path + "/debug.log"};
  RadiusCache cache_;
  LockedTrace auth_trace_, acct_trace_;
};

// The checks over the raw datagram drop a forged request with its line and send nothing; the
// handler's result decides the rest; one datagram's failure leaves the next one served.
TEST_F(RadiusServerTest, AuthFrame) {
  RadiusServer auth(RadiusServer::Role::kAuth, &cache_, &auth_trace_);
  // Shared with the endpoint's thread.
  std::atomic<int> handled{0};
  std::atomic<int> result{0};
  auth.handler = [&](const RadiusPacket& req, RadiusPacket* reply, const std::string& nas, const sockaddr_in&) {
    ++handled;
    EXPECT_EQ(nas, "nas-01");
    EXPECT_EQ(reply->identifier, req.identifier);
    reply->code = radius::kAccessReject;
    return result.load();
  };
  start(auth);
  Nas nas;
  const std::string secret = kAuthSecret, wrong = "not-it";
  const std::string sender_prefix = "from NAS <nas-01> (127.0.0.1:";

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    int result;        // the handler's
    bool reply;
    const char* line;  // level 3, its start, or null
  };
  RadiusPacket with_ma = request(radius::kAccessRequest, 1);
  with_ma.add_bytes(radius::kVendorNone, radius::kMessageAuthenticator, std::string(16, '\0').data(), 16);
  RadiusPacket eap = request(radius::kAccessRequest, 4);
  eap.add_bytes(radius::kVendorNone, radius::kEapMessage, "\x02\x01\x00\x05\x01", 5);
  const Case cases[] = {
      {"good Message-Authenticator", encoded(with_ma, &secret), 0, true, nullptr},
      {"wrong Message-Authenticator", encoded(with_ma, &wrong), 0, false, "Invalid Message-Authenticator "},
      {"EAP without Message-Authenticator", encoded(eap), 0, false, "EAP-Message without Message-Authenticator "},
      {"no Message-Authenticator, refused", encoded(request(radius::kAccessRequest, 5)), EBADMSG, false,
       "74: Bad message"},
      {"no Message-Authenticator, a reject", encoded(request(radius::kAccessRequest, 6)), ENOENT, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    result = c.result;
    const int before = handled;
    nas.send(port(auth), c.datagram);
    const std::vector<uint8_t> r = nas.reply(c.reply ? 2000 : 300);
    EXPECT_EQ(!r.empty(), c.reply);
    if (c.reply) {
      RadiusPacket got;
      ASSERT_EQ(got.parse(r.data(), r.size()), 0);
      EXPECT_EQ(got.code, radius::kAccessReject);
      EXPECT_EQ(got.identifier, c.datagram[1]);
    }
    if (c.line) {
      ASSERT_TRUE(wait_until([&] { return log_.contains(c.line) > 0; }, 2s)) << log_.text();
      if (std::string(c.line).find("NAS") == std::string::npos) continue;
      EXPECT_EQ(log_.contains(std::string("RADIUS Auth: ") + c.line + sender_prefix), 1) << log_.text();
      EXPECT_EQ(handled, before);
    }
  }
  // An unknown NAS and a short datagram: their lines, no reply; then a good one is served.
  log_.mark();
  RadiusPacket other = request(radius::kAccessRequest, 9);
  other.erase(radius::kVendorNone, radius::kNasIdentifier);
  other.add_text(radius::kVendorNone, radius::kNasIdentifier, "nas-02");
  nas.send(port(auth), encoded(other));
  std::vector<uint8_t> short_one = encoded(request(radius::kAccessRequest, 10));
  short_one.resize(19);
  nas.send(port(auth), short_one);
  result = 0;
  nas.send(port(auth), encoded(request(radius::kAccessRequest, 11)));
  const std::vector<uint8_t> r = nas.reply(2000);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[1], 11);
  EXPECT_EQ(count(3, "RADIUS Auth", "2: No such file or directory"), 1);
  EXPECT_EQ(count(3, "RADIUS Auth", "74: Bad message"), 1);
  EXPECT_TRUE(nas.reply(200).empty());
  // The console: the request dumped, then the reply.
  EXPECT_TRUE(auth_trace_.shows("Reply: \n"));
  EXPECT_TRUE(auth_trace_.shows("Next...\n"));

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(auth.join(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(auth.ended());
}

TEST_F(RadiusServerTest, AcctFrame) {
  RadiusServer acct(RadiusServer::Role::kAcct, &cache_, &acct_trace_);
  std::atomic<int> result{0};
  acct.handler = [&](const RadiusPacket&, RadiusPacket*, const std::string&, const sockaddr_in&) { return result.load(); };
  start(acct);
  Nas nas;
  RadiusPacket req = request(radius::kAccountingRequest, 3);
  req.add_int(radius::kVendorNone, radius::kAcctStatusType, 1);

  // Signed with the acct secret: an Accounting-Response signed with it comes back.
  nas.send(port(acct), signed_accounting(req, kAcctSecret));
  std::vector<uint8_t> r = nas.reply(2000);
  ASSERT_GE(r.size(), 20u);
  EXPECT_EQ(r[0], radius::kAccountingResponse);
  const std::vector<uint8_t> sent = signed_accounting(req, kAcctSecret);
  std::vector<uint8_t> check = r;
  memcpy(check.data() + 4, sent.data() + 4, 16);
  uint8_t md[radius::kMd5Size];
  ASSERT_EQ(radius::md5({check, radius::bytes_of(kAcctSecret)}, md), 0);
  EXPECT_EQ(0, memcmp(md, r.data() + 4, 16));
  EXPECT_TRUE(acct_trace_.shows("Acct: Packet from nas-01\n"));
  EXPECT_TRUE(acct_trace_.shows("Acct: Next...\n"));

  // Signed with the auth secret, or not at all: dropped with its line.
  for (const std::vector<uint8_t>& d : {signed_accounting(req, kAuthSecret), encoded(req)}) {
    log_.mark();
    nas.send(port(acct), d);
    EXPECT_TRUE(nas.reply(300).empty());
    ASSERT_TRUE(wait_until([&] { return log_.contains("Invalid Request Authenticator from NAS <nas-01> (127.0.0.1:"); },
                           2s));
  }
  // A handler's failure: its console line, no reply. (The first request again would be a
  // retransmission, answered as before.)
  result = EINVAL;
  RadiusPacket failing = request(radius::kAccountingRequest, 4);
  failing.add_int(radius::kVendorNone, radius::kAcctStatusType, 1);
  nas.send(port(acct), signed_accounting(failing, kAcctSecret));
  EXPECT_TRUE(nas.reply(300).empty());
  ASSERT_TRUE(wait_until([&] { return acct_trace_.str().find("Acct: Error: 22: Invalid argument\n") != std::string::npos; },
                         2s));
  EXPECT_EQ(acct.join(), 0);
}

// The request as it goes out: signed per RFC 2866 on the acct endpoint, as it is on the auth one.
std::vector<uint8_t> wire(RadiusServer::Role role, const RadiusPacket& p) {
  return role == RadiusServer::Role::kAcct ? signed_accounting(p, kAcctSecret) : encoded(p);
}

// A request the NAS sends again unchanged is answered with the same octets and handled once,
// on both endpoints; the same identifier and authenticator from another port, or other
// contents, are new requests; the entry goes after the window, and the oldest goes first
// once the bound is reached. Each handling puts its count in the reply, so a second handling
// would show in the octets.
TEST_F(RadiusServerTest, Retransmissions) {
  for (const RadiusServer::Role role : {RadiusServer::Role::kAuth, RadiusServer::Role::kAcct}) {
    SCOPED_TRACE(role == RadiusServer::Role::kAuth ? "auth" : "acct");
    log_.mark();
    RadiusServer server(role, &cache_, role == RadiusServer::Role::kAuth ? &auth_trace_ : &acct_trace_);
    std::atomic<int> handled{0};
    server.handler = [&](const RadiusPacket&, RadiusPacket* reply, const std::string&, const sockaddr_in&) {
      reply->code = role == RadiusServer::Role::kAuth ? radius::kAccessAccept : reply->code;
      reply->add_text(radius::kVendorNone, radius::kReplyMessage, "handling " + std::to_string(++handled));
      return 0;
    };
    server.retransmit_window = 1s;
    server.retransmit_entries = 2;
    start(server);
    const uint8_t code = role == RadiusServer::Role::kAuth ? radius::kAccessRequest : radius::kAccountingRequest;
    auto make = [&](uint8_t id, uint32_t delay) {
      RadiusPacket p = request(code, id);
      p.add_int(radius::kVendorNone, radius::kAcctStatusType, 1);
      p.add_int(radius::kVendorNone, radius::kAcctDelayTime, delay);
      return wire(role, p);
    };
    Nas nas, other;
    auto exchange = [&](Nas& from, const std::vector<uint8_t>& d) {
      from.send(port(server), d);
      return from.reply(2000);
    };
    const std::vector<uint8_t> a = make(1, 0);
    const std::vector<uint8_t> first = exchange(nas, a);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(exchange(nas, a), first);
    EXPECT_EQ(handled, 1);
    // From another port: another NAS process, handled.
    const std::vector<uint8_t> from_other = exchange(other, a);
    EXPECT_NE(from_other, first);
    EXPECT_EQ(handled, 2);
    // The same identifier with other contents: on accounting a real second Start (a new
    // authenticator); on auth the authenticator kept and an attribute changed.
    std::vector<uint8_t> changed = make(1, 5);
    if (role == RadiusServer::Role::kAuth) memcpy(changed.data() + 4, a.data() + 4, 16);
    EXPECT_FALSE(exchange(nas, changed).empty());
    EXPECT_EQ(handled, 3);

    // Bound 2: two more requests push the first ones out, the newest stays.
    const std::vector<uint8_t> b = make(2, 0), c = make(3, 0);
    EXPECT_FALSE(exchange(nas, b).empty());
    const std::vector<uint8_t> c_reply = exchange(nas, c);
    EXPECT_EQ(handled, 5);
    EXPECT_NE(exchange(nas, a), first);
    EXPECT_EQ(handled, 6);
    EXPECT_EQ(exchange(nas, c), c_reply);
    EXPECT_EQ(handled, 6);
    // After the window: handled again.
    std::this_thread::sleep_for(1200ms);
    EXPECT_NE(exchange(nas, c), c_reply);
    EXPECT_EQ(handled, 7);
    EXPECT_EQ(log_.contains("the reply sent again"), 2);
    EXPECT_EQ(server.join(), 0);
  }
}

// Several threads on one endpoint: each has its own socket on the one port, a NAS's address
// and port stay with one of them (its retransmission finds the reply kept there), the handler
// runs on several at once, and a stop ends them all, also those that never got a datagram.
TEST_F(RadiusServerTest, ThreadsShareTheEndpoint) {
  RadiusServer auth(RadiusServer::Role::kAuth, &cache_, &auth_trace_);
  auth.threads = 4;
  std::mutex mu;
  std::map<int, std::set<std::thread::id>> threads_of;  // NAS port -> handling threads
  int handled = 0;
  auth.handler = [&](const RadiusPacket&, RadiusPacket* reply, const std::string&, const sockaddr_in& sender) {
    const std::lock_guard lock(mu);
    threads_of[ntohs(sender.sin_port)].insert(std::this_thread::get_id());
    ++handled;
    reply->code = radius::kAccessAccept;
    return 0;
  };
  ASSERT_EQ(auth.socket().set_address("127.0.0.1", test_support::free_port(SOCK_DGRAM)), 0);
  ASSERT_EQ(auth.start(), 0);
  ASSERT_TRUE(wait_until([&] { return auth.threads_opened() == 4; }, 5s));
  // The port stays the endpoint's: a second server of one socket (no SO_REUSEPORT) is refused.
  RadiusServer intruder(RadiusServer::Role::kAuth, &cache_, &auth_trace_);
  ASSERT_EQ(intruder.socket().set_address("127.0.0.1", port(auth)), 0);
  ASSERT_EQ(intruder.start(), 0);
  ASSERT_TRUE(wait_until([&] { return intruder.ended(); }, 5s));
  EXPECT_FALSE(intruder.opened());

  constexpr int kNases = 24, kRounds = 3;
  std::vector<Nas> nases(kNases);
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < kNases; ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t> d = encoded(request(radius::kAccessRequest, static_cast<uint8_t>(round)));
      nases[i].send(port(auth), d);
      const std::vector<uint8_t> r = nases[i].reply(2000);
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(r[1], round);
      // Sent again: the reply kept by the thread that has this NAS.
      nases[i].send(port(auth), d);
      EXPECT_EQ(nases[i].reply(2000), r);
    }
  std::set<std::thread::id> all;
  {
    const std::lock_guard lock(mu);
    EXPECT_EQ(handled, kNases * kRounds);
    for (const auto& [nas_port, ids] : threads_of) {
      EXPECT_EQ(ids.size(), 1u) << nas_port;
      all.insert(ids.begin(), ids.end());
    }
  }
  EXPECT_GT(all.size(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(auth.join(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(auth.ended());
}

}  // namespace
