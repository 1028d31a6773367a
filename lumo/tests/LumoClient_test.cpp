/*
 * Runs LumoClient over loopback TCP against a server scripted in the same process, and checks the
 * error codes and connection state that come out of login, calls, TLS, broken connections, time
 * limits and address lookup. Peer accepts one connection on a thread and hands it to the test's
 * script, which talks through LumoConn. A script follows the order of the protocol: challenge out,
 * login in, grant or refusal, then calls. Each client step needs its counterpart in the script, or
 * one side waits for the other. What a script stores for the test may be read only after join().
 */
#include "lumo/LumoClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lumo/LumoSsl.h"
#include "platform/Signals.h"
#include "platform/Socket.h"

using namespace lumo;

namespace {

const std::string kCerts = OBX5_LUMO_CERTS;
const char kUser[] = "radius";
const char kPassword[] = "pa55word";
const LumoChallenge kChallenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Shares no byte with kChallenge, so a digest made over the wrong one of the two cannot pass.
const LumoChallenge kNamed = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// One connection on 127.0.0.1 served by a test thread on the server form of LumoConn.
class Peer {
 public:
  // The socket listens before the constructor returns, so port() is valid at once and a client may
  // connect before the thread reaches accept(). The thread captures this, so a Peer must stay
  // where it was built.
  explicit Peer(std::function<void(LumoConn&)> script) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left 0, so the kernel picks a free one at bind(), and getsockname() writes it
    // back into the same struct.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p = {listen_, POLLIN, 0};
      // The ten second bound lets join() return even if the client never connects.
      if (poll(&p, 1, 10000) != 1) return;  // the client never came: the test reports why
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      // Without this a small packet could be held back until the one before it is acknowledged,
      // which would distort the timed cases.
      const int one = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Nothing else here closes fd: the cases where the server closes early rely on conn ending
      // together with the script.
      LumoConn conn(fd);
      script(conn);
    });
  }
  ~Peer() { join(); }
  // May be called twice, by the test and again by the destructor. The thread is joined first
  // because it still polls and accepts on listen_.
  void join() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Returns raw bytes instead of a packet, so that a case can send a challenge of the wrong length
// or another version.
std::vector<uint8_t> hello_bytes(size_t challenge_size, const LumoChallenge* named = nullptr,
                                 uint8_t version = kVersion) {
  LumoPacket p;
  p.set_code(kSessionInit);
  std::vector<uint8_t> challenge(kChallenge.begin(), kChallenge.end());
  // 15 cuts the last byte of kChallenge, 17 adds one 0x77, and 16 leaves it as it is.
  challenge.resize(challenge_size, 0x77);
  p.set_attr(kAttrChallenge, challenge.data(), challenge.size());
  if (named) p.set_attr(kAttrChallengeUsed, named->data(), named->size());
  std::vector<uint8_t> b = p.encode();
  // The second byte of an encoded packet is the version; it is replaced after encode() has written
  // its own.
  b[1] = version;
  return b;
}

void send_bytes(LumoConn& c, const std::vector<uint8_t>& b) { ASSERT_EQ(c.write(b.data(), b.size()), b.size()); }

void send_code(LumoConn& c, uint8_t code, std::initializer_list<std::pair<uint8_t, int32_t>> ints) {
  LumoPacket p;
  p.set_code(code);
  for (const auto& [attr, value] : ints) p.set_attr_int(attr, value);
  ASSERT_EQ(c.send_packet(p), 0);
}

// Receives the login into *out.
void recv_login(LumoConn& c, LumoPacket* out) {
  (void)c.recv_loop();
  // A failed ASSERT leaves only this function, so the calling script goes on with an empty login.
  ASSERT_FALSE(c.broken());
  *out = c.in_packet();
  EXPECT_EQ(out->code(), kLogin);
}

// The challenge out and the login back: what every reply case starts with.
void greet(LumoConn& c) {
  send_bytes(c, hello_bytes(16));
  LumoPacket login;
  recv_login(c, &login);
}

// The caller picks a value for absent that the attribute would not carry, mostly -1, so that a
// missing attribute is told apart from one sent as 0.
int attr_or(const LumoPacket& p, uint8_t code, int absent) {
  int32_t v = 0;
  return p.attr_int(code, &v) == 0 ? v : absent;
}

