// The RADIUS server's two sessions to the core, against the core's side in process on
// 127.0.0.1: the first push of the feed into the cache, the round trip of a session start and
// the authorisation log with 20 attributes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "lumo/streams/RadiusFeed.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/corelink/CoreClient.h"
#include "radius_server/corelink/CoreFeed.h"
#include "radius_server/tests/InProcessCore.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives both sessions the same address and login, starts them, and returns only once the client
// reports ready. The core must therefore be listening already, and callers attach the cache and
// the core's handlers first.
void connect(CoreClient& client, int port) {
  for (LumoPlugin* s : {static_cast<LumoPlugin*>(&client), static_cast<LumoPlugin*>(client.feed())}) {
    (void)s->set_core_address("127.0.0.1", port);
    s->set_ssl_none();
    (void)s->set_login("radius", "pw");
  }
  (void)client.start();
  (void)client.feed()->start();
  while (!client.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

constexpr int kLinks = 100000;
constexpr int kGroups = 10000;
constexpr int kEntriesPerGroup = 10;
// Negative, so it cannot coincide with account 7, which the links and groups use. Its arrival in
// the cache tells the waiting benchmark that the push has come through.
constexpr int kMarker = -1;  // the account pushed last

// 100k dial-up links and 100k IP entries, then the marker account.
bool push(LumoConn& c) {
  radius_feed::DialupLink l;
  l.service_id = 21;
  l.account_id = 7;
  l.password = "pw";
  l.counters.direction_counts = {{3, 100}};
  // One record is reused for all links; only the id and the login change, which keeps the sender's
  // own work small.
  for (int i = 1; i <= kLinks; ++i) {
    l.link_id = i;
    l.login = "dial" + std::to_string(i);
    radius_feed::write_dialup_link(c, l);
  }
  radius_feed::IpGroup g;
  g.link_id = 5;
  g.service_id = 23;
  g.account_id = 7;
  g.entries.resize(kEntriesPerGroup);
  for (int i = 1; i <= kGroups; ++i) {
    g.group_id = i;
    for (int e = 0; e < kEntriesPerGroup; ++e) {
      // Numbers run on from group to group without overlap: group 1 covers 10 to 19, group 2
      // covers 20 to 29, so each address and login is unique. The sum is made unsigned and then
      // cast to the signed field.
      g.entries[e].ip = static_cast<int32_t>(0x0A000000u + static_cast<uint32_t>(i * kEntriesPerGroup + e));
      g.entries[e].mask = -1;
      g.entries[e].login = "vpn" + std::to_string(i * kEntriesPerGroup + e);
    }
    radius_feed::write_ip_group(c, radius_feed::kIpGroup, g);
  }
  // Must stay after both loops: the benchmark stops its clock when it sees this account.
  radius_feed::write_account(c, radius_feed::Account{kMarker, 0, 0, 0, 0});
  (void)c.flush();
  return true;
}

void BM_FeedInitialPush(benchmark::State& state) {
  Logger::instance()->set_level(3);  // the per-command lines are not what is measured
  int64_t longest_ns = 0;
  for (auto _ : state) {
    // Core, cache and client are new in each iteration, so every push fills an empty cache.
    InProcessCore core;
    std::atomic<int64_t> started{0};
    core.on_feed = [&](LumoConn& c) {
      // The clock starts when the core enters the feed handler, which leaves connecting and login
      // out of the result.
      started = Clock::now().time_since_epoch().count();
      return push(c);
    };
    RadiusCache cache;
    CoreClient client(CoreClient::Timing{200, 200, 10000});
    client.set_cache(&cache);
    // The longest wait for data_lock seen by a reader while the push applies: at least as long
    // as the longest hold.
    std::atomic<bool> done{false};
    // Needs no atomic: the probe thread alone writes it, and it is read only after the join.
    int64_t worst = 0;
    std::thread probe([&] {
      while (!done) {
        const auto t0 = Clock::now();
        { const std::lock_guard lock(cache.data_lock()); }
        worst = std::max<int64_t>(worst, std::chrono::nanoseconds(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    connect(client, core.port());
    AccountEntry marker;
    while (cache.get_account(kMarker, &marker) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Taken before the join, so the probe's last sleep is not counted. The marker is polled with
    // 200 microsecond sleeps, which can add about that much to the result.
    const auto end = Clock::now().time_since_epoch().count();
    done = true;
    probe.join();
    state.SetIterationTime(static_cast<double>(end - started.load()) / 1e9);
    longest_ns = std::max(longest_ns, worst);
  }
  // 100000 links plus 10000 groups of 10 entries make 200000 items per push; the marker is not
  // counted.
  state.SetItemsProcessed(state.iterations() * (kLinks + kGroups * kEntriesPerGroup));
  state.counters["longest_lock_wait_us"] = static_cast<double>(longest_ns) / 1000.0;
  // Sets level 7 for the benchmarks that run afterwards in this process, whatever the level was
  // before.
  Logger::instance()->set_level(7);
}
BENCHMARK(BM_FeedInitialPush)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Request0x1051(benchmark::State& state) {
  InProcessCore core;
  RadiusCache cache;
  CoreClient client;
  client.set_cache(&cache);
  connect(client, core.port());
  AcctSession s;
  s.login = "dial-user";
  s.nas_name = "nas-01";
  s.session_id = "0123456789abcdef";
  s.attributes = {{0, 1, {'d', 'i', 'a', 'l'}}, {0, 44, {'0', '1', '2', '3'}}};
  std::vector<int64_t> ns;
  // Room for 1048576 samples, so the vector does not reallocate inside the timed loop until that
  // many are stored.
  ns.reserve(1 << 20);
  int failed = 0;
  for (auto _ : state) {
    // Gives each start its own local number, so no two iterations send the same session.
    ++s.local_number;
    const auto t0 = Clock::now();
    // Zero counts as failure here, the reverse of store_auth_log below, where any nonzero result
    // does.
    if (client.acct_start(s) == 0) ++failed;
    ns.push_back(std::chrono::nanoseconds(Clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  state.SetItemsProcessed(state.iterations());
  // The samples must be sorted first. With 1000 of them the index is 990; with one it is 0, so it
  // stays inside the vector.
  state.counters["p99_us"] = ns.empty() ? 0 : static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_Request0x1051)->Unit(benchmark::kMicrosecond);

void BM_AuthLog(benchmark::State& state) {
  InProcessCore core;
  std::atomic<int64_t> packets{0};
  core.on_request = [&](const radius_upload::Request&, int n) { packets += n; };
  RadiusCache cache;
  CoreClient client;
  client.set_cache(&cache);
  connect(client, core.port());
  AuthLogRecord rec;
  rec.login = "dial-user";
  rec.nas_name = "nas-01";
  rec.reply_code = 2;
  rec.accepted = 1;
  // Types 1 to 20 with values of 4 to 19 bytes: the length wraps after sixteen, so the last four
  // are 4, 5, 6 and 7 bytes, 206 in all.
  for (int a = 0; a < 20; ++a) rec.attributes.push_back({0, a + 1, std::vector<uint8_t>(4 + a % 16, 'v')});
  int failed = 0;
  for (auto _ : state)
    if (client.store_auth_log(rec) != 0) ++failed;
  // The loop times only the store calls. The wait that follows lets the core count every request
  // before the packet total is read, otherwise the average could come out too low.
  const uint64_t sent = static_cast<uint64_t>(state.iterations());
  while (core.requests() < sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.SetItemsProcessed(state.iterations());
  state.counters["packets_per_request"] = static_cast<double>(packets.load()) / static_cast<double>(sent);
  state.counters["failed"] = failed;
}
BENCHMARK(BM_AuthLog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
