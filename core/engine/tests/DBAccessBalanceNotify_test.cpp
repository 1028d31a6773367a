// The balance notification against the private database with the charging fixture: the
// border test, the template, the two mails and the tray message, the cases that send
// nothing, and the notification inside a charge (no self-deadlock, no half charge).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

constexpr int kNow = 1704067200 + 10 * 86400;  // inside the fixture's period

// Runs notifications against a real BusLogic whose queue nobody serves, so a test can take the
// messages out and inspect them. SetUp installs the seams first, and each test then calls start()
// itself, because the settings must be in the database before the data module starts.
class NotifyTest : public DataTest {
 protected:
  void SetUp() override {
    install_data_seams();
    bus_conn_.attach(bus_.get());
    DataSeams::install(&bus_conn_);
    DataSeams::install(&clock_);
  }
  void TearDown() override {
    // The cast chooses the bus overload of install. The bus seam is unhooked before the base class
    // tears down, so that nothing done there still posts to bus_conn_.
    DataSeams::install(static_cast<BusSeam*>(nullptr));
    DataTest::TearDown();
  }

  // The fixture, then settings as (variable, value) pairs.
  void start(const std::vector<std::pair<std::string, std::string>>& settings) {
    db_.load_sql_file(fixture_path("charging.sql"));
    for (const auto& s : settings)
      db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('" + escape_sql_string(s.first) + "','" +
                    escape_sql_string(s.second) + "')");
    start_data("database_reconnect_count = 1\nlog_file_verificator = " + dir_.path + "/repair.sql\n");
    // Changes the cached account and leaves its database row alone, so it has to follow
    // start_data, which fills the cache; at() throws if account 1 was not loaded.
    cache().accounts.at(1).dealer_account_id = 0;
    // Empties the queue of anything startup posted, so a later drain() holds just what the test
    // caused.
    bus_->take_queued_for_test();
  }
  DBACache& cache() { return *dba_->cache(); }

  // Takes ownership of the raw pointers the bus hands over, so the messages are freed when the
  // returned vector goes.
  std::vector<std::unique_ptr<BusMessage>> drain() {
    std::vector<std::unique_ptr<BusMessage>> out;
    for (BusMessage* m : bus_->take_queued_for_test()) out.emplace_back(m);
    return out;
  }
  // Drains the whole queue and drops messages of other codes, so a second call does not see the
  // first call's mails. Envelopes are copied out because the messages die with the loop. When
  // relays is given, its entries run parallel to the result.
  std::vector<MailEnvelope> mails(std::vector<std::string>* relays = nullptr) {
    std::vector<MailEnvelope> out;
    for (const auto& m : drain())
      if (m->code == kBlmMail) {
        out.push_back(static_cast<MailMessage*>(m.get())->mail);
        if (relays) relays->push_back(static_cast<MailMessage*>(m.get())->relay);
      }
    return out;
  }

  // Declared before bus_conn_, which holds a plain pointer to it: members are destroyed in reverse
  // order, so the connection goes first.
  std::unique_ptr<BusLogic> bus_ = std::make_unique<BusLogic>();
  BusConnection bus_conn_;
  FixedClock clock_{kNow};
};

// A vector of pairs and not a map, because smtp_relay occurs twice and the order matters: the
// tests expect the first relay to be used.
const std::vector<std::pair<std::string, std::string>> kMailSettings = {
    {"notification_message", "Dear FULL_NAME, BALANCE"},
    {"notification_message_from", "billing@example.org"},
    {"notification_message_subject", "Your balance"},
    {"smtp_fqdn", "billing.example.org"},
    {"smtp_relay", "relay.example.org"},
    {"smtp_relay", "second.example.org"},
    {"balance_notification_email", "ops@example.org"},
};

