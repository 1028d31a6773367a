/*
 * Computes the login digest and carries it in packets: one side stores it beside the challenge,
 * the other recomputes it from the challenge and password its caller passes and compares. Both go
 * through lumo_digest, so they hash the same bytes in the same order.
 */
#include "lumo/LumoDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>

#include "lumo/packet/LumoPacket.h"

int lumo_digest(std::span<const std::uint8_t, lumo::kChallengeSize> challenge, std::string_view password,
                LumoDigest* out) {
  out->fill(0);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return ENOMEM;
  unsigned int len = 0;
  // The chain stops at the first failing step, so the single free below serves success and failure
  // alike.
  const bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, challenge.data(), challenge.size()) == 1 &&
                  EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out->data(), &len) == 1 && len == kLumoDigestSize;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    out->fill(0);
    return EINVAL;
  }
  return 0;
}

void put_digest(LumoPacket& packet, std::span<const std::uint8_t, lumo::kChallengeSize> challenge,
                std::string_view password) {
  LumoDigest digest;
  if (lumo_digest(challenge, password, &digest) == 0)
    (void)packet.put_data(lumo::kAttrDigest, digest.data(), digest.size());
  // A plain fill of a local about to die could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(digest.data(), digest.size());
  (void)packet.put_data(lumo::kAttrChallengeUsed, challenge.data(), challenge.size());
}

bool check_login_digest(const LumoPacket& packet, std::string_view password,
                        std::span<const std::uint8_t, lumo::kChallengeSize> challenge) {
  const LumoAttr* got = packet.attr(lumo::kAttrDigest);
  // Must precede the comparison, which reads 16 bytes from both buffers.
  if (!got || got->data.size() != kLumoDigestSize) return false;
  LumoDigest want;
  if (lumo_digest(challenge, password, &want) != 0) return false;
  const bool same = CRYPTO_memcmp(got->data.data(), want.data(), want.size()) == 0;
  OPENSSL_cleanse(want.data(), want.size());
  return same;
}
