/*
 * Holds an exclusive flock on a file named after the program for as long as the descriptor stays
 * open, so fd_ alone tells whether this process has the lock.
 */
#include "tray/app/InstanceLock.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tray {
namespace {

// A directory of ours only: owned by us, no symlink, nobody else may write into it.
bool PrivateDirectory(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string InstanceLock::LockPath(const std::string& program_name) {
  if (program_name.empty() || program_name.find('/') != std::string::npos) return "";
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (runtime && runtime[0] == '/') {
    dir = runtime;
  } else {
    dir = "/tmp/obx5-traybox-" + std::to_string(geteuid());
    // EEXIST is accepted because an earlier run may have made the directory; PrivateDirectory then
    // judges it by lstat, so a symlink under that name is refused.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
    if (!PrivateDirectory(dir)) return "";
  }
  return dir + "/" + program_name + ".lock";
}

bool InstanceLock::Acquire(const std::string& program_name) {
  if (fd_ >= 0) return true;
  const std::string path = LockPath(program_name);
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a second copy fail at once instead of waiting for the first to end.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  // Closing the descriptor drops the flock; the file stays on disk, so its presence alone does not
  // mean a copy is running.
  close(fd_);
  fd_ = -1;
}

}  // namespace tray
