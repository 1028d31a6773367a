// A telephony direction lookup that matches nothing (the slowest: every pattern is tried),
// over 100, 1000 and 10000 sorted prefixes as the core pushes them ("^" and the prefix).
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"

namespace {

void BM_DirectionFind(benchmark::State& state) {
  Logger* log = Logger::instance();
  log->set_level(3);
  for (int stream : {2, 6, 7}) log->open_stream(stream, "/dev/null", true);

  RadiusCache cache;
  DirectionTable& table = cache.directions();
  const int directions = static_cast<int>(state.range(0));
  for (int i = 0; i < directions; ++i) {
    table.add(i + 1, "^7" + std::to_string(i));
    table.set_zone(1 + i % 20, i + 1);
  }
  table.sort();
  const std::string number = "88001234567";
  int direction = 0;
  int zone = 0;
  for (auto _ : state) {
    bool found = table.find(number, &direction, &zone);
    benchmark::DoNotOptimize(found);
  }
  state.counters["patterns"] = static_cast<double>(table.size());
}

}  // namespace

BENCHMARK(BM_DirectionFind)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
