// The close of a discount period: what counted in it moves on to the next one.
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/pool/DBCtx.h"
#include "core/data/records/block_info.h"
#include "core/data/records/service_info.h"
#include "core/data/records/tel_slink_info.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "DBAccess";
constexpr int kFundsBlockExpiry = 2000000000;
// The fee of a once service that a new tariff links by default is due a moment after the
// close, so the timed events charge it on their next round.
constexpr int kOnceFeeDelay = 5;

// The close reads back nothing it writes: inside a transaction its statements are held and
// go with the next one that is read (a failure then fails that one, and so the transaction).
void write(DBAccess& d, const std::string& stmt) { MoneyTransaction::exec_later(&d, stmt); }

// The next period, made or looked up on first need only: a close that moves nothing creates
// no period.
//
// Users, accounts, links and pairs move in the cache as the close goes, most of it with no
// undo of its own: once the first of them moves (armed), a rollback leaves the cache to be
// read anew before anyone relies on it. A close that fails before that moved nothing.
class NextPeriod {
 public:
  NextPeriod(DBAccess& dba, int period_id, bool in_transaction)
      : dba_(dba), period_id_(period_id), armed_(!in_transaction) {}
  int operator()() {
    if (id_ == 0) {
      id_ = dba_.get_next_discount_period(period_id_);
      arm();
    }
    return id_;
  }
  void arm() {
    if (armed_) return;
    armed_ = true;
    MoneyTransaction::on_rollback(&DBAccess::mark_cache_stale);
  }

 private:
  DBAccess& dba_;
  int period_id_;
  int id_ = 0;
  bool armed_;
};

struct ClassCarry {
  int64_t old_prepay = 0;
  int64_t custom_prepay = 0;
};

// The unused prepaid traffic of one class: what becomes the next period's old_prepay, and
// what is left of the custom prepaid traffic after an overrun ate into it.
ClassCarry carry_of(int tclass_id, int64_t granted, int64_t qnt, int64_t custom, int64_t old,
                    const iptraffic_service_info& service) {
  const int64_t carry = custom - qnt + granted + old;
  auto max_it = service.prepaid_units_max.find(tclass_id);
  const int64_t max = max_it == service.prepaid_units_max.end() ? 0 : max_it->second;
  log_message_src(7, kSource,
                  "Calculating prepaid units for t_class <%d> is <%" PRId64 "> bytes. Maximum prepaid <%" PRId64
                  "> bytes.",
                  tclass_id, carry, max);
  ClassCarry next;
  if (!service.null_service_prepaid && carry > 0) {
    next.old_prepay = carry;
    if (max != 0 && max < carry) {
      next.old_prepay = max;
      log_message_src(7, kSource,
                      "Calculated prepaid units for t_class <%d> is <%" PRId64
                      "> bytes. Setting to maximum prepaid <%" PRId64 "> bytes.",
                      tclass_id, carry, max);
    }
  }
  if (carry < 0 && custom + carry > 0) next.custom_prepay = custom + carry;
  return next;
}

