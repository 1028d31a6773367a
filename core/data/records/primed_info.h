#pragma once
// Cached timed payments, credits and currencies.
#include <cstdint>
#include <map>
#include <string>

// A payment that must be used up by expire_date; what is left then is charged back.
struct primed_info {
  int id = 0;
  int custagg_id = 0;  // the customer aggregate that counts the account's charges
  int expire_date = 0;
  int pay_date = 0;
  int last_pay_date = 0;
  int account_id = 0;
  double payment_value = 0;
};

// A credit granted until expire_date.
struct credit_info {
  static constexpr int kOpen = 0;
  static constexpr int kClosed = 1;
  static constexpr int kFired = 2;

  int id = 0;
  int64_t payment_trans_id = 0;
  int expire_date = 0;
  int start_date = 0;
  int account_id = 0;
  double value = 0;
  int status = kOpen;
};

struct currency_info {
  int id = 0;
  std::string currency_brief_name;
  std::string currency_full_name;
  std::map<int, double> rates;  // date -> rate from that date on
  double percent = 0;
};
