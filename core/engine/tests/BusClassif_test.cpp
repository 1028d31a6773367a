// Flow classification and aggregation against the private database with the IP-traffic
// fixture and a raw store in a temp dir: scaling, directions and policies, the border,
// barrier and funds charges, the quota block, the threads and the final flush of stop,
// failures that cost one flow or one aggregate only, and flows that arrive as real NetFlow
// datagrams over UDP and end as charges and raw rows.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/classif/BusClassif.h"
#include "core/engine/netflow/FlowQueue.h"
#include "core/engine/netflow/NFBuffer.h"
#include "core/engine/rawstore/DBAGiga.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"
#include "tests/support/LedgerCheck.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace {

using namespace data_test;

constexpr int kLink = 21;      // account 1, 10.0.0.0/24
constexpr int kOtherLink = 22;  // account 2, 10.0.1.0/24 (second_user_sql)
constexpr int kClass = 1;
constexpr int kPeriod = 1;
constexpr int kPeriodEnd = 2000000000;
constexpr int64_t kUnit = 1048576;  // bytes_in_kbyte squared

uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

const char* const kSecondUserSql =
    "INSERT INTO accounts (id, balance, account_name, credit, discount_period_id, flags, int_status) VALUES "
    "(2, 100, 'eve', 0, 1, 3, 1);"
    "INSERT INTO users (id, login, basic_account, discount_period_id, full_name, email) VALUES "
    "(2, 'eve', 2, 1, 'Eve', 'eve@example.org');"
    "INSERT INTO users_accounts (uid, account_id) VALUES (2, 2);"
    "INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (22, 2, 2, 11);"
    "INSERT INTO periodic_service_links (id, discount_period_id, start_date) VALUES (22, 1, 1704067200);"
    "INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id) VALUES (22, 6, 22);"
    "INSERT INTO ip_groups (ip_group_id, ip, mask) VALUES (6, 167772416, 4294967040)";

// Every field distinct, so a swap of the wrong pair shows.
FlowRecord make_flow(const char* src, const char* dst, uint32_t octets) {
  FlowRecord f;
  f.srcaddr = ip(src);
  f.dstaddr = ip(dst);
  f.nexthop = 0x04030201;
  f.input = 3;
  f.output = 4;
  f.dPkts = 7;
  f.dOctets = octets;
  f.First = 1000;
  f.Last = 2000;
  f.srcport = 40000;
  f.dstport = 80;
  f.pad1 = 0;
  f.tcp_flags = 0x18;
  f.prot = 6;
  f.tos = 16;
  f.src_as = 64500;
  f.dst_as = 64501;
  f.src_mask = 16;
  f.dst_mask = 24;
  return f;
}

// One iptraffic_raw row by column name.
struct RawRow {
  std::vector<int64_t> v;
  std::vector<std::string> names;
  int64_t operator[](const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return v[i];
    ADD_FAILURE() << "no column " << name;
    return -1;
  }
};

std::vector<RawRow> raw_rows(const std::string& path) {
  std::vector<RawRow> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM iptraffic_raw ORDER BY rowid", -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      RawRow r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        r.names.emplace_back(sqlite3_column_name(st, i));
        r.v.push_back(sqlite3_column_int64(st, i));
      }
      out.push_back(std::move(r));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

bool wait_until(const std::function<bool()>& done, int ms = 15000) {
  return test_support::wait_until(done, std::chrono::milliseconds(ms));
}

using engine_test::free_udp_port;

