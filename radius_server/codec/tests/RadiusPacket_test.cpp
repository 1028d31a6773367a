/*
 * Tests RadiusPacket from octets to attributes and back, along with the request checks, password
 * and key hiding, signing, dumps and message texts. Table-driven packets start as named rows of
 * vectors.txt: vectors() loads them, vector() finds one, parsed() turns it into a packet and
 * hex_value() renders one value for comparison. Other packets are built with the add_ methods and
 * compared with expected octets or errno values. Hidden passwords and reply digests are recomputed
 * here from md5 and hmac_md5, independently of the packet's own code. The row table is the one
 * piece of shared state and is read-only, so the tests can run in any order.
 */
#include "radius_server/codec/RadiusPacket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusWire.h"
#include "tests/support/ByteVectors.h"

namespace {

using radius::DecodeFailure;
using radius::RequestCheck;
using test_support::Bytes;
using test_support::from_hex;
using test_support::hex_of;
using Vector = test_support::ByteVector;

// Reads the file at the first call and keeps the rows for the whole run, which is why vector() can
// hand out references into them.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> rows = test_support::read_byte_vectors(OBX5_RADIUS_VECTORS);
  return rows;
}
// A linear search in which the first row of that name wins. An unknown name throws instead of
// returning an empty value, so a misspelt row fails its test rather than being parsed as an empty
// datagram.
const Bytes& vector(const std::string& name) {
  for (const Vector& v : vectors())
    if (v.name == name) return v.bytes;
  throw std::runtime_error("no row " + name + " in vectors.txt");
}

// Maps the word after "bad:" in a row's outcome to the failure parse must report. A new word in
// vectors.txt needs an entry here, or VectorTable stops at that row.
const std::map<std::string, DecodeFailure> kReasons = {{"size", DecodeFailure::kSize},
                                                       {"short", DecodeFailure::kShort},
                                                       {"length", DecodeFailure::kLength},
                                                       {"attr-length", DecodeFailure::kAttrLength},
                                                       {"attr-overrun", DecodeFailure::kAttrOverrun}};

// Parses from an exact-size heap copy, so a read past the end trips the address sanitizer.
int parse_exact(RadiusPacket* p, const Bytes& b) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[b.size() + 1]);
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero octets.
  if (!b.empty()) std::memcpy(buf.get(), b.data(), b.size());
  return p->parse(buf.get(), b.size());
}

// For rows that must parse. The throw ends the test at once, so later checks don't run on a packet
// that was never filled.
RadiusPacket parsed(const std::string& name) {
  RadiusPacket p;
  if (parse_exact(&p, vector(name)) != 0) throw std::runtime_error("row does not parse: " + name);
  return p;
}

// Tells a missing value ("absent") from one that is present but empty (""), which the cases for
// only-nul and vsa-empty-value rely on.
std::string hex_value(const RadiusPacket& p, int32_t vendor, int32_t attribute) {
  Bytes b;
  if (p.get_bytes(vendor, attribute, &b) != 0) return "absent";
  return hex_of(b);
}

// An outcome is one of three: "bad:" and a reason, "canon" for a row that encodes back to the same
// octets, or "ok" for one that parses but encodes differently.
TEST(RadiusPacketTest, VectorTable) {
  // Without this floor an unread or truncated file would leave the loop below with little or
  // nothing to do, and the test would pass.
  ASSERT_GE(vectors().size(), 30u) << "vectors.txt not read: " << OBX5_RADIUS_VECTORS;
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    RadiusPacket p;
    const int rc = parse_exact(&p, v.bytes);
    // With start position 0, rfind can match only at the front, so this is a prefix test;
    // substr(4) then skips the four characters of "bad:".
    if (v.outcome.rfind("bad:", 0) == 0) {
      const auto reason = kReasons.find(v.outcome.substr(4));
      // Has to be an ASSERT, since reason is dereferenced two lines on and end() may not be.
      ASSERT_NE(kReasons.end(), reason) << v.outcome;
      EXPECT_EQ(EINVAL, rc);
      EXPECT_EQ(reason->second, p.failure()) << radius::decode_failure_text(p.failure());
      continue;
    }
    ASSERT_EQ(0, rc) << radius::decode_failure_text(p.failure());
    EXPECT_EQ(radius::get16(v.bytes.data() + 2), p.length);
    // The raw copy stops at the header's Length; octets that arrived beyond it are not kept.
    EXPECT_EQ(p.length, p.raw().size());
    Bytes again;
    ASSERT_EQ(0, p.encode(nullptr, &again));
    if (v.outcome == "canon") {
      EXPECT_EQ(hex_of(v.bytes), hex_of(again));
    } else {
      // Any other outcome word is an error in the table. The check below also fails an "ok" row
      // that does encode to itself, so the label can't go stale: such a row has to be marked
      // "canon".
      ASSERT_EQ("ok", v.outcome);
      EXPECT_NE(hex_of(v.bytes), hex_of(again));
    }
  }
}

