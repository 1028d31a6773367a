// Payments, credits and currencies: the payment itself, the burns of timed payments and
// credits at their expiry, the loaders and the currency readers.
// The charge and the customer aggregates are engine code, reached through DataSeams.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <iterator>
#include <map>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/internal/CacheLookups.h"
#include "core/data/pool/RowColumns.h"
#include "core/data/records/BusCodes.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::int_at;
using row_columns::real_at;
using row_columns::text_at;

constexpr const char* kSource = "DBAccess";

// The thread's payment/charge chain (see DBAccess::DealerChainGuard).
thread_local std::vector<int> t_chain;

std::string sql_real(double v) { return format_string("%lf", v); }
std::string sql_int(int v) { return format_string("%i", v); }
std::string sql_id(ledger_id v) { return format_string("%" PRId64, v); }

// Every value between single quotes, separated by "','", closed by "')".
std::string values_list(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "','" : "") + values[i];
  return out + "')";
}

// The zero charge of the account after a payment.
void zero_charge(DBAccess* dba, int account_id) {
  DiscountRequest req;
  req.slink_id = 0;
  req.account_id = account_id;
  req.discount = 0;
  DataSeams::charge().make_abstract_discount(*dba, req, false);
}

void post_balance_check(int account_id) {
  // Code 37 reads only its first field, which carries the account.
  DataSeams::bus().post_block(kBlmBalanceCheck, account_id, account_id, 0, 0, 0, 0);
}

// The ledger row is changed relative to what is stored, then read back: a transaction of
// another connection may have changed it since any earlier read (an absolute write would
// lose that change). Returns the new balance; *old gets the balance before this change.
double add_to_special_account(DBAccess* dba, int id, double amount, const char* missing_text, double* old) {
  SQLResult u;
  dba->exec("UPDATE special_accounts SET balance=balance+'" + sql_real(amount) + "' WHERE id=" + sql_int(id), &u);
  SQLResult r;
  dba->select("SELECT balance FROM special_accounts WHERE id=" + sql_int(id), &r);
  if (r.rows.empty()) throw OBX::DBAGlukError(missing_text);
  const double now_balance = real_at(r.rows[0], 0);
  *old = now_balance - amount;
  return now_balance;
}

bool rehash_for(double new_value, double old_value) { return new_value * old_value <= 0; }

}  // namespace

void DBAccess::keep_account_money(int account_id, double balance, double credit) {
  MoneyTransaction::on_rollback([c = cache_, account_id, balance, credit] {
    auto it = c->accounts.find(account_id);
    if (it == c->accounts.end()) return;
    it->second.balance = balance;
    it->second.credit = credit;
  });
}

void DBAccess::rehash_after_commit(int account_id) {
  MoneyTransaction::after_commit([c = cache_, account_id] {
    if (auto it = c->accounts.find(account_id); it != c->accounts.end())
      OBX::ModMap::instance()->send_rehash(kRehashAccount, kRehashChanged, &it->second);
  });
}

// --- the chain guard ---

DBAccess::DealerChainGuard::DealerChainGuard(int account_id)
    : added_(t_chain.empty() || t_chain.back() != account_id) {
  if (added_) t_chain.push_back(account_id);
}

DBAccess::DealerChainGuard::~DealerChainGuard() {
  if (added_ && !t_chain.empty()) t_chain.pop_back();
}

bool DBAccess::DealerChainGuard::on_chain(int account_id) {
  return std::find(t_chain.begin(), t_chain.end(), account_id) != t_chain.end();
}

int DBAccess::DealerChainGuard::depth() { return static_cast<int>(t_chain.size()); }

bool DBAccess::DealerChainGuard::may_pay(int account_id, int dealer_account_id) {
  if (on_chain(dealer_account_id)) {
    log_message_src(3, kSource, "dealer chain: dealer %i of account %i is already on the chain, no commission",
                    dealer_account_id, account_id);
    return false;
  }
  if (depth() >= kMaxDepth) {
    log_message_src(3, kSource, "dealer chain: %i accounts deep at account %i, no commission for dealer %i", depth(),
                    account_id, dealer_account_id);
    return false;
  }
  return true;
}

