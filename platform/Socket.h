#pragma once
// Small socket helpers shared by every TCP and UDP user. Calls return 0 or an errno value
// and never log.
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <utility>

namespace platform {

// An fd that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Sends all bytes with MSG_NOSIGNAL, retrying after EINTR and short writes. EPIPE when the
// peer has gone, ETIMEDOUT when the send time-out ran out.
[[nodiscard]] int send_all(int fd, const void* data, size_t len);

// A TCP connection to addr within timeout_ms (0: no limit); *fd gets the connected socket.
// wake_fd, when not -1, ends the wait early once it is readable: ECANCELED.
[[nodiscard]] int tcp_connect(const sockaddr_in& addr, int timeout_ms, UniqueFd* fd, int wake_fd = -1);

// An IPv4 address (network order) as "a.b.c.d".
std::string dotted(uint32_t network_order);

// Send and receive time-outs of a socket (0: no limit).
[[nodiscard]] int set_io_timeout(int fd, int timeout_ms);
[[nodiscard]] int set_send_timeout(int fd, int timeout_ms);
[[nodiscard]] int set_recv_timeout(int fd, int timeout_ms);

}  // namespace platform
