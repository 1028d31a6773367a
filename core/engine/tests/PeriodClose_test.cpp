// The close of a discount period against the private database with the period-close fixture,
// on a TransactionDBA of its own as the timed events run it (db_transaction_enable on, two
// connections): the prepaid carry of each IP-traffic class in the cache and in downloaded, the
// funds check of check_abon_on_payment, tariff changes with and without a replacement link,
// a link marked for deletion, a planned link, the pending traffic charged before the invoices,
// and a failure outside the loops, which the caller rolls back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/records/block_info.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/classif/BusClassif.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"
#include "tests/support/LedgerCheck.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;

constexpr int kPeriod = 2;
constexpr int kPeriodEnd = 1706659200;
constexpr int kNow = kPeriodEnd + 1;

// The fixture's clock; the sleeps are counted, not slept.
class CloseClock : public Clock {
 public:
  int now() override { return kNow; }
  void sleep_seconds(int seconds) override {
    std::lock_guard<std::mutex> g(mu_);
    sleeps_.push_back(seconds);
  }
  std::vector<int> sleeps() {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<int> sleeps_;
};

struct Lists {
  std::vector<int> users, accounts, links;
  std::vector<std::pair<int, int>> pairs;
};

class PeriodCloseTest : public DataTest {
 protected:
  void SetUp() override {
    install_data_seams();
    DataSeams::install(&clock_);
    DataSeams::install(&bus_);
  }
  void TearDown() override {
    DataSeams::install(static_cast<BusSeam*>(nullptr));
    DataSeams::install(static_cast<Clock*>(nullptr));
    bus_.attach(static_cast<BusClassif*>(nullptr));
    bus_.attach(static_cast<BusLogic*>(nullptr));
    classif_.reset();
    DBACtx::set_transactions_enabled_for_test(false);
    DataTest::TearDown();
  }

  // The fixture with the settings (variable, value) and the data module; transactions on
  // unless said.
  void start(const std::vector<std::pair<std::string, std::string>>& settings = {}, bool transactions = true) {
    db_.load_sql_file(fixture_path("period_close.sql"));
    std::string sql = "INSERT INTO obx5_settings (variable, value) VALUES ('aggregation_todisc_barrier', '1000')";
    for (const auto& [k, v] : settings) sql += ",('" + k + "','" + v + "')";
    db_.exec_root(sql);
    start_data(std::string("dbcount = 2\ndb_transaction_enable = ") + (transactions ? "yes" : "no") +
               "\ndatabase_reconnect_count = 1\nlog_file_verificator = " + dir_.path + "/repair.sql\n");
    EXPECT_EQ(cache().verificator_errors + cache().verificator_warnings, 0)
        << report_blocks_of(dir_.path + "/repair.sql");
  }

  // The close on a transaction of its own, committed when the close returns.
  void close(const Lists& l) {
    TransactionDBA tx;
    tx.close_discount_period4multi_link(kPeriod, l.users, l.accounts, l.links, l.pairs);
    tx.transaction().commit();
  }

