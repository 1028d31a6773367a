// The raw traffic store over real SQLite files in a temp dir, with its settings from the
// private database: the stored columns, the settings and prefixes, the commit cadence,
// rotation and pruning, same-second rotations, the failure texts, the side files after a
// close, and the settings rehash with mask 4 (directly and from a settings write); then the
// writer thread: batches, commits that cover the queue, concurrent stores, a full queue that
// waits, the stop that writes the queue, rotation at the size and under a reader, write errors. A store only
// queues, so a test waits for the writer (written()) or commits before it looks at files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/data/tests/DataTestSupport.h"
#include "core/engine/rawstore/DBAGiga.h"
#include "foundation/LockSet.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;
namespace fs = std::filesystem;

constexpr const char* kSrc = "DBAGiga";
constexpr int kStart = 1700000000;
std::atomic<int> g_now{kStart};

class TestClock : public Clock {
 public:
  int now() override { return g_now.load(); }
};

using Row = std::vector<int64_t>;

// Every row of a store file in insertion order, read through a connection of our own.
std::vector<Row> read_rows(const std::string& path) {
  std::vector<Row> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM iptraffic_raw ORDER BY rowid", -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) r.push_back(sqlite3_column_int64(st, i));
      out.push_back(r);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The row count of a store file, through a connection of our own.
int64_t count_rows(const std::string& path) {
  int64_t n = -1;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM iptraffic_raw", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  else
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string rotated_name(int t) { return format_string("iptraffic_raw_%d.dbs", t); }

// A flow whose fields all differ, so a swapped or shifted column shows.
FlowRecord flow(int i) {
  FlowRecord f;
  f.srcaddr = 0xC0A80001u + i;
  f.dstaddr = 0x0A000005u;
  f.nexthop = 0x0100007Fu;
  f.input = 3;
  f.output = 4;
  f.dPkts = 50 + i;
  f.dOctets = 1000 + i;
  f.scaled_octets = 1500 + i;
  f.First = 111111;
  f.Last = 222222;
  f.srcport = 5353;
  f.dstport = 80;
  f.pad1 = 7;
  f.tcp_flags = 0x12;
  f.prot = 6;
  f.tos = 8;
  f.src_as = 64512;
  f.dst_as = 64513;
  f.src_mask = 24;
  f.dst_mask = 16;
  f.slink_id = 21;
  f.account_id = 1;
  f.tclass_id = 2 + i;
  return f;
}

// The row a flow stored at time t must become.
Row want_row(const FlowRecord& f, int t) {
  return {f.srcaddr,  f.dstaddr,  f.nexthop,  f.input,    f.output,     f.dPkts,     f.scaled_octets, f.First,
          f.Last,     f.srcport,  f.dstport,  f.pad1,     f.tcp_flags,  f.prot,      f.tos,           f.src_as,
          f.dst_as,   f.src_mask, f.dst_mask, f.slink_id, f.account_id, f.tclass_id, t};
}

std::vector<FlowRecord> flows(int first, size_t n) {
  std::vector<FlowRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back(flow(first + static_cast<int>(i)));
  return out;
}

class GigaTest : public DataTest {
 protected:
  void SetUp() override {
    g_now = kStart;
    raw_ = dir_.path + "/raw/";
    fs::create_directory(raw_);
  }
  void TearDown() override {
    giga_.reset();
    DataTest::TearDown();
  }

  // The settings rows (raw_prefix is the temp folder unless given), the data module and the store.
  // config: extra lines of the core's configuration.
  DBAGiga& start(std::vector<std::pair<std::string, std::string>> settings = {}, const std::string& config = "") {
    bool has_prefix = false;
    for (const auto& s : settings) has_prefix |= s.first == "raw_prefix";
    if (!has_prefix) settings.emplace_back("raw_prefix", dir_.path + "/raw");
    for (const auto& s : settings)
      db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('" + s.first + "','" + s.second + "')");
    start_data(config);
    DataSeams::install(&clock_);
    giga_ = std::make_unique<DBAGiga>();
    return *giga_;
  }

  std::string live() const { return raw_ + "iptraffic_raw.dbs"; }
  // A fresh folder under the temp dir, which the store moves to by a raw_prefix rehash.
  std::string move_to(const std::string& name) {
    const std::string dir = dir_.path + "/" + name + "/";
    fs::create_directory(dir);
    std::pair<std::string, std::string> prefix("raw_prefix", dir);
    giga_->on_rehash(kRehashSetting, kRehashAdded, &prefix);
    return dir;
  }
  void store(int i, int expect = 0) { ASSERT_EQ(giga_->store_raw(flow(i)), expect) << "flow " << i; }
  // Until the writer has written what is queued (committing only as it would anyway).
  void written() {
    ASSERT_TRUE(test_support::wait_until([this] { return giga_->queued_rows_for_test() == 0; },
                                         std::chrono::seconds(30)));
    giga_->hold_writer_for_test();  // returns once the batch it took is written
  }

  std::string raw_;
  TestClock clock_;
  std::unique_ptr<DBAGiga> giga_;
};

// The 23 columns in order, the scaled count whole and the unsigned tops intact; the close
// commits what is pending and leaves no side file behind.
TEST_F(GigaTest, StoresEveryColumnAndCloseLeavesOnlyTheFile) {
  DBAGiga& giga = start();
  EXPECT_EQ(giga.path(), live());
  struct Case {
    const char* name;
    FlowRecord f;
  };
  FlowRecord tops = flow(0);
  tops.srcaddr = tops.dstaddr = tops.nexthop = tops.dPkts = tops.First = tops.Last = 0xFFFFFFFFu;
  tops.input = tops.output = tops.srcport = tops.dstport = tops.src_as = tops.dst_as = 0xFFFF;
  tops.pad1 = tops.tcp_flags = tops.prot = tops.tos = tops.src_mask = tops.dst_mask = 0xFF;
  FlowRecord big = flow(1);
  big.dOctets = 3000000000u;        // as it came in
  big.scaled_octets = 6000000000;   // after a coefficient of 2: past 2^32
  FlowRecord unlinked = flow(2);
  unlinked.slink_id = unlinked.account_id = unlinked.tclass_id = 0;
  const Case cases[] = {{"distinct fields", flow(5)}, {"unsigned tops", tops}, {"scaled past 2^32", big},
                        {"no link", unlinked}};
  std::vector<Row> want;
  for (const Case& c : cases) {
    const FlowRecord& f = c.f;
    ++g_now;
    want.push_back({f.srcaddr, f.dstaddr, f.nexthop, f.input, f.output, f.dPkts, f.scaled_octets, f.First, f.Last,
                    f.srcport, f.dstport, f.pad1, f.tcp_flags, f.prot, f.tos, f.src_as, f.dst_as, f.src_mask,
                    f.dst_mask, f.slink_id, f.account_id, f.tclass_id, g_now.load()});
    ASSERT_EQ(giga.store_raw(f), 0) << c.name;
  }
  giga.close();
  EXPECT_FALSE(giga.is_open());
  EXPECT_EQ(names_in(raw_), std::set<std::string>{"iptraffic_raw.dbs"});
  const std::vector<Row> got = read_rows(live());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], want[i]);
  }
}

