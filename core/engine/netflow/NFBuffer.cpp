#include "core/engine/netflow/NFBuffer.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/engine/netflow/v5/NetflowV5.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"

namespace {

std::string dotted(uint32_t addr_net) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{addr_net};
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "?";
}

// "a.b.c.d" or "a.b.c.d/len", strictly dotted.
bool parse_exporter(const std::string& text, uint32_t* net, uint32_t* mask) {
  const size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  in_addr a;
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  int len = 32;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    len = std::atoi(bits.c_str());
    if (len > 32) return false;
  }
  *mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  *net = ntohl(a.s_addr) & *mask;
  return true;
}

}  // namespace

NFBuffer::NFBuffer() : Module("NFBuffer", "nfbuffer", kLockCache), holder_(&NFBuffer::receiver_thread, this) {
  holder_.wake_hook = &NFBuffer::wake_receiver;
  on_period = &NFBuffer::period_report;
}

NFBuffer::~NFBuffer() { holder_.stop(); }

int NFBuffer::set_address(const std::string& host, int port) {
  const in_addr_t a = inet_addr(host.c_str());
  if (a == INADDR_NONE || port < 0 || port > 65535) return EINVAL;
  std::lock_guard<std::mutex> g(addr_mu_);
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(static_cast<uint16_t>(port));
  addr_.sin_addr.s_addr = a;
  return 0;
}

sockaddr_in NFBuffer::address() const {
  std::lock_guard<std::mutex> g(addr_mu_);
  return addr_;
}

int NFBuffer::set_exporters(const std::vector<std::string>& exporters) {
  std::vector<Exporter> parsed;
  parsed.reserve(exporters.size());
  for (const std::string& e : exporters) {
    Exporter x;
    if (!parse_exporter(e, &x.net, &x.mask)) return EINVAL;
    parsed.push_back(x);
  }
  std::lock_guard<std::mutex> g(exporters_mu_);
  exporters_.swap(parsed);
  return 0;
}

bool NFBuffer::exporter_allowed(uint32_t addr) const {
  std::lock_guard<std::mutex> g(exporters_mu_);
  for (const Exporter& e : exporters_)
    if ((addr & e.mask) == e.net) return true;
  return false;
}

int NFBuffer::start() { return holder_.start(); }

int NFBuffer::stop() { return holder_.stop(); }

void NFBuffer::add_events(int64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  c_.events_since += n;
}

void NFBuffer::add_dropped(int64_t n, int64_t now_s) {
  int64_t to_log = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    c_.errors_since += n;
    dropped_unlogged_ += n;
    if (now_s >= next_drop_log_s_) {
      to_log = dropped_unlogged_;
      dropped_unlogged_ = 0;
      next_drop_log_s_ = now_s + kDropLogIntervalS;
    }
  }
  // A full queue drops records by the thousand each second: one line a minute says enough.
  if (to_log > 0)
    log_message(this, 3, "flow queue full (%zu records): %llu records dropped", queue_.max(),
                static_cast<unsigned long long>(to_log));
}

int NFBuffer::set_receive_buffer(int bytes) {
  if (bytes < 1) return EINVAL;
  rcvbuf_.store(bytes, std::memory_order_relaxed);
  return 0;
}

// Above the system's limit (net.core.rmem_max) only the forced form gets the whole size, and
// only with CAP_NET_ADMIN; without it the kernel's cap stands and is logged.
void NFBuffer::apply_receive_buffer(int fd) {
  const int asked = rcvbuf_.load(std::memory_order_relaxed);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) granted = 0;
  rcvbuf_granted_.store(granted, std::memory_order_relaxed);
  // Linux reports twice what it holds for data.
  if (granted / 2 < asked)
    log_message(this, 3, "Receive buffer: asked for %d bytes, the kernel granted %d (net.core.rmem_max)", asked,
                granted / 2);
  else
    log_message(this, 6, "Receive buffer: %d bytes", granted / 2);
}

