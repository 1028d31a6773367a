#include "foundation/OBXConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "platform/RegistryStore.h"

namespace {

bool is_trim_char(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// A view, not a copy: a copy of a value would be one more to wipe.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_trim_char(s[b])) ++b;
  while (e > b && is_trim_char(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The spare capacity too: it may hold an older, longer value.
void wipe(std::string& s) {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// Growing the list would move short values, which live inside the string objects, and free
// the old storage with them still in it: the old storage is wiped first.
void append_value(std::vector<std::string>& values, std::string_view value) {
  if (values.size() == values.capacity()) {
    std::vector<std::string> grown;
    grown.reserve(values.empty() ? 1 : 2 * values.size());
    for (std::string& v : values) grown.push_back(std::move(v));
    for (std::string& v : values) wipe(v);
    values.swap(grown);
  }
  values.emplace_back(value);
}

}  // namespace

OBXConfig::OBXConfig(const std::string& path) : Module("OBX5 Config", "config", kLockCache) {
  if (!path.empty()) load(path);
}

OBXConfig::~OBXConfig() {
  for (auto& [key, values] : values_)
    for (std::string& v : values) wipe(v);
}

int OBXConfig::load(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    const int err = errno;
    log_message(this, 3, "%s: %s", path.c_str(), strerror(err));
    flags_ |= kLoadFailed;
    return -1;
  }
  log_message(this, 5, "Processing config file: %s", path.c_str());
  read_lines(f);
  return 0;
}

void OBXConfig::parse(std::string_view text) {
  // A memory stream, so the text goes through the same fgets loop as a file's.
  if (text.empty()) return;
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (f) read_lines(f);
}

void OBXConfig::read_lines(FILE* f) {
  // Our own stdio buffer: the one stdio allocates would be freed at fclose with the file's
  // text, passwords included, still in it.
  char io_buf[BUFSIZ];
  setvbuf(f, io_buf, _IOFBF, sizeof io_buf);
  // A longer line arrives in pieces of 4095 characters, each taken as a line of its own.
  char buf[4096];
  int line_no = 0;
  while (fgets(buf, sizeof buf, f)) {
    ++line_no;
    add_line(buf, line_no);
    explicit_bzero(buf, sizeof buf);
  }
  fclose(f);
  explicit_bzero(io_buf, sizeof io_buf);
}

void OBXConfig::add_line(std::string_view text, int line_no) {
  const std::string_view line = trim(text);
  if (line.empty() || line[0] == '#' || line[0] == ';') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    log_message(this, 3, "Import: parse error at line %d", line_no);
    return;
  }
  add_value(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
}

void OBXConfig::add_value(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(key, std::vector<std::string>()).first;
  append_value(it->second, value);
}

std::string OBXConfig::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> OBXConfig::get_all(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

void OBXConfig::add(const std::string& key, const std::string& value) { add_value(key, value); }

void OBXConfig::set_pid_path(const std::string& path) { pid_path_ = path.empty() ? kDefaultPidPath : path; }

namespace OBX {

const char* optarg = nullptr;
int optind = 1;
namespace {
const char* g_group = nullptr;  // letters left of the option group being read
}

void getopt_reset_for_test() {
  optarg = nullptr;
  optind = 1;
  g_group = nullptr;
}

int getopt(int argc, char* const argv[], const char* options) {
  optarg = nullptr;
  if (!g_group || !*g_group) {
    g_group = nullptr;
    if (optind >= argc || argv[optind][0] != '-' || argv[optind][1] == '\0') return -1;
    if (strcmp(argv[optind], "--") == 0) {
      ++optind;
      return -1;
    }
    g_group = argv[optind++] + 1;
  }
  const char letter = *g_group++;
  const char* spec = letter == ':' ? nullptr : strchr(options, letter);
  if (!spec) {
    fprintf(stderr, "%s: unknown option -%c\n", argv[0], letter);
    return '?';
  }
  if (spec[1] != ':') return letter;
  if (*g_group) {
    optarg = g_group;
    g_group = nullptr;
    return letter;
  }
  g_group = nullptr;
  if (optind >= argc) {
    fprintf(stderr, "%s: -%c argument missing\n", argv[0], letter);
    return '?';
  }
  optarg = argv[optind++];
  return letter;
}

}  // namespace OBX

std::string get_base_path() {
  std::string value;
  if (platform::registry_read_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5", "BasePath", &value) != 0) return {};
  return value;
}

int config_log_level(const std::string& value) {
  const long v = strtol(value.c_str(), nullptr, 10);
  return v < 0 ? 0 : v > 3 ? 3 : static_cast<int>(v);
}

std::string default_config_path() {
  const std::string base = get_base_path();
  return base.empty() ? std::string() : base + "/obx5.cfg";
}
