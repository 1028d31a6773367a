#pragma once
// The byte-vector rows of one stream checked against its records: a "bad" row's reader throws
// its error, an "ok" row reads as its record, a "canon" row also is what the writer writes.
// The reader and the writer are picked by the row's name after the prefix, up to the next '.'.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lumo/streams/PacketItems.h"
#include "tests/support/ByteVectors.h"

namespace stream_rows {

template <class Record, class Read, class Write>
void check(const std::vector<test_support::ByteVector>& rows, size_t prefix, const std::map<std::string, Record>& records,
           const std::map<std::string, int>& errors, Read read, Write write) {
  ASSERT_EQ(records.size() + errors.size(), rows.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rest = row.name.substr(prefix);
    const std::string reader = rest.substr(0, rest.find('.'));
    lumo::PacketItemReader in(row.bytes);
    if (row.outcome == "bad") {
      ASSERT_EQ(1u, errors.count(row.name));
      int thrown = 0;
      try {
        read(reader, in);
      } catch (int e) {
        thrown = e;
      }
      EXPECT_EQ(errors.at(row.name), thrown);
      continue;
    }
    ASSERT_EQ(1u, records.count(row.name));
    const Record& want = records.at(row.name);
    EXPECT_EQ(want, read(reader, in));
    EXPECT_TRUE(in.at_end());
    if (row.outcome == "canon") {
      lumo::PacketItemWriter out;
      write(reader, want, out);
      EXPECT_EQ(test_support::hex_of(row.bytes), test_support::hex_of(out.bytes()));
    } else {
      EXPECT_EQ("ok", row.outcome);
    }
  }
}

}  // namespace stream_rows
