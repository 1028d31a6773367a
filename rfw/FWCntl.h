#pragma once
// Runs the firewall rules the core sends to the agent: a local command on this host, or the
// rule on a router through rsh. Neither is waited for (success is a started process); the
// children are reaped and the rsh output drained by a ChildReaper. No shell is ever used.
// Thread-safety: configure once before the session starts; execute from the session's worker
// only (one rule at a time); pending_children and shutdown from any thread. One process-wide
// instance, created on first use and never destroyed.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NameHolder.h"
#include "rfw/ChildReaper.h"

class FWCntl : public NameHolder {
 public:
  // The classic rsh command line had a buffer of 1024 bytes; a longer line is refused.
  static constexpr size_t kMaxCommandLine = 1023;

  static FWCntl* instance();

  // flush_cmd, firewall_path, sudo_path and dont_fork are kept for the configuration only.
  void configure(const std::string& flush_cmd, const std::string& firewall_path, const std::string& sudo_path,
                 const std::string& router, bool remote, bool dont_fork);

  // Remote mode: send_rsh; local mode: run_local. 0 (failures are logged).
  int execute(const std::string& rule, const std::string& login, const std::string& password);
  int run_local(const std::string& rule);
  // The password is not used (rsh authenticates by login), nor kept or logged.
  int send_rsh(const std::string& rule, const std::string& login, const std::string& password);
  int flush() { return 0; }

  // Children started and not yet reaped (or their output pipe not yet closed).
  size_t pending_children() const { return reaper_.pending(); }
  // Stops the reaper's thread; the program's end.
  void shutdown() { reaper_.stop(); }

  const std::string& flush_cmd() const { return flush_cmd_; }
  const std::string& firewall_path() const { return firewall_path_; }
  const std::string& sudo_path() const { return sudo_path_; }
  const std::string& router() const { return router_; }
  bool remote() const { return remote_; }
  bool dont_fork() const { return dont_fork_; }

 private:
  FWCntl();

  // Constant after configure.
  std::string flush_cmd_;
  std::string firewall_path_;
  std::string sudo_path_;
  std::string router_;
  bool remote_ = false;
  bool dont_fork_ = false;

  ChildReaper reaper_;
};

// A local rule as an argument vector: words split on blanks and tabs; double quotes group
// blanks into a word and are removed ("a b"c is one word, a bc).
std::vector<std::string> split_rule(std::string_view rule);
// {rsh, router, -l, login, -n, rule}, without -l login when the login is empty.
std::vector<std::string> rsh_argv(const std::string& router, const std::string& login, const std::string& rule);
// The length of the classic command line "rsh R -l L -n RULE" ("rsh R -n RULE" without a login).
size_t rsh_command_length(const std::string& router, const std::string& login, const std::string& rule);
