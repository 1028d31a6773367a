#pragma once
// One UDP endpoint of the server: bound on open, datagrams taken off the socket up to
// kBatch at a time (one recvmmsg with MSG_TRUNC) and handed out one per receive, in the
// order they came; replies encoded and signed on send. Calls return 0 or an errno
// value and never log; the console lines go to the trace stream.
// Thread-safety: one thread receives; sends may come from it or another; wake and close may
// come from any thread. A receive waits without holding mu_: close wakes it and waits for it
// to return before the handle goes, so a closed handle is never read.
#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Socket.h"

class RadiusPacket;

class RadiusSocket {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr int kBatch = 16;
  static constexpr int kReceiveBuffer = 4 << 20;

  // trace_lock, when given, is held over each trace line: sockets sharing a stream share it.
  RadiusSocket(const char* host, int port, std::ostream* trace, std::mutex* trace_lock = nullptr);
  ~RadiusSocket();

  // A dotted IPv4 host (not 255.255.255.255) and a port in 1..65535; else EINVAL, unchanged.
  [[nodiscard]] int set_address(const std::string& host, int port);
  // Set before any thread uses the socket.
  const sockaddr_in& address() const { return address_; }
  // Where the console lines go from now on; set while no other thread uses the socket.
  void set_trace(std::ostream* trace, std::mutex* trace_lock) {
    trace_ = trace;
    trace_lock_ = trace_lock;
  }
  // SO_REUSEPORT at the next open: several sockets of this process on one address, each
  // sender address and port kept on one of them by the kernel. With group above 1 a
  // sender goes to socket (address + port) mod group of the group: senders on neighbouring
  // ports spread evenly, where the kernel's hash leaves some sockets idle and others shared.
  void set_reuse_port(bool on, int group = 0);
  // 0 when open already; else the socket layer's error.
  [[nodiscard]] int open();
  // 0 and the parsed packet; EBADMSG (74) for a datagram below 20 octets or with a Length
  // outside 20..4096 or above what came (the datagram is gone); ECANCELED after a wake or
  // during a close; parse's result otherwise. Waits until a datagram or a wake comes, unless
  // one taken off the socket before is still to be handed out (a close drops those).
  [[nodiscard]] int receive(RadiusPacket* packet, sockaddr_in* sender);
  // encode_signed with a non-empty secret, else encode; then one sendto. sent, when given,
  // gets the datagram's octets.
  [[nodiscard]] int send(const RadiusPacket& packet, const sockaddr_in& to, const std::string& secret,
                         std::vector<uint8_t>* sent = nullptr);
  // Octets encoded before, sent again as they are.
  [[nodiscard]] int send_bytes(const std::vector<uint8_t>& datagram, const sockaddr_in& to);
  // The receive that waits, or else the next one, returns ECANCELED.
  void wake();
  void close();
  // The bound port (0 when closed).
  int bound_port() const;

 private:
  // open with mu_ held.
  [[nodiscard]] int open_locked();
  void trace_line(const std::string& line);
  // The wait for a datagram or a wake on fd; 0 when a datagram is there.
  int wait_readable(int fd);

  mutable std::mutex mu_;
  std::condition_variable idle_;  // a receive has returned (receiving_ false)
  sockaddr_in address_{};         // written before the threads start
  bool reuse_port_ = false;       // guarded by mu_
  int reuse_group_ = 0;           // guarded by mu_
  platform::UniqueFd fd_;         // guarded by mu_; changed only while no receive runs
  platform::UniqueFd wake_fd_;    // eventfd; guarded by mu_ as fd_
  bool receiving_ = false;        // guarded by mu_
  bool closing_ = false;          // guarded by mu_
  std::ostream* trace_;
  std::mutex* trace_lock_;
  // The receiving thread's: the datagrams of the last recvmmsg, next_ the one to hand out.
  uint8_t buffers_[kBatch][kBufferSize];
  sockaddr_in senders_[kBatch];
  size_t sizes_[kBatch];
  int taken_ = 0;
  int next_ = 0;
};
