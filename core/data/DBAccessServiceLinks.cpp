// Service links (the second half of the services' fill step), the users-accounts pairs, the
// prepaid set-up of IP-traffic links, group leaders and the user's addresses.
// A link row that fails its check is reported to the verificator and left out of the cache.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/data/DBA_IPgroups.h"
#include "core/data/DBAccess.h"
#include "core/data/internal/CacheLookups.h"
#include "core/data/internal/ReloadInPlace.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::flag_at;
using row_columns::int64_at;
using row_columns::int_at;
using row_columns::real_at;
using row_columns::select_each;
using row_columns::text_at;

// Takes its argument by value, so the caller's string is untouched while the copy is lowered in
// place.
std::string ascii_lower(std::string s) {
  to_lower(s.data(), s.size());
  return s;
}

using cache_lookups::link_has_type;

// One downloaded row: the traffic counters of one class.
struct downloaded_row {
  int64_t qnt = 0;
  int64_t old_prepay = 0;
  int64_t custom_prepay = 0;
  double discounted = 0;
  int64_t downed_as_prepaid = 0;
  int64_t traffic_quota = 0;
};

}  // namespace

// Builds both directions of the relation from one result: a row with uid 5 and account 12 adds 5
// to the list of account 12 and 12 to the list of user 5. Neither id is checked against the cached
// users or accounts.
void DBAccess::load_users_accounts() {
  DBACache* c = cache_;
  ReloadListsInPlace<decltype(c->account_users)> account_users(c->account_users);
  ReloadListsInPlace<decltype(c->user_accounts)> user_accounts(c->user_accounts);
  select_each(*this, "SELECT uid, account_id FROM users_accounts WHERE is_deleted=0", [&](const SQLRow& row) {
    const int uid = int_at(row, 0);
    const int account = int_at(row, 1);
    account_users.list(account).push_back(uid);
    user_accounts.list(uid).push_back(account);
  });
}

