/*
 * Holds in memory the logins, links, accounts, services, pools and NAS records that requests are
 * answered from. login_store_ maps a login to a link id or a shared pool, and find_login resolves
 * it into a user of the caller's own; the link and group setters keep it in step with their
 * tables. data_lock_ guards logins, links, accounts and services; nas_lock_ guards NAS records,
 * their session caches, realms and named pools. Where both are needed, data_lock_ comes first.
 * Public methods call each other with a lock held, so both locks must be recursive.
 */
#include "radius_server/cache/RadiusCache.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "foundation/CpuRelax.h"
#include "foundation/Logger.h"
#include "radius_server/RadiusSettings.h"

namespace {

// The card form of a login: 1 to 10 digits whose value fits an int, as nine-digit text.
bool card_form(const std::string& login, std::string* out) {
  // Ten digits at most keep the sum below far inside a long long, so the int range can be tested
  // afterwards without overflow.
  if (login.empty() || login.size() > 10) return false;
  long long value = 0;
  for (char c : login) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // A ten-digit text may still be too large: 2147483647 passes, 3000000000 does not.
  if (value > 2147483647LL) return false;
  char text[24];
  // Pads or trims to nine digits: "12345" and "0000012345" both become "000012345". A value that
  // needs ten digits keeps them, as %09d sets only a minimum width.
  snprintf(text, sizeof text, "%09d", static_cast<int>(value));
  out->assign(text);
  return true;
}

// Two digits per byte, the high half first, so byte 10 gives "0a". Attribute values may be binary
// and could not be logged as text.
std::string hex(const std::vector<uint8_t>& value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (uint8_t b : value) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

// Takes data_lock_ before nas_lock_ and records in flags_ what it holds, so the destructor
// releases just that. Code that holds nas_lock_ must not go on to take data_lock_: it could
// deadlock with find_login, which takes them the other way round.
CacheLockGuard::CacheLockGuard(const RadiusCache& cache, int flags) : cache_(cache) {
  if (flags & kData) {
    // The auth threads hold it for a lookup or a price at a time, a few microseconds: a long
    // spin spares most futex sleeps and the wake-ups each unlock would owe them.
    obx5::lock_spinning(cache_.data_lock_, 2000);
    flags_ |= kData;
  }
  if (flags & kNas) lock_nas();
}

void CacheLockGuard::lock_nas() {
  // A second call on the same guard does nothing; locking again would leave one lock too many,
  // since the destructor unlocks once.
  if (flags_ & kNas) return;
  cache_.nas_lock_.lock();
  flags_ |= kNas;
}

CacheLockGuard::~CacheLockGuard() {
  if (flags_ & kNas) cache_.nas_lock_.unlock();
  if (flags_ & kData) cache_.data_lock_.unlock();
}

RadiusCache::RadiusCache() : NameHolder("RADIUS DBA") {}

RadiusCache::~RadiusCache() = default;

// The cache stores these pointers without owning them, so the objects must outlive its use of
// them. Settings may stay null: replace_ip_group then leaves the pools' timeouts at their
// defaults. The setters take no lock, so they belong before other threads use the cache.
void RadiusCache::set_settings(const RadiusSettings* settings) { settings_ = settings; }
void RadiusCache::set_core_client(CoreRequests* client) { core_client_ = client; }
void RadiusCache::set_cost_calculator(CostCalculator* calc) { cost_calculator_ = calc; }
void RadiusCache::set_h323_origin_reject(const std::string& text) { h323_origin_reject_ = text; }

// Returns a user holding copies of the link and password, so it can be used after the lock is gone
// and later updates do not show in it. The pool is the exception: it is shared with the cache.
// Null means an unknown login or one whose link is missing.
std::unique_ptr<RadiusUser> RadiusCache::find_login(const std::string& login) const {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  // Points at whichever text matched, the login as given or its card form. The telephony branch
  // needs it to pick the right password.
  const std::string* key = &login;
  auto it = login_store_.find(login);
  std::string card;
  if (it == login_store_.end()) {
    log_message(this, 3, "Can't find login <%s>", login.c_str());
    if (!card_form(login, &card)) return nullptr;
    it = login_store_.find(card);
    if (it == login_store_.end()) {
      log_message(this, 3, "Can't find card login <%s>", card.c_str());
      return nullptr;
    }
    key = &card;
  }
  const LoginEntry& entry = it->second;
  log_message(this, 7, "Info for login <%s> found. type <%d>", login.c_str(), entry.kind);

  auto user = std::make_unique<RadiusUser>();
  // The login as it was sent, even when the card form was the one found.
  user->login = login;
  switch (entry.kind) {
    case LoginEntry::kIpGroup:
      if (!entry.pool) return nullptr;
      user->kind = RadiusUser::kIpGroup;
      user->pool = entry.pool;
      user->password = entry.pool->password;
      return user;
    case LoginEntry::kDialup: {
      auto link = dialup_links_.find(entry.link_id);
      if (link == dialup_links_.end()) {
        log_message(this, 3, "Unable to find Dialup link: %d", entry.link_id);
        return nullptr;
      }
      user->dialup = link->second;
      user->password = link->second.password;
      auto service = dialup_services_.find(link->second.service_id);
      // A service that names a pool makes the user a named-pool one. If the pool is not in the
      // table, control falls through and the user is served as plain dialup.
      if (service != dialup_services_.end() && !service->second.pool_name.empty()) {
        // find_named_pool takes no lock itself, so nas_lock_ is added here while data_lock_ is
        // held, in the order the guard sets.
        CacheLockGuard nas(*this, CacheLockGuard::kNas);
        if (std::shared_ptr<IpPool> pool = find_named_pool(service->second.pool_name)) {
          user->kind = RadiusUser::kDialupNamedPool;
          user->pool = std::move(pool);
          return user;
        }
      }
      log_message(this, 7, "login_store iter->second.dialup.session_count:%i", link->second.session_count);
      user->kind = RadiusUser::kDialup;
      return user;
    }
    case LoginEntry::kTel: {
      auto link = tel_links_.find(entry.link_id);
      if (link == tel_links_.end()) {
        log_message(this, 3, "Unable to find Tel link: %d", entry.link_id);
        return nullptr;
      }
      const TelLink& tel = *link->second;
      user->kind = RadiusUser::kTel;
      user->tel = tel;
      // The first login's password is a fallback; the loop replaces it when one of the link's
      // logins equals the key. With the same login listed twice the last one counts.
      if (!tel.logins.empty()) user->password = tel.logins.front().password;
      // The key found, so a card-form login gets its own password too.
      for (const TelLogin& l : tel.logins) {
        if (l.login != *key) continue;
        log_message(this, 7, "Password found for tel login:%s", l.login.c_str());
        user->password = l.password;
      }
      return user;
    }
    default:
      return nullptr;
  }
}

// Copies the account out under the lock. On ENOENT *out is left as it was, so the return value
// must be checked first; the service getters below work the same way.
int RadiusCache::get_account(int account_id, AccountEntry* out) const {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return ENOENT;
  *out = it->second;
  return 0;
}

int RadiusCache::get_dialup_service(int service_id, DialUpService* out) const {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  const DialUpService* service = find_dialup_service(service_id);
  if (!service) return ENOENT;
  *out = *service;
  return 0;
}

int RadiusCache::get_tel_service(int service_id, TelService* out) const {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  const TelService* service = find_tel_service(service_id);
  if (!service) return ENOENT;
  *out = *service;
  return 0;
}

// Takes no lock and returns a pointer into the table: the caller must hold data_lock_ for as long
// as it uses the pointer.
const DialUpService* RadiusCache::find_dialup_service(int service_id) const {
  auto it = dialup_services_.find(service_id);
  return it == dialup_services_.end() ? nullptr : &it->second;
}

const TelService* RadiusCache::find_tel_service(int service_id) const {
  auto it = tel_services_.find(service_id);
  return it == tel_services_.end() ? nullptr : &it->second;
}

int RadiusCache::get_ip_traffic_service(int service_id, IpTrafficService* out) const {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  auto it = ip_traffic_services_.find(service_id);
  if (it == ip_traffic_services_.end()) return ENOENT;
  *out = it->second;
  return 0;
}

// The caller holds data_lock_. The pointer does not survive a hard update of the same link, which
// replaces the whole object, so fetch it again after releasing the lock.
TelLink* RadiusCache::find_tel_link(int link_id) {
  auto it = tel_links_.find(link_id);
  return it == tel_links_.end() ? nullptr : it->second.get();
}

DLink* RadiusCache::find_dialup_link(int link_id) {
  auto it = dialup_links_.find(link_id);
  return it == dialup_links_.end() ? nullptr : &it->second;
}

const TimeRange* RadiusCache::find_time_range(int tr_id) const {
  auto it = time_ranges_.find(tr_id);
  return it == time_ranges_.end() ? nullptr : &it->second;
}

int RadiusCache::get_nas(const std::string& nas_name, NasRecord* out) const {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  auto it = nas_table_.find(nas_name);
  if (it == nas_table_.end()) return ENOENT;
  const NasRecord& nas = it->second;
  out->nas_id = nas.nas_id;
  out->name = nas.name;
  out->reserved = nas.reserved;
  out->auth_secret = nas.auth_secret;
  out->acct_secret = nas.acct_secret;
  // Appends to what *out already holds instead of replacing it. With one attribute there and two
  // in the NAS record, the caller ends up with three.
  out->attributes.insert(out->attributes.end(), nas.attributes.begin(), nas.attributes.end());
  log_message(this, 7, "NAS found. Data size <%d>", static_cast<int>(nas.attributes.size()));
  for (const RadiusAttr& a : nas.attributes)
    log_message(this, 7, "Attr <%d> vendor <%d> len <%d> value <%s>", a.attribute, a.vendor,
                static_cast<int>(a.value.size()), hex(a.value).c_str());
  return 0;
}

std::string RadiusCache::nas_auth_secret(const std::string& nas_name) const {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  auto it = nas_table_.find(nas_name);
  // An unknown NAS is reported by throwing an int, not by an empty string, so a caller has to
  // catch int. nas_acct_secret does the same.
  if (it == nas_table_.end()) throw int{ENOENT};
  return it->second.auth_secret;
}

std::string RadiusCache::nas_acct_secret(const std::string& nas_name) const {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  auto it = nas_table_.find(nas_name);
  if (it == nas_table_.end()) throw int{ENOENT};
  return it->second.acct_secret;
}

// Two modes. Hard replaces the stored link, session count included; soft reads just the link id
// and adds one session. With 2 stored, soft gives 3, whatever count the argument carries.
int RadiusCache::dialup_link_update(const DLink& link, bool soft) {
  log_message(this, 7, "dialup_link_update called for slink:%i", link.link_id);
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  if (!soft) {
    set_dialup_link_locked(link);
    return 0;
  }
  DLink* stored = find_dialup_link(link.link_id);
  // The link can be erased between the login's lookup and this call. ENOENT tells the caller that
  // no session was counted.
  if (!stored) {
    log_message(this, 4, "soft update for erased slink:%i ignored", link.link_id);
    return ENOENT;
  }
  ++stored->session_count;
  log_message(this, 7, "soft dialup_link_update for slink:%i session_count:%i", link.link_id, stored->session_count);
  return 0;
}

// The same two modes as dialup_link_update, for a telephony link.
int RadiusCache::update_tel_link(const TelLink& link, bool soft) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  if (!soft) {
    set_tel_link_locked(link);
    return 0;
  }
  TelLink* stored = find_tel_link(link.link_id);
  if (!stored) {
    log_message(this, 4, "soft update for erased slink:%i ignored", link.link_id);
    return ENOENT;
  }
  ++stored->session_count;
  return 0;
}

// Keeps two indexes in step: nas_table_ by name and nas_ids_ from id to name. If id 1 was "a" and
// arrives as "b", the record "a" goes. If "b" belonged to id 2, id 2 loses its index entry and its
// session cache as well.
int RadiusCache::insert_nas(const NasRecord& nas) {
  log_message(this, 3, "Inserting NAS. Data size <%d>", static_cast<int>(nas.attributes.size()));
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  // A known id under a new name: its record under the old name goes.
  auto known = nas_ids_.find(nas.nas_id);
  if (known != nas_ids_.end() && known->second != nas.name) {
    auto old = nas_table_.find(known->second);
    // The id is compared too, so a record that another NAS now holds under the old name is not
    // removed.
    if (old != nas_table_.end() && old->second.nas_id == nas.nas_id) nas_table_.erase(old);
  }
  // A name taken over from another id: that id no longer names it.
  auto same_name = nas_table_.find(nas.name);
  if (same_name != nas_table_.end() && same_name->second.nas_id != nas.nas_id) {
    const int other = same_name->second.nas_id;
    auto index = nas_ids_.find(other);
    if (index != nas_ids_.end() && index->second == nas.name) {
      nas_ids_.erase(index);
      destroy_nas_cache(other);
    }
  }
  NasRecord& stored = nas_table_[nas.name];
  stored = nas;
  log_message(this, 3, "Inserting NAS result. Data size <%d>", static_cast<int>(stored.attributes.size()));
  nas_ids_[nas.nas_id] = nas.name;
  // Does nothing when the id already has a session cache, so sending a NAS again keeps its
  // sessions in progress.
  create_nas_cache(nas.nas_id, nas.name);
  return 0;
}

int RadiusCache::erase_nas(int nas_id) {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  auto index = nas_ids_.find(nas_id);
  if (index == nas_ids_.end()) return ENOENT;
  // The name is read from the index entry, so this lookup must come before that entry is erased.
  auto it = nas_table_.find(index->second);
  nas_ids_.erase(index);
  if (it == nas_table_.end()) return ENOENT;
  destroy_nas_cache(nas_id);
  nas_table_.erase(it);
  return 0;
}

int RadiusCache::set_account(const AccountEntry& account) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  accounts_[account.account_id] = account;
  return 0;
}

