#pragma once
// An IP-traffic (VPN) service (codes 34, 35).
#include <vector>

#include "radius_server/codec/RadiusAttr.h"

struct IpTrafficService {
  std::vector<RadiusAttr> attributes;
  int service_id = 0;
};
