#include "radius_server/cost/CostCalculator.h"

#include "foundation/Logger.h"

CostCalculator::CostCalculator(RadiusCache* cache) : NameHolder("RADIUS Tarif"), cache_(cache) {
  log_message(this, 6, "Created...");
}