// --- getters ---

primed_info& DBAccess::get_primed_info_iter(int id) {
  return cache_lookups::find_or_throw(cache_->timed_payments, id, "no such primed info %i");
}

credit_info& DBAccess::get_credit_info_iter(int id) {
  return cache_lookups::find_or_throw(cache_->credits, id, "no such credit info %i");
}

tariff_pair& DBAccess::get_tariff_pair_iter(int account_id, int tariff_link_id) {
  account_info& account = get_account_iter(account_id);
  auto it = account.tariff_pairs.find(tariff_link_id);
  if (it == account.tariff_pairs.end())
    throw OBX::DBAExistingError(format_string("get_tariff_pair_iter: no such tariff_pair for acc %i tl_id %i",
                                              account_id, tariff_link_id));
  return it->second;
}

// --- currencies ---

void DBAccess::load_currencies() {
  DBACache* c = cache_;
  std::vector<std::string> values;
  c->system_currency = get_setting("system_currency", &values) > 0 ? atoi(values[0].c_str()) : 840;

  c->currencies.clear();
  SQLResult list;
  select("SELECT id,currency_brief_name,currency_full_name,percent FROM currency_list where is_deleted=0", &list);
  for (const auto& row : list.rows) {
    currency_info cur;
    cur.id = int_at(row, 0);
    cur.currency_brief_name = text_at(row, 1);
    cur.currency_full_name = text_at(row, 2);
    cur.percent = real_at(row, 3);
    c->currencies[cur.id] = std::move(cur);
  }

  SQLResult rates;
  select("SELECT currency_id,date,currency_rate FROM currency_rates", &rates);
  for (const auto& row : rates.rows) {
    auto it = c->currencies.find(int_at(row, 0));
    if (it == c->currencies.end()) continue;
    it->second.rates[int_at(row, 1)] = real_at(row, 2);
  }
}

double DBAccess::get_currency_rate(int currency_id, int date, bool with_percent) {
  auto it = cache_->currencies.find(currency_id);
  if (it == cache_->currencies.end() || it->second.rates.empty()) return 1.0;
  const currency_info& cur = it->second;
  const std::map<int, double>& rates = cur.rates;

  // The latest rate date not after the date; before the first one, the first.
  auto at = rates.upper_bound(date);
  if (at != rates.begin()) --at;
  double rate = at->second;
  if (rate == 0) {
    // A zero rate is a gap in the table: the first later non-zero rate, else the latest
    // earlier one. A rate of 0 would zero every payment.
    auto later = std::find_if(std::next(at), rates.end(), [](const auto& r) { return r.second != 0; });
    if (later != rates.end()) {
      rate = later->second;
    } else {
      auto earlier = std::find_if(std::make_reverse_iterator(at), rates.rend(),
                                  [](const auto& r) { return r.second != 0; });
      if (earlier != rates.rend()) {
        rate = earlier->second;
      } else {
        log_message_src(3, kSource, "get_currency_rate: currency %i has no non-zero rate, 1.0 used", currency_id);
        rate = 1.0;
      }
    }
  }
  if (with_percent) rate /= 1 + cur.percent;
  return rate;
}

double DBAccess::get_currency_coef(int currency_id) {
  auto it = cache_->currencies.find(currency_id);
  return it == cache_->currencies.end() ? 1.0 : 1 + it->second.percent;
}

namespace {
int first_user_of(const DBACache* c, int account_id) {
  auto it = c->account_users.find(account_id);
  return it == c->account_users.end() || it->second.empty() ? 0 : it->second.front();
}
}  // namespace

double DBAccess::get_personal_currency_coef(int account_id, int user_id) {
  const int uid = account_id <= 0 ? user_id : first_user_of(cache_, account_id);
  SQLResult r;
  select("SELECT personal_currency_coef FROM users WHERE id=" + sql_int(uid), &r);
  if (r.rows.empty()) return 1;
  const double coef = real_at(r.rows[0], 0);
  return coef <= 0 ? 1 : coef;
}