// Several tests call this in one process, so both setups have to succeed again when repeated.
void init_tls() {
  ASSERT_EQ(lumo_ssl_init_server(kCerts + "/server.pem", kCerts + "/server.key"), 0);
  ASSERT_EQ(lumo_ssl_init_client(kCerts + "/ca.pem"), 0);
}

TEST(LumoClientLogin, OpenSessionAgainstEachServerReply) {
  // One server script and what open_session() must return for it: 0 for a grant, EACCES for a
  // refusal, EBADMSG for an answer out of protocol or a connection that ends early.
  struct Case {
    const char* name;
    int ssl_mode;
    std::function<void(LumoConn&)> server;
    int want;
  };
  const Case cases[] = {
      {"0xC0 without attribute 8: the digest goes over the challenge, sent as attribute 8", 0,
       [](LumoConn& c) {
         send_bytes(c, hello_bytes(16));
         LumoPacket login;
         recv_login(c, &login);
         ASSERT_NE(login.attr(kAttrChallengeUsed), nullptr);
         EXPECT_EQ(login.attr(kAttrChallengeUsed)->data, std::vector<uint8_t>(kChallenge.begin(), kChallenge.end()));
         EXPECT_TRUE(check_login_digest(login, kPassword, kChallenge));
         ASSERT_NE(login.attr(kAttrLoginName), nullptr);
         // The 6 takes the letters of "radius" without the closing zero of the array.
         EXPECT_EQ(login.attr(kAttrLoginName)->data, std::vector<uint8_t>(kUser, kUser + 6));
         EXPECT_EQ(attr_or(login, kAttrSslMode, -1), 0);
         EXPECT_EQ(attr_or(login, kAttrLoginType, -1), -1);   // type 0 is not sent
         EXPECT_EQ(attr_or(login, kAttrClientAddr, -1), -1);  // nor address 0
         send_code(c, kAccessGranted, {{kAttrLoginType, 1}});
       },
       0},
      {"0xC0 naming attribute 8: the digest goes over the named one", 0,
       [](LumoConn& c) {
         send_bytes(c, hello_bytes(16, &kNamed));
         LumoPacket login;
         recv_login(c, &login);
         EXPECT_TRUE(check_login_digest(login, kPassword, kNamed));
         // Checking against both challenges shows that the named one replaces the challenge and is
         // not merely accepted beside it.
         EXPECT_FALSE(check_login_digest(login, kPassword, kChallenge));
         send_code(c, kAccessGranted, {{kAttrSslMode, 0}});
       },
       0},
      {"0xC2 without attribute 10 while TLS was asked: plain", 1,
       [](LumoConn& c) {
         send_bytes(c, hello_bytes(16));
         LumoPacket login;
         recv_login(c, &login);
         // The client did ask for TLS. The grant decides, and as it names no mode the session
         // stays plain.
         EXPECT_EQ(attr_or(login, kAttrSslMode, -1), 1);
         send_code(c, kAccessGranted, {{kAttrLoginType, 0}});
       },
       0},
      {"wrong version", 0, [](LumoConn& c) { send_bytes(c, hello_bytes(16, nullptr, 0x22)); }, EBADMSG},
      {"15-byte challenge", 0, [](LumoConn& c) { send_bytes(c, hello_bytes(15)); }, EBADMSG},
      {"17-byte challenge", 0, [](LumoConn& c) { send_bytes(c, hello_bytes(17)); }, EBADMSG},
      {"0xC8 instead of 0xC0", 0, [](LumoConn& c) { send_code(c, kSessionData, {{kAttrStatus, 4}}); }, EBADMSG},
      {"closed before the challenge", 0, [](LumoConn&) {}, EBADMSG},
      {"0xC3", 0,
       [](LumoConn& c) {
         greet(c);
         send_code(c, kAccessRejected, {{kAttrStatus, kStatusRejected}});
       },
       EACCES},
      {"0xC8 instead of a grant", 0,
       [](LumoConn& c) {
         greet(c);
         send_code(c, kSessionData, {{kAttrFunction, 1}});
       },
       EBADMSG},
      {"closed instead of a grant", 0,
       [](LumoConn& c) {
         greet(c);
       },
       EBADMSG},
      {"a TLS mode that does not exist", 1,
       [](LumoConn& c) {
         greet(c);
         // The modes that work are 0, 1 and 2, so 3 is the first value past them.
         send_code(c, kAccessGranted, {{kAttrSslMode, 3}});
       },
       EBADMSG},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer(k.server);
    LumoClient client("127.0.0.1", peer.port());
    client.set_login(kUser, kPassword);
    client.set_ssl_mode(k.ssl_mode);
    EXPECT_EQ(client.open_session(), k.want);
    EXPECT_EQ(client.connected(), k.want == 0);
    // No case here gets as far as a TLS handshake, so the active mode is 0 even where mode 1 was
    // asked for.
    EXPECT_EQ(client.active_ssl_mode(), 0);
    client.disconnect();  // lets a server that still reads see the end
    peer.join();
  }
}

