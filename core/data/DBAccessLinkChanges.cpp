// Service-link changes: additions of every kind, deletion of a link with what hangs on it,
// and the change of a link's discount period.
#include <strings.h>

#include <algorithm>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/DBA_IPgroups.h"
#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

namespace {
constexpr const char* kSource = "DBAccess";
// Replaces a negative expire_date in add_periodic_slink, so the stored date is always a plain
// number; it still fits a signed 32-bit int.
constexpr int kNeverExpires = 2000000000;

// The q overloads turn a value into a quoted SQL literal, picked by its C++ type: 7 becomes '7'.
// Flags are passed as ? 1 : 0 so that they take this one.
std::string q(int v) { return format_string("'%i'", v); }
// Escaping comes before the outer quotes are added; the other way round the delimiters themselves
// would be escaped.
std::string q(const std::string& s) { return "'" + escape_sql_string(s) + "'"; }

// The stream's default notation: six significant digits, never the locale's separator.
std::string q(double v) {
  // A global locale with a decimal comma would turn 0.5 into 0,5 inside the statement; the classic
  // locale keeps the point.
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << v;
  return "'" + os.str() + "'";
}

// Marks rows as deleted instead of removing them. Table and key are pasted in unescaped, so they
// must be constants from the code. With a key such as slink_id one call can mark several rows.
void soft_delete(DBAccess& d, const char* table, const char* key, int id) {
  SQLResult r;
  d.exec(format_string("UPDATE %s SET is_deleted='1' WHERE %s='%i'", table, key, id), &r);
}

// Everything sql_insert_link refuses, checked without writing.
void check_link(DBAccess& d, const slink_info& rec, bool next_tariff) {
  const service_info& service = d.get_service_iter(rec.service_id);
  // A service that is its own parent is a parent service, and no link may point at it.
  if (service.parent_service_id == service.id)
    throw OBX::DBAGlukError(format_string("you can't link parent service %i", service.id));
  d.get_account_iter(rec.account_id);
  if (rec.tariff_link_id != 0) {
    const tariff_pair& pair = d.get_tariff_pair_iter(rec.account_id, rec.tariff_link_id);
    // The service must belong to the tariff the link is made for. With a pair going from tariff 5
    // to tariff 8, a service of tariff 8 passes only when next_tariff is set, and one of tariff 5
    // only when it is not.
    if (!next_tariff && service.tariff_id != pair.tariff_id) throw OBX::DBAGlukError("sql_insert_link, gluk2");
    if (next_tariff && service.tariff_id != pair.next_tariff_id) throw OBX::DBAGlukError("sql_insert_link, gluk3");
  }
  // The id comes from the INSERT, so a record that already has one has been inserted before.
  if (rec.id != 0) throw OBX::DBAGlukError("DBAccess::sql_insert_link");
  d.get_user_iter(rec.user_id);
}

// The discount period the periodic row gets; `shown_id` is the link id the error names (0
// while the link is not inserted yet).
int resolve_period(DBAccess& d, const slink_info& link, int current, bool next_tariff, int shown_id) {
  // A link under a tariff takes the pair's period, or the account's when the pair has none. For
  // the next tariff the current period is kept instead. Example: pair 0, account 12, current 7
  // gives 12 for the current tariff and 7 for the next one.
  account_info& account = d.get_account_iter(link.account_id);
  int period = current;
  if (link.tariff_link_id != 0) {
    const tariff_pair& pair = d.get_tariff_pair_iter(link.account_id, link.tariff_link_id);
    const int pair_period = pair.discount_period_id != 0 ? pair.discount_period_id : account.discount_period_id;
    // Checked for the next tariff too, although the pair's period is not used there: a pair
    // without any period is refused in both cases.
    if (pair_period == 0)
      throw OBX::DBAGlukError(format_string("no disc period for tp %i & account %i", pair.tariff_id, account.id));
    if (!next_tariff) period = pair_period;
  }
  // Reached by a link without a tariff, or by one for the next tariff, when the caller brought no
  // period. The account's period goes before the user's, and values below 1 count as unset.
  if (period == 0) {
    const user_info& user = d.get_user_iter(link.user_id);
    if (account.discount_period_id >= 1)
      period = account.discount_period_id;
    else if (user.discount_period_id >= 1)
      period = user.discount_period_id;
    else
      throw OBX::DBAGlukError(format_string("link %i without disc per", shown_id));
  }
  return period;
}

// A kind addition takes only services of its own type(s).
void check_service_type(DBAccess& d, int service_id, int low, int high, const char* who) {
  // Both ends of the range are included, so a single type is given as low equal to high.
  const int type = d.get_service_iter(service_id).service_type;
  if (type < low || type > high)
    throw OBX::DBAGlukError(format_string("%s: service %i has type %i", who, service_id, type));
}

// Switches the account's internet off while it lives when it is on now, and back on at every
// exit. finish() turns it on where a failure may still be reported; the destructor only
// covers the exits through an exception.
class InternetOff {
 public:
  // Construction changes nothing; only switch_off() does. A guard can therefore be declared before
  // it is known whether the internet has to go off at all.
  InternetOff(DBAccess& d, int account_id) : d_(d), account_id_(account_id) {}
  ~InternetOff() {
    if (!off_) return;
    try {
      d_.__change_account_int_status(account_id_, 1);
    } catch (const OBX::DBAError&) {
      // Already logged; the exception in flight is the one the caller needs.
    }
  }
  InternetOff(const InternetOff&) = delete;
  InternetOff& operator=(const InternetOff&) = delete;