double DBAccess::get_personal_currency_coef_locked(int account_id, int user_id) {
  LockGuard guard(kLockCache);
  return get_personal_currency_coef(account_id, user_id);
}

double DBAccess::get_account_vat_rate(int account_id) {
  if (account_id <= 0) return 0;
  SQLResult r;
  select("SELECT vat_rate FROM accounts WHERE id=" + sql_int(account_id), &r);
  if (r.rows.empty()) return 0;
  const double vat = real_at(r.rows[0], 0);
  return vat < 0 ? 0 : vat;
}

int DBAccess::get_user_currency(int user_id, std::string* text) {
  SQLResult r;
  select("SELECT binded_currency_code FROM users WHERE id='" + sql_int(user_id) + "'", &r);
  if (r.rows.empty()) return 0;
  const int currency = int_at(r.rows[0], 0);
  if (text) {
    SQLResult names;
    select("SELECT currency_brief_name, currency_full_name FROM currency_list WHERE id='" + sql_int(currency) + "'",
           &names);
    *text = names.rows.empty() ? "" : text_at(names.rows[0], 0) + "(" + text_at(names.rows[0], 1) + ")";
  }
  return currency;
}

int DBAccess::get_account_currency(int account_id, std::string* text) {
  return get_user_currency(first_user_of(cache_, account_id), text);
}

int DBAccess::get_account_currency_locked(int account_id, std::string* text) {
  LockGuard guard(kLockCache);
  return get_account_currency(account_id, text);
}

// --- the payment ---

