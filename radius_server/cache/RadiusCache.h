#pragma once
// The server's RAM copy of what the core pushes on the feed: logins, IP groups, links,
// services, accounts, time ranges, NAS records and their secrets, realms, named pools,
// directions, open sessions. Nothing is read from a file or a database; a restart empties it.
// Thread-safety: data_lock_ guards the login, link, service, account, time-range and session
// tables; nas_lock_ the NAS table, realms and named pools. data_lock_ is taken before
// nas_lock_, never the other way. Both are recursive: accounting and the cost calculator
// re-enter them. Records handed out are copies, or counted references for pools.
// (The contract the program is written against; the cache fills in the rest.)
#include <string>

#include "foundation/NameHolder.h"

class CoreClient;
class CostCalculator;
struct RadiusSettings;

class RadiusCache : public NameHolder {
 public:
  RadiusCache();
  ~RadiusCache() override;

  void set_settings(const RadiusSettings* settings);
  void set_core_client(CoreClient* client);
  void set_cost_calculator(CostCalculator* calc);
  void set_h323_origin_reject(const std::string& text);

  // The NAS's shared secrets; a name not in the table throws the int ENOENT.
  std::string nas_auth_secret(const std::string& nas_name) const;
  std::string nas_acct_secret(const std::string& nas_name) const;
};
