#pragma once
// The IP groups of the index: address blocks with optional login data.
#include <cstdint>
#include <string>
#include <vector>

// One ip_groups row.
struct ip_group_entry {
  int id = 0;         // ip_groups.id
  uint32_t ip = 0;    // host byte order; the stored text keeps its 32-bit pattern
  uint32_t mask = 0;  // host byte order
  std::string uname;  // lower-cased
  std::string upass;
  std::string mac;
  std::string allowed_cid;
  int slink_id = 0;  // 0 in the index; set in the copies handed to callers
  int ip_type = 0;
};

struct ip_group_info {
  std::vector<ip_group_entry> entries;  // in load order
  int slink_id = 0;                     // the IP-traffic link the group serves; 0 none
};
