#pragma once
// A cached traffic class: match rows over the fields of a NetFlow v5 record, optionally
// limited to a time range.
#include <cstdint>
#include <string>
#include <vector>

// One t_class_detail row. Addresses and masks are host order like the flow record's;
// nexthop is the stored number, compared bit for bit with the record's wire-order field.
struct tclass_detail_info {
  uint32_t saddr = 0;
  uint32_t saddr_mask = 0;
  uint32_t daddr = 0;
  uint32_t daddr_mask = 0;
  int sport = 0;
  int dport = 0;
  int input = 0;
  int output = 0;
  int src_as = 0;
  int dst_as = 0;
  int nexthop = 0;
  int tcp_flags = 0;
  int proto = 0;
  int tos = 0;
  bool use_sport = false;
  bool use_dport = false;
  bool use_input = false;
  bool use_output = false;
  bool use_src_as = false;
  bool use_dst_as = false;
  bool use_nexthop = false;
  bool use_tcp_flags = false;
  bool use_proto = false;
  bool use_tos = false;
  bool skip = false;  // a matching skip row keeps the flow out of the class
};

struct tclass_info {
  std::vector<tclass_detail_info> details;  // in t_class_detail order
  int dont_save = 0;                        // not 0: flows of this class are not stored raw
  int time_range_id = 0;                    // 0: no time range
  int local_traf_policy = 0;                // passed through to the caller
};

// What documents show of a class, read from t_class on request.
struct tclass_display_info {
  std::string t_class_name;
  int graph_color = 0;
  int is_display = 0;
  int is_fill = 0;
  int dont_save = 0;
  int local_traf_policy = 0;
  int time_range_id = 0;
};
