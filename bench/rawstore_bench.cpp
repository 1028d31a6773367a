// The raw traffic store's insert path: one row per flow with a commit every 1024th, as the
// flow thread stores them, on tmpfs (/dev/shm) and on disk (/tmp). The files use WAL with
// synchronous NORMAL, so a commit appends to the log without a sync. rows_per_s counts
// stored rows; bytes_per_row is the size of the files over the rows they hold.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/engine/rawstore/DBAGiga.h"
#include "foundation/Logger.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

const char* const kBases[] = {"/dev/shm", "/tmp"};
const char* const kLabels[] = {"tmpfs, WAL+NORMAL", "disk, WAL+NORMAL"};

void BM_RawStoreInsert(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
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
  auto giga = std::make_unique<DBAGiga>();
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
  int64_t rows = 0;
  for (auto _ : state) {
    f.srcaddr = 0xC0A80000u + static_cast<uint32_t>(rows & 0xFFFF);
    f.dstport = static_cast<uint16_t>(rows);
    f.dPkts = static_cast<uint32_t>(rows % 97 + 1);
    f.dOctets = static_cast<uint32_t>(rows * 1500 % 1000003);
    f.scaled_octets = f.dOctets;
    f.First = static_cast<uint32_t>(rows);
    f.Last = f.First + 30000;
    if (giga->store_raw(f) != 0) {
      state.SkipWithError("store failed");
      break;
    }
    ++rows;
  }
  giga->close();
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir + "/db")) bytes += e.file_size();
  giga.reset();
  fs::current_path(cwd);

  state.SetItemsProcessed(rows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["bytes_per_row"] = rows ? static_cast<double>(bytes) / static_cast<double>(rows) : 0;
  state.SetLabel(kLabels[where]);
}
BENCHMARK(BM_RawStoreInsert)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
