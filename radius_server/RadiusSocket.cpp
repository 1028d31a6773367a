#include "radius_server/RadiusSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

void trace_line(std::ostream* trace, const std::string& line) {
  if (!trace) return;
  trace->write(line.data(), static_cast<std::streamsize>(line.size()));
  trace->flush();
}

}  // namespace

RadiusSocket::RadiusSocket(const char* host, int port, std::ostream* trace) : trace_(trace) {
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(INADDR_ANY);
  // Each part on its own: a bad host leaves 0.0.0.0, a bad port leaves 0.
  if (port >= 1 && port <= 65535) address_.sin_port = htons(static_cast<uint16_t>(port));
  in_addr a{};
  if (host && inet_pton(AF_INET, host, &a) == 1 && a.s_addr != htonl(INADDR_BROADCAST)) address_.sin_addr = a;
}

RadiusSocket::~RadiusSocket() { close(); }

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

int RadiusSocket::open() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_locked();
}

int RadiusSocket::open_locked() {
  if (fd_.valid()) return 0;
  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) return errno;
  fd_ = std::move(fd);
  return 0;
}

int RadiusSocket::receive(RadiusPacket* packet, sockaddr_in* sender) {
  std::lock_guard<std::mutex> lock(mu_);
  if (int rc = open_locked()) return rc;
  ssize_t n;
  socklen_t alen = sizeof *sender;
  // One call takes the datagram off the socket whatever it holds; MSG_TRUNC makes it report
  // the datagram's real size, so a longer one is seen as such and not as 4096 octets.
  do {
    alen = sizeof *sender;
    n = recvfrom(fd_.get(), buffer_, sizeof buffer_, MSG_TRUNC, reinterpret_cast<sockaddr*>(sender), &alen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? EAGAIN : EINVAL;
  const auto size = static_cast<size_t>(n);
  if (size < radius::kHeaderSize) return EBADMSG;
  const uint16_t len = radius::get16(buffer_ + radius::kOffLength);
  trace_line(trace_, "Size: " + std::to_string(size) + "; HDR.Size: " + std::to_string(len) + "\n");
  if (len < radius::kHeaderSize || len > kBufferSize || len > size) return EBADMSG;
  // Octets past Length are padding to the protocol and go with the datagram.
  return packet->parse(buffer_, len);
}

int RadiusSocket::send(const RadiusPacket& packet, const sockaddr_in& to, const std::string& secret) {
  std::vector<uint8_t> out;
  // No secret: the authenticator goes out as the packet holds it.
  if (int rc = secret.empty() ? packet.encode(nullptr, &out) : packet.encode_signed(secret, &out)) return rc;
  std::lock_guard<std::mutex> lock(mu_);
  if (int rc = open_locked()) return rc;
  trace_line(trace_, "Size send: " + std::to_string(out.size()) + "\n");
  ssize_t n;
  do {
    n = sendto(fd_.get(), out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return static_cast<size_t>(n) == out.size() ? 0 : EMSGSIZE;
}

void RadiusSocket::close() {
  std::lock_guard<std::mutex> lock(mu_);
  fd_.reset();
}

int RadiusSocket::bound_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_.valid()) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}