  DBACache& cache() { return *dba_->cache(); }
  iptraffic_slink_info& ip_link(int id) { return cache().iptraffic_slinks.at(id); }
  Rows rows(const std::string& sql) { return db_.query_root(sql); }
  std::string value(const std::string& sql) {
    const Rows r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  // The period that follows the closed one.
  int next_period() { return atoi(value("SELECT MAX(id) FROM discount_periods").c_str()); }
  bool live_link(int id) {
    return value("SELECT is_deleted FROM service_links WHERE id=" + std::to_string(id)) == "0";
  }
  // The live links of the account in the database: service, tariff link.
  Rows links_of(int account) {
    return rows("SELECT service_id, tariff_link_id FROM service_links WHERE is_deleted=0 AND account_id=" +
                std::to_string(account) + " ORDER BY id");
  }

  static std::string dtagg_sums() {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    const DTAgg& d = DTAgg::loaded();
    std::string out;
    for (const auto& [k, v] : d.periodic_sums()) out += format_string("p%i:%.9f;", k, v.discounted);
    for (const auto& [k, v] : d.once_sums()) out += format_string("o%i:%.9f;", k, v.discounted);
    for (const auto& [k, set] : d.iptraffic_sums())
      for (const auto& [key, v] : set) out += format_string("i%i:%.9f:%" PRId64 ";", k, v.discounted, v.bytes);
    return out;
  }

  // A download of that many bytes to the address.
  static FlowRecord flow_to(const char* address, uint32_t bytes) {
    FlowRecord flow{};
    flow.srcaddr = 0x08080808;
    flow.dstaddr = ntohl(inet_addr(address));
    flow.dOctets = bytes;
    flow.dPkts = 1;
    return flow;
  }

  CloseClock clock_;
  BusLogic logic_;  // no worker: what is posted waits
  BusConnection bus_;
  std::unique_ptr<BusClassif> classif_;
};

// The prepaid traffic left unused moves into old_prepay, limited by the service's maximum and
// never for a service without carry; an overrun eats the custom prepaid traffic, not below 0.
// The counters start again from 0 in the cache and in downloaded; the users, accounts and
// links get the next period, which the closed one hands over to.
TEST_F(PeriodCloseTest, CarriesUnusedPrepaidTrafficAndMovesEveryoneOn) {
  start();
  ip_link(21).group_leaders[1] = 1;
  ip_link(21).is_quota_executed[1] = true;
  close({{1}, {1}, {21, 22, 23, 24, 25, 26}, {}});

  struct Case {
    int link, tclass;
    int64_t old_prepay, custom_prepay;
  };
  const Case cases[] = {
      {21, 1, 700, 0},  // 0 - 300 + 1000 + 0
      {21, 2, 0, 0},    // 50 over a prepaid 0
      {22, 1, 500, 0},  // 700, at most 500
      {23, 1, 0, 0},    // 200 - 1500 + 1000 = -300: the custom 200 is gone, not below 0
      {24, 1, 0, 100},  // 800 - 2500 + 1000 = -700: 100 of the custom 800 left
      {25, 1, 0, 0},    // the service carries nothing
      {26, 1, 900, 0},  // the old carry counts too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_string("link %i class %i", c.link, c.tclass));
    iptraffic_slink_info& l = ip_link(c.link);
    EXPECT_EQ(l.old_prepay[c.tclass], c.old_prepay);
    EXPECT_EQ(l.custom_prepay[c.tclass], c.custom_prepay);
    EXPECT_EQ(l.qnt[c.tclass], 0);
    EXPECT_EQ(l.downed_as_prepaid[c.tclass], 0);
    EXPECT_EQ(l.discounted[c.tclass], 0.0);
    EXPECT_EQ(rows(format_string("SELECT qnt, old_prepay, custom_prepay, discounted, downed_as_prepaid FROM downloaded "
                                 "WHERE is_deleted=0 AND downloaded_id=%i AND tclass_id=%i",
                                 c.link, c.tclass)),
              (Rows{{"0", std::to_string(c.old_prepay), std::to_string(c.custom_prepay), "0", "0"}}));
  }
  EXPECT_TRUE(ip_link(21).group_leaders.empty());
  EXPECT_TRUE(ip_link(21).is_quota_executed.empty());
  EXPECT_EQ(log_.count(7, "DBAccess", "Clearing is_quota_executed for slink <21>"), 1);
  EXPECT_EQ(log_.count(7, "DBAccess",
                       "Calculated prepaid units for t_class <1> is <700> bytes. Setting to maximum prepaid <500> "
                       "bytes."),
            1);

  const int next = next_period();
  ASSERT_NE(next, kPeriod);
  EXPECT_EQ(value(format_string("SELECT start_date FROM discount_periods WHERE id=%i", next)),
            std::to_string(kPeriodEnd));
  EXPECT_EQ(value("SELECT is_expired FROM discount_periods WHERE id=2"), "1");
  EXPECT_EQ(cache().discount_periods.count(kPeriod), 0u);
  EXPECT_EQ(cache().users.at(1).discount_period_id, next);
  EXPECT_EQ(cache().accounts.at(1).discount_period_id, next);
  EXPECT_EQ(value("SELECT discount_period_id FROM users WHERE id=1"), std::to_string(next));
  EXPECT_EQ(value("SELECT discount_period_id FROM accounts WHERE id=1"), std::to_string(next));
  for (int link : {21, 22, 23, 24, 25, 26}) {
    EXPECT_EQ(cache().periodic_slinks.at(link).discount_period_id, next) << link;
    EXPECT_EQ(value(format_string("SELECT discount_period_id FROM periodic_service_links WHERE id=%i", link)),
              std::to_string(next))
        << link;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_periods"), "2") << "one next period for all of them";
}

// A period of no length grants no prepaid traffic (and divides by nothing): only the carry
// from before is left to use.
TEST_F(PeriodCloseTest, APeriodWithoutLengthGrantsNothing) {
  start();
  cache().discount_periods.at(kPeriod).start_date = kPeriodEnd;
  ip_link(26).old_prepay[1] = 500;
  close({{}, {}, {21, 26}, {}});
  EXPECT_EQ(ip_link(21).old_prepay.at(1), 0);  // 0 - 300 + 0 + 0
  EXPECT_EQ(ip_link(26).old_prepay.at(1), 200);  // 0 - 300 + 0 + 500
  EXPECT_EQ(value("SELECT old_prepay FROM downloaded WHERE downloaded_id=26 AND tclass_id=1"), "200");
}

// With check_abon_on_payment on, an account whose money does not cover its fees gets the
// unpaid-fees flag and a funds block; one whose money does loses both.
TEST_F(PeriodCloseTest, FundsCheckFlagsAndBlocksWhoCannotPayTheFees) {
  start({{"check_abon_on_payment", "1"}});
  {
    LockGuard g(kLockCache);
    dba_->block_account4balance(3, 2000000000);
  }
  const std::string blocks = "SELECT COUNT(*) FROM blocks_info WHERE is_deleted=0 AND what_blocked=2 AND block_type=1 "
                             "AND account_id=";
  ASSERT_EQ(value(blocks + "3"), "1");
  close({{}, {2, 3}, {31, 32}, {}});

  struct Case {
    int account;
    bool unpaid;
  };
  for (const Case& c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.account);
    const int flags = cache().accounts.at(c.account).flags;
    EXPECT_EQ((flags & kAccountFlagFeesUnpaid) != 0, c.unpaid);
    EXPECT_EQ(value("SELECT flags FROM accounts WHERE id=" + std::to_string(c.account)), std::to_string(flags));
    EXPECT_EQ(value(blocks + std::to_string(c.account)), c.unpaid ? "1" : "0");
  }
}

// A tariff change: the link of a service whose parent the new tariff also has is replaced by
// one on that service, the IP-traffic link's counters and address going along; the internet
// is off meanwhile, once per account. Without such a service, or with no next tariff, the
// link just goes. Each changed pair leaves a history row; a pair without a next tariff goes.
class TariffChangeTest : public PeriodCloseTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TariffChangeTest, ReplacesOrDropsTheLinks) {
  const bool null_prepaid = GetParam();
  start({{"null_prepaid_traffic_if_tarif_change", null_prepaid ? "1" : "0"}});
  const int base_links = cache().tariffs.at(5).current_links;
  close({{4, 5, 6}, {4, 5, 6}, {51, 52, 53, 54}, {{4, 40}, {5, 50}, {6, 60}}});
  const int next = next_period();

