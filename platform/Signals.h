#pragma once
// Process-wide signal handling: the ways the server programs stop on a signal.
// Calls return 0 or an errno value and never log.
#include <initializer_list>

namespace platform {

// A write to a closed peer must be an EPIPE, not the end of the process.
void ignore_sigpipe();

// Routes the first of the signals to handler(signal), run on a watcher thread; any later
// one of them ends the process at once by its default action, so a second break gets out of
// a stop that hangs. Installed even where a signal was inherited as ignored. The signal
// handler itself only sets a flag and writes a byte to a pipe. One watcher per process:
// EBUSY for a second call.
[[nodiscard]] int watch_signals_once(std::initializer_list<int> signals, void (*handler)(int signal));

// Flushes standard output and error and ends the process without running static
// destructors (detached threads may still be running).
[[noreturn]] void exit_now(int status);

}  // namespace platform