// What a value holds once parsed: the NUL rule, binary values and the VSA framing.
TEST(RadiusPacketTest, ParsedValues) {
  struct Case {
    const char* row;
    int32_t vendor, attribute;
    const char* hex;
  };
  // The name of a row tells what its wire value ended in. Of two trailing NULs one goes, leaving
  // 61626300. Attribute 201 is unlisted but has 4 octets, so 01020300 stays whole, while the
  // longer unlisted value of attribute 200 loses one NUL. In vsa-vendor-0 the sub-type is 2, yet
  // the value stays whole under (0, 26) and must not turn up as User-Password (0, 2).
  const Case cases[] = {
      {"text-trailing-nul", 0, 1, "616263"},
      {"int-trailing-nul", 0, 5, "00000100"},
      {"unlisted-4-octets-nul", 0, 201, "01020300"},
      {"two-trailing-nuls", 0, 1, "61626300"},
      {"only-nul", 0, 31, ""},
      {"cisco-avpair-nul", 9, 1, "69703A616464722D706F6F6C3D7031"},
      {"unlisted-attr-nul", 0, 200, "0102030000"},
      {"access-request-pap", 0, 2, "00112233445566778899AABBCCDDEE00"},
      {"chap-password-00", 0, 3, "01B14015224DB3D983B39832247B3B8B84"},
      {"chap-challenge-00", 0, 60, "A0A1A2A3A4A5A6A7A8A9AAABACADAE00"},
      {"eap-with-message-authenticator", 0, 79, "0201000A016576650000"},
      {"message-authenticator-00", 0, 80, "0102030405060708090A0B0C0D0E0F00"},
      {"ms-chap-challenge-00", 311, 11, "0102030405060708090A0B0C0D0E0F00"},
      {"mppe-send-key-00", 311, 16, "85110102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F00"},
      {"mppe-recv-key-00", 311, 17, "86220102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F00"},
      {"ms-chap2-response-00", 311, 25,
       "01000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F00"},
      {"ms-chap2-success-00", 311, 26,
       "01533D30313233343536373839414243444546303132333435363738394142434445463031323334353600"},
      {"vsa-two-subattrs", 9, 1, "61170362"},
      {"vsa-sublength-ignored", 9, 23, "683332332D72656D6F74652D616464726573733D31302E312E312E31"},
      {"vsa-vendor-0", 0, 26, "000000000206" "61626364"},
      {"vsa-vendor-0", 0, 2, "absent"},
      {"vsa-empty-value", 311, 7, ""},
      {"bytes-beyond-length", 0, 1, "61"},
      {"length-20-bytes-beyond", 0, 1, "absent"},
      {"acct-stop", 9, 24, "683332332D636F6E662D69643D41424344"},
  };
  for (const Case& c : cases) {
    // Rows such as vsa-vendor-0 appear twice, so the trace needs the vendor and attribute as well
    // as the row name.
    SCOPED_TRACE(c.row + std::string(" ") + std::to_string(c.vendor) + "/" + std::to_string(c.attribute));
    EXPECT_EQ(c.hex, hex_value(parsed(c.row), c.vendor, c.attribute));
  }
  // Chains keep the order the values came in.
  const RadiusPacket two = parsed("repeated-in-order");
  // values() gives a pointer, so it is checked before the lines below dereference it.
  ASSERT_NE(nullptr, two.values(0, 18));
  ASSERT_EQ(2u, two.values(0, 18)->size());
  EXPECT_EQ("second", std::string(two.values(0, 18)->at(1).begin(), two.values(0, 18)->at(1).end()));
}

