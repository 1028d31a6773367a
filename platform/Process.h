#pragma once
// Child processes, started without a shell from a fixed argument vector.
// Calls return 0 or an errno value and never log.
#include <string>
#include <vector>

namespace platform {

// Runs argv[0] (searched in PATH) and waits; *status is its exit status, or 128 + signal.
[[nodiscard]] int spawn_wait(const std::vector<std::string>& argv, int* status);
// argv[0] is an executable found in PATH.
bool program_in_path(const std::string& name);

}  // namespace platform
