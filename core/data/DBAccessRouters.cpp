// The routers table, read from the database each time (it is not cached).
#include <map>
#include <utility>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/LockSet.h"

void DBAccess::load_routers(std::map<int, router_info>* out) {
  out->clear();
  SQLResult r;
  // The statement names the password column only, so its log line carries no secret.
  select("SELECT id, router_type, router_ip, login, password, router_comments FROM routers_info WHERE is_deleted=0",
         &r);
  for (const auto& row : r.rows) {
    router_info rt;
    rt.id = row_columns::int_at(row, 0);
    rt.router_type = row_columns::int_at(row, 1);
    rt.router_ip = row_columns::text_at(row, 2);
    rt.login = row_columns::text_at(row, 3);
    rt.password = row_columns::text_at(row, 4);
    rt.router_comments = row_columns::text_at(row, 5);
    (*out)[rt.id] = std::move(rt);
  }
}

void DBAccess::load_routers_locked(std::map<int, router_info>* out) {
  LockGuard guard(kLockCache);
  load_routers(out);
}
