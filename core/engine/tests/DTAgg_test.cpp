// The aggregation tables against the private database: the sums of each kind with their rows
// read back, the customer aggregates and their expiry, the resets, the load's repairs, the
// re-fill that fails, the errors and the mutex they leave free.
#include "core/engine/dtagg/DTAgg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/rpc/RPCFMan.h"
#include "foundation/DBAError.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"

struct DTAggTestAccess {
  static std::map<int, std::vector<int>>& lists(DTAgg* a) { return a->account2cust_; }
};

namespace {

using namespace data_test;

constexpr int kNow = 1700000000;
constexpr int kDay = 86400;
std::atomic<int> g_now{kNow};

class TestClock : public Clock {
 public:
  int now() override { return g_now.load(); }
};

// Another thread's view of the DTAgg mutex: free when it can take it at once.
bool mutex_free() {
  bool free = false;
  std::thread t([&] {
    if (DTAgg::mutex().try_lock()) {
      free = true;
      DTAgg::mutex().unlock();
    }
  });
  t.join();
  return free;
}

class Listener : public RehashListener {
 public:
  ~Listener() override { unregister(); }
  int on_rehash(int target, int action, void* ptr) override {
    seen.push_back({target, action, *static_cast<int*>(ptr)});
    return 0;
  }
  std::vector<std::vector<int>> seen;
};

class DTAggTest : public DataTest {
 protected:
  void SetUp() override {
    DataSeams::install(&aggregation_);
    g_now = kNow;
    DataSeams::install(&clock_);
  }
  void TearDown() override {
    DTAgg::destroy_instance();
    DataTest::TearDown();
  }

  void sql(const std::string& s) { db_.exec_root(s); }
  Rows rows(const std::string& q) { return db_.query_root(q); }

  // Accounts 1 and 2, user 1. Services (id = type): 2 periodic, 3 IP traffic, 4 hotspot,
  // 6 telephony; a link of each with the same id. Traffic classes 5 and 7.
  void base() {
    sql("INSERT INTO accounts(id) VALUES (1),(2);"
        "INSERT INTO users(id,login) VALUES (1,'u1');"
        "INSERT INTO services_data(id,service_type) VALUES (2,2),(3,3),(4,4),(6,6);"
        "INSERT INTO periodic_services_data(id) VALUES (2),(3),(4),(6);"
        "INSERT INTO iptraffic_services_data(id,tst_id) VALUES (3,1);"
        "INSERT INTO hotspot_services_data(id) VALUES (4);"
        "INSERT INTO tel_services_data(id) VALUES (6);"
        "INSERT INTO t_class(id) VALUES (5),(7);"
        "INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (2,1,1,2),(3,1,1,3),(4,1,1,4),(6,1,1,6);"
        "INSERT INTO periodic_service_links(id) VALUES (2),(3),(4),(6);"
        "INSERT INTO iptraffic_service_links(id) VALUES (3);"
        "INSERT INTO hotspot_service_links(id,login) VALUES (4,'hs');"
        "INSERT INTO tel_service_links(id) VALUES (6)");
  }
  DTAgg* start() {
    start_data("");
    DTAgg* a = DTAgg::instance();
    if (!a) throw std::runtime_error("no DTAgg after the fill");
    log_.mark();
    return a;
  }
  // The statements the core ran since the last mark, in order.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const LogLine& l : log_.lines())
      if (l.level == 7 && l.text.rfind("SQL query: ", 0) == 0) out.push_back(l.text.substr(11));
    return out;
  }

  DTAggSeam aggregation_;
  TestClock clock_;
};

