// A fixed NetFlow trace replayed through the collector's queue and the classifier's threads
// against the private database: 200,000 flows over 1,000 subscribers, across tariff borders,
// prepaid units and the charge barrier, between two subscribers and to addresses nobody
// owns. The sums it ends with were taken from the single-threaded classifier; a faster one
// must end with the same, however it batches or merges its charges.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/classif/BusClassif.h"
#include "core/engine/netflow/FlowQueue.h"
#include "core/engine/rawstore/DBAGiga.h"
#include "core/engine/tests/SoakFixture.h"
#include "foundation/LockSet.h"
#include "tests/support/LedgerCheck.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;

constexpr int kSubscribers = 1000;
constexpr int kHeavySubscribers = 50;  // a fifth of the flows: they pass every border
constexpr int kFlows = 200000;
// The flow thread pauses after every batch, so the chunks are large. The last flows go alone
// once all before them are taken: only they can still be in the classifier when stop()
// flushes for the first time, so few aggregates are charged twice.
constexpr size_t kChunk = 40000;
constexpr size_t kLastFlows = 100;
constexpr uint64_t kSeed = 0x0b5f10e5;

// Every piece of a flow costs a whole number of millionths: a price of 1.048576 per unit
// (2^20 bytes) is one millionth per byte, the prices are 1/8 to 1 of that, and sizes, borders
// and prepaid units are multiples of 8 bytes. A charge of merged aggregates then rounds to
// the sum of its parts' charges.
// Class 1 (the soak fixture's) takes what no other class takes; class 2 is TCP port 443 at
// either end, both subscribers pay; class 3 is UDP, never stored, the sender pays.
const std::string kTariffSql =
    "INSERT INTO t_class (id, t_class_name, dont_save, local_traf_policy) VALUES "
    "(2, 'Video', 0, 2), (3, 'Updates', 1, 1);"
    "INSERT INTO t_class_detail (t_class_id, use_proto, proto, use_sport, sport, use_dport, dport) VALUES "
    "(2, 1, 6, 1, 443, 0, 0), (2, 1, 6, 0, 0, 1, 443), (3, 1, 17, 0, 0, 0, 0);"
    "DELETE FROM iptraffic_borders;"
    "INSERT INTO iptraffic_borders (borders_id, border, cost) VALUES "
    "(1, 0, 0.524288), (1, 8388608, 0.262144), (1, 16777216, 0.393216),"
    "(2, 0, 0.262144), (2, 8388608, 0.131072),"
    "(3, 0, 1.048576);"
    "INSERT INTO traf_serv_tclasses (tst_id, tclass_id, borders_id, prepaid_units) VALUES "
    "(1, 2, 2, 0), (1, 3, 3, 262144)";

// Whole numbers by traffic class.
using ClassSums = std::map<int, std::vector<int64_t>>;

// What the single-threaded classifier ended with, by class. Charge rows: bytes, millionths
// charged, links charged.
const ClassSums kCharged = {{1, {10358045904, 4761958053, 1000}},
                            {2, {1293732760, 310516375, 500}},
                            {3, {236754688, 184325888, 200}}};
// downloaded: bytes, millionths, bytes taken from prepaid units.
const ClassSums kDownloaded = {{1, {10358045904, 4761958053, 0}},
                               {2, {1293732760, 310516375, 0}},
                               {3, {236754688, 184325888, 52428800}}};
// The raw store: rows, bytes. Class 3 is not stored.
const ClassSums kRaw = {{1, {176014, 11505553896}}, {2, {21946, 1429228968}}};
// The balances in millionths: 1,000 accounts of 100, less what was charged.
constexpr int64_t kBalances = 94743199684;

