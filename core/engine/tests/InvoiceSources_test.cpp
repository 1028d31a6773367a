// What the invoice document reads besides the invoices, against the private database with
// the charging fixture: the supplier and its bank (Cyrillic texts round-trip), a missing
// bank, and an account's users from the cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"

namespace {

using namespace data_test;

// Each test gets a database filled from the charging fixture, adds the rows it needs by plain SQL
// and compares what the data layer returns with them. The fixture is loaded before start_data, so
// the account and user rows exist when the data layer starts. The supplier and bank rows go in
// after it and are still found, so those two reads can't rest on a copy taken at start-up.
class InvoiceSourcesTest : public DataTest {
 protected:
  void SetUp() override {
    // The path goes through the schema's directory: sql/schema.sql leads to
    // sql/../tests/fixtures/charging.sql.
    db_.load_sql_file(
        (std::filesystem::path(TestDatabase::default_schema_path()).parent_path() / "../tests/fixtures/charging.sql")
            .string());
    start_data("");
  }
};

TEST_F(InvoiceSourcesTest, SupplierAndBank) {
  db_.exec_root(
      "INSERT INTO banks (id, bic, name, city, kschet) VALUES (7, '044525225', 'ПАО Сбербанк', 'Москва', "
      "'30101810400000000225')");
  // Row 2 is a decoy: a read that didn't pick row 1 would return two suppliers. act_adress is left
  // out, so its check below covers the column's default.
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

// Holds only while charging.sql brings no supplier_info row 1; the missing row gives an empty
// list, not an exception.
TEST_F(InvoiceSourcesTest, NoSupplierRowGivesNone) {
  std::vector<supplier_info> suppliers;
  dba_->get_supplier_info(&suppliers);
  EXPECT_TRUE(suppliers.empty());
}

// The expected ids are the fixture's own. An unknown account throws, so callers can't mistake it
// for one without users.
TEST_F(InvoiceSourcesTest, UsersOfAnAccount) {
  EXPECT_EQ(dba_->get_users_by_account(1), std::vector<int>{1});
  EXPECT_EQ(dba_->get_users_by_account(2), std::vector<int>{2});
  EXPECT_THROW(dba_->get_users_by_account(404), OBX::DBAExistingError);
}

}  // namespace