// scripts/send_netflow.py as a child process; its exit status.
int run_sender(const std::vector<std::string>& args) {
  const std::string script =
      (std::filesystem::path(TestDatabase::default_schema_path()).parent_path() / "../scripts/send_netflow.py")
          .string();
  std::vector<std::string> argv_s = {"/usr/bin/python3", script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ClassifTest : public DataTest {
 protected:
  void SetUp() override {
    install_data_seams();
    DataSeams::install(&bus_conn_);
  }
  void TearDown() override {
    DataSeams::install(static_cast<BusSeam*>(nullptr));
    classif_.reset();
    DataTest::TearDown();
  }

  // The fixture, the settings (variable, value), more SQL, the data module, the classifier.
  void start(const std::vector<std::pair<std::string, std::string>>& settings = {}, const std::string& extra_sql = "") {
    const std::filesystem::path sql_dir = std::filesystem::path(TestDatabase::default_schema_path()).parent_path();
    db_.load_sql_file((sql_dir / "../tests/fixtures/iptraffic_e2e.sql").string());
    raw_dir_ = dir_.path + "/raw";
    std::filesystem::create_directory(raw_dir_);
    std::string sql = "INSERT INTO obx5_settings (variable, value) VALUES ('raw_prefix', '" + raw_dir_ + "')";
    for (const auto& [k, v] : settings) sql += ",('" + k + "','" + v + "')";
    db_.exec_root(sql);
    if (!extra_sql.empty()) db_.exec_root(extra_sql);
    start_data("database_reconnect_count = 1\nlog_file_verificator = " + dir_.path + "/repair.sql\n");
    EXPECT_EQ(cache().verificator_errors + cache().verificator_warnings, 0)
        << report_blocks_of(dir_.path + "/repair.sql");
    classif_ = std::make_unique<BusClassif>();
    bus_conn_.attach(classif_.get());  // a link deletion or a re-fill charges its pending traffic
    ASSERT_NE(classif_->giga(), nullptr);
    ASSERT_TRUE(classif_->giga()->is_open());
  }

  DBACache& cache() { return *dba_->cache(); }
  account_info& account(int id) { return cache().accounts.at(id); }
  std::string raw_path() const { return raw_dir_ + "/iptraffic_raw.dbs"; }
  std::vector<RawRow> committed_rows() {
    classif_->giga_commit();
    return raw_rows(raw_path());
  }
  double num(const std::string& sql) {
    const Rows rows = db_.query_root(sql);
    return rows.empty() || rows[0].empty() || rows[0][0].empty() ? -1e300 : atof(rows[0][0].c_str());
  }
  int iptraffic_charges(int link = kLink) {
    return static_cast<int>(
        num(format_string("SELECT COUNT(*) FROM discount_transactions_iptraffic_all WHERE slink_id=%i", link)));
  }
  int account_blocks(int account_id) {
    return static_cast<int>(num(format_string(
        "SELECT COUNT(*) FROM blocks_info WHERE what_blocked=2 AND account_id=%i AND is_deleted=0", account_id)));
  }

  // The flows, then the charges they handed over.
  void feed(const std::vector<FlowRecord>& flows) {
    std::vector<FlowRecord> batch = flows;
    classif_->process_batch(batch);
    classif_->wait_charges();
  }
  TrafficAggregate aggregate_of(const TrafficAggregateKey& key) {
    const AggregationTree t = classif_->aggregates_snapshot();
    auto it = t.find(key);
    return it == t.end() ? TrafficAggregate{-1, -1, -1} : it->second;
  }

  std::string raw_dir_;
  BusConnection bus_conn_;
  std::unique_ptr<BusClassif> classif_;
};

TEST(BusClassifScaling, MultiplierTruncatesAndKeepsTheWholeCount) {
  struct Case {
    double coef;
    uint32_t octets;
    int64_t scaled;
  };
  const Case cases[] = {
      {1.5, 1000, 1500},
      {0.5, 3, 1},
      {1.0, 0, 0},
      {1.5, 1048576, 1572864},
      // Past 2^32: charged and stored whole; the wire field keeps the low 32 bits.
      {2.0, 3000000000u, 6000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.coef << " x " << c.octets);
    FlowRecord f;
    f.dOctets = c.octets;
    BusClassif::scale_flow(f, c.coef);
    EXPECT_EQ(f.scaled_octets, c.scaled);
    EXPECT_EQ(f.dOctets, static_cast<uint32_t>(c.scaled));
  }
}

// Who is charged and what is stored, by the links of the two addresses and the class's policy.
TEST_F(ClassifTest, DirectionsAndPoliciesDecideChargedSidesAndStoredCopies) {
  start({{"traffic_mult_coef", "1.5"}}, kSecondUserSql);
  using Agg = std::tuple<int, uint32_t, int64_t>;  // link, ipid, bytes
  struct Stored {
    int slink;
    int account;
    const char* src;
    const char* dst;
    bool swapped;
  };
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    int policy;
    int dont_save;
    std::vector<Agg> aggs;
    std::vector<Stored> rows;
  };
  const Case cases[] = {
      {"internet to user", "8.8.8.8", "10.0.0.5", 0, 0, {{kLink, ip("10.0.0.5"), 1500}},
       {{kLink, 1, "8.8.8.8", "10.0.0.5", false}}},
      {"user to internet", "10.0.0.5", "8.8.8.8", 0, 0, {{kLink, ip("10.0.0.5"), 1500}},
       {{kLink, 1, "10.0.0.5", "8.8.8.8", false}}},
      {"inside one link", "10.0.0.5", "10.0.0.6", 0, 0, {{kLink, ip("10.0.0.6"), 1500}},
       {{kLink, 1, "10.0.0.5", "10.0.0.6", false}}},
      {"no link", "8.8.8.8", "1.1.1.1", 0, 0, {}, {{0, 0, "8.8.8.8", "1.1.1.1", false}}},
      {"no link, dont_save", "8.8.8.8", "1.1.1.1", 0, 1, {}, {}},
      {"users, policy 0: receiver", "10.0.1.7", "10.0.0.5", 0, 0, {{kLink, ip("10.0.0.5"), 1500}},
       {{kLink, 1, "10.0.1.7", "10.0.0.5", false}}},
      {"users, policy 1: sender", "10.0.1.7", "10.0.0.5", 1, 0, {{kOtherLink, ip("10.0.1.7"), 1500}},
       {{kOtherLink, 2, "10.0.0.5", "10.0.1.7", true}}},
      {"users, policy 2: both, stored twice",
       "10.0.1.7",
       "10.0.0.5",
       2,
       0,
       {{kLink, ip("10.0.0.5"), 1500}, {kOtherLink, ip("10.0.1.7"), 1500}},
       {{kLink, 1, "10.0.1.7", "10.0.0.5", false}, {kOtherLink, 2, "10.0.0.5", "10.0.1.7", true}}},
      {"users, policy 2, dont_save",
       "10.0.1.7",
       "10.0.0.5",
       2,
       1,
       {{kLink, ip("10.0.0.5"), 1500}, {kOtherLink, ip("10.0.1.7"), 1500}},
       {}},
      {"users, policy 3: neither", "10.0.1.7", "10.0.0.5", 3, 0, {}, {}},
  };
  const FlowRecord proto = make_flow("0.0.0.0", "0.0.0.0", 1000);
  // The two links' sides on one thread, and on two of three.
  for (size_t threads : {1, 3})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(threads == 1 ? ", one thread" : ", three threads"));
    classif_->set_threads(threads);
    cache().tclasses.at(kClass).local_traf_policy = c.policy;
    cache().tclasses.at(kClass).dont_save = c.dont_save;
    classif_->flush_aggregates();
    const size_t rows_before = committed_rows().size();

    feed({make_flow(c.src, c.dst, 1000)});

    std::vector<Agg> aggs;
    for (const auto& [k, v] : classif_->aggregates_snapshot()) {
      EXPECT_EQ(k.tclass_id, kClass);
      EXPECT_EQ(k.discount_period_id, kPeriod);
      EXPECT_DOUBLE_EQ(v.price, 1.0);
      aggs.emplace_back(k.slink_id, static_cast<uint32_t>(k.ipid), v.bytes);
    }
    std::sort(aggs.begin(), aggs.end());
    EXPECT_EQ(aggs, c.aggs);

    const std::vector<RawRow> all = committed_rows();
    ASSERT_EQ(all.size() - rows_before, c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const RawRow& r = all[rows_before + i];
      const Stored& s = c.rows[i];
      EXPECT_EQ(r["slink_id"], s.slink);
      EXPECT_EQ(r["account_id"], s.account);
      EXPECT_EQ(r["tclass_id"], kClass);
      EXPECT_EQ(r["srcaddr"], ip(s.src));
      EXPECT_EQ(r["dstaddr"], ip(s.dst));
      // The five pairs turn with the direction...
      EXPECT_EQ(r["srcport"], s.swapped ? proto.dstport : proto.srcport);
      EXPECT_EQ(r["dstport"], s.swapped ? proto.srcport : proto.dstport);
      EXPECT_EQ(r["input"], s.swapped ? proto.output : proto.input);
      EXPECT_EQ(r["output"], s.swapped ? proto.input : proto.output);
      EXPECT_EQ(r["src_as"], s.swapped ? proto.dst_as : proto.src_as);
      EXPECT_EQ(r["dst_as"], s.swapped ? proto.src_as : proto.dst_as);
      EXPECT_EQ(r["src_mask"], s.swapped ? proto.dst_mask : proto.src_mask);
      EXPECT_EQ(r["dst_mask"], s.swapped ? proto.src_mask : proto.dst_mask);
      // ...nothing else does, and the stored count is the scaled one.
      EXPECT_EQ(r["nexthop"], proto.nexthop);
      EXPECT_EQ(r["dpkts"], proto.dPkts);
      EXPECT_EQ(r["doctets"], 1500);
      EXPECT_EQ(r["first_uptime"], proto.First);
      EXPECT_EQ(r["last_uptime"], proto.Last);
      EXPECT_EQ(r["tcp_flags"], proto.tcp_flags);
      EXPECT_EQ(r["prot"], proto.prot);
      EXPECT_EQ(r["tos"], proto.tos);
    }
  }
}