// The first row of each variable wins; the prefix gets its slash; an empty prefix keeps the
// relative default folder.
TEST_F(GigaTest, SettingsAndPrefixes) {
  DBAGiga& giga = start();
  ASSERT_EQ(chdir(dir_.path.c_str()), 0);  // the default folder is relative to the working dir
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string prefix;
    int64_t max_size;
    int max_files;
    int max_age;
    int result;
  };
  const std::string raw = dir_.path + "/raw";
  const Case cases[] = {
      {"no rows: the defaults", {}, "db/", 100000000, 10, 0, EINVAL},
      {"empty prefix", {{"raw_prefix", ""}}, "db/", 100000000, 10, 0, EINVAL},
      {"prefix without slash", {{"raw_prefix", raw}}, raw + "/", 100000000, 10, 0, 0},
      {"prefix with slash", {{"raw_prefix", raw + "/"}}, raw + "/", 100000000, 10, 0, 0},
      {"64-bit size, files, age",
       {{"raw_prefix", raw}, {"raw_max_size", "6000000000"}, {"raw_max_files", "3"}, {"raw_max_age", "60"}},
       raw + "/", 6000000000, 3, 60, 0},
      {"first row wins", {{"raw_prefix", raw}, {"raw_max_files", "4"}, {"raw_max_files", "7"}}, raw + "/", 100000000,
       4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec_root("DELETE FROM obx5_settings");
    for (const auto& r : c.rows)
      db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('" + r.first + "','" + r.second + "')");
    EXPECT_EQ(giga.load_settings(), c.result);
    EXPECT_EQ(giga.prefix(), c.prefix);
    EXPECT_EQ(giga.path(), c.prefix + "iptraffic_raw.dbs");
    EXPECT_EQ(giga.raw_max_size(), c.max_size);
    EXPECT_EQ(giga.raw_max_files(), c.max_files);
    EXPECT_EQ(giga.raw_max_age(), c.max_age);
    EXPECT_EQ(giga.is_open(), c.result == 0);
  }
  // Once the default folder exists the next store opens it.
  db_.exec_root("DELETE FROM obx5_settings");
  EXPECT_EQ(giga.load_settings(), EINVAL);
  fs::create_directory(dir_.path + "/db");
  store(0);
  giga.close();
  EXPECT_EQ(read_rows(dir_.path + "/db/iptraffic_raw.dbs").size(), 1u);
}

