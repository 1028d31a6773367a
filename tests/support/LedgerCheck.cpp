/*
 * Compares how far balances have moved since a snapshot with the ledger rows added after it.
 * take_ledger_snapshot stores the balances and the highest id of each ledger table; after the
 * activity under test, ledger_check reads the rows above those ids. It loads charges and payments
 * into maps by id first, because the special and dealer transactions refer to them. Mismatches are
 * collected as text, so one run reports them all; a failing query still throws from the
 * TestDatabase.
 */
#include "tests/support/LedgerCheck.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/data/records/charge_requests.h"
#include "tests/db/TestDatabase.h"

namespace {

// An absolute difference, not a relative one: it absorbs the rounding of sums of doubles, while a
// real difference in money is far larger.
constexpr double kTolerance = 1e-9;

using Rows = std::vector<std::vector<std::string>>;

// SQL NULL arrives as "" and reads as 0 here, as it does in id64 and id32. The checks below rely
// on that for references that are not set.
double real(const std::string& text) { return std::strtod(text.c_str(), nullptr); }
std::int64_t id64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }
int id32(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }
// A NaN on either side compares false and so is reported as a mismatch.
bool same(double a, double b) { return std::fabs(a - b) <= kTolerance; }

// The attribute lets the compiler check the arguments against the format, as it does for printf.
__attribute__((format(printf, 1, 2))) std::string text(const char* format, ...) {
  // Longer output is cut at 511 characters. rows_above builds its SQL here as well, so a longer
  // column list must still fit.
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// MAX over an empty table is NULL; IFNULL turns it into 0, and "id > 0" later takes every row
// added since.
std::int64_t max_id(TestDatabase& db, const char* table) {
  const Rows rows = db.query_root(std::string("SELECT IFNULL(MAX(id), 0) FROM ") + table);
  return rows.empty() ? 0 : id64(rows[0][0]);
}

// The query must select the id first and the value second.
std::map<int, double> id_values(TestDatabase& db, const std::string& sql) {
  std::map<int, double> values;
  for (const auto& row : db.query_root(sql)) values[id32(row[0])] = real(row[1]);
  return values;
}

// A row of discount_transactions_all; its id is the key of the map that holds it.
struct Charge {
  int account_id;
  double incoming_rest, outgoing_rest, discount, discount_with_tax;
};

// A row of payment_transactions, likewise held by id.
struct Payment {
  int account_id;
  int method;
  double payment_absolute;
};

// "Added since" means an id above the snapshot's: with last at 41 the rows from 42 on are read.
// The order by id keeps the reports in a stable order.
std::string rows_above(const char* columns, const char* table, std::int64_t last) {
  return text("SELECT %s FROM %s WHERE id > %" PRId64 " ORDER BY id", columns, table, last);
}

// The cached values against a column of accounts.
void check_cached(const std::map<int, double>& cached, const std::map<int, double>& stored, const char* what,
                  std::vector<std::string>* out) {
  // Only cached accounts are walked, so an account that is in the table but not in the cache is
  // not reported.
  for (const auto& [account_id, value] : cached) {
    auto it = stored.find(account_id);
    if (it == stored.end())
      out->push_back(text("account %d: a cached %s of %.9f, but no row in accounts", account_id, what, value));
    else if (!same(value, it->second))
      out->push_back(text("account %d: cached %s %.9f, the database has %.9f", account_id, what, value, it->second));
  }
}

}  // namespace

// The values come from separate queries, so a write between them would be in one part and not in
// the other.
LedgerSnapshot take_ledger_snapshot(TestDatabase& db) {
  LedgerSnapshot s;
  s.balances = id_values(db, "SELECT id, balance FROM accounts");
  s.special_balances = id_values(db, "SELECT id, balance FROM special_accounts");
  s.last_discount_transaction = max_id(db, "discount_transactions_all");
  s.last_payment_transaction = max_id(db, "payment_transactions");
  s.last_special_transaction = max_id(db, "special_transactions");
  s.last_dealer_transaction = max_id(db, "dealer_transactions");
  return s;
}

