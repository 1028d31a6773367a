/*
 * Collects NetFlow v5 datagrams from a UDP socket and feeds their records to a bounded queue.
 * start() runs run() on the holder's thread: it opens a socket and stays in receive_loop, where
 * decode_datagram checks the sender and appends records and queue_batch pushes them and updates
 * the counters. A receive error leads back to a fresh socket, a stop ends the thread. The address,
 * the exporter list and the live descriptor each have their own mutex, as other threads touch them
 * while the receiver runs.
 */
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
#include "platform/Socket.h"

namespace {

// "a.b.c.d" or "a.b.c.d/len", strictly dotted.
bool parse_exporter(const std::string& text, uint32_t* net, uint32_t* mask) {
  // Without a slash find gives npos, so substr takes the whole text and the length stays 32: a
  // single host.
  const size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  in_addr a;
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  int len = 32;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    // atoi would read "8x" as 8 and an empty text as 0, a range matching every sender, so both are
    // refused first.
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
  // The receive call has no timeout; without this hook a stop would wait until the next datagram
  // arrived.
  holder_.wake_hook = &NFBuffer::wake_receiver;
  holder_.name = "nf_receive";
  on_period = &NFBuffer::period_report;
}

// The thread works on this object's members, so it has to end before they are destroyed.
NFBuffer::~NFBuffer() { holder_.stop(); }

// Read by open_socket only: a socket already bound keeps its address until the next open.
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

// The whole list is parsed before the lock is taken, so one bad entry returns with exporters_
// untouched. The old list moves into parsed and is freed after the lock is released.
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

int NFBuffer::stop() {
  const int r = holder_.stop();
  // The totals run since construction, so after a restart they include the earlier runs.
  if (r == 0)
    log_message(this, 6, "Received %lld records in %lld datagrams, %lld dropped at the queue bound",
                static_cast<long long>(records_received()), static_cast<long long>(datagrams_received()),
                static_cast<long long>(queue_.stats().dropped));
  return r;
}

void NFBuffer::add_events(int64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  c_.events_since += n;
}

// Drops of 5 at second 100, 7 at 130 and 3 at 165 give two lines: 5 at once, then 10 at 165. A
// count held back waits for the next drop after the interval; no timer writes it.
void NFBuffer::add_dropped(int64_t n, int64_t now_s) {
  int64_t to_log = 0;
  {
    // to_log carries the count out of this block so that the line is written without holding mu_.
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
  // Kept as read back: 8388608 bytes asked for and fully granted show as 16777216 here.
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
    // The copy gives bind and the log lines one consistent address. The default port is written
    // back, so address() reports it from then on.
    std::lock_guard<std::mutex> g(addr_mu_);
    addr_.sin_family = AF_INET;
    if (addr_.sin_port == 0) addr_.sin_port = htons(kDefaultPort);
    addr = addr_;
  }
  {
    std::lock_guard<std::mutex> g(exporters_mu_);
    // Only a warning, because exporters may still be set while the socket is open.
    if (exporters_.empty())
      log_message(this, 3, "No NetFlow exporter configured (nfbuffer_exporter); datagrams are dropped");
  }
  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    // errno is saved at once, as later calls may overwrite it.
    const int err = errno;
    socket_error_.store(err, std::memory_order_relaxed);
    log_message(this, 2, "Unable to open socket: %s", strerror(err));
    return fd;
  }
  // Done before bind, so that no datagram arrives while the buffer still has the default size.
  apply_receive_buffer(fd.get());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    socket_error_.store(err, std::memory_order_relaxed);
    log_message(this, 2, "Unable to bind to address %s:%d: %s", platform::dotted(addr.sin_addr.s_addr).c_str(),
                ntohs(addr.sin_port), strerror(err));
    fd.reset();
    return fd;
  }
  log_message(this, 6, "Socket attached to %s:%d", platform::dotted(addr.sin_addr.s_addr).c_str(),
              ntohs(addr.sin_port));
  return fd;
}

// The sender is checked before a byte is parsed. The announced count has 16 bits, so it cannot be
// mistaken for -1, and a header announcing 0 records is still accepted.
int NFBuffer::decode_datagram(const uint8_t* data, size_t len, uint32_t sender, std::vector<FlowRecord>* out) {
  if (!exporter_allowed(sender)) {
    count_error();
    return -1;
  }
  const nfv5::Header h = nfv5::decode_header(data, len);
  if (!h.valid) {
    count_error();
    return -1;
  }
  // *out already holds the batch's earlier records. With 30 there and 20 complete ones, it grows
  // to 50 and the new ones fill 30 to 49 in place.
  const size_t first = out->size();
  out->resize(first + h.complete);
  size_t n = 0;
  while (n < h.complete && nfv5::decode_record(data, len, n, &(*out)[first + n])) ++n;
  out->resize(first + n);
  // The announced count, not the records queued: a short datagram still tells how many
  // flows the router saw.
  return h.announced;
}

