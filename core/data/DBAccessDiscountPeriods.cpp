#include "core/data/DBAccess.h"

void DBAccess::load_discount_periods() {}
