#include "radius_server/RadiusSocket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

RadiusSocket::RadiusSocket(const char* host, int port, std::ostream* trace, std::mutex* trace_lock)
    : trace_(trace), trace_lock_(trace_lock) {
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(INADDR_ANY);
  // Each part on its own: a bad host leaves 0.0.0.0, a bad port leaves 0.
  if (port >= 1 && port <= 65535) address_.sin_port = htons(static_cast<uint16_t>(port));
  in_addr a{};
  if (host && inet_pton(AF_INET, host, &a) == 1 && a.s_addr != htonl(INADDR_BROADCAST)) address_.sin_addr = a;
}

RadiusSocket::~RadiusSocket() { close(); }

void RadiusSocket::trace_line(const std::string& line) {
  if (!trace_) return;
  std::unique_lock<std::mutex> lock;
  if (trace_lock_) lock = std::unique_lock<std::mutex>(*trace_lock_);
  trace_->write(line.data(), static_cast<std::streamsize>(line.size()));
  trace_->flush();
}

int RadiusSocket::set_address(const std::string& host, int port) {
  in_addr a{};
  // inet_pton takes four dotted decimals only; 255.255.255.255 was the old parser's error value.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1 || a.s_addr == htonl(INADDR_BROADCAST)) return EINVAL;
  if (port < 1 || port > 65535) return EINVAL;
  std::lock_guard<std::mutex> lock(mu_);
  address_.sin_addr = a;
  address_.sin_port = htons(static_cast<uint16_t>(port));
  return 0;
}

namespace {

// The group's choice: (source address + source port) mod group, over the IPv4 and UDP
// headers. Each socket of the group sets the same program. Best effort: without it the
// kernel's hash chooses, and an index beyond the sockets bound so far falls back to it too.
void attach_spread(int fd, int group) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_NET_OFF + 12)},  // A = source address
      {BPF_ST, 0, 0, 0},                                                          // M[0] = A
      {BPF_LDX | BPF_B | BPF_MSH, 0, 0, static_cast<uint32_t>(SKF_NET_OFF)},      // X = IP header length
      {BPF_LD | BPF_H | BPF_IND, 0, 0, static_cast<uint32_t>(SKF_NET_OFF)},       // A = source port
      {BPF_LDX | BPF_MEM, 0, 0, 0},                                               // X = M[0]
      {BPF_ALU | BPF_ADD | BPF_X, 0, 0, 0},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(group)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}

}  // namespace

void RadiusSocket::set_reuse_port(bool on, int group) {
  std::lock_guard<std::mutex> lock(mu_);
  reuse_port_ = on;
  reuse_group_ = group;
}

int RadiusSocket::open() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_locked();
}

int RadiusSocket::open_locked() {
  if (fd_.valid()) return 0;
  // The wake-up: an eventfd a wait polls beside the socket; it stays with the object.
  if (!wake_fd_.valid()) {
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_.valid()) return errno;
  }
  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  const int one = 1;
  if (reuse_port_ && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return errno;
  // Room for the bursts of NASes that come back all at once (up to net.core.rmem_max): the
  // 208 KB default holds some 250 small datagrams. Best effort.
  const int rcvbuf = kReceiveBuffer;
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) return errno;
  if (reuse_port_ && reuse_group_ > 1) attach_spread(fd.get(), reuse_group_);
  fd_ = std::move(fd);
  return 0;
}

void RadiusSocket::wake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!wake_fd_.valid()) wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const uint64_t one = 1;
  // Only a full counter refuses, and that is a wake-up pending already.
  if (wake_fd_.valid()) (void)!::write(wake_fd_.get(), &one, sizeof one);
}

int RadiusSocket::wait_readable(int fd) {
  // mu_ is not held: the handles stay while receiving_ is set.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  for (;;) {
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EINVAL;
    if (p[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(p[1].fd, &count, sizeof count);
      return ECANCELED;
    }
    if (p[0].revents) return 0;
  }
}

int RadiusSocket::receive(RadiusPacket* packet, sockaddr_in* sender) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return ECANCELED;
    if (int rc = open_locked()) return rc;
    fd = fd_.get();
    receiving_ = true;
  }
  int rc = 0;
  // One call takes what has come, up to kBatch datagrams, whatever each holds; MSG_TRUNC
  // makes it report each one's real size, so a longer one is seen as such and not as 4096
  // octets. Under load the datagrams are there already and the poll is skipped.
  while (next_ == taken_) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {buffers_[i], kBufferSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &senders_[i];
      msgs[i].msg_hdr.msg_namelen = sizeof senders_[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs, kBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) sizes_[i] = msgs[i].msg_len;
      taken_ = n;
      next_ = 0;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      rc = EINVAL;
      break;
    }
    if ((rc = wait_readable(fd)) != 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    receiving_ = false;
  }
  idle_.notify_all();
  if (rc != 0) return rc;
  const int i = next_++;
  *sender = senders_[i];
  const size_t size = sizes_[i];
  const uint8_t* buffer = buffers_[i];
  if (size < radius::kHeaderSize) return EBADMSG;
  const uint16_t len = radius::get16(buffer + radius::kOffLength);
  trace_line("Size: " + std::to_string(size) + "; HDR.Size: " + std::to_string(len) + "\n");
  if (len < radius::kHeaderSize || len > kBufferSize || len > size) return EBADMSG;
  // Octets past Length are padding to the protocol and go with the datagram.
  return packet->parse(buffer, len);
}

int RadiusSocket::send(const RadiusPacket& packet, const sockaddr_in& to, const std::string& secret,
                       std::vector<uint8_t>* sent) {
  std::vector<uint8_t> out;
  // No secret: the authenticator goes out as the packet holds it.
  if (int rc = secret.empty() ? packet.encode(nullptr, &out) : packet.encode_signed(secret, &out)) return rc;
  const int rc = send_bytes(out, to);
  if (rc == 0 && sent) *sent = std::move(out);
  return rc;
}

int RadiusSocket::send_bytes(const std::vector<uint8_t>& datagram, const sockaddr_in& to) {
  // Held over the sendto: a close waits for it as for a receive.
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return ECANCELED;
  if (int rc = open_locked()) return rc;
  trace_line("Size send: " + std::to_string(datagram.size()) + "\n");
  ssize_t n;
  do {
    n = sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return static_cast<size_t>(n) == datagram.size() ? 0 : EMSGSIZE;
}

void RadiusSocket::close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (receiving_) {
    closing_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
    idle_.wait(lock, [this] { return !receiving_; });
    closing_ = false;
  }
  fd_.reset();
  // Nor a datagram of this socket taken off it and not handed out.
  taken_ = next_ = 0;
  // A wake-up nobody took is not left for the next opening.
  if (wake_fd_.valid()) {
    uint64_t count = 0;
    (void)!::read(wake_fd_.get(), &count, sizeof count);
  }
}

int RadiusSocket::bound_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_.valid()) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}
