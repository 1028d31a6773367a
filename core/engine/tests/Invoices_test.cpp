// The invoices against the private database with the charging fixture (and a dial-up, a
// telephony and a once link): a period close's generation with entries of every kind, the
// placeholder cycle, an advance payer's periodic charges; an invoice written and read back
// through each filter, its mail counted, a placeholder taking its link's pending entries;
// and what the document reads besides: the supplier and its bank (Cyrillic texts
// round-trip), a missing bank, an account's users.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"

namespace {

using namespace data_test;

constexpr int kClockNow = 1704067200 + 10 * 86400;  // inside the fixture's period

class InvoicesTest : public DataTest {
 protected:
  void SetUp() override {
    // The engine's seams: the fill loads the aggregation tables.
    install_data_seams();
    DataSeams::install(&clock_);
    db_.load_sql_file(fixture_path("charging.sql"));
    // Links of the kinds the fixture lacks: dial-up, telephony, a once fee.
    db_.exec_root(
        "INSERT INTO services_data (id, service_type, service_name) VALUES (30, 5, 'Dial-up'), (31, 6, 'Телефония'), "
        "(32, 1, 'Setup')");
    db_.exec_root("INSERT INTO once_service_data (id, cost) VALUES (32, 15)");
    db_.exec_root(
        "INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (40, 1, 1, 30), (41, 1, 1, 31), "
        "(42, 1, 1, 32)");
    start_data("");
  }
  void TearDown() override {
    DataSeams::install(static_cast<Clock*>(nullptr));
    DataTest::TearDown();
  }

  static InvoiceEntry entry(const std::string& name, int slink, double qnt, double base, double sum, double tax) {
    InvoiceEntry e;
    e.name = name;
    e.slink_id = slink;
    e.discount_period_id = 1;
    e.date = 1704100000;
    e.qnt = qnt;
    e.base_cost = base;
    e.sum_cost = sum;
    e.tax_amount = tax;
    return e;
  }
  // An invoice of account 1 dated date with the entries given.
  InvoiceRecord write(int date, std::vector<InvoiceEntry> entries, int account = 1) {
    InvoiceRecord rec;
    rec.invoice_date = date;
    rec.uid = account;
    rec.account_id = account;
    rec.arrearage = -10;
    rec.entries = std::move(entries);
    dba_->insert_invoice(rec);
    return rec;
  }
  FixedClock clock_{kClockNow};

  std::map<int, InvoiceRecord> read(int account, int mailed, int id = 0, int from = 0, int to = 2000000000) {
    std::map<int, InvoiceRecord> out;
    dba_->get_invoices_locked(account, &out, mailed, id, from, to);
    return out;
  }
};

TEST_F(InvoicesTest, WrittenAndReadBack) {
  const InvoiceRecord rec = write(1704100000, {entry("Интернет[1]", 0, 1.5, 2, 3, 0.54), entry("Zero", 0, 1, 0, 0, 0),
                                               entry("[temporary row]", 0, -1, -1, -1, -1)});
  ASSERT_GT(rec.id, 0);
  for (const InvoiceEntry& e : rec.entries) EXPECT_EQ(e.invoice_id, rec.id);
  EXPECT_EQ(db_.query_root("SELECT invoice_date, uid, account_id, arrearage, is_mailed FROM invoices"),
            (Rows{{"1704100000", "1", "1", "-10", "0"}}));
  EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM invoice_entry WHERE invoice_id=" + std::to_string(rec.id)),
            Rows{{"3"}});

  const std::map<int, InvoiceRecord> got = read(1, -1);
  ASSERT_EQ(got.size(), 1u);
  const InvoiceRecord& r = got.at(rec.id);
  EXPECT_EQ(r.account_id, 1);
  EXPECT_EQ(r.uid, 1);
  EXPECT_DOUBLE_EQ(r.arrearage, -10);
  // Only what costs something: the zero line and the placeholder stay out.
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].name, "Интернет[1]");
  EXPECT_DOUBLE_EQ(r.entries[0].qnt, 1.5);
  EXPECT_DOUBLE_EQ(r.entries[0].base_cost, 2);
  EXPECT_DOUBLE_EQ(r.entries[0].sum_cost, 3);
  EXPECT_DOUBLE_EQ(r.entries[0].tax_amount, 0.54);
  EXPECT_EQ(r.entries[0].discount_period_id, 1);
  EXPECT_EQ(r.entries[0].date, 1704100000);
}

