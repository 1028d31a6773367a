/*
 * Checks how config text becomes keys with ordered lists of values and what gets logged on the
 * way, then the pid path fallback, the option parser, the base path lookup and the log level
 * reading. The fixture puts the config file and the captured log in one temporary directory, so a
 * test writes text, constructs a config on it and compares values and log lines. Tests outside the
 * fixture construct with an empty path, which reads no file, or call free functions. The option
 * parser keeps its position in globals between calls, so its test must reset it before each case.
 */
#include "foundation/OBXConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using test_support::LogCapture;
using test_support::read_lines;
using test_support::TempDir;
using test_support::write_file;

// Lines of `prefix`, a time stamp, then exactly `tail`, in the log file.
int count_log_lines(const std::string& log, const std::string& prefix, const std::string& tail) {
  // The log is read afresh on each call, so a count covers what was logged up to that moment.
  return test_support::count_log_lines(test_support::read_file(log), prefix, tail);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // Each call uses the same file name, so a config has to be loaded before the next call writes
  // other text there.
  std::string write_config(const std::string& text) {
    const std::string path = dir_.file("obx5.cfg");
    write_file(path, text);
    return path;
  }

  // The order of these three members matters: log_ is built from dir_ and capture_ from log_.
  // Destruction runs in reverse, so the capture ends before the directory object goes.
  TempDir dir_{"obx5_config_test"};
  const std::string log_ = dir_.file("debug.log");
  LogCapture capture_{log_};
};

TEST_F(ConfigFileTest, LineFormat) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::vector<std::string> values;
    std::vector<std::string> absent;  // keys that must not have been created
  };
  // Only the first = splits a line: "k = a = b" gives the key "k" and the value "a = b". Blanks
  // around both parts go, but a tab next to the = stays, so "k\t=\tv" is stored under "k\t" with
  // the value "\tv".
  const std::vector<Case> cases = {
      {"blanks around key, = and value", "  log_level  =  5  \n", "log_level", {"5"}, {}},
      {"split at the first =", "k = a = b\n", "k", {"a = b"}, {"k = a"}},
      {"empty value", "k =\n", "k", {""}, {}},
      {"empty key", "=v\n", "", {"v"}, {}},
      {"tab before key stays", "\tkey=v\n", "\tkey", {"v"}, {"key"}},
      {"tabs around = stay", "k\t=\tv\n", "k\t", {"\tv"}, {"k"}},
      {"blanks, CR and LF after value go", "k=v  \r\n", "k", {"v"}, {}},
      {"last line without newline", "a=1\nk=v", "k", {"v"}, {}},
      {"repeated key keeps file order", "lumo_bind_host = 10.0.0.1\nlumo_bind_host = 10.0.0.2\n", "lumo_bind_host",
       {"10.0.0.1", "10.0.0.2"}, {}},
      {"blanks then # is a comment", "   # note = x\nk=v\n", "k", {"v"}, {"# note", "#note"}},
      {"; is a comment", "; k = x\n", "k", {}, {"; k"}},
      {"# after a value is part of it", "k = v # not a comment\n", "k", {"v # not a comment"}, {}},
      {"keys are case-sensitive", "Log_Level = 7\n", "log_level", {}, {}},
      {"blank and CR-only lines skipped", "\r\n   \n\nk=v\n", "k", {"v"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OBXConfig config(write_config(c.text));
    EXPECT_FALSE(config.load_failed());
    EXPECT_EQ(config.get_all(c.key), c.values);
    // get returns the first value, and an empty string both for a key that is missing and for one
    // whose value is empty. Only get_all, compared above, tells the two apart.
    EXPECT_EQ(config.get(c.key), c.values.empty() ? "" : c.values.front());
    // An unknown key gives an empty list. These are the keys that a wrong split or wrong trimming
    // would have produced.
    for (const std::string& key : c.absent) EXPECT_TRUE(config.get_all(key).empty()) << key;
  }
}

// 4095 characters make one line; the rest of the physical line is read as the next one.
TEST_F(ConfigFileTest, LongLineIsReadInPieces) {
  // "a=" and 4093 characters fill exactly 4095, so the first piece ends right before "b=c", which
  // then parses as a line of its own.
  const std::string long_value(4093, 'x');
  OBXConfig config(write_config("a=" + long_value + "b=c\n"));
  EXPECT_EQ(config.get("a"), long_value);
  EXPECT_EQ(config.get("b"), "c");
}

TEST_F(ConfigFileTest, LineWithoutEqualsIsReportedAndTheRestIsRead) {
  // Line numbers count skipped lines; a tab alone is no blank, so it is a line without "=".
  OBXConfig config(write_config("# header\n\nno equals here\n\t\nk = v\n"));
  EXPECT_FALSE(config.load_failed());
  EXPECT_EQ(config.get("k"), "v");
  EXPECT_EQ(count_log_lines(log_, " ERROR : ", "OBX5 Config: Import: parse error at line 3"), 1);
  EXPECT_EQ(count_log_lines(log_, " ERROR : ", "OBX5 Config: Import: parse error at line 4"), 1);
  EXPECT_EQ(count_log_lines(log_, " ERROR : ", "OBX5 Config: Import: parse error at line 5"), 0);
}

TEST_F(ConfigFileTest, ParseErrorLineCountsTheLongLinePieces) {
  OBXConfig config(write_config("a=" + std::string(4093, 'x') + "b=c\nbroken\n"));
  EXPECT_EQ(count_log_lines(log_, " ERROR : ", "OBX5 Config: Import: parse error at line 3"), 1);
}

TEST_F(ConfigFileTest, LoadLogsTheFileItProcesses) {
  const std::string path = write_config("k=v\n");
  OBXConfig config(path);
  EXPECT_EQ(config.flags(), 0u);
  EXPECT_EQ(count_log_lines(log_, " Notice: ", "OBX5 Config: Processing config file: " + path), 1);
  EXPECT_EQ(config.key(), "config");
  EXPECT_EQ(config.lock_mask(), kLockCache);
}

TEST_F(ConfigFileTest, MissingFileFailsTheLoad) {
  const std::string path = dir_.file("missing.cfg");
  OBXConfig config(path);
  EXPECT_TRUE(config.load_failed());
  EXPECT_EQ(config.flags() & OBXConfig::kLoadFailed, OBXConfig::kLoadFailed);
  // Counted before load is called again below, so nothing logged by that second attempt can change
  // the number.
  EXPECT_EQ(count_log_lines(log_, " ERROR : ", "OBX5 Config: " + path + ": No such file or directory"), 1);
  // A direct call reports failure by its return value; the constructor has none, so there the flag
  // must be asked.
  EXPECT_EQ(config.load(path), -1);
  EXPECT_TRUE(config.get_all("k").empty());
}

TEST_F(ConfigFileTest, EmptyPathLoadsNothing) {
  OBXConfig config("");
  EXPECT_EQ(config.flags(), 0u);
  for (const std::string& line : read_lines(log_)) EXPECT_EQ(line.find("Processing config file"), std::string::npos);
  EXPECT_EQ(config.get("k"), "");
}

// parse is what the fuzzer calls: it must read text as load reads the same text from a file.
TEST_F(ConfigFileTest, ParseReadsTextAsLoadReadsItsFile) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  };
  // The long line holds 5000 v's after "k=". The first piece takes 4093 of them, so the second
  // starts with the other 907 and its key is those 907 characters. The text with a NUL needs its
  // length of 12 given, as std::string would otherwise stop at the NUL.
  const Case cases[] = {
      {"lines, comments and a repeated key", "a = 1\n# b = 2\n; c=3\na=4\r\nno equals\n  d=  \n", {"a", "b", "c", "d"}},
      {"last line without newline", "a=1\nb=2", {"a", "b"}},
      {"a line longer than a piece", "k=" + std::string(5000, 'v') + "=w\nafter=1\n",
       {"k", std::string(907, 'v'), "after"}},
      {"a NUL ends the piece's text", std::string("a=1\0b=2\nc=3\n", 12), {"a", "b", "c"}},
      {"empty", "", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OBXConfig from_file(write_config(c.text));
    OBXConfig from_text("");
    from_text.parse(c.text);
    // This only shows that both ways agree; the values themselves are pinned down in LineFormat.
    for (const std::string& key : c.keys)
      EXPECT_EQ(from_file.get_all(key), from_text.get_all(key)) << key.substr(0, 20);
  }
}

