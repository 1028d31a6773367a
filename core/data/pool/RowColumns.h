#pragma once
// Column readers for loaders: a missing column reads as 0 or "", a text that is no number
// as 0 (the loaders' rule for every table). Each reads a copied row (a vector of texts) and a
// row the connection hands on (SQLRow, SQL NULL as null) alike.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/pool/SQLResult.h"

namespace row_columns {

// atoi's value; a plain decimal of up to nine digits, the common case, is read here.
inline int int_of(const char* text) {
  const char* p = text + (*text == '-');
  int v = 0;
  int digits = 0;
  for (; digits < 9 && p[digits] >= '0' && p[digits] <= '9'; ++digits) v = v * 10 + (p[digits] - '0');
  if (digits == 0 || p[digits] != '\0') return atoi(text);
  return *text == '-' ? -v : v;
}

// The low 32 bits of a decimal text: an unsigned address above 2^31 and a negative text both
// keep their bit pattern (atoi of 4294967295 is undefined).
inline uint32_t bits_of(const char* text) { return static_cast<uint32_t>(strtoll(text, nullptr, 10)); }
inline uint32_t bits_of(const std::string& text) { return bits_of(text.c_str()); }

// A 64-bit counter: plain integers stay exact beyond 2^53; a text with a fraction or an
// exponent ("1e9", "12.7") is read as a real and truncated toward zero.
inline int64_t int64_of(const char* s) {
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
inline int64_t int64_of(const std::string& text) { return int64_of(text.c_str()); }

// The column's text, "" for a missing column (and, in a handed-on row, for SQL NULL).
inline const char* c_text_at(const std::vector<std::string>& row, size_t i) { return i < row.size() ? row[i].c_str() : ""; }
inline const char* c_text_at(const SQLRow& row, size_t i) {
  return i < row.count && row.values[i] ? row.values[i] : "";
}

template <class Row>
int int_at(const Row& row, size_t i) {
  return int_of(c_text_at(row, i));
}
template <class Row>
double real_at(const Row& row, size_t i) {
  return atof(c_text_at(row, i));
}
template <class Row>
uint32_t bits_at(const Row& row, size_t i) {
  return bits_of(c_text_at(row, i));
}
template <class Row>
int64_t int64_at(const Row& row, size_t i) {
  return int64_of(c_text_at(row, i));
}
template <class Row>
bool flag_at(const Row& row, size_t i) {
  return int_at(row, i) != 0;
}

inline const std::string& text_at(const std::vector<std::string>& row, size_t i) {
  static const std::string kNone;
  return i < row.size() ? row[i] : kNone;
}
inline std::string_view text_at(const SQLRow& row, size_t i) {
  if (i >= row.count || !row.values[i]) return {};
  return std::string_view(row.values[i], row.lengths[i]);
}

inline size_t column_count(const std::vector<std::string>& row) { return row.size(); }
inline size_t column_count(const SQLRow& row) { return row.count; }

// Runs the SELECT through the data module and calls each(row) with every row (an SQLRow) as
// the connection reads it, none copied. each runs under the connection's lock while the
// result is open, so it must send no statement, and a row is valid only during its call.
// Rows that came back copied (SQLResult::each_row) are handed on afterwards, in order.
template <class DataModule, class Each>
void select_each(DataModule& dba, const std::string& stmt, Each&& each) {
  SQLResult r;
  r.each_row = [&each](const SQLRow& row) { each(row); };
  dba.select(stmt, &r);
  std::vector<const char*> values;
  std::vector<unsigned long> lengths;
  for (const std::vector<std::string>& copied : r.rows) {
    values.clear();
    lengths.clear();
    for (const std::string& text : copied) {
      values.push_back(text.c_str());
      lengths.push_back(text.size());
    }
    each(SQLRow{values.data(), lengths.data(), static_cast<unsigned>(copied.size())});
  }
}

}  // namespace row_columns
