#pragma once
// One priced part of a dialup session, charged by request 0x1054; filled by the cost code.
#include <cstdint>

struct DialupDiscount {
  int local_number = 0;  // not sent: selects the core's handle
  int link_id = 0;
  int account_id = 0;
  int service_id = 0;
  int service_type = 5;
  // The priced part.
  int type = 0;
  uint8_t deny = 0;
  double base_cost = 0;
  int64_t size = 0;  // seconds
  int64_t added = 0;
  int tr_id = 0;  // the time range
  double mult = 0;
  double sum = 0;  // the cost
};