// A batch of several chunks: each chunk's rows reach the store after the last chunk's, in the
// order of the flows, whichever thread charged them.
TEST_F(ClassifTest, RowsOfManyChunksAreStoredInTheOrderOfTheFlows) {
  start({}, kSecondUserSql);
  const char* const dsts[] = {"10.0.0.5", "10.0.1.7", "1.1.1.1"};
  for (size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    classif_->set_threads(threads);
    const size_t before = committed_rows().size();
    const size_t n = 2 * BusClassif::kChunk * threads + 5;
    std::vector<FlowRecord> flows;
    for (size_t i = 0; i < n; ++i) {
      flows.push_back(make_flow("8.8.8.8", dsts[i % 3], 1));
      flows.back().srcport = static_cast<uint16_t>(i);
    }
    feed(flows);
    const std::vector<RawRow> rows = committed_rows();
    ASSERT_EQ(rows.size() - before, n);
    size_t misplaced = 0;
    for (size_t i = 0; i < n; ++i) misplaced += rows[before + i]["srcport"] != static_cast<int64_t>(i);
    EXPECT_EQ(misplaced, 0u);
  }
}

// A flow no class takes still counts, at price 0, in an aggregate without address.
TEST_F(ClassifTest, UnclassifiedFlowCountsQntAndAggregatesWithoutAddress) {
  start({}, "UPDATE t_class_detail SET use_dport=1, dport=443");
  feed({make_flow("8.8.8.8", "10.0.0.5", 3000)});
  {
    LockGuard g(kLockCache);
    EXPECT_EQ(dba_->get_iptraffic_slink_iter(kLink).qnt.at(0), 3000);
  }
  const AggregationTree t = classif_->aggregates_snapshot();
  ASSERT_EQ(t.size(), 1u);
  const auto& [key, value] = *t.begin();
  EXPECT_EQ(key, (TrafficAggregateKey{kLink, 0, 0, kPeriod}));
  EXPECT_EQ(value.price, 0);
  EXPECT_EQ(value.cost, 0);
  EXPECT_EQ(value.bytes, 3000);
  const std::vector<RawRow> rows = committed_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["tclass_id"], 0);
  EXPECT_EQ(rows[0]["slink_id"], kLink);
}