platform::UniqueFd NFBuffer::open_socket() {
  sockaddr_in addr;
  {
    std::lock_guard<std::mutex> g(addr_mu_);
    addr_.sin_family = AF_INET;
    if (addr_.sin_port == 0) addr_.sin_port = htons(kDefaultPort);
    addr = addr_;
  }
  {
    std::lock_guard<std::mutex> g(exporters_mu_);
    if (exporters_.empty())
      log_message(this, 3, "No NetFlow exporter configured (nfbuffer_exporter); datagrams are dropped");
  }
  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    const int err = errno;
    socket_error_.store(err, std::memory_order_relaxed);
    log_message(this, 2, "Unable to open socket: %s", strerror(err));
    return fd;
  }
  apply_receive_buffer(fd.get());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    socket_error_.store(err, std::memory_order_relaxed);
    log_message(this, 2, "Unable to bind to address %s:%d: %s", dotted(addr.sin_addr.s_addr).c_str(),
                ntohs(addr.sin_port), strerror(err));
    fd.reset();
    return fd;
  }
  log_message(this, 6, "Socket attached to %s:%d", dotted(addr.sin_addr.s_addr).c_str(), ntohs(addr.sin_port));
  return fd;
}

void NFBuffer::handle_datagram(const uint8_t* data, size_t len, uint32_t sender) {
  if (!exporter_allowed(sender)) {
    count_error();
    return;
  }
  const nfv5::Header h = nfv5::decode_header(data, len);
  if (!h.valid) {
    count_error();
    return;
  }
  int64_t dropped = 0;
  for (size_t i = 0; i < h.complete; ++i) {
    FlowHandle rec(new (std::nothrow) FlowRecord);
    if (!rec || !nfv5::decode_record(data, len, i, rec.get())) break;
    try {
      if (!queue_.push(std::move(rec))) ++dropped;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (dropped > 0) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    add_dropped(dropped, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  // The announced count, not the records queued: a short datagram still tells how many
  // flows the router saw.
  add_events(h.announced);
}

int NFBuffer::receive_loop(int fd) {
  uint8_t buf[nfv5::kMaxDatagram];
  while (!holder_.stopping()) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // stop() shuts the socket down, which ends a waiting recvfrom with 0.
    if (holder_.stopping()) break;
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      socket_error_.store(err, std::memory_order_relaxed);
      log_message(this, 2, "%s: %s", "Error recieving on socket", strerror(err));
      count_error();
      return EINVAL;
    }
    const uint32_t sender = from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
    handle_datagram(buf, static_cast<size_t>(n), sender);
  }
  return 0;
}

void NFBuffer::receiver_thread(void* self) { static_cast<NFBuffer*>(self)->run(); }

void NFBuffer::wake_receiver(void* self) {
  NFBuffer* nf = static_cast<NFBuffer*>(self);
  std::lock_guard<std::mutex> g(nf->fd_mu_);
  if (nf->live_fd_ >= 0) shutdown(nf->live_fd_, SHUT_RDWR);
}

void NFBuffer::run() {
  // Above normal: a slow receiver loses datagrams, and with them money.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5) != 0)
    log_message(this, 4, "Unable to set process priority class: error code %d", errno);
  for (;;) {
    platform::UniqueFd fd = open_socket();
    if (!fd.valid()) {
      log_message(this, 3, "Failed to create socket");
      return;
    }
    {
      std::lock_guard<std::mutex> g(fd_mu_);
      live_fd_ = fd.get();
    }
    // A stop asked for before live_fd_ was set found no socket to shut down; the loop
    // checks the flag first.
    const int rc = receive_loop(fd.get());
    {
      std::lock_guard<std::mutex> g(fd_mu_);
      live_fd_ = -1;
    }
    fd.reset();
    log_message(this, 5, "Worker thread terminated...");
    if (rc != EINVAL || holder_.sleep_for(kReopenDelayMs)) return;
  }
}

int NFBuffer::period_report(StatObject* so) {
  log_message(so, 9, "queue size %lld", static_cast<long long>(static_cast<NFBuffer*>(so)->queue_.size()));
  return StatObject::report_period(so);
}
