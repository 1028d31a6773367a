/*
 * Computes the digests and ciphers behind RADIUS signing, password hiding and key encryption.
 * Method objects are fetched once per process and shared, while the contexts that hold running
 * state belong to one thread and are set up again for each use. The MD5, SHA-1 and MD4 entry
 * points all end in digest, and the block chains for passwords and salted keys are built from md5
 * through xor_block. Functions return 0 or an errno value, and the ones that fill a vector assign
 * it only after the work has succeeded.
 */
#include "radius_server/codec/RadiusCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "radius_server/codec/RadiusWire.h"

namespace radius {

namespace {

// Fetched once: a lookup by name per digest would cost more than the digest of a packet.
const EVP_MD* md5_method() {
  // The static is initialised once even when several threads arrive together. A failed fetch is
  // kept as null for the life of the process, and digest turns that null into EINVAL.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* sha1_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}
// MD4 is only in the legacy provider. A private context with legacy and default loaded keeps
// the process's own context as it was; the context lives as long as the process.
struct LegacyMd4 {
  OSSL_LIB_CTX* lib = nullptr;
  EVP_MD* md = nullptr;
  // On success lib is never freed, because md was fetched from it. On failure both members end up
  // null, which md4 reports as ENOSYS.
  LegacyMd4() {
    lib = OSSL_LIB_CTX_new();
    if (lib && OSSL_PROVIDER_load(lib, "legacy") && OSSL_PROVIDER_load(lib, "default"))
      md = EVP_MD_fetch(lib, "MD4", nullptr);
    if (!md) {
      OSSL_LIB_CTX_free(lib);  // unloads what it loaded
      lib = nullptr;
    }
  }
};
const EVP_MD* md4_method() {
  static const LegacyMd4 legacy;
  return legacy.md;
}
// Single DES as three-key DES with k||k||k: the default provider has it, single DES is legacy.
const EVP_CIPHER* des_method() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
  return cipher;
}
EVP_MAC* hmac_method() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// One context per thread, reused for every digest the thread makes.
EVP_MD_CTX* md_ctx() {
  // A failed allocation leaves null for the rest of the thread's life, so users of the context
  // must test it.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

EVP_CIPHER_CTX* cipher_ctx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

int digest(const EVP_MD* md, std::initializer_list<ByteSpan> parts, uint8_t* out, unsigned int size) {
  EVP_MD_CTX* ctx = md_ctx();
  // Initialising again discards whatever an earlier digest left in the shared context, including
  // one that stopped halfway on an error.
  if (!ctx || !md || EVP_DigestInit_ex(ctx, md, nullptr) != 1) return EINVAL;
  for (ByteSpan p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) return EINVAL;
  unsigned int n = 0;
  // The length is compared only after the digest has been written, so out must already have room
  // for the method's full output.
  if (EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != size) return EINVAL;
  return 0;
}

// The digest is set once per thread; each use then only sets the key.
EVP_MAC_CTX* mac_ctx() {
  // The lambda runs on the thread's first use only. If any step fails the thread keeps a null
  // context, and its hmac_md5 calls return EINVAL.
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx([] {
    EVP_MAC* mac = hmac_method();
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (c) {
      char digest[] = "MD5";
      // A size of 0 makes OpenSSL take the string's length up to its NUL.
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_end()};
      if (EVP_MAC_CTX_set_params(c, params) != 1) {
        EVP_MAC_CTX_free(c);
        c = nullptr;
      }
    }
    return c;
  }());
  return ctx.get();
}

// MD5(secret + prev) XOR in, 16 octets.
int xor_block(std::string_view secret, const uint8_t* prev, size_t prev_size, const uint8_t* in, uint8_t* out) {
  // The mask goes into a local array first, so out is untouched when md5 fails.
  uint8_t b[kMd5Size];
  if (int rc = md5({bytes_of(secret), {prev, prev_size}}, b)) return rc;
  for (size_t i = 0; i < kMd5Size; ++i) out[i] = in[i] ^ b[i];
  return 0;
}

}  // namespace

int md5(std::initializer_list<ByteSpan> parts, uint8_t out[kMd5Size]) {
  return digest(md5_method(), parts, out, kMd5Size);
}

int sha1(std::initializer_list<ByteSpan> parts, uint8_t out[kSha1Size]) {
  return digest(sha1_method(), parts, out, kSha1Size);
}

int md4(ByteSpan data, uint8_t out[kMd4Size]) {
  const EVP_MD* md = md4_method();
  if (!md) return ENOSYS;
  return digest(md, {data}, out, kMd4Size);
}

int des_encrypt(const uint8_t key[kDesKeySize], const uint8_t in[kDesBlockSize], uint8_t out[kDesBlockSize]) {
  const EVP_CIPHER* cipher = des_method();
  if (!cipher) return ENOSYS;
  EVP_CIPHER_CTX* ctx = cipher_ctx();
  if (!ctx) return EINVAL;
  // Seven bits of key to each octet, the low (parity) bit left clear.
  uint8_t k[kDesBlockSize];
  k[0] = key[0];
  // Each octet takes the low bits left over from the previous key octet and fills up from the next
  // one. With key[0] = 0xFF and key[1] = 0x00, k[0] becomes 0xFE after masking and the eighth key
  // bit moves to the top of k[1], giving 0x80.
  for (size_t i = 1; i < kDesKeySize; ++i)
    k[i] = static_cast<uint8_t>(key[i - 1] << (8 - i) | key[i] >> i);
  k[7] = static_cast<uint8_t>(key[6] << 1);
  for (uint8_t& b : k) b &= 0xFE;
  uint8_t k3[3 * kDesBlockSize];
  // Triple DES encrypts, decrypts and encrypts; with three equal keys the first two steps cancel
  // out and one single DES encryption remains.
  for (size_t i = 0; i < 3; ++i) std::memcpy(k3 + i * kDesBlockSize, k, kDesBlockSize);
  int n = 0;
  int fin = 0;
  const bool ok = EVP_EncryptInit_ex2(ctx, cipher, k3, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(kDesBlockSize)) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out + n, &fin) == 1 && n + fin == static_cast<int>(kDesBlockSize);
  // The result is already in ok, so the key copies are wiped on success and on failure alike.
  OPENSSL_cleanse(k3, sizeof k3);
  OPENSSL_cleanse(k, sizeof k);
  return ok ? 0 : EINVAL;
}

