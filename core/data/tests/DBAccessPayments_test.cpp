// Payments, credits and currencies against the private database: the payment methods and
// their rows, currency conversion, timed payments and credits with their burns, the loaders'
// reports, the restart of periodic charging, the ledger under a concurrent transaction and
// the dealer chain guard.
// The charge and the customer aggregates are engine code: small recording hooks stand in.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;

// The fixed time the hooks give the engine, so expected dates can be written out as kT plus an
// offset. Tests that need the real clock set g.now to 0.
constexpr int kT = 1700000000;
constexpr int kCurrency = 810;  // every test user's own currency

// One call of the charge hook. The record is made before any dealer is paid, so the payer's charge
// precedes those of its dealers.
struct Charge {
  int account_id;
  double discount;
  bool without_tax;
};
struct Post {
  int code, user_id, account_id;
};

// What the hooks saw; reset by each test's fixture.
struct Seen {
  // Read anew at each clock call, so a test can move time between two payments.
  int now = kT;  // 0: the real clock
  std::vector<Charge> charges;
  std::vector<std::pair<int, double>> burns;               // account, amount
  // The expiry is the one the engine asked for, which is 5 seconds after the burn time: a payment
  // burning at kT + 1000 records kT + 1005.
  std::vector<std::pair<int, int>> aggs_created;           // account, expiry
  std::vector<std::pair<int, int>> agg_expiries;           // aggregate, expiry
  std::vector<int> aggs_deleted;
  // The usage that both the read and the delete hook report for whatever aggregate they are asked
  // about. With 40 here, burning a payment of 100 charges 60.
  double consumed = 0;
  // Makes the read hook throw, while the delete hook still records, so a test can tell whether a
  // delete was tried after the failed read.
  bool agg_missing = false;
  std::vector<Post> posts;
  int rehash_periodic = 0;
  // The charge pays the account's dealer a zero commission (a payout), guarded as the real
  // charge is.
  bool charge_pays_dealers = false;
};
// Shared by the hooks and the test body without a lock, so a test that pays on another thread must
// join it before touching this.
Seen g;

// Records the charge and, when asked, pays the account's dealer. That payment makes its own
// charge, which comes back here for the dealer, so the recursion climbs the dealer chain until an
// account has no dealer or the guard refuses the next one.
void charge_hook(DBAccess* dba, DiscountRequest& req, bool without_tax) {
  g.charges.push_back({req.account_id, req.discount, without_tax});
  if (!g.charge_pays_dealers) return;
  // Must live until the function returns: the nested payment below runs inside this scope and
  // finds the account on the chain.
  DBAccess::DealerChainGuard chain(req.account_id);
  const int dealer = dba->get_account_iter(req.account_id).dealer_account_id;
  // The zero test comes first, so an account without a dealer ends the chain quietly. A refusal by
  // may_pay shows up in the log and is counted by the chain test.
  if (dealer == 0 || !DBAccess::DealerChainGuard::may_pay(req.account_id, dealer)) return;
  // No amount is set, and the row expected for such a payout has payment_incurrency 0.
  PaymentRequest share;
  share.account_id = dealer;
  share.currency_id = kCurrency;
  share.method = kMethodDealerPayout;
  share.comments_for_user = "dealer comission";
  // Called directly and not through pay(), because the outer payment already runs under the cache
  // lock that pay() took.
  dba->payment_for_account_priv(share, 0, 0, 0, 0, 0);
}

// The one recording seam set of this file, configured anew by each fixture.
test_support::RecordingSeams& seams() {
  // Built on first use and kept for the whole run, which is why install_seams() clears it before
  // setting the callbacks.
  static test_support::RecordingSeams recording;
  return recording;
}

// Puts the recorder and all hooks back to a known state. Tests that restart inside a loop call it
// again for each case and must then repeat their own settings, such as g.now = 0 or
// charge_pays_dealers, because the whole Seen is replaced.
void install_seams() {
  g = Seen{};
  test_support::RecordingSeams& h = seams();
  h.install();
  h.clear();
  h.on_now = [] { return g.now ? g.now : static_cast<int>(time(nullptr)); };
  h.on_charge = [](DBAccess& dba, DiscountRequest& req, bool without_tax) { charge_hook(&dba, req, without_tax); };
  h.on_burn = [](DBAccess&, int account, double amount) { g.burns.push_back({account, amount}); };
  h.on_create_cust_agg = [](DBAccess&, int account, int exp) {
    g.aggs_created.push_back({account, exp});
    // The size is taken after the push, so the first aggregate of a test gets 501, the second 502.
    // The timed payment test expects 501 in custagg_id.
    return 500 + static_cast<int>(g.aggs_created.size());
  };
  h.on_set_cust_agg_exp_date = [](DBAccess&, int agg, int exp) { g.agg_expiries.push_back({agg, exp}); };
  h.on_get_cust_agg = [](DBAccess&, int agg) {
    // The burn test expects this text in the log behind the prefix "[burn_payment] ", so the two
    // must change together.
    if (g.agg_missing) throw OBX::DBAExistingError(format_string("no such cust agg %i", agg));
    return g.consumed;
  };
  h.on_delete_cust_agg = [](DBAccess&, int agg) {
    g.aggs_deleted.push_back(agg);
    return g.consumed;
  };
  h.on_post_block = [](const test_support::RecordingSeams::Post& p) {
    g.posts.push_back({p.code, p.user_id, p.account_id});
    return 0;
  };
  h.on_rehash_periodic = [] { ++g.rehash_periodic; };
}

// Counts announcements that an account changed and ignores other targets and actions. It
// unregisters in the destructor because tests keep it as a local, which goes away before the
// fixture is torn down.
class AccountRehashes : public RehashListener {
 public:
  ~AccountRehashes() override { unregister(); }
  int on_rehash(int target, int action, void*) override {
    if (target == kRehashAccount && action == kRehashChanged) ++count;
    return 0;
  }
  int count = 0;
};

// Builds one block of the repair report as the loaders write it. Pass the statement without its
// semicolon, which is added here. The blank line at the end lets the blocks of several findings be
// joined with a plain +.
std::string error_block(const std::string& message, const std::string& description, const std::string& statement) {
  return "-- ERROR " + message + "\n-- SQL DESC " + description + "\n" + statement + ";\n\n";
}

class PaymentsTest : public DataTest {
 protected:
  // Sets up the hooks but does not start the data layer: a test first inserts its rows and then
  // calls start(), which loads them into the cache.
  void SetUp() override { install_seams(); }

