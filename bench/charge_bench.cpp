// One charge on the charging fixture: an account charge and an IP-traffic charge (link 21,
// one aggregate key, no customer aggregate), in charges/s, with the statements each charge
// sends to the database counted by a wrapper of the data module (stmts_per_charge: 9 and 13,
// BEGIN and COMMIT of the charge's own transaction included) and the round trips they take
// (round_trips_per_charge: 2 and 2, the statements whose results are read later or never
// riding along).
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start);
// without it the benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/pool/MySQLCtx.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/charging/Charging.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "bench/BenchDatabase.h"
#include "tests/db/TestDatabase.h"

namespace {

class CountingDBA : public SharedCtxDBA {
 public:
  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    ++count;
    return SharedCtxDBA::exec_slot(stmt, result, log_text);
  }
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    ++count;
    return SharedCtxDBA::select_slot(stmt, result, log_text);
  }
  std::atomic<long> count{0};
};

struct Env : BenchDatabase {
  CountingDBA* dba = nullptr;

  Env() : BenchDatabase("charge_bench") {
    db.load_sql_file(
        (std::filesystem::path(TestDatabase::default_schema_path()).parent_path() / "../tests/fixtures/charging.sql")
            .string());
    db.exec_root(
        "UPDATE accounts SET dealer_account_id=0, balance=1e12 WHERE id=1;"
        "INSERT INTO downloaded(downloaded_id,tclass_id) VALUES (21,1)");
    install_data_seams();
    dba = start_data<CountingDBA>("");
  }
};

LazyEnv<Env> g_env;

template <class Charge>
void run(benchmark::State& state, Charge charge) {
  Env* e = g_env.get(state);
  if (!e) return;
  charge(e->dba);  // the aggregate's row exists from here on: the steady state
  const long before = e->dba->count.load();
  const uint64_t trips_before = MySQLCtx::round_trips();
  for (auto _ : state) charge(e->dba);
  state.SetItemsProcessed(state.iterations());  // charges/s
  const double n = static_cast<double>(state.iterations());
  state.counters["stmts_per_charge"] = static_cast<double>(e->dba->count.load() - before) / n;
  state.counters["round_trips_per_charge"] = static_cast<double>(MySQLCtx::round_trips() - trips_before) / n;
}

void BM_AccountCharge(benchmark::State& state) {
  run(state, [](DBAccess* dba) {
    DiscountRequest r;
    r.account_id = 1;
    r.discount = 1;
    r.comment = "bench";
    LockGuard g(kLockCache);
    dba->make_abstract_discount(r, false);
  });
}
BENCHMARK(BM_AccountCharge)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_IPTrafficCharge(benchmark::State& state) {
  run(state, [](DBAccess* dba) {
    IPTrafficCharge c;
    c.slink_id = 21;
    c.comment = "IP discount";
    c.amount = 0.5;
    c.tclass_id = 1;
    c.base_cost = 0.01;
    c.ipid = 1;
    c.bytes = 50000;
    LockGuard g(kLockCache);
    dba->discount_iptraffic(c, true);
  });
}
BENCHMARK(BM_IPTrafficCharge)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return run_benchmarks(argc, argv, [] { g_env.reset(); });
}
