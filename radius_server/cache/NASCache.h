#pragma once
// The authentication sessions of one NAS, kept between the requests of a multi-round password
// scheme. Created by the first code 1 for its NAS id, destroyed by code 2. Not locked itself:
// the cache reaches it only under nas_lock.
#include <map>
#include <memory>
#include <string>

#include "foundation/NameHolder.h"
#include "radius_server/cache/records/AuthSession.h"

class NASCache : public NameHolder {
 public:
  NASCache(int nas_id, const std::string& nas_name);
  ~NASCache() override;
  NASCache(const NASCache&) = delete;
  NASCache& operator=(const NASCache&) = delete;

  int nas_id() const { return nas_id_; }

  // Stores the session under its key, replacing (and destroying) one stored there. Always 0.
  int store(std::unique_ptr<AuthSession> session);
  // The session stored under the key, now the caller's, or null.
  std::unique_ptr<AuthSession> take(const std::string& key);

 private:
  const int nas_id_;
  std::map<std::string, std::unique_ptr<AuthSession>> sessions_;
};
