/*
 * Supplies the fallback behaviour of the four seams and keeps the pointer to the object in use for
 * each. A caller goes through a DataSeams accessor to Slot::get, which loads the pointer, and the
 * virtual call then lands in the installed object or in the base class. Without an installed
 * object, charges throw, bus posts fail with EINVAL, aggregation calls do nothing or return fixed
 * values, and the clock is the system's.
 */
#include "core/data/DataSeams.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "foundation/DBAError.h"

void ChargeSeam::make_abstract_discount(DBAccess&, DiscountRequest&, bool) {
  throw OBX::DBAGlukError("make_abstract_discount: no charging layer installed");
}
void ChargeSeam::discount_payment_burn(DBAccess&, int, double) {
  throw OBX::DBAGlukError("discount_payment_burn: no charging layer installed");
}

void AggregationSeam::fill(DBAccess&) {}
void AggregationSeam::after_fill(DBAccess&) {}
void AggregationSeam::destroy() {}
bool AggregationSeam::cust_agg_exists(int) { return true; }
int AggregationSeam::create_cust_agg(DBAccess&, int, int) { return 0; }
void AggregationSeam::set_cust_agg_exp_date(DBAccess&, int, int) {}
double AggregationSeam::delete_cust_agg(DBAccess&, int) { return 0; }
double AggregationSeam::get_cust_agg(DBAccess&, int) { return 0; }
void AggregationSeam::reset_once(DBAccess&, int) {}
void AggregationSeam::reset_periodic(DBAccess&, int) {}
void AggregationSeam::reset_iptraffic(DBAccess&, int) {}
void AggregationSeam::reset_hotspot(DBAccess&, int) {}
void AggregationSeam::reset_telephony(DBAccess&, int) {}

int BusSeam::post_block(int, int, int, int, int, int, int) { return EINVAL; }
// Does not touch the message, so the caller must still dispose of it after the EINVAL.
int BusSeam::post(BusMessage*) { return EINVAL; }
void BusSeam::rehash_periodic() {}
void BusSeam::charge_pending_traffic(DBAccess&, int) {}

int Clock::now() { return static_cast<int>(time(nullptr)); }
void Clock::sleep_seconds(int seconds) { sleep(static_cast<unsigned>(seconds)); }

namespace {

// One installed object per seam, with its base class standing in while none is.
template <class Seam>
struct Slot {
  static Seam& base() {
    static Seam none;
    return none;
  }
  static std::atomic<Seam*>& installed() {
    // Initialised on first use to the base object, so a get before the first install, even during
    // static initialisation, finds a valid pointer.
    static std::atomic<Seam*> seam{&base()};
    return seam;
  }
  static Seam& get() { return *installed().load(std::memory_order_acquire); }
  // The release store pairs with the acquire load in get: a thread that sees the new pointer also
  // sees the object's construction. The previous object is not deleted.
  static void set(Seam* seam) { installed().store(seam ? seam : &base(), std::memory_order_release); }
};

}  // namespace

ChargeSeam& DataSeams::charge() { return Slot<ChargeSeam>::get(); }
AggregationSeam& DataSeams::aggregation() { return Slot<AggregationSeam>::get(); }
BusSeam& DataSeams::bus() { return Slot<BusSeam>::get(); }
Clock& DataSeams::clock() { return Slot<Clock>::get(); }

void DataSeams::install(ChargeSeam* seam) { Slot<ChargeSeam>::set(seam); }
void DataSeams::install(AggregationSeam* seam) { Slot<AggregationSeam>::set(seam); }
void DataSeams::install(BusSeam* seam) { Slot<BusSeam>::set(seam); }
void DataSeams::install(Clock* seam) { Slot<Clock>::set(seam); }

void DataSeams::reset() {
  // The cast picks the overload; a bare nullptr would be ambiguous among the four.
  install(static_cast<ChargeSeam*>(nullptr));
  install(static_cast<AggregationSeam*>(nullptr));
  install(static_cast<BusSeam*>(nullptr));
  install(static_cast<Clock*>(nullptr));
}
