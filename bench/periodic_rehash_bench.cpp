// One rebuild of the timed events' queue over 10 000 and 100 000 cached periodic links (1000
// accounts with a user each, the links spread over them, all in one open period, of a fee
// charged at the period's end), so nothing is due and the rebuild only reads: the whole
// time of the rebuild and how often it takes the cache mask for it, which every other
// thread waits for meanwhile.
//   rebuild_ms      one rebuild
//   locks_per_link  takes of mask kLockCache during one rebuild, per link
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start);
// without it the benchmark is skipped.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "bench/BenchDatabase.h"
#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/engine/periodic/BusPeriodic.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"

namespace {

constexpr int kAccounts = 1000;

uint64_t cache_acquisitions() {
  LockSet& ls = LockSet::instance();
  std::lock_guard<std::mutex> g(ls.master());
  return ls.cache_acquisitions();
}

struct Env : BenchDatabase {
  std::unique_ptr<BusPeriodic> periodic;

  explicit Env(int links) : BenchDatabase("periodic_rehash_bench") {
    const int now = static_cast<int>(time(nullptr));
    db.exec_root(format_string(
        "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
        "static_id, is_expired) VALUES (2, %i, %i, 1048576, 2592000, 2592000, 2, 0);"
        "INSERT INTO accounts (id, balance, account_name, credit, discount_period_id, flags, int_status) "
        "SELECT seq, 1000, CONCAT('a', seq), 0, 2, 1, 1 FROM seq_1_to_%i;"
        "INSERT INTO users (id, login, basic_account, discount_period_id, full_name, email) "
        "SELECT seq, CONCAT('u', seq), seq, 2, CONCAT('User ', seq), CONCAT('u', seq, '@example.org') "
        "FROM seq_1_to_%i;"
        "INSERT INTO users_accounts (uid, account_id) SELECT seq, seq FROM seq_1_to_%i;"
        "INSERT INTO services_data (id, service_type, service_name, comission_value) VALUES (12, 2, 'Fee', 0);"
        "INSERT INTO periodic_services_data (id, cost, discount_method) VALUES (12, 30, 2);"
        "INSERT INTO service_links (id, user_id, account_id, service_id) "
        "SELECT seq + 1000, seq %% %i + 1, seq %% %i + 1, 12 FROM seq_1_to_%i;"
        "INSERT INTO periodic_service_links (id, discount_period_id, start_date) "
        "SELECT seq + 1000, 2, %i FROM seq_1_to_%i",
        now - 86400, now - 86400 + 2592000, kAccounts, kAccounts, kAccounts, kAccounts, kAccounts, links,
        now - 86400, links));
    DBACache::instance()->filled = false;  // the cache outlives the registry of the size before
    start_data();
    periodic = std::make_unique<BusPeriodic>();
  }
  ~Env() { periodic.reset(); }
};

// The environment of one size at a time: the registry is one per process.
std::unique_ptr<Env> g_env;
int g_env_links = 0;
std::string g_error;

Env* env_for(benchmark::State& state, int links) {
  if (g_env_links != links) {
    g_env.reset();
    g_env_links = links;
    try {
      g_env = std::make_unique<Env>(links);
    } catch (const std::exception& e) {
      g_error = e.what();
    }
  }
  if (!g_env) state.SkipWithError(("no test database: " + g_error).c_str());
  return g_env.get();
}

void BM_RealRehash(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  Env* e = env_for(state, links);
  if (!e) return;
  using Clock = std::chrono::steady_clock;
  double seconds = 0;
  uint64_t takes = 0;
  for (auto _ : state) {
    const uint64_t before = cache_acquisitions();
    const Clock::time_point begun = Clock::now();
    e->periodic->real_rehash();
    const Clock::time_point done = Clock::now();
    takes += cache_acquisitions() - before;
    const double s = std::chrono::duration<double>(done - begun).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  const double rebuilds = static_cast<double>(state.iterations());
  state.counters["rebuild_ms"] = seconds * 1000 / rebuilds;
  state.counters["locks_per_link"] = static_cast<double>(takes) / (rebuilds * links);
}
BENCHMARK(BM_RealRehash)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return run_benchmarks(argc, argv, [] { g_env.reset(); });
}
