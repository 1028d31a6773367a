#pragma once
// Cached system accounts (administrators, system clients) and system groups.
#include <set>
#include <string>
#include <vector>

struct system_account_info {
  int id = 0;
  std::string login;
  std::string password;
  int ip = 0;
  int mask = 0;
};

struct sys_group_info {
  int id = 0;
  std::string name;
  std::string info;
  std::set<int> members;
  std::vector<int> fids;
};