  for (int old : {51, 52, 53, 54}) EXPECT_FALSE(live_link(old)) << old;
  // Account 4: the fee and the traffic on tariff 6, and the once fee it links by default.
  // A once link is written without its tariff link.
  EXPECT_EQ(links_of(4), (Rows{{"42", "40"}, {"45", "40"}, {"43", "0"}}));
  EXPECT_EQ(links_of(5), Rows{});
  EXPECT_EQ(links_of(6), Rows{});
  const int new_ip = atoi(value("SELECT id FROM service_links WHERE is_deleted=0 AND service_id=45").c_str());
  const iptraffic_slink_info& ip = ip_link(new_ip);
  EXPECT_EQ(ip.downloaded_id, 52);
  EXPECT_EQ(ip.ip_group_id, 52);
  EXPECT_EQ(value("SELECT COUNT(*) FROM downloaded WHERE is_deleted=0 AND downloaded_id=52 AND tclass_id=1"), "1")
      << "the rows went with the new link";
  const int64_t carried = null_prepaid ? 0 : 700;
  EXPECT_EQ(ip.old_prepay.at(1), carried);
  EXPECT_EQ(value("SELECT old_prepay FROM downloaded WHERE downloaded_id=52 AND tclass_id=1"),
            std::to_string(carried));
  EXPECT_EQ(cache().periodic_slinks.at(new_ip).discount_period_id, next);
  EXPECT_EQ(value("SELECT discount_date FROM once_service_links o JOIN service_links s ON s.id=o.id "
                  "WHERE s.service_id=43"),
            std::to_string(kNow + 5));