// A price change charges the old contents; the new flow starts the aggregate again.
TEST_F(ClassifTest, PriceChangeChargesTheOldAggregate) {
  start({}, "INSERT INTO iptraffic_borders (borders_id, border, cost) VALUES (1, 1048576, 0.5)");
  const TrafficAggregateKey key{kLink, static_cast<int>(ip("10.0.0.5")), kClass, kPeriod};
  // Ends exactly on the second border: wholly at the first price.
  feed({make_flow("8.8.8.8", "10.0.0.5", kUnit)});
  EXPECT_EQ(iptraffic_charges(), 0);
  log_.mark();
  feed({make_flow("8.8.8.8", "10.0.0.5", 1000)});

  EXPECT_EQ(log_.count(7, "BusClassif",
                       format_string("aggregation border slink_id %i, ipid %i, tclass %i, discount_period_id %i", kLink,
                                     key.ipid, kClass, kPeriod)),
            1);
  const Rows row = db_.query_root("SELECT bytes, base_cost, discount FROM discount_transactions_iptraffic_all");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], std::to_string(kUnit));
  EXPECT_DOUBLE_EQ(atof(row[0][1].c_str()), 1.0);
  EXPECT_NEAR(atof(row[0][2].c_str()), 1.0, 1e-9);
  EXPECT_NEAR(account(1).balance, 99, 1e-9);
  const TrafficAggregate a = aggregate_of(key);
  EXPECT_EQ(a.price, 0.5);
  EXPECT_EQ(a.bytes, 1000);
  EXPECT_NEAR(a.cost, 1000 * 0.5 / kUnit, 1e-15);
}

// The old contents whose charge fails at a price change are kept apart and charged by the
// next flush, once, at their own price.
TEST_F(ClassifTest, FailedPriceChangeChargeIsOwedNotLost) {
  start({}, "INSERT INTO iptraffic_borders (borders_id, border, cost) VALUES (1, 1048576, 0.5)");
  feed({make_flow("8.8.8.8", "10.0.0.5", kUnit)});
  db_.exec_root("RENAME TABLE special_transactions TO off_table");
  feed({make_flow("8.8.8.8", "10.0.0.5", 1000)});
  db_.exec_root("RENAME TABLE off_table TO special_transactions");
  EXPECT_EQ(iptraffic_charges(), 0);
  EXPECT_NEAR(account(1).balance, 100, 1e-9);
  EXPECT_EQ(classif_->pending_bytes(), kUnit + 1000);

  classif_->flush_aggregates();
  const Rows rows =
      db_.query_root("SELECT bytes, base_cost FROM discount_transactions_iptraffic_all ORDER BY base_cost DESC");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(kUnit), "1"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"1000", "0.5"}));
  EXPECT_NEAR(account(1).balance, 100 - round_amount(1.0) - round_amount(1000 * 0.5 / kUnit), 1e-9);
  EXPECT_EQ(classif_->pending_bytes(), 0);
}

