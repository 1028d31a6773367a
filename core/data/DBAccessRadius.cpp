// The RADIUS server's own tables, cached for the module that feeds the server.
#include <map>
#include <utility>

#include "core/data/DBAccess.h"
#include "core/data/OBXCtx.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/LockSet.h"

using row_columns::bits_at;
using row_columns::int_at;
using row_columns::text_at;

// Refreshes the cached RADIUS tables one after another. Each loader fills a local container from
// its SELECT and swaps it into cache_ as its last step, so an exception part way leaves that
// table's old content in place, while tables loaded earlier in the sequence stay new. No lock is
// taken here.
void DBAccess::load_radius() {
  load_radius_nas();
  load_radius_realms();
  load_radius_named_pools();
}

void DBAccess::load_radius_nas() {
  std::map<int, radius_nas_info> nas;
  SQLResult r;
  // The statement names the secret columns only, so its log line carries no secret.
  select("SELECT id, name, auth_secret, acct_secret FROM radius_nas WHERE is_deleted=0 ORDER BY id", &r);
  for (const auto& row : r.rows) {
    radius_nas_info n;
    n.id = int_at(row, 0);
    n.name = text_at(row, 1);
    // The cache holds the decrypted value, so code that reads it from there must not decrypt
    // again.
    n.auth_secret = decrypt_db_value(text_at(row, 2));
    n.acct_secret = decrypt_db_value(text_at(row, 3));
    get_radius_data(&n.radius_attrs, n.id, kRadiusOwnerNas);
    nas[n.id] = std::move(n);
  }
  cache_->radius_nas.swap(nas);
}

void DBAccess::load_radius_realms() {
  std::vector<std::string> realms;
  SQLResult r;
  select("SELECT name FROM radius_realms ORDER BY name", &r);
  for (const auto& row : r.rows) realms.push_back(text_at(row, 0));
  cache_->radius_realms.swap(realms);
}

void DBAccess::load_radius_named_pools() {
  std::map<int, radius_pool_info> pools;
  SQLResult r;
  select("SELECT id, name, ip, mask FROM radius_named_pools WHERE is_deleted=0 ORDER BY id", &r);
  for (const auto& row : r.rows) {
    radius_pool_info p;
    p.id = int_at(row, 0);
    p.name = text_at(row, 1);
    p.ip = bits_at(row, 2);
    p.mask = bits_at(row, 3);
    pools[p.id] = std::move(p);
  }
  cache_->radius_named_pools.swap(pools);
}

// Holds kLockCache across the queries as well as the swaps, so other holders of that lock never
// meet a half-done refresh.
void DBAccess::reload_radius_locked() {
  LockGuard guard(kLockCache);
  load_radius();
}
