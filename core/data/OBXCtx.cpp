// The low-level Blowfish API is what the stored values were made with; OpenSSL 3 marks it
// deprecated, not gone.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/data/OBXCtx.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "foundation/TextUtils.h"

// The IV keeps the zeros of its allocation: decryption works on a copy, so one key object serves
// any number of values.
struct bf_key_object {
  BF_KEY schedule;
  unsigned char iv[8];  // all zero
};

namespace {
// All error codes are negative, so bf_decrypt_hex can return them in place of a length, which is 0
// or more.
constexpr int kTooShort = -22;
constexpr int kNoKey = -2;
constexpr int kNoMemory = -12;
constexpr int kBadMessage = -74;
// Bytes in front of the data once decrypted, two cipher blocks; the last four of them hold the
// data length.
constexpr size_t kHeader = 16;
}  // namespace

bf_key_object* bf_key_new(const char* password, size_t length) {
  auto* key = static_cast<bf_key_object*>(OPENSSL_zalloc(sizeof(bf_key_object)));
  if (!key) return nullptr;
  // BF_set_key takes an int, so a larger length is capped instead of turning negative in the cast.
  BF_set_key(&key->schedule, static_cast<int>(length > INT_MAX ? INT_MAX : length),
             reinterpret_cast<const unsigned char*>(password));
  return key;
}

void bf_key_free(bf_key_object* key) {
  if (key) OPENSSL_clear_free(key, sizeof(bf_key_object));
}

int bf_decrypt_hex(const bf_key_object* key, const char* hex, size_t length, char** data) {
  *data = nullptr;
  // 32 hex characters make the 16 header bytes, so the length field read below always lies inside
  // the buffer.
  if (length < 2 * kHeader) return kTooShort;
  if (!key) return kNoKey;
  // Whole 8-byte blocks only, at 16 hex characters each: 50 characters give 50 / 16 * 8 = 24
  // bytes, and the last two characters are ignored.
  const size_t n = length / 16 * 8;

  auto* work = static_cast<uint8_t*>(OPENSSL_malloc(n));
  if (!work) return kNoMemory;
  if (hex_decode(hex, 2 * n, work) < n) {
    OPENSSL_clear_free(work, n);
    return kBadMessage;
  }
  auto* out = static_cast<uint8_t*>(OPENSSL_malloc(n));
  if (!out) {
    OPENSSL_clear_free(work, n);
    return kNoMemory;
  }
  // BF_cbc_encrypt overwrites the IV it is given, so it gets a copy and the shared key object
  // stays unchanged.
  unsigned char iv[sizeof key->iv];
  memcpy(iv, key->iv, sizeof iv);
  BF_cbc_encrypt(work, out, static_cast<long>(n), &key->schedule, iv, BF_DECRYPT);
  OPENSSL_clear_free(work, n);
  OPENSSL_cleanse(iv, sizeof iv);

  // Little-endian, put together byte by byte so the host's byte order does not matter: 05 00 00 00
  // is 5.
  const int32_t len = static_cast<int32_t>(static_cast<uint32_t>(out[12]) | static_cast<uint32_t>(out[13]) << 8 |
                                           static_cast<uint32_t>(out[14]) << 16 |
                                           static_cast<uint32_t>(out[15]) << 24);
  // The length comes from the decrypted bytes and is checked before it is used as a size: with n =
  // 24 at most 8 data bytes can follow the header.
  if (len < 0 || static_cast<size_t>(len) > n - kHeader) {
    OPENSSL_clear_free(out, n);
    return kBadMessage;
  }
  // The data to the front; what is left behind it (header, data copy, padding) is wiped so
  // that bf_free_data needs only the length.
  memmove(out, out + kHeader, static_cast<size_t>(len));
  // The header's 16 bytes leave room for the NUL even at the greatest length. With n = 24 and len
  // = 5 the NUL goes to index 5 and the next line wipes the 18 bytes from 6 to 23.
  out[len] = 0;
  OPENSSL_cleanse(out + len + 1, n - static_cast<size_t>(len) - 1);
  *data = reinterpret_cast<char*>(out);
  return len;
}

// A negative length counts as 0, so decrypt can pass on an error code together with its null
// pointer.
void bf_free_data(char* data, int length) {
  if (data) OPENSSL_clear_free(data, static_cast<size_t>(length > 0 ? length : 0));
}

OBXCtx::OBXCtx() : Module("OBXCtx", "obxctx", kLockCache) { init_hook = &OBXCtx::start_up; }

OBXCtx::~OBXCtx() { bf_key_free(key_); }

int OBXCtx::start_up(Module* m, OBX::ModMap*) {
  log_message(m, 7, "Initialization started...");
  return 0;
}

void OBXCtx::init(const std::string& given_path) {
  std::string path = given_path;
  if (path.empty()) {
    OBXConfig* cfg = OBX::ModMap::instance()->config();
    if (!cfg) {
      log_message(this, 3, "Failed to init ctx: OBXConfig not found");
      return;
    }
    path = cfg->get("ctx_init_file");
    if (path.empty()) {
      log_message(this, 6, "ctx_init_file not specified. Database encription not enabled ...");
      return;
    }
  }

  // The reader wipes its values when it goes; it is no module of the registry, so it writes
  // no statistics of its own.
  OBXConfig file(path);
  file.on_final = [](StatObject*) { return 0; };
  if (file.load_failed()) {
    log_message(this, 3, "Failed to process config file: %s", path.c_str());
    return;
  }
  std::string password = file.get("ctx_password");
  bool key_set = false;
  if (password.empty()) {
    log_message(this, 3, "Failed to init ctx: ctx_password not specified");
  } else if (bf_key_object* key = bf_key_new(password.data(), password.size())) {
    // The earlier key goes only once the new one exists, so a failed allocation leaves the old key
    // in use.
    bf_key_free(key_);
    key_ = key;
    key_set = true;
  }
  // Reached with or without a new key; key_set carries the outcome past the wipe to the log line.
  OPENSSL_cleanse(password.data(), password.size());
  if (key_set)
    log_message(this, 5, "Ctx initialized from <%s>", path.c_str());
  else
    log_message(this, 5, "Ctx initialized from <%s> with errors", path.c_str());
}

std::string OBXCtx::decrypt(const char* text, size_t length) {
  if (key_) {
    char* data = nullptr;
    const int n = bf_decrypt_hex(key_, text, length, &data);
    // Only a positive length counts as decrypted; 0 and the error codes go on to the return of the
    // stored text.
    if (n > 0) {
      // Copied out first, because bf_free_data wipes the buffer.
      std::string plain(data, static_cast<size_t>(n));
      bf_free_data(data, n);
      count_event();
      return plain;
    }
    bf_free_data(data, n);  // an empty value arrives as a buffer too
    log_message(this, 3, "Failed to decrypt message");
  } else {
    log_message(this, 6, "Decrypt: No ctx found");
  }
  log_message(this, 4, "Unencrypted message passed!");
  count_error();
  // With length 0 the pointer is not used, so it may be null.
  return length ? std::string(text, length) : std::string();
}

std::string decrypt_db_value(const std::string& value) {
  OBXCtx* ctx = OBX::ModMap::instance()->ctx();
  return ctx ? ctx->decrypt(value) : value;
}
