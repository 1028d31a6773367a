// Accounts: the loader's column order and flags, the dealer map, the account tariff link
// checks with their repair reports, and the sum of an account's periodic fees.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

const char kHeader[] =
    "-- Verificator\n"
    "-- Backup db with mysqldump -uZXKV -pZXKV OBX5\n"
    "-- Affected tables list at the end of file\n"
    "\n";

// What the repair file holds between its header and the summary; "" when there is none.
// Every report block ends with an empty line, the summary has none.
std::string report_blocks(const std::string& path) {
  if (!std::filesystem::exists(path)) return "";
  const std::string file = read_file(path);
  const size_t header = sizeof kHeader - 1;
  if (file.compare(0, header, kHeader) != 0) return "<no header>\n" + file;
  const size_t last = file.rfind("\n\n");
  if (file.find(" errors\n", last) == std::string::npos) return "<no summary>\n" + file;
  return file.substr(header, last + 2 - header);
}

std::string link_report(const std::string& message) {
  return "-- ERROR " + message +
         "\n-- SQL DESC delete broken account tariff link (NOT RECOMMENED!)\n"
         "-- UPDATE account_tariff_link SET is_deleted=1 WHERE id='70';\n\n";
}

class AccountsTest : public DataTest {
 protected:
  void start() { start_data("log_file_verificator = " + repair_ + "\n"); }
  // A re-fill whose repair file, if any, is its own.
  void refill() {
    std::filesystem::remove(repair_);
    dba_->reverify();
  }
  // A discount period that the fill caches: a live row, and the record in the cache for as
  // long as no periods loader replaces it.
  void live_period(int id) {
    db_.exec_root("SET SESSION sql_mode='NO_AUTO_VALUE_ON_ZERO'; INSERT INTO discount_periods(id,is_expired) VALUES (" +
                  std::to_string(id) + ",0)");
    DBACache::instance()->discount_periods[id].id = id;
  }

  std::string repair_ = dir_.path + "/verificator.sql";
};

TEST_F(AccountsTest, LoaderMapsEveryColumnToItsMember) {
  // Each column its own value, so a shifted column shows; the second row flips the bools.
  db_.exec_root(
      "INSERT INTO accounts(id,balance,account_name,credit,discount_period_id,is_blocked,dealer_account_id,"
      "comission_coef,default_comission_value,is_dealer,vat_rate,sale_tax_rate,flags,int_status,block_recalc_abon,"
      "block_recalc_prepaid,unlimited,is_deleted) VALUES "
      "(5,12.5,'Main \\'ü\\'',100.25,42,272,9,0.15,3.5,1,18.5,2.25,7,1,0,1,1,0),"
      "(6,-3.75,'',0,0,0,0,0,0,0,0,0,0,0,1,0,0,0),"
      "(7,1,'gone',1,1,1,1,1,1,1,1,1,1,1,1,1,1,1)");
  live_period(42);
  start();
  DBACache& c = *DBACache::instance();
  ASSERT_EQ(c.accounts.size(), 2u);
  ASSERT_EQ(c.accounts.count(5), 1u);
  ASSERT_EQ(c.accounts.count(6), 1u);
  const account_info& a = c.accounts[5];
  EXPECT_EQ(a.id, 5);
  EXPECT_DOUBLE_EQ(a.balance, 12.5);
  EXPECT_EQ(a.account_name, "Main 'ü'");
  EXPECT_DOUBLE_EQ(a.credit, 100.25);
  EXPECT_EQ(a.flags, 7);
  EXPECT_EQ(a.is_blocked, 272);
  EXPECT_EQ(a.discount_period_id, 42);
  EXPECT_TRUE(a.link_ids.empty());
  EXPECT_EQ(a.dealer_account_id, 9);
  EXPECT_DOUBLE_EQ(a.comission_coef, 0.15);
  EXPECT_DOUBLE_EQ(a.default_comission_value, 3.5);
  EXPECT_TRUE(a.is_dealer);
  EXPECT_DOUBLE_EQ(a.vat_rate, 18.5);
  EXPECT_DOUBLE_EQ(a.sale_tax_rate, 2.25);
  EXPECT_EQ(a.int_status, 1);
  EXPECT_TRUE(a.tariff_pairs.empty());
  EXPECT_FALSE(a.block_recalc_abon);
  EXPECT_TRUE(a.block_recalc_prepaid);
  EXPECT_TRUE(a.unlimited);

  const account_info& b = c.accounts[6];
  EXPECT_DOUBLE_EQ(b.balance, -3.75);
  EXPECT_EQ(b.flags, 0) << "a loaded record takes the column, not the default 3";
  EXPECT_EQ(b.int_status, 0);
  EXPECT_FALSE(b.is_dealer);
  EXPECT_TRUE(b.block_recalc_abon);
  EXPECT_FALSE(b.block_recalc_prepaid);
  EXPECT_FALSE(b.unlimited);
}

