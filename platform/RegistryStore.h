#pragma once
// A settings store in place of the system registry: one text file of sections named by key
// path ("[HKEY_LOCAL_MACHINE\SOFTWARE\Verno\OBX5]") holding Name=Value lines. Section and
// value names match case-insensitively. The file is /etc/obx5/registry, or the path in the
// environment variable OBX5_REGISTRY_FILE. Writes replace the file atomically.
// Calls return 0 or an errno value and never log.
#include <string>
#include <string_view>

namespace platform {

std::string registry_file_path();

// ENOENT when the file, the section or the value is missing.
[[nodiscard]] int registry_read_string(std::string_view key, std::string_view name, std::string* value);
// Creates the file, the section or the value as needed. EINVAL for what a line cannot hold
// and read back as written: CR or LF anywhere, "=" in or blanks around the name, "[" or "]"
// in the key, or a name=value that reads as a section ("[a=b]").
[[nodiscard]] int registry_write_string(std::string_view key, std::string_view name, std::string_view value);

// The same two over the file's text instead of the file (the fuzzer feeds them). *out: the
// text registry_write_string would write.
[[nodiscard]] int registry_find(std::string_view text, std::string_view key, std::string_view name, std::string* value);
[[nodiscard]] int registry_set(std::string_view text, std::string_view key, std::string_view name,
                               std::string_view value, std::string* out);

}  // namespace platform