  // Returns false when the internet was not on. finish() and the destructor then do nothing, so an
  // account that was off before stays off.
  bool switch_off() {
    if (d_.get_account_iter(account_id_).int_status != 1) return false;
    d_.__change_account_int_status(account_id_, 0);
    // Set only after the change went through: if it throws, there is nothing to turn back on.
    off_ = true;
    return true;
  }
  void finish() {
    if (!off_) return;
    // Cleared before the call, so that a failure here reaches the caller and the destructor does
    // not try a second time.
    off_ = false;
    d_.__change_account_int_status(account_id_, 1);
  }

 private:
  DBAccess& d_;
  int account_id_;
  bool off_ = false;
};

// The caller's dial-up login comes back as it was, whatever happens.
class LoginRestore {
 public:
  // Holds a reference to the caller's string and a copy of its value, so the string must outlive
  // this object.
  explicit LoginRestore(std::string& login) : login_(login), saved_(login) {}
  ~LoginRestore() { login_ = saved_; }
  LoginRestore(const LoginRestore&) = delete;
  LoginRestore& operator=(const LoginRestore&) = delete;

 private:
  std::string& login_;
  std::string saved_;
};

// An id that is not in the list is ignored, and of several equal ones only the first goes.
void erase_first(std::vector<int>& ids, int id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it != ids.end()) ids.erase(it);
}
}  // namespace

// The account's flags get kAccountUsageFlags; a failed write is left to the verificator.
void DBAccess::set_link_account_flags(int account_id, const char* failure_text) {
  account_info& account = get_account_iter(account_id);
  // The bits go into the cached account first and stay there even when the UPDATE fails. Setting
  // them again changes nothing.
  account.flags |= kAccountUsageFlags;
  try {
    SQLResult r;
    exec(format_string("UPDATE accounts SET flags='%d' WHERE id='%d'", account.flags, account_id), &r);
  } catch (const OBX::DBAError&) {
    log_message_src(3, kSource, "%s", failure_text);
  }
}

// Writes the service_links row and hooks the new id into the service, the user and the account. It
// does not fill cache_->slinks; the caller does that with the record, which now has its id.
int DBAccess::sql_insert_link(slink_info& rec, bool next_tariff) {
  check_link(*this, rec, next_tariff);
  SQLResult r;
  exec("INSERT INTO service_links(user_id,account_id,service_id,tariff_link_id) VALUES(" + q(rec.user_id) + "," +
           q(rec.account_id) + "," + q(rec.service_id) + "," + q(rec.tariff_link_id) + ")",
       &r);
  rec.id = static_cast<int>(r.insert_id);
  // The counter and both id lists change only after the INSERT has returned, so a failed one
  // leaves them as they were.
  get_service_iter(rec.service_id).links_count++;
  get_user_iter(rec.user_id).link_ids.push_back(rec.id);
  get_account_iter(rec.account_id).link_ids.push_back(rec.id);
  return rec.id;
}

