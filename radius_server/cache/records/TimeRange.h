#pragma once
// A time range (code 7): weekly windows in local time.
#include <ctime>
#include <string>
#include <vector>

// Week days as struct tm counts them (0 Sunday .. 6 Saturday); the stop second belongs to the window.
struct TimeRangeDetail {
  int id = 0;
  std::string name;  // left empty by the feed
  int sec_start = 0;
  int sec_stop = 0;
  int min_start = 0;
  int min_stop = 0;
  int hour_start = 0;
  int hour_stop = 0;
  int wday_start = 0;
  int wday_stop = 0;
};

struct TimeRange {
  int id = 0;
  std::string name;
  std::vector<TimeRangeDetail> details;

  // True with the window that holds t; otherwise false with the nearest coming window in
  // [start, end), or 0/0 when there is none or a detail is malformed (stop before start).
  bool find_window(time_t t, time_t* start, time_t* end) const;
};