// Without a usable folder: the start-up line, then every store tries once and returns ENOENT;
// failed flows are not kept; the listing fails with its texts.
TEST_F(GigaTest, NoUsableFolder) {
  const std::string missing = dir_.path + "/missing/";
  DBAGiga& giga = start({{"raw_prefix", dir_.path + "/missing"}});
  EXPECT_EQ(log_.count(1, kSrc, "Unable to initialize Gigabase"), 1);
  EXPECT_EQ(log_.count(2, kSrc, "Failed to open Gigabase from " + missing + "iptraffic_raw.dbs"), 1);
  EXPECT_FALSE(giga.is_open());

  log_.mark();
  store(0, ENOENT);
  store(1, ENOENT);
  EXPECT_EQ(log_.count(2, kSrc, "Unable to store raw iptraffic: no database found"), 2);
  EXPECT_EQ(log_.count(7, kSrc, "Connecting Gigabase to file: " + missing + "iptraffic_raw.dbs"), 2);

  log_.mark();
  std::map<int, std::string> files;
  EXPECT_EQ(giga.list_raw_files(&files), EINVAL);
  giga.prune();
  EXPECT_EQ(log_.count(5, kSrc, "[win32] Can't open raw iptraffic directory " + missing), 2);
  EXPECT_EQ(log_.count(5, kSrc, "ERROR: Failed to read raw traffic directory"), 2);
  EXPECT_EQ(log_.count(5, kSrc, "ERROR: Failed to get raw traffic files list"), 1);

  fs::create_directory(missing);
  store(2);
  giga.close();
  const std::vector<Row> rows = read_rows(missing + "iptraffic_raw.dbs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][21], flow(2).tclass_id);
}

// The kCommitEvery-th row since the last commit commits, the one before does not; inside a
// batch the commit comes at the end of the segment or rows written with it, so the rows
// visible then lie between the k-th and the batch's last; a giga_commit starts the count
// again and commits the rest.
TEST_F(GigaTest, CommitCadence) {
  DBAGiga& giga = start();
  const int k = DBAGiga::kCommitEvery;
  struct Step {
    const char* name;
    bool commit_first;
    int stores;
    bool one_batch;
    size_t visible;      // rows another connection sees afterwards
    size_t visible_max;  // or up to this many; 0: exactly visible
  };
  const Step steps[] = {
      {"one short", false, k - 1, false, 0, 0},
      {"the k-th", false, 1, false, size_t(k), 0},
      {"one short again", false, k - 1, false, size_t(k), 0},
      {"the 2k-th", false, 1, false, size_t(2 * k), 0},
      {"ten more", false, 10, false, size_t(2 * k), 0},
      {"one short after a giga_commit", true, k - 1, false, size_t(2 * k + 10), 0},
      {"the k-th after it", false, 1, false, size_t(3 * k + 10), 0},
      {"a batch across the commit point", false, k + 5, true, size_t(4 * k + 10), size_t(4 * k + 15)},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.commit_first) {
      EXPECT_EQ(giga.giga_commit(), 0);
    }
    if (s.one_batch) {
      std::vector<FlowRecord> batch;
      for (int i = 0; i < s.stores; ++i) batch.push_back(flow(n++));
      ASSERT_EQ(giga.store_raw(batch.data(), batch.size()), 0);
    } else {
      for (int i = 0; i < s.stores; ++i) store(n++);
    }
    written();
    const size_t visible = read_rows(live()).size();
    if (s.visible_max == 0) {
      EXPECT_EQ(visible, s.visible);
    } else {
      EXPECT_GE(visible, s.visible);
      EXPECT_LE(visible, s.visible_max);
    }
  }
  store(n++);
  log_.mark();
  EXPECT_EQ(giga.giga_commit(), 0);
  EXPECT_EQ(log_.count(7, kSrc, "giga_commit: Comitting raw traffic..."), 1);
  EXPECT_EQ(read_rows(live()).size(), static_cast<size_t>(n));
}

// Past raw_max_size the live file gets the time in its name and a fresh one starts; no row
// is lost and a rotated file has no side file.
TEST_F(GigaTest, RotationKeepsEveryRow) {
  DBAGiga& giga = start({{"raw_max_size", "65536"}, {"raw_max_files", "100"}});
  const int kRows = 3000;
  for (int i = 0; i < kRows; ++i) {
    ++g_now;
    store(i);
  }
  giga.close();
  const std::set<std::string> names = names_in(raw_);
  const std::vector<std::string> sizes = log_.suffixes(5, kSrc, "Create new iptraffic raw file. File size:");
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(names.size(), sizes.size() + 1) << "rotated files, the live file, nothing else";
  for (const std::string& s : sizes) EXPECT_GT(atoll(s.c_str()), 65536) << s;

  size_t total = 0;
  int64_t last_time = 0;
  for (const std::string& name : names) {
    const std::vector<Row> rows = read_rows(raw_ + name);
    total += rows.size();
    if (name == "iptraffic_raw.dbs" || rows.empty()) continue;
    // Named by the time of the store that pushed it over, which was its last row.
    EXPECT_EQ(name, rotated_name(static_cast<int>(rows.back()[22])));
    EXPECT_GT(rows.front()[22], last_time);
    last_time = rows.back()[22];
  }
  EXPECT_EQ(total, static_cast<size_t>(kRows));
}

// The size limit is compared in 64 bits: 2^32 + 4096 is not 4096.
TEST_F(GigaTest, SizeLimitPast32Bits) {
  DBAGiga& giga = start({{"raw_max_size", "4294971392"}});
  EXPECT_EQ(giga.raw_max_size(), 4294971392);
  for (int i = 0; i < 200; ++i) store(i);
  giga.close();
  EXPECT_EQ(log_.suffixes(5, kSrc, "Create new iptraffic raw file. File size:").size(), 0u);
  EXPECT_EQ(names_in(raw_), std::set<std::string>{"iptraffic_raw.dbs"});
  EXPECT_EQ(read_rows(live()).size(), 200u);
}

