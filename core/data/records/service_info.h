#pragma once
// Cached services: the services_data row and one record per service type. Plain values;
// function modules read them through the cache's raw pointer, so members keep this order.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/data/records/radius_attr.h"

enum ServiceType : int {
  kServiceOnce = 1,
  kServicePeriodic = 2,
  kServiceIPTraffic = 3,
  kServiceHotspot = 4,
  kServiceDialup = 5,
  kServiceTelephony = 6,
};

struct service_info {
  int id = 0;
  int service_type = 0;
  std::string service_name;
  std::string comment;
  double comission_value = 0;
  int tariff_id = 0;
  int parent_service_id = 0;
  int links_count = 0;  // live links of the service; deletion is refused above 0
  int link_by_default = 0;
  int default_dp_type = 0;
};

// Types 2 to 6: the fee, dates and session limit.
struct periodic_service_info {
  int id = 0;
  double cost = 0;  // the fee per discount period
  int discount_method = 0;
  int radius_sessions_limit = 0;
  int start_date = 0;
  int expire_date = 0;
  int delete_request_time = 0;  // set by every deletion attempt
};

// Traffic class id -> (border in traffic units -> cost per unit), ascending; every table has
// an entry at border 0.
using border_table = std::map<int64_t, double>;

struct iptraffic_service_info {
  std::vector<radius_attr> radius_attrs;  // always empty for this kind
  int id = 0;
  std::map<int, border_table> borders;
  std::map<int, int64_t> prepaid_units;  // its keys are the service's traffic classes
  std::map<int, int64_t> prepaid_units_max;
  bool null_service_prepaid = false;
  std::map<int, int> groups;    // traffic class -> group id (only groups other than 0)
  std::map<int, int> formulas;  // group id -> tariff formula
};

// Time range id (0: any time) -> cost.
using cost_info_map = std::map<int, double>;

struct hotspot_service_info {
  std::vector<radius_attr> radius_attrs;
  int id = 0;
  cost_info_map cost_info;
  bool null_service_prepaid = false;
};

struct dialup_service_info {
  std::vector<radius_attr> radius_attrs;
  int id = 0;
  cost_info_map cost_info;
  bool null_service_prepaid = false;
  std::string pool_name;
  int max_timeout = 0;
  std::string login_prefix;
};

struct once_service_info {
  int id = 0;
  double cost = 0;
};