// Removes a login only while it still belongs to the given owner. If links 5 and 7 share "bob" and
// 7 was stored last, erasing link 5 leaves the entry to 7. Group entries have link id 0, so they
// are told apart by pool address. The caller holds data_lock_.
void RadiusCache::erase_login_if(const std::string& login, int kind, int link_id, const IpPool* pool) {
  auto it = login_store_.find(login);
  if (it == login_store_.end() || it->second.kind != kind) return;
  if (kind == LoginEntry::kIpGroup ? it->second.pool.get() == pool : it->second.link_id == link_id)
    login_store_.erase(it);
}

int RadiusCache::replace_ip_group(int group_id, int link_id, int service_id, int account_id,
                                  const std::vector<IpGroupEntry>& entries) {
  // Built before the lock: an allocation failure leaves the group as it was.
  std::vector<std::shared_ptr<IpPool>> list;
  list.reserve(entries.size());
  for (const IpGroupEntry& e : entries) {
    auto pool = std::make_shared<IpPool>();
    pool->set_range(e.ip, e.mask);
    pool->login = e.login;
    pool->password = e.password;
    pool->mac = e.mac;
    pool->allowed_cid = e.allowed_cid;
    pool->link_id = link_id;
    pool->account_id = account_id;
    pool->service_id = service_id;
    if (settings_) {
      pool->timeout = settings_->ippool_timeout;
      pool->acct_timeout = settings_->ippool_acct_timeout;
    }
    list.push_back(std::move(pool));
  }
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  auto old = ip_group_table_.find(group_id);
  if (old != ip_group_table_.end()) {
    log_message(this, 7, "Removing ip group <%d>", group_id);
    // Users that still hold one of these pools keep it; login_store forgets them.
    for (const auto& pool : old->second) erase_login_if(pool->login, LoginEntry::kIpGroup, 0, pool.get());
    ip_group_table_.erase(old);
  }
  // Runs after the old logins are gone, so a login missing from the new list no longer resolves. A
  // new one takes over its login from whatever kind had it, and with a login repeated in the list
  // the last pool wins.
  for (const auto& pool : list) {
    LoginEntry& entry = login_store_[pool->login];
    entry.kind = LoginEntry::kIpGroup;
    entry.link_id = 0;
    entry.pool = pool;
  }
  ip_group_table_[group_id] = std::move(list);
  return 0;
}

