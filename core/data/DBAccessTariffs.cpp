// Tariffs and the services they hold (tariffs_services_link).
#include <cstdlib>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::int_at;


}  // namespace

// Caches the tariffs and then attaches to each the services linked to it. load_tariffs empties the
// map and with it the attached services, so load_tariffs_services_link has to run after it, and
// after the services are loaded too. The link loader only adds to tariffs already cached, and it
// drops a row whose tariff or service is unknown or whose two sides disagree.
void DBAccess::load_tariffs() {
  std::map<int, tariff_info>& tariffs = cache_->tariffs;
  tariffs.clear();
  SQLResult r;
  select("SELECT id,name,create_date,who_create,change_date,who_change,expire_date,is_blocked FROM tariffs "
         "WHERE is_deleted=0",
         &r);
  for (auto& row : r.rows) {
    tariff_info t;
    t.id = int_at(row, 0);
    // The name is moved out of the result row, which isn't read again; the size test guards a row
    // that is too short.
    if (row.size() > 1) t.name = std::move(row[1]);
    t.create_date = int_at(row, 2);
    // The query has who_create before change_date; the record the other way round.
    t.who_create = int_at(row, 3);
    t.change_date = int_at(row, 4);
    t.who_change = int_at(row, 5);
    t.expire_date = int_at(row, 6);
    t.is_blocked = int_at(row, 7);
    // Rows come by ascending id as a rule, so the end is the right hint.
    tariffs.insert_or_assign(tariffs.end(), t.id, std::move(t));
  }
}

// Doesn't clear anything itself. The suggested statements start with "--", which makes them SQL
// comments: they do nothing until someone removes the dashes on purpose.
void DBAccess::load_tariffs_services_link() {
  DBACache* c = cache_;
  static const char kComment[] = "delete row in tariffs_services_link (NOT RECOMMENDED)";
  SQLResult r;
  select("SELECT tariff_id, service_id, q FROM tariffs_services_link WHERE is_deleted=0", &r);
  for (const auto& row : r.rows) {
    const int tariff_id = int_at(row, 0);
    const int service_id = int_at(row, 1);
    const int q = int_at(row, 2);
    auto tariff = c->tariffs.find(tariff_id);
    if (tariff == c->tariffs.end()) {
      verificator_warning(
          format_string("tariff %i doesn't exist in tariffs, but exist in tariffs_services_link", tariff_id), kComment,
          format_string("-- UPDATE tariffs_services_link SET is_deleted=1 WHERE tariff_id='%i'", tariff_id));
      continue;
    }
    auto service = c->services.find(service_id);
    if (service == c->services.end()) {
      verificator_warning(
          format_string("service %i doesn't exist in services_data, but exist in tariffs_services_link", service_id),
          kComment, format_string("-- UPDATE tariffs_services_link SET is_deleted=1 WHERE service_id='%i'", service_id));
      continue;
    }
    // The service record names its tariff as well, and both must agree. If service 12 has
    // tariff_id 3, a link row (4, 12, 1) is warned about and skipped, even though tariff 4 exists.
    if (service->second.tariff_id != tariff_id) {
      verificator_warning(format_string("strange row in tariffs_services_link for service %i", service_id), kComment,
                          format_string("-- UPDATE tariffs_services_link SET is_deleted=1 WHERE service_id='%i'",
                                        service_id));
      continue;
    }
    // The key is the parent service, not the service itself: row (3, 12, 1) with parent 7 gives
    // tariff 3 the entry 7 -> {12, 1}. Services with the same parent share a key within a tariff,
    // so the row read last stays.
    tariff->second.services[service->second.parent_service_id] = {service_id, q};
  }
}
