// The IP-group index as the flow classification uses it: address lookups per second over
// 10k groups of 3 blocks each (30k entries), each lookup under the global mutex; and the
// time of one full rebuild of the range map for 100k entries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/data/DBA_IPgroups.h"
#include "core/data/DBAccess.h"
#include "foundation/Logger.h"

namespace {

// Answers the index's two queries from generated rows; nothing else runs.
class GeneratedAccess : public DBAccess {
 public:
  explicit GeneratedAccess(int groups, int per_group) {
    for (int g = 1; g <= groups; ++g) {
      for (int k = 0; k < per_group; ++k) {
        // Group g: blocks /26 spread over 10.0.0.0/8 and beyond, a hole between them.
        const uint32_t ip = 0x0A000000u + (static_cast<uint32_t>(g) * per_group + k) * 128u;
        entries_.push_back({std::to_string(g), std::to_string(ip), std::to_string(0xFFFFFFC0u), "", "", "",
                            std::to_string(g * per_group + k), "", "0"});
      }
      links_.push_back({std::to_string(g + 100000), std::to_string(g)});
    }
  }
  int exec_slot(const std::string&, SQLResult*, const char*) override { return 0; }
  int select_slot(const std::string& stmt, SQLResult* r, const char*) override {
    r->rows = stmt.find("FROM ip_groups") != std::string::npos ? entries_ : links_;
    return 0;
  }

 private:
  std::vector<std::vector<std::string>> entries_, links_;
};

void BM_FindSlinkByIp(benchmark::State& state) {
  Logger::instance()->set_level(3);  // the loader's per-link debug lines
  GeneratedAccess dba(10000, 3);
  DBA_IPgroups::create_instance(&dba);
  DBA_IPgroups* index = DBA_IPgroups::instance();
  // Addresses inside blocks, in the holes and outside, spread over the whole range.
  std::vector<uint32_t> probes;
  for (uint32_t i = 0; i < 4096; ++i) probes.push_back(0x0A000000u + i * 977u * 37u % (30003u * 128u));
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
    const int link = index->find_slink_by_ip(probes[i++ & 4095]);
    hits += link != 0;
    benchmark::DoNotOptimize(link);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lookups_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["hit_ratio"] = static_cast<double>(hits) / n;
  DBA_IPgroups::destroy_instance();
}
BENCHMARK(BM_FindSlinkByIp);

void BM_Rebuild(benchmark::State& state) {
  Logger::instance()->set_level(3);
  GeneratedAccess dba(25000, 4);
  DBA_IPgroups::create_instance(&dba);
  DBA_IPgroups* index = DBA_IPgroups::instance();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    index->rebuild_ranges_locked();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rebuild_ms"] = total_ms / static_cast<double>(state.iterations());
  DBA_IPgroups::destroy_instance();
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
