#pragma once
// A dialup service (code 9).
#include <string>
#include <vector>

#include "radius_server/cache/records/CostTable.h"
#include "radius_server/codec/RadiusAttr.h"

struct DialUpService {
  std::vector<RadiusAttr> attributes;  // added to the Access-Accept
  int service_id = 0;
  int cost_param = 0;      // handed to the cost calculator
  int sessions_limit = 0;  // 0 or less: no limit
  std::string pool_name;   // empty: no named pool
  CostTable cost_table;
};