TEST_F(ClassifTest, CostOverTheBarrierIsChargedAtOnceExactlyAtItIsNot) {
  start();
  const TrafficAggregateKey key{kLink, static_cast<int>(ip("10.0.0.5")), kClass, kPeriod};
  struct Case {
    const char* name;
    uint32_t bytes;
    bool charged;
  };
  const Case cases[] = {
      {"exactly the barrier (5)", 5 * kUnit, false},
      {"a cent more", 5 * kUnit + kUnit / 100 + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    classif_->flush_aggregates();
    const int before = iptraffic_charges();
    log_.mark();
    feed({make_flow("8.8.8.8", "10.0.0.5", c.bytes)});
    EXPECT_EQ(iptraffic_charges() - before, c.charged ? 1 : 0);
    EXPECT_EQ(log_.count(7, "BusClassif",
                         format_string("aggregation barrier slink_id %i, ipid %i, tclass %i, discount_period_id %i",
                                       kLink, key.ipid, kClass, kPeriod)),
              c.charged ? 1 : 0);
    const TrafficAggregate a = aggregate_of(key);
    EXPECT_EQ(a.price, 1.0);  // kept after a charge
    EXPECT_EQ(a.bytes, c.charged ? 0 : c.bytes);
    EXPECT_NEAR(a.cost, c.charged ? 0 : static_cast<double>(c.bytes) / kUnit, 1e-12);
  }
}

TEST_F(ClassifTest, AccountOutOfFundsIsBlockedOnceAndChargedAtOnce) {
  start();
  const TrafficAggregateKey key{kLink, static_cast<int>(ip("10.0.0.5")), kClass, kPeriod};
  struct Case {
    const char* name;
    double credit;
    int is_blocked;
    bool unlimited;
    bool blocks;
  };
  // Each case: balance 1 and an aggregate of 1.5.
  const Case cases[] = {
      {"credit covers it", 1, 0, false, false},
      {"already blocked (type 0)", 0, 0x1, false, false},
      {"already blocked (type 2)", 0, 0x100, false, false},
      {"unlimited", 0, 0, true, false},
      {"runs out", 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    classif_->flush_aggregates();
    account(1).balance = 1;
    account(1).credit = c.credit;
    account(1).is_blocked = c.is_blocked;
    account(1).unlimited = c.unlimited;
    const int blocks = account_blocks(1), charges = iptraffic_charges();

    feed({make_flow("8.8.8.8", "10.0.0.5", kUnit * 3 / 2)});
    EXPECT_EQ(account_blocks(1) - blocks, c.blocks ? 1 : 0);
    EXPECT_EQ(iptraffic_charges() - charges, c.blocks ? 1 : 0);
    EXPECT_EQ(aggregate_of(key).bytes, c.blocks ? 0 : kUnit * 3 / 2);
    if (!c.blocks) continue;
    EXPECT_NEAR(account(1).balance, -0.5, 1e-9);
    // Blocked now: the next flow waits for the flush.
    feed({make_flow("8.8.8.8", "10.0.0.5", kUnit)});
    EXPECT_EQ(account_blocks(1) - blocks, 1);
    EXPECT_EQ(iptraffic_charges() - charges, 1);
    EXPECT_EQ(aggregate_of(key).bytes, kUnit);
  }
}

// An account whose two links run out of funds on two threads of one chunk is blocked once,
// and both aggregates are charged at once.
TEST_F(ClassifTest, AnAccountOutOfFundsOnTwoThreadsIsBlockedOnce) {
  start({},
        "INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (24, 1, 1, 11);"
        "INSERT INTO periodic_service_links (id, discount_period_id, start_date) VALUES (24, 1, 1704067200);"
        "INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id) VALUES (24, 7, 24);"
        "INSERT INTO ip_groups (ip_group_id, ip, mask) VALUES (7, 167772672, 4294967040)");
  classif_->set_threads(2);  // links 21 and 24 on two threads
  account(1).balance = 1;
  feed({make_flow("8.8.8.8", "10.0.0.5", kUnit * 3 / 2), make_flow("8.8.8.8", "10.0.2.5", kUnit * 3 / 2)});
  EXPECT_EQ(account_blocks(1), 1);
  EXPECT_EQ(iptraffic_charges(kLink) + iptraffic_charges(24), 2);
  EXPECT_NEAR(account(1).balance, -2, 1e-9);
  EXPECT_EQ(classif_->pending_bytes(), 0);
}

TEST_F(ClassifTest, QuotaBlocksTheAccountOnceWhenPassed) {
  start();
  {
    LockGuard g(kLockCache);
    dba_->get_iptraffic_slink_iter(kLink).traffic_quota[kClass] = 2000;
  }
  struct Step {
    uint32_t bytes;
    int blocks;  // since the start
  };
  const Step steps[] = {{2000, 0}, {1, 1}, {500, 1}};
  int64_t qnt = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bytes);
    feed({make_flow("8.8.8.8", "10.0.0.5", s.bytes)});
    qnt += s.bytes;
    LockGuard g(kLockCache);
    iptraffic_slink_info& link = dba_->get_iptraffic_slink_iter(kLink);
    EXPECT_EQ(link.qnt.at(kClass), qnt);
    EXPECT_EQ(account_blocks(1), s.blocks);
    EXPECT_EQ(link.is_quota_executed[kClass], s.blocks == 1);
  }
  // Until the end of the link's period.
  EXPECT_EQ(num("SELECT expire_date FROM blocks_info WHERE what_blocked=2 AND account_id=1"), kPeriodEnd - 3);
}

// A flow whose charge fails costs that flow only: the rest of the batch is charged and every
// flow is stored.
TEST_F(ClassifTest, FailedChargeOfOneFlowLeavesTheBatchGoing) {
  start({}, kSecondUserSql);
  {
    LockGuard g(kLockCache);
    cache().iptraffic_slinks.erase(kOtherLink);
  }
  std::vector<FlowRecord> batch;
  batch.push_back(make_flow("8.8.8.8", "10.0.1.7", 1000));
  batch.push_back(make_flow("8.8.8.8", "10.0.0.5", 1000));
  log_.mark();
  classif_->process_batch(batch);

  EXPECT_EQ(log_.contains("[BusClassif::charge_flow]"), 1);
  const AggregationTree t = classif_->aggregates_snapshot();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.begin()->first.slink_id, kLink);
  const std::vector<RawRow> rows = committed_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["slink_id"], kOtherLink);
  EXPECT_EQ(rows[1]["slink_id"], kLink);
}

