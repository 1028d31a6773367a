#pragma once
// The firewall agent's main: the command line, rfw5.cfg, the session to the core and the
// idle loop that lasts until the session fails for good (the core's stop command).
// Thread-safety: RfwMain runs once on the process's first thread; rfw_shutdown from the
// signal watcher or the service stop.
#include <string>

class OBXConfig;

constexpr const char* kRfwVersion = "5.1.10-016-win32";
constexpr int kRfwDefaultCorePort = 11758;

// 0 after the session has failed; -1 when the agent cannot start.
int RfwMain(int argc, char** argv);
// Stops the session (joining its worker) and the reaper; nothing before the session exists.
void rfw_shutdown();
void print_rfw_usage();

// rfw5.cfg's keys as the agent reads them.
struct RfwSettings {
  enum class Ssl { kTls1, kSsl3, kNone };
  Ssl ssl = Ssl::kTls1;
  std::string ssl_ca_file;
  std::string name;
  std::string core_host;
  int core_port = kRfwDefaultCorePort;
  std::string login;
  std::string password;
  bool dont_fork = false;
  bool remote = false;
  std::string router;
  std::string flush_cmd;
  std::string firewall_path;
  std::string sudo_path;
};

// The keys in the order the agent reads them; the mode picks the router or the local keys.
RfwSettings read_rfw_settings(const OBXConfig& cfg);
// A decimal in 1..65535, else 11758.
int parse_core_port(const std::string& text);
