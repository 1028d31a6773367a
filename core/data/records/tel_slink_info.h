#pragma once
// Cached telephony data: services, links, directions and zones. Plain values; function
// modules read them through the cache's raw pointer, so members keep this order.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/data/records/radius_attr.h"

// One tariff key of a telephony service.
struct tel_tarif_info {
  std::map<int64_t, double> borders;  // border -> cost, ascending
  std::map<int, double> tr_mult;      // time range id -> multiplier
  int64_t prepaid = 0;
};

struct tel_service_data {
  std::map<int, tel_tarif_info> tariffs;  // by tarif_key
  std::map<int, int> reserved;            // carried only
  int64_t unit_size = 1;
  int64_t first_interval = 0;
  int64_t incremental_interval = 1;
  int64_t first_interval_around = 0;
  int64_t free_time = 0;
  double fixed_call_cost = 0;
};

struct tel_service_info {
  std::vector<radius_attr> radius_attrs;
  int id = 0;
  tel_service_data data;
  int max_timeout = 0;
};

// A tel_numbers row.
struct tel_number_info {
  std::string tel_number;
  std::string login;
  std::string password;
  std::string allowed_cid;
  int id = 0;
};

struct tel_slink_prepaid {
  int64_t downed_as_prepaid = 0;
  int64_t old_prepaid = 0;
  int64_t custom_prepaid = 0;
};

struct tel_slink_info {
  int id = 0;
  std::vector<tel_number_info> numbers;      // in row order
  std::map<int, int64_t> used_time;          // zone id -> seconds in the open period
  std::map<int, tel_slink_prepaid> prepaid;  // by tarif_key
  std::map<int, int64_t> reserved1;          // carried only
  std::map<int, int64_t> reserved2;          // carried only
};

struct tel_direction_info {
  int id = 0;
  std::string prefix;
  std::string name;
  int create_date = 0;
};

struct tel_zone_info {
  int id = 0;
  std::vector<int> direction_ids;  // in dir_zones row order
  int create_date = 0;
  std::string name;
};
