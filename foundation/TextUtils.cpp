/*
 * Turns text from one form into another: printf formatting, two kinds of backslash escaping,
 * lower-casing, hex decoding and copying to a raw buffer. The functions are independent and keep
 * no state; the only shared data is a hex table built at compile time.
 */
#include "foundation/TextUtils.h"

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

std::string format_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so it gets a copy and the writing pass gets the
  // original.
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // One extra byte for the terminator vsnprintf writes, cut off again afterwards. An empty
    // result or a format error (n negative) yields an empty string.
    out.resize(n + 1);
    vsnprintf(out.data(), n + 1, format, args);
    out.resize(n);
  }
  va_end(args);
  return out;
}

std::string escape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // strchr also matches the terminator of its set, so a zero byte has to be excluded explicitly.
    if (strchr("\"%'/:;\\", c) && c != '\0') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void append_escaped_sql(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\0': out->append("\\0"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\\': out->append("\\\\"); break;
      case '\'': out->append("\\'"); break;
      case '"': out->append("\\\""); break;
      case '\x1a': out->append("\\Z"); break;
      default: out->push_back(c);
    }
  }
}

std::string escape_sql_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  append_escaped_sql(&out, text);
  return out;
}

int to_lower(char* buffer, size_t n) {
  if (!buffer) return 0;
  if (n == 0) n = strlen(buffer);
  int changed = 0;
  for (size_t i = 0; i < n; ++i) {
    // The cast matters: tolower is undefined for negative values other than EOF, which bytes above
    // 127 would give where char is signed.
    const int lower = tolower(static_cast<unsigned char>(buffer[i]));
    if (lower != static_cast<unsigned char>(buffer[i])) {
      buffer[i] = static_cast<char>(lower);
      ++changed;
    }
  }
  return changed;
}

namespace {
constexpr std::array<uint8_t, 256> make_hex_table() {
  // Zero-filled, which is what makes a character that is no hex digit count as 0.
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = c - '0';
  for (int c = 'a'; c <= 'f'; ++c) t[c] = c - 'a' + 10;
  for (int c = 'A'; c <= 'F'; ++c) t[c] = c - 'A' + 10;
  return t;
}
constexpr std::array<uint8_t, 256> kHex = make_hex_table();
}  // namespace

size_t hex_decode(const char* text, size_t length, uint8_t* out) {
  size_t n = 0;
  // Written as i + 1 < length so that length 0 cannot wrap around. "4aF" gives the single byte
  // 0x4A, and "g1" gives 0x01.
  for (size_t i = 0; i + 1 < length; i += 2)
    out[n++] = static_cast<uint8_t>(kHex[static_cast<unsigned char>(text[i])] * 16 +
                                    kHex[static_cast<unsigned char>(text[i + 1])]);
  return n;
}

char* string_to_chars(const std::string& s) {
  // The caller frees it with delete[]. The size comes from the string, so embedded zeros are
  // copied as well.
  char* p = new char[s.size() + 1];
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
