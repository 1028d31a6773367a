#pragma once
// A settings store in place of the system registry: text files of sections named by key path
// ("[HKEY_LOCAL_MACHINE\SOFTWARE\Verno\OBX5]") holding Name=Value lines. Section and value
// names match case-insensitively. Keys under HKEY_CURRENT_USER live in the user's own file
// (registry_user_file_path, mode 0600 in a 0700 directory); every other key in the machine
// file, /etc/obx5/registry or the path in OBX5_REGISTRY_FILE. Writes replace a file atomically.
// Calls return 0 or an errno value and never log.
//
// A value line holds one of three types:
//   Name=dword:0000004d          a 32-bit number, exactly 8 lowercase hex digits
//   Name=hex:4f,42,58            bytes, lowercase hex pairs separated by commas ("hex:" is none)
//   Name=text                    a string; "sz:" goes first when the text itself starts with
//                                "dword:", "hex:" or "sz:"
// A value of another type, or one that is not well formed, reads as missing (ENOENT).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string registry_file_path();
// OBX5_USER_REGISTRY_FILE, else $XDG_CONFIG_HOME/obx5/registry (XDG_CONFIG_HOME unset or
// not absolute: $HOME/.config); "" when neither it nor HOME gives a path.
std::string registry_user_file_path();
// The file the key's values are in: the user's file for HKEY_CURRENT_USER keys.
std::string registry_file_for(std::string_view key);

// ENOENT when the file, the section or the value is missing, or the value is of another type.
[[nodiscard]] int registry_read_string(std::string_view key, std::string_view name, std::string* value);
[[nodiscard]] int registry_read_dword(std::string_view key, std::string_view name, uint32_t* value);
[[nodiscard]] int registry_read_binary(std::string_view key, std::string_view name, std::vector<uint8_t>* value);
// Creates the file (for the user's, its missing directories too), the section or the value as
// needed. EINVAL for what a line cannot hold and read back as written: CR or LF anywhere, "="
// in or blanks around the name, "[" or "]" in the key, or a name=value that reads as a
// section ("[a=b]").
[[nodiscard]] int registry_write_string(std::string_view key, std::string_view name, std::string_view value);
[[nodiscard]] int registry_write_dword(std::string_view key, std::string_view name, uint32_t value);
[[nodiscard]] int registry_write_binary(std::string_view key, std::string_view name, const std::vector<uint8_t>& value);

// A value's text on its line, and back; the decoders give ENOENT for another type.
std::string registry_encode_string(std::string_view value);
std::string registry_encode_dword(uint32_t value);
std::string registry_encode_binary(const std::vector<uint8_t>& value);
[[nodiscard]] int registry_decode_string(std::string_view text, std::string* value);
[[nodiscard]] int registry_decode_dword(std::string_view text, uint32_t* value);
[[nodiscard]] int registry_decode_binary(std::string_view text, std::vector<uint8_t>* value);

// The raw line text of a value over the file's text instead of the file (the fuzzer feeds
// them). *out: the text a write of that line text would leave.
[[nodiscard]] int registry_find(std::string_view text, std::string_view key, std::string_view name, std::string* value);
[[nodiscard]] int registry_set(std::string_view text, std::string_view key, std::string_view name,
                               std::string_view value, std::string* out);

}  // namespace platform
