// Charging against the private database with the charging fixture: taxes and the ledger rows,
// the statement order of a charge, the rehash rule, dealers and dealer chains, errors and the
// cached balance after a failed UPDATE, the ledger under a concurrent transaction, the
// entry points of the service kinds, the periodic fee due now and the period lengths.
#include <cinttypes>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/pool/DBContextRef.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/pool/MySQLCtx.h"
#include "core/data/DBACache.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"
#include "tests/support/LedgerCheck.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;

constexpr int kPeriodStart = 1704067200;  // 2024-01-01 00:00 UTC, the fixture's period
constexpr int kPeriodEnd = 1706659200;    // 30 days later
constexpr int kDay = 86400;
constexpr int kAccount = 1;
constexpr int kDealer = 2;
constexpr int kPeriodicLink = 20;
constexpr int kIPLink = 21;

std::atomic<int> g_now{kPeriodStart + 10 * kDay};

// Another thread's view of mask kLockCache: free when it can take it at once.
bool cache_mask_free() {
  bool free = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> g(LockSet::instance().master());
    if (LockSet::instance().try_lock(kLockCache) == 0) {
      free = true;
      LockSet::instance().release(kLockCache);
    }
  });
  t.join();
  return free;
}

class RehashCounter : public RehashListener {
 public:
  ~RehashCounter() override { unregister(); }
  int on_rehash(int target, int, void*) override {
    if (target == kRehashAccount) ++accounts;
    return 0;
  }
  int accounts = 0;
};

// The fixture's clock.
class TestClock : public Clock {
 public:
  int now() override { return g_now.load(); }
};

// The bus connection, with the scheduler's rehash a test may watch.
class TestBusConnection : public BusConnection {
 public:
  void rehash_periodic() override {
    if (on_rehash) on_rehash();
  }
  std::function<void()> on_rehash;
};

class ChargingTest : public DataTest {
 protected:
  void SetUp() override {
    setenv("TZ", "OBX-3", 1);  // UTC+3, no DST: local starts of hours and days are fixed
    tzset();
    g_now = kPeriodStart + 10 * kDay;
    install_data_seams();
    bus_conn_.attach(bus_.get());
    DataSeams::install(&bus_conn_);
    DataSeams::install(&clock_);
  }
  void TearDown() override {
    DataSeams::install(static_cast<BusSeam*>(nullptr));
    DataTest::TearDown();
  }

  // make, when given, builds a stand-in for the recording data module once the pool is up
  // (the registry owns it).
  void start(const std::string& extra_sql = "", const std::string& pool_extra = "",
             const std::function<RecordingDBA*()>& make = nullptr) {
    db_.load_sql_file(fixture_path("charging.sql"));
    if (!extra_sql.empty()) db_.exec_root(extra_sql);
    start_pool("database_reconnect_count = 1\nlog_file_verificator = " + dir_.path + "/repair.sql\n" + pool_extra);
    rec_ = make ? make() : new RecordingDBA();
    dba_ = rec_;
    if (registry()->set_dba(rec_) != 0) throw std::runtime_error("data module did not start");
    rec_->take();
    drain();
  }

  DBACache& cache() { return *rec_->cache(); }
  account_info& account(int id) { return cache().accounts.at(id); }
  double num(const std::string& sql) {
    const Rows rows = db_.query_root(sql);
    return rows.empty() || rows[0].empty() ? -1e300 : atof(rows[0][0].c_str());
  }
  double special(int id) { return num(format_string("SELECT balance FROM special_accounts WHERE id=%i", id)); }

  // The ledger check since the snapshot, with every cached balance against the database.
  std::vector<std::string> ledger_since(const LedgerSnapshot& before) {
    std::map<int, double> balances;
    for (const auto& [id, a] : cache().accounts) balances[id] = a.balance;
    return ledger_check(db_, before, &balances);
  }
  // The IP-traffic charge of the fault tests, with the link's counters.
  // The caller holds the cache mask.
  void ip_charge_locked(int ipid) {
    IPTrafficCharge c;
    c.slink_id = kIPLink;
    c.comment = "IP discount";
    c.amount = 3.0574376964;
    c.tclass_id = 1;
    c.base_cost = 1;
    c.ipid = ipid;
    c.bytes = 3 << 20;
    rec_->discount_iptraffic(c, true);
  }
  void ip_charge(int ipid = 167772161) {
    LockGuard g(kLockCache);
    ip_charge_locked(ipid);
  }

  // Three IP-traffic charges of the link in one transaction (amounts 1, 2, 3 on ipids 1-3),
  // committed or rolled back.
  void ip_charge_three(bool commit) {
    LockGuard g(kLockCache);
    MoneyTransaction tx(rec_);
    for (int ipid = 1; ipid <= 3; ++ipid) {
      IPTrafficCharge c;
      c.slink_id = kIPLink;
      c.comment = "IP discount";
      c.amount = ipid;
      c.tclass_id = 1;
      c.base_cost = 0.5;
      c.ipid = ipid;
      c.bytes = 1000 * ipid;
      rec_->discount_iptraffic(c, true);
    }
    if (commit) tx.commit();
  }

  // The aggregation sums as text, exact to the digits the rows hold.
  static std::string dtagg_sums() {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    const DTAgg& d = *DTAgg::instance();
    std::string out;
    for (const auto& [k, v] : d.periodic_sums()) out += format_string("p%i:%.9f;", k, v.discounted);
    for (const auto& [k, v] : d.once_sums()) out += format_string("o%i:%.9f;", k, v.discounted);
    for (const auto& [k, set] : d.iptraffic_sums())
      for (const auto& [key, v] : set) out += format_string("i%i:%.9f:%" PRId64 ";", k, v.discounted, v.bytes);
    for (const auto& [k, v] : d.cust_aggs()) out += format_string("c%i:%.9f;", k, v.discounted);
    return out;
  }
  // The fee of 30 on the fixture's periodic link, for invoice period 4.
  void periodic_fee(bool add_to_discounted) {
    PeriodicCharge c;
    c.slink_id = kPeriodicLink;
    c.comment = "periodic discount";
    c.amount = 30;
    c.invoice_period_id = 4;
    LockGuard g(kLockCache);
    rec_->discount_periodic(c, add_to_discounted);
  }
  // Charge rows written since the snapshot.
  int charges_since(const LedgerSnapshot& before) {
    return static_cast<int>(num(format_string("SELECT COUNT(*) FROM discount_transactions_all WHERE id>%" PRId64,
                                              before.last_discount_transaction)));
  }
  // The id of this test's session whose statement matches info_like, once the server shows
  // one (the server is shared with tests running beside this one); "" after 10 s.
  std::string session_running(const std::string& info_like) {
    const std::string sql = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_.name() + "' AND " +
                            info_like;
    Rows rows;
    test_support::wait_until(
        [&] {
          rows = db_.query_root(sql);
          return !rows.empty();
        },
        std::chrono::seconds(10));
    return rows.empty() ? "" : rows[0][0];
  }

  DiscountRequest charge(int account_id, double amount, bool without_tax = false, int slink_id = 0) {
    DiscountRequest r;
    r.account_id = account_id;
    r.slink_id = slink_id;
    r.discount = amount;
    r.comment = "test charge";
    LockGuard g(kLockCache);
    rec_->make_abstract_discount(r, without_tax);
    return r;
  }

  // The queued bus messages in order; the test owns them.
  std::vector<std::unique_ptr<BusMessage>> drain() {
    std::vector<std::unique_ptr<BusMessage>> out;
    for (BusMessage* m : bus_->take_queued_for_test()) out.emplace_back(m);
    return out;
  }

  std::unique_ptr<BusLogic> bus_ = std::make_unique<BusLogic>();
  TestBusConnection bus_conn_;
  TestClock clock_;
  RecordingDBA* rec_ = nullptr;
};

TEST_F(ChargingTest, TaxesBalanceAndLedgerRows) {
  start();
  account(kAccount).dealer_account_id = 0;
  struct Case {
    const char* name;
    bool without_tax;
    bool unlimited;
    double with_tax;  // of a charge of 100
    double tax_part;
  };
  const Case cases[] = {
      {"taxed", false, false, 123.9, 23.9},
      {"without tax", true, false, 100, 0},
      {"unlimited", false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account(kAccount).unlimited = c.unlimited;
    const double before = account(kAccount).balance;
    const double sa2 = special(kSpecialTax), sa3 = special(kSpecialNet);
    log_.mark();
    const DiscountRequest r = charge(kAccount, 100, c.without_tax);

    EXPECT_NEAR(r.discount_with_tax, c.with_tax, 1e-9);
    EXPECT_EQ(r.discount_period_id, 1);
    EXPECT_EQ(r.discount_date, g_now.load());
    EXPECT_NEAR(account(kAccount).balance, before - c.with_tax, 1e-9);
    EXPECT_NEAR(num("SELECT balance FROM accounts WHERE id=1"), before - c.with_tax, 1e-6);
    // The log shows the amount asked for, the unlimited account's too.
    EXPECT_EQ(log_.count(7, "DBAccess", "Discount:100.000000 p.u. for link:0 account 1"), 1);

    const Rows row = db_.query_root(format_string(
        "SELECT account_id,incoming_rest,outgoing_rest,discount,discount_without_tax,discount_with_tax,service_id,"
        "service_type,slink_id,discount_date,comment,discount_period_id FROM discount_transactions_all WHERE id=%" PRId64 "",
        r.discount_transaction_id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "1");
    EXPECT_NEAR(atof(row[0][1].c_str()), before, 1e-6);
    EXPECT_NEAR(atof(row[0][2].c_str()), before - c.with_tax, 1e-6);
    EXPECT_NEAR(atof(row[0][3].c_str()), c.unlimited ? 0 : 100, 1e-9);
    EXPECT_EQ(row[0][3], row[0][4]);
    EXPECT_NEAR(atof(row[0][5].c_str()), c.with_tax, 1e-6);
    EXPECT_EQ(row[0][6] + row[0][7] + row[0][8], "000");
    EXPECT_EQ(row[0][9], std::to_string(g_now.load()));
    EXPECT_EQ(row[0][10], "test charge");
    EXPECT_EQ(row[0][11], "1");

    // Tax on 2, the net amount on 3, one row each, the special account id as the type.
    EXPECT_NEAR(special(kSpecialTax) - sa2, c.tax_part, 1e-6);
    EXPECT_NEAR(special(kSpecialNet) - sa3, c.unlimited ? 0 : 100, 1e-6);
    const Rows st = db_.query_root(
        format_string("SELECT transaction_type,incoming_rest,outgoing_rest,date FROM special_transactions WHERE "
                      "discount_transaction_id=%" PRId64 " ORDER BY id",
                      r.discount_transaction_id));
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0][0], "2");
    EXPECT_NEAR(atof(st[0][1].c_str()), sa2, 1e-6);
    EXPECT_NEAR(atof(st[0][2].c_str()), sa2 + c.tax_part, 1e-6);
    EXPECT_EQ(st[1][0], "3");
    EXPECT_NEAR(atof(st[1][1].c_str()), sa3, 1e-6);
    EXPECT_NEAR(atof(st[1][2].c_str()), special(kSpecialNet), 1e-6);
    EXPECT_EQ(st[1][3], std::to_string(g_now.load()));

    const auto msgs = drain();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back()->code, kBlmBalanceCheck);
    EXPECT_EQ(static_cast<BlockMessage*>(msgs.back().get())->user_id, kAccount);
  }
}