TEST_F(InvoicesTest, FiltersAndTheMailCount) {
  const int a = write(1000, {entry("a", 0, 1, 1, 1, 0)}).id;
  const int b = write(2000, {entry("b", 0, 1, 1, 1, 0)}).id;
  const int c = write(3000, {entry("c", 0, 1, 1, 1, 0)}, 2).id;
  dba_->mark_invoice_mailed_locked(b);
  dba_->mark_invoice_mailed_locked(b);
  dba_->mark_invoice_mailed(a);
  dba_->mark_invoice_mailed(404);  // no such invoice: nothing
  EXPECT_EQ(db_.query_root("SELECT id, is_mailed FROM invoices ORDER BY id"),
            (Rows{{std::to_string(a), "1"}, {std::to_string(b), "2"}, {std::to_string(c), "0"}}));

  const auto ids = [](const std::map<int, InvoiceRecord>& m) {
    std::vector<int> out;
    for (const auto& [id, rec] : m) out.push_back(id);
    return out;
  };
  struct Case {
    const char* name;
    int account, mailed, id, from, to;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"unmailed of account 1", 1, 0, 0, 0, 2000000000, {}},
      {"mailed of account 1", 1, 1, 0, 0, 2000000000, {a, b}},
      {"either of account 1", 1, -1, 0, 0, 2000000000, {a, b}},
      {"every account, unmailed", 0, 0, 0, 0, 2000000000, {c}},
      {"every account, either", -1, -1, 0, 0, 2000000000, {a, b, c}},
      {"one id", 0, -1, b, 0, 2000000000, {b}},
      {"dates, both ends inside", 0, -1, 0, 2000, 3000, {b, c}},
  };
  for (const Case& k : cases) EXPECT_EQ(ids(read(k.account, k.mailed, k.id, k.from, k.to)), k.want) << k.name;
}

TEST_F(InvoicesTest, APaidInvoiceCarriesItsPayment) {
  const int id = write(1000, {entry("a", 0, 1, 1, 1, 0)}).id;
  db_.exec_root("INSERT INTO payment_transactions(id, account_id, payment_enter_date, actual_date, "
                "payment_ext_number) VALUES (77, 1, 1100, 1050, 'П-17')");
  db_.exec_root("UPDATE invoices SET is_payed=1, payment_transaction_id=77 WHERE id=" + std::to_string(id));
  db_.exec_root("INSERT INTO account_invoice(id, invc_id, is_printed) VALUES (5, " + std::to_string(id) + ", 1)");
  const InvoiceRecord r = read(1, -1).at(id);
  EXPECT_EQ(r.is_payed, 1);
  EXPECT_EQ(r.payment_transaction_id, 77);
  EXPECT_EQ(r.account_invoice_id, 5);
  EXPECT_EQ(r.account_invoice_is_printed, 1);
  EXPECT_EQ(r.payment_enter_date, 1100);
  EXPECT_EQ(r.actual_date, 1050);
  EXPECT_EQ(r.payment_ext_number, "П-17");
}