// Once sums per account, periodic per link; both feed the account's customer aggregate, the
// periodic one only for a real account.
TEST_F(DTAggTest, OnceAndPeriodicSumsWithTheirRows) {
  base();
  DTAgg* a = start();
  const int agg = a->create_cust_agg(1, 0);
  a->post_once(1, {12, 10});
  a->post_once(1, {12, 10});
  a->post_periodic(2, {3.5, 3}, -1);
  a->post_periodic(2, {1.5, 1}, 1);

  EXPECT_EQ(rows("SELECT account_id,discounted,discounted_without_tax,is_closed FROM dtagg_once"),
            (Rows{{"1", "24", "20", "0"}}));
  EXPECT_EQ(rows("SELECT slink_id,discounted,discounted_without_tax FROM dtagg_periodic"), (Rows{{"2", "5", "4"}}));
  // 12+12+1.5 and 10+10+1; the periodic charge with account -1 left it alone.
  EXPECT_EQ(rows("SELECT discounted,discounted_without_tax FROM dtagg_cust WHERE id=" + std::to_string(agg)),
            (Rows{{"25.5", "21"}}));
  EXPECT_DOUBLE_EQ(a->get_cust_agg(agg), 25.5);
  ASSERT_EQ(a->once_sums().count(1), 1u);
  EXPECT_DOUBLE_EQ(a->once_sums().at(1).discounted, 24);
  EXPECT_DOUBLE_EQ(a->periodic_sums().at(2).discounted_without_tax, 4);

  const std::string once_id = rows("SELECT id FROM dtagg_once")[0][0];
  const std::string per_id = rows("SELECT id FROM dtagg_periodic")[0][0];
  const std::string c = std::to_string(agg);
  EXPECT_EQ(
      statements(),
      (std::vector<std::string>{
          "INSERT INTO dtagg_cust(account_id,exp_date) VALUES('1','" + std::to_string(kNow + 15552000) + "')",
          "INSERT INTO dtagg_once(account_id, discounted,discounted_without_tax) VALUES('1','12.000000','10.000000')",
          "UPDATE dtagg_cust SET discounted='12.000000',discounted_without_tax='10.000000' WHERE id='" + c +
              "' AND is_deleted=0",
          "UPDATE dtagg_once SET discounted='24.000000',discounted_without_tax='20.000000' WHERE id='" + once_id + "'",
          "UPDATE dtagg_cust SET discounted='24.000000',discounted_without_tax='20.000000' WHERE id='" + c +
              "' AND is_deleted=0",
          "INSERT INTO dtagg_periodic(slink_id, discounted,discounted_without_tax) VALUES('2','3.500000','3.000000')",
          "UPDATE dtagg_periodic SET discounted='5.000000',discounted_without_tax='4.000000' WHERE id='" + per_id + "'",
          "UPDATE dtagg_cust SET discounted='25.500000',discounted_without_tax='21.000000' WHERE id='" + c +
              "' AND is_deleted=0"}));
}

