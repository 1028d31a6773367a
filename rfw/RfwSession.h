#pragma once
// The firewall agent's one LUMO session with the core: logs in as a system user, calls
// 0xA0 with {resync flag, name}, keeps the call open and runs the commands the core writes on
// it (lumo/streams/FirewallStream.h). Rules go to FWCntl one at a time, on the session's worker.
// Thread-safety: set_name before start; the rest as LumoPlugin. resync_ and command_ are
// atomics so that tests may read them while the worker runs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lumo/LumoPlugin.h"
#include "lumo/streams/FirewallStream.h"

class FWCntl;

class RfwSession : public LumoPlugin {
 public:
  static constexpr int32_t kFunction = fw_stream::kFunction;
  static constexpr int kErrorPauseMs = 40000;

  // resync: the core is asked to resend every rule, until the first rule arrives.
  explicit RfwSession(bool resync);
  // Shorter pauses and an attempt limit (0: none).
  static std::unique_ptr<RfwSession> make_for_test(bool resync, int reconnect_sleep_ms, int attempt_limit,
                                                   int error_pause_ms);
  // Stops the worker while this object's operations still exist.
  ~RfwSession() override;

  void set_name(const std::string& name) { name_ = name; }
  const std::string& session_name() const { return name_; }
  bool resync() const { return resync_.load(); }
  int32_t command() const { return command_.load(); }

 protected:
  int start_session() override;
  int wait_command() override;
  int dispatch() override;

 private:
  RfwSession(bool resync, int reconnect_sleep_ms, int attempt_limit, int error_pause_ms);

  // Constant after start.
  FWCntl* const executor_;
  std::string name_;
  const int error_pause_ms_;

  std::atomic<int32_t> command_{0};
  std::atomic<bool> resync_;
};
