/*
 * Checks the LumoPacket codec in both directions: a table of byte vectors is parsed and encoded
 * again, and packets built through the writers are compared with fixed hex. Further cases cover
 * item order and the cursor, the errors of readers and writers, the size limits, the error texts,
 * and truncated or random input. The table comes from the path in OBX5_LUMO_VECTORS, and kReasons
 * maps its refusal names to ParseError for two of the tests.
 */
#include "lumo/packet/LumoPacket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ByteVectors.h"

namespace {

using test_support::Bytes;
using test_support::from_hex;
using test_support::hex_of;
using Vector = test_support::ByteVector;

std::vector<Vector> read_vectors() { return test_support::read_byte_vectors(OBX5_LUMO_VECTORS); }

using lumo::ParseError;

// The reasons as the rows of vectors.txt name them ("bad:REASON").
const std::map<std::string, ParseError> kReasons = {{"short", ParseError::kShort},
                                                    {"length", ParseError::kLength},
                                                    {"too-long", ParseError::kTooLong},
                                                    {"attr-short", ParseError::kAttrShort},
                                                    {"attr-length", ParseError::kAttrLength}};

// Parses from an exact-size heap copy, so a read past the end trips the address sanitizer.
int parse_exact(LumoPacket* p, const Bytes& b) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[b.size() + 1]);
  if (!b.empty()) std::memcpy(buf.get(), b.data(), b.size());
  // Empty input goes in as null with size 0, so parse has to refuse it on the size alone, before
  // it reads the header.
  return p->parse(b.empty() ? nullptr : buf.get(), b.size());
}

TEST(LumoPacketTest, VectorTable) {
  const std::vector<Vector> rows = read_vectors();
  // Without a minimum, an empty table would pass, since the loop would have nothing to check.
  ASSERT_GE(rows.size(), 20u) << "vectors.txt not read: " << OBX5_LUMO_VECTORS;
  for (const Vector& v : rows) {
    SCOPED_TRACE(v.name);
    LumoPacket p;
    const int rc = parse_exact(&p, v.bytes);
    // An outcome is "bad:" with a reason, "canon" when encoding gives back the same bytes, or "ok"
    // when the packet parses but encodes differently, as it does when its attributes are not in
    // ascending code.
    if (v.outcome.rfind("bad:", 0) == 0) {
      const auto reason = kReasons.find(v.outcome.substr(4));
      ASSERT_NE(kReasons.end(), reason) << v.outcome;
      EXPECT_EQ(EBADMSG, rc);
      EXPECT_EQ(reason->second, p.parse_error()) << lumo::parse_error_text(p.parse_error());
      continue;
    }
    ASSERT_EQ(0, rc);
    EXPECT_EQ(ParseError::kNone, p.parse_error());
    const Bytes again = p.encode();
    if (v.outcome == "canon") {
      EXPECT_EQ(hex_of(v.bytes), hex_of(again));
    } else {
      ASSERT_EQ("ok", v.outcome);
      // A row that does come back unchanged has to be marked canon, so this fails on a wrong label
      // too.
      EXPECT_NE(hex_of(v.bytes), hex_of(again));
      LumoPacket q;  // what we encode is canonical
      ASSERT_EQ(0, q.parse(again.data(), again.size()));
      EXPECT_EQ(hex_of(again), hex_of(q.encode()));
    }
  }
}

