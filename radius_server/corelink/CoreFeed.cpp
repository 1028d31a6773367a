/*
 * Takes the core's commands from one open LUMO call and applies them to the RADIUS cache.
 * wait_command reads a command's code and leaves it in command_, with have_command_ set; dispatch
 * then reads the payload, converts it with the to_cache overloads and calls the cache. A session
 * the core still holds open goes to the restore_session_ callback instead, and its handle is bound
 * in the sibling CoreClient. The two sessions restart together: sibling_asked_ marks a restart the
 * other one asked for, so that it is not sent back.
 */
#include "radius_server/corelink/CoreFeed.h"

#include <cerrno>
#include <variant>

#include "foundation/Logger.h"
#include "lumo/LumoClient.h"
#include "lumo/LumoConn.h"
#include "lumo/streams/RadiusFeed.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/corelink/CoreClient.h"
#include "radius_server/corelink/SessionFields.h"

namespace feed = radius_feed;

namespace {

// The longest quiet wait in one go: a stop request is noticed within about this time while the
// core sends nothing.
constexpr int kWaitStepMs = 1000;

std::vector<RadiusAttr> to_cache(const std::vector<feed::Attr>& attrs) {
  std::vector<RadiusAttr> out;
  out.reserve(attrs.size());
  for (const feed::Attr& a : attrs) out.push_back({a.vendor, a.attribute, a.value});
  return out;
}

// Repeated keys: the later entry's prepaid replaces the earlier one's, its tables add to it.
CostTable to_cache(const feed::CostTable& t) {
  CostTable out;
  for (const feed::CostEntry& e : t.entries) {
    // Finds the entry an earlier duplicate made, or makes a new one. Two entries of key 5, with
    // borders {0: 1.0} and {100: 0.5}, end as one entry holding both borders and the second's
    // prepaid; a border given twice keeps the later price.
    CostEntry& entry = out.entries[e.key];
    entry.prepaid = e.prepaid;
    for (const auto& [border, price] : e.borders) entry.borders[border] = price;
    for (const auto& [range, mult] : e.multipliers) entry.multipliers[range] = mult;
  }
  for (const auto& [key, value] : t.key_values) out.key_values[key] = value;
  out.unit_size = t.unit_size;
  out.first_interval = t.first_interval;
  out.incremental_interval = t.incremental_interval;
  out.first_interval_around = t.first_interval_around;
  out.free_time = t.free_time;
  out.fixed_call_cost = t.fixed_call_cost;
  return out;
}

// Here a repeated key replaces the whole earlier value, nothing is merged as in the cost table:
// limits of 100 and then 200 under one key leave 200, with the second's reached value.
LinkCounters to_cache(const feed::LinkCounters& c) {
  LinkCounters out;
  for (const auto& [direction, quantity] : c.direction_counts) out.direction_counts[direction] = quantity;
  for (const feed::PrepaidCounts& p : c.prepaid)
    out.prepaid[p.key] = PrepaidCounts{p.downed_as_prepaid, p.old_prepaid, p.custom_prepaid};
  for (const auto& [key, value] : c.key_values) out.key_values[key] = value;
  for (const feed::LinkLimit& l : c.limits) out.limits[l.key] = LinkLimit{l.limit, l.reached};
  return out;
}

AcctSession to_cache(const feed::AcctSession& s) {
  AcctSession o;
  o.handle = s.handle;
  copy_session_fields(s, &o);
  // A value with the top bit set turns negative here, 0xC0A80001 into -1062731775; CoreClient's
  // to_stream casts it back to uint32_t, which gives the same 32 bits when the session is sent.
  o.framed_ip = static_cast<int>(s.framed_ip);  // as it came: the core sends the address itself
  o.attributes = to_cache(s.attributes);
  return o;
}

}  // namespace

// The sibling owns this feed and is still being constructed when it passes itself, so the pointer
// is only stored here and must not be used yet.
CoreFeed::CoreFeed(CoreClient* sibling, int reconnect_sleep_ms)
    : LumoPlugin("RADIUS LUMO[plugin]", reconnect_sleep_ms, 0), sibling_(sibling) {}

// The worker runs this class's overrides, so it has to end before the members they use are gone.
// CoreClient's destructor has already called stop by then, after stopping its own worker.
CoreFeed::~CoreFeed() { (void)stop(false); }

