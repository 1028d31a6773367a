/*
 * Builds a data file's name and looks for it on disk at each call, so an answer can change as
 * files appear or the current directory moves.
 */
#include "tray/lang/MsdPathResolver.h"

#include <unistd.h>

#include "tray/lang/TextHelpers.h"

namespace tray {

void MsdPathResolver::Init(std::string_view language_suffix) {
  suffix_ = language_suffix;
  folder_ = ProgramFolder();
}

std::string MsdPathResolver::Resolve(MsdFile file) const {
  const std::string name = file == MsdFile::kLanguage ? "language_" + suffix_ + ".msd" : "messages.msd";
  if (FileExists(name)) return name;
  // An empty folder would only retry the current directory.
  if (!folder_.empty() && FileExists(folder_ + name)) return folder_ + name;
  return "";
}

std::string MsdPathResolver::ProgramFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error, so a completely filled buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  path.resize(slash + 1);
  return path;
}

}  // namespace tray
