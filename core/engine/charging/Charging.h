#pragma once
// The data layer's charge seam over the engine's charging code, so that payments can charge.
#include "core/data/DataSeams.h"

class ChargingSeam : public ChargeSeam {
 public:
  // ChargeSeam
  void make_abstract_discount(DBAccess& dba, DiscountRequest& req, bool without_tax) override;
  void discount_payment_burn(DBAccess& dba, int account_id, double amount) override;
};