// A per-link set keeps one row per key; a key that differs in any part gets its own row.
// The 64-bit counters go out as '%lf' text, which the BIGINT columns take in strict mode.
TEST_F(DTAggTest, PerLinkSetsKeepOneRowPerKey) {
  base();
  DTAgg* a = start();
  const int64_t big = 6000000000LL;  // beyond 32 bits
  a->post_iptraffic(3, {0.5, 5, 1}, {1, 1, 1500}, -1);
  a->post_iptraffic(3, {0.5, 5, 1}, {2, 1.5, big}, -1);  // same key
  a->post_iptraffic(3, {0.5, 5, 2}, {1, 1, 10}, -1);     // other ipid
  a->post_iptraffic(3, {0.5, 7, 1}, {1, 1, 20}, -1);     // other class
  a->post_iptraffic(3, {0.75, 5, 1}, {1, 1, 30}, -1);    // other base cost
  EXPECT_EQ(
      rows("SELECT base_cost,tclass,ipid,discounted,discounted_without_tax,bytes FROM dtagg_iptraffic ORDER BY id"),
      (Rows{{"0.5", "5", "1", "3", "2.5", std::to_string(1500 + big)},
            {"0.5", "5", "2", "1", "1", "10"},
            {"0.5", "7", "1", "1", "1", "20"},
            {"0.75", "5", "1", "1", "1", "30"}}));
  EXPECT_EQ(statements()[0],
            "INSERT INTO dtagg_iptraffic(slink_id, discounted,discounted_without_tax, base_cost, bytes, tclass, ipid) "
            "VALUES('3','1.000000','1.000000','0.500000','1500.000000', '5', '1')");
  EXPECT_EQ(a->iptraffic_sums().at(3).size(), 4u);
  EXPECT_EQ(a->iptraffic_sums().at(3).at({0.5, 5, 1}).bytes, 1500 + big);

  log_.mark();
  {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    a->add_hotspot(4, 0.25, {2, 1, 60}, -1);
    a->add_hotspot(4, 0.25, {2, 1, 30}, -1);
    a->add_hotspot(4, 0.5, {1, 1, 5}, -1);
    a->add_telephony(6, {0.1, 3}, {1, 0.5, 120}, -1);
    a->add_telephony(6, {0.1, 3}, {1, 0.5, big}, -1);
    a->add_telephony(6, {0.1, 4}, {1, 0.5, 7}, -1);
  }
  EXPECT_EQ(rows("SELECT base_cost,discounted,discounted_without_tax,session_time FROM dtagg_hotspot ORDER BY id"),
            (Rows{{"0.25", "4", "2", "90"}, {"0.5", "1", "1", "5"}}));
  EXPECT_EQ(
      rows("SELECT base_cost,zone_id,discounted,discounted_without_tax,duration FROM dtagg_telephony ORDER BY id"),
      (Rows{{"0.1", "3", "2", "1", std::to_string(120 + big)}, {"0.1", "4", "1", "0.5", "7"}}));
  const std::vector<std::string> s = statements();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0],
            "INSERT INTO dtagg_hotspot(slink_id, discounted,discounted_without_tax, base_cost, session_time) "
            "VALUES('4','2.000000','1.000000','0.250000','60')");
  EXPECT_EQ(s[1].rfind("UPDATE dtagg_hotspot SET discounted='4.000000',discounted_without_tax='2.000000', "
                       "session_time='90' WHERE id='",
                       0),
            0u);
  EXPECT_EQ(s[3],
            "INSERT INTO dtagg_telephony(slink_id, discounted,discounted_without_tax, base_cost, duration, zone_id) "
            "VALUES('6','1.000000','0.500000','0.100000','120.000000','3')");
  EXPECT_EQ(s[4].rfind("UPDATE dtagg_telephony SET discounted='2.000000',discounted_without_tax='1.000000', "
                       "duration='6000000120.000000' WHERE id='",
                       0),
            0u);
}

// Creation, extension, reading and deletion of customer aggregates, in the rows and in memory.
TEST_F(DTAggTest, CustomerAggregateLifeCycle) {
  base();
  DTAgg* a = start();
  const int first = a->create_cust_agg(1, 0);
  const int second = a->create_cust_agg(1, kNow + 10);
  EXPECT_EQ(rows("SELECT account_id,exp_date,discounted,is_deleted FROM dtagg_cust ORDER BY id"),
            (Rows{{"1", std::to_string(kNow + 15552000), "0", "0"}, {"1", std::to_string(kNow + 10), "0", "0"}}));
  EXPECT_EQ(a->cust_aggs().at(first).exp_date, kNow + 15552000);
  EXPECT_EQ(a->account_cust_aggs().at(1), (std::vector<int>{first, second}));

  a->set_cust_agg_exp_date(second, kNow + 99);
  EXPECT_EQ(rows("SELECT exp_date FROM dtagg_cust WHERE id=" + std::to_string(second)),
            (Rows{{std::to_string(kNow + 99)}}));
  EXPECT_EQ(a->cust_aggs().at(second).exp_date, kNow + 99);

  a->post_once(1, {12, 10});
  EXPECT_DOUBLE_EQ(a->get_cust_agg(first), 12);
  EXPECT_DOUBLE_EQ(a->get_cust_agg(second), 12);
  EXPECT_DOUBLE_EQ(a->delete_cust_agg(first), 12);
  EXPECT_EQ(statements().back(), "DELETE FROM dtagg_cust WHERE id='" + std::to_string(first) + "'");
  EXPECT_EQ(rows("SELECT id FROM dtagg_cust"), (Rows{{std::to_string(second)}}));
  EXPECT_EQ(a->account_cust_aggs().at(1), (std::vector<int>{second}));
  EXPECT_EQ(a->cust_aggs().count(first), 0u);

  // Through the seam the payments use.
  AggregationSeam& h = DataSeams::aggregation();
  EXPECT_TRUE(h.cust_agg_exists(second));
  EXPECT_FALSE(h.cust_agg_exists(first));
  const int third = h.create_cust_agg(*dba_, 2, kNow + 5);
  h.set_cust_agg_exp_date(*dba_, third, kNow + 6);
  a->post_once(2, {4, 3});
  EXPECT_DOUBLE_EQ(h.delete_cust_agg(*dba_, third), 4);
  EXPECT_TRUE(mutex_free());
}

