/*
 * Keeps typed settings as text in two files, picked by the root of the key. A typed read goes
 * through read_raw, which loads the whole file and lets registry_find pick the line, then through
 * the decoder of its type. A typed write encodes first, then write_raw has registry_set edit a
 * copy of the text and renames a finished temporary file over the old one. Nothing is cached: the
 * paths and the file are looked up anew on each call. The parsing helpers pass views around, so
 * the text they came from must stay alive and unchanged.
 */
#include "platform/RegistryStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace platform {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because views have no terminator and strncasecmp gets only one
  // length.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The '\r' is dropped at the end only, so headers and names still match in a file with CRLF line
// ends.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The section name of a "[...]" line, or false.
bool section_of(std::string_view line, std::string_view* name) {
  line = strip(line);
  // The size test keeps a lone character from serving as both brackets; "[]" passes with an empty
  // name.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  *name = line.substr(1, line.size() - 2);
  return true;
}

int read_text(const std::string& path, std::string* text) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return errno;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text->append(buf, n);
  fclose(f);
  return 0;
}

// Lines without their '\n'; a last line without one counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The elements are views into text, not copies.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a '\n', nl is npos and substr takes the rest. "a\nb\n" gives "a" and "b", with no
    // empty line after them.
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// What a line of the file can hold and read back as written: the reader strips the blanks
// around a name, and takes "[a=b]" for a section.
bool storable(std::string_view key, std::string_view name, std::string_view value) {
  std::string_view section;
  // A value may hold "=" and blanks: registry_find cuts at the first "=" and does not strip what
  // follows.
  return name.find_first_of("=\n\r") == std::string_view::npos && strip(name) == name &&
         value.find_first_of("\n\r") == std::string_view::npos && key.find_first_of("[]\n\r") == std::string_view::npos &&
         !section_of(std::string(name) + "=" + std::string(value), &section);
}

constexpr std::string_view kDwordTag = "dword:";
constexpr std::string_view kHexTag = "hex:";
constexpr std::string_view kStringTag = "sz:";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Uppercase digits are refused as well, so "dword:0000004D" reads as missing.
  return -1;
}

bool is_user_key(std::string_view key) {
  constexpr std::string_view kRoot = "HKEY_CURRENT_USER";
  // The root must end the key or be followed by a backslash: "HKEY_CURRENT_USERS" belongs to the
  // machine file. The size tests come first and keep the index in range.
  return key.size() >= kRoot.size() && iequals(key.substr(0, kRoot.size()), kRoot) &&
         (key.size() == kRoot.size() || key[kRoot.size()] == '\\');
}

// The missing directories above path, each 0700 (the XDG rule for what it creates).
int make_parent_dirs(const std::string& path) {
  // The search starts at 1 to pass over the root slash. "/a/b/c" makes "/a", then "/a/b"; the last
  // component is the file and is left alone.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

int read_raw(std::string_view key, std::string_view name, std::string* raw) {
  const std::string path = registry_file_for(key);
  if (path.empty()) return ENOENT;
  std::string text;
  if (int err = read_text(path, &text)) return err;
  return registry_find(text, key, name, raw);
}

// Order matters here: the new text is complete before the temporary file is opened, and the real
// file is touched only by the final rename. Every failure after the open removes the temporary
// file.
int write_raw(std::string_view key, std::string_view name, std::string_view value) {
  if (!storable(key, name, value)) return EINVAL;
  const bool user = is_user_key(key);
  const std::string path = user ? registry_user_file_path() : registry_file_path();
  if (path.empty()) return ENOENT;
  if (user) {
    if (int err = make_parent_dirs(path)) return err;
  }
  std::string old_text;
  // A missing file counts as empty text, so the first write creates it; other read errors stop
  // before anything could be replaced.
  if (int err = read_text(path, &old_text); err && err != ENOENT) return err;
  std::string text;
  if (int err = registry_set(old_text, key, name, value, &text)) return err;

  // The temporary file sits beside the target because rename cannot cross file systems. The pid
  // keeps two processes from sharing a name.
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  struct stat st;
  // The user's file may hold a password's protected form: only its owner reads it.
  const mode_t mode = user ? 0600 : stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The mode given to open counts only for a new file and is cut by the umask. This sets exactly
  // 0600, also on a leftover temporary file, before any text is written.
  if (user && fchmod(fd, 0600) != 0) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return err;
  }
  size_t off = 0;
  // write may take only part of the text, so off tracks what is already out.
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return err;
    }
    off += n;
  }
  // The data is flushed before the rename, so that a crash cannot leave the new name on unwritten
  // contents. close runs even when fsync failed, and the fsync error is the one reported.
  const int sync_err = fsync(fd) != 0 ? errno : 0;
  const int close_err = close(fd) != 0 ? errno : 0;
  if (sync_err || close_err) {
    unlink(tmp.c_str());
    return sync_err ? sync_err : close_err;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return err;
  }
  return 0;
}

}  // namespace

std::string registry_file_path() {
  const char* env = getenv("OBX5_REGISTRY_FILE");
  // A variable set to nothing counts as unset.
  return env && *env ? env : "/etc/obx5/registry";
}

std::string registry_user_file_path() {
  if (const char* env = getenv("OBX5_USER_REGISTRY_FILE"); env && *env) return env;
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/obx5/registry";
  if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.config/obx5/registry";
  // read_raw and write_raw turn the empty path into ENOENT.
  return "";
}

std::string registry_file_for(std::string_view key) {
  return is_user_key(key) ? registry_user_file_path() : registry_file_path();
}

std::string registry_encode_string(std::string_view value) {
  // The string "dword:1" is stored as "sz:dword:1", and "sz:x" as "sz:sz:x". The decoder takes one
  // tag off, which restores the original.
  const bool needs_tag = value.starts_with(kDwordTag) || value.starts_with(kHexTag) || value.starts_with(kStringTag);
  return (needs_tag ? std::string(kStringTag) : std::string()) + std::string(value);
}

