#include "tray/settings/Autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tray {

namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_control(name);
}

std::string autostart_dir() {
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/autostart";
  if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.config/autostart";
  return "";
}

// A string value's escapes: only the backslash can occur here (no control characters).
std::string escape_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

int make_dirs(const std::string& dir) {
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (at == std::string::npos) return 0;
  }
}

}  // namespace

std::string autostart_entry_path(std::string_view name) {
  const std::string dir = autostart_dir();
  return dir.empty() ? "" : dir + "/" + std::string(name) + ".desktop";
}

std::string desktop_exec_value(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');  // a lone % would start a field code
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return escape_string_value(quoted);
}

int write_autostart_entry(std::string_view name, std::string_view program) {
  if (!valid_name(name) || program.empty() || program.front() != '/' || has_control(program)) return EINVAL;
  const std::string dir = autostart_dir();
  if (dir.empty()) return ENOENT;
  if (int err = make_dirs(dir)) return err;
  const std::string path = dir + "/" + std::string(name) + ".desktop";
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_string_value(name) +
                           "\nExec=" + desktop_exec_value(program) + "\n";

  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t off = 0;
  int err = 0;
  while (off < text.size() && !err) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) off += n;
  }
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) unlink(tmp.c_str());
  return err;
}

int remove_autostart_entry(std::string_view name) {
  if (!valid_name(name)) return EINVAL;
  const std::string path = autostart_entry_path(name);
  if (path.empty()) return 0;
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

std::string current_program_path() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(n);
  return buf;
}

}  // namespace tray
