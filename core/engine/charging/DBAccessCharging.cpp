// Charging: the charge of an account or link and the entry points of the service kinds, the
// periodic fee due now, the lengths and fractions of a period after blocks, and the small
// link-state updates of the timed events.
#include <cinttypes>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/pool/DBContextRef.h"
#include "core/data/pool/RowColumns.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/charging/Charging.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "DBAccess";

// The charge request of a link charge, and the aggregation sums of a done charge.
DiscountRequest link_charge(int slink_id, double amount, const std::string& comment) {
  DiscountRequest req;
  req.slink_id = slink_id;
  req.discount = amount;
  req.comment = comment;
  return req;
}

dtagg_amounts sums_of(const DiscountRequest& req) {
  dtagg_amounts amounts;
  amounts.discounted = req.discount_with_tax;
  amounts.discounted_without_tax = req.discount;
  return amounts;
}

// Starts of the hour, the day and the month of t, local time, each from the one before.
void period_starts(int t, int* hour, int* day, int* month) {
  time_t tt = t;
  struct tm tm;
  localtime_r(&tt, &tm);
  tm.tm_min = 0;
  tm.tm_sec = 0;
  *hour = static_cast<int>(mktime(&tm));
  tm.tm_hour = 0;
  *day = static_cast<int>(mktime(&tm));
  tm.tm_mday = 1;
  *month = static_cast<int>(mktime(&tm));
}

// The lengths of the period after blocks of one flag: the shared part of get_len_unprepay
// and get_len_unabon.
struct BlockedPart {
  bool blocked;
  int& period_len;  // the link's seconds of the period under such a block
  int block_start;
  const char* real_msg;
  const char* pay_msg;
};

void lengths_after_block(int t, int link_id, const discount_period_info& p, const BlockedPart& b, int* real_len,
                         int* pay_len) {
  int real = 0, pay = 0;
  if (b.blocked) {
    if (b.block_start <= p.start_date) {
      b.period_len = 0;
    } else {
      real = pay = b.block_start - b.period_len - p.start_date;
      if (real < 0) {
        real = pay = 0;
        log_message_src(5, kSource, b.real_msg, link_id);
      }
    }
  } else {
    real = p.end_date - b.period_len - p.start_date;
    if (real < 0) {
      real = 0;
      log_message_src(5, kSource, b.real_msg, link_id);
    }
    if (t > p.start_date) {
      pay = t > p.end_date ? real : t - b.period_len - p.start_date;
      if (pay < 0) {
        pay = 0;
        log_message_src(5, kSource, b.pay_msg, link_id);
      }
    } else if (t <= p.end_date) {
      real = pay = 0;
    } else {
      pay = real;
    }
  }
  if (real_len) *real_len = real;
  if (pay_len) *pay_len = pay;
}

}  // namespace

void ChargingSeam::make_abstract_discount(DBAccess& dba, DiscountRequest& req, bool without_tax) {
  dba.make_abstract_discount(req, without_tax);
}

void ChargingSeam::discount_payment_burn(DBAccess& dba, int account_id, double amount) {
  dba.discount_payment_burn(account_id, amount);
}

