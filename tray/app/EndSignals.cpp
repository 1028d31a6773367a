/*
 * Passes the tray's signal set-up to the platform layer, with one handler for both end signals.
 */
#include "tray/app/EndSignals.h"

#include <csignal>

#include "platform/Signals.h"

namespace tray {

int WatchEndSignals(void (*handler)(int signal)) { return platform::watch_signals_once({SIGTERM, SIGHUP}, handler); }

void IgnoreSigpipe() { platform::ignore_sigpipe(); }

}  // namespace tray
