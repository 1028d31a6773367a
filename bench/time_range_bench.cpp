// The classifier's time-range test, run once per flow: ns per call of
// time_range_info::contains over a week of moments, for a range of 4 weekly windows and 12
// holidays, in a zone with DST rules (the local time is what costs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ctime>
#include <vector>

#include "core/data/records/time_range_info.h"

namespace {

time_range_detail_info window(int wday_start, int wday_stop, int hour_start, int hour_stop, int min_stop,
                              int sec_stop) {
  time_range_detail_info d;
  d.wday_start = wday_start;
  d.wday_stop = wday_stop;
  d.hour_start = hour_start;
  d.hour_stop = hour_stop;
  d.min_stop = min_stop;
  d.sec_stop = sec_stop;
  return d;
}

time_range_info make_range() {
  time_range_info r;
  r.id = 1;
  r.time_range_name = "off-peak";
  r.details = {window(1, 5, 9, 18, 0, 0), window(6, 6, 10, 14, 0, 0), window(0, 6, 0, 5, 59, 59),
               window(0, 6, 22, 23, 59, 59)};
  // None falls in the measured week, so every call scans them all.
  const int holidays[12][2] = {{1, 0}, {6, 0},  {1, 4},  {9, 4},   {20, 4},  {30, 4},
                               {3, 9}, {31, 9}, {1, 10}, {24, 11}, {25, 11}, {26, 11}};
  for (int i = 0; i < 12; ++i) r.days[100 + i] = time_range_day_info{100 + i, holidays[i][0], holidays[i][1]};
  return r;
}

void BM_TimeRangeContains(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const time_range_info range = make_range();
  // Monday 11 March 2024 00:00 UTC, then every 61 s for seven days.
  std::vector<time_t> moments;
  for (time_t t = 1710115200; t < 1710115200 + 7 * 86400; t += 61) moments.push_back(t);

  size_t i = 0;
  long inside = 0;
  for (auto _ : state) {
    const bool in = range.contains(moments[i]);
    benchmark::DoNotOptimize(in);
    inside += in;
    if (++i == moments.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["inside"] = static_cast<double>(inside) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TimeRangeContains);

}  // namespace

BENCHMARK_MAIN();