// The counters of one IP-traffic link move to the next period: each class's unused prepaid
// traffic carried over, the counts from zero.
void carry_prepaid(DBAccess& d, int link_id, const discount_period_info& period, periodic_slink_info& periodic,
                   const service_info& service) {
  iptraffic_slink_info& link = d.get_iptraffic_slink_iter(link_id);
  const iptraffic_service_info& ip_service = d.get_iptraffic_service_iter(service.id);
  int real_len = 0;
  d.get_len_unprepay(period.end_date, periodic, period, &real_len, nullptr);
  // A period without length grants nothing.
  double share = 0;
  DBAccess::period_fractions(period, real_len, 0, &share, nullptr);

  // Copied: the loop below adds entries to these maps.
  std::vector<int> classes;
  for (const auto& [tclass_id, qnt] : link.qnt) classes.push_back(tclass_id);
  for (int tclass_id : classes) {
    auto units = ip_service.prepaid_units.find(tclass_id);
    const double prepaid = units == ip_service.prepaid_units.end() ? 0.0 : static_cast<double>(units->second);
    const auto granted = static_cast<int64_t>(prepaid * share);
    const ClassCarry next = carry_of(tclass_id, granted, link.qnt[tclass_id], link.custom_prepay[tclass_id],
                                     link.old_prepay[tclass_id], ip_service);
    link.old_prepay[tclass_id] = next.old_prepay;
    link.custom_prepay[tclass_id] = next.custom_prepay;
    link.discounted[tclass_id] = 0.0;
    link.downed_as_prepaid[tclass_id] = 0;
    link.qnt[tclass_id] = 0;

    SQLResult rows;
    d.select(format_string("SELECT qnt FROM downloaded WHERE is_deleted=0 AND downloaded_id='%i' AND tclass_id='%i'",
                           link.downloaded_id, tclass_id),
             &rows);
    if (rows.rows.empty())
      write(d, format_string("INSERT INTO downloaded(downloaded_id,tclass_id,qnt,old_prepay,discounted,"
                             "downed_as_prepaid) VALUES('%i','%i','0','0','0','0')",
                             link.downloaded_id, tclass_id));
    write(d, format_string("UPDATE downloaded SET qnt='0', downed_as_prepaid='0', discounted='0', "
                           "custom_prepay='%" PRId64 "', old_prepay='%" PRId64 "', custom_prepay='%" PRId64
                           "' WHERE tclass_id='%i' AND downloaded_id='%i'",
                           next.custom_prepay, next.old_prepay, next.custom_prepay, tclass_id, link.downloaded_id));
  }
  link.group_leaders.clear();
  for (size_t i = 0; i < link.is_quota_executed.size(); ++i)
    log_message_src(7, kSource, "Clearing is_quota_executed for slink <%d>", link_id);
  link.is_quota_executed.clear();
}

// With check_abon_on_payment: whether the account's money covers its periodic fees decides
// its unpaid-fees flag and its funds block.
void check_fees_covered(DBAccess& d, int account_id) {
  account_info& account = d.get_account_iter(account_id);
  if (account.balance + account.credit >= d.get_account_periodic_cost(account_id)) {
    account.flags &= ~kAccountFlagFeesUnpaid;
    d.unblock_entity(kBlockAccount, account_id, kBlockTypeFunds);
  } else {
    account.flags |= kAccountFlagFeesUnpaid;
    d.block_account4balance(account_id, kFundsBlockExpiry);
  }
  write(d, format_string("UPDATE accounts SET flags='%i' WHERE id='%i'", account.flags, account_id));
}

// The link that takes the old one's place under the new tariff; 0 when none was made.
int replacement_link(DBAccess& d, int old_id, int service_id, const service_info& old_service,
                     const periodic_slink_info& old_periodic, const slink_info& old_link) {
  DBACache& c = *d.cache();
  const user_info owner = d.get_user_iter(old_link.user_id);
  int new_id = 0;
  switch (old_service.service_type) {
    case kServicePeriodic: {
      periodic_slink_info copy = old_periodic;
      d.add_periodic_slink(service_id, &new_id, owner, old_link.tariff_link_id, true, &copy);
      break;
    }
    case kServiceIPTraffic: {
      // The counters, the address group and the downloaded rows go to the new link; the old
      // one's deletion must leave them alone.
      iptraffic_slink_info& old_ip = d.get_iptraffic_slink_iter(old_id);
      iptraffic_slink_info copy = old_ip;
      old_ip.ip_group_id = 0;
      old_ip.downloaded_id = 0;
      d.add_iptraffic_slink(service_id, &new_id, copy, owner, old_link.tariff_link_id, true);
      if (new_id != 0 && c.null_prepaid_traffic_if_tarif_change) {
        for (auto& [tclass_id, value] : d.get_iptraffic_slink_iter(new_id).old_prepay) value = 0;
        write(d, format_string("UPDATE downloaded SET old_prepay=0 WHERE downloaded_id='%i'", copy.downloaded_id));
      }
      break;
    }
    case kServiceHotspot: {
      hotspot_slink_info copy = d.get_hotspot_link_iter(old_id);
      d.add_hotspot_slink(service_id, &new_id, copy, owner, old_link.tariff_link_id, true);
      break;
    }
    case kServiceDialup: {
      // The old link keeps its login until it goes at the end of the close.
      dialup_slink_info copy = d.get_dialup_slink_iter(old_id);
      d.add_dialup_slink(service_id, &new_id, copy, owner, old_link.tariff_link_id, true, false);
      break;
    }
    case kServiceTelephony: {
      tel_slink_info copy = d.get_tel_slink_iter(old_id);
      d.add_tel_slink(service_id, &new_id, copy, owner, old_link.tariff_link_id, true);
      break;
    }
    default:
      throw OBX::DBAGlukError("busperiodic, next_tp, unknown type of link");
  }
  if (new_id != 0) d.move_link_blocks(old_id, new_id);
  return new_id;
}