  void sql(const std::string& s) { db_.exec_root(s); }
  Rows rows(const std::string& s) { return db_.query_root(s); }
  std::string one(const std::string& s) {
    const Rows r = rows(s);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  // Reads the table and not the cache, so it shows the balance that the ledger statements really
  // left behind.
  double special(int id) { return std::stod(one(format_string("SELECT balance FROM special_accounts WHERE id=%i", id))); }

  // Account id with its user of the same id, billed in kCurrency.
  void account(int id, double balance = 0, double credit = 0, int dealer = 0, double dealer_coef = 0, int flags = 0) {
    // The arguments run through three statements: six for the account, then id, login number,
    // basic account and currency for the user, then the pair of the link. The user is tied to the
    // account twice, by basic_account and by users_accounts. A test that wants an account without
    // a user has to undo both.
    sql(format_string("INSERT INTO accounts(id,balance,credit,dealer_account_id,default_comission_value,flags) "
                      "VALUES (%i,%f,%f,%i,%f,%i);"
                      "INSERT INTO users(id,login,basic_account,binded_currency_code) VALUES (%i,'u%i',%i,%i);"
                      "INSERT INTO users_accounts(uid,account_id) VALUES (%i,%i)",
                      id, balance, credit, dealer, dealer_coef, flags, id, id, id, kCurrency, id, id));
  }
  // The cache outlives the registry: a second start in one test must fill it again.
  void start() {
    DBACache::instance()->filled = false;
    // The loaders write their findings to repair_, where the orphan test reads them. Rows inserted
    // after this call reach the database but not the cache.
    start_data("log_file_verificator = " + repair_ + "\n");
  }
  // Valid after start(), which provides dba_. It takes no lock, so use it while no other thread is
  // paying.
  DBACache& cache() { return *dba_->cache(); }

  // The default currency is the users' own, so the amount is booked unconverted unless a test
  // passes another one.
  static PaymentRequest request(int account, double amount, int method = 0, int currency = kCurrency) {
    PaymentRequest r;
    r.account_id = account;
    r.payment_incurrency = amount;
    r.currency_id = currency;
    r.method = method;
    return r;
  }
  // The parameters stand in the order tests need them, not in that of the engine call: burn comes
  // last there, and the dealer transaction goes before the discount transaction. The request is
  // copied, so a caller's own one stays as it was.
  int pay(PaymentRequest req, int invoice = 0, int burn = 0, int dealer_tr = 0, int discount_tr = 0) {
    // Held for the whole payment, nested dealer payments included, and released as well when the
    // payment throws, which the missing record cases rely on.
    LockGuard guard(kLockCache);
    return dba_->payment_for_account_priv(req, invoice, dealer_tr, discount_tr, 0, burn);
  }
  // The default condition 1 holds for every row, so without a second argument the whole table is
  // counted.
  int count(const std::string& table, const std::string& where = "1") {
    return std::stoi(one("SELECT COUNT(*) FROM " + table + " WHERE " + where));
  }

  // dir_ belongs to the base class, which is constructed first, so its path is ready when this
  // initializer runs.
  std::string repair_ = dir_.path + "/verificator.sql";
};

// Each case pays into an account of its own, so balances, credits and linked ids start from zero
// every time. The special accounts are shared by all cases and are therefore checked by
// difference.
TEST_F(PaymentsTest, EachMethodWritesItsRowsAndMoney) {
  struct Case {
    const char* name;
    int method;
    double amount;
    int burn;  // relative to kT; 0 none
    Rows payment_row;  // payment_absolute, method, comments_for_admins, burn_time
    const char* balance;
    const char* credit;
    int ledger;          // special account booked, 0 none
    double ledger_delta;
    int credits_rows;
    const char* level3;  // "" none
  };
  // These match the burn offsets 100 and -1 in the table below. A new offset needs its own text
  // here, because it appears both in burn_time and in the credit's comment.
  const std::string burn_at = std::to_string(kT + 100), passed = std::to_string(kT - 1);
  // A passed burn time acts differently by method. The credit keeps its payment row but leaves
  // credit at 0 and makes no credits row, while the ordinary payment still adds its 100 to the
  // balance. The payout is the one case that books on kSpecialNet, and with the opposite sign: the
  // account gains 5 and the special account loses 5.
  const Case cases[] = {
      {"ordinary", 0, 100, 0, {{"100", "0", "a'dm", "0"}}, "100", "0", kSpecialPayments, 100, 0, ""},
      {"dealer earning", kMethodDealerEarning, 100, 0, {{"100", "5", "a'dm", "0"}}, "100", "0", kSpecialPayments, 100,
       0, ""},
      {"dealer payout", kMethodDealerPayout, 5, 0, {{"5", "4", "a'dm", "0"}}, "5", "0", kSpecialNet, -5, 0, ""},
      {"credit", kMethodCredit, 50, 0, {{"50", "7", "CREDIT OPEN (NO TIME LIMIT) a'dm", "0"}}, "0", "50", 0, 0, 0, ""},
      {"timed credit", kMethodCredit, 50, 100, {{"50", "7", "CREDIT OPEN UNTIL <" + burn_at + "> a'dm", burn_at}}, "0",
       "50", 0, 0, 1, ""},
      {"passed credit", kMethodCredit, 50, -1, {{"50", "7", "CREDIT OPEN UNTIL <" + passed + "> a'dm", passed}}, "0",
       "0", 0, 0, 0, "credit_for_account: curr_time > burn_time. Credit canceled"},
      {"passed timed payment", 0, 100, -1, {{"100", "0", "a'dm", passed}}, "100", "0", kSpecialPayments, 100, 0,
       "payment_for_account: curr_time > burn_time"},
  };
  const int n = static_cast<int>(std::size(cases));
  // Account i belongs to cases[i - 1]. All accounts have to exist before start() so that the cache
  // holds them.
  for (int i = 1; i <= n; ++i) account(i);
  start();

  for (int i = 1; i <= n; ++i) {
    const Case& k = cases[i - 1];
    SCOPED_TRACE(k.name);
    g.charges.clear();
    g.posts.clear();
    log_.mark();
    // Taken again for every case, since earlier payments stay booked: after the ordinary payment
    // of 100 the dealer earning finds kSpecialPayments 100 higher.
    const double before1 = special(kSpecialPayments), before3 = special(kSpecialNet);
    PaymentRequest req = request(i, k.amount, k.method);
    req.actual_date = 11;
    req.payment_enter_date = 12;
    req.who_receive = 13;
    // A double quote here and a single quote in the admin comment, so both texts must be escaped
    // on their way into the INSERT to come back unchanged.
    req.comments_for_user = "us\"er";
    req.comments_for_admins = "a'dm";
    req.payment_ext_number = "N-1";
    // An offset of 0 must be passed on as 0, meaning no burn time, and not as kT. The ids 21 and
    // 22 differ so that swapped dealer and discount transactions would be noticed.
    const int id = pay(req, 0, k.burn ? kT + k.burn : 0, 21, 22);
    ASSERT_GT(id, 0);

    EXPECT_EQ(rows(format_string("SELECT account_id,payment_incurrency,currency_id,currency_rate,actual_date,"
                                 "payment_enter_date,who_receive,comments_for_user,discount_transaction_id,"
                                 "dealer_transaction_id,payment_ext_number FROM payment_transactions WHERE id=%i",
                                 id)),
              (Rows{{std::to_string(i), format_string("%g", k.amount), "810", "1", "11", "12", "13", "us\"er", "22",
                     "21", "N-1"}}));
    // Queried apart from the columns above because these four depend on the method and on the burn
    // time, and so come from the case table.
    EXPECT_EQ(rows(format_string("SELECT payment_absolute,method,comments_for_admins,burn_time FROM "
                                 "payment_transactions WHERE id=%i",
                                 id)),
              k.payment_row);
    EXPECT_EQ(rows(format_string("SELECT balance,credit FROM accounts WHERE id=%i", i)), (Rows{{k.balance, k.credit}}));
    // The money is kept both in the table and in the cache, and a payment has to change the two
    // alike.
    EXPECT_DOUBLE_EQ(cache().accounts.at(i).balance, std::stod(k.balance));
    EXPECT_DOUBLE_EQ(cache().accounts.at(i).credit, std::stod(k.credit));

    // The ledger: one row on the booked special account, the other untouched.
    EXPECT_DOUBLE_EQ(special(kSpecialPayments) - before1, k.ledger == kSpecialPayments ? k.ledger_delta : 0);
    EXPECT_DOUBLE_EQ(special(kSpecialNet) - before3, k.ledger == kSpecialNet ? k.ledger_delta : 0);
    const Rows ledger = rows(format_string("SELECT date,incoming_rest,outgoing_rest,discount_transaction_id,"
                                           "dealer_transaction_id,transaction_type FROM special_transactions "
                                           "WHERE payment_transaction_id=%i",
                                           id));
    if (k.ledger == 0) {
      EXPECT_TRUE(ledger.empty());
    } else {
      const double before = k.ledger == kSpecialPayments ? before1 : before3;
      // The payout links its charge and dealer rows; a payment's row has none.
      const bool payout = k.ledger == kSpecialNet;
      // The rests are those of the special account before and after the booking, and the
      // transaction type equals that account's id. For the payout of 5 the outgoing rest is 5
      // below the incoming one.
      EXPECT_EQ(ledger, (Rows{{std::to_string(kT), format_string("%g", before), format_string("%g", before + k.ledger_delta),
                               payout ? "22" : "0", payout ? "21" : "0", std::to_string(k.ledger)}}));
    }

    EXPECT_EQ(count("credits", format_string("account_id=%i", i)), k.credits_rows);
    if (k.credits_rows) {
      EXPECT_EQ(rows(format_string("SELECT payment_trans_id,expire_date,start_date,value,status FROM credits WHERE "
                                   "account_id=%i",
                                   i)),
                (Rows{{std::to_string(id), burn_at, std::to_string(kT), "50", "0"}}));
      // The database picks the id of the new credits row, so it is read back and then looked up in
      // the cache.
      const int credit_id = std::stoi(one(format_string("SELECT id FROM credits WHERE account_id=%i", i)));
      EXPECT_EQ(cache().accounts.at(i).credit_ids, (std::set<int>{credit_id}));
      EXPECT_EQ(dba_->get_credit_info_iter(credit_id).payment_trans_id, id);
    }
    // Holds for every case: a timed credit is remembered in credits, and a payment whose burn time
    // has passed is not remembered at all.
    EXPECT_EQ(count("payments_timed"), 0);
    // Compared as 1 or 0, so the warning must appear once where it belongs and must not appear in
    // the other cases.
    EXPECT_EQ(log_.count(3, "DBAccess", "credit_for_account: curr_time > burn_time. Credit canceled"),
              std::string(k.level3) == "credit_for_account: curr_time > burn_time. Credit canceled" ? 1 : 0);
    EXPECT_EQ(log_.count(3, "DBAccess", "payment_for_account: curr_time > burn_time"),
              std::string(k.level3) == "payment_for_account: curr_time > burn_time" ? 1 : 0);

    // Every payment: the zero charge with tax, the bus re-check of the account.
    ASSERT_EQ(g.charges.size(), 1u);
    EXPECT_EQ(g.charges[0].account_id, i);
    EXPECT_EQ(g.charges[0].discount, 0);
    EXPECT_FALSE(g.charges[0].without_tax);
    ASSERT_EQ(g.posts.size(), 1u);
    EXPECT_EQ(g.posts[0].code, 37);
    EXPECT_EQ(g.posts[0].user_id, i);
  }
}

// An account is announced when a payment brings its balance, or balance plus credit, to zero or
// across it, and for each payment when flag two is set. The sign is compared before and after the
// payment.
TEST_F(PaymentsTest, ZeroOrCrossedBalanceOrFlagTwoAnnouncesTheAccount) {
  struct Case {
    double balance, credit;
    int flags, method;
    double amount;
    bool rehash;
  };
  // Fourth case: the balance goes from -10 to -3 and keeps its sign, but with the credit of 5 it
  // goes from -5 to 2, so it is announced. Third case: -50 to -40, and with the credit of 60 from
  // 10 to 20, so nothing changes sign. Sixth case: the new credit of 50 lifts the sum from -20 to
  // 30.
  const Case cases[] = {
      {-100, 0, 0, 0, 100, true},  // reaches zero
      {50, 0, 0, 0, 10, false},
      {-50, 60, 0, 0, 10, false},  // both products stay positive
      {-10, 5, 0, 0, 7, true},     // crosses zero with the credit only
      {50, 0, kAccountFlagAlwaysRehash, 0, 10, true},
      {-30, 10, 0, kMethodCredit, 50, true},  // credit: balance + credit crosses zero
      {10, 0, 0, kMethodCredit, 5, false},
      {10, 0, kAccountFlagAlwaysRehash, kMethodCredit, 5, true},
  };
  const int n = static_cast<int>(std::size(cases));
  for (int i = 1; i <= n; ++i)
    account(i, cases[i - 1].balance, cases[i - 1].credit, 0, 0, cases[i - 1].flags);
  start();
  AccountRehashes listener;
  registry()->rehash()->add_listener(&listener);
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    // Cleared right before the payment, so the count covers this case alone and a doubled
    // announcement fails as well.
    listener.count = 0;
    pay(request(i, cases[i - 1].amount, cases[i - 1].method));
    EXPECT_EQ(listener.count, cases[i - 1].rehash ? 1 : 0);
  }
}

