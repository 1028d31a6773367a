/*
 * Keeps sessions by key with a single owner at each step: store takes the session over, and take
 * hands it out and drops the entry, so a second take of that key gives null.
 */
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

int NASCache::store(std::unique_ptr<AuthSession> session) {
  if (!session) return 0;
  // A new key starts with a null slot; a session already under the key is logged and destroyed
  // before the new one moves in.
  auto [it, inserted] = sessions_.try_emplace(session->key);
  if (!inserted) {
    log_message(this, 6, "Overlaping sessions for ID %s", it->second->key.c_str());
    it->second.reset();
  }
  it->second = std::move(session);
  return 0;
}

std::unique_ptr<AuthSession> NASCache::take(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  std::unique_ptr<AuthSession> session = std::move(it->second);
  sessions_.erase(it);
  return session;
}