// Several charges in one transaction book the special accounts together, ahead of its COMMIT;
// a dealer's payout in between books account 3 at once. The rows of each special account,
// in id order, are a chain from its balance before to its balance after, each row moving it
// by what its charge booked, and the ledger reconciles.
TEST_F(ChargingTest, ChargesOfOneTransactionBookTheSpecialAccountsTogether) {
  start();
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  const double sa2 = special(kSpecialTax), sa3 = special(kSpecialNet);
  rec_->take();
  {
    LockGuard g(kLockCache);
    MoneyTransaction tx(rec_);
    for (const auto& [amount, dealer] : std::vector<std::pair<double, int>>{{100, 0}, {50, kDealer}, {0.25, 0}}) {
      account(kAccount).dealer_account_id = dealer;
      DiscountRequest r;
      r.account_id = kAccount;
      r.discount = amount;
      r.comment = "test charge";
      rec_->make_abstract_discount(r, false);
    }
    tx.commit();
  }
  int updates = 0;
  for (const std::string& stmt : rec_->take())
    if (stmt.rfind("UPDATE special_accounts SET balance=(@", 0) == 0) ++updates;
  EXPECT_EQ(updates, 2) << "one booking UPDATE per special account";

  const Rows rows = db_.query_root(format_string(
      "SELECT transaction_type,incoming_rest,outgoing_rest FROM special_transactions WHERE id>%" PRId64 " ORDER BY id",
      before.last_special_transaction));
  ASSERT_EQ(rows.size(), 9u) << "tax and net of three charges and of the dealer's zero charge, and the payout";
  std::map<int, double> rest = {{kSpecialTax, sa2}, {kSpecialNet, sa3}};
  for (const auto& r : rows) {
    const int type = std::stoi(r.at(0));
    EXPECT_NEAR(atof(r.at(1).c_str()), rest[type], 1e-6) << "the chain of account " << type;
    rest[type] = atof(r.at(2).c_str());
  }
  EXPECT_NEAR(rest[kSpecialTax], special(kSpecialTax), 1e-6);
  EXPECT_NEAR(rest[kSpecialNet], special(kSpecialNet), 1e-6);
  EXPECT_NEAR(special(kSpecialTax) - sa2, 23.9 * 1.5025, 1e-6);
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
  drain();
}

// The statements of a link charge, in order, in one transaction: account, charge row, the two
// special accounts booked together ahead of the COMMIT; the notification (its tray message and mails) follows the COMMIT, for a balance that is
// committed, and the re-check is the last message.
TEST_F(ChargingTest, StatementsAndMessagesInOrder) {
  start(
      "INSERT INTO obx5_settings(variable,value) VALUES ('notification_message','Dear FULL_NAME'),"
      "('notification_message_by_traybox','yes')");
  account(kAccount).dealer_account_id = 0;
  cache().notification_borders = {1000};
  const DiscountRequest r = charge(kAccount, 100, false, kPeriodicLink);
  EXPECT_EQ(r.account_id, kAccount);

  std::vector<std::string> stmts;
  for (const std::string& s : rec_->take())
    if (s.find("obx5_settings") == std::string::npos && s.rfind("SELECT email FROM users", 0) != 0)
      stmts.push_back(s);
  const std::string d = std::to_string(g_now.load());
  const std::string id = std::to_string(r.discount_transaction_id);
  const std::vector<std::string> expected = {
      "BEGIN;",
      "UPDATE accounts SET balance='876.100000' WHERE id = '1'",
      "SELECT id FROM special_accounts WHERE id IN (2,3)",
      "INSERT INTO discount_transactions_all(account_id,incoming_rest,outgoing_rest,discount,discount_without_tax,"
      "discount_with_tax,service_id,service_type,slink_id,discount_date,comment,discount_period_id) VALUES('1',"
      "'1000.000000','876.100000','100.000000','100.000000','123.900000','10','2','20','" +
          d + "','test charge','1')",
      "SET @obx5_special_2=NULL,@obx5_special_3=NULL",
      "UPDATE special_accounts SET balance=(@obx5_special_2:=balance+'23.900000') WHERE id=2",
      "UPDATE special_accounts SET balance=(@obx5_special_3:=balance+'100.000000') WHERE id=3",
      "INSERT INTO special_transactions(date,incoming_rest,outgoing_rest,discount_transaction_id,transaction_type) "
      "VALUES('" +
          d + "',ROUND(@obx5_special_2-'23.900000',6),ROUND(@obx5_special_2,6),'" + id + "','2'),('" + d +
          "',ROUND(@obx5_special_3-'100.000000',6),ROUND(@obx5_special_3,6),'" + id + "','3')",
      "COMMIT;",
      "INSERT INTO messages(sender_id,receiver_id,subject,message,is_for_all,send_date) VALUES('0','1','','Dear "
      "Ann','0','" +
          d + "')",
  };
  EXPECT_EQ(stmts, expected);

  const auto msgs = drain();
  // The balance check on the bus's queue; the two mails on its mailer's, taken last.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]->code, kBlmBalanceCheck);
  EXPECT_EQ(msgs[1]->code, kBlmMail);
  EXPECT_EQ(msgs[2]->code, kBlmMail);
}

