// The bus under load: pushes per second from one and from four producers while the worker runs
// a no-op handler, and the time from a push to its handler (p50, p99) for single messages and
// for bursts. Every push and run writes its debug lines to a file, as in the core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "foundation/Logger.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNoop = 1;
constexpr int kTimed = 2;

struct TimedMessage : BusMessage {
  TimedMessage() : BusMessage(kTimed), pushed_at(Clock::now()) {}
  Clock::time_point pushed_at;
};

BusLogic* g_bus = nullptr;
std::atomic<long> g_pushed{0};
std::atomic<long> g_dispatched{0};
std::vector<double> g_latency_us;  // written by the worker, read once the pushes are all dispatched

std::string g_dir;
std::string g_path;
int g_runs = 0;
bool g_open_failed = false;

int bench_handler(BusMessage*& msg) {
  if (msg->code == kTimed) {
    const auto waited = Clock::now() - static_cast<TimedMessage*>(msg)->pushed_at;
    g_latency_us.push_back(std::chrono::duration<double, std::micro>(waited).count());
  }
  g_dispatched.fetch_add(1, std::memory_order_release);
  return 0;
}

void wait_drained() {
  while (g_dispatched.load(std::memory_order_acquire) < g_pushed.load(std::memory_order_relaxed))
    std::this_thread::yield();
}

// Each run logs to a fresh file, so the runs do not pile up lines on disk.
void open_fresh_file(const benchmark::State&) {
  const std::string old = g_path;
  g_path = g_dir + "/debug." + std::to_string(++g_runs) + ".log";
  g_open_failed = Logger::instance()->open_stream(7, g_path, true) == nullptr;
  if (!old.empty()) std::filesystem::remove(old);
  g_latency_us.clear();
}

// The backlog a run leaves must not reach into the next one.
void drain(const benchmark::State&) { wait_drained(); }

void BM_Push(benchmark::State& state) {
  if (g_open_failed) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  for (auto _ : state) {
    auto* m = new BusMessage(kNoop);
    if (g_bus->push(m) != 0) {
      delete m;
      state.SkipWithError("push refused");
      break;
    }
    g_pushed.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    state.counters["backlog"] = static_cast<double>(g_pushed.load() - g_dispatched.load());
}
BENCHMARK(BM_Push)->Setup(open_fresh_file)->Teardown(drain)->Threads(1)->Threads(4)->UseRealTime();

// One producer pushes a burst of stamped messages and waits for the worker to run them all;
// a burst of 1 finds the worker idle, so it includes its wake-up.
void BM_PushToDispatchLatency(benchmark::State& state) {
  if (g_open_failed) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  const int burst = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      auto* m = new TimedMessage;
      if (g_bus->push(m) != 0) {
        delete m;
        state.SkipWithError("push refused");
        return;
      }
      g_pushed.fetch_add(1, std::memory_order_relaxed);
    }
    wait_drained();
  }
  std::vector<double> v = g_latency_us;
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_PushToDispatchLatency)->Setup(open_fresh_file)->Teardown(drain)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const test_support::TempDir dir("obx5_bus_bench");
  g_dir = dir.path;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    BusLogic bus(1);
    bus.get_busq()->add_handler(2, &bench_handler);
    bus.start();
    g_bus = &bus;
    benchmark::RunSpecifiedBenchmarks();
    wait_drained();
    bus.stop(1);
    g_bus = nullptr;
  }
  benchmark::Shutdown();
  Logger::destroy();  // closes the last file before it goes
  return 0;
}
