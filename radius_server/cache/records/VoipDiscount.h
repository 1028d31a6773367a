#pragma once
// The charge of a telephony session, request 0x1055; filled by the cost code.
struct VoipDiscount {
  int local_number = 0;  // not sent: selects the core's handle
  int link_id = 0;
  int account_id = 0;
  int service_id = 0;
  int tariff_key = 0;  // the zone
  int seconds = 0;
  int service_type = 6;
  double amount = 0;  // this part
  double total = 0;   // the running total
  int reserved = 0;
  int setup_time = 0;  // Unix time
};
