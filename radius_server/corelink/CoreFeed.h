#pragma once
// The RADIUS server's receiving session with the core ("RADIUS LUMO[plugin]"): after each
// login it calls 0x1003 and keeps the call open; the core writes commands on it and each is
// applied to the cache. A command is read whole before any cache lock is taken, so one cut
// off (or otherwise broken) applies nothing: the session reconnects, and its sibling with it.
// Nothing is written back.
// Thread-safety: as LumoPlugin; set_cache and set_restore_session before start. Owned by its
// CoreClient, whose destructor stops it.
#include <atomic>
#include <cstdint>
#include <functional>

#include "lumo/LumoPlugin.h"
#include "radius_server/cache/records/AcctSession.h"

class CoreClient;
class RadiusCache;

class CoreFeed : public LumoPlugin {
 public:
  // Re-creates an open session that the core pushed (code 28): its local number, to which the
  // core's handle is bound, or 0 when it was not re-created.
  using RestoreSession = std::function<int(const AcctSession&)>;

  // reconnect_sleep_ms: the base's sleep between logins (the tests shorten it).
  CoreFeed(CoreClient* sibling, int reconnect_sleep_ms);
  ~CoreFeed() override;

  void set_cache(RadiusCache* cache) { cache_ = cache; }
  // The sibling's reconnect: this one follows, without asking the sibling back (the two would
  // take turns for ever).
  void restart_for_sibling();
  void set_restore_session(RestoreSession hook) { restore_session_ = std::move(hook); }

 protected:
  // The call of 0x1003; a refusal is thrown as an int.
  int start_session() override;
  // The sibling reconnects too, so both calls belong to one login at the core.
  int on_restart() override;
  // The next command code, in waits of 1 s so that a restart request is seen on a quiet call.
  int wait_command() override;
  // Reads the command's items, then applies it and writes its line; a broken read throws.
  int dispatch() override;

 private:
  CoreClient* sibling_;
  RadiusCache* cache_ = nullptr;
  RestoreSession restore_session_;
  std::atomic<bool> sibling_asked_{false};
  int32_t command_ = 0;
  bool have_command_ = false;
};
