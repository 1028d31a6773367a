/*
 * Chooses from the command line whether to run the program, run it as a service, or install or
 * remove its unit. In service mode the stop handler is registered before the program's main
 * starts, and a stop signal leads through service_ctrl_handler to the end of the process. All
 * these paths read the program description that program_entry stores first.
 */
#include "foundation/ServiceWrapper.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "foundation/OBXConfig.h"
#include "platform/ServiceControl.h"
#include "platform/Signals.h"

namespace {

const ServiceProgram* g_program = nullptr;
bool g_as_service = false;

// Does not return, so the install and uninstall steps after a failed check are not reached.
[[noreturn]] void fail(int code) {
  fflush(stderr);
  platform::exit_now(code);
}

void on_stop_signal(int) { service_ctrl_handler(kServiceControlStop); }

// Keeps the low eight bits: -1 becomes 255, and 256 becomes 0.
int exit_status(int main_result) { return main_result & 0xff; }

}  // namespace

int program_entry(const ServiceProgram& program, int argc, char** argv) {
  g_program = &program;
  platform::ignore_sigpipe();
  // The first of the three options found wins, in any position and letter case; arguments that
  // match none of them are passed over here and reach the program's main.
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "--service") == 0) return service_main(argc, argv);
    if (strcasecmp(argv[i], "--install") == 0) {
      service_install();
      return 0;
    }
    if (strcasecmp(argv[i], "--uninstall") == 0) {
      service_uninstall();
      return 0;
    }
  }
  return exit_status(program.main(argc, argv));
}

int service_main(int, char** argv) {
  g_as_service = true;
  if (int err = platform::watch_signals_once({SIGTERM, SIGINT}, on_stop_signal)) {
    fprintf(stderr, "Unable to register the service stop handler: error %d\n", err);
    return 1;
  }
  // A service sees no options of its own.
  char* args[] = {argv[0], nullptr};
  const int r = g_program->main(1, args);
  return exit_status(r);
}

void service_ctrl_handler(int control) {
  if (control != kServiceControlStop && control != kServiceControlShutdown) return;
  [[maybe_unused]] int err = platform::service_notify_stopping();
  // The stopping notice goes out before the program's own stop handling, which may take time; the
  // process then exits with 0 without waiting for main to return.
  if (g_program && g_program->stop) g_program->stop();
  platform::exit_now(0);
}

void service_set_running() {
  if (!g_as_service) return;
  [[maybe_unused]] int err = platform::service_notify_ready();
}

void service_install() {
  if (int err = platform::scm_open()) {
    fprintf(stderr, "Unable to open Service Control Manager database: error %d\n", err);
    fail(1);
  }
  const std::string base = get_base_path();
  if (base.empty()) {
    fprintf(stderr, "Could not get working path from the registry\n");
    fail(1);
  }
  platform::UnitSpec spec;
  spec.name = g_program->service_name;
  spec.display_name = g_program->display_name;
  spec.binary = base + "/" + g_program->binary_name;
  // This argument makes the started unit enter service_main through program_entry.
  spec.arguments = "--service";
  spec.automatic = true;
  if (int err = platform::scm_create_service(spec)) {
    fprintf(stderr, "Error creating %s service: error %d\n", g_program->service_name, err);
    fail(1);
  }
  fprintf(stderr, "Successfully created %s service\n", g_program->service_name);
}

void service_uninstall() {
  if (int err = platform::scm_open()) {
    fprintf(stderr, "Unable to open Service Control Manager database: error %d\n", err);
    fail(1);
  }
  if (int err = platform::scm_open_service(g_program->service_name)) {
    fprintf(stderr, "Unable to open %sservice: error %d\n", g_program->service_name, err);
    fail(1);
  }
  if (int err = platform::scm_delete_service(g_program->service_name)) {
    fprintf(stderr, "Unable to delete %sservice: error %d\n", g_program->service_name, err);
    fail(1);
  }
  fprintf(stderr, "Successfully deleted %s service\n", g_program->service_name);
}
