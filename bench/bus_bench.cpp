// The bus under load: pushes per second from one and from four producers while the worker runs
// a no-op handler, the time from a push to its handler (p50, p99) for single messages and for
// bursts, and balance checks (code 37) per second through the core's handlers for an account
// that needs no action. Every push and run writes its debug lines to a file, as in the core.
// The balance checks need the private test server (the ctest fixture "db", or
// tests/db/mariadb.sh start); without it that benchmark is skipped.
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

#include "bench/BenchDatabase.h"
#include "core/engine/CoreAssembly.h"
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

// The charging fixture, whose account 1 is in funds and unblocked: its balance check posts
// nothing. The data module's log goes to the run's file like the bus's.
struct Env : BenchDatabase {
  Env() : BenchDatabase("bus_bench") {
    db.load_sql_file(
        (std::filesystem::path(TestDatabase::default_schema_path()).parent_path() / "../tests/fixtures/charging.sql")
            .string());
    // Accounts 3-64 beside the fixture's two: a burst checks 64 accounts, one each (checks of
    // one account merge while they wait).
    db.exec_root("INSERT INTO accounts (id, balance, account_name, credit, discount_period_id, flags, int_status) "
                 "SELECT seq, 1000, CONCAT('a', seq), 0, 1, 1, 1 FROM seq_3_to_64");
    install_data_seams();
    start_data("");
    Logger::instance()->open_stream(7, g_path, true);
  }
};

LazyEnv<Env> g_env;

// Bursts of balance checks of 64 accounts, each burst waited for: the checks the worker gets
// through per second.
void BM_BalanceCheck(benchmark::State& state) {
  if (g_open_failed) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  if (!g_env.get(state)) return;
  constexpr int kBurst = 64;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (post_ruh_block(g_bus, i + 1) != 0) {
        state.SkipWithError("push refused");
        return;
      }
      g_pushed.fetch_add(1, std::memory_order_relaxed);
    }
    wait_drained();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BalanceCheck)->Setup(open_fresh_file)->Teardown(drain)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const test_support::TempDir dir("obx5_bus_bench");
  g_dir = dir.path;
  int r;
  {
    BusLogic bus(1);
    // Behind the core's handlers, which BusQ registers first.
    bus.get_busq()->add_handler(2, &bench_handler);
    bus.start();
    g_bus = &bus;
    // The worker stops before the data module it reaches goes.
    r = run_benchmarks(argc, argv, [&] {
      wait_drained();
      bus.stop(1);
      g_bus = nullptr;
      g_env.reset();
    });
  }
  Logger::destroy();  // closes the last file before it goes
  return r;
}