// A charge deletes the first aggregate expired for more than four days and stops there: the
// aggregates after it get nothing from that charge. Within the grace it still counts.
TEST_F(DTAggTest, ChargeStopsAtTheFirstExpiredAggregate) {
  base();
  DTAgg* a = start();
  const int fresh = a->create_cust_agg(1, kNow - 3 * kDay);  // within four days
  const int stale = a->create_cust_agg(1, kNow - 5 * kDay);
  const int later = a->create_cust_agg(1, 0);
  a->post_once(1, {12, 10});

  EXPECT_DOUBLE_EQ(a->get_cust_agg(fresh), 12);
  EXPECT_EQ(a->cust_aggs().count(stale), 0u);
  EXPECT_DOUBLE_EQ(a->get_cust_agg(later), 0);
  EXPECT_EQ(rows("SELECT id,discounted FROM dtagg_cust ORDER BY id"),
            (Rows{{std::to_string(fresh), "12"}, {std::to_string(later), "0"}}));
  EXPECT_EQ(statements().back(), "DELETE FROM dtagg_cust WHERE id='" + std::to_string(stale) + "'");

  // The next charge reaches the later one.
  a->post_once(1, {1, 1});
  EXPECT_DOUBLE_EQ(a->get_cust_agg(later), 1);
  EXPECT_DOUBLE_EQ(a->get_cust_agg(fresh), 13);
}

// Each error carries its text and leaves the mutex free.
TEST_F(DTAggTest, ErrorsLeaveTheMutexFree) {
  base();
  DTAgg* a = start();
  const int orphan = a->create_cust_agg(1, 0);
  const int stranger = a->create_cust_agg(2, 0);
  const int kept = a->create_cust_agg(2, 0);
  DTAggTestAccess::lists(a).erase(1);                     // orphan's account has no list
  DTAggTestAccess::lists(a)[2] = std::vector<int>{kept};  // stranger is not in its list

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"delete unknown", [&] { a->delete_cust_agg(99); }, "no such cust agg 99"},
      {"get unknown", [&] { a->get_cust_agg(99); }, "no such cust agg 99"},
      {"set unknown", [&] { a->set_cust_agg_exp_date(99, 1); }, "DTAgg::set_cust_agg_exp_date: no such cust agg id 99"},
      {"delete without list", [&] { a->delete_cust_agg(orphan); }, "no such account2custagg_id"},
      {"get without list", [&] { a->get_cust_agg(orphan); }, "no such account2custagg_id"},
      {"delete not listed", [&] { a->delete_cust_agg(stranger); }, "no such account2custagg_id2"},
      {"get not listed", [&] { a->get_cust_agg(stranger); }, "no such account2custagg_id2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const OBX::DBAExistingError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_TRUE(mutex_free());
  }
  // Nothing was deleted by the failed calls.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM dtagg_cust WHERE is_deleted=0"), (Rows{{"3"}}));

  // A failing statement propagates and frees the mutex as well.
  sql("RENAME TABLE dtagg_once TO dtagg_once_away");
  EXPECT_THROW(a->post_once(1, {1, 1}), OBX::DBASQLError);
  EXPECT_TRUE(mutex_free());
  sql("RENAME TABLE dtagg_once_away TO dtagg_once");
}

