#pragma once
// Decrypts the passwords that the database stores encrypted (Blowfish-CBC, zero IV, as hex
// text). The key comes from the key file named by the core's ctx_init_file; without a key,
// or when a value does not decrypt, the value is used as stored, so a database holding
// plain passwords keeps working.
// Thread-safety: init runs once at start-up, before the fill; decrypt then reads the key
// without a lock from any thread and takes only the statistics mutex.
#include <cstddef>
#include <string>

#include "foundation/Module.h"

// The key schedule and the IV. Opaque: its bytes are wiped before it is freed.
struct bf_key_object;

// A key object from the password bytes, or null when memory runs out.
bf_key_object* bf_key_new(const char* password, size_t length);
// Wipes and frees; null is fine.
void bf_key_free(bf_key_object* key);

// Decrypts `length` characters of hex text; only the first multiple of 16 of them is used.
// Returns the data length and hands the NUL-terminated data to *data (free it with
// bf_free_data), or -22 (fewer than 32 characters), -2 (no key), -12 (no memory), -74 (bad
// text or a header length out of range); *data is then null.
int bf_decrypt_hex(const bf_key_object* key, const char* hex, size_t length, char** data);
// Wipes `length` data bytes and frees the buffer.
void bf_free_data(char* data, int length);

class OBXCtx : public Module {
 public:
  OBXCtx();
  ~OBXCtx() override;

  OBXCtx(const OBXCtx&) = delete;
  OBXCtx& operator=(const OBXCtx&) = delete;

  // Reads ctx_password from the key file at path; an empty path takes ctx_init_file of the
  // registry's configuration. Failures are logged and leave the earlier key, if any.
  void init(const std::string& path);

  // The decrypted value, or the text itself when it cannot be decrypted (counted as an
  // error; a decrypted value counts as an event).
  std::string decrypt(const char* text, size_t length);
  std::string decrypt(const std::string& text) { return decrypt(text.data(), text.size()); }

  bool has_key() const { return key_ != nullptr; }

 private:
  static int start_up(Module* m, OBX::ModMap* owner);

  bf_key_object* key_ = nullptr;
};

// The value through the registry's OBXCtx, or a copy of it when the registry has none.
std::string decrypt_db_value(const std::string& value);
