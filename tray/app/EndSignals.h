#pragma once
// The process hooks the application sets up, kept apart from Qt's headers (their "signals"
// keyword is a macro).
namespace tray {

// SIGTERM and SIGHUP to handler on a watcher thread (platform::watch_signals_once); its errno
// value, EBUSY when a watcher is there already.
int WatchEndSignals(void (*handler)(int signal));
// SIGPIPE ignored: a write to a closed core is an error, not the end.
void IgnoreSigpipe();

}  // namespace tray
