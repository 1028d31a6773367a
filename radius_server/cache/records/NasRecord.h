#pragma once
// A NAS as the core pushes it (code 1), keyed by its name: the NAS-Identifier, or the
// NAS-IP-Address as dotted text.
#include <string>
#include <vector>

#include "radius_server/codec/RadiusAttr.h"

struct NasRecord {
  std::vector<RadiusAttr> attributes;  // added to replies for this NAS
  int nas_id = 0;
  std::string name;
  int reserved = 0;  // sent by the core, not read here
  std::string auth_secret;
  std::string acct_secret;
};
