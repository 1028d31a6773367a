#include "radius_server/cost/CostCalculator.h"

#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"

CostCalculator::CostCalculator(RadiusCache* cache) : NameHolder("RADIUS Tarif"), cache_(cache) {
  log_message(this, 6, "Created...");
}

int CostCalculator::max_dialup_time(const DLink&, time_t) { return 0; }
int CostCalculator::max_tel_time(const TelLink&, time_t, int, int) { return 0; }
double CostCalculator::dialup_cost(const DLink&, time_t, time_t, int) { return 0; }
double CostCalculator::tel_cost(const TelLink&, time_t, time_t, int, int, int) { return 0; }

void CostCalculator::CalculateCost(int, const CostTable&, const LinkCounters&, int, const std::vector<int>&, time_t,
                                   time_t, int64_t, std::vector<cost_info>*, CostResult*, bool, bool, double, int*,
                                   int, bool) {}

int64_t CostCalculator::get_prepaid(int, int, const CostEntry& entry) { return entry.prepaid; }

std::vector<int> CostCalculator::directions_of_zone(int zone) { return cache_->directions().directions_of_zone(zone); }

const TimeRange* CostCalculator::get_time_range(int tr_id) { return cache_->find_time_range(tr_id); }