// With a limit below the empty file every store rotates, so each case is one rotation into
// a folder of given rotated files; the oldest n+1 go when n are too many.
TEST_F(GigaTest, PruneTable) {
  DBAGiga& giga = start({{"raw_max_size", "4096"}});
  const std::set<std::string> always = {"iptraffic_raw_abc.dbs", "notes.dbs", "iptraffic_raw_5.txt"};
  struct Case {
    const char* name;
    int max_files;
    std::vector<std::string> old;    // a trailing '/' makes a directory
    std::set<std::string> rotated;   // what is left besides the live file and the others
    int failed_deletes;
  };
  const std::string now = rotated_name(kStart);
  const Case cases[] = {
      {"5 files, 3 kept: 3 oldest go", 3,
       {"iptraffic_raw_100.dbs", "iptraffic_raw_200.dbs", "iptraffic_raw_300.dbs", "iptraffic_raw_400.dbs"},
       {"iptraffic_raw_400.dbs", now}, 0},
      {"at the limit", 3, {"iptraffic_raw_100.dbs", "iptraffic_raw_200.dbs"},
       {"iptraffic_raw_100.dbs", "iptraffic_raw_200.dbs", now}, 0},
      {"one over: two go", 3, {"iptraffic_raw_100.dbs", "iptraffic_raw_200.dbs", "iptraffic_raw_300.dbs"},
       {"iptraffic_raw_300.dbs", now}, 0},
      {"0 kept: all go, the new one too", 0, {"iptraffic_raw_100.dbs"}, {}, 0},
      {"octal and hex times", 3, {"iptraffic_raw_010.dbs", "iptraffic_raw_9.dbs", "iptraffic_raw_0x10.dbs"},
       {"iptraffic_raw_0x10.dbs", now}, 0},
      {"a directory cannot be deleted", 0, {"iptraffic_raw_50.dbs/"}, {"iptraffic_raw_50.dbs"}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.path + format_string("/case%d", n) + "/";
    fs::create_directory(dir);
    for (const std::string& o : c.old) {
      if (o.back() == '/')
        fs::create_directories(dir + o + "inside");
      else
        std::ofstream(dir + o) << "old";
    }
    for (const std::string& a : always) std::ofstream(dir + a) << "keep";
    std::pair<std::string, std::string> prefix("raw_prefix", dir), files("raw_max_files", std::to_string(c.max_files));
    giga.on_rehash(kRehashSetting, kRehashAdded, &prefix);
    giga.on_rehash(kRehashSetting, kRehashAdded, &files);
    log_.mark();
    store(n++);
    written();

    std::set<std::string> want = c.rotated;
    want.insert(always.begin(), always.end());
    want.insert("iptraffic_raw.dbs");
    std::set<std::string> got;
    for (const std::string& name : names_in(dir))
      if (name.find(".dbs-") == std::string::npos) got.insert(name);  // the live file's side files
    EXPECT_EQ(got, want);
    const size_t deleted = c.old.size() + 1 - c.rotated.size() + c.failed_deletes;
    EXPECT_EQ(log_.suffixes(5, kSrc, "Deleting file: ").size(), deleted);
    EXPECT_EQ(log_.count(5, kSrc, "ERROR: Failed to delete file: Is a directory"), c.failed_deletes);
    EXPECT_EQ(log_.count(7, kSrc, "Found not .dbs file: iptraffic_raw_abc.dbs"), 1);
    EXPECT_EQ(log_.count(7, kSrc, "File not matches: notes.dbs"), 1);
    EXPECT_EQ(log_.count(7, kSrc, "File not matches: iptraffic_raw.dbs"), 1) << "the new live file";
    EXPECT_EQ(log_.contains("iptraffic_raw_5.txt"), 0) << "not *.dbs: not even looked at";
    for (const std::string& o : c.old) {
      if (o == "iptraffic_raw_010.dbs") {
        EXPECT_EQ(log_.count(7, kSrc, "Found .dbs file for date 8: " + dir + o), 1);
      }
    }
  }
}

// Two rotations in one second: the second name exists, so the rename fails, the first
// rotated file keeps its rows and the store goes on with the live file.
TEST_F(GigaTest, SameSecondRotationReplacesNothing) {
  DBAGiga& giga = start({{"raw_max_size", "4096"}});
  const std::string first = raw_ + rotated_name(kStart);
  store(0);
  written();
  ASSERT_TRUE(fs::exists(first));
  store(1);
  written();
  store(2);
  written();
  // Tried once for the second, not closed and reopened at every later row of it.
  EXPECT_EQ(log_.count(2, kSrc, "Iptraffic raw file rename error!"), 1);
  EXPECT_EQ(log_.suffixes(5, kSrc, "Create new iptraffic raw file. File size:").size(), 2u);
  EXPECT_EQ(log_.count(2, kSrc, "Unable to open new Gigabase file"), 0);
  ++g_now;
  store(3);
  giga.close();
  struct Want {
    std::string path;
    std::vector<int> flows;
  };
  const Want wants[] = {{first, {0}}, {raw_ + rotated_name(kStart + 1), {1, 2, 3}}, {live(), {}}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    const std::vector<Row> rows = read_rows(w.path);
    ASSERT_EQ(rows.size(), w.flows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][21], flow(w.flows[i]).tclass_id);
  }
}

