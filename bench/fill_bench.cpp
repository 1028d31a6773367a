// The cache fill at start-up size: 100k accounts, 100k users, 100k account tariff links,
// 100k user-account pairs and 100k periodic service links with a few time ranges, discount
// periods, tariffs and services (the rows of fill steps 3 to 9 and 14). It
// compares the whole fill, in rows/s of those steps, with a bare SELECT of the same rows
// through the same data module, and prints the ratio: what the loaders add on top of
// reading the rows.
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/DBACtx.h"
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

// What steps 3 to 9 and 14 read, statement by statement, as the loaders read it.
const char* const kStepSelects[] = {
    "SELECT id, time_range_name FROM time_range",
    "SELECT id, time_range_id, sec_start, sec_stop, min_start, min_stop, hour_start, hour_stop, wday_start, "
    "wday_stop FROM time_range_detail",
    "SELECT id,time_range_id,mday,month FROM time_range_days WHERE is_deleted=0",
    "SELECT id,start_date,end_date,periodic_type,next_discount_period_id,canonical_len, custom_duration, static_id "
    "FROM discount_periods WHERE is_expired=0",
    "SELECT id,name,create_date,who_create,change_date,who_change,expire_date,is_blocked FROM tariffs "
    "WHERE is_deleted=0",
    "SELECT id,balance,account_name,credit,discount_period_id,is_blocked,dealer_account_id,comission_coef,"
    "default_comission_value,is_dealer,vat_rate,sale_tax_rate, flags, int_status, block_recalc_abon, "
    "block_recalc_prepaid, unlimited FROM accounts WHERE is_deleted=0",
    "SELECT id, account_id, tariff_id, next_tariff_id, discount_period_id FROM account_tariff_link  WHERE "
    "is_deleted=0",
    "SELECT user_id,group_id FROM users_groups_link",
    "SELECT id,login,password,basic_account,is_blocked,discount_period_id,full_name,email,advance_payment "
    "FROM users WHERE is_deleted='0'",
    "SELECT uid, account_id FROM users_accounts WHERE is_deleted=0",
    "SELECT id, service_type, service_name, comment, comission_value, tariff_id, parent_service_id, "
    "link_by_default, default_dp_type FROM services_data WHERE is_deleted=0",
    "SELECT id, cost, discount_method, start_date, expire_date, radius_sessions_limit FROM periodic_services_data "
    "WHERE is_deleted=0",
    "SELECT id, user_id, account_id, service_id, tariff_link_id FROM service_links WHERE is_deleted=0",
    "SELECT id, is_blocked, discount_period_id, discounted_in_curr_period, start_date, is_planned, expire_date, "
    "need_del, unprepay_period, unabon_period, start_block_unabon, start_block_unprepay FROM periodic_service_links "
    "WHERE is_deleted=0",
};

std::string seq(int n) {
  return "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " + std::to_string(n) + ") ";
}

// A private database holding a clean start-up set, and the data module on it (its insertion
// runs the first fill). Built once and dropped at the end of main.
struct Env : BenchDatabase {
  SharedCtxDBA* dba = nullptr;
  long rows = 0;  // the rows of the steps measured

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
    for (const char* table : {"time_range", "time_range_detail", "time_range_days", "discount_periods", "tariffs",
                              "accounts", "account_tariff_link", "users_groups_link", "users", "users_accounts",
                              "services_data", "periodic_services_data", "service_links", "periodic_service_links"})
      rows += atol(db.query_root(std::string("SELECT COUNT(*) FROM ") + table).at(0).at(0).c_str());

    dba = start_data();
  }

};

Env* g_env = nullptr;

Env& env() {
  static Env* e = g_env = new Env();
  return *e;
}

// Real time and iterations of each benchmark over all its repetitions, for the ratio
// printed at the end.
struct Totals {
  double seconds = 0;
  double iterations = 0;
  double mean() const { return iterations > 0 ? seconds / iterations : 0; }
};
std::map<std::string, Totals> g_totals;

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0 || run.error_occurred) continue;
      Totals& t = g_totals[run.benchmark_name()];
      t.seconds += run.real_accumulated_time;
      t.iterations += static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Each result is dropped before the next statement; the allocator gives that memory back and
// the next statement faults it in again (some 19k page faults per round), which the fill,
// whose records stay above the freed rows, does not. So its CPU time may exceed the fill's.
void BM_BareSelect(benchmark::State& state) {
  Env& e = env();
  long rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const char* stmt : kStepSelects) {
      SQLResult r;
      e.dba->select(stmt, &r);
      rows += static_cast<long>(r.rows.size());
      benchmark::DoNotOptimize(r.rows.data());
    }
  }
  if (rows != e.rows) state.SkipWithError("the selects did not see every row");
  state.SetItemsProcessed(state.iterations() * e.rows);  // rows/s
  state.counters["rows"] = static_cast<double>(e.rows);
}
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole fill: the other steps read tables that are empty here, and the whole-cache check
// walks the accounts in memory.
void BM_FillCache(benchmark::State& state) {
  Env& e = env();
  const DBACache& c = *DBACache::instance();
  for (auto _ : state) e.dba->reverify();
  size_t pairs = 0;
  for (const auto& [id, a] : c.accounts) pairs += a.tariff_pairs.size();
  if (c.accounts.size() != static_cast<size_t>(kAccounts) || c.users.size() != static_cast<size_t>(kUsers) ||
      pairs != static_cast<size_t>(kTariffLinks) || c.tariffs.size() != static_cast<size_t>(kTariffs) ||
      c.time_ranges.size() != static_cast<size_t>(kTimeRanges) || c.discount_periods.size() != 1 ||
      c.account_users.size() != static_cast<size_t>(kUsers) || c.services.size() != static_cast<size_t>(kServices) ||
      c.slinks.size() != static_cast<size_t>(kLinks) || c.periodic_slinks.size() != static_cast<size_t>(kLinks))
    state.SkipWithError("the fill did not cache every row");
  else if (c.verificator_errors != 0 || c.verificator_warnings != 0)
    state.SkipWithError("the whole-cache check found faults in the bench rows");
  state.SetItemsProcessed(state.iterations() * e.rows);  // rows/s of the steps measured
  state.counters["rows"] = static_cast<double>(e.rows);
}
BENCHMARK(BM_FillCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double select = g_totals["BM_BareSelect/real_time"].mean();
  const double fill = g_totals["BM_FillCache/real_time"].mean();
  if (g_env && select > 0 && fill > 0) {
    const double rows = static_cast<double>(g_env->rows);
    printf("fill steps 3-9 and 14: %.0f rows/s; bare select: %.0f rows/s; fill / select time: %.2f\n", rows / fill,
           rows / select, fill / select);
  }
  benchmark::Shutdown();
  delete g_env;
  return 0;
}
