// The flow classifier as the classification thread runs it: classifications per second
// over 32 classes of 8 rows each, a quarter of them limited to a time range, for a mix of
// flows most of which walk every class. allocs_per_call counts operator new calls per
// classification (global operator new is replaced in this program): it must stay 0.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/DBAccess.h"
#include "core/data/records/FlowRecord.h"

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

// Out of line, so that the compiler does not pair a new with the free inside a delete.
__attribute__((noinline)) void* operator new(std::size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The classifier reads only the cache; no statement runs.
class CacheOnlyAccess : public DBAccess {
 public:
  int exec_slot(const std::string&, SQLResult*, const char*) override { return -1; }
  int select_slot(const std::string&, SQLResult*, const char*) override { return -1; }
};

constexpr uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

// Class k owns 10.k.0.0/16 as source, with one port-, protocol- or flag-limited row each;
// every fourth class has a time range (a business-hours window, then one that holds the
// whole week, so the range lets the class in and its rows are walked), and class 1 has a
// skip row.
void fill_cache() {
  DBACache* c = DBACache::instance();
  c->tclasses.clear();
  c->time_ranges.clear();
  time_range_info& range = c->time_ranges[1];
  range.id = 1;
  time_range_detail_info office;
  office.wday_start = 1;
  office.wday_stop = 5;
  office.hour_start = 9;
  office.hour_stop = 18;
  time_range_detail_info rest;
  rest.wday_start = 0;
  rest.wday_stop = 6;
  rest.hour_stop = 23;
  rest.min_stop = 59;
  rest.sec_stop = 59;
  range.details = {office, rest};

  for (int k = 1; k <= 32; ++k) {
    tclass_info& tc = c->tclasses[k];
    tc.time_range_id = k % 4 == 0 ? 1 : 0;
    tc.dont_save = k % 2;
    tc.local_traf_policy = k;
    for (int r = 0; r < 8; ++r) {
      tclass_detail_info d;
      d.saddr = ip(10, k, r, 0);
      d.saddr_mask = ip(255, 255, 255, 0);
      d.daddr = ip(192, 168, 0, 0);
      d.daddr_mask = ip(255, 255, 0, 0);
      d.use_dport = r % 2 == 1;
      d.dport = 80;
      d.use_proto = r % 3 == 2;
      d.proto = 6;
      d.skip = k == 1 && r == 0;
      tc.details.push_back(d);
    }
  }
}

void BM_ClassifyFlow(benchmark::State& state) {
  setenv("TZ", "UTC", 1);
  tzset();
  fill_cache();
  CacheOnlyAccess dba;

  // Three flows in four match no class and walk all 256 rows; the rest land in classes
  // spread over the id range.
  std::vector<FlowRecord> flows(1024);
  for (size_t i = 0; i < flows.size(); ++i) {
    FlowRecord& f = flows[i];
    const int k = static_cast<int>(i % 32) + 1;
    f.srcaddr = i % 4 == 0 ? ip(10, k, static_cast<int>(i % 8), 7) : ip(172, 16, 0, 1);
    f.dstaddr = ip(192, 168, 1, 2);
    f.dstport = 80;
    f.prot = 6;
  }
  dba.classify_flow(flows[0], nullptr, nullptr);  // the time zone is read once, before counting

  size_t i = 0;
  long classified = 0;
  const long allocs_before = g_allocs.load();
  for (auto _ : state) {
    int dont_save, policy;
    const int id = dba.classify_flow(flows[i], &dont_save, &policy);
    benchmark::DoNotOptimize(id);
    classified += id != 0;
    if (++i == flows.size()) i = 0;
  }
  const long allocs = g_allocs.load() - allocs_before;
  const double n = static_cast<double>(state.iterations());
  state.counters["classifications_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / n;
  state.counters["classified"] = static_cast<double>(classified) / n;
}
BENCHMARK(BM_ClassifyFlow);

}  // namespace

BENCHMARK_MAIN();
