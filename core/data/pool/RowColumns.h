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

// A 64-bit counter: plain integers stay exact beyond 2^53; a text with a fraction or an
// exponent ("1e9", "12.7") is read as a real and truncated toward zero.
inline int64_t int64_of(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  const long long whole = strtoll(s, &end, 10);
  if (end && (*end == '.' || *end == 'e' || *end == 'E')) {
    const double d = strtod(s, nullptr);
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return whole;
}
inline int64_t int64_at(const std::vector<std::string>& row, size_t i) { return i < row.size() ? int64_of(row[i]) : 0; }
inline bool flag_at(const std::vector<std::string>& row, size_t i) { return int_at(row, i) != 0; }

inline const std::string& text_at(const std::vector<std::string>& row, size_t i) {
  static const std::string kNone;
  return i < row.size() ? row[i] : kNone;
}

}  // namespace row_columns
