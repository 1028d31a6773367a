#pragma once
// The core's side of the RADIUS server's two calls (module lumo_radius): 0x1003, the feed,
// pushes the cache's state and then its changes; 0x1004 takes the server's requests: the
// authorisation log, the accounting sessions (each given a handle of the core) and the
// charges of dial-up and telephony sessions.
// Thread-safety: each call runs on its session's thread; any number of calls of both kinds
// at once. The session store has a mutex of its own, taken under no other lock. A charge
// takes LockSet mask kLockCache for itself: callers hold no mask. Rows go to the row writer's
// thread (RadiusRowWriter.h), never written on a session's thread.
// Lifetime: created once and owned by the registry under kKey, which sorts before the data
// module's key, so the registry deletes it (and its writer writes what it holds) first. Its
// deinit hook makes the open calls end within a second; the core ends the sessions before
// the registry anyway.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/radius/RadiusRowWriter.h"
#include "foundation/Module.h"
#include "lumo/streams/RadiusFeed.h"
#include "lumo/streams/RadiusUpload.h"

class DBA;
class LumoConn;

class ModRadius : public Module {
 public:
  static constexpr const char* kKey = "RADIUS";
  // A feed call whose changes pile up past this many (a peer that reads nothing) ends; the
  // server then logs in again and gets the whole state.
  static constexpr size_t kMaxQueuedChanges = 100000;

  // Seeds the session store from radius_sessions: the handles go on after the highest
  // stored, the open sessions are kept. A failed read throws the data error.
  explicit ModRadius(DBA* dba, RadiusRowWriter::Limits limits = {});
  ~ModRadius() override;

  // The registry's, or null.
  static ModRadius* instance();
  // The registry's, created and inserted on the first call; null without a data module or
  // when it cannot be made (logged).
  static ModRadius* install();
  static int finalize(Module* m, OBX::ModMap* owner);

  // 0x1003: the whole state, then each change, until the peer sends something (its 0xCB) or
  // leaves, the changes overflow, or the module stops. Throws nothing.
  void serve_feed(LumoConn& conn);
  // 0x1004: each request in turn until the stream ends or the module stops. Throws nothing.
  void serve_requests(LumoConn& conn);
  // One request read from a 0x1004 stream; the reply (0x1005, 0x1051) is put on w and
  // flushed. A charge that fails is logged and the stream goes on.
  void handle_request(const radius_upload::Request& req, lumo::ItemWriter& w);

  // The commands of the initial push, the open sessions (28) last. Takes kLockCache.
  std::vector<radius_feed::Command> snapshot();
  std::vector<radius_upload::AcctSession> open_sessions();
  int32_t next_handle();
  RadiusRowWriter& rows() { return *rows_; }
  bool stopping() const { return stopping_.load(); }

 private:
  class FeedCall;

  int32_t start_session(radius_upload::AcctSession s);
  void update_session(const radius_upload::AcctSession& s);
  void charge_dialup(const radius_upload::DialupDiscount& d);
  void charge_telephony(const radius_upload::VoipDiscount& d);
  // The highest stored handle and the open sessions of radius_sessions.
  void seed_sessions();

  DBA* dba_;
  std::unique_ptr<RadiusRowWriter> rows_;
  std::atomic<bool> stopping_{false};
  std::mutex sessions_mu_;
  int32_t next_handle_ = 1;                                  // guarded by sessions_mu_
  std::map<int32_t, radius_upload::AcctSession> open_;       // by handle; guarded by sessions_mu_
};
