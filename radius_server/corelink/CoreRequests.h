#pragma once
// The requests the auth and acct threads make of the core, as the cache's wrappers see them:
// CoreClient sends them on 0x1004; a test records them. Header-only, so the cache holds a
// pointer to it without linking the sessions.
// Thread-safety: the implementation's; CoreClient's are called from any thread.
#include <string>

#include "radius_server/cache/records/AcctSession.h"
#include "radius_server/cache/records/AuthLogRecord.h"
#include "radius_server/cache/records/DialupDiscount.h"
#include "radius_server/cache/records/VoipDiscount.h"

class CoreRequests {
 public:
  // 0x1005: the new user's id, or -74.
  virtual int card_autoadd(const std::string& login, const std::string& password) = 0;
  // 0x1050: 0, or -1.
  virtual int store_auth_log(const AuthLogRecord& rec) = 0;
  // 0x1051: the core's handle, 0 on failure (and when the core answered 0).
  virtual int acct_start(const AcctSession& session) = 0;
  // 0x1051 with the answer told apart from a failure, 0 being a handle too: true with the
  // handle in *handle. The default has only acct_start's result, where 0 means failure.
  [[nodiscard]] virtual bool acct_session_start(const AcctSession& session, int* handle) {
    *handle = acct_start(session);
    return *handle != 0;
  }
  // 0x1052, or a 0x1051 for a session the core never acknowledged (then as acct_start). Sent:
  // the handle used, 1 when that is 0 (a session known to the core only by its charges is
  // still updated and closed there); 0 when not sent. A stop drops the session's handle
  // either way.
  virtual int acct_update(const AcctSession& session) = 0;
  virtual int acct_stop(const AcctSession& session) = 0;
  // 0x1054, 0x1055, with the session's handle (0, and kept as its handle, when it has none):
  // as acct_update's.
  virtual int dialup_discount(const DialupDiscount& d) = 0;
  virtual int voip_discount(const VoipDiscount& d) = 0;

 protected:
  ~CoreRequests() = default;
};
