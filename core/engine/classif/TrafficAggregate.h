#pragma once
// The aggregate of the flow classification: bytes and money of one link, address, traffic
// class and discount period at one price, waiting for its charge.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

struct TrafficAggregateKey {
  int slink_id = 0;
  int ipid = 0;  // IPv4 address in host order, or 0
  int tclass_id = 0;
  int discount_period_id = 0;

  bool operator==(const TrafficAggregateKey& o) const {
    return slink_id == o.slink_id && ipid == o.ipid && tclass_id == o.tclass_id &&
           discount_period_id == o.discount_period_id;
  }
};

struct TrafficAggregate {
  double price = 0;  // per unit of the border that produced it
  double cost = 0;   // money accumulated
  int64_t bytes = 0;
};

struct TrafficAggregateKeyHash {
  size_t operator()(const TrafficAggregateKey& k) const {
    // Links and addresses are dense in the low bits; mix all four so neighbours spread.
    uint64_t h = static_cast<uint32_t>(k.slink_id) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(static_cast<uint32_t>(k.ipid)) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
    h ^= (static_cast<uint64_t>(static_cast<uint32_t>(k.tclass_id)) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2));
    h ^= (static_cast<uint64_t>(static_cast<uint32_t>(k.discount_period_id)) + 0x165667B19E3779F9ull + (h << 6) +
          (h >> 2));
    h ^= h >> 29;
    return static_cast<size_t>(h * 0xBF58476D1CE4E5B9ull);
  }
};

// The aggregates of one flush window. A hash map on the four ints: an unbalanced search
// tree degenerates into a list when keys arrive in order (links are numbered), and only the
// order of the flush walk depends on the container.
using AggregationTree = std::unordered_map<TrafficAggregateKey, TrafficAggregate, TrafficAggregateKeyHash>;