void DBAccess::make_abstract_discount(DiscountRequest& req, bool without_tax) {
  // 1. The account and the period.
  const service_info* service = nullptr;
  if (req.slink_id != 0) {
    const slink_info& link = get_slink_iter(req.slink_id);
    req.account_id = link.account_id;
    if (cache_->periodic_slinks.count(req.slink_id)) req.discount_period_id = get_discount_period4slink(req.slink_id);
    service = &get_service_iter(link.service_id);
  } else if (req.account_id == 0) {
    throw OBX::DBAGlukError("DBAccess::make_abstract_discount account_id==slink_id==0");
  }
  account_info& account = get_account_iter(req.account_id);
  if (req.slink_id == 0) req.discount_period_id = account.discount_period_id;
  DealerChainGuard chain(req.account_id);

  log_message_src(7, kSource, "Discount:%f p.u. for link:%d account %i", req.discount, req.slink_id, req.account_id);
  if (account.unlimited) req.discount = 0;
  // Rounded once to what the rows hold; the tax part is the difference of the two.
  req.discount = round_amount(req.discount);
  req.discount_with_tax = without_tax ? req.discount
                                      : round_amount((1 + account.sale_tax_rate) * (1 + account.vat_rate) * req.discount);
  const double tax = round_amount(req.discount_with_tax - req.discount);
  if (req.discount_date == 0) req.discount_date = now();

  const int account_id = req.account_id;
  const double old_balance = account.balance;
  const double new_balance = round_amount(old_balance - req.discount_with_tax);
  log_message_src(7, kSource, "Checking for rehash: flags %x, balance %.3f (old %.3f), credit %.3f", account.flags,
                  new_balance, old_balance, account.credit);

  // Every statement below, and those of the dealer's payment, commit together or not at all.
  // Those whose results are not read ride with the next one that is read (exec_later).
  MoneyTransaction tx(this);
  SQLResult r;
  MoneyTransaction::exec_later(this, "UPDATE accounts SET balance='" + format_string("%lf", new_balance) +
                                         "' WHERE id = '" + format_string("%i", account_id) + "'");
  account.balance = new_balance;
  keep_account_money(account_id, old_balance, account.credit);
  // Every charge that reaches or crosses zero, with or without the credit, is announced.
  if ((account.flags & kAccountFlagAlwaysRehash) || new_balance * old_balance <= 0 ||
      (new_balance + account.credit) * (old_balance + account.credit) <= 0)
    rehash_after_commit(account_id);

  // The special accounts' rows are written in the last round trip and must be there: asked
  // in this one, with the charge row, once a transaction.
  SQLResult specials;
  const bool check_specials = MoneyTransaction::open_transaction()->bookings.empty();
  if (check_specials)
    MoneyTransaction::select_later(
        this, format_string("SELECT id FROM special_accounts WHERE id IN (%i,%i)", kSpecialTax, kSpecialNet),
        &specials);
  const int service_id = service ? service->id : 0;
  const int service_type = service ? service->service_type : 0;
  const std::string charge_row =
      "INSERT INTO discount_transactions_all(account_id,incoming_rest,outgoing_rest,discount,discount_without_tax,"
      "discount_with_tax,service_id,service_type,slink_id,discount_date,comment,discount_period_id) VALUES('" +
      format_string("%i','%lf','%lf','%lf','%lf','%lf','%i','%i','%i','%i','", account_id, old_balance, new_balance,
                    req.discount, req.discount, req.discount_with_tax, service_id, service_type, req.slink_id,
                    req.discount_date) +
      escape_sql_string(req.comment) + format_string("','%i')", req.discount_period_id);
  DBCtx::Transaction* open = MoneyTransaction::open_transaction();
  if (req.id_in_statements_only && !check_specials && !open->commit_probe.empty() && account.dealer_account_id == 0) {
    // A grouped transaction's later charges: the row and its id wait for the next round trip
    // (the COMMIT's at the latest), the id kept by the server for the rows that name it. The
    // first charge's row, read back, is the transaction's commit probe.
    req.discount_transaction_id = 0;
    req.discount_transaction_var = format_string("@obx5_dt_%i", open->charge_vars++);
    MoneyTransaction::exec_later(this, charge_row);
    MoneyTransaction::exec_later(this, "SET " + req.discount_transaction_var + "=LAST_INSERT_ID()");
  } else {
    exec(charge_row, &r);
    req.discount_transaction_id = static_cast<ledger_id>(r.insert_id);
    req.discount_transaction_var.clear();
    MoneyTransaction::set_commit_probe(
        format_string("SELECT id FROM discount_transactions_all WHERE id=%" PRId64, req.discount_transaction_id));
  }

  // The notification is for a balance that is committed. One that fails (a user without a
  // row, a mail that cannot be built) is not worth the charge.
  if (notification_border_crossed(old_balance, new_balance)) {
    MoneyTransaction::after_commit([this, account_id, new_balance] {
      auto users = cache_->account_users.find(account_id);
      if (users == cache_->account_users.end()) return;
      const std::vector<int> ids = users->second;
      for (int uid : ids) {
        try {
          notify_balance(uid, account_id, new_balance);
        } catch (const OBX::DBAError& e) {
          e.report("make_abstract_discount: balance notification");
        }
      }
    });
  }

  if (check_specials && specials.rows.size() != 2) throw OBX::DBAGlukError("update_special_account4discount: hmm..");
  update_special_account4discount(req.discount_date, tax, req.discount_transaction_id, kSpecialTax,
                                  req.discount_transaction_var);
  update_special_account4discount(req.discount_date, req.discount, req.discount_transaction_id, kSpecialNet,
                                  req.discount_transaction_var);

  if (account.dealer_account_id != 0) {
    const int dealer_id = account.dealer_account_id;
    const account_info& dealer = get_account_iter(dealer_id);
    const double factor = service && service->comission_value != 0 ? service->comission_value * dealer.comission_coef
                                                                    : dealer.default_comission_value;
    if (factor != 0 && DealerChainGuard::may_pay(account_id, dealer_id)) {
      const double commission = round_amount(factor * req.discount);
      exec("INSERT INTO dealer_transactions(comission,discount_transaction_id,account_id,dealer_account_id,date) "
           "VALUES('" +
               format_string("%lf','%" PRId64 "','%i','%i','%i')", commission, req.discount_transaction_id,
                             account_id, dealer_id, req.discount_date),
           &r);
      const ledger_id dealer_row = static_cast<ledger_id>(r.insert_id);
      PaymentRequest pay;
      pay.account_id = dealer_id;
      pay.payment_incurrency = commission;
      // The commission is money of the dealer's account already: no rate, no coefficient.
      pay.currency_id = get_account_currency(dealer_id);
      pay.actual_date = req.discount_date;
      pay.payment_enter_date = req.discount_date;
      pay.method = kMethodDealerPayout;
      pay.who_receive = 0;
      pay.comments_for_user = "dealer comission";
      const ledger_id payment_id =
          payment_for_account_priv(pay, 0, dealer_row, req.discount_transaction_id, now(), 0);
      MoneyTransaction::exec_later(
          this, format_string("UPDATE dealer_transactions SET payment_transaction_id=%" PRId64 " WHERE id=%" PRId64,
                              payment_id, dealer_row));
      MoneyTransaction::exec_later(
          this, format_string("UPDATE discount_transactions_all SET dealer_transaction_id=%" PRId64
                              " WHERE id=%" PRId64,
                              dealer_row, req.discount_transaction_id));
    }
  }

  MoneyTransaction::after_commit([this, account_id] { post_ruh_block(account_id); });
  tx.commit();
}

