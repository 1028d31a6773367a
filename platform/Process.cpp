/*
 * Starts programs through posix_spawnp and reduces the way they end to one integer. spawn_wait
 * does both in one call, and its child inherits our streams and signal state. spawn returns at
 * once: SpawnSetup first describes the child's descriptors and signals, and the pid handed out
 * goes to wait_child or try_reap later. A successful wait uses the pid up, so each child is
 * collected once.
 */
#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137. The waits here never pass
// WUNTRACED, so a status that is not an exit is a signal.
int status_of(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws); }

// Owns the spawn attributes and file actions for one call.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    // The call stands left of && so that it runs even after the first init failed.
    ok_ = posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(const ChildStdio& stdio) {
    if (!ok_) return ENOMEM;
    const int fds[3] = {stdio.in, stdio.out, stdio.err};
    for (int target = 0; target < 3; ++target) {
      int err;
      if (fds[target] < 0)
        err = posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      else if (fds[target] != target)
        err = posix_spawn_file_actions_adddup2(&actions_, fds[target], target);
      else
        err = 0;  // already in place; dup2 onto itself would not clear FD_CLOEXEC
      if (err) return err;
    }
    // Descriptors opened without O_CLOEXEC (by a library, say) must not reach the child either.
    if (int err = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return err;
    // Ignored signals and the signal mask both survive exec, so both are reset explicitly.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int err = posix_spawnattr_setsigdefault(&attr_, &all)) return err;
    if (int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    // Without these flags the two sets are stored but not applied.
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

int spawn_wait(const std::vector<std::string>& argv, int* status) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ)) return err;
  int ws;
  // A signal handled here can interrupt the wait; returning then would leave the child unreaped.
  while (waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) return errno;
  if (status) *status = status_of(ws);
  return 0;
}

bool program_in_path(const std::string& name) {
  const char* path = getenv("PATH");
  if (!path) return false;
  std::string dirs = path;
  size_t start = 0;
  // "/bin:/usr/bin" has 13 characters: the entries are 0 to 4 and 5 to 13, then start is 14 and
  // the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    struct stat st;
    // Empty entries are skipped. Directories usually carry the execute bit too, hence the regular
    // file test.
    if (end > start && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

int spawn(const std::vector<std::string>& argv, pid_t* pid, const ChildStdio& stdio) {
  if (argv.empty() || argv[0].empty() || !pid) return EINVAL;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnSetup setup;
  if (int err = setup.prepare(stdio)) return err;
  // A local takes the pid, so *pid stays untouched on failure.
  pid_t child;
  if (int err = posix_spawnp(&child, args[0], setup.actions(), setup.attr(), args.data(), environ)) return err;
  *pid = child;
  return 0;
}

int wait_child(pid_t pid, int* status) {
  int ws;
  while (waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) return errno;
  if (status) *status = status_of(ws);
  return 0;
}

int try_reap(pid_t pid, int* status) {
  int ws;
  pid_t r;
  while ((r = waitpid(pid, &ws, WNOHANG)) < 0)
    if (errno != EINTR) return errno;
  // With WNOHANG, 0 means the child still runs and ws was not filled.
  if (r == 0) return EAGAIN;
  if (status) *status = status_of(ws);
  return 0;
}

}  // namespace platform
