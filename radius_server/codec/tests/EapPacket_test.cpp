// The EAP packet as EAP-Message carries it, and the digests and cipher MS-CHAPv2 needs, against
// RFC 1320, RFC 3174 and the classic DES example.
#include "radius_server/codec/EapPacket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "radius_server/codec/RadiusCrypto.h"
#include "tests/support/ByteVectors.h"

namespace {

using test_support::Bytes;
using test_support::from_hex;
using test_support::hex_of;

TEST(EapPacketTest, ParseTable) {
  struct Case {
    const char* hex;
    int rc;
    uint8_t code, id, type;
    const char* data;
  } cases[] = {
      {"0201000a01616c696365", 0, 2, 1, 1, "616C696365"},     // Response/Identity "alice"
      {"0201000a01616c696365ffff", 0, 2, 1, 1, "616C696365"}, // octets after Length ignored
      {"02010005 01", 0, 2, 1, 1, ""},                         // empty identity
      {"03070004", 0, 3, 7, 0, ""},                            // Success: no type
      {"040700041234", 0, 4, 7, 0, ""},
      {"020100", EINVAL, 0, 0, 0, ""},      // under 4 octets
      {"02010004", EINVAL, 0, 0, 0, ""},    // a Response needs a type
      {"03070003", EINVAL, 0, 0, 0, ""},    // Length under 4
      {"0201000b01616c696365", EINVAL, 0, 0, 0, ""},  // Length past the octets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes b = from_hex(c.hex);
    // An exact-size heap copy: a read past the end trips the address sanitizer.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[b.size()]);
    std::memcpy(buf.get(), b.data(), b.size());
    radius::EapPacket p;
    ASSERT_EQ(p.parse(buf.get(), b.size()), c.rc);
    if (c.rc) continue;
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.identifier, c.id);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(hex_of(p.data), c.data);
    Bytes again;
    ASSERT_EQ(p.encode(&again), 0);
    EXPECT_EQ(hex_of(again), hex_of(Bytes(b.begin(), b.begin() + (b[2] << 8 | b[3]))));
  }
}

TEST(CryptoTest, KnownAnswers) {
  uint8_t out[20];
  ASSERT_EQ(radius::md4(radius::bytes_of("abc"), out), 0);
  EXPECT_EQ(hex_of(out, 16), "A448017AAF21D8525FC10AE87AA6729D");
  ASSERT_EQ(radius::md4({}, out), 0);
  EXPECT_EQ(hex_of(out, 16), "31D6CFE0D16AE931B73C59D7E0C089C0");
  ASSERT_EQ(radius::sha1({radius::bytes_of("ab"), radius::bytes_of("c")}, out), 0);
  EXPECT_EQ(hex_of(out, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // The 8-octet key 0123456789ABCDEF without its parity bits.
  const Bytes key = from_hex("00451338957377");
  const Bytes plain = from_hex("4E6F772069732074");  // "Now is t"
  uint8_t cipher[8];
  ASSERT_EQ(radius::des_encrypt(key.data(), plain.data(), cipher), 0);
  EXPECT_EQ(hex_of(cipher, 8), "3FA40E8A984D4815");
}

TEST(CryptoTest, EqualBytes) {
  const Bytes a = from_hex("00112233");
  EXPECT_TRUE(radius::equal_bytes(a, from_hex("00112233")));
  EXPECT_FALSE(radius::equal_bytes(a, from_hex("00112234")));
  EXPECT_FALSE(radius::equal_bytes(a, from_hex("001122")));  // a prefix is not equal
  EXPECT_TRUE(radius::equal_bytes({}, {}));
  uint8_t r1[16] = {};
  uint8_t r2[16] = {};
  ASSERT_EQ(radius::random_bytes(r1, sizeof r1), 0);
  ASSERT_EQ(radius::random_bytes(r2, sizeof r2), 0);
  EXPECT_FALSE(radius::equal_bytes(r1, r2));
}

}  // namespace
