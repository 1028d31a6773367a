/*
 * Reads back the log file that Logger writes and lets tests count or extract its lines. A line is
 * a 9-character level prefix, a 16-character time stamp, then "source: text"; parse_log_line
 * splits it and unstamped removes the stamp so that lines can be compared exactly. LogCapture
 * opens the log at its path, mark() remembers the current end, and each later query rereads the
 * file from there through text() and lines(), so it sees what has been written up to that call.
 */
#include "tests/support/LogCapture.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "foundation/Logger.h"
#include "tests/support/Files.h"

namespace test_support {

LogLine parse_log_line(const std::string& line) {
  // The index in the table is the level, so " ERROR : " is 3. Each entry must stay 9 characters
  // long for the comparison below.
  static const char* const kPrefixes[] = {"*EMERG : ", "*ALERT : ", "*CRIT  : ", " ERROR : ", " Warn  : ",
                                          " Notice: ", " Info  : ", "?Debug : ", "?Trace : ", "-Stats : "};
  // These values stay for a line without a known prefix: level -1 and the whole line as its text.
  LogLine l{-1, "", line, line};
  for (int i = 0; i < 10; ++i)
    if (line.compare(0, 9, kPrefixes[i]) == 0) l.level = i;
  // The 9 characters of prefix and 16 of stamp make 25; a line with nothing after them keeps the
  // whole line as its text.
  if (l.level >= 0 && line.size() > 25) {
    const std::string rest = line.substr(25);
    // Only the first ": " separates, so "db: lost: x" gives source "db" and text "lost: x".
    // Without one, everything is the source and the text is empty.
    const size_t colon = rest.find(": ");
    l.source = rest.substr(0, colon);
    l.text = colon == std::string::npos ? "" : rest.substr(colon + 2);
  }
  return l;
}

// Only the shape is checked, not the values: "Xyz 99 99:99:99 " passes, while a day padded with a
// blank does not.
bool is_time_stamp(std::string_view s) {
  // A upper case, a lower case, 0 a digit, anything else itself.
  static constexpr std::string_view kShape = "Aaa 00 00:00:00 ";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The ctype functions need a non-negative value, which a plain char above 127 may not be.
    const unsigned char c = s[i];
    switch (kShape[i]) {
      case 'A':
        if (!isupper(c)) return false;
        break;
      case 'a':
        if (!islower(c)) return false;
        break;
      case '0':
        if (!isdigit(c)) return false;
        break;
      default:
        if (c != kShape[i]) return false;
    }
  }
  return true;
}

std::string unstamped(const std::string& line) {
  // The marker keeps a malformed line from equalling an expected one and makes it stand out in a
  // failure message. The length is tested first, so the cut at 9 is within the line.
  if (line.size() < 25 || !is_time_stamp(std::string_view(line).substr(9, 16))) return "<malformed> " + line;
  return line.substr(0, 9) + line.substr(25);
}

std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : read_lines(path)) out.push_back(unstamped(l));
  return out;
}

int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Occurrences do not overlap: "aa" is found twice in "aaaa". An empty what would never advance
  // the search, so it must not be passed.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The prefix and tail together must equal the whole line without its stamp, not just a part of it.
int count_log_lines(const std::string& text, const std::string& prefix, const std::string& tail) {
  const std::string want = prefix + tail;
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += unstamped(line) == want;
  return n;
}

std::vector<std::string> texts(const std::vector<LogLine>& lines, int level, const std::string& source) {
  std::vector<std::string> out;
  for (const LogLine& l : lines)
    if (l.level == level && l.source == source) out.push_back(l.text);
  return out;
}

LogCapture::LogCapture(std::string path) : path_(std::move(path)) {
  // The member is used because the parameter has been moved from. Throwing here keeps a test from
  // running on without its log.
  if (!Logger::instance()->open_stream(7, path_, true)) throw std::runtime_error("cannot open " + path_);
}

void LogCapture::mark() {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path_, ec);
  // When the size cannot be read, the mark falls back to the start, and the whole file counts.
  offset_ = ec ? 0 : size;
}

std::string LogCapture::text() const {
  const std::string all = read_file(path_);
  // A file that has not grown since the mark, or is now shorter than it, gives "".
  return offset_ < all.size() ? all.substr(offset_) : "";
}

std::vector<LogLine> LogCapture::lines() const {
  std::vector<LogLine> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(parse_log_line(line));
  return out;
}

int LogCapture::count(int level, const std::string& source, const std::string& text) const {
  int n = 0;
  for (const LogLine& l : lines()) n += l.level == level && l.source == source && l.text == text;
  return n;
}

// Counts lines, not occurrences, and searches the raw line, so the level prefix and the stamp can
// match too.
int LogCapture::contains(const std::string& needle) const {
  int n = 0;
  for (const LogLine& l : lines()) n += l.line.find(needle) != std::string::npos;
  return n;
}

// With the prefix "user ", the text "user 42" gives "42"; texts that do not start with the prefix
// are dropped.
std::vector<std::string> LogCapture::suffixes(int level, const std::string& source, const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& t : texts(lines(), level, source))
    if (t.rfind(prefix, 0) == 0) out.push_back(t.substr(prefix.size()));
  return out;
}

}  // namespace test_support