// The replay's flows, the same on every run: std::mt19937_64's sequence is fixed by the
// standard (its distributions are not, so none is used). Video is for the even subscribers
// and updates for every fifth, so that fewer aggregates are left for the final flush.
std::vector<FlowRecord> make_trace(const std::vector<SoakSubscriber>& subs) {
  std::mt19937_64 rng(kSeed);
  const auto pick = [&](uint64_t n) { return static_cast<uint32_t>(rng() % n); };
  const auto subscriber = [&] { return pick(5) == 0 ? pick(kHeavySubscribers) : pick(subs.size()); };
  const auto nobody = [&] {
    // Past the last slot, or the uncovered rest of a one-address slot.
    if (pick(2) == 0) return soak_first_free_address(kSubscribers) + pick(1024);
    return subs[4 * pick(subs.size() / 4) + 3].net + 1 + pick(3);
  };
  std::vector<FlowRecord> flows;
  flows.reserve(kFlows);
  for (int i = 0; i < kFlows; ++i) {
    FlowRecord f{};
    const uint32_t outside = 0xC6336400 + pick(256);  // 198.51.100.0/24
    const uint32_t kind = pick(100);
    const uint32_t near = subscriber();
    uint32_t service = pick(10);
    if ((service < 2 && near % 2 != 0) || (service == 2 && near % 5 != 0)) service = 9;
    bool inbound = true;  // the far end's port is the source port
    if (kind < 60) {
      f.srcaddr = outside;
      f.dstaddr = subs[near].net;
    } else if (kind < 80) {
      f.srcaddr = subs[near].net;
      f.dstaddr = outside;
      inbound = false;
    } else if (kind < 90) {
      uint32_t far = near;
      while (far == near || (service < 2 && far % 2 != 0)) far = subscriber();
      f.srcaddr = subs[near].net;
      f.dstaddr = subs[far].net;
      inbound = false;
    } else {
      f.srcaddr = outside;
      f.dstaddr = nobody();
    }
    f.prot = service == 2 ? 17 : 6;
    const uint16_t far_port = service < 2 ? 443 : service == 2 ? 53 : 80;
    const uint16_t near_port = static_cast<uint16_t>(32768 + pick(28000));
    f.srcport = inbound ? far_port : near_port;
    f.dstport = inbound ? near_port : far_port;
    f.dOctets = 8 * (1 + pick(16384));
    f.dPkts = 1 + f.dOctets / 1400;
    f.First = 1000 + static_cast<uint32_t>(i);
    f.Last = f.First + pick(1000);
    f.input = 3;
    f.output = 4;
    f.tcp_flags = f.prot == 6 ? 0x18 : 0;
    flows.push_back(f);
  }
  return flows;
}

// The one call of the queue's push.
bool push_flow(FlowQueue& queue, const FlowRecord& r) { return queue.push(r); }

// Rows of a class and whole numbers.
ClassSums class_sums(TestDatabase& db, const std::string& sql) {
  ClassSums out;
  for (const auto& r : db.query_root(sql))
    for (size_t i = 1; i < r.size(); ++i) out[std::stoi(r.at(0))].push_back(std::stoll(r[i]));
  return out;
}

// Rows and bytes by class over the raw store's files, the live one and any rotated ones.
ClassSums raw_sums(const std::string& dir) {
  ClassSums out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".dbs") continue;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT tclass_id, COUNT(*), SUM(doctets) FROM iptraffic_raw GROUP BY tclass_id", -1,
                           &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << entry.path() << ": " << sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<int64_t>& sums = out[sqlite3_column_int(st, 0)];
        sums.resize(2);
        sums[0] += sqlite3_column_int64(st, 1);
        sums[1] += sqlite3_column_int64(st, 2);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  return out;
}

// The core's seams; nothing deletes a link or fills the cache again during the replay, so no
// classifier is attached to the bus connection.
class NetflowReplayTest : public DataTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override { install_data_seams(); }
  // The classifier's threads go before the queue they read and the registry.
  void TearDown() override {
    classif_.reset();
    DataTest::TearDown();
  }

  FlowQueue queue_;
  std::unique_ptr<BusClassif> classif_;
};