int CoreFeed::start_session() {
  // A refused call leaves by exception, so sibling_asked_ is cleared only once a call is open.
  if (int rc = client().call(feed::kFunction)) throw int{rc};
  // A request of the sibling's that came while this one reconnected anyway is done with.
  sibling_asked_ = false;
  return 0;
}

void CoreFeed::restart_for_sibling() {
  // Set before the restart is requested: the worker may reach on_restart at once, and with the
  // flag still false it would ask the sibling back.
  sibling_asked_ = true;
  (void)request_restart();
}

int CoreFeed::on_restart() {
  // The exchange reads and clears the flag in one step, so one request from the sibling silences
  // one notification. When this session fails by itself the flag is false: the sibling is told,
  // sets its own flag, and its on_restart then does not call back here.
  if (!sibling_asked_.exchange(false) && sibling_) sibling_->restart_for_sibling();
  return 0;
}

int CoreFeed::wait_command() {
  have_command_ = false;
  LumoConn& c = conn();
  // Items already buffered are looked for first: they came with an earlier read, so the socket
  // need not become readable again for them.
  while (!c.in_packet().items_left()) {
    const int w = c.wait_readable(kWaitStepMs);
    if (w != ETIMEDOUT) break;  // readable, or an error that get_int reports
    // Leaves have_command_ false, which makes the next dispatch do nothing.
    if (stop_requested()) return 0;
  }
  // Only the code is read here; the payload stays on the stream for dispatch. If the read throws,
  // have_command_ is still false and the old command_ is not applied again.
  command_ = feed::read_command(c);
  have_command_ = true;
  return 0;
}

namespace {

// The lines the attribute list's reader writes, for a list already read.
void log_attributes(const NameHolder* src, const std::vector<feed::Attr>& attrs) {
  log_message(src, 7, "Receiving RADIUS attributes ...");
  for (const feed::Attr& a : attrs)
    log_message(src, 7, "Vendor <%d> attr <%d> value size <%d>", a.vendor, a.attribute,
                static_cast<int>(a.value.size()));
}

}  // namespace