void NFBuffer::queue_batch(const std::vector<FlowRecord>& recs, int64_t datagrams, int64_t announced) {
  const size_t n = recs.size();
  size_t queued = 0;
  try {
    queued = queue_.push_batch(recs.data(), n);
  } catch (const std::bad_alloc&) {
    // Out of memory: the batch is lost like records beyond the bound, and counted so.
    queued = 0;
  }
  // Counts the records beyond the bound too. A datagram without one whole record leaves n at 0 but
  // still adds to the datagrams and events.
  records_received_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  datagrams_received_.fetch_add(datagrams, std::memory_order_relaxed);
  if (queued < n) {
    // A steady clock, since add_dropped compares it with a stored deadline that a change of the
    // wall clock would upset.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    add_dropped(static_cast<int64_t>(n - queued), std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  add_events(announced);
}

int NFBuffer::receive_loop(int fd) {
  constexpr int kBatch = kReceiveBatch;
  std::vector<uint8_t> bufs(static_cast<size_t>(kBatch) * nfv5::kMaxDatagram);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_in from[kBatch];
  std::vector<FlowRecord> recs;
  // 64 datagrams of at most 30 records make 1920, so appending never reallocates.
  recs.reserve(static_cast<size_t>(kBatch) * nfv5::kMaxRecords);
  while (!holder_.stopping()) {
    // Set up again each round, because the kernel writes the address length, the flags and the
    // received length into these headers.
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs.data() + static_cast<size_t>(i) * nfv5::kMaxDatagram, nfv5::kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // Waits for the first datagram, then takes what else is already there.
    const int got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    // stop() shuts the socket down, which ends a waiting receive with 0.
    if (holder_.stopping()) break;
    // Comes after the stop check, so an error caused by shutting the socket down is not reported
    // as a failure.
    if (got < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      socket_error_.store(err, std::memory_order_relaxed);
      log_message(this, 2, "%s: %s", "Error recieving on socket", strerror(err));
      count_error();
      // EINVAL only tells run() to reopen; the system's own code is in socket_error_.
      return EINVAL;
    }
    recs.clear();
    int64_t accepted = 0, announced = 0;
    for (int i = 0; i < got; ++i) {
      const sockaddr_in& src = from[i];
      const uint32_t sender = src.sin_family == AF_INET ? ntohl(src.sin_addr.s_addr) : 0;
      const int count = decode_datagram(static_cast<const uint8_t*>(iovs[i].iov_base), msgs[i].msg_len, sender, &recs);
      // A refused datagram has appended nothing and is already counted as an error.
      if (count < 0) continue;
      ++accepted;
      announced += count;
    }
    if (accepted > 0) queue_batch(recs, accepted, announced);
  }
  return 0;
}

void NFBuffer::receiver_thread(void* self) { static_cast<NFBuffer*>(self)->run(); }

void NFBuffer::wake_receiver(void* self) {
  NFBuffer* nf = static_cast<NFBuffer*>(self);
  // Holding the lock through shutdown keeps run() from closing the descriptor meanwhile, when its
  // number could pass to another file. run() stays the owner, so it is not closed here.
  std::lock_guard<std::mutex> g(nf->fd_mu_);
  if (nf->live_fd_ >= 0) shutdown(nf->live_fd_, SHUT_RDWR);
}

// On Linux the priority call with a thread id changes that thread alone. Lowering the nice value
// needs a privilege; without it the thread goes on at its normal priority.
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
      // Cleared before the close below, so that wake_receiver cannot shut down a reused descriptor
      // number.
      std::lock_guard<std::mutex> g(fd_mu_);
      live_fd_ = -1;
    }
    fd.reset();
    log_message(this, 5, "Worker thread terminated...");
    // A stop returns 0 from the loop and ends the thread; after an error, a stop asked for during
    // the delay does.
    if (rc != EINVAL || holder_.sleep_for(kReopenDelayMs)) return;
  }
}

// Takes the place of the base report in on_period, so it has to call that one itself.
int NFBuffer::period_report(StatObject* so) {
  log_message(so, 9, "queue size %lld", static_cast<long long>(static_cast<NFBuffer*>(so)->queue_.size()));
  return StatObject::report_period(so);
}