// The table fits one rule: a border b is crossed when new <= b <= old, both ends included. So 1 to
// 0 reaches border 0, and 100 to 100 counts as crossing 100, while 50 to 150 does not because the
// balance rises.
TEST_F(NotifyTest, BorderCrossed) {
  start({});
  struct Case {
    const char* name;
    std::vector<double> borders;
    double old_balance, new_balance;
    bool crossed;
  };
  const Case cases[] = {
      {"100 crossed", {0, 100}, 150, 50, true},   {"between the borders", {0, 100}, 50, 20, false},
      {"0 crossed", {0, 100}, 20, -5, true},      {"standing on a border", {0, 100}, 100, 100, true},
      {"rising through a border", {0, 100}, 50, 150, false},
      {"only border 0, reached", {0}, 1, 0, true}, {"only border 0, above", {0}, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the loaded borders directly in the cache, so one started module serves all the
    // cases.
    cache().notification_borders = c.borders;
    EXPECT_EQ(dba_->notification_border_crossed(c.old_balance, c.new_balance), c.crossed);
  }
}

// An empty notification_borders setting leaves the single border 0.
TEST_F(NotifyTest, NoBordersMeansZero) {
  start({});
  EXPECT_EQ(cache().notification_borders, std::vector<double>{0});
}

TEST_F(NotifyTest, TemplateExpansion) {
  start({});
  const time_t t = kNow;
  // Copied at once because ctime returns a static buffer that a later call overwrites. The text
  // ends in a newline, so in the expected string the "!" after DATE starts a new line.
  const std::string date = ctime(&t);
  struct Case {
    const char* name;
    std::string full_name;
    std::string tmpl;
    std::string text;
  };
  const Case cases[] = {
      {"name and balance", "Ann", "Dear FULL_NAME, BALANCE", "Dear Ann, -5.000000"},
      {"e-mail then a letter", "Ann", "EMAILS", "ann@example.org" + std::string("S")},
      {"account and date", "Ann", "ACCOUNT_ID at DATE!", "1 at " + date + "!"},
      {"unknown words stay", "Ann", "FULL NAME BAL Balance", "FULL NAME BAL Balance"},
      {"inserted text is not scanned again", "ACCOUNT_ID BALANCE", "FULL_NAME", "ACCOUNT_ID BALANCE"},
      {"lower case is not a variable", "Ann", "full_name", "full_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache().users.at(1).full_name = c.full_name;
    // Variables match without a word boundary, which is why EMAILS becomes the address followed by
    // S. The balance is printed with six decimals, so -5 gives -5.000000.
    EXPECT_EQ(dba_->expand_notification(c.tmpl, 1, 1, -5), c.text);
  }
}

TEST_F(NotifyTest, MailsAndTrayMessage) {
  auto settings = kMailSettings;
  settings.push_back({"notification_message_by_traybox", "yes"});
  start(settings);
  log_.mark();
  {
    // notify_balance is called with kLockCache held, as it is inside a charge. The block releases
    // the mask before the test looks at the results.
    LockGuard g(kLockCache);
    dba_->notify_balance(1, 1, -5);
  }
  EXPECT_EQ(log_.count(6, "DBAccess", "user 1 reached balance -5.000000"), 1);
  std::vector<std::string> relays;
  const std::vector<MailEnvelope> sent = mails(&relays);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(relays, (std::vector<std::string>{"relay.example.org", "relay.example.org"}));
  // The user's mail is queued first and the operator's copy second, with the same text for both.
  const char* const to[] = {"ann@example.org", "ops@example.org"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].to, to[i]);
    EXPECT_EQ(sent[i].from, "billing@example.org");
    EXPECT_EQ(sent[i].subject, "Your balance");
    EXPECT_EQ(sent[i].helo, "billing.example.org");
    EXPECT_EQ(sent[i].body, "Dear Ann, -5.000000");
    EXPECT_TRUE(sent[i].attach_data.empty());
  }
  // The tray message reuses the mail's subject and expanded body. Its sender is 0, and its
  // send_date comes from the fixed clock, which makes an exact comparison possible.
  const Rows row = db_.query_root("SELECT sender_id,receiver_id,subject,message,send_date FROM messages");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"0", "1", "Your balance", "Dear Ann, -5.000000",
                                              std::to_string(kNow)}));
}

