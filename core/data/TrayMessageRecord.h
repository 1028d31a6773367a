#pragma once
// A message for the subscriber's tray notifier (a `messages` row) and one extra RADIUS
// attribute of a service (a `radius_data` row).
#include <cstdint>
#include <string>
#include <vector>

struct TrayMessageRecord {
  int sender_id = 0;
  int receiver_id = 0;
  std::string subject;
  std::string message;
  int send_date = 0;  // Unix time
  int is_for_all = 0;
};

struct radius_attr {
  int vendor = 0;
  int attr = 0;
  std::vector<uint8_t> value;  // decoded from the row's hexadecimal text
};