ledger_id DBAccess::payment_for_account_priv(PaymentRequest& req, int invoice_id, ledger_id dealer_transaction_id,
                                             ledger_id discount_transaction_id, int payment_time, int burn_time) {
  get_account_iter(req.account_id);
  const int account_id = req.account_id;
  const int t = payment_time == 0 ? now() : payment_time;
  DealerChainGuard chain(account_id);
  // The payment, its zero charge and the dealer's share commit together or not at all.
  MoneyTransaction tx(this);

  // The amount in the account's money. A dealer payout is that money already (the
  // commission in the dealer's own currency): neither rate nor coefficient applies.
  const int account_currency = get_account_currency(account_id);
  const bool own_money = req.method == kMethodDealerPayout;
  double rate = 1.0;
  if (own_money) {
    // rate stays 1
  } else if (invoice_id <= 0) {
    rate = get_currency_rate(req.currency_id, req.actual_date, false);
  } else {
    SQLResult inv;
    select("SELECT invoice_date FROM invoices WHERE id='" + sql_int(invoice_id) + "'", &inv);
    if (!inv.rows.empty()) rate = get_currency_rate(req.currency_id, int_at(inv.rows[0], 0), false);
  }
  double amount = rate * req.payment_incurrency;
  if (!own_money && req.currency_id != account_currency) amount /= get_personal_currency_coef(account_id, 0);
  amount = round_amount(amount);

  const bool credit = req.method == kMethodCredit;
  std::string admins = req.comments_for_admins;
  if (credit)
    admins = (burn_time ? "CREDIT OPEN UNTIL <" + sql_int(burn_time) + "> " : std::string("CREDIT OPEN (NO TIME LIMIT) ")) +
             admins;
  SQLResult ins;
  exec("INSERT INTO payment_transactions(account_id,payment_incurrency,currency_id,currency_rate,payment_absolute,"
       "actual_date,payment_enter_date,method,who_receive,comments_for_user,comments_for_admins,"
       "discount_transaction_id,dealer_transaction_id,payment_ext_number,burn_time ) VALUES('" +
           values_list({sql_int(account_id), sql_real(req.payment_incurrency), sql_int(req.currency_id), sql_real(rate),
                        sql_real(amount), sql_int(req.actual_date), sql_int(req.payment_enter_date), sql_int(req.method),
                        sql_int(req.who_receive), escape_sql_string(req.comments_for_user), escape_sql_string(admins),
                        sql_id(discount_transaction_id), sql_id(dealer_transaction_id),
                        escape_sql_string(req.payment_ext_number), sql_int(burn_time)}),
       &ins);
  const ledger_id payment_id = static_cast<ledger_id>(ins.insert_id);
  MoneyTransaction::set_commit_probe("SELECT id FROM payment_transactions WHERE id=" + sql_id(payment_id));

  if (invoice_id > 0) {
    SQLResult upd;
    exec("UPDATE invoices SET is_payed='1',payment_transaction_id='" + sql_id(payment_id) + "',ext_num='" +
             escape_sql_string(req.payment_ext_number) + "' WHERE id='" + sql_int(invoice_id) + "'",
         &upd);
    if (upd.affected_rows > 0) {
      SQLResult ai;
      exec("INSERT INTO account_invoice(invc_id) VALUES('" + sql_int(invoice_id) + "')", &ai);
    }
  }

  if (!credit) {
    SQLResult st;
    double old_rest = 0;
    if (req.method == kMethodDealerPayout) {
      const double new_rest = add_to_special_account(this, kSpecialNet, -amount, "ou f;asdjfhawef nt_priv: hmm..", &old_rest);
      exec("INSERT INTO special_transactions(date,incoming_rest,outgoing_rest,discount_transaction_id,"
           "dealer_transaction_id,payment_transaction_id,transaction_type) VALUES('" +
               values_list({sql_int(t), sql_real(old_rest), sql_real(new_rest), sql_id(discount_transaction_id),
                            sql_id(dealer_transaction_id), sql_id(payment_id), sql_int(kSpecialNet)}),
           &st);
    } else {
      const double new_rest =
          add_to_special_account(this, kSpecialPayments, amount, "payment_for_account_priv: hmm..", &old_rest);
      exec("INSERT INTO special_transactions(date,incoming_rest,outgoing_rest,payment_transaction_id,"
           "transaction_type) VALUES('" +
               values_list({sql_int(t), sql_real(old_rest), sql_real(new_rest), sql_id(payment_id),
                            sql_int(kSpecialPayments)}),
           &st);
    }
  }

  // The account's money. The cache follows the row once the UPDATE went through and goes back
  // when the transaction rolls back; the broadcast waits for COMMIT.
  {
    account_info& account = get_account_iter(account_id);
    SQLResult upd;
    if (!credit) {
      const double old_balance = account.balance;
      const double new_balance = round_amount(old_balance + amount);
      exec("UPDATE accounts SET balance='" + sql_real(new_balance) + "' WHERE id='" + sql_int(account_id) + "'", &upd);
      account.balance = new_balance;
      keep_account_money(account_id, old_balance, account.credit);
      log_message_src(7, kSource, "Checking for rehash: flags %x, balance %.3f (old %.3f), credit %.3f", account.flags,
                      new_balance, old_balance, account.credit);
      if ((account.flags & kAccountFlagAlwaysRehash) || rehash_for(new_balance, old_balance) ||
          rehash_for(new_balance + account.credit, old_balance + account.credit))
        rehash_after_commit(account_id);
    } else if (burn_time != 0 && burn_time < t) {
      log_message_src(3, kSource, "credit_for_account: curr_time > burn_time. Credit canceled");
      burn_time = 0;
    } else {
      const double old_credit = account.credit;
      const double new_credit = round_amount(old_credit + amount);
      exec("UPDATE accounts SET credit='" + sql_real(new_credit) + "' WHERE id='" + sql_int(account_id) + "'", &upd);
      account.credit = new_credit;
      keep_account_money(account_id, account.balance, old_credit);
      log_message_src(7, kSource, "Checking for rehash: flags %x, credit %.3f (old %.3f), balance %.3f", account.flags,
                      new_credit, old_credit, account.balance);
      if ((account.flags & kAccountFlagAlwaysRehash) ||
          rehash_for(new_credit + account.balance, old_credit + account.balance))
        rehash_after_commit(account_id);
    }
  }

  MoneyTransaction::after_commit([account_id] { post_balance_check(account_id); });

  if (burn_time != 0) {
    account_info& account = get_account_iter(account_id);
    if (burn_time < t) {
      log_message_src(3, kSource, "payment_for_account: curr_time > burn_time");
    } else if (credit) {
      credit_info rec;
      rec.payment_trans_id = payment_id;
      rec.expire_date = burn_time;
      rec.start_date = t;
      rec.account_id = account_id;
      rec.value = amount;
      rec.status = credit_info::kOpen;
      SQLResult r;
      exec(format_string("INSERT INTO credits(payment_trans_id, expire_date, start_date, account_id, value, status) "
                         "VALUES('%" PRId64 "', '%i', '%i', '%i', '%lf', '%i')",
                         rec.payment_trans_id, rec.expire_date, rec.start_date, rec.account_id, rec.value, rec.status),
           &r);
      rec.id = static_cast<int>(r.insert_id);
      cache_->credits[rec.id] = rec;
      account.credit_ids.insert(rec.id);
      MoneyTransaction::on_rollback([c = cache_, account_id, id = rec.id] {
        c->credits.erase(id);
        if (auto a = c->accounts.find(account_id); a != c->accounts.end()) a->second.credit_ids.erase(id);
      });
      MoneyTransaction::after_commit([this] { trigger_rehash_periodic(); });
    } else if (account.timed_payment_ids.empty()) {
      primed_info rec;
      // The aggregate outlives the payment a little, so that the burn still finds it.
      rec.custagg_id = DataSeams::aggregation().create_cust_agg(*this, account_id, burn_time + 5);
      rec.expire_date = burn_time;
      rec.pay_date = t;
      rec.last_pay_date = t;
      rec.account_id = account_id;
      rec.payment_value = amount;
      SQLResult r;
      exec(format_string("INSERT INTO payments_timed(payment_trans_id, expire_date, pay_date, account_id, "
                         "payment_value, custagg_id, last_pay_date ) VALUES('%i', '%i', '%i', '%i', '%lf', '%i', '%i')",
                         0, rec.expire_date, rec.pay_date, rec.account_id, rec.payment_value, rec.custagg_id,
                         rec.last_pay_date),
           &r);
      rec.id = static_cast<int>(r.insert_id);
      cache_->timed_payments[rec.id] = rec;
      account.timed_payment_ids.insert(rec.id);
      MoneyTransaction::on_rollback([c = cache_, account_id, id = rec.id] {
        c->timed_payments.erase(id);
        if (auto a = c->accounts.find(account_id); a != c->accounts.end()) a->second.timed_payment_ids.erase(id);
      });
      MoneyTransaction::after_commit([this] { trigger_rehash_periodic(); });
    } else {
      // One timed payment per account: a further one extends it.
      primed_info& rec = get_primed_info_iter(*account.timed_payment_ids.begin());
      const double value = round_amount(rec.payment_value + amount);
      SQLResult r;
      exec(format_string("UPDATE payments_timed SET expire_date='%i', payment_value='%lf', last_pay_date='%i' WHERE "
                         "id='%i'",
                         burn_time, value, t, rec.id),
           &r);
      MoneyTransaction::on_rollback([c = cache_, before = rec] {
        if (auto it = c->timed_payments.find(before.id); it != c->timed_payments.end()) it->second = before;
      });
      rec.expire_date = burn_time;
      rec.payment_value = value;
      rec.last_pay_date = t;
      DataSeams::aggregation().set_cust_agg_exp_date(*this, rec.custagg_id, burn_time + 5);
      MoneyTransaction::after_commit([this] { trigger_rehash_periodic(); });
    }
  }

  zero_charge(this, account_id);

  {
    const account_info& account = get_account_iter(account_id);
    const int dealer_id = account.dealer_account_id;
    if (req.method == kMethodDealerEarning && dealer_id != 0 && dealer_id != account_id &&
        DealerChainGuard::may_pay(account_id, dealer_id)) {
      const account_info& dealer = get_account_iter(dealer_id);
      PaymentRequest share;
      share.account_id = dealer_id;
      share.payment_incurrency = dealer.default_comission_value * req.payment_incurrency;
      share.currency_id = req.currency_id;
      share.actual_date = req.payment_enter_date;  // the rate of the entry date applies
      share.payment_enter_date = 0;
      share.method = kMethodDealerEarning;
      share.who_receive = 0;
      share.comments_for_user = "payment throught dealer comission";
      payment_for_account_priv(share, 0, 0, 0, now(), 0);
    }
  }

  // Cuts periods, moves no money: after COMMIT, as before.
  MoneyTransaction::after_commit([this, account_id] { check_abon_after_payment(account_id); });
  tx.commit();
  return payment_id;
}

