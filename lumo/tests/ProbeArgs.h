#pragma once
// The command line of lumo_probe: where to log in, the call and its data items.
//   --host H --port P --login L --password W [--type N] [--ssl M --ca FILE] --call CODE
//   [--read KINDS] [ITEM...]
// An ITEM is i:<int32>, l:<int64>, b:<byte 0..255> or s:<text>; KINDS is a comma list of
// i, l and s, the results to read back in order.
#include <cstdint>
#include <string>
#include <vector>

struct ProbeItem {
  char kind;  // 'i', 'l', 'b' or 's'
  std::int64_t number;
  std::string text;
};

struct ProbeArgs {
  std::string host;
  int port = 0;
  std::string login;
  std::string password;
  int login_type = 0;
  int ssl_mode = 0;
  std::string ca_file;
  int call = 0;
  std::vector<char> reads;
  std::vector<ProbeItem> items;
};

// 0, or EINVAL with *error saying which argument is wrong.
[[nodiscard]] int parse_probe_args(const std::vector<std::string>& argv, ProbeArgs* out, std::string* error);