int random_bytes(uint8_t* out, size_t size) {
  // RAND_bytes takes an int, so a larger size would not survive the cast.
  if (size > static_cast<size_t>(INT_MAX)) return EINVAL;
  return RAND_bytes(out, static_cast<int>(size)) == 1 ? 0 : EINVAL;
}

bool equal_bytes(ByteSpan a, ByteSpan b) {
  // Unequal sizes return at once; only the comparison of contents takes constant time. Empty spans
  // skip the call because their data pointers may be null.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

int hmac_md5(ByteSpan key, ByteSpan data, uint8_t out[kMd5Size]) {
  EVP_MAC_CTX* ctx = mac_ctx();
  // A null key would mean "the previous key" to EVP_MAC_init; an empty one is a real key.
  static const uint8_t kEmpty[1] = {0};
  // Setting the key also restarts the MAC, so nothing from the thread's previous message carries
  // over.
  if (!ctx || EVP_MAC_init(ctx, key.empty() ? kEmpty : key.data(), key.size(), nullptr) != 1) return EINVAL;
  if (!data.empty() && EVP_MAC_update(ctx, data.data(), data.size()) != 1) return EINVAL;
  size_t n = 0;
  if (EVP_MAC_final(ctx, out, &n, kMd5Size) != 1 || n != kMd5Size) return EINVAL;
  return 0;
}

int unhide_password(std::string_view secret, const uint8_t authenticator[16], ByteSpan cipher,
                    std::vector<uint8_t>* plain) {
  if (cipher.empty() || cipher.size() % kPasswordBlock != 0) return ENOENT;
  std::vector<uint8_t> p(cipher.size());
  // Each block needs only the cipher text before it, so the order does not matter here.
  for (size_t off = 0; off < cipher.size(); off += kPasswordBlock) {
    const uint8_t* prev = off == 0 ? authenticator : cipher.data() + off - kPasswordBlock;
    if (int rc = xor_block(secret, prev, kPasswordBlock, cipher.data() + off, p.data() + off)) return rc;
  }
  // Padding is recognised by the first NUL, so a password cannot contain one. A block that
  // decrypts to "abc" and 13 zero octets yields 3 octets, and one without a NUL is kept whole.
  const void* nul = std::memchr(p.data(), 0, p.size());
  if (nul) p.resize(static_cast<const uint8_t*>(nul) - p.data());
  *plain = std::move(p);
  return 0;
}

int salt_encrypt(std::string_view secret, const uint8_t authenticator[16], const uint8_t salt[2], ByteSpan key,
                 std::vector<uint8_t>* out) {
  if (key.size() > 255) return EINVAL;
  // Rounds the length octet plus key up to whole blocks: a 15-octet key gives 16, a 16-octet key
  // gives 32, and an empty key still gives 16.
  const size_t plain_size = (1 + key.size() + kPasswordBlock - 1) / kPasswordBlock * kPasswordBlock;
  std::vector<uint8_t> plain(plain_size, 0);
  plain[0] = static_cast<uint8_t>(key.size());
  if (!key.empty()) std::memcpy(plain.data() + 1, key.data(), key.size());

  std::vector<uint8_t> v(kSaltSize + plain_size);
  // The salt is adjusted before it is hashed, since the receiver hashes the salt octets it finds
  // in the value.
  v[0] = static_cast<uint8_t>(0x80 | (salt[0] & 0x0F));
  v[1] = salt[1];
  uint8_t first[kMd5Size];
  if (int rc = md5({bytes_of(secret), {authenticator, kAuthenticatorSize}, {v.data(), kSaltSize}}, first)) return rc;
  for (size_t i = 0; i < kMd5Size; ++i) v[kSaltSize + i] = plain[i] ^ first[i];
  // Each mask hashes the cipher block just written, so these blocks must be produced in ascending
  // order. The first block, masked with the authenticator and salt, has to exist already.
  for (size_t off = kPasswordBlock; off < plain_size; off += kPasswordBlock) {
    uint8_t* c = v.data() + kSaltSize + off;
    if (int rc = xor_block(secret, c - kPasswordBlock, kPasswordBlock, plain.data() + off, c)) return rc;
  }
  *out = std::move(v);
  return 0;
}

int salt_decrypt(std::string_view secret, const uint8_t authenticator[16], ByteSpan value, std::vector<uint8_t>* key) {
  // The smallest valid value is 18 octets: the salt and one block.
  if (value.size() < kSaltSize + kPasswordBlock || (value.size() - kSaltSize) % kPasswordBlock != 0) return EINVAL;
  const uint8_t* c = value.data() + kSaltSize;
  const size_t n = value.size() - kSaltSize;
  std::vector<uint8_t> plain(n);
  uint8_t first[kMd5Size];
  if (int rc = md5({bytes_of(secret), {authenticator, kAuthenticatorSize}, {value.data(), kSaltSize}}, first))
    return rc;
  for (size_t i = 0; i < kMd5Size; ++i) plain[i] = c[i] ^ first[i];
  for (size_t off = kPasswordBlock; off < n; off += kPasswordBlock)
    if (int rc = xor_block(secret, c + off - kPasswordBlock, kPasswordBlock, c + off, plain.data() + off)) return rc;
  // The decrypted length octet must fit behind itself: with one block, 15 is accepted and 16
  // refused. A wrong secret often shows up here, but it can also produce a length that fits.
  if (size_t{plain[0]} + 1 > n) return EINVAL;
  key->assign(plain.begin() + 1, plain.begin() + 1 + plain[0]);
  return 0;
}

int draw_salt_pair(uint8_t first[2], uint8_t second[2]) {
  // A handful of draws: two equal salts come one time in 4096, ten in a row never.
  for (int tries = 0; tries < 10; ++tries) {
    uint8_t r[4];
    if (RAND_bytes(r, sizeof r) != 1) return EINVAL;
    r[0] = static_cast<uint8_t>(0x80 | (r[0] & 0x0F));
    r[2] = static_cast<uint8_t>(0x80 | (r[2] & 0x0F));
    // Compared after the high bits are forced, because two different draws can become equal then:
    // 0x15 and 0x25 both turn into 0x85.
    if (r[0] == r[2] && r[1] == r[3]) continue;
    first[0] = r[0];
    first[1] = r[1];
    second[0] = r[2];
    second[1] = r[3];
    return 0;
  }
  return EINVAL;
}

}  // namespace radius
