#pragma once
// A cached tariffs row with the services it holds.
#include <map>

struct tariff_service {
  int service_id = 0;
  int q = 0;
};

struct tariff_info {
  int id = 0;
  std::map<int, tariff_service> services;  // by the service's parent_service_id
};