// One aggregate whose charge fails does not keep the flush from the others.
TEST_F(ClassifTest, FlushGoesOnPastAFailedAggregate) {
  start({}, kSecondUserSql);
  feed({make_flow("8.8.8.8", "10.0.1.7", 1000), make_flow("8.8.8.8", "10.0.0.5", 1000),
        make_flow("8.8.8.8", "10.0.1.8", 1000)});
  ASSERT_EQ(classif_->aggregates_snapshot().size(), 3u);
  slink_info other;
  {
    LockGuard g(kLockCache);
    other = cache().slinks.at(kOtherLink);
    cache().slinks.erase(kOtherLink);
  }
  log_.mark();
  classif_->flush_aggregates();
  EXPECT_EQ(log_.count(7, "BusClassif", "aggregation timeout"), 1);
  // Each failed charge is reported (their shared transaction's too).
  EXPECT_GE(log_.contains("[TrafficCharger::charge]"), 2);
  EXPECT_EQ(iptraffic_charges(kLink), 1);
  EXPECT_TRUE(classif_->aggregates_snapshot().empty());
  EXPECT_EQ(classif_->pending_bytes(), 2000) << "the failed aggregates are still owed";

  // Once the charge can go through, the next flush makes it, and only once.
  {
    LockGuard g(kLockCache);
    cache().slinks[kOtherLink] = other;
  }
  classif_->flush_aggregates();
  EXPECT_EQ(iptraffic_charges(kOtherLink), 2);
  EXPECT_EQ(classif_->pending_bytes(), 0);
  classif_->flush_aggregates();
  EXPECT_EQ(iptraffic_charges(kOtherLink), 2);
  EXPECT_EQ(iptraffic_charges(kLink), 1);
}

// A barrier charge that fails at any statement takes nothing: the aggregate is kept, and once
// the fault is gone it is charged once, with what came after it.
TEST_F(ClassifTest, FailedBarrierChargeTakesTheMoneyOnce) {
  start();
  struct Case {
    const char* name;
    const char* table;  // renamed while the big flow is charged
    bool restore_before_small_flows;
    double fall_before_flush;  // of the cached balance after the small flows
  };
  const Case cases[] = {
      {"after the balance", "discount_transactions_all", false, 0.0},
      {"after the charge row", "special_transactions", false, 0.0},
      // The kept aggregate goes again with the first small flow's wait, the table back.
      {"before the balance", "downloaded", true, round_amount(6.0)},
  };
  // Each charge is rounded to what its row holds.
  const double total = round_amount(6.0 + 3000.0 / kUnit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    classif_->flush_aggregates();
    const double before = account(1).balance;
    const double last_row = num("SELECT COALESCE(MAX(id),0) FROM discount_transactions_all");
    db_.exec_root(std::string("RENAME TABLE ") + c.table + " TO off_table");
    feed({make_flow("8.8.8.8", "10.0.0.5", 6 * kUnit)});
    if (c.restore_before_small_flows) db_.exec_root(std::string("RENAME TABLE off_table TO ") + c.table);
    for (int i = 0; i < 3; ++i) feed({make_flow("8.8.8.8", "10.0.0.5", 1000)});
    EXPECT_NEAR(before - account(1).balance, c.fall_before_flush, 1e-9);
    EXPECT_NEAR(num("SELECT balance FROM accounts WHERE id=1"), account(1).balance, 1e-9);
    if (!c.restore_before_small_flows) db_.exec_root(std::string("RENAME TABLE off_table TO ") + c.table);

    classif_->flush_aggregates();
    EXPECT_NEAR(before - account(1).balance, total, 1e-9);
    EXPECT_NEAR(num("SELECT balance FROM accounts WHERE id=1"), account(1).balance, 1e-9);
    EXPECT_NEAR(num("SELECT SUM(discount_with_tax) FROM discount_transactions_all WHERE id>" +
                    std::to_string(static_cast<long>(last_row))),
                total, 1e-9);
    EXPECT_EQ(classif_->pending_bytes(), 0);
  }
}

