// The stop's charge of what waits: N IP-traffic subscribers (the soak fixture's), one aggregate
// each handed to a running charger under the cache mask, then drain(), as the classifier's
// stop does with its trees (dbcount 6, as scripts/bench-netflow.sh runs the core). Reports
// the seconds of the whole flush and per charge, and the ledger check's mismatches after it
// (ledger_mismatches, 0 when every balance and special account reconciles). Run by hand with
// --benchmark_filter=BM_StopFlush/100000 for the figure of record.
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/data/DBACache.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/classif/TrafficCharger.h"
#include "core/engine/tests/SoakFixture.h"
#include "foundation/LockSet.h"
#include "bench/BenchDatabase.h"
#include "tests/support/LedgerCheck.h"

namespace {

struct Env : BenchDatabase {
  SharedCtxDBA* dba = nullptr;
  std::vector<SoakSubscriber> subs;

  explicit Env(int n) : BenchDatabase("stop_bench"), subs(make_soak_subscribers(n)) {
    // A statement at a time: the whole script is past the server's packet limit.
    const std::string sql = soak_fixture_sql(subs);
    for (size_t at = 0; at < sql.size();) {
      size_t end = sql.find(";\n", at);
      if (end == std::string::npos) end = sql.size();
      if (sql.find_first_not_of(" \n", at) < end) db.exec_root(sql.substr(at, end - at));
      at = end + 2;
    }
    install_data_seams();
    dba = start_data("dbcount = 6\n");
  }
};

void BM_StopFlush(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<Env> env;
  try {
    env = std::make_unique<Env>(n);
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("no test database: ") + e.what()).c_str());
    return;
  }
  const LedgerSnapshot before = take_ledger_snapshot(env->db);
  double seconds = 0;
  for (auto _ : state) {
    TrafficCharger charger({[&]() -> DBAccess* { return env->dba; }, nullptr});
    charger.start();
    const auto t0 = std::chrono::steady_clock::now();
    {
      LockGuard mask(kLockCache);
      for (const SoakSubscriber& s : env->subs) charger.add({s.link_id, 1, 1, 1}, {1.0, 0.01, 1000}, s.account_id);
    }
    charger.drain();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    if (charger.queued() != 0) state.SkipWithError("aggregates left uncharged");
  }
  std::map<int, double> cached;
  {
    LockGuard g(kLockCache);
    for (const auto& [id, a] : env->dba->cache()->accounts) cached[id] = a.balance;
  }
  const std::vector<std::string> mismatches = ledger_check(env->db, before, &cached);
  for (size_t i = 0; i < mismatches.size() && i < 5; ++i) std::fprintf(stderr, "%s\n", mismatches[i].c_str());
  state.counters["ledger_mismatches"] = static_cast<double>(mismatches.size());
  state.counters["s_per_stop"] = seconds;
  state.counters["ms_per_charge"] = seconds * 1000 / n;
  state.SetItemsProcessed(state.iterations() * n);  // charges/s
  env.reset();
}
BENCHMARK(BM_StopFlush)->Arg(2000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return run_benchmarks(argc, argv, [] {});
}