TEST_F(ChargingTest, RehashWhenZeroIsReachedOrCrossed) {
  start();
  account(kAccount).dealer_account_id = 0;
  RehashCounter counter;
  registry()->rehash()->add_listener(&counter);
  struct Case {
    const char* name;
    double balance, credit;
    int flags;
    double amount;
    bool rehash;
  };
  const Case cases[] = {
      {"crosses zero", 5, 0, 0, 10, true},
      {"reaches zero exactly", 10, 0, 0, 10, true},
      {"stays above", 100, 0, 0, 10, false},
      {"negative, within the credit", -5, 10, 0, 1, false},
      {"negative, flag 2 forces", -5, 10, kAccountFlagAlwaysRehash, 1, true},
      {"crosses only the credit", -2, 10, 0, 9, true},
      {"other flag bits do not force", -5, 10, kAccountFlagUsageLinks | kAccountFlagFeesUnpaid | 8, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_info& a = account(kAccount);
    a.balance = c.balance;
    a.credit = c.credit;
    a.flags = c.flags;
    counter.accounts = 0;
    charge(kAccount, c.amount, true);
    EXPECT_EQ(counter.accounts, c.rehash ? 1 : 0);
  }
}

TEST_F(ChargingTest, ErrorsOfTheCharge) {
  start();
  // Neither a link nor an account: nothing is read or written.
  try {
    charge(0, 10);
    ADD_FAILURE() << "no throw";
  } catch (const OBX::DBAGlukError& e) {
    EXPECT_EQ(e.message(), "DBAccess::make_abstract_discount account_id==slink_id==0");
  }
  EXPECT_TRUE(rec_->take().empty());
  EXPECT_THROW(charge(0, 10, false, 999), OBX::DBAExistingError);
  EXPECT_THROW(charge(999, 10), OBX::DBAExistingError);

  account(kAccount).dealer_account_id = 0;
  db_.exec_root("DELETE FROM special_accounts WHERE id=3");
  try {
    charge(kAccount, 10);
    ADD_FAILURE() << "no throw";
  } catch (const OBX::DBAGlukError& e) {
    EXPECT_EQ(e.message(), "update_special_account4discount: hmm..");
  }

  // A dealer that is not cached.
  db_.exec_root("INSERT INTO special_accounts(id,balance) VALUES (3,0)");
  account(kAccount).dealer_account_id = 77;
  EXPECT_THROW(charge(kAccount, 10), OBX::DBAExistingError);
}

// A failed UPDATE of the balance leaves the cached balance alone.
TEST_F(ChargingTest, FailedBalanceUpdateKeepsTheCachedBalance) {
  start();
  account(kAccount).dealer_account_id = 0;
  db_.exec_root("RENAME TABLE accounts TO accounts_away");
  EXPECT_THROW(charge(kAccount, 100), OBX::DBAError);
  db_.exec_root("RENAME TABLE accounts_away TO accounts");
  EXPECT_DOUBLE_EQ(account(kAccount).balance, 1000);
  EXPECT_EQ(num("SELECT COUNT(*) FROM discount_transactions_all"), 0);
  // The next charge starts from the balance the table has.
  charge(kAccount, 100, true);
  EXPECT_DOUBLE_EQ(account(kAccount).balance, 900);
  EXPECT_NEAR(num("SELECT balance FROM accounts WHERE id=1"), 900, 1e-9);
}

// Another connection holds an uncommitted change of special account 3 while a charge runs:
// both changes end up in the balance, and the charge's rests are those around its own change.
TEST_F(ChargingTest, LedgerKeepsAConcurrentTransaction) {
  start();
  account(kAccount).dealer_account_id = 0;
  db_.exec_root("UPDATE special_accounts SET balance=50 WHERE id=3");
  db_.exec_root("START TRANSACTION; UPDATE special_accounts SET balance=balance+10 WHERE id=3");

  DiscountRequest r;
  std::atomic<bool> done{false};
  std::thread charger([&] {
    r = charge(kAccount, 100, true);
    done = true;
  });
  // Wait until the charge waits for the row lock of account 3 (its increment statement).
  bool waiting = false;
  test_support::wait_until(
      [&] {
        waiting = !db_.query_root("SELECT 1 FROM information_schema.processlist WHERE info LIKE "
                                  "'UPDATE special_accounts SET balance=(@obx5_special_3:=balance+%WHERE id=3%'")
                       .empty();
        return waiting || done;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(1));
  EXPECT_TRUE(waiting) << "the charge never waited for the other transaction";
  db_.exec_root("COMMIT");
  charger.join();

  EXPECT_NEAR(special(kSpecialNet), 160, 1e-9);
  const Rows st = db_.query_root(format_string(
      "SELECT incoming_rest,outgoing_rest FROM special_transactions WHERE discount_transaction_id=%" PRId64 " AND "
      "transaction_type=3",
      r.discount_transaction_id));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_NEAR(atof(st[0][0].c_str()), 60, 1e-9);
  EXPECT_NEAR(atof(st[0][1].c_str()), 160, 1e-9);
}

// Commission on the amount without tax, from the link service's value or the dealer's
// default; paid through a dealer payout and linked both ways. The dealer's user has a currency
// of its own with a rate and a personal coefficient: the commission is that money already, so
// the payout equals it.
TEST_F(ChargingTest, DealerCommission) {
  start(
      "UPDATE users SET personal_currency_coef=2, binded_currency_code=978 WHERE id=2;"
      "INSERT INTO currency_list(id,currency_brief_name,currency_full_name,percent) VALUES (978,'EUR','Euro',0.1);"
      "INSERT INTO currency_rates(currency_id,date,currency_rate) VALUES (978,0,2.5)");
  struct Case {
    const char* name;
    int slink_id;
    double comission_value;  // of the link's service
    double coef, default_value;
    double commission;  // -1: no dealer row
  };
  const Case cases[] = {
      {"account charge: the default", 0, 0, 0.03, 0.1, 10},
      {"link service without value: the default", kPeriodicLink, 0, 0.03, 0.1, 10},
      {"link service value times the coefficient", kPeriodicLink, 2, 0.03, 0.1, 6},
      {"factor 0", 0, 0, 0.03, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache().services.at(10).comission_value = c.comission_value;
    account(kDealer).comission_coef = c.coef;
    account(kDealer).default_comission_value = c.default_value;
    const double dealer_before = account(kDealer).balance;
    const double sa3 = special(kSpecialNet);
    const DiscountRequest r = charge(kAccount, 100, false, c.slink_id);

    const Rows dt = db_.query_root(
        format_string("SELECT id,comission,account_id,dealer_account_id,date,payment_transaction_id FROM "
                      "dealer_transactions WHERE discount_transaction_id=%" PRId64 "",
                      r.discount_transaction_id));
    const std::string linked = db_.query_root(format_string(
        "SELECT dealer_transaction_id FROM discount_transactions_all WHERE id=%" PRId64 "", r.discount_transaction_id))[0][0];
    if (c.commission < 0) {
      EXPECT_TRUE(dt.empty());
      EXPECT_EQ(linked, "0");
      EXPECT_DOUBLE_EQ(account(kDealer).balance, dealer_before);
      continue;
    }
    ASSERT_EQ(dt.size(), 1u);
    EXPECT_NEAR(atof(dt[0][1].c_str()), c.commission, 1e-9);
    EXPECT_EQ(dt[0][2] + "/" + dt[0][3], "1/2");
    EXPECT_EQ(dt[0][4], std::to_string(r.discount_date));
    EXPECT_EQ(linked, dt[0][0]);
    const Rows pay = db_.query_root("SELECT method,payment_absolute,comments_for_user,dealer_transaction_id,"
                                    "discount_transaction_id,currency_id,currency_rate,payment_incurrency FROM "
                                    "payment_transactions WHERE id=" +
                                    dt[0][5]);
    ASSERT_EQ(pay.size(), 1u);
    EXPECT_EQ(pay[0][0], "4");
    EXPECT_EQ(pay[0][5] + "/" + pay[0][6], "978/1") << "in the dealer's own currency, no rate";
    EXPECT_NEAR(atof(pay[0][7].c_str()), c.commission, 1e-9);
    EXPECT_NEAR(atof(pay[0][1].c_str()), c.commission, 1e-9);
    EXPECT_EQ(pay[0][2], "dealer comission");
    EXPECT_EQ(pay[0][3], dt[0][0]);
    EXPECT_EQ(pay[0][4], std::to_string(r.discount_transaction_id));
    EXPECT_NEAR(account(kDealer).balance, dealer_before + c.commission, 1e-9);
    // Account 3 gets the net amount and gives out the commission.
    EXPECT_NEAR(special(kSpecialNet), sa3 + 100 - c.commission, 1e-6);
  }
}

// Every payment ends with a zero charge that pays the dealer again: a cycle must end, and a
// chain goes up once.
TEST_F(ChargingTest, DealerChainsEnd) {
  start(
      "INSERT INTO accounts(id,discount_period_id,is_dealer,default_comission_value) VALUES (3,1,1,0.1);"
      "INSERT INTO users(id,login,basic_account,discount_period_id) VALUES (3,'top',3,1);"
      "INSERT INTO users_accounts(uid,account_id) VALUES (3,3)");
  struct Case {
    const char* name;
    int dealer_of[4];  // the dealers of accounts 1-3
    int dealer_rows;   // written by one charge of account 1
    bool refused;      // a level 3 line tells of a dealer already on the chain
  };
  const Case cases[] = {
      {"own dealer", {0, 1, 0, 0}, 0, true},
      {"A and B deal for each other", {0, 2, 1, 0}, 1, true},
      {"three levels", {0, 2, 3, 0}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int id = 1; id <= 3; ++id) {
      account(id).dealer_account_id = c.dealer_of[id];
      account(id).default_comission_value = 0.1;
    }
    const double rows = num("SELECT COUNT(*) FROM dealer_transactions");
    log_.mark();
    charge(kAccount, 100);
    EXPECT_EQ(num("SELECT COUNT(*) FROM dealer_transactions") - rows, c.dealer_rows);
    int errors = 0;
    for (const LogLine& l : log_.lines()) errors += l.level == 3;
    EXPECT_EQ(errors > 0, c.refused) << log_.text();
  }
}

TEST_F(ChargingTest, IPTrafficCharge) {
  // 2024-01-17 14:35:12 local time (UTC+3).
  g_now = 1705491312;
  start();
  rec_->take();
  account(kAccount).dealer_account_id = 0;
  IPTrafficCharge c;
  c.slink_id = kIPLink;
  c.comment = "IP discount";
  c.amount = 10;
  c.tclass_id = 1;
  c.base_cost = 0.5;
  c.ipid = 7;
  c.bytes = 5000000000LL;
  {
    LockGuard g(kLockCache);
    rec_->discount_iptraffic(c, true);
  }
  // One transaction; the link's counters are committed before the charge's own statements.
  const std::vector<std::string> stmts = rec_->take();
  ASSERT_GE(stmts.size(), 2u);
  EXPECT_EQ(stmts.front(), "BEGIN;");
  EXPECT_EQ(stmts[1], "SELECT qnt FROM downloaded WHERE is_deleted=0 AND downloaded_id='21' AND tclass_id='1'");
  EXPECT_EQ(stmts.back(), "COMMIT;");
  const Rows row = db_.query_root(
      "SELECT t.id=d.id,t.account_id,t.discount,t.discount_with_tax,t.service_id,t.slink_id,t.discount_date,"
      "t.discount_date_hour,t.discount_date_day,t.discount_date_month,t.t_class,t.base_cost,t.ipid,t.bytes,"
      "t.discount_period_id,d.comment FROM discount_transactions_iptraffic_all t JOIN discount_transactions_all d");
  ASSERT_EQ(row.size(), 1u);
  // Starts: 14:00:00 on the 17th, 00:00:00 on the 17th and on the 1st, local time.
  const std::vector<std::string> expected = {"1",          "1",          "10",         "12.39", "11", "21",
                                             "1705491312", "1705489200", "1705438800", "1704056400", "1", "0.5",
                                             "7",          "5000000000", "1",          "IP discount"};
  EXPECT_EQ(row[0], expected);

  std::lock_guard<std::mutex> g(DTAgg::mutex());
  const auto& sums = DTAgg::instance()->iptraffic_sums().at(kIPLink);
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_NEAR(sums.begin()->second.discounted, 12.39, 1e-9);
  EXPECT_NEAR(sums.begin()->second.discounted_without_tax, 10, 1e-9);
  EXPECT_EQ(sums.begin()->second.bytes, 5000000000LL);
  EXPECT_EQ(sums.begin()->first.ipid, 7);
}

// IP-traffic charges of one transaction send their rows in one INSERT before the COMMIT, each
// row with its own charge row's id; rolled back, none of them is left.
TEST_F(ChargingTest, IPTrafficRowsOfOneTransactionGoInOneInsert) {
  start();
  account(kAccount).dealer_account_id = 0;
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    rec_->take();
    ip_charge_three(commit);
    int inserts = 0;
    for (const std::string& stmt : rec_->take())
      if (stmt.rfind("INSERT INTO discount_transactions_iptraffic_all", 0) == 0) ++inserts;
    EXPECT_EQ(inserts, commit ? 1 : 0);
    const Rows rows = db_.query_root(
        "SELECT t.ipid,t.bytes,t.discount FROM discount_transactions_iptraffic_all t JOIN discount_transactions_all d "
        "ON d.id=t.id AND d.discount=t.discount ORDER BY t.ipid");
    const Rows expected = {{"1", "1000", "1"}, {"2", "2000", "2"}, {"3", "3000", "3"}};
    EXPECT_EQ(rows, commit ? expected : Rows{});
    // Past the first, a charge row's id stays with the server until COMMIT: each traffic row
    // and each booking of the system's ledger still names its own charge row.
    const Rows net = db_.query_root(
        "SELECT d.discount,ROUND(s.outgoing_rest-s.incoming_rest,6) FROM special_transactions s "
        "JOIN discount_transactions_all d ON d.id=s.discount_transaction_id WHERE s.transaction_type=3 ORDER BY d.id");
    const Rows expected_net = {{"1", "1.000000"}, {"2", "2.000000"}, {"3", "3.000000"}};
    EXPECT_EQ(net, commit ? expected_net : Rows{});
    // The link's counters row, new in the transaction and written by each of the three
    // charges, goes in once with the last one's values.
    const Rows counters =
        db_.query_root("SELECT qnt,discounted FROM downloaded WHERE downloaded_id=21 AND tclass_id=1");
    if (!commit) {
      EXPECT_EQ(counters, Rows{});
      continue;
    }
    ASSERT_EQ(counters.size(), 1u);
    LockGuard g(kLockCache);
    iptraffic_slink_info& link = rec_->cache()->iptraffic_slinks.at(kIPLink);
    EXPECT_EQ(counters[0][0], std::to_string(link.qnt[1]));
    EXPECT_NEAR(atof(counters[0][1].c_str()), link.discounted[1], 1e-6);
  }
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
  drain();
}

// Past a transaction's first charge, a charge row and the rows naming its id go with the
// COMMIT: one of them refused there rolls the three charges back whole, cache and all; the
// same three then go through once.
TEST_F(ChargingTest, ARefusedRowOfALaterChargeRollsTheWholeTransactionBack) {
  start();
  account(kAccount).dealer_account_id = 0;
  const char* const refused[] = {"discount_transactions_all", "discount_transactions_iptraffic_all",
                                 "special_transactions"};
  for (const char* table : refused) {
    SCOPED_TRACE(table);
    const LedgerSnapshot before = take_ledger_snapshot(db_);
    const double balance = account(kAccount).balance;
    const std::string sums = dtagg_sums();
    // The third charge's rows only: the first's row is sent, and read back, on its own.
    db_.exec_root(format_string("CREATE TRIGGER refuse BEFORE INSERT ON %s FOR EACH ROW IF %s THEN SIGNAL SQLSTATE "
                                "'45000' SET MESSAGE_TEXT='refused by the test'; END IF",
                                table,
                                std::string(table) == "special_transactions" ? "NEW.incoming_rest-NEW.outgoing_rest=-3"
                                                                             : "NEW.discount=3"));
    EXPECT_THROW(ip_charge_three(true), OBX::DBASQLError);
    db_.exec_root("DROP TRIGGER refuse");
    EXPECT_EQ(account(kAccount).balance, balance);
    EXPECT_EQ(dtagg_sums(), sums) << "the aggregation sums moved";
    EXPECT_EQ(charges_since(before), 0);
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
    drain();

    ip_charge_three(true);
    EXPECT_EQ(charges_since(before), 3);
    EXPECT_LT(account(kAccount).balance, balance);
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
    drain();
  }
}

// The periodic charge: the link's counter, the aggregate, and the invoices of a user who
// pays in advance: the first fee's invoice bills what the aggregate holds, a later one waits
// as a pending entry (invoice 0) for a placeholder.
TEST_F(ChargingTest, PeriodicChargeAndAdvanceInvoices) {
  start();
  account(kAccount).dealer_account_id = 0;
  struct Case {
    const char* name;
    int advance_payment;
    int method;
    bool add_to_discounted;
    double agg;     // dtagg_periodic afterwards: what the invoices have not billed
    Rows invoiced;  // invoice_entry afterwards: in an invoice, period, sum, tax
  };
  const Rows first = {{"1", "4", "90", "21.51"}};
  const Case cases[] = {
      {"not in advance", 0, 1, true, 30 * 1.239, {}},
      {"in advance, method 3", 1, 3, true, 60 * 1.239, {}},
      {"in advance, first entry", 1, 1, true, 0, first},
      {"in advance, later entry", 1, 1, false, 0, {first[0], {"0", "0", "30", "7.17"}}},
  };
  double discounted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache().users.at(1).advance_payment = c.advance_payment;
    cache().periodic_services.at(10).discount_method = c.method;
    periodic_fee(c.add_to_discounted);
    if (c.add_to_discounted) discounted += 30;
    EXPECT_EQ(db_.query_root("SELECT invoice_id>0, discount_period_id, sum_cost, tax_amount FROM invoice_entry "
                             "WHERE slink_id=20 ORDER BY id"),
              c.invoiced);
    EXPECT_DOUBLE_EQ(cache().periodic_slinks.at(kPeriodicLink).discounted_in_curr_period, discounted);
    EXPECT_NEAR(num("SELECT discounted_in_curr_period FROM periodic_service_links WHERE id=20"), discounted, 1e-9);
    EXPECT_NEAR(num("SELECT discounted FROM dtagg_periodic WHERE slink_id=20"), c.agg, 1e-6);
  }
}

// The invoice comes before the link's deletion, which resets the account's once sum: it
// bills the fee.
TEST_F(ChargingTest, OnceChargeInvoicesAndDeletesItsLink) {
  start(
      "INSERT INTO services_data(id,service_type,service_name) VALUES (12,1,'Setup');"
      "INSERT INTO once_service_data(id,cost) VALUES (12,5);"
      "INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (22,1,1,12);"
      "INSERT INTO once_service_links(id,discount_date) VALUES (22,1704067200)");
  account(kAccount).dealer_account_id = 0;
  ASSERT_TRUE(cache().slinks.count(22));
  PeriodicCharge pc;
  pc.slink_id = 22;
  pc.comment = "once discount";
  pc.amount = 5;
  rec_->discount_once(pc);
  EXPECT_EQ(db_.query_root("SELECT i.account_id, e.name, e.discount_period_id, e.sum_cost, e.tax_amount FROM "
                           "invoice_entry e JOIN invoices i ON i.id=e.invoice_id WHERE e.slink_id=22"),
            (Rows{{"1", "Setup", "0", "5", "1.195"}}));
  EXPECT_FALSE(cache().slinks.count(22));
  EXPECT_EQ(num("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=22 AND comment='once discount'"), 1);
  EXPECT_TRUE(cache_mask_free());
}

// A once fee with the engine's invoices, a fault at each of its steps: the charge (its row, or
// the link's mark that goes with its COMMIT), the invoice (its row, its entries), the link's
// deletion. The failed step moved nothing and the ones before stay done; the next call, after
// the cache is filled anew from the database as at a restart, goes on from there: the fee
// charged once, one invoice entry billing it, the link gone, and the ledger reconciles.
TEST_F(ChargingTest, AOnceFeeIsChargedOnceWhicheverOfItsStepsFails) {
  struct Case {
    const char* table;
    int state;     // once_service_links.charged after the fault
    int charges;   // the link's charge rows after the fault
    int invoiced;  // its invoice entries after the fault
  };
  const Case cases[] = {
      {"discount_transactions_all", kOnceDue, 0, 0}, {"once_service_links", kOnceDue, 0, 0},
      {"invoices", kOnceCharged, 1, 0},              {"invoice_entry", kOnceCharged, 1, 0},
      {"blocks_info", kOnceInvoiced, 1, 1},  // the deletion's first statement
  };
  const int first_link = 22;
  std::string links =
      "INSERT INTO services_data(id,service_type,service_name) VALUES (12,1,'Setup');"
      "INSERT INTO once_service_data(id,cost) VALUES (12,5);";
  for (size_t i = 0; i < std::size(cases); ++i)
    links += format_string(
        "INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (%zu,1,1,12);"
        "INSERT INTO once_service_links(id,discount_date) VALUES (%zu,1704067200);",
        first_link + i, first_link + i);
  start(links);
  const auto once_fee = [this](int link) {
    PeriodicCharge pc;
    pc.slink_id = link;
    pc.comment = "once discount";
    pc.amount = 5;
    rec_->discount_once(pc);
  };
  const auto count = [this](const char* table, int link) {
    return static_cast<int>(num(format_string("SELECT COUNT(*) FROM %s WHERE slink_id=%i", table, link)));
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const int link = first_link + static_cast<int>(i);
    SCOPED_TRACE(c.table);
    const LedgerSnapshot before = take_ledger_snapshot(db_);
    const double balance = account(kAccount).balance;

    db_.exec_root(std::string("RENAME TABLE ") + c.table + " TO off_table");
    EXPECT_THROW(once_fee(link), OBX::DBAError);
    db_.exec_root(std::string("RENAME TABLE off_table TO ") + c.table);
    drain();
    EXPECT_EQ(count("discount_transactions_all", link), c.charges);
    EXPECT_EQ(count("invoice_entry", link), c.invoiced);
    EXPECT_EQ(num(format_string("SELECT charged FROM once_service_links WHERE id=%i", link)), c.state);
    ASSERT_TRUE(cache().once_slinks.count(link));
    EXPECT_EQ(cache().once_slinks.at(link).charged, c.state);
    if (c.charges == 0) {
      EXPECT_EQ(account(kAccount).balance, balance);
    }
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});

    // As after a restart: the cache from the database, then the next try.
    rec_->reverify();
    ASSERT_TRUE(cache().once_slinks.count(link));
    EXPECT_EQ(cache().once_slinks.at(link).charged, c.state);
    ASSERT_NO_THROW(once_fee(link)) << log_.text();
    drain();
    EXPECT_EQ(count("discount_transactions_all", link), 1);
    EXPECT_EQ(db_.query_root(format_string("SELECT sum_cost, tax_amount FROM invoice_entry WHERE slink_id=%i", link)),
              (Rows{{"5", "1.195"}}));
    EXPECT_FALSE(cache().once_slinks.count(link));
    EXPECT_EQ(num(format_string("SELECT is_deleted FROM once_service_links WHERE id=%i", link)), 1);
    EXPECT_NEAR(balance - account(kAccount).balance, 6.195, 1e-9);
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
    EXPECT_EQ(log_.count(5, "DBAccess", format_string("once fee of link %i charged already: its invoice tried again", link)),
              c.state == kOnceCharged ? 1 : 0);
    EXPECT_EQ(log_.count(5, "DBAccess",
                         format_string("once fee of link %i invoiced already: the link's deletion tried again", link)),
              c.state == kOnceInvoiced ? 1 : 0);
  }
}

