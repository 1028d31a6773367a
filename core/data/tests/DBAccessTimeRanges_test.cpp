// Time ranges: the membership test in UTC and in a DST zone, and the loader with its
// details, days and skipped rows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// The zone belongs to the whole process and nothing here puts the old one back, so a test that
// asks contains() about local time has to call this first. tzset() makes the C library take up the
// new TZ value before the next conversion.
void use_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A moment given as UTC wall time (month 1..12).
time_t utc(int year, int month, int day, int hour, int minute, int second) {
  // Zeroing the struct first keeps the fields not set below from holding stack garbage. struct tm
  // counts years from 1900 and months from 0, so 2024-01-08 is stored as 124, 0, 8.
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm() reads the fields as UTC whatever TZ says. With mktime() the moments of the Berlin
  // test would shift along with the zone, and its cases would no longer show the difference
  // between UTC and local time.
  return timegm(&t);
}

// The arguments run as week days, then the full start time, then the full stop time, so detail(1,
// 5, 9, 0, 0, 18, 0, 0) reads as 1-5, 9:00:00, 18:00:00. The id is left alone, as the membership
// cases do not look at it.
time_range_detail_info detail(int wday_start, int wday_stop, int hour_start, int min_start, int sec_start,
                              int hour_stop, int min_stop, int sec_stop) {
  time_range_detail_info d;
  d.wday_start = wday_start;
  d.wday_stop = wday_stop;
  d.hour_start = hour_start;
  d.min_start = min_start;
  d.sec_start = sec_start;
  d.hour_stop = hour_stop;
  d.min_stop = min_stop;
  d.sec_stop = sec_stop;
  return d;
}

// Days are stored under their own id, as the loader's result is too, so two days given with the
// same id would leave just the later one. A day is written {id, mday, month}: {8, 25, 11} is day
// 8, 25 December.
time_range_info range(std::vector<time_range_detail_info> details, std::vector<time_range_day_info> days = {}) {
  time_range_info r;
  r.details = std::move(details);
  for (const time_range_day_info& d : days) r.days[d.id] = d;
  return r;
}

// The range is held by pointer, so the ranges named in a test must outlive its table of cases.
// They are locals declared before the check_contains() call, or the file-wide kOffice.
struct ContainsCase {
  const char* what;
  const time_range_info* range;
  time_t t;
  bool expected;
};

void check_contains(const std::vector<ContainsCase>& cases) {
  for (const ContainsCase& k : cases) {
    // The trace adds the case's text to a failure message, and EXPECT_EQ lets the loop go on, so
    // one run reports each failing row of the table.
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.range->contains(k.t), k.expected);
  }
}

// Week days 1 to 5, 09:00:00 to 18:00:00.
const time_range_info kOffice = range({detail(1, 5, 9, 0, 0, 18, 0, 0)});

