#pragma once
// One running copy per user and program name: an flock on $XDG_RUNTIME_DIR/<name>.lock (without
// that variable, in a 0700 directory of the user's under /tmp). The file is close-on-exec, so a
// program started from the tray (a browser by xdg-open) never holds it.
#include <string>

namespace tray {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True when this process now holds the lock; false when another copy does or the file
  // cannot be made.
  bool Acquire(const std::string& program_name);
  void Release();
  bool held() const { return fd_ >= 0; }

  // The lock file's path for program_name; "" when no safe directory is found.
  static std::string LockPath(const std::string& program_name);

 private:
  int fd_ = -1;
};

}  // namespace tray
