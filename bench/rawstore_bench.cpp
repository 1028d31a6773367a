// The raw traffic store's insert path: flows handed in one a call and in batches of 256 (as
// the flow thread hands them in), on tmpfs (/dev/shm) and on disk (/tmp), with 1, 2 and 4
// stager threads (the batches; one row a call with 2). The store queues
// them for its writer thread, which inserts them in large transactions; the files use WAL
// with synchronous NORMAL, so a commit appends to the log without a sync. The last iteration
// also calls giga_commit, so the time covers every row written and committed, not just
// queued. rows_per_s is the stored rows over that wall time (the work is on several threads,
// so CPU time would not do); bytes_per_row is the size of the files over the rows they hold.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/rawstore/DBAGiga.h"
#include "foundation/Logger.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

const char* const kBases[] = {"/dev/shm", "/tmp"};
const char* const kPlaces[] = {"tmpfs", "disk"};
constexpr size_t kBatch = 256;

void BM_RawStoreInsert(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  const bool batched = state.range(1) != 0;
  const int stagers = static_cast<int>(state.range(2));
  std::unique_ptr<test_support::TempDir> tmp;
  try {
    tmp = std::make_unique<test_support::TempDir>("obx5_rawbench", kBases[where]);
  } catch (const std::runtime_error& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string& dir = tmp->path;
  const fs::path cwd = fs::current_path();
  Logger::instance()->open_stream(7, dir + "/debug.log", true);
  // Without a data module the store uses its default folder, db/ under the working dir.
  fs::create_directory(dir + "/db");
  fs::current_path(dir);
  auto giga = std::make_unique<DBAGiga>(stagers);
  // No rotation inside the measurement: the rate and the row size of one file.
  std::pair<std::string, std::string> size("raw_max_size", "1000000000000");
  giga->on_rehash(kRehashSetting, kRehashAdded, &size);

  FlowRecord f;
  f.dstaddr = 0x0A000005u;
  f.nexthop = 0x0100007Fu;
  f.input = 3;
  f.output = 4;
  f.srcport = 443;
  f.prot = 6;
  f.slink_id = 21;
  f.account_id = 1;
  f.tclass_id = 2;
  std::vector<FlowRecord> batch(batched ? kBatch : 1, f);
  int64_t rows = 0;
  benchmark::IterationCount done = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (FlowRecord& r : batch) {
      r.srcaddr = 0xC0A80000u + static_cast<uint32_t>(rows & 0xFFFF);
      r.dstport = static_cast<uint16_t>(rows);
      r.dPkts = static_cast<uint32_t>(rows % 97 + 1);
      r.dOctets = static_cast<uint32_t>(rows * 1500 % 1000003);
      r.scaled_octets = r.dOctets;
      r.First = static_cast<uint32_t>(rows);
      r.Last = r.First + 30000;
      ++rows;
    }
    const int stored = batched ? giga->store_raw(batch.data(), batch.size()) : giga->store_raw(batch[0]);
    if (stored != 0) {
      state.SkipWithError("store failed");
      break;
    }
    if (++done == state.max_iterations) giga->giga_commit();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int giga_stagers = giga->stagers();
  giga->close();
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir + "/db")) bytes += e.file_size();
  giga.reset();
  fs::current_path(cwd);

  state.counters["rows_per_s"] = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
  state.counters["bytes_per_row"] = rows ? static_cast<double>(bytes) / static_cast<double>(rows) : 0;
  state.SetLabel(std::string(kPlaces[where]) + ", WAL+NORMAL, " + (batched ? "256 rows a call, " : "1 row a call, ") +
                 std::to_string(giga_stagers) + (giga_stagers == 1 ? " stager" : " stagers"));
}
// where (tmpfs, disk), batched, stagers
BENCHMARK(BM_RawStoreInsert)
    ->ArgsProduct({{0, 1}, {1}, {1, 2, 4}})
    ->Args({0, 0, 2})
    ->Args({1, 0, 2})
    ->ArgNames({"disk", "batch", "stagers"})
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