// The link must already be in cache_->slinks, because its account, user and tariff pair are looked
// up through rec.id. The period that was chosen is written back into rec, so a caller that caches
// rec afterwards holds the same period as the row.
void DBAccess::sql_insert_periodic_slink(periodic_slink_info& rec, bool next_tariff) {
  const slink_info& link = get_slink_iter(rec.id);
  rec.discount_period_id = resolve_period(*this, link, rec.discount_period_id, next_tariff, rec.id);
  SQLResult r;
  exec("INSERT INTO periodic_service_links(id,discount_period_id,discounted_in_curr_period,start_date,is_planned,"
       "expire_date,need_del,unprepay_period,unabon_period) VALUES(" +
           q(rec.id) + "," + q(rec.discount_period_id) + "," + q(rec.discounted_in_curr_period) + "," +
           q(rec.start_date) + "," + q(rec.is_planned ? 1 : 0) + "," + q(rec.expire_date) + "," +
           q(rec.need_del ? 1 : 0) + "," + q(rec.unprepay_period) + "," + q(rec.unabon_period) + ")",
       &r);
}

// The common base of every link kind except the once links: it makes the service_links row, then
// the periodic row with the same id. Without a periodic record the link starts now and never
// expires; a given one is filled in place, so the caller sees the final values.
void DBAccess::add_periodic_slink(int service_id, int* link_id, const user_info& owner, int tariff_link_id,
                                  bool next_tariff, periodic_slink_info* periodic) {
  // The range has to span the IP traffic, hotspot and dial-up types as well, since their additions
  // come through here after their own narrower check.
  check_service_type(*this, service_id, kServicePeriodic, kServiceTelephony, "add_periodic_slink");
  periodic_slink_info fresh;
  if (!periodic) {
    fresh.start_date = now();
    fresh.expire_date = -1;
    periodic = &fresh;
  }
  periodic_slink_info& p = *periodic;
  if (p.expire_date < 0) p.expire_date = kNeverExpires;

  slink_info link;
  link.service_id = service_id;
  link.account_id = owner.basic_account;
  link.user_id = owner.id;
  link.tariff_link_id = tariff_link_id;
  // Every refusal comes before the first row.
  check_link(*this, link, next_tariff);
  // For the current tariff the pair's period replaces the one the caller gave. It may be 0 here;
  // resolve_period then falls back to the account's.
  int period = p.discount_period_id;
  if (!next_tariff && tariff_link_id != 0)
    period = get_tariff_pair_iter(link.account_id, tariff_link_id).discount_period_id;
  // Called only for its exceptions, and the result is dropped: sql_insert_periodic_slink resolves
  // the period again once the link has an id. A link without any period is thus refused before its
  // first row exists.
  resolve_period(*this, link, period, next_tariff, 0);

  sql_insert_link(link, next_tariff);
  // Must come before sql_insert_periodic_slink, which finds the link in the cache by its id.
  cache_->slinks[link.id] = link;
  *link_id = link.id;

  // The link starts its life with nothing discounted, no blocks and no deletion mark, whatever the
  // given record held.
  p.discount_period_id = period;
  p.id = link.id;
  p.discounted_in_curr_period = 0;
  p.need_del = false;
  // A start in the future makes the link planned: at time 1000 a start of 1500 is planned, a start
  // of 1000 is not.
  p.is_planned = now() < p.start_date;
  p.start_block_unabon = 0;
  p.start_block_unprepay = 0;
  p.is_blocked = 0;
  sql_insert_periodic_slink(p, next_tariff);
  // Copied after the insert, so that the cached record has the resolved period.
  cache_->periodic_slinks[p.id] = p;
  trigger_rehash_periodic();
}

