/*
 * Tests the helpers that other tests lean on: temporary directories, whole-file reading and
 * writing, waiting with a deadline, and reading the log back. Each test that needs files makes its
 * own TempDir, so nothing is shared through the disk. The log test writes through the real logger
 * and reads the same file by two routes, the capture's window since its mark and the helpers that
 * take the whole file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

TEST(TempDir, LivesUnderTmpdirWithItsPrefixAndGoesWithAllItHolds) {
  std::optional<TempDir> outer;
  outer.emplace("obx5_support_outer");
  // TMPDIR is process-wide; pointing it at outer shows that an empty base follows it.
  ASSERT_EQ(setenv("TMPDIR", outer->path.c_str(), 1), 0);
  std::string path;
  {
    TempDir dir("obx5_support_test");
    // The same prefix twice: the names differ only by what mkdtemp puts in place of the X's.
    TempDir other("obx5_support_test");
    path = dir.path;
    EXPECT_NE(dir.path, other.path);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(outer->path));
    EXPECT_EQ(fs::path(path).filename().string().rfind("obx5_support_test.", 0), 0u) << path;
    EXPECT_EQ(dir.file("a.log"), path + "/a.log");
    // Nested content makes the removal recursive; deleting an empty directory would not show that.
    fs::create_directories(path + "/sub/deeper");
    write_file(path + "/sub/deeper/f", "x");
  }
  EXPECT_FALSE(fs::exists(path));
  // Unset before outer goes, or later tests would be sent to a directory that no longer exists.
  ASSERT_EQ(unsetenv("TMPDIR"), 0);
  // mkdtemp creates only the last path component, so a missing base makes it fail.
  EXPECT_THROW(TempDir("x", outer->path + "/missing"), std::runtime_error);
}

TEST(Files, WholeFilesAndMissingOnes) {
  TempDir dir("obx5_support_test");
  // The length is given because the embedded NUL would otherwise end the string after "a".
  const std::string bytes("a\0b\r\nlast", 9);
  write_file(dir.file("f"), bytes);
  EXPECT_EQ(read_file(dir.file("f")), bytes);
  // Only the newline splits: the NUL and the carriage return stay in the line, and the last line
  // counts without a newline.
  EXPECT_EQ(read_lines(dir.file("f")), (std::vector<std::string>{std::string("a\0b\r", 4), "last"}));
  write_file(dir.file("f"), "short");  // truncates
  EXPECT_EQ(read_file(dir.file("f")), "short");

  std::string text = "untouched";
  EXPECT_EQ(read_file(dir.file("none")), "");
  // The bool form tells a missing file from an empty one, and leaves the output alone on failure.
  EXPECT_FALSE(read_file(dir.file("none"), &text));
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(read_lines(dir.file("none")).empty());
  write_file(dir.file("empty"), "");
  EXPECT_TRUE(read_file(dir.file("empty"), &text));
  EXPECT_EQ(text, "");
}

TEST(WaitUntil, ReturnsOnceTrueAndLooksAgainAfterTheDeadline) {
  int calls = 0;
  // The count stays at 3, so the condition is not called again once it has held.
  EXPECT_TRUE(wait_until([&] { return ++calls == 3; }, 10s, 1ms));
  EXPECT_EQ(calls, 3);

  // Taken before wait_until sets its deadline, so a last call after that deadline is surely more
  // than 50 ms later than t0.
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last;
  EXPECT_FALSE(wait_until([&] {
    last = std::chrono::steady_clock::now();
    return false;
  }, 50ms, 20ms));
  EXPECT_GT(last - t0, 50ms);
}

TEST(LogCapture, ReadsWhatWasLoggedSinceTheMark) {
  TempDir dir("obx5_support_test");
  LogCapture log(dir.file("debug.log"));
  log_message_src(4, "probe", "before");
  // "before" stays in the file but falls outside the window that lines(), count(), contains() and
  // suffixes() read.
  log.mark();
  log_message_src(4, "probe", "after %d", 1);
  log_message_src(7, "other", "no: split");

  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].source, "probe");
  EXPECT_EQ(lines[0].text, "after 1");
  EXPECT_EQ(lines[1].source, "other");
  // Only the first ": " separates source from text, so a later one stays in the text.
  EXPECT_EQ(lines[1].text, "no: split");
  EXPECT_EQ(log.count(4, "probe", "before"), 0);
  EXPECT_EQ(log.count(4, "probe", "after 1"), 1);
  // The needle is matched against the raw line, level prefix included; the "before" line has it
  // too but precedes the mark.
  EXPECT_EQ(log.contains("Warn  : "), 1);
  EXPECT_EQ(log.suffixes(4, "probe", "after "), std::vector<std::string>{"1"});

  // log_lines reads the whole file whatever the mark, so "before" is found here.
  const std::vector<std::string> all = log_lines(log.path());
  EXPECT_EQ(count_of(all, " Warn  : probe: before"), 1);
  EXPECT_EQ(count_of(all, "?Debug : other: no: split"), 1);
  EXPECT_EQ(unstamped("no time stamp here, but long enough"), "<malformed> no time stamp here, but long enough");
  EXPECT_EQ(parse_log_line("plain").level, -1);

  const std::string text = read_file(log.path());
  EXPECT_EQ(count_log_lines(text, " Warn  : ", "probe: after 1"), 1);
  EXPECT_EQ(count_log_lines(text, " Warn  : ", "after 1"), 0);  // the whole text, source and all
  EXPECT_EQ(count_log_lines(text, "?Debug : ", "probe: after 1"), 0);
  EXPECT_EQ(count_of(std::string("aaa, aa"), "aa"), 2u);  // finds do not overlap
}

}  // namespace
