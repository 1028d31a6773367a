#pragma once
// The configuration file: lines of key = value; a key may repeat and keeps all its values
// in file order. Thread-safety: loaded in the constructor, then only read, from any thread.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Module.h"

class OBXConfig : public Module {
 public:
  static constexpr const char* kDefaultPidPath = "/var/run/obx5_unknown.pid";
  static constexpr uint32_t kLoadFailed = 1;

  explicit OBXConfig(const std::string& path);
  // Values may hold passwords: they, and every copy the parse makes, are overwritten before
  // they are freed. The copies get() and get_all() hand out are the caller's to wipe.
  ~OBXConfig() override;

  // 0, or -1 when the file cannot be read (kLoadFailed is then set).
  int load(const std::string& path);
  // The lines of text, read as load reads a file's (the fuzzer feeds it).
  void parse(std::string_view text);

  // The first value, or "".
  std::string get(const std::string& key) const;
  std::vector<std::string> get_all(const std::string& key) const;
  void add(const std::string& key, const std::string& value);

  void set_pid_path(const std::string& path);
  const std::string& pid_path() const { return pid_path_; }
  // No pid file is written.
  int write_pid() { return 0; }

  uint32_t flags() const { return flags_; }
  bool load_failed() const { return flags_ & kLoadFailed; }

 private:
  // Every line of f, then closes it.
  void read_lines(std::FILE* f);
  // One line as fgets gave it: trimmed, split and added, or skipped.
  void add_line(std::string_view text, int line_no);
  void add_value(std::string_view key, std::string_view value);

  std::string pid_path_ = kDefaultPidPath;
  uint32_t flags_ = 0;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;  // less<>: found by a view
};

namespace OBX {
// Option parsing over the option letters; a letter followed by ':' takes an argument.
// Returns the letter, '?' on an error, -1 when the options end. Process-wide state of our
// own: libc's getopt is not touched.
int getopt(int argc, char* const argv[], const char* options);
extern const char* optarg;
extern int optind;
void getopt_reset_for_test();
}  // namespace OBX

// BasePath of the installation, from the settings store; "" when it cannot be read.
std::string get_base_path();
// BasePath + "/obx5.cfg", or "" without a BasePath.
std::string default_config_path();

// The programs' "log_level" value: a decimal as strtol reads it (text that is no number reads
// as 0), clamped to the logger's levels 0..3.
int config_log_level(const std::string& value);