TEST_F(PaymentsTest, CurrencyRatesTheirGapsAndTheLoad) {
  // Each currency has its own kind of gap: 826 has zeros throughout, 392 ends in zeros, 643 begins
  // with them and 756 has no rates. 124 is deleted and 111 is not listed, though both have rates.
  sql("INSERT INTO currency_list(id,currency_brief_name,currency_full_name,percent,is_deleted) VALUES "
      "(978,'EUR','Euro',0.25,0),(826,'GBP','Pound',0,0),(392,'JPY','Yen',0,0),(643,'RUB','Rouble',0,0),"
      "(756,'CHF','Franc',0,0),(124,'CAD','Gone',0,1);"
      "INSERT INTO currency_rates(currency_id,date,currency_rate) VALUES "
      "(978,1000,10),(978,2000,20),(826,1000,0),(826,2000,0),(392,1000,5),(392,2000,0),(392,3000,0),"
      "(643,1000,0),(643,2000,0),(643,3000,7),(124,1000,3),(111,1000,4);"
      "INSERT INTO obx5_settings(variable,value) VALUES ('system_currency','978')");
  start();

  struct Case {
    int currency, date;
    bool with_percent;
    double rate;
  };
  // The rate in force is the latest one dated on or before the asked date, and a date before the
  // first rate takes the first. With percent the rate is divided by one plus the percent: 10 /
  // 1.25 = 8. A zero counts as a gap and is filled from a later rate first: 643 at 1500 meets a
  // zero and takes the 7 dated 3000.
  const Case cases[] = {
      {978, 1500, false, 10}, {978, 2000, false, 20}, {978, 500, false, 10}, {978, 3000, false, 20},
      {978, 1500, true, 8},
      {643, 1500, false, 7},  // zero: the first later non-zero rate
      {643, 500, false, 7},   // before the first (zero) rate
      {392, 2500, false, 5},  // zero with no later rate: the latest earlier one
      {756, 1500, false, 1},  // listed without rates
      {124, 1500, false, 1},  // deleted
      {999, 1500, false, 1},  // unknown
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(format_string("%i at %i%s", k.currency, k.date, k.with_percent ? " with percent" : ""));
    EXPECT_DOUBLE_EQ(dba_->get_currency_rate(k.currency, k.date, k.with_percent), k.rate);
  }
  // Marked here so that the lookups above cannot add to the count of the fallback message.
  log_.mark();
  EXPECT_DOUBLE_EQ(dba_->get_currency_rate(826, 1500, false), 1.0);
  EXPECT_EQ(log_.count(3, "DBAccess", "get_currency_rate: currency 826 has no non-zero rate, 1.0 used"), 1);

  // One plus the stored percent of 0.25. An unknown currency gives the neutral 1.0.
  EXPECT_DOUBLE_EQ(dba_->get_currency_coef(978), 1.25);
  EXPECT_DOUBLE_EQ(dba_->get_currency_coef(999), 1.0);
  const DBACache& c = cache();
  EXPECT_EQ(c.system_currency, 978);
  EXPECT_EQ(c.currencies.count(124), 0u);
  // A rate whose currency is not listed must not create an entry of its own while the rates are
  // loaded.
  EXPECT_EQ(c.currencies.count(111), 0u);
  EXPECT_EQ(c.currencies.at(978).currency_brief_name, "EUR");
  EXPECT_EQ(c.currencies.at(978).currency_full_name, "Euro");
  EXPECT_EQ(c.currencies.at(978).rates, (std::map<int, double>{{1000, 10}, {2000, 20}}));
}

