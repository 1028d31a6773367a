#pragma once
// The tray's password at rest: AES-256-GCM under a random per-user key, never the clear text.
// The key is 32 random bytes in $XDG_DATA_HOME/obx5-traybox/key (0600 in a 0700 directory),
// made at the first protect. A protected blob is "OBXP1", a 12-byte nonce, the ciphertext and
// the 16-byte tag. The older hex form is still read (DecodePassword), never written.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

// $XDG_DATA_HOME/obx5-traybox (XDG_DATA_HOME unset or not absolute: $HOME/.local/share);
// "" when neither gives a path.
std::string tray_data_dir();
std::string password_key_path();

// 0, or an errno value (EIO when the cipher fails); makes the key file when there is none.
[[nodiscard]] int protect_password(std::string_view password, std::vector<uint8_t>* blob);
// False for a short blob, another header, a wrong tag (tampered, or another key) or no key;
// *password is then untouched.
[[nodiscard]] bool unprotect_password(const std::vector<uint8_t>& blob, std::string* password);

// The older form: each byte complemented, as two lowercase hex digits ("abc" is "9e9d9c").
// An odd length gives "(none)".
std::string DecodePassword(std::string_view stored);

// The Password value under key: the binary value unprotected, or a string value in the older
// form. False when it is missing, of another type, empty or cannot be unprotected.
[[nodiscard]] bool load_password(std::string_view key, std::string* password);
// Always the protected binary form (an older string value is replaced). 0 or an errno value.
[[nodiscard]] int save_password(std::string_view key, std::string_view password);

}  // namespace tray