// Two accounts that a dealer joins are charged in one transaction. When its last statement
// is refused, all of it rolls back, tables and cache alike: the first charge goes again alone,
// the refused one waits, and the ledger reconciles; once the table takes it, it is charged
// once.
TEST_F(ClassifTest, ATransactionOfChargesThatFailsPartWayMovesNothing) {
  start({}, kSecondUserSql);
  account(2).dealer_account_id = 1;  // one lane, one transaction; no commission
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  const auto ledger = [&] {
    std::map<int, double> cached;
    for (const auto& [id, a] : cache().accounts) cached[id] = a.balance;
    return ledger_check(db_, before, &cached);
  };
  db_.exec_root(
      "CREATE TRIGGER refuse BEFORE INSERT ON discount_transactions_iptraffic_all FOR EACH ROW IF NEW.slink_id=22 "
      "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'; END IF");
  feed({make_flow("8.8.8.8", "10.0.0.5", 6 * kUnit), make_flow("8.8.8.8", "10.0.1.7", 6 * kUnit)});
  EXPECT_EQ(log_.contains("[TrafficCharger::charge] MySQL query failed: refused by the test"), 2)
      << "the shared transaction, then the charge alone";
  EXPECT_EQ(iptraffic_charges(kLink), 1);
  EXPECT_EQ(iptraffic_charges(kOtherLink), 0);
  EXPECT_NEAR(account(1).balance, 94, 1e-9);
  EXPECT_NEAR(account(2).balance, 100, 1e-9);
  EXPECT_EQ(classif_->pending_bytes(), 6 * kUnit);
  EXPECT_EQ(ledger(), std::vector<std::string>{});

  db_.exec_root("DROP TRIGGER refuse");
  classif_->flush_aggregates();
  EXPECT_EQ(iptraffic_charges(kLink), 1);
  EXPECT_EQ(iptraffic_charges(kOtherLink), 1);
  EXPECT_NEAR(account(2).balance, 94, 1e-9);
  EXPECT_EQ(classif_->pending_bytes(), 0);
  EXPECT_EQ(ledger(), std::vector<std::string>{});
}

// Traffic aggregated but not charged yet is charged before a link deletion or a re-fill
// drops the link or reloads its counters; a charge that fails stops the deletion.
TEST_F(ClassifTest, DeletionAndRefillChargeWhatIsPendingFirst) {
  start();
  const auto qnt = [&] {
    return num("SELECT qnt FROM downloaded WHERE downloaded_id=(SELECT downloaded_id FROM iptraffic_service_links "
               "WHERE id=21) AND tclass_id=1 LIMIT 1");
  };
  feed({make_flow("8.8.8.8", "10.0.0.5", 3 * kUnit)});
  ASSERT_EQ(classif_->pending_bytes(), 3 * kUnit);
  dba_->reverify();
  EXPECT_EQ(iptraffic_charges(kLink), 1);
  EXPECT_EQ(classif_->pending_bytes(), 0);
  EXPECT_EQ(qnt(), 3 * kUnit);
  {
    LockGuard g(kLockCache);
    EXPECT_EQ(cache().iptraffic_slinks.at(kLink).qnt.at(kClass), 3 * kUnit) << "the refill kept the counter";
  }

  feed({make_flow("8.8.8.8", "10.0.0.5", 3 * kUnit)});
  db_.exec_root("RENAME TABLE discount_transactions_all TO off_table");
  {
    LockGuard g(kLockCache);
    EXPECT_THROW(dba_->__delete_slink_internal(kLink), OBX::DBAError);
    EXPECT_EQ(cache().iptraffic_slinks.count(kLink), 1u) << "the link went with its charge";
  }
  db_.exec_root("RENAME TABLE off_table TO discount_transactions_all");
  EXPECT_EQ(classif_->pending_bytes(), 3 * kUnit);
  {
    LockGuard g(kLockCache);
    dba_->__delete_slink_internal(kLink);
  }
  EXPECT_EQ(iptraffic_charges(kLink), 2);
  EXPECT_EQ(num("SELECT SUM(bytes) FROM discount_transactions_iptraffic_all"), 6 * kUnit);
  EXPECT_EQ(qnt(), 6 * kUnit);
  EXPECT_EQ(classif_->pending_bytes(), 0);
}

TEST_F(ClassifTest, FlowThreadWithoutQueueEndsWithError2) {
  start();
  log_.mark();
  EXPECT_EQ(classif_->start(), 0);
  EXPECT_TRUE(wait_until([&] { return classif_->flow_thread_error() == 2; }));
  classif_->stop();
  EXPECT_EQ(log_.count(6, "BusClassif", "NF5 processor thread started"), 0);
  EXPECT_EQ(log_.count(6, "BusClassif", "Periodic cleanup thread started."), 1);
}

TEST_F(ClassifTest, CleanupThreadChargesEveryInterval) {
  start({{"traffic_agregation_interval", "1"}});
  FlowQueue queue;
  classif_->set_flow_queue(&queue);
  log_.mark();
  ASSERT_EQ(classif_->start(), 0);
  queue.push(make_flow("8.8.8.8", "10.0.0.5", 1000));
  EXPECT_TRUE(wait_until([&] { return iptraffic_charges() == 1; }));
  queue.push(make_flow("8.8.8.8", "10.0.0.5", 2000));
  EXPECT_TRUE(wait_until([&] { return iptraffic_charges() == 2; }));
  classif_->stop();
  EXPECT_EQ(log_.count(6, "BusClassif", "NF5 processor thread started"), 1);
  EXPECT_GE(log_.count(7, "BusClassif", "aggregation timeout"), 2);
  EXPECT_EQ(num("SELECT SUM(bytes) FROM discount_transactions_iptraffic_all"), 3000);
}