// On one classifying thread and on four.
TEST_P(NetflowReplayTest, TraceEndsWithTheSameSums) {
  const std::vector<SoakSubscriber> subs = make_soak_subscribers(kSubscribers);
  const std::string raw_dir = dir_.path + "/raw";
  std::filesystem::create_directory(raw_dir);
  db_.exec_root(soak_fixture_sql(subs));
  db_.exec_root(kTariffSql);
  db_.exec_root("INSERT INTO obx5_settings (variable, value) VALUES ('raw_prefix', '" + raw_dir +
                "'), ('aggregation_todisc_barrier', '5')");
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  start_data("log_file_verificator = " + dir_.path + "/repair.sql\n");
  ASSERT_EQ(dba_->cache()->verificator_errors + dba_->cache()->verificator_warnings, 0)
      << report_blocks_of(dir_.path + "/repair.sql");
  classif_ = std::make_unique<BusClassif>();
  classif_->set_threads(GetParam());
  ASSERT_NE(classif_->giga(), nullptr);

  const std::vector<FlowRecord> trace = make_trace(subs);
  classif_->set_flow_queue(&queue_);
  ASSERT_EQ(classif_->start(), 0);
  const auto taken = [&](size_t n) {
    return test_support::wait_until([&] { return queue_.stats().taken >= static_cast<int64_t>(n); },
                                    std::chrono::seconds(60));
  };
  const size_t last = trace.size() - kLastFlows;
  for (size_t at = 0; at < last; at += kChunk) {
    for (size_t i = at; i < std::min(last, at + kChunk); ++i) ASSERT_TRUE(push_flow(queue_, trace[i]));
    ASSERT_TRUE(taken(at));  // no more than a chunk ahead of the flow thread
  }
  ASSERT_TRUE(taken(last));
  for (size_t i = last; i < trace.size(); ++i) ASSERT_TRUE(push_flow(queue_, trace[i]));
  ASSERT_TRUE(taken(trace.size()));
  classif_->stop();
  classif_->giga()->close();
  EXPECT_EQ(classif_->pending_bytes(), 0);

  // The premise: nobody ran out of funds, so no charge came early.
  EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM blocks_info").at(0).at(0), "0");

  // Bytes, millionths, links.
  EXPECT_EQ(class_sums(db_, "SELECT t_class, SUM(bytes), CAST(SUM(ROUND(discount * 1000000)) AS SIGNED), "
                            "COUNT(DISTINCT slink_id) FROM discount_transactions_iptraffic_all GROUP BY t_class"),
            kCharged);
  // Bytes, millionths, bytes taken from prepaid units.
  EXPECT_EQ(class_sums(db_, "SELECT tclass_id, SUM(qnt), CAST(SUM(ROUND(discounted * 1000000)) AS SIGNED), "
                            "SUM(downed_as_prepaid) FROM downloaded WHERE is_deleted=0 GROUP BY tclass_id"),
            kDownloaded);
  EXPECT_EQ(raw_sums(raw_dir), kRaw);
  EXPECT_EQ(db_.query_root("SELECT CAST(SUM(ROUND(balance * 1000000)) AS SIGNED) FROM accounts").at(0).at(0),
            std::to_string(kBalances));

  std::map<int, double> cached;
  {
    LockGuard g(kLockCache);
    for (const auto& [id, a] : dba_->cache()->accounts) cached[id] = a.balance;
  }
  const std::vector<std::string> ledger = ledger_check(db_, before, &cached);
  std::string shown;
  for (size_t i = 0; i < ledger.size() && i < 20; ++i) shown += ledger[i] + "\n";
  EXPECT_TRUE(ledger.empty()) << ledger.size() << " ledger mismatches, e.g.\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(Threads, NetflowReplayTest, ::testing::Values(1, 4));

}  // namespace
