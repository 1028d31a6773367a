/*
 * Checks the creation, lookup and removal of services as systemd unit files, and the process
 * helpers used with them. The fixture points OBX5_UNIT_DIR at a temporary directory, and the tests
 * then read the unit text that scm_create_service wrote there. Where systemd-analyze is installed,
 * the same units are also passed to it, run through spawn_wait with its output caught in a file.
 * The last tests cover spawn_wait and program_in_path by themselves.
 */
#include "platform/ServiceControl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Newlines are dropped, and a final newline adds no empty line, so the number of elements can
// serve as the "not found" position later on.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An executable copy of /bin/true.
void install_true(const std::string& path) {
  const std::string text = read_file("/bin/true");
  ASSERT_FALSE(text.empty());
  write_file(path, text);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Both numbers stay -1 if the output file can't be opened, so a run that never happened can't pass
// for a success.
struct Captured {
  int err = -1;
  int status = -1;
  std::string output;  // standard output and error together
};

// spawn_wait with the child's standard output and error sent to a file.
Captured run_captured(const std::vector<std::string>& argv, const std::string& out_path) {
  Captured r;
  // Text still buffered by the test itself would otherwise be flushed after the switch and end up
  // in the captured file.
  fflush(stdout);
  fflush(stderr);
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return r;
  // These copies are the only way back to the real output once descriptors 1 and 2 have been
  // replaced.
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(fd, 1);
  dup2(fd, 2);
  // Descriptors 1 and 2 keep the file open. They don't inherit O_CLOEXEC from fd, so the child
  // gets them.
  close(fd);
  r.err = platform::spawn_wait(argv, &r.status);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  r.output = read_file(out_path);
  return r;
}

// Gives each test an empty unit directory, which must exist before the calls: scm_open reports
// ENOENT without it.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = dir_.file("units");
    ASSERT_EQ(mkdir(units_.c_str(), 0755), 0);
    ASSERT_EQ(setenv("OBX5_UNIT_DIR", units_.c_str(), 1), 0);
  }

  std::string unit_file(const std::string& name) const { return units_ + "/" + name + ".service"; }

  TempDir dir_{"obx5_service_test"};
  std::string units_;
};

TEST(UnitDirTest, EnvironmentOrDefault) {
  ASSERT_EQ(unsetenv("OBX5_UNIT_DIR"), 0);
  EXPECT_EQ(platform::unit_dir(), "/etc/systemd/system");
  ASSERT_EQ(setenv("OBX5_UNIT_DIR", "/tmp/units", 1), 0);
  EXPECT_EQ(platform::unit_dir(), "/tmp/units");
}

TEST_F(ServiceControlTest, OpenNeedsTheUnitDirectory) {
  EXPECT_EQ(platform::scm_open(), 0);
  ASSERT_EQ(setenv("OBX5_UNIT_DIR", (dir_.path + "/missing").c_str(), 1), 0);
  EXPECT_EQ(platform::scm_open(), ENOENT);
}

// The path is put in double quotes and each "%" is doubled, since systemd expands specifiers such
// as %n: the three percent signs in /opt/%n%% become six. Empty arguments leave no trailing blank.
// A newline is refused in the arguments as well, because it would start a new directive in the
// unit.
TEST(UnitExecStartTest, QuotesTheBinaryForSystemd) {
  struct Case {
    std::string binary, arguments;
    int err;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/opt/obx5/obx5_core", "--service", 0, R"("/opt/obx5/obx5_core" --service)"},
      {"/opt/obx 5/obx5_rfw", "--service", 0, R"("/opt/obx 5/obx5_rfw" --service)"},
      {"/opt/50%/x", "--service", 0, R"("/opt/50%%/x" --service)"},
      {"/opt/%n%%", "", 0, R"("/opt/%%n%%%%")"},
      // systemd refuses these in a program path however they are escaped.
      {R"(/opt/a\b)", "--service", EINVAL, ""},
      {R"(/opt/a"b)", "--service", EINVAL, ""},
      {"/opt/a'b", "--service", EINVAL, ""},
      {"/opt/obx5/obx5_core", "", 0, R"("/opt/obx5/obx5_core")"},
      {"/opt/a\nb", "--service", EINVAL, ""},
      {"/opt/a\tb", "--service", EINVAL, ""},
      {"/opt/a\x7f", "--service", EINVAL, ""},
      {"/opt/obx5/obx5_core", "--service\nExecStartPre=/bin/sh", EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary + " | " + c.arguments);
    // On refusal the output string must keep this text.
    std::string out = "untouched";
    EXPECT_EQ(platform::unit_exec_start(c.binary, c.arguments, &out), c.err);
    EXPECT_EQ(out, c.err ? "untouched" : c.out);
  }
}

