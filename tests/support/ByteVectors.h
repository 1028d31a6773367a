#pragma once
// The byte-vector tables of the wire codecs' tests: one row per line, "name outcome hex...",
// the hex in groups of any size; blank lines and lines starting with '#' are skipped.
// Header-only: the codec tests link no test library.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using Bytes = std::vector<uint8_t>;

// Blanks between the digits are ignored.
inline Bytes from_hex(std::string_view text) {
  std::string hex;
  for (char c : text)
    if (c != ' ') hex += c;
  if (hex.size() % 2 != 0) throw std::runtime_error("an odd number of hex digits: " + hex);
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Upper-case digits, no blanks.
inline std::string hex_of(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
inline std::string hex_of(const Bytes& b) { return hex_of(b.data(), b.size()); }

struct ByteVector {
  std::string name;
  std::string outcome;  // what the codec's test expects of the row
  Bytes bytes;
};

// Throws std::runtime_error for a file that cannot be read or a row with an odd hex count.
inline std::vector<ByteVector> read_byte_vectors(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<ByteVector> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    ByteVector v;
    words >> v.name >> v.outcome;
    std::string hex, group;
    while (words >> group) hex += group;
    v.bytes = from_hex(hex);
    rows.push_back(std::move(v));
  }
  return rows;
}

}  // namespace test_support
