#pragma once
// Ports on an IPv4 host for tests: one held by a socket of the test while it lives (so that
// the program under test finds it taken), or one that was free a moment ago (bound, read back
// and closed; another process may take it in between). Header-only, so the benchmarks have it
// too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to host:port, 0 being a port the kernel
// picks; a stream socket also listens. It holds the port until it goes.
class HeldPort {
 public:
  HeldPort(int type, const char* host, int port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return;
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && (type != SOCK_STREAM || listen(fd_, 1) == 0))
      port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // The port held, or -1 when it could not be had.
  int port() const { return port_; }
  // The socket, for a test that accepts on it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A port of the type on host that was free a moment ago, or -1 when none could be had.
inline int free_port(int type, const char* host = "127.0.0.1") { return HeldPort(type, host).port(); }

}  // namespace test_support