// Both ends of a window belong to it: 18:00:00 on Friday is inside and 18:00:01 is not. The odd
// window shows the triple comparison: 10:00:00 lies within 09:30:15 to 10:15:45 although its
// minute, 0, is below 30 and its second, 0, below 15.
TEST(TimeRangeContains, BoundsWeekDaysAndDaysInUtc) {
  use_tz("UTC");
  // The start lies after the stop: no moment is between them.
  const time_range_info night = range({detail(0, 6, 22, 0, 0, 6, 0, 0)});
  // (hour, minute, second) compare as one triple, not field by field.
  const time_range_info odd = range({detail(0, 6, 9, 30, 15, 10, 15, 45)});
  // Week day 0 is Sunday, as in tm_wday. The window covers the whole day to the second, so the
  // neighbours Saturday 23:59:59 and Monday 00:00:00 must both fall outside.
  const time_range_info sunday = range({detail(0, 0, 0, 0, 0, 23, 59, 59)});
  // 1 January (month index 0) and 25 December (11), over the office hours.
  const time_range_info holidays = range({detail(1, 5, 9, 0, 0, 18, 0, 0)}, {{7, 1, 0}, {8, 25, 11}});
  // With neither windows nor days a range holds no moment; emptiness does not mean "at any time".
  // The classifier relies on the same rule when it passes over a class whose range is empty.
  const time_range_info empty = range({});
  // A listed day is enough by itself, without any window: {3, 14, 2} takes in 14 March, while 15
  // March stays out.
  const time_range_info empty_days = range({}, {{3, 14, 2}});

  // 2024-01-01 is a Monday, 2024-01-05 a Friday, 2024-01-07 a Sunday.
  check_contains({
      {"office: Monday 09:00:00", &kOffice, utc(2024, 1, 8, 9, 0, 0), true},
      {"office: Monday 08:59:59", &kOffice, utc(2024, 1, 8, 8, 59, 59), false},
      {"office: Wednesday 13:37:00", &kOffice, utc(2024, 1, 10, 13, 37, 0), true},
      {"office: Friday 18:00:00", &kOffice, utc(2024, 1, 5, 18, 0, 0), true},
      {"office: Friday 18:00:01", &kOffice, utc(2024, 1, 5, 18, 0, 1), false},
      {"office: Saturday noon", &kOffice, utc(2024, 1, 6, 12, 0, 0), false},
      {"office: Sunday noon", &kOffice, utc(2024, 1, 7, 12, 0, 0), false},
      {"night: 23:00", &night, utc(2024, 1, 8, 23, 0, 0), false},
      {"night: 03:00", &night, utc(2024, 1, 9, 3, 0, 0), false},
      {"night: 22:00:00", &night, utc(2024, 1, 8, 22, 0, 0), false},
      {"odd: 09:30:14", &odd, utc(2024, 1, 8, 9, 30, 14), false},
      {"odd: 09:30:15", &odd, utc(2024, 1, 8, 9, 30, 15), true},
      {"odd: 09:59:59", &odd, utc(2024, 1, 8, 9, 59, 59), true},
      {"odd: 10:00:00", &odd, utc(2024, 1, 8, 10, 0, 0), true},
      {"odd: 10:15:45", &odd, utc(2024, 1, 8, 10, 15, 45), true},
      {"odd: 10:15:46", &odd, utc(2024, 1, 8, 10, 15, 46), false},
      {"odd: 10:16:00", &odd, utc(2024, 1, 8, 10, 16, 0), false},
      {"sunday: Sunday 00:00:00", &sunday, utc(2024, 1, 7, 0, 0, 0), true},
      {"sunday: Sunday 23:59:59", &sunday, utc(2024, 1, 7, 23, 59, 59), true},
      {"sunday: Saturday 23:59:59", &sunday, utc(2024, 1, 6, 23, 59, 59), false},
      {"sunday: Monday 00:00:00", &sunday, utc(2024, 1, 8, 0, 0, 0), false},
      {"holidays: 1 January 00:00:00, a Monday night", &holidays, utc(2024, 1, 1, 0, 0, 0), true},
      {"holidays: 1 January 23:59:59", &holidays, utc(2024, 1, 1, 23, 59, 59), true},
      {"holidays: 1 January on a Sunday", &holidays, utc(2023, 1, 1, 3, 0, 0), true},
      {"holidays: 2 January 00:00:00", &holidays, utc(2024, 1, 2, 0, 0, 0), false},
      {"holidays: 31 December 23:59:59, a Tuesday", &holidays, utc(2024, 12, 31, 23, 59, 59), false},
      {"holidays: 25 December night", &holidays, utc(2024, 12, 25, 2, 0, 0), true},
      {"holidays: 25 November night, month is an index", &holidays, utc(2024, 11, 25, 2, 0, 0), false},
      {"holidays: 1 February night", &holidays, utc(2024, 2, 1, 2, 0, 0), false},
      {"holidays: a working day still counts", &holidays, utc(2024, 1, 2, 10, 0, 0), true},
      {"empty: Monday noon", &empty, utc(2024, 1, 8, 12, 0, 0), false},
      {"empty with days: another day", &empty_days, utc(2024, 3, 15, 12, 0, 0), false},
      {"empty with days: its day", &empty_days, utc(2024, 3, 14, 12, 0, 0), true},
  });
}

// Berlin is one hour ahead of UTC in winter and two in summer, so the office opens at 08:00Z in
// January but at 07:00Z in July. A fixed offset would pass one half of the table and fail the
// other.
TEST(TimeRangeContains, ReadsLocalTimeAcrossDst) {
  use_tz("Europe/Berlin");
  // The listed day is 1 January by the local calendar. 31 December 23:30Z is already 00:30 on that
  // day in Berlin and counts, while 1 January 23:30Z has moved on to 2 January and does not.
  const time_range_info holidays = range({}, {{1, 1, 0}});
  check_contains({
      {"winter: 08:00Z is 09:00 CET", &kOffice, utc(2024, 1, 8, 8, 0, 0), true},
      {"winter: 07:59:59Z is 08:59:59 CET", &kOffice, utc(2024, 1, 8, 7, 59, 59), false},
      {"winter: 17:00:01Z is 18:00:01 CET", &kOffice, utc(2024, 1, 5, 17, 0, 1), false},
      {"summer: 07:00Z is 09:00 CEST", &kOffice, utc(2024, 7, 1, 7, 0, 0), true},
      {"summer: 06:59:59Z is 08:59:59 CEST", &kOffice, utc(2024, 7, 1, 6, 59, 59), false},
      {"summer: 16:00:00Z is 18:00:00 CEST", &kOffice, utc(2024, 7, 5, 16, 0, 0), true},
      {"summer: 16:00:01Z is 18:00:01 CEST", &kOffice, utc(2024, 7, 5, 16, 0, 1), false},
      {"Sunday 23:30Z is Monday 00:30 local", &kOffice, utc(2024, 1, 7, 23, 30, 0), false},
      {"31 Dec 23:30Z is 1 Jan 00:30 local", &holidays, utc(2023, 12, 31, 23, 30, 0), true},
      {"1 Jan 23:30Z is 2 Jan 00:30 local", &holidays, utc(2024, 1, 1, 23, 30, 0), false},
  });
}

