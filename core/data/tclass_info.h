#pragma once
// A cached traffic class.

struct tclass_info {
  int time_range_id = 0;  // 0: no time range
};
