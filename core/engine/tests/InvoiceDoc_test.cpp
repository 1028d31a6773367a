// The invoice document and its mail against the private database (the charging fixture and
// invoice_doc.sql) and a bus without a worker: the document byte for byte against a golden
// file written by hand, the mail through a real SMTP sink, the settings and their
// defaults, mailed once; the results without invoice, user or supplier; a payer who asks for
// none; recipients, senders and HELO names the dialogue would refuse; an invoice that costs
// nothing; the total of a charge with a sales tax; the rate text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/invoices/InvoiceDoc.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/SmtpMailer.h"
#include "foundation/TextUtils.h"

#include "foundation/tests/MailTestSupport.h"

namespace {

using namespace data_test;

// A file of the repository, found from the schema's path (sql/schema.sql).
std::string repo_file(const std::string& name) {
  return (std::filesystem::path(TestDatabase::default_schema_path()).parent_path().parent_path() / name).string();
}

constexpr int kClockNow = 1704067200 + 10 * 86400;  // inside the fixture's period
// Three hours east of UTC, so the invoice of 2024-01-10 23:00 UTC is dated the 11th.
constexpr const char* kZone = "MSK-3";

class InvoiceDocTest : public DataTest {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", kZone, 1);
    tzset();

    install_data_seams();
    DataSeams::install(&clock_);
    bus_conn_.attach(bus_.get());
    DataSeams::install(&bus_conn_);
    db_.load_sql_file(fixture_path("charging.sql"));
    db_.load_sql_file(fixture_path("invoice_doc.sql"));
    start_data("database_reconnect_count = 1\n");
  }
  void TearDown() override {
    DataSeams::install(static_cast<BusSeam*>(nullptr));
    DataSeams::install(static_cast<Clock*>(nullptr));
    DataTest::TearDown();
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  void set_settings(const std::vector<std::pair<std::string, std::string>>& settings) {
    db_.exec_root("DELETE FROM obx5_settings");
    for (const auto& s : settings)
      db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('" + escape_sql_string(s.first) + "','" +
                    escape_sql_string(s.second) + "')");
  }
  int mail(int account, int invoice = -1, bool only_if_asked = true) {
    InvoiceDoc doc(dba_, only_if_asked);
    return doc.mail_account_invoices(account, invoice);
  }
  std::vector<std::unique_ptr<MailMessage>> mails() {
    std::vector<std::unique_ptr<MailMessage>> out;
    for (BusMessage* m : bus_->take_queued_for_test()) {
      std::unique_ptr<BusMessage> owned(m);
      EXPECT_EQ(m->code, kBlmMail);
      if (m->code == kBlmMail) out.emplace_back(static_cast<MailMessage*>(owned.release()));
    }
    return out;
  }
  std::string is_mailed(int invoice) {
    const Rows r = db_.query_root("SELECT is_mailed FROM invoices WHERE id=" + std::to_string(invoice));
    return r.empty() ? "no invoice" : r[0][0];
  }

  std::unique_ptr<BusLogic> bus_ = std::make_unique<BusLogic>();
  BusConnection bus_conn_;
  FixedClock clock_{kClockNow};
  bool had_tz_ = false;
  std::string old_tz_;
};

// Where two texts part, for a failure message.
std::string first_difference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  const size_t from = i < 40 ? 0 : i - 40;
  return "byte " + std::to_string(i) + ": got ..." + got.substr(from, 80) + "... want ..." + want.substr(from, 80) +
         "...";
}

