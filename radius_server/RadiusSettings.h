#pragma once
// What radius5.cfg sets for the auth, acct and cache code; written by RadiusMain before any
// thread starts, only read afterwards.
#include <map>

struct RadiusSettings {
  int ippool_timeout = 86400;
  int ippool_acct_timeout = 30;
  int default_session_timeout = 86400;
  bool card_autoadd = false;
  // Link kind (0 VPN/IP, 1 dialup, 2 telephony) -> NAS-Port-Type.
  std::multimap<int, int> port_types;
};
