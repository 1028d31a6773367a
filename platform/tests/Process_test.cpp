/*
 * Starts real programs through platform::spawn and checks what the child received and how its end
 * is reported. Output is observed through pipes whose ends are close-on-exec, so the child holds
 * only the end handed to it as stdio. Each started child is reaped by wait_child or try_reap.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "tests/support/TempDir.h"

namespace {

// Runs argv with stdout on a pipe and returns what it wrote; the child is reaped.
std::string output_of(const std::vector<std::string>& argv, int* status = nullptr) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t pid = -1;
  platform::ChildStdio io;
  io.out = p[1];
  EXPECT_EQ(platform::spawn(argv, &pid, io), 0);
  // While the parent holds a write end, the read loop below would never see end of file.
  close(p[1]);
  std::string text;
  char buf[512];
  // The pipe is drained before waiting: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(p[0]);
  int st = -1;
  EXPECT_EQ(platform::wait_child(pid, &st), 0);
  if (status) *status = st;
  return text;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(Process, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  test_support::TempDir dir("process");
  pid_t pid = -1;
  ASSERT_EQ(platform::spawn({"touch", dir.file("x;touch"), dir.file("$(echo y)")}, &pid), 0);
  int status = -1;
  ASSERT_EQ(platform::wait_child(pid, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(exists(dir.file("x;touch")));
  EXPECT_TRUE(exists(dir.file("$(echo y)")));
  // A shell would have expanded the third argument and created this file.
  EXPECT_FALSE(exists(dir.file("y")));
}

TEST(Process, MissingProgramAndEmptyArgv) {
  pid_t pid = -1;
  EXPECT_EQ(platform::spawn({"obx5-no-such-program"}, &pid), ENOENT);
  EXPECT_EQ(platform::spawn({"/nonexistent/dir/prog"}, &pid), ENOENT);
  EXPECT_EQ(platform::spawn({}, &pid), EINVAL);
  EXPECT_EQ(platform::spawn({""}, &pid), EINVAL);
}

TEST(Process, ChildGetsNullStdioAndNoOtherDescriptor) {
  // A descriptor without FD_CLOEXEC at a number the child would not open by itself.
  const int leaked = dup2(open("/dev/zero", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);
  // The first two links print /dev/null; descriptor 57 must be closed in the child, so its
  // readlink prints nothing to stdout.
  const std::string out = output_of({"readlink", "/proc/self/fd/0", "/proc/self/fd/2", "/proc/self/fd/57"});
  close(leaked);
  EXPECT_EQ(out, "/dev/null\n/dev/null\n");
}

TEST(Process, ChildHasDefaultSignalsThoughWeIgnoreSigpipe) {
  signal(SIGPIPE, SIG_IGN);
  const std::string status = output_of({"cat", "/proc/self/status"});
  signal(SIGPIPE, SIG_DFL);
  const size_t at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // glibc keeps its own real-time signals as they are; SIGPIPE must be back to default.
  const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE, 13, is 0x1000.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
  const size_t blk = status.find("SigBlk:\t");
  ASSERT_NE(blk, std::string::npos);
  EXPECT_EQ(status.substr(blk + 8, 16), "0000000000000000");
}

TEST(Process, TryReapWaitsForTheEndAndThenForgetsTheChild) {
  int p[2];
  // Close-on-exec keeps the write end out of cat, which would otherwise hold its own input open.
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t pid = -1;
  platform::ChildStdio io;
  io.in = p[0];
  // cat ends when we close the write end.
  ASSERT_EQ(platform::spawn({"cat"}, &pid, io), 0);
  close(p[0]);
  int status = -1;
  EXPECT_EQ(platform::try_reap(pid, &status), EAGAIN);
  close(p[1]);
  int rc;
  // Polls every 5 ms, for about 5 seconds at most.
  for (int i = 0; (rc = platform::try_reap(pid, &status)) == EAGAIN && i < 1000; ++i) usleep(5000);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform::try_reap(pid, &status), ECHILD);
  EXPECT_EQ(platform::wait_child(pid, &status), ECHILD);
}

TEST(Process, ExitStatusAndSignal) {
  int status = -1;
  output_of({"sh", "-c", "exit 3"}, &status);
  EXPECT_EQ(status, 3);
  output_of({"sh", "-c", "kill -TERM $$"}, &status);
  // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143.
  EXPECT_EQ(status, 128 + SIGTERM);
}

}  // namespace
