#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "lumo/LumoConn.h"
#include "lumo/LumoSsl.h"
#include "lumo/tests/LumoTestPeer.h"
#include "tests/support/WaitUntil.h"

namespace {

using lumo_test::cert_file;
using lumo_test::Peer;
using lumo_test::TcpPair;

// The server's half of a login that switches to TLS: the 0xC2 in plain, then the handshake
// on the same socket.
int grant_and_accept(LumoConn& server, int mode) {
  LumoPacket granted;
  granted.set_code(lumo::kAccessGranted);
  granted.set_attr_int(lumo::kAttrLoginType, 0);
  granted.set_attr_int(lumo::kAttrSslMode, mode);
  if (server.send_packet(granted) != 0) return EPIPE;
  return server.ssl_accept(mode);
}

// The client's half: the 0xC2, then the handshake in the mode it names.
int receive_grant_and_connect(LumoConn& client, const std::string& name) {
  if (client.recv_data_packet() != EBADMSG || client.in_packet().code() != lumo::kAccessGranted) return EBADMSG;
  int32_t mode = 0;
  if (client.in_packet().attr_int(lumo::kAttrSslMode, &mode) != 0) return EBADMSG;
  return client.ssl_connect(mode, name);
}

struct ExchangeCase {
  int mode;
  const char* peer_name;  // "" checks the peer's address
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << "mode " << c.mode << " name '" << c.peer_name << "'"; }

class LumoConnSslExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(LumoConnSslExchange, VerifiedCallRoundTrip) {
  const ExchangeCase c = GetParam();
  TcpPair tcp = lumo_test::make_tcp_pair();
  LumoConn server(tcp.server.release());
  int server_rc = -1, got = 0;
  Peer peer([&] {
    server_rc = grant_and_accept(server, c.mode);
    if (server_rc != 0) return;
    try {
      got = server.get_int();
      server.put_int(got + 1);
      server.put_string("tls");
      server.flush();
    } catch (int e) {
      server_rc = e;
    }
  });
  LumoConn client;
  client.set_fd(tcp.client.release());
  ASSERT_EQ(0, receive_grant_and_connect(client, c.peer_name));
  EXPECT_EQ(c.mode, client.ssl_mode());
  client.put_int(41);
  EXPECT_EQ(0, client.flush());
  EXPECT_EQ(42, client.get_int());
  EXPECT_EQ("tls", client.get_string());
  peer.join();
  EXPECT_EQ(0, server_rc);
  EXPECT_EQ(c.mode, server.ssl_mode());
  EXPECT_EQ(0u, client.flags());
}

INSTANTIATE_TEST_SUITE_P(Modes, LumoConnSslExchange,
                         ::testing::Values(ExchangeCase{1, ""}, ExchangeCase{2, ""}, ExchangeCase{1, "127.0.0.1"},
                                           ExchangeCase{2, "localhost"}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) {
                           std::string name = std::string("Mode") + std::to_string(info.param.mode);
                           const std::string peer = info.param.peer_name;
                           name += peer.empty() ? "PeerAddress" : peer == "localhost" ? "Localhost" : "NamedAddress";
                           return name;
                         });

// A server made by hand with OpenSSL, presenting what a row gives it (or no certificate).
void raw_tls_server(int fd, const char* cert, const char* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (cert) {
    SSL_CTX_use_certificate_chain_file(ctx, cert_file(cert).c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert_file(key).c_str(), SSL_FILETYPE_PEM);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_accept(ssl);  // fails once the client refuses the certificate
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
}

TEST(LumoConnSslTest, ClientRefusesUnverifiedServers) {
  struct Case {
    const char* name;
    const char* cert;  // null: the server has none
    const char* key;
    std::string peer_name;
  };
  const Case cases[] = {
      {"certificate of an untrusted CA", "untrusted.pem", "untrusted.key", "localhost"},
      {"certificate for another name", "wrong_name.pem", "wrong_name.key", "localhost"},
      {"certificate without the address dialled", "wrong_name.pem", "wrong_name.key", ""},
      {"trusted certificate, other name dialled", "server.pem", "server.key", "elsewhere.invalid"},
      {"no certificate", nullptr, nullptr, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair tcp = lumo_test::make_tcp_pair();
    Peer peer([&] { raw_tls_server(tcp.server.get(), c.cert, c.key); });
    LumoConn client;
    client.set_fd(tcp.client.release());
    EXPECT_EQ(EACCES, client.ssl_connect(lumo::kSslMode1, c.peer_name));
    ERR_clear_error();
    client.close();  // the peer sees the close if it still waits
  }
}

TEST(LumoConnSslTest, ServerHandshakeFailsOnPlainBytes) {
  TcpPair tcp = lumo_test::make_tcp_pair();
  LumoConn server(tcp.server.release());
  const char junk[] = "this is not a client hello\r\n\r\n";
  ASSERT_EQ(0, platform::send_all(tcp.client.get(), junk, sizeof junk));
  EXPECT_EQ(EACCES, server.ssl_accept(lumo::kSslMode2));
  ERR_clear_error();
  EXPECT_EQ(EINVAL, server.ssl_accept(lumo::kSslMode2)) << "attached once";
}

// A connected pair in TLS mode 1, the server end handed to the test.
struct TlsPair {
  TcpPair tcp = lumo_test::make_tcp_pair();
  int raw_server = tcp.server.get();
  LumoConn server{tcp.server.release()};
  LumoConn client;
  bool ok = false;
  TlsPair() {
    int rc = -1;
    {
      Peer peer([&] { rc = grant_and_accept(server, lumo::kSslMode1); });
      client.set_fd(tcp.client.release());
      ok = receive_grant_and_connect(client, "localhost") == 0;
    }
    ok = ok && rc == 0;
  }
};

TEST(LumoConnSslTest, TwoPacketsInOneRecord) {
  TlsPair t;
  ASSERT_TRUE(t.ok);
  LumoPacket a, b;
  a.set_code(lumo::kSessionData);
  a.push_int(1);
  b.set_code(lumo::kSessionData);
  b.push_int(2);
  std::vector<uint8_t> both = a.encode();
  const std::vector<uint8_t> second = b.encode();
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(both.size(), t.server.write(both.data(), both.size()));  // one SSL_write: one record

  ASSERT_EQ(0, t.client.recv_packet());
  EXPECT_EQ(1, t.client.get_int());
  // The second packet is already decrypted: the socket has nothing, yet it is readable.
  pollfd p = {t.client.fd(), POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 0));
  EXPECT_EQ(0, t.client.wait_readable(0));
  ASSERT_EQ(0, t.client.recv_packet());
  EXPECT_EQ(2, t.client.get_int());
}

TEST(LumoConnSslTest, RecordsReadAheadAreReadableAtOnce) {
  TlsPair t;
  ASSERT_TRUE(t.ok);
  // A record each, both at the client's socket before it reads.
  const auto queued = [&] {
    int n = 0;
    return ioctl(t.client.fd(), FIONREAD, &n) == 0 ? n : -1;
  };
  t.server.put_int(1);
  t.server.flush();
  int first = 0;
  ASSERT_TRUE(test_support::wait_until([&] { return (first = queued()) > 0; }, std::chrono::seconds(5)));
  t.server.put_int(2);
  t.server.flush();
  ASSERT_TRUE(test_support::wait_until([&] { return queued() >= 2 * first; }, std::chrono::seconds(5)));
  pollfd p = {t.client.fd(), POLLIN, 0};
  ASSERT_EQ(0, t.client.recv_packet());
  EXPECT_EQ(1, t.client.get_int());
  // Both records came in one read: the second is not decrypted yet and the socket is empty,
  // and a wait on the socket would never end.
  EXPECT_EQ(0, poll(&p, 1, 0));
  EXPECT_EQ(0, t.client.wait_readable(0));
  ASSERT_EQ(0, t.client.recv_packet());
  EXPECT_EQ(2, t.client.get_int());
}

TEST(LumoConnSslTest, PlainBytesAfterTheHandshakeBreakTheConnection) {
  TlsPair t;
  ASSERT_TRUE(t.ok);
  t.server.put_int(7);
  t.server.flush();
  ASSERT_EQ(0, t.client.recv_packet());
  // A plain packet written around TLS, as an attacker on the path would inject it.
  const std::vector<uint8_t> plain = {0xC8, 0x23, 0x00, 0x0C, 0x05, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08};
  ASSERT_EQ(0, platform::send_all(t.raw_server, plain.data(), plain.size()));
  EXPECT_EQ(EINVAL, t.client.recv_packet());
  EXPECT_EQ(lumo::kFlagReadError, t.client.flags() & lumo::kFlagReadError);
  EXPECT_TRUE(t.client.in_packet().items().empty()) << "the earlier packet is not read again";
  ERR_clear_error();
}

TEST(LumoConnSslTest, ContextsAreMadeOnce) {
  SSL_CTX* const server = lumo_ssl_server_context();
  SSL_CTX* const client = lumo_ssl_client_context();
  ASSERT_NE(nullptr, server);
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(0, lumo_ssl_init_server(cert_file("untrusted.pem"), cert_file("untrusted.key")));
  EXPECT_EQ(0, lumo_ssl_init_client(""));
  EXPECT_EQ(server, lumo_ssl_server_context());
  EXPECT_EQ(client, lumo_ssl_client_context());
}

}  // namespace
