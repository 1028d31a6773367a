// Lines per second that log_message gets into a log file (every line is flushed), from one
// thread and from four sharing the logger.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/Logger.h"
#include "foundation/NameHolder.h"
#include "tests/support/TempDir.h"

namespace {

std::string g_dir;
std::string g_path;
int g_runs = 0;
bool g_open_failed = false;

// Each run writes a fresh file, so the runs do not pile up lines on disk.
void open_fresh_file(const benchmark::State&) {
  const std::string old = g_path;
  g_path = g_dir + "/debug." + std::to_string(++g_runs) + ".log";
  g_open_failed = Logger::instance()->open_stream(7, g_path, true) == nullptr;
  if (!old.empty()) std::filesystem::remove(old);
}

void BM_LogMessageToFile(benchmark::State& state) {
  if (g_open_failed) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  NameHolder source("Bench " + std::to_string(state.thread_index()));
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(log_message(&source, 6, "line %d of a benchmark run", ++n));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessageToFile)->Setup(open_fresh_file)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const test_support::TempDir dir("obx5_logger_bench");
  g_dir = dir.path;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Logger::destroy();  // closes the last file before it goes
  return 0;
}