TEST_F(PaymentsTest, SystemCurrencyDefaultsTo840) {
  // This test inserts no system_currency setting before the load, so the value seen is the
  // loader's default.
  start();
  EXPECT_EQ(cache().system_currency, 840);
}

TEST_F(PaymentsTest, ForeignMoneyIsConvertedAtTheRateAndThePersonalCoefficient) {
  // The invoice date 1500 falls under the rate 30, while an actual date of 2500 would fall under
  // 60, so the result shows which of the two dates was used.
  sql("INSERT INTO currency_list(id,currency_brief_name,currency_full_name) VALUES (978,'EUR','Euro');"
      "INSERT INTO currency_rates(currency_id,date,currency_rate) VALUES (978,1000,30),(978,2000,60);"
      "INSERT INTO invoices(id,invoice_date) VALUES (7,1500)");
  account(1);
  account(2);
  account(3);
  // Account 3 loses both ties to its user, the link row and basic_account, because either could
  // still lead to one.
  sql("UPDATE users SET personal_currency_coef=2 WHERE id=1; UPDATE users SET personal_currency_coef=-1 WHERE id=2;"
      "DELETE FROM users_accounts WHERE account_id=3; UPDATE users SET basic_account=0 WHERE id=3");
  start();

  struct Case {
    const char* name;
    int account, currency;
    double amount;
    int actual_date, invoice;
    double absolute;
  };
  // The amount is multiplied by the rate and divided by the personal coefficient: 100 * 30 / 2 =
  // 1500. A coefficient of -1 is ignored, which leaves 3000. The invoice case gives 50 * 30 =
  // 1500, where the actual date would have given 3000. With a missing invoice the amount of 100
  // stays as it is.
  const Case cases[] = {
      {"coefficient 2", 1, 978, 100, 1500, 0, 1500},
      {"coefficient below 0", 2, 978, 100, 1500, 0, 3000},
      {"no user", 3, 978, 100, 1500, 0, 3000},
      {"own currency: no coefficient", 1, kCurrency, 100, 1500, 0, 100},
      {"the invoice's date, not the actual date", 2, 978, 50, 2500, 7, 1500},
      {"missing invoice: rate 1", 2, 978, 100, 2500, 8, 100},
  };
  int invoice_payment = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PaymentRequest req = request(k.account, k.amount, 0, k.currency);
    req.actual_date = k.actual_date;
    req.payment_ext_number = "EXT-" + std::to_string(k.invoice);
    const int id = pay(req, k.invoice);
    if (k.invoice == 7) invoice_payment = id;
    EXPECT_DOUBLE_EQ(std::stod(one(format_string("SELECT payment_absolute FROM payment_transactions WHERE id=%i", id))),
                     k.absolute);
  }
  // The paid invoice is marked and listed once; the missing one leaves no row.
  EXPECT_EQ(rows("SELECT is_payed,ext_num,payment_transaction_id FROM invoices WHERE id=7"),
            (Rows{{"1", "EXT-7", std::to_string(invoice_payment)}}));
  EXPECT_EQ(rows("SELECT invc_id FROM account_invoice"), (Rows{{"7"}}));

  // Starts with a value so that the call is seen to empty it, not just to leave it alone.
  std::string text = "old";
  EXPECT_EQ(dba_->get_account_currency(1, &text), kCurrency);
  EXPECT_EQ(text, "");  // 810 is not listed
  // Changed after the load and still seen by the next call, so the user's currency is read from
  // the database and not from the cache.
  sql("UPDATE users SET binded_currency_code=978 WHERE id=2");
  EXPECT_EQ(dba_->get_user_currency(2, &text), 978);
  EXPECT_EQ(text, "EUR(Euro)");
  // The text is optional, and an account without a user has currency 0.
  EXPECT_EQ(dba_->get_account_currency(3, nullptr), 0);
}

TEST_F(PaymentsTest, VatRateComesFromTheDatabase) {
  account(1);
  account(2);
  start();
  // Set after start(), so a value kept from the load would fail the check. A negative rate is
  // reported as 0, the same as for an unknown account or id 0.
  sql("UPDATE accounts SET vat_rate=0.18 WHERE id=1; UPDATE accounts SET vat_rate=-0.5 WHERE id=2");
  EXPECT_DOUBLE_EQ(dba_->get_account_vat_rate(1), 0.18);
  EXPECT_DOUBLE_EQ(dba_->get_account_vat_rate(2), 0);
  EXPECT_DOUBLE_EQ(dba_->get_account_vat_rate(99), 0);
  EXPECT_DOUBLE_EQ(dba_->get_account_vat_rate(0), 0);
}

