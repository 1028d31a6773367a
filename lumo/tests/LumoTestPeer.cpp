/*
 * Gives the connection tests two connected sockets and, through a global test environment, the TLS
 * contexts they share. The environment's setup runs once before the first test, so a test can
 * start TLS on either end of a pair without preparing anything itself.
 */
#include "lumo/tests/LumoTestPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "lumo/LumoSsl.h"
#include "platform/Signals.h"

namespace lumo_test {

TcpPair make_tcp_pair() {
  TcpPair pair;
  platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free port; getsockname writes it back into addr, which the
  // connect below then uses.
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), 1) != 0 || getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no listener on 127.0.0.1";
    return pair;
  }
  // One thread can do both sides: the kernel completes the handshake into the listen backlog, so
  // connect returns before accept4 is called.
  if (platform::tcp_connect(addr, 5000, &pair.client) != 0) {
    ADD_FAILURE() << "connect to 127.0.0.1 failed";
    return pair;
  }
  pair.server.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(pair.server.valid());
  EXPECT_EQ(0, platform::set_io_timeout(pair.client.get(), 10000));
  EXPECT_EQ(0, platform::set_io_timeout(pair.server.get(), 10000));
  return pair;
}

namespace {

// SSL writes cannot pass MSG_NOSIGNAL; both process-wide contexts come from the fixture's
// files, made once as a program would make them.
class LumoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::ignore_sigpipe();
    ASSERT_EQ(0, lumo_ssl_init_server(cert_file("server.pem"), cert_file("server.key")));
    ASSERT_EQ(0, lumo_ssl_init_client(cert_file("ca.pem")));
  }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LumoEnvironment);

}  // namespace

}  // namespace lumo_test