std::string registry_encode_dword(uint32_t value) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(value));
  return std::string(kDwordTag) + buf;
}

std::string registry_encode_binary(const std::vector<uint8_t>& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kHexTag);
  for (size_t i = 0; i < value.size(); ++i) {
    // The comma goes before every byte but the first: {0x0a, 0xff} gives "hex:0a,ff", and an empty
    // vector just "hex:".
    if (i) text.push_back(',');
    text.push_back(kDigits[value[i] >> 4]);
    text.push_back(kDigits[value[i] & 0xf]);
  }
  return text;
}

int registry_decode_string(std::string_view text, std::string* value) {
  if (text.starts_with(kStringTag)) {
    text.remove_prefix(kStringTag.size());
  } else if (text.starts_with(kDwordTag) || text.starts_with(kHexTag)) {
    return ENOENT;
  }
  value->assign(text);
  return 0;
}

int registry_decode_dword(std::string_view text, uint32_t* value) {
  if (!text.starts_with(kDwordTag)) return ENOENT;
  text.remove_prefix(kDwordTag.size());
  // Exactly 8 digits of 4 bits fill the 32 bits, so the shifts below lose nothing.
  if (text.size() != 8) return ENOENT;
  uint32_t v = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return ENOENT;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return 0;
}

int registry_decode_binary(std::string_view text, std::vector<uint8_t>* value) {
  if (!text.starts_with(kHexTag)) return ENOENT;
  text.remove_prefix(kHexTag.size());
  // "ab", then ",ab" for each further byte: 3n - 1 characters.
  if (!text.empty() && text.size() % 3 != 2) return ENOENT;
  // Bytes collect in a local, so *value is unchanged when a later pair is bad.
  std::vector<uint8_t> bytes;
  // The length test keeps text[i + 1] in range: for "0a,ff", 5 characters, i is 0 and then 3, and
  // the last index read is 4.
  for (size_t i = 0; i < text.size(); i += 3) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ',')) return ENOENT;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  *value = std::move(bytes);
  return 0;
}

int registry_read_string(std::string_view key, std::string_view name, std::string* value) {
  std::string raw;
  if (int err = read_raw(key, name, &raw)) return err;
  return registry_decode_string(raw, value);
}

int registry_read_dword(std::string_view key, std::string_view name, uint32_t* value) {
  std::string raw;
  if (int err = read_raw(key, name, &raw)) return err;
  return registry_decode_dword(raw, value);
}

int registry_read_binary(std::string_view key, std::string_view name, std::vector<uint8_t>* value) {
  std::string raw;
  if (int err = read_raw(key, name, &raw)) return err;
  return registry_decode_binary(raw, value);
}

int registry_write_string(std::string_view key, std::string_view name, std::string_view value) {
  // Encoding accepts any text; a CR or LF in it is refused by write_raw.
  return write_raw(key, name, registry_encode_string(value));
}

int registry_write_dword(std::string_view key, std::string_view name, uint32_t value) {
  return write_raw(key, name, registry_encode_dword(value));
}

int registry_write_binary(std::string_view key, std::string_view name, const std::vector<uint8_t>& value) {
  return write_raw(key, name, registry_encode_binary(value));
}

// The first match wins. A section that occurs twice is searched in both places, and lines before
// the first header belong to no section.
int registry_find(std::string_view text, std::string_view key, std::string_view name, std::string* value) {
  bool in_section = false;
  for (std::string_view line : split_lines(text)) {
    std::string_view section;
    if (section_of(line, &section)) {
      in_section = iequals(section, key);
      continue;
    }
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(strip(line.substr(0, eq)), name)) {
      // Blanks after "=" are part of the value: "a= b" gives " b".
      std::string_view v = line.substr(eq + 1);
      if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
      value->assign(v);
      return 0;
    }
  }
  return ENOENT;
}

int registry_set(std::string_view text, std::string_view key, std::string_view name, std::string_view value,
                 std::string* out) {
  if (!storable(key, name, value)) return EINVAL;
  std::vector<std::string_view> lines = split_lines(text);
  // lines holds views, so entry and header must live until the output is built.
  const std::string entry = std::string(name) + "=" + std::string(value);
  const std::string header = "[" + std::string(key) + "]";
  bool in_section = false, done = false;
  size_t section_end = std::string::npos;  // where a new value of the section goes
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view section;
    if (section_of(lines[i], &section)) {
      // Only the first section of that name is edited. registry_find meets it first too, so a
      // value added here hides one in a repeat further down.
      if (in_section) break;
      in_section = iequals(section, key);
      // The insertion point starts right after the header and moves past each line that is not
      // blank. For "[A]", "x=1", "", "[B]" it ends at 2, so a new value lands before the blank
      // line.
      if (in_section) section_end = i + 1;
      continue;
    }
    if (!in_section) continue;
    const size_t eq = lines[i].find('=');
    if (eq != std::string_view::npos && iequals(strip(lines[i].substr(0, eq)), name)) {
      // The whole line is replaced: the name takes the caller's spelling, and blanks or a '\r' of
      // the old line go.
      lines[i] = entry;
      done = true;
    } else if (!strip(lines[i]).empty()) {
      section_end = i + 1;
    }
  }
  if (!done) {
    if (section_end == std::string::npos) {
      lines.push_back(header);
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + section_end, entry);
    }
  }
  // The lines still point into text here, so out must not be the string that text views.
  out->clear();
  // Each line gets a '\n', even a last one that had none.
  for (std::string_view line : lines) out->append(line).push_back('\n');
  return 0;
}

}  // namespace platform
