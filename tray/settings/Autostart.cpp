/*
 * Creates, replaces and removes the desktop entry that starts a program at log-in. Writing checks
 * the name and program, makes the directory, fills a temporary file beside the target and renames
 * it into place, so a reader sees the old entry or the complete new one. Failures come back as
 * errno values.
 */
#include "tray/settings/Autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "tray/settings/XdgDirs.h"

namespace tray {

namespace {

bool has_control(std::string_view s) {
  // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The name becomes one path component and a line of the entry, so separators and line breaks must
// not get in.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_control(name);
}

std::string autostart_dir() {
  const std::string base = xdg_dir("XDG_CONFIG_HOME", ".config");
  return base.empty() ? "" : base + "/autostart";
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
  // The two layers add up: $ becomes \$ and then \\$, while one backslash ends up as four.
  return escape_string_value(quoted);
}

int write_autostart_entry(std::string_view name, std::string_view program) {
  if (!valid_name(name) || program.empty() || program.front() != '/' || has_control(program)) return EINVAL;
  const std::string dir = autostart_dir();
  if (dir.empty()) return ENOENT;
  if (int err = make_private_dirs(dir)) return err;
  const std::string path = dir + "/" + std::string(name) + ".desktop";
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_string_value(name) +
                           "\nExec=" + desktop_exec_value(program) + "\n";

  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  size_t off = 0;
  // mkostemp creates the file as 0600, so the wider mode is set explicitly.
  int err = fchmod(fd, 0644) != 0 ? errno : 0;
  while (off < text.size() && !err) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    // An interrupted write leaves err at 0, and the loop tries again.
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) off += n;
  }
  // The data is flushed before the rename, so a crash should not leave an empty entry under the
  // final name.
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
  // A result that fills the buffer may have been cut short, so it counts as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(n);
  return buf;
}

}  // namespace tray