// The resets post the negated sums with account -1: rows and entries hold 0, customer
// aggregates are left alone; the telephony reset tells the listeners.
TEST_F(DTAggTest, ResetsZeroTheSumsThroughTheAddPath) {
  base();
  DTAgg* a = start();
  Listener listener;
  registry()->rehash()->add_listener(&listener);
  const int agg = a->create_cust_agg(1, 0);
  a->post_once(1, {12, 10});
  a->post_periodic(2, {6, 5}, 1);
  a->post_iptraffic(3, {0.5, 5, 1}, {2, 1, 100}, 1);
  a->post_iptraffic(3, {0.5, 5, 2}, {3, 2, 200}, 1);
  {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    a->add_hotspot(4, 0.25, {1, 1, 60}, 1);
    a->add_telephony(6, {0.1, 3}, {1, 1, 120}, 1);
  }
  const double agg_before = a->get_cust_agg(agg);

  dtagg_sum none{7, 7, 7};
  log_.mark();
  a->reset_once(2, &none);  // no once sum for account 2
  EXPECT_EQ(none.id, 0);
  EXPECT_EQ(none.discounted, 0);
  EXPECT_EQ(none.discounted_without_tax, 0);
  EXPECT_TRUE(statements().empty());

  dtagg_sum once, periodic;
  a->reset_once(1, &once);
  a->reset_periodic(2, &periodic);
  EXPECT_EQ(once.id, a->once_sums().at(1).id);
  EXPECT_DOUBLE_EQ(once.discounted, 12);
  EXPECT_DOUBLE_EQ(once.discounted_without_tax, 10);
  EXPECT_DOUBLE_EQ(periodic.discounted, 6);
  EXPECT_DOUBLE_EQ(periodic.discounted_without_tax, 5);

  log_.mark();
  a->reset_iptraffic(3);
  const std::vector<std::string> ip = statements();
  ASSERT_EQ(ip.size(), 2u);
  for (const std::string& s : ip)
    EXPECT_EQ(s.rfind("UPDATE dtagg_iptraffic SET discounted='0.000000',discounted_without_tax='0.000000', "
                      "bytes='0.000000' WHERE id='",
                      0),
              0u)
        << s;
  // The link deletion reaches the other two through the installed seam.
  DataSeams::aggregation().reset_hotspot(*dba_, 4);
  DataSeams::aggregation().reset_telephony(*dba_, 6);
  DataSeams::aggregation().reset_telephony(*dba_, 77);  // no set: only the message

  EXPECT_EQ(rows("SELECT discounted,discounted_without_tax FROM dtagg_once"), (Rows{{"0", "0"}}));
  EXPECT_EQ(rows("SELECT discounted,discounted_without_tax FROM dtagg_periodic"), (Rows{{"0", "0"}}));
  EXPECT_EQ(rows("SELECT discounted,discounted_without_tax,bytes FROM dtagg_iptraffic"),
            (Rows{{"0", "0", "0"}, {"0", "0", "0"}}));
  EXPECT_EQ(rows("SELECT discounted,discounted_without_tax,session_time FROM dtagg_hotspot"), (Rows{{"0", "0", "0"}}));
  EXPECT_EQ(rows("SELECT discounted,discounted_without_tax,duration FROM dtagg_telephony"), (Rows{{"0", "0", "0"}}));
  EXPECT_EQ(a->iptraffic_sums().at(3).size(), 2u);
  EXPECT_EQ(a->telephony_sums().at(6).at({0.1, 3}).duration, 0);
  EXPECT_DOUBLE_EQ(a->get_cust_agg(agg), agg_before);
  EXPECT_EQ(listener.seen, (std::vector<std::vector<int>>{{kRehashTelAggReset, kRehashAdded, 6},
                                                          {kRehashTelAggReset, kRehashAdded, 77}}));
  EXPECT_TRUE(mutex_free());
}

