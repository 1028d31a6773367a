/*
 * Computes the server's side of MS-CHAPv2: the NT password hash, the response expected from the
 * client, the server's own proof and the MPPE keys. The password hash is the input to the other
 * three, and the NT response feeds both the proof and the keys. Functions return 0 or the first
 * nonzero code of a digest or cipher call, and the output must not be used after a failure.
 */
#include "radius_server/schemes/MsChap.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "radius_server/codec/RadiusCrypto.h"

namespace mschap {

namespace {

using radius::ByteSpan;
using radius::bytes_of;

// Longer passwords are cut to this many bytes, not refused; the limit also sizes the buffer in
// nt_password_hash.
constexpr size_t kMaxPasswordChars = 256;
constexpr size_t kChallengeHashSize = 8;

// RFC 2759 8.7 and RFC 3079 3.4.
constexpr std::string_view kSigningMagic = "Magic server to client signing constant";
constexpr std::string_view kPadMagic = "Pad to make it do more than one iteration";
constexpr std::string_view kMasterMagic = "This is the MPPE Master Key";
// Both texts speak from the client's point of view, so the server receives with this one and sends
// with the next.
constexpr std::string_view kClientSendMagic =
    "On the client side, this is the send key; on the server side, it is the receive key.";
constexpr std::string_view kServerSendMagic =
    "On the client side, this is the receive key; on the server side, it is the send key.";

// Wipes a buffer of key material when it goes.
template <size_t N>
struct Secret {
  // The zero fill matters beyond tidiness: challenge_response and nt_password_hash rely on it for
  // their padding.
  uint8_t b[N] = {};
  // A plain memset on a buffer about to die may be optimised away; OPENSSL_cleanse is not.
  ~Secret() { OPENSSL_cleanse(b, N); }
};

// The peer challenge is hashed first. The two callers take the challenges in different orders, so
// check the arguments when changing one.
int challenge_hash(const uint8_t peer[kChallengeSize], const uint8_t auth[kChallengeSize], std::string_view user,
                   uint8_t out[kChallengeHashSize]) {
  uint8_t d[radius::kSha1Size];
  if (int rc = radius::sha1({{peer, kChallengeSize}, {auth, kChallengeSize}, bytes_of(user)}, d)) return rc;
  std::memcpy(out, d, kChallengeHashSize);
  return 0;
}

// ChallengeResponse: the hash padded to 21 octets, three DES keys of 7.
int challenge_response(const uint8_t challenge[kChallengeHashSize], const uint8_t hash[kHashSize],
                       uint8_t out[kNtResponseSize]) {
  // The 16 hash octets are followed by 5 zeros. The keys start at 0, 7 and 14, so the third holds
  // 2 hash octets and the zeros; three blocks of 8 fill the 24 octets of out.
  Secret<21> z;
  std::memcpy(z.b, hash, kHashSize);
  for (size_t i = 0; i < 3; ++i)
    if (int rc = radius::des_encrypt(z.b + i * radius::kDesKeySize, challenge, out + i * radius::kDesBlockSize))
      return rc;
  return 0;
}

constexpr uint8_t kShsPad1[40] = {};
constexpr auto kShsPad2 = [] {
  std::array<uint8_t, 40> a{};
  a.fill(0xF2);
  return a;
}();

int start_key(const uint8_t master[kKeySize], std::string_view magic, uint8_t out[kKeySize]) {
  Secret<radius::kSha1Size> d;
  if (int rc = radius::sha1({{master, kKeySize}, {kShsPad1, sizeof kShsPad1}, bytes_of(magic),
                             {kShsPad2.data(), kShsPad2.size()}},
                            d.b))
    return rc;
  std::memcpy(out, d.b, kKeySize);
  return 0;
}

}  // namespace

int nt_password_hash(std::string_view password, uint8_t out[kHashSize]) {
  const size_t n = std::min(password.size(), kMaxPasswordChars);
  Secret<2 * kMaxPasswordChars> wide;
  // Widens each byte to a 16-bit little-endian unit whose high byte stays 0: "ab" becomes 61 00 62
  // 00.
  for (size_t i = 0; i < n; ++i) wide.b[2 * i] = static_cast<uint8_t>(password[i]);
  return radius::md4({wide.b, 2 * n}, out);
}

int nt_response(const uint8_t authenticator_challenge[kChallengeSize], const uint8_t peer_challenge[kChallengeSize],
                std::string_view user, const uint8_t password_hash[kHashSize], uint8_t out[kNtResponseSize]) {
  uint8_t challenge[kChallengeHashSize];
  if (int rc = challenge_hash(peer_challenge, authenticator_challenge, user, challenge)) return rc;
  return challenge_response(challenge, password_hash, out);
}

int authenticator_response(const uint8_t password_hash[kHashSize], const uint8_t nt_resp[kNtResponseSize],
                           const uint8_t peer_challenge[kChallengeSize],
                           const uint8_t authenticator_challenge[kChallengeSize], std::string_view user,
                           std::string* out) {
  Secret<kHashSize> hh;
  if (int rc = radius::md4({password_hash, kHashSize}, hh.b)) return rc;
  uint8_t digest[radius::kSha1Size];
  if (int rc = radius::sha1({{hh.b, kHashSize}, {nt_resp, kNtResponseSize}, bytes_of(kSigningMagic)}, digest))
    return rc;
  uint8_t challenge[kChallengeHashSize];
  if (int rc = challenge_hash(peer_challenge, authenticator_challenge, user, challenge)) return rc;
  // digest is both an input and the output, so sha1 must have read its inputs before it writes.
  if (int rc = radius::sha1({{digest, sizeof digest}, {challenge, sizeof challenge}, bytes_of(kPadMagic)}, digest))
    return rc;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Replaces what out held. The result is "S=" and 40 uppercase hex digits, 42 characters.
  out->assign("S=");
  for (uint8_t b : digest) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 0x0F]);
  }
  return 0;
}

int server_keys(const uint8_t password_hash[kHashSize], const uint8_t nt_resp[kNtResponseSize], ServerKeys* out) {
  Secret<kHashSize> hh;
  if (int rc = radius::md4({password_hash, kHashSize}, hh.b)) return rc;
  Secret<radius::kSha1Size> d;
  if (int rc = radius::sha1({{hh.b, kHashSize}, {nt_resp, kNtResponseSize}, bytes_of(kMasterMagic)}, d.b)) return rc;
  std::memcpy(out->master, d.b, kKeySize);
  if (int rc = start_key(out->master, kServerSendMagic, out->send)) return rc;
  return start_key(out->master, kClientSendMagic, out->recv);
}

}  // namespace mschap
