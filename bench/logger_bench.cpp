// Lines per second that log_message gets into the debug stream (every line written through
// to the kernel before the call returns), from 1, 4 and 8 threads sharing the logger: into a
// file, and into /dev/null, where only the logger's own cost is left.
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

void open_dev_null(const benchmark::State&) {
  g_open_failed = Logger::instance()->open_stream(7, "/dev/null", true) == nullptr;
}

// A debug line as the RADIUS server writes them by the ten per request.
void log_lines(benchmark::State& state) {
  if (g_open_failed) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  NameHolder source("Bench " + std::to_string(state.thread_index()));
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(log_message(&source, 7, "line %d of a benchmark run", ++n));
  state.SetItemsProcessed(state.iterations());
}

void BM_LogMessageToFile(benchmark::State& state) { log_lines(state); }
void BM_LogMessageToDevNull(benchmark::State& state) { log_lines(state); }

BENCHMARK(BM_LogMessageToFile)->Setup(open_fresh_file)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogMessageToDevNull)->Setup(open_dev_null)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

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
