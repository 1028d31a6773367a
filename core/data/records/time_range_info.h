#pragma once
// A cached time range: weekly windows plus calendar days (holidays).
#include <ctime>
#include <map>
#include <string>
#include <vector>

// One time_range_detail row. Week days as struct tm counts them (0 Sunday .. 6 Saturday).
struct time_range_detail_info {
  int id = 0;
  int sec_start = 0;
  int sec_stop = 0;
  int min_start = 0;
  int min_stop = 0;
  int hour_start = 0;
  int hour_stop = 0;
  int wday_start = 0;
  int wday_stop = 0;
};

// One time_range_days row: day of month 1..31, month index 0..11 as in struct tm.
struct time_range_day_info {
  int id = 0;
  int mday = 0;
  int month = 0;
};

struct time_range_info {
  std::vector<time_range_detail_info> details;  // in row order
  int id = 0;
  std::string time_range_name;
  std::map<int, time_range_day_info> days;  // by day row id

  // Whether the local time of t lies in the range: a matching day, or a detail whose week
  // days and (hour, minute, second) bounds, both inclusive, hold it. Called per flow: it
  // neither allocates nor touches shared buffers.
  bool contains(time_t t) const;
};
