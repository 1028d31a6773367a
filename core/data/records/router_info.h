#pragma once
// A routers_info row: a router the firewall rules go to.
#include <string>

struct router_info {
  int id = 0;
  int router_type = 0;
  std::string router_ip;
  std::string login;
  std::string password;  // never logged
  std::string router_comments;
};
