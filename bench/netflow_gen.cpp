// Sends NetFlow v5 export datagrams of 30 records to 127.0.0.1 at a steady rate for a set time,
// for the whole-core benchmark (scripts/bench-netflow.sh). Each record is a download from a
// random outside address to a random subscriber (base + index, index < subscribers), of a
// random size; the seed is fixed, so two runs with the same arguments send the same stream.
// Paced by the monotonic clock: it sleeps until the next datagram is due and, when it fell
// behind, catches up at most --max-burst datagrams at once (the rest of the lag is given up and
// counted as slipped, so the receiver never sees a burst larger than that).
//
//   netflow_gen --port P --rate RECORDS_PER_S --seconds S --subscribers N [--base 10.1.0.0]
//               [--source 127.0.0.1] [--host 127.0.0.1] [--seed 1] [--min-bytes 64]
//               [--max-bytes 131072] [--batch 16] [--max-burst 256]
//
// Prints one line: records, datagrams, bytes (the sum of the records' octets), the time taken,
// the achieved rate, the datagrams given up by the catch-up bound and the failed sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/LoadTools.h"
#include "core/engine/netflow/v5/NetflowV5.h"
#include "platform/Socket.h"

namespace {

using load_tools::now_s;
using load_tools::parse_double;
using load_tools::parse_u64;

constexpr size_t kRecords = 30;
constexpr uint32_t kOutsideNet = 0xC6336400;  // 198.51.100.0/24, the far end of every flow
constexpr uint16_t kHttps = 443;
constexpr double kMaxSleepS = 0.001;

struct Options {
  std::string host = "127.0.0.1";
  std::string source = "127.0.0.1";
  int port = 0;
  double rate = 0;  // records per second
  double seconds = 0;
  uint32_t subscribers = 0;
  std::string base = "10.1.0.0";
  uint64_t seed = 1;
  uint32_t min_bytes = 64;
  uint32_t max_bytes = 131072;  // 64 KB a flow on average
  int batch = 16;      // datagrams per sendmmsg
  int max_burst = 256;  // datagrams sent back to back at most (~370 KB, well inside 8 MB)
};

[[noreturn]] void usage(const char* why) {
  fprintf(stderr,
          "netflow_gen: %s\nusage: netflow_gen --port P --rate RECORDS_PER_S --seconds S --subscribers N\n"
          "       [--base A.B.C.D] [--source A.B.C.D] [--host 127.0.0.1] [--seed N] [--min-bytes N]\n"
          "       [--max-bytes N] [--batch N] [--max-burst N]\n",
          why);
  exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) usage(("no value for " + key).c_str());
    const char* v = argv[++i];
    uint64_t n = 0;
    const bool is_num = parse_u64(v, &n);
    auto need = [&](bool ok) {
      if (!ok) usage(("bad value for " + key + ": " + v).c_str());
    };
    if (key == "--host") {
      o.host = v;
    } else if (key == "--source") {
      o.source = v;
    } else if (key == "--base") {
      o.base = v;
    } else if (key == "--port") {
      need(is_num && n >= 1 && n <= 65535);
      o.port = static_cast<int>(n);
    } else if (key == "--rate") {
      need(parse_double(v, &o.rate));
    } else if (key == "--seconds") {
      need(parse_double(v, &o.seconds));
    } else if (key == "--subscribers") {
      need(is_num && n >= 1 && n <= (1u << 24));
      o.subscribers = static_cast<uint32_t>(n);
    } else if (key == "--seed") {
      need(is_num);
      o.seed = n;
    } else if (key == "--min-bytes") {
      need(is_num && n <= UINT32_MAX);
      o.min_bytes = static_cast<uint32_t>(n);
    } else if (key == "--max-bytes") {
      need(is_num && n <= UINT32_MAX);
      o.max_bytes = static_cast<uint32_t>(n);
    } else if (key == "--batch") {
      need(is_num && n >= 1 && n <= 1024);
      o.batch = static_cast<int>(n);
    } else if (key == "--max-burst") {
      need(is_num && n >= 1 && n <= 65536);
      o.max_burst = static_cast<int>(n);
    } else {
      usage(("unknown option " + key).c_str());
    }
  }
  if (o.port == 0 || o.rate == 0 || o.seconds == 0 || o.subscribers == 0)
    usage("--port, --rate, --seconds and --subscribers are required");
  if (o.min_bytes > o.max_bytes) usage("--min-bytes above --max-bytes");
  return o;
}

void sleep_until_s(double t) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t);
  ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The stream's records: the seed alone decides them.
class FlowMaker {
 public:
  explicit FlowMaker(const Options& o, uint32_t base)
      : rng_(o.seed), base_(base), subscriber_(0, o.subscribers - 1), bytes_(o.min_bytes, o.max_bytes),
        outside_(0, 255), port_(1024, 65535) {}

  FlowRecord next(uint32_t uptime_ms) {
    FlowRecord r;
    r.srcaddr = kOutsideNet + outside_(rng_);
    r.dstaddr = base_ + subscriber_(rng_);
    r.dOctets = bytes_(rng_);
    r.dPkts = std::max<uint32_t>(1, r.dOctets / 1400);
    r.First = uptime_ms > 1000 ? uptime_ms - 1000 : 0;
    r.Last = uptime_ms;
    r.srcport = kHttps;
    r.dstport = static_cast<uint16_t>(port_(rng_));
    r.tcp_flags = 0x18;
    r.prot = IPPROTO_TCP;
    r.input = 1;
    r.output = 2;
    r.src_mask = 24;
    r.dst_mask = 32;
    return r;
  }

