#pragma once
// A fresh directory of one test (or benchmark) under the system temp dir, removed with all it
// holds when the object goes. Header-only, so the benchmarks that build without the tests and
// tests/db below this library use it too.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

// Not thread-safe to construct or destroy beside users of the directory; path is constant.
class TempDir {
 public:
  // <base>/<prefix>.XXXXXX; an empty base is the system temp dir (TMPDIR, else /tmp). Throws
  // std::runtime_error when the directory cannot be made.
  explicit TempDir(std::string_view prefix = "obx5_test", std::string_view base = "") : path(make(prefix, base)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return path + "/" + std::string(name); }

  const std::string path;

 private:
  static std::string make(std::string_view prefix, std::string_view base) {
    const std::filesystem::path dir = base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string tmpl = (dir / (std::string(prefix) + ".XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create " + tmpl + ": " + std::strerror(errno));
    return tmpl;
  }
};

}  // namespace test_support