int RadiusCache::remove_ip_group(int group_id, int /*account_id*/, int /*link_id*/) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  auto it = ip_group_table_.find(group_id);
  if (it != ip_group_table_.end()) {
    log_message(this, 3, "IP_group <%d> found. Removing ... ", group_id);
    ip_group_table_.erase(it);
  }
  // A full rebuild instead of erasing the group's logins: a dialup or telephony link hidden behind
  // one of them resolves again. It also runs when the group was unknown.
  return rebuild_login_store();
}

// Builds the login index afresh from the groups and links. The passes run in rising priority:
// groups, then dialup over them, then telephony over both.
int RadiusCache::rebuild_login_store() {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  // An upper bound for the reserve, counting one per login; shared logins make the result smaller.
  size_t count = dialup_links_.size();
  for (const auto& [id, list] : ip_group_table_) count += list.size();
  for (const auto& [id, link] : tel_links_) count += link->logins.size();
  std::unordered_map<std::string, LoginEntry> store;
  store.reserve(count);
  for (const auto& [id, list] : ip_group_table_)
    for (const auto& pool : list) store[pool->login] = LoginEntry{LoginEntry::kIpGroup, 0, pool};
  // Links of one kind sharing a login: the higher link id wins, whatever the hash order.
  auto put = [&store](const std::string& login, int kind, int id) {
    auto [it, inserted] = store.try_emplace(login, LoginEntry{kind, id, nullptr});
    // A different kind means an earlier pass put it there, and the later pass wins. Within a kind
    // the id decides: dialup links 3 and 8 with one login give 8 in either order, and a telephony
    // link 2 with that login then replaces it.
    if (!inserted && (it->second.kind != kind || it->second.link_id < id)) it->second = LoginEntry{kind, id, nullptr};
  };
  for (const auto& [id, link] : dialup_links_) put(link.login, LoginEntry::kDialup, id);
  for (const auto& [id, link] : tel_links_)
    for (const TelLogin& l : link->logins) put(l.login, LoginEntry::kTel, id);
  // The new index was built aside, so a failed allocation above leaves the old one in use.
  login_store_.swap(store);
  return 0;
}

