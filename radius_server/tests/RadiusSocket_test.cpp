/*
 * Exercises a UDP endpoint over real loopback sockets, with a plain peer socket on the other side.
 * The fixture opens the endpoint on a port the kernel picks and collects its trace text; tests
 * then push raw octets in and compare what receive() hands out, or send a packet and check the
 * octets that arrive. Calls report errno values, with 0 for success. Tests that block a thread in
 * receive() must end that wait with a datagram, wake() or close() before they join the thread.
 */
#include "radius_server/RadiusSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"
#include "tests/support/ByteVectors.h"
#include "tests/support/FreePort.h"
#include "tests/support/WaitUntil.h"

namespace {

using test_support::Bytes;
using test_support::hex_of;

// A header of code 1, identifier id and the given Length, then body.
Bytes datagram(uint8_t id, size_t length, const Bytes& body = {}) {
  // The Length field is written as given and never checked against the real size, so a test can
  // build a datagram that lies about itself. The authenticator is the octets 0 to 15.
  Bytes b(radius::kHeaderSize, 0);
  b[0] = radius::kAccessRequest;
  b[1] = id;
  radius::put16(&b[2], static_cast<uint16_t>(length));
  for (int i = 0; i < 16; ++i) b[4 + i] = static_cast<uint8_t>(i);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A bare UDP peer on 127.0.0.1: the NAS side of the tests.
class Peer {
 public:
  Peer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = loopback(0);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // A reply that does not come makes receive() return empty after 5 seconds instead of hanging
    // the test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd_); }
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Returns void because ASSERT_EQ needs it; a failed send leaves this function but not the
  // calling test, which goes on.
  void send_to(int port, const Bytes& b) {
    const sockaddr_in a = loopback(port);
    ASSERT_EQ(static_cast<ssize_t>(b.size()),
              sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a));
  }
  Bytes receive() {
    Bytes b(8192);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
};

class RadiusSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The endpoint is built with port 0, so its real port is known only once it is open.
    ASSERT_EQ(0, endpoint_.open());
    port_ = endpoint_.bound_port();
    ASSERT_GT(port_, 0);
  }
  std::ostringstream trace_;
  // Declared after trace_, whose address it takes, so the stream is destroyed after the endpoint.
  RadiusSocket endpoint_{"127.0.0.1", 0, &trace_};
  int port_ = 0;
  Peer nas_;
};

// Each row goes out as one datagram and is received in turn: a refused one is gone and the
// next is read as it should be.
TEST_F(RadiusSocketTest, LengthHandling) {
  const Bytes user = {1, 5, 'a', 'b', 'c'};
  Bytes big_body;  // up to 4096 octets of empty values, then 904 more octets
  while (big_body.size() < radius::kMaxPacket - radius::kHeaderSize) big_body.insert(big_body.end(), {0, 2});
  // The loop stops at 4096 - 20 = 4076 octets, which is 2038 empty attributes of two octets each.
  // With these 904 octets and the header the datagram is 5000 long, and the tail past Length must
  // be ignored.
  big_body.insert(big_body.end(), 904, 0xEE);
  struct Case {
    const char* name;
    Bytes bytes;
    int want;
    const char* trace;  // "": none
    size_t values;      // values parsed when want is 0
  };
  // Under 20 octets there is no full header to read a Length from, hence no trace line. A Length
  // that is below 20, above 4096 or above what came gives EBADMSG. Length 23 passes those checks
  // but leaves 3 octets for an attribute that claims 5, so the attribute parsing refuses it with
  // EINVAL.
  const Case cases[] = {
      {"19 octets", Bytes(19, 1), EBADMSG, "", 0},
      {"empty datagram", {}, EBADMSG, "", 0},
      {"the header alone", datagram(1, 20), 0, "Size: 20; HDR.Size: 20\n", 0},
      {"Length 19", datagram(2, 19), EBADMSG, "Size: 20; HDR.Size: 19\n", 0},
      {"Length above what came", datagram(3, 26, {1, 5, 'a'}), EBADMSG, "Size: 23; HDR.Size: 26\n", 0},
      {"Length 4097", datagram(4, 4097, Bytes(4077, 0)), EBADMSG, "Size: 4097; HDR.Size: 4097\n", 0},
      {"octets past Length", datagram(5, 25, {1, 5, 'a', 'b', 'c', 'x', 'y'}), 0, "Size: 27; HDR.Size: 25\n", 1},
      {"Length cuts an attribute", datagram(6, 23, user), EINVAL, "Size: 25; HDR.Size: 23\n", 0},
      {"5000 octets, Length 4096", datagram(7, 4096, big_body), 0, "Size: 5000; HDR.Size: 4096\n", 2038},
      {"after them all", datagram(8, 25, user), 0, "Size: 25; HDR.Size: 25\n", 1},
  };
  // All are queued before the first receive, so a refused datagram has others waiting behind it
  // that must come out intact.
  for (const Case& c : cases) nas_.send_to(port_, c.bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.str("");
    RadiusPacket p;
    sockaddr_in from{};
    ASSERT_EQ(c.want, endpoint_.receive(&p, &from));
    EXPECT_EQ(c.trace, trace_.str());
    if (c.want != 0) continue;
    EXPECT_EQ(nas_.port(), ntohs(from.sin_port));
    EXPECT_EQ(c.bytes[1], p.identifier);
    std::vector<RadiusAttr> attrs;
    p.export_attrs(&attrs);
    EXPECT_EQ(c.values, attrs.size());
  }
}

