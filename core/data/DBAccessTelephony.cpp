// Telephony data: the loaders of services with their tariffs, of links with their counters
// and numbers, and of directions and zones; the addition of a telephony link and its removal
// from the cache.
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/internal/CacheLookups.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::int64_at;
using row_columns::int_at;
using row_columns::real_at;
using row_columns::text_at;

// Keeps telephony services, links and the lookup from a number or login to its link in step with
// the database. load_telephony builds services first, then links, then numbers, since each stage
// attaches its rows to records made before; general services and links must already be cached for
// the type checks. add_tel_slink writes a new link to the tables and the cache and announces it,
// while drop_tel_slink undoes only the cache part. Adding and dropping share one rule: a key
// belongs to the link that entered it last.
constexpr const char* kSource = "DBAccess";

bool service_is_telephony(const DBACache* c, int service_id) {
  return cache_lookups::service_has_type(c, service_id, kServiceTelephony, kServiceTelephony);
}

bool link_is_telephony(const DBACache* c, int link_id) {
  return cache_lookups::link_has_type(c, link_id, kServiceTelephony, kServiceTelephony);
}

// Both keys of a number name the link; empty ones are no keys.
void enter_number(DBACache* c, const tel_number_info& n, int link_id) {
  // Numbers and logins share one map, so a login equal to another link's number would take that
  // key over.
  if (!n.tel_number.empty()) c->tel_numbers[n.tel_number] = link_id;
  if (!n.login.empty()) c->tel_numbers[n.login] = link_id;
}

// Removes the key only while it still leads to this link. A key that is missing or has passed to
// another link is left alone.
void forget_key(DBACache* c, const std::string& key, int link_id) {
  if (key.empty()) return;
  auto it = c->tel_numbers.find(key);
  if (it != c->tel_numbers.end() && it->second == link_id) c->tel_numbers.erase(it);
}

// The printf format %lld needs long long, and int64_t is a plain long on some platforms.
long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