class TimeRangesLoaderTest : public DataTest {
 protected:
  // Start-up fills the cache from the database, so a test inserts its rows before calling this.
  // Rows changed later stay unseen until reverify().
  void start() { start_data("dbcount = 2\nlog_file_verificator = " + dir_.path + "/verificator.sql\n"); }
};

// Numbers are printed without padding, so 22:00:00 appears as 22:0:0 in the expected texts. The
// order is id, week days, start time, stop time, which differs from the column order of the
// INSERT.
std::string show(const time_range_detail_info& d) {
  return format_string("%i: %i-%i %i:%i:%i-%i:%i:%i", d.id, d.wday_start, d.wday_stop, d.hour_start, d.min_start,
                       d.sec_start, d.hour_stop, d.min_stop, d.sec_stop);
}

std::string show(const time_range_info& r) {
  std::string s = std::to_string(r.id) + " <" + r.time_range_name + "> details {";
  for (const time_range_detail_info& d : r.details) s += " [" + show(d) + "]";
  s += " } days {";
  // The map key is printed next to the day's own id, so a day filed under the wrong key would show
  // as a difference between the two numbers.
  for (const auto& [key, day] : r.days) s += format_string(" %i=[%i %i/%i]", key, day.id, day.mday, day.month);
  return s + " }";
}

// Detail 12 and day 23 name range 9, which does not exist, and day 22 is marked deleted; none of
// the three may appear. Range 3 has an empty name and no details, yet it must be kept. Detail 10
// carries seconds 11 and 12, minutes 13 and 14, hours 15 and 16, and so must print as
// 15:13:11-16:14:12.
TEST_F(TimeRangesLoaderTest, LoadsRangesWithDetailsAndLiveDaysOfKnownRangesOnly) {
  // Every column of a detail holds its own value, so a shifted column shows.
  db_.exec_root(
      "INSERT INTO time_range(id,time_range_name) VALUES (1,'office'),(2,'holidays'),(3,'');"
      "INSERT INTO time_range_detail(id,time_range_id,sec_start,sec_stop,min_start,min_stop,hour_start,hour_stop,"
      "wday_start,wday_stop) VALUES (10,1,11,12,13,14,15,16,1,5),(11,1,0,59,0,59,22,23,0,6),(12,9,1,2,3,4,5,6,0,6),"
      "(13,2,0,0,0,0,0,0,0,0);"
      "INSERT INTO time_range_days(id,time_range_id,mday,month,is_deleted) VALUES (20,2,25,11,0),(21,2,1,0,0),"
      "(22,2,3,3,1),(23,9,1,1,0),(24,3,8,2,0)");
  start();
  // This reference is read again after reverify(), so the re-fill has to work on the same cache
  // object and not put a new one in its place.
  const DBACache& c = *DBACache::instance();
  std::vector<std::string> actual;
  for (const auto& [id, r] : c.time_ranges) actual.push_back(std::to_string(id) + " => " + show(r));
  EXPECT_EQ(actual, (std::vector<std::string>{
                        "1 => 1 <office> details { [10: 1-5 15:13:11-16:14:12] [11: 0-6 22:0:0-23:59:59] } days { }",
                        "2 => 2 <holidays> details { [13: 0-0 0:0:0-0:0:0] } days { 20=[20 25/11] 21=[21 1/0] }",
                        "3 => 3 <> details { } days { 24=[24 8/2] }",
                    }));

  // A re-fill starts from an empty map.
  db_.exec_root(
      "DELETE FROM time_range WHERE id=3; DELETE FROM time_range_detail WHERE id=10; "
      "UPDATE time_range_days SET is_deleted=1 WHERE id=20; INSERT INTO time_range(id,time_range_name) VALUES (4,'x')");
  // Day 24 is not touched in the table, but its range 3 is gone, so it must go too. Detail 11 has
  // to appear once: a fill that appended to the old entries would list it twice.
  dba_->reverify();
  // The collected lines are dropped first; otherwise the second comparison would still hold the
  // three lines of the first fill.
  actual.clear();
  for (const auto& [id, r] : c.time_ranges) actual.push_back(std::to_string(id) + " => " + show(r));
  EXPECT_EQ(actual, (std::vector<std::string>{
                        "1 => 1 <office> details { [11: 0-6 22:0:0-23:59:59] } days { }",
                        "2 => 2 <holidays> details { [13: 0-0 0:0:0-0:0:0] } days { 21=[21 1/0] }",
                        "4 => 4 <x> details { } days { }",
                    }));
}

}  // namespace