// A once link gets no periodic row and so no discount period of its own. That is why delete_slink
// removes it at once instead of waiting for a period close.
int DBAccess::add_once_slink(int service_id, once_slink_info& rec, const user_info& owner, int tariff_link_id) {
  check_service_type(*this, service_id, kServiceOnce, kServiceOnce, "add_once_slink");
  slink_info link;
  link.service_id = service_id;
  link.account_id = owner.basic_account;
  link.user_id = owner.id;
  sql_insert_link(link, false);
  link.tariff_link_id = tariff_link_id;
  cache_->slinks[link.id] = link;

  rec.id = link.id;
  cache_->once_slinks[rec.id] = rec;
  SQLResult r;
  exec("INSERT INTO once_service_links(id,discount_date) VALUES(" + q(rec.id) + "," + q(rec.discount_date) + ")", &r);
  trigger_rehash_periodic();
  return rec.id;
}

void DBAccess::add_iptraffic_slink(int service_id, int* link_id, iptraffic_slink_info& rec, const user_info& owner,
                                   int tariff_link_id, bool next_tariff) {
  check_service_type(*this, service_id, kServiceIPTraffic, kServiceIPTraffic, "add_iptraffic_slink");
  DBA_IPgroups* index = DBA_IPgroups::instance();
  // A missing index and an unknown group end the same way: a log line and a plain return. Nothing
  // is written and *link_id keeps its old value, which is the caller's only sign.
  bool has_group = index != nullptr;
  if (has_group) {
    try {
      index->__get_ip_group(rec.ip_group_id);
    } catch (const OBX::DBAExistingError&) {
      has_group = false;
    }
  }
  if (!has_group) {
    log_message_src(3, kSource, "Attempt to add ip-traffic service without ip-group. Aborted...");
    return;
  }

  const int account_id = owner.basic_account;
  InternetOff internet(*this, account_id);
  // The internet stays off while the rows, the group and the ranges change, and comes back in
  // finish() once the ranges are rebuilt.
  internet.switch_off();
  set_link_account_flags(account_id, "Conflicts detected. Lounch dba verifier.");

  add_periodic_slink(service_id, link_id, owner, tariff_link_id, next_tariff);
  rec.id = *link_id;
  // A new link starts with empty counters and its own downloaded_id. For the next tariff the
  // caller's record keeps both, so the traffic counted so far carries over.
  if (!next_tariff) {
    rec.qnt.clear();
    rec.old_prepay.clear();
    rec.custom_prepay.clear();
    rec.downed_as_prepaid.clear();
    rec.discounted.clear();
    rec.traffic_quota.clear();
    rec.downloaded_id = new_downloaded_id();
  }
  rec.group_leaders.clear();
  sql_insert_iptraffic_slink(rec);
  cache_->iptraffic_slinks[rec.id] = rec;
  trigger_rehash_periodic();

  // Group 0 means no group to join. The ranges are rebuilt after the join so that they include the
  // new link.
  if (rec.ip_group_id != 0) {
    index->link_ip_group(rec.id, rec.ip_group_id);
    index->rebuild_ranges_locked();
  }
  internet.finish();
}

// Takes the highest id plus one and inserts a row for it at once, which makes the next call go
// higher: 41 gives 42, then 43. An empty table gives 1, as an empty text reads as 0.
int DBAccess::new_downloaded_id() {
  SQLResult r;
  select("SELECT max(downloaded_id) FROM downloaded", &r);
  const int id = r.rows.empty() || r.rows[0].empty() ? 1 : atoi(r.rows[0][0].c_str()) + 1;
  SQLResult w;
  exec("INSERT INTO downloaded(downloaded_id,tclass_id) VALUES(" + q(id) + ",'0')", &w);
  return id;
}

void DBAccess::sql_insert_iptraffic_slink(const iptraffic_slink_info& rec) {
  SQLResult r;
  exec("INSERT INTO iptraffic_service_links(id,ip_group_id,downloaded_id,flags) VALUES(" + q(rec.id) + "," +
           q(rec.ip_group_id) + "," + q(rec.downloaded_id) + "," + q(rec.flags) + ")",
       &r);
}

