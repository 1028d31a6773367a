// The core's bus handlers against the private database with the charging fixture: the
// balance test of message 37 and what it posts, blocks and unblocks by target, a handler's
// data error on the worker, and mails to a real SMTP sink.
#include "core/engine/bus/BusHandlers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/records/account_info.h"
#include "core/data/records/block_info.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/invoices/InvoiceDoc.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"
#include "foundation/tests/MailTestSupport.h"

namespace {

using namespace data_test;
using namespace std::chrono_literals;

// 1704067200 is midnight UTC on 1 January 2024, so the fixed clock stands at 1704931200, ten days
// after the start_date that start() gives the added link.
constexpr int kNow = 1704067200 + 10 * 86400;  // inside the fixture's period
constexpr int kLink = 7;                        // a periodic link of user 1 on account 1, added here

// Gives a test two ways to run handlers: dispatch() runs one message on the test's own thread,
// while bus_->start() lets the worker run whatever is pushed. SetUp only wires the seams. Each
// test calls start() itself, because some settings, such as the port of a mail sink, are known
// only once the test is running.
class BusHandlersTest : public DataTest {
 protected:
  void SetUp() override {
    install_data_seams();
    // The connection is attached and installed before start() brings up the data layer, so
    // whatever that layer or a handler posts through the seam lands in bus_.
    bus_conn_.attach(bus_.get());
    DataSeams::install(&bus_conn_);
    DataSeams::install(&clock_);
  }
  void TearDown() override {
    // The worker stops first, so that no handler is still using the seam or the database while
    // they are taken away.
    bus_->stop(1);
    // The seam points at a member of this fixture and must not outlive it. The cast names the seam
    // to clear, since a bare nullptr carries no type.
    DataSeams::install(static_cast<BusSeam*>(nullptr));
    DataTest::TearDown();
  }

  void start(const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    // The rows and settings go in before start_data, because the cache it fills has to contain
    // link kLink: the block tests look it up there.
    db_.load_sql_file(fixture_path("charging.sql"));
    db_.exec_root(format_string("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (%i, 1, 1, 10)",
                                kLink));
    db_.exec_root(format_string(
        "INSERT INTO periodic_service_links (id, discount_period_id, start_date) VALUES (%i, 1, 1704067200)", kLink));
    for (const auto& s : settings) set_setting(s.first, s.second);
    start_data("database_reconnect_count = 1\nlog_file_verificator = " + dir_.path + "/repair.sql\n");
    cache().accounts.at(1).dealer_account_id = 0;
    bus_->take_queued_for_test();
  }
  void set_setting(const std::string& variable, const std::string& value) {
    // Deleting first leaves one row for the variable whether or not it was there before. The mail
    // tests also call this while the bus is running, to move the relay's port.
    db_.exec_root("DELETE FROM obx5_settings WHERE variable='" + escape_sql_string(variable) + "'");
    db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('" + escape_sql_string(variable) + "','" +
                  escape_sql_string(value) + "')");
  }
  DBACache& cache() { return *dba_->cache(); }

  // Runs the message through the bus's dispatcher on this thread, as the worker would; the
  // messages the handlers posted, in order.
  std::vector<std::unique_ptr<BusMessage>> dispatch(BusMessage* msg, int* result = nullptr) {
    EXPECT_EQ(0, bus_->push(msg));
    // Works only with the worker stopped and the queue empty beforehand: the message just pushed
    // is taken straight back out and must be the sole one. A test that has called bus_->start()
    // has to push and wait instead.
    std::vector<BusMessage*> queued = bus_->take_queued_for_test();
    EXPECT_EQ(1u, queued.size());
    BusMessage* held = queued.empty() ? nullptr : queued.front();
    const int r = bus_->get_busq()->dispatch(held);
    if (result) *result = r;
    // The dispatcher does not free the message, so it is deleted here. The second drain then finds
    // just what the handlers posted; those messages are handed to the caller unrun.
    delete held;
    std::vector<std::unique_ptr<BusMessage>> out;
    for (BusMessage* m : bus_->take_queued_for_test()) out.emplace_back(m);
    return out;
  }
  // The block codes among them (the internet switch posts 38 and 39 beside them).
  static std::vector<const BlockMessage*> blocks_of(const std::vector<std::unique_ptr<BusMessage>>& posted) {
    std::vector<const BlockMessage*> out;
    for (const auto& m : posted)
      if (m->code == kBlmBlock || m->code == kBlmUnblock) out.push_back(static_cast<const BlockMessage*>(m.get()));
    return out;
  }

