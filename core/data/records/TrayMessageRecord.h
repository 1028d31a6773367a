#pragma once
// A message for the subscriber's tray notifier (a `messages` row).
#include <string>

#include "core/data/records/radius_attr.h"

struct TrayMessageRecord {
  int sender_id = 0;
  int receiver_id = 0;
  std::string subject;
  std::string message;
  int send_date = 0;  // Unix time
  int is_for_all = 0;
};
