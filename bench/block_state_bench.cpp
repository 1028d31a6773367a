// The effective block state of a periodic link, which charging asks for every link's fee and
// prepaid volume: ns per call of get_block_state4slink over 100k links of 10k users and 10k
// accounts, about one word in eight blocked; the links visited in id order (a walk over the
// links map), then scattered (most lookups miss the CPU caches).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/DBAccess.h"

namespace {

constexpr int kLinks = 100000;
constexpr int kOwners = 10000;

// Only the cache is read; no statement runs.
class CacheOnlyAccess : public DBAccess {
 public:
  int exec_slot(const std::string&, SQLResult*, const char*) override { return -1; }
  int select_slot(const std::string&, SQLResult*, const char*) override { return -1; }
};

uint32_t g_seed = 12345;
uint32_t next_random() {
  g_seed = g_seed * 1103515245u + 12345u;
  return g_seed >> 8;
}

// A word blocked one time in eight, of a random type with random flags.
int random_word() {
  if (next_random() % 8 != 0) return 0;
  const int type = static_cast<int>(next_random() % 3);
  return DBAccess::make_block_bits(type, next_random() % 2, next_random() % 2);
}

// The link ids in id order and shuffled.
struct Orders {
  std::vector<int> ordered, scattered;
};

Orders build_cache() {
  DBACache* c = DBACache::instance();
  for (int id = 1; id <= kOwners; ++id) {
    c->users[id].id = id;
    c->users[id].is_blocked = random_word();
    c->accounts[id].id = id;
    c->accounts[id].is_blocked = random_word();
  }
  std::vector<int> order;
  for (int id = 1; id <= kLinks; ++id) {
    slink_info& l = c->slinks[id];
    l.id = id;
    l.user_id = l.account_id = 1 + id % kOwners;
    l.service_id = 1;
    periodic_slink_info& p = c->periodic_slinks[id];
    p.id = id;
    p.is_blocked = random_word();
    order.push_back(id);
  }
  Orders o;
  o.ordered = order;
  for (size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[next_random() % (i + 1)]);
  o.scattered = std::move(order);
  return o;
}

void BM_BlockState4Slink(benchmark::State& state) {
  static const Orders orders = build_cache();
  const std::vector<int>& order = state.range(0) ? orders.scattered : orders.ordered;
  CacheOnlyAccess dba;
  const auto began = std::chrono::steady_clock::now();
  size_t i = 0;
  long blocked = 0;
  for (auto _ : state) {
    int type = -1;
    bool unabon = false, unprepay = false;
    const bool b = dba.get_block_state4slink(order[i], &type, &unabon, &unprepay);
    benchmark::DoNotOptimize(type);
    blocked += b;
    if (++i == order.size()) i = 0;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count();
  state.SetItemsProcessed(state.iterations());
  state.counters["links"] = kLinks;
  state.counters["blocked"] = static_cast<double>(blocked) / static_cast<double>(state.iterations());
  state.counters["ns_per_call"] = ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BlockState4Slink)->ArgName("scattered")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