void DBAccess::load_telephony() {
  DBACache* c = cache_;

  // Services.
  c->tel_numbers.clear();
  // Clearing the services also drops their tariffs, so the border, prepaid and multiplier rows
  // below always start from empty records.
  c->telephony_services_storage.clear();
  SQLResult data;
  select(
      "SELECT id, max_timeout, first_interval, incremental_interval, free_time, fixed_call_cost, unit_size, "
      "first_interval_around FROM tel_services_data WHERE is_deleted=0",
      &data);
  for (const auto& row : data.rows) {
    const int id = int_at(row, 0);
    // Rows are checked against the general service cache, so with that cache empty every row here
    // would be reported and skipped.
    if (!service_is_telephony(c, id)) {
      report_unexpected_row("tel_services_data", id);
      continue;
    }
    tel_service_info s;
    s.id = id;
    s.max_timeout = int_at(row, 1);
    s.data.first_interval = int64_at(row, 2);
    s.data.incremental_interval = int64_at(row, 3);
    s.data.free_time = int64_at(row, 4);
    s.data.fixed_call_cost = real_at(row, 5);
    s.data.unit_size = int64_at(row, 6);
    s.data.first_interval_around = int64_at(row, 7);
    // Filled before the move into the cache, as s must not be used after it.
    get_radius_data(&s.radius_attrs, id, kServiceTelephony);
    c->telephony_services_storage[id] = std::move(s);
  }

  // The tariff of a key of a cached service, created when missing; null (and logged) when
  // the service is not cached.
  auto tariff_of = [c](const char* table, int service_id, int key) -> tel_tarif_info* {
    auto it = c->telephony_services_storage.find(service_id);
    if (it == c->telephony_services_storage.end()) {
      log_message_src(2, kSource, "%s: id %i doesn't exist in telephony_services_storage", table, service_id);
      return nullptr;
    }
    // Indexing creates the tariff on first use, so the three tables may name a key in any order,
    // and a tariff may have borders but no prepaid amount. The pointer leads into the cached
    // record.
    return &it->second.data.tariffs[key];
  };

  SQLResult borders;
  // Read in id order, so that when two rows give the same service, key and border, the newer row's
  // cost stays. The two queries below rely on the same order.
  select("SELECT tel_service_id, tarif_key, border, cost FROM tel_services_borders WHERE is_deleted=0 ORDER BY id",
         &borders);
  for (const auto& row : borders.rows)
    if (tel_tarif_info* t = tariff_of("tel_services_borders", int_at(row, 0), int_at(row, 1)))
      t->borders[int64_at(row, 2)] = real_at(row, 3);

  SQLResult prepaid;
  select("SELECT tel_service_id, tarif_key, prepaid FROM tel_services_prepaid WHERE is_deleted=0 ORDER BY id",
         &prepaid);
  for (const auto& row : prepaid.rows)
    if (tel_tarif_info* t = tariff_of("tel_services_prepaid", int_at(row, 0), int_at(row, 1)))
      t->prepaid = int64_at(row, 2);

  SQLResult mult;
  select(
      "SELECT tel_service_id, tarif_key, time_range_id, mult FROM tel_services_tr_mult WHERE is_deleted=0 ORDER BY id",
      &mult);
  for (const auto& row : mult.rows)
    if (tel_tarif_info* t = tariff_of("tel_services_tr_mult", int_at(row, 0), int_at(row, 1)))
      t->tr_mult[int_at(row, 2)] = real_at(row, 3);

  // Links.
  c->telephony_links_storage.clear();
  SQLResult links;
  select("SELECT id FROM tel_service_links WHERE is_deleted=0", &links);
  for (const auto& row : links.rows) {
    const int id = int_at(row, 0);
    if (!link_is_telephony(c, id)) {
      report_unexpected_row("tel_service_links", id);
      continue;
    }
    // Creates the link with nothing but its id; used time, counters and numbers are added by the
    // loops below.
    c->telephony_links_storage[id].id = id;
  }

  auto link_of = [c](const char* table, int link_id) -> tel_slink_info* {
    auto it = c->telephony_links_storage.find(link_id);
    // Unlike the tariffs, a link is never created here: a row of a link that isn't cached is
    // logged and passed over.
    if (it == c->telephony_links_storage.end()) {
      log_message_src(2, kSource, "%s: id %i doesn't exist in telephony_links_storage", table, link_id);
      return nullptr;
    }
    return &it->second;
  };

  // Used time of the open period, from the aggregation rows.
  SQLResult used;
  // Only rows not yet closed count. The value is assigned and not summed, so for the same link and
  // zone the row with the highest id stays.
  select("SELECT slink_id, zone_id, duration FROM dtagg_telephony WHERE is_closed=0 ORDER BY id", &used);
  for (const auto& row : used.rows)
    if (tel_slink_info* l = link_of("tel_service_downloaded", int_at(row, 0)))
      l->used_time[int_at(row, 1)] = int64_at(row, 2);

  SQLResult counters;
  select(
      "SELECT slink_id, tarif_key, downed_as_prepaid, old_prepaid, custom_prepaid FROM tel_service_links_prepaid "
      "WHERE is_deleted=0 ORDER BY id",
      &counters);
  for (const auto& row : counters.rows)
    if (tel_slink_info* l = link_of("tel_service_links_prepaid", int_at(row, 0))) {
      // Taken by reference, so the three counters go straight into the cached link; the entry is
      // created if the key is new.
      tel_slink_prepaid& p = l->prepaid[int_at(row, 1)];
      p.downed_as_prepaid = int64_at(row, 2);
      p.old_prepaid = int64_at(row, 3);
      p.custom_prepaid = int64_at(row, 4);
    }

  // Numbers; a later key overwrites an earlier one.
  SQLResult numbers;
  select(
      "SELECT id, slink_id, tel_number, login, password, allowed_cid FROM tel_numbers WHERE is_deleted=0 ORDER BY id",
      &numbers);
  for (const auto& row : numbers.rows) {
    const int link_id = int_at(row, 1);
    auto it = c->telephony_links_storage.find(link_id);
    if (it == c->telephony_links_storage.end()) {
      log_message_src(2, kSource, "Found telephony number:%s without slink", text_at(row, 2).c_str());
      continue;
    }
    tel_number_info n;
    n.id = int_at(row, 0);
    n.tel_number = text_at(row, 2);
    n.login = text_at(row, 3);
    n.password = text_at(row, 4);
    n.allowed_cid = text_at(row, 5);
    // Must come before the move in the next line, which may leave the strings of n empty.
    enter_number(c, n, link_id);
    it->second.numbers.push_back(std::move(n));
  }
}

// Loads directions, then zones, then the pairs that join them. The zones have to be in place
// before the pairs, because a pair is stored inside its zone.
void DBAccess::load_tel_directions() {
  DBACache* c = cache_;

  c->tel_directions.clear();
  SQLResult dirs;
  select("SELECT id, prefix, name, create_date FROM tel_directions WHERE is_deleted='0'", &dirs);
  for (const auto& row : dirs.rows) {
    tel_direction_info d;
    d.id = int_at(row, 0);
    d.prefix = text_at(row, 1);
    d.name = text_at(row, 2);
    d.create_date = int_at(row, 3);
    c->tel_directions[d.id] = std::move(d);
  }
  log_message_src(7, kSource, "<%d> tel directions inserted into storage ", static_cast<int>(dirs.rows.size()));

  // Deleted zones load too: old calls still name them.
  c->tel_zones.clear();
  SQLResult zones;
  select("SELECT id, name, create_date FROM tel_zones", &zones);
  for (const auto& row : zones.rows) {
    tel_zone_info z;
    z.id = int_at(row, 0);
    z.name = text_at(row, 1);
    z.create_date = int_at(row, 2);
    log_message_src(7, kSource, "Insert zone <%d> into storage", z.id);
    c->tel_zones[z.id] = std::move(z);
  }

  SQLResult members;
  select("SELECT zone_id, dir_id FROM dir_zones ORDER BY id", &members);
  for (const auto& row : members.rows) {
    const int zone_id = int_at(row, 0);
    const int dir_id = int_at(row, 1);
    auto it = c->tel_zones.find(zone_id);
    // Only the zone is checked. The direction id is stored as it is and may name a direction that
    // was not loaded, for example a deleted one, so readers must allow for a failed lookup in
    // tel_directions.
    if (it == c->tel_zones.end()) {
      log_message_src(2, kSource, "Lost zone id found in dir_zones");
      continue;
    }
    log_message_src(7, kSource, "Insert zone/dir <%d>/<%d> link into storage", zone_id, dir_id);
    it->second.direction_ids.push_back(dir_id);
  }
}