int RadiusCache::set_time_range(const TimeRange& range) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  TimeRange& stored = time_ranges_[range.id];
  stored.id = range.id;
  stored.name = range.name;
  stored.details = range.details;
  return 0;
}

int RadiusCache::set_dialup_service(const DialUpService& service) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  dialup_services_[service.service_id] = service;
  return 0;
}

// The caller holds data_lock_. When the link's login has changed, the old one is released first,
// unless another owner has taken it; otherwise both names would lead to this link.
void RadiusCache::set_dialup_link_locked(const DLink& link) {
  auto old = dialup_links_.find(link.link_id);
  if (old != dialup_links_.end() && old->second.login != link.login)
    erase_login_if(old->second.login, LoginEntry::kDialup, link.link_id, nullptr);
  dialup_links_[link.link_id] = link;
  auto [it, inserted] = login_store_.try_emplace(link.login);
  // Also logged when the same link is simply sent again, since its login is already there. In
  // either case the entry now points to this link.
  if (!inserted) log_message(this, 4, "Got duplicate dialup link. Updating...");
  it->second = LoginEntry{LoginEntry::kDialup, link.link_id, nullptr};
  link_info_[link.link_id] = LinkInfo{link.link_id, link.service_id, link.account_id, 0, {}};
}

int RadiusCache::set_dialup_link(const DLink& link) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  set_dialup_link_locked(link);
  return 0;
}