// Cases that send less or nothing; the level 6 line is always written.
TEST_F(NotifyTest, WhatIsNotSent) {
  struct Case {
    const char* name;
    bool with_template;
    bool operator_address;
    bool users_row;
    size_t mails;
    const char* first_to;
  };
  const Case cases[] = {
      {"no template", false, true, true, 0, ""},
      {"no operator address: the copy has no recipient", true, false, true, 2, "ann@example.org"},
      {"no users row", true, true, false, 0, ""},
  };
  // Started once for all cases; what differs between them is changed by SQL afterwards.
  start({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are read at each notification.
    db_.exec_root("DELETE FROM obx5_settings; DELETE FROM messages");
    for (const auto& s : kMailSettings)
      if ((c.with_template || s.first != "notification_message") &&
          (c.operator_address || s.first != "balance_notification_email"))
        db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('" + s.first + "','" + s.second + "')");
    db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('notification_message_by_traybox','yes')");
    // The row is not put back, so this case has to stay last.
    if (!c.users_row) db_.exec_root("DELETE FROM users WHERE id=1");
    log_.mark();
    {
      LockGuard g(kLockCache);
      dba_->notify_balance(1, 1, 3);
    }
    EXPECT_EQ(log_.count(6, "DBAccess", "user 1 reached balance 3.000000"), 1);
    const std::vector<MailEnvelope> sent = mails();
    ASSERT_EQ(sent.size(), c.mails);
    if (c.mails) {
      EXPECT_EQ(sent[0].to, c.first_to);
      // Holds for every case that gets here, since the one case that sends mail has no operator
      // address. The copy is still queued, with an empty recipient.
      EXPECT_EQ(sent[1].to, "");
    }
    // The tray setting is yes in all the cases, yet a message is stored just where mails went out:
    // a missing template or users row stops both.
    EXPECT_EQ(db_.query_root("SELECT id FROM messages").size(), c.mails ? 1u : 0u);
  }
}

// The charge holds mask kLockCache while it notifies: the tray message must not wait for it again.
TEST_F(NotifyTest, TrayMessageInsideACharge) {
  start({{"notification_message", "Dear FULL_NAME"}, {"notification_message_by_traybox", "yes"}});
  // The border must lie between the balances before and after the charge; otherwise nothing is
  // notified and the path under test is not reached.
  cache().notification_borders = {1000};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The charge runs in its own thread so that a deadlock shows up as a timeout here and does not
  // hang the whole test program.
  std::thread charger([&] {
    DiscountRequest r;
    r.account_id = 1;
    r.discount = 10;
    {
      LockGuard g(kLockCache);
      dba_->make_abstract_discount(r, false);
    }
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(mu);
    // The predicate is tested before waiting, so a charge that finishes early is not missed. False
    // means done was still unset after 30 seconds.
    if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return done; })) {
      ADD_FAILURE() << "the charge did not return: it waits for its own lock";
      // Returning instead would destroy a joinable std::thread, which calls std::terminate; _exit
      // skips destructors altogether.
      _exit(1);  // the thread can never be joined
    }
  }
  charger.join();
  EXPECT_EQ(db_.query_root("SELECT receiver_id FROM messages"), (Rows{{"1"}}));
}

// A notification that fails (EMAIL of a user whose row is gone) is logged; the charge still
// books the special accounts, the aggregate and the balance re-check.
TEST_F(NotifyTest, FailingNotificationDoesNotCutTheCharge) {
  start({{"notification_message", "To EMAIL"}});
  cache().notification_borders = {1000};
  // Done after start(), so the cache still holds user 1 while the lookup of EMAIL in the database
  // finds no live row.
  db_.exec_root("UPDATE users SET is_deleted=1 WHERE id=1");
  log_.mark();
  PeriodicCharge pc;
  pc.slink_id = 20;
  pc.comment = "periodic discount";
  pc.amount = 100;
  {
    LockGuard g(kLockCache);
    EXPECT_NO_THROW(dba_->discount_periodic(pc, true));
  }
  EXPECT_EQ(log_.contains("make_abstract_discount: balance notification"), 1) << log_.text();
  EXPECT_EQ(db_.query_root("SELECT transaction_type FROM special_transactions ORDER BY id"), (Rows{{"2"}, {"3"}}));
  EXPECT_EQ(db_.query_root("SELECT discounted_without_tax FROM dtagg_periodic WHERE slink_id=20"), (Rows{{"100"}}));
  const auto msgs = drain();
  ASSERT_FALSE(msgs.empty());
  // The balance check is the last message posted, which shows that the charge ran on to its end
  // after the notification had failed.
  EXPECT_EQ(msgs.back()->code, kBlmBalanceCheck);
  for (const auto& m : msgs) EXPECT_NE(m->code, kBlmMail);
}

}  // namespace
