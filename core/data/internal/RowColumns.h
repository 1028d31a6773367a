#pragma once
// Column readers for loaders: a missing column reads as 0 or "", a text that is no number
// as 0 (the loaders' rule for every table).
#include <cstdlib>
#include <string>
#include <vector>

namespace row_columns {

inline int int_at(const std::vector<std::string>& row, size_t i) { return i < row.size() ? atoi(row[i].c_str()) : 0; }
inline double real_at(const std::vector<std::string>& row, size_t i) {
  return i < row.size() ? atof(row[i].c_str()) : 0;
}

}  // namespace row_columns
