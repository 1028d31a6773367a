#pragma once
// The RADIUS server's sending session with the core ("RADIUS LUMO[upload]"): after each
// login it calls 0x1004 and keeps the call open, then sleeps in steps of 30 s; the requests
// of the auth and acct threads go on that call. It owns the feed session, its sibling: a
// reconnect of either makes the other reconnect too.
// Thread-safety: as LumoPlugin; the setters before start. The destructor stops both workers.
#include <memory>

#include "lumo/LumoPlugin.h"

class CoreFeed;
class RadiusCache;

class CoreClient : public LumoPlugin {
 public:
  static constexpr int kIdleSleepMs = 30000;

  CoreClient();
  // For tests: a shorter sleep between logins, for both sessions.
  explicit CoreClient(int reconnect_sleep_ms);
  ~CoreClient() override;

  // Here and in the feed.
  void set_cache(RadiusCache* cache);
  // Null when it could not be allocated.
  CoreFeed* feed() { return feed_.get(); }

 protected:
  // The call of 0x1004; a refusal is thrown as an int.
  int start_session() override;
  int on_restart() override;
  // A restart request takes effect at the end of the current sleep.
  int wait_command() override;
  int dispatch() override { return 0; }

 private:
  RadiusCache* cache_ = nullptr;
  std::unique_ptr<CoreFeed> feed_;
};