void close_link(DBAccess& d, int link_id, int period_id, NextPeriod& next_period, std::vector<int>* links2del,
                std::set<int>* internet_off) {
  DBACache& c = *d.cache();
  periodic_slink_info& periodic = d.get_periodic_slink_iter(link_id);
  const slink_info link = d.get_slink_iter(link_id);
  const service_info service = d.get_service_iter(link.service_id);

  if (!periodic.is_planned) {
    if (service.service_type == kServiceIPTraffic)
      carry_prepaid(d, link_id, d.get_discount_period_iter(period_id), periodic, service);
    periodic.discounted_in_curr_period = 0;
    periodic.unabon_period = 0;
    periodic.unprepay_period = 0;
    write(d, format_string("UPDATE periodic_service_links SET discounted_in_curr_period=0,unabon_period=0,"
                           "unprepay_period=0 WHERE id='%i'",
                           link_id));
    if (c.check_abon_on_payment) check_fees_covered(d, link.account_id);
  }

  if (periodic.need_del) {
    log_message_src(7, kSource, "Adding slink:%d to links2del", link_id);
    links2del->push_back(link_id);
    return;
  }

  periodic.discount_period_id = next_period();
  write(d, format_string("UPDATE periodic_service_links SET discount_period_id='%i' WHERE id='%i'",
                         periodic.discount_period_id, link_id));

  if (link.tariff_link_id == 0) return;
  const tariff_pair pair = d.get_tariff_pair_iter(link.account_id, link.tariff_link_id);
  if (pair.tariff_id == pair.next_tariff_id) return;

  links2del->push_back(link_id);
  if (d.get_account_iter(link.account_id).int_status == 1) {
    log_message_src(7, kSource, "Sending disable internet to fw for account <%d> ... ", link.account_id);
    // No wait for the firewall here: its switches go out after the COMMIT, off before on, and
    // the bus reads the user's rules under the cache mask this close holds.
    d.__change_account_int_status(link.account_id, 0);
    internet_off->insert(link.account_id);
  }

  int new_id = 0;
  if (pair.next_tariff_id != 0) {
    const tariff_info& next_tariff = d.get_tariff_iter(pair.next_tariff_id);
    auto same = next_tariff.services.find(service.parent_service_id);
    if (same != next_tariff.services.end())
      new_id = replacement_link(d, link_id, same->second.service_id, service, periodic, link);
  }
  // Without a new link this names the old one twice and changes nothing.
  d.__change_slink_for_tech_param(link_id, new_id != 0 ? new_id : link_id);
}

void close_tariff_pair(DBAccess& d, int account_id, int tariff_link_id, int now, NextPeriod& next_period) {
  DBACache& c = *d.cache();
  account_info& account = d.get_account_iter(account_id);
  tariff_pair& pair = d.get_tariff_pair_iter(account_id, tariff_link_id);
  const int old_tariff = pair.tariff_id;
  const int next_tariff = pair.next_tariff_id;
  const bool changed = old_tariff != next_tariff;

  if (changed) {
    SQLResult rows;
    d.select(format_string("SELECT link_date FROM account_tariff_link WHERE id='%i'", tariff_link_id), &rows);
    const int link_date = rows.rows.empty() || rows.rows[0].empty() ? 0 : atoi(rows.rows[0][0].c_str());
    if (next_tariff != 0)
      write(d, format_string("UPDATE account_tariff_link SET link_date='%i' WHERE id='%i'", now, tariff_link_id));
    auto old = c.tariffs.find(old_tariff);
    const std::string name = old == c.tariffs.end() ? std::string() : old->second.name;
    write(d, format_string("INSERT INTO tariffs_history(account_id,tariff_id,link_date,unlink_date,tariff_name) "
                           "VALUES('%i','%i','%i','%i','%s')",
                           account_id, old_tariff, link_date, now, escape_sql_string(name).c_str()));
  }

  if (next_tariff != 0) {
    tariff_info& tariff = d.get_tariff_iter(next_tariff);
    pair.discount_period_id = next_period();
    pair.tariff_id = next_tariff;
    write(d, format_string("UPDATE account_tariff_link SET discount_period_id='%i', next_tariff_id='%i', "
                           "tariff_id='%i' WHERE id='%i'",
                           pair.discount_period_id, next_tariff, next_tariff, tariff_link_id));
    if (!changed) return;
    // The counts the fill would make of the pair now.
    auto old = c.tariffs.find(old_tariff);
    if (old != c.tariffs.end()) old->second.current_links--;
    tariff.current_links++;

    auto users = c.account_users.find(account_id);
    if (users == c.account_users.end() || users->second.empty()) return;
    const user_info owner = d.get_user_iter(users->second.front());
    for (const auto& by_parent : tariff.services) {
      const int service_id = by_parent.second.service_id;
      auto service = c.services.find(service_id);
      if (service == c.services.end() || service->second.service_type != kServiceOnce ||
          !service->second.link_by_default)
        continue;
      once_slink_info rec;
      rec.discount_date = now + kOnceFeeDelay;
      d.add_once_slink(service_id, rec, owner, tariff_link_id);
    }
    return;
  }

  if (old_tariff != 0) d.get_tariff_iter(old_tariff).current_links--;
  account.tariff_pairs.erase(tariff_link_id);
  write(d, format_string("UPDATE account_tariff_link SET is_deleted=1 WHERE id='%i'", tariff_link_id));
}

}  // namespace

