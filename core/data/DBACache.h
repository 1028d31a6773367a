#pragma once
// The in-memory copy of the billing database. Function modules get a raw pointer to it, so
// the members keep this order and these types.
// Thread-safety: every DBAccess entry point that other threads call holds LockSet mask kLockCache
// for its whole run; inner operations (names starting with "__", loaders, getters) take no
// lock and expect the caller to hold it. Created on first use, never destroyed.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/data/IdMap.h"
#include "core/data/records/account_info.h"
#include "core/data/records/block_info.h"
#include "core/data/records/discount_period_info.h"
#include "core/data/records/primed_info.h"
#include "core/data/records/radius_info.h"
#include "core/data/records/service_info.h"
#include "core/data/records/slink_info.h"
#include "core/data/records/system_account_info.h"
#include "core/data/records/tariff_info.h"
#include "core/data/records/tclass_info.h"
#include "core/data/records/tech_param_info.h"
#include "core/data/records/tel_slink_info.h"
#include "core/data/records/time_range_info.h"
#include "core/data/records/user_info.h"

class DBACache {
 public:
  static DBACache* instance();

  // Settings (see DBAccess::load_settings for meaning and defaults).
  bool filled = false;
  int bytes_in_kbyte = 0;
  double discount_barrier = 0;
  int flow_discounts_per_period = 0;
  double flow_discount_random_coef = 0;
  int traffic_agregation_interval = 0;
  double traffic_mult_coef = 0;
  double aggregation_todisc_barrier = 0;
  std::vector<double> notification_borders;  // ascending, never empty after a fill
  int block_recalc_abon = 0;
  int block_recalc_prepaid = 0;
  double default_vat_rate = 0;
  bool check_abon_on_payment = false;
  char login_prefix_separator = 0;
  bool null_prepaid_traffic_if_tarif_change = false;
  int fw_rule_offset = 0;

  std::map<int, system_account_info> system_accounts;
  std::string www_prefix;
  std::string hosting_ip;
  std::string hosting_uid_number;
  std::string hosting_gid_number;
  std::string mail_server_ip;
  std::string email_exec_register;
  std::string email_exec_unregister;
  int force_prepaid_change = 0;
  std::map<int, sys_group_info> system_groups;
  IdMap<user_info> users;
  // Lower-cased login -> the lowest id among the users of that login: a login finds its user
  // without a walk of every user under the cache mask. Rebuilt with users by load_users.
  std::unordered_map<std::string, int> user_logins;
  std::map<int, std::vector<int>> user_accounts;  // user id -> account ids
  IdMap<account_info> accounts;
  std::map<int, std::vector<int>> account_users;  // account id -> user ids
  std::map<int, std::vector<int>> dealer_accounts;
  std::map<int, service_info> services;
  std::map<int, periodic_service_info> periodic_services;
  std::map<int, iptraffic_service_info> iptraffic_services;
  std::map<int, once_service_info> once_services;
  std::map<int, hotspot_service_info> hotspot_services;
  std::map<int, dialup_service_info> dialup_services;
  std::map<int, tel_service_info> telephony_services_storage;
  IdMap<slink_info> slinks;
  IdMap<periodic_slink_info> periodic_slinks;
  IdMap<iptraffic_slink_info> iptraffic_slinks;
  std::map<int, once_slink_info> once_slinks;
  std::map<int, hotspot_slink_info> hotspot_slinks;
  std::map<int, dialup_slink_info> dialup_slinks;
  std::map<int, tel_direction_info> tel_directions;
  std::map<int, tel_zone_info> tel_zones;
  std::map<int, tel_slink_info> telephony_links_storage;
  std::map<std::string, int> tel_numbers;  // number or login -> telephony link id
  std::map<int, tariff_info> tariffs;
  std::map<int, discount_period_info> discount_periods;
  std::map<int, block_info> blocks;
  std::map<int, primed_info> timed_payments;
  std::map<int, credit_info> credits;
  std::map<int, tclass_info> tclasses;
  std::map<int, std::vector<tech_param_info>> tech_params;  // by service link id
  std::map<int, time_range_info> time_ranges;
  std::map<int, currency_info> currencies;
  int system_currency = 0;

  // Verificator state, reset by every fill.
  int verificator_errors = 0;
  int verificator_warnings = 0;
  bool verificator_tried_open = false;
  FILE* verificator_file = nullptr;
  std::string verificator_path;
  std::set<std::string> verificator_tables;
  bool verificator_restart = false;

  // The RADIUS server's own tables (DBAccess::load_radius).
  std::map<int, radius_nas_info> radius_nas;
  std::vector<std::string> radius_realms;  // in name order
  std::map<int, radius_pool_info> radius_named_pools;

 private:
  DBACache() = default;
};

// Decodes an is_blocked word; the outputs are left alone when it is not blocked.
// Bit 0x100 (type 2) wins over 0x10 (type 1), which wins over 0x1 (type 0).
// Inline: charging decodes words for every link it looks at.
inline void decode_block_state(int flags, bool* blocked, bool* unabon, bool* unprepay, int* block_type) {
  int base;
  if (flags & 0x100) {
    base = 8;
    *block_type = 2;
  } else if (flags & 0x10) {
    base = 4;
    *block_type = 1;
  } else if (flags & 0x1) {
    base = 0;
    *block_type = 0;
  } else {
    *blocked = false;
    return;
  }
  *blocked = true;
  *unabon = flags & (1 << (base + 1));
  *unprepay = flags & (1 << (base + 2));
}
