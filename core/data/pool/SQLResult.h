#pragma once
// What a statement gave back: rows of column texts (SQL NULL is ""), and for exec the last
// insert id (ledger ids outgrow 32 bits) and the low 32 bits of the affected row count.
#include <cstdint>
#include <string>
#include <vector>

struct SQLResult {
  std::vector<std::vector<std::string>> rows;
  uint64_t insert_id = 0;
  uint32_t affected_rows = 0;
};
