#pragma once
// Column readers for loaders: a missing column reads as 0 or "", a text that is no number
// as 0 (the loaders' rule for every table).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace row_columns {

inline int int_at(const std::vector<std::string>& row, size_t i) { return i < row.size() ? atoi(row[i].c_str()) : 0; }
inline double real_at(const std::vector<std::string>& row, size_t i) {
  return i < row.size() ? atof(row[i].c_str()) : 0;
}

// The low 32 bits of a decimal text: an unsigned address above 2^31 and a negative text both
// keep their bit pattern (atoi of 4294967295 is undefined).
inline uint32_t bits_of(const std::string& text) { return static_cast<uint32_t>(strtoll(text.c_str(), nullptr, 10)); }
inline uint32_t bits_at(const std::vector<std::string>& row, size_t i) { return i < row.size() ? bits_of(row[i]) : 0; }

inline const std::string& text_at(const std::vector<std::string>& row, size_t i) {
  static const std::string kNone;
  return i < row.size() ? row[i] : kNone;
}

}  // namespace row_columns