TEST(LumoClientLogin, SendsLoginTypeAndClientAddress) {
  Peer peer([](LumoConn& c) {
    send_bytes(c, hello_bytes(16));
    LumoPacket login;
    recv_login(c, &login);
    EXPECT_EQ(attr_or(login, kAttrLoginType, -1), kLoginCardUser);
    // The attribute travels as a signed int: 0xC0A80102 comes back as -1062731518, and the cast
    // restores the address. A missing one would give 0xFFFFFFFF.
    EXPECT_EQ(static_cast<uint32_t>(attr_or(login, kAttrClientAddr, -1)), 0xC0A80102u);  // 192.168.1.2
    send_code(c, kAccessGranted, {{kAttrLoginType, kLoginCardUser}});
  });
  LumoClient client("127.0.0.1", peer.port());
  client.set_login(kUser, "");
  client.set_login_type(kLoginCardUser);
  EXPECT_EQ(client.open_session(0xC0A80102u), 0);
}

// The core's side of one session: login, then calls until the terminate. Function 42 doubles
// an int and appends "!" to a string; any other function is refused.
void serve_session(LumoConn& c, int mode, bool* terminated) {
  // The script must send first, since the client waits for the challenge before it logs in.
  ASSERT_TRUE(c.send_hello(kChallenge));
  LumoPacket login;
  recv_login(c, &login);
  if (!check_login_digest(login, kPassword, kChallenge)) {
    send_code(c, kAccessRejected, {{kAttrStatus, kStatusRejected}});
    return;
  }
  if (mode == 0) {
    send_code(c, kAccessGranted, {{kAttrLoginType, 1}});
  } else {
    // The grant tells the client which mode to start, so it goes out in the clear and the
    // handshake comes only after it.
    send_code(c, kAccessGranted, {{kAttrLoginType, 1}, {kAttrSslMode, mode}});
    ASSERT_EQ(c.ssl_accept(mode), 0);
  }
  for (;;) {
    (void)c.recv_loop();
    // The client went away without a terminate, so *terminated keeps its false.
    if (c.broken()) return;
    const LumoPacket in = c.in_packet();
    if (in.code() == kTerminate) {
      *terminated = attr_or(in, kAttrStatus, -1) == kStatusNoKeep;
      return;
    }
    // A packet without a function number counts as 0, which is refused like any number other than
    // 42.
    const int code = attr_or(in, kAttrFunction, 0);
    if (in.code() != kCall || code != 42) {
      send_code(c, kSessionData, {{kAttrStatus, kStatusIllegalFunction}});
      continue;
    }
    // Sending the function number back is what accepts the call; the refusal above carries a
    // status instead.
    send_code(c, kSessionData, {{kAttrFunction, 42}});
    try {
      // Drops the call packet, so that the item reads start with the packet that follows it.
      c.in_packet().clear();
      const int32_t v = c.get_int();
      const std::string s = c.get_string();
      c.put_int(v * 2);
      c.put_string(s + "!");
      c.flush();
    } catch (int e) {
      ADD_FAILURE() << "server items: " << e;
      return;
    }
    ASSERT_TRUE(c.send_end_of_call());
  }
}

class LumoClientCall : public testing::TestWithParam<int> {};

