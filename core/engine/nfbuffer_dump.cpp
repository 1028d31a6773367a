// Runs the NetFlow collector for a while and prints what it queued, for checking an
// exporter by hand: nfbuffer_dump --host H --port P [--exporter A]... --seconds S
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/netflow/NFBuffer.h"

namespace {

// Returns the exit status, so a parse failure can end main with return usage(). Status 2 covers
// bad arguments; 1 is kept for a receiver that does not start.
int usage() {
  fprintf(stderr, "usage: nfbuffer_dump --host H --port P [--exporter A]... --seconds S\n");
  return 2;
}

// Takes a whole decimal number from 0 to 1000000 and writes *out only on success. "12x" fails
// because strtol stops at the x, and an overflowing number comes back clamped, so the range test
// rejects it.
bool to_int(const char* s, int* out) {
  char* end = nullptr;
  const long v = strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// inet_ntop reads network byte order, hence the htonl: 0x0A000001 gives 10.0.0.1.
std::string dotted(uint32_t host_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{htonl(host_order)};
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  // -1 means not given; to_int never yields a negative, so 0 stays a valid value.
  int port = -1, seconds = -1;
  std::vector<std::string> exporters;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option needs a value, so a trailing name without one ends here.
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--host") {
      host = v;
    } else if (a == "--port") {
      if (!to_int(v, &port)) return usage();
    } else if (a == "--exporter") {
      exporters.emplace_back(v);
    } else if (a == "--seconds") {
      if (!to_int(v, &seconds)) return usage();
    } else {
      return usage();
    }
  }
  if (host.empty() || port < 0 || seconds < 0) return usage();

  NFBuffer nf;
  if (nf.set_address(host, port) != 0) {
    fprintf(stderr, "nfbuffer_dump: bad host or port: %s:%d\n", host.c_str(), port);
    return 2;
  }
  if (nf.set_exporters(exporters) != 0) {
    fprintf(stderr, "nfbuffer_dump: bad exporter\n");
    return 2;
  }
  if (nf.start() != 0) {
    fprintf(stderr, "nfbuffer_dump: cannot start the receiver\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopped before the queue is emptied, so the records and the counters below are read after the
  // run.
  nf.stop();

  std::vector<FlowRecord> recs;
  nf.queue()->take_all(&recs);
  for (const FlowRecord& rec : recs) {
    const FlowRecord* r = &rec;
    // Printed byte by byte as it lies in memory, without the htonl that src and dst go through.
    const auto* nh = reinterpret_cast<const unsigned char*>(&r->nexthop);
    printf(
        "rec src=%s dst=%s nexthop=%02x%02x%02x%02x in=%u out=%u pkts=%u octets=%u sport=%u dport=%u flags=0x%02x "
        "proto=%u tos=%u src_as=%u dst_as=%u src_mask=%u dst_mask=%u\n",
        dotted(r->srcaddr).c_str(), dotted(r->dstaddr).c_str(), nh[0], nh[1], nh[2], nh[3], unsigned{r->input},
        unsigned{r->output}, r->dPkts, r->dOctets, unsigned{r->srcport}, unsigned{r->dstport},
        unsigned{r->tcp_flags}, unsigned{r->prot}, unsigned{r->tos}, unsigned{r->src_as}, unsigned{r->dst_as},
        unsigned{r->src_mask}, unsigned{r->dst_mask});
  }
  const StatObject::Counters c = nf.counters();
  printf("stats errors=%d events=%d queued=%d\n", static_cast<int>(c.errors_total + c.errors_since),
         static_cast<int>(c.events_total + c.events_since), static_cast<int>(nf.queue()->stats().pushed));
  return 0;
}
