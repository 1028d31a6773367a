/*
 * Copies records of the cache into the command structs of the feed. The helpers in the unnamed
 * namespace build the parts of a command (attributes, cost tables, time ranges), and the functions
 * of radius_push wrap the parts with their command code. A link's service and account come from
 * its row in slinks, joined by link id, so a link without that row yields no command. initial_push
 * walks the cache's tables in a fixed order, reuses the functions that build a single record's
 * command, and takes the IP-groups mutex itself around its calls to ip_group.
 */
#include "core/engine/radius/RadiusPush.h"

#include <mutex>

#include "core/data/DBACache.h"
#include "core/data/DBA_IPgroups.h"
#include "foundation/DBAError.h"

namespace {

using radius_feed::Command;

std::vector<radius_feed::Attr> attrs_of(const std::vector<radius_attr>& in) {
  std::vector<radius_feed::Attr> out;
  out.reserve(in.size());
  for (const radius_attr& a : in) out.push_back({a.vendor, a.attr, a.value});
  return out;
}

// The limit is stored with the service's periodic part, so a service with no entry in
// periodic_services gets 0.
int32_t sessions_limit(const DBACache& c, int service_id) {
  auto it = c.periodic_services.find(service_id);
  return it == c.periodic_services.end() ? 0 : it->second.radius_sessions_limit;
}

radius_feed::TimeRange time_range(const time_range_info& t) {
  radius_feed::TimeRange out;
  out.id = t.id;
  out.name = t.time_range_name;
  for (const time_range_detail_info& d : t.details)
    out.details.push_back({d.id, d.sec_start, d.sec_stop, d.min_start, d.min_stop, d.hour_start, d.hour_stop,
                           d.wday_start, d.wday_stop});
  return out;
}

// A dial-up service has a cost per time range and no tariffs, so one cost entry is made up for it:
// key 1, a border at 0 with the price 1.0, and the costs as multipliers. A cost of 30 in time
// range 2 becomes the multiplier {2, 30} on the price 1.0, which is 30 for a unit of 3600 seconds.
radius_feed::DialupService dialup_service(const DBACache& c, const dialup_service_info& s) {
  radius_feed::DialupService out;
  out.service_id = s.id;
  out.cost_param = s.max_timeout == 0 ? radius_push::kDefaultMaxTimeout : s.max_timeout;
  out.pool_name = s.pool_name;
  out.sessions_limit = sessions_limit(c, s.id);
  radius_feed::CostEntry entry;
  entry.key = 1;
  entry.borders.push_back({0, 1.0});
  // The cost per hour of each time range is its multiplier over a price of 1.
  for (const auto& [tr_id, cost] : s.cost_info) entry.multipliers.push_back({tr_id, cost});
  out.cost_table.entries.push_back(std::move(entry));
  out.cost_table.unit_size = radius_push::kDialupUnitSize;
  out.attributes = attrs_of(s.radius_attrs);
  return out;
}

radius_feed::TelService tel_service(const DBACache& c, const tel_service_info& s) {
  radius_feed::TelService out;
  out.service_id = s.id;
  // Sent as stored: a max_timeout of 0 stays 0 here, while dialup_service puts a default in its
  // place.
  out.cost_param = s.max_timeout;
  out.sessions_limit = sessions_limit(c, s.id);
  const tel_service_data& d = s.data;
  // The tariffs have the shape of the feed already: one cost entry per tariff key, with the
  // borders, multipliers and prepaid value of that tariff.
  for (const auto& [key, tariff] : d.tariffs) {
    radius_feed::CostEntry entry;
    entry.key = key;
    entry.prepaid = tariff.prepaid;
    for (const auto& [border, price] : tariff.borders) entry.borders.push_back({border, price});
    for (const auto& [tr_id, mult] : tariff.tr_mult) entry.multipliers.push_back({tr_id, mult});
    out.cost_table.entries.push_back(std::move(entry));
  }
  for (const auto& [k, v] : d.reserved) out.cost_table.key_values.push_back({k, v});
  out.cost_table.unit_size = d.unit_size;
  out.cost_table.first_interval = d.first_interval;
  out.cost_table.incremental_interval = d.incremental_interval;
  out.cost_table.first_interval_around = d.first_interval_around;
  out.cost_table.free_time = d.free_time;
  out.cost_table.fixed_call_cost = d.fixed_call_cost;
  out.attributes = attrs_of(s.radius_attrs);
  return out;
}

}  // namespace