TEST_P(LumoClientCall, RefusedThenAcceptedCallsOnOneSession) {
  const int mode = GetParam();
  if (mode != 0) init_tls();
  // Declared before peer, so it outlives the thread that writes it through the reference. It is
  // read only after join().
  bool terminated = false;
  Peer peer([&](LumoConn& c) { serve_session(c, mode, &terminated); });
  LumoClient client("127.0.0.1", peer.port());
  client.set_login(kUser, kPassword);
  client.set_ssl_mode(mode);
  ASSERT_EQ(client.open_session(), 0);
  EXPECT_EQ(client.active_ssl_mode(), mode);
  // A refusal ends the call but not the session: the accepted calls below use the same connection.
  EXPECT_EQ(client.call(7), EACCES);
  // The second round shows that nothing of the first is left in the connection. The numbers
  // differ, 21 giving 42 and 22 giving 44, so a stale result would be noticed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(client.call(42), 0);
    try {
      client.conn().put_int(21 + round);
      client.put_string("abc");
      client.flush();
      EXPECT_EQ(client.conn().get_int(), 2 * (21 + round));
      EXPECT_EQ(client.get_string(), "abc!");
    } catch (int e) {
      FAIL() << "client items: " << e;
    }
    // The end of call comes on the same stream as the next answer, so it has to be taken before
    // the next call.
    EXPECT_EQ(client.wait_end_of_call(), 0);
  }
  EXPECT_EQ(client.close_session(), 0);
  // The first close ended the session, so the second has none to end.
  EXPECT_EQ(client.close_session(), EINVAL);
  peer.join();
  EXPECT_TRUE(terminated);
}

INSTANTIATE_TEST_SUITE_P(Modes, LumoClientCall, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& i) { return "mode" + std::to_string(i.param); });

TEST(LumoClientTls, RefusesACertificateThatDoesNotVerify) {
  init_tls();
  // The server half speaks TLS from a context of its own, with a certificate the client's
  // CA file does not vouch for at this address.
  for (const char* name : {"untrusted", "wrong_name"}) {
    SCOPED_TRACE(name);
    // A separate context, because the one set up by init_tls() holds the certificate that does
    // verify.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, (kCerts + "/" + name + ".pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (kCerts + "/" + name + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    Peer peer([&](LumoConn& c) {
      ASSERT_TRUE(c.send_hello(kChallenge));
      LumoPacket login;
      recv_login(c, &login);
      send_code(c, kAccessGranted, {{kAttrSslMode, 1}});
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c.fd());
      // The client breaks off the handshake once it has seen the certificate, so the server half
      // cannot complete it.
      EXPECT_NE(SSL_accept(ssl), 1);
      // SSL_set_fd() does not hand over the descriptor, so this leaves the socket open for c.
      SSL_free(ssl);
    });
    LumoClient client("127.0.0.1", peer.port());
    client.set_login(kUser, kPassword);
    client.set_ssl_mode(1);
    EXPECT_EQ(client.open_session(), EACCES);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.active_ssl_mode(), 0);
    // The script uses ctx by reference, so its thread must be done before the context is freed.
    peer.join();
    SSL_CTX_free(ctx);
  }
}

TEST(LumoClientBroken, CallsOnAClosedOrBrokenConnection) {
  LumoClient idle;
  EXPECT_EQ(idle.call(42), EINVAL);
  EXPECT_EQ(idle.close_session(), EINVAL);

  // The server goes after the login: the call's answer never comes.
  Peer gone([](LumoConn& c) {
    ASSERT_TRUE(c.send_hello(kChallenge));
    LumoPacket login;
    recv_login(c, &login);
    send_code(c, kAccessGranted, {});
  });
  LumoClient client("127.0.0.1", gone.port());
  client.set_login(kUser, kPassword);
  ASSERT_EQ(client.open_session(), 0);
  // Waiting for the script to end makes sure the server's side is gone before the call, so the
  // result does not depend on timing.
  gone.join();
  // The first call finds the connection dead, reports EPIPE and disconnects. The next one finds no
  // connection at all and gets EINVAL.
  EXPECT_EQ(client.call(42), EPIPE);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.call(42), EINVAL);

  // The server accepts the call, then goes before the end of call.
  Peer cut([](LumoConn& c) {
    ASSERT_TRUE(c.send_hello(kChallenge));
    LumoPacket login;
    recv_login(c, &login);
    send_code(c, kAccessGranted, {});
    (void)c.recv_loop();
    send_code(c, kSessionData, {{kAttrFunction, 42}});
  });
  // The same client is used again: after a broken connection a new address and a new login are
  // enough.
  ASSERT_EQ(client.set_address("127.0.0.1", cut.port()), 0);
  ASSERT_EQ(client.open_session(), 0);
  ASSERT_EQ(client.call(42), 0);
  // A connection lost while waiting for the end of call gives EBADMSG, where call() gives EPIPE.
  EXPECT_EQ(client.wait_end_of_call(), EBADMSG);
}

