/*
 * Finds a per-user base directory from the environment and creates directory chains.
 */
#include "tray/settings/XdgDirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tray {

std::string xdg_dir(const char* env, std::string_view home_relative) {
  if (const char* v = getenv(env); v && *v == '/') return v;
  if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/" + std::string(home_relative);
  return "";
}

int make_private_dirs(const std::string& dir) {
  // Makes one longer prefix per pass, "/a" then "/a/b"; starting at 1 skips the root slash, and
  // EEXIST lets existing parents pass.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (at == std::string::npos) return 0;
  }
}

}  // namespace tray
