#include "platform/Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace platform {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};
// Set by the first signal, in the signal handler itself.
std::atomic<bool> g_caught{false};
static_assert(std::atomic<bool>::is_always_lock_free, "touched from a signal handler");
void (*g_handler)(int) = nullptr;
std::thread* g_watcher = nullptr;

void on_signal(int sig) {
  const int saved = errno;
  if (g_caught.exchange(true)) {
    // The signal stays blocked until this returns; then its default action ends the process.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
  } else {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &b, 1);
  }
  errno = saved;
}

void watcher() {
  unsigned char b;
  for (;;) {
    const ssize_t n = read(g_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  g_handler(b);
  // The handler normally ends the process; a later signal ends it in on_signal.
}

}  // namespace

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

int watch_signals_once(std::initializer_list<int> signals, void (*handler)(int)) {
  if (!handler) return EINVAL;
  if (g_installed.exchange(true)) return EBUSY;
  if (pipe2(g_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    g_installed = false;
    return err;
  }
  fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  g_handler = handler;
  try {
    // Lives as long as the process (the handler ends it with exit_now), so it is never
    // joined; it is kept, not detached.
    g_watcher = new std::thread(watcher);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals)
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  return 0;
}

void exit_now(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

}  // namespace platform
