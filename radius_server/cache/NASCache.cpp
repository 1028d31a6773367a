#include "radius_server/cache/NASCache.h"

#include "foundation/Logger.h"

namespace {

std::string cache_name(const std::string& nas_name) {
  return nas_name.empty() ? std::string("NASCache") : "NASCache<" + nas_name + ">";
}

}  // namespace

NASCache::NASCache(int nas_id, const std::string& nas_name) : NameHolder(cache_name(nas_name)), nas_id_(nas_id) {
  log_message(this, 6, "Created...");
}

NASCache::~NASCache() { log_message(this, 6, "Destroyed..."); }