void DBAccess::update_special_account4discount(int date, double amount, ledger_id discount_transaction_id,
                                               int special_account_id, const std::string& discount_transaction_var) {
  // The system's ledger rows are the hottest of every charge: booked at the end of the
  // transaction (the charge's, or one of its own), all of its bookings together, they are
  // locked for its last round trip only.
  MoneyTransaction joined(this);
  DBCtx::Transaction* tx = MoneyTransaction::open_transaction();
  if (tx->bookings.empty()) tx->before_commit.push_back([this, tx] { write_special_bookings(*tx); });
  tx->bookings.push_back({date, amount, discount_transaction_id, special_account_id, discount_transaction_var});
  joined.commit();
}

void DBAccess::write_special_bookings(DBCtx::Transaction& tx) {
  // Per special account one UPDATE, which keeps the balance it set in a session variable
  // (NULL first: without the row the rests are NULL, which the table refuses, so the charge
  // fails whole). Each row's rests are that balance less what the transaction books on the
  // account after the row. Nothing is read back: all of it goes with the COMMIT.
  std::vector<int> accounts;
  std::map<int, double> total;
  for (const DBCtx::Transaction::Booking& b : tx.bookings) {
    if (!total.count(b.special_account_id)) accounts.push_back(b.special_account_id);
    total[b.special_account_id] += b.amount;
  }
  const auto variable = [](int id) { return format_string("@obx5_special_%i", id); };
  std::string reset = "SET ";
  for (size_t i = 0; i < accounts.size(); ++i) reset += (i ? "," : "") + variable(accounts[i]) + "=NULL";
  MoneyTransaction::exec_later(this, reset);
  for (int id : accounts)
    MoneyTransaction::exec_later(this, format_string("UPDATE special_accounts SET balance=(%s:=balance+'%lf') WHERE id=%i",
                                                     variable(id).c_str(), total[id], id));
  // What the transaction books on the row's account after the row, summed from the end.
  std::vector<double> later(tx.bookings.size());
  std::map<int, double> suffix;
  for (size_t i = tx.bookings.size(); i-- > 0;) {
    double& s = suffix[tx.bookings[i].special_account_id];
    later[i] = s;
    s += tx.bookings[i].amount;
  }
  std::string rows;
  for (size_t i = 0; i < tx.bookings.size(); ++i) {
    const DBCtx::Transaction::Booking& b = tx.bookings[i];
    const std::string var = variable(b.special_account_id);
    const std::string outgoing = later[i] == 0 ? var : format_string("%s-'%lf'", var.c_str(), later[i]);
    const std::string id = discount_transaction_sql(b.discount_transaction_id, b.discount_transaction_var);
    rows += format_string("%s('%i',ROUND(%s-'%lf',6),ROUND(%s,6),%s,'%i')", rows.empty() ? "" : ",", b.date,
                          outgoing.c_str(), b.amount, outgoing.c_str(), id.c_str(), b.special_account_id);
  }
  MoneyTransaction::exec_later(this, "INSERT INTO special_transactions(date,incoming_rest,outgoing_rest,"
                                     "discount_transaction_id,transaction_type) VALUES" +
                                         rows);
}