// The burn of a timed payment's rest, reached through the data layer's seam: no tax.
TEST_F(ChargingTest, PaymentBurnThroughTheSeam) {
  start();
  account(kAccount).dealer_account_id = 0;
  {
    LockGuard g(kLockCache);
    DataSeams::charge().discount_payment_burn(*rec_, kAccount, 40);
  }
  EXPECT_DOUBLE_EQ(account(kAccount).balance, 960);
  const Rows row = db_.query_root("SELECT discount,discount_with_tax,comment,slink_id FROM discount_transactions_all");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"40", "40", "payment burn", "0"}));
  EXPECT_NEAR(num("SELECT discounted FROM dtagg_once WHERE account_id=1"), 40, 1e-9);
}

TEST_F(ChargingTest, PeriodicFeeDueNow) {
  start();
  periodic_slink_info& link = cache().periodic_slinks.at(kPeriodicLink);
  struct Case {
    const char* name;
    int method;
    int now;
    double discounted;
    bool unabon_block_before_start;
    double due;
  };
  const int mid = kPeriodStart + 10 * kDay;
  const Case cases[] = {
      {"1: whole fee at any time", 1, mid, 0, false, 30},
      {"1: already charged", 1, mid, 30, false, 0},
      {"1: charged more", 1, mid, 31, false, 0},
      {"2: before the end", 2, kPeriodEnd - 1, 0, false, 0},
      {"2: at the end", 2, kPeriodEnd, 0, false, 30},
      {"3: a third elapsed", 3, mid, 4, false, 6},
      {"3: all of it charged", 3, mid, 10, false, 0},
      {"3: at the start", 3, kPeriodStart, 0, false, 0},
      {"1: blocked since before the period", 1, mid, 0, true, 0},
      {"2: blocked since before the period", 2, kPeriodEnd, 0, true, 0},
      {"3: blocked since before the period", 3, mid, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache().periodic_services.at(10).discount_method = c.method;
    g_now = c.now;
    link.discounted_in_curr_period = c.discounted;
    link.is_blocked = c.unabon_block_before_start ? DBAccess::make_block_bits(0, true, false) : 0;
    link.start_block_unabon = c.unabon_block_before_start ? kPeriodStart - 100 : 0;
    link.unabon_period = c.unabon_block_before_start ? 500 : 0;
    EXPECT_NEAR(rec_->try_discount_periodic(kPeriodicLink), c.due, 1e-9);
    EXPECT_EQ(link.unabon_period, 0);
    EXPECT_TRUE(cache_mask_free());
  }

  struct Bad {
    const char* name;
    bool planned;
    int method;
    const char* text;
  };
  const Bad bad[] = {
      {"planned link", true, 1, "try_discount_periodic: no such slink_id 20"},
      {"unknown method", false, 9, "try discount periodic: unknown discount method"},
  };
  link.is_blocked = 0;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    link.is_planned = b.planned;
    cache().periodic_services.at(10).discount_method = b.method;
    try {
      rec_->try_discount_periodic(kPeriodicLink);
      ADD_FAILURE() << "no throw";
    } catch (const OBX::DBAGlukError& e) {
      EXPECT_EQ(e.message(), b.text);
    }
    EXPECT_TRUE(cache_mask_free());
  }
}

