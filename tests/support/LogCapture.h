#pragma once
// The logger's lines read back by the tests: its debug stream, which gets every level, opened
// on a file of the test's own, and the line format taken apart again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A line as the logger writes it: the 9-character level prefix, the time stamp
// "Mmm dd hh:mm:ss " (16 characters), then "source: text".
struct LogLine {
  int level;           // -1: not in the logger's format
  std::string source;  // before the first ": "
  std::string text;    // after it; the whole line when level is -1
  std::string line;    // as written
};

// The line taken apart. The level prefixes are written out here, not taken from the logger,
// so that a wrong one in the logger shows.
LogLine parse_log_line(const std::string& line);

// "Mmm dd hh:mm:ss ": an upper case letter, lower case ones, digits, blanks and colons.
bool is_time_stamp(std::string_view s);
// The line without its time stamp: the level prefix, then "source: text"; "<malformed> " and
// the line when it has no time stamp.
std::string unstamped(const std::string& line);
// A log file's lines, unstamped; none when there is no file.
std::vector<std::string> log_lines(const std::string& path);

// How often `line` stands in lines.
int count_of(const std::vector<std::string>& lines, const std::string& line);
// How often `what` stands in text, the finds not overlapping.
size_t count_of(const std::string& text, const std::string& what);
// The lines of text that are `prefix` (a level prefix), a time stamp, then exactly `tail`.
int count_log_lines(const std::string& text, const std::string& prefix, const std::string& tail);
// The texts of the lines at `level` from `source`.
std::vector<std::string> texts(const std::vector<LogLine>& lines, int level, const std::string& source);

// The logger's debug stream on `path` for as long as the test runs (the logger keeps it after
// this object goes). mark() starts a new window: the readers see only what was written after it.
// Not thread-safe; a test thread reads while the code under test logs.
class LogCapture {
 public:
  // Throws std::runtime_error when the stream cannot be opened.
  explicit LogCapture(std::string path);

  const std::string& path() const { return path_; }
  void mark();

  // What was written since the mark, as written.
  std::string text() const;
  std::vector<LogLine> lines() const;

  // Lines at `level` from `source` with exactly this text.
  int count(int level, const std::string& source, const std::string& text) const;
  // Lines of any kind that contain `needle` anywhere, prefix and source included.
  int contains(const std::string& needle) const;
  // What follows `prefix` in the texts at `level` from `source` that start with it.
  std::vector<std::string> suffixes(int level, const std::string& source, const std::string& prefix) const;

 private:
  std::string path_;
  std::uintmax_t offset_ = 0;
};

}  // namespace test_support