// More datagrams than one batch takes, from two senders: each handed out once, in the order
// they came, with its own sender; a close drops those taken and not handed out.
TEST_F(RadiusSocketTest, BatchesKeepEveryDatagramInOrder) {
  Peer other;
  // One more than three batches, so at least a fourth read is needed. The loop index travels in
  // the one-octet identifier, which keeps n at 256 or below; a larger kBatch would make the
  // comparison with i fail.
  const int n = 3 * RadiusSocket::kBatch + 1;
  for (int i = 0; i < n; ++i) (i % 3 ? nas_ : other).send_to(port_, datagram(static_cast<uint8_t>(i), 20));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    RadiusPacket p;
    sockaddr_in from{};
    ASSERT_EQ(0, endpoint_.receive(&p, &from));
    EXPECT_EQ(i, p.identifier);
    EXPECT_EQ((i % 3 ? nas_ : other).port(), ntohs(from.sin_port));
  }

  for (int i = 0; i < 3; ++i) nas_.send_to(port_, datagram(static_cast<uint8_t>(100 + i), 20));
  RadiusPacket p;
  sockaddr_in from{};
  // A loopback send is queued when it returns: one receive takes all three.
  ASSERT_EQ(0, endpoint_.receive(&p, &from));
  EXPECT_EQ(100, p.identifier);
  // Identifiers 101 and 102 have been taken from the kernel but not handed out. If close() kept
  // them, the receive after reopening would return 101 instead of 7.
  endpoint_.close();
  ASSERT_EQ(0, endpoint_.open());
  // The port is asked for again, since reopening on port 0 may give another one.
  nas_.send_to(endpoint_.bound_port(), datagram(7, 20));
  ASSERT_EQ(0, endpoint_.receive(&p, &from));
  EXPECT_EQ(7, p.identifier);
}

// A request in, a signed reply out, as the NAS sees it.
TEST_F(RadiusSocketTest, SendAndReceive) {
  RadiusPacket req;
  req.code = radius::kAccessRequest;
  req.identifier = 77;
  for (int i = 0; i < 16; ++i) req.authenticator[i] = static_cast<uint8_t>(0x40 + i);
  req.add_text(0, 1, "bob");
  RadiusSocket client("127.0.0.1", 0, nullptr);
  ASSERT_EQ(0, client.send(req, Peer::loopback(port_), ""));  // opens itself
  RadiusPacket got;
  sockaddr_in from{};
  ASSERT_EQ(0, endpoint_.receive(&got, &from));
  EXPECT_EQ(client.bound_port(), ntohs(from.sin_port));
  EXPECT_EQ("bob", got.get_text(0, 1));
  EXPECT_EQ(hex_of(req.authenticator, 16), hex_of(got.authenticator, 16));  // unsigned: as it was

  RadiusPacket reply;
  reply.code = radius::kAccessAccept;
  reply.identifier = got.identifier;
  // The reply carries the request's authenticator into send(), because the signature is computed
  // over it.
  std::memcpy(reply.authenticator, got.authenticator, 16);
  reply.add_int(0, 8, 0xC0000207);
  trace_.str("");
  ASSERT_EQ(0, endpoint_.send(reply, Peer::loopback(nas_.port()), "s3cret"));
  EXPECT_EQ("Size send: 26\n", trace_.str());
  Bytes wire = nas_.receive();
  ASSERT_EQ(26u, wire.size());
  // Saved before the next line overwrites it. The received authenticator should be the MD5 of the
  // reply with the request's authenticator in its place, followed by the secret, so the check
  // rebuilds exactly that input.
  const std::string auth = hex_of(&wire[4], 16);
  std::memcpy(&wire[4], req.authenticator, 16);
  uint8_t want[16];
  ASSERT_EQ(0, radius::md5({wire, radius::bytes_of("s3cret")}, want));
  EXPECT_EQ(hex_of(want, 16), auth);

  // A packet the encoder refuses is not sent.
  reply.add_bytes(0, 25, Bytes(254, 1).data(), 254);
  // An attribute's length octet also counts its type and length octets, so a value holds at most
  // 253; 254 would need a length of 256.
  EXPECT_EQ(EINVAL, endpoint_.send(reply, Peer::loopback(nas_.port()), "s3cret"));
}