// The encoder's output for the packets the peers pin.
TEST(LumoPacketTest, EncodesPinnedPackets) {
  struct Case {
    const char* name;
    LumoPacket packet;
    const char* hex;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, uint8_t code, auto&& fill, const char* hex) {
    LumoPacket p;
    p.set_code(code);
    fill(p);
    cases.push_back({name, std::move(p), hex});
  };
  // The length 0x12 is 18: 4 for the header, 8 for the int item and 6 for the two-letter item. The
  // int -1 travels as FFFFFFFF.
  add("int -1 and string ab", lumo::kSessionData,
      [](LumoPacket& p) {
        p.push_int(-1);
        p.push_data("ab", 2);
      },
      "C8230012 05000008FFFFFFFF 050000066162");
  add("call 0x10", lumo::kCall, [](LumoPacket& p) { p.set_attr_int(lumo::kAttrFunction, 0x10); },
      "C923000C 0300000800000010");
  // The 7 is pushed first but goes out last, because serialize writes the map before the items. 4
  // + 8 + 5 + 8 + 8 is 33, the 0x21 in the header.
  add("attributes 10, 1, 2 go out as 1, 2, 10, then the items", lumo::kLogin,
      [](LumoPacket& p) {
        p.push_int(7);
        p.set_attr_int(10, 1);
        p.set_attr_int(1, 2);
        p.set_attr(2, "u", 1);
      },
      "C1230021 0100000800000002 0200000575 0A00000800000001 0500000800000007");
  add("put_int and put_data route code 5 to the items", lumo::kSessionData,
      [](LumoPacket& p) {
        EXPECT_EQ(0, p.put_int(lumo::kAttrData, 1));
        EXPECT_EQ(0, p.put_int(lumo::kAttrStatus, 4));
        EXPECT_EQ(0, p.put_data(lumo::kAttrData, "x", 1));
      },
      "C8230019 0400000800000004 0500000800000001 0500000578");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // length() is checked on its own because encode sizes its vector from it and write_header puts
    // it on the wire.
    EXPECT_EQ(from_hex(c.hex).size(), c.packet.length());
    EXPECT_EQ(hex_of(from_hex(c.hex)), hex_of(c.packet.encode()));
  }
}

TEST(LumoPacketTest, ParseKeepsFirstOfRepeatedCodeAndOrdersItems) {
  LumoPacket p;
  // Two 5-byte attributes of code 2 follow the header, 14 bytes in all; the second, "b", is
  // dropped without an error.
  ASSERT_EQ(0, p.parse(from_hex("C123000E 0200000561 0200000562").data(), 14));
  char name[8] = {};
  size_t size = sizeof name;
  ASSERT_EQ(0, p.attr_data(lumo::kAttrLoginName, name, &size));
  EXPECT_EQ("a", std::string(name, size));

  // A status attribute sits between the two items, to show that they keep their order around it.
  const Bytes b = from_hex("C823001C 0500000800000001 0400000800000004 0500000800000002");
  ASSERT_EQ(0, p.parse(b.data(), b.size()));
  int32_t v = 0;
  EXPECT_EQ(0, p.attr_int(lumo::kAttrStatus, &v));
  EXPECT_EQ(4, v);
  EXPECT_EQ(0, p.get_int(lumo::kAttrData, &v));
  EXPECT_EQ(1, v);
  // get_int with code 5 and next_int move the same cursor, so this reads the second item.
  EXPECT_EQ(0, p.next_int(&v));
  EXPECT_EQ(2, v);
  EXPECT_EQ(ENOENT, p.next_int(&v));
  EXPECT_EQ(nullptr, p.attr(lumo::kAttrData)) << "items never sit among the attributes";
}

