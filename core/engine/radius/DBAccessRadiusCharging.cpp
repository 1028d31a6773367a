// The charges the RADIUS server reports: one money transaction each, as an IP-traffic charge.
#include <cmath>

#include "core/data/DBAccess.h"
#include "core/data/MoneyTransaction.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

// Zero passes. Both charge methods call this before they open their MoneyTransaction, so a refused
// amount has nothing to roll back.
void check_amount(double amount, int slink_id) {
  // A NaN or a negative cost would book a refund nobody priced.
  if (!std::isfinite(amount) || amount < 0)
    throw OBX::DBAGlukError(format_string("RADIUS charge for link %i: unusable amount", slink_id));
}

}  // namespace

// The caller holds kLockCache, as ModRadius::charge_dialup does, because cache_ is read here. The
// charge and the hotspot sums share one transaction, so neither is booked without the other.
void DBAccess::discount_dialup(const DialupCharge& charge) {
  if (cache_->dialup_slinks.find(charge.slink_id) == cache_->dialup_slinks.end())
    throw OBX::DBAExistingError(format_string("discount_dialup: no dial-up link %i", charge.slink_id));
  check_amount(charge.amount, charge.slink_id);
  MoneyTransaction tx(this);
  DiscountRequest req;
  req.slink_id = charge.slink_id;
  req.discount = charge.amount;
  req.comment = "Dialup discount";
  // Must run before the amounts are copied below: req.discount_with_tax and req.account_id are not
  // set in this method and are read back from the request after this call.
  make_abstract_discount(req, false);
  dtagg_hotspot_amounts amounts;
  amounts.discounted = req.discount_with_tax;
  amounts.discounted_without_tax = req.discount;
  amounts.session_time = charge.seconds;
  // The invoices read a dial-up link's time and money from the hotspot sums.
  DTAgg::loaded().post_hotspot(charge.slink_id, charge.base_cost, amounts, req.account_id, this);
  const int link_id = charge.slink_id;
  const int seconds = charge.seconds;
  // The callback carries copies of the id and the seconds and looks the link up again, so it
  // depends on neither charge nor an old iterator. It has to be registered before commit.
  MoneyTransaction::after_commit([this, link_id, seconds] {
    auto it = cache_->dialup_slinks.find(link_id);
    if (it != cache_->dialup_slinks.end()) it->second.time_in_curr_disc_period += seconds;
  });
  tx.commit();
}

void DBAccess::discount_telephony(const TelephonyCharge& charge) {
  if (cache_->telephony_links_storage.find(charge.slink_id) == cache_->telephony_links_storage.end())
    throw OBX::DBAExistingError(format_string("discount_telephony: no telephony link %i", charge.slink_id));
  check_amount(charge.amount, charge.slink_id);
  // The zone's price at its first border, the key the invoices group the calls by.
  double base_cost = 0;
  const int service_id = get_slink_iter(charge.slink_id).service_id;
  auto service = cache_->telephony_services_storage.find(service_id);
  // If the service, the zone or its borders are missing, base_cost stays 0 and the charge is still
  // booked, grouped under that price. With borders 0 -> 1.5 and 60 -> 1.2 the key is 1.5, however
  // long the call was.
  if (service != cache_->telephony_services_storage.end()) {
    auto tariff = service->second.data.tariffs.find(charge.zone_id);
    if (tariff != service->second.data.tariffs.end() && !tariff->second.borders.empty())
      base_cost = tariff->second.borders.begin()->second;
  }
  MoneyTransaction tx(this);
  DiscountRequest req;
  req.slink_id = charge.slink_id;
  req.discount = charge.amount;
  req.comment = "VoIP discount";
  make_abstract_discount(req, false);
  dtagg_telephony_key key;
  key.base_cost = base_cost;
  key.zone_id = charge.zone_id;
  dtagg_telephony_amounts amounts;
  amounts.discounted = req.discount_with_tax;
  amounts.discounted_without_tax = req.discount;
  amounts.duration = charge.seconds;
  DTAgg::loaded().post_telephony(charge.slink_id, key, amounts, req.account_id, this);
  const int link_id = charge.slink_id;
  const int zone = charge.zone_id;
  const int seconds = charge.seconds;
  // The seconds count per zone and reach the cache only through this callback, so a charge that
  // throws before the commit leaves used_time as it was.
  MoneyTransaction::after_commit([this, link_id, zone, seconds] {
    auto it = cache_->telephony_links_storage.find(link_id);
    if (it != cache_->telephony_links_storage.end()) it->second.used_time[zone] += seconds;
  });
  tx.commit();
}