// A live file that cannot be opened again after a failed rename: the store is left without a
// database, every store then returns 2, and a usable file brings it back.
TEST_F(GigaTest, ReopenFailureAfterRotation) {
  DBAGiga& giga = start({{"raw_max_size", "4096"}});
  store(0);  // rotated under this second's name
  written();
  // Something that is no database takes the live name; the store still writes its old file.
  std::ofstream(dir_.path + "/junk") << std::string(200, 'x');
  fs::rename(dir_.path + "/junk", live());
  log_.mark();
  store(1);
  written();
  EXPECT_EQ(log_.count(2, kSrc, "Iptraffic raw file rename error!"), 1);
  EXPECT_EQ(log_.count(2, kSrc, "Failed to open Gigabase from " + live()), 1);
  EXPECT_EQ(log_.count(2, kSrc, "Unable to open new Gigabase file"), 1);
  EXPECT_FALSE(giga.is_open());
  store(2, ENOENT);
  EXPECT_EQ(log_.count(2, kSrc, "Unable to store raw iptraffic: no database found"), 1);

  fs::remove(live());
  ++g_now;
  store(3);  // opens a fresh live file, then rotates it
  EXPECT_TRUE(giga.is_open());
  giga.close();
  EXPECT_EQ(read_rows(raw_ + rotated_name(kStart + 1)).size(), 1u);
  EXPECT_EQ(read_rows(raw_ + rotated_name(kStart)).size(), 1u);
}

// The three settings by rehash message: the prefix moves the store (committing the old
// file), the limits change; other targets, actions and variables change nothing.
TEST_F(GigaTest, RehashOfTheSettings) {
  DBAGiga& giga = start();
  store(0);  // not committed yet
  struct Case {
    const char* name;
    int target, action;
    std::string variable, value;
    std::string prefix;  // expected afterwards
    int64_t max_size;
    int max_files;
    bool open;
  };
  const std::string d = dir_.path;
  fs::create_directory(d + "/flows");
  fs::create_directory(d + "/flows2");
  const Case cases[] = {
      {"prefix without slash", kRehashSetting, kRehashAdded, "raw_prefix", d + "/flows", d + "/flows/", 100000000, 10,
       true},
      {"prefix with slash", kRehashSetting, kRehashChanged, "raw_prefix", d + "/flows2/", d + "/flows2/", 100000000, 10,
       true},
      {"empty prefix ignored", kRehashSetting, kRehashAdded, "raw_prefix", "", d + "/flows2/", 100000000, 10, true},
      {"64-bit size", kRehashSetting, kRehashAdded, "raw_max_size", "6000000000", d + "/flows2/", 6000000000, 10, true},
      {"files to 0", kRehashSetting, kRehashAdded, "raw_max_files", "0", d + "/flows2/", 6000000000, 0, true},
      {"action 3 ignored", kRehashSetting, kRehashDeleted, "raw_max_files", "5", d + "/flows2/", 6000000000, 0, true},
      {"target 6 ignored", 6, kRehashAdded, "raw_max_files", "5", d + "/flows2/", 6000000000, 0, true},
      {"other variable", kRehashSetting, kRehashAdded, "raw_max_age", "5", d + "/flows2/", 6000000000, 0, true},
      {"missing folder", kRehashSetting, kRehashAdded, "raw_prefix", d + "/nowhere", d + "/nowhere/", 6000000000, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    std::pair<std::string, std::string> setting(c.variable, c.value);
    EXPECT_EQ(giga.on_rehash(c.target, c.action, &setting), 0);
    EXPECT_EQ(giga.prefix(), c.prefix);
    EXPECT_EQ(giga.path(), c.prefix + "iptraffic_raw.dbs");
    EXPECT_EQ(giga.raw_max_size(), c.max_size);
    EXPECT_EQ(giga.raw_max_files(), c.max_files);
    EXPECT_EQ(giga.is_open(), c.open);
    EXPECT_EQ(log_.count(2, kSrc, "Failed to open Gigabase at new location"), c.open ? 0 : 1);
  }
  EXPECT_EQ(giga.raw_max_age(), 0) << "read at start only";
  // The move committed and closed the first file.
  EXPECT_EQ(names_in(raw_), std::set<std::string>{"iptraffic_raw.dbs"});
  EXPECT_EQ(read_rows(live()).size(), 1u);
  store(1, ENOENT);
}

// A settings write broadcasts while it holds mask kLockCache, which contains the store's mask 4:
// the listener must not wait for it. The change applies at the next store, under mask 4.
TEST_F(GigaTest, RehashFromSettingsWriteUnderTheCacheLock) {
  DBAGiga& giga = start();
  registry()->rehash()->add_listener(&giga);
  fs::create_directory(dir_.path + "/moved");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([this, done] {
    dba_->set_setting("raw_max_files", "0");
    dba_->set_setting("raw_max_size", "4096");
    dba_->set_setting("raw_prefix", dir_.path + "/moved");
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the settings write never returned";
    std::_Exit(1);  // the writer is stuck holding the locks
  }
  store(0);
  EXPECT_EQ(giga.raw_max_files(), 0);
  EXPECT_EQ(giga.raw_max_size(), 4096);
  EXPECT_EQ(giga.path(), dir_.path + "/moved/iptraffic_raw.dbs");
  written();
  // The flow went to the new folder, which rotated it and, with 0 files kept, deleted it.
  EXPECT_EQ(log_.count(5, kSrc, "Deleting file: " + dir_.path + "/moved/" + rotated_name(kStart) +
                                    format_string(" date: %d", kStart)),
            1);
  giga.unregister();
}

// While another thread holds mask 4 (a store in progress) the limits do not move; they do
// once it is released and the store runs again.
TEST_F(GigaTest, LimitsChangeOnlyUnderMask4) {
  DBAGiga& giga = start();
  std::pair<std::string, std::string> files("raw_max_files", "3"), size("raw_max_size", "5000000000");
  {
    LockGuard held(kLockRawStore);
    std::thread t([&] {
      giga.on_rehash(kRehashSetting, kRehashAdded, &files);
      giga.on_rehash(kRehashSetting, kRehashAdded, &size);
    });
    t.join();  // returns while the mask is held
    EXPECT_EQ(giga.raw_max_files(), 10);
    EXPECT_EQ(giga.raw_max_size(), 100000000);
  }
  EXPECT_EQ(giga.giga_commit(), 0);
  EXPECT_EQ(giga.raw_max_files(), 3);
  EXPECT_EQ(giga.raw_max_size(), 5000000000);
}

// Rows one at a time and in batches, as many-row statements and single rows, past what the
// queue holds in one call: every row whole, in order, with the time of the call that handed
// it in, not of the write.
TEST_F(GigaTest, BatchesKeepEveryColumnInOrder) {
  DBAGiga& giga = start();
  struct Case {
    const char* name;
    size_t batch;
    int calls;
  };
  const Case cases[] = {{"one row a call", 1, 300},
                        {"batches of 31", 31, 40},
                        {"one call of twice the queue and more", 2 * DBAGiga::kQueueRows + 3, 1}};
  int n = 0;
  int case_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = move_to(format_string("batch%d", case_no++));
    std::vector<Row> want;
    for (int call = 0; call < c.calls; ++call) {
      ++g_now;
      const std::vector<FlowRecord> batch = flows(n, c.batch);
      n += static_cast<int>(c.batch);
      for (const FlowRecord& f : batch) want.push_back(want_row(f, g_now.load()));
      ASSERT_EQ(c.batch == 1 ? giga.store_raw(batch[0]) : giga.store_raw(batch.data(), batch.size()), 0);
    }
    g_now += 1000;  // by the time of the write
    EXPECT_EQ(giga.giga_commit(), 0);
    const std::vector<Row> got = read_rows(dir + "iptraffic_raw.dbs");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != want[i]) {
        ADD_FAILURE() << "row " << i << " differs";
        break;
      }
    }
  }
}

