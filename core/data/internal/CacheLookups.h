#pragma once
// Lookups the data-layer files share: a map entry or the getter's error, and the type checks
// of services and links that the loaders and the link additions make.
#include "core/data/DBACache.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace cache_lookups {

template <class Map>
typename Map::mapped_type& find_or_throw(Map& map, int id, const char* format) {
  auto it = map.find(id);
  if (it == map.end()) throw OBX::DBAExistingError(format_string(format, id));
  return it->second;
}

// The service is cached and its type lies in [low, high].
inline bool service_has_type(const DBACache* c, int service_id, int low, int high) {
  auto it = c->services.find(service_id);
  return it != c->services.end() && it->second.service_type >= low && it->second.service_type <= high;
}

// The link is cached and its service's type lies in [low, high].
inline bool link_has_type(const DBACache* c, int link_id, int low, int high) {
  auto it = c->slinks.find(link_id);
  return it != c->slinks.end() && service_has_type(c, it->second.service_id, low, high);
}

// The blocks_info column that holds the id of what a block covers; null for another kind.
inline const char* blocked_kind_column(int what_blocked) {
  switch (what_blocked) {
    case kBlockUser: return "user_id";
    case kBlockAccount: return "account_id";
    case kBlockLink: return "slink_id";
    default: return nullptr;
  }
}

}  // namespace cache_lookups
