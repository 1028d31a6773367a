#pragma once
// A cached accounts row with its tariff pairs.
#include <map>
#include <set>
#include <string>
#include <vector>

// Bits of accounts.flags.
enum AccountFlag : int {
  kAccountFlagUsageLinks = 1,    // set with the next one once the account has a link of IP traffic, hotspot,
                                 // dial-up or telephony; the core never reads it alone
  kAccountFlagAlwaysRehash = 2,  // every money or block change of the account is broadcast
  kAccountFlagFeesUnpaid = 4,    // the last period close could not pay the periodic fees
  kAccountUsageFlags = kAccountFlagUsageLinks | kAccountFlagAlwaysRehash,  // what such a link sets (3)
};

// The tariff that applies now and the one from the next discount period.
struct tariff_pair {
  int tariff_id = 0;
  int next_tariff_id = 0;
  int discount_period_id = 0;
};

struct account_info {
  static constexpr int kDefaultFlags = kAccountUsageFlags;

  int id = 0;
  double balance = 0;
  std::string account_name;
  double credit = 0;
  int flags = kDefaultFlags;
  int is_blocked = 0;  // block bits, see decode_block_state
  int discount_period_id = 0;
  std::vector<int> link_ids;  // the account's service links, in row order
  int dealer_account_id = 0;
  double comission_coef = 0;
  double default_comission_value = 0;
  bool is_dealer = false;
  double vat_rate = 0;
  double sale_tax_rate = 0;
  int int_status = 0;                       // 1 internet on, 0 off
  std::map<int, tariff_pair> tariff_pairs;  // by account tariff link id
  std::set<int> timed_payment_ids;
  std::set<int> credit_ids;
  bool block_recalc_abon = false;
  bool block_recalc_prepaid = false;
  bool unlimited = false;
};