// raw_stagers sets the stager threads; a value that is no whole number from 1 to 8 is logged
// and the default taken. With one and with four stagers, segments staged side by side still
// reach the file in the order they were handed in, each copied whole.
TEST_F(GigaTest, StagersFromTheConfigurationKeepTheOrder) {
  struct Case {
    const char* value;
    int stagers;  // 0: the default
  };
  const Case cases[] = {{"1", 1}, {"4", 4}, {"8", 8}, {"0", 0}, {"9", 0}, {"two", 0}, {"-2", 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    giga_.reset();
    db_.exec_root("DELETE FROM obx5_settings WHERE variable='raw_prefix'");
    raw_ = dir_.path + format_string("/raw%d/", n);
    fs::create_directory(raw_);
    const int errors_before = log_.contains("raw_stagers '");
    DBAGiga& giga = start({{"raw_prefix", raw_}}, std::string("raw_stagers = ") + c.value + "\n");
    EXPECT_EQ(giga.stagers(), c.stagers ? c.stagers : DBAGiga::default_stagers());
    EXPECT_EQ(log_.contains("raw_stagers '") - errors_before, c.stagers ? 0 : 1);
    if (c.stagers != 1 && c.stagers != 4) continue;
    std::vector<Row> want;
    {
      // Held, the writer takes no rows before they are cut into segments for the stagers.
      auto held = giga.hold_writer_for_test();
      for (int call = 0; call < 40; ++call) {
        const std::vector<FlowRecord> batch = flows(n, 1000);
        n += 1000;
        for (const FlowRecord& f : batch) want.push_back(want_row(f, g_now.load()));
        ASSERT_EQ(giga.store_raw(batch.data(), batch.size()), 0);
      }
    }
    EXPECT_EQ(giga.giga_commit(), 0);
    EXPECT_GT(giga.rows_copied_for_test(), 0);
    EXPECT_TRUE(read_rows(live()) == want);
  }
}

// giga_commit returns once every row handed in before it is committed: another connection
// counts them all right after it, round after round.
TEST_F(GigaTest, CommitCoversWhatWasQueued) {
  DBAGiga& giga = start();
  const std::vector<FlowRecord> batch = flows(0, 2000);
  for (int round = 1; round <= 20; ++round) {
    ASSERT_EQ(giga.store_raw(batch.data(), batch.size()), 0);
    EXPECT_EQ(giga.giga_commit(), 0);
    ASSERT_EQ(count_rows(live()), round * 2000) << "round " << round;
  }
}

// Four threads store, single rows and batches, while another commits and changes the size
// limit: every row lands once, each thread's in its own order.
TEST_F(GigaTest, ConcurrentStoresCommitsAndSettings) {
  DBAGiga& giga = start();
  constexpr int kThreads = 4;
  constexpr int kRows = 20000;
  std::atomic<bool> stored{false};
  std::thread other([&] {
    for (int i = 0; !stored.load(); ++i) {
      giga.giga_commit();
      std::pair<std::string, std::string> size("raw_max_size", std::to_string(1000000000 + i));
      giga.on_rehash(kRehashSetting, kRehashAdded, &size);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pace, not a wait for anything
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&giga, t] {
      std::vector<FlowRecord> batch;
      for (int i = 0; i < kRows; ++i) {
        FlowRecord f = flow(0);
        f.account_id = t;
        f.dPkts = static_cast<uint32_t>(i);
        batch.push_back(f);
        // Batches of 1 to 64 rows.
        if (batch.size() > static_cast<size_t>((i * 7 + t) % 64)) {
          EXPECT_EQ(batch.size() == 1 ? giga.store_raw(batch[0]) : giga.store_raw(batch.data(), batch.size()), 0);
          batch.clear();
        }
      }
      if (!batch.empty()) {
        EXPECT_EQ(giga.store_raw(batch.data(), batch.size()), 0);
      }
    });
  }
  for (std::thread& p : producers) p.join();
  stored = true;
  other.join();
  EXPECT_EQ(giga.giga_commit(), 0);
  const std::vector<Row> rows = read_rows(live());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kRows));
  std::vector<int64_t> next(kThreads, 0);
  for (const Row& r : rows) {
    const int64_t t = r[20];
    ASSERT_TRUE(t >= 0 && t < kThreads) << t;
    ASSERT_EQ(r[5], next[t]) << "thread " << t;
    ++next[t];
  }
}

