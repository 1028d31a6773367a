// One copy per user: the lock file's place, its flags, and a second taker.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/TempDir.h"
#include "tray/app/InstanceLock.h"

namespace tray {
namespace {

class ScopedRuntimeDir {
 public:
  explicit ScopedRuntimeDir(const char* value) {
    if (const char* old = getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (value) {
      setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~ScopedRuntimeDir() { setenv("XDG_RUNTIME_DIR", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(InstanceLock, ASecondTakerFailsUntilTheFirstLetsGo) {
  test_support::TempDir dir("obx5_lock");
  ScopedRuntimeDir runtime(dir.path.c_str());
  InstanceLock first, second;
  ASSERT_TRUE(first.Acquire("OBX5_traybox"));
  EXPECT_EQ(InstanceLock::LockPath("OBX5_traybox"), dir.path + "/OBX5_traybox.lock");
  EXPECT_FALSE(second.Acquire("OBX5_traybox"));
  EXPECT_TRUE(second.Acquire("other_name"));
  second.Release();
  first.Release();
  EXPECT_TRUE(second.Acquire("OBX5_traybox"));
}

TEST(InstanceLock, TheFileIsCloseOnExecAndNoSymlinkIsFollowed) {
  test_support::TempDir dir("obx5_lock");
  ScopedRuntimeDir runtime(dir.path.c_str());
  InstanceLock lock;
  ASSERT_TRUE(lock.Acquire("a"));
  const std::string fd_dir = "/proc/self/fd";
  // The lock's descriptor is the one open on the lock file; it must not survive an exec.
  bool found = false;
  for (int fd = 3; fd < 1024; ++fd) {
    char target[4096];
    const ssize_t n = readlink((fd_dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, n) != dir.path + "/a.lock") continue;
    found = true;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(found);

  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("b.lock").c_str()), 0);
  InstanceLock via_link;
  EXPECT_FALSE(via_link.Acquire("b"));
  struct stat st;
  EXPECT_NE(lstat(dir.file("elsewhere").c_str(), &st), 0);  // nothing made through the link
}

TEST(InstanceLock, WithoutARuntimeDirAPrivateDirectoryOfTheUsers) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedRuntimeDir runtime(value);
    const std::string dir = "/tmp/obx5-traybox-" + std::to_string(geteuid());
    InstanceLock lock;
    ASSERT_TRUE(lock.Acquire("obx5_lock_test"));
    EXPECT_EQ(InstanceLock::LockPath("obx5_lock_test"), dir + "/obx5_lock_test.lock");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    lock.Release();
    unlink((dir + "/obx5_lock_test.lock").c_str());
  }
  EXPECT_EQ(InstanceLock::LockPath("../x"), "");
}

}  // namespace
}  // namespace tray