TEST(RadiusSocketAddress, SetAddress) {
  struct Case {
    const char* host;
    int port;
    int want;
  };
  const Case cases[] = {
      {"255.255.255.255", 1812, EINVAL}, {"10.0.0.300", 1812, EINVAL}, {"localhost", 1812, EINVAL},
      {"10.0.0", 1812, EINVAL},          {"", 1812, EINVAL},           {"127.0.0.1", 0, EINVAL},
      {"127.0.0.1", 70000, EINVAL},      {"127.0.0.1", -1, EINVAL},    {"10.1.2.3", 65535, 0},
      {"0.0.0.0", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    // Starts from a known address, so a refused call can be seen to leave both host and port
    // unchanged.
    RadiusSocket s("192.0.2.1", 1645, nullptr);
    EXPECT_EQ(c.want, s.set_address(c.host, c.port));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s.address().sin_addr, text, sizeof text);
    EXPECT_EQ(c.want ? "192.0.2.1" : std::string(c.host), text);
    EXPECT_EQ(c.want ? 1645 : c.port, ntohs(s.address().sin_port));
  }
  RadiusSocket bad("10.0.0.300", 70000, nullptr);
  EXPECT_EQ(htonl(INADDR_ANY), bad.address().sin_addr.s_addr);
  EXPECT_EQ(0, bad.address().sin_port);
}

TEST(RadiusSocketOpen, BusyPortThenClose) {
  test_support::HeldPort held(SOCK_DGRAM, "127.0.0.1");
  ASSERT_GT(held.port(), 0);
  RadiusSocket s("127.0.0.1", held.port(), nullptr);
  EXPECT_EQ(EADDRINUSE, s.open());
  EXPECT_EQ(0, s.bound_port());
  RadiusPacket p;
  sockaddr_in from{};
  EXPECT_EQ(EADDRINUSE, s.receive(&p, &from));  // receive opens too, and says why it cannot
  // A failed open leaves the object usable: it can be given another address and opened again.
  ASSERT_EQ(0, s.set_address("127.0.0.1", test_support::free_port(SOCK_DGRAM)));
  ASSERT_EQ(0, s.open());
  EXPECT_EQ(0, s.open());  // already open
  EXPECT_GT(s.bound_port(), 0);
  s.close();
  EXPECT_EQ(0, s.bound_port());
  s.close();
}

std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

// A signal in the middle of the wait does not end the receive.
TEST_F(RadiusSocketTest, SignalDuringReceive) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = count_signal;  // no SA_RESTART: the wait returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  // -1 is neither 0 nor an errno value, so it means that receive() has not returned yet.
  std::atomic<int> rc{-1};
  std::atomic<bool> started{false};
  std::thread t([&] {
    RadiusPacket p;
    sockaddr_in from{};
    started = true;
    rc = endpoint_.receive(&p, &from);
  });
  ASSERT_TRUE(test_support::wait_until([&] { return started.load(); }, std::chrono::seconds(5)));
  const int before = g_signals;
  // started is set just before receive(), so the first signal may come before the wait. One signal
  // goes out per try, 20 ms apart, until five have been counted, which makes it likely that some
  // interrupt the wait itself.
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        pthread_kill(t.native_handle(), SIGUSR1);
        return g_signals - before >= 5;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20)));
  EXPECT_EQ(-1, rc.load());
  nas_.send_to(port_, datagram(9, 20));
  t.join();
  EXPECT_EQ(0, rc.load());
  sigaction(SIGUSR1, &old, nullptr);
}