// Needs users, accounts, services and traffic classes in the cache already, because rows are
// checked against them. The generic links come first, as the later steps test a row's id against
// its link's type. The step appends to link_ids and increments links_count without resetting them,
// so the owners must arrive here with empty lists and zero counts, or links would be counted
// twice.
void DBAccess::load_service_links() {
  DBACache* c = cache_;

  // 6. service links; only the first failed check is reported.
  ReloadInPlace<decltype(c->slinks)> slinks(c->slinks);
  select_each(
      *this, "SELECT id, user_id, account_id, service_id, tariff_link_id FROM service_links WHERE is_deleted=0",
      [this, c, &slinks](const SQLRow& row) {
        slink_info l;
        l.id = int_at(row, 0);
        l.user_id = int_at(row, 1);
        l.account_id = int_at(row, 2);
        l.service_id = int_at(row, 3);
        l.tariff_link_id = int_at(row, 4);

        auto user = c->users.find(l.user_id);
        auto account = c->accounts.find(l.account_id);
        auto service = c->services.find(l.service_id);
        // Stays null when the user, account and service are all found. The tests run in that
        // order, so a row whose user and account are both missing is reported for the user.
        const char* message = nullptr;
        const char* description = nullptr;
        int missing = 0;
        if (user == c->users.end()) {
          message = "service link %i refer to user %i which not exist";
          description = "no sql, delete slink or create user";
          missing = l.user_id;
        } else if (account == c->accounts.end()) {
          message = "service link %i refer to account %i which not exist";
          description = "no sql, delete slink or create account";
          missing = l.account_id;
        } else if (service == c->services.end()) {
          message = "service link %i refer to service %i which not exist";
          description = "no sql, delete slink or create service";
          missing = l.service_id;
        }
        if (message) {
          verificator_error(format_string(message, l.id, missing), description, "", false);
          // An earlier row of the same id is dropped too.
          c->slinks.erase(l.id);
          return;
        }
        // Reached only when all three owners exist, so the iterators used below are valid.
        slinks.take(l.id) = l;
        user->second.link_ids.push_back(l.id);
        account->second.link_ids.push_back(l.id);
        // __delete_service refuses to delete while this count is above zero; a service with two
        // accepted link rows ends at 2.
        ++service->second.links_count;
      });
  slinks.finish();

  // 7. periodic links (types 2 to 6)
  ReloadInPlace<decltype(c->periodic_slinks)> periodic(c->periodic_slinks);
  select_each(*this,
              "SELECT id, is_blocked, discount_period_id, discounted_in_curr_period, start_date, is_planned, "
              "expire_date, need_del, unprepay_period, unabon_period, start_block_unabon, start_block_unprepay FROM "
              "periodic_service_links WHERE is_deleted=0",
              [this, c, &periodic](const SQLRow& row) {
                const int id = int_at(row, 0);
                // Accepts a range of types where the later steps accept a single one, so a link
                // can have a periodic record here beside the record of its own kind.
                if (!link_has_type(c, id, kServicePeriodic, kServiceTelephony)) {
                  report_unexpected_row("periodic_service_links", id);
                  return;
                }
                periodic_slink_info& p = periodic.take(id);
                p.id = id;
                p.is_blocked = int_at(row, 1);
                p.discount_period_id = int_at(row, 2);
                p.discounted_in_curr_period = real_at(row, 3);
                p.start_date = int_at(row, 4);
                p.is_planned = flag_at(row, 5);
                p.expire_date = int_at(row, 6);
                p.need_del = flag_at(row, 7);
                p.unprepay_period = int_at(row, 8);
                p.unabon_period = int_at(row, 9);
                p.start_block_unabon = int_at(row, 10);
                p.start_block_unprepay = int_at(row, 11);
              });
  periodic.finish();

  // 8. hotspot links
  c->hotspot_slinks.clear();
  SQLResult hotspot;
  select("SELECT id, time_in_curr_disc_period, old_time, login, password FROM hotspot_service_links WHERE is_deleted=0",
         &hotspot);
  for (const auto& row : hotspot.rows) {
    // Columns 0 to 4 are read below, so a shorter row is passed over without a report.
    if (row.size() < 5) continue;
    const int id = int_at(row, 0);
    if (!link_has_type(c, id, kServiceHotspot, kServiceHotspot)) {
      report_unexpected_row("hotspot_service_links", id);
      continue;
    }
    hotspot_slink_info h;
    h.id = id;
    h.time_in_curr_disc_period = int_at(row, 1);
    h.old_time = int_at(row, 2);
    // Logins are cached in lower case, so a stored User1 becomes user1 and a comparison must use
    // the lowered form. The password keeps its case.
    h.login = ascii_lower(text_at(row, 3));
    h.password = text_at(row, 4);
    c->hotspot_slinks[id] = std::move(h);
  }

  // 9. dial-up links; allowed_csid is read too, so the Called-Station-Id restriction
  // survives a restart.
  c->dialup_slinks.clear();
  SQLResult dialup;
  select(
      "SELECT id, time_in_curr_disc_period, old_time, login, password, allowed_cid, callback_enabled, allowed_csid "
      "FROM dialup_service_links WHERE is_deleted=0",
      &dialup);
  for (const auto& row : dialup.rows) {
    if (row.size() < 5) continue;
    const int id = int_at(row, 0);
    if (!link_has_type(c, id, kServiceDialup, kServiceDialup)) {
      report_unexpected_row("dialup_service_links", id);
      continue;
    }
    dialup_slink_info d;
    d.id = id;
    d.time_in_curr_disc_period = int_at(row, 1);
    d.old_time = int_at(row, 2);
    // Lowered as for hotspot links, so both kinds of login compare alike.
    d.login = ascii_lower(text_at(row, 3));
    d.password = text_at(row, 4);
    d.allowed_cid = text_at(row, 5);
    d.callback_enabled = int_at(row, 6);
    d.allowed_csid = text_at(row, 7);
    c->dialup_slinks[id] = std::move(d);
  }

  // 10. traffic counters, by downloaded_id, then class; the whole table.
  std::map<int, std::map<int, downloaded_row>> counters;
  select_each(*this,
              "SELECT downloaded_id, tclass_id, qnt, old_prepay, custom_prepay, discounted, downed_as_prepaid, "
              "traffic_quota FROM downloaded",
              [this, c, &counters](const SQLRow& row) {
                const int did = int_at(row, 0);
                const int tclass = int_at(row, 1);
                // Class 0 is accepted without being looked up in tclasses; another class must
                // exist there, or its row is reported and left out of the counters.
                if (tclass != 0 && !c->tclasses.count(tclass)) {
                  verificator_error(format_string("record with downloaded_id=%i in downloaded refers to tclass %i "
                                                  "which not exist",
                                                  did, tclass),
                                    "delete record",
                                    format_string("DELETE FROM downloaded WHERE downloaded_id='%i' AND tclass_id='%i'",
                                                  did, tclass),
                                    false);
                  return;
                }
                // A second row for the same id and class overwrites the first. The statement has
                // no ORDER BY, so which one comes last is up to the database.
                downloaded_row& d = counters[did][tclass];
                d.qnt = int64_at(row, 2);
                d.old_prepay = int64_at(row, 3);
                d.custom_prepay = int64_at(row, 4);
                d.discounted = real_at(row, 5);
                d.downed_as_prepaid = int64_at(row, 6);
                d.traffic_quota = int64_at(row, 7);
              });

  // 11. IP-traffic links, each bound to its IP group in the index once the result is read:
  // a binding may tell the function modules.
  ReloadInPlace<decltype(c->iptraffic_slinks)> iptraffic(c->iptraffic_slinks);
  std::vector<std::pair<int, int>> bindings;  // link, group
  select_each(*this,
              "SELECT id, ip_group_id, downloaded_id, recalc_type, flags FROM iptraffic_service_links WHERE "
              "is_deleted=0",
              [this, c, &iptraffic, &counters, &bindings](const SQLRow& row) {
                const int id = int_at(row, 0);
                if (!link_has_type(c, id, kServiceIPTraffic, kServiceIPTraffic)) {
                  report_unexpected_row("iptraffic_service_links", id);
                  return;
                }
                iptraffic_slink_info& l = iptraffic.take(id);
                l.id = id;
                l.ip_group_id = int_at(row, 1);
                l.downloaded_id = int_at(row, 2);
                l.recalc_type = int_at(row, 3);
                l.flags = int_at(row, 4);
                // The counters are joined on downloaded_id, not on the link id. Links that share a
                // downloaded_id each get their own copy, and a link with no counter rows has
                // nothing copied into it.
                auto found = counters.find(l.downloaded_id);
                if (found != counters.end()) {
                  for (const auto& [tclass, d] : found->second) {
                    l.qnt[tclass] = d.qnt;
                    l.old_prepay[tclass] = d.old_prepay;
                    l.custom_prepay[tclass] = d.custom_prepay;
                    l.discounted[tclass] = d.discounted;
                    l.downed_as_prepaid[tclass] = d.downed_as_prepaid;
                    l.traffic_quota[tclass] = d.traffic_quota;
                  }
                }
                // Only remembered here; the index is not touched while rows are still being read.
                bindings.emplace_back(id, l.ip_group_id);
              });
  iptraffic.finish();
  // Runs after finish(), when the link map is complete. Without an index instance the links stay
  // cached and no binding is made. For each pair the group is ensured before the link is tied to
  // it.
  if (DBA_IPgroups* index = DBA_IPgroups::instance()) {
    for (const auto& [id, group] : bindings) {
      index->ensure_ip_group(id, group);
      index->link_ip_group(id, group);
    }
  }
}