// A placeholder in an invoice takes its link's pending entries (invoice_id 0) with its
// period and goes; with none pending it stays; without a placeholder in an invoice nothing
// is attached.
TEST_F(InvoicesTest, APlaceholderTakesThePendingEntries) {
  constexpr int kLink = 11;
  EXPECT_FALSE(dba_->attach_pending_invoice_entries(kLink)) << "no placeholder";

  const int invoice = write(1000, {entry("[temporary row]", 0, -1, -1, -1, -1)}).id;
  db_.exec_root("UPDATE invoice_entry SET slink_id=" + std::to_string(kLink) + ", discount_period_id=3");
  EXPECT_TRUE(dba_->attach_pending_invoice_entries(kLink));
  EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM invoice_entry WHERE qnt=-1"), Rows{{"1"}}) << "nothing pending: kept";

  db_.exec_root("INSERT INTO invoice_entry(invoice_id, name, slink_id, discount_period_id, qnt, base_cost, sum_cost, "
                "tax_amount) VALUES (0, 'Абонплата', " +
                std::to_string(kLink) + ", 0, 1, 30, 30, 5.4), (0, 'other link', 12, 0, 1, 1, 1, 0)");
  EXPECT_TRUE(dba_->attach_pending_invoice_entries(kLink));
  EXPECT_EQ(db_.query_root("SELECT invoice_id, name, slink_id, discount_period_id, qnt FROM invoice_entry ORDER BY id"),
            (Rows{{std::to_string(invoice), "Абонплата", std::to_string(kLink), "3", "1"},
                  {"0", "other link", "12", "0", "1"}}));

  // A placeholder not in an invoice attaches nothing.
  db_.exec_root("INSERT INTO invoice_entry(invoice_id, name, slink_id, qnt, base_cost, sum_cost, tax_amount) "
                "VALUES (0, '[temporary row]', 12, -1, -1, -1, -1)");
  EXPECT_FALSE(dba_->attach_pending_invoice_entries(12));
  EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM invoice_entry WHERE slink_id=12 AND invoice_id=0"), Rows{{"2"}});
}

// An advance payer's periodic charges: the first makes an invoice of its own with the link's
// periodic sum, a later one a pending entry; each reads the sum and resets it.
TEST_F(InvoicesTest, AdvancePayersPeriodicCharges) {
  constexpr int kLink = 20;  // "Monthly fee", 30 a period
  const auto post = [&](double with_tax, double without) {
    LockGuard g(kLockCache);
    DTAgg::instance()->post_periodic(kLink, {with_tax, without}, 1, dba_);
  };
  post(35.4, 30);
  {
    LockGuard g(kLockCache);
    dba_->generate_invoice_on_add(4, kLink);
  }
  EXPECT_EQ(log_.suffixes(7, "DBAccess", "Generating invoices when add started.").size(), 1u);
  EXPECT_EQ(db_.query_root("SELECT invoice_date, uid, account_id, arrearage FROM invoices"),
            (Rows{{std::to_string(kClockNow), "1", "1", "0"}}));
  EXPECT_EQ(db_.query_root("SELECT name, slink_id, discount_period_id, date, qnt, base_cost, sum_cost, "
                           "ROUND(tax_amount, 6) FROM invoice_entry"),
            (Rows{{"Monthly fee", "20", "4", std::to_string(kClockNow), "1", "30", "30", "5.400000"}}));
  EXPECT_EQ(db_.query_root("SELECT discounted, discounted_without_tax FROM dtagg_periodic WHERE slink_id=20"),
            (Rows{{"0", "0"}}));

  post(11.8, 10);
  {
    LockGuard g(kLockCache);
    dba_->add_pending_invoice_entry(kLink);
  }
  EXPECT_EQ(db_.query_root("SELECT invoice_id, name, discount_period_id, date, qnt, base_cost, sum_cost, "
                           "ROUND(tax_amount, 6) FROM invoice_entry WHERE invoice_id=0"),
            (Rows{{"0", "Monthly fee", "0", "0", "1", "30", "10", "1.800000"}}));
  EXPECT_EQ(db_.query_root("SELECT discounted FROM dtagg_periodic WHERE slink_id=20"), Rows{{"0"}});
}

