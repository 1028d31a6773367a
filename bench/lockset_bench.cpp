// Cost of one LockGuard acquire and release for the masks the code base uses: alone, and
// with four threads taking the same mask (the log line mask 8 is the hot one in practice).
#include <benchmark/benchmark.h>

#include "foundation/LockSet.h"

namespace {

void masks(benchmark::internal::Benchmark* b) {
  b->ArgName("mask");
  for (int mask : {kLockCache, kLockLogLine, kLockRehash, kLockRawStore}) b->Arg(mask);
}

void take_and_release(benchmark::State& state) {
  const int mask = static_cast<int>(state.range(0));
  for (auto _ : state) {
    LockGuard guard(mask);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LockGuardUncontended(benchmark::State& state) { take_and_release(state); }
BENCHMARK(BM_LockGuardUncontended)->Apply(masks);

// Real time, so items_per_second is the total over the four threads.
void BM_LockGuardFourThreads(benchmark::State& state) { take_and_release(state); }
BENCHMARK(BM_LockGuardFourThreads)->Apply(masks)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
