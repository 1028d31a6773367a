/*
 * Checks the login digest, MD5 over the challenge bytes followed by the password bytes, and its
 * way into and out of a packet. lumo_digest is compared with vectors from another implementation,
 * and the packet tests reuse the first vector's challenge. put_digest adds the digest and the
 * challenge as attributes; check_login_digest takes password and challenge as arguments and
 * decides whether the packet's digest matches them.
 */
#include "lumo/LumoDigest.h"

#include <gtest/gtest.h>

#include <string>

#include "lumo/packet/LumoPacket.h"

namespace {

// The array's size sets how many pairs are read, so the text needs two digits for each byte;
// std::stoi throws on a missing pair.
LumoChallenge from_hex(const std::string& hex) {
  LumoChallenge c{};
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return c;
}

std::string to_hex(const LumoDigest& d) {
  // Lower case, as hexdigest prints it, since strings are compared.
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Computed outside the code: /usr/bin/python3 -c 'import hashlib; print(hashlib.md5(c + p).hexdigest())'.
struct Vector {
  const char* name;
  const char* challenge;
  std::string password;
  const char* md5;
};
// The password with a zero byte is given its length, because a string made from the literal alone
// would stop at "a". The 200-byte one runs past MD5's 64-byte block.
const Vector kVectors[] = {
    {"ascii password", "009e604a6e419cd6a010ed980eea3d8a", "secret", "9165e60a67de0f506f03284b631a8789"},
    {"empty password: the challenge alone", "009e604a6e419cd6a010ed980eea3d8a", "", "1a7cb5fa362867333343f9cefbb86078"},
    {"UTF-8 bytes as they are", "ffffffffffffffffffffffffffffffff", "p\xc3\xa4ssw\xc3\xb6rd",
     "a2da8129930bbdc00b2449f1daf832fb"},
    {"password longer than a block", "0123456789abcdeffedcba9876543210", std::string(200, 'x'),
     "b0b46532c55482e0d62d17bf9608196f"},
    {"a zero byte inside the password", "0123456789abcdeffedcba9876543210", std::string("a\0b", 3),
     "f22acf0e041b0842d4d75b540c00cd82"},
};

TEST(LumoDigest, MatchesVectorsComputedOutside) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    LumoDigest d;
    ASSERT_EQ(lumo_digest(from_hex(v.challenge), v.password, &d), 0);
    EXPECT_EQ(to_hex(d), v.md5);
  }
}

TEST(LumoDigest, PutDigestAddsDigestAndChallengeUsed) {
  const LumoChallenge c = from_hex(kVectors[0].challenge);
  LumoPacket p;
  put_digest(p, c, "secret");
  ASSERT_NE(p.attr(lumo::kAttrDigest), nullptr);
  ASSERT_NE(p.attr(lumo::kAttrChallengeUsed), nullptr);
  LumoDigest d;
  // Size first: the copy below fills a fixed array and would run past its end with a longer
  // attribute.
  ASSERT_EQ(p.attr(lumo::kAttrDigest)->data.size(), d.size());
  std::copy(p.attr(lumo::kAttrDigest)->data.begin(), p.attr(lumo::kAttrDigest)->data.end(), d.begin());
  EXPECT_EQ(to_hex(d), kVectors[0].md5);
  EXPECT_EQ(p.attr(lumo::kAttrChallengeUsed)->data, std::vector<uint8_t>(c.begin(), c.end()));
  EXPECT_TRUE(check_login_digest(p, "secret", c));
}

TEST(LumoDigest, CheckLoginDigestRefuses) {
  const LumoChallenge c = from_hex(kVectors[0].challenge);
  LumoDigest good;
  ASSERT_EQ(lumo_digest(c, "secret", &good), 0);
  std::vector<uint8_t> flipped(good.begin(), good.end());
  // Only the lowest bit of the last byte differs, so a comparison that stops early would accept
  // it.
  flipped[15] ^= 1;
  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  struct Case {
    const char* name;
    bool has_digest;
    std::vector<uint8_t> digest;
    std::string password;
    LumoChallenge challenge;
  };
  const Case cases[] = {
      {"no attribute 9", false, {}, "secret", c},
      {"15 bytes", true, std::vector<uint8_t>(good.begin(), good.end() - 1), "secret", c},
      {"17 bytes starting with the digest", true, longer, "secret", c},
      {"last bit flipped", true, flipped, "secret", c},
      {"other password", true, std::vector<uint8_t>(good.begin(), good.end()), "Secret", c},
      {"empty password against a real one", true, std::vector<uint8_t>(good.begin(), good.end()), "", c},
      {"other challenge", true, std::vector<uint8_t>(good.begin(), good.end()), "secret",
       from_hex("ffffffffffffffffffffffffffffffff")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LumoPacket p;
    // The first row leaves the attribute out altogether, which differs from an empty one.
    if (k.has_digest) p.set_attr(lumo::kAttrDigest, k.digest.data(), k.digest.size());
    EXPECT_FALSE(check_login_digest(p, k.password, k.challenge));
  }
}

TEST(LumoDigest, PutDigestKeepsAnAttributeAlreadyThere) {
  const LumoChallenge c = from_hex(kVectors[0].challenge);
  LumoPacket p;
  const uint8_t other[16] = {};
  p.set_attr(lumo::kAttrChallengeUsed, other, sizeof other);
  put_digest(p, c, "secret");
  EXPECT_EQ(p.attr(lumo::kAttrChallengeUsed)->data, std::vector<uint8_t>(16, 0));
  // The login passes although the packet names another challenge: the check goes by the one handed
  // to it.
  EXPECT_TRUE(check_login_digest(p, "secret", c));
}

}  // namespace
