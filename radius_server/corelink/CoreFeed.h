#pragma once
// The RADIUS server's receiving session with the core ("RADIUS LUMO[plugin]"): after each
// login it calls 0x1003 and keeps the call open; the core writes commands on it. For now
// each command code is read and dropped.
// Thread-safety: as LumoPlugin; set_cache before start. Owned by its CoreClient, whose
// destructor stops it.
#include <cstdint>

#include "lumo/LumoPlugin.h"

class CoreClient;
class RadiusCache;

class CoreFeed : public LumoPlugin {
 public:
  // reconnect_sleep_ms: the base's sleep between logins (the tests shorten it).
  CoreFeed(CoreClient* sibling, int reconnect_sleep_ms);
  ~CoreFeed() override;

  void set_cache(RadiusCache* cache) { cache_ = cache; }

 protected:
  // The call of 0x1003; a refusal is thrown as an int.
  int start_session() override;
  // The sibling reconnects too, so both calls belong to one login at the core.
  int on_restart() override;
  // The next command code, in waits of 1 s so that a restart request is seen on a quiet call.
  int wait_command() override;
  int dispatch() override;

 private:
  CoreClient* sibling_;
  RadiusCache* cache_ = nullptr;
  int32_t command_ = 0;
  bool have_command_ = false;
};