void DBAccess::add_hotspot_slink(int service_id, int* link_id, hotspot_slink_info& rec, const user_info& owner,
                                 int tariff_link_id, bool next_tariff) {
  check_service_type(*this, service_id, kServiceHotspot, kServiceHotspot, "add_hotspot_slink");
  set_link_account_flags(owner.basic_account, "Conflicts detected. Lounch dba verifier.");
  add_periodic_slink(service_id, link_id, owner, tariff_link_id, next_tariff);
  rec.id = *link_id;
  rec.time_in_curr_disc_period = 0;
  rec.old_time = 0;
  sql_insert_hotspot_slink(rec);
  // The reference is to the cached record, not to the caller's rec, so the listeners are given the
  // address of the entry that stays.
  hotspot_slink_info& cached = cache_->hotspot_slinks[rec.id] = rec;
  OBX::ModMap::instance()->send_rehash(kRehashHotspotLink, kRehashAdded, &cached);
  trigger_rehash_periodic();
}

void DBAccess::sql_insert_hotspot_slink(const hotspot_slink_info& rec) {
  const std::string head =
      "INSERT INTO hotspot_service_links(id,time_in_curr_disc_period,old_time,login,password) VALUES(" + q(rec.id) +
      "," + q(rec.time_in_curr_disc_period) + "," + q(rec.old_time) + ",";
  // The same statement with login and password starred out, handed to exec beside the real one.
  const std::string masked = head + "'***','***')";
  SQLResult r;
  exec(head + q(rec.login) + "," + q(rec.password) + ")", &r, masked.c_str());
}

void DBAccess::add_dialup_slink(int service_id, int* link_id, dialup_slink_info& rec, const user_info& owner,
                                int tariff_link_id, bool next_tariff, bool check_duplicate) {
  check_service_type(*this, service_id, kServiceDialup, kServiceDialup, "add_dialup_slink");
  // The login is rewritten below with the service's prefix. The row and the cache get the prefixed
  // form, while the caller gets its own text back on return or exception.
  LoginRestore restore(rec.login);
  const std::string& prefix = get_dialup_service_iter(service_id).login_prefix;
  if (!prefix.empty()) {
    // Leading zeros are dropped before the prefix goes on. With prefix "ab", "007" becomes "ab7",
    // "000" becomes "ab0" and an empty login becomes just "ab".
    const size_t first = rec.login.find_first_not_of('0');
    std::string rest;
    if (first != std::string::npos)
      rest = rec.login.substr(first);
    else if (!rec.login.empty())
      rest = "0";
    rec.login = prefix + rest;
  }
  // Compares the prefixed login, the form the cached links hold, and does so before anything is
  // written.
  if (check_duplicate && dialup_login_exists(rec.login))
    throw OBX::DBAExistingError("Dialup duplicate login: " + rec.login);

  set_link_account_flags(owner.basic_account, "Conflicts detected. Launch dba verifier.");
  add_periodic_slink(service_id, link_id, owner, tariff_link_id, next_tariff);
  rec.id = *link_id;
  rec.time_in_curr_disc_period = 0;
  rec.old_time = 0;
  sql_insert_dialup_slink(rec);
  dialup_slink_info& cached = cache_->dialup_slinks[rec.id] = rec;
  trigger_rehash_periodic();
  OBX::ModMap::instance()->send_rehash(kRehashDialupLink, kRehashAdded, &cached);
}

// Scans the cached dial-up links without regard to case, so "Bob" and "bob" are the same login.
bool DBAccess::dialup_login_exists(const std::string& login) {
  for (const auto& [id, link] : cache_->dialup_slinks)
    if (strcasecmp(link.login.c_str(), login.c_str()) == 0) return true;
  return false;
}