// The first timed payment of an account creates a row and an aggregate. Later ones add to that row
// and move both expiries, so the account keeps a single timed payment.
TEST_F(PaymentsTest, ATimedPaymentIsRememberedThenExtended) {
  account(1);
  start();
  const int first = pay(request(1, 70), 0, kT + 1000);
  ASSERT_EQ(g.aggs_created, (std::vector<std::pair<int, int>>{{1, kT + 1005}}));
  // payment_trans_id stays 0 although the payment itself has an id. pay_date and last_pay_date
  // start out equal and part with the next payment.
  EXPECT_EQ(rows("SELECT id,payment_trans_id,expire_date,pay_date,account_id,payment_value,custagg_id,last_pay_date "
                 "FROM payments_timed"),
            (Rows{{"1", "0", std::to_string(kT + 1000), std::to_string(kT), "1", "70", "501", std::to_string(kT)}}));
  EXPECT_GT(first, 0);
  EXPECT_EQ(g.rehash_periodic, 1);
  EXPECT_EQ(cache().accounts.at(1).timed_payment_ids, (std::set<int>{1}));

  // The clock moves on so that last_pay_date, which follows it, can be told from pay_date, which
  // must stay at kT.
  g.now = kT + 10;
  pay(request(1, 30), 0, kT + 2000);
  EXPECT_EQ(g.aggs_created.size(), 1u);
  // No second aggregate is made: 501 gets the new burn time plus 5 seconds, and the row's value
  // grows to 70 + 30 = 100.
  EXPECT_EQ(g.agg_expiries, (std::vector<std::pair<int, int>>{{501, kT + 2005}}));
  EXPECT_EQ(rows("SELECT id,expire_date,payment_value,last_pay_date,pay_date FROM payments_timed"),
            (Rows{{"1", std::to_string(kT + 2000), "100", std::to_string(kT + 10), std::to_string(kT)}}));
  const primed_info& p = dba_->get_primed_info_iter(1);
  EXPECT_EQ(p.expire_date, kT + 2000);
  EXPECT_DOUBLE_EQ(p.payment_value, 100);
  EXPECT_EQ(p.last_pay_date, kT + 10);
  EXPECT_EQ(p.pay_date, kT);
  EXPECT_EQ(g.rehash_periodic, 2);
  EXPECT_DOUBLE_EQ(cache().accounts.at(1).balance, 100);

  // Should an account ever hold two, the lowest id is the one extended.
  sql("INSERT INTO payments_timed(id,account_id,payment_value,custagg_id) VALUES (9,1,1,509)");
  // Put by hand into the cache as well as the table, in the map and in the account's id set, since
  // the engine picks the row to extend from what is loaded.
  primed_info extra;
  extra.id = 9;
  extra.account_id = 1;
  extra.payment_value = 1;
  extra.custagg_id = 509;
  cache().timed_payments[9] = extra;
  cache().accounts.at(1).timed_payment_ids.insert(9);
  // Adds 5 to the 100 of row 1, while row 9 keeps its 1.
  pay(request(1, 5), 0, kT + 3000);
  EXPECT_EQ(one("SELECT payment_value FROM payments_timed WHERE id=1"), "105");
  EXPECT_EQ(one("SELECT payment_value FROM payments_timed WHERE id=9"), "1");
  EXPECT_EQ(g.agg_expiries.back(), (std::pair<int, int>{501, kT + 3005}));
}

TEST_F(PaymentsTest, BurningATimedPaymentChargesWhatWasNotUsed) {
  struct Case {
    const char* name;
    double consumed;
    bool missing_agg;
    double burnt;  // 0: no charge
  };
  // The charge is the payment's value less what the aggregate consumed: 100 - 40 = 60. With 120
  // consumed the difference is below zero and nothing is charged. When the aggregate cannot be
  // read, the usage counts as 0 and the full 100 is charged.
  const Case cases[] = {
      {"part used", 40, false, 60},
      {"more than all used", 120, false, 0},
      {"aggregate gone: all of it", 40, true, 100},
  };
  const int n = static_cast<int>(std::size(cases));
  for (int i = 1; i <= n; ++i) {
    account(i);
    // Payment i belongs to account i and has aggregate 600 + i, so the checks below can tell from
    // the id which case a deletion came from.
    sql(format_string("INSERT INTO payments_timed(id,account_id,payment_value,custagg_id,expire_date) VALUES "
                      "(%i,%i,100,%i,%i)",
                      i, i, 600 + i, kT));
  }
  start();
  for (int i = 1; i <= n; ++i) {
    const Case& k = cases[i - 1];
    SCOPED_TRACE(k.name);
    ASSERT_EQ(cache().accounts.at(i).timed_payment_ids, (std::set<int>{i}));
    g.burns.clear();
    g.consumed = k.consumed;
    g.agg_missing = k.missing_agg;
    log_.mark();
    dba_->burn_payment(i);
    // aggs_deleted is not cleared between the cases, so the check looks for this case's own id and
    // not for an empty list.
    if (k.missing_agg)
      EXPECT_TRUE(g.aggs_deleted.empty() || g.aggs_deleted.back() != 600 + i) << "a missing aggregate is not deleted";
    else
      EXPECT_EQ(g.aggs_deleted.back(), 600 + i);
    if (k.burnt > 0)
      EXPECT_EQ(g.burns, (std::vector<std::pair<int, double>>{{i, k.burnt}}));
    else
      EXPECT_TRUE(g.burns.empty());
    // The read error does not leave burn_payment: it is logged under the exception's type name and
    // the burn goes on.
    EXPECT_EQ(log_.count(3, "DBAExistingError", format_string("[burn_payment] no such cust agg %i", 600 + i)),
              k.missing_agg ? 1 : 0);
    // The row stays in the table marked as passed, while the cache forgets the payment. That is
    // why the second burn below finds nothing and throws.
    EXPECT_EQ(one(format_string("SELECT is_passed FROM payments_timed WHERE id=%i", i)), "1");
    EXPECT_TRUE(cache().accounts.at(i).timed_payment_ids.empty());
    EXPECT_EQ(cache().timed_payments.count(i), 0u);
  }
  try {
    dba_->burn_payment(1);
    FAIL() << "burnt twice";
  } catch (const OBX::DBAExistingError& e) {
    EXPECT_EQ(e.message(), "no such primed info 1");
  }
}

