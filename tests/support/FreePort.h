#pragma once
// A port of a socket type (SOCK_STREAM, SOCK_DGRAM) on an IPv4 host that was free a moment ago:
// bound, read back and closed. Another process may take it in between. Header-only, so the
// benchmarks have it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

// The port, or -1 when none could be had.
inline int free_port(int type, const char* host = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : -1;
}

}  // namespace test_support
