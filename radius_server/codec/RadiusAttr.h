#pragma once
// One reply or request attribute as the core and the server exchange it.
#include <cstdint>
#include <vector>

struct RadiusAttr {
  int32_t vendor = 0;
  int32_t attribute = 0;
  std::vector<uint8_t> value;

  bool operator==(const RadiusAttr&) const = default;
};
