#pragma once
// A private database for a benchmark, a temp dir for its files, and the data module on it.
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start).
// The registry goes first at destruction: its modules hold connections to the database.
#include <benchmark/benchmark.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/data/DBA.h"
#include "core/data/pool/DBACtx.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/TempDir.h"

struct BenchDatabase {
  TestDatabase db;
  test_support::TempDir dir;

  explicit BenchDatabase(const std::string& name) : dir("obx5_" + name) {
    // Every statement is logged at level 7; the formatting stays in the measure, the disk not.
    Logger::instance()->open_stream(7, "/dev/null", true);
  }

  ~BenchDatabase() { OBX::ModMap::destroy(); }

  // The registry with its pool and the data module, whose insertion runs the first fill.
  template <class DataModule = SharedCtxDBA>
  DataModule* start_data(const std::string& extra = "dbcount = 2\n") {
    OBX::ModMap* reg = OBX::ModMap::instance();
    reg->set_config(new OBXConfig(db.write_core_config(
        dir.path, "database_reconnect_sleep = 0\n" + extra + "log_file_verificator = " + dir.path + "/verificator.sql\n")));
    if (reg->set_dbactx(new DBACtx()) != 0) throw std::runtime_error("pool did not start");
    auto* dba = new DataModule();
    if (reg->set_dba(dba) != 0) throw std::runtime_error("data module did not start");
    return dba;
  }
};

// A benchmark's environment, made on first use. Without it (no test server, say) the
// benchmark asking for it is skipped with the reason.
template <class Env>
class LazyEnv {
 public:
  Env* get(benchmark::State& state) {
    if (!tried_) {
      tried_ = true;
      try {
        env_ = std::make_unique<Env>();
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    }
    if (!env_) state.SkipWithError(("no test database: " + error_).c_str());
    return env_.get();
  }
  void reset() { env_.reset(); }

 private:
  bool tried_ = false;
  std::unique_ptr<Env> env_;
  std::string error_;
};

// main of a benchmark program: runs the benchmarks asked for, then done (which drops the
// environment while the registry's statics still live).
inline int run_benchmarks(int argc, char** argv, const std::function<void()>& done) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  done();
  return 0;
}
