#pragma once
// A service's prices, as the core pushes them; read by the cost calculator.
#include <cstdint>
#include <map>

struct CostEntry {
  int64_t prepaid = 0;
  std::map<int64_t, double> borders;  // cumulative quantity from which a price per unit applies
  std::map<int, double> multipliers;  // by time range id
};

struct CostTable {
  std::map<int, CostEntry> entries;  // by tariff key: 1 dialup, the zone for telephony
  std::map<int, int> key_values;     // kept as pushed
  int64_t unit_size = 1;
  int64_t first_interval = 0;
  int64_t incremental_interval = 1;
  int64_t first_interval_around = 0;
  int64_t free_time = 0;
  double fixed_call_cost = 0;
};