// The lengths of the period after unprepay blocks, and the prepaid units scaled by them.
TEST_F(ChargingTest, LengthsAndProratedPrepaid) {
  start();
  periodic_slink_info& link = cache().periodic_slinks.at(kIPLink);
  const discount_period_info period = cache().discount_periods.at(1);
  const int half = (kPeriodEnd - kPeriodStart) / 2;
  struct Case {
    const char* name;
    bool blocked;
    int start_block, unprepay_period, t;
    int real, pay;
    int64_t class1, absent_class;  // prorated over the whole period
    const char* log;               // a level 5 line, or ""
  };
  const Case cases[] = {
      {"no block, at the end", false, 0, 0, kPeriodEnd, 2 * half, 2 * half, 1000, -1, ""},
      {"no block, a third through", false, 0, 0, kPeriodStart + 10 * kDay, 2 * half, 10 * kDay, 1000, -1, ""},
      {"no block, at the start", false, 0, 0, kPeriodStart, 0, 0, 1000, -1, ""},
      {"blocked from the middle", true, kPeriodStart + half, 0, kPeriodEnd, half, half, 500, 0, ""},
      {"blocked since before the start", true, kPeriodStart - 1, 7, kPeriodEnd, 0, 0, 0, 0, ""},
      {"blocked, more blocked than elapsed", true, kPeriodStart + 100, 200, kPeriodEnd, 0, 0, 0, 0,
       "real_len_unprepay<0 for slink 21"},
      {"more blocked than the period", false, 0, 3 * half, kPeriodEnd, 0, 0, 0, 0,
       "real_len_unprepay<0 for slink 21"},
      {"more blocked than elapsed", false, 0, 5 * kDay, kPeriodStart + kDay, 2 * half - 5 * kDay, 0, 833, 0,
       "pay_len_unprepay<0 for slink 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.is_blocked = c.blocked ? DBAccess::make_block_bits(0, false, true) : 0;
    link.start_block_unprepay = c.start_block;
    link.unprepay_period = c.unprepay_period;
    log_.mark();
    int real = -1, pay = -1;
    rec_->get_len_unprepay(c.t, link, period, &real, &pay);
    EXPECT_EQ(real, c.real);
    EXPECT_EQ(pay, c.pay);
    if (*c.log) {
      EXPECT_EQ(log_.count(5, "DBAccess", c.log), 1) << log_.text();
    }
    // A block older than the period leaves nothing of it blocked before.
    EXPECT_EQ(link.unprepay_period, c.blocked && c.start_block <= kPeriodStart ? 0 : c.unprepay_period);
    link.unprepay_period = c.unprepay_period;
    EXPECT_EQ(rec_->get_prorated_prepaid(kIPLink, 1), c.class1);
    link.unprepay_period = c.unprepay_period;
    EXPECT_EQ(rec_->get_prorated_prepaid(kIPLink, 9), c.absent_class);
  }
}

TEST_F(ChargingTest, LinkStateUpdates) {
  start("UPDATE periodic_service_links SET is_planned=1 WHERE id=20");
  static int rehashes = 0;
  bus_conn_.on_rehash = [] { ++rehashes; };
  ASSERT_TRUE(cache().periodic_slinks.at(kPeriodicLink).is_planned);
  rec_->set_link_not_planned(kPeriodicLink);
  EXPECT_FALSE(cache().periodic_slinks.at(kPeriodicLink).is_planned);
  EXPECT_EQ(num("SELECT is_planned FROM periodic_service_links WHERE id=20"), 0);
  EXPECT_EQ(rehashes, 1);
  EXPECT_TRUE(cache_mask_free());

  EXPECT_TRUE(rec_->no_invoice_entries4slink(kPeriodicLink));
  db_.exec_root("INSERT INTO invoice_entry(slink_id) VALUES (20)");
  EXPECT_FALSE(rec_->no_invoice_entries4slink(kPeriodicLink));

  // In advance: method 1 and a user paying in advance; a service without a periodic record.
  cache().users.at(1).advance_payment = 1;
  EXPECT_TRUE(rec_->is_advance_invoiced_slink(kPeriodicLink));
  cache().users.at(1).advance_payment = 2;
  EXPECT_FALSE(rec_->is_advance_invoiced_slink(kPeriodicLink));
  cache().users.at(1).advance_payment = 1;
  cache().periodic_services.erase(10);
  EXPECT_FALSE(rec_->is_advance_invoiced_slink(kPeriodicLink));
}


// Every path that moves money, failed at each of its statements in turn (the table renamed
// away): nothing moved in the database or the cache, the ledger reconciles, and once the
// table is back the same call moves the money exactly once.
TEST_F(ChargingTest, EveryChargePathFailsWholeAndChargesOnceAfterwards) {
  start();
  struct Path {
    const char* name;
    std::vector<const char*> tables;  // each fails one statement of the path, in order
    int charges;                      // rows of discount_transactions_all a success writes
    std::function<void()> run;
  };
  int burn_id = 0;
  const Path paths[] = {
      {"account charge with a dealer",
       {"accounts", "discount_transactions_all", "special_transactions", "dealer_transactions",
        "payment_transactions"},
       2,  // the dealer's payout ends with its zero charge
       [this] { charge(kAccount, 100.0000004); }},
      {"periodic fee",
       {"periodic_service_links", "accounts", "discount_transactions_all", "special_transactions", "dtagg_periodic"},
       2,
       [this] {
         PeriodicCharge c;
         c.slink_id = kPeriodicLink;
         c.comment = "periodic discount";
         c.amount = 30;
         LockGuard g(kLockCache);
         rec_->discount_periodic(c, true);
       }},
      {"IP traffic",
       {"downloaded", "accounts", "special_transactions", "dtagg_iptraffic", "discount_transactions_iptraffic_all"},
       2,
       [this] { ip_charge(); }},
      {"payment",
       {"payment_transactions", "special_transactions", "accounts", "discount_transactions_all"},
       2,  // its zero charge, and the dealer's for the commission on it
       [this] {
         PaymentRequest p;
         p.account_id = kAccount;
         p.payment_incurrency = 50.4400001;
         p.method = 1;
         LockGuard g(kLockCache);
         rec_->payment_for_account_priv(p, 0, 0, 0, 0, 0);
       }},
      {"burn of a timed payment",
       {"accounts", "special_transactions", "dtagg_once", "payments_timed", "dtagg_cust"},
       2,
       [this, &burn_id] { rec_->burn_payment(burn_id); }},
  };

  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    for (const char* table : path.tables) {
      SCOPED_TRACE(table);
      if (std::string(path.name).rfind("burn", 0) == 0) {
        // A timed payment of 100 of which 49.56 was used: 50.44 is left to burn.
        PaymentRequest p;
        p.account_id = kAccount;
        p.payment_incurrency = 100;
        p.method = 1;
        {
          LockGuard g(kLockCache);
          rec_->payment_for_account_priv(p, 0, 0, 0, 0, g_now + 1000);
        }
        account(kAccount).dealer_account_id = 0;
        {
          LockGuard g(kLockCache);
          rec_->discount_payment_burn(kAccount, 49.56);
        }
        account(kAccount).dealer_account_id = kDealer;
        ASSERT_EQ(cache().timed_payments.size(), 1u);
        burn_id = cache().timed_payments.begin()->first;
      }
      const LedgerSnapshot before = take_ledger_snapshot(db_);
      const double balance = account(kAccount).balance, dealer = account(kDealer).balance;
      const double discounted = cache().periodic_slinks.at(kPeriodicLink).discounted_in_curr_period;
      const size_t timed = cache().timed_payments.size();
      const std::string sums = dtagg_sums();

      db_.exec_root(std::string("RENAME TABLE ") + table + " TO off_table");
      EXPECT_THROW(path.run(), OBX::DBAError);
      db_.exec_root(std::string("RENAME TABLE off_table TO ") + table);

      EXPECT_EQ(account(kAccount).balance, balance);
      EXPECT_EQ(account(kDealer).balance, dealer);
      EXPECT_EQ(cache().periodic_slinks.at(kPeriodicLink).discounted_in_curr_period, discounted);
      EXPECT_EQ(cache().timed_payments.size(), timed);
      EXPECT_EQ(dtagg_sums(), sums) << "the aggregation sums moved";
      EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
      EXPECT_EQ(charges_since(before),
                0);
      drain();

      // The fault is gone: the same call goes through, once.
      ASSERT_NO_THROW(path.run());
      EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
      EXPECT_EQ(charges_since(before),
                path.charges);
      EXPECT_NE(account(kAccount).balance, balance);
      drain();
      if (std::string(path.name).rfind("burn", 0) == 0) {
        EXPECT_NEAR(balance - account(kAccount).balance, 50.44, 1e-9) << "burnt once, what was left";
      }
    }
  }
}