  // The internet went off for account 4 only (the others had it off) and is on again, with
  // no wait under the cache mask.
  EXPECT_EQ(clock_.sleeps(), std::vector<int>{});
  EXPECT_EQ(cache().accounts.at(4).int_status, 1);
  EXPECT_EQ(value("SELECT int_status FROM accounts WHERE id=4"), "1");

  EXPECT_EQ(rows("SELECT account_id, tariff_id, link_date, unlink_date, tariff_name FROM tariffs_history ORDER BY id"),
            (Rows{{"4", "5", "1700000000", std::to_string(kNow), "Базовый"},
                  {"5", "5", "1700000000", std::to_string(kNow), "Базовый"},
                  {"6", "5", "1700000000", std::to_string(kNow), "Базовый"}}));
  EXPECT_EQ(rows("SELECT id, tariff_id, next_tariff_id, discount_period_id, link_date, is_deleted "
                 "FROM account_tariff_link ORDER BY id"),
            (Rows{{"40", "6", "6", std::to_string(next), std::to_string(kNow), "0"},
                  {"50", "7", "7", std::to_string(next), std::to_string(kNow), "0"},
                  {"60", "5", "0", "2", "1700000000", "1"}}));
  EXPECT_EQ(cache().accounts.at(4).tariff_pairs.at(40).tariff_id, 6);
  EXPECT_EQ(cache().accounts.at(6).tariff_pairs.count(60), 0u);
  EXPECT_EQ(cache().tariffs.at(5).current_links, base_links - 3);
}

INSTANTIATE_TEST_SUITE_P(NullPrepaidTrafficIfTarifChange, TariffChangeTest, ::testing::Bool());

// A link marked for deletion goes at the end without a new period, its sums reset on the
// close's own connection (a reset on another one would wait for the rows the close's
// transaction holds). A planned link gets the new period with its counters untouched.
TEST_F(PeriodCloseTest, MarkedLinkGoesAndPlannedLinkOnlyMoves) {
  start();
  const auto started = std::chrono::steady_clock::now();
  close({{7}, {7}, {55, 57}, {}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "a lock wait";

  EXPECT_FALSE(live_link(55));
  EXPECT_EQ(value("SELECT is_deleted FROM downloaded WHERE downloaded_id=55 AND tclass_id=1"), "1");
  EXPECT_EQ(value("SELECT discount_period_id FROM periodic_service_links WHERE id=55"), "2");
  EXPECT_EQ(cache().slinks.count(55), 0u);
  EXPECT_EQ(value("SELECT sum_cost FROM invoice_entry WHERE slink_id=55 AND sum_cost>0"), "2.5")
      << "invoiced before it went";

  EXPECT_EQ(ip_link(57).qnt.at(1), 100);
  EXPECT_EQ(value("SELECT qnt FROM downloaded WHERE downloaded_id=57 AND tclass_id=1"), "100");
  EXPECT_EQ(cache().periodic_slinks.at(57).discount_period_id, next_period());
}

// Traffic the classifier holds is charged before the close invoices it: its cost is on the
// invoice, and nothing is left pending.
TEST_F(PeriodCloseTest, PendingTrafficIsChargedBeforeTheInvoice) {
  start({{"raw_prefix", dir_.path}});
  classif_ = std::make_unique<BusClassif>();
  bus_.attach(classif_.get());
  std::vector<FlowRecord> batch{flow_to("10.0.0.23", 3 * 1048576)};  // link 23 has used up its prepaid traffic
  classif_->process_batch(batch);
  classif_->wait_charges();
  ASSERT_GT(classif_->pending_bytes(), 0);
  const double balance = cache().accounts.at(1).balance;

  close({{1}, {1}, {23}, {}});
  EXPECT_EQ(classif_->pending_bytes(), 0);
  EXPECT_DOUBLE_EQ(cache().accounts.at(1).balance, balance - 3.0);
  EXPECT_EQ(rows("SELECT e.name, e.sum_cost FROM invoice_entry e JOIN invoices i ON i.id=e.invoice_id "
                 "WHERE i.account_id=1 AND e.slink_id=23 AND e.sum_cost>0"),
            (Rows{{"Internet[1]", "3"}}));
}

// A failure outside the loops leaves the close at once: the caller rolls back and the
// database is as it was, the aggregation sums in the cache too, and the cache mask is free.
// A failure inside a loop is reported and the loop goes on, but inside a transaction it
// fails what follows, so the whole close rolls back too.
TEST_F(PeriodCloseTest, AFailureRollsTheWholeCloseBack) {
  const char* const tables[] = {"account_tariff_link", "accounts",         "dtagg_iptraffic",
                                "discount_periods",    "downloaded",       "invoice_entry",
                                "invoices",            "periodic_service_links", "service_links",
                                "tariffs_history",     "users"};
  const auto snapshot = [this, &tables] {
    std::vector<Rows> out;
    for (const char* t : tables) out.push_back(rows(std::string("SELECT * FROM ") + t + " ORDER BY 1,2"));
    return out;
  };
  const Lists all{{7}, {7}, {55, 57}, {}};

  start({{"raw_prefix", dir_.path}});
  // Traffic of the link marked for deletion waits in the classifier.
  classif_ = std::make_unique<BusClassif>();
  bus_.attach(classif_.get());
  std::vector<FlowRecord> batch{flow_to("10.0.0.55", 3 * 1048576)};
  classif_->process_batch(batch);
  classif_->wait_charges();
  const int64_t pending = classif_->pending_bytes();
  ASSERT_GT(pending, 0);
  const LedgerSnapshot ledger = take_ledger_snapshot(db_);
  const double balance = cache().accounts.at(7).balance;

  // Renamed away during the close: the pending traffic's charge fails, the invoices, the
  // next period, a link's (inside the loop), the users.
  for (const char* table : {"downloaded", "invoices", "discount_periods", "periodic_service_links", "users"}) {
    SCOPED_TRACE(table);
    const std::vector<Rows> before = snapshot();
    const std::string sums = dtagg_sums();
    db_.exec_root(std::string("RENAME TABLE ") + table + " TO off_table");
    EXPECT_THROW(close(all), OBX::DBAError);
    db_.exec_root(std::string("RENAME TABLE off_table TO ") + table);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(dtagg_sums(), sums);
    EXPECT_EQ(classif_->pending_bytes(), pending) << "the charged traffic is owed again";
    EXPECT_EQ(cache().accounts.at(7).balance, balance);
    {
      std::lock_guard<std::mutex> m(LockSet::instance().master());
      ASSERT_EQ(LockSet::instance().try_lock(kLockCache), 0) << "the close kept the cache mask";
      LockSet::instance().release(kLockCache);
    }
  }

  // Once the fault is gone the close goes through: the traffic charged once, everyone on a
  // period that is stored.
  close(all);
  EXPECT_EQ(classif_->pending_bytes(), 0);
  EXPECT_EQ(value("SELECT SUM(bytes) FROM discount_transactions_iptraffic_all WHERE slink_id=55"),
            std::to_string(pending));
  EXPECT_EQ(value("SELECT COUNT(*) FROM users u JOIN discount_periods d ON d.id=u.discount_period_id "
                  "WHERE u.id=7 AND d.is_expired=0 AND d.start_date=" + std::to_string(kPeriodEnd)),
            "1");
  std::map<int, double> balances;
  for (const auto& [id, a] : cache().accounts) balances[id] = a.balance;
  EXPECT_EQ(ledger_check(db_, ledger, &balances), std::vector<std::string>{});
}

// The close's session KILLed while its charge of the pending traffic waits for a table: the
// close fails and rolls back, nothing moved and the traffic is owed again; the next close
// charges it once, and the ledger reconciles.
TEST_F(PeriodCloseTest, AKilledSessionMovesNothingAndTheNextCloseChargesOnce) {
  start({{"raw_prefix", dir_.path}});
  classif_ = std::make_unique<BusClassif>();
  bus_.attach(classif_.get());
  std::vector<FlowRecord> batch{flow_to("10.0.0.55", 3 * 1048576)};
  classif_->process_batch(batch);
  classif_->wait_charges();
  const int64_t pending = classif_->pending_bytes();
  ASSERT_GT(pending, 0);
  const LedgerSnapshot ledger = take_ledger_snapshot(db_);
  const double balance = cache().accounts.at(7).balance;
  const Lists all{{7}, {7}, {55, 57}, {}};

  db_.exec_root("LOCK TABLES accounts WRITE");
  bool failed = false;
  std::thread closer([&] {
    try {
      close(all);
    } catch (const OBX::DBAError&) {
      failed = true;
    }
  });
  Rows waiting;
  test_support::wait_until(
      [&] {
        waiting = rows("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_.name() +
                       "' AND STATE LIKE 'Waiting for table%'");
        return !waiting.empty();
      },
      std::chrono::seconds(10));
  ASSERT_FALSE(waiting.empty());
  db_.exec_root("KILL " + waiting[0][0]);
  db_.exec_root("UNLOCK TABLES");
  closer.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(cache().accounts.at(7).balance, balance);
  EXPECT_EQ(classif_->pending_bytes(), pending) << "the charged traffic is owed again";
  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_transactions_iptraffic_all"), "0");

  close(all);
  EXPECT_EQ(classif_->pending_bytes(), 0);
  EXPECT_EQ(value("SELECT SUM(bytes) FROM discount_transactions_iptraffic_all WHERE slink_id=55"),
            std::to_string(pending));
  std::map<int, double> balances;
  for (const auto& [id, a] : cache().accounts) balances[id] = a.balance;
  EXPECT_EQ(ledger_check(db_, ledger, &balances), std::vector<std::string>{});
}

// A tariff-change close rolled back at its last statement (the retire of the period) has
// replaced links, moved pairs and switched internet off and on in the cache: it is marked out
// of step, and read anew it is as stored again, so the next close finds everything where it
// was and makes the change once.
TEST_F(PeriodCloseTest, ARolledBackTariffChangeIsReadAnewAndMadeOnce) {
  start();
  const Lists all{{4, 5, 6}, {4, 5, 6}, {51, 52, 53, 54}, {{4, 40}, {5, 50}, {6, 60}}};
  const auto facts = [this] {
    LockGuard g(kLockCache);
    std::string out;
    for (int id : {4, 5, 6}) {
      const account_info& a = cache().accounts.at(id);
      out += format_string("a%i:p%i:s%i:", id, a.discount_period_id, a.int_status);
      for (const auto& [tl, pair] : a.tariff_pairs) out += format_string("tl%i=%i>%i;", tl, pair.tariff_id, pair.next_tariff_id);
      out += format_string("u%i:p%i;", id, cache().users.at(id).discount_period_id);
    }
    for (const auto& [id, link] : cache().slinks) out += format_string("l%i:%i;", id, link.service_id);
    out += format_string("t5:%i;t6:%i;", cache().tariffs.at(5).current_links, cache().tariffs.at(6).current_links);
    out += format_string("periods:%zu", cache().discount_periods.size());
    return out;
  };
  const std::string before = facts();
  const LedgerSnapshot ledger = take_ledger_snapshot(db_);
  // The firewall switches that reach the bus (no worker: they wait there), as code:user.
  bus_.attach(&logic_);
  const auto switches = [this] {
    std::string out;
    for (BusMessage* m : logic_.take_queued_for_test()) {
      if (m->code == kBlmUserRulesOff || m->code == kBlmUserRulesOn)
        out += format_string("%i:%i;", m->code, static_cast<BlockMessage*>(m)->user_id);
      delete m;
    }
    return out;
  };

  db_.exec_root("CREATE TRIGGER refuse BEFORE UPDATE ON discount_periods FOR EACH ROW "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'");
  EXPECT_THROW(close(all), OBX::DBAError);
  db_.exec_root("DROP TRIGGER refuse");
  EXPECT_TRUE(DBAccess::cache_stale());
  EXPECT_NE(facts(), before) << "the close moved the cache before it failed";
  EXPECT_EQ(switches(), "") << "nothing switched for a close that did not happen";
  {
    LockGuard g(kLockCache);
    EXPECT_TRUE(dba_->__reload_if_stale());
  }
  EXPECT_FALSE(DBAccess::cache_stale());
  EXPECT_EQ(facts(), before);
  EXPECT_EQ(log_.count(3, "DBAccess",
                       "A rolled-back change left the cache out of step with the database: reading it anew"),
            1);

  close(all);
  EXPECT_EQ(switches(), format_string("%i:4;%i:4;", kBlmUserRulesOff, kBlmUserRulesOn)) << "off, then on, after the COMMIT";
  EXPECT_EQ(links_of(4), (Rows{{"42", "40"}, {"45", "40"}, {"43", "0"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM tariffs_history"), "3");
  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_periods WHERE start_date=" + std::to_string(kPeriodEnd)), "1");
  std::map<int, double> balances;
  for (const auto& [id, a] : cache().accounts) balances[id] = a.balance;
  EXPECT_EQ(ledger_check(db_, ledger, &balances), std::vector<std::string>{});
}

// A close that fails before it moves anything (here: the next period cannot be stored)
// leaves the cache as it is, with nothing to read anew.
TEST_F(PeriodCloseTest, AFailureBeforeAnythingMovedNeedsNoRead) {
  start();
  db_.exec_root("CREATE TRIGGER refuse BEFORE INSERT ON discount_periods FOR EACH ROW "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'");
  EXPECT_THROW(close({{1}, {1}, {}, {}}), OBX::DBAError);
  EXPECT_FALSE(DBAccess::cache_stale());
  EXPECT_EQ(cache().users.at(1).discount_period_id, kPeriod);
}

// Without transactions each statement stands alone: the failed link keeps its rows, the
// others move on and the period is retired.
TEST_F(PeriodCloseTest, WithoutTransactionsAFailedLinkIsSkipped) {
  start({}, false);
  db_.exec_root("RENAME TABLE downloaded TO off_table");
  EXPECT_NO_THROW(close({{1}, {1}, {21, 31}, {}}));
  db_.exec_root("RENAME TABLE off_table TO downloaded");
  EXPECT_GE(log_.contains("close multi slinks"), 1);
  EXPECT_EQ(value("SELECT qnt FROM downloaded WHERE downloaded_id=21 AND tclass_id=1"), "300");
  EXPECT_EQ(value("SELECT discount_period_id FROM periodic_service_links WHERE id=31"),
            std::to_string(next_period()));
  EXPECT_EQ(value("SELECT is_expired FROM discount_periods WHERE id=2"), "1");
}

// The bus handlers' unblocking of an account: its type 1 block goes once.
TEST_F(PeriodCloseTest, UnblockAccount) {
  start();
  {
    LockGuard g(kLockCache);
    dba_->block_account4balance(2, 2000000000);
  }
  EXPECT_TRUE(dba_->unblock_account(2, kBlockTypeFunds));
  EXPECT_FALSE(dba_->unblock_account(2, kBlockTypeFunds));
  EXPECT_EQ(value("SELECT COUNT(*) FROM blocks_info WHERE is_deleted=0 AND account_id=2"), "0");
}

}  // namespace