 private:
  std::mt19937_64 rng_;
  uint32_t base_;
  std::uniform_int_distribution<uint32_t> subscriber_;
  std::uniform_int_distribution<uint32_t> bytes_;
  std::uniform_int_distribution<uint32_t> outside_;
  std::uniform_int_distribution<uint32_t> port_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);

  // Load goes to this machine only.
  in_addr dst{}, src{}, base{};
  if (inet_pton(AF_INET, o.host.c_str(), &dst) != 1 || ntohl(dst.s_addr) != INADDR_LOOPBACK)
    usage("the destination must be 127.0.0.1");
  if (inet_pton(AF_INET, o.source.c_str(), &src) != 1 || (ntohl(src.s_addr) >> 24) != 127)
    usage("the source must be a loopback address (127.x.x.x)");
  if (inet_pton(AF_INET, o.base.c_str(), &base) != 1) usage("--base is no dotted IPv4 address");
  if (uint64_t{ntohl(base.s_addr)} + o.subscribers > (uint64_t{1} << 32))
    usage("--base + --subscribers passes 255.255.255.255");

  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    perror("netflow_gen: socket");
    return 1;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = src;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    perror("netflow_gen: bind to the source");
    return 1;
  }
  const int sndbuf = 4 << 20;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = dst;
  to.sin_port = htons(static_cast<uint16_t>(o.port));

  FlowMaker maker(o, ntohl(base.s_addr));
  const double per_datagram_s = static_cast<double>(kRecords) / o.rate;
  const uint64_t planned = std::max<uint64_t>(1, static_cast<uint64_t>(o.rate * o.seconds / kRecords));

  std::vector<std::vector<uint8_t>> datagrams(o.batch);
  std::vector<iovec> iov(o.batch);
  std::vector<mmsghdr> msgs(o.batch);
  std::vector<FlowRecord> records(kRecords);

  uint64_t tried = 0, slipped = 0, failed = 0, bytes = 0;
  uint32_t sequence = 0;
  std::vector<uint64_t> datagram_bytes(o.batch);
  const double t0 = now_s();
  const time_t wall0 = time(nullptr);
  while (tried + slipped < planned) {
    const double now = now_s();
    // Datagram j is due at t0 + j * per_datagram_s; a datagram given up keeps its slot.
    uint64_t due = static_cast<uint64_t>((now - t0) / per_datagram_s) + 1;
    due = std::min(due, planned) - std::min(due, tried + slipped);
    if (due == 0) {
      // Up to a batch at one wake-up, but never more than kMaxSleepS late for the first of it.
      const double first_due = t0 + static_cast<double>(tried + slipped) * per_datagram_s;
      const double batch_due = first_due + static_cast<double>(o.batch - 1) * per_datagram_s;
      sleep_until_s(std::max(first_due, std::min(batch_due, now + kMaxSleepS)));
      continue;
    }
    if (due > static_cast<uint64_t>(o.max_burst)) {
      slipped += due - static_cast<uint64_t>(o.max_burst);
      due = static_cast<uint64_t>(o.max_burst);
    }
    while (due > 0) {
      const int n = static_cast<int>(std::min<uint64_t>(due, static_cast<uint64_t>(o.batch)));
      const uint32_t uptime_ms = static_cast<uint32_t>((now - t0) * 1000.0) + 60000;
      for (int i = 0; i < n; ++i) {
        datagram_bytes[i] = 0;
        for (FlowRecord& r : records) {
          r = maker.next(uptime_ms);
          datagram_bytes[i] += r.dOctets;
        }
        nfv5::DatagramHeader head;
        head.sys_uptime = uptime_ms;
        head.unix_secs = static_cast<uint32_t>(wall0 + static_cast<time_t>(now - t0));
        head.flow_sequence = sequence;
        sequence += kRecords;
        datagrams[i] = nfv5::encode_datagram(records, head);
        iov[i] = {datagrams[i].data(), datagrams[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int done = 0;
      while (done < n) {
        const int r = sendmmsg(fd.get(), msgs.data() + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
        if (r > 0) {
          for (int i = done; i < done + r; ++i) bytes += datagram_bytes[i];
          done += r;
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // A datagram the kernel refused (ENOBUFS and the like) is not retried: counted as failed.
        ++failed;
        ++done;
      }
      tried += static_cast<uint64_t>(n);
      due -= static_cast<uint64_t>(n);
    }
  }
  const double took = now_s() - t0;
  const uint64_t delivered = tried - failed;
  printf("sent records=%" PRIu64 " datagrams=%" PRIu64 " bytes=%" PRIu64 " seconds=%.3f rate=%.0f slipped=%" PRIu64
         " failed=%" PRIu64 "\n",
         delivered * kRecords, delivered, bytes, took, static_cast<double>(delivered * kRecords) / took, slipped,
         failed);
  return 0;
}
