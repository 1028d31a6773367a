#pragma once
// Cached timed payments, credits and currencies.

struct primed_info {
  int id = 0;
  int custagg_id = 0;  // the customer aggregate that counts the account's charges
};

struct credit_info {
  int id = 0;
};

struct currency_info {
  int id = 0;
};