int RadiusCache::erase_dialup_link(int link_id) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  auto it = dialup_links_.find(link_id);
  if (it != dialup_links_.end()) {
    erase_login_if(it->second.login, LoginEntry::kDialup, link_id, nullptr);
    dialup_links_.erase(it);
  }
  // Outside the test above, so the link's info goes even if the link itself was not stored. An
  // unknown id still returns 0.
  link_info_.erase(link_id);
  return 0;
}

void RadiusCache::set_tel_link_locked(const TelLink& link) {
  // Copied before the tables are touched, so a failed allocation leaves the old link and its
  // logins in place.
  auto copy = std::make_unique<TelLink>(link);
  auto old = tel_links_.find(link.link_id);
  if (old != tel_links_.end())
    for (const TelLogin& l : old->second->logins) erase_login_if(l.login, LoginEntry::kTel, link.link_id, nullptr);
  tel_links_[link.link_id] = std::move(copy);
  // The old logins were released above, so one dropped from the list stops resolving. Each new
  // login is written over any previous owner.
  for (const TelLogin& l : link.logins) login_store_[l.login] = LoginEntry{LoginEntry::kTel, link.link_id, nullptr};
}

int RadiusCache::set_tel_link(const TelLink& link) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  set_tel_link_locked(link);
  return 0;
}

