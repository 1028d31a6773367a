/*
 * Wraps the IPv4 socket calls and reports failures as errno values. A connection attempt lives in
 * a local UniqueFd, so an early return closes it and the caller's object changes only on success.
 * The send time-out set here is what lets a blocking send_all give up.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // A short write only advances p; the loop ends when len reaches 0, so empty input sends
    // nothing.
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ETIMEDOUT;
      return errno;
    }
    p += n;
    len -= n;
  }
  return 0;
}

int tcp_connect(const sockaddr_in& addr, int timeout_ms, UniqueFd* out, int wake_fd) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  // poll can bound or interrupt the wait only if connect returns at once, hence non-blocking mode
  // until the end.
  const bool wait = timeout_ms > 0 || wake_fd >= 0;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (wait && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t n = wake_fd >= 0 ? 2 : 1;
    int r;
    while ((r = poll(p, n, timeout_ms > 0 ? timeout_ms : -1)) < 0 && errno == EINTR) {
    }
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    // The wake-up is looked at first, so it wins even if the connection completed in the same
    // poll.
    if (n == 2 && p[1].revents != 0) return ECANCELED;
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err) return err;
  }
  if (wait && fcntl(fd.get(), F_SETFL, flags) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

namespace {

int set_timeout(int fd, int option, int timeout_ms) {
  // 1500 ms becomes 1 s and 500000 us.
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : errno;
}

}  // namespace

int set_send_timeout(int fd, int timeout_ms) { return set_timeout(fd, SO_SNDTIMEO, timeout_ms); }
int set_recv_timeout(int fd, int timeout_ms) { return set_timeout(fd, SO_RCVTIMEO, timeout_ms); }

int set_io_timeout(int fd, int timeout_ms) {
  if (const int r = set_recv_timeout(fd, timeout_ms); r != 0) return r;
  return set_send_timeout(fd, timeout_ms);
}

std::string dotted(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = network_order;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace platform
