#pragma once
// A telephony service link (code 13) with its logins.
#include <string>
#include <vector>

#include "radius_server/cache/records/LinkCounters.h"

struct TelLogin {
  std::string login;  // lower case
  std::string password;
  std::string extra1;  // carried with the login
  std::string extra2;
};

struct TelLink {
  int link_id = 0;
  int service_id = 0;
  int account_id = 0;
  int session_count = 0;  // 0 when pushed
  std::string text1;  // not filled by the feed, copied along
  std::string text2;
  std::vector<TelLogin> logins;
  LinkCounters counters;
};
