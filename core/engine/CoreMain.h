#pragma once
// The body of obx5_core: working directory, command line, configuration and logger, the
// module assembly, then an idle main thread. core_shutdown is the orderly stop, run once
// from the service stop or the console break handler (every foreground run has one); one
// that comes during start-up waits until start-up is over.

int CoreMain(int argc, char** argv);
void core_shutdown();
void console_ctrl_handler(int event);
void print_usage();

// Written by print_usage and reported to clients.
inline constexpr const char* kCoreVersion = "5.1.10-016-win32";
