#pragma once
// Cached service links: the service_links row and one record per link kind. Plain values;
// function modules read them through the cache's raw pointer, so members keep this order.
#include <cstdint>
#include <map>
#include <string>

struct slink_info {
  int id = 0;
  int service_id = 0;
  int account_id = 0;
  int user_id = 0;
  int tariff_link_id = 0;  // the account's tariff pair the link was made through; 0 none
};

struct periodic_slink_info {
  int id = 0;
  int is_blocked = 0;  // block bits of the link
  int discount_period_id = 0;
  double discounted_in_curr_period = 0;  // charged so far in the current period
  int start_date = 0;
  int expire_date = 0;
  bool is_planned = false;
  bool need_del = false;
  int del_mark_time = 0;  // when need_del was set; 0 after a load
  int unabon_period = 0;
  int unprepay_period = 0;
  int start_block_unabon = 0;
  int start_block_unprepay = 0;
};

struct hotspot_slink_info {
  int id = 0;
  int time_in_curr_disc_period = 0;
  int old_time = 0;
  std::string login;  // lower case
  std::string password;
};

struct dialup_slink_info {
  int id = 0;
  int time_in_curr_disc_period = 0;
  int old_time = 0;
  int callback_enabled = 0;
  std::string login;  // lower case
  std::string password;
  std::string allowed_cid;
  std::string allowed_csid;
};

// The per-class members map a traffic class id to the link's downloaded row of that class.
struct iptraffic_slink_info {
  int id = 0;
  int ip_group_id = 0;  // the IP group whose addresses belong to the link
  std::map<int, int64_t> qnt;  // counted in the current discount period
  std::map<int, int64_t> old_prepay;
  std::map<int, int64_t> custom_prepay;
  std::map<int, int64_t> downed_as_prepaid;  // the part of qnt covered by prepaid traffic
  std::map<int, double> discounted;
  std::map<int, int64_t> traffic_quota;
  std::map<int, bool> is_quota_executed;  // set when the quota block fired
  int downloaded_id = 0;
  std::map<int, int> group_leaders;  // traffic class group -> leading class
  int recalc_type = 0;
  int flags = 0;
};

// Where a once fee stands (once_service_links.charged). Each step is a transaction of its own
// that records the next state: the fee is charged once, its invoice written once.
enum OnceFeeState : int {
  kOnceDue = 0,
  kOnceCharged = 1,   // its invoice is owed
  kOnceInvoiced = 2,  // the link's deletion is owed
};

struct once_slink_info {
  int id = 0;
  int discount_date = 0;  // when the fee is due
  int charged = kOnceDue;
};
