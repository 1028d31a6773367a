// The charger of the flow classification against the private database, with real charges (a
// trigger notes the connection of each, another refuses a link's): what waits merges by key
// and price, drain() charges each once, a failed charge waits again without costing the others
// theirs, the lanes of a batch run at once on connections of their own, and a dealer chain
// stays on one lane.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/classif/TrafficCharger.h"
#include "core/engine/tests/SoakFixture.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"
#include "tests/support/LedgerCheck.h"

namespace {

using namespace data_test;

constexpr int kSubscribers = 40;

// A charge that committed: its IP-traffic row and the connection that wrote it.
struct Made {
  int slink_id;
  double price, cost;
  int64_t bytes;
  std::string connection;
};

class TrafficChargerTest : public DataTest {
 protected:
  void SetUp() override {
    subs_ = make_soak_subscribers(kSubscribers);
    db_.exec_root(soak_fixture_sql(subs_));
    db_.exec_root("CREATE TABLE charge_connection (id BIGINT NOT NULL PRIMARY KEY, connection BIGINT NOT NULL)");
    db_.exec_root(
        "CREATE TRIGGER note_connection AFTER INSERT ON discount_transactions_iptraffic_all FOR EACH ROW "
        "INSERT INTO charge_connection VALUES (NEW.id, CONNECTION_ID())");
    install_data_seams();
    start_data("dbcount = 6\nlog_file_verificator = " + dir_.path + "/repair.sql\n");
  }

  TrafficCharger::Hooks hooks() {
    return {[this]() -> DBAccess* { return dba_; }, nullptr};
  }
  // The link's charges fail at their COMMIT until stop_failing(): the row of one of the
  // INSERTs that go there grouped (column names the link in it) is refused.
  void fail(int link, const char* table = "discount_transactions_iptraffic_all", const char* column = "slink_id") {
    db_.exec_root(format_string("CREATE TRIGGER refuse BEFORE INSERT ON %s FOR EACH ROW IF NEW.%s=%i "
                                "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'; END IF",
                                table, column, link));
  }
  void stop_failing() { db_.exec_root("DROP TRIGGER refuse"); }
  void add(TrafficCharger& c, int sub, double price, double cost, int64_t bytes, int ipid = 1) {
    LockGuard g(kLockCache);
    c.add({subs_[sub].link_id, ipid, 1, 1}, {price, cost, bytes}, subs_[sub].account_id);
  }
  double queued_cost(const TrafficCharger& c, int sub) {
    LockGuard g(kLockCache);
    return c.queued_cost(subs_[sub].account_id);
  }
  void set_dealer(int sub, int dealer_sub) {
    LockGuard g(kLockCache);
    dba_->cache()->accounts.at(subs_[sub].account_id).dealer_account_id =
        dealer_sub < 0 ? 0 : subs_[dealer_sub].account_id;
  }
  std::vector<Made> made() {
    std::vector<Made> out;
    for (const std::vector<std::string>& row : db_.query_root(
             "SELECT t.slink_id, t.base_cost, t.discount, t.bytes, c.connection FROM discount_transactions_iptraffic_all "
             "t JOIN charge_connection c ON c.id=t.id ORDER BY t.id"))
      out.push_back({std::stoi(row[0]), std::stod(row[1]), std::stod(row[2]), std::stoll(row[3]), row[4]});
    return out;
  }
  void clear_made() { db_.exec_root("DELETE FROM discount_transactions_iptraffic_all"); }