void DBAccess::sql_insert_dialup_slink(const dialup_slink_info& rec) {
  const std::string head =
      "INSERT INTO dialup_service_links(id,time_in_curr_disc_period,old_time,login,password,allowed_cid,"
      "allowed_csid,callback_enabled) VALUES(" +
      q(rec.id) + "," + q(rec.time_in_curr_disc_period) + "," + q(rec.old_time) + ",";
  const std::string tail = "," + q(rec.callback_enabled) + ")";
  // The caller ids are starred out here along with login and password.
  const std::string masked = head + "'***','***','***','***'" + tail;
  SQLResult r;
  exec(head + q(rec.login) + "," + q(rec.password) + "," + q(rec.allowed_cid) + "," + q(rec.allowed_csid) + tail, &r,
       masked.c_str());
}

void DBAccess::__delete_slink_internal(int link_id) {
  log_message_src(7, kSource, "__delete_slink_internal called with slinkid:%d", link_id);
  // Traffic the link used but was not charged for yet is charged before the link goes; a
  // failure stops the deletion with nothing changed.
  if (cache_->iptraffic_slinks.count(link_id)) DataSeams::bus().charge_pending_traffic(*this, link_id);
  // The blocks are lifted and closed while the link is still in the cache and in its owners'
  // lists.
  for (int type = 0; type <= 2; ++type) unblock_entity(kBlockLink, link_id, type);
  close_link_blocks(link_id);
  delete_tech_params4slink(link_id);

  // A copy, because the cached link is erased further down. The user, account and service are
  // references, since their lists and counter are changed in place.
  const slink_info link = get_slink_iter(link_id);
  user_info& user = get_user_iter(link.user_id);
  account_info& account = get_account_iter(link.account_id);
  service_info& service = get_service_iter(link.service_id);
  const int service_id = service.id;
  const int service_type = service.service_type;
  service.links_count--;
  erase_first(user.link_ids, link_id);
  erase_first(account.link_ids, link_id);

  AggregationSeam& resets = DataSeams::aggregation();
  // Declared for every kind, but only the IP traffic case switches off; for the others finish()
  // does nothing.
  InternetOff internet(*this, link.account_id);
  switch (service_type) {
    case kServiceOnce:
      resets.reset_once(*this, link.account_id);
      cache_->once_slinks.erase(link_id);
      soft_delete(*this, "once_service_links", "id", link_id);
      break;
    // A plain periodic link has no table of its own; the common steps after the switch remove all
    // of it.
    case kServicePeriodic:
      break;
    case kServiceIPTraffic: {
      resets.reset_iptraffic(*this, link_id);
      const iptraffic_slink_info& ip = get_iptraffic_slink_iter(link_id);
      // Both ids are copied out, as ip refers to the cache entry that is erased in this case.
      const int downloaded_id = ip.downloaded_id;
      const int group_id = ip.ip_group_id;
      // No wait for the traffic rules: the bus reads the user's rules under the cache mask
      // that is held here, so they go after this deletion whatever a sleep would do.
      internet.switch_off();
      if (downloaded_id != 0) soft_delete(*this, "downloaded", "downloaded_id", downloaded_id);
      DBA_IPgroups* index = DBA_IPgroups::instance();
      if (group_id != 0 && index) index->del_from_ip_group(group_id);
      cache_->iptraffic_slinks.erase(link_id);
      soft_delete(*this, "iptraffic_service_links", "id", link_id);
      // Only after the link has left its group and the cache, so that the new ranges no longer
      // count it.
      if (index) index->rebuild_ranges_locked();
      break;
    }
    case kServiceHotspot:
      resets.reset_hotspot(*this, link_id);
      cache_->hotspot_slinks.erase(link_id);
      soft_delete(*this, "hotspot_service_links", "id", link_id);
      break;
    case kServiceDialup:
      resets.reset_hotspot(*this, link_id);
      // Listeners read the record, so it goes from the cache only afterwards.
      OBX::ModMap::instance()->send_rehash(kRehashDialupLink, kRehashDeleted, &get_dialup_slink_iter(link_id));
      cache_->dialup_slinks.erase(link_id);
      soft_delete(*this, "dialup_service_links", "id", link_id);
      break;
    case kServiceTelephony:
      resets.reset_telephony(*this, link_id);
      OBX::ModMap::instance()->send_rehash(kRehashTelLink, kRehashDeleted, &get_tel_slink_iter(link_id));
      drop_tel_slink(link_id);
      soft_delete(*this, "tel_service_links", "id", link_id);
      // These tables refer to the link through slink_id, and one link may have many rows in them.
      soft_delete(*this, "tel_numbers", "slink_id", link_id);
      soft_delete(*this, "tel_service_links_downloaded", "slink_id", link_id);
      soft_delete(*this, "tel_service_links_prepaid", "slink_id", link_id);
      break;
    default:
      throw OBX::DBAGlukError(format_string("try to del unknown service type %i", service_type));
  }

  resets.reset_periodic(*this, link_id);
  cache_->slinks.erase(link_id);
  soft_delete(*this, "service_links", "id", link_id);
  // A once link has no periodic record, so erase returns 0 and no UPDATE is sent.
  if (cache_->periodic_slinks.erase(link_id) != 0) soft_delete(*this, "periodic_service_links", "id", link_id);
  internet.finish();

  // The service of a once link is left alone. For the other kinds its deletion is tried last, when
  // links_count no longer includes this link.
  if (service_type == kServiceOnce) return;
  try {
    __delete_service(service_id, false);
  } catch (const OBX::DBAGlukError&) {
    // Refused (and logged): the link stays deleted.
  } catch (const OBX::DBAExistingError&) {
  }
}