TEST(LumoClientBroken, EndOfCallInTheLastResultPacket) {
  Peer peer([](LumoConn& c) {
    ASSERT_TRUE(c.send_hello(kChallenge));
    LumoPacket login;
    recv_login(c, &login);
    send_code(c, kAccessGranted, {});
    (void)c.recv_loop();
    send_code(c, kSessionData, {{kAttrFunction, 42}});
    LumoPacket results;
    results.set_code(kSessionData);
    results.push_int(5);
    // The status rides in the same packet as the result. wait_end_of_call() must find it in the
    // packet already received, as the script sends no other.
    results.set_attr_int(kAttrStatus, kStatusEndOfCall);
    ASSERT_EQ(c.send_packet(results), 0);
    (void)c.recv_loop();  // the terminate
  });
  // Declared after peer, so it is destroyed first. The script is still in its last receive then,
  // and ~Peer waits for it.
  LumoClient client("127.0.0.1", peer.port());
  client.set_login(kUser, kPassword);
  ASSERT_EQ(client.open_session(), 0);
  ASSERT_EQ(client.call(42), 0);
  EXPECT_EQ(client.conn().get_int(), 5);
  EXPECT_EQ(client.wait_end_of_call(), 0);
}

// Reads until the client closes, answering nothing.
void stay_silent(LumoConn& c) {
  // Reads the socket below LumoConn, so the bytes of a TLS handshake are swallowed as well. Both
  // the 0 at close and an error end the loop.
  char b[512];
  while (recv(c.fd(), b, sizeof b, 0) > 0) {
  }
}

