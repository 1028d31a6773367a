#include "radius_server/RadiusMain.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/OBXConfig.h"
#include "foundation/ServiceWrapper.h"
#include "lumo/LumoSsl.h"
#include "platform/Signals.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/acct/AccountingHandler.h"
#include "radius_server/auth/AccessHandler.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/corelink/CoreClient.h"
#include "radius_server/corelink/CoreFeed.h"
#include "radius_server/cost/CostCalculator.h"

namespace {

const char kConfigSource[] = "RADIUS Config";
const char kMainSource[] = "OBX5 RADIUS";

// How often the main thread looks for a stop or for both endpoint threads having ended.
constexpr auto kIdleStep = std::chrono::milliseconds(100);

// --- reading the keys ---------------------------------------------------------------------

bool is_yes(const std::string& v) { return v == "enable" || v == "yes" || v == "on"; }

// As atoi reads it (leading blanks, a sign, the leading digits; none: 0), without atoi's
// undefined overflow.
int decimal(const std::string& v) {
  const long n = strtol(v.c_str(), nullptr, 10);
  return n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// A port in 1..65535, else 0 (atoi("") would bind port 0).
int port_number(const std::string& v) {
  const long n = strtol(v.c_str(), nullptr, 10);
  return n >= 1 && n <= 65535 ? static_cast<int>(n) : 0;
}

// Spare capacity too: it may hold an older, longer value.
void wipe(std::string& s) {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

using Reader = void (*)(const OBXConfig& cfg, const char* key, RadiusConfig& c);

template <std::string RadiusConfig::*Field>
void text(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  c.*Field = cfg.get(key);
}

// The value moves through one local copy, wiped here.
void secret(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  std::string v = cfg.get(key);
  wipe(c.password);
  c.password.assign(v);
  wipe(v);
}

template <std::string RadiusConfig::*Field>
void bind_host(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  const std::string v = cfg.get(key);
  c.*Field = v.empty() ? "0.0.0.0" : v;
}

template <int RadiusConfig::*Field>
void udp_port(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  if (const int p = port_number(cfg.get(key))) c.*Field = p;
}

template <int RadiusSettings::*Field>
void seconds(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  const std::string v = cfg.get(key);
  if (!v.empty()) c.settings.*Field = decimal(v);
}

template <uint32_t RadiusConfig::*Word, uint32_t Bit>
void yes_bit(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  if (is_yes(cfg.get(key))) c.*Word |= Bit;
}

// Any value at all, even "no", switches it on.
template <int RadiusConfig::*Field>
void any_value(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  if (!cfg.get(key).empty()) c.*Field = 1;
}

template <int Kind>
void port_types(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  const std::vector<std::string> values = cfg.get_all(key);
  for (const std::string& v : values) c.settings.port_types.emplace(Kind, decimal(v));
  if (!values.empty()) c.auth_flags |= kAuthFlagPortType;
}

void log_level(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  const std::string v = cfg.get(key);
  if (!v.empty()) c.log_level = config_log_level(v);
}

void core_port(const OBXConfig& cfg, const char* key, RadiusConfig& c) { c.core_port = port_number(cfg.get(key)); }

// The whole number starts the flags word; the yes words' bits are OR-ed in.
void auth_vap(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  c.auth_flags |= static_cast<uint32_t>(decimal(cfg.get(key)));
}

void card_autoadd(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  c.settings.card_autoadd = is_yes(cfg.get(key));
}

void ssl_type(const OBXConfig& cfg, const char* key, RadiusConfig& c) {
  const std::string v = cfg.get(key);
  if (v == "tls1")
    c.ssl = RadiusConfig::Ssl::kTls1;
  else if (v == "ssl3")
    c.ssl = RadiusConfig::Ssl::kSsl3;
  else if (v == "none")
    c.ssl = RadiusConfig::Ssl::kNone;
}

struct Row {
  const char* key;
  Reader read;
};

// radius5.cfg, in the order the keys are read.
const Row kRows[] = {
    {"log_level", log_level},
    {"log_file_critical", text<&RadiusConfig::log_file_critical>},
    {"log_file_main", text<&RadiusConfig::log_file_main>},
    {"log_file_debug", text<&RadiusConfig::log_file_debug>},
    {"core_host", text<&RadiusConfig::core_host>},
    {"core_port", core_port},
    {"radius_login", text<&RadiusConfig::login>},
    {"radius_password", secret},
    {"radius_acct_port", udp_port<&RadiusConfig::acct_port>},
    {"radius_auth_port", udp_port<&RadiusConfig::auth_port>},
    {"radius_acct_host", bind_host<&RadiusConfig::acct_host>},
    {"radius_auth_host", bind_host<&RadiusConfig::auth_host>},
    {"radius_auth_mppe", yes_bit<&RadiusConfig::auth_flags, kAuthFlagMppe>},
    {"radius_auth_vap", auth_vap},
    {"radius_auth_null", yes_bit<&RadiusConfig::auth_flags, kAuthFlagNull>},
    {"radius_auth_h323_remote_address", yes_bit<&RadiusConfig::auth_flags, kAuthFlagH323RemoteAddress>},
    {"radius_acct_rewrite_login_originate", yes_bit<&RadiusConfig::acct_flags, kAcctRewriteOriginate>},
    {"radius_acct_rewrite_login_answer", yes_bit<&RadiusConfig::acct_flags, kAcctRewriteAnswer>},
    {"radius_ippool_timeout", seconds<&RadiusSettings::ippool_timeout>},
    {"radius_ippool_acct_timeout", seconds<&RadiusSettings::ippool_acct_timeout>},
    {"radius_card_autoadd", card_autoadd},
    {"radius_ssl_type", ssl_type},
    {"radius_ssl_ca_file", text<&RadiusConfig::ssl_ca_file>},
    {"radius_default_session_timeout", seconds<&RadiusSettings::default_session_timeout>},
    {"send_xpgk_ep_number", any_value<&RadiusConfig::send_xpgk_ep_number>},
    {"send_h323_ivr_in", any_value<&RadiusConfig::send_h323_ivr_in>},
    {"radius_nas_port_vpn", port_types<0>},
    {"radius_nas_port_dialup", port_types<1>},
    {"radius_nas_port_tel", port_types<2>},
    {"h323_origin_reject", text<&RadiusConfig::h323_origin_reject>},
};

// --- the run ------------------------------------------------------------------------------

// What the stop signal reaches: the endpoints once they exist. g_run_mu orders the handler
// against the main thread's teardown.
std::mutex g_run_mu;
std::atomic<bool> g_stop{false};
RadiusServer* g_servers[2] = {nullptr, nullptr};  // guarded by g_run_mu

// Kept to the end of the process: the sessions' workers may log through it to the last.
OBXConfig* g_config = nullptr;

void on_stop_signal(int) {
  const std::lock_guard lock(g_run_mu);
  g_stop = true;
  for (RadiusServer* s : g_servers)
    if (s) s->request_stop();
}

void publish_servers(RadiusServer* auth, RadiusServer* acct) {
  const std::lock_guard lock(g_run_mu);
  g_servers[0] = auth;
  g_servers[1] = acct;
  if (g_stop)
    for (RadiusServer* s : g_servers)
      if (s) s->request_stop();
}

// For the process tests: a sleep of the sessions shortened by the variable, in ms; full when
// it is unset or out of 0..full.
int test_sleep_ms(const char* variable, int full) {
  const char* v = getenv(variable);
  if (!v || !*v) return full;
  const long ms = strtol(v, nullptr, 10);
  return ms >= 0 && ms <= full ? static_cast<int>(ms) : full;
}

void print_version(const char* argv0) {
  fprintf(stderr, "%s:\t version %s for %s\n", argv0, kRadiusVersion, kRadiusPlatform);
  fflush(stderr);
}

// The auth or acct thread, started; false (logged) when it could not be created.
bool start_thread(RadiusServer& server) {
  if (int err = server.start()) {
    log_message(&server, 3, "Unable to create the thread: %s", strerror(err));
    return false;
  }
  return true;
}

}  // namespace

RadiusConfig read_radius_settings(const OBXConfig& cfg) {
  RadiusConfig c;
  for (const Row& row : kRows) row.read(cfg, row.key, c);
  return c;
}

void configure_servers(const RadiusConfig& c, RadiusServer* auth, RadiusServer* acct) {
  auth->flags = c.auth_flags;
  auth->send_xpgk_ep_number = c.send_xpgk_ep_number;
  auth->send_h323_ivr_in = c.send_h323_ivr_in;
  // A host that is no dotted IPv4 address leaves the endpoint as it was.
  (void)auth->socket().set_address(c.auth_host, c.auth_port);
  (void)acct->socket().set_address(c.acct_host, c.acct_port);
  acct->flags = c.acct_flags;
}

int RadiusMain(int argc, char** argv) {
  // The options first: -V reads nothing, and -c works without a BasePath.
  std::string config_path;
  for (int c; (c = OBX::getopt(argc, argv, "c:V")) != -1;) {
    switch (c) {
      case 'c': config_path = OBX::optarg; break;
      case 'V': print_version(argv[0]); return 0;
      default: return 0;  // the parser has named the bad option
    }
  }

  const std::string base = get_base_path();
  if (!base.empty() && chdir(base.c_str()) != 0) {
    fprintf(stderr, "Unable to chdir to working directory: %s\n", base.c_str());
    fflush(stderr);
  }
  if (config_path.empty() && !base.empty()) config_path = base + "/radius5.cfg";
  if (config_path.empty()) {
    fputs("Error getting config filename from registry\n", stderr);
    fflush(stderr);
    return -1;
  }

  RadiusCache cache;
  RadiusSettings settings;
  cache.set_settings(&settings);
  // Built here, not by the cache: the calculator uses the cache, the cache only points at it.
  CostCalculator calculator(&cache);
  cache.set_cost_calculator(&calculator);

  Logger* logger = Logger::instance();
  auto* cfg = g_config = new OBXConfig("");
  cfg->set_pid_path("/var/run/obx5_radius.pid");
  // A missing file is logged by the load; the defaults apply.
  (void)cfg->load(config_path);
  RadiusConfig rc = read_radius_settings(*cfg);
  if (rc.log_level >= 0) logger->set_level(rc.log_level);
  if (!rc.log_file_critical.empty()) logger->open_stream(2, rc.log_file_critical, true);
  if (!rc.log_file_main.empty()) logger->open_stream(6, rc.log_file_main, true);
  if (!rc.log_file_debug.empty()) logger->open_stream(7, rc.log_file_debug, true);

  RadiusServer auth(RadiusServer::Role::kAuth, &cache, &std::cout);
  RadiusServer acct(RadiusServer::Role::kAcct, &cache, &std::cout);
  CoreClient::Timing timing;
  timing.reconnect_sleep_ms = test_sleep_ms("OBX5_RADIUS_RECONNECT_MS_FOR_TEST", timing.reconnect_sleep_ms);
  // The request session's idle sleep, after which it follows a restart of the feed.
  timing.idle_sleep_ms = test_sleep_ms("OBX5_RADIUS_IDLE_MS_FOR_TEST", timing.idle_sleep_ms);
  CoreClient client(timing);
  CoreFeed* feed = client.feed();
  if (!feed) {
    log_message_src(2, kMainSource, "Unable to allocate the feed session");
    wipe(rc.password);
    return -1;
  }
  client.set_cache(&cache);
  cache.set_core_client(&client);
  // Code 28: the pushed session gets a new local number, to which the feed binds the core's handle.
  feed->set_restore_session([&cache](const AcctSession& s) {
    int local = 0;
    return restore_session(cache, s, &local) == 0 ? local : 0;
  });

  if (rc.core_address_set()) {
    (void)client.set_core_address(rc.core_host, rc.core_port);
    (void)feed->set_core_address(rc.core_host, rc.core_port);
  }
  for (const auto& [key, value] : {std::pair{"radius_login", &rc.login}, std::pair{"radius_password", &rc.password}})
    if (value->empty()) {
      log_message_src(3, kConfigSource, "%s is empty: the sessions to obx5_core cannot log in", key);
      return -1;
    }
  switch (rc.ssl) {
    case RadiusConfig::Ssl::kTls1:
      client.set_ssl_tls1();
      feed->set_ssl_tls1();
      break;
    case RadiusConfig::Ssl::kSsl3:
      client.set_ssl_ssl3();
      feed->set_ssl_ssl3();
      break;
    case RadiusConfig::Ssl::kNone:
      log_message_src(5, kConfigSource, "SSL is disabled. All data is transmitted to/from obx5_core unencrypted!");
      client.set_ssl_none();
      feed->set_ssl_none();
      break;
    case RadiusConfig::Ssl::kDefault: break;
  }
  // The core's certificate is checked against this CA (the system's store when empty): a peer
  // that cannot prove it is the core must not get the sessions' login.
  if (rc.ssl != RadiusConfig::Ssl::kNone && lumo_ssl_init_client(rc.ssl_ca_file) != 0) {
    log_message_src(2, kConfigSource, "Unable to load the CA certificates of radius_ssl_ca_file <%s>",
                    rc.ssl_ca_file.c_str());
    wipe(rc.password);
    return -1;
  }
  (void)client.set_login(rc.login, rc.password);
  (void)feed->set_login(rc.login, rc.password);
  wipe(rc.password);

  configure_servers(rc, &auth, &acct);
  auth.handler = [&auth](const RadiusPacket& request, RadiusPacket* reply, const std::string& nas_name,
                         const sockaddr_in& sender) {
    return handle_access_request(&auth, request, reply, nas_name, sender);
  };
  acct.handler = [&acct](const RadiusPacket& request, RadiusPacket* reply, const std::string& nas,
                         const sockaddr_in& sender) {
    return handle_accounting_request(&acct, request, reply, nas, sender);
  };
  settings = rc.settings;
  cache.set_h323_origin_reject(rc.h323_origin_reject);

  // EBUSY: a service, whose wrapper ends the process on the stop signals itself.
  if (int err = platform::watch_signals_once({SIGINT, SIGTERM}, on_stop_signal); err != 0 && err != EBUSY)
    log_message_src(3, kMainSource, "Could not set the stop signal handler: errcode = %d", err);

  if (client.start() != 0) log_message_src(3, kMainSource, "The upload session did not start");
  if (feed->start() != 0) log_message_src(3, kMainSource, "The feed session did not start");
  const bool auth_started = start_thread(auth);
  const bool acct_started = start_thread(acct);
  publish_servers(&auth, &acct);
  service_set_running();

  // Until a stop, or until neither endpoint is served any more.
  while (!g_stop && !((!auth_started || auth.ended()) && (!acct_started || acct.ended())))
    std::this_thread::sleep_for(kIdleStep);
  publish_servers(nullptr, nullptr);
  if (acct_started) (void)acct.join();
  if (auth_started) (void)auth.join();
  const bool served = auth.opened() || acct.opened();
  if (!served) log_message_src(2, kMainSource, "Neither the auth nor the acct endpoint could be opened");
  // The sessions end with the client, before the cache they point at.
  cache.set_core_client(nullptr);
  return served ? 0 : -1;
}
