// Fill steps 15 (telephony), 20 (technical parameters) and 21 (directions and zones) on
// generated rows, timed inside the real fill: a data module over the real one stamps every
// SELECT, and the time from a step's first SELECT to the next step's is that step's.
// Runs with 10k and 100k parameter rows, two per link (so the links grow with them), and
// prints each step's rows/s and the time ratio of step 20 at 100k to 10k: near 10 while the
// loader stays linear (a links x rows walk gives some 100).
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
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

using Clock = std::chrono::steady_clock;

constexpr int kUsers = 100;
constexpr int kPeriodicServices = 20;
constexpr int kTelServices = 10;  // ids after the periodic ones
constexpr int kTelLinks = 2000;   // the first link ids
constexpr int kNumbersPerLink = 2;
constexpr int kDirections = 1000;
constexpr int kZones = 20;
constexpr int kParamTypes = 5;

std::string seq(int n) {
  return "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " + std::to_string(n) + ") ";
}
std::string num(int n) { return std::to_string(n); }

enum Step { kStepOther, kStepTelephony, kStepTechParams, kStepZones, kStepCount };

// The data module the fill runs on: every SELECT goes to the real one, stamped first.
class StampingDBA : public DBAccess {
 public:
  explicit StampingDBA(DBAccess* real) : real_(real) {}
  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    return real_->exec(stmt, result, log_text);
  }
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    stamps.push_back({Clock::now(), stmt});
    return real_->select(stmt, result, log_text);
  }
  struct Stamp {
    Clock::time_point at;
    std::string stmt;
  };
  std::vector<Stamp> stamps;

 private:
  DBAccess* real_;
};

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Seconds of each step in one fill, from the stamps and the fill's end. Telephony: from its
// first SELECT up to that of step 16 (tariffs_services_link).
void split(const std::vector<StampingDBA::Stamp>& stamps, Clock::time_point end, double* seconds) {
  bool before16 = true;
  bool in_telephony = false;
  for (size_t i = 0; i < stamps.size(); ++i) {
    const std::string& s = stamps[i].stmt;
    if (has(s, "FROM tariffs_services_link")) before16 = in_telephony = false;
    Step step = kStepOther;
    if (has(s, "slink_tech_param")) {
      step = kStepTechParams;
    } else if (has(s, "tel_directions") || has(s, "tel_zones") || has(s, "dir_zones")) {
      step = kStepZones;
    } else if (before16 && (in_telephony || has(s, "tel_") || has(s, "dtagg_telephony"))) {
      step = kStepTelephony;
      in_telephony = true;
    }
    const Clock::time_point next = i + 1 < stamps.size() ? stamps[i + 1].at : end;
    seconds[step] += std::chrono::duration<double>(next - stamps[i].at).count();
  }
}

// A private database and the data module on it; the link-sized tables are made anew for each
// parameter count.
struct Env : BenchDatabase {
  SharedCtxDBA* dba = nullptr;
  int params = -1;  // the parameter rows now in the tables
  long rows[kStepCount] = {};

  Env() : BenchDatabase("fill_steps_bench") {
    const int services = kPeriodicServices + kTelServices;
    db.exec_root(
        "SET SESSION max_recursive_iterations = 1000000; "
        "INSERT INTO discount_periods(id, start_date, end_date, periodic_type, canonical_len, static_id) VALUES "
        "(1, 1700000000, 1702592000, 2, 2592000, 1); "
        "INSERT INTO accounts(id, account_name, discount_period_id) " + seq(kUsers) +
        "SELECT n, CONCAT('account', n), 1 FROM seq; "
        "INSERT INTO users(id, login) " + seq(kUsers) + "SELECT n, CONCAT('user', n) FROM seq; "
        "INSERT INTO users_accounts(uid, account_id) " + seq(kUsers) + "SELECT n, n FROM seq; "
        "INSERT INTO services_data(id, service_type, service_name) " + seq(services) +
        "SELECT n, IF(n > " + num(kPeriodicServices) + ", 6, 2), CONCAT('service', n) FROM seq; "
        "INSERT INTO periodic_services_data(id, cost) " + seq(services) + "SELECT n, 1.5 FROM seq; "
        "INSERT INTO tel_services_data(id, max_timeout, first_interval, incremental_interval) " + seq(kTelServices) +
        "SELECT " + num(kPeriodicServices) + " + n, 3600, 60, 1 FROM seq; "
        "INSERT INTO tel_services_borders(tel_service_id, tarif_key, border, cost) " + seq(4 * kTelServices) +
        "SELECT " + num(kPeriodicServices) + " + 1 + (n - 1) % " + num(kTelServices) + ", 1 + n % 3, n * 60, 0.5 "
        "FROM seq; "
        "INSERT INTO tel_services_prepaid(tel_service_id, tarif_key, prepaid) " + seq(kTelServices) +
        "SELECT " + num(kPeriodicServices) + " + n, 1, 600 FROM seq; "
        "INSERT INTO tel_services_tr_mult(tel_service_id, tarif_key, time_range_id, mult) " + seq(kTelServices) +
        "SELECT " + num(kPeriodicServices) + " + n, 1, 0, 1 FROM seq; "
        "INSERT INTO tel_service_links(id) " + seq(kTelLinks) + "SELECT n FROM seq; "
        "INSERT INTO tel_numbers(slink_id, tel_number, login, password) " + seq(kNumbersPerLink * kTelLinks) +
        "SELECT 1 + (n - 1) % " + num(kTelLinks) + ", CONCAT('7495', n), CONCAT('sip', n), 'pw' FROM seq; "
        "INSERT INTO tel_directions(id, prefix, name, create_date) " + seq(kDirections) +
        "SELECT n, CONCAT('7', n), CONCAT('direction', n), 1700000000 FROM seq; "
        "INSERT INTO tel_zones(id, name, create_date) " + seq(kZones) +
        "SELECT n, CONCAT('zone', n), 1700000000 FROM seq; "
        "INSERT INTO dir_zones(zone_id, dir_id) " + seq(kDirections) +
        "SELECT 1 + (n - 1) % " + num(kZones) + ", n FROM seq; "
        "INSERT INTO slink_tech_param_type(id, name) " + seq(kParamTypes) +
        "SELECT n, CONCAT('type', n) FROM seq");
    rows[kStepTelephony] = count({"tel_services_data", "tel_services_borders", "tel_services_prepaid",
                              "tel_services_tr_mult", "tel_service_links", "tel_numbers"});
    rows[kStepZones] = count({"tel_directions", "tel_zones", "dir_zones"});

    dba = start_data();
  }


