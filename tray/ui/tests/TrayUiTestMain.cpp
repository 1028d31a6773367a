// The window tests' main: a private home (XDG dirs 0700, LANG=C.UTF-8, TZ=UTC), a fake
// xdg-open first in PATH, and Qt's offscreen platform unless the caller chose another.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tray/ui/tests/TrayUiTest.h"

namespace tray_test {
namespace {
// Points at main's local directory. It is set before the tests run, and the functions below may
// not be called earlier.
test_support::TempDir* root = nullptr;
}

const std::string& TestRoot() { return root->path; }

std::vector<std::string> OpenedLinks() { return test_support::read_lines(root->file("opened")); }

}  // namespace tray_test

int main(int argc, char** argv) {
  test_support::TempDir dir("obx5_tray_ui");
  tray_test::root = &dir;
  chmod(dir.path.c_str(), 0700);
  for (const char* sub : {"config", "data", "runtime", "bin"}) mkdir(dir.file(sub).c_str(), 0700);
  // The environment has to be complete before QApplication is built, which picks its platform
  // then; started programs inherit it too.
  setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.file("runtime").c_str(), 1);
  setenv("HOME", dir.path.c_str(), 1);
  setenv("LANG", "C.UTF-8", 1);
  // LC_ALL would override LANG.
  unsetenv("LC_ALL");
  setenv("TZ", "UTC", 1);
  const char* platform = getenv("QT_QPA_PLATFORM");
  if (!platform || !*platform) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  const std::string opener = dir.file("bin/xdg-open");
  // The shell fills in the count and argument at each start, while the output path is fixed now.
  // Appending keeps earlier lines.
  test_support::write_file(opener, "#!/bin/sh\nprintf '%s:%s\\n' \"$#\" \"$1\" >> '" + dir.file("opened") + "'\n");
  chmod(opener.c_str(), 0700);
  const char* path = getenv("PATH");
  // The old PATH stays behind the fake, so other programs are still found.
  setenv("PATH", (dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  // Qt removes its own options from argv first, then GoogleTest reads the rest.
  QApplication app(argc, argv);
  QApplication::setApplicationName("OBX5_traybox");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