void DBAccess::check_abon_after_payment(int account_id) {
  account_info& account = get_account_iter(account_id);
  if (!cache_->check_abon_on_payment || !(account.flags & kAccountFlagFeesUnpaid)) return;
  if (account.balance + account.credit < get_account_periodic_cost(account_id)) return;

  std::map<int, std::vector<int>> by_period;
  for (int link_id : account.link_ids)
    if (cache_->periodic_slinks.count(link_id)) by_period[get_discount_period4slink(link_id)].push_back(link_id);

  const int t = now();
  for (const auto& [period, links] : by_period) {
    const int cut = clone_discount_period(period, t + 3);
    if (cut == -1) continue;
    for (int link_id : links) {
      sql_set_slink_discount_period(link_id, cut);
      const int tariff_link_id = get_slink_iter(link_id).tariff_link_id;
      if (tariff_link_id == 0) continue;
      get_tariff_pair_iter(account_id, tariff_link_id).discount_period_id = cut;
      SQLResult r;
      exec(format_string("UPDATE account_tariff_link SET discount_period_id=%i WHERE id='%i'", cut, tariff_link_id), &r);
    }
  }
  trigger_rehash_periodic();
}

// --- expiries ---

void DBAccess::burn_payment(int id) {
  LockGuard guard(kLockCache);
  const primed_info rec = get_primed_info_iter(id);
  // Read, charge, pass the row and drop the aggregate as one: a failure anywhere leaves the
  // aggregate for the next try, which burns the same rest.
  MoneyTransaction tx(this);

  double consumed = 0;
  bool have_agg = true;
  try {
    consumed = DataSeams::aggregation().get_cust_agg(*this, rec.custagg_id);
  } catch (const OBX::DBAError& e) {
    // Without the aggregate nothing counts as used: the whole payment burns.
    e.report("burn_payment");
    consumed = 0;
    have_agg = false;
  }
  const double rest = round_amount(rec.payment_value - consumed);
  if (rest > 0) {
    DataSeams::charge().discount_payment_burn(*this, rec.account_id, rest);
  }

  SQLResult r;
  exec(format_string("UPDATE payments_timed SET is_passed=1 WHERE id='%i'", id), &r);
  if (have_agg) DataSeams::aggregation().delete_cust_agg(*this, rec.custagg_id);
  auto account = cache_->accounts.find(rec.account_id);
  if (account != cache_->accounts.end()) account->second.timed_payment_ids.erase(id);
  cache_->timed_payments.erase(id);
  MoneyTransaction::on_rollback([c = cache_, rec] {
    c->timed_payments[rec.id] = rec;
    if (auto a = c->accounts.find(rec.account_id); a != c->accounts.end()) a->second.timed_payment_ids.insert(rec.id);
  });
  tx.commit();
}