void DBAccess::close_discount_period4multi_link(int period_id, const std::vector<int>& user_ids,
                                                const std::vector<int>& account_ids,
                                                const std::vector<int>& slink_ids,
                                                const std::vector<std::pair<int, int>>& pairs) {
  const int now = DBAccess::now();
  for (int id : account_ids) log_message_src(7, kSource, "close_discount_period4multi_link account:%d", id);
  for (int id : slink_ids) log_message_src(7, kSource, "close_discount_period4multi_link slink:%d", id);

  LockGuard lock(kLockCache);
  // Joined to the caller's transaction, the steps' undos (aggregation sums, the charges of
  // the pending traffic) run when it rolls back, and what waits for a COMMIT waits for its.
  std::optional<MoneyTransaction> joined;
  if (DBCtx* ctx = transaction_context(); ctx && ctx->transaction.begun) joined.emplace(this);

  // The traffic of the ending period is charged before it is invoiced, on this connection:
  // the classifier's own would wait for a free one (this close holds one) and for the rows
  // the caller's transaction holds.
  DataSeams::bus().charge_pending_traffic(*this, 0);

  generate_invoices(period_id, account_ids, slink_ids);

  NextPeriod next_period(*this, period_id, joined.has_value());
  for (int id : user_ids) {
    get_user_iter(id).discount_period_id = next_period();
    write(*this, format_string("UPDATE users SET discount_period_id='%i' WHERE id='%i'", next_period(), id));
  }
  for (int id : account_ids) {
    get_account_iter(id).discount_period_id = next_period();
    write(*this, format_string("UPDATE accounts SET discount_period_id='%i' WHERE id='%i'", next_period(), id));
  }

  std::vector<int> links2del;
  std::set<int> internet_off;
  // A link's counters move before it asks for the next period; a pair may go without one.
  if (!slink_ids.empty() || !pairs.empty()) next_period.arm();
  for (int link_id : slink_ids) {
    try {
      close_link(*this, link_id, period_id, next_period, &links2del, &internet_off);
    } catch (const OBX::DBAError& e) {
      e.report("close multi slinks");
    }
  }

  for (const auto& [account_id, tariff_link_id] : pairs) {
    try {
      close_tariff_pair(*this, account_id, tariff_link_id, now, next_period);
    } catch (const OBX::DBAError& e) {
      e.report("close multi tariffs");
    }
  }

  for (int link_id : links2del) {
    log_message_src(7, kSource, "Calling __delete_slink_internal for slink:%d", link_id);
    try {
      __delete_slink_internal(link_id);
    } catch (const OBX::DBAError& e) {
      e.report("close multi delete slink internal");
    }
  }

  for (int account_id : internet_off) {
    log_message_src(7, kSource, "Calling enable internet for for account:<%d>", account_id);
    __change_account_int_status(account_id, 1);
  }

  expire_discount_period(period_id);
  if (joined) joined->commit();
}
