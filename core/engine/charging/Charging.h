#pragma once
// Connects the data layer's charge seams (DBAccess::hooks().make_abstract_discount and
// discount_payment_burn) to the charging code of the engine, so that payments can charge.
// Call before other threads use the data layer.
void install_charging_hooks();