// The load keeps the live rows and repairs at once what the cache no longer has.
TEST_F(DTAggTest, LoadRepairsInconsistentRows) {
  base();
  sql("INSERT INTO dtagg_once(id,account_id,discounted,discounted_without_tax) VALUES (1,1,5,4),(2,77,1,1),(3,77,2,2);"
      "INSERT INTO dtagg_once(id,account_id,discounted,is_closed) VALUES (4,1,99,1);"
      "INSERT INTO dtagg_periodic(id,slink_id,discounted) VALUES (1,2,3),(2,88,1);"
      "INSERT INTO dtagg_hotspot(id,slink_id,base_cost,discounted,session_time) VALUES "
      "(1,4,0.25,2,60),(2,88,0.25,1,1),(3,2,0.25,1,1),(4,4,0.25,9,9);"
      "INSERT INTO dtagg_telephony(id,slink_id,base_cost,zone_id,discounted,duration) VALUES "
      "(1,6,0.1,3,2,6000000000),(2,88,0.1,3,1,1),(3,2,0.1,3,1,1),(4,6,0.1,3,9,9);"
      "INSERT INTO dtagg_iptraffic(id,slink_id,base_cost,tclass,ipid,discounted,bytes) VALUES "
      "(1,3,0.5,5,1,2,1500),(2,88,0.5,5,1,1,1),(3,3,0.5,66,1,1,1),(4,2,0.5,5,1,1,1),(5,3,0.5,5,1,9,9),"
      "(6,4,0.5,66,1,1,1);"
      "INSERT INTO dtagg_cust(id,account_id,discounted,exp_date) VALUES (1,1,7,1800000000),(2,77,1,1)");
  start_pool("");
  log_.mark();
  dba_ = new SharedCtxDBA();
  ASSERT_EQ(registry()->set_dba(dba_), 0);
  DTAgg* a = DTAgg::instance();
  ASSERT_NE(a, nullptr);

  EXPECT_EQ(log_.suffixes(3, "DTAgg", ""),
            (std::vector<std::string>{
                "account 77 exists only in dtagg_once", "account 77 exists only in dtagg_once",
                "slink 88 exists only in dtagg_periodic", "slink 88 exists only in dtagg_hotspot",
                "slink 2 has wrong type, must be hotspot or dialup", "duplicate entry in dtagg_hotspot for slink 4",
                "slink 88 exists only in dtagg_telephony", "slink 2 has wrong type, must be telephony",
                "duplicate entry in dtagg_telephony for slink 6", "slink 88 exists only in dtagg_traffic",
                "traffic classes 66 exists only in dtagg_traffic", "slink 2 has wrong type, must be iptraffic",
                "duplicate entry in dtagg_iptraffic for slink 3", "traffic classes 66 exists only in dtagg_traffic",
                "account 77 exists only in dtagg_custom"}));
  // Closed: the missing account's and links' rows, every row of the missing class (link 4's
  // too). Wrong types and duplicates are only skipped.
  EXPECT_EQ(rows("SELECT id,is_closed FROM dtagg_once ORDER BY id"),
            (Rows{{"1", "0"}, {"2", "1"}, {"3", "1"}, {"4", "1"}}));
  EXPECT_EQ(rows("SELECT id,is_closed FROM dtagg_periodic ORDER BY id"), (Rows{{"1", "0"}, {"2", "1"}}));
  EXPECT_EQ(rows("SELECT id FROM dtagg_hotspot WHERE is_closed=1"), (Rows{{"2"}}));
  EXPECT_EQ(rows("SELECT id FROM dtagg_telephony WHERE is_closed=1"), (Rows{{"2"}}));
  EXPECT_EQ(rows("SELECT id FROM dtagg_iptraffic WHERE is_closed=1 ORDER BY id"), (Rows{{"2"}, {"3"}, {"6"}}));
  EXPECT_EQ(rows("SELECT id,is_deleted FROM dtagg_cust ORDER BY id"), (Rows{{"1", "0"}, {"2", "1"}}));

  // Memory: the first row of each key; the closed once row of account 1 is not read.
  EXPECT_EQ(a->once_sums().size(), 1u);
  EXPECT_EQ(a->once_sums().at(1).id, 1);
  EXPECT_DOUBLE_EQ(a->once_sums().at(1).discounted, 5);
  EXPECT_EQ(a->periodic_sums().size(), 1u);
  EXPECT_EQ(a->hotspot_sums().at(4).at(0.25).id, 1);
  EXPECT_EQ(a->hotspot_sums().count(2), 0u);
  EXPECT_EQ(a->telephony_sums().at(6).at({0.1, 3}).duration, 6000000000LL);
  EXPECT_EQ(a->iptraffic_sums().at(3).size(), 1u);
  EXPECT_EQ(a->iptraffic_sums().at(3).at({0.5, 5, 1}).bytes, 1500);
  EXPECT_EQ(a->account_cust_aggs().at(1), (std::vector<int>{1}));
  EXPECT_DOUBLE_EQ(a->get_cust_agg(1), 7);
  EXPECT_EQ(a->cust_aggs().count(2), 0u);

  // A charge continues the loaded rows.
  a->post_once(1, {1, 1});
  EXPECT_EQ(rows("SELECT discounted FROM dtagg_once WHERE id=1"), (Rows{{"6"}}));
  EXPECT_EQ(rows("SELECT discounted FROM dtagg_cust WHERE id=1"), (Rows{{"8"}}));
}