int RadiusCache::erase_tel_link(int link_id) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  auto it = tel_links_.find(link_id);
  if (it != tel_links_.end()) {
    for (const TelLogin& l : it->second->logins) erase_login_if(l.login, LoginEntry::kTel, link_id, nullptr);
    tel_links_.erase(it);
  }
  // As with dialup, an unknown link is no error, and its info is erased regardless.
  link_info_.erase(link_id);
  return 0;
}

int RadiusCache::set_tel_service(const TelService& service) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  tel_services_[service.service_id] = service;
  return 0;
}

void RadiusCache::flush_realms() {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  log_message(this, 7, "Flushing REALM list");
  realms_.clear();
}

void RadiusCache::add_realm(const std::string& name) {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  log_message(this, 7, "New REALM inserted: %s", name.c_str());
  realms_[name] = 1;
}

bool RadiusCache::is_internal_realm(const std::string& name) const {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  return realms_.count(name) != 0;
}

// The outer guard spans the flush and the refill, so another thread cannot see an empty or
// half-filled list; the inner calls lock again on the same thread.
int RadiusCache::replace_realms(const std::vector<std::string>& names) {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  flush_realms();
  for (const std::string& name : names) add_realm(name);
  return 0;
}

int RadiusCache::update_named_pool(int pool_id, const std::string& name, uint32_t ip, uint32_t mask) {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  log_message(this, 7, "Updating Named Pool: %s", name.c_str());
  // The table is keyed by name, but a pool may arrive renamed, so its earlier entry is searched
  // for by id.
  auto old = named_pools_.end();
  for (auto it = named_pools_.begin(); it != named_pools_.end(); ++it)
    if (it->second->pool_id == pool_id) {
      old = it;
      break;
    }
  log_message(this, 7, "New Named Pool inserted: %s", name.c_str());
  try {
    std::shared_ptr<IpPool> pool;
    if (old != named_pools_.end() && old->second->ip == ip && old->second->mask == mask) {
      // The same range renamed: its claims stay, else handed-out addresses were lost and
      // their sessions' addresses held for a day.
      pool = old->second;
    } else {
      // A changed range gets a new pool with no claims. Users of the old one keep it alive through
      // their shared pointers until they let go.
      pool = std::make_shared<IpPool>();
      pool->pool_id = pool_id;
      pool->set_range(ip, mask);
    }
    // The new entry first: a failed allocation leaves the table as it was.
    auto [slot, inserted] = named_pools_.try_emplace(name);
    (void)inserted;
    // With the name unchanged, slot is the old entry itself and must stay. When pool 4 goes from
    // "a" to "b", "a" is erased here and "b" is filled below.
    if (old != named_pools_.end() && old != slot) named_pools_.erase(old);
    pool->name = name;
    slot->second = std::move(pool);
  } catch (const std::bad_alloc&) {
    log_message(this, 3, "Unable to construct data for Named Pool %s", name.c_str());
    return ENOMEM;
  }
  return 0;
}