// The document byte for byte, then the mail through a real relay, with the settings' values and
// with the defaults; mailed once, and again when asked for by id.
TEST_F(InvoiceDocTest, MailedDocumentThroughTheSink) {
  const std::string golden = read_file(repo_file("core/engine/tests/invoice_golden.html"));
  ASSERT_FALSE(golden.empty());
  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path), "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string subject, body, from, helo, relay;
  };
  const Case cases[] = {
      {"no settings: the defaults", {}, "Invoice", "Invoice message", "billing@localhost", "localhost", "127.0.0.1"},
      {"empty values: the defaults",
       {{"invoice_subject", ""}, {"notification_message_from", ""}, {"smtp_fqdn", ""}, {"smtp_relay", ""}},
       "Invoice",
       "Invoice message",
       "billing@localhost",
       "localhost",
       "127.0.0.1"},
      {"the settings' first values",
       {{"invoice_subject", "Счёт за январь"},
        {"invoice_subject", "second"},
        {"invoice_text", "Счёт во вложении.\nСпасибо!"},
        {"notification_message_from", "billing@example.org"},
        {"smtp_fqdn", "billing.example.org"},
        {"smtp_relay", "relay.example.org"}},
       "Счёт за январь",
       "Счёт во вложении.\nСпасибо!",
       "billing@example.org",
       "billing.example.org",
       "relay.example.org"},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_settings(c.settings);
    db_.exec_root("UPDATE invoices SET is_mailed=0");
    ASSERT_EQ(mail(1), 0);
    EXPECT_EQ(is_mailed(1), "0") << "posted, not yet taken by a relay";
    const auto sent = mails();
    ASSERT_EQ(sent.size(), 1u);
    const MailEnvelope& m = sent[0]->mail;
    EXPECT_EQ(sent[0]->relay, c.relay);
    EXPECT_EQ(m.to, "ann@example.org");
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.helo, c.helo);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.body, c.body);
    EXPECT_EQ(m.attach_type, "text/html");
    EXPECT_EQ(m.attach_name, "1_1.html");
    EXPECT_EQ(first_difference(m.attach_data, golden), "");

    // The relay of the settings is a name only: every mail goes to the sink.
    ASSERT_EQ(smtp_send("127.0.0.1", m, sink.port()), 0);
    const std::vector<std::string> files = sink.wait_for(++stored);
    ASSERT_EQ(files.size(), stored);
    mailtest::StoredMail got;
    ASSERT_EQ(mailtest::decode_mail(files.back(), &got), "");
    EXPECT_EQ(got.subject, c.subject);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.mail_from, c.from);
    EXPECT_EQ(got.rcpt_to, "ann@example.org");
    ASSERT_EQ(got.attachments.size(), 1u);
    EXPECT_EQ(got.attachments[0].type, "text/html");
    EXPECT_EQ(got.attachments[0].name, "1_1.html");
    EXPECT_EQ(first_difference(got.attachments[0].data, golden), "");
  }

  // Each mail carries its invoice, for the mailer to count once the relay has it.
  ASSERT_EQ(mail(1), 0);
  const auto carried = mails();
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0]->invoice_id, 1);
  EXPECT_TRUE(carried[0]->invoice_unmailed);

  // Mailed invoices are not mailed again by a later close, only when asked for by id.
  db_.exec_root("UPDATE invoices SET is_mailed=1 WHERE id=1");
  EXPECT_EQ(mail(1), InvoiceDoc::kNoInvoice);
  EXPECT_TRUE(mails().empty());
  EXPECT_EQ(mail(1, 1), 0);
  const auto again = mails();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(first_difference(again[0]->mail.attach_data, golden), "");
  EXPECT_EQ(again[0]->invoice_id, 1);
  EXPECT_FALSE(again[0]->invoice_unmailed) << "a resend asked for is sent however often it was mailed";
  EXPECT_EQ(is_mailed(1), "1");
  EXPECT_EQ(is_mailed(2), "0") << "another account's invoice";
  EXPECT_EQ(mail(1, 404), InvoiceDoc::kNoInvoice);
}