// A re-fill reloads the singleton; one whose load fails keeps the old sums, which go on
// charging.
TEST_F(DTAggTest, FailedRefillKeepsTheOldInstance) {
  base();
  DTAgg* a = start();
  a->post_once(1, {12, 10});

  sql("RENAME TABLE dtagg_cust TO dtagg_cust_away");
  EXPECT_THROW(dba_->reverify(), OBX::DBASQLError);
  EXPECT_EQ(DTAgg::instance(), a);
  EXPECT_TRUE(mutex_free());
  sql("RENAME TABLE dtagg_cust_away TO dtagg_cust");
  a->post_once(1, {1, 1});
  EXPECT_EQ(rows("SELECT discounted FROM dtagg_once"), (Rows{{"13"}}));

  dba_->reverify();
  DTAgg* b = DTAgg::instance();
  ASSERT_NE(b, nullptr);
  EXPECT_DOUBLE_EQ(b->once_sums().at(1).discounted, 13);
  b->post_once(1, {1, 1});
  EXPECT_EQ(rows("SELECT COUNT(*),MAX(discounted) FROM dtagg_once"), (Rows{{"1", "14"}}));
}

// A re-fill keeps the object the function modules were handed and swaps the reloaded sums
// into it.
TEST_F(DTAggTest, RefillKeepsTheModulesPointer) {
  base();
  install_data_seams();
  DTAgg* a = start();
  a->post_once(1, {5, 4});
  sql("UPDATE dtagg_once SET discounted=9 WHERE account_id=1");

  dba_->reverify();
  EXPECT_EQ(DTAgg::instance(), a);
  EXPECT_DOUBLE_EQ(a->once_sums().at(1).discounted, 9);
  a->post_once(1, {1, 1});
  EXPECT_EQ(rows("SELECT COUNT(*),MAX(discounted) FROM dtagg_once"), (Rows{{"1", "10"}}));
}

// The data module's shutdown destroys the singleton.
TEST_F(DTAggTest, ShutdownDestroysTheInstance) {
  base();
  start();
  OBX::ModMap::destroy();
  EXPECT_EQ(DTAgg::instance(), nullptr);
  EXPECT_FALSE(DataSeams::aggregation().cust_agg_exists(1));
}

}  // namespace
