// The timed events against the private database with the timed events fixture, on real time
// and a real scheduler thread (events a few seconds ahead): the waits and their caps, a
// planned link that starts, fees at the rebuild and at the period's start, the barrier, the
// flow delay, a period close that moves everyone on and mails the invoice, stop and start,
// a request just before the wait, a close that keeps failing, a link that fails in the
// close, periodic services without an expiry, a once fee whose invoice fails (across a
// restart), a credit that expires below zero, and a close or a fee that fails part-way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/periodic/BusPeriodic.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"
#include "foundation/tests/MailTestSupport.h"
#include "tests/support/LedgerCheck.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;
using std::chrono::milliseconds;
using test_support::wait_until;

constexpr int kDay = 86400;
constexpr int kMonth = 30 * kDay;
constexpr const char* kSource = "BusPeriodic";

std::string period_sql(int id, int start, int end) {
  return format_string("INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, "
                       "custom_duration, static_id, is_expired) VALUES (%i, %i, %i, 1048576, %i, %i, %i, 0);",
                       id, start, end, end - start, end - start, id);
}

// A periodic link of the user on its own account.
std::string link_sql(int id, int user, int service, int period, int start_date, bool planned = false) {
  return format_string("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (%i, %i, %i, %i);"
                       "INSERT INTO periodic_service_links (id, discount_period_id, start_date, is_planned) "
                       "VALUES (%i, %i, %i, %i);",
                       id, user, user, service, id, period, start_date, planned ? 1 : 0);
}

// The scheduler's threads in this process, by the name it gives its thread.
int scheduler_threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "busperiodic") ++n;
  }
  closedir(dir);
  return n;
}

class BusPeriodicTest : public DataTest {
 protected:
  void SetUp() override {
    install_data_seams();
    bus_conn_.attach(bus_.get());
    DataSeams::install(&bus_conn_);
  }
  void TearDown() override {
    if (periodic_) periodic_->stop();
    bus_conn_.attach(static_cast<BusPeriodic*>(nullptr));
    DataSeams::install(static_cast<BusSeam*>(nullptr));
    periodic_.reset();
    DBACtx::set_transactions_enabled_for_test(false);
    DBACache::instance()->filled = false;  // the next test's registry fills it again
    DataTest::TearDown();
  }

  // The fixture, then sql, then the data module and the scheduler (not started), which
  // the data layer reaches through the bus connection.
  void start(const std::string& sql, const std::string& config = "") {
    db_.load_sql_file(fixture_path("periodic.sql"));
    if (!sql.empty()) db_.exec_root(sql);
    start_data("dbcount = 2\ndb_transaction_enable = yes\ndatabase_reconnect_count = 1\nlog_file_verificator = " +
               dir_.path + "/repair.sql\n" + config);
    EXPECT_EQ(cache().verificator_errors, 0) << report_blocks_of(dir_.path + "/repair.sql");
    periodic_ = std::make_unique<BusPeriodic>();
    bus_conn_.attach(periodic_.get());
  }

