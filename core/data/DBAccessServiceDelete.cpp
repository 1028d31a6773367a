// Deletion of a service whose last link is gone.
#include <map>
#include <string>

#include "core/data/DBAccess.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"

namespace {

// The kind rows of a service type, soft-deleted in this order.
struct KindTables {
  int type;
  // Each statement has one %i, filled with the service id. Entries not listed are null through
  // aggregate initialisation, and the loop in __delete_service skips them.
  const char* const statements[4];
};

const KindTables kKindTables[] = {
    {kServiceOnce, {"UPDATE once_service_data SET is_deleted=1 WHERE id=%i"}},
    {kServiceIPTraffic, {"UPDATE iptraffic_services_data SET is_deleted=1 WHERE id=%i"}},
    {kServiceHotspot, {"UPDATE hotspot_services_data SET is_deleted=1 WHERE id=%i"}},
    {kServiceDialup, {"UPDATE dialup_services_data SET is_deleted=1 WHERE id=%i"}},
    {kServiceTelephony,
     {"UPDATE tel_services_data SET is_deleted=1 WHERE id=%i",
      "UPDATE tel_services_borders SET is_deleted=1 WHERE tel_service_id=%i",
      "UPDATE tel_services_prepaid SET is_deleted=1 WHERE tel_service_id=%i",
      "UPDATE tel_services_tr_mult SET is_deleted=1 WHERE tel_service_id=%i"}},
};

}  // namespace

// Every check that throws comes before the first UPDATE, so a service refused by them keeps its
// rows and cache entries; only delete_request_time may have changed. After that the order is
// tariff link, kind rows, periodic row, then the service itself.
void DBAccess::__delete_service(int service_id, bool force) {
  DBACache* c = cache_;
  const int time_now = now();

  // Stamped before any refusal: the expiry event looks at it, and would fire again at once.
  auto periodic = c->periodic_services.find(service_id);
  if (periodic != c->periodic_services.end()) {
    periodic->second.delete_request_time = time_now;
    // Without force, a periodic service that has not expired is left alone and the call returns
    // silently. With expire_date 1000 the call returns at time 900 and goes on at time 1000.
    if (!force && periodic->second.expire_date > time_now) return;
  }

  service_info& service = get_service_iter(service_id);
  if (service.links_count > 0)
    throw OBX::DBAGlukError(format_string("DBAccess::__delete_service, service_id=%i, links_count %i", service_id,
                                          service.links_count));
  const int type = service.service_type;

  SQLResult r;
  if (service.tariff_id != 0) {
    tariff_info& tariff = get_tariff_iter(service.tariff_id);
    if (tariff.current_links > 0)
      throw OBX::DBAGlukError(format_string("you can't delete service %i while it is in linked tp", service_id));
    // The tariff's map is keyed by the parent service id, not by the id of the service being
    // deleted.
    auto entry = tariff.services.find(service.parent_service_id);
    if (entry == tariff.services.end())
      throw OBX::DBAGlukError(format_string("gluk while del %i service from %i tp", service_id, service.tariff_id));
    exec(format_string("UPDATE tariffs_services_link SET is_deleted='1' WHERE is_deleted='0' AND tariff_id='%i' AND "
                       "service_id='%i'",
                       service.tariff_id, service_id),
         &r);
    // Erased only after the UPDATE, so an exception from exec leaves the tariff's map as it was.
    tariff.services.erase(entry);
  }

  switch (type) {
    case kServiceOnce: c->once_services.erase(service_id); break;
    case kServiceIPTraffic: c->iptraffic_services.erase(service_id); break;
    case kServiceHotspot: c->hotspot_services.erase(service_id); break;
    case kServiceDialup: c->dialup_services.erase(service_id); break;
    case kServiceTelephony: c->telephony_services_storage.erase(service_id); break;
    default: break;
  }
  // A telephony service runs four statements here and a hotspot service one; a type that is not in
  // the table runs none.
  for (const KindTables& kind : kKindTables) {
    if (kind.type != type) continue;
    for (const char* stmt : kind.statements)
      if (stmt) exec(format_string(stmt, service_id), &r);
  }

  // Reuses the iterator found at the top, so no step in between may erase this entry from
  // periodic_services.
  if (periodic != c->periodic_services.end()) {
    c->periodic_services.erase(periodic);
    exec(format_string("UPDATE periodic_services_data SET is_deleted=1 WHERE id=%i", service_id), &r);
  }
  exec(format_string("UPDATE services_data SET is_deleted=1 WHERE id=%i", service_id), &r);
  // Must stay last: the service reference is still read further up and must not be used once the
  // entry is gone.
  c->services.erase(service_id);
}

void DBAccess::delete_service_locked(int service_id, bool force) {
  LockGuard guard(kLockCache);
  __delete_service(service_id, force);
}