// Each refusal mails nothing and leaves the invoices unmailed.
TEST_F(InvoiceDocTest, NothingToMail) {
  struct Case {
    const char* name;
    const char* sql;  // run first
    int account;
    int want;
  };
  const Case cases[] = {
      {"an account without invoices", "UPDATE users SET is_send_invoice=1 WHERE id=2", 2, InvoiceDoc::kNoInvoice},
      {"an account without users", "", 3, InvoiceDoc::kNoUser},
      {"no supplier_info row 1", "UPDATE supplier_info SET id=2", 1, InvoiceDoc::kNoSupplier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql) db_.exec_root(c.sql);
    log_.mark();
    EXPECT_EQ(mail(c.account), c.want);
    EXPECT_TRUE(mails().empty());
    EXPECT_EQ(is_mailed(1), "0");
    EXPECT_EQ(is_mailed(2), "0");
    EXPECT_EQ(log_.count(3, "InvoiceDoc", "Invoices of account 1 not mailed: supplier_info has no row 1"),
              c.want == InvoiceDoc::kNoSupplier ? 1 : 0);
  }
}

TEST_F(InvoiceDocTest, PayerWhoAsksForNone) {
  db_.exec_root("UPDATE users SET is_send_invoice=0 WHERE id=1");
  log_.mark();
  EXPECT_EQ(mail(1, -1, true), 0);
  EXPECT_TRUE(mails().empty());
  EXPECT_EQ(is_mailed(1), "0");
  EXPECT_EQ(log_.contains("FROM invoices WHERE"), 0) << "the invoices of a payer who wants none are not read";
  // Without only-if-asked everyone gets mail.
  EXPECT_EQ(mail(1, -1, false), 0);
  EXPECT_EQ(mails().size(), 1u);
}

// A database error ends the mailing: nothing posted, nothing counted.
TEST_F(InvoiceDocTest, PayerRowGoneThrows) {
  db_.exec_root("UPDATE users SET is_deleted=1 WHERE id=1");
  EXPECT_THROW(mail(1), OBX::DBAExistingError);
  EXPECT_TRUE(mails().empty());
  EXPECT_EQ(is_mailed(1), "0");
}