// Creates the general link first, then the telephony rows, then the cache entry, and sends the
// notices last. The caller's rec is changed on the way: it receives the link id and the ids of its
// numbers.
void DBAccess::add_tel_slink(int service_id, int* link_id, tel_slink_info& rec, const user_info& owner,
                             int tariff_link_id, bool next_tariff) {
  // Refused before anything is written.
  const service_info& service = get_service_iter(service_id);
  if (service.service_type != kServiceTelephony)
    throw OBX::DBAGlukError(format_string("add_tel_slink: service %i is not a telephony service", service_id));

  set_link_account_flags(owner.basic_account, "Conflicts detected. Lounch dba verifier.");

  add_periodic_slink(service_id, link_id, owner, tariff_link_id, next_tariff);
  // The id is known only after add_periodic_slink has set *link_id, and the inserts below use it
  // as slink_id.
  rec.id = *link_id;
  sql_insert_tel_slink(rec);

  tel_slink_info& stored = cache_->telephony_links_storage[rec.id];
  // Copied after the inserts, so that the cached numbers already carry their table ids.
  stored = rec;
  // The account is found through the link just added, so this has to follow add_periodic_slink.
  // The flags are added to those already set.
  get_account_iter(get_slink_iter(rec.id).account_id).flags |= kAccountUsageFlags;

  trigger_rehash_periodic();
  log_message_src(7, kSource, "Send tel link rehash:%d", rec.id);
  // Passes the cached record and not the caller's rec, which may be gone sooner.
  OBX::ModMap::instance()->send_rehash(kRehashTelLink, kRehashAdded, &stored);
}

// Needs rec.id set. Besides writing the rows it fills in the id of each number and enters its keys
// in the lookup map, so the record should be copied to the cache only afterwards.
void DBAccess::sql_insert_tel_slink(tel_slink_info& rec) {
  DBACache* c = cache_;
  const std::string slink = format_string("%d", rec.id);
  for (tel_number_info& n : rec.numbers) {
    // The password is the SIP/RADIUS secret: stored plain, never logged.
    const std::string head = "INSERT INTO tel_numbers(slink_id,tel_number,login,password,allowed_cid) VALUES('" +
                             slink + "','" + escape_sql_string(n.tel_number) + "','" + escape_sql_string(n.login) +
                             "','";
    const std::string tail = "','" + escape_sql_string(n.allowed_cid) + "')";
    // The same statement with stars in place of the password, handed to exec along with the real
    // one.
    const std::string masked = head + "***" + tail;
    SQLResult r;
    exec(head + escape_sql_string(n.password) + tail, &r, masked.c_str());
    n.id = static_cast<int>(r.insert_id);
    // From here the number and login lead to the new link, even if another link held them before.
    enter_number(c, n, rec.id);
  }

  SQLResult r;
  exec("INSERT INTO tel_service_links(id) VALUES('" + slink + "')", &r);
  for (const auto& [zone, downloaded] : rec.used_time)
    exec(format_string("INSERT INTO tel_service_links_downloaded(slink_id,direction_id,downloaded) "
                       "VALUES('%d','%d','%lld')",
                       rec.id, zone, ll(downloaded)),
         &r);
  for (const auto& [key, p] : rec.prepaid)
    exec(format_string("INSERT INTO tel_service_links_prepaid(slink_id,tarif_key,downed_as_prepaid,old_prepaid,"
                       "custom_prepaid) VALUES('%d','%d','%lld','%lld','%lld')",
                       rec.id, key, ll(p.downed_as_prepaid), ll(p.old_prepaid), ll(p.custom_prepaid)),
         &r);
}

// Touches the cache only; the table rows stay. An unknown link is no error and changes nothing.
void DBAccess::drop_tel_slink(int link_id) {
  DBACache* c = cache_;
  auto it = c->telephony_links_storage.find(link_id);
  if (it == c->telephony_links_storage.end()) return;
  // A key another link took over (the replacement at a tariff change) stays with it.
  for (const tel_number_info& n : it->second.numbers) {
    // If link 20 has entered number 555 after link 10, the map holds 555 -> 20, and dropping link
    // 10 leaves that entry in place.
    forget_key(c, n.tel_number, link_id);
    forget_key(c, n.login, link_id);
  }
  // Comes last because the loop above reads the numbers from the very record that is erased here.
  c->telephony_links_storage.erase(it);
}