// Separate from load_service_links but dependent on it, since a row's id is checked against the
// type of its generic link. The map is cleared first, and for a repeated id the last row read
// stays.
void DBAccess::load_once_links() {
  DBACache* c = cache_;
  c->once_slinks.clear();
  SQLResult once;
  select("SELECT id, discount_date, charged FROM once_service_links WHERE is_deleted=0", &once);
  for (const auto& row : once.rows) {
    const int id = int_at(row, 0);
    if (!link_has_type(c, id, kServiceOnce, kServiceOnce)) {
      report_unexpected_row("once_service_links", id);
      continue;
    }
    once_slink_info o;
    o.id = id;
    o.discount_date = int_at(row, 1);
    o.charged = int_at(row, 2);
    c->once_slinks[id] = o;
  }
}

// Works out how much of each class's traffic counts as prepaid, for links whose stored figure is
// still zero. The links, their counters and the IP-traffic services must be loaded first. Only the
// cache is changed; nothing is written to the database.
void DBAccess::init_downed_as_prepaid() {
  for (auto& [id, link] : cache_->iptraffic_slinks) {
    // The service id is held by the generic link of the same id, not by the IP-traffic record,
    // hence the two lookups.
    const iptraffic_service_info& service = get_iptraffic_service_iter(get_slink_iter(id).service_id);
    for (const auto& [tclass, prepaid] : service.prepaid_units) {
      // Indexing creates a zero entry when the class has none, so after this loop each class with
      // prepaid units has an entry in the link.
      int64_t& downed = link.downed_as_prepaid[tclass];
      // A figure already set is kept, so running the method again does not recompute it.
      if (downed != 0) continue;
      const int64_t qnt = link.qnt[tclass];
      if (qnt <= 0) continue;
      // Traffic counts as prepaid up to the sum of the three allowances. With 300 prepaid units,
      // 50 old and 0 custom the limit is 350: a quantity of 500 gives 350, and a quantity of 200
      // gives 200.
      downed = std::min(qnt, prepaid + link.old_prepay[tclass] + link.custom_prepay[tclass]);
    }
  }
}