// An advance payer's fee with the engine's invoices: its invoice (the first fee's own, or a
// later fee's pending entry moved into the placeholder's invoice) is part of the charge. A
// failure at any statement, the invoice's among them, leaves nothing: no balance, no charge
// row, no aggregation sum, no invoice row, and the ledger reconciles; once the fault is gone
// the same fee goes through once, with its invoice.
TEST_F(ChargingTest, AnAdvancePayersFeeAndItsInvoiceFailWholeAndGoOnceAfterwards) {
  start();
  account(kAccount).dealer_account_id = 0;
  cache().users.at(1).advance_payment = 1;
  struct Case {
    const char* name;
    bool placeholder;  // an earlier close left one in an invoice of its own
    std::vector<const char*> tables;
    Rows invoiced;  // invoice_entry afterwards: invoice (1 the new, 0 the placeholder's), name, sum
  };
  const Case cases[] = {
      {"first fee: an invoice of its own", false,
       {"accounts", "discount_transactions_all", "dtagg_periodic", "invoices", "invoice_entry"},
       {{"1", "Monthly fee", "30"}}},
      {"later fee: into the placeholder's invoice", true,
       {"accounts", "discount_transactions_all", "dtagg_periodic", "invoice_entry"},
       {{"0", "Monthly fee", "30"}}},
  };
  const auto fee = [this] { periodic_fee(true); };
  const auto entries = [this](int placeholder_invoice) {
    Rows rows = db_.query_root("SELECT invoice_id, name, sum_cost FROM invoice_entry ORDER BY id");
    for (auto& row : rows) row[0] = row[0] == std::to_string(placeholder_invoice) ? "0" : "1";
    return rows;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : c.tables) {
      SCOPED_TRACE(table);
      db_.exec_root("DELETE FROM invoice_entry");
      db_.exec_root("DELETE FROM invoices");
      int placeholder_invoice = -1;
      if (c.placeholder) {
        db_.exec_root("INSERT INTO invoices(account_id, uid) VALUES (1, 1)");
        placeholder_invoice = static_cast<int>(num("SELECT MAX(id) FROM invoices"));
        db_.exec_root(format_string("INSERT INTO invoice_entry(invoice_id, name, slink_id, qnt, base_cost, sum_cost, "
                                    "tax_amount) VALUES (%i, '[temporary row]', %i, -1, -1, -1, -1)",
                                    placeholder_invoice, kPeriodicLink));
      }
      const Rows invoice_rows = db_.query_root("SELECT * FROM invoices ORDER BY id");
      const Rows entry_rows = db_.query_root("SELECT * FROM invoice_entry ORDER BY id");
      const LedgerSnapshot before = take_ledger_snapshot(db_);
      const double balance = account(kAccount).balance;
      const double discounted = cache().periodic_slinks.at(kPeriodicLink).discounted_in_curr_period;
      const std::string sums = dtagg_sums();

      db_.exec_root(std::string("RENAME TABLE ") + table + " TO off_table");
      EXPECT_THROW(fee(), OBX::DBAError);
      db_.exec_root(std::string("RENAME TABLE off_table TO ") + table);

      EXPECT_EQ(account(kAccount).balance, balance);
      EXPECT_EQ(cache().periodic_slinks.at(kPeriodicLink).discounted_in_curr_period, discounted);
      EXPECT_EQ(dtagg_sums(), sums) << "the aggregation sums moved";
      EXPECT_EQ(db_.query_root("SELECT * FROM invoices ORDER BY id"), invoice_rows);
      EXPECT_EQ(db_.query_root("SELECT * FROM invoice_entry ORDER BY id"), entry_rows);
      EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
      EXPECT_EQ(charges_since(before), 0);
      drain();

      ASSERT_NO_THROW(fee());
      EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
      EXPECT_EQ(charges_since(before), 1);
      EXPECT_EQ(entries(placeholder_invoice), c.invoiced) << "the fee billed once, the placeholder gone";
      drain();
    }
  }
}