void DBAccess::burn_credit(int id) {
  LockGuard guard(kLockCache);
  const credit_info rec = get_credit_info_iter(id);
  account_info& account = get_account_iter(rec.account_id);
  MoneyTransaction tx(this);

  const double new_credit = round_amount(std::max(0.0, account.credit - rec.value));
  SQLResult r;
  exec("UPDATE accounts SET credit='" + sql_real(new_credit) + "' WHERE id='" + sql_int(rec.account_id) + "'", &r);
  keep_account_money(rec.account_id, account.balance, account.credit);
  account.credit = new_credit;
  account.credit_ids.erase(id);
  cache_->credits.erase(id);
  MoneyTransaction::on_rollback([c = cache_, rec] {
    c->credits[rec.id] = rec;
    if (auto a = c->accounts.find(rec.account_id); a != c->accounts.end()) a->second.credit_ids.insert(rec.id);
  });

  exec(format_string("UPDATE credits SET is_passed=1 WHERE id='%i'", id), &r);
  if (account.balance + account.credit >= 0) {
    exec(format_string("UPDATE credits SET status=1 WHERE id='%i'", id), &r);
    exec(format_string("UPDATE payment_transactions  SET comments_for_admins='CREDIT CLOSED' WHERE id='%" PRId64 "'",
                       rec.payment_trans_id),
         &r);
  } else {
    exec(format_string("UPDATE credits SET status=2 WHERE id='%i'", id), &r);
    exec(format_string("UPDATE payment_transactions  SET comments_for_admins='CREDIT FIRED' WHERE id='%" PRId64 "'",
                       rec.payment_trans_id),
         &r);
  }
  // Without the credit the account may be below zero: checked like after a charge.
  MoneyTransaction::after_commit([account_id = rec.account_id] { post_balance_check(account_id); });
  tx.commit();
}

