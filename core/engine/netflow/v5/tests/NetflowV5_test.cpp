/*
 * Tests the v5 decoder and encoder against a table of byte vectors and against each other. The
 * table test covers refused headers, cut datagrams and the round trip of each whole record.
 * Further tests pin every field to its place and byte order, fill a datagram to its limit, and
 * check null data and the error texts.
 */
#include "core/engine/netflow/v5/NetflowV5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ByteVectors.h"

namespace {

// A row of vectors.txt; its outcome is "short", "version" or "announced/complete".
using Vector = test_support::ByteVector;
using test_support::hex_of;

std::vector<Vector> read_vectors() { return test_support::read_byte_vectors(OBX5_NETFLOW_V5_VECTORS); }

// The result points into rows, so rows has to outlive it.
const Vector* find_vector(const std::vector<Vector>& rows, const std::string& name) {
  for (const Vector& v : rows)
    if (v.name == name) return &v;
  return nullptr;
}


TEST(NetflowV5Test, VectorTable) {
  const std::vector<Vector> rows = read_vectors();
  // Without a minimum an unread file would give no rows, and the loop would pass having tested
  // nothing.
  ASSERT_GE(rows.size(), 10u) << "vectors.txt not read: " << OBX5_NETFLOW_V5_VECTORS;
  for (const Vector& v : rows) {
    SCOPED_TRACE(v.name);
    // An exact-size heap copy: a read past the end trips the address sanitizer.
    const size_t n = v.bytes.size();
    // A row without bytes passes a null pointer, so it takes the decoder's null path.
    std::unique_ptr<uint8_t[]> buf(n ? new uint8_t[n] : nullptr);
    if (n) std::memcpy(buf.get(), v.bytes.data(), n);
    const nfv5::Header h = nfv5::decode_header(buf.get(), n);

    if (v.outcome == "short" || v.outcome == "version") {
      EXPECT_EQ(v.outcome == "short" ? nfv5::DecodeError::kShort : nfv5::DecodeError::kVersion, h.error)
          << nfv5::decode_error_text(h.error);
      EXPECT_FALSE(h.valid);
      // A refused header leaves both counts at zero, so a caller looping up to complete does
      // nothing.
      EXPECT_EQ(0, h.announced);
      EXPECT_EQ(0u, h.complete);
      continue;
    }
    unsigned announced = 0, complete = 0;
    char extra = 0;
    // The trailing %c catches surplus text: "3/1" converts two items, "3/1x" three, which fails.
    ASSERT_EQ(2, std::sscanf(v.outcome.c_str(), "%u/%u%c", &announced, &complete, &extra)) << v.outcome;
    EXPECT_EQ(nfv5::DecodeError::kNone, h.error) << nfv5::decode_error_text(h.error);
    EXPECT_TRUE(h.valid);
    EXPECT_EQ(announced, h.announced);
    EXPECT_EQ(complete, h.complete);
    // Decoded and encoded again, every whole record gives its own bytes back.
    for (size_t i = 0; i < h.complete; ++i) {
      FlowRecord r;
      ASSERT_TRUE(nfv5::decode_record(buf.get(), n, i, &r));
      uint8_t again[nfv5::kRecordSize];
      nfv5::encode_record(r, again);
      const uint8_t* wire = buf.get() + nfv5::kHeaderSize + i * nfv5::kRecordSize;
      // Compared as hex text so that a failure shows the differing bytes.
      EXPECT_EQ(hex_of(wire, nfv5::kRecordSize), hex_of(again, nfv5::kRecordSize)) << "record " << i;
    }
    // The first record not wholly inside the datagram is refused.
    FlowRecord r;
    // The index comes from the length, not from the announced count: 120 bytes hold records 0 and
    // 1, so 2 is asked for. Only accepted rows get here, so n is at least 24 and the subtraction
    // cannot wrap.
    EXPECT_FALSE(nfv5::decode_record(buf.get(), n, (n - nfv5::kHeaderSize) / nfv5::kRecordSize, &r));
  }
}

// Every field its own value, so a swapped, shifted or byte-swapped field shows.
FlowRecord field_order_record() {
  // These values have to match the "field-order" row of the vector file; changing one means
  // changing both.
  FlowRecord r;
  r.srcaddr = 0x0A010203;  // 10.1.2.3
  r.dstaddr = 0xC0A80A14;  // 192.168.10.20
  const uint8_t nexthop[4] = {0xAC, 0x10, 0x00, 0x01};  // 172.16.0.1, kept as on the wire
  std::memcpy(&r.nexthop, nexthop, 4);
  r.input = 0x0102;
  r.output = 0x0304;
  r.dPkts = 0x00000A0B;
  r.dOctets = 0x01020304;
  r.First = 0x11223344;
  r.Last = 0x55667788;
  r.srcport = 50000;
  r.dstport = 80;
  r.pad1 = 0x7A;
  r.tcp_flags = 0x1B;
  r.prot = 6;
  r.tos = 0x28;
  r.src_as = 65000;
  r.dst_as = 0x0D05;
  r.src_mask = 24;
  r.dst_mask = 16;
  r.pad2 = 0xBEEF;
  return r;
}

TEST(NetflowV5Test, FieldsInHostOrderAndNexthopAsOnTheWire) {
  const std::vector<Vector> rows = read_vectors();
  const Vector* v = find_vector(rows, "field-order");
  ASSERT_NE(nullptr, v);
  const FlowRecord want = field_order_record();
  FlowRecord r;
  // Compared field by field, so that a failure names the field. A round trip alone would miss an
  // offset wrong in the shared list, as both directions would make the same mistake.
  ASSERT_TRUE(nfv5::decode_record(v->bytes.data(), v->bytes.size(), 0, &r));
  EXPECT_EQ(want.srcaddr, r.srcaddr);
  EXPECT_EQ(want.dstaddr, r.dstaddr);
  EXPECT_EQ(want.nexthop, r.nexthop);
  EXPECT_EQ(want.input, r.input);
  EXPECT_EQ(want.output, r.output);
  EXPECT_EQ(want.dPkts, r.dPkts);
  EXPECT_EQ(want.dOctets, r.dOctets);
  EXPECT_EQ(want.First, r.First);
  EXPECT_EQ(want.Last, r.Last);
  EXPECT_EQ(want.srcport, r.srcport);
  EXPECT_EQ(want.dstport, r.dstport);
  EXPECT_EQ(want.pad1, r.pad1);
  EXPECT_EQ(want.tcp_flags, r.tcp_flags);
  EXPECT_EQ(want.prot, r.prot);
  EXPECT_EQ(want.tos, r.tos);
  EXPECT_EQ(want.src_as, r.src_as);
  EXPECT_EQ(want.dst_as, r.dst_as);
  EXPECT_EQ(want.src_mask, r.src_mask);
  EXPECT_EQ(want.dst_mask, r.dst_mask);
  EXPECT_EQ(want.pad2, r.pad2);

  // The encoder writes the header fields in wire order too: the whole row again.
  nfv5::DatagramHeader head;
  // The bytes 0x01 to 0x14 run on through these fields in wire order and fill header offsets 4 to
  // 23, so a misplaced or swapped field breaks the sequence.
  head.sys_uptime = 0x01020304;
  head.unix_secs = 0x05060708;
  head.unix_nsecs = 0x090A0B0C;
  head.flow_sequence = 0x0D0E0F10;
  head.engine_type = 0x11;
  head.engine_id = 0x12;
  head.sampling = 0x1314;
  // The braces make a span over the single record, without a copy.
  const std::vector<uint8_t> d = nfv5::encode_datagram({&want, 1}, head);
  EXPECT_EQ(hex_of(v->bytes.data(), v->bytes.size()), hex_of(d.data(), d.size()));
}

TEST(NetflowV5Test, EncodedDatagramOfMaxRecordsDecodesToTheSameRecords) {
  std::vector<FlowRecord> recs(nfv5::kMaxRecords, field_order_record());
  // Gives each record its own source address, so that one read from the wrong index is noticed.
  for (size_t i = 0; i < recs.size(); ++i) recs[i].srcaddr += static_cast<uint32_t>(i);
  const std::vector<uint8_t> d = nfv5::encode_datagram(recs);
  // 24 + 30 * 48 = 1464 bytes, within the limit of 1500; one more record would make 1512.
  ASSERT_EQ(nfv5::kHeaderSize + nfv5::kMaxRecords * nfv5::kRecordSize, d.size());
  ASSERT_LE(d.size(), nfv5::kMaxDatagram);
  const nfv5::Header h = nfv5::decode_header(d.data(), d.size());
  ASSERT_TRUE(h.valid);
  EXPECT_EQ(nfv5::kMaxRecords, h.announced);
  ASSERT_EQ(nfv5::kMaxRecords, h.complete);
  for (size_t i = 0; i < h.complete; ++i) {
    FlowRecord r;
    ASSERT_TRUE(nfv5::decode_record(d.data(), d.size(), i, &r));
    // Compares the first 48 bytes of the two structs as they lie in memory.
    EXPECT_EQ(0, std::memcmp(&recs[i], &r, nfv5::kRecordSize)) << "record " << i;
  }
}

TEST(NetflowV5Test, NoDataIsShortAndEveryErrorHasItsOwnText) {
  // The length claims 100 bytes, so only the null check can refuse this.
  EXPECT_EQ(nfv5::DecodeError::kShort, nfv5::decode_header(nullptr, 100).error);
  FlowRecord r;
  EXPECT_FALSE(nfv5::decode_record(nullptr, 100, 0, &r));
  const nfv5::DecodeError all[] = {nfv5::DecodeError::kNone, nfv5::DecodeError::kShort, nfv5::DecodeError::kVersion};
  std::vector<std::string> seen;
  for (nfv5::DecodeError e : all) {
    const std::string text = nfv5::decode_error_text(e);
    EXPECT_FALSE(text.empty()) << static_cast<int>(e);
    // Each text is compared with all earlier ones, so two errors sharing a text fail.
    for (const std::string& s : seen) EXPECT_NE(s, text);
    seen.push_back(text);
  }
  // 200 lies outside the enum and has to give the empty text instead of a read past the table.
  EXPECT_STREQ("", nfv5::decode_error_text(static_cast<nfv5::DecodeError>(200)));
}

}  // namespace
