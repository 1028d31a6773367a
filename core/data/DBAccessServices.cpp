// Services (the first half of their fill step): the services_data rows, the record of each
// kind, IP-traffic border tables and hotspot/dial-up cost info, and their getters.
// A row that fails its check is reported to the verificator and left out of the cache.
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/internal/CacheLookups.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::flag_at;
using row_columns::int64_at;
using row_columns::int_at;
using row_columns::real_at;
using row_columns::text_at;


// Rebuilds the cached services from the database, kind by kind, and reads the price tables that
// IP-traffic, hotspot and dial-up services refer to. load_services fills the general service map
// first; the later steps look their row's id up there through has_type, so a row whose service is
// absent or of another type can be told apart. The border and cost loaders fill a map inside the
// record being built, and the record moves into the cache only after its check. Time ranges and
// traffic classes are only looked up here, so they must be cached before load_services runs.
bool has_type(const DBACache* c, int service_id, int low, int high) {
  return cache_lookups::service_has_type(c, service_id, low, high);
}

}  // namespace

// The order of the steps matters: services_data feeds every has_type check, and the links are
// loaded after the kinds they belong to. Each map is cleared just before its own query, so a
// repeated call replaces the old content and references into the old records no longer hold.
void DBAccess::load_services() {
  DBACache* c = cache_;

  // 1. services_data
  c->services.clear();
  SQLResult services;
  select(
      "SELECT id, service_type, service_name, comment, comission_value, tariff_id, parent_service_id, "
      "link_by_default, default_dp_type FROM services_data WHERE is_deleted=0",
      &services);
  for (const auto& row : services.rows) {
    service_info s;
    s.id = int_at(row, 0);
    s.service_type = int_at(row, 1);
    s.service_name = text_at(row, 2);
    s.comment = text_at(row, 3);
    s.comission_value = real_at(row, 4);
    s.tariff_id = int_at(row, 5);
    s.parent_service_id = int_at(row, 6);
    s.link_by_default = int_at(row, 7);
    s.default_dp_type = int_at(row, 8);
    // The key is read from s.id, an int that the move leaves unchanged. If an id came twice, the
    // later row would replace the earlier one.
    c->services[s.id] = std::move(s);
  }

  // 2. periodic data, for every type from periodic to telephony
  c->periodic_services.clear();
  SQLResult periodic;
  select(
      "SELECT id, cost, discount_method, start_date, expire_date, radius_sessions_limit FROM periodic_services_data "
      "WHERE is_deleted=0",
      &periodic);
  for (const auto& row : periodic.rows) {
    const int id = int_at(row, 0);
    // The range covers several kinds because a service of any of them also has a periodic part: a
    // dial-up service, for instance, has an entry both here and in dialup_services.
    if (!has_type(c, id, kServicePeriodic, kServiceTelephony)) {
      report_unexpected_row("periodic_services_data", id);
      continue;
    }
    periodic_service_info p;
    p.id = id;
    p.cost = real_at(row, 1);
    p.discount_method = int_at(row, 2);
    p.start_date = int_at(row, 3);
    p.expire_date = int_at(row, 4);
    p.radius_sessions_limit = int_at(row, 5);
    c->periodic_services[id] = p;
  }

  // 3. IP traffic: the classes come first, so their reports precede the service check.
  c->iptraffic_services.clear();
  SQLResult iptraffic;
  select("SELECT id, tst_id, null_service_prepaid FROM iptraffic_services_data WHERE is_deleted=0", &iptraffic);
  for (const auto& row : iptraffic.rows) {
    iptraffic_service_info rec;
    rec.id = int_at(row, 0);
    // tst_id only selects the class rows below and isn't kept in the record.
    const int tst_id = int_at(row, 1);
    rec.null_service_prepaid = flag_at(row, 2);

    SQLResult classes;
    select(format_string("SELECT tclass_id, borders_id, prepaid_units, group_id, tariff_formula, prepaid_units_max "
                         "FROM traf_serv_tclasses WHERE tst_id='%i'",
                         tst_id),
           &classes);
    for (const auto& cl : classes.rows) {
      const int tclass_id = int_at(cl, 0);
      // A class missing from the cache is skipped before anything is stored, so prepaid_units,
      // prepaid_units_max and borders hold known classes only.
      if (!c->tclasses.count(tclass_id)) {
        verificator_error(
            format_string("entry in traf_serv_tclasses, tclass_id=%i, tst_id=%i. tclass not exists", tclass_id, tst_id),
            "del entry in traf_serv_tclasses",
            format_string("DELETE FROM traf_serv_tclasses WHERE tclass_id=%i AND tst_id=%i", tclass_id, tst_id), false);
        continue;
      }
      // The first row of a class wins. With rows (class 10, 500 units) and (class 10, 900 units),
      // the record keeps 500 and the second row only causes a warning.
      if (rec.prepaid_units.count(tclass_id)) {
        verificator_warning(
            format_string("duplicate entry in traf_serv_tclasses, tclass_id=%i, tst_id=%i", tclass_id, tst_id),
            "no sql, try to del one of entry", "");
        continue;
      }
      rec.prepaid_units[tclass_id] = int64_at(cl, 2);
      rec.prepaid_units_max[tclass_id] = int64_at(cl, 5);
      // Indexing creates the border table of this class, and the call fills it in place. The table
      // is never left empty, since the loader adds a border at 0 when none was read.
      load_iptraffic_borders(&rec.borders[tclass_id], int_at(cl, 1));
      const int group_id = int_at(cl, 3);
      // Group 0 means that the class is in no group, so such a class has no entry in groups. The
      // formula is kept per group, not per class: if classes 10 and 11 share group 2 with formulas
      // 1 and 3, formulas[2] ends as 3, from the row read last.
      if (group_id != 0) {
        rec.groups[tclass_id] = group_id;
        rec.formulas[group_id] = int_at(cl, 4);
      }
    }

    if (!has_type(c, rec.id, kServiceIPTraffic, kServiceIPTraffic)) {
      report_unexpected_row("iptraffic_services_data", rec.id);
      continue;
    }
    c->iptraffic_services[rec.id] = std::move(rec);
  }

  // 4. hotspot
  c->hotspot_services.clear();
  SQLResult hotspot;
  select("SELECT id, hotspot_cost_info_id, null_service_prepaid FROM hotspot_services_data WHERE is_deleted=0",
         &hotspot);
  for (const auto& row : hotspot.rows) {
    hotspot_service_info rec;
    rec.id = int_at(row, 0);
    rec.null_service_prepaid = flag_at(row, 2);
    // Loaded before the type check, so problems in the cost info are reported even when the
    // service row itself is then left out.
    load_cost_info(&rec.cost_info, int_at(row, 1), kServiceHotspot);
    if (!has_type(c, rec.id, kServiceHotspot, kServiceHotspot)) {
      report_unexpected_row("hotspot_services_data", rec.id);
      continue;
    }
    // Reached only by rows that passed the check; the attributes go into the record before it is
    // moved into the cache.
    get_radius_data(&rec.radius_attrs, rec.id, kServiceHotspot);
    c->hotspot_services[rec.id] = std::move(rec);
  }

  // 5. dial-up
  c->dialup_services.clear();
  SQLResult dialup;
  select(
      "SELECT id, dialup_cost_info_id, null_service_prepaid, pool_name, max_timeout, login_prefix "
      "FROM dialup_services_data WHERE is_deleted=0",
      &dialup);
  for (const auto& row : dialup.rows) {
    dialup_service_info rec;
    rec.id = int_at(row, 0);
    rec.null_service_prepaid = flag_at(row, 2);
    rec.pool_name = text_at(row, 3);
    rec.max_timeout = int_at(row, 4);
    rec.login_prefix = text_at(row, 5);
    load_cost_info(&rec.cost_info, int_at(row, 1), kServiceDialup);
    if (!has_type(c, rec.id, kServiceDialup, kServiceDialup)) {
      report_unexpected_row("dialup_services_data", rec.id);
      continue;
    }
    get_radius_data(&rec.radius_attrs, rec.id, kServiceDialup);
    c->dialup_services[rec.id] = std::move(rec);
  }

  // 6. to 11. the links of the kinds above
  load_service_links();

  // 12. once
  c->once_services.clear();
  SQLResult once;
  select("SELECT id, cost FROM once_service_data WHERE is_deleted=0", &once);
  for (const auto& row : once.rows) {
    const int id = int_at(row, 0);
    if (!has_type(c, id, kServiceOnce, kServiceOnce)) {
      report_unexpected_row("once_service_data", id);
      continue;
    }
    once_service_info rec;
    rec.id = id;
    rec.cost = real_at(row, 1);
    c->once_services[id] = rec;
  }

  // 13. once links
  load_once_links();
}