// --- loaders ---

void DBAccess::load_timed_payments() {
  DBACache* c = cache_;
  c->timed_payments.clear();
  SQLResult r;
  select("SELECT id, payment_trans_id, expire_date, pay_date, account_id,payment_value, custagg_id, last_pay_date "
         "FROM payments_timed WHERE is_passed=0",
         &r);
  for (const auto& row : r.rows) {
    primed_info rec;
    rec.id = int_at(row, 0);
    rec.expire_date = int_at(row, 2);
    rec.pay_date = int_at(row, 3);
    rec.account_id = int_at(row, 4);
    rec.payment_value = real_at(row, 5);
    rec.custagg_id = int_at(row, 6);
    rec.last_pay_date = int_at(row, 7);
    c->timed_payments[rec.id] = rec;

    const std::string repair = format_string("UPDATE payments_timed SET is_passed=1 WHERE id='%i'", rec.id);
    auto account = c->accounts.find(rec.account_id);
    if (account == c->accounts.end())
      verificator_error(format_string("timed payment %i refer to account %i which not exist", rec.id, rec.account_id),
                        "delete timed payment", repair, false);
    else if (!account->second.timed_payment_ids.empty())
      verificator_error(format_string("only one timed payment %i for account %i", rec.id, rec.account_id),
                        "delete timed payment", repair, false);
    else
      account->second.timed_payment_ids.insert(rec.id);
  }
}

void DBAccess::load_credits() {
  DBACache* c = cache_;
  c->credits.clear();
  SQLResult r;
  select("SELECT id, payment_trans_id, expire_date, start_date, account_id,value, status FROM credits WHERE "
         "is_passed=0",
         &r);
  for (const auto& row : r.rows) {
    credit_info rec;
    rec.id = int_at(row, 0);
    rec.payment_trans_id = row_columns::int64_at(row, 1);
    rec.expire_date = int_at(row, 2);
    rec.start_date = int_at(row, 3);
    rec.account_id = int_at(row, 4);
    rec.value = real_at(row, 5);
    rec.status = int_at(row, 6);
    c->credits[rec.id] = rec;

    const std::string repair = format_string("UPDATE credits SET is_passed=1 WHERE id='%i'", rec.id);
    auto account = c->accounts.find(rec.account_id);
    if (account == c->accounts.end())
      verificator_error(format_string("credit %i refer to account %i which not exist", rec.id, rec.account_id),
                        "delete credit", repair, false);
    else if (!account->second.credit_ids.empty())
      verificator_error(format_string("only one credit %i for account %i", rec.id, rec.account_id), "delete credit",
                        repair, false);
    else
      account->second.credit_ids.insert(rec.id);
  }
}