// A refused parse sets failure() but keeps the code, attributes and raw octets of the last good
// one. The acct-stop packet is therefore checked after two refusals of different kinds.
TEST(RadiusPacketTest, RefusedDatagramLeavesThePacket) {
  RadiusPacket p = parsed("acct-stop");
  // The Length octets 0x10 0x01 make 4097, the true size of the array, so the size limit is what
  // refuses it and not a mismatch in Length.
  const uint8_t big[radius::kMaxPacket + 1] = {1, 1, 0x10, 0x01};
  EXPECT_EQ(EINVAL, p.parse(big, sizeof big));
  EXPECT_EQ(DecodeFailure::kSize, p.failure());
  EXPECT_EQ(EINVAL, parse_exact(&p, vector("attr-past-length")));
  EXPECT_EQ(DecodeFailure::kAttrOverrun, p.failure());
  EXPECT_EQ(4, p.code);
  EXPECT_EQ(hex_of(vector("acct-stop")), hex_of(p.raw()));
  EXPECT_EQ("bob", p.get_text(0, 1));
  // The largest datagram is taken.
  Bytes max(radius::kMaxPacket, 0);
  max[0] = 1;
  radius::put16(&max[2], radius::kMaxPacket);
  // Each pair of octets is one attribute of type 0 and length 2. The 4076 octets after the header
  // thus hold 4076 / 2 = 2038 values, all in the chain (0, 0).
  for (size_t off = radius::kHeaderSize; off < max.size(); off += 2) max[off + 1] = 2;  // empty type-0 values
  EXPECT_EQ(0, parse_exact(&p, max));
  EXPECT_EQ(2038u, p.values(0, 0)->size());
}

// The encoder's order and framing, whatever order the values were added in.
TEST(RadiusPacketTest, EncodesInKeyOrderWithVsaFraming) {
  RadiusPacket p;
  p.code = radius::kAccessAccept;
  p.identifier = 0x2A;
  for (int i = 0; i < 16; ++i) p.authenticator[i] = static_cast<uint8_t>(0xA0 + i);
  // Added with the highest vendor first so that insertion order can't pass for key order. Only the
  // two values of (0, 18) share a key, and those must keep the order they were added in.
  p.add_text(311, 26, "S=1");
  p.add_text(9, 1, "ip:addr-pool=p1");
  p.add_cstring(18, "second");
  p.add_int(0, 8, 0xC0000207);
  p.add_cstring(18, "first");
  p.add_int(311, 7, 1);
  p.add_text(9, 101, "");
  std::string one = "A";
  p.add_bytes(0, 255, one.data(), one.size());
  Bytes out;
  ASSERT_EQ(0, p.encode(nullptr, &out));
  // Length 0x0064 is 100: the header's 20, then 6 + 9 + 8 + 3 for vendor 0, 23 + 8 for Cisco and
  // 12 + 11 for Microsoft. In the first VSA the outer length 0x17 is 8 + 15 and the inner 0x11 is
  // 2 + 15, as the inner one leaves out the outer type, length and vendor id.
  const std::string kWant =
      "022A" "0064" "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"
      "0806" "C0000207"                                   // (0,8)
      "1209" "7365636F6E6400"                             // (0,18) "second\0", added first
      "1208" "666972737400"                               // (0,18) "first\0"
      "FF03" "41"                                         // (0,255)
      "1A17" "00000009" "0111" "69703A616464722D706F6F6C3D7031"  // (9,1)
      "1A08" "00000009" "6502"                            // (9,101) empty
      "1A0C" "00000137" "0706" "00000001"                 // (311,7)
      "1A0B" "00000137" "1A05" "533D31";                  // (311,26)
  EXPECT_EQ(kWant, hex_of(out));
  RadiusPacket back;
  ASSERT_EQ(0, parse_exact(&back, out));
  std::vector<RadiusAttr> a, b;
  p.export_attrs(&a);
  back.export_attrs(&b);
  ASSERT_EQ(8u, a.size());
  EXPECT_EQ(a[1].value.size(), 7u);  // the NUL the writer put there goes on the way back in
  EXPECT_EQ(b[1].value.size(), 6u);
  // Index 4 is (9, 1), after the four values of vendor 0. It was added without a NUL, so it comes
  // back unchanged.
  EXPECT_EQ(a[4], b[4]);
}