  std::vector<SoakSubscriber> subs_;
};

// Waiting aggregates of one key merge while their price is the same; each one that waited is
// charged once, and what its account waits for goes back to 0.
TEST_F(TrafficChargerTest, WaitingAggregatesMergeByKeyAndPrice) {
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "charger thread" : "drain on the caller's thread");
    clear_made();
    TrafficCharger c(hooks());
    if (thread) {
      ASSERT_EQ(c.start(), 0);
    }
    {
      // Held over the adds: a running thread takes nothing before all four are there.
      LockGuard g(kLockCache);
      for (const auto& [sub, price, cost, bytes] : std::vector<std::tuple<int, double, double, int64_t>>{
               {0, 1.0, 0.5, 10}, {0, 1.0, 0.25, 5}, {0, 2.0, 1.0, 7}, {1, 1.0, 0.125, 3}})
        c.add({subs_[sub].link_id, 1, 1, 1}, {price, cost, bytes}, subs_[sub].account_id);
      c.add({subs_[2].link_id, 1, 1, 1}, {1.0, 0, 0}, subs_[2].account_id);  // nothing to charge
      EXPECT_EQ(c.queued(), 3u);
      EXPECT_EQ(c.queued_cost(subs_[0].account_id), 1.75);
    }
    c.drain();
    std::map<std::pair<int, double>, std::pair<double, int64_t>> charged;
    for (const Made& m : made()) {
      auto& [cost, bytes] = charged[{m.slink_id, m.price}];
      EXPECT_EQ(bytes, 0) << "charged twice";
      cost = m.cost;
      bytes = m.bytes;
    }
    const std::map<std::pair<int, double>, std::pair<double, int64_t>> expected = {
        {{subs_[0].link_id, 1.0}, {0.75, 15}}, {{subs_[0].link_id, 2.0}, {1.0, 7}}, {{subs_[1].link_id, 1.0}, {0.125, 3}}};
    EXPECT_EQ(charged, expected);
    EXPECT_EQ(c.queued(), 0u);
    EXPECT_EQ(queued_cost(c, 0), 0);
  }
}

// A charge that fails costs the others of its transaction nothing: they go again one by one,
// up to the one that fails alone too; those after it wait untried, ahead of it, so a charge
// that always fails never keeps the others from theirs. drain() returns after one try of
// each; once the charge can go through, the next drain makes it.
struct RefusedRow {
  const char* name;
  const char* table;
  const char* column;  // names the link in the row
};
class TrafficChargerFaultTest : public TrafficChargerTest, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(TrafficChargerFaultTest, AFailedChargeWaitsAgainAlone) {
  // The links' counters rows, one each once charged (none left by a rolled-back charge).
  const auto counters = [&] {
    std::string ids;
    for (int sub = 0; sub < 6; ++sub) ids += (sub ? "," : "") + std::to_string(subs_[sub].link_id);
    return db_.query_root("SELECT downloaded_id,COUNT(*) FROM downloaded WHERE downloaded_id IN (" + ids +
                          ") GROUP BY downloaded_id ORDER BY downloaded_id");
  };
  const auto counters_of = [&](std::initializer_list<int> subs) {
    std::vector<std::vector<std::string>> rows;
    for (int sub : subs) rows.push_back({std::to_string(subs_[sub].link_id), "1"});
    return rows;
  };
  for (int sub = 0; sub < 6; ++sub) set_dealer(sub, 6);  // one lane, one transaction; no commission
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  const auto ledger = [&] {
    std::map<int, double> cached;
    LockGuard g(kLockCache);
    for (const auto& [id, a] : dba_->cache()->accounts) cached[id] = a.balance;
    return ledger_check(db_, before, &cached);
  };
  TrafficCharger c(hooks());
  ASSERT_EQ(c.start(), 0);
  fail(subs_[3].link_id, GetParam().table, GetParam().column);
  {
    // Held over the adds: the running thread takes all six in one transaction or none.
    LockGuard g(kLockCache);
    for (int sub = 0; sub < 6; ++sub) c.add({subs_[sub].link_id, 1, 1, 1}, {1.0, 0.5, 100}, subs_[sub].account_id);
  }
  const auto charged = [&] {
    std::set<int> links;
    for (const Made& m : made()) links.insert(m.slink_id);
    return links;
  };
  c.drain();
  EXPECT_EQ(charged(), (std::set<int>{subs_[0].link_id, subs_[1].link_id, subs_[2].link_id}));
  EXPECT_EQ(c.queued(), 3u);
  EXPECT_EQ(c.failures(), 1);
  EXPECT_EQ(queued_cost(c, 3), 0.5) << "still money the account owes";
  EXPECT_EQ(ledger(), std::vector<std::string>{});
  EXPECT_EQ(counters(), counters_of({0, 1, 2}));

  c.drain();
  EXPECT_EQ(charged().size(), 5u) << "the untried ones went first";
  EXPECT_EQ(charged().count(subs_[3].link_id), 0u);
  EXPECT_EQ(c.queued(), 1u);
  EXPECT_EQ(c.failures(), 2);
  EXPECT_EQ(c.queued_bytes(), 100);
  EXPECT_EQ(counters(), counters_of({0, 1, 2, 4, 5}));