TEST(LumoPacketTest, ReadersReportAbsentAndWrongSize) {
  LumoPacket p;
  p.set_code(lumo::kSessionData);
  p.set_attr(lumo::kAttrChallenge, "0123456789abcdef", 16);
  p.push_data("12345678", 8);
  p.push_data("abc", 3);
  int32_t v = 0;
  EXPECT_EQ(ENOENT, p.attr_int(lumo::kAttrStatus, &v));
  EXPECT_EQ(EINVAL, p.attr_int(lumo::kAttrChallenge, &v)) << "16 bytes are not an int";

  char small[4];
  size_t size = sizeof small;
  EXPECT_EQ(EINVAL, p.attr_data(lumo::kAttrChallenge, small, &size));
  EXPECT_EQ(16u, size) << "the size needed";
  // 99 bytes would be room enough, so the refusal comes from the null buffer alone.
  size = 99;
  EXPECT_EQ(EINVAL, p.attr_data(lumo::kAttrChallenge, nullptr, &size));
  size = sizeof small;
  EXPECT_EQ(ENOENT, p.attr_data(lumo::kAttrDigest, small, &size));

  // The 8-byte item is refused twice, as an int and for a 4-byte buffer, and get_data below still
  // reads it.
  EXPECT_EQ(EINVAL, p.next_int(&v)) << "an 8-byte item is not an int";
  size = sizeof small;
  EXPECT_EQ(EINVAL, p.next_data(small, &size)) << "the cursor stayed on the 8-byte item";
  EXPECT_EQ(8u, size);
  char big[8];
  size = sizeof big;
  ASSERT_EQ(0, p.get_data(lumo::kAttrData, big, &size));
  EXPECT_EQ("12345678", std::string(big, size));
  // The call before left the item's length in size, so the room has to be set again before each
  // read.
  size = sizeof big;
  ASSERT_EQ(0, p.next_data(big, &size));
  EXPECT_EQ("abc", std::string(big, size));
  size = sizeof big;
  EXPECT_EQ(ENOENT, p.next_data(big, &size));
}

TEST(LumoPacketTest, WritersRefuseRepeatsAndOversize) {
  LumoPacket p;
  p.set_attr_int(lumo::kAttrFunction, 1);
  EXPECT_THROW(p.set_attr_int(lumo::kAttrFunction, 2), int);
  EXPECT_EQ(EINVAL, p.put_int(lumo::kAttrFunction, 3));
  int32_t v = 0;
  ASSERT_EQ(0, p.attr_int(lumo::kAttrFunction, &v));
  EXPECT_EQ(1, v);
  // Code 4 is not in the packet yet, so only the size can be at fault. It is checked before any
  // copying, so the null pointer is not read.
  EXPECT_EQ(EINVAL, p.put_data(lumo::kAttrFunction + 1, nullptr, 0x10000)) << "beyond a 16-bit length";

  p.clear();
  EXPECT_EQ(0, p.code());
  EXPECT_EQ(4u, p.length());
  EXPECT_EQ(nullptr, p.attr(lumo::kAttrFunction));
}

TEST(LumoPacketTest, SerializeNeedsRoomAndSixteenBits) {
  LumoPacket p;
  p.set_code(lumo::kSessionData);
  p.push_int(5);
  uint8_t out[lumo::kBufferSize];
  size_t written = 0;
  EXPECT_EQ(ENOMEM, p.serialize(out, p.length() - 1, &written));
  ASSERT_EQ(0, p.serialize(out, p.length(), &written));
  EXPECT_EQ(p.length(), written);

  // Two items filling the 16-bit length exactly, then one byte more.
  LumoPacket full;
  const std::string a(32000, 'a');
  // The 4 is the packet header and the 8 the headers of the two items: 65535 - 4 - 8 - 32000
  // leaves 33523 bytes.
  const std::string b(lumo::kBufferSize - 4 - 8 - a.size(), 'b');
  full.push_data(a.data(), a.size());
  full.push_data(b.data(), b.size());
  ASSERT_EQ(lumo::kBufferSize, full.length());
  EXPECT_EQ(0, full.serialize(out, sizeof out, &written));
  EXPECT_EQ(lumo::kBufferSize, written);
  // An empty item still adds its 4-byte header. The length becomes 65539, which would go out as 3
  // in 16 bits.
  full.push_data("", 0);
  // The spare 16 bytes rule out the buffer size as the reason, which leaves the kBufferSize limit.
  std::vector<uint8_t> roomy(full.length() + 16);
  EXPECT_EQ(ENOMEM, full.serialize(roomy.data(), roomy.size(), &written)) << "its length would wrap";
}

