#pragma once
// Shared by the foundation tests: the log files read back as lines with the time stamps cut
// off (so tests compare the fixed text only), temp dir clean-up, and the LockSet entries held.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/LockSet.h"

namespace foundation_test {

// Removes a test's temp dir and everything in it; a missing dir is fine.
inline void remove_temp_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "Mmm dd hh:mm:ss ": A upper case, a lower case, 0 a digit, anything else itself.
inline bool is_time_stamp(std::string_view s) {
  static constexpr std::string_view kShape = "Aaa 00 00:00:00 ";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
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

// A line without its time stamp: the 9-character level prefix, then "source: text".
inline std::string unstamped(const std::string& line) {
  if (line.size() < 25 || !is_time_stamp(std::string_view(line).substr(9, 16))) return "<malformed> " + line;
  return line.substr(0, 9) + line.substr(25);
}

inline std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : read_lines(path)) out.push_back(unstamped(l));
  return out;
}

inline int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The LockSet entries that somebody holds right now, as a mask.
inline int busy_entries() {
  LockSet& ls = LockSet::instance();
  std::lock_guard<std::mutex> lk(ls.master());
  int busy = 0;
  for (int i = 0; i < LockSet::kEntries; ++i) {
    if (ls.try_lock(1 << i) == 0)
      ls.release(1 << i);
    else
      busy |= 1 << i;
  }
  return busy;
}

}  // namespace foundation_test