  stop_failing();
  c.drain();
  EXPECT_EQ(made().size(), 6u) << "each once";
  EXPECT_EQ(c.queued(), 0u);
  EXPECT_EQ(ledger(), std::vector<std::string>{});
  EXPECT_EQ(counters(), counters_of({0, 1, 2, 3, 4, 5}));

  // Again in one transaction: its one read finds the six rows, which are updated, not added.
  {
    LockGuard g(kLockCache);
    for (int sub = 0; sub < 6; ++sub) c.add({subs_[sub].link_id, 1, 1, 1}, {1.0, 0.5, 100}, subs_[sub].account_id);
  }
  c.drain();
  EXPECT_EQ(made().size(), 12u);
  EXPECT_EQ(counters(), counters_of({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ledger(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Refused, TrafficChargerFaultTest,
                         ::testing::Values(RefusedRow{"charge_row", "discount_transactions_iptraffic_all", "slink_id"},
                                           RefusedRow{"counters_row", "downloaded", "downloaded_id"}),
                         [](const ::testing::TestParamInfo<RefusedRow>& i) { return std::string(i.param.name); });

// Taken out, what waited is the caller's to charge; put back, it waits again.
TEST_F(TrafficChargerTest, TakeAndPutBack) {
  TrafficCharger c(hooks());
  add(c, 0, 1.0, 0.5, 100);
  add(c, 0, 1.0, 0.25, 10, 2);
  add(c, 1, 1.0, 0.5, 100);
  TrafficCharger::Pending taken;
  {
    LockGuard g(kLockCache);
    taken = c.take(subs_[0].link_id);
    EXPECT_EQ(c.queued_cost(subs_[0].account_id), 0);
  }
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(c.queued(), 1u);
  {
    LockGuard g(kLockCache);
    c.put_back(taken);
    EXPECT_EQ(c.queued_cost(subs_[0].account_id), 0.75);
  }
  c.drain();
  EXPECT_EQ(made().size(), 3u);
}

// The accounts that a dealer's payout reaches share a lane: the end of the chain, or the
// least id of a cycle; a chain too deep for any payout goes to lane 0.
TEST_F(TrafficChargerTest, ADealerChainStaysOnOneLane) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> dealers;  // subscriber, its dealer's subscriber
    int sub;
    int lane_sub;  // -1: lane 0
  };
  std::vector<std::pair<int, int>> deep;
  for (int i = 10; i < 30; ++i) deep.emplace_back(i, i + 1);
  const Case cases[] = {
      {"no dealer", {}, 0, 0},
      {"a dealer", {{0, 1}}, 0, 1},
      {"the dealer itself", {{0, 1}}, 1, 1},
      {"a chain", {{0, 1}, {1, 2}}, 0, 2},
      {"a cycle, from outside", {{0, 1}, {1, 2}, {2, 1}}, 0, 1},
      {"a cycle, from inside", {{0, 1}, {1, 2}, {2, 1}}, 2, 1},
      {"deeper than a payout goes", deep, 10, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int sub = 0; sub < kSubscribers; ++sub) set_dealer(sub, -1);
    for (const auto& [sub, dealer] : c.dealers) set_dealer(sub, dealer);
    LockGuard g(kLockCache);
    EXPECT_EQ(TrafficCharger::lane_key(dba_, subs_[c.sub].account_id),
              c.lane_sub < 0 ? 0 : subs_[c.lane_sub].account_id);
  }
}

// A batch runs its lanes at once, each on a pooled connection of its own; the charges of one
// dealer chain all run on one of them.
TEST_F(TrafficChargerTest, LanesRunOnConnectionsOfTheirOwn) {
  set_dealer(1, 0);
  set_dealer(2, 0);
  TrafficCharger c(hooks());
  for (int sub = 0; sub < 20; ++sub) add(c, sub, 1.0, 0.5, 100);
  c.drain();
  ASSERT_EQ(made().size(), 20u);
  std::set<std::string> connections;
  std::map<int, std::string> connection_of;
  for (const Made& m : made()) {
    connections.insert(m.connection);
    connection_of[m.slink_id] = m.connection;
  }
  EXPECT_GT(connections.size(), 1u);
  EXPECT_EQ(connection_of[subs_[1].link_id], connection_of[subs_[0].link_id]);
  EXPECT_EQ(connection_of[subs_[2].link_id], connection_of[subs_[0].link_id]);
  EXPECT_EQ(registry()->dbactx()->free_count(), 5u) << "every connection given back";
}

}  // namespace