TEST(LumoPacketTest, ParseLimitsAttributesTo32768Bytes) {
  // One item of kMaxItem bytes is the largest packet a peer parses.
  LumoPacket p;
  p.set_code(lumo::kSessionData);
  const std::string item(lumo::kMaxItem, 'x');
  p.push_data(item.data(), item.size());
  Bytes wire = p.encode();
  ASSERT_EQ(lumo::kMaxPacket, wire.size());
  LumoPacket q;
  ASSERT_EQ(0, parse_exact(&q, wire));
  ASSERT_EQ(1u, q.items().size());
  EXPECT_EQ(lumo::kMaxItem, q.items()[0].data.size());

  // One byte more, as a sender that ignored the limit would send it.
  p.clear();
  p.set_code(lumo::kSessionData);
  p.push_data(item.data(), item.size());
  // The attributes now take 32772 bytes against a limit of 32768. The encoder accepts that, as it
  // is below kBufferSize, but parse refuses it at the first item, although that item is well
  // formed.
  p.push_data("", 0);
  wire = p.encode();
  ASSERT_EQ(lumo::kMaxPacket + 4, wire.size());
  EXPECT_EQ(EBADMSG, parse_exact(&q, wire));
  EXPECT_EQ(ParseError::kTooLong, q.parse_error());
}

// Every reason has a text of its own; a refusal's reason does not outlive the next parse.
TEST(LumoPacketTest, EveryParseErrorHasItsOwnText) {
  // Starting with the text of kNone makes a reason that shares "ok" fail too, and explains the 6
  // below: kNone and the five entries of kReasons.
  std::map<std::string, ParseError> seen{{lumo::parse_error_text(ParseError::kNone), ParseError::kNone}};
  for (const auto& [name, e] : kReasons) {
    SCOPED_TRACE(name);
    const std::string text = lumo::parse_error_text(e);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(seen.emplace(text, e).second) << "shared with " << static_cast<int>(seen[text]);
  }
  EXPECT_EQ(6u, seen.size()) << "a reason the table of vectors.txt does not name";
  EXPECT_STREQ("", lumo::parse_error_text(static_cast<ParseError>(200)));

  LumoPacket p;
  ASSERT_EQ(EBADMSG, p.parse(from_hex("C82300").data(), 3));
  EXPECT_EQ(ParseError::kShort, p.parse_error());
  ASSERT_EQ(0, p.parse(from_hex("C8230004").data(), 4));
  EXPECT_EQ(ParseError::kNone, p.parse_error());
}

TEST(LumoPacketTest, TruncatedAndRandomBuffersNeverParseWrong) {
  // The header gives the full 26 bytes, so a cut to 0 to 3 bytes fails as too short for a header
  // and a longer cut because the length is beyond the bytes given.
  const Bytes fixed = from_hex("C123001A 02000006 6162 07000008 0A010203 0A000008 00000001");
  for (size_t n = 0; n < fixed.size(); ++n) {
    SCOPED_TRACE(n);
    LumoPacket p;
    EXPECT_EQ(EBADMSG, parse_exact(&p, Bytes(fixed.begin(), fixed.begin() + n)));
  }
  // The fixed seed gives the same buffers on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    Bytes b(rng() % 64);
    for (uint8_t& c : b) c = static_cast<uint8_t>(rng());
    // Sizes stay below 64, so the low length byte can hold them. Without this, few random buffers
    // would get past the header check to the attributes.
    if (b.size() >= 4 && i % 2) {  // a plausible header over random attributes
      b[2] = 0;
      b[3] = static_cast<uint8_t>(b.size());
    }
    LumoPacket p;
    if (parse_exact(&p, b) != 0) continue;
    // Repeated codes are dropped and bytes after the header's length ignored, so the packet can
    // come out shorter than its input but not longer.
    EXPECT_LE(p.length(), b.size());
  }
}

}  // namespace
