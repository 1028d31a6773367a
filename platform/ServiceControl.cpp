/*
 * Manages services by writing and removing systemd unit files, and reports the running service's
 * state to systemd. Creation checks and builds the whole text first, then writes the file, and
 * only then runs systemctl; deletion disables the unit before its file goes. The file operations
 * decide the result, while systemctl's outcome is not passed on. OBX5_UNIT_DIR both moves the
 * directory and turns the systemctl calls off.
 */
#include "platform/ServiceControl.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "platform/Process.h"

namespace platform {

namespace {

bool systemctl_managed() {
  const char* env = getenv("OBX5_UNIT_DIR");
  return !(env && *env) && program_in_path("systemctl");
}

std::string unit_path(const std::string& name) { return unit_dir() + "/" + name + ".service"; }

int write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += n;
  }
  return 0;
}

void systemctl(const char* verb, const std::string& name) {
  int status;
  std::vector<std::string> argv = {"systemctl", verb};
  // Verbs without a unit, such as daemon-reload, come with an empty name.
  if (!name.empty()) argv.push_back(name + ".service");
  // The unit is written either way; a failing systemctl leaves it for the operator.
  [[maybe_unused]] int err = spawn_wait(argv, &status);
}

}  // namespace

std::string unit_dir() {
  const char* env = getenv("OBX5_UNIT_DIR");
  return env && *env ? env : "/etc/systemd/system";
}

int scm_open() { return access(unit_dir().c_str(), W_OK) == 0 ? 0 : errno; }

// The path /opt/50%/app with "--service" gives "/opt/50%%/app" --service, where the quotes are
// part of the result. *out is set only on success.
int unit_exec_start(const std::string& binary, const std::string& arguments, std::string* out) {
  std::string quoted = "\"";
  for (unsigned char c : binary) {
    // systemd will not start a program whose path holds a quote or a backslash, escaped
    // or not, so such a path is refused here rather than at the first start.
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\'') return EINVAL;
    // '%' starts a specifier.
    if (c == '%')
      quoted += "%%";
    else
      quoted += static_cast<char>(c);
  }
  quoted += "\"";
  // The arguments go in unquoted, so that they can be several words. A line break among them would
  // end the ExecStart line.
  for (unsigned char c : arguments)
    if (c < 0x20 || c == 0x7f) return EINVAL;
  *out = arguments.empty() ? quoted : quoted + " " + arguments;
  return 0;
}

int scm_create_service(const UnitSpec& spec) {
  std::string exec;
  if (int err = unit_exec_start(spec.binary, spec.arguments, &exec)) return err;
  // A line break in the description would start a new line of the unit.
  for (unsigned char c : spec.display_name)
    if (c < 0x20 || c == 0x7f) return EINVAL;
  // With Type=notify systemd holds the start as unfinished until READY=1 arrives, which
  // service_notify_ready sends.
  std::string text = "[Unit]\nDescription=" + spec.display_name +
                     "\n\n[Service]\nType=notify\nExecStart=" + exec +
                     "\nKillSignal=SIGTERM\nUser=root\n";
  // systemctl enable takes the target to link to from this section.
  if (spec.automatic) text += "\n[Install]\nWantedBy=multi-user.target\n";
  const std::string path = unit_path(spec.name);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = write_all(fd, text);
  // close can report a late write error, but an earlier error is kept.
  if (close(fd) != 0 && !err) err = errno;
  if (err) {
    // A partial unit left behind would make the next attempt fail with EEXIST.
    unlink(path.c_str());
    return err;
  }
  if (systemctl_managed()) {
    systemctl("daemon-reload", "");
    if (spec.automatic) systemctl("enable", spec.name);
  }
  return 0;
}

int scm_open_service(const std::string& name) {
  const int fd = open(unit_path(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int scm_delete_service(const std::string& name) {
  const bool managed = systemctl_managed();
  // This runs while the unit file is still there for systemctl to read.
  if (managed) systemctl("disable", name);
  if (unlink(unit_path(name).c_str()) != 0) return errno;
  if (managed) systemctl("daemon-reload", "");
  return 0;
}

int service_notify_ready() {
  // The 0 leaves the notify socket's variable in the environment, so the later STOPPING=1 can
  // still be sent. sd_notify gives a negative errno on failure, 0 without a socket and a positive
  // number when sent.
  const int r = sd_notify(0, "READY=1");
  return r < 0 ? -r : 0;
}

int service_notify_stopping() {
  const int r = sd_notify(0, "STOPPING=1");
  return r < 0 ? -r : 0;
}

}  // namespace platform
