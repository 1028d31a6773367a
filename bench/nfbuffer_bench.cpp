// The NetFlow collector under load: a sender thread sends bursts of 30-record v5 datagrams
// over UDP on 127.0.0.1 and the benchmark drains the queue as the classifier would.
// records_per_s and datagrams_per_s count what was queued; drops counts datagrams that never
// arrived (the socket buffer overflowed).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/netflow/NFBuffer.h"
#include "core/engine/netflow/v5/NetflowV5.h"
#include "foundation/Logger.h"
#include "platform/Socket.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 30;
constexpr int kBurst = 32;  // well inside the default receive buffer

std::vector<uint8_t> make_datagram() {
  std::vector<FlowRecord> recs(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    recs[i].srcaddr = 0x0A000000u + static_cast<uint32_t>(i);
    recs[i].dstaddr = 0xC0A80001u;
    recs[i].dPkts = 10;
    recs[i].dOctets = 1500;
    recs[i].prot = 6;
  }
  return nfv5::encode_datagram(recs);
}

// Binding with port 0 makes the kernel pick a free port, which getsockname then reads back. The
// probe socket closes on return so that the collector can bind the same number. A failed bind
// gives -1, which the benchmark checks before it starts the collector.
int free_udp_port() {
  platform::UniqueFd probe(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Sends kBurst datagrams each time it is asked to.
class Sender {
 public:
  explicit Sender(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), datagram_(make_datagram()) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Started last, once the address is filled in and the other members exist, because run() uses
    // them at once.
    thread_ = std::thread([this] { run(); });
  }
  // Quitting wins over bursts still asked for, though one already being sent is finished first.
  // The join must come before the members go, since the thread uses the socket and the mutex.
  ~Sender() {
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void burst() {
    {
      std::lock_guard<std::mutex> g(mu_);
      // A count rather than a flag, so requests made while a burst is going out are not lost.
      ++asked_;
    }
    cv_.notify_all();
  }
  // Takes no lock: the socket, payload and address stay as the constructor left them.
  bool send_one() {
    return sendto(fd_.get(), datagram_.data(), datagram_.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to_),
                  sizeof to_) == static_cast<ssize_t>(datagram_.size());
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return quit_ || asked_ > 0; });
      if (quit_) return;
      --asked_;
      // Sending happens outside the lock, so burst() never waits for the socket.
      lk.unlock();
      for (int i = 0; i < kBurst; ++i) send_one();
      lk.lock();
    }
  }

  platform::UniqueFd fd_;
  std::vector<uint8_t> datagram_;
  sockaddr_in to_{};
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;     // guarded by mu_
  bool quit_ = false;  // guarded by mu_
  std::thread thread_;
};

void BM_NFBufferReceive(benchmark::State& state) {
  const test_support::TempDir dir("obx5_nfbuffer_bench");
  Logger::instance()->open_stream(7, dir.file("debug.log"), true);
  const int port = free_udp_port();
  int64_t drops = 0, records = 0, datagrams = 0;
  {
    NFBuffer nf;
    nf.set_address("127.0.0.1", port);
    nf.set_exporters({"127.0.0.1"});
    if (port <= 0 || nf.start() != 0) {
      state.SkipWithError("cannot start the collector");
      return;
    }
    // Declared after the collector, so it is destroyed first and sending has ended before the
    // collector goes.
    Sender sender(port);
    FlowQueue* q = nf.queue();
    // Ready once a datagram gets through.
    test_support::wait_until(
        [&] {
          if (q->stats().pushed != 0) return true;
          sender.send_one();
          return false;
        },
        std::chrono::seconds(10));
    std::vector<FlowRecord> batch;
    // Takes the warm-up records out of the queue, so they stay out of the measured total.
    q->take_all(&batch);
    if (batch.empty()) {
      state.SkipWithError("no datagram reached the collector");
      return;
    }
    int64_t expected = q->stats().pushed;
    for (auto _ : state) {
      sender.burst();
      // The pushed counter is in records, not datagrams: a burst adds 32 * 30 = 960.
      expected += int64_t{kBurst} * kRecords;
      // Drain until the burst is in, or until nothing more came for 50 ms (dropped).
      int64_t seen = q->stats().pushed;
      auto last_progress = Clock::now();
      while (seen < expected) {
        q->take_all(&batch);
        records += static_cast<int64_t>(batch.size());
        const int64_t now_pushed = q->stats().pushed;
        if (now_pushed != seen) {
          seen = now_pushed;
          last_progress = Clock::now();
        } else if (Clock::now() - last_progress > std::chrono::milliseconds(50)) {
          break;
        } else {
          std::this_thread::yield();
        }
      }
      // Records may be queued between the last take_all and the reading of the counter that ended
      // the loop; this picks them up.
      q->take_all(&batch);
      records += static_cast<int64_t>(batch.size());
      // If 900 of 960 records came, (960 - 900) / 30 = 2 datagrams were dropped.
      drops += (expected - seen) / kRecords;
      // Restarts from what really arrived; otherwise one loss would be counted again, and cost the
      // 50 ms wait, in every later iteration.
      expected = seen;
    }
    datagrams = records / kRecords;
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
  state.counters["drops"] = benchmark::Counter(static_cast<double>(drops));
}
// Rates use wall time because the sender works on a thread of its own, whose CPU time the
// benchmark thread's clock would miss.
BENCHMARK(BM_NFBufferReceive)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