TEST_F(AccountsTest, FlagsAreSetByNonZeroButUnlimitedOnlyAboveZero) {
  struct Case {
    int value;
    bool not_zero;
    bool above_zero;
  };
  const Case cases[] = {{-1, true, false}, {0, false, false}, {1, true, true}, {2, true, true}};
  for (const Case& k : cases)
    db_.exec_root(format_string("INSERT INTO accounts(id,is_dealer,block_recalc_abon,block_recalc_prepaid,unlimited) "
                                "VALUES (%i,%i,%i,%i,%i)",
                                k.value + 10, k.value, k.value, k.value, k.value));
  start();
  DBACache& c = *DBACache::instance();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    const account_info& a = c.accounts.at(k.value + 10);
    EXPECT_EQ(a.is_dealer, k.not_zero);
    EXPECT_EQ(a.block_recalc_abon, k.not_zero);
    EXPECT_EQ(a.block_recalc_prepaid, k.not_zero);
    EXPECT_EQ(a.unlimited, k.above_zero);
  }
}

TEST_F(AccountsTest, DealerMapListsSubAccountsUnderAnyNamedDealer) {
  // Rows come by id: dealer 9 after its sub-accounts 3 and 5; 6 a dealer without any; 7
  // named by 8 though not flagged; 42 named but not an account; 12 a dealer that has a
  // dealer itself is only listed under it.
  db_.exec_root(
      "INSERT INTO accounts(id,dealer_account_id,is_dealer) VALUES "
      "(3,9,0),(5,9,0),(6,0,1),(7,0,0),(8,7,0),(9,0,1),(10,42,0),(11,0,0),(12,9,1)");
  start();
  DBACache& c = *DBACache::instance();
  const std::map<int, std::vector<int>> expected = {{6, {}}, {7, {8}}, {9, {3, 5, 12}}, {42, {10}}};
  EXPECT_EQ(c.dealer_accounts, expected);

  // A re-fill builds the map again from the rows.
  db_.exec_root("UPDATE accounts SET is_deleted=1 WHERE id IN (5,8)");
  refill();
  const std::map<int, std::vector<int>> after = {{6, {}}, {9, {3, 12}}, {42, {10}}};
  EXPECT_EQ(c.dealer_accounts, after);
}