int CoreFeed::dispatch() {
  if (!have_command_) return 0;  // the wait ended on a restart request
  have_command_ = false;
  // Every item first: a command cut off throws here and nothing of it is applied.
  const feed::Command cmd = feed::read_payload(command_, conn());
  // Checked only after the payload has been read: without a cache the command is dropped, but the
  // stream stands at the next command's code.
  if (!cache_) return 0;
  RadiusCache& cache = *cache_;
  switch (cmd.code) {
    case feed::kNas: {
      const auto& n = std::get<feed::Nas>(cmd.data);
      log_attributes(this, n.attributes);
      NasRecord rec;
      rec.attributes = to_cache(n.attributes);
      rec.nas_id = n.nas_id;
      rec.name = n.name;
      rec.reserved = n.reserved;
      rec.auth_secret = n.auth_secret;
      rec.acct_secret = n.acct_secret;
      (void)cache.insert_nas(rec);
      log_message(this, 6, "NAS <%s> added/modified", n.name.c_str());
      break;
    }
    case feed::kNasErase: {
      const int id = std::get<feed::Id>(cmd.data).id;
      if (cache.erase_nas(id) == 0)
        log_message(this, 6, "NAS <%d> erased", id);
      else
        log_message(this, 6, "NAS <%d> erased with errors", id);
      break;
    }
    case feed::kAccount: {
      const auto& a = std::get<feed::Account>(cmd.data);
      (void)cache.set_account(AccountEntry{a.account_id, a.reserved, a.blocked, a.balance, a.credit});
      log_message(this, 7, "Account <%d> with balance <%.3f>", a.account_id, a.balance);
      break;
    }
    case feed::kIpGroup:
    case feed::kIpGroupRemove: {
      const auto& g = std::get<feed::IpGroup>(cmd.data);
      const int count = static_cast<int>(g.entries.size());
      // Both codes carry the same payload, but a removal goes by the three ids alone; its entries
      // are only counted for the log. Mind the order of the ids, all plain numbers: removal takes
      // group, account, link, while the replacement takes group, link, service, account.
      if (cmd.code == feed::kIpGroupRemove) {
        (void)cache.remove_ip_group(g.group_id, g.account_id, g.link_id);
        log_message(this, 7, "Removing IP for U/A/S: %d/%d/%d. %d nodes", g.group_id, g.account_id, g.link_id, count);
        break;
      }
      std::vector<IpGroupEntry> entries;
      entries.reserve(g.entries.size());
      for (const feed::IpEntry& e : g.entries)
        entries.push_back({static_cast<uint32_t>(e.ip), static_cast<uint32_t>(e.mask), e.login, e.password, e.mac,
                           e.allowed_cid});
      (void)cache.replace_ip_group(g.group_id, g.link_id, g.service_id, g.account_id, entries);
      log_message(this, 7, "IP for IP-GroupID/A/Slink/Service: %d/%d/%d/%d. %d nodes", g.group_id, g.account_id,
                  g.link_id, g.service_id, count);
      break;
    }
    case feed::kTimeRange: {
      const auto& t = std::get<feed::TimeRange>(cmd.data);
      TimeRange range;
      range.id = t.id;
      range.name = t.name;
      // The details are filled by position, so the order must match the cache's struct; its second
      // member gets no value from the command and is left empty.
      for (const feed::TimeRangeDetail& d : t.details)
        range.details.push_back({d.id, {}, d.sec_start, d.sec_stop, d.min_start, d.min_stop, d.hour_start,
                                 d.hour_stop, d.wday_start, d.wday_stop});
      (void)cache.set_time_range(range);
      log_message(this, 7, "TimeRange <%d>", t.id);
      break;
    }
    case feed::kDialupService: {
      const auto& s = std::get<feed::DialupService>(cmd.data);
      log_attributes(this, s.attributes);
      DialUpService svc;
      svc.attributes = to_cache(s.attributes);
      svc.service_id = s.service_id;
      svc.cost_param = s.cost_param;
      svc.sessions_limit = s.sessions_limit;
      svc.pool_name = s.pool_name;
      svc.cost_table = to_cache(s.cost_table);
      (void)cache.set_dialup_service(svc);
      log_message(this, 7, "DialUp service <%d>", s.service_id);
      break;
    }
    case feed::kDialupLink: {
      const auto& l = std::get<feed::DialupLink>(cmd.data);
      DLink link;
      link.link_id = l.link_id;
      link.service_id = l.service_id;
      link.account_id = l.account_id;
      // Not taken from the command: the record handed to the cache has 0, for a new link and a
      // changed one alike.
      link.session_count = 0;
      link.login = l.login;
      link.password = l.password;
      link.allowed_cid = l.allowed_cid;
      link.allowed_csid = l.allowed_csid;
      link.callback_enabled = l.callback_enabled;
      link.counters = to_cache(l.counters);
      (void)cache.set_dialup_link(link);
      log_message(this, 7, "DLink: SLID/SID/AID/Login/Callback: %d/%d/%d/%s/%d", l.link_id, l.service_id,
                  l.account_id, l.login.c_str(), l.callback_enabled);
      break;
    }
    case feed::kDialupLinkErase: {
      const int id = std::get<feed::Id>(cmd.data).id;
      (void)cache.erase_dialup_link(id);
      log_message(this, 7, "DLink: %d erased", id);
      break;
    }
    case feed::kTelLink: {
      const auto& l = std::get<feed::TelLink>(cmd.data);
      TelLink link;
      link.link_id = l.link_id;
      link.service_id = l.service_id;
      link.account_id = l.account_id;
      link.session_count = 0;
      for (const feed::TelLogin& t : l.logins) link.logins.push_back({t.login, t.password, t.extra1, t.extra2});
      link.counters = to_cache(l.counters);
      (void)cache.set_tel_link(link);
      log_message(this, 7, "TelLink: SLID/SID/AID: %d/%d/%d; Count: %d", l.link_id, l.service_id, l.account_id,
                  static_cast<int>(l.logins.size()));
      break;
    }
    case feed::kTelLinkErase: {
      const int id = std::get<feed::Id>(cmd.data).id;
      (void)cache.erase_tel_link(id);
      log_message(this, 7, "TelLink: %d erased", id);
      break;
    }
    case feed::kDirection: {
      const auto& d = std::get<feed::Direction>(cmd.data);
      (void)cache.directions().add(d.direction_id, d.pattern);
      break;
    }
    // Sorting is a command of its own: adding or updating a direction does not ask for it here.
    case feed::kDirectionsSort: cache.directions().sort(); break;
    case feed::kZoneDirection: {
      const auto& z = std::get<feed::ZoneDirection>(cmd.data);
      cache.directions().set_zone(z.zone_id, z.direction_id);
      log_message(this, 7, "TelZone id <%d> direction id <%d>", z.zone_id, z.direction_id);
      break;
    }
    case feed::kZoneDirectionErase: {
      const auto& z = std::get<feed::ZoneDirection>(cmd.data);
      // The zone id only chooses the action. Zone 3 with direction 12 clears direction 12's zone,
      // and the 3 is not passed on; zone 0 with direction 12 removes the direction itself.
      if (z.zone_id != 0)
        cache.directions().clear_zone(z.direction_id);
      else
        cache.directions().remove(z.direction_id);
      log_message(this, 7, "Delete direction:%d from zone:%d", z.direction_id, z.zone_id);
      break;
    }
    case feed::kTelService: {
      const auto& s = std::get<feed::TelService>(cmd.data);
      log_attributes(this, s.attributes);
      TelService svc;
      svc.attributes = to_cache(s.attributes);
      svc.service_id = s.service_id;
      svc.cost_param = s.cost_param;
      svc.cost_table = to_cache(s.cost_table);
      svc.sessions_limit = s.sessions_limit;
      // Counted after the conversion, so zones with a repeated key count once: three entries, two
      // of them sharing a key, are logged as 2.
      const int zones = static_cast<int>(svc.cost_table.entries.size());
      (void)cache.set_tel_service(svc);
      log_message(this, 7, "TelService id <%d> zones count <%d>", s.service_id, zones);
      break;
    }
    case feed::kDirectionUpdate: {
      const auto& d = std::get<feed::Direction>(cmd.data);
      (void)cache.directions().update(d.direction_id, d.pattern);
      log_message(this, 7, "Update TelDir id:%d prefix:%s", d.direction_id, d.pattern.c_str());
      break;
    }
    case feed::kRealms: {
      const auto& r = std::get<feed::Realms>(cmd.data);
      log_message(this, 6, "Updating realm list");
      (void)cache.replace_realms(r.names);
      break;
    }
    case feed::kNamedPool: {
      const auto& p = std::get<feed::NamedPool>(cmd.data);
      (void)cache.update_named_pool(p.pool_id, p.name, static_cast<uint32_t>(p.ip), static_cast<uint32_t>(p.mask));
      break;
    }
    case feed::kNamedPoolErase: (void)cache.erase_named_pool(std::get<feed::PoolName>(cmd.data).name); break;
    case feed::kSession: {
      const auto& s = std::get<feed::AcctSession>(cmd.data);
      log_attributes(this, s.attributes);
      // Without a callback the session is dropped; its items have been read already.
      if (!restore_session_) break;
      const int local = restore_session_(to_cache(s));
      // Ties the new local number to the core's handle. With local 17 and handle 900, the next
      // acct_update of 17 finds 900 and sends an update, where an unmapped number would send a
      // start. bind_handle takes the sibling's request mutex, so this thread may wait while the
      // sibling logs in. A local number of 0 means there is nothing to bind.
      if (local != 0 && sibling_) sibling_->bind_handle(local, s.handle);
      break;
    }
    case feed::kIpTrafficService: {
      const auto& s = std::get<feed::IpTrafficService>(cmd.data);
      log_attributes(this, s.attributes);
      IpTrafficService svc;
      svc.attributes = to_cache(s.attributes);
      svc.service_id = s.service_id;
      (void)cache.set_ip_traffic_service(svc);
      log_message(this, 7, "IP-traffic service <%d> received", s.service_id);
      break;
    }
    case feed::kIpTrafficServiceErase: {
      // The payload has the same type as the one that sets the service, but only the id counts for
      // the erase; the attributes are just logged.
      const auto& s = std::get<feed::IpTrafficService>(cmd.data);
      log_attributes(this, s.attributes);
      (void)cache.erase_ip_traffic_service(s.service_id);
      log_message(this, 7, "IP-traffic service <%d> erased", s.service_id);
      break;
    }
    case feed::kTelCountsReset: {
      const int id = std::get<feed::Id>(cmd.data).id;
      log_message(this, 7, "Resetting tel counts for slink <%d>", id);
      (void)cache.reset_tel_counts(id);
      break;
    }
    default: break;  // no items: the next one is the next command's code
  }
  // Stays 0 even when a cache call reports a failure: such a result is at most logged, as for a
  // NAS erase.
  return 0;
}