// Keeps, for each group of traffic classes, the class with the largest quantity. If classes 1 and
// 2 belong to group 5 with quantities 100 and 250, class 1 is entered first and class 2 then
// replaces it. It starts from the leaders already stored and does not clear them, so an entry
// changes only when another class exceeds it.
void DBAccess::recalc_group_leaders(iptraffic_slink_info& link) {
  const service_info& service = get_service_iter(get_slink_iter(link.id).service_id);
  const iptraffic_service_info& ips = get_iptraffic_service_iter(service.id);
  for (const auto& [tclass, qnt] : link.qnt) {
    auto g = ips.groups.find(tclass);
    // A class with no group, or with group 0, neither leads nor competes.
    if (g == ips.groups.end() || g->second == 0) continue;
    auto leader = link.group_leaders.find(g->second);
    if (leader == link.group_leaders.end()) {
      link.group_leaders[g->second] = tclass;
      continue;
    }
    auto lead_qnt = link.qnt.find(leader->second);
    // A leader with no counter counts as 0. The comparison is strict, so on a tie the present
    // leader stays.
    if ((lead_qnt == link.qnt.end() ? 0 : lead_qnt->second) < qnt) leader->second = tclass;
  }
}

// Indexing creates a default record when the id is absent, so this call can grow the cache, and it
// does not check that a generic link exists. An existing record keeps its other fields. The
// reference points into the cache, so changes through it are changes to the cached record.
iptraffic_slink_info& DBAccess::get_iptraffic_slink_or_new(int id) {
  iptraffic_slink_info& l = cache_->iptraffic_slinks[id];
  l.id = id;
  return l;
}

// Creates or finds the record in the same way as get_iptraffic_slink_or_new, for dial-up links.
dialup_slink_info& DBAccess::get_dialup_slink_or_new(int id) {
  dialup_slink_info& l = cache_->dialup_slinks[id];
  l.id = id;
  return l;
}

// Goes from the user to the IP-traffic links, from each link to its group, and from the group to
// its entries. Results are appended and out is not cleared, so a caller can gather several users
// in one vector but must empty it for a fresh answer.
void DBAccess::get_ips4user(int uid, std::vector<ip_group_entry>* out) {
  std::vector<int> links;
  get_links4user(uid, &links, kServiceIPTraffic, 0);
  DBA_IPgroups* index = DBA_IPgroups::instance();
  for (int link_id : links) {
    // A read must not grow the cache: a link without its IP-traffic record adds nothing.
    const auto it = cache_->iptraffic_slinks.find(link_id);
    if (it == cache_->iptraffic_slinks.end()) continue;
    const int group_id = it->second.ip_group_id;
    // Group id 0 means the link has no group; without an index no addresses can be found.
    if (group_id == 0 || !index) continue;
    const ip_group_info group = index->__get_ip_group(group_id);
    // Each entry is taken by value because the group is const and the entry is changed before it
    // is stored.
    for (ip_group_entry e : group.entries) {
      // The link id comes from the group record, not from the link being visited.
      e.slink_id = group.slink_id;
      out->push_back(std::move(e));
    }
  }
}

// The entries in out are copies, so the caller can go on using them after the lock is released.
void DBAccess::get_ips4user_locked(int uid, std::vector<ip_group_entry>* out) {
  LockGuard guard(kLockCache);
  get_ips4user(uid, out);
}
