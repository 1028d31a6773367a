/*
 * Builds small records from a few arguments, filling the other ids and secrets by fixed rules so
 * that a test can predict them. Account ids are 100 + id for dial-up links and 200 + id for
 * telephony links, which keeps the two kinds apart for small ids.
 */
#pragma once
// Records as the feed would push them, for the cache's tests.
#include <string>
#include <utility>
#include <vector>

#include "radius_server/cache/RadiusCache.h"

namespace cache_test {

inline DLink dlink(int id, int service_id, const std::string& login, const std::string& password) {
  DLink l;
  l.link_id = id;
  l.service_id = service_id;
  l.account_id = 100 + id;
  l.login = login;
  l.password = password;
  return l;
}

inline TelLink tel_link(int id, const std::vector<std::pair<std::string, std::string>>& logins) {
  TelLink l;
  l.link_id = id;
  l.service_id = 20;
  l.account_id = 200 + id;
  for (const auto& [login, password] : logins) l.logins.push_back(TelLogin{login, password, "", ""});
  return l;
}

inline IpGroupEntry group_entry(const std::string& login, const std::string& password, uint32_t ip = 0x0a000000,
                                uint32_t mask = 0xffffff00) {
  IpGroupEntry e;
  e.ip = ip;
  e.mask = mask;
  e.login = login;
  e.password = password;
  return e;
}

inline NasRecord nas(int id, const std::string& name, int attributes) {
  NasRecord n;
  n.nas_id = id;
  n.name = name;
  n.auth_secret = "auth-" + name;
  n.acct_secret = "acct-" + name;
  // Each attribute differs in number and value: a count of 2 gives 18 with 'a' and 19 with 'b'.
  for (int i = 0; i < attributes; ++i) n.attributes.push_back(RadiusAttr{0, 18 + i, {uint8_t('a' + i)}});
  return n;
}

}  // namespace cache_test
