#pragma once
// The input of one rule substitution: whose rule, for which address, with what limits.
#include <cstdint>
#include <string>

struct FirewallRuleRequest {
  uint32_t address = 0;  // IPv4, network order
  uint32_t mask = 0;     // network-order mask, or a prefix length 1..32
  std::string login{};  // empty: the user's
  std::string mac{};
  std::string email{};  // empty: the user's
  int uid = 0;
  int account_id = 0;  // 0: derived from the link, else the user's basic account
  int slink_id = 0;
  int64_t traffic_limit = 0;
  int64_t time_limit = 0;
  int state = 0;              // 1 on, 0 off
  int system_account_id = 0;  // the agent's system account for single-address requests; 0 none
};
