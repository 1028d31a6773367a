#pragma once
// The data layer's charge seam over the engine's charging code, so that payments can charge;
// and the charge of one aggregate of the flow classification.
#include "core/data/DataSeams.h"
#include "core/engine/classif/TrafficAggregate.h"

class ChargingSeam : public ChargeSeam {
 public:
  // ChargeSeam
  void make_abstract_discount(DBAccess& dba, DiscountRequest& req, bool without_tax) override;
  void discount_payment_burn(DBAccess& dba, int account_id, double amount) override;
};

// The IP-traffic charge of the aggregate ("IP discount", its link's downloaded counters
// written with it), on dba's connection of this thread; nothing when bytes is 0. Caller
// holds kLockCache.
void charge_aggregate(DBAccess& dba, const TrafficAggregateKey& key, const TrafficAggregate& value);