// An automatic service gets an [Install] section, a manual one must have none. The order of the
// lines is checked too, because a setting belongs to the section header above it.
TEST_F(ServiceControlTest, CreateWritesTheUnit) {
  struct Case {
    bool automatic;
    bool has_install;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.automatic ? "automatic" : "manual");
    const std::string name = c.automatic ? "obx5_core" : "obx5_radius";
    ASSERT_EQ(platform::scm_create_service({name, "OBX5 Core Service", "/opt/obx5/obx5_core", "--service", c.automatic}),
              0);
    const std::vector<std::string> lines = split_lines(read_file(unit_file(name)));
    // Gives the index of the first line that matches exactly, or the number of lines if there is
    // none.
    auto at = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const long n = static_cast<long>(lines.size());
    for (const char* line : {"[Unit]", "Description=OBX5 Core Service", "[Service]", "Type=notify",
                             R"(ExecStart="/opt/obx5/obx5_core" --service)", "KillSignal=SIGTERM", "User=root"})
      EXPECT_LT(at(line), n) << line;
    EXPECT_LT(at("[Unit]"), at("Description=OBX5 Core Service"));
    EXPECT_LT(at("Description=OBX5 Core Service"), at("[Service]"));
    // All of these were found above, so a greater index means the line comes after the [Service]
    // header.
    for (const char* line : {"Type=notify", R"(ExecStart="/opt/obx5/obx5_core" --service)", "KillSignal=SIGTERM",
                             "User=root"})
      EXPECT_LT(at("[Service]"), at(line)) << line;
    if (c.has_install) {
      EXPECT_LT(at("[Service]"), at("[Install]"));
      EXPECT_LT(at("[Install]"), at("WantedBy=multi-user.target"));
      // Together with the two checks above, this also proves that [Install] is there, as its index
      // is smaller still.
      EXPECT_LT(at("WantedBy=multi-user.target"), n);
    } else {
      EXPECT_EQ(at("[Install]"), n);
      EXPECT_EQ(at("WantedBy=multi-user.target"), n);
    }
  }
}

TEST_F(ServiceControlTest, CreateDoesNotReplaceAnExistingUnit) {
  ASSERT_EQ(platform::scm_create_service({"obx5_core", "OBX5 Core Service", "/opt/a", "--service", true}), 0);
  const std::string before = read_file(unit_file("obx5_core"));
  EXPECT_EQ(platform::scm_create_service({"obx5_core", "Other", "/opt/b", "--service", false}), EEXIST);
  EXPECT_EQ(EEXIST, 17);
  // The second call differs in name, program and start mode; none of it may reach the existing
  // file.
  EXPECT_EQ(read_file(unit_file("obx5_core")), before);
}

TEST_F(ServiceControlTest, CreateRejectsControlCharacters) {
  EXPECT_EQ(platform::scm_create_service({"obx5_core", "OBX5\nExecStartPre=/bin/sh", "/opt/a", "--service", true}),
            EINVAL);
  EXPECT_EQ(platform::scm_create_service({"obx5_core", "OBX5 Core Service", "/opt/a\n", "--service", true}), EINVAL);
  // A newline in the description would add a line to the unit, so the call must fail before the
  // file is created.
  EXPECT_FALSE(exists(unit_file("obx5_core")));
}

TEST_F(ServiceControlTest, OpenAndDeleteService) {
  EXPECT_EQ(platform::scm_open_service("obx5_core"), ENOENT);
  EXPECT_EQ(platform::scm_delete_service("obx5_core"), ENOENT);
  ASSERT_EQ(platform::scm_create_service({"obx5_core", "OBX5 Core Service", "/opt/a", "--service", true}), 0);
  EXPECT_EQ(platform::scm_open_service("obx5_core"), 0);
  // Another service's unit must not make this one appear to exist.
  EXPECT_EQ(platform::scm_open_service("obx5_rfw"), ENOENT);
  EXPECT_EQ(platform::scm_delete_service("obx5_core"), 0);
  EXPECT_FALSE(exists(unit_file("obx5_core")));
  EXPECT_EQ(platform::scm_open_service("obx5_core"), ENOENT);
  EXPECT_EQ(platform::scm_delete_service("obx5_core"), ENOENT);
}

TEST_F(ServiceControlTest, SystemctlIsLeftAloneForAnOwnUnitDirectory) {
  // A systemctl first in PATH that notes each call.
  const std::string bin = dir_.path + "/bin", calls = dir_.path + "/calls";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::ofstream(bin + "/systemctl") << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\n";
  ASSERT_EQ(chmod((bin + "/systemctl").c_str(), 0755), 0);
  const char* path = getenv("PATH");
  ASSERT_EQ(setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1), 0);
  // Makes sure the script can be found; otherwise the missing call file would prove nothing.
  ASSERT_TRUE(platform::program_in_path("systemctl"));

  ASSERT_EQ(platform::scm_create_service({"obx5_core", "OBX5 Core Service", "/opt/a", "--service", true}), 0);
  ASSERT_EQ(platform::scm_delete_service("obx5_core"), 0);
  EXPECT_FALSE(exists(calls)) << read_file(calls);
}

