// The RADIUS cache's hot lookups over 100k logins (half dialup links, a quarter IP group
// entries, a quarter card logins stored in nine-digit form), the NAS lookup, and the time of a
// full login_store rebuild. The logger runs at level 3 with its streams on /dev/null: the
// debug stream takes every line whatever the level, so each lookup still formats and writes
// its level-7 line, as it does in the server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"

namespace {

constexpr int kLogins = 100000;

void quiet_logger() {
  Logger* log = Logger::instance();
  log->set_level(3);
  for (int stream : {2, 6, 7}) log->open_stream(stream, "/dev/null", true);
}

std::string user_login(int i) {
  char text[32];
  snprintf(text, sizeof text, "user%06d", i);
  return text;
}

// Fills the cache with `logins` logins in the mix above.
void fill(RadiusCache* cache, int logins) {
  DialUpService service;
  service.service_id = 5;
  cache->set_dialup_service(service);
  const int dialup = logins / 2;
  for (int i = 0; i < dialup; ++i) {
    DLink l;
    l.link_id = i + 1;
    l.service_id = 5;
    l.account_id = i + 1;
    l.login = user_login(i);
    l.password = "secret";
    cache->set_dialup_link(l);
  }
  // Groups of 25 entries: plain logins first, then card logins.
  const int per_group = 25;
  int entry = 0;
  for (int g = 0; entry < logins - dialup; ++g) {
    std::vector<IpGroupEntry> entries;
    for (int k = 0; k < per_group && entry < logins - dialup; ++k, ++entry) {
      IpGroupEntry e;
      e.ip = 0x0a000000u + entry * 4;
      e.mask = 0xfffffffc;
      char text[32];
      if (entry < (logins - dialup) / 2)
        snprintf(text, sizeof text, "vpn%06d", entry);
      else
        snprintf(text, sizeof text, "%09d", entry);
      e.login = text;
      e.password = "pw";
      entries.push_back(e);
    }
    cache->replace_ip_group(g + 1, 500000 + g, 30, g + 1, entries);
  }
}

RadiusCache& shared_cache() {
  static RadiusCache* cache = [] {
    quiet_logger();
    auto* c = new RadiusCache;
    fill(c, kLogins);
    for (int i = 0; i < 100; ++i) {
      NasRecord n;
      n.nas_id = i + 1;
      n.name = "10.1.0." + std::to_string(i + 1);
      n.auth_secret = "auth";
      n.acct_secret = "acct";
      for (int a = 0; a < 3; ++a) n.attributes.push_back(RadiusAttr{0, 18 + a, std::vector<uint8_t>(16, 'x')});
      c->insert_nas(n);
    }
    return c;
  }();
  return *cache;
}

std::vector<std::string> keys(int count, std::string (*make)(int)) {
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.push_back(make(i));
  return out;
}

void run_find(benchmark::State& state, const std::vector<std::string>& logins, bool expect_found) {
  RadiusCache& cache = shared_cache();
  size_t i = 0;
  for (auto _ : state) {
    std::unique_ptr<RadiusUser> user = cache.find_login(logins[i]);
    if ((user != nullptr) != expect_found) {
      state.SkipWithError("unexpected lookup result");
      break;
    }
    benchmark::DoNotOptimize(user);
    if (++i == logins.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindLogin_hit(benchmark::State& state) {
  // Every 7th dialup login: spread over the table.
  static const auto logins = keys(kLogins / 2 / 7, [](int i) { return user_login(i * 7); });
  run_find(state, logins, true);
}

void BM_FindLogin_card(benchmark::State& state) {
  // Stored as nine digits, asked for without the zeros: a miss, then the card form.
  static const auto logins = keys(kLogins / 4 / 7, [](int i) { return std::to_string(kLogins / 4 + i * 7); });
  run_find(state, logins, true);
}

void BM_FindLogin_miss(benchmark::State& state) {
  static const auto logins = keys(1000, [](int i) { return "nobody" + std::to_string(i); });
  run_find(state, logins, false);
}

void BM_GetNas(benchmark::State& state) {
  RadiusCache& cache = shared_cache();
  static const auto names = keys(100, [](int i) { return "10.1.0." + std::to_string(i + 1); });
  size_t i = 0;
  for (auto _ : state) {
    NasRecord nas;
    if (cache.get_nas(names[i], &nas) != 0) {
      state.SkipWithError("NAS not found");
      break;
    }
    benchmark::DoNotOptimize(nas);
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RebuildLoginStore(benchmark::State& state) {
  quiet_logger();
  RadiusCache cache;
  fill(&cache, static_cast<int>(state.range(0)));
  for (auto _ : state) cache.rebuild_login_store();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_FindLogin_hit)->Name("BM_FindLogin/hit");
BENCHMARK(BM_FindLogin_card)->Name("BM_FindLogin/card");
BENCHMARK(BM_FindLogin_miss)->Name("BM_FindLogin/miss");
BENCHMARK(BM_GetNas);
BENCHMARK(BM_RebuildLoginStore)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