void DBAccess::discount_iptraffic(IPTrafficCharge& charge, bool commit_downloaded) {
  MoneyTransaction tx(this);
  // The counters' row is read in the charge's first round trip (or, with those of the
  // transaction's other charges, before it) and written in its last.
  SQLResult downloaded;
  const DBCtx::Transaction* open = MoneyTransaction::open_transaction();
  const int downloaded_id = commit_downloaded ? get_iptraffic_slink_iter(charge.slink_id).downloaded_id : 0;
  const bool asked = commit_downloaded && open->downloaded_asked.count({downloaded_id, charge.tclass_id}) != 0;
  if (commit_downloaded && !asked) select_ip_traffic_downloaded(charge.slink_id, charge.tclass_id, &downloaded);
  DiscountRequest req = link_charge(charge.slink_id, charge.amount, charge.comment);
  // Its counters row, when asked here, must be back before it is written: the charge row's
  // round trip brings it.
  req.id_in_statements_only = !commit_downloaded || asked;
  make_abstract_discount(req, false);
  if (commit_downloaded) {
    // Back with the charge row's round trip. Read at the transaction's start: a row the
    // transaction inserts is held still, and its next write gives it the values.
    if (asked) {
      const std::string id = std::to_string(downloaded_id), tclass = std::to_string(charge.tclass_id);
      for (const std::vector<std::string>& row : open->downloaded_rows.rows)
        if (row.size() == 2 && row[0] == id && row[1] == tclass) downloaded.rows.push_back(row);
    }
    write_ip_traffic_downloaded(charge.slink_id, charge.tclass_id, downloaded);
  }

  int hour = 0, day = 0, month = 0;
  period_starts(req.discount_date, &hour, &day, &month);
  dtagg_iptraffic_key key;
  key.base_cost = charge.base_cost;
  key.tclass_id = charge.tclass_id;
  key.ipid = charge.ipid;
  dtagg_iptraffic_amounts amounts;
  amounts.discounted = req.discount_with_tax;
  amounts.discounted_without_tax = req.discount;
  amounts.bytes = charge.bytes;
  DTAgg::loaded().post_iptraffic(charge.slink_id, key, amounts, req.account_id, this);

  const int service_id = get_slink_iter(charge.slink_id).service_id;
  // Goes with the COMMIT, with the rows of the transaction's other IP-traffic charges.
  MoneyTransaction::insert_later(
      this,
      "INSERT INTO discount_transactions_iptraffic_all(id,account_id,discount,discount_with_tax,service_id,slink_id,"
      "discount_date,discount_date_hour,discount_date_day,discount_date_month,t_class,base_cost,ipid,bytes,"
      "discount_period_id) VALUES",
      "(" + discount_transaction_sql(req) +
          format_string(",'%i','%lf','%lf','%i','%i','%i','%i','%i','%i','%i','%lf','%i','%" PRId64 "','%i')",
                        req.account_id, req.discount, req.discount_with_tax, service_id,
                        charge.slink_id, req.discount_date, hour, day, month, charge.tclass_id, charge.base_cost,
                        charge.ipid, charge.bytes, req.discount_period_id));
  tx.commit();
}

void charge_aggregate(DBAccess& dba, const TrafficAggregateKey& key, const TrafficAggregate& value) {
  if (value.bytes == 0) return;
  IPTrafficCharge charge;
  charge.slink_id = key.slink_id;
  charge.comment = "IP discount";
  charge.amount = value.cost;
  charge.tclass_id = key.tclass_id;
  charge.base_cost = value.price;
  charge.ipid = key.ipid;
  charge.bytes = value.bytes;
  dba.discount_iptraffic(charge, true);
}

