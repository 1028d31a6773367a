/*
 * Turns weekly windows into concrete times: each detail is measured in seconds against the local
 * time of t. The first detail that holds t ends the search; otherwise the nearest coming start
 * wins.
 */
#include "radius_server/cache/records/TimeRange.h"

#include <cstdint>

bool TimeRange::find_window(time_t t, time_t* start, time_t* end) const {
  if (!start || !end) return false;
  *start = *end = 0;
  if (details.empty()) return false;
  struct tm now;
  if (!localtime_r(&t, &now)) return false;
  const int64_t kDay = 86400;
  bool have_next = false;
  int64_t best_next = 0;
  for (const TimeRangeDetail& d : details) {
    // The + 1 counts the stop second: 09:00:00 to 17:59:59 gives 32400, nine full hours.
    const int64_t len = ((int64_t{d.hour_stop} - d.hour_start) * 60 + d.min_stop - d.min_start) * 60 +
                        d.sec_stop - d.sec_start + 1;
    // One malformed detail also wipes a candidate found by the details before it.
    if (len <= 0) {
      *start = *end = 0;
      return false;
    }
    const int64_t off = ((int64_t{now.tm_hour} - d.hour_start) * 60 + now.tm_min - d.min_start) * 60 +
                        now.tm_sec - d.sec_start;
    const int wday = now.tm_wday;
    int64_t next;
    if (wday < d.wday_start) {
      next = (d.wday_start - wday) * kDay - off;
    } else if (wday > d.wday_stop) {
      next = (wday > d.wday_start ? d.wday_start - wday + 7 : d.wday_start - wday) * kDay - off;
    } else {
      if (off >= 0 && off < len) {
        *start = t - off;
        *end = *start + len;
        return true;
      }
      // Too late today means tomorrow, or the first day of next week's run after the last day: for
      // Monday to Friday at 09:00, Friday 20:00 gives 3 * 86400 - 39600 = 219600 s.
      if (off < 0)
        next = -off;
      else
        next = (wday == d.wday_stop ? (d.wday_start - d.wday_stop + 7) * kDay : kDay) - off;
    }
    if (!have_next || next < best_next) {
      have_next = true;
      best_next = next;
      *start = t + next;
      *end = *start + len;
    }
  }
  return false;
}
