#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What a child wrote to its report pipe until it ended, and how it ended.
struct ChildResult {
  std::string report;
  bool timed_out = false;
  int exit_code = -1;  // -1 when not exited normally
  int term_signal = 0;
};

int g_report = -1;  // the child's end of the report pipe

void say(const std::string& text) { [[maybe_unused]] ssize_t n = write(g_report, text.data(), text.size()); }

// Waits until `fd` is readable, at most `ms` milliseconds.
bool wait_readable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, ms);
    if (r >= 0 || errno != EINTR) return r > 0;
  }
}

// Runs body() in a forked child, whose result becomes its exit code; the child reports
// through g_report. Gives up (and kills the child) after the deadline.
ChildResult run_child(int (*body)(), std::chrono::seconds deadline = std::chrono::seconds(20)) {
  ChildResult res;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return res;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return res;
  }
  if (pid == 0) {
    close(fds[0]);
    g_report = fds[1];
    _exit(body());
  }
  close(fds[1]);
  const auto end = Clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || !wait_readable(fds[0], static_cast<int>(left))) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer is gone: the child has ended
    res.report.append(buf, n);
  }
  close(fds[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) res.exit_code = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) res.term_signal = WTERMSIG(ws);
  return res;
}

// ---- handler that ends the process, as the server programs do ----

std::thread::id g_main_thread;

void report_and_exit(int sig) {
  say("handler " + std::to_string(sig) + (std::this_thread::get_id() == g_main_thread ? " main\n" : " watcher\n"));
  _exit(0);
}

// Stays alive until the handler ends the process; 20 when it never does.
int wait_for_the_handler() {
  int idle[2];
  if (pipe(idle) != 0) return 30;
  wait_readable(idle[0], 10000);
  return 20;
}

int ignored_signal_child() {
  g_main_thread = std::this_thread::get_id();
  signal(SIGINT, SIG_IGN);  // as inherited from a shell that started us in the background
  say("null " + std::to_string(platform::watch_signals_once({SIGINT}, nullptr)) + "\n");
  if (const int err = platform::watch_signals_once({SIGINT, SIGTERM}, report_and_exit)) {
    say("install " + std::to_string(err) + "\n");
    return 10;
  }
  say("second " + std::to_string(platform::watch_signals_once({SIGINT, SIGTERM}, report_and_exit)) + "\n");
  raise(SIGINT);
  return wait_for_the_handler();
}

TEST(WatchSignalsOnceTest, HandlerRunsOnTheWatcherEvenForAnIgnoredSignal) {
  const ChildResult r = run_child(ignored_signal_child);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.report, "null " + std::to_string(EINVAL) + "\nsecond " + std::to_string(EBUSY) + "\nhandler " +
                          std::to_string(SIGINT) + " watcher\n");
}

// ---- a later signal: the handler does not run again, the process ends at once ----

int g_entered[2] = {-1, -1};   // handler -> main: running
int g_release[2] = {-1, -1};   // main -> handler: go on
int g_returned[2] = {-1, -1};  // handler -> main: about to return

void report_and_return(int sig) {
  static int calls = 0;
  say("handler " + std::to_string(sig) + " call " + std::to_string(++calls) + "\n");
  [[maybe_unused]] ssize_t n = write(g_entered[1], "e", 1);
  char b;
  if (calls == 1 && wait_readable(g_release[0], 10000)) n = read(g_release[0], &b, 1);
  n = write(g_returned[1], "r", 1);
}

// The case the forked child runs.
int g_first = 0, g_second = 0;
bool g_after_return = false;

int later_signal_child() {
  if (pipe(g_entered) != 0 || pipe(g_release) != 0 || pipe(g_returned) != 0) return 30;
  if (platform::watch_signals_once({SIGINT, SIGTERM}, report_and_return) != 0) return 10;
  raise(g_first);
  if (!wait_readable(g_entered[0], 10000)) return 21;
  if (g_after_return) {
    [[maybe_unused]] ssize_t n = write(g_release[1], "g", 1);
    if (!wait_readable(g_returned[0], 10000)) return 22;
  }
  raise(g_second);
  say("alive\n");
  return 0;
}

TEST(WatchSignalsOnceTest, ALaterSignalEndsTheProcessAtOnce) {
  struct Case {
    const char* name;
    int first, second;
    bool after_return;
  };
  const Case cases[] = {
      {"the same signal while the handler runs", SIGTERM, SIGTERM, false},
      {"another watched signal while the handler runs", SIGTERM, SIGINT, false},
      {"after the handler returned", SIGINT, SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_first = c.first;
    g_second = c.second;
    g_after_return = c.after_return;
    const ChildResult r = run_child(later_signal_child);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.term_signal, c.second);
    EXPECT_EQ(r.report, "handler " + std::to_string(c.first) + " call 1\n");
  }
}

// ---- the rest of the signal helpers ----

TEST(IgnoreSigpipeTest, WriteToAClosedPeerIsEPIPE) {
  platform::ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

struct SaysOnDestruction {
  ~SaysOnDestruction() { say("destructor\n"); }
};

int exit_now_child() {
  static SaysOnDestruction guard;
  if (dup2(g_report, 1) < 0) return 30;
  fputs("buffered", stdout);  // no newline: still in the stdio buffer
  platform::exit_now(7);
}

TEST(ExitNowTest, FlushesAndSkipsStaticDestructors) {
  const ChildResult r = run_child(exit_now_child);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.report, "buffered");
}

}  // namespace
