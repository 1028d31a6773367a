#pragma once
// The RADIUS server's pricing of dialup and telephony sessions ("RADIUS Tarif") over the
// tariff records of the cache. Constructed by RadiusMain after the cache and handed to it.
// Thread-safety: holds no state of its own beyond the cache pointer, set at construction.
#include "foundation/NameHolder.h"

class RadiusCache;

class CostCalculator : public NameHolder {
 public:
  explicit CostCalculator(RadiusCache* cache);

  RadiusCache* cache() const { return cache_; }

 private:
  RadiusCache* cache_;
};