// With the writer held off, a store of more than the queue holds fills it and waits, rows
// one at a time or in one call; once the writer goes on the store returns and no row is
// missing or out of order.
TEST_F(GigaTest, FullQueueWaitsInsteadOfDropping) {
  DBAGiga& giga = start();
  const size_t n = DBAGiga::kQueueRows + 100;
  struct Case {
    const char* name;
    bool one_call;
  };
  const Case cases[] = {{"one row a call", false}, {"one call", true}};
  size_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FlowRecord> batch = flows(0, n);
    std::future<int> stored;
    {
      std::unique_lock<std::mutex> held = giga.hold_writer_for_test();
      stored = std::async(std::launch::async, [&] {
        if (c.one_call) return giga.store_raw(batch.data(), batch.size());
        for (const FlowRecord& f : batch)
          if (const int r = giga.store_raw(f); r != 0) return r;
        return 0;
      });
      ASSERT_TRUE(test_support::wait_until([&] { return giga.queued_rows_for_test() == DBAGiga::kQueueRows; },
                                           std::chrono::seconds(30)));
      EXPECT_EQ(stored.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
          << "returned while rows were not queued";
      EXPECT_EQ(giga.queued_rows_for_test(), DBAGiga::kQueueRows);
    }
    ASSERT_EQ(stored.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(stored.get(), 0);
    EXPECT_EQ(giga.giga_commit(), 0);
    const std::vector<Row> rows = read_rows(live());
    ASSERT_EQ(rows.size(), total + n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(rows[total + i][21], flow(static_cast<int>(i)).tclass_id) << i;
    total += n;
  }
}

// The log is copied into the file in the background: after some 20 MB of rows, a third of
// what the writer lets the log hold before it checkpoints itself, the file has grown while
// the store stays open.
TEST_F(GigaTest, TheLogIsCopiedIntoTheFileInTheBackground) {
  DBAGiga& giga = start();
  const std::vector<FlowRecord> batch = flows(0, 4096);
  for (int call = 0; call < 80; ++call) ASSERT_EQ(giga.store_raw(batch.data(), batch.size()), 0);
  EXPECT_EQ(giga.giga_commit(), 0);
  const auto file_size = [&] { return static_cast<int64_t>(fs::file_size(live())); };
  EXPECT_TRUE(test_support::wait_until([&] { return file_size() > (8 << 20); }, std::chrono::seconds(30)))
      << "the file holds " << file_size() << " bytes";
}

// The destructor stops the writer only once the queue is written, then commits and closes.
TEST_F(GigaTest, StopWritesTheQueue) {
  DBAGiga& giga = start();
  const size_t n = 3 * DBAGiga::kQueueRows;
  const std::vector<FlowRecord> batch = flows(0, DBAGiga::kQueueRows / 16);
  for (size_t done = 0; done < n; done += batch.size()) ASSERT_EQ(giga.store_raw(batch.data(), batch.size()), 0);
  giga_.reset();
  EXPECT_EQ(count_rows(live()), static_cast<int64_t>(n));
  EXPECT_EQ(names_in(raw_), std::set<std::string>{"iptraffic_raw.dbs"});
}

// Rows written in batches still rotate right after the row that takes the file past
// raw_max_size: each logged size is past the limit by a few pages at most, and the rotated
// file, checkpointed before the rename, is that size on its own with its rows in it, every
// row in the order handed in across the files. With the small limit every row is inserted
// one by one; with the larger one whole staged segments are copied until the limit is near.
// The live file is in WAL mode.
TEST_F(GigaTest, RotationAtTheSizeIntoWholeFiles) {
  struct Case {
    const char* name;
    int64_t limit;
    size_t batch;
    int calls;
    bool copies;  // some segments copied whole
  };
  const Case cases[] = {{"small files, rows one by one", 262144, 1000, 40, false},
                        {"staged segments until the limit is near", 4 << 20, 4096, 60, true}};
  DBAGiga& giga = start({{"raw_max_files", "1000"}});
  int case_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<std::string, std::string> size("raw_max_size", std::to_string(c.limit));
    giga.on_rehash(kRehashSetting, kRehashAdded, &size);
    const std::string dir = move_to(format_string("rotate%d", case_no++));
    log_.mark();
    const int64_t copied_before = giga.rows_copied_for_test();
    int n = 0;
    for (int call = 0; call < c.calls; ++call) {
      ++g_now;
      const std::vector<FlowRecord> batch = flows(n, c.batch);
      n += static_cast<int>(c.batch);
      ASSERT_EQ(giga.store_raw(batch.data(), batch.size()), 0);
      if (call == 0) {
        written();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir + "iptraffic_raw.dbs").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
        sqlite3_finalize(st);
        sqlite3_close(db);
      }
    }
    // Into a folder of its own, so this case's files are all closed.
    move_to(format_string("rotate%d-after", case_no));
    EXPECT_EQ(giga.rows_copied_for_test() > copied_before, c.copies);
    const std::vector<std::string> sizes = log_.suffixes(5, kSrc, "Create new iptraffic raw file. File size:");
    std::vector<std::string> rotated;  // the names hold times of one width: sorted by time
    for (const std::string& name : names_in(dir))
      if (name != "iptraffic_raw.dbs") rotated.push_back(name);
    ASSERT_GE(sizes.size(), 3u);
    ASSERT_EQ(rotated.size(), sizes.size());
    std::vector<Row> all;
    for (size_t i = 0; i < rotated.size(); ++i) {
      SCOPED_TRACE(rotated[i]);
      const int64_t logged = atoll(sizes[i].c_str());
      EXPECT_GT(logged, c.limit);
      EXPECT_LE(logged, c.limit + 4 * 4096) << "rotated rows after the limit was passed";
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir + rotated[i])), logged);
      const std::vector<Row> rows = read_rows(dir + rotated[i]);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    const std::vector<Row> live_rows = read_rows(dir + "iptraffic_raw.dbs");
    all.insert(all.end(), live_rows.begin(), live_rows.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(all[static_cast<size_t>(i)][0], flow(i).srcaddr) << "row " << i;
  }
}