TEST(OBXConfigTest, AddAppendsAndCreatesKeys) {
  OBXConfig config("");
  config.add("db_host", "a");
  config.add("db_host", "b");
  config.add("db_user", "");
  EXPECT_EQ(config.get_all("db_host"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.get("db_host"), "a");
  // Adding an empty string still stores a value: the list has one empty element and is not itself
  // empty.
  EXPECT_EQ(config.get_all("db_user"), std::vector<std::string>{""});
  EXPECT_TRUE(config.get_all("DB_HOST").empty());
}

TEST(OBXConfigTest, PidPathFallsBackToTheDefault) {
  OBXConfig config("");
  EXPECT_EQ(config.pid_path(), "/var/run/obx5_unknown.pid");
  config.set_pid_path("/run/obx5/core.pid");
  EXPECT_EQ(config.pid_path(), "/run/obx5/core.pid");
  // Setting an empty path brings the default back, so an empty string cannot be stored as a path
  // of its own.
  config.set_pid_path("");
  EXPECT_EQ(config.pid_path(), "/var/run/obx5_unknown.pid");
  EXPECT_EQ(config.write_pid(), 0);
}

// ---- option parser ----

struct Step {
  int ret;
  // Empty when optarg is null after the call, which keeps "no argument" apart from an argument
  // that is an empty string.
  std::optional<std::string> arg;
};

TEST(GetoptTest, Sequences) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // without the program name
    const char* options;
    std::vector<Step> steps;        // every call, the last returning -1
    // Index in argv of the first word not consumed, with the program name at 0. For "-d file -c x"
    // it stays 2, the place of "file", even after a second call.
    int optind_after;
    std::string err;                // standard error over all calls
  };
  // In the first case 'd' is a plain flag and 'c' takes the next word, so both words are used up
  // and the index ends at 3. A missing argument and an unknown letter both return '?', and only
  // the message tells them apart.
  const std::vector<Case> cases = {
      {"-dc x", {"-dc", "x"}, "dc:", {{'d', {}}, {'c', "x"}, {-1, {}}}, 3, ""},
      {"group of flags", {"-dv"}, "dv", {{'d', {}}, {'v', {}}, {-1, {}}}, 2, ""},
      {"-cx takes x as argument", {"-cx", "y"}, "c:", {{'c', "x"}, {-1, {}}}, 2, ""},
      {"argument resets", {"-cx", "-d"}, "c:d", {{'c', "x"}, {'d', {}}, {-1, {}}}, 3, ""},
      {"argument that looks like an option", {"-c", "-d"}, "c:d", {{'c', "-d"}, {-1, {}}}, 3, ""},
      {"-- is consumed", {"-d", "--", "-c", "x"}, "dc:", {{'d', {}}, {-1, {}}}, 3, ""},
      {"first non-option is kept", {"-d", "file", "-c", "x"}, "dc:", {{'d', {}}, {-1, {}}, {-1, {}}}, 2, ""},
      {"- alone is no option", {"-", "-d"}, "d", {{-1, {}}}, 1, ""},
      {"no arguments", {}, "d", {{-1, {}}}, 1, ""},
      {"missing argument", {"-d", "-c"}, "dc:", {{'d', {}}, {'?', {}}, {-1, {}}}, 3, "prog: -c argument missing\n"},
      {"unknown option, rest of group read", {"-zd"}, "d", {{'?', {}}, {'d', {}}, {-1, {}}}, 2,
       "prog: unknown option -z\n"},
      {"colon is no option", {"-:"}, "c:", {{'?', {}}, {-1, {}}}, 2, "prog: unknown option -:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"prog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not be changed or resized from here on.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    OBX::getopt_reset_for_test();
    testing::internal::CaptureStderr();
    std::vector<Step> got;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const int r = OBX::getopt(argc, argv.data(), c.options);
      // optarg is copied into a string at once, because the next call may change it.
      got.push_back({r, OBX::optarg ? std::optional<std::string>(OBX::optarg) : std::nullopt});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.size(), c.steps.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      EXPECT_EQ(got[i].ret, c.steps[i].ret);
      EXPECT_EQ(got[i].arg, c.steps[i].arg);
    }
    EXPECT_EQ(OBX::optind, c.optind_after);
    EXPECT_EQ(err, c.err);
  }
}

