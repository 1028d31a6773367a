#pragma once
// One authorisation as the core logs it (request 0x1050); filled by the auth handler.
#include <string>
#include <vector>

#include "radius_server/codec/RadiusAttr.h"

struct AuthLogRecord {
  int time = 0;  // Unix time
  std::string login;
  int reply_code = 0;
  std::string nas_name;
  int accepted = 0;
  std::vector<RadiusAttr> attributes;
};
