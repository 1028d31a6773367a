/*
 * Checks ledger_check against a real test database by damaging a ledger that reconciles and
 * comparing the report with the lines expected. The rows in kBefore are written first, the
 * snapshot is taken, and the rows in kLedger follow, so the check has to explain the movement
 * between the two states. Each case then applies one fault inside a transaction, collects the
 * report and rolls back, which leaves the same consistent ledger for the next case. The cached
 * maps stand for balances and credits held outside the database and are compared only when a case
 * supplies them.
 */
#include "tests/support/LedgerCheck.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/db/TestDatabase.h"

namespace {

// Account 1 (balance 100) and its dealer, account 2 (5); the special accounts hold 200, 3 and
// 40. Rows from before the snapshot do not reconcile, and must not count.
constexpr const char* kBefore =
    "UPDATE special_accounts SET balance = CASE id WHEN 1 THEN 200 WHEN 2 THEN 3 ELSE 40 END;"
    "INSERT INTO accounts(id, balance, dealer_account_id) VALUES (1, 100, 2), (2, 5, 0);"
    "INSERT INTO discount_transactions_all(id, account_id, incoming_rest, outgoing_rest, discount, discount_with_tax) "
    "  VALUES (1, 1, 0, 0, 7, 1);"
    "INSERT INTO payment_transactions(id, account_id, payment_absolute, method) VALUES (1, 1, 30, 1);"
    "INSERT INTO special_transactions(id, incoming_rest, outgoing_rest, discount_transaction_id, transaction_type) "
    "  VALUES (1, 0, 5, 1, 2)";

// What the core writes for: a payment of 50 to account 1 and its zero charge; a charge of 10
// (11.8 with tax) whose dealer earns 1.5, paid out to account 2; a credit of 20 to account 1.
constexpr const char* kLedger =
    "INSERT INTO payment_transactions(id, account_id, payment_absolute, method, discount_transaction_id, "
    "  dealer_transaction_id) VALUES (2, 1, 50, 1, 0, 0), (3, 2, 1.5, 4, 3, 1), (4, 1, 20, 7, 0, 0);"
    "INSERT INTO discount_transactions_all(id, account_id, incoming_rest, outgoing_rest, discount, discount_without_tax, "
    "  discount_with_tax, dealer_transaction_id) VALUES (2, 1, 150, 150, 0, 0, 0, 0), (3, 1, 150, 138.2, 10, 10, 11.8, 1);"
    "INSERT INTO special_transactions(id, incoming_rest, outgoing_rest, discount_transaction_id, dealer_transaction_id, "
    "  payment_transaction_id, transaction_type) VALUES "
    "  (2, 200, 250, 0, 0, 2, 1), (3, 3, 3, 2, 0, 0, 2), (4, 40, 40, 2, 0, 0, 3), (5, 3, 4.8, 3, 0, 0, 2), "
    "  (6, 40, 50, 3, 0, 0, 3), (7, 50, 48.5, 3, 1, 3, 3);"
    "INSERT INTO dealer_transactions(id, comission, discount_transaction_id, account_id, dealer_account_id, "
    "  payment_transaction_id) VALUES (1, 1.5, 3, 1, 2, 3);"
    "UPDATE accounts SET balance = 138.2, credit = 20 WHERE id = 1;"
    "UPDATE accounts SET balance = 6.5 WHERE id = 2;"
    "UPDATE special_accounts SET balance = CASE id WHEN 1 THEN 250 WHEN 2 THEN 4.8 ELSE 48.5 END";

// The order of the set-up matters: a snapshot taken before kBefore would count its unreconciled
// rows, and one taken after kLedger would see no movement at all.
TEST(LedgerCheck, ReportsEachFaultOfTheRowsSinceTheSnapshot) {
  TestDatabase db;
  db.exec_root(kBefore);
  const LedgerSnapshot before = take_ledger_snapshot(db);
  // The whole numbers 100 and 5 are exact as doubles, so the maps can be compared with plain
  // equality.
  EXPECT_EQ(before.balances, (std::map<int, double>{{1, 100}, {2, 5}}));
  // The one special row so far has id 1; the ids in kLedger's special rows start at 2 and so count
  // as new.
  EXPECT_EQ(before.last_special_transaction, 1);
  // Account 1 goes to 100 + 50 - 11.8 = 138.2, with the 20 kept apart in its credit column, and
  // account 2 to 5 + 1.5 = 6.5. The special accounts go to 200 + 50 = 250, 3 + 1.8 = 4.8 and 40 +
  // 10 - 1.5 = 48.5.
  db.exec_root(kLedger);

  // These equal the final database values, so passing both maps must add nothing to the report.
  const std::map<int, double> balances{{1, 138.2}, {2, 6.5}}, credits{{1, 20}, {2, 0}};
  struct Case {
    const char* name;
    std::string fault;  // SQL, undone after the case
    std::map<int, double> cached_balances, cached_credits;
    std::vector<std::string> expected;  // one piece of each line of the report
  };
  // Amounts are cut short where the leading digits are enough and written to more places where the
  // fault is 0.000001. The rows also show which checks are independent: in "a special row and its
  // account off alike" both move to 4.800001, so the account's total still agrees and only the
  // row's change of 1.800001, against a tax of 1.8, is reported. A credit turned into method 1
  // raises the payments less charges to 70 - 11.8 = 58.2 while the balance moved by 38.2.
  const Case cases[] = {
      {"consistent", "", {}, {}, {}},
      {"consistent, with the cached values", "", balances, credits, {}},
      {"a payment removed", "DELETE FROM payment_transactions WHERE id=2", {}, {},
       {"account 1: balance moved by 38.2", "special transaction 2 (type 1): no payment 2"}},
      {"a charge removed", "DELETE FROM discount_transactions_all WHERE id=3", {}, {},
       {"account 1: balance moved by 38.2", "special transaction 5 (type 2): no charge 3",
        "special transaction 6 (type 3): no charge 3"}},
      {"the tax row of a charge removed", "DELETE FROM special_transactions WHERE id=5", {}, {},
       {"special account 2: balance moved by 1.8"}},
      {"a balance off by 0.000001", "UPDATE accounts SET balance=138.200001 WHERE id=1", {}, {},
       {"account 1: balance moved by 38.200001000, its payments less its charges are 38.2"}},
      {"a special balance off by 0.000001", "UPDATE special_accounts SET balance=48.499999 WHERE id=3", {}, {},
       {"special account 3: balance moved by 8.499999000"}},
      {"a charge's rests off by 0.000001", "UPDATE discount_transactions_all SET outgoing_rest=138.200001 WHERE id=3",
       {}, {}, {"charge 3: outgoing_rest - incoming_rest is -11.799999000"}},
      {"a charge whose tax is negative", "UPDATE discount_transactions_all SET discount=11.9 WHERE id=3", {}, {},
       {"charge 3: discount_with_tax 11.8", "special transaction 5 (type 2): changes 1.8",
        "special transaction 6 (type 3): changes 10.0"}},
      {"a special row and its account off alike",
       "UPDATE special_transactions SET outgoing_rest=4.800001 WHERE id=5;"
       "UPDATE special_accounts SET balance=4.800001 WHERE id=2",
       {}, {}, {"special transaction 5 (type 2): changes 1.800001"}},
      {"a payout row changed with its payment", "UPDATE special_transactions SET outgoing_rest=48.4 WHERE id=7;"
       "UPDATE special_accounts SET balance=48.4 WHERE id=3", {}, {},
       {"special transaction 7 (type 3): changes -1.6"}},
      {"a commission other than its payout", "UPDATE dealer_transactions SET comission=1.500001", {}, {},
       {"dealer transaction 1: comission 1.500001"}},
      {"a commission paid out by another method", "UPDATE payment_transactions SET method=5 WHERE id=3", {}, {},
       {"dealer transaction 1: payment 3 has method 5"}},
      {"a commission without its payout", "UPDATE dealer_transactions SET payment_transaction_id=0", {}, {},
       {"dealer transaction 1: no payment 0"}},
      {"a credit become a payment", "UPDATE payment_transactions SET method=1 WHERE id=4", {}, {},
       {"account 1: balance moved by 38.200000000, its payments less its charges are 58.2"}},
      {"a cached balance off by 0.000001", "", {{1, 138.200001}}, {},
       {"account 1: cached balance 138.200001000, the database has 138.2"}},
      {"a cached credit off, and a cached account that is not there", "", {{3, 0}}, {{1, 19.999999}},
       {"account 3: a cached balance", "account 1: cached credit 19.999999000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is never committed, so ledger_check has to read through this same db to see it. A
    // fault that committed by itself would leak into the later cases.
    db.exec_root("START TRANSACTION");
    if (!c.fault.empty()) db.exec_root(c.fault);
    // An empty map becomes a null pointer, meaning no cached values to compare, not a cache
    // without accounts. A map may name just some accounts: {{1, 138.200001}} leaves out account 2
    // and still expects a single line.
    const std::vector<std::string> report =
        ledger_check(db, before, c.cached_balances.empty() ? nullptr : &c.cached_balances,
                     c.cached_credits.empty() ? nullptr : &c.cached_credits);
    // Undone before the expectations, which do not stop the loop, so a failing case leaves the
    // rows as the next one needs them.
    db.exec_root("ROLLBACK");

    // The joined report is only for the failure messages.
    std::string all;
    for (const auto& line : report) all += line + "\n";
    // The count catches lines nobody expected, which the search below would pass over.
    EXPECT_EQ(report.size(), c.expected.size()) << all;
    // Each piece may stand in any line, so the order of the report is not fixed by this test.
    for (const auto& piece : c.expected) {
      bool found = false;
      for (const auto& line : report) found = found || line.find(piece) != std::string::npos;
      EXPECT_TRUE(found) << piece << " not in:\n" << all;
    }
  }
}

}  // namespace
