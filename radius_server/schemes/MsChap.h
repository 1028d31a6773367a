#pragma once
// MS-CHAPv2 (RFC 2759) and its MPPE keys (RFC 3079, 128-bit), over RadiusCrypto's primitives.
// Each: 0, or the primitive's error (ENOSYS when this OpenSSL has no MD4 or DES).
// Thread-safety: free functions over per-thread contexts.
#include <cstdint>
#include <string>
#include <string_view>

namespace mschap {

constexpr size_t kChallengeSize = 16;
constexpr size_t kNtResponseSize = 24;
constexpr size_t kHashSize = 16;
constexpr size_t kKeySize = 16;
constexpr size_t kAuthenticatorResponseSize = 42;  // "S=" and 40 upper-case hex digits

// MD4 of the password widened octet by octet to UTF-16LE, at most 256 characters of it.
[[nodiscard]] int nt_password_hash(std::string_view password, uint8_t out[kHashSize]);
// The rest take that hash, made once per check.
// GenerateNTResponse.
[[nodiscard]] int nt_response(const uint8_t authenticator_challenge[kChallengeSize],
                              const uint8_t peer_challenge[kChallengeSize], std::string_view user,
                              const uint8_t password_hash[kHashSize], uint8_t out[kNtResponseSize]);
// GenerateAuthenticatorResponse: "S=" and the upper-case hex digest.
[[nodiscard]] int authenticator_response(const uint8_t password_hash[kHashSize],
                                         const uint8_t nt_resp[kNtResponseSize],
                                         const uint8_t peer_challenge[kChallengeSize],
                                         const uint8_t authenticator_challenge[kChallengeSize],
                                         std::string_view user, std::string* out);

// GetMasterKey, then GetAsymmetricStartKey for the server's two keys.
struct ServerKeys {
  uint8_t master[kKeySize];
  uint8_t send[kKeySize];
  uint8_t recv[kKeySize];
};
[[nodiscard]] int server_keys(const uint8_t password_hash[kHashSize], const uint8_t nt_resp[kNtResponseSize],
                              ServerKeys* out);

}  // namespace mschap