void DBAccess::discount_periodic(PeriodicCharge& charge, bool add_to_discounted) {
  const bool advance = is_advance_invoiced_slink(charge.slink_id);
  // The counter and the charge hold the same amount.
  charge.amount = round_amount(charge.amount);
  MoneyTransaction tx(this);
  if (add_to_discounted) {
    periodic_slink_info& link = get_periodic_slink_iter(charge.slink_id);
    const double before = link.discounted_in_curr_period;
    const double discounted = round_amount(before + charge.amount);
    MoneyTransaction::exec_later(this, "UPDATE periodic_service_links SET discounted_in_curr_period='" +
                                           format_string("%lf", discounted) + "' WHERE id='" +
                                           format_string("%i", charge.slink_id) + "'");
    link.discounted_in_curr_period = discounted;
    MoneyTransaction::on_rollback([c = cache_, id = charge.slink_id, before] {
      if (auto it = c->periodic_slinks.find(id); it != c->periodic_slinks.end())
        it->second.discounted_in_curr_period = before;
    });
  }
  DiscountRequest req = link_charge(charge.slink_id, charge.amount, charge.comment);
  make_abstract_discount(req, false);
  DTAgg::loaded().post_periodic(charge.slink_id, sums_of(req), req.account_id, this);

  if (advance) {
    if (no_invoice_entries4slink(charge.slink_id)) {
      generate_invoice_on_add(charge.invoice_period_id, charge.slink_id);
    } else {
      add_pending_invoice_entry(charge.slink_id);
      attach_pending_invoice_entries(charge.slink_id);
    }
  }
  tx.commit();
}

void DBAccess::discount_periodic_locked(PeriodicCharge& charge, DBTransaction* tx) {
  LockGuard guard(kLockCache);
  try {
    discount_periodic(charge, true);
    if (tx) tx->commit();
  } catch (...) {
    if (tx) {
      try {
        tx->rollback();
      } catch (const OBX::DBAError&) {
        // Logged by itself; the cache went back all the same.
      }
    }
    throw;
  }
}

void DBAccess::discount_once(PeriodicCharge& charge) {
  const int link_id = charge.slink_id;
  {
    LockGuard guard(kLockCache);
    const int state = get_once_slink_iter(link_id).charged;
    if (state == kOnceDue) {
      MoneyTransaction tx(this);
      DiscountRequest req = link_charge(link_id, charge.amount, charge.comment);
      make_abstract_discount(req, false);
      DTAgg::loaded().post_once(req.account_id, sums_of(req), this);
      mark_once_fee(link_id, kOnceCharged);
      tx.commit();
    } else if (state == kOnceCharged) {
      log_message_src(5, kSource, "once fee of link %i charged already: its invoice tried again", link_id);
    } else {
      log_message_src(5, kSource, "once fee of link %i invoiced already: the link's deletion tried again", link_id);
    }
  }
  {
    LockGuard guard(kLockCache);
    if (get_once_slink_iter(link_id).charged == kOnceCharged) {
      // The invoice takes the account's once sum: what it bills is not billed again.
      MoneyTransaction tx(this);
      generate_invoices(0, {}, {link_id});
      mark_once_fee(link_id, kOnceInvoiced);
      tx.commit();
    }
  }
  delete_slink_locked(link_id);
}

void DBAccess::mark_once_fee(int link_id, int state) {
  once_slink_info& once = get_once_slink_iter(link_id);
  const int before = once.charged;
  MoneyTransaction::exec_later(
      this, format_string("UPDATE once_service_links SET charged='%i' WHERE id='%i'", state, link_id));
  once.charged = state;
  MoneyTransaction::set_commit_probe(
      format_string("SELECT id FROM once_service_links WHERE id='%i' AND charged='%i'", link_id, state));
  MoneyTransaction::on_rollback([c = cache_, link_id, before] {
    if (auto it = c->once_slinks.find(link_id); it != c->once_slinks.end()) it->second.charged = before;
  });
}

void DBAccess::discount_payment_burn(int account_id, double amount) {
  MoneyTransaction tx(this);
  DiscountRequest req;
  req.account_id = account_id;
  req.discount = amount;
  req.comment = "payment burn";
  make_abstract_discount(req, true);
  DTAgg::loaded().post_once(account_id, sums_of(req), this);
  tx.commit();
}

