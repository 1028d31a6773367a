#pragma once
// Services as systemd units in place of a service control manager. Units live in
// /etc/systemd/system, or in the directory named by OBX5_UNIT_DIR (then systemctl is left
// alone). Calls return 0 or an errno value and never log.
#include <string>

namespace platform {

struct UnitSpec {
  std::string name;          // unit file is <name>.service
  std::string display_name;  // Description=
  std::string binary;        // absolute path of the program
  std::string arguments;     // appended after the quoted binary, e.g. "--service"
  bool automatic = true;     // start at boot
};

std::string unit_dir();

// The unit directory is writable ("the manager can be opened").
[[nodiscard]] int scm_open();
// Writes the unit with O_EXCL: EEXIST when it is there, EINVAL for a path systemd cannot
// take. Enables it when systemctl manages the directory.
[[nodiscard]] int scm_create_service(const UnitSpec& spec);
// ENOENT when no such unit exists.
[[nodiscard]] int scm_open_service(const std::string& name);
// Disables (when systemctl manages the directory) and removes the unit.
[[nodiscard]] int scm_delete_service(const std::string& name);

// The ExecStart= value: the binary quoted for systemd, then the arguments. EINVAL for a
// control character, a quote or a backslash.
[[nodiscard]] int unit_exec_start(const std::string& binary, const std::string& arguments, std::string* out);

// Start-up is done: READY=1 to the service manager; 0 also when not run under one.
[[nodiscard]] int service_notify_ready();
[[nodiscard]] int service_notify_stopping();

}  // namespace platform
