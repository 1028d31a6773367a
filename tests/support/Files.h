#pragma once
// Whole files read and written in one call. Header-only, like TempDir.h.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The file's bytes; false (errno says why, *text untouched) when it cannot be opened or read.
inline bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  *text = s.str();
  return true;
}

// The file's bytes; "" when there is no such file or it cannot be read.
inline std::string read_file(const std::string& path) {
  std::string text;
  read_file(path, &text);
  return text;
}

// The lines without their newlines; none when the file cannot be read.
inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Creates the file or truncates it, and writes text.
inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace test_support
