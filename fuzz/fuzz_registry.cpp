// A settings-store text and a write into it. The input's first line is the write,
// "key|name|value"; the rest is the file. A write that succeeds reads back as written and
// leaves every other value of the file as it read before. The value is also written as each
// of the three types (a string, a dword of its first bytes, its bytes): each reads back as
// that type only. Any value of the file reads as at most one type, and a dword or bytes read
// encode to the text they were read from.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/RegistryStore.h"

namespace {

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view take_until(std::string_view* s, char c) {
  const size_t at = s->find(c);
  const std::string_view head = s->substr(0, at);
  s->remove_prefix(at == std::string_view::npos ? s->size() : at + 1);
  return head;
}

// Every (section, name) the text holds a value line for.
std::vector<std::pair<std::string, std::string>> value_names(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> names;
  std::string section;
  bool in_section = false;
  while (!text.empty()) {
    const std::string_view line = take_until(&text, '\n');
    const std::string_view s = strip(line);
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
      section = s.substr(1, s.size() - 2);
      in_section = true;
    } else if (in_section && line.find('=') != std::string_view::npos) {
      names.emplace_back(section, strip(line.substr(0, line.find('='))));
    }
  }
  return names;
}

// The three decoders over one value's text.
void check_decoders(std::string_view text) {
  std::string s;
  uint32_t d = 0;
  std::vector<uint8_t> b;
  const bool is_string = platform::registry_decode_string(text, &s) == 0;
  const bool is_dword = platform::registry_decode_dword(text, &d) == 0;
  const bool is_binary = platform::registry_decode_binary(text, &b) == 0;
  if (is_string + is_dword + is_binary > 1) abort();
  if (is_string) {
    std::string again;
    if (platform::registry_decode_string(platform::registry_encode_string(s), &again) != 0 || again != s) abort();
  }
  if (is_dword && platform::registry_encode_dword(d) != text) abort();
  if (is_binary && platform::registry_encode_binary(b) != text) abort();
}

// Writes one typed value's text and reads it back as the expected type only.
template <typename T>
void check_typed(std::string_view text, std::string_view key, std::string_view name, const std::string& encoded,
                 int (*decode)(std::string_view, T*), const T& expect) {
  std::string written, got;
  if (platform::registry_set(text, key, name, encoded, &written) != 0) return;
  if (platform::registry_find(written, key, name, &got) != 0 || got != encoded) abort();
  T value{};
  if (decode(got, &value) != 0 || !(value == expect)) abort();
  check_decoders(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view query = take_until(&input, '\n');
  const std::string_view text = input;
  const std::string_view key = take_until(&query, '|');
  const std::string_view name = take_until(&query, '|');
  const std::string_view value = query;

  std::string got;
  if (platform::registry_find(text, key, name, &got) == 0) {
    if (got.find('\n') != std::string::npos) abort();
    check_decoders(got);
  }

  uint32_t dword = 0;
  for (size_t i = 0; i < value.size() && i < 4; ++i) dword = dword << 8 | static_cast<uint8_t>(value[i]);
  const std::vector<uint8_t> bytes(value.begin(), value.end());
  check_typed<std::string>(text, key, name, platform::registry_encode_string(value), platform::registry_decode_string,
                           std::string(value));
  check_typed<uint32_t>(text, key, name, platform::registry_encode_dword(dword), platform::registry_decode_dword, dword);
  check_typed<std::vector<uint8_t>>(text, key, name, platform::registry_encode_binary(bytes),
                                    platform::registry_decode_binary, bytes);

  std::string written;
  if (platform::registry_set(text, key, name, value, &written) != 0) return 0;
  if (written.empty() || written.back() != '\n') abort();
  got.clear();
  if (platform::registry_find(written, key, name, &got) != 0 || got != value) abort();
  for (const auto& [s, n] : value_names(text)) {
    if (iequals(s, key) && iequals(n, name)) continue;
    std::string before, after;
    const int rc_before = platform::registry_find(text, s, n, &before);
    const int rc_after = platform::registry_find(written, s, n, &after);
    if (rc_before != rc_after || before != after) abort();
  }
  return 0;
}
