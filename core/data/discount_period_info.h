#pragma once
// A cached discount_periods row.

struct discount_period_info {
  int id = 0;
  int start_date = 0;
  int end_date = 0;  // exclusive: the next period starts here
  int periodic_type = 0;
  int next_discount_period_id = 0;
  int canonical_len = 0;
  int custom_duration = 0;
  int static_id = 0;
};