// What we write must be a unit systemd accepts and can start: systemd-analyze checks the
// syntax and that the program named in ExecStart= is an executable file.
class UnitVerifyTest : public ServiceControlTest {
 protected:
  void SetUp() override {
    ServiceControlTest::SetUp();
    // The base set-up has to run first, and a skip here keeps the test body from running on
    // machines without the tool.
    if (!platform::program_in_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed";
  }

  // Installs a program in `folder` and writes its unit; EINVAL may be accepted as the answer
  // for a path systemd will not run.
  void check(const std::string& folder_name, bool may_be_refused) {
    // Each unit in a folder of its own: verify also reads the other units next to it.
    const std::string units = dir_.path + "/units" + std::to_string(++count_);
    ASSERT_EQ(mkdir(units.c_str(), 0755), 0);
    ASSERT_EQ(setenv("OBX5_UNIT_DIR", units.c_str(), 1), 0);
    const std::string folder = dir_.path + "/" + folder_name;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string binary = folder + "/obx5_core";
    install_true(binary);

    const int err = platform::scm_create_service({"obx5_core", "OBX5 Core Service", binary, "--service", true});
    // A refusal ends the check, as there is no unit to verify. If the path is accepted instead,
    // the unit has to pass like any other.
    if (may_be_refused && err == EINVAL) return;
    ASSERT_EQ(err, 0);
    const std::string unit = units + "/obx5_core.service";
    const Captured r = run_captured({"systemd-analyze", "verify", unit}, dir_.path + "/verify.out");
    ASSERT_EQ(r.err, 0);
    // Warnings leave the exit status at 0: any line about our unit or program is a fault.
    std::string complaints;
    // Verify may also report on units of the system it runs on; only lines that name obx5_core
    // count.
    for (const std::string& line : split_lines(r.output))
      if (line.find("obx5_core") != std::string::npos) complaints += line + "\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(complaints, "") << read_file(unit);
  }

  // Numbers the unit directories within one test: units1, units2 and so on. Each test gets a new
  // fixture object, so it starts again at 0.
  int count_ = 0;
};

// Covers a plain folder, one with blanks and a percent sign, and one whose name contains a
// specifier and a doubled percent sign.
TEST_F(UnitVerifyTest, QuotedPathsAreAccepted) {
  for (const char* folder : {"bin", "obx 5 at 100% load", "a%n%%b"}) {
    SCOPED_TRACE(folder);
    check(folder, false);
  }
}

// systemd refuses to run a program whose path holds a backslash or a quote, however it is
// escaped: such a path must be refused when the unit is written, not when it is started.
TEST_F(UnitVerifyTest, PathsSystemdWillNotRunAreRefused) {
  for (const char* folder : {R"(back\slash)", R"(dq"uote)", "sq'uote"}) {
    SCOPED_TRACE(folder);
    check(folder, true);
  }
}

// ---- child processes ----

TEST(SpawnWaitTest, RunsTheArgumentVectorAndReportsTheStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int err;
    int status;
  };
  const std::vector<Case> cases = {
      {"success", {"true"}, 0, 0},
      {"failure", {"false"}, 0, 1},
      {"exit code", {"sh", "-c", "exit 7"}, 0, 7},
      {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, 0, 128 + SIGTERM},
      // The words reach the program as they are: no shell splits or expands them.
      {"no shell", {"test", "a; exit 5 $HOME *", "=", "a; exit 5 $HOME *"}, 0, 0},
      {"absolute path", {"/bin/sh", "-c", "exit 3"}, 0, 3},
      {"missing program", {"obx5-no-such-program"}, ENOENT, -1},
      {"missing path", {"/no/such/program"}, ENOENT, -1},
      {"empty vector", {}, EINVAL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays -1 when nothing was started, which the last three cases expect.
    int status = -1;
    EXPECT_EQ(platform::spawn_wait(c.argv, &status), c.err);
    EXPECT_EQ(status, c.status);
  }
}

TEST(ProgramInPathTest, OnlyExecutableFiles) {
  const TempDir dir("obx5_service_test");
  std::ofstream(dir.path + "/tool") << "#!/bin/sh\n";
  ASSERT_EQ(chmod((dir.path + "/tool").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir.path + "/folder").c_str(), 0755), 0);
  // The search must get past a directory that doesn't exist and an empty entry to reach the last
  // one. The usual directories are gone from PATH, so sh is not found either.
  ASSERT_EQ(setenv("PATH", ("/no/such/dir::" + dir.path).c_str(), 1), 0);
  EXPECT_FALSE(platform::program_in_path("tool"));
  // A directory has execute bits too, so the mode alone is not enough to accept an entry.
  EXPECT_FALSE(platform::program_in_path("folder"));
  EXPECT_FALSE(platform::program_in_path("sh"));
  // Only the mode changes between the two lookups of tool, so the execute permission alone decides
  // the result.
  ASSERT_EQ(chmod((dir.path + "/tool").c_str(), 0755), 0);
  EXPECT_TRUE(platform::program_in_path("tool"));
}

}  // namespace
