// An address claimed from a named pool that already holds 1000 or 60000 claims: the claim an
// Access-Request of a pool login makes under data_lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "radius_server/cache/records/IpPool.h"

namespace {

// One claim from a /16 that already holds range(0) claims, first+1 upwards as claim_next
// hands them out. Every 100 claims the clock stops and they are released again (release
// writes a standard error line, sent to /dev/null while this runs).
void BM_ClaimNext(benchmark::State& state) {
  const time_t now = 1700000000;
  IpPool pool;
  pool.set_range(0x0a000000, 0xffff0000);
  for (int64_t i = 0; i < state.range(0); ++i) {
    uint32_t a = 0;
    if (pool.claim_next(&a, now) != 0) std::abort();
  }
  fflush(stderr);
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  std::vector<uint32_t> batch;
  batch.reserve(100);
  for (auto _ : state) {
    uint32_t a = 0;
    if (pool.claim_next(&a, now) != 0) std::abort();
    batch.push_back(a);
    if (batch.size() == 100) {
      state.PauseTiming();
      for (uint32_t b : batch)
        if (pool.release(b) != 0) std::abort();
      batch.clear();
      state.ResumeTiming();
    }
  }
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(null);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ClaimNext)->Arg(1000)->Arg(60000);
