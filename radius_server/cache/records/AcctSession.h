#pragma once
// One accounting session, fields in the order the core requests write and code 28 reads them.
#include <string>
#include <vector>

#include "radius_server/codec/RadiusAttr.h"

struct AcctSession {
  int handle = 0;  // the core's; 0 in a session start
  int account_id = 0;
  int link_id = 0;
  int time = 0;        // Unix time
  int setup_time = 0;  // Unix time
  int framed_ip = 0;   // host order
  int delay = 0;
  std::string session_id;
  int nas_port = 0;
  int nas_port_type = 0;
  std::string login;
  int service_type = 0;
  int framed_protocol = 0;
  int nas_address = 0;
  std::string nas_name;
  int status = 0;  // 1 Start, 2 Stop, 3 Interim-Update
  int in_packets = 0;
  int in_octets = 0;
  int out_packets = 0;
  int out_octets = 0;
  int session_time = 0;
  std::string called;
  std::string calling;
  std::string h323_remote_address;
  std::string h323_conf_id;
  std::string h323_setup_time;
  std::string h323_call_origin;
  std::string h323_call_type;
  std::string h323_connect_time;
  std::string h323_disconnect_time;
  std::string h323_disconnect_cause;
  std::string h323_gw_id;
  int zone_id = 0;
  int direction_id = 0;
  std::vector<RadiusAttr> attributes;

  int local_number = 0;  // not sent: keys the core client's handle map
};