// A reader of the live file (a report, a tool) holds its snapshot while the file is due for
// rotation. The rename waits until the log is in the file: the rotated files hold every row
// in order, and the fresh live file starts empty rather than from the old one's log.
TEST_F(GigaTest, AReaderOfTheLiveFileCostsTheRotationNoRow) {
  DBAGiga& giga = start({{"raw_max_files", "1000"}, {"raw_max_size", "262144"}});
  int n = 0;
  const auto put = [&](size_t rows) {
    ++g_now;
    const std::vector<FlowRecord> batch = flows(n, rows);
    n += static_cast<int>(rows);
    ASSERT_EQ(giga.store_raw(batch.data(), batch.size()), 0);
  };
  put(1000);
  written();
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(live().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM iptraffic_raw;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int call = 0; call < 8; ++call) {
    put(1000);
    written();
  }
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  EXPECT_FALSE(log_.suffixes(2, kSrc, "Iptraffic raw file is in use, its rotation waits: ").empty());
  for (int call = 0; call < 8; ++call) put(1000);
  move_to("after");

  std::vector<std::string> rotated;  // times of one width: sorted by time
  for (const std::string& name : names_in(raw_))
    if (name != "iptraffic_raw.dbs") rotated.push_back(name);
  ASSERT_GE(rotated.size(), 2u);
  std::vector<Row> all;
  for (const std::string& name : rotated) {
    const std::vector<Row> rows = read_rows(raw_ + name);
    EXPECT_FALSE(rows.empty()) << name;
    all.insert(all.end(), rows.begin(), rows.end());
  }
  const std::vector<Row> live_rows = read_rows(live());
  all.insert(all.end(), live_rows.begin(), live_rows.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(all[static_cast<size_t>(i)][0], flow(i).srcaddr) << "row " << i;
}

// The folder goes while the store is open: the rotation can neither rename nor reopen, and
// every later row, more than the queue holds, is logged and dropped without the store or the
// commit waiting for ever. A store after that finds no database and says so itself.
TEST_F(GigaTest, WriteErrorsAreLoggedAndDoNotHang) {
  DBAGiga& giga = start();
  store(0);
  EXPECT_EQ(giga.giga_commit(), 0);
  fs::remove_all(raw_);
  std::pair<std::string, std::string> size("raw_max_size", "4096");
  giga.on_rehash(kRehashSetting, kRehashAdded, &size);
  log_.mark();
  const size_t n = DBAGiga::kQueueRows + 50;
  const std::vector<FlowRecord> batch = flows(1, n);
  auto run = std::async(std::launch::async, [&] {
    const int stored = giga.store_raw(batch.data(), batch.size());
    return stored != 0 ? stored : giga.giga_commit();
  });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the store or the commit never returned";
    std::_Exit(1);  // the writer is stuck
  }
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(log_.count(2, kSrc, "Iptraffic raw file rename error!"), 1);
  EXPECT_EQ(log_.count(2, kSrc, "Unable to open new Gigabase file"), 1);
  EXPECT_EQ(log_.count(2, kSrc, "Unable to store raw iptraffic: no database found"), static_cast<int>(n - 1));
  EXPECT_FALSE(giga.is_open());
  log_.mark();
  store(0, ENOENT);
  EXPECT_EQ(log_.count(2, kSrc, "Unable to store raw iptraffic: no database found"), 1);
}

}  // namespace
