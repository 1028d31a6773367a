// Time ranges: their loader and their membership test, which the flow classifier runs per
// flow.
#include <cstdlib>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"

namespace {

using row_columns::int_at;


// (h, m, s) against (bh, bm, bs), lexicographically: <0, 0 or >0.
int compare_hms(int h, int m, int s, int bh, int bm, int bs) {
  // The first unequal part decides and the rest are not looked at: 9:30:00 against 9:15:45 gives 1
  // on the minutes, whatever the seconds say.
  if (h != bh) return h < bh ? -1 : 1;
  if (m != bm) return m < bm ? -1 : 1;
  if (s != bs) return s < bs ? -1 : 1;
  return 0;
}

}  // namespace

// Two kinds of membership are tried in turn: a listed calendar day accepts the whole day, and
// otherwise a weekly window has to cover both the weekday and the time of day. A range with
// neither days nor details contains no moment.
bool time_range_info::contains(time_t t) const {
  struct tm lt;
  // localtime_r: the classifier, the logger and the periods run on different threads.
  if (!localtime_r(&t, &lt)) return false;

  // tm_mon counts from 0, so a stored month of 0 with mday 1 stands for the first of January. The
  // year plays no part, so a day recurs yearly.
  for (const auto& [row_id, day] : days)
    if (day.mday == lt.tm_mday && day.month == lt.tm_mon) return true;

  for (const time_range_detail_info& d : details) {
    // tm_wday is 0 on Sunday, so a window of 1 to 5 covers Monday to Friday, both ends included.
    if (lt.tm_wday < d.wday_start || lt.tm_wday > d.wday_stop) continue;
    // The hours bound each day of the window separately, with both ends inside: 9:00:00 to
    // 17:59:59 still holds at 17:59:59 and ends at 18:00:00.
    if (compare_hms(lt.tm_hour, lt.tm_min, lt.tm_sec, d.hour_start, d.min_start, d.sec_start) < 0) continue;
    if (compare_hms(lt.tm_hour, lt.tm_min, lt.tm_sec, d.hour_stop, d.min_stop, d.sec_stop) > 0) continue;
    return true;
  }
  return false;
}

void DBAccess::load_time_ranges() {
  DBACache* c = cache_;
  // Ranges have to be filled before their details and days, because both later loops attach rows
  // to an entry already in the map and drop a row whose range is not there.
  c->time_ranges.clear();

  SQLResult ranges;
  select("SELECT id, time_range_name FROM time_range", &ranges);
  for (const auto& row : ranges.rows) {
    time_range_info info;
    info.id = int_at(row, 0);
    if (row.size() > 1) info.time_range_name = row[1];
    c->time_ranges[info.id] = std::move(info);
  }

  SQLResult details;
  select(
      "SELECT id, time_range_id, sec_start, sec_stop, min_start, min_stop, hour_start, hour_stop, wday_start, "
      "wday_stop FROM time_range_detail",
      &details);
  for (const auto& row : details.rows) {
    auto it = c->time_ranges.find(int_at(row, 1));
    if (it == c->time_ranges.end()) continue;
    time_range_detail_info d;
    d.id = int_at(row, 0);
    d.sec_start = int_at(row, 2);
    d.sec_stop = int_at(row, 3);
    d.min_start = int_at(row, 4);
    d.min_stop = int_at(row, 5);
    d.hour_start = int_at(row, 6);
    d.hour_stop = int_at(row, 7);
    d.wday_start = int_at(row, 8);
    d.wday_stop = int_at(row, 9);
    it->second.details.push_back(d);
  }

  SQLResult days;
  select("SELECT id,time_range_id,mday,month FROM time_range_days WHERE is_deleted=0", &days);
  for (const auto& row : days.rows) {
    auto it = c->time_ranges.find(int_at(row, 1));
    if (it == c->time_ranges.end()) continue;
    const int id = int_at(row, 0);
    it->second.days[id] = time_range_day_info{id, int_at(row, 2), int_at(row, 3)};
  }
}
