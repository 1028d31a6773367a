// The cache fill at start-up size: 100k accounts, 100k users, 100k account tariff links,
// 100k user-account pairs and 100k service links with their periodic links, a few time
// ranges, discount periods, tariffs and services. Each round runs the SELECTs of one fill
// bare through the C client (rows fetched, no column read), then the whole fill, and the
// closing line prints both times and their ratio: what the fill adds on top of the server
// and the wire.
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start).
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/pool/MySQLCtx.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "bench/BenchDatabase.h"
#include "tests/db/TestDatabase.h"

namespace {

constexpr int kAccounts = 100000;
constexpr int kUsers = 100000;
constexpr int kTariffLinks = 100000;
constexpr int kTariffs = 10;
constexpr int kTimeRanges = 4;
constexpr int kServices = 20;
constexpr int kLinks = 100000;

std::string seq(int n) {
  return "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " + std::to_string(n) + ") ";
}

// A private database holding a clean start-up set, and the data module on it (its insertion
// runs the first fill). Built once and dropped at the end of main.
struct Env : BenchDatabase {
  SharedCtxDBA* dba = nullptr;

  Env() : BenchDatabase("fill_bench") {
    // Every reference resolves, so the whole-cache check finds nothing to repair. Users carry
    // no basic account, so the check's pairing of users and basic accounts stays idle.
    db.exec_root(
        "SET SESSION max_recursive_iterations = 1000000; "
        "INSERT INTO time_range(id, time_range_name) " + seq(kTimeRanges) + "SELECT n, CONCAT('range', n) FROM seq; "
        "INSERT INTO time_range_detail(time_range_id, sec_start, sec_stop, min_start, min_stop, hour_start, "
        "hour_stop, wday_start, wday_stop) " + seq(4 * kTimeRanges) +
        "SELECT 1 + (n - 1) % " + std::to_string(kTimeRanges) + ", 0, 59, 0, 59, n % 12, 12 + n % 12, 0, 6 FROM seq; "
        "INSERT INTO time_range_days(time_range_id, mday, month) " + seq(12 * kTimeRanges) +
        "SELECT 1 + (n - 1) % " + std::to_string(kTimeRanges) + ", 1 + n % 28, n % 12 FROM seq; "
        "INSERT INTO discount_periods(id, start_date, end_date, periodic_type, canonical_len, static_id) VALUES "
        "(1, 1700000000, 1702592000, 2, 2592000, 1); "
        "INSERT INTO tariffs(id, name, create_date) " + seq(kTariffs) + "SELECT n, CONCAT('tariff', n), 1700000000 FROM seq; "
        "INSERT INTO accounts(id, balance, account_name, credit, discount_period_id, flags, int_status) " +
        seq(kAccounts) + "SELECT n, n * 0.25, CONCAT('account', n), 10, 1, 3, 1 FROM seq; "
        "INSERT INTO account_tariff_link(account_id, tariff_id, next_tariff_id, discount_period_id) " +
        seq(kTariffLinks) + "SELECT n, 1 + n % " + std::to_string(kTariffs) + ", 0, 1 FROM seq; "
        "INSERT INTO users(id, login, password, full_name, email, advance_payment) " + seq(kUsers) +
        "SELECT n, CONCAT('User', n), CONCAT('pw', n), CONCAT('Full Name ', n), CONCAT('u', n, '@example.org'), 0 "
        "FROM seq; "
        "INSERT INTO users_groups_link(user_id, group_id) " + seq(kUsers / 10) + "SELECT n * 10, 1 + n % 3 FROM seq; "
        "INSERT INTO users_accounts(uid, account_id) " + seq(kUsers) + "SELECT n, n FROM seq; "
        "INSERT INTO services_data(id, service_type, service_name, comment) " + seq(kServices) +
        "SELECT n, 2, CONCAT('service', n), '' FROM seq; "
        "INSERT INTO periodic_services_data(id, cost) " + seq(kServices) + "SELECT n, n * 1.5 FROM seq; "
        "INSERT INTO service_links(id, user_id, account_id, service_id) " + seq(kLinks) +
        "SELECT n, n, n, 1 + n % " + std::to_string(kServices) + " FROM seq; "
        "INSERT INTO periodic_service_links(id, discount_period_id, start_date) " + seq(kLinks) +
        "SELECT n, 1, 1700000000 FROM seq");
    dba = start_data();
  }
};

Env* g_env = nullptr;

Env& env() {
  static Env* e = g_env = new Env();
  return *e;
}

// Every SELECT a fill sends, in its order, taken from one fill of the data module.
class RecordingDBA : public DBAccess {
 public:
  explicit RecordingDBA(DBAccess* real) : real_(real) {}
  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    return real_->exec(stmt, result, log_text);
  }
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    selects.push_back(stmt);
    return real_->select(stmt, result, log_text);
  }
  std::vector<std::string> selects;

 private:
  DBAccess* real_;
};

// A connection of the C client of its own, set up as the core's sessions are.
struct BareConnection {
  MYSQL* handle = mysql_init(nullptr);