TEST_F(PaymentsTest, BurningACreditClosesOrFiresIt) {
  struct Case {
    const char* name;
    double balance, credit;
    const char* credit_after;
    int status;
    const char* comment;
  };
  // The credit falls by the value of 50 but not below 0: 80 leaves 30, and 30 leaves 0. The status
  // then follows balance plus remaining credit. -20 + 0 is negative and the credit is fired, while
  // -20 + 30 = 10 closes it.
  const Case cases[] = {
      {"stays negative", -20, 50, "0", 2, "CREDIT FIRED"},
      {"covered", 10, 50, "0", 1, "CREDIT CLOSED"},
      {"more credit left", -20, 80, "30", 1, "CREDIT CLOSED"},
      {"credit below the value", 5, 30, "0", 1, "CREDIT CLOSED"},
  };
  const int n = static_cast<int>(std::size(cases));
  for (int i = 1; i <= n; ++i) {
    account(i, cases[i - 1].balance, cases[i - 1].credit);
    // Credit i points to payment 100 + i, whose comment "open" must be replaced by the outcome.
    // The different numbering would expose a mix-up of the two ids.
    sql(format_string("INSERT INTO payment_transactions(id,account_id,comments_for_admins) VALUES (%i,%i,'open');"
                      "INSERT INTO credits(id,payment_trans_id,account_id,value,expire_date) VALUES (%i,%i,%i,50,%i)",
                      100 + i, i, i, 100 + i, i, kT));
  }
  start();
  for (int i = 1; i <= n; ++i) {
    const Case& k = cases[i - 1];
    SCOPED_TRACE(k.name);
    ASSERT_EQ(cache().accounts.at(i).credit_ids, (std::set<int>{i}));
    g.posts.clear();
    dba_->burn_credit(i);
    // The balance check of a charge, whether the credit closed or fired.
    ASSERT_EQ(g.posts.size(), 1u);
    EXPECT_EQ(g.posts[0].code, 37);
    EXPECT_EQ(g.posts[0].user_id, i);
    EXPECT_EQ(one(format_string("SELECT credit FROM accounts WHERE id=%i", i)), k.credit_after);
    EXPECT_DOUBLE_EQ(cache().accounts.at(i).credit, std::stod(k.credit_after));
    // is_passed is 1 for closed and fired credits alike, and status tells them apart.
    EXPECT_EQ(rows(format_string("SELECT is_passed,status FROM credits WHERE id=%i", i)),
              (Rows{{"1", std::to_string(k.status)}}));
    EXPECT_EQ(one(format_string("SELECT comments_for_admins FROM payment_transactions WHERE id=%i", 100 + i)),
              k.comment);
    EXPECT_TRUE(cache().accounts.at(i).credit_ids.empty());
    EXPECT_EQ(cache().credits.count(i), 0u);
  }
  try {
    dba_->burn_credit(1);
    FAIL() << "burnt twice";
  } catch (const OBX::DBAExistingError& e) {
    EXPECT_EQ(e.message(), "no such credit info 1");
  }
}

// A burn that fails at any of its statements moves nothing, keeps the credit for the next
// try and posts no balance check; once the table is back the burn goes through once.
TEST_F(PaymentsTest, AFailedCreditBurnKeepsTheCreditAndPostsNothing) {
  // Each name stands for a statement that a burn needs. Failing at a later one shows whether the
  // changes of the earlier ones are taken back.
  const char* const tables[] = {"accounts", "credits", "payment_transactions"};
  const int n = static_cast<int>(std::size(tables));
  for (int i = 1; i <= n; ++i) {
    // Balance -20 and credit 50 are the numbers of the fired case above, so the successful retry
    // must end in status 2.
    account(i, -20, 50);
    sql(format_string("INSERT INTO payment_transactions(id,account_id,comments_for_admins) VALUES (%i,%i,'open');"
                      "INSERT INTO credits(id,payment_trans_id,account_id,value,expire_date) VALUES (%i,%i,%i,50,%i)",
                      100 + i, i, i, 100 + i, i, kT));
  }
  start();
  // The account's credit, the credit's row and its payment's comment.
  const auto state = [this](int i) {
    // One joined row, so a single comparison covers all three tables. It needs every table under
    // its own name, hence the renaming back before it is called.
    return rows(format_string("SELECT a.credit,c.is_passed,c.status,p.comments_for_admins FROM accounts a, credits c, "
                              "payment_transactions p WHERE a.id=%i AND c.id=%i AND p.id=%i",
                              i, i, 100 + i));
  };
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(tables[i - 1]);
    g.posts.clear();
    // Renamed and not dropped, so the rows survive and the same burn can be tried again.
    sql(std::string("RENAME TABLE ") + tables[i - 1] + " TO off_table");
    EXPECT_THROW(dba_->burn_credit(i), OBX::DBAError);
    sql(std::string("RENAME TABLE off_table TO ") + tables[i - 1]);
    EXPECT_TRUE(g.posts.empty());
    // The cache must be as untouched as the tables. If the credit were already gone from it, the
    // retry would throw instead of burning.
    EXPECT_DOUBLE_EQ(cache().accounts.at(i).credit, 50);
    EXPECT_EQ(cache().accounts.at(i).credit_ids, (std::set<int>{i}));
    EXPECT_EQ(cache().credits.count(i), 1u);
    EXPECT_EQ(state(i),
              (Rows{{"50", "0", "0", "open"}}));

    // Exactly one balance check in all, since the failed try posted none.
    dba_->burn_credit(i);
    EXPECT_EQ(g.posts.size(), 1u);
    EXPECT_EQ(state(i),
              (Rows{{"0", "1", "2", "CREDIT FIRED"}}));
  }
}

TEST_F(PaymentsTest, LoadersReportOrphansAndSecondRecordsButKeepThem) {
  account(1);
  // Rows 1 and 5 are good, 2 and 6 name accounts that do not exist, 3 and 7 are second records of
  // account 1, and 4 and 8 have passed. Credit 5 names payment 55, which has no row, and no
  // finding is expected for that.
  sql("INSERT INTO payments_timed(id,account_id,payment_value,custagg_id,expire_date,pay_date,last_pay_date) VALUES "
      "(1,1,70,501,3000,1000,2000),(2,99,1,0,0,0,0),(3,1,1,0,0,0,0);"
      "INSERT INTO payments_timed(id,account_id,is_passed) VALUES (4,1,1);"
      "INSERT INTO credits(id,payment_trans_id,account_id,value,expire_date,start_date,status) VALUES "
      "(5,55,1,50,3000,1000,0),(6,0,98,1,0,0,0),(7,0,1,1,0,0,0);"
      "INSERT INTO credits(id,account_id,is_passed) VALUES (8,1,1)");
  start();

  // The report keeps its order: timed payments before credits, and by id within each kind. It
  // suggests statements, but the rows themselves stay loaded.
  EXPECT_EQ(report_blocks_of(repair_, "ERROR"),
            error_block("timed payment 2 refer to account 99 which not exist", "delete timed payment",
                        "UPDATE payments_timed SET is_passed=1 WHERE id='2'") +
                error_block("only one timed payment 3 for account 1", "delete timed payment",
                            "UPDATE payments_timed SET is_passed=1 WHERE id='3'") +
                error_block("credit 6 refer to account 98 which not exist", "delete credit",
                            "UPDATE credits SET is_passed=1 WHERE id='6'") +
                error_block("only one credit 7 for account 1", "delete credit",
                            "UPDATE credits SET is_passed=1 WHERE id='7'"));
  const DBACache& c = cache();
  // Three of four: the passed row is not loaded, while the orphan and the second record are. The
  // account itself is linked to the first record only, as the id sets below show.
  EXPECT_EQ(c.timed_payments.size(), 3u);
  EXPECT_EQ(c.credits.size(), 3u);
  EXPECT_EQ(c.accounts.at(1).timed_payment_ids, (std::set<int>{1}));
  EXPECT_EQ(c.accounts.at(1).credit_ids, (std::set<int>{5}));
  const primed_info& p = c.timed_payments.at(1);
  EXPECT_EQ(p.custagg_id, 501);
  EXPECT_EQ(p.expire_date, 3000);
  EXPECT_EQ(p.pay_date, 1000);
  EXPECT_EQ(p.last_pay_date, 2000);
  EXPECT_DOUBLE_EQ(p.payment_value, 70);
  const credit_info& cr = c.credits.at(5);
  EXPECT_EQ(cr.payment_trans_id, 55);
  EXPECT_EQ(cr.expire_date, 3000);
  EXPECT_EQ(cr.start_date, 1000);
  EXPECT_DOUBLE_EQ(cr.value, 50);
}