// ---- base path from the settings store ----

TEST(BasePathTest, FromTheSettingsStore) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::string base;
    std::string config_path;
  };
  // An absent file, section or value, and an empty value, give an empty base. The config path is
  // then empty too, not "/obx5.cfg". As in the config file, the first = splits, so
  // "BasePath=/opt/a=b" yields "/opt/a=b".
  const std::vector<Case> cases = {
      {"present", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=/opt/obx5\n", "/opt/obx5",
       "/opt/obx5/obx5.cfg"},
      {"names in other case", "[hkey_local_machine\\software\\verno\\obx5]\nbasepath=/srv/obx5\n", "/srv/obx5",
       "/srv/obx5/obx5.cfg"},
      {"among other values and sections",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\nBasePath=/wrong\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\n"
       "Version=5\nBasePath=/opt/a=b\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Later]\nBasePath=/later\n",
       "/opt/a=b", "/opt/a=b/obx5.cfg"},
      {"no file", std::nullopt, "", ""},
      {"no section", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\nBasePath=/wrong\n", "", ""},
      {"no value", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nVersion=5\n", "", ""},
      {"empty value", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=\n", "", ""},
  };
  const TempDir dir("obx5_config_test");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has its own file name, so the case without a file cannot pick up one written by an
    // earlier case.
    const std::string path = dir.file("registry" + std::to_string(i));
    if (c.file) write_file(path, *c.file);
    ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", path.c_str(), 1), 0);
    EXPECT_EQ(get_base_path(), c.base);
    EXPECT_EQ(default_config_path(), c.config_path);
  }
}

}  // namespace

namespace {

// The one reading of log_level that the core, the firewall agent and the RADIUS server share.
TEST(ConfigLogLevel, ClampsToTheLoggerLevels) {
  // Digits are read up to the first other character, so "2x" gives 2 and "x" gives 0. Results are
  // then held within 0 to 3, and a number too long for 64 bits ends at 3 instead of wrapping
  // round.
  const std::pair<const char*, int> cases[] = {{"0", 0}, {"2", 2}, {"3", 3}, {"9", 3}, {"-2", 0},
                                               {"2x", 2}, {"x", 0}, {" 1", 1}, {"99999999999999999999", 3}};
  for (const auto& [text, level] : cases) EXPECT_EQ(config_log_level(text), level) << text;
}

}  // namespace
