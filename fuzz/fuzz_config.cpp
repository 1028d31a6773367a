// Any text as a configuration file. Where every line reaches the parser whole (no NUL, no
// line longer than fgets' piece), each key holds exactly the values of its lines, in order.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/OBXConfig.h"

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The values by key as the file format reads, or false where a line would be cut.
bool expected_values(std::string_view text, std::map<std::string, std::vector<std::string>>* out) {
  if (text.find('\0') != std::string_view::npos) return false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (raw.size() > 4094) return false;
    const std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    (*out)[std::string(trim(line.substr(0, eq)))].emplace_back(trim(line.substr(eq + 1)));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Parse errors are logged; the fuzzer's output stays readable without them.
  Logger::instance()->open_stream(7, "/dev/null", true);
  Logger::instance()->open_stream(6, "", false);
  Logger::instance()->open_stream(2, "", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OBXConfig cfg("");
  cfg.parse(text);
  std::map<std::string, std::vector<std::string>> want;
  if (!expected_values(text, &want)) return 0;
  for (const auto& [key, values] : want)
    if (cfg.get_all(key) != values || cfg.get(key) != values.front()) abort();
  return 0;
}
