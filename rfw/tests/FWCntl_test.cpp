#include "rfw/FWCntl.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using test_support::wait_until;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Sorted, as the file system gives entries in no fixed order. The error_code keeps a directory
// that cannot be opened from throwing; it yields an empty list.
std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The listing itself holds a descriptor on /proc/self/fd while it runs. That adds the same to
// every count, so only differences between two counts mean anything.
int open_fd_count() { return static_cast<int>(dir_entries("/proc/self/fd").size()); }

// Children of this process that have ended and were not reaped.
int zombie_children() {
  int zombies = 0;
  const std::string me = std::to_string(getpid());
  for (const std::string& pid : dir_entries("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + pid + "/stat");
    std::string line;
    // A process may end between the listing and this read; its file is then gone and the entry is
    // skipped.
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    // For the line "12 (a b) Z 7 ..." the text left starts at "Z 7", which gives state Z and
    // parent 7.
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") ++zombies;
  }
  return zombies;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The fixture: the logger's lines in the temp dir, and a stand-in rsh first on PATH that
// writes a JSON record per run into records/.
class FWCntlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as in the agent: a child must not inherit it
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::create_directories(records());
    std::filesystem::copy_file(OBX5_RFW_RSH_STANDIN, dir.file("bin/rsh"));
    chmod(dir.file("bin/rsh").c_str(), 0755);
    setenv("RSH_RECORD_DIR", records().c_str(), 1);
    const char* path = getenv("PATH");
    setenv("PATH", (dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  std::string records() const { return dir.file("records"); }

  // The records of finished stand-in runs (their output fully written).
  std::vector<std::string> finished_records() const {
    std::vector<std::string> out;
    for (const std::string& name : dir_entries(records())) {
      // The length test comes first because substr would throw if size() - 5 wrapped round on a
      // shorter name.
      if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
      const std::string text = read_file(records() + "/" + name);
      if (text.find("\"written\": true") != std::string::npos) out.push_back(text);
    }
    return out;
  }

  // Declared before log, whose file lies in this directory: members are built in this order and
  // destroyed in reverse, so the directory outlives the log capture.
  test_support::TempDir dir{"rfw_fwcntl"};
  test_support::LogCapture log{dir.file("debug.log")};
  FWCntl* fw = FWCntl::instance();
};

// Blanks and tabs separate words, and double quotes keep them inside a word without being kept
// themselves. Quotes may open in the middle of a word, so a"b c"d is the one word "ab cd", and an
// empty pair makes an empty word. Shell characters are ordinary text.
TEST(SplitRule, WordsAndQuotes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* rule;
    V want;
  };
  const Case cases[] = {
      {"/usr/bin/touch /tmp/x;touch /tmp/y", {"/usr/bin/touch", "/tmp/x;touch", "/tmp/y"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"a\"b c\"d", {"ab cd"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a \"b\tc", {"a", "b\tc"}},  // an open quote runs to the end
      {"$(id) `id` |&><", {"$(id)", "`id`", "|&><"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(split_rule(c.rule), c.want);
  }
}

TEST(RshCommand, ArgvAndClassicLineLength) {
  using V = std::vector<std::string>;
  // The rule stays one argument however many blanks it holds, and an empty login drops both -l and
  // its value.
  EXPECT_EQ(rsh_argv("10.0.0.1", "admin", "ip access-list x"), (V{"rsh", "10.0.0.1", "-l", "admin", "-n", "ip access-list x"}));
  EXPECT_EQ(rsh_argv("10.0.0.1", "", "-l root"), (V{"rsh", "10.0.0.1", "-n", "-l root"}));
  // "rsh R -l L -n RULE" and "rsh R -n RULE", counted by hand.
  EXPECT_EQ(rsh_command_length("r1", "adm", "rule"), std::string("rsh r1 -l adm -n rule").size());
  EXPECT_EQ(rsh_command_length("r1", "", "rule"), std::string("rsh r1 -n rule").size());
}

TEST_F(FWCntlTest, LocalRuleRunsWithoutAShell) {
  fw->configure("", "", "", "", false, false);
  // Split without a shell, touch gets three names: "x;touch", "y" and "a b". A shell would have
  // ended the first command at the semicolon and created "x" instead of "x;touch".
  const std::string rule = "/usr/bin/touch " + dir.file("x") + ";touch " + dir.file("y") + " \"" + dir.file("a b") + "\"";
  EXPECT_EQ(fw->execute(rule, "login", "secret"), 0);
  // Seeing y is not enough, since touch creates "a b" after it; the wait for the child to end
  // covers that file too.
  ASSERT_TRUE(wait_until([&] { return exists(dir.file("y")) && fw->pending_children() == 0; }, 10s));
  EXPECT_TRUE(exists(dir.file("x;touch")));
  EXPECT_TRUE(exists(dir.file("a b")));
  EXPECT_EQ(log.count(7, "FWCntl", "Executing FW rule: " + rule + " is done."), 1);
  EXPECT_EQ(log.contains("errcode"), 0);
}

// A program that cannot be started gives errno 2 (ENOENT) at level 3, yet execute still returns 0
// and logs the usual "is done" line after it. No child remains to be waited for, so the lines can
// be read at once.
TEST_F(FWCntlTest, MissingProgramIsLoggedWithItsErrnoThenDone) {
  fw->configure("", "", "", "", false, false);
  const std::string rule = dir.file("no-such-program") + " -x";
  EXPECT_EQ(fw->execute(rule, "", ""), 0);
  std::vector<test_support::LogLine> lines;
  for (const auto& l : log.lines())
    if (l.source == "FWCntl") lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "Error executing FW rule, errcode = 2 ");
  EXPECT_EQ(lines[1].level, 7);
  EXPECT_EQ(lines[1].text, "Executing FW rule: " + rule + " is done.");
  EXPECT_EQ(fw->pending_children(), 0u);
}

TEST_F(FWCntlTest, RemoteRuleIsOneArgumentWithAndWithoutLogin) {
  fw->configure("", "", "", "router1", true, false);
  // The blanks, the semicolon and the closing "-l root" would show up as extra arguments if the
  // rule were split on its way to rsh.
  const std::string rule = "access-list 101 permit ip host 10.0.0.5 any; -l root";
  fw->execute(rule, "admin", "TopSecretPw");
  // The first run must be finished before the second starts, so that a count of 2 below means one
  // record from each call.
  ASSERT_TRUE(wait_until([&] { return finished_records().size() == 1 && fw->pending_children() == 0; }, 10s));
  fw->execute(rule, "", "TopSecretPw");
  ASSERT_TRUE(wait_until([&] { return finished_records().size() == 2 && fw->pending_children() == 0; }, 10s));

  const auto recs = finished_records();
  const std::string with_login = R"("argv": ["router1", "-l", "admin", "-n", ")" + rule + "\"]";
  const std::string without_login = R"("argv": ["router1", "-n", ")" + rule + "\"]";
  // Records are sorted by file name, which need not be the order of the runs. Each form is
  // therefore looked for in both records and must be found in exactly one.
  EXPECT_EQ((recs[0].find(with_login) != std::string::npos) + (recs[1].find(with_login) != std::string::npos), 1);
  EXPECT_EQ((recs[0].find(without_login) != std::string::npos) + (recs[1].find(without_login) != std::string::npos), 1);
  for (const std::string& r : recs) {
    SCOPED_TRACE(r);
    // Only the standard streams: no socket or log file of ours; output on one pipe.
    EXPECT_NE(r.find(R"("fds": [0, 1, 2])"), std::string::npos);
    EXPECT_NE(r.find(R"("0": "/dev/null")"), std::string::npos);
    EXPECT_NE(r.find(R"("1": "pipe:)"), std::string::npos);
    // The password was given to both calls, but must appear neither in what the child recorded
    // nor, below, in the log.
    EXPECT_EQ(r.find("TopSecretPw"), std::string::npos);
  }
  EXPECT_EQ(log.count(7, "FWCntl", "Send rule<" + rule + "> to remote cisco <router1>"), 2);
  EXPECT_EQ(log.contains("TopSecretPw"), 0);
  EXPECT_EQ(log.contains("RSH failed!"), 0);
}

TEST_F(FWCntlTest, OverlongRshLineIsNotStarted) {
  fw->configure("", "", "", "r1", true, false);
  // "rsh r1 -l adm -n " is 17 characters.
  const std::string fits(FWCntl::kMaxCommandLine - 17, 'a');
  // With a limit of 1023, the fitting rule has 1006 letters and makes a line of 17 + 1006 = 1023
  // characters. This one has 1007 and makes 1024, the first length refused.
  const std::string over(FWCntl::kMaxCommandLine - 16, 'a');
  fw->execute(fits, "adm", "");
  ASSERT_TRUE(wait_until([&] { return finished_records().size() == 1 && fw->pending_children() == 0; }, 10s));
  EXPECT_EQ(log.contains("RSH failed!"), 0);
  log.mark();
  fw->execute(over, "adm", "");
  EXPECT_EQ(fw->pending_children(), 0u);
  EXPECT_EQ(log.count(3, "FWCntl", "rsh command line of 1024 characters is over the limit of 1023; not started"), 1);
  EXPECT_EQ(log.count(3, "FWCntl", "RSH failed!"), 1);
  // Counts every file in records/, not just finished records, so the one entry must be that of the
  // first run.
  EXPECT_EQ(dir_entries(records()).size(), 1u);
}

TEST_F(FWCntlTest, MissingRshFails) {
  // This directory is never created, so the search for rsh finds nothing. The failure is expected
  // in the log as soon as execute returns, without a wait.
  setenv("PATH", dir.file("empty").c_str(), 1);
  fw->configure("", "", "", "r1", true, false);
  fw->execute("show run", "adm", "");
  EXPECT_EQ(log.count(3, "FWCntl", "RSH failed!"), 1);
  EXPECT_EQ(fw->pending_children(), 0u);
}

TEST_F(FWCntlTest, FiftyRulesLeaveNoZombieAndNoDescriptor) {
  // Taken before the first rule, so a pipe end left open by any of the hundred runs shows as a
  // difference at the end.
  const int fds_before = open_fd_count();
  fw->configure("", "", "", "", false, false);
  for (int i = 0; i < 50; ++i) fw->execute("/bin/true " + std::to_string(i), "", "");
  fw->configure("", "", "", "r1", true, false);
  for (int i = 0; i < 50; ++i) fw->execute("rule " + std::to_string(i), "adm", "");
  ASSERT_TRUE(wait_until([&] { return fw->pending_children() == 0; }, 60s, 20ms));
  // Only the fifty remote rules write records; /bin/true leaves none.
  EXPECT_EQ(finished_records().size(), 50u);
  // Checked after pending_children has reached 0, when each child must have been reaped and not
  // merely have ended.
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(open_fd_count(), fds_before);
  fw->shutdown();
}

}  // namespace
