#pragma once
// A reconciliation of the ledger for tests: whatever moved the balances of the accounts and of
// the special accounts since a snapshot must be booked by the ledger rows added since then.
// Reads as root through the TestDatabase; take the snapshot and run the check while nothing
// else writes to the ledger (the core idle or stopped).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TestDatabase;

struct LedgerSnapshot {
  std::map<int, double> balances;          // accounts.balance by account id
  std::map<int, double> special_balances;  // special_accounts.balance by id
  // The highest id of each ledger table then (0: empty); the check reads the rows above it.
  std::int64_t last_discount_transaction = 0;
  std::int64_t last_payment_transaction = 0;
  std::int64_t last_special_transaction = 0;
  std::int64_t last_dealer_transaction = 0;
};

LedgerSnapshot take_ledger_snapshot(TestDatabase& db);

// One line of text per mismatch, empty when the ledger reconciles; amounts agree to 1e-9.
// Over the rows added since `before`:
// - each account's balance moved by its payments (method 7, credits, aside) less the
//   discount_with_tax of its charges (an account new since the snapshot started at 0);
// - each charge moved its account's rest by -discount_with_tax, and discount_with_tax is not
//   below discount;
// - each special account moved by the changes of its special transactions, and each of those
//   changes by what it books: the tax (2) and the net (3) part of its charge, plus a
//   payment (1), minus a dealer payout (3);
// - each dealer transaction has its payout, a payment of method 4 of the same amount.
// With cached_balances / cached_credits (account id -> the core's value), each equals the
// column of accounts.
std::vector<std::string> ledger_check(TestDatabase& db, const LedgerSnapshot& before,
                                      const std::map<int, double>* cached_balances = nullptr,
                                      const std::map<int, double>* cached_credits = nullptr);
