#pragma once
// The RADIUS server's main: the command line, radius5.cfg, the two sessions to the core, the
// auth and acct endpoints with their threads, and the teardown once both threads have ended
// or a stop signal came.
// Thread-safety: RadiusMain runs once on the process's first thread; the stop signal's
// handler runs on the signal watcher.
#include <cstdint>
#include <string>

#include "radius_server/RadiusSettings.h"

class OBXConfig;
class RadiusServer;

constexpr const char* kRadiusVersion = "5.1.10";
constexpr const char* kRadiusPlatform = "win32";
// radius_threads above it is taken as this many.
constexpr int kMaxRadiusThreads = 64;

// 0 after an orderly end; -1 when the server cannot start or neither endpoint opened.
int RadiusMain(int argc, char** argv);

// radius5.cfg's keys as the server reads them.
struct RadiusConfig {
  enum class Ssl { kDefault, kTls1, kSsl3, kNone };

  int log_level = -1;  // -1: the logger's own
  std::string log_file_critical, log_file_main, log_file_debug;
  std::string core_host;
  int core_port = 0;  // applied only when 1..65535 and core_host is set
  std::string login;
  std::string password;  // the caller wipes it after use
  Ssl ssl = Ssl::kDefault;
  std::string ssl_ca_file;
  std::string auth_host = "0.0.0.0";
  int auth_port = 1812;
  std::string acct_host = "0.0.0.0";
  int acct_port = 1813;
  uint32_t auth_flags = 0;
  uint32_t acct_flags = 0;
  int send_xpgk_ep_number = 0;
  int send_h323_ivr_in = 0;
  int threads = 1;  // per endpoint, 1..kMaxRadiusThreads
  std::string h323_origin_reject;
  RadiusSettings settings;

  bool core_address_set() const { return !core_host.empty() && core_port != 0; }
};

// Every key of the one table, in its order.
RadiusConfig read_radius_settings(const OBXConfig& cfg);
// The endpoints' addresses and fields: a host that is not a dotted IPv4 address keeps that
// endpoint on 0.0.0.0 and its default port.
void configure_servers(const RadiusConfig& c, RadiusServer* auth, RadiusServer* acct);
