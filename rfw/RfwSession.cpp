/*
 * Runs the agent's side of one call to the core. start_session opens the call and sends the resync
 * flag and the name, wait_command blocks until a command code arrives and keeps it in command_,
 * and dispatch acts on that code, reading the command's arguments from the same connection. The
 * steps report errors by throwing an int, so a plain return is 0.
 */
#include "rfw/RfwSession.h"

#include <string.h>

#include <cerrno>

#include "foundation/Logger.h"
#include "lumo/LumoClient.h"
#include "lumo/LumoConn.h"
#include "lumo/streams/FirewallStream.h"
#include "rfw/FWCntl.h"

namespace {

// Overwrites the characters before clear(), which by itself only sets the length to 0 and would
// leave the text in the buffer. explicit_bzero is not optimised away as a memset could be.
void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

RfwSession::RfwSession(bool resync)
    : LumoPlugin("RFW LUMO[plugin]"), executor_(FWCntl::instance()), error_pause_ms_(kErrorPauseMs), resync_(resync) {}

RfwSession::RfwSession(bool resync, int reconnect_sleep_ms, int attempt_limit, int error_pause_ms)
    : LumoPlugin("RFW LUMO[plugin]", reconnect_sleep_ms, attempt_limit),
      executor_(FWCntl::instance()),
      error_pause_ms_(error_pause_ms),
      resync_(resync) {}

std::unique_ptr<RfwSession> RfwSession::make_for_test(bool resync, int reconnect_sleep_ms, int attempt_limit,
                                                      int error_pause_ms) {
  return std::unique_ptr<RfwSession>(new RfwSession(resync, reconnect_sleep_ms, attempt_limit, error_pause_ms));
}

RfwSession::~RfwSession() { stop(false); }

int RfwSession::start_session() {
  if (int rc = client().call(kFunction)) throw int{rc};
  log_message(this, 7, "Sending name: %s", name_.c_str());
  LumoConn& c = conn();
  // Still only buffered: the request leaves with the flush below, whose error code is thrown like
  // the others.
  fw_stream::write_call(c, {resync_ ? 1 : 0, name_});
  if (int rc = c.flush()) throw int{rc};
  return 0;
}

int RfwSession::wait_command() {
  LumoConn& c = conn();
  // Waits of 1 s, so that a stop is seen even while the core keeps the socket quiet.
  while (!c.in_packet().items_left()) {
    const int w = c.wait_readable(1000);
    if (w != ETIMEDOUT) break;  // readable, or an error that get_int reports
    if (stop_requested()) throw int{ECANCELED};
  }
  // Reads only the code; the arguments of an exec or error command stay on the connection for
  // dispatch.
  command_ = fw_stream::read_command(c);
  return 0;
}

int RfwSession::dispatch() {
  const int32_t code = command_;
  switch (code) {
    case fw_stream::kPing: {
      log_message(this, 7, "Got ping from core. Sending reply...");
      LumoConn& c = conn();
      fw_stream::write_ping_reply(c);
      if (int rc = c.flush()) throw int{rc};
      break;
    }
    case fw_stream::kExec: {
      log_message(this, 7, "Got 'exec' command...");
      // All three first: a command cut off on the way is not run.
      fw_stream::Exec exec = fw_stream::read_exec(conn());
      executor_->execute(exec.rule, exec.login, exec.password);
      wipe(exec.password);
      // One rule has now arrived, so a later start_session sends 0 and does not ask for all the
      // rules again.
      resync_ = false;
      break;
    }
    case fw_stream::kStop:
      log_message(this, 6, "Got 'stop' command...");
      // Marks the session failed before the throw ends this step; 0 says that no error caused it.
      set_failed();
      throw int{0};
    case fw_stream::kFlush:
      log_message(this, 7, "Got 'flush' command...");
      executor_->flush();
      break;
    case fw_stream::kError: {
      const std::string message = fw_stream::read_error(conn());
      log_message(this, 3, "Error occured: %s", message.c_str());
      // The core refused us; logging in again at once would only be refused again.
      sleep_unless_stopped(error_pause_ms_);
      throw int{EINVAL};
    }
    default:
      log_message(this, 3, "Unknown command code: %d", code);
      break;
  }
  return 0;
}
