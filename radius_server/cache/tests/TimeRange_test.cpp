// The nearest window of a time range, in a fixed local zone five hours behind UTC: a
// computation in UTC instead of local time lands five hours off.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <vector>

#include "radius_server/cache/records/TimeRange.h"

namespace {

class FindWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // EST5 names no daylight saving rule, so the offset stays at five hours all year. The 1
    // overwrites a TZ inherited from the environment, and tzset makes the C library take it up.
    setenv("TZ", "EST5", 1);
    tzset();
  }
};

// Local wall time in January 2024 (the 1st is a Monday).
time_t jan(int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC, and adding five hours turns them into local time: 09:00 local
  // is 14:00 UTC. Expected values thus don't rely on the zone set above.
  return timegm(&t) + 5 * 3600;
}

// Weekdays count from 0 for Sunday, as in tm_wday, so 6 is Saturday.
TimeRangeDetail detail(int wday_start, int wday_stop, int hour_start, int min_start, int hour_stop, int min_stop,
                       int sec_stop = 0) {
  TimeRangeDetail d;
  d.wday_start = wday_start;
  d.wday_stop = wday_stop;
  d.hour_start = hour_start;
  d.min_start = min_start;
  d.hour_stop = hour_stop;
  d.min_stop = min_stop;
  d.sec_stop = sec_stop;
  return d;
}

TEST_F(FindWindowTest, Table) {
  const TimeRangeDetail work = detail(1, 5, 9, 0, 18, 0);  // Monday to Friday 09:00:00-18:00:00
  // Placed ahead of a valid detail that contains the time asked for, it still makes the whole
  // search fail with both outputs 0.
  const TimeRangeDetail bad = detail(1, 5, 18, 0, 9, 0);   // stop before start
  struct Case {
    const char* name;
    std::vector<TimeRangeDetail> details;
    time_t at;
    bool in;
    time_t start;
    time_t end;
  };
  // The expected end is one second past the stop, which itself still counts as inside: for a stop
  // at 18:00:00, that second is in, the end is 18:00:01, and a query at 18:00:01 moves on to the
  // next window.
  const Case cases[] = {
      {"saturday: next monday", {work}, jan(6, 10, 0, 0), false, jan(8, 9, 0, 0), jan(8, 18, 0, 1)},
      {"sunday: next day", {work}, jan(7, 10, 0, 0), false, jan(8, 9, 0, 0), jan(8, 18, 0, 1)},
      {"friday at the stop second", {work}, jan(5, 18, 0, 0), true, jan(5, 9, 0, 0), jan(5, 18, 0, 1)},
      {"friday after the stop", {work}, jan(5, 18, 0, 1), false, jan(8, 9, 0, 0), jan(8, 18, 0, 1)},
      {"wednesday at the start", {work}, jan(3, 9, 0, 0), true, jan(3, 9, 0, 0), jan(3, 18, 0, 1)},
      {"wednesday before it", {work}, jan(3, 8, 0, 0), false, jan(3, 9, 0, 0), jan(3, 18, 0, 1)},
      {"wednesday after it", {work}, jan(3, 19, 0, 0), false, jan(4, 9, 0, 0), jan(4, 18, 0, 1)},
      {"the nearer of two", {work, detail(6, 6, 10, 0, 12, 0)}, jan(6, 8, 0, 0), false, jan(6, 10, 0, 0),
       jan(6, 12, 0, 1)},
      {"a tie keeps the first", {detail(6, 6, 10, 0, 11, 0), detail(6, 6, 10, 0, 12, 0)}, jan(6, 8, 0, 0), false,
       jan(6, 10, 0, 0), jan(6, 11, 0, 1)},
      {"inside the second", {detail(6, 6, 10, 0, 11, 0), work}, jan(4, 12, 0, 0), true, jan(4, 9, 0, 0),
       jan(4, 18, 0, 1)},
      {"a bad detail first", {bad, work}, jan(3, 10, 0, 0), false, 0, 0},
      {"no details", {}, jan(3, 10, 0, 0), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeRange range;
    range.details = c.details;
    // Starting from -1 shows that a failed search writes 0 to both outputs instead of leaving them
    // alone.
    time_t start = -1;
    time_t end = -1;
    EXPECT_EQ(c.in, range.find_window(c.at, &start, &end));
    EXPECT_EQ(c.start, start);
    EXPECT_EQ(c.end, end);
  }
}

TEST_F(FindWindowTest, MissingOutputs) {
  TimeRange range;
  // This range covers the whole week, so false can only come from the null output.
  range.details = {detail(0, 6, 0, 0, 23, 59, 59)};
  time_t out = 0;
  EXPECT_FALSE(range.find_window(jan(3, 10, 0, 0), nullptr, &out));
  EXPECT_FALSE(range.find_window(jan(3, 10, 0, 0), &out, nullptr));
}

}  // namespace
