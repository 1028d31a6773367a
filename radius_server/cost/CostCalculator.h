#pragma once
// The RADIUS server's pricing of dialup and telephony sessions ("RADIUS Tarif") over the
// tariff records of the cache: the longest session the money allows (authorisation) and the
// price of a finished one (accounting's Stop), both by the one engine CalculateCost.
// Thread-safety: no state of its own beyond the cache pointer; every call runs under the
// cache's data_lock (the max_* entry points take it, the Stop prices expect the caller's).
//
// Readings kept here (each a row of the tests):
// - a fixed-cost part (type 3) has the sum fixed_call_cost, not divided by unit_size, in both
//   modes; telephony prices with the deny-outside-time-ranges flag false, dialup true;
// - the counters are read, and updated after a Stop, on the stored link
//   (find_dialup_link / find_tel_link under data_lock), never on a copy or on link_info;
// - dialup's downloaded quantity is direction count 1; telephony's is the sum over the zone's
//   directions, and its Stop adds to the call's own direction;
// - the affordable share of a part is floor(x + 1e-9) seconds, and time beyond the money's end
//   is never added, even where later time would cost nothing (the session is one stretch);
// - free time applies only when free_time > 0; nothing left to price gives no further parts
//   and no error, a zero-length session included;
// - a next window start at or before t means no window ahead; the walk moves t forward on
//   every step and never goes back;
// - the link's prepaid (old_prepaid + custom_prepaid, with the tariff's) is taken in the border
//   walk as free parts; a per-key limit only sets the reached flag (so no counted parts, type 2);
//   the border position never lies below 0, even when the core has reset the direction counts;
// - the telephony session count limit is the TelService's int after the cost parameter
//   (sessions_limit), authorisation's business; the time caps here are 210909 s (telephony)
//   and the DialUpService's cost parameter (dialup).
#include <cstdint>
#include <ctime>
#include <vector>

#include "foundation/NameHolder.h"
#include "radius_server/cache/records/CostTable.h"
#include "radius_server/cache/records/DLink.h"
#include "radius_server/cache/records/LinkCounters.h"
#include "radius_server/cache/records/TelLink.h"
#include "radius_server/cache/records/TimeRange.h"

class RadiusCache;

// One priced part of a session; also the body of the core's charge requests.
struct cost_info {
  enum Type { kBorder = 0, kFree = 1, kCounted = 2, kFixed = 3, kWholeFree = 4 };
  int type = kBorder;
  uint8_t deny = 0;  // the stretch fell outside every time range
  double base_cost = 0;
  int64_t size = 0;
  int tr_id = 0;      // the time range whose multiplier applied, 0 none
  int64_t added = 0;  // of size, what rounding up added
  double mult = 1.0;
  double sum = 0;
};

// What CalculateCost found besides the parts.
struct CostResult {
  int64_t total = 0;    // quantity priced, free and counted parts included
  int key = 0;          // the tariff key resolved
  int64_t prepaid = 0;  // prepaid quantity taken
  bool limit_reached = false;
  std::vector<int> reached_keys;
};

class CostCalculator : public NameHolder {
 public:
  explicit CostCalculator(RadiusCache* cache);

  RadiusCache* cache() const { return cache_; }

  // Seconds the account's money allows from t, 0 when refused; take data_lock. Throw
  // OBX::DBAGlukError.
  int max_dialup_time(const DLink& link, time_t t);
  int max_tel_time(const TelLink& link, time_t t, int zone, int direction);
  // Stop prices, the caller holding data_lock: update the stored link's counters and send
  // 0x1054 / 0x1055 per part through the cache. The cost; 0 without service. Throw
  // OBX::DBAGlukError (then nothing is updated or sent).
  double dialup_cost(const DLink& link, time_t start, time_t stop, int session_no);
  double tel_cost(const TelLink& link, time_t start, time_t stop, int session_no, int zone, int direction);

  // The engine. Cost mode: parts for [start, stop) of quantity (== stop - start). Timeout mode
  // (calc_timeout): *session_timeout := the seconds money buys from start, at most
  // session_limit. counters are only read; telephony: downloaded is summed over the key's
  // directions. The caller holds data_lock. Throws OBX::DBAGlukError.
  void CalculateCost(int link_id, const CostTable& table, const LinkCounters& counters, int key,
                     const std::vector<int>& fallback_keys, time_t start, time_t stop, int64_t quantity,
                     std::vector<cost_info>* parts, CostResult* result, bool deny_outside, bool calc_timeout,
                     double money, int* session_timeout, int session_limit, bool telephony = false);

  // The tariff entry's prepaid quantity for the link: the stored value as it is.
  virtual int64_t get_prepaid(int link_id, int key, const CostEntry& entry);
  // The directions put into the zone.
  virtual std::vector<int> directions_of_zone(int zone);
  // The time range of the id, or null; the caller holds data_lock.
  virtual const TimeRange* get_time_range(int tr_id);

  ~CostCalculator() override = default;

 private:
  RadiusCache* cache_;
};
