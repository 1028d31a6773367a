#pragma once
// A cached time range.

struct time_range_info {
  int id = 0;
};