// A wake-up ends the wait that runs or, given before, the next one, once; a close from
// another thread ends the wait at once rather than after the next datagram.
TEST_F(RadiusSocketTest, WakeAndClose) {
  RadiusPacket p;
  sockaddr_in from{};
  endpoint_.wake();
  EXPECT_EQ(ECANCELED, endpoint_.receive(&p, &from));
  nas_.send_to(port_, datagram(1, 20));
  EXPECT_EQ(0, endpoint_.receive(&p, &from));

  // The close round comes last because it leaves the endpoint closed, which the check after the
  // loop relies on.
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "wake");
    std::atomic<int> rc{-1};
    std::thread t([&] {
      RadiusPacket q;
      sockaddr_in f{};
      rc = endpoint_.receive(&q, &f);
    });
    // Gives the thread time to enter its wait. An early wake would still count, as shown above,
    // but the close round is about a wait that is already running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(-1, rc.load());
    const auto t0 = std::chrono::steady_clock::now();
    if (close)
      endpoint_.close();
    else
      endpoint_.wake();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(ECANCELED, rc.load());
  }
  EXPECT_EQ(0, endpoint_.bound_port());
}


// Senders on neighbouring ports spread over a SO_REUSEPORT group, one socket each in turn,
// and a sender stays on its socket (the kernel's own hash leaves sockets idle).
TEST(RadiusSocketGroup, NeighbouringPortsSpreadEvenlyAndStay) {
  constexpr int kGroup = 4;
  constexpr int kSenders = 8;
  const int port = test_support::free_port(SOCK_DGRAM);
  std::vector<std::unique_ptr<RadiusSocket>> group;
  for (int i = 0; i < kGroup; ++i) {
    group.push_back(std::make_unique<RadiusSocket>("127.0.0.1", port, nullptr));
    // Has to come before open(), since SO_REUSEPORT must be set on every socket of the group
    // before it is bound.
    group.back()->set_reuse_port(true, kGroup);
    ASSERT_EQ(0, group.back()->open());
  }
  // kSenders sockets on neighbouring ports, wherever a run of them is free.
  std::vector<int> senders;
  for (int attempt = 0; attempt < 50 && senders.size() < kSenders; ++attempt) {
    for (int fd : senders) ::close(fd);
    senders.clear();
    // Bases fall in 20000 to 49999 and move by 997 per attempt, modulo 30000. With port 40000 the
    // first try is 20000 + 280000 % 30000 = 30000 and the second 30997. A run cut short by a busy
    // port is closed at the start of the next attempt.
    const int base = 20000 + (port * 7 + attempt * 997) % 30000;
    for (int i = 0; i < kSenders; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Peer::loopback(base + i);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        break;
      }
      senders.push_back(fd);
    }
  }
  ASSERT_EQ(static_cast<size_t>(kSenders), senders.size());

  std::mutex mu;
  std::vector<std::vector<int>> from_ports(kGroup);  // guarded by mu
  std::atomic<int> received{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kGroup; ++i)
    readers.emplace_back([&, i] {
      for (;;) {
        RadiusPacket p;
        sockaddr_in from{};
        const int rc = group[i]->receive(&p, &from);
        if (rc == ECANCELED) return;
        if (rc != 0) continue;
        // The entry is stored before the counter rises, so a count of 16 means that all ports have
        // been recorded.
        const std::lock_guard lock(mu);
        from_ports[i].push_back(ntohs(from.sin_port));
        ++received;
      }
    });
  const Bytes d = datagram(1, radius::kHeaderSize);
  const sockaddr_in to = Peer::loopback(port);
  // The first round shows the spread; the second shows that a sender comes back to the same
  // socket.
  for (int round = 0; round < 2; ++round)
    for (int fd : senders)
      ASSERT_EQ(static_cast<ssize_t>(d.size()),
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  // Kept rather than asserted here: leaving the test with readers still running would destroy
  // joinable threads, which terminates the program. The readers are woken and joined first.
  const bool all = test_support::wait_until([&] { return received.load() == 2 * kSenders; },
                                            std::chrono::milliseconds(5000));
  for (auto& s : group) s->wake();
  for (std::thread& t : readers) t.join();
  for (int fd : senders) ::close(fd);
  ASSERT_TRUE(all) << received.load();

  std::map<int, int> socket_of;  // sender port -> socket
  for (int i = 0; i < kGroup; ++i) {
    // 2 rounds of 8 senders over 4 sockets make 4 datagrams per socket.
    EXPECT_EQ(2u * kSenders / kGroup, from_ports[i].size()) << "socket " << i;
    for (int p : from_ports[i]) {
      // emplace does not replace an existing entry, so it->second stays the socket that first met
      // this sender and a later, different one fails the check.
      const auto [it, added] = socket_of.emplace(p, i);
      EXPECT_EQ(i, it->second) << "sender port " << p << " met two sockets";
    }
  }
  EXPECT_EQ(static_cast<size_t>(kSenders), socket_of.size());
}

}  // namespace
