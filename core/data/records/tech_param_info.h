#pragma once
// A technical parameter of a service link (a slink_tech_param row with its names resolved).
#include <string>

struct tech_param_info {
  int id = 0;
  int type_id = 0;
  std::string type_name;  // slink_tech_param_type.name, "" when the type has no row
  std::string param;
  int reg_date = 0;
  int slink_id = 0;
  std::string service_name;  // of the link's service
  std::string passwd;
};
