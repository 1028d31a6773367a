#pragma once
// The process entry of the server programs: "--service", "--install" and "--uninstall", or
// the program's own main. A service is a systemd unit of Type=notify; its stop is SIGTERM.
// Thread-safety: entered once, from the process's first thread.

struct ServiceProgram {
  const char* service_name;   // unit name, e.g. "obx5_core"
  const char* display_name;   // unit description
  const char* binary_name;    // file under BasePath started by the unit
  int (*main)(int argc, char** argv);
  void (*stop)();             // the program's stop handling, or null
};

// The entry: returns the exit status (the main's result; -1 becomes 255).
int program_entry(const ServiceProgram& program, int argc, char** argv);

// Runs the program as a service: the main sees no options; SIGTERM or SIGINT runs the stop
// handling, and a second one of them ends the process at once.
int service_main(int argc, char** argv);
// STOP and SHUTDOWN both arrive as SIGTERM.
void service_ctrl_handler(int control);
// Start-up is done (READY=1); nothing outside a service.
void service_set_running();
void service_install();
void service_uninstall();

// Control codes.
constexpr int kServiceControlStop = 1;
constexpr int kServiceControlShutdown = 5;