TEST_F(AccountsTest, AccountTariffLinkChecks) {
  // Account 5 and tariffs 1, 2 exist; period 42 is live, 40 expired, 41 and 0 have no row.
  db_.exec_root(
      "INSERT INTO accounts(id) VALUES (5); INSERT INTO tariffs(id) VALUES (1),(2); "
      "INSERT INTO discount_periods(id,is_expired) VALUES (40,1)");
  live_period(42);
  start();
  DBACache& c = *DBACache::instance();

  const std::string undelete_40 =
      "-- ERROR account tariff link 70 linked to deleted discount period 40\n"
      "-- SQL DESC undelete discount period\n"
      "UPDATE discount_periods SET is_expired=0 WHERE id='40';\n\n";
  const std::string no_period = link_report("account tariff link 70 linked to deleted discount period which not exist");
  struct Case {
    const char* name;
    const char* rows;    // account_tariff_link(id,account_id,tariff_id,next_tariff_id,discount_period_id,is_deleted)
    std::string blocks;  // the repair file's reports; "" no file
    bool restart;
    std::string pairs;                 // account 5's: "link:tariff/next/period"
    std::array<int, 4> counters;       // tariff 1 current, next; tariff 2 current, next
    bool period0_cached = false;       // period 0 has a live row
  };
  const std::vector<Case> cases = {
      {"sound link", "(70,5,1,2,42,0)", "", false, "70:1/2/42", {1, 0, 0, 1}},
      {"links add up on their tariffs", "(70,5,1,2,42,0),(71,5,2,1,42,0),(72,5,1,0,42,0),(73,5,2,2,42,1)", "", false,
       "70:1/2/42 71:2/1/42 72:1/0/42", {2, 1, 1, 1}},
      {"account missing", "(70,6,1,0,42,0)",
       link_report("account 6 doesn't exist in accounts, but exist in accounts_tariff_link"), false, "", {0, 0, 0, 0}},
      {"tariff missing", "(70,5,9,2,42,0)",
       link_report("tariff 9 doesn't exist, but exist in accounts_tariff_link id 70"), false, "", {0, 0, 0, 0}},
      {"next tariff missing", "(70,5,1,8,42,0)",
       link_report("tariff 8 doesn't exist, but exist in accounts_tariff_link id 70"), false, "", {0, 0, 0, 0}},
      {"account and tariff missing: the tariff text", "(70,6,9,0,42,0)",
       link_report("tariff 9 doesn't exist, but exist in accounts_tariff_link id 70"), false, "", {0, 0, 0, 0}},
      {"both tariffs missing: the next tariff's text", "(70,5,9,8,42,0)",
       link_report("tariff 8 doesn't exist, but exist in accounts_tariff_link id 70"), false, "", {0, 0, 0, 0}},
      {"period 0 without a row: the later check's text", "(70,5,1,0,0,0)", no_period, false, "", {0, 0, 0, 0}},
      {"period without a row", "(70,6,1,0,41,0)", no_period, false, "", {0, 0, 0, 0}},
      {"expired period", "(70,5,1,2,40,0)", undelete_40, true, "", {0, 0, 0, 0}},
      {"expired period wins over every other fault", "(70,6,9,8,40,0)", undelete_40, true, "", {0, 0, 0, 0}},
      {"period 0 that is cached", "(70,5,1,0,0,0)",
       link_report("in accounts_tariff_link id 70 discount_period==0"), false, "", {0, 0, 0, 0}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    db_.exec_root("DELETE FROM account_tariff_link; DELETE FROM discount_periods WHERE id=0");
    c.discount_periods.erase(0);
    if (k.period0_cached) live_period(0);
    db_.exec_root(
        std::string(
            "INSERT INTO account_tariff_link(id,account_id,tariff_id,next_tariff_id,discount_period_id,is_deleted) "
            "VALUES ") +
        k.rows);
    refill();
    EXPECT_EQ(report_blocks(repair_), k.blocks);
    EXPECT_EQ(c.verificator_errors, k.blocks.empty() ? 0 : 1);
    EXPECT_EQ(c.verificator_restart, k.restart);
    std::string pairs;
    for (const auto& [id, p] : c.accounts.at(5).tariff_pairs)
      pairs += (pairs.empty() ? "" : " ") + format_string("%i:%i/%i/%i", id, p.tariff_id, p.next_tariff_id,
                                                           p.discount_period_id);
    EXPECT_EQ(pairs, k.pairs);
    const std::array<int, 4> counters = {c.tariffs.at(1).current_links, c.tariffs.at(1).next_links,
                                         c.tariffs.at(2).current_links, c.tariffs.at(2).next_links};
    EXPECT_EQ(counters, k.counters);
    EXPECT_EQ(c.discount_periods.count(40), 0u) << "the expired period stays out until its repair";
  }
}

TEST_F(AccountsTest, PeriodicCostSumsThePeriodicServicesOfTheLinks) {
  start();
  DBACache& c = *DBACache::instance();
  // Services 30 and 32 are periodic, 31 a once service without a periodic record.
  c.periodic_services[30].cost = 10.5;
  c.periodic_services[32].cost = 0.25;
  c.slinks[20] = {20, 30, 5, 1, 0};
  c.slinks[21] = {21, 31, 5, 1, 0};
  c.slinks[22] = {22, 30, 5, 1, 0};
  c.slinks[23] = {23, 32, 5, 1, 0};
  c.accounts[5].link_ids = {20, 21, 22, 23};
  c.accounts[6].link_ids = {21};
  c.accounts[7];
  struct Case {
    int account;
    double cost;
  };
  for (const Case& k : {Case{5, 21.25}, Case{6, 0}, Case{7, 0}}) {
    SCOPED_TRACE(k.account);
    EXPECT_DOUBLE_EQ(dba_->get_account_periodic_cost(k.account), k.cost);
  }
  try {
    dba_->get_account_periodic_cost(77);
    ADD_FAILURE() << "no throw";
  } catch (const OBX::DBAExistingError& e) {
    EXPECT_EQ(e.message(), "get_account_iter: such account not exist 77");
  }
}

}  // namespace
