#include "core/engine/CoreMain.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "core/engine/CoreAssembly.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "foundation/ServiceWrapper.h"
#include "platform/Signals.h"

namespace {

// How far start-up got, for a stop that arrives meanwhile: the stop waits for it rather than
// pull modules from under the cache fill or the assembly. An atomic, not a mutex and a
// condition: a stop may still wait on it when a failed start-up ends the process.
enum StartUp : int { kStarting, kRunning, kFailed };
std::atomic<int> g_start_up{kStarting};

void end_start_up(StartUp state) {
  g_start_up.store(state);
  g_start_up.notify_all();
}

// Every return from CoreMain before the idle loop is a failed start-up.
struct StartUpFailsUnlessDone {
  ~StartUpFailsUnlessDone() {
    if (g_start_up.load() == kStarting) end_start_up(kFailed);
  }
};

// The signals that stop the core in order: in debug mode every console event, else the
// break and the termination request (a hang-up under nohup stays ignored).
void install_stop_handler(bool debug) {
  const int err = debug ? platform::watch_signals_once({SIGINT, SIGTERM, SIGHUP, SIGQUIT}, console_ctrl_handler)
                        : platform::watch_signals_once({SIGINT, SIGTERM}, console_ctrl_handler);
  // EBUSY: a service, whose wrapper routes the stop signals to its stop already.
  if (err != 0 && err != EBUSY) {
    fputs("Could not set CTRL handler\n", stderr);
    fflush(stderr);
  }
}

void open_log_streams(Logger* logger, OBXConfig* cfg) {
  const std::string debug = cfg->get("log_file_debug");
  const std::string main = cfg->get("log_file_main");
  const std::string critical = cfg->get("log_file_critical");
  // A stream that shares the previous one's file stays disabled, so no line is written twice.
  logger->open_stream(7, debug, true);
  logger->open_stream(6, main, main != debug);
  logger->open_stream(2, critical, critical != main);
}

}  // namespace

int CoreMain(int argc, char** argv) {
  const StartUpFailsUnlessDone start_up_guard;
  OBX::ModMap* registry = OBX::ModMap::instance();
  NameHolder core_log("OBX5 Core");

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  const std::string base = get_base_path();
  if (!base.empty() && chdir(base.c_str()) != 0)
    log_message(&core_log, 3, "Unable to chdir to working directory: %s", base.c_str());

  std::string config_path;
  bool debug = false;
  for (int c; (c = OBX::getopt(argc, argv, "vdSc:p:")) != -1;) {
    switch (c) {
      case 'c': config_path = OBX::optarg; break;
      case 'd': debug = true; break;
      case 'S':
      case 'p': break;
      default:  // 'v' and every error
        print_usage();
        platform::exit_now(0);
    }
  }
  if (config_path.empty()) config_path = default_config_path();
  if (config_path.empty()) {
    fputs("Unable to determine the config filename\n", stdout);
    fflush(stdout);
    return -1;
  }

  Logger* logger = Logger::instance();
  auto* cfg = new OBXConfig(config_path);
  if (cfg->load_failed()) {
    delete cfg;
    OBX::ModMap::destroy();
    Logger::destroy();
    return -1;
  }
  cfg->set_pid_path(cfg->get("core_pid_file"));

  try {
    registry->set_config(cfg);
    registry->set_logger(logger);

    const std::string level = cfg->get("log_level");
    if (!level.empty()) logger->set_level(config_log_level(level));
    if (debug)
      logger->set_level(10);
    else
      open_log_streams(logger, cfg);

    // From here a stop signal waits for the modules and then stops them in order, in the
    // foreground with or without -d as in a service.
    install_stop_handler(debug);
    assemble_core_modules(registry, cfg);
  } catch (const OBX::ModMap::initException&) {
    log_message(&core_log, 2, "ModMap fatal init exception. Aborting");
    return -1;
  }

  end_start_up(kRunning);
  if (!debug) service_set_running();

  // Everything runs on the modules' threads; a stop ends the process from its own thread.
  for (;;) pause();
}

void core_shutdown() {
  for (int s; (s = g_start_up.load()) != kRunning;) {
    // The failed start-up ends the process with its own status; nothing here may touch the
    // modules it leaves behind.
    if (s == kFailed)
      for (;;) pause();
    g_start_up.wait(kStarting);
  }

  // A second stop request waits for the first and then has nothing to do.
  static std::mutex mu;
  static bool done = false;
  std::lock_guard<std::mutex> g(mu);
  if (done) return;
  done = true;

  OBX::ModMap* registry = OBX::ModMap::instance();
  registry->set_shutting_down();
  OBX::ModMap::period_hook(registry);
  stop_core_traffic();
  OBX::ModMap::destroy();
  delete_unregistered_modules();
}

void console_ctrl_handler(int) {
  fputs("User requested break!\n", stderr);
  fflush(stderr);
  core_shutdown();
  platform::exit_now(255);
}

void print_usage() {
  printf("Verno OBX billing system core. Compile date: %s %s\n", __DATE__, __TIME__);
  printf("Version:%s\n", kCoreVersion);
  printf("usage: %s \n", "obx5_core");
  fputs("\t[-service]    \t\tRun as a service\n", stdout);
  fputs("\t[-c config_path]\tPath to config file. Default is taken from the registry.\n", stdout);
  fputs("\t[-d]   \t\t\tDebug mode - output everything to console with debug level of 10", stdout);
  fflush(stdout);
}