int RadiusCache::erase_named_pool(const std::string& name) {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  log_message(this, 7, "Erasing Named Pool: %s", name.c_str());
  // Drops the table's share only: users that hold an address keep the pool, while new logins no
  // longer find it. An unknown name is not an error.
  named_pools_.erase(name);
  return 0;
}

// Takes no lock, so the caller must hold nas_lock_ for the lookup. The returned share keeps the
// pool alive after that lock is released.
std::shared_ptr<IpPool> RadiusCache::find_named_pool(const std::string& name) const {
  auto it = named_pools_.find(name);
  return it == named_pools_.end() ? nullptr : it->second;
}

int RadiusCache::set_ip_traffic_service(const IpTrafficService& service) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  ip_traffic_services_[service.service_id].service_id = service.service_id;
  // Replaces the attribute list as a whole instead of adding to it, so an attribute missing from
  // the update is gone.
  ip_traffic_services_[service.service_id].attributes = service.attributes;
  return 0;
}

int RadiusCache::erase_ip_traffic_service(int service_id) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  ip_traffic_services_.erase(service_id);
  return 0;
}

int RadiusCache::reset_tel_counts(int link_id) {
  CacheLockGuard guard(*this, CacheLockGuard::kData);
  TelLink* link = find_tel_link(link_id);
  if (!link) {
    log_message(this, 3, "Can't find info for slink <%d>", link_id);
    return 0;
  }
  // Clears the counts by direction and leaves the link's session_count alone. An unknown link is
  // logged and still returns 0.
  link->counters.direction_counts.clear();
  return 0;
}

// Takes no lock, so the caller must already hold the one that guards sessions_.
int RadiusCache::next_session_number() {
  // A number still open would key two sessions, and the core's handle of the older.
  do {
    // INT_MAX is followed by 1, as adding to it would overflow. If 1 and 2 are still open after
    // the wrap, the loop goes on to 3.
    session_counter_ = session_counter_ == INT_MAX ? 1 : session_counter_ + 1;
  } while (sessions_.count(session_counter_));
  return session_counter_;
}

int RadiusCache::create_nas_cache(int nas_id, const std::string& nas_name) {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  auto [it, inserted] = nas_caches_.try_emplace(nas_id);
  if (inserted) {
    try {
      it->second = std::make_unique<NASCache>(nas_id, nas_name);
    } catch (...) {
      // An empty slot left behind would make has_nas_cache report a cache, and the next store or
      // take would go through a null pointer.
      nas_caches_.erase(it);
      throw;
    }
  }
  return 0;
}

int RadiusCache::destroy_nas_cache(int nas_id) {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  auto it = nas_caches_.find(nas_id);
  if (it == nas_caches_.end()) return ENOENT;
  // The sessions still kept for this NAS are destroyed along with it.
  nas_caches_.erase(it);
  return 0;
}

bool RadiusCache::has_nas_cache(int nas_id) const {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  return nas_caches_.count(nas_id) != 0;
}

// Takes the pointer by reference so that ownership moves only on success: with ENOENT the session
// is still the caller's. A null session is accepted and ignored.
int RadiusCache::store_auth_session(std::unique_ptr<AuthSession>& session) {
  if (!session) return 0;
  // Held throughout, so code 2 cannot destroy the NASCache in between.
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  auto it = nas_caches_.find(session->nas_id);
  if (it == nas_caches_.end()) return ENOENT;
  return it->second->store(std::move(session));
}

// Null means either an unknown NAS or no session under the key. The session leaves the cache, so
// to continue with another round the caller has to store it again.
std::unique_ptr<AuthSession> RadiusCache::take_auth_session(int nas_id, const std::string& key) {
  CacheLockGuard guard(*this, CacheLockGuard::kNas);
  auto it = nas_caches_.find(nas_id);
  if (it == nas_caches_.end()) return nullptr;
  return it->second->take(key);
}
