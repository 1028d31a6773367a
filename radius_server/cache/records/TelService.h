/*
 * Plain record whose constructor sets unit_size to 60, so a new service does not depend on
 * CostTable's own default.
 */
#pragma once
// A telephony service (code 20).
#include <vector>

#include "radius_server/cache/records/CostTable.h"
#include "radius_server/codec/RadiusAttr.h"

struct TelService {
  TelService() { cost_table.unit_size = 60; }

  std::vector<RadiusAttr> attributes;
  int service_id = 0;
  int cost_param = 0;
  CostTable cost_table;
  int reserved = 0;  // carried
  int sessions_limit = 0;
};