TEST_F(PaymentsTest, MissingRecordsThrowTheirTexts) {
  account(1);
  start();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* type;
    const char* message;
  };
  // All cases share one start, so the order counts: the last two delete special accounts and do
  // not put them back. The deletion takes effect at the next payment without a reload.
  const Case cases[] = {
      {"account", [&] { pay(request(99, 1)); }, "DBAExistingError", "get_account_iter: such account not exist 99"},
      {"primed info", [&] { dba_->get_primed_info_iter(3); }, "DBAExistingError", "no such primed info 3"},
      {"credit info", [&] { dba_->get_credit_info_iter(4); }, "DBAExistingError", "no such credit info 4"},
      {"tariff pair", [&] { dba_->get_tariff_pair_iter(1, 5); }, "DBAExistingError",
       "get_tariff_pair_iter: no such tariff_pair for acc 1 tl_id 5"},
      {"tariff pair of no account", [&] { dba_->get_tariff_pair_iter(2, 5); }, "DBAExistingError",
       "get_account_iter: such account not exist 2"},
      {"payments' special account",
       [&] {
         sql("DELETE FROM special_accounts WHERE id=1");
         pay(request(1, 1));
       },
       "DBAGlukError", "payment_for_account_priv: hmm.."},
      {"payouts' special account",
       [&] {
         sql("DELETE FROM special_accounts WHERE id=3");
         pay(request(1, 1, kMethodDealerPayout));
       },
       "DBAGlukError", "ou f;asdjfhawef nt_priv: hmm.."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      k.call();
      ADD_FAILURE() << "no throw";
    } catch (const OBX::DBAError& e) {
      // Caught by the common base class, so the concrete type is compared by its name.
      EXPECT_EQ(e.type_name(), k.type);
      EXPECT_EQ(e.message(), k.message);
    }
  }
}