// What the SMTP dialogue would refuse, and a bus that takes nothing: no mail, the invoice stays
// unmailed for the next close, one line says why.
TEST_F(InvoiceDocTest, RefusedMails) {
  const std::string why = "Mail 1_1.html not sent: the ";
  const std::string chars = " is empty or holds CR, LF, NUL, '<' or '>'";
  struct Case {
    const char* name;
    std::string email;
    std::vector<std::pair<std::string, std::string>> settings;
    bool bus;
    int level;
    std::string line;
  };
  const Case cases[] = {
      {"no e-mail address", "", {}, true, 4, why + "recipient address" + chars},
      {"a line break in the address", "ann@example.org\r\nRCPT TO: <x@example.org>", {}, true, 4,
       why + "recipient address" + chars},
      {"a bare LF in the address", "ann@example.org\nx", {}, true, 4, why + "recipient address" + chars},
      {"a NUL in the address", std::string("ann@example.org\0x", 17), {}, true, 4, why + "recipient address" + chars},
      {"an address in brackets", "<ann@example.org>", {}, true, 4, why + "recipient address" + chars},
      {"a '>' in the sender", "ann@example.org", {{"notification_message_from", "a@example.org> x"}}, true, 4,
       why + "sender address" + chars},
      {"a line break in the HELO name", "ann@example.org", {{"smtp_fqdn", "host\r\nQUIT"}}, true, 4,
       why + "HELO name" + chars},
      {"no bus", "ann@example.org", {}, false, 3, "Mail 1_1.html not sent: the bus took no message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec_root("UPDATE users SET email='" + escape_sql_string(c.email) + "' WHERE id=1");
    set_settings(c.settings);
    bus_conn_.attach(c.bus ? bus_.get() : nullptr);
    log_.mark();
    EXPECT_EQ(mail(1), 0);
    EXPECT_TRUE(mails().empty());
    EXPECT_EQ(is_mailed(1), "0");
    EXPECT_EQ(log_.count(c.level, "InvoiceMail", c.line), 1) << log_.text();
  }
}

// An advance payer's invoice that holds the placeholder of a link still to be charged waits for
// that fee (it would bill nothing yet); once the link is no advance payer's, or is to be
// deleted, it goes with what it holds.
TEST_F(InvoiceDocTest, AnAdvanceInvoiceWaitsForItsFee) {
  db_.exec_root("UPDATE invoices SET is_mailed=1 WHERE id=1");
  db_.exec_root("INSERT INTO invoices (id, invoice_date, uid, account_id) VALUES (5, 1704927600, 1, 1)");
  db_.exec_root(
      "INSERT INTO invoice_entry (invoice_id, name, slink_id, qnt, base_cost, sum_cost, tax_amount) VALUES "
      "(5, 'Traffic', 21, 1, 2, 2, 0.36), (5, '[temporary row]', 20, -1, -1, -1, -1)");
  struct Case {
    const char* name;
    int advance_payment;
    bool need_del;
    bool mailed;
  };
  const Case cases[] = {
      {"the fee still to come", 1, false, false},
      {"no advance payer", 0, false, true},
      {"the link to be deleted", 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LockGuard g(kLockCache);
      dba_->cache()->users.at(1).advance_payment = c.advance_payment;
      dba_->cache()->periodic_slinks.at(20).need_del = c.need_del;
    }
    log_.mark();
    ASSERT_EQ(mail(1), 0);
    const auto sent = mails();
    ASSERT_EQ(sent.size(), c.mailed ? 1u : 0u);
    if (c.mailed) {
      EXPECT_EQ(sent[0]->mail.attach_name, "1_5.html");
    }
    EXPECT_EQ(log_.count(7, "InvoiceDoc", "Invoice 5 waits for the advance fee it bills"), c.mailed ? 0 : 1);
  }
}

// The start-up offers the unmailed invoices of the accounts whose users ask for them (not an
// account whose only user asks for none, nor one without users), and nothing once they are
// mailed.
TEST_F(InvoiceDocTest, StartUpOffersWhatWasNeverMailed) {
  db_.exec_root("INSERT INTO invoices (id, invoice_date, uid, account_id, is_mailed) VALUES "
                "(6, 1704927600, 2, 2, 0), (7, 1704927600, 1, 1, 1)");
  const std::string offered = "Unmailed invoices of 1 accounts offered again";
  InvoiceDoc::mail_unmailed_invoices(dba_);
  const auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->mail.attach_name, "1_1.html");
  EXPECT_EQ(sent[0]->invoice_id, 1);
  EXPECT_EQ(log_.count(6, "InvoiceDoc", offered), 1);

  db_.exec_root("UPDATE invoices SET is_mailed=1 WHERE id=1");
  InvoiceDoc::mail_unmailed_invoices(dba_);
  EXPECT_TRUE(mails().empty());
  EXPECT_EQ(log_.count(6, "InvoiceDoc", offered), 1);
}

// An invoice of zero lines is still mailed, after the older one (ascending ids).
TEST_F(InvoiceDocTest, InvoiceThatCostsNothing) {
  db_.exec_root("INSERT INTO invoices (id, invoice_date, uid, account_id) VALUES (5, 1704927600, 1, 1)");
  db_.exec_root(
      "INSERT INTO invoice_entry (invoice_id, name, slink_id, qnt, base_cost, sum_cost, tax_amount) VALUES "
      "(5, 'Free', 20, 1, 0, 0, 0), (5, 'Refund', 20, 1, 5, -5, -0.9), (5, '[temporary row]', 20, -1, -1, -1, -1)");
  ASSERT_EQ(mail(1), 0);
  const auto sent = mails();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->mail.attach_name, "1_1.html");
  EXPECT_EQ(sent[1]->mail.attach_name, "1_5.html");
  const std::string& doc = sent[1]->mail.attach_data;
  const std::string expected[] = {
      // The header row, then at once the table's end.
      "<td height=\"20\" width=\"25%\"><b>\nСумма</b></td>\n</tr>\n</table>\n",
      "Сумма</td>\n<td>  </td>\n<td align=\"right\"><b>\n0.00</b></td>\n",
      "Сумма налогов</td>\n<td> </td>\n<td align=\"right\"><b>\n0.00</b></td>\n",
      "Итого</td>\n<td> </td>\n<td align=\"right\"><b>\n0.00</b></td>\n",
      "<b>\nВсего наименований  0,  на сумму 0.00</b>\n",
      "<b>\nСумма: Ноль рублей 00 копеек</b>\n",
      "<b>\nСчет #  5</b>\n",
  };
  for (const std::string& part : expected) EXPECT_NE(doc.find(part), std::string::npos) << part;
}