std::vector<std::string> ledger_check(TestDatabase& db, const LedgerSnapshot& before,
                                      const std::map<int, double>* cached_balances,
                                      const std::map<int, double>* cached_credits) {
  std::vector<std::string> out;

  // Both maps are complete before any check starts, as the special and dealer rows look up their
  // charge or payment here by id.
  std::map<std::int64_t, Charge> charges;
  for (const auto& row : db.query_root(rows_above("id, account_id, incoming_rest, outgoing_rest, discount, "
                                                  "discount_with_tax",
                                                  "discount_transactions_all", before.last_discount_transaction)))
    charges[id64(row[0])] = {id32(row[1]), real(row[2]), real(row[3]), real(row[4]), real(row[5])};
  std::map<std::int64_t, Payment> payments;
  for (const auto& row : db.query_root(rows_above("id, account_id, method, payment_absolute", "payment_transactions",
                                                  before.last_payment_transaction)))
    payments[id64(row[0])] = {id32(row[1]), id32(row[2]), real(row[3])};

  // Accounts: the balance against what their payments and charges book.
  std::map<int, double> booked;
  // Charges count negative and payments positive. A payment of 100 and a charge of 10, or 12 with
  // tax, book 88 for the account; the charge itself must take the rest from, say, 50 to 38.
  for (const auto& [id, c] : charges) {
    booked[c.account_id] -= c.discount_with_tax;
    const double moved = c.outgoing_rest - c.incoming_rest;
    if (!same(moved, -c.discount_with_tax))
      out.push_back(text("charge %" PRId64 ": outgoing_rest - incoming_rest is %.9f, discount_with_tax %.9f", id, moved,
                         c.discount_with_tax));
    // One-sided, so a charge without tax, where both amounts are equal, passes; the tolerance
    // forgives rounding.
    if (c.discount_with_tax < c.discount - kTolerance)
      out.push_back(text("charge %" PRId64 ": discount_with_tax %.9f is below discount %.9f", id, c.discount_with_tax,
                         c.discount));
  }
  // Credits are left out of the sum, so a credit that did move the balance shows up below as a
  // mismatch. They stay in payments, where other rows may refer to them.
  for (const auto& [id, p] : payments)
    if (p.method != kMethodCredit) booked[p.account_id] += p.payment_absolute;

  const std::map<int, double> balances = id_values(db, "SELECT id, balance FROM accounts");
  for (const auto& [account_id, was] : before.balances)
    if (!balances.count(account_id)) out.push_back(text("account %d: its row is gone since the snapshot", account_id));
  // The loop over balances below cannot see an account that has ledger rows but no row in
  // accounts, so it is reported here.
  for (const auto& [account_id, amount] : booked)
    if (!balances.count(account_id))
      out.push_back(text("account %d: ledger rows of %.9f, but no row in accounts", account_id, amount));
  // Every present account is checked, also one without new rows: it is expected to have moved by
  // 0, which catches a balance changed without any booking. With 88 booked, a balance of 50 must
  // now be 138.
  for (const auto& [account_id, now] : balances) {
    auto was = before.balances.find(account_id);
    const double moved = now - (was == before.balances.end() ? 0 : was->second);
    auto it = booked.find(account_id);
    const double expected = it == booked.end() ? 0 : it->second;
    if (!same(moved, expected))
      out.push_back(text("account %d: balance moved by %.9f, its payments less its charges are %.9f", account_id,
                         moved, expected));
  }

  // Special accounts: each row's change against what it books, and the balances against the rows.
  std::map<int, double> special_moves;
  for (const auto& row : db.query_root(rows_above("id, transaction_type, incoming_rest, outgoing_rest, "
                                                  "discount_transaction_id, payment_transaction_id",
                                                  "special_transactions", before.last_special_transaction))) {
    const std::int64_t id = id64(row[0]);
    const int type = id32(row[1]);
    const double change = real(row[3]) - real(row[2]);
    const std::int64_t charge_id = id64(row[4]);
    const std::int64_t payment_id = id64(row[5]);
    // The transaction type doubles as the id in special_accounts. The change is added before the
    // type is checked, so the balance comparison further down covers an unknown type too.
    special_moves[type] += change;

    double books = 0;
    std::string missing;  // the row it names, when that is not among the new rows
    // A net row is of two kinds, told apart by payment_id: set, it is a payout and books minus the
    // payment; 0 or NULL, it books the net part of a charge. So a payout of 4 books -4.
    if (type == kSpecialPayments || (type == kSpecialNet && payment_id != 0)) {
      auto p = payments.find(payment_id);
      if (p == payments.end())
        missing = text("payment %" PRId64, payment_id);
      else
        books = type == kSpecialPayments ? p->second.payment_absolute : -p->second.payment_absolute;
    } else if (type == kSpecialTax || type == kSpecialNet) {
      // For a charge of 10, or 12 with tax, the tax row books 2 and the net row books 10.
      auto c = charges.find(charge_id);
      if (c == charges.end())
        missing = text("charge %" PRId64, charge_id);
      else
        books = type == kSpecialTax ? c->second.discount_with_tax - c->second.discount : c->second.discount;
    } else {
      out.push_back(text("special transaction %" PRId64 ": type %d is no special account", id, type));
      // Without a known type there is no amount to compare with.
      continue;
    }
    // A missing row is reported instead of an amount, since books is still 0 then. A reference to
    // a row older than the snapshot counts as missing too.
    if (!missing.empty())
      out.push_back(text("special transaction %" PRId64 " (type %d): no %s among the rows added since", id, type,
                         missing.c_str()));
    else if (!same(change, books))
      out.push_back(text("special transaction %" PRId64 " (type %d): changes %.9f, books %.9f", id, type, change, books));
  }
  const std::map<int, double> specials = id_values(db, "SELECT id, balance FROM special_accounts");
  std::set<int> special_ids;
  // The union of the ids covers an account that appeared, one that vanished and one that only the
  // transactions name.
  for (const auto& m : {before.special_balances, specials, special_moves})
    for (const auto& [id, value] : m) special_ids.insert(id);
  for (int id : special_ids) {
    auto was = before.special_balances.find(id);
    auto now = specials.find(id);
    auto rows = special_moves.find(id);
    // An absent row counts as 0 on either side, so a new special account with a balance of 10
    // needs transactions that add up to 10.
    const double moved = (now == specials.end() ? 0 : now->second) - (was == before.special_balances.end() ? 0 : was->second);
    const double expected = rows == special_moves.end() ? 0 : rows->second;
    if (!same(moved, expected))
      out.push_back(text("special account %d: balance moved by %.9f, its special transactions by %.9f", id, moved,
                         expected));
  }

  // Dealer commissions: each one paid out as a payment of the same amount.
  for (const auto& row : db.query_root(rows_above("id, comission, payment_transaction_id", "dealer_transactions",
                                                  before.last_dealer_transaction))) {
    const std::int64_t id = id64(row[0]);
    const double comission = real(row[1]);
    const std::int64_t payment_id = id64(row[2]);
    // The checks form a chain of existence, method and amount, and only the first that fails is
    // reported. A NULL reference reads as 0 and comes out as a missing payment.
    auto p = payments.find(payment_id);
    if (p == payments.end())
      out.push_back(text("dealer transaction %" PRId64 ": no payment %" PRId64 " among the rows added since", id,
                         payment_id));
    else if (p->second.method != kMethodDealerPayout)
      out.push_back(text("dealer transaction %" PRId64 ": payment %" PRId64 " has method %d, not %d", id, payment_id,
                         p->second.method, kMethodDealerPayout));
    else if (!same(comission, p->second.payment_absolute))
      out.push_back(text("dealer transaction %" PRId64 ": comission %.9f, its payment %.9f", id, comission,
                         p->second.payment_absolute));
  }

  // A null pointer skips its check. Balances were already read above, while credits are queried
  // only when they are wanted.
  if (cached_balances) check_cached(*cached_balances, balances, "balance", &out);
  if (cached_credits) check_cached(*cached_credits, id_values(db, "SELECT id, credit FROM accounts"), "credit", &out);
  return out;
}