TEST_F(PaymentsTest, APaymentThatCoversTheFeesRestartsPeriodicCharging) {
  g.now = 0;  // periods are cut relative to the real clock
  // Taken once, so that every period is laid out around the same moment and the end of a cut
  // period has a fixed lower bound.
  const int t = static_cast<int>(time(nullptr));
  struct Case {
    const char* name;
    bool setting;
    int flags;
    double amount;
    bool restarts;
  };
  // The periodic service costs 30 and the account starts at 0, so 30 just covers the fee and 29
  // does not. The other two cases pay enough but lack the flag or the setting.
  const Case cases[] = {
      {"covered", true, kAccountFlagFeesUnpaid, 30, true},
      {"short of the fees", true, kAccountFlagFeesUnpaid, 29, false},
      {"not flagged", true, 0, 30, false},
      {"setting off", false, kAccountFlagFeesUnpaid, 30, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Ends the previous round so that start() can load again within one test. The database keeps
    // its rows, which is why they are deleted below.
    DataTest::TearDown();
    install_seams();
    // install_seams() has just put the fixed time back, so the real clock has to be chosen again
    // for each case.
    g.now = 0;
    db_.exec_root("DELETE FROM accounts; DELETE FROM users; DELETE FROM users_accounts; DELETE FROM obx5_settings;"
                  "DELETE FROM discount_periods; DELETE FROM tariffs; DELETE FROM account_tariff_link;"
                  "DELETE FROM services_data; DELETE FROM periodic_services_data; DELETE FROM service_links;"
                  "DELETE FROM periodic_service_links");
    account(1, 0, 0, 0, 0, k.flags);
    // The tables form one chain: tariff link 3 and periodic link 10 both use period 5, and service
    // 2 carries the cost. The period reaches 10000 seconds to either side of now, so it is running
    // when the payment arrives.
    sql(format_string(
        "INSERT INTO obx5_settings(variable,value) VALUES ('check_abon_on_payment','%i');"
        "INSERT INTO discount_periods(id,start_date,end_date,periodic_type,canonical_len) VALUES (5,%i,%i,1,20000);"
        "INSERT INTO tariffs(id,name) VALUES (1,'t');"
        "INSERT INTO account_tariff_link(id,account_id,tariff_id,discount_period_id) VALUES (3,1,1,5);"
        "INSERT INTO services_data(id,service_type,tariff_id) VALUES (2,2,1);"
        "INSERT INTO periodic_services_data(id,cost) VALUES (2,30);"
        "INSERT INTO service_links(id,user_id,account_id,service_id,tariff_link_id) VALUES (10,1,1,2,3);"
        "INSERT INTO periodic_service_links(id,discount_period_id) VALUES (10,5)",
        k.setting ? 1 : 0, t - 10000, t + 10000));
    start();
    ASSERT_EQ(cache().periodic_slinks.at(10).discount_period_id, 5);
    pay(request(1, k.amount));
    if (!k.restarts) {
      EXPECT_EQ(cache().periodic_slinks.at(10).discount_period_id, 5);
      EXPECT_EQ(one("SELECT COUNT(*) FROM discount_periods"), "1");
      continue;
    }
    // A restart adds a new period with a higher id. Had none been added, the maximum would still
    // be 5 and the next check would stop the test.
    const int cut = std::stoi(one("SELECT MAX(id) FROM discount_periods"));
    ASSERT_NE(cut, 5);
    const int end = std::stoi(one(format_string("SELECT end_date FROM discount_periods WHERE id=%i", cut)));
    // The cut period ends 3 seconds after the moment of payment. That moment lies somewhere
    // between t and now, hence a range and not a single value.
    EXPECT_GE(end, t + 3);
    EXPECT_LE(end, static_cast<int>(time(nullptr)) + 3);
    // Both links must move to the new period in the table and in the cache. One left behind would
    // still point to the old period 5.
    EXPECT_EQ(one("SELECT discount_period_id FROM periodic_service_links WHERE id=10"), std::to_string(cut));
    EXPECT_EQ(one("SELECT discount_period_id FROM account_tariff_link WHERE id=3"), std::to_string(cut));
    EXPECT_EQ(cache().periodic_slinks.at(10).discount_period_id, cut);
    EXPECT_EQ(cache().accounts.at(1).tariff_pairs.at(3).discount_period_id, cut);
    EXPECT_GE(g.rehash_periodic, 1);
  }
}

// A transaction of another connection that is still open on special account 3 when the
// payment books its payout: the payment waits for it and keeps its change.
TEST_F(PaymentsTest, TheLedgerKeepsAConcurrentTransactionsChange) {
  account(1);
  start();
  // Left open on purpose. This works because exec_root keeps its session between calls, so the
  // UPDATE and the later COMMIT belong to the same transaction.
  sql("BEGIN");
  sql("UPDATE special_accounts SET balance=balance+10 WHERE id=3");

  // Written by the payment thread and read after the join. The thread catches its own exceptions,
  // since one that left it would end the whole test program.
  std::string failure;
  std::thread payment([&] {
    try {
      pay(request(1, 5, kMethodDealerPayout));
    } catch (const OBX::DBAError& e) {
      failure = e.message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // The payout's statement on special account 3 waits for the row lock.
  bool waiting = false;
  std::string poll_error;
  try {
    // Waits up to 20 seconds until the server lists the payment's UPDATE as running, so the commit
    // comes while the payment is really blocked.
    waiting = test_support::wait_until(
        [&] {
          return one("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE='Updating' AND "
                     "INFO LIKE 'UPDATE special_accounts%'") != "0";
        },
        std::chrono::seconds(20));
  } catch (const std::exception& e) {
    // Kept for later and not rethrown: the COMMIT and the join below must still happen, or the
    // payment would go on waiting and its thread object would be destroyed unjoined.
    poll_error = e.what();
  }
  try {
    sql("COMMIT");
  } catch (const std::exception& e) {
    poll_error += e.what();
  }
  // Has to come before the ASSERT lines, because a failed one returns from the test at once.
  payment.join();
  ASSERT_EQ(poll_error, "");
  ASSERT_TRUE(waiting);
  ASSERT_EQ(failure, "");

  // The balance goes 0 + 10 - 5 = 5, and the ledger row starts from 10. Working from the balance
  // before the commit would give -5 and lose the other transaction's 10.
  EXPECT_DOUBLE_EQ(special(kSpecialNet), 5);
  EXPECT_EQ(rows("SELECT incoming_rest,outgoing_rest,transaction_type FROM special_transactions"),
            (Rows{{"10", "5", "3"}}));
}

// A guard puts its account on the chain of the current thread for as long as it lives. An account
// that is on it already is not counted twice.
TEST(DealerChainGuard, KeepsTheThreadsChainAndRefusesDealersOnIt) {
  using Guard = DBAccess::DealerChainGuard;
  EXPECT_EQ(Guard::depth(), 0);
  {
    Guard a(1);
    Guard again(1);  // the payment's own zero charge
    EXPECT_EQ(Guard::depth(), 1);
    {
      Guard b(2);
      EXPECT_EQ(Guard::depth(), 2);
      EXPECT_TRUE(Guard::on_chain(1));
      // Account 1 is already on the chain, so paying it from 2 would close a circle, while 3 is
      // new and may be paid.
      EXPECT_FALSE(Guard::may_pay(2, 1));
      EXPECT_TRUE(Guard::may_pay(2, 3));
      int other = -1;
      // A fresh thread starts with an empty chain although two accounts are on this one. It is
      // joined within the statement, so other is set before it is read.
      std::thread([&] { other = Guard::depth(); }).join();
      EXPECT_EQ(other, 0);
    }
    EXPECT_FALSE(Guard::on_chain(2));
    // Leaving the inner scope takes 2 off again and leaves 1 in place, which two guards still
    // hold.
    EXPECT_EQ(Guard::depth(), 1);
  }
  EXPECT_EQ(Guard::depth(), 0);
}

// Method 5 pays each dealer its share of the amount, and the dealer's dealer in turn; the
// zero charge pays dealers too (when charge_pays_dealers). Cycles and long chains stop.
TEST_F(PaymentsTest, DealerChainsEndAtCyclesAndAtTheDepthCap) {
  struct Dealer {
    int account, dealer;
    double coef;
  };
  struct Case {
    const char* name;
    std::vector<Dealer> accounts;
    int method;
    bool charge_pays_dealers;
    Rows payments;  // account, payment_incurrency, method, comments_for_user
    int refusals;
  };
  const char* kShare = "payment throught dealer comission";
  std::vector<Dealer> long_chain;
  Rows long_payments;
  // A coefficient of 1 passes the full 100 on at each step. The last dealer, 21, has no account,
  // but the cap stops the chain before it is reached.
  for (int i = 1; i <= 20; ++i) long_chain.push_back({i, i + 1, 1});
  // One payment for each account up to the cap. The first is the customer's own and has no
  // comment, and the others carry the share text.
  for (int i = 1; i <= DBAccess::DealerChainGuard::kMaxDepth; ++i)
    long_payments.push_back({std::to_string(i), "100", "5", i == 1 ? "" : kShare});
  // A share is the amount just paid times the receiving dealer's own coefficient: in "three
  // levels" 100 * 0.1 = 10, then 10 * 0.5 = 5, then 2.5, and the 0 of account 1 plays no part.
  // With A and B, 2 is paid and the way back to 1 is refused, which is the one refusal. A
  // self-dealer is skipped silently by the earning method but refused with a log line on the
  // charge side.
  const Case cases[] = {
      {"self-dealer", {{1, 1, 0.5}}, kMethodDealerEarning, false, {{"1", "100", "5", ""}}, 0},
      {"self-dealer, charge side", {{1, 1, 0.5}}, 0, true, {{"1", "100", "0", ""}}, 1},
      {"A and B",
       {{1, 2, 0.5}, {2, 1, 0.5}},
       kMethodDealerEarning,
       false,
       {{"1", "100", "5", ""}, {"2", "50", "5", kShare}},
       1},
      {"A and B, charge side",
       {{1, 2, 0.5}, {2, 1, 0.5}},
       0,
       true,
       {{"1", "100", "0", ""}, {"2", "0", "4", "dealer comission"}},
       1},
      {"three levels",
       {{1, 2, 0}, {2, 3, 0.1}, {3, 4, 0.5}, {4, 0, 0.5}},
       kMethodDealerEarning,
       false,
       {{"1", "100", "5", ""}, {"2", "10", "5", kShare}, {"3", "5", "5", kShare}, {"4", "2.5", "5", kShare}},
       0},
      {"depth cap", long_chain, kMethodDealerEarning, false, long_payments, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DataTest::TearDown();
    install_seams();
    // Must follow install_seams(), which resets it to false.
    g.charge_pays_dealers = k.charge_pays_dealers;
    // Earlier payments go as well, since the query below lists the whole table.
    sql("DELETE FROM accounts; DELETE FROM users; DELETE FROM users_accounts; DELETE FROM payment_transactions");
    for (const Dealer& d : k.accounts) account(d.account, 0, 0, d.dealer, d.coef);
    start();
    log_.mark();
    pay(request(1, 100, k.method));
    // Ordered by id, which follows the order of insertion: an account's own payment is written
    // before the share of its dealer.
    EXPECT_EQ(rows("SELECT account_id,payment_incurrency,method,comments_for_user FROM payment_transactions ORDER BY "
                   "id"),
              k.payments);
    int refusals = 0;
    for (const LogLine& l : log_.lines())
      refusals += l.level == 3 && l.source == "DBAccess" && l.text.rfind("dealer chain: ", 0) == 0;
    EXPECT_EQ(refusals, k.refusals);
    // All guards have ended with the payment, including those of a chain that was refused, so the
    // next case starts from an empty chain.
    EXPECT_EQ(DBAccess::DealerChainGuard::depth(), 0);
  }
  // Looks at the log of the last round alone, so the depth cap case has to stay at the end of the
  // table. The numbers 16 and 17 follow from kMaxDepth and the numbering of the long chain.
  EXPECT_EQ(log_.count(3, "DBAccess", "dealer chain: 16 accounts deep at account 16, no commission for dealer 17"), 1);
}

}  // namespace