  DBACache& cache() { return *dba_->cache(); }
  std::string value(const std::string& sql) {
    const Rows r = db_.query_root(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  int fees(int link) {
    return atoi(value(format_string("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=%i AND "
                                    "comment='Periodic discount'",
                                    link))
                    .c_str());
  }
  int lines(const std::string& text) { return log_.count(7, kSource, text); }
  bool wait_lines(const std::string& text, int n, int ms) {
    return wait_until([&] { return lines(text) >= n; }, milliseconds(ms));
  }
  std::map<int, double> cached_balances() {
    LockGuard g(kLockCache);
    std::map<int, double> out;
    for (const auto& [id, a] : cache().accounts) out[id] = a.balance;
    return out;
  }
  // Runs work with a statement refused by a trigger ("BEFORE <event> ON <table> FOR EACH
  // ROW"), or, without one, with the table locked and the session that waits for it KILLed.
  // False when nothing ever waited for the table.
  bool with_fault(const char* trigger, const std::string& table, const std::function<void()>& work) {
    if (trigger) {
      db_.exec_root(std::string("CREATE TRIGGER refuse ") + trigger +
                    " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'");
      work();
      db_.exec_root("DROP TRIGGER refuse");
      return true;
    }
    db_.exec_root("LOCK TABLES " + table + " WRITE");
    std::thread worker(work);
    Rows waiting;
    wait_until(
        [&] {
          waiting = db_.query_root("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_.name() +
                                   "' AND STATE LIKE 'Waiting for table%'");
          return !waiting.empty();
        },
        milliseconds(10000));
    if (!waiting.empty()) db_.exec_root("KILL " + waiting[0][0]);
    db_.exec_root("UNLOCK TABLES");
    worker.join();
    return !waiting.empty();
  }

  const int now_ = static_cast<int>(time(nullptr));
  std::unique_ptr<BusLogic> bus_ = std::make_unique<BusLogic>();  // no worker: the messages wait
  BusConnection bus_conn_;
  std::unique_ptr<BusPeriodic> periodic_;
};

// With nothing timed the thread waits without a limit; a planned link that the data layer
// adds wakes it, and once its start has passed the link is no longer planned.
TEST_F(BusPeriodicTest, EmptyQueueWaitsUntilAPlannedLinkStarts) {
  start("UPDATE accounts SET discount_period_id=0; UPDATE users SET discount_period_id=0");
  ASSERT_EQ(periodic_->start(), 0);
  ASSERT_TRUE(wait_lines("i am going to wait for weather...", 1, 3000)) << log_.text();
  EXPECT_TRUE(periodic_->events_for_test().empty());

  int link = 0;
  {
    LockGuard g(kLockCache);
    discount_period_info tmpl;
    tmpl.start_date = now_;
    tmpl.periodic_type = discount_period_info::kCustom;
    tmpl.custom_duration = kMonth;
    periodic_slink_info planned;
    planned.discount_period_id = dba_->new_discount_period(tmpl);
    planned.start_date = now_ + 2;
    planned.expire_date = -1;
    dba_->add_periodic_slink(10, &link, cache().users.at(1), 0, false, &planned);
  }
  ASSERT_NE(link, 0);
  EXPECT_EQ(value(format_string("SELECT is_planned FROM periodic_service_links WHERE id=%i", link)), "1");
  EXPECT_TRUE(wait_until(
      [&] { return value(format_string("SELECT is_planned FROM periodic_service_links WHERE id=%i", link)) == "0"; },
      milliseconds(9000)))
      << log_.text();
  EXPECT_GE(lines(format_string("periodic type start_date for %i", link)), 1);
  // Started: its fee is taken by the rebuild that its start asked for.
  EXPECT_TRUE(wait_until([&] { return fees(link) == 1; }, milliseconds(3000)));
}

// The wait goes to the first event but never beyond 60 hours; timed_wait_sleep makes it
// wake that often without rebuilding.
struct WaitCase {
  const char* name;
  int timed_wait_sleep;
  const char* line;
  int wakes;  // such lines, at least, 3.5 s after the first
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitTest : public BusPeriodicTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitTest, CapsTheWait) {
  const WaitCase& c = GetParam();
  // The only event: the end of a period 100 hours from now.
  start(period_sql(2, now_ - kDay, now_ + 100 * 3600), format_string("timed_wait_sleep = %i\n", c.timed_wait_sleep));
  ASSERT_EQ(periodic_->start(), 0);
  ASSERT_TRUE(wait_lines(c.line, 1, 3000)) << log_.text();
  // The window in which the wakes are counted: once a second at most, not in a loop.
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_GE(lines(c.line), c.wakes);
  EXPECT_LE(lines(c.line), c.wakes + 2);
  EXPECT_EQ(lines("real_rehash start"), 1) << "a wake rebuilds nothing";
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitTest,
                         ::testing::Values(WaitCase{"capped", 0, "i am going to wait for 216000 sec...", 1},
                                           WaitCase{"timed_wait_sleep_1", 1, "i am going to wait for 1 sec...", 4}),
                         [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

// A method 1 link whose period has started is charged the whole fee by the rebuild, once: the
// next rebuild finds nothing due. One whose period starts in 2 s is charged 3 s after that.
TEST_F(BusPeriodicTest, Method1FeeAtTheRebuildOrAfterTheStart) {
  const int later = now_ + 2;
  start(period_sql(2, now_ - kDay, now_ - kDay + kMonth) + period_sql(3, later, later + kMonth) +
        link_sql(20, 1, 10, 2, now_ - kDay) + link_sql(21, 2, 10, 3, later));
  ASSERT_EQ(periodic_->start(), 0);
  ASSERT_TRUE(wait_until([&] { return fees(20) == 1; }, milliseconds(3000))) << log_.text();
  EXPECT_EQ(value("SELECT discount FROM discount_transactions_all WHERE slink_id=20"), "30");
  EXPECT_EQ(value("SELECT discounted_in_curr_period FROM periodic_service_links WHERE id=20"), "30");
  EXPECT_EQ(fees(21), 0);

  ASSERT_TRUE(wait_until([&] { return fees(21) == 1; }, milliseconds(8000))) << log_.text();
  EXPECT_GE(atoi(value("SELECT discount_date FROM discount_transactions_all WHERE slink_id=21").c_str()), later + 3);
  EXPECT_EQ(value("SELECT discount FROM discount_transactions_all WHERE slink_id=21"), "30");
  const int rebuilds = lines("real_rehash finished");
  periodic_->rehash_periodic();
  ASSERT_TRUE(wait_lines("real_rehash finished", rebuilds + 1, 3000));
  EXPECT_EQ(fees(20), 1);
  EXPECT_EQ(fees(21), 1);
}

// What one charge takes: nothing below the barrier when it applies, nothing for an amount
// that is not positive or a planned link; the amount counts in discounted_in_curr_period.
// A charge that fails leaves the cache as it was and says so.
TEST_F(BusPeriodicTest, Charge) {
  start(period_sql(2, now_ - kDay, now_ + kMonth) + link_sql(20, 1, 12, 2, now_ - kDay) +
        link_sql(21, 2, 12, 2, now_ + kDay, true));
  struct Case {
    const char* name;
    int link;
    double amount;
    bool barrier;
    int rows;
  };
  const Case cases[] = {
      {"below the default barrier", 20, 0.005, true, 0},
      {"the barrier off", 20, 0.005, false, 1},
      {"zero", 20, 0, false, 0},
      {"negative", 20, -1, false, 0},
      {"a planned link", 21, 5, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = fees(c.link);
    const double discounted = cache().periodic_slinks.at(c.link).discounted_in_curr_period;
    periodic_->charge(c.link, c.amount, c.barrier);
    EXPECT_EQ(fees(c.link) - before, c.rows);
    EXPECT_NEAR(cache().periodic_slinks.at(c.link).discounted_in_curr_period - discounted, c.rows ? c.amount : 0,
                1e-9);
  }
  EXPECT_EQ(log_.count(7, kSource, "try to discount -1.000000 from 20"), 1);
  EXPECT_EQ(value("SELECT discounted_in_curr_period FROM periodic_service_links WHERE id=20"), "0.005");

  const double balance = cache().accounts.at(1).balance;
  db_.exec_root("RENAME TABLE discount_transactions_all TO off_table");
  log_.mark();
  periodic_->charge(20, 2, false);
  db_.exec_root("RENAME TABLE off_table TO discount_transactions_all");
  EXPECT_EQ(log_.suffixes(3, kSource, "charge of 2.000000 from link 20 failed: ").size(), 1u) << log_.text();
  EXPECT_EQ(cache().accounts.at(1).balance, balance);
  EXPECT_NEAR(cache().periodic_slinks.at(20).discounted_in_curr_period, 0.005, 1e-9);
  EXPECT_EQ(value("SELECT discounted_in_curr_period FROM periodic_service_links WHERE id=20"), "0.005");
  {
    std::lock_guard<std::mutex> m(LockSet::instance().master());
    ASSERT_EQ(LockSet::instance().try_lock(kLockCache), 0) << "the failed charge kept the cache mask";
    LockSet::instance().release(kLockCache);
  }
}

// A 30-day period with the default settings: a 64th of it plus up to 259 s at random. A
// method 3 link's flow event charges what is due and queues the next one that far ahead.
TEST_F(BusPeriodicTest, FlowDelay) {
  start(period_sql(2, now_ - kDay, now_ - kDay + kMonth) + link_sql(20, 1, 11, 2, now_ - kDay));
  int r = 0;
  periodic_->set_random_for_test([&] { return r; });
  struct Case {
    int length, random, want;
  };
  const Case cases[] = {
      {kMonth, 0, 40500},   {kMonth, 259, 40759}, {kMonth, 260, 40500},
      {kMonth, 1000, 40720}, {0, 7, 0},            {64, 5, 1},  // 0.0064 s of spread: none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_string("length %i random %i", c.length, c.random));
    r = c.random;
    EXPECT_EQ(periodic_->flow_delay(c.length), c.want);
  }

  periodic_->real_rehash();
  const auto flow_of = [&](const std::vector<BusPeriodic::TimedEvent>& events) {
    std::vector<int> at;
    for (const auto& e : events)
      if (e.type == BusPeriodic::kDiscountFlow && e.id == 20) at.push_back(e.when);
    return at;
  };
  const int at = now_ + 10;
  EXPECT_EQ(flow_of(periodic_->events_for_test()).size(), 1u) << "the started period's flow event, at once";
  r = 100;
  periodic_->flow_discount(20, at);
  EXPECT_EQ(fees(20), 1) << "a day of 30: about 1 of the fee";
  EXPECT_EQ(flow_of(periodic_->events_for_test()).back(), at + 40500 + 100);
}

// The period ends in 2 s: the thread charges what is left, the close moves the users,
// accounts and links on and retires the period, and the invoice goes by mail (through the
// bus's mailer to a real SMTP sink), counted as mailed once the sink has it.
TEST_F(BusPeriodicTest, PeriodEndMovesEveryoneOnAndMailsTheInvoice) {
  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path), "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";
  const int end = now_ + 2;
  start(period_sql(2, end - kMonth, end) + link_sql(20, 1, 10, 2, end - kMonth) +
        "INSERT INTO banks (id, bic, name, city, kschet) VALUES (7, '044525225', 'Bank', 'City', '301');"
        "INSERT INTO supplier_info (id, name, bank_id, account) VALUES (1, 'Supplier', 7, '407');"
        "UPDATE users SET is_send_invoice=1 WHERE id=1;" +
        format_string("INSERT INTO obx5_settings (variable, value) VALUES ('smtp_port', '%i')", sink.port()));
  ASSERT_EQ(bus_->start(), 0);
  ASSERT_EQ(periodic_->start(), 0);
  ASSERT_TRUE(wait_until([&] { return value("SELECT is_expired FROM discount_periods WHERE id=2") == "1"; },
                         milliseconds(9000)))
      << log_.text();
  EXPECT_EQ(lines("Periodic::func_close_multi called for period_id:2 "), 1);
  EXPECT_EQ(lines("Slink id:20 for period_id:2 "), 1);
  const std::string next = value("SELECT MAX(id) FROM discount_periods");
  EXPECT_EQ(value("SELECT start_date FROM discount_periods WHERE id=" + next), std::to_string(end));
  for (const char* sql : {"SELECT discount_period_id FROM users WHERE id=1", "SELECT discount_period_id FROM users WHERE id=2",
                          "SELECT discount_period_id FROM accounts WHERE id=1",
                          "SELECT discount_period_id FROM accounts WHERE id=2",
                          "SELECT discount_period_id FROM periodic_service_links WHERE id=20"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(value(sql), next);
  }
  const std::vector<std::string> files = sink.wait_for(1);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(wait_until([&] { return value("SELECT is_mailed FROM invoices WHERE account_id=1") == "1"; },
                         milliseconds(9000)));
  periodic_->stop();
  bus_->stop(1);
  EXPECT_EQ(sink.messages().size(), 1u) << "Bob asks for no invoice";
  mailtest::StoredMail got;
  ASSERT_EQ(mailtest::decode_mail(files[0], &got), "");
  EXPECT_EQ(got.rcpt_to, "ann@example.org");
  ASSERT_EQ(got.attachments.size(), 1u);
  EXPECT_NE(got.attachments[0].data.find("Supplier"), std::string::npos);
}

// An advance payer over three periods of 4 s: the first fee makes an invoice of its own, each
// close leaves one waiting for the next fee, and each is mailed once that fee is in it: every
// mail bills the 30.00 of its period, none 0.00, and each is counted as mailed.
TEST_F(BusPeriodicTest, AnAdvancePayerIsMailedEachPeriodsFee) {
  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path), "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";
  const int start_at = now_ - 1;
  start(period_sql(2, start_at, start_at + 4) + link_sql(20, 1, 10, 2, start_at) +
        "INSERT INTO banks (id, bic, name, city, kschet) VALUES (7, '044525225', 'Bank', 'City', '301');"
        "INSERT INTO supplier_info (id, name, bank_id, account) VALUES (1, 'Supplier', 7, '407');"
        "UPDATE users SET is_send_invoice=1, advance_payment=1 WHERE id=1;" +
        format_string("INSERT INTO obx5_settings (variable, value) VALUES ('smtp_port', '%i')", sink.port()));
  const LedgerSnapshot ledger = take_ledger_snapshot(db_);
  ASSERT_EQ(bus_->start(), 0);
  ASSERT_EQ(periodic_->start(), 0);
  const std::vector<std::string> files = sink.wait_for(3, milliseconds(15000));
  periodic_->stop();
  bus_->stop(1);
  ASSERT_EQ(files.size(), 3u) << log_.text();

  const Rows invoices = db_.query_root("SELECT id, is_mailed FROM invoices WHERE account_id=1 ORDER BY id");
  ASSERT_GE(invoices.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    mailtest::StoredMail got;
    ASSERT_EQ(mailtest::decode_mail(files[i], &got), "");
    ASSERT_EQ(got.attachments.size(), 1u);
    const std::string& doc = got.attachments[0].data;
    EXPECT_EQ(got.attachments[0].name, "1_" + invoices[i][0] + ".html");
    EXPECT_NE(doc.find("Итого</td>\n<td> </td>\n<td align=\"right\"><b>\n30.00</b>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("Monthly fee(20)"), std::string::npos);
    EXPECT_EQ(invoices[i][1], "1");
  }
  EXPECT_EQ(fees(20), 3);
  EXPECT_EQ(ledger_check(db_, ledger, nullptr), std::vector<std::string>{});
}

// No thread while stopped, one after start (however often), and each start rebuilds as
// BusMod's start asks; stopping twice is stopping once, and requests meanwhile are ignored.
TEST_F(BusPeriodicTest, StopAndStart) {
  start(period_sql(2, now_ - kDay, now_ + kMonth));
  EXPECT_TRUE(periodic_->stopped());
  EXPECT_EQ(scheduler_threads(), 0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(periodic_->start(), 0);
    ASSERT_EQ(periodic_->start(), 0);
    periodic_->rehash_periodic();
    EXPECT_FALSE(periodic_->stopped());
    ASSERT_TRUE(wait_lines("real_rehash finished", round, 3000));
    EXPECT_EQ(scheduler_threads(), 1);
    EXPECT_EQ(periodic_->stop(), 0);
    EXPECT_EQ(periodic_->stop(), 0);
    EXPECT_TRUE(periodic_->stopped());
    EXPECT_EQ(scheduler_threads(), 0);
    // Ignored while stopped. (The request after each start may add a rebuild to the first,
    // or merge with it: only their least number is fixed.)
    const int rebuilds = lines("real_rehash start");
    periodic_->rehash_periodic();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(lines("real_rehash start"), rebuilds);
  }
  EXPECT_EQ(log_.count(6, kSource, "BusPeriodic thread started."), 2);
}

// A request made while the thread is past its look at the requests but not yet waiting
// (here: from another thread, just before the wait on an empty queue) is not lost.
TEST_F(BusPeriodicTest, RequestJustBeforeTheWaitIsNotLost) {
  start("UPDATE accounts SET discount_period_id=0; UPDATE users SET discount_period_id=0");
  std::atomic<int> calls{0};
  periodic_->set_before_wait_hook_for_test([&] {
    if (calls++ == 0) std::thread([&] { periodic_->rehash_periodic(); }).join();
  });
  ASSERT_EQ(periodic_->start(), 0);
  EXPECT_TRUE(wait_lines("real_rehash finished", 2, 3000)) << log_.text();
}

// A close that always fails is logged and not tried again for a minute (not at once, for
// ever); the period stays.
TEST_F(BusPeriodicTest, FailingCloseWaitsBeforeTheNextTry) {
  start(period_sql(2, now_ - kMonth, now_ - 10));
  db_.exec_root("RENAME TABLE discount_periods TO off_table");
  ASSERT_EQ(periodic_->start(), 0);
  std::this_thread::sleep_for(milliseconds(3000));
  periodic_->stop();
  db_.exec_root("RENAME TABLE off_table TO discount_periods");
  EXPECT_EQ(lines("Periodic::func_close_multi called for period_id:2 "), 1) << log_.text();
  EXPECT_EQ(log_.suffixes(3, kSource, "close of period 2 failed: ").size(), 1u);
  EXPECT_EQ(value("SELECT is_expired FROM discount_periods WHERE id=2"), "0");
  bool queued = false;
  for (const auto& e : periodic_->events_for_test())
    if (e.type == BusPeriodic::kClose4MultiLink && e.id == 2) {
      queued = true;
      EXPECT_GE(e.when, now_ + BusPeriodic::kCloseRetry);
    }
  EXPECT_TRUE(queued);
}

// A close that fails at one of its statements (refused by a trigger, or its session KILLed
// while it waits for a table) rolls back, and the cache is read anew with it: the users,
// accounts and the link stay on the stored period, which stays cached, so the rebuild finds
// them and queues the retry. The retry closes the period once, as if the first try had not
// happened; the next period's fee is charged once, also after the cache is read anew as at
// a restart, and the ledger reconciles.
struct FaultCase {
  const char* name;
  const char* trigger;  // "BEFORE <event> ON <table> FOR EACH ROW" of the refusing trigger; nullptr: the KILL
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CloseFaultTest : public BusPeriodicTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // (users 1 and 2, accounts 1 and 2, link 20): their periods in the cache, then in the rows.
  std::vector<int> cached_periods() {
    LockGuard g(kLockCache);
    return {cache().users.at(1).discount_period_id, cache().users.at(2).discount_period_id,
            cache().accounts.at(1).discount_period_id, cache().accounts.at(2).discount_period_id,
            cache().periodic_slinks.at(20).discount_period_id};
  }
  std::vector<int> stored_periods() {
    std::vector<int> out;
    for (const char* sql : {"SELECT discount_period_id FROM users WHERE id=1",
                            "SELECT discount_period_id FROM users WHERE id=2",
                            "SELECT discount_period_id FROM accounts WHERE id=1",
                            "SELECT discount_period_id FROM accounts WHERE id=2",
                            "SELECT discount_period_id FROM periodic_service_links WHERE id=20"})
      out.push_back(atoi(value(sql).c_str()));
    return out;
  }
};

TEST_P(CloseFaultTest, ARolledBackCloseLeavesTheCacheAsStoredAndTheRetryClosesOnce) {
  const FaultCase& c = GetParam();
  const int end = now_ - 1;
  start(period_sql(2, end - kMonth, end) + link_sql(20, 1, 10, 2, end - kMonth));
  periodic_->real_rehash();
  ASSERT_EQ(fees(20), 1) << "the fee of the ending period, at its start";
  const LedgerSnapshot ledger = take_ledger_snapshot(db_);
  log_.mark();

  ASSERT_TRUE(with_fault(c.trigger, "users", [&] { periodic_->func_close_multi(2); }))
      << "the close never waited for users";
  ASSERT_EQ(log_.suffixes(3, kSource, "close of period 2 failed: ").size(), 1u) << log_.text();
  EXPECT_EQ(value("SELECT is_expired FROM discount_periods WHERE id=2"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_periods WHERE id<>1"), "1") << "no next period stored";
  EXPECT_EQ(stored_periods(), std::vector<int>(5, 2));
  EXPECT_EQ(cached_periods(), std::vector<int>(5, 2)) << "the cache as stored";
  {
    LockGuard g(kLockCache);
    EXPECT_EQ(cache().discount_periods.count(2), 1u);
  }
  EXPECT_FALSE(DBAccess::cache_stale());

  // The rebuild finds everyone and queues the retry a while later.
  periodic_->real_rehash();
  EXPECT_EQ(log_.contains("no such disc per"), 0) << log_.text();
  bool queued = false;
  for (const auto& e : periodic_->events_for_test())
    if (e.type == BusPeriodic::kClose4MultiLink && e.id == 2) queued = e.when >= now_ + BusPeriodic::kCloseRetry;
  EXPECT_TRUE(queued);

  periodic_->func_close_multi(2);
  EXPECT_EQ(value("SELECT is_expired FROM discount_periods WHERE id=2"), "1") << log_.text();
  const int next = atoi(value("SELECT MAX(id) FROM discount_periods").c_str());
  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_periods WHERE id NOT IN (1, 2)"), "1");
  EXPECT_EQ(stored_periods(), std::vector<int>(5, next));
  EXPECT_EQ(cached_periods(), std::vector<int>(5, next));

  // The next period began a second ago: its fee once, at the rebuild and after a fill as a
  // restart makes it.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) dba_->reverify();
    periodic_->real_rehash();
    EXPECT_EQ(fees(20), 2);
    EXPECT_EQ(log_.contains("no such disc per"), 0) << log_.text();
    const std::map<int, double> cached = cached_balances();
    EXPECT_NEAR(cached.at(1), 1000 - 60, 1e-9);
    EXPECT_EQ(ledger_check(db_, ledger, &cached), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloseFaultTest,
    ::testing::Values(FaultCase{"invoice", "BEFORE INSERT ON invoices FOR EACH ROW"},
                      FaultCase{"next_period", "BEFORE INSERT ON discount_periods FOR EACH ROW"},
                      FaultCase{"users", "BEFORE UPDATE ON users FOR EACH ROW"},
                      FaultCase{"accounts", "BEFORE UPDATE ON accounts FOR EACH ROW"},
                      FaultCase{"link", "BEFORE UPDATE ON periodic_service_links FOR EACH ROW"},
                      FaultCase{"retire", "BEFORE UPDATE ON discount_periods FOR EACH ROW"},
                      FaultCase{"killed_session", nullptr}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// A link that fails in the close's charges (it lost every discount period since the
// rebuild) is reported and skipped: the others are charged and the period closes.
TEST_F(BusPeriodicTest, CloseSkipsALinkThatFails) {
  start(period_sql(2, now_ - kMonth, now_ - 1) + link_sql(22, 1, 12, 2, now_ - kMonth) +
        link_sql(23, 2, 12, 2, now_ - kMonth));
  periodic_->real_rehash();
  {
    LockGuard g(kLockCache);
    cache().periodic_slinks.at(23).discount_period_id = 0;
    cache().accounts.at(2).discount_period_id = 0;
    cache().users.at(2).discount_period_id = 0;
  }
  log_.mark();
  periodic_->func_close_multi(2);
  EXPECT_EQ(log_.contains("periodic link 23 without discount period :-("), 2) << "the error and where it was caught";
  EXPECT_GE(log_.contains("func_close_multi"), 1);
  EXPECT_EQ(fees(22), 1);
  EXPECT_EQ(value("SELECT discount FROM discount_transactions_all WHERE slink_id=22"), "30");
  EXPECT_EQ(fees(23), 0);
  EXPECT_EQ(value("SELECT is_expired FROM discount_periods WHERE id=2"), "1");
}

// A periodic service without an expiry and without links stays; one that expires gets its
// delete request recorded at expiry - 3 s and its next try a day after that request.
TEST_F(BusPeriodicTest, ServiceExpiry) {
  start(period_sql(2, now_ - kDay, now_ + kMonth) + format_string("UPDATE periodic_services_data SET expire_date=%i "
                                                                  "WHERE id=13",
                                                                  now_ + 2));
  ASSERT_EQ(periodic_->start(), 0);
  ASSERT_TRUE(wait_lines("periodic type service_exp for 13", 1, 3000)) << log_.text();
  ASSERT_TRUE(wait_lines("real_rehash finished", 2, 3000));
  periodic_->stop();
  EXPECT_EQ(lines("periodic type service_exp for 12"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM services_data WHERE is_deleted=0"), "4");
  int request = 0;
  {
    LockGuard g(kLockCache);
    request = cache().periodic_services.at(13).delete_request_time;
  }
  EXPECT_GE(request, now_);
  std::vector<std::pair<int, int>> expiries;  // (service, when)
  for (const auto& e : periodic_->events_for_test())
    if (e.type == BusPeriodic::kServiceExp) expiries.emplace_back(e.id, e.when);
  EXPECT_EQ(expiries, (std::vector<std::pair<int, int>>{{13, request + kDay - 3}}));
}

// A once fee due now whose invoice cannot be written (invoices away for the moment): the
// scheduler charges it once, logs the failure and tries again only after kOnceRetry, not at
// once. A scheduler of its own on a cache filled anew from the database (the core after a
// restart) writes the invoice and deletes the link: charged once, the ledger reconciles.
TEST_F(BusPeriodicTest, AOnceFeeWhoseInvoiceFailsIsChargedOnceAlsoAcrossARestart) {
  start(period_sql(2, now_ - kDay, now_ + kMonth) +
        "INSERT INTO services_data (id, service_type, service_name) VALUES (30, 1, 'Setup');"
        "INSERT INTO once_service_data (id, cost) VALUES (30, 5);"
        "INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (40, 1, 1, 30);" +
        format_string("INSERT INTO once_service_links (id, discount_date) VALUES (40, %i)", now_ - 1));
  const LedgerSnapshot ledger = take_ledger_snapshot(db_);
  const auto charges = [&] { return value("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=40"); };
  const auto cached = [&] {
    LockGuard g(kLockCache);
    return std::map<int, double>{{1, cache().accounts.at(1).balance}};
  };

  db_.exec_root("RENAME TABLE invoices TO off_table");
  ASSERT_EQ(periodic_->start(), 0);
  ASSERT_TRUE(wait_until([&] { return !log_.suffixes(3, kSource, "once fee of link 40 failed: ").empty(); },
                         milliseconds(5000)))
      << log_.text();
  std::this_thread::sleep_for(milliseconds(1500));
  periodic_->stop();
  db_.exec_root("RENAME TABLE off_table TO invoices");
  EXPECT_EQ(lines("periodic type once for 40"), 1) << "tried again at once";
  EXPECT_EQ(charges(), "1");
  EXPECT_EQ(value("SELECT charged FROM once_service_links WHERE id=40"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), "0");
  bool queued = false;
  for (const auto& e : periodic_->events_for_test())
    if (e.type == BusPeriodic::kOnce && e.id == 40) {
      queued = true;
      EXPECT_GE(e.when, now_ + BusPeriodic::kOnceRetry);
    }
  EXPECT_TRUE(queued);
  std::map<int, double> balances = cached();
  EXPECT_EQ(ledger_check(db_, ledger, &balances), std::vector<std::string>{});

  // The restart.
  bus_conn_.attach(static_cast<BusPeriodic*>(nullptr));
  periodic_.reset();
  dba_->reverify();
  periodic_ = std::make_unique<BusPeriodic>();
  bus_conn_.attach(periodic_.get());
  ASSERT_EQ(periodic_->start(), 0);
  EXPECT_TRUE(wait_until([&] { return value("SELECT is_deleted FROM once_service_links WHERE id=40") == "1"; },
                         milliseconds(5000)))
      << log_.text();
  periodic_->stop();
  EXPECT_EQ(log_.count(5, "DBAccess", "once fee of link 40 charged already: its invoice tried again"), 1);
  EXPECT_EQ(charges(), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_entry WHERE slink_id=40 AND sum_cost=5"), "1");
  EXPECT_EQ(value("SELECT balance FROM accounts WHERE id=1"), "995");
  balances = cached();
  EXPECT_EQ(ledger_check(db_, ledger, &balances), std::vector<std::string>{});
}

// A credit that expires on a balance below zero: its burn posts the balance check, and the
// real bus blocks the account within 2 s of the expiry.
TEST_F(BusPeriodicTest, ACreditExpiringOnANegativeBalanceBlocksTheAccount) {
  const int expiry = now_ + 2;
  start(period_sql(2, now_ - kDay, now_ + kMonth) +
        format_string("UPDATE accounts SET balance=-20, credit=50 WHERE id=1;"
                      "INSERT INTO payment_transactions (id, account_id, comments_for_admins) VALUES (7, 1, 'open');"
                      "INSERT INTO credits (id, payment_trans_id, account_id, value, expire_date, start_date) "
                      "VALUES (3, 7, 1, 50, %i, %i)",
                      expiry, now_ - kDay));
  ASSERT_EQ(bus_->start(), 0);
  ASSERT_EQ(periodic_->start(), 0);
  const bool blocked = wait_until(
      [&] {
        return value("SELECT COUNT(*) FROM blocks_info WHERE account_id=1 AND block_type=1 AND is_deleted=0") == "1";
      },
      milliseconds(10000));
  const auto late = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(expiry);
  periodic_->stop();
  bus_->stop(1);
  ASSERT_TRUE(blocked) << log_.text();
  EXPECT_LE(late, milliseconds(2000));
  EXPECT_EQ(value("SELECT status FROM credits WHERE id=3"), "2");
  EXPECT_EQ(value("SELECT credit FROM accounts WHERE id=1"), "0");
  EXPECT_NE(value("SELECT is_blocked FROM accounts WHERE id=1"), "0");
}

// A fee whose charge fails part-way: a statement refused by a trigger (the charge row, the
// special account, the counter that goes with the COMMIT) or the core's session KILLed while
// it waits for a table. Rolled back: nothing moved in the database or the cache and the fee
// is still due; the next rebuild charges it once and the ledger reconciles.
class ChargeFaultTest : public BusPeriodicTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // BusPeriodic's charge of what link 20 owes now, as the close charges it.
  void charge_due() { periodic_->charge(20, dba_->try_discount_periodic(20), false); }
};

TEST_P(ChargeFaultTest, AFailedChargeMovesNothingAndTheNextTryChargesOnce) {
  const FaultCase& c = GetParam();
  start(period_sql(2, now_ - kDay, now_ - kDay + kMonth) + link_sql(20, 1, 10, 2, now_ - kDay));
  ASSERT_NEAR(dba_->try_discount_periodic(20), 30, 1e-9);
  const LedgerSnapshot ledger = take_ledger_snapshot(db_);
  const std::string balance = value("SELECT balance FROM accounts WHERE id=1");
  const std::map<int, double> cached = cached_balances();
  log_.mark();

  ASSERT_TRUE(with_fault(c.trigger, "accounts", [&] { charge_due(); })) << "the charge never waited for accounts";
  EXPECT_EQ(log_.suffixes(3, kSource, "charge of 30.000000 from link 20 failed: ").size(), 1u) << log_.text();
  EXPECT_EQ(fees(20), 0);
  EXPECT_EQ(value("SELECT balance FROM accounts WHERE id=1"), balance);
  EXPECT_EQ(cached_balances(), cached);
  EXPECT_EQ(value("SELECT discounted_in_curr_period FROM periodic_service_links WHERE id=20"), "0");
  EXPECT_NEAR(dba_->try_discount_periodic(20), 30, 1e-9) << "the fee is still due";
  EXPECT_EQ(ledger_check(db_, ledger, &cached), std::vector<std::string>{});
  {
    std::lock_guard<std::mutex> m(LockSet::instance().master());
    ASSERT_EQ(LockSet::instance().try_lock(kLockCache), 0) << "the failed charge kept the cache mask";
    LockSet::instance().release(kLockCache);
  }

  // The fault gone, the rebuild charges the fee once; the one after it finds nothing due.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    periodic_->real_rehash();
    EXPECT_EQ(fees(20), 1) << log_.text();
    EXPECT_EQ(value("SELECT discount FROM discount_transactions_all WHERE slink_id=20"), "30");
    EXPECT_NEAR(atof(value("SELECT balance FROM accounts WHERE id=1").c_str()), atof(balance.c_str()) - 30, 1e-9);
    EXPECT_EQ(value("SELECT discounted_in_curr_period FROM periodic_service_links WHERE id=20"), "30");
    const std::map<int, double> now_cached = cached_balances();
    EXPECT_NEAR(now_cached.at(1), cached.at(1) - 30, 1e-9);
    EXPECT_EQ(ledger_check(db_, ledger, &now_cached), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChargeFaultTest,
    ::testing::Values(FaultCase{"charge_row", "BEFORE INSERT ON discount_transactions_all FOR EACH ROW"},
                      FaultCase{"special_account", "BEFORE UPDATE ON special_accounts FOR EACH ROW"},
                      FaultCase{"counter_with_the_commit", "BEFORE UPDATE ON periodic_service_links FOR EACH ROW"},
                      FaultCase{"killed_session", nullptr}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
