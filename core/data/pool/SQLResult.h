#pragma once
// What a statement gave back: rows of column texts (SQL NULL is ""), and for exec the last
// insert id (ledger ids outgrow 32 bits) and the low 32 bits of the affected row count.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One row as the connection reads it: the column texts, each ending in a NUL, null for SQL
// NULL, and their lengths. Valid only during the call that is handed it.
struct SQLRow {
  const char* const* values = nullptr;
  const unsigned long* lengths = nullptr;
  unsigned count = 0;
};

struct SQLResult {
  std::vector<std::vector<std::string>> rows;
  uint64_t insert_id = 0;
  uint32_t affected_rows = 0;
  // Set before a select: the connection hands it each row as it arrives, copying none, while
  // the server still sends the rest. It runs under the connection's lock with the result
  // still open, so it must send no statement. Rows that came as copies all the same (a
  // statement sent again after a failure, a data module that answers itself) are left in
  // rows; row_columns::select_each hands those on too.
  std::function<void(const SQLRow&)> each_row;
};