// A period close's generation over the fixture's fee link and IP-traffic link: one invoice
// for the account; the fee's entry; one IP-traffic entry per class and price, the sums of
// several addresses together; the arrearage from the cached balance; the sums reset.
TEST_F(InvoicesTest, GenerationOfAPeriodClose) {
  struct Case {
    double balance;
    const char* arrearage;
  };
  // What the invoice bills: 35.4 + 0 + 3.54 + 3.54 = 42.48 with tax.
  const Case cases[] = {{-50, "-7.52"}, {5, "0.00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.balance);
    db_.exec_root("DELETE FROM invoice_entry");
    db_.exec_root("DELETE FROM invoices");
    {
      LockGuard g(kLockCache);
      DTAgg& agg = *DTAgg::instance();
      agg.post_periodic(20, {35.4, 30}, 1, dba_);
      agg.post_iptraffic(21, {2.0, 1, 0x0A000001}, {1.18, 1.0, 2000000}, 1, dba_);
      agg.post_iptraffic(21, {2.0, 1, 0x0A000002}, {2.36, 2.0, 3000000}, 1, dba_);
      agg.post_iptraffic(21, {3.0, 1, 0x0A000001}, {3.54, 3.0, 1000000}, 1, dba_);
      dba_->cache()->bytes_in_kbyte = 1000;
      dba_->cache()->accounts.at(1).balance = c.balance;
      dba_->generate_invoices(4, {1}, {20, 21});
    }
    EXPECT_EQ(db_.query_root("SELECT invoice_date, uid, account_id, ROUND(arrearage, 2) FROM invoices"),
              (Rows{{std::to_string(kClockNow), "1", "1", c.arrearage}}));
    EXPECT_EQ(db_.query_root("SELECT name, slink_id, discount_period_id, qnt, base_cost, sum_cost, "
                             "ROUND(tax_amount, 2) FROM invoice_entry ORDER BY id"),
              (Rows{{"Monthly fee", "20", "4", "1", "30", "30", "5.40"},
                    {"Internet traffic", "21", "4", "1", "0", "0", "0.00"},
                    {"Internet[1]", "21", "4", "5", "2", "3", "0.54"},
                    {"Internet[1]", "21", "4", "1", "3", "3", "0.54"}}));
    EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM dtagg_iptraffic WHERE slink_id=21 AND discounted<>0"), Rows{{"0"}});
    EXPECT_EQ(db_.query_root("SELECT discounted FROM dtagg_periodic WHERE slink_id=20"), Rows{{"0"}});
  }
  EXPECT_EQ(log_.suffixes(7, "DBAccess", "Generating invoices started. Total accounts:").size(), 2u);
}

// An advance payer's fee link gets a placeholder at the close; its next periodic charge
// moves into that invoice, and the placeholder goes.
TEST_F(InvoicesTest, ThePlaceholderCycle) {
  LockGuard g(kLockCache);
  dba_->cache()->users.at(1).advance_payment = 1;
  dba_->generate_invoices(4, {1}, {20});
  const Rows invoice = db_.query_root("SELECT id FROM invoices");
  ASSERT_EQ(invoice.size(), 1u);
  EXPECT_EQ(db_.query_root("SELECT invoice_id, name, qnt, sum_cost FROM invoice_entry"),
            (Rows{{invoice[0][0], "[temporary row]", "-1", "-1"}}));

  DTAgg::instance()->post_periodic(20, {35.4, 30}, 1, dba_);
  dba_->add_pending_invoice_entry(20);
  EXPECT_TRUE(dba_->attach_pending_invoice_entries(20));
  EXPECT_EQ(db_.query_root("SELECT invoice_id, name, discount_period_id, qnt, sum_cost FROM invoice_entry"),
            (Rows{{invoice[0][0], "Monthly fee", "4", "1", "30"}}));
}

// The entries of the other kinds: a dial-up link's hours per price and a telephony link's
// minutes, each cut to the hundredth in whole numbers, and a once fee from its account's
// once sum; a once charge's invoice carries period 0.
TEST_F(InvoicesTest, DialupTelephonyAndOnceEntries) {
  LockGuard g(kLockCache);
  {
    std::lock_guard<std::mutex> m(DTAgg::mutex());
    DTAgg& agg = *DTAgg::instance();
    agg.add_hotspot(40, 1.0, {1.18, 1.0, 5400}, 1, dba_);
    agg.add_hotspot(40, 2.0, {1.18, 1.0, 100}, 1, dba_);
    agg.add_hotspot(40, 3.0, {1.18, 1.0, 1044}, 1, dba_);
    agg.add_telephony(41, {0.5, 1}, {0.59, 0.5, 40}, 1, dba_);
    agg.add_telephony(41, {0.7, 2}, {0.59, 0.5, 29}, 1, dba_);
  }
  DTAgg::instance()->post_once(1, {17.7, 15}, dba_);
  dba_->generate_invoices(0, {}, {40, 41, 42});
  EXPECT_EQ(db_.query_root("SELECT name, slink_id, discount_period_id, qnt, base_cost, sum_cost, ROUND(tax_amount, 2) "
                           "FROM invoice_entry ORDER BY id"),
            (Rows{{"Dial-up", "40", "0", "1.5", "1", "1", "0.18"},
                  {"Dial-up", "40", "0", "0.02", "2", "1", "0.18"},
                  {"Dial-up", "40", "0", "0.29", "3", "1", "0.18"},
                  {"Телефония", "41", "0", "1.15", "0", "1", "0.18"},
                  {"Setup", "42", "0", "1", "15", "15", "2.70"}}));
  EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM invoices"), Rows{{"1"}});
}

TEST_F(InvoicesTest, SupplierAndBank) {
  db_.exec_root(
      "INSERT INTO banks (id, bic, name, city, kschet) VALUES (7, '044525225', 'ПАО Сбербанк', 'Москва', "
      "'30101810400000000225')");
  db_.exec_root(
      "INSERT INTO supplier_info (id, name, ur_adress, inn, kpp, bank_id, account, fio_headman_sh, "
      "fio_bookeeper_sh) VALUES (1, 'ООО «Связь»', 'г. Москва, ул. Ленина, 1', '7701234567', '770101001', 7, "
      "'40702810900000000001', 'Иванов И.И.', 'Петрова П.П.'), (2, 'Other', '', '', '', 0, '', '', '')");

  std::vector<supplier_info> suppliers;
  dba_->get_supplier_info_locked(&suppliers);
  ASSERT_EQ(suppliers.size(), 1u) << "row 1 only";
  const supplier_info& s = suppliers.front();
  EXPECT_EQ(s.id, 1);
  EXPECT_EQ(s.name, "ООО «Связь»");
  EXPECT_EQ(s.ur_adress, "г. Москва, ул. Ленина, 1");
  EXPECT_EQ(s.act_adress, "");
  EXPECT_EQ(s.inn, "7701234567");
  EXPECT_EQ(s.kpp, "770101001");
  EXPECT_EQ(s.bank_id, 7);
  EXPECT_EQ(s.account, "40702810900000000001");
  EXPECT_EQ(s.fio_headman_sh, "Иванов И.И.");
  EXPECT_EQ(s.fio_bookeeper_sh, "Петрова П.П.");

  bank_info bank;
  dba_->get_bank_locked(s.bank_id, &bank);
  EXPECT_EQ(bank.id, 7);
  EXPECT_EQ(bank.bic, "044525225");
  EXPECT_EQ(bank.name, "ПАО Сбербанк");
  EXPECT_EQ(bank.city, "Москва");
  EXPECT_EQ(bank.kschet, "30101810400000000225");

  // A missing bank is an empty one, whatever the record held before.
  dba_->get_bank(99, &bank);
  EXPECT_EQ(bank.id, 0);
  EXPECT_EQ(bank.name, "");
  EXPECT_EQ(bank.kschet, "");
}

TEST_F(InvoicesTest, NoSupplierRowGivesNone) {
  std::vector<supplier_info> suppliers;
  dba_->get_supplier_info(&suppliers);
  EXPECT_TRUE(suppliers.empty());
}

TEST_F(InvoicesTest, UsersOfAnAccount) {
  EXPECT_EQ(dba_->get_users_by_account(1), std::vector<int>{1});
  EXPECT_EQ(dba_->get_users_by_account(2), std::vector<int>{2});
  EXPECT_THROW(dba_->get_users_by_account(404), OBX::DBAExistingError);
}

}  // namespace