// Fills the table with cost by border and makes sure that it has an entry for border 0. If a
// border occurs twice, the cost read last stays.
void DBAccess::load_iptraffic_borders(border_table* table, int borders_id) {
  table->clear();
  SQLResult r;
  select(format_string("SELECT border, cost FROM iptraffic_borders WHERE borders_id='%i'", borders_id), &r);
  for (const auto& row : r.rows) (*table)[int64_at(row, 0)] = real_at(row, 1);
  // Tested on the rows read, not on the table, and the zero border is added either way: an unknown
  // borders_id gives a warning and a table that costs 0.0 from 0 on.
  if (r.rows.empty())
    verificator_warning(
        format_string("ip traffic borders with id %i not exist", borders_id), "insert zero border",
        format_string("INSERT INTO iptraffic_borders(border,cost,borders_id) VALUES('0','0','%i')", borders_id));
  table->emplace(0, 0.0);  // keeps a cost read for border 0
}

// Fills the map with cost by time range. Any kind other than kServiceHotspot is read as dial-up,
// so callers must pass one of these two.
void DBAccess::load_cost_info(cost_info_map* map, int cost_info_id, int kind) {
  const bool hotspot = kind == kServiceHotspot;
  const char* name = hotspot ? "hotspot" : "dialup";
  map->clear();
  SQLResult r;
  // The kind's name builds both the table and the column: "hotspot" gives hotspot_cost_info and
  // hotspot_cost_info_id.
  select(format_string("SELECT timerange_id, cost FROM %s_cost_info WHERE %s_cost_info_id='%i'", name, name,
                       cost_info_id),
         &r);
  for (const auto& row : r.rows) {
    const int range = int_at(row, 0);
    // Range 0 is accepted without a lookup; any other range must be in the cached time ranges, or
    // its cost is left out.
    if (range != 0 && !cache_->time_ranges.count(range)) {
      verificator_error(format_string("%s cost info %i refers to time range %i which not exist", name, cost_info_id,
                                      range),
                        "delete cost info",
                        format_string("DELETE FROM %s_cost_info WHERE %s_cost_info_id='%i'", name, name, cost_info_id),
                        false);
      continue;
    }
    (*map)[range] = real_at(row, 1);
  }
  // Only a cost info without any rows is warned about here. If rows exist but all name unknown
  // ranges, the map is empty too, and the errors above have already told of it.
  if (r.rows.empty())
    verificator_warning(format_string("%s cost info with id %i not exist", name, cost_info_id), "insert zero cost info",
                        format_string("INSERT INTO %s_cost_info(timerange_id,cost,%s_cost_info_id) VALUES('0','0','%i')",
                                      name, name, cost_info_id));
}

// Hands out a reference that can be written through, not a copy. It must not be kept across
// load_services, which clears the map.
iptraffic_service_info& DBAccess::get_iptraffic_service_iter(int id) {
  return cache_lookups::find_or_throw(cache_->iptraffic_services, id, "trying to get not existing ip traffic service %i");
}

dialup_service_info& DBAccess::get_dialup_service_iter(int id) {
  return cache_lookups::find_or_throw(cache_->dialup_services, id, "trying to get unexist dialup service %i");
}
