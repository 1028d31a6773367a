#pragma once
// A cached tariffs row with the services it holds and the number of account tariff links
// that name it.
#include <map>
#include <string>

struct tariff_service {
  int service_id = 0;
  int q = 0;
};

struct tariff_info {
  int id = 0;
  std::string name;
  int create_date = 0;
  int change_date = 0;
  int who_create = 0;
  int who_change = 0;
  int expire_date = 0;
  int is_blocked = 0;
  std::map<int, tariff_service> services;  // by the service's parent_service_id
  int current_links = 0;                   // account tariff links with this as the current tariff
  int next_links = 0;                      // ... and as the next tariff
};
