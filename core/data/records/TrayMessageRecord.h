#pragma once
// A message for the subscriber's tray notifier (a `messages` row).
#include <string>

#include "core/data/records/radius_attr.h"

struct TrayMessageRecord {
  int id = 0;  // the row's; 0 for one not stored yet
  int sender_id = 0;
  int receiver_id = 0;
  std::string subject;
  std::string message;
  int send_date = 0;  // Unix time
  int is_for_all = 0;
};
