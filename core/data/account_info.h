#pragma once
// A cached accounts row with its tariff pairs.
#include <map>
#include <vector>

// The tariff that applies now and the one from the next discount period.
struct tariff_pair {
  int tariff_id = 0;
  int next_tariff_id = 0;
  int discount_period_id = 0;
};

struct account_info {
  static constexpr int kDefaultFlags = 3;

  int id = 0;
  int flags = kDefaultFlags;
  int is_blocked = 0;  // block bits, see decode_block_state
  int discount_period_id = 0;
  std::vector<int> link_ids;
  int dealer_account_id = 0;
  bool is_dealer = false;
  std::map<int, tariff_pair> tariff_pairs;  // by account tariff link id
};
