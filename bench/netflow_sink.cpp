// A bare NetFlow receiver, the ceiling for the whole-core benchmark (scripts/bench-netflow.sh):
// it binds a UDP port on 127.0.0.1 with an 8 MB receive buffer, reads with recvmmsg and only
// counts datagrams and records (the v5 header's count). It stops once nothing has come for
// --idle seconds after the first datagram, or after --seconds in all.
//
//   netflow_sink --port P [--idle 2] [--seconds 120] [--rcvbuf 8388608]
//
// Prints "listening port=P rcvbuf=BYTES" once bound (the size the kernel granted, as it counts
// it), then at the end one line: records, datagrams, datagrams that were no v5 export, and the
// time from the first datagram to the last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/LoadTools.h"
#include "core/engine/netflow/v5/NetflowV5.h"
#include "platform/Socket.h"

namespace {

using load_tools::now_s;

constexpr int kBatch = 64;
constexpr int kPollMs = 100;

[[noreturn]] void usage(const char* why) {
  fprintf(stderr, "netflow_sink: %s\nusage: netflow_sink --port P [--idle S] [--seconds S] [--rcvbuf BYTES]\n", why);
  exit(2);
}

double positive(const std::string& key, const char* v) {
  char* end = nullptr;
  const double d = strtod(v, &end);
  if (end == v || *end != '\0' || !(d > 0)) usage(("bad value for " + key + ": " + v).c_str());
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  double idle = 2, seconds = 120, rcvbuf = 8 << 20;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) usage(("no value for " + key).c_str());
    const char* v = argv[++i];
    if (key == "--port") {
      const double p = positive(key, v);
      if (p > 65535 || p != static_cast<int>(p)) usage("--port must be 1..65535");
      port = static_cast<int>(p);
    } else if (key == "--idle") {
      idle = positive(key, v);
    } else if (key == "--seconds") {
      seconds = positive(key, v);
    } else if (key == "--rcvbuf") {
      rcvbuf = positive(key, v);
      if (rcvbuf > (1 << 30)) usage("--rcvbuf above 1 GB");
    } else {
      usage(("unknown option " + key).c_str());
    }
  }
  if (port == 0) usage("--port is required");

  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    perror("netflow_sink: socket");
    return 1;
  }
  // The core's collector asks the same way: forced past net.core.rmem_max where allowed.
  const int asked = static_cast<int>(rcvbuf);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) granted = 0;
  const timeval poll{0, kPollMs * 1000};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll) != 0) {
    perror("netflow_sink: SO_RCVTIMEO");
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    perror("netflow_sink: bind");
    return 1;
  }
  printf("listening port=%d rcvbuf=%d\n", port, granted);
  fflush(stdout);

  std::vector<uint8_t> bufs(static_cast<size_t>(kBatch) * nfv5::kMaxDatagram);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  uint64_t records = 0, datagrams = 0, refused = 0;
  const double start = now_s();
  double first = 0, last = 0;
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs.data() + static_cast<size_t>(i) * nfv5::kMaxDatagram, nfv5::kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd.get(), msgs, kBatch, MSG_WAITFORONE, nullptr);
    const double now = now_s();
    if (n > 0) {
      if (datagrams == 0) first = now;
      last = now;
      for (int i = 0; i < n; ++i) {
        const nfv5::Header h = nfv5::decode_header(static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len);
        if (h.valid)
          records += h.announced;
        else
          ++refused;
      }
      datagrams += static_cast<uint64_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      perror("netflow_sink: recvmmsg");
      return 1;
    }
    if (now - start >= seconds) break;
    if (datagrams > 0 && now - last >= idle) break;
  }
  printf("received records=%" PRIu64 " datagrams=%" PRIu64 " refused=%" PRIu64 " seconds=%.3f\n", records, datagrams,
         refused, datagrams > 0 ? last - first : 0.0);
  return 0;
}
