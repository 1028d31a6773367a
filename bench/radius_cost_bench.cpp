// The session pricing over a cache as the core fills it: a maximum telephony time over day and
// night ranges and three borders with about 2 hours of money (crossing the 20:00 edge), and a
// one-hour dialup Stop price over the same edge (two stretches, the charges through the cache).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ctime>
#include <mutex>

#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cost/CostCalculator.h"

namespace {

constexpr time_t kMonday = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int kDay = 2;
constexpr int kNight = 3;

TimeRangeDetail every_day(int hour_start, int hour_stop) {
  TimeRangeDetail d;
  d.wday_start = 0;
  d.wday_stop = 6;
  d.hour_start = hour_start;
  d.hour_stop = hour_stop;
  d.min_stop = 59;
  d.sec_stop = 59;
  return d;
}

// A minute costs 1.0, 0.8 from 10 minutes on, 0.6 from an hour on; at night half.
CostTable tariff(int key) {
  CostTable t;
  CostEntry& e = t.entries[key];
  e.borders = {{0, 1.0}, {600, 0.8}, {3600, 0.6}};
  e.multipliers = {{kDay, 1.0}, {kNight, 0.5}};
  t.unit_size = 60;
  return t;
}

struct Fixture {
  Fixture() {
    setenv("TZ", "UTC", 1);
    tzset();
    Logger* log = Logger::instance();
    log->set_level(3);
    for (int stream : {2, 6, 7}) log->open_stream(stream, "/dev/null", true);
    cache.set_time_range({kDay, "day", {every_day(8, 19)}});
    cache.set_time_range({kNight, "night", {every_day(20, 23), every_day(0, 7)}});
    cache.directions().add(31, "^7495");
    cache.directions().set_zone(3, 31);
    TelService tel;
    tel.service_id = 20;
    tel.cost_table = tariff(3);
    cache.set_tel_service(tel);
    tel_link.link_id = 4;
    tel_link.service_id = 20;
    tel_link.account_id = 204;
    tel_link.logins.push_back({"tel", "pw", "", ""});
    cache.set_tel_link(tel_link);
    cache.set_account({204, 0, 0, 68.0, 0});  // 1 h of day (50), 1 h of night at 0.3 a minute
    DialUpService dial;
    dial.service_id = 5;
    dial.cost_param = 86400;
    dial.cost_table = tariff(1);
    dial.cost_table.unit_size = 3600;  // per hour here
    cache.set_dialup_service(dial);
    dlink.link_id = 1;
    dlink.service_id = 5;
    dlink.account_id = 101;
    dlink.login = "dial";
    cache.set_dialup_link(dlink);
  }
  RadiusCache cache;
  CostCalculator calc{&cache};
  TelLink tel_link;
  DLink dlink;
};

void BM_MaxTelTime(benchmark::State& state) {
  Fixture f;
  const time_t t = kMonday + 19 * 3600;
  int seconds = 0;
  for (auto _ : state) {
    seconds = f.calc.max_tel_time(f.tel_link, t, 3, 31);
    benchmark::DoNotOptimize(seconds);
  }
  state.counters["seconds"] = seconds;
}

void BM_DialupCostHour(benchmark::State& state) {
  Fixture f;
  const time_t start = kMonday + 19 * 3600 + 1800;
  double cost = 0;
  std::lock_guard lock(f.cache.data_lock());
  DLink* stored = f.cache.find_dialup_link(1);
  for (auto _ : state) {
    stored->counters = {};  // every Stop from the first border
    cost = f.calc.dialup_cost(f.dlink, start, start + 3600, 1);
    benchmark::DoNotOptimize(cost);
  }
  state.counters["cost"] = cost;
}

}  // namespace

BENCHMARK(BM_MaxTelTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DialupCostHour)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