// A round trip carries the statements whose results are not read ahead of one whose result
// is. Any statement of it failing (first, in the middle, last, or ahead of the COMMIT, which
// then never runs) fails the charge there: only the ROLLBACK follows, nothing of the charge
// stays in the tables or the cache, the ledger reconciles, and once the fault is gone the same
// charge goes through once.
TEST_F(ChargingTest, AFailedStatementOfARoundTripRollsTheChargeBackWhole) {
  start();
  const std::function<void()> ip_alone = [this] {
    account(kAccount).dealer_account_id = 0;
    ip_charge();
  };
  const std::function<void()> with_dealer = [this] {
    account(kAccount).dealer_account_id = kDealer;
    charge(kAccount, 100);
  };
  const auto trips_of = [](const std::function<void()>& run) {
    const uint64_t before = MySQLCtx::round_trips();
    run();
    return MySQLCtx::round_trips() - before;
  };
  // Whole charges first: from here on the counters' and the aggregate's rows exist (a new
  // aggregate's row and the read of its id go with the COMMIT as well).
  EXPECT_EQ(trips_of(ip_alone), 2u);
  const uint64_t ip_trips = trips_of(ip_alone);
  const uint64_t dealer_trips = trips_of(with_dealer);
  ASSERT_EQ(ip_trips, 2u) << "up to the charge row, then the rest with the COMMIT";
  drain();

  struct Case {
    const char* name;
    const char* event;  // of the trigger that refuses the statement
    const char* table;
    const char* when;   // on NEW
    bool dealer;
    uint64_t trip;      // the failed round trip of the charge, from 1; 0: its last
  };
  const Case cases[] = {
      {"balance, in the first round trip", "UPDATE", "accounts", "1", false, 1},
      {"charge row, last of the first", "INSERT", "discount_transactions_all", "1", false, 1},
      {"counters, first of the last", "UPDATE", "downloaded", "1", false, 2},
      {"tax account", "UPDATE", "special_accounts", "NEW.id=2", false, 2},
      {"tax row", "INSERT", "special_transactions", "NEW.transaction_type=2", false, 2},
      {"net account", "UPDATE", "special_accounts", "NEW.id=3", false, 2},
      {"net row", "INSERT", "special_transactions", "NEW.transaction_type=3", false, 2},
      {"aggregate", "UPDATE", "dtagg_iptraffic", "1", false, 2},
      {"traffic row, ahead of the COMMIT", "INSERT", "discount_transactions_iptraffic_all", "1", false, 2},
      {"dealer row's payout, ahead of the COMMIT", "UPDATE", "dealer_transactions", "1", true, 0},
      {"charge row's dealer row, ahead of the COMMIT", "UPDATE", "discount_transactions_all", "1", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::function<void()>& run = c.dealer ? with_dealer : ip_alone;
    const uint64_t whole = c.dealer ? dealer_trips : ip_trips;
    const LedgerSnapshot before = take_ledger_snapshot(db_);
    const double balance = account(kAccount).balance, dealer = account(kDealer).balance;
    const std::string sums = dtagg_sums();
    const Rows counters = db_.query_root("SELECT qnt,discounted FROM downloaded");

    db_.exec_root(format_string("CREATE TRIGGER refuse BEFORE %s ON %s FOR EACH ROW IF %s THEN SIGNAL SQLSTATE "
                                "'45000' SET MESSAGE_TEXT='refused by the test'; END IF",
                                c.event, c.table, c.when));
    const uint64_t trips = MySQLCtx::round_trips();
    try {
      run();
      ADD_FAILURE() << "the charge went through";
    } catch (const OBX::DBASQLError& e) {
      EXPECT_EQ(e.message(), "MySQL query failed: refused by the test");
    }
    db_.exec_root("DROP TRIGGER refuse");
    EXPECT_EQ(MySQLCtx::round_trips() - trips, (c.trip ? c.trip : whole) + 1) << "more than the ROLLBACK followed";

    EXPECT_EQ(account(kAccount).balance, balance);
    EXPECT_EQ(account(kDealer).balance, dealer);
    EXPECT_EQ(dtagg_sums(), sums) << "the aggregation sums moved";
    EXPECT_EQ(db_.query_root("SELECT qnt,discounted FROM downloaded"), counters);
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
    EXPECT_EQ(charges_since(before), 0);
    drain();

    EXPECT_EQ(trips_of(run), whole);
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
    EXPECT_EQ(charges_since(before), c.dealer ? 2 : 1);
    EXPECT_NE(account(kAccount).balance, balance);
    drain();
  }
}

// A new aggregate's row goes with the charge's next round trip, its id read in the same. Refused
// there, the charge rolls back whole, the entry too; the next try inserts the row once, and
// later charges of the key, even one before that round trip, update the row it inserted.
TEST_F(ChargingTest, ANewAggregateRowRidesWithTheNextRoundTrip) {
  start();
  constexpr int kNewIP = 167772999;
  const auto rows_of = [this] {
    return db_.query_root(format_string(
        "SELECT id,discounted,bytes FROM dtagg_iptraffic WHERE slink_id=%i AND ipid=%i", kIPLink, kNewIP));
  };
  const auto cached = [] {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    const auto& sums = DTAgg::instance()->iptraffic_sums();
    const auto set = sums.find(kIPLink);
    if (set == sums.end()) return std::optional<dtagg_iptraffic_entry>{};
    const auto it = set->second.find({1, 1, kNewIP});
    return it == set->second.end() ? std::optional<dtagg_iptraffic_entry>{} : std::optional{it->second};
  };
  account(kAccount).dealer_account_id = 0;
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  const double balance = account(kAccount).balance;

  db_.exec_root("CREATE TRIGGER refuse BEFORE INSERT ON dtagg_iptraffic FOR EACH ROW SIGNAL SQLSTATE '45000' "
                "SET MESSAGE_TEXT='refused by the test'");
  EXPECT_THROW(ip_charge(kNewIP), OBX::DBASQLError);
  db_.exec_root("DROP TRIGGER refuse");
  EXPECT_EQ(account(kAccount).balance, balance);
  EXPECT_FALSE(cached()) << "the entry stayed after the ROLLBACK";
  EXPECT_EQ(rows_of(), Rows{});
  EXPECT_EQ(charges_since(before), 0);

  {
    LockGuard g(kLockCache);
    MoneyTransaction tx(rec_);
    ip_charge_locked(kNewIP);
    ip_charge_locked(kNewIP);
    tx.commit();
  }
  const Rows rows = rows_of();
  ASSERT_EQ(rows.size(), 1u);
  const std::optional<dtagg_iptraffic_entry> e = cached();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::to_string(e->id), rows[0][0]) << "the cache names the row";
  EXPECT_FALSE(e->id_rows);
  EXPECT_EQ(rows[0][2], std::to_string(2 * (3 << 20)));
  EXPECT_NEAR(atof(rows[0][1].c_str()), e->discounted, 1e-6);
  EXPECT_EQ(charges_since(before), 2);
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});

  // The next charge of the key updates that row.
  ip_charge(kNewIP);
  EXPECT_EQ(rows_of().at(0)[2], std::to_string(3 * (3 << 20)));

  // Twice before any round trip: the second sends the first one's INSERT to learn the id.
  constexpr int kOtherIP = 167773000;
  {
    LockGuard g(kLockCache);
    MoneyTransaction tx(rec_);
    DTAgg::loaded().post_iptraffic(kIPLink, {1, 1, kOtherIP}, {1, 1, 10}, -1, rec_);
    DTAgg::loaded().post_iptraffic(kIPLink, {1, 1, kOtherIP}, {2, 2, 5}, -1, rec_);
    tx.commit();
  }
  EXPECT_EQ(db_.query_root(format_string("SELECT discounted,bytes FROM dtagg_iptraffic WHERE ipid=%i", kOtherIP)),
            (Rows{{"3", "15"}}));
  drain();
}

// Ledger ids past 2^31 are carried whole through every row that names them.
TEST_F(ChargingTest, LedgerIdsPast32Bits) {
  start(
      "ALTER TABLE discount_transactions_all AUTO_INCREMENT=3000000000;"
      "ALTER TABLE special_transactions AUTO_INCREMENT=3000000100;"
      "ALTER TABLE payment_transactions AUTO_INCREMENT=3000000200;"
      "ALTER TABLE dealer_transactions AUTO_INCREMENT=3000000300");
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  const DiscountRequest r = charge(kAccount, 100, false, kPeriodicLink);
  EXPECT_GE(r.discount_transaction_id, 3000000000LL);
  const std::string id = std::to_string(r.discount_transaction_id);
  const Rows dealer =
      db_.query_root("SELECT id,payment_transaction_id FROM dealer_transactions WHERE discount_transaction_id=" + id);
  ASSERT_EQ(dealer.size(), 1u);
  EXPECT_EQ(dealer[0][0], "3000000300");
  EXPECT_EQ(dealer[0][1], "3000000200");
  EXPECT_EQ(db_.query_root("SELECT dealer_transaction_id FROM discount_transactions_all WHERE id=" + id)[0][0],
            "3000000300");
  EXPECT_EQ(db_.query_root("SELECT dealer_transaction_id,discount_transaction_id FROM payment_transactions WHERE "
                           "id=3000000200")[0],
            (std::vector<std::string>{"3000000300", id}));
  // Tax, net, and the payout of the commission.
  EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM special_transactions WHERE discount_transaction_id=" + id)[0][0],
            "3");

  IPTrafficCharge c;
  c.slink_id = kIPLink;
  c.comment = "IP discount";
  c.amount = 1;
  c.tclass_id = 1;
  c.bytes = 1 << 20;
  {
    LockGuard g(kLockCache);
    rec_->discount_iptraffic(c, true);
  }
  EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM discount_transactions_iptraffic_all t JOIN discount_transactions_all "
                           "d ON d.id=t.id WHERE t.id>3000000000")[0][0],
            "1");
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
}

// Faults of the server while a charge waits on a row lock that another session holds: the
// lock wait times out, the session is killed, or its query is. Nothing of the charge stays,
// in the database or the cache, and the next charge goes through on a live session.
TEST_F(ChargingTest, ServerFaultsDuringAChargeRollItBackWhole) {
  start();
  // Short lock waits on every free connection.
  {
    DBACtx* pool = registry()->dbactx();
    std::vector<std::unique_ptr<PooledDBContext>> held;
    while (pool->free_count() > 0) {
      held.push_back(std::make_unique<PooledDBContext>());
      SQLResult r;
      DBAccess::run_exec_on_context(held.back()->get_context(), "SET SESSION innodb_lock_wait_timeout=2", &r,
                                    nullptr);
    }
  }
  const char* cases[] = {"lock wait time-out", "KILL", "KILL QUERY"};
  for (const char* fault : cases) {
    SCOPED_TRACE(fault);
    const LedgerSnapshot before = take_ledger_snapshot(db_);
    const double balance = account(kAccount).balance;
    db_.exec_root("BEGIN; SELECT balance FROM special_accounts WHERE id=3 FOR UPDATE");
    std::atomic<bool> threw{false};
    std::thread charger([&] {
      try {
        charge(kAccount, 100);
      } catch (const OBX::DBAError&) {
        threw = true;
      }
    });
    // The charge's session, waiting on the row.
    const std::string session = session_running("INFO LIKE 'UPDATE special_accounts SET balance%'");
    ASSERT_FALSE(session.empty()) << "the charge never waited";
    if (std::string(fault) == "KILL") db_.exec_root("KILL " + session);
    if (std::string(fault) == "KILL QUERY") db_.exec_root("KILL QUERY " + session);
    charger.join();
    db_.exec_root("ROLLBACK");
    EXPECT_TRUE(threw.load());

    EXPECT_EQ(account(kAccount).balance, balance);
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
    EXPECT_EQ(charges_since(before),
              0);

    charge(kAccount, 100);
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
    EXPECT_NEAR(balance - account(kAccount).balance, 123.9, 1e-9);
    drain();
  }
}