double DBAccess::try_discount_periodic(int slink_id) {
  LockGuard guard(kLockCache);
  periodic_slink_info& link = get_periodic_slink_iter(slink_id);
  if (link.is_planned) throw OBX::DBAGlukError(format_string("try_discount_periodic: no such slink_id %i", slink_id));
  const int t = now();
  const discount_period_info period = get_discount_period_iter(get_discount_period4slink(slink_id));
  const double discounted = link.discounted_in_curr_period;
  const periodic_service_info& service = get_periodic_service_iter(get_slink_iter(slink_id).service_id);
  const double cost = service.cost;

  int real = 0, pay = 0;
  get_len_unabon(t, link, period, &real, &pay);
  double real_fraction = 0, pay_fraction = 0;
  period_fractions(period, real, pay, &real_fraction, &pay_fraction);

  switch (service.discount_method) {
    case 1: {
      const double full = cost * real_fraction;
      return discounted <= full ? full - discounted : 0;
    }
    case 2: {
      if (t < period.end_date) return 0;
      const double full = cost * real_fraction;
      return discounted <= full ? full - discounted : 0;
    }
    case 3: {
      if (pay <= 0) return 0;
      const double x = pay_fraction * cost - discounted;
      return x > 0 ? x : 0;
    }
    default:
      throw OBX::DBAGlukError("try discount periodic: unknown discount method");
  }
}

void DBAccess::get_len_unprepay(int t, periodic_slink_info& link, discount_period_info period, int* real_len,
                                int* pay_len) {
  int type = 0;
  bool unabon = false, unprepay = false;
  const bool blocked = get_block_state4slink(link.id, &type, &unabon, &unprepay);
  lengths_after_block(t, link.id, period,
                      {blocked && unprepay, link.unprepay_period, link.start_block_unprepay,
                       "real_len_unprepay<0 for slink %i", "pay_len_unprepay<0 for slink %i"},
                      real_len, pay_len);
}

void DBAccess::get_len_unabon(int t, periodic_slink_info& link, discount_period_info period, int* real_len,
                              int* pay_len) {
  int type = 0;
  bool unabon = false, unprepay = false;
  const bool blocked = get_block_state4slink(link.id, &type, &unabon, &unprepay);
  lengths_after_block(t, link.id, period,
                      {blocked && unabon, link.unabon_period, link.start_block_unabon,
                       "real_len_unabon<0 for slink %i", "pay_len_unabon<0 for slink %i"},
                      real_len, pay_len);
}

void DBAccess::period_fractions(const discount_period_info& period, int a, int b, double* fa, double* fb) {
  // A period without length has no fractions (rather than infinities).
  const double len = static_cast<double>(period.end_date) - period.start_date;
  if (fa) *fa = len > 0 ? a / len : 0;
  if (fb) *fb = len > 0 ? b / len : 0;
}

int64_t DBAccess::get_prorated_prepaid(int slink_id, int tclass_id) {
  periodic_slink_info& link = get_periodic_slink_iter(slink_id);
  const discount_period_info period = get_discount_period_iter(get_discount_period4slink(slink_id));
  int real = 0;
  get_len_unprepay(period.end_date, link, period, &real, nullptr);
  double ratio = 0;
  period_fractions(period, real, 0, &ratio, nullptr);
  const iptraffic_service_info& service = get_iptraffic_service_iter(get_slink_iter(slink_id).service_id);
  auto units = service.prepaid_units.find(tclass_id);
  // An absent class is -1 unit: 0 once scaled below 1, -1 for a whole period.
  const double prepaid = units == service.prepaid_units.end() ? -1.0 : static_cast<double>(units->second);
  return static_cast<int64_t>(prepaid * ratio);
}

bool DBAccess::is_advance_invoiced_slink(int slink_id) {
  const slink_info& link = get_slink_iter(slink_id);
  auto service = cache_->periodic_services.find(link.service_id);
  if (service == cache_->periodic_services.end() || service->second.discount_method != 1) return false;
  auto user = cache_->users.find(link.user_id);
  return user != cache_->users.end() && user->second.advance_payment == 1;
}

bool DBAccess::no_invoice_entries4slink(int slink_id) {
  SQLResult r;
  select("SELECT COUNT(slink_id) FROM invoice_entry WHERE slink_id='" + format_string("%i", slink_id) + "'", &r);
  return r.rows.empty() || row_columns::int_at(r.rows[0], 0) == 0;
}

void DBAccess::set_link_not_planned(int slink_id) {
  LockGuard guard(kLockCache);
  periodic_slink_info& link = get_periodic_slink_iter(slink_id);
  SQLResult r;
  exec("UPDATE periodic_service_links SET is_planned='0' WHERE id='" + format_string("%i", slink_id) + "'", &r);
  link.is_planned = false;
  trigger_rehash_periodic();
}

void DBAccess::post_ruh_block(int account_id) {
  BlockMessage* msg = new_ruh_block(account_id);
  if (DataSeams::bus().post(msg) != 0) delete msg;
}
