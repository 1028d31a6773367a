#pragma once
// Child processes, started without a shell from a fixed argument vector.
// Calls return 0 or an errno value and never log.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Runs argv[0] (searched in PATH) and waits; *status is its exit status, or 128 + signal.
[[nodiscard]] int spawn_wait(const std::vector<std::string>& argv, int* status);
// argv[0] is an executable found in PATH.
bool program_in_path(const std::string& name);

// The standard streams of a child: a descriptor of ours, or -1 for /dev/null.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts argv[0] (searched in PATH) and does not wait. The child gets the given streams, no
// other descriptor of ours (even one without FD_CLOEXEC), the default action for every
// signal (SIGPIPE ignored here is not ignored there) and an empty signal mask. *pid is set
// on 0; ENOENT or EACCES when the program cannot be run, EINVAL for an empty argv. The
// caller reaps the child (wait_child or try_reap).
[[nodiscard]] int spawn(const std::vector<std::string>& argv, pid_t* pid, const ChildStdio& stdio = {});
// Waits for the child; *status as spawn_wait's. ECHILD when pid is not our child.
[[nodiscard]] int wait_child(pid_t pid, int* status);
// Reaps the child if it has ended: 0 (with *status), EAGAIN while it runs, ECHILD when pid
// is not our child (or was reaped already).
[[nodiscard]] int try_reap(pid_t pid, int* status);

}  // namespace platform
