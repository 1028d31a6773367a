#pragma once
// The NetFlow v5 collector: one receiver thread reads export datagrams on a UDP socket and
// queues every record for the classifier. It only accepts datagrams from the configured
// exporters (flows move money). Records beyond the queue's bound are dropped and counted as
// errors. After a receive error it closes the socket, waits a second and opens it again; a
// socket that cannot be opened ends the thread.
// Thread-safety: set_address, set_exporters, start and stop from any thread but the
// receiver; the queue and the counters from any thread.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/netflow/FlowQueue.h"
#include "foundation/Module.h"
#include "foundation/ThreadHolder.h"
#include "platform/Socket.h"

class NFBuffer : public Module {
 public:
  static constexpr int kDefaultPort = 9997;
  static constexpr int kReopenDelayMs = 1000;
  static constexpr int64_t kDropLogIntervalS = 60;
  // The socket's receive buffer: a burst from the routers waits there while the receiver
  // is busy; the system's default (about 200 KB) drops at high rates.
  static constexpr int kDefaultReceiveBuffer = 8 << 20;
  // Datagrams taken from the socket by one receive call, and handed to the queue at once.
  static constexpr int kReceiveBatch = 64;

  NFBuffer();
  ~NFBuffer() override;

  // host: dotted IPv4. EINVAL for a host that does not parse or a port outside 0..65535; the
  // address is then unchanged.
  int set_address(const std::string& host, int port);
  sockaddr_in address() const;

  // Senders whose datagrams are accepted: "a.b.c.d" or "a.b.c.d/len". EINVAL when an entry does
  // not parse; the list is then unchanged. An empty list drops every datagram.
  int set_exporters(const std::vector<std::string>& exporters);
  bool exporter_allowed(uint32_t addr_host_order) const;

  // The receive buffer the next opened socket asks for, in bytes; EINVAL for one below 1.
  int set_receive_buffer(int bytes);
  int receive_buffer() const { return rcvbuf_.load(std::memory_order_relaxed); }
  // What the kernel granted the last opened socket (SO_RCVBUF as read back, which counts the
  // kernel's bookkeeping too); 0 before any.
  int receive_buffer_granted() const { return rcvbuf_granted_.load(std::memory_order_relaxed); }

  // Starts the receiver thread (ThreadHolder::start codes).
  int start();
  // Stops it and waits for it, then logs what it received; ENOENT when none ran.
  int stop();
  bool running() const { return holder_.running(); }

  // A socket bound to the address (a zero port becomes 9997), or an invalid one (-1).
  platform::UniqueFd open_socket();
  // Receives until a stop is asked for (0) or a receive error (EINVAL).
  int receive_loop(int fd);

  // Records decoded from accepted datagrams (queued or dropped at the bound), and those
  // datagrams, since construction.
  int64_t records_received() const { return records_received_.load(std::memory_order_relaxed); }
  int64_t datagrams_received() const { return datagrams_received_.load(std::memory_order_relaxed); }

  // The system error of the last socket failure, 0 before any.
  int socket_error() const { return socket_error_.load(std::memory_order_relaxed); }

  FlowQueue* queue() { return &queue_; }
  // Adds n to the events since the period began.
  void add_events(int64_t n);
  // Adds n records dropped at the queue's bound to the errors. The first drop is logged at
  // once, later ones at most once per kDropLogIntervalS, with the count since the last line;
  // now_s is a monotonic clock in seconds.
  void add_dropped(int64_t n, int64_t now_s);

 private:
  struct Exporter {
    uint32_t net;   // host order, masked
    uint32_t mask;  // host order
  };

  static void receiver_thread(void* self);
  static void wake_receiver(void* self);
  static int period_report(StatObject* so);
  void run();
  // The datagram from sender (host order) of len bytes: its records appended to *out. The
  // header's announced count, or -1 for a datagram refused (counted as an error).
  int decode_datagram(const uint8_t* data, size_t len, uint32_t sender, std::vector<FlowRecord>* out);
  // Queues what one receive call decoded and counts it.
  void queue_batch(const std::vector<FlowRecord>& recs, int64_t datagrams, int64_t announced);
  void apply_receive_buffer(int fd);

  FlowQueue queue_;
  ThreadHolder holder_;
  mutable std::mutex addr_mu_;
  sockaddr_in addr_{};              // guarded by addr_mu_; network order
  mutable std::mutex exporters_mu_;
  std::vector<Exporter> exporters_;  // guarded by exporters_mu_
  std::mutex fd_mu_;
  int live_fd_ = -1;                // guarded by fd_mu_: the socket stop() shuts down
  std::atomic<int> socket_error_{0};
  std::atomic<int> rcvbuf_{kDefaultReceiveBuffer};
  std::atomic<int> rcvbuf_granted_{0};
  std::atomic<int64_t> records_received_{0};
  std::atomic<int64_t> datagrams_received_{0};
  int64_t dropped_unlogged_ = 0;                                 // guarded by mu_
  int64_t next_drop_log_s_ = std::numeric_limits<int64_t>::min();  // guarded by mu_
};
