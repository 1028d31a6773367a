/*
 * Checks how a program path is quoted for the Exec line, how the autostart entry is written,
 * replaced and removed, and which names and paths are refused. The fixture points XDG_CONFIG_HOME
 * at a temp directory, so the tests that write entries do so there. The quoting and program path
 * tests need no directory and run without it.
 */
#include "tray/settings/Autostart.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

using test_support::read_file;
using test_support::TempDir;

class AutostartTest : public ::testing::Test {
 protected:
  // Only the variable is set; the config directory is not created, so the tests can see what the
  // code makes by itself.
  void SetUp() override { ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1), 0); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  TempDir dir_{"obx5_tray_autostart_test"};
};

// Quoting puts one backslash before a double quote, backtick, dollar or backslash, and the file's
// own escaping then doubles each backslash. A percent sign is doubled instead, since a single one
// starts a field code in an Exec line.
TEST(DesktopExecTest, QuotesThePathAsOneArgument) {
  struct Case {
    const char* name;
    std::string program, exec;
  };
  // In the file a quoted argument's backslash is itself escaped: \" is written \\" and a
  // literal backslash \\\\.
  const std::vector<Case> cases = {
      {"plain", "/usr/bin/OBX5_traybox", R"("/usr/bin/OBX5_traybox")"},
      {"spaces", "/opt/my tray/OBX5 traybox", R"("/opt/my tray/OBX5 traybox")"},
      {"double quote", R"(/opt/a"b)", R"("/opt/a\\"b")"},
      {"single quote", "/opt/it's", R"("/opt/it's")"},
      {"backslash", R"(/opt/a\b)", R"("/opt/a\\\\b")"},
      {"dollar", "/opt/$HOME/t", R"("/opt/\\$HOME/t")"},
      {"backtick", "/opt/`id`", R"("/opt/\\`id\\`")"},
      {"percent", "/opt/100%u", R"("/opt/100%%u")"},
      {"all at once", R"(/o p/"$`\%)", R"("/o p/\\"\\$\\`\\\\%%")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray::desktop_exec_value(c.program), c.exec);
  }
}

TEST_F(AutostartTest, WriteThenRemove) {
  const std::string path = dir_.file("config/autostart/OBX5_traybox.desktop");
  EXPECT_EQ(tray::autostart_entry_path("OBX5_traybox"), path);
  ASSERT_EQ(tray::write_autostart_entry("OBX5_traybox", "/opt/my tray/OBX5_traybox"), 0);
  EXPECT_EQ(read_file(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=OBX5_traybox\n"
            "Exec=\"/opt/my tray/OBX5_traybox\"\n");
  struct stat st;
  ASSERT_EQ(stat(dir_.file("config/autostart").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits for an exact
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Written again: replaced, nothing left beside it.
  ASSERT_EQ(tray::write_autostart_entry("OBX5_traybox", "/usr/bin/OBX5_traybox"), 0);
  // Finding the new path and no trace of the old one shows the entry was replaced, not appended
  // to.
  EXPECT_NE(read_file(path).find("Exec=\"/usr/bin/OBX5_traybox\"\n"), std::string::npos);
  EXPECT_EQ(read_file(path).find("/opt/"), std::string::npos);

  ASSERT_EQ(tray::remove_autostart_entry("OBX5_traybox"), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // Off at every save: removing what is not there is fine.
  EXPECT_EQ(tray::remove_autostart_entry("OBX5_traybox"), 0);
}

// A newline would add a second Exec line to the entry, and a slash or ".." in the name would lead
// out of the autostart directory.
TEST_F(AutostartTest, RefusesWhatWouldNotBeOneEntryForOneProgram) {
  struct Case {
    const char* name;
    std::string entry, program;
  };
  const std::vector<Case> cases = {
      {"relative program", "t", "bin/t"},
      {"empty program", "t", ""},
      {"newline in the program", "t", "/opt/t\nExec=/bin/evil"},
      {"empty name", "", "/opt/t"},
      {"slash in the name", "../evil", "/opt/t"},
      {"dot-dot name", "..", "/opt/t"},
      {"newline in the name", "t\nExec=/bin/evil", "/opt/t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray::write_autostart_entry(c.entry, c.program), EINVAL);
  }
  // Checked after all the cases: a refusal comes before any directory is made.
  EXPECT_NE(access(dir_.file("config").c_str(), F_OK), 0);
}

TEST(CurrentProgramPathTest, IsThisTestProgram) {
  const std::string path = tray::current_program_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // Only the program's name is looked for, because its directory depends on where the tests were
  // built.
  EXPECT_NE(path.find("obx5_tray_settings_tests"), std::string::npos) << path;
}

}  // namespace
