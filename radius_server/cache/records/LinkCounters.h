#pragma once
// A link's counters as the core pushes them; the cost calculator reads them.
#include <cstdint>
#include <map>

struct PrepaidCounts {
  int64_t downed_as_prepaid = 0;
  int64_t old_prepaid = 0;
  int64_t custom_prepaid = 0;
};

struct LinkLimit {
  int64_t limit = 0;
  uint8_t reached = 0;
};

struct LinkCounters {
  std::map<int, int64_t> direction_counts;  // direction id -> downloaded quantity
  std::map<int, PrepaidCounts> prepaid;     // by tariff key
  std::map<int, int> key_values;            // by tariff key, kept as pushed
  std::map<int, LinkLimit> limits;          // by key
};
