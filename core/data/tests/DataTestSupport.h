#pragma once
// What the data module's tests share: the repair file's report blocks, and a fixture with a
// private database, a temp dir and the debug log read back (tests/support) that starts the
// registry's pool and the data module.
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
#include "core/data/DataSeams.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/records/service_info.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace data_test {

using Rows = std::vector<std::vector<std::string>>;

// A file of tests/fixtures, for TestDatabase::load_sql_file.
inline std::string fixture_path(const std::string& name) {
  return (std::filesystem::path(TestDatabase::default_schema_path()).parent_path() / "../tests/fixtures" / name)
      .string();
}

// The clock standing at one time (DataSeams::install).
class FixedClock : public Clock {
 public:
  explicit FixedClock(int at) : at_(at) {}
  int now() override { return at_; }

 private:
  int at_;
};

using test_support::LogCapture;
using test_support::LogLine;
using test_support::read_file;
using test_support::TempDir;
using test_support::texts;
using test_support::write_file;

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
    DataSeams::reset();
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
      write_file(path, out.str());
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
  // Data is the module's class (a SharedCtxDBA that records or answers some statements).
  template <class Data = SharedCtxDBA>
  SharedCtxDBA* start_data(const std::string& extra) {
    start_pool(extra);
    dba_ = new Data();
    if (registry()->set_dba(dba_) != 0) throw std::runtime_error("data module did not start");
    return dba_;
  }

  TestDatabase db_;
  TempDir dir_{"obx5_data"};
  LogCapture log_{dir_.path + "/debug.log"};
  SharedCtxDBA* dba_ = nullptr;
};

}  // namespace data_test