  int account_word(int id) {
    // The lock is needed because tests poll this word while the worker's handlers may be changing
    // it.
    LockGuard g(kLockCache);
    return cache().accounts.at(id).is_blocked;
  }
  // Live blocks_info rows of the kind and entity.
  int live_rows(int what_blocked, const char* column, int id) {
    // Expiry is compared with kNow and not with the database's own time, because the code under
    // test runs on the fixed clock.
    const Rows rows = db_.query_root(format_string(
        "SELECT COUNT(*) FROM blocks_info WHERE is_deleted=0 AND what_blocked=%i AND %s=%i AND expire_date>%i",
        what_blocked, column, id, kNow));
    return std::stoi(rows.at(0).at(0));
  }

  // Declared before bus_conn_, so the connection is destroyed while the bus it points to still
  // exists. It is held by pointer so that a test can swap in a bus built with other limits.
  std::unique_ptr<BusLogic> bus_ = std::make_unique<BusLogic>();
  BusConnection bus_conn_;
  FixedClock clock_{kNow};
};

// The caller owns the result until a push takes it over. The ids are given in the order user,
// account, link, and a 0 means that the id is not set.
BlockMessage* block_message(int code, int user_id, int account_id, int slink_id, int block_type, int unabon = 0,
                            int unprepay = 0) {
  auto* m = new BlockMessage(code);
  m->user_id = user_id;
  m->account_id = account_id;
  m->slink_id = slink_id;
  m->block_type = block_type;
  m->unabon = static_cast<uint8_t>(unabon);
  m->unprepay = static_cast<uint8_t>(unprepay);
  return m;
}

// The messages are dispatched by hand, so the 16 or 17 that a balance check posts can be examined
// without being run, and is_blocked keeps the value its row gave it.
TEST_F(BusHandlersTest, BalanceCheckPostsAFundsBlockOrUnblockOnlyWhenDue) {
  start();
  constexpr int kFunds = 0x10;
  constexpr int kAdmin = 0x100;  // type 2
  struct Case {
    const char* name;
    double balance, credit;
    int is_blocked;
    int flags;
    bool check_abon_on_payment;
    int posted;  // 0: nothing
  };
  // Money is short when balance plus credit is below zero: -10 + 15 = 5 is covered, -10 + 5 = -5
  // is short, and -5 + 5 = 0 already counts as paid. Only the 0x10 bit tells whether a funds block
  // is in place. A word of 0x1 therefore still gets a block, while 0x110 gets none when short and
  // an unblock when paid, whatever the type 2 bit says. Unpaid fees hold the unblock back only
  // with the fee check on, and kAccountFundsBit holds it back even at a balance of 10.
  const Case cases[] = {
      {"short, but the credit covers it", -10, 15, 0, 1, false, 0},
      {"short", -10, 5, 0, 1, false, kBlmBlock},
      {"short and already funds-blocked", -10, 5, kFunds, 1, false, 0},
      {"short with a type 0 block only", -10, 5, 0x1, 1, false, kBlmBlock},
      {"short, blocked by type 2 and for funds", -10, 5, kAdmin | kFunds, 1, false, 0},
      {"paid up and funds-blocked", 10, 0, kFunds, 1, false, kBlmUnblock},
      {"exactly zero and funds-blocked", -5, 5, kFunds, 1, false, kBlmUnblock},
      {"paid up, not blocked", 10, 0, 0, 1, false, 0},
      {"paid up, blocked by type 2 only", 10, 0, kAdmin, 1, false, 0},
      {"paid up, blocked by type 2 and for funds", 10, 0, kAdmin | kFunds, 1, false, kBlmUnblock},
      {"fees unpaid with the payment's fee check on", 10, 0, kFunds, 1 | kAccountFlagFeesUnpaid, true, 0},
      {"fees unpaid, the fee check off", 10, 0, kFunds, 1 | kAccountFlagFeesUnpaid, false, kBlmUnblock},
      {"the fee check on, fees paid", 10, 0, kFunds, 1, true, kBlmUnblock},
      {"a funds block to the end of the period", 10, 0, kFunds | kAccountFundsBit, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every input the table varies is written again for each row, so no row inherits state from
    // the one before.
    account_info& a = cache().accounts.at(1);
    a.balance = c.balance;
    a.credit = c.credit;
    a.is_blocked = c.is_blocked;
    a.flags = c.flags;
    cache().check_abon_on_payment = c.check_abon_on_payment;

    int result = -1;
    const auto posted = dispatch(new_ruh_block(1), &result);
    EXPECT_EQ(0, result);
    if (c.posted == 0) {
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_EQ(1u, posted.size());
    const auto* m = dynamic_cast<const BlockMessage*>(posted[0].get());
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(c.posted, m->code);
    // The user id has to stay 0: a block message with a user id set is applied to the user, even
    // when it names an account as well.
    EXPECT_EQ(0, m->user_id);
    EXPECT_EQ(1, m->account_id);
    EXPECT_EQ(0, m->slink_id);
    EXPECT_EQ(kBlockTypeFunds, m->block_type);
    // Both flags are 0 because a funds block takes its fee handling from the account when the 16
    // is run, as the next test shows.
    EXPECT_EQ(0, m->unabon);
    EXPECT_EQ(0, m->unprepay);
  }
}

// Each row blocks with a 16, then the matching 17 takes the block away again.
TEST_F(BusHandlersTest, BlockAndUnblockPickTheirTargetByTheFirstIdSet) {
  start();
  struct Case {
    const char* name;
    int user_id, account_id, slink_id, block_type, unabon, unprepay;
    bool recalc_abon;  // the account's own block_recalc_abon
    bool unlimited;
    int kind;        // what the rows and the word belong to
    int word;        // that word after the 16
  };
  // Each block type has its own hex digit in the word: 1 for the block, 2 for unabon, 4 for
  // unprepay. Type 0 with unabon gives 0x3, type 2 with unprepay 0x100 + 0x400 = 0x500, and type 2
  // with unabon 0x300. The funds row sends unabon 0 but still ends at 0x10 + 0x20 = 0x30, because
  // there the account's block_recalc_abon decides.
  const Case cases[] = {
      {"a user", 1, 0, 0, 0, 1, 0, false, false, kBlockUser, 0x3},
      {"the user before the account", 1, 1, kLink, 2, 0, 1, false, false, kBlockUser, 0x500},
      {"only a service link", 0, 0, kLink, 2, 0, 0, false, false, kBlockLink, 0x100},
      {"an account, type 2, the message's flags", 0, 1, 0, 2, 1, 0, true, false, kBlockAccount, 0x300},
      {"an account, funds: the account's flags", 0, 1, 0, kBlockTypeFunds, 0, 0, true, false, kBlockAccount, 0x30},
      {"an unlimited account in funds is not funds-blocked", 0, 1, 0, kBlockTypeFunds, 0, 0, false, true,
       kBlockAccount, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope lets go of the lock before dispatch runs the handler on this same thread.
      // Both flags are set for each row, so that unlimited or recalc_abon cannot carry over.
      LockGuard g(kLockCache);
      account_info& a = cache().accounts.at(1);
      a.block_recalc_abon = c.recalc_abon;
      a.unlimited = c.unlimited;
    }
    // Reads the cache afresh at each call, from the entity the row expects to be hit. With no
    // return type written, this compiles only while the three is_blocked fields share one type.
    auto word = [&] {
      LockGuard g(kLockCache);
      if (c.kind == kBlockUser) return cache().users.at(1).is_blocked;
      if (c.kind == kBlockLink) return cache().periodic_slinks.at(kLink).is_blocked;
      return cache().accounts.at(1).is_blocked;
    };
    const char* column = c.kind == kBlockUser ? "user_id" : c.kind == kBlockLink ? "slink_id" : "account_id";
    // User and account both have id 1 here, so live_rows tells them apart by the kind and the
    // column, not by the id.
    const int id = c.kind == kBlockLink ? kLink : 1;

    int result = -1;
    // The returned messages are dropped, which frees the firewall switches a handler may have
    // posted without running them.
    dispatch(block_message(kBlmBlock, c.user_id, c.account_id, c.slink_id, c.block_type, c.unabon, c.unprepay),
             &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ(c.word, word());
    EXPECT_EQ(c.word ? 1 : 0, live_rows(c.kind, column, id));

    // The 17 carries neither flag, yet the whole digit must go, for instance 0x300 back to 0. For
    // the unlimited account there is no block to lift, and the result must still be 0.
    dispatch(block_message(kBlmUnblock, c.user_id, c.account_id, c.slink_id, c.block_type), &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, word());
    EXPECT_EQ(0, live_rows(c.kind, column, id));
  }
}

// The whole chain on the worker: a charge's 37 posts a 16 that blocks, a payment's 37 a 17
// that unblocks.
TEST_F(BusHandlersTest, BalanceCheckOnTheWorkerBlocksAndUnblocksTheAccount) {
  start();
  ASSERT_EQ(0, bus_->start());
  // The worker reads the same account, so both amounts change under one lock. With the credit at
  // 0, the sign of the balance alone decides between block and unblock.
  auto set_money = [&](double balance) {
    LockGuard g(kLockCache);
    cache().accounts.at(1).balance = balance;
    cache().accounts.at(1).credit = 0;
  };
  set_money(-10);
  ASSERT_EQ(0, post_ruh_block(bus_.get(), 1));
  ASSERT_TRUE(test_support::wait_until([&] { return (account_word(1) & 0x10) != 0; }, 10s));
  // The row is counted without waiting, so this holds only if the handler has written it by the
  // time the word changes.
  EXPECT_EQ(1, live_rows(kBlockAccount, "account_id", 1));

  set_money(10);
  ASSERT_EQ(0, post_ruh_block(bus_.get(), 1));
  ASSERT_TRUE(test_support::wait_until([&] { return account_word(1) == 0; }, 10s));
  EXPECT_EQ(0, live_rows(kBlockAccount, "account_id", 1));
}

TEST_F(BusHandlersTest, ADataErrorEndsTheMessageAndTheNextOneRuns) {
  start();
  // On this thread: the dispatcher returns the error and leaves the message to its caller.
  ASSERT_EQ(0, bus_->push(block_message(kBlmBlock, 0, 999, 0, kBlockTypeFunds)));
  std::vector<BusMessage*> queued = bus_->take_queued_for_test();
  ASSERT_EQ(1u, queued.size());
  BusMessage* msg = queued[0];
  // Account 999 is not in the cache; the failed lookup comes back from the dispatcher as a result
  // code, not as an exception thrown into the caller.
  EXPECT_EQ(EINVAL, bus_->get_busq()->dispatch(msg));
  EXPECT_EQ(queued[0], msg);
  delete msg;

  // On the worker: logged as held, then the next message blocks account 1.
  log_.mark();
  // Both messages are queued before the worker starts, which fixes their order: the failing one
  // runs first, so the 0x100 bit on account 1 proves that the worker went on after it.
  ASSERT_EQ(0, bus_->push(block_message(kBlmBlock, 0, 999, 0, kBlockTypeFunds)));
  ASSERT_EQ(0, bus_->push(block_message(kBlmBlock, 0, 1, 0, 2)));
  ASSERT_EQ(0, bus_->start());
  ASSERT_TRUE(test_support::wait_until([&] { return (account_word(1) & 0x100) != 0; }, 10s));
  EXPECT_EQ(1, log_.count(7, "BusLogic", "finished  16"));
  EXPECT_EQ(1, log_.contains("get_account_iter: such account not exist 999"));
}

// Adds mails addressed to a relay on the loopback. The message names the relay's host but not its
// port, which comes from the smtp_port setting, so a test steers its mail by changing that
// setting.
class BusMailTest : public BusHandlersTest {
 protected:
  MailMessage* mail(const std::string& to, const std::string& subject) {
    auto* m = new MailMessage();
    m->mail.to = to;
    m->mail.from = "billing@example.org";
    m->mail.subject = subject;
    m->mail.body = "Balance " + subject;
    m->mail.helo = "billing.example.org";
    m->relay = "127.0.0.1";
    return m;
  }
  // Counts tries, not deliveries: the line is logged as a send begins, so a failed or stalled mail
  // is counted too.
  int sent_lines() const { return log_.count(7, "BusMailer", "call SmtpLogger::smtp"); }
};

TEST_F(BusMailTest, SendsToTheRelayOnTheSmtpPortAndDropsMailWithoutARecipient) {
  // The sink has to be up before start(), because its port goes into the settings.
  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path), "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";
  start({{"smtp_port", std::to_string(sink.port())}});
  ASSERT_EQ(0, bus_->start());

  // The mail without a recipient is pushed first, so once the second one arrives the mailer has
  // already passed over it. Had it been tried, there would be two send lines and not one.
  ASSERT_EQ(0, bus_->push(mail("", "to nobody")));
  ASSERT_EQ(0, bus_->push(mail("ann@example.org", "first")));
  const std::vector<std::string> files = sink.wait_for(1);
  ASSERT_EQ(1u, files.size());
  mailtest::StoredMail got;
  ASSERT_EQ(mailtest::decode_mail(files[0], &got), "");
  EXPECT_EQ("first", got.subject);
  EXPECT_EQ("ann@example.org", got.rcpt_to);
  EXPECT_EQ("billing@example.org", got.mail_from);
  ASSERT_TRUE(test_support::wait_until([&] { return sent_lines() == 1; }, 10s));
  EXPECT_EQ(1, sent_lines()) << "the mail without a recipient was tried";
}

TEST_F(BusMailTest, AFailedSendIsLoggedOnceWithRelayRecipientAndResult) {
  // A port with no listener makes the connection fail at once. A 0 would mean that none could be
  // found.
  const int dead = mailtest::free_port();
  ASSERT_NE(0, dead);
  start({{"smtp_port", std::to_string(dead)}});
  ASSERT_EQ(0, bus_->start());
  ASSERT_EQ(0, bus_->push(mail("ann@example.org", "lost")));
  const std::string line = "mail to ann@example.org through 127.0.0.1:" + std::to_string(dead) + " not sent: EINVAL";
  // The failure must be in the log before the port changes below, or the first mail might read the
  // new port and be delivered.
  ASSERT_TRUE(test_support::wait_until([&] { return log_.count(3, "BusMailer", line) > 0; }, 10s));

  // The port is read again for the next mail; the failed one is not tried again.
  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path), "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";
  set_setting("smtp_port", std::to_string(sink.port()));
  ASSERT_EQ(0, bus_->push(mail("ann@example.org", "second")));
  const std::vector<std::string> files = sink.wait_for(1);
  ASSERT_EQ(1u, files.size());
  mailtest::StoredMail got;
  ASSERT_EQ(mailtest::decode_mail(files[0], &got), "");
  EXPECT_EQ("second", got.subject);
  EXPECT_EQ(1, log_.count(3, "BusMailer", line));
  // One try for the lost mail and one for the second; a retry of the lost one would make three.
  EXPECT_EQ(2, sent_lines());
}

// An invoice's mail counts only once the relay has taken it: the relay down leaves it
// unmailed, the next offer with the relay up delivers it and counts it, and an offer of it as
// unmailed after that (a start-up after a close) sends nothing more; a resend asked for goes
// and counts again.
TEST_F(BusMailTest, AnInvoiceCountsAsMailedOnlyOnceTheRelayTookIt) {
  const int dead = mailtest::free_port();
  ASSERT_NE(0, dead);
  start({{"smtp_port", std::to_string(dead)}});
  // The invoice is dated 1704927600, one hour before kNow. is_mailed is left to its default, which
  // the test expects to read as 0.
  db_.exec_root("INSERT INTO invoices (id, invoice_date, uid, account_id) VALUES (9, 1704927600, 1, 1)");
  const auto is_mailed = [&] { return db_.query_root("SELECT is_mailed FROM invoices WHERE id=9").at(0).at(0); };
  // With unmailed set, the mail goes only if the invoice has not been counted yet; with it
  // cleared, the mail is a resend and goes regardless.
  const auto invoice_mail = [&](bool unmailed = true) {
    MailMessage* m = mail("ann@example.org", unmailed ? "invoice 9" : "invoice 9 again");
    m->invoice_id = 9;
    m->invoice_unmailed = unmailed;
    return m;
  };
  ASSERT_EQ(0, bus_->start());
  ASSERT_EQ(0, bus_->push(invoice_mail()));
  const std::string failed = "mail to ann@example.org through 127.0.0.1:" + std::to_string(dead) + " not sent: EINVAL";
  ASSERT_TRUE(test_support::wait_until([&] { return log_.count(3, "BusMailer", failed) > 0; }, 10s));
  EXPECT_EQ(is_mailed(), "0");

  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path), "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";
  set_setting("smtp_port", std::to_string(sink.port()));
  ASSERT_EQ(0, bus_->push(invoice_mail()));
  ASSERT_EQ(sink.wait_for(1).size(), 1u);
  // The count is written after the relay has taken the mail, so a file in the sink is not enough
  // to go by. The next offer has to find the 1 already there, or the invoice would be sent again.
  ASSERT_TRUE(test_support::wait_until([&] { return is_mailed() == "1"; }, 10s));

  ASSERT_EQ(0, bus_->push(invoice_mail()));
  // This mail is a marker. Mails go out in order, so when it arrives the offer before it has been
  // dealt with; had the invoice gone again, the second file would be the invoice and not this one.
  ASSERT_EQ(0, bus_->push(mail("ann@example.org", "after")));
  ASSERT_EQ(sink.wait_for(2).size(), 2u);
  mailtest::StoredMail got;
  ASSERT_EQ(mailtest::decode_mail(sink.messages().back(), &got), "");
  EXPECT_EQ(got.subject, "after") << "the invoice went twice";
  EXPECT_EQ(is_mailed(), "1");
  EXPECT_EQ(3, sent_lines()) << "the relay down, the invoice, the mail after it";

  ASSERT_EQ(0, bus_->push(invoice_mail(false)));
  ASSERT_EQ(sink.wait_for(3).size(), 3u);
  // is_mailed is a counter and not a flag, so the resend takes it from 1 to 2.
  ASSERT_TRUE(test_support::wait_until([&] { return is_mailed() == "2"; }, 10s));
}

// A relay that takes the connection and never answers holds the mail thread only: a funds
// block that falls due meanwhile comes at once, with its firewall switch, and a stop cuts the
// stalled mail short (it waits, first in the queue, for the next start).
TEST_F(BusMailTest, ASilentRelayHoldsNoBlockAndAStopCutsItShort) {
  int port = 0;
  const int silent = mailtest::listen_loopback(8, &port);  // the kernel takes the connection
  ASSERT_GE(silent, 0);
  start({{"smtp_port", std::to_string(port)}});
  ASSERT_EQ(0, bus_->start());
  ASSERT_EQ(0, bus_->push(mail("ann@example.org", "stalled")));
  // The send line appears as the try begins, and the relay never answers, so from here on the mail
  // thread is held inside that send.
  ASSERT_TRUE(test_support::wait_until([&] { return sent_lines() == 1; }, 10s));

  {
    LockGuard g(kLockCache);
    cache().accounts.at(1).balance = -50;
    cache().accounts.at(1).credit = 0;
  }
  const auto due = std::chrono::steady_clock::now();
  ASSERT_EQ(0, post_ruh_block(bus_.get(), 1));
  ASSERT_TRUE(test_support::wait_until(
      [&] { return (account_word(1) & 0x10) != 0 && log_.count(7, "BusQ", "hw_block_handler with code 38") > 0; },
      10s))
      << log_.text();
  // The wait above allows 10 seconds so that a slow run still gets here; this tighter bound is
  // what shows that the block did not queue behind the mail.
  EXPECT_LT(std::chrono::steady_clock::now() - due, 2s) << "the funds block and its switch waited for the relay";

  const auto stopping = std::chrono::steady_clock::now();
  bus_->stop(1);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  // The interrupted mail is back in the queue, neither lost nor counted as failed.
  EXPECT_EQ(1u, bus_->mailer().queued());
  EXPECT_EQ(1, log_.count(6, "BusMailer", "mail to ann@example.org cut short by a stop: it goes first at the next start"));
  // The socket stays open until the stop has been measured, since closing it earlier would end the
  // stalled send by itself.
  close(silent);
}

// A mail queue of two and five invoices to mail: what the full queue refused is offered again
// by the refill once the queue has room, until each has gone once and is counted.
TEST_F(BusMailTest, InvoicesAFullQueueRefusedAreOfferedAgainOnceItHasRoom) {
  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path), "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";
  // Replacing the bus destroys the one SetUp attached, so the connection must be attached again
  // before start() lets anything post through it.
  bus_ = std::make_unique<BusLogic>(1, 2);
  bus_conn_.attach(bus_.get());
  start({{"smtp_port", std::to_string(sink.port())}});
  db_.exec_root(
      "INSERT INTO banks (id, bic, name, city, kschet) VALUES (7, '044525225', 'Bank', 'City', '301');"
      "INSERT INTO supplier_info (id, name, bank_id, account) VALUES (1, 'Supplier', 7, '407');"
      "UPDATE users SET is_send_invoice=1 WHERE id=1;"
      "INSERT INTO invoices (id, invoice_date, uid, account_id) VALUES (11, 1704927600, 1, 1), "
      "(12, 1704927600, 1, 1), (13, 1704927600, 1, 1), (14, 1704927600, 1, 1), (15, 1704927600, 1, 1);"
      "INSERT INTO invoice_entry (invoice_id, name, slink_id, qnt, base_cost, sum_cost, tax_amount) VALUES "
      "(11, 'Fee', 20, 1, 30, 30, 0), (12, 'Fee', 20, 1, 30, 30, 0), (13, 'Fee', 20, 1, 30, 30, 0), "
      "(14, 'Fee', 20, 1, 30, 30, 0), (15, 'Fee', 20, 1, 30, 30, 0)");
  // Set before the worker starts, so the first free place in the queue can already trigger it. It
  // offers every invoice still unmailed, not just those refused, and relies on the is_mailed count
  // to keep one from going twice.
  bus_->mailer().set_refill([this] { InvoiceDoc::mail_unmailed_invoices(dba_); });
  InvoiceDoc::mail_unmailed_invoices(dba_);  // as the start-up does: two queued, the rest refused
  // The number is exact only because nothing is sending yet: of five offers, two fit and three are
  // refused.
  EXPECT_EQ(2u, bus_->mailer().queued());
  ASSERT_EQ(0, bus_->start());
  ASSERT_EQ(sink.wait_for(5).size(), 5u) << log_.text();
  ASSERT_TRUE(test_support::wait_until(
      [&] { return db_.query_root("SELECT COUNT(*) FROM invoices WHERE is_mailed=1").at(0).at(0) == "5"; }, 10s));
  // Stopping first settles what the sink holds, so that a late second copy cannot slip in after
  // the files are counted.
  bus_->stop(1);
  std::map<std::string, int> names;
  for (const std::string& file : sink.messages()) {
    mailtest::StoredMail got;
    ASSERT_EQ(mailtest::decode_mail(file, &got), "");
    for (const mailtest::Attachment& a : got.attachments) ++names[a.name];
  }
  // Comparing the whole map catches a missing invoice, an unexpected attachment and a duplicate,
  // which would show as a count of 2.
  EXPECT_EQ(names, (std::map<std::string, int>{
                       {"1_11.html", 1}, {"1_12.html", 1}, {"1_13.html", 1}, {"1_14.html", 1}, {"1_15.html", 1}}));
  // Invoice 13 is the third offered and so the first that does not fit in a queue of two. It may
  // be refused again during later refills, hence at least once and not exactly once.
  EXPECT_GE(log_.count(4, "InvoiceMail", "Mail 1_13.html not sent: the mail queue is full"), 1);
}

}  // namespace