// A once link goes immediately. Any other link has its period cut to end three seconds from now
// and is marked for deletion. The end must lie ahead because clone_discount_period refuses one
// that is not later than now.
void DBAccess::delete_slink(int link_id) {
  const slink_info& link = get_slink_iter(link_id);
  if (get_service_iter(link.service_id).service_type == kServiceOnce) {
    __delete_slink_internal(link_id);
    trigger_rehash_periodic();
    return;
  }
  // The period close charges the link and deletes it.
  __change_discount_period4slink(link_id, now() + 3);
  // Marked only after the period was changed: a refused end date throws first and leaves the link
  // unmarked.
  mark_link_need_del(link_id);
}

// For callers that do not hold kLockCache yet; delete_slink itself takes no lock.
void DBAccess::delete_slink_locked(int link_id) {
  LockGuard guard(kLockCache);
  delete_slink(link_id);
}

// The row is written before the cached record, so a failed UPDATE leaves the link on its old
// period in both.
void DBAccess::sql_set_slink_discount_period(int link_id, int period_id) {
  periodic_slink_info& link = get_periodic_slink_iter(link_id);
  SQLResult r;
  exec(format_string("UPDATE periodic_service_links SET discount_period_id='%i' WHERE id='%i'", period_id, link_id),
       &r);
  link.discount_period_id = period_id;
  trigger_rehash_periodic();
}

// Moves the link to a copy of its period with the new end instead of shortening the period itself,
// which other links, users or accounts may share. The copy is refused with -1 when the end is not
// later than both the period's start and now.
void DBAccess::__change_discount_period4slink(int link_id, int end) {
  const int period = clone_discount_period(get_discount_period4slink(link_id), end);
  if (period == -1) throw OBX::DBAGlukError("error end date in DBAccess::__change_discount_period4slink");
  sql_set_slink_discount_period(link_id, period);
}

void DBAccess::mark_link_need_del(int link_id) {
  periodic_slink_info& link = get_periodic_slink_iter(link_id);
  link.need_del = true;
  // The time of the mark goes into the cached record only; the UPDATE stores need_del alone.
  link.del_mark_time = now();
  SQLResult r;
  exec("UPDATE periodic_service_links SET need_del='1' WHERE id='" + format_string("%i", link_id) + "'", &r);
  trigger_rehash_periodic();
}

void DBAccess::mark_link_need_del_locked(int link_id) {
  LockGuard guard(kLockCache);
  mark_link_need_del(link_id);
}