// Each wait of the client gives up at its limit, as a broken connection, instead of hanging.
TEST(LumoClientTimeLimits, ASilentServerFailsTheWaitAtTheLimit) {
  init_tls();
  constexpr int kLimitMs = 300;
  enum Step { kOpen, kCall, kResult, kEnd };
  struct Case {
    const char* name;
    int ssl_mode;
    Step step;  // the step that must fail
    std::function<void(LumoConn&)> server;
  };
  // Leaves the client with call 42 accepted and nothing sent after it, the common start of the
  // last two cases.
  auto accept_call = [](LumoConn& c) {
    greet(c);
    send_code(c, kAccessGranted, {});
    (void)c.recv_loop();
    send_code(c, kSessionData, {{kAttrFunction, 42}});
  };
  const Case cases[] = {
      {"no hello", 0, kOpen, stay_silent},
      {"no grant", 0, kOpen, [](LumoConn& c) {
         greet(c);
         stay_silent(c);
       }},
      {"a TLS grant, then no handshake", 2, kOpen, [](LumoConn& c) {
         greet(c);
         send_code(c, kAccessGranted, {{kAttrSslMode, 2}});
         stay_silent(c);
       }},
      {"no answer to the call", 0, kCall, [](LumoConn& c) {
         greet(c);
         send_code(c, kAccessGranted, {});
         stay_silent(c);
       }},
      {"half a packet of the answer", 0, kCall, [](LumoConn& c) {
         greet(c);
         send_code(c, kAccessGranted, {});
         (void)c.recv_loop();
         // The code, the version and one more byte: the answer begins but never completes, so the
         // limit must also hold inside a packet.
         send_bytes(c, {kSessionData, kVersion, 0});
         stay_silent(c);
       }},
      {"no results", 0, kResult, [&](LumoConn& c) {
         accept_call(c);
         stay_silent(c);
       }},
      {"no end of call", 0, kEnd, [&](LumoConn& c) {
         accept_call(c);
         LumoPacket results;
         results.set_code(kSessionData);
         results.push_int(5);
         ASSERT_EQ(c.send_packet(results), 0);
         stay_silent(c);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer(k.server);
    LumoClient client("127.0.0.1", peer.port());
    client.set_login(kUser, kPassword);
    client.set_ssl_mode(k.ssl_mode);
    client.set_time_limits(kLimitMs, kLimitMs);
    const auto start = std::chrono::steady_clock::now();
    const int open = client.open_session();
    if (k.step == kOpen) {
      // Only the failure is checked here, as the open cases stop at different stages of the login.
      EXPECT_NE(open, 0);
    } else {
      ASSERT_EQ(open, 0);
      const int call = client.call(42);
      if (k.step == kCall) {
        EXPECT_EQ(call, EPIPE);
        EXPECT_FALSE(client.connected());
      } else {
        ASSERT_EQ(call, 0);
        // Item reads report failure by throwing an int error code. With no results get_int()
        // throws ETIMEDOUT and the comparison is never made; with the end of call missing it
        // returns 5 and thrown stays 0.
        int thrown = 0;
        try {
          EXPECT_EQ(client.conn().get_int(), 5);
        } catch (int e) {
          thrown = e;
        }
        if (k.step == kResult) {
          EXPECT_EQ(thrown, ETIMEDOUT);
        } else {
          EXPECT_EQ(thrown, 0);
          EXPECT_EQ(client.wait_end_of_call(), EBADMSG);
        }
        EXPECT_TRUE(client.conn().broken());
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the client really waited and did not fail early for another
    // reason. The upper one leaves two seconds for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(kLimitMs));
    EXPECT_LT(took, std::chrono::milliseconds(kLimitMs + 2000));
    // The script reads until the client closes, so without this the join below would not return.
    client.disconnect();
    peer.join();
  }
}

TEST(LumoClientTimeLimits, ConnectGivesUpAtItsLimit) {
  // A listener whose queue is full drops further SYNs: the next connection neither succeeds
  // nor fails until its limit.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<platform::UniqueFd> fillers;
  // Nobody accepts, so these connections fill the queue. They are non-blocking because some of
  // them will not complete, and fillers keeps them open while the client tries.
  for (int i = 0; i < 8; ++i) {
    platform::UniqueFd f(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(f));
  }
  LumoClient client("127.0.0.1", ntohs(a.sin_port));
  client.set_time_limits(300, 300);
  const auto start = std::chrono::steady_clock::now();
  const int rc = client.connect();
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed before the checks, so the skip below does not leave the listener open.
  close(listener);
  if (rc == 0) GTEST_SKIP() << "this kernel accepted past a full queue";
  // A connect that runs out of time reports EINVAL, not ETIMEDOUT; the elapsed time is what shows
  // that the limit ended it.
  EXPECT_EQ(rc, EINVAL);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(2300));
}

TEST(LumoClientAddress, ResolveHost) {
  struct Case {
    const char* name;
    std::string host;
    int port;
    int want;
    const char* ip;
  };
  // The top-level name "invalid" is reserved and never resolves, and 65536 is one past the largest
  // port. The "localhost" case needs a machine that maps that name to 127.0.0.1.
  const Case cases[] = {
      {"dotted address", "127.0.0.1", 11758, 0, "127.0.0.1"},
      {"a name", "localhost", 80, 0, "127.0.0.1"},
      {"no name", "", 11758, ENOENT, nullptr},
      {"a name that does not resolve", "no.such.host.invalid", 11758, EINVAL, nullptr},
      {"port out of range", "127.0.0.1", 65536, EINVAL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in a{};
    ASSERT_EQ(resolve_host(c.host, c.port, &a), c.want);
    // A failed lookup has no address to compare, and ip is null in those cases.
    if (c.want != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, c.ip);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), c.port);
  }
}

TEST(LumoClientAddress, AFailedSetAddressKeepsTheEarlierOne) {
  Peer peer([](LumoConn& c) {
    ASSERT_TRUE(c.send_hello(kChallenge));
    LumoPacket login;
    recv_login(c, &login);
    send_code(c, kAccessGranted, {});
  });
  LumoClient client("127.0.0.1", peer.port());
  EXPECT_EQ(client.set_address("no.such.host.invalid", 1), EINVAL);
  client.set_login(kUser, kPassword);
  // The login reaches peer, which shows that the failed lookup above left the constructor's
  // address in place.
  EXPECT_EQ(client.open_session(), 0);

  // A constructor returns no code, so the failed lookup shows up only when the session is opened.
  LumoClient unresolved("no.such.host.invalid", 1);
  EXPECT_EQ(unresolved.open_session(), EINVAL);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the other side has closed raises SIGPIPE, which would end the whole
  // test run; ignored, the write fails with EPIPE. It has to come before the first test.
  platform::ignore_sigpipe();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
