/*
 * Encrypts the tray's password for the registry and reads it back. save_password passes the text
 * through protect_password, which gets the per-user key, creating it if needed, and seals the text
 * with AES-256-GCM. load_password prefers that binary value and turns to DecodePassword only when
 * no binary value can be read. The key file is shared state: replacing it makes the blobs sealed
 * under it unreadable. Keys and rejected plaintext are wiped with OPENSSL_cleanse.
 */
#include "tray/settings/PasswordProtection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/RegistryStore.h"
#include "tray/settings/XdgDirs.h"

namespace tray {

namespace {

// Leads each blob, and is also fed to the cipher as authenticated data, so a changed header fails
// the tag check as well.
constexpr std::string_view kMagic = "OBXP1";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kPasswordName = "Password";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key's bytes, wiped when it goes.
struct Key {
  unsigned char bytes[kKeySize];
  // OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Loops because a read may return fewer bytes than asked. A missing file gives open's ENOENT,
// which get_key relies on to tell "no key yet" from a broken one.
int read_key(const std::string& path, Key* key) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t got = 0;
  unsigned char extra;
  while (got < kKeySize) {
    const ssize_t n = read(fd, key->bytes + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  // A key of another length is not ours: refuse it rather than encrypt under part of it.
  const bool longer = got == kKeySize && read(fd, &extra, 1) > 0;
  close(fd);
  return got == kKeySize && !longer ? 0 : EINVAL;
}

// The key, made first when there is none. Two first uses at once agree: each new key goes in
// under its own temp name and is linked to its place only when none is there yet.
int get_key(bool create, Key* key) {
  const std::string path = password_key_path();
  if (path.empty()) return ENOENT;
  const int err = read_key(path, key);
  // Only a missing file leads to a new key. One that is unreadable or of the wrong length is
  // reported, since replacing it would lose the passwords already sealed.
  if (err != ENOENT || !create) return err;
  if (int e = make_private_dirs(tray_data_dir())) return e;
  Key fresh;
  if (RAND_bytes(fresh.bytes, sizeof fresh.bytes) != 1) return EIO;
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return errno;
  size_t off = 0;
  int werr = 0;
  while (off < kKeySize && !werr) {
    const ssize_t n = write(fd, fresh.bytes + off, kKeySize - off);
    if (n < 0 && errno != EINTR) werr = errno;
    if (n > 0) off += n;
  }
  // The key must be on disk before it gets its final name, or a crash could leave a short key file
  // there.
  if (!werr && fsync(fd) != 0) werr = errno;
  if (close(fd) != 0 && !werr) werr = errno;
  // link, unlike rename, does not replace an existing file. EEXIST means another process placed
  // its key first, which is no error here.
  if (!werr && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) werr = errno;
  unlink(tmp.c_str());
  if (werr) return werr;
  // Reads the file instead of returning fresh, because the key in place may be the other
  // process's.
  return read_key(path, key);
}

}  // namespace

std::string tray_data_dir() {
  const std::string base = xdg_dir("XDG_DATA_HOME", ".local/share");
  return base.empty() ? "" : base + "/obx5-traybox";
}

std::string password_key_path() {
  const std::string dir = tray_data_dir();
  return dir.empty() ? "" : dir + "/key";
}

int protect_password(std::string_view password, std::vector<uint8_t>* blob) {
  Key key;
  if (int err = get_key(true, &key)) return err;
  // Laid out as header, nonce, ciphertext, tag; GCM adds no padding, so "abc" takes 5 + 12 + 3 +
  // 16 = 36 bytes.
  std::vector<uint8_t> out(kMagic.size() + kNonceSize + password.size() + kTagSize);
  memcpy(out.data(), kMagic.data(), kMagic.size());
  unsigned char* nonce = out.data() + kMagic.size();
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + password.size();
  // GCM needs a different nonce for each encryption under one key, so a new one is drawn for every
  // blob.
  if (RAND_bytes(nonce, kNonceSize) != 1) return EIO;

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The header is authenticated too.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), kMagic.size()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &fin) != 1 ||
      static_cast<size_t>(len + fin) != password.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return EIO;
  *blob = std::move(out);
  return 0;
}

bool unprotect_password(const std::vector<uint8_t>& blob, std::string* password) {
  // The smallest valid blob is 5 + 12 + 16 = 33 bytes, an empty password. This check also keeps
  // the cipher_size subtraction below from wrapping.
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize || memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0)
    return false;
  Key key;
  // No key is created here: a new one could not open an existing blob.
  if (get_key(false, &key) != 0) return false;
  const unsigned char* nonce = blob.data() + kMagic.size();
  const unsigned char* cipher = nonce + kNonceSize;
  const size_t cipher_size = blob.size() - kMagic.size() - kNonceSize - kTagSize;
  unsigned char tag[kTagSize];
  memcpy(tag, cipher + cipher_size, kTagSize);

  std::string plain(cipher_size, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The order is fixed: key and nonce, header, ciphertext, then the expected tag, which has to be
  // set before the final call compares it.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), kMagic.size()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                        static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1 &&
      static_cast<size_t>(len + fin) == cipher_size;
  if (!ok) {
    // GCM hands out decrypted bytes before the tag is checked, so on failure they are unverified
    // and are wiped, not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return false;
  }
  password->swap(plain);
  // After the swap this holds the caller's previous string, which may be an older password.
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

std::string DecodePassword(std::string_view stored) {
  if (stored.size() % 2 != 0) return "(none)";
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9' ? c - '0' : c - 87; };
  std::string text;
  for (size_t i = 0; i < stored.size(); i += 2) {
    // "9e" gives 16 * 9 + 14 = 158, and its complement is 97, 'a'. Characters outside 0-9 and a-f
    // are not rejected: "0A" gives -22, which the mask turns into 234.
    const int byte = (16 * digit(stored[i]) + digit(stored[i + 1])) & 0xff;  // modulo 256, also when negative
    text.push_back(static_cast<char>(~byte & 0xff));
  }
  return text;
}

bool load_password(std::string_view key, std::string* password) {
  std::vector<uint8_t> blob;
  std::string text;
  if (platform::registry_read_binary(key, kPasswordName, &blob) == 0) {
    // A binary value that does not open ends the load; the older string form is not tried after
    // it.
    if (!unprotect_password(blob, &text)) return false;
  } else if (platform::registry_read_string(key, kPasswordName, &text) == 0) {
    text = DecodePassword(text);
  } else {
    return false;
  }
  // An empty password counts as none, so saving one and loading it again returns false.
  if (text.empty()) return false;
  password->swap(text);
  OPENSSL_cleanse(text.data(), text.size());
  return true;
}

int save_password(std::string_view key, std::string_view password) {
  std::vector<uint8_t> blob;
  // On failure nothing is written, so the stored value stays as it was.
  if (int err = protect_password(password, &blob)) return err;
  return platform::registry_write_binary(key, kPasswordName, blob);
}

}  // namespace tray