// A charge made inside a caller's transaction (a timed event's TransactionDBA) joins it: the
// rows and the cached balance stand or fall with the caller's COMMIT. With transactions off
// the caller has none, and the charge is a transaction of its own on the caller's connection.
TEST_F(ChargingTest, ChargeInsideACallersTransactionFollowsIt) {
  start();
  account(kAccount).dealer_account_id = 0;
  struct Case {
    const char* name;
    bool transactions;
    bool commit;
    bool kept;
  };
  const Case cases[] = {
      {"committed by the caller", true, true, true},
      {"rolled back by the caller", true, false, false},
      {"transactions off: its own", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBACtx::set_transactions_enabled_for_test(c.transactions);
    const LedgerSnapshot before = take_ledger_snapshot(db_);
    const double balance = account(kAccount).balance;
    RehashCounter rehash;
    registry()->rehash()->add_listener(&rehash);
    {
      TransactionDBA tx;
      DiscountRequest r;
      r.account_id = kAccount;
      r.discount = 1000;  // crosses zero: a rehash once committed
      r.comment = "in a timed event";
      {
        LockGuard g(kLockCache);
        tx.make_abstract_discount(r, true);
      }
      EXPECT_EQ(account(kAccount).balance, balance - 1000);
      EXPECT_EQ(num("SELECT balance FROM accounts WHERE id=1"), c.transactions ? balance : balance - 1000)
          << "others see it only after the COMMIT";
      EXPECT_EQ(rehash.accounts, c.transactions ? 0 : 1);
      if (c.commit) tx.transaction().commit();
    }
    EXPECT_EQ(rehash.accounts, c.kept ? 1 : 0);
    EXPECT_EQ(account(kAccount).balance, c.kept ? balance - 1000 : balance);
    EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
    // Back where it was for the next case.
    if (c.kept) {
      LockGuard g(kLockCache);
      account(kAccount).balance = balance;
      db_.exec_root(format_string("UPDATE accounts SET balance='%lf' WHERE id=1", balance));
    }
    drain();
  }
  DBACtx::set_transactions_enabled_for_test(false);
}

// A deadlock with another session, in which the charge is the victim (the other session has
// changed more rows): the server undid the whole charge, so nothing of it is sent again and
// nothing of it stays; the next charge goes through.
TEST_F(ChargingTest, DeadlockVictimChargeLeavesNothing) {
  start(
      "CREATE TABLE weight (id INT PRIMARY KEY, v INT NOT NULL DEFAULT 0) ENGINE=InnoDB;"
      "INSERT INTO weight(id) SELECT seq FROM seq_1_to_500");
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  const double balance = account(kAccount).balance, dealer = account(kDealer).balance;
  // The other session: many rows, then the dealer's account row.
  db_.exec_root("BEGIN; UPDATE weight SET v=v+1; SELECT balance FROM accounts WHERE id=2 FOR UPDATE");
  std::string error;
  std::thread charger([&] {
    try {
      charge(kAccount, 100);  // its dealer payout waits on account 2
    } catch (const OBX::DBAError& e) {
      error = e.message();
    }
  });
  ASSERT_NE(session_running("INFO LIKE 'UPDATE accounts SET balance=%' AND INFO LIKE '%id=''2'''"), "")
      << "the payout never waited";
  // Closes the cycle: the charge holds account 1.
  db_.exec_root("UPDATE accounts SET credit=credit WHERE id=1");
  charger.join();
  db_.exec_root("ROLLBACK");
  EXPECT_NE(error.find("Deadlock"), std::string::npos) << error;

  EXPECT_EQ(account(kAccount).balance, balance);
  EXPECT_EQ(account(kDealer).balance, dealer);
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
  EXPECT_EQ(charges_since(before),
            0);
  charge(kAccount, 100);
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
  EXPECT_NEAR(account(kDealer).balance - dealer, 10, 1e-9);
}

// A timed payment made in a caller's transaction that rolls back leaves no customer
// aggregate behind, in the tables or in memory: its statements ran in that transaction.
TEST_F(ChargingTest, TimedPaymentInARolledBackTransactionLeavesNothing) {
  start();
  DBACtx::set_transactions_enabled_for_test(true);
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  {
    TransactionDBA tx;
    PaymentRequest p;
    p.account_id = kAccount;
    p.payment_incurrency = 100;
    p.method = 1;
    LockGuard g(kLockCache);
    tx.payment_for_account_priv(p, 0, 0, 0, 0, g_now + 1000);
    EXPECT_EQ(cache().timed_payments.size(), 1u);
  }
  DBACtx::set_transactions_enabled_for_test(false);
  EXPECT_EQ(num("SELECT COUNT(*) FROM dtagg_cust") + num("SELECT COUNT(*) FROM payments_timed"), 0);
  EXPECT_TRUE(cache().timed_payments.empty());
  EXPECT_TRUE(cache().accounts.at(kAccount).timed_payment_ids.empty());
  {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    EXPECT_TRUE(DTAgg::instance()->cust_aggs().empty());
  }
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
}

// A COMMIT whose reply is lost while the server still holds it (every commit waits on a global
// read lock): the old session is ended before the outcome is read, so the charge counts as
// rolled back and stays so when the lock goes. Runs alone: it blocks every commit on the
// shared server for a moment.
class CommitBlockingDBA : public RecordingDBA {
 public:
  explicit CommitBlockingDBA(TestDatabase& db) : db_(db) {}
  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    if (stmt == "COMMIT;" && block.exchange(false)) db_.exec_root("FLUSH TABLES WITH READ LOCK");
    return RecordingDBA::exec_slot(stmt, result, log_text);
  }
  std::atomic<bool> block{false};

 private:
  TestDatabase& db_;
};

TEST_F(ChargingTest, LostCommitReplyIsSettledByEndingTheOldSession) {
  CommitBlockingDBA* dba = nullptr;
  start("", "database_timeout = 1\n", [&] { return dba = new CommitBlockingDBA(db_); });
  account(kAccount).dealer_account_id = 0;
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  const double balance = account(kAccount).balance;
  dba->block = true;
  log_.mark();
  EXPECT_THROW(charge(kAccount, 100), OBX::DBASQLError);
  db_.exec_root("UNLOCK TABLES");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EXPECT_EQ(account(kAccount).balance, balance);
  EXPECT_EQ(num("SELECT balance FROM accounts WHERE id=1"), balance) << "the old session committed after all";
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
  // The charge goes through on the new session.
  charge(kAccount, 100);
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
  EXPECT_NEAR(balance - account(kAccount).balance, 123.9, 1e-9);
}

// A COMMIT that goes through while its reply is lost (a read time-out behind it): the
// outcome is read on a new session, and the aggregate row that rode with the COMMIT, its id
// and the money stand once, in the rows and in the cache.
class LateCommitReplyDBA : public RecordingDBA {
 public:
  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    if (stmt == "COMMIT;" && late.exchange(false)) return RecordingDBA::exec_slot("COMMIT; DO SLEEP(3)", result, log_text);
    return RecordingDBA::exec_slot(stmt, result, log_text);
  }
  std::atomic<bool> late{false};
};

TEST_F(ChargingTest, ACommitWhoseReplyIsLostButWentThroughKeepsItsNewAggregateRow) {
  LateCommitReplyDBA* dba = nullptr;
  start("", "database_timeout = 1\n", [&] { return dba = new LateCommitReplyDBA; });
  account(kAccount).dealer_account_id = 0;
  constexpr int kNewIP = 167773001;
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  const double balance = account(kAccount).balance;
  dba->late = true;
  log_.mark();
  ASSERT_NO_THROW(ip_charge(kNewIP)) << log_.text();
  ASSERT_EQ(log_.count(3, "DBAccess", "COMMIT reply lost, the transaction is found committed"), 1) << log_.text();

  const Rows rows =
      db_.query_root(format_string("SELECT id FROM dtagg_iptraffic WHERE slink_id=%i AND ipid=%i", kIPLink, kNewIP));
  ASSERT_EQ(rows.size(), 1u);
  {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    const auto& set = DTAgg::instance()->iptraffic_sums().at(kIPLink);
    const auto it = set.find({1, 1, kNewIP});
    ASSERT_NE(it, set.end());
    EXPECT_EQ(std::to_string(it->second.id), rows[0][0]) << "the cache names the row";
  }
  EXPECT_EQ(charges_since(before), 1);
  EXPECT_EQ(num("SELECT balance FROM accounts WHERE id=1"), account(kAccount).balance);
  EXPECT_LT(account(kAccount).balance, balance);
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
  drain();
}

// Many charges of an amount with more than six decimals: the balance moves by exactly the
// rounded amounts the rows hold.
TEST_F(ChargingTest, RoundedOnceSoRowsAndBalanceAgree) {
  start();
  account(kAccount).dealer_account_id = 0;
  const LedgerSnapshot before = take_ledger_snapshot(db_);
  for (int i = 0; i < 300; ++i) {
    try {
      charge(kAccount, 0.0574376964, true);
    } catch (const OBX::DBAError& e) {
      FAIL() << "charge " << i << ": " << e.message() << "\n" << log_.text();
    }
  }
  EXPECT_EQ(ledger_since(before), std::vector<std::string>{});
  EXPECT_NEAR(1000 - account(kAccount).balance, 300 * 0.057438, 1e-9);
  EXPECT_NEAR(num("SELECT balance FROM accounts WHERE id=1"), account(kAccount).balance, 1e-9);
}

}  // namespace