TEST_F(ClassifTest, StopChargesTheLastBatchesOnce) {
  start();  // the default interval of 900 s never comes
  FlowQueue queue;
  classif_->set_flow_queue(&queue);
  ASSERT_EQ(classif_->start(), 0);
  for (int i = 0; i < 5; ++i) queue.push(make_flow("8.8.8.8", "10.0.0.5", 1000));
  ASSERT_TRUE(wait_until([&] { return queue.stats().taken == 5; }));
  // Queued while the flow thread pauses: the stop wakes it for a last batch, which only the
  // flush after the join charges.
  for (int i = 0; i < 5; ++i) queue.push(make_flow("8.8.8.8", "10.0.0.5", 2000));
  classif_->stop();
  EXPECT_TRUE(BusClassif::stopped());
  EXPECT_EQ(queue.stats().taken, 10);
  const int charges = iptraffic_charges();
  EXPECT_GE(charges, 1);
  EXPECT_EQ(num("SELECT SUM(bytes) FROM discount_transactions_iptraffic_all"), 15000);
  EXPECT_TRUE(classif_->aggregates_snapshot().empty());
  // Stopped: a second stop and a flush charge nothing.
  classif_->stop();
  classif_->flush_aggregates();
  EXPECT_EQ(iptraffic_charges(), charges);
}

// Datagrams from the sender script through the collector to the charges and the raw store.
class ClassifUdpTest : public ClassifTest {
 protected:
  void start_collector() {
    port_ = free_udp_port();
    ASSERT_GT(port_, 0);
    ASSERT_EQ(nf_.set_address("127.0.0.1", port_), 0);
    ASSERT_EQ(nf_.set_exporters({"127.0.0.1"}), 0);
    classif_->set_flow_queue(nf_.queue());
    ASSERT_EQ(nf_.start(), 0);
    ASSERT_EQ(classif_->start(), 0);
  }
  // The core's shutdown order; the registry's close of the raw store commits what the last
  // batches stored after the commit.
  void shut_down(int64_t records) {
    EXPECT_TRUE(wait_until([&] { return nf_.queue()->stats().taken == records; }))
        << nf_.queue()->stats().pushed << " queued";
    classif_->giga_commit();
    classif_->stop();
    nf_.stop();
    classif_->giga()->close();
  }
  void TearDown() override {
    nf_.stop();
    ClassifTest::TearDown();
  }

  NFBuffer nf_;
  int port_ = 0;
};

TEST_F(ClassifUdpTest, OneDatagramIsChargedAndStoredScaled) {
  start({{"traffic_mult_coef", "1.5"}});
  start_collector();
  ASSERT_EQ(run_sender({"--port", std::to_string(port_), "--src", "8.8.8.8", "--dst", "10.0.0.5", "--bytes",
                        "1048576"}),
            0);
  shut_down(1);

  const std::vector<RawRow> rows = raw_rows(raw_path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["doctets"], 1572864);
  EXPECT_EQ(rows[0]["srcaddr"], ip("8.8.8.8"));
  EXPECT_EQ(rows[0]["dstaddr"], ip("10.0.0.5"));
  EXPECT_EQ(rows[0]["slink_id"], kLink);
  EXPECT_EQ(rows[0]["account_id"], 1);
  EXPECT_EQ(rows[0]["tclass_id"], kClass);
  EXPECT_EQ(num("SELECT qnt FROM downloaded WHERE downloaded_id=21 AND tclass_id=1"), 1572864);
  EXPECT_EQ(num("SELECT bytes FROM discount_transactions_iptraffic_all"), 1572864);
  EXPECT_EQ(num("SELECT SUM(bytes) FROM dtagg_iptraffic"), 1572864);
  EXPECT_NEAR(num("SELECT balance FROM accounts WHERE id=1"), 98.5, 1e-9);
  EXPECT_NEAR(account(1).balance, 98.5, 1e-9);
}

TEST_F(ClassifUdpTest, PacedBurstIsStoredWhole) {
  start({{"traffic_mult_coef", "1.5"}});
  start_collector();
  ASSERT_EQ(run_sender({"--port", std::to_string(port_), "--bytes", "1000", "--records", "30", "--datagrams", "200",
                        "--pace-ms", "1"}),
            0);
  shut_down(6000);

  const std::vector<RawRow> rows = raw_rows(raw_path());
  ASSERT_EQ(rows.size(), 6000u);
  int64_t sum = 0;
  for (const RawRow& r : rows) sum += r["doctets"];
  EXPECT_EQ(sum, 6000 * 1500);
  EXPECT_EQ(num("SELECT SUM(bytes) FROM discount_transactions_iptraffic_all"), 6000 * 1500);
  EXPECT_EQ(num("SELECT qnt FROM downloaded WHERE downloaded_id=21 AND tclass_id=1"), 6000 * 1500);
}

}  // namespace
