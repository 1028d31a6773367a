#pragma once
// The digests and ciphers of RADIUS: MD5, SHA-1, MD4, HMAC-MD5 and single DES through OpenSSL's
// EVP, the User-Password hiding of RFC 2865 and the salt encryption of RFC 2548. Each method is
// fetched once per process and each thread keeps its own contexts, so any thread may call any
// function here. MD4 lives in OpenSSL's legacy provider, loaded into a private library context
// so the rest of the process keeps the default one; without it md4 fails, it never crashes.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace radius {

constexpr size_t kMd5Size = 16;
constexpr size_t kMd4Size = 16;
constexpr size_t kSha1Size = 20;
constexpr size_t kDesBlockSize = 8;
constexpr size_t kDesKeySize = 7;  // 56 key bits, no parity bits

using ByteSpan = std::span<const uint8_t>;
inline ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// MD5 over the parts, in order. EINVAL when OpenSSL refuses (a provider without MD5).
[[nodiscard]] int md5(std::initializer_list<ByteSpan> parts, uint8_t out[kMd5Size]);
// SHA-1 over the parts, in order. EINVAL when OpenSSL refuses.
[[nodiscard]] int sha1(std::initializer_list<ByteSpan> parts, uint8_t out[kSha1Size]);
// MD4 (RFC 1320). ENOSYS when this OpenSSL has no MD4 (no legacy provider), EINVAL when it refuses.
[[nodiscard]] int md4(ByteSpan data, uint8_t out[kMd4Size]);
// One block of single DES in ECB mode under a 7-octet key spread over 8 octets (the parity bits
// are ignored), as RFC 2759 DesEncrypt. ENOSYS without DES, EINVAL when OpenSSL refuses.
[[nodiscard]] int des_encrypt(const uint8_t key[kDesKeySize], const uint8_t in[kDesBlockSize],
                              uint8_t out[kDesBlockSize]);
// Octets from OpenSSL's generator. EINVAL when it fails.
[[nodiscard]] int random_bytes(uint8_t* out, size_t size);
// Equal sizes and octets, in a time that does not depend on where they differ.
bool equal_bytes(ByteSpan a, ByteSpan b);

// HMAC-MD5 (RFC 2104) keyed with key (may be empty). EINVAL when OpenSSL refuses.
[[nodiscard]] int hmac_md5(ByteSpan key, ByteSpan data, uint8_t out[kMd5Size]);

// RFC 2865 5.2: the plain text of a hidden User-Password, cut at its first NUL. ENOENT
// (2) for a cipher text that is empty or not a multiple of 16 octets; EINVAL when MD5 fails.
[[nodiscard]] int unhide_password(std::string_view secret, const uint8_t authenticator[16], ByteSpan cipher,
                                  std::vector<uint8_t>* plain);

// RFC 2548 2.4.2: salt + cipher text of one octet of length, the key and zero padding. The
// salt's first octet gets its high bit set (0x80 | its low 4 bits). EINVAL for a key over 255
// octets (its length octet would wrap) or when MD5 fails.
[[nodiscard]] int salt_encrypt(std::string_view secret, const uint8_t authenticator[16], const uint8_t salt[2],
                               ByteSpan key, std::vector<uint8_t>* out);
// The inverse, for the tests and the fuzzer: EINVAL when the length does not fit.
[[nodiscard]] int salt_decrypt(std::string_view secret, const uint8_t authenticator[16], ByteSpan value,
                               std::vector<uint8_t>* key);

// Two salts for the two MPPE keys of one packet, drawn from OpenSSL's generator; they differ
// after the high bit is set, as RFC 2548 asks of the salts of one packet. EINVAL when the
// generator fails.
[[nodiscard]] int draw_salt_pair(uint8_t first[2], uint8_t second[2]);

}  // namespace radius