  explicit BareConnection(const TestDatabase& db) {
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(handle, MYSQL_INIT_COMMAND, MySQLCtx::kSessionInit);
    if (!mysql_real_connect(handle, nullptr, db.user().c_str(), db.password().c_str(), db.name().c_str(), 0,
                            db.socket().c_str(), 0))
      throw std::runtime_error(std::string("bare connection: ") + mysql_error(handle));
  }
  ~BareConnection() { mysql_close(handle); }

  // Runs the statements and fetches their rows, reading no column; returns the rows.
  long fetch_all(const std::vector<std::string>& stmts) {
    long rows = 0;
    for (const std::string& stmt : stmts) {
      if (mysql_real_query(handle, stmt.data(), stmt.size()) != 0)
        throw std::runtime_error(std::string("bare select: ") + mysql_error(handle));
      MYSQL_RES* res = mysql_use_result(handle);
      if (!res) throw std::runtime_error(std::string("bare select: ") + mysql_error(handle));
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        benchmark::DoNotOptimize(row);
        ++rows;
      }
      const bool failed = mysql_errno(handle) != 0;
      mysql_free_result(res);
      if (failed) throw std::runtime_error(std::string("bare select: ") + mysql_error(handle));
    }
    return rows;
  }
};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// This thread's CPU time: what the client spends, apart from the server's share and from
// other load on the machine.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Over all runs, for the closing line.
struct Totals {
  double bare_seconds = 0;
  double fill_seconds = 0;
  long rounds = 0;
  long statements = 0;
  long rows = 0;  // of one round of bare selects
};
Totals g_totals;

bool fill_cached_every_row(const DBACache& c, std::string* why) {
  size_t pairs = 0;
  for (const auto& [id, a] : c.accounts) pairs += a.tariff_pairs.size();
  if (c.accounts.size() != static_cast<size_t>(kAccounts) || c.users.size() != static_cast<size_t>(kUsers) ||
      pairs != static_cast<size_t>(kTariffLinks) || c.tariffs.size() != static_cast<size_t>(kTariffs) ||
      c.time_ranges.size() != static_cast<size_t>(kTimeRanges) || c.discount_periods.size() != 1 ||
      c.account_users.size() != static_cast<size_t>(kUsers) || c.services.size() != static_cast<size_t>(kServices) ||
      c.slinks.size() != static_cast<size_t>(kLinks) || c.periodic_slinks.size() != static_cast<size_t>(kLinks)) {
    *why = "the fill did not cache every row";
    return false;
  }
  if (c.verificator_errors != 0 || c.verificator_warnings != 0) {
    *why = "the whole-cache check found faults in the bench rows";
    return false;
  }
  return true;
}

// Each round runs the fill's SELECTs bare through the C client (rows fetched, no column
// read), then the whole fill (reverify: the steps whose tables are empty here, and the
// whole-cache check walking the accounts in memory). Alternating the two in one run keeps a
// loaded machine from favouring either.
void BM_FillAgainstBareSelects(benchmark::State& state) {
  Env& e = env();
  RecordingDBA recording(e.dba);
  DBACache& c = *DBACache::instance();
  c.filled = false;
  recording.fill_cache();
  const std::vector<std::string> stmts = std::move(recording.selects);
  BareConnection bare(e.db);
  double bare_seconds = 0, fill_seconds = 0, bare_cpu = 0, fill_cpu = 0;
  long rows = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    double cpu = cpu_seconds();
    rows = bare.fetch_all(stmts);
    bare_seconds += seconds_since(start);
    bare_cpu += cpu_seconds() - cpu;
    start = Clock::now();
    cpu = cpu_seconds();
    e.dba->reverify();
    fill_seconds += seconds_since(start);
    fill_cpu += cpu_seconds() - cpu;
  }
  std::string why;
  if (!fill_cached_every_row(c, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  g_totals.bare_seconds += bare_seconds;
  g_totals.fill_seconds += fill_seconds;
  g_totals.rounds += state.iterations();
  g_totals.statements = static_cast<long>(stmts.size());
  g_totals.rows = rows;
  state.counters["bare_ms"] = bare_seconds * 1e3 / n;
  state.counters["fill_ms"] = fill_seconds * 1e3 / n;
  state.counters["fill/bare"] = bare_seconds > 0 ? fill_seconds / bare_seconds : 0;
  state.counters["bare_cpu_ms"] = bare_cpu * 1e3 / n;
  state.counters["fill_cpu_ms"] = fill_cpu * 1e3 / n;
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FillAgainstBareSelects)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_env && g_totals.rounds > 0 && g_totals.bare_seconds > 0) {
    const double n = static_cast<double>(g_totals.rounds);
    printf("bare selects (%ld statements, %ld rows, C client): %.1f ms; fill: %.1f ms; fill / bare: %.2f\n",
           g_totals.statements, g_totals.rows, g_totals.bare_seconds * 1e3 / n, g_totals.fill_seconds * 1e3 / n,
           g_totals.fill_seconds / g_totals.bare_seconds);
  }
  benchmark::Shutdown();
  delete g_env;
  return 0;
}