namespace radius_push {

// Any non-zero is_blocked goes out as 1, so a stored 2 is sent as 1. The struct is filled by
// position, and its second field is a constant 0.
Command account(const account_info& a) {
  return {radius_feed::kAccount, radius_feed::Account{a.id, 0, a.is_blocked != 0 ? 1 : 0, a.balance, a.credit}};
}

// The dial-up record holds the login data, while the service and the account are read from the
// slinks row of the same id.
std::optional<Command> dialup_link(const DBACache& c, const dialup_slink_info& link) {
  auto sl = c.slinks.find(link.id);
  if (sl == c.slinks.end()) return std::nullopt;
  radius_feed::DialupLink out;
  out.link_id = link.id;
  out.service_id = sl->second.service_id;
  out.account_id = sl->second.account_id;
  out.login = link.login;
  out.password = link.password;
  out.allowed_cid = link.allowed_cid;
  out.allowed_csid = link.allowed_csid;
  out.callback_enabled = link.callback_enabled;
  return Command{radius_feed::kDialupLink, std::move(out)};
}

std::optional<Command> tel_link(const DBACache& c, const tel_slink_info& link) {
  auto sl = c.slinks.find(link.id);
  if (sl == c.slinks.end()) return std::nullopt;
  radius_feed::TelLink out;
  out.link_id = link.id;
  out.service_id = sl->second.service_id;
  out.account_id = sl->second.account_id;
  // One telephony link may have several numbers, each with a login of its own; they share the
  // link's counters below.
  for (const tel_number_info& n : link.numbers) out.logins.push_back({n.login, n.password, n.tel_number, n.allowed_cid});
  for (const auto& [zone, seconds] : link.used_time) out.counters.direction_counts.push_back({zone, seconds});
  for (const auto& [key, p] : link.prepaid)
    out.counters.prepaid.push_back({key, p.downed_as_prepaid, p.old_prepaid, p.custom_prepaid});
  return Command{radius_feed::kTelLink, std::move(out)};
}

std::optional<Command> ip_group(const DBACache& c, int32_t code, const ip_group_info& group) {
  auto ip = c.iptraffic_slinks.find(group.slink_id);
  auto sl = c.slinks.find(group.slink_id);
  // The iterators are followed only after this check. A group with slink_id 0 is bound to no link
  // and gives no command even if the maps should hold a key 0.
  if (group.slink_id == 0 || ip == c.iptraffic_slinks.end() || sl == c.slinks.end()) return std::nullopt;
  radius_feed::IpGroup out;
  // The group id is taken from the link's row, not from the group passed in.
  out.group_id = ip->second.ip_group_id;
  out.link_id = group.slink_id;
  out.service_id = sl->second.service_id;
  out.account_id = sl->second.account_id;
  // The casts keep the low 32 bits, so an address stored as 0xC0A80001 goes out as -1062731775.
  for (const ip_group_entry& e : group.entries)
    out.entries.push_back({static_cast<int32_t>(e.ip), static_cast<int32_t>(e.mask), e.uname, e.upass, e.mac,
                           e.allowed_cid});
  return Command{code, std::move(out)};
}

std::vector<Command> initial_push(const DBACache& c) {
  std::vector<Command> out;
  for (const auto& [id, nas] : c.radius_nas)
    out.push_back({radius_feed::kNas, radius_feed::Nas{nas.id, nas.name, 0, nas.auth_secret, nas.acct_secret,
                                                       attrs_of(nas.radius_attrs)}});
  // One command carries the whole realm list, and it is sent even when the list is empty.
  out.push_back({radius_feed::kRealms, radius_feed::Realms{c.radius_realms}});
  for (const auto& [id, p] : c.radius_named_pools)
    out.push_back({radius_feed::kNamedPool, radius_feed::NamedPool{p.id, p.name, static_cast<int32_t>(p.ip),
                                                                   static_cast<int32_t>(p.mask)}});
  if (c.time_ranges.find(0) == c.time_ranges.end()) {
    // Cost entries of time range 0 apply at any time: the server matches ranges, so it
    // gets one that holds every second of the week.
    radius_feed::TimeRange any;
    any.id = 0;
    any.name = "at any time";
    // The values stand in the order time_range uses: id 0, seconds 0 to 59, minutes 0 to 59, hours
    // 0 to 23, weekdays 0 to 6. Both ends belong to the range.
    any.details.push_back({0, 0, 59, 0, 59, 0, 23, 0, 6});
    out.push_back({radius_feed::kTimeRange, std::move(any)});
  }
  for (const auto& [id, t] : c.time_ranges) out.push_back({radius_feed::kTimeRange, time_range(t)});
  for (const auto& [id, a] : c.accounts) out.push_back(account(a));
  for (const auto& [id, s] : c.dialup_services) out.push_back({radius_feed::kDialupService, dialup_service(c, s)});
  for (const auto& [id, s] : c.telephony_services_storage)
    out.push_back({radius_feed::kTelService, tel_service(c, s)});
  for (const auto& [id, s] : c.iptraffic_services)
    out.push_back({radius_feed::kIpTrafficService, radius_feed::IpTrafficService{s.id, attrs_of(s.radius_attrs)}});
  // Without the IP-groups index this step is skipped and the rest of the state is still pushed.
  if (DBA_IPgroups* index = DBA_IPgroups::instance()) {
    // Held over the whole loop, because get_ip_group hands out a reference that is read until the
    // copy is made, and ip_group expects its caller to hold this mutex.
    std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
    for (const auto& [id, link] : c.iptraffic_slinks) {
      if (link.ip_group_id == 0) continue;
      try {
        const ip_group_info& group = index->get_ip_group(link.ip_group_id);
        bool has_login = false;
        // One entry with a uname is enough: the group is then sent with its entries complete,
        // those without a uname included.
        for (const ip_group_entry& e : group.entries) has_login = has_login || !e.uname.empty();
        if (!has_login) continue;
        // ip_group finds the link by the group's slink_id, so a copy is bound to the link being
        // walked and the index's own record stays as it is. For link 7, a group stored with
        // slink_id 0 would otherwise be left out.
        ip_group_info bound = group;
        bound.slink_id = id;
        if (auto cmd = ip_group(c, radius_feed::kIpGroup, bound)) out.push_back(std::move(*cmd));
      } catch (const OBX::DBAExistingError&) {
        // A link whose group is gone has no address to feed.
      }
    }
  }
  for (const auto& [id, link] : c.dialup_slinks)
    if (auto cmd = dialup_link(c, link)) out.push_back(std::move(*cmd));
  for (const auto& [id, link] : c.telephony_links_storage)
    if (auto cmd = tel_link(c, link)) out.push_back(std::move(*cmd));
  // The caret ties the prefix to the start of the number: the prefix 7495 goes out as ^7495.
  for (const auto& [id, d] : c.tel_directions)
    out.push_back({radius_feed::kDirection, radius_feed::Direction{d.id, "^" + d.prefix}});
  out.push_back({radius_feed::kDirectionsSort, std::monostate{}});
  // One command per pair: a zone 3 with the directions 10 and 11 gives two commands, and a zone
  // with no directions gives none.
  for (const auto& [id, z] : c.tel_zones)
    for (int dir : z.direction_ids)
      out.push_back({radius_feed::kZoneDirection, radius_feed::ZoneDirection{z.id, dir}});
  return out;
}

}  // namespace radius_push
