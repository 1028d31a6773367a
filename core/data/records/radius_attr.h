#pragma once
// One extra RADIUS attribute of a service (a radius_data row).
#include <cstdint>
#include <vector>

struct radius_attr {
  int vendor = 0;
  int attr = 0;
  std::vector<uint8_t> value;  // decoded from the row's hexadecimal text
};
