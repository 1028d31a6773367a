// The data layer's hot paths: a statement through the data module on the shared connection
// (one thread, and four threads that serialise on it), a large select into SQLResult, a
// cache getter, the cache mask, and the whole-cache check on a clean cache of start-up size.
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/DBACtx.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "bench/BenchDatabase.h"
#include "tests/db/TestDatabase.h"

namespace {

constexpr int kSelectRows = 100000;
constexpr int kAccounts = 100000;
constexpr int kLinks = 300000;
constexpr int kServices = 100;

// A private database with the bench tables and the data module on it; built once, and
// dropped at the end of main (not by a static destructor: the registry logs as it goes).
struct Env : BenchDatabase {
  SharedCtxDBA* dba = nullptr;

  Env() : BenchDatabase("data_bench") {
    db.exec_root(
        "CREATE TABLE bench_kv (id INT PRIMARY KEY, v INT NOT NULL DEFAULT 0) ENGINE=InnoDB; "
        "INSERT INTO bench_kv(id) VALUES (1),(2),(3),(4); "
        "CREATE TABLE bench_rows (id INT PRIMARY KEY, a INT NOT NULL, b VARCHAR(16) NOT NULL) ENGINE=InnoDB; "
        "SET SESSION max_recursive_iterations = 1000000; "
        "INSERT INTO bench_rows(id,a,b) WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
        std::to_string(kSelectRows) + ") SELECT n, n * 7, CONCAT('row', n) FROM seq");
    dba = start_data();
  }

};

Env* g_env = nullptr;

Env& env() {
  static Env* e = g_env = new Env();
  return *e;
}

// A clean cache of start-up size: every account held by its one user both ways, periodic
// services, and links with their periodic records spread over the accounts.
DBACache& big_cache() {
  static DBACache* cache = [] {
    env();
    DBACache* c = DBACache::instance();
    for (int id = 1; id <= kAccounts; ++id) {
      account_info& a = c->accounts[id];
      a.id = id;
      user_info& u = c->users[id];
      u.id = id;
      u.basic_account = id;
      c->account_users[id] = {id};
      c->user_accounts[id] = {id};
    }
    for (int id = 1; id <= kServices; ++id) {
      service_info& s = c->services[id];
      s.id = id;
      s.service_type = kServicePeriodic;
      c->periodic_services[id].id = id;
    }
    for (int id = 1; id <= kLinks; ++id) {
      const int account = 1 + (id - 1) % kAccounts;
      c->slinks[id] = {id, 1 + (id - 1) % kServices, account, account, 0};
      c->periodic_slinks[id].id = id;
      c->accounts[account].link_ids.push_back(id);
      c->users[account].link_ids.push_back(id);
    }
    return c;
  }();
  return *cache;
}

// Per-thread p99 in microseconds, averaged over the threads.
void report_latency(benchmark::State& state, std::vector<int64_t>& ns) {
  state.SetItemsProcessed(state.iterations());
  if (ns.empty()) return;
  const size_t at = ns.size() * 99 / 100;
  std::nth_element(ns.begin(), ns.begin() + at, ns.end());
  state.counters["p99_us"] = benchmark::Counter(ns[at] / 1000.0, benchmark::Counter::kAvgThreads);
}

void BM_DBAExec(benchmark::State& state) {
  DBA* dba = env().dba;
  // A row per thread: the threads contend for the connection, not for a row lock.
  const std::string stmt = "UPDATE bench_kv SET v=v+1 WHERE id=" + std::to_string(1 + state.thread_index() % 4);
  std::vector<int64_t> ns;
  ns.reserve(1 << 16);
  SQLResult r;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    dba->exec(stmt, &r);
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  report_latency(state, ns);
}
BENCHMARK(BM_DBAExec)->Threads(1)->Threads(4)->UseRealTime();

void BM_DBASelect(benchmark::State& state) {
  DBA* dba = env().dba;
  const std::string stmt = "SELECT v FROM bench_kv WHERE id=" + std::to_string(1 + state.thread_index() % 4);
  std::vector<int64_t> ns;
  ns.reserve(1 << 16);
  SQLResult r;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    dba->select(stmt, &r);
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    if (r.rows.size() != 1) {
      state.SkipWithError("select lost its row");
      break;
    }
  }
  report_latency(state, ns);
}
BENCHMARK(BM_DBASelect)->Threads(1)->Threads(4)->UseRealTime();

void BM_Select100kRows(benchmark::State& state) {
  DBA* dba = env().dba;
  for (auto _ : state) {
    SQLResult r;
    dba->select("SELECT id, a, b FROM bench_rows", &r);
    if (r.rows.size() != static_cast<size_t>(kSelectRows)) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(r.rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kSelectRows);  // rows/s
}
BENCHMARK(BM_Select100kRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetAccountIter(benchmark::State& state) {
  big_cache();
  DBA* dba = env().dba;
  std::vector<int> ids(1 << 16);
  std::mt19937 rng(7);
  for (int& id : ids) id = 1 + static_cast<int>(rng() % kAccounts);
  size_t i = 0;
  for (auto _ : state) {
    account_info& a = dba->get_account_iter(ids[i++ & (ids.size() - 1)]);
    benchmark::DoNotOptimize(&a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAccountIter);

void BM_LockGuardCacheMask(benchmark::State& state) {
  for (auto _ : state) {
    LockGuard guard(kLockCache);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockGuardCacheMask);

void BM_VerifyCacheClean(benchmark::State& state) {
  DBACache& c = big_cache();
  DBA* dba = env().dba;
  for (auto _ : state) {
    LockGuard guard(kLockCache);
    dba->verify_cache();
  }
  if (c.verificator_errors != 0 || c.verificator_warnings != 0) state.SkipWithError("the cache is not clean");
  state.counters["accounts"] = kAccounts;
  state.counters["links"] = kLinks;
}
BENCHMARK(BM_VerifyCacheClean)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return run_benchmarks(argc, argv, [] { delete g_env; });
}
