#pragma once
// One UDP endpoint of the server: bound on open, one datagram read per receive (a single
// recvfrom with MSG_TRUNC), replies encoded and signed on send. Calls return 0 or an errno
// value and never log; the console lines go to the trace stream.
// Thread-safety: the endpoint's own thread receives and sends; close may come from another
// thread, and mu_ orders it against them.
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "platform/Socket.h"

class RadiusPacket;

class RadiusSocket {
 public:
  static constexpr size_t kBufferSize = 4096;

  RadiusSocket(const char* host, int port, std::ostream* trace);
  ~RadiusSocket();

  // A dotted IPv4 host (not 255.255.255.255) and a port in 1..65535; else EINVAL, unchanged.
  [[nodiscard]] int set_address(const std::string& host, int port);
  const sockaddr_in& address() const { return address_; }
  // 0 when open already; else the socket layer's error.
  [[nodiscard]] int open();
  // 0 and the parsed packet; EBADMSG (74) for a datagram below 20 octets or with a Length
  // outside 20..4096 or above what came (the datagram is gone); parse's result otherwise.
  // Blocks until a datagram comes (EAGAIN when a receive time-out is set and runs out).
  [[nodiscard]] int receive(RadiusPacket* packet, sockaddr_in* sender);
  // encode_signed with a non-empty secret, else encode; then one sendto.
  [[nodiscard]] int send(const RadiusPacket& packet, const sockaddr_in& to, const std::string& secret);
  void close();
  // The bound port (0 when closed).
  int bound_port() const;

 private:
  // open with mu_ held.
  [[nodiscard]] int open_locked();

  mutable std::mutex mu_;
  sockaddr_in address_{};
  platform::UniqueFd fd_;
  std::ostream* trace_;
  uint8_t buffer_[kBufferSize];
};
