#pragma once
// What the cost calculator knows of a link (written by the link updates).
#include "radius_server/cache/records/LinkCounters.h"

struct LinkInfo {
  int link_id = 0;
  int service_id = 0;
  int account_id = 0;
  int reserved = 0;
  LinkCounters counters;  // empty when written by a link update
};
