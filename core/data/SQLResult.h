#pragma once
// What a statement gave back: rows of column texts (SQL NULL is ""), and for exec the low
// 32 bits of the last insert id and of the affected row count.
#include <cstdint>
#include <string>
#include <vector>

struct SQLResult {
  std::vector<std::vector<std::string>> rows;
  uint32_t insert_id = 0;
  uint32_t affected_rows = 0;
};
