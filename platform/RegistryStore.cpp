#include "platform/RegistryStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <sys/stat.h>

#include <sstream>
#include <vector>

namespace platform {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The section name of a "[...]" line, or false.
bool section_of(std::string_view line, std::string_view* name) {
  line = strip(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  *name = line.substr(1, line.size() - 2);
  return true;
}

int read_lines(const std::string& path, std::vector<std::string>* lines) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return errno;
  char* buf = nullptr;
  size_t cap = 0;
  for (ssize_t n; (n = getline(&buf, &cap, f)) >= 0;) {
    if (n > 0 && buf[n - 1] == '\n') --n;
    lines->emplace_back(buf, n);
  }
  free(buf);
  fclose(f);
  return 0;
}

}  // namespace

std::string registry_file_path() {
  const char* env = getenv("OBX5_REGISTRY_FILE");
  return env && *env ? env : "/etc/obx5/registry";
}

int registry_read_string(std::string_view key, std::string_view name, std::string* value) {
  std::vector<std::string> lines;
  if (int err = read_lines(registry_file_path(), &lines)) return err;
  bool in_section = false;
  for (const std::string& line : lines) {
    std::string_view section;
    if (section_of(line, &section)) {
      in_section = iequals(section, key);
      continue;
    }
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (iequals(strip(std::string_view(line).substr(0, eq)), name)) {
      std::string_view v = std::string_view(line).substr(eq + 1);
      if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
      value->assign(v);
      return 0;
    }
  }
  return ENOENT;
}

int registry_write_string(std::string_view key, std::string_view name, std::string_view value) {
  if (name.find_first_of("=\n\r") != std::string_view::npos || value.find_first_of("\n\r") != std::string_view::npos ||
      key.find_first_of("[]\n\r") != std::string_view::npos)
    return EINVAL;
  const std::string path = registry_file_path();
  std::vector<std::string> lines;
  if (int err = read_lines(path, &lines); err && err != ENOENT) return err;

  const std::string entry = std::string(name) + "=" + std::string(value);
  bool in_section = false, done = false;
  size_t section_end = std::string::npos;  // where a new value of the section goes
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view section;
    if (section_of(lines[i], &section)) {
      if (in_section) break;
      in_section = iequals(section, key);
      if (in_section) section_end = i + 1;
      continue;
    }
    if (!in_section) continue;
    const size_t eq = lines[i].find('=');
    if (eq != std::string::npos && iequals(strip(std::string_view(lines[i]).substr(0, eq)), name)) {
      lines[i] = entry;
      done = true;
    } else if (!strip(lines[i]).empty()) {
      section_end = i + 1;
    }
  }
  if (!done) {
    if (section_end == std::string::npos) {
      std::string header = "[";
      header.append(key).append("]");
      lines.push_back(header);
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + section_end, entry);
    }
  }

  std::ostringstream out;
  for (const std::string& line : lines) out << line << '\n';
  const std::string text = out.str();
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  struct stat st;
  const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return err;
    }
    off += n;
  }
  const int sync_err = fsync(fd) != 0 ? errno : 0;
  const int close_err = close(fd) != 0 ? errno : 0;
  if (sync_err || close_err) {
    unlink(tmp.c_str());
    return sync_err ? sync_err : close_err;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return err;
  }
  return 0;
}

}  // namespace platform