TEST(RadiusPacketTest, EncodeRefusals) {
  struct Case {
    const char* name;
    int32_t vendor, attribute;
    size_t size, count;
    int want;
  };
  // Limits are tested on both sides: 2 + 253 and 8 + 247 both reach 255, the most a length octet
  // can hold. In the last row every value fits by itself, but 20 + 16 * 255 = 4100 passes the
  // packet limit of 4096.
  const Case cases[] = {
      {"253 octets fit a standard attribute", 0, 25, 253, 1, 0},
      {"254 do not", 0, 25, 254, 1, EINVAL},
      {"247 octets fit under a vendor", 9, 1, 247, 1, 0},
      {"248 do not", 9, 1, 248, 1, EINVAL},
      {"a type octet above 255", 0, 256, 1, 1, EINVAL},
      {"4100 octets", 0, 25, 253, 16, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadiusPacket p;
    const Bytes v(c.size, 0x41);
    for (size_t i = 0; i < c.count; ++i) p.add_bytes(c.vendor, c.attribute, v.data(), v.size());
    // Filled beforehand so that a failing encode which clears or partly writes the caller's buffer
    // shows up as a changed size.
    Bytes out{1, 2, 3};
    EXPECT_EQ(c.want, p.encode(nullptr, &out));
    if (c.want != 0) {
      EXPECT_EQ(3u, out.size());  // untouched
    }
  }
  {
    SCOPED_TRACE("4096 to the octet, then one more");
    RadiusPacket p;
    const Bytes v(253, 0x41);
    for (int i = 0; i < 15; ++i) p.add_bytes(0, 25, v.data(), v.size());  // 20 + 15 * 255 = 3845
    // The 2 is this attribute's own header: 249 octets of value make 251 on the wire, and 3845 +
    // 251 = 4096.
    const Bytes rest(4096 - 3845 - 2, 0x42);
    p.add_bytes(0, 26, rest.data(), rest.size());
    Bytes out;
    ASSERT_EQ(0, p.encode(nullptr, &out));
    EXPECT_EQ(4096u, out.size());
    // Even an empty value costs its 2 header octets, which makes 4098.
    p.add_bytes(0, 27, nullptr, 0);
    EXPECT_EQ(EINVAL, p.encode(nullptr, &out));
  }
  {
    SCOPED_TRACE("a decoded password is never sent");
    RadiusPacket p = parsed("rfc2865-access-request");
    Bytes out;
    ASSERT_EQ(0, p.decode_password("xyzzy5461", 0, 2));
    EXPECT_EQ(EBADMSG, p.encode(nullptr, &out));
    EXPECT_EQ(EBADMSG, p.encode_signed("xyzzy5461", &out));
    // Erasing the clear-text password makes the packet sendable again. The EINVAL from
    // encode_signed below then comes from the empty secret and not from the password.
    p.erase(0, 2);
    EXPECT_EQ(0, p.encode(nullptr, &out));
    EXPECT_EQ(EINVAL, p.encode_signed("", &out));
  }
}

// RFC 2865 7.1: the NAS's Access-Request for nemo.
TEST(RadiusPacketTest, Rfc2865Example) {
  RadiusPacket p = parsed("rfc2865-access-request");
  EXPECT_EQ(radius::kAccessRequest, p.code);
  EXPECT_EQ("nemo", p.get_text(0, 1));
  uint32_t port = 0;
  ASSERT_EQ(0, p.get_int(0, 5, &port));
  EXPECT_EQ(3u, port);
  EXPECT_EQ("192.168.1.16", p.nas_name());
  EXPECT_TRUE(p.password_hidden);
  // An empty secret is refused without touching the value; the call after it still finds the
  // hidden password and decodes it.
  EXPECT_EQ(EINVAL, p.decode_password("", 0, 2));
  ASSERT_EQ(0, p.decode_password("xyzzy5461", 0, 2));
  EXPECT_FALSE(p.password_hidden);
  EXPECT_EQ("arctangent", p.get_text(0, 2));
}

TEST(RadiusPacketTest, DecodePassword) {
  // Hides plain with secret and the packet's authenticator, as a NAS does.
  auto hidden = [](const RadiusPacket& p, const std::string& secret, Bytes plain) {
    // Rounds up to whole blocks and pads with NULs: 6 octets become (6 + 15) / 16 * 16 = 16, 16
    // stay 16, and 21 become 32.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    Bytes c(plain.size());
    // The first block is keyed with the packet's authenticator and each later one with the cipher
    // block before it. The pointer into c stays valid because c is never resized.
    const uint8_t* prev = p.authenticator;
    for (size_t off = 0; off < plain.size(); off += 16) {
      uint8_t b[16];
      EXPECT_EQ(0, radius::md5({radius::bytes_of(secret), {prev, 16}}, b));
      for (int i = 0; i < 16; ++i) c[off + i] = plain[off + i] ^ b[i];
      prev = &c[off];
    }
    return c;
  };
  struct Case {
    const char* name;
    std::string plain;
    // A size of 1 stands for an empty cipher text, since 0 is taken. Any other size gives that
    // many octets of value 7; 20 is refused because it is not a multiple of 16.
    size_t cipher_size;  // 0: as hidden
    int want;
  };
  const Case cases[] = {
      {"six letters and ten NULs", "secret", 0, 0},
      {"16 octets exactly, no NUL", "0123456789abcdef", 0, 0},
      {"two blocks", "correct horse battery", 0, 0},
      {"128 octets", std::string(128, 'x'), 0, 0},
      {"20 octets", "", 20, ENOENT},
      {"empty", "", 1, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadiusPacket p = parsed("header-only");
    const Bytes cipher = c.cipher_size ? Bytes(c.cipher_size == 1 ? 0 : c.cipher_size, 7)
                                       : hidden(p, "s3", Bytes(c.plain.begin(), c.plain.end()));
    p.add_bytes(0, 2, cipher.data(), cipher.size());
    EXPECT_EQ(c.want, p.decode_password("s3", 0, 2));
    // The flag falls only on success. After a refusal the value still counts as hidden, so callers
    // can't mistake cipher text for a password.
    EXPECT_EQ(c.want != 0, p.password_hidden);
    if (c.want == 0) {
      EXPECT_EQ(c.plain, p.get_text(0, 2));
    }
  }
  RadiusPacket p = parsed("header-only");
  // No password at all gives the same ENOENT as an empty or misfit one.
  EXPECT_EQ(ENOENT, p.decode_password("s3", 0, 2));
}

// RFC 2548 2.4.2, back through the inverse: the salt, the length octet and the padding.
TEST(RadiusPacketTest, SaltedKeysRoundTrip) {
  const std::string secret = "mppe-secret";
  // The sizes sit on both sides of the block edges. With n = 1 the key is the single octet 00,
  // which only the length octet can tell from padding.
  for (size_t n : {0, 1, 15, 16, 31, 32, 100}) {
    SCOPED_TRACE(n);
    RadiusPacket p = parsed("header-only");
    Bytes key(n);
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(i * 7);
    p.add_bytes(311, 16, key.data(), key.size());
    const uint8_t salt[2] = {0x7F, 0x34};
    ASSERT_EQ(0, p.encrypt_salted(secret, 311, 16, salt));
    Bytes v;
    ASSERT_EQ(0, p.get_bytes(311, 16, &v));
    // Two octets of salt, then the length octet and the key rounded up to whole blocks: n = 15
    // gives 2 + 16, while n = 16 needs a second block and gives 2 + 32.
    EXPECT_EQ(2 + (n + 16) / 16 * 16, v.size());
    EXPECT_EQ(0x8F, v[0]);  // 1000 and the low four bits
    EXPECT_EQ(0x34, v[1]);
    Bytes back;
    ASSERT_EQ(0, radius::salt_decrypt(secret, p.authenticator, v, &back));
    EXPECT_EQ(hex_of(key), hex_of(back));
    if (n > 0) {
      // A wrong secret may be refused or may yield other octets; either is fine, as long as the
      // real key doesn't come back. An empty key has no octets to compare, hence the guard on n.
      EXPECT_FALSE(radius::salt_decrypt("other", p.authenticator, v, &back) == 0 && back == key);
    }
  }
  RadiusPacket p = parsed("header-only");
  const uint8_t salt[2] = {0, 0};
  EXPECT_EQ(ENOENT, p.encrypt_salted("s", 311, 16, salt));
  p.add_bytes(311, 16, "k", 1);
  EXPECT_EQ(EINVAL, p.encrypt_salted("", 311, 16, salt));
  EXPECT_EQ("k", p.get_text(311, 16));
  // One octet states the key's length, so 256 can't be expressed.
  const Bytes huge(256, 1);
  p.add_bytes(311, 17, huge.data(), huge.size());
  EXPECT_EQ(EINVAL, p.encrypt_salted("s", 311, 17, salt));

  // The two salts of a packet differ, also after the high bit is set.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    uint8_t a[2], b[2];
    ASSERT_EQ(0, radius::draw_salt_pair(a, b));
    EXPECT_EQ(0x80, a[0] & 0xF0);
    EXPECT_EQ(0x80, b[0] & 0xF0);
    // With the same secret and authenticator, equal salts would hide both keys under the same key
    // stream.
    EXPECT_FALSE(a[0] == b[0] && a[1] == b[1]);
    seen.insert(hex_of(a, 2));
  }
  // The fixed upper four bits leave 12 random ones, or 4096 salts. In 2000 even draws about 1580
  // differ, so 1000 leaves wide room for chance yet catches a generator with few values.
  EXPECT_GT(seen.size(), 1000u);
}

// A reply's Message-Authenticator over the Request Authenticator, then the Response
// Authenticator over that.
TEST(RadiusPacketTest, SignedReplyWithMessageAuthenticator) {
  const RadiusPacket req = parsed("access-request-pap");
  RadiusPacket reply;
  reply.code = radius::kAccessAccept;
  reply.identifier = req.identifier;
  // Both digests of a reply run over the request's authenticator, so it has to be in place before
  // encode_signed.
  std::memcpy(reply.authenticator, req.authenticator, 16);
  reply.add_int(0, 8, 0xC0000207);
  const uint8_t junk[3] = {1, 2, 3};
  reply.add_bytes(0, 80, junk, sizeof junk);  // whatever it holds, 16 octets go out
  const std::string secret = "shared";
  Bytes out;
  ASSERT_EQ(0, reply.encode_signed(secret, &out));
  ASSERT_EQ(20u + 6 + 18, out.size());
  // The layout is 20 of header, 6 for (0, 8) and then Message-Authenticator: type 0x50 and length
  // 0x12 at 26, its digest at 28 to 43.
  EXPECT_EQ("5012", hex_of(&out[26], 2));

  Bytes check = out;
  // Undoes the signing step by step. The Response Authenticator covers the finished
  // Message-Authenticator, so it is checked first, with the request's authenticator put back;
  // zeroing the 16 octets at 28 any earlier would break that digest.
  std::memcpy(&check[4], req.authenticator, 16);
  uint8_t want[16];
  ASSERT_EQ(0, radius::md5({check, radius::bytes_of(secret)}, want));
  EXPECT_EQ(hex_of(want, 16), hex_of(&out[4], 16));
  std::memset(&check[28], 0, 16);
  ASSERT_EQ(0, radius::hmac_md5(radius::bytes_of(secret), check, want));
  EXPECT_EQ(hex_of(want, 16), hex_of(&out[28], 16));

  // Unsigned, the authenticator goes out as the packet holds it; the digest key is empty.
  ASSERT_EQ(0, reply.encode(nullptr, &out));
  EXPECT_EQ(hex_of(req.authenticator, 16), hex_of(&out[4], 16));
  check = out;
  std::memset(&check[28], 0, 16);
  ASSERT_EQ(0, radius::hmac_md5({}, check, want));
  EXPECT_EQ(hex_of(want, 16), hex_of(&out[28], 16));
}

TEST(RadiusPacketTest, Getters) {
  RadiusPacket p;
  p.add_bytes(0, 5, "\x00\x00\x01", 3);
  p.add_int(0, 6, 0x01020304);
  p.add_text(0, 6, "second");
  p.add_text(9, 23, "h323-remote-address=10.1.1.1");
  p.add_text(9, 24, "abc");
  p.add_text(9, 25, "a=b=c");
  p.add_text(9, 26, "=");
  p.add_bytes(9, 27, nullptr, 0);
  uint32_t v = 99;
  // A value of the wrong size gives EINVAL and an absent one ENOENT. Neither writes to v, which
  // still holds 99 afterwards.
  EXPECT_EQ(EINVAL, p.get_int(0, 5, &v));
  EXPECT_EQ(ENOENT, p.get_int(0, 7, &v));
  EXPECT_EQ(99u, v);
  ASSERT_EQ(0, p.get_int(0, 6, &v));  // the first of the chain
  EXPECT_EQ(0x01020304u, v);
  struct Case {
    int32_t vendor, attribute;
    const char* want;
  };
  // For these Cisco values the text up to and including the first '=' is cut, so "a=b=c" gives
  // "b=c" and a lone "=" gives "". Without an '=' the text is returned whole, and an absent value
  // reads as "".
  const Case cases[] = {{9, 23, "10.1.1.1"}, {9, 24, "abc"}, {9, 25, "b=c"}, {9, 26, ""}, {9, 27, ""}, {9, 28, ""}};
  for (const Case& c : cases) EXPECT_EQ(c.want, p.get_text(c.vendor, c.attribute)) << c.attribute;
  Bytes b;
  EXPECT_EQ(ENOENT, p.get_bytes(0, 1, &b));
  EXPECT_TRUE(p.has(9, 26));
  EXPECT_FALSE(p.has(0, 1));
}

TEST(RadiusPacketTest, NasName) {
  struct Case {
    const char* name;
    Bytes ip;        // empty: absent
    const char* id;  // null: absent
    int want;
    const char* text;
  };
  // NAS-Identifier wins over the address when both are there. An identifier with printf directives
  // must come back letter for letter, and an address has to be exactly 4 octets.
  const Case cases[] = {
      {"address", {10, 0, 0, 1}, nullptr, 0, "10.0.0.1"},
      {"identifier first", {10, 0, 0, 1}, "nas1", 0, "nas1"},
      {"identifier alone", {}, "nas%s%n", 0, "nas%s%n"},
      {"high octets", {255, 254, 0, 9}, nullptr, 0, "255.254.0.9"},
      {"3-octet address", {10, 0, 0}, nullptr, EINVAL, ""},
      {"5-octet address", {10, 0, 0, 1, 2}, nullptr, EINVAL, ""},
      {"neither", {}, nullptr, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadiusPacket p;
    if (!c.ip.empty()) p.add_bytes(0, 4, c.ip.data(), c.ip.size());
    if (c.id) p.add_text(0, 32, c.id);
    std::string name;
    EXPECT_EQ(c.want, p.nas_name(&name));
    EXPECT_EQ(c.text, name);
    if (c.want == 0) {
      EXPECT_EQ(c.text, p.nas_name());
    } else {
      // The form without an argument has no return code to give, so it throws the errno value as a
      // plain int, the same number the other form returns.
      try {
        (void)p.nas_name();
        ADD_FAILURE() << "no throw";
      } catch (int e) {
        EXPECT_EQ(c.want, e);
      }
    }
  }
}

TEST(RadiusPacketTest, CheckRequest) {
  struct Case {
    const char* row;
    const char* secret;
    RequestCheck want;
  };
  const Case cases[] = {
      {"acct-stop", "acctsecret", RequestCheck::kOk},
      {"acct-stop", "acctsecreT", RequestCheck::kBadRequestAuthenticator},
      {"acct-start-message-authenticator", "acctsecret", RequestCheck::kOk},
      {"eap-with-message-authenticator", "masecret", RequestCheck::kOk},
      {"eap-with-message-authenticator", "masecre", RequestCheck::kBadMessageAuthenticator},
      {"eap-without-message-authenticator", "masecret", RequestCheck::kEapWithoutMessageAuthenticator},
      {"two-message-authenticators", "", RequestCheck::kBadMessageAuthenticator},
      {"access-request-pap", "anything", RequestCheck::kOk},  // nothing to check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row + std::string(" with ") + c.secret);
    EXPECT_EQ(c.want, radius::check_request(parsed(c.row), c.secret));
  }
  // One flipped octet anywhere fails the check that covers it.
  for (const char* row : {"acct-stop", "eap-with-message-authenticator"}) {
    const Bytes good = vector(row);
    // Code 4 marks the accounting row; each row was made with its own secret.
    const std::string secret = good[0] == 4 ? "acctsecret" : "masecret";
    for (size_t i = 0; i < good.size(); ++i) {
      if (i < 4) continue;  // the code and Length choose which check runs
      Bytes bad = good;
      bad[i] ^= 0x01;
      RadiusPacket p;
      // A flip in an attribute's length can make the datagram unparsable, which counts as caught.
      // A flip in type 80 gives 81, leaving the EAP-Message without its Message-Authenticator, and
      // that must be refused too.
      if (parse_exact(&p, bad) != 0) continue;
      EXPECT_NE(RequestCheck::kOk, radius::check_request(p, secret)) << row << " octet " << i;
    }
  }
  // A VSA of vendor 0 with sub-type 80 is no Message-Authenticator.
  EXPECT_EQ(RequestCheck::kOk, radius::check_request(parsed("vsa-vendor-0"), "x"));
  // A set drops duplicates, so three entries prove that the three failures read differently in a
  // log.
  std::set<std::string> texts;
  for (RequestCheck c : {RequestCheck::kBadRequestAuthenticator, RequestCheck::kBadMessageAuthenticator,
                         RequestCheck::kEapWithoutMessageAuthenticator})
    texts.insert(radius::request_check_text(c));
  EXPECT_EQ(3u, texts.size());
  EXPECT_STREQ("Invalid Request Authenticator", radius::request_check_text(RequestCheck::kBadRequestAuthenticator));
}

TEST(RadiusPacketTest, DumpFormat) {
  RadiusPacket p;
  p.code = 2;
  p.identifier = 200;
  p.add_text(0, 18, "a");
  p.add_text(0, 18, "bc");
  p.add_text(0, 18, "d");
  p.add_int(311, 7, 1);
  p.add_bytes(0, 30, nullptr, 0);
  std::ostringstream out;
  p.dump(out);
  // The number in square brackets is the value's size. The first value of a chain shows the bare
  // vendor, and later ones add a count from 0, so the third "d" is marked 0(1). An empty value
  // leaves the line ending in a space.
  EXPECT_EQ(
      "RPacket:\n"
      "Code: 2; ID: 200\n"
      "<Vendor: 0; Attr: 18>[1]: 61\n"
      "<Vendor: 0(0); Attr: 18>[2]: 6263\n"
      "<Vendor: 0(1); Attr: 18>[1]: 64\n"
      "<Vendor: 0; Attr: 30>[0]: \n"
      "<Vendor: 311; Attr: 7>[4]: 00000001\n",
      out.str());
}

TEST(RadiusPacketTest, TextTables) {
  std::set<std::string> seen;
  // Relies on kAttrOverrun being the last enumerator: one added after it would not be covered
  // until this bound and the count below are moved.
  for (int f = 0; f <= static_cast<int>(DecodeFailure::kAttrOverrun); ++f) {
    const std::string t = radius::decode_failure_text(static_cast<DecodeFailure>(f));
    EXPECT_FALSE(t.empty()) << f;
    seen.insert(t);
  }
  EXPECT_EQ(static_cast<size_t>(DecodeFailure::kAttrOverrun) + 1, seen.size());
  // A number outside the enum yields an empty string and not a null pointer, so the result can be
  // streamed as it is.
  EXPECT_STREQ("", radius::decode_failure_text(static_cast<DecodeFailure>(200)));
}

}  // namespace
