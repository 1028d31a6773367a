#pragma once
// A cached discount_periods row (live ones only: is_expired 0).

struct discount_period_info {
  // periodic_type values.
  static constexpr int kDay = 1;
  static constexpr int kWeek = 2;
  static constexpr int kMonth = 3;
  static constexpr int kQuarter = 4;
  static constexpr int kYear = 5;
  static constexpr int kCustom = 0x100000;

  int id = 0;
  int start_date = 0;
  int end_date = 0;  // exclusive: the next period starts here
  int periodic_type = 0;
  int next_discount_period_id = 0;  // 0: not known yet
  int canonical_len = 0;            // end_date - start_date when the period was made
  int custom_duration = 0;          // seconds, for kCustom
  int static_id = 0;                // shared along a chain of periods
};
