#pragma once
// A dialup service link (code 11).
#include <string>

#include "radius_server/cache/records/LinkCounters.h"

struct DLink {
  int link_id = 0;
  int service_id = 0;
  int account_id = 0;
  int session_count = 0;  // 0 when pushed; raised by authorisation, lowered by accounting
  std::string login;      // lower case
  std::string password;
  std::string allowed_cid;   // regular expression for Calling-Station-Id
  std::string allowed_csid;  // regular expression for Called-Station-Id
  int callback_enabled = 0;
  LinkCounters counters;
};