// The document bills what the account was charged: with a sales tax (the fixture's account
// pays 0.05 beside VAT 0.18) the fee of 30 cost 37.17, and a VAT changed since the charge
// changes nothing of it.
TEST_F(InvoiceDocTest, TheTotalIsWhatWasCharged) {
  db_.exec_root("UPDATE users SET binded_currency_code=0 WHERE id=1");  // no currency of its own: rate 1
  {
    LockGuard g(kLockCache);
    dba_->cache()->accounts.at(1).dealer_account_id = 0;
    PeriodicCharge c;
    c.slink_id = 20;
    c.amount = 30;
    c.comment = "Periodic discount";
    dba_->discount_periodic(c, true);
    dba_->generate_invoices(1, {1}, {20});
  }
  for (BusMessage* m : bus_->take_queued_for_test()) delete m;  // the charge's balance check
  db_.exec_root("UPDATE accounts SET vat_rate=0.2 WHERE id=1");
  const Rows charged = db_.query_root("SELECT discount, discount_with_tax FROM discount_transactions_all");
  ASSERT_EQ(charged, (Rows{{"30", "37.17"}}));
  const Rows invoice = db_.query_root("SELECT MAX(id) FROM invoices");
  ASSERT_EQ(mail(1, std::stoi(invoice.at(0).at(0))), 0);
  const auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& doc = sent[0]->mail.attach_data;
  const std::string expected[] = {
      "Сумма</td>\n<td>  </td>\n<td align=\"right\"><b>\n30.00</b></td>\n",
      "Сумма налогов</td>\n<td> </td>\n<td align=\"right\"><b>\n7.17</b></td>\n",
      "Итого</td>\n<td> </td>\n<td align=\"right\"><b>\n37.17</b></td>\n",
      "<b>\nВсего наименований  1,  на сумму 37.17</b>\n",
      "<b>\nСумма: тридцать семь рублей 17 копеек</b>\n",
  };
  for (const std::string& part : expected) EXPECT_NE(doc.find(part), std::string::npos) << part << "\nin\n" << doc;
}

TEST(InvoiceDocRateText, Table) {
  struct Case {
    double currency_coef, rate, personal_coef;
    const char* want;
  };
  const Case cases[] = {
      {1.0, 2, 1.0, "Курс ЦБ РФ на день оплаты"},
      {1.1, 2.5, 1.0, "Внутренний курс на день оплаты 2.5"},
      {1.1, 74.123456, 1.0, "Внутренний курс на день оплаты 74.1235"},
      {1.0, 1, 1.05, "Курс ЦБ РФ на день оплаты +5%"},
      {1.0, 1, 0.95, "Курс ЦБ РФ на день оплаты -5%"},
      {1.0, 1, 1.14, "Курс ЦБ РФ на день оплаты +14%"},  // 13.99... before the nudge
      {1.0, 1, 1.055, "Курс ЦБ РФ на день оплаты +5%"},
      {1.0, 1, 0.86, "Курс ЦБ РФ на день оплаты -14%"},
      {1.1, 2, 1.05, "Внутренний курс на день оплаты 2 +5%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(InvoiceDoc::rate_text(c.currency_coef, c.rate, c.personal_coef), c.want);
  }
}

}  // namespace
