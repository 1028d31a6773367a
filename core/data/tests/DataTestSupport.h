#pragma once
// What the data module's tests share: a temp dir, the debug log read back line by line, and
// a fixture with a private database that starts the registry's pool and the data module.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/records/service_info.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "tests/db/TestDatabase.h"

namespace data_test {

using Rows = std::vector<std::vector<std::string>>;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The report blocks of a repair file, in order, of one kind ("ERROR", "WARNING") or, with
// kind "", of both; "" when there is no file.
inline std::string report_blocks_of(const std::string& path, const std::string& kind = "") {
  if (!std::filesystem::exists(path)) return "";
  const std::string file = read_file(path);
  std::string out;
  for (size_t at = 0; at < file.size();) {
    size_t end = file.find("\n\n", at);
    end = end == std::string::npos ? file.size() : end + 2;
    const std::string block = file.substr(at, end - at);
    const bool wanted = kind.empty() ? block.rfind("-- ERROR ", 0) == 0 || block.rfind("-- WARNING ", 0) == 0
                                     : block.rfind("-- " + kind + " ", 0) == 0;
    if (wanted) out += block;
    at = end;
  }
  return out;
}

// A cached service with only the members the checks look at.
inline service_info service_rec(int id, int type, int tariff_id, int parent_service_id) {
  service_info s;
  s.id = id;
  s.service_type = type;
  s.tariff_id = tariff_id;
  s.parent_service_id = parent_service_id;
  return s;
}

inline OBX::ModMap* registry() { return OBX::ModMap::instance(); }

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/obx5_data_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct LogLine {
  int level;           // -1: not in the logger's format
  std::string source;  // before the first ": "
  std::string text;    // after it; the whole line when level is -1
  std::string line;    // as written
};

// The texts of the lines at `level` from `source`.
inline std::vector<std::string> texts(const std::vector<LogLine>& lines, int level, const std::string& source) {
  std::vector<std::string> out;
  for (const LogLine& l : lines)
    if (l.level == level && l.source == source) out.push_back(l.text);
  return out;
}

// The debug stream, which receives every level, opened on `path`. mark() starts a new
// window: the readers see only what was written after it.
class LogCapture {
 public:
  explicit LogCapture(std::string path) : path_(std::move(path)) {
    if (!Logger::instance()->open_stream(7, path_, true)) throw std::runtime_error("cannot open " + path_);
  }

  const std::string& path() const { return path_; }
  void mark() { offset_ = std::filesystem::exists(path_) ? std::filesystem::file_size(path_) : 0; }

  std::string text() const {
    const std::string all = read_file(path_);
    return offset_ < all.size() ? all.substr(offset_) : "";
  }

  // Level prefix (9), time stamp (16), then "source: text". The prefixes are written out
  // here so that a wrong one in the logger shows.
  std::vector<LogLine> lines() const {
    static const char* const kPrefixes[] = {"*EMERG : ", "*ALERT : ", "*CRIT  : ", " ERROR : ", " Warn  : ",
                                            " Notice: ", " Info  : ", "?Debug : ", "?Trace : ", "-Stats : "};
    std::vector<LogLine> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      LogLine l{-1, "", line, line};
      for (int i = 0; i < 10; ++i)
        if (line.compare(0, 9, kPrefixes[i]) == 0) l.level = i;
      if (l.level >= 0 && line.size() > 25) {
        const std::string rest = line.substr(25);
        const size_t colon = rest.find(": ");
        l.source = rest.substr(0, colon);
        l.text = colon == std::string::npos ? "" : rest.substr(colon + 2);
      }
      out.push_back(std::move(l));
    }
    return out;
  }

  // Lines at `level` from `source` with exactly this text.
  int count(int level, const std::string& source, const std::string& text) const {
    int n = 0;
    for (const LogLine& l : lines()) n += l.level == level && l.source == source && l.text == text;
    return n;
  }
  // Lines of any kind that contain `needle` anywhere, prefix and source included.
  int contains(const std::string& needle) const {
    int n = 0;
    for (const LogLine& l : lines()) n += l.line.find(needle) != std::string::npos;
    return n;
  }
  // What follows `prefix` in the texts at `level` from `source` that start with it.
  std::vector<std::string> suffixes(int level, const std::string& source, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& t : texts(lines(), level, source))
      if (t.rfind(prefix, 0) == 0) out.push_back(t.substr(prefix.size()));
    return out;
  }

 private:
  std::string path_;
  uintmax_t offset_ = 0;
};

// Records every statement on its way to the shared connection.
class RecordingDBA : public SharedCtxDBA {
 public:
  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    note(stmt);
    return SharedCtxDBA::exec_slot(stmt, result, log_text);
  }
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    note(stmt);
    return SharedCtxDBA::select_slot(stmt, result, log_text);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    out.swap(stmts_);
    return out;
  }

 private:
  void note(const std::string& s) {
    std::lock_guard<std::mutex> g(mu_);
    stmts_.push_back(s);
  }
  std::mutex mu_;
  std::vector<std::string> stmts_;
};

// A private database, a temp dir with the debug log, and the registry built on demand.
// The registry's modules, the pool's connections among them, go before the database.
class DataTest : public ::testing::Test {
 protected:
  void TearDown() override {
    DBAccess::hooks() = DBAccessHooks{};
    DTAggResets::install(nullptr);
    OBX::ModMap::destroy();
  }

  // A fresh registry whose configuration is the database's plus extra lines; a key in
  // replace takes the place of the line that write_core_config wrote for it.
  void configure(const std::string& extra, const std::map<std::string, std::string>& replace = {}) {
    OBX::ModMap::destroy();
    const std::string path = db_.write_core_config(dir_.path, extra);
    if (!replace.empty()) {
      std::istringstream in(read_file(path));
      std::ostringstream out;
      for (std::string line; std::getline(in, line);) {
        const std::string key = line.substr(0, line.find(" = "));
        auto it = replace.find(key);
        out << (it == replace.end() ? line : key + " = " + it->second) << "\n";
      }
      std::ofstream(path, std::ios::trunc) << out.str();
    }
    registry()->set_config(new OBXConfig(path));
  }

  // That registry with its pool, without the pause between retries.
  DBACtx* start_pool(const std::string& extra) {
    configure("database_reconnect_sleep = 0\n" + extra);
    if (registry()->set_dbactx(new DBACtx()) != 0) throw std::runtime_error("pool did not start");
    return registry()->dbactx();
  }

  // And the data module, whose insertion fills the cache.
  SharedCtxDBA* start_data(const std::string& extra) {
    start_pool(extra);
    dba_ = new SharedCtxDBA();
    if (registry()->set_dba(dba_) != 0) throw std::runtime_error("data module did not start");
    return dba_;
  }

  TestDatabase db_;
  TempDir dir_;
  LogCapture log_{dir_.path + "/debug.log"};
  SharedCtxDBA* dba_ = nullptr;
};

}  // namespace data_test