  long count(std::initializer_list<const char*> tables) {
    long n = 0;
    for (const char* t : tables) n += atol(db.query_root(std::string("SELECT COUNT(*) FROM ") + t).at(0).at(0).c_str());
    return n;
  }

  // Two parameters per link: the first kTelLinks links are telephony ones, the rest periodic.
  void make_links(int param_rows) {
    if (params == param_rows) return;
    const int links = param_rows / 2;
    db.exec_root(
        "TRUNCATE service_links; TRUNCATE periodic_service_links; TRUNCATE slink_tech_param; "
        "INSERT INTO service_links(id, user_id, account_id, service_id) " + seq(links) +
        "SELECT n, 1 + n % " + num(kUsers) + ", 1 + n % " + num(kUsers) + ", IF(n <= " + num(kTelLinks) + ", " +
        num(kPeriodicServices) + " + 1 + n % " + num(kTelServices) + ", 1 + n % " + num(kPeriodicServices) +
        ") FROM seq; "
        "INSERT INTO periodic_service_links(id, discount_period_id, start_date) " + seq(links) +
        "SELECT n, 1, 1700000000 FROM seq; "
        "INSERT INTO slink_tech_param(slink_id, type_id, param, reg_date, passwd) " + seq(param_rows) +
        "SELECT 1 + (n - 1) % " + num(links) + ", 1 + n % " + num(kParamTypes) +
        ", CONCAT('10.0.', n DIV 256 % 256, '.', n % 256), 1700000000, '' FROM seq");
    params = param_rows;
    rows[kStepTechParams] = count({"slink_tech_param", "slink_tech_param_type"});
  }
};

Env* g_env = nullptr;
Env& env() {
  static Env* e = g_env = new Env();
  return *e;
}

// Per parameter count: step seconds and fills, over all runs, for the closing line.
struct Totals {
  double seconds[kStepCount] = {};
  double fill_seconds = 0;
  long fills = 0;
};
std::map<int, Totals> g_totals;

void BM_FillSteps(benchmark::State& state) {
  Env& e = env();
  const int param_rows = static_cast<int>(state.range(0));
  e.make_links(param_rows);
  StampingDBA stamping(e.dba);
  DBACache& c = *DBACache::instance();
  Totals& t = g_totals[param_rows];
  double seconds[kStepCount] = {};
  for (auto _ : state) {
    stamping.stamps.clear();
    c.filled = false;
    const Clock::time_point start = Clock::now();
    stamping.fill_cache();
    const Clock::time_point end = Clock::now();
    split(stamping.stamps, end, seconds);
    t.fill_seconds += std::chrono::duration<double>(end - start).count();
    ++t.fills;
  }
  size_t cached = 0;
  for (const auto& [id, list] : c.tech_params) cached += list.size();
  if (c.tech_params.size() != static_cast<size_t>(param_rows / 2) || cached != static_cast<size_t>(param_rows))
    state.SkipWithError("the fill did not cache every parameter");
  const double n = static_cast<double>(state.iterations());
  for (int s = kStepTelephony; s < kStepCount; ++s) t.seconds[s] += seconds[s];
  auto rate = [&](Step s) { return seconds[s] > 0 ? static_cast<double>(e.rows[s]) * n / seconds[s] : 0; };
  state.counters["tel_rows/s"] = rate(kStepTelephony);
  state.counters["param_rows/s"] = rate(kStepTechParams);
  state.counters["dir_rows/s"] = rate(kStepZones);
  state.counters["param_ms"] = seconds[kStepTechParams] * 1e3 / n;
}
BENCHMARK(BM_FillSteps)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const Totals& small = g_totals[10000];
  const Totals& large = g_totals[100000];
  if (g_env && small.fills > 0 && large.fills > 0 && small.seconds[kStepTechParams] > 0) {
    auto mean = [](const Totals& t, Step s) { return t.seconds[s] / static_cast<double>(t.fills); };
    auto rate = [&](const Totals& t, Step s) {
      return mean(t, s) > 0 ? static_cast<double>(g_env->rows[s]) / mean(t, s) : 0;
    };
    printf("fill steps at 100k parameters: telephony %.0f rows/s, technical parameters %.0f rows/s, directions and "
           "zones %.0f rows/s\n",
           rate(large, kStepTelephony), static_cast<double>(g_env->rows[kStepTechParams]) / mean(large, kStepTechParams),
           rate(large, kStepZones));
    printf("technical parameters 100k / 10k rows, step time: %.2f (whole fill: %.2f)\n",
           mean(large, kStepTechParams) / mean(small, kStepTechParams),
           (large.fill_seconds / static_cast<double>(large.fills)) /
               (small.fill_seconds / static_cast<double>(small.fills)));
  }
  benchmark::Shutdown();
  delete g_env;
  return 0;
}
