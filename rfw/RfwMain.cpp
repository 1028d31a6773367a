#include "rfw/RfwMain.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/OBXConfig.h"
#include "foundation/ServiceWrapper.h"
#include "lumo/LumoSsl.h"
#include "platform/Signals.h"
#include "rfw/FWCntl.h"
#include "rfw/RfwSession.h"

namespace {

// The session once it exists; read by the stop from another thread.
std::atomic<RfwSession*> g_session{nullptr};
// Kept to the end of the process with the session, whose worker may still log.
OBXConfig* g_config = nullptr;

// How often the idle loop looks at the session's failed flag.
constexpr auto kIdleStep = std::chrono::milliseconds(200);

bool is_on(const std::string& v) { return v == "yes" || v == "enable" || v == "true"; }

// For the tests of the -1 command: the pause after the core's error, in ms.
int error_pause_ms() {
  const char* v = getenv("OBX5_RFW_ERROR_PAUSE_MS_FOR_TEST");
  if (!v || !*v) return RfwSession::kErrorPauseMs;
  const long ms = strtol(v, nullptr, 10);
  return ms >= 0 && ms <= RfwSession::kErrorPauseMs ? static_cast<int>(ms) : RfwSession::kErrorPauseMs;
}

void on_stop_signal(int) {
  rfw_shutdown();
  platform::exit_now(0);
}

}  // namespace

int parse_core_port(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || errno != 0 || v < 1 || v > 65535) return kRfwDefaultCorePort;
  return static_cast<int>(v);
}

RfwSettings read_rfw_settings(const OBXConfig& cfg) {
  RfwSettings s;
  const std::string ssl = cfg.get("rfw_ssl_type");
  if (ssl == "ssl3")
    s.ssl = RfwSettings::Ssl::kSsl3;
  else if (ssl == "none")
    s.ssl = RfwSettings::Ssl::kNone;
  s.ssl_ca_file = cfg.get("rfw_ssl_ca_file");
  s.name = cfg.get("rfw_name");
  s.core_host = cfg.get("core_host");
  s.core_port = parse_core_port(cfg.get("core_port"));
  s.login = cfg.get("rfw_login");
  s.password = cfg.get("rfw_password");
  s.dont_fork = is_on(cfg.get("dont_fork"));
  s.remote = cfg.get("firewall_type") == "cisco";
  if (s.remote) {
    s.router = cfg.get("cisco_ip");
  } else {
    s.flush_cmd = cfg.get("firewall_flush_cmd");
    s.firewall_path = cfg.get("firewall_path");
    s.sudo_path = cfg.get("sudo_path");
  }
  return s;
}

void print_rfw_usage() {
  printf("Verno OBX billing system rfw module. Compile date: %s %s Version: %s\n", __DATE__, __TIME__, kRfwVersion);
  printf("usage: %s \n", "obx5_rfw");
  fputs("\t[-c config_path]\t\tPath to config file. Default is /verno/obx5/rfw5.cfg\n"
        "\t[-f]\t\tResync rules on every startup\n"
        "\t[-v]\t\tVersion info\n",
        stdout);
  fflush(stdout);
}

int RfwMain(int argc, char** argv) {
  // The options first, so that -v reads nothing and -c works without a BasePath.
  bool resync = false;
  bool have_path = false;
  std::string config_path;
  for (int c; (c = OBX::getopt(argc, argv, "fvc:d")) != -1;) {
    switch (c) {
      case 'c':
        config_path = OBX::optarg;
        have_path = true;
        break;
      case 'f': resync = true; break;
      case 'd': break;
      default:  // 'v' and every error
        print_rfw_usage();
        return 0;
    }
  }

  const std::string base = get_base_path();
  if (base.empty() || chdir(base.c_str()) != 0) {
    printf("Unable to chdir to working directory: %s\n", base.c_str());
    fflush(stdout);
  }
  if (!have_path && !base.empty()) config_path = base + "/rfw5.cfg";
  if (config_path.empty()) {
    fputs("Error getting config filename from registry\n", stdout);
    fflush(stdout);
    return -1;
  }

  auto* cfg = g_config = new OBXConfig("");
  cfg->set_pid_path("/var/run/obx5_rfw.pid");
  FWCntl* fw = FWCntl::instance();
  const int pause = error_pause_ms();
  RfwSession* session =
      pause == RfwSession::kErrorPauseMs
          ? new RfwSession(resync)
          : RfwSession::make_for_test(resync, LumoPlugin::kReconnectSleepSeconds * 1000, 0, pause).release();
  g_session = session;

  Logger* logger = Logger::instance();
  logger->set_level(3);
  log_message_src(5, "OBX5 RFW", "Version %s starting", kRfwVersion);

  // A missing file is logged by the load; the defaults apply.
  cfg->load(config_path);
  const std::string level = cfg->get("log_level");
  if (!level.empty()) logger->set_level(config_log_level(level));
  const std::string critical = cfg->get("log_file_critical");
  if (!critical.empty()) logger->open_stream(2, critical, true);
  const std::string main_log = cfg->get("log_file_main");
  if (!main_log.empty()) logger->open_stream(6, main_log, true);
  const std::string debug = cfg->get("log_file_debug");
  if (!debug.empty()) logger->open_stream(7, debug, true);

  RfwSettings s = read_rfw_settings(*cfg);
  [[maybe_unused]] int rc = session->set_core_address(s.core_host, s.core_port);
  session->set_login(s.login, s.password);
  explicit_bzero(s.password.data(), s.password.size());
  switch (s.ssl) {
    case RfwSettings::Ssl::kTls1: session->set_ssl_tls1(); break;
    case RfwSettings::Ssl::kSsl3: session->set_ssl_ssl3(); break;
    case RfwSettings::Ssl::kNone:
      log_message_src(5, "RFW Config", "SSL is disabled. All data is transmitted to/from obx5_core unencrypted!");
      session->set_ssl_none();
      break;
  }
  // The core's certificate is checked against this CA (the system's store when empty): a
  // peer that cannot prove it is the core must not hand us commands to run.
  if (s.ssl != RfwSettings::Ssl::kNone && lumo_ssl_init_client(s.ssl_ca_file) != 0) {
    log_message_src(2, "RFW Config", "Unable to load the CA certificates of rfw_ssl_ca_file <%s>", s.ssl_ca_file.c_str());
    fw->shutdown();
    return -1;
  }
  session->set_name(s.name);
  fw->configure(s.flush_cmd, s.firewall_path, s.sudo_path, s.router, s.remote, s.dont_fork);

  // EBUSY: a service, whose wrapper routes the stop signals to rfw_shutdown already.
  if (int err = platform::watch_signals_once({SIGINT, SIGTERM}, on_stop_signal); err != 0 && err != EBUSY)
    log_message_src(3, "OBX5 RFW", "Could not set the stop signal handler: errcode = %d", err);

  if (session->start() != 0) log_message_src(3, "OBX5 RFW", "The session did not start; waiting for it all the same");
  service_set_running();

  while (!session->failed()) std::this_thread::sleep_for(kIdleStep);
  session->join_ended();
  fw->shutdown();
  return 0;
}

void rfw_shutdown() {
  if (RfwSession* session = g_session.load()) session->stop(false);
  FWCntl::instance()->shutdown();
}
