// System accounts (the logins of administrators and system clients), system groups with
// their function rights, and the rights query of a logged-in id.
#include <cstdint>
#include <cstdlib>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "core/data/OBXCtx.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

// Loads the administrative logins and the groups that grant function rights, and answers two
// questions from them: the account of an id, and the functions that an id may use. Accounts and
// groups meet only through the id, which get_fids4user looks for among the members of each group.
// The loaders rebuild their maps without taking a lock themselves, while the two queries each take
// one.
constexpr const char* kSource = "DBAccess";

using row_columns::bits_at;
using row_columns::text_at;

}  // namespace

void DBAccess::load_system_accounts() {
  DBACache* c = cache_;
  c->system_accounts.clear();
  SQLResult r;
  select("SELECT id,login,password,ip,mask FROM system_accounts WHERE is_deleted=0", &r);
  for (const auto& row : r.rows) {
    system_account_info a;
    a.id = row_columns::int_at(row, 0);
    a.login = text_at(row, 1);
    // The session lower-cases the name it receives and compares exactly.
    to_lower(a.login.data(), a.login.size());
    a.password = decrypt_db_value(text_at(row, 2));
    // Values above 2147483647 turn negative but keep their 32 bits: 4294967295 becomes -1. Compare
    // these fields bit by bit, not by size.
    a.ip = static_cast<int>(bits_at(row, 3));  // unsigned 32-bit in the table
    a.mask = static_cast<int>(bits_at(row, 4));
    c->system_accounts[a.id] = std::move(a);
  }
  log_message_src(5, kSource, "Summary sys users fetched: %u", static_cast<unsigned>(c->system_accounts.size()));
}

void DBAccess::load_system_groups() {
  DBACache* c = cache_;
  c->system_groups.clear();
  try {
    // The group list is read in full and its result released before the member and rights queries
    // of each group begin.
    std::vector<sys_group_info> groups;
    {
      SQLResult r;
      select("SELECT id,name,info FROM system_group_info", &r);
      for (const auto& row : r.rows) {
        sys_group_info g;
        if (row.size() < 3) {
          log_message_src(3, kSource, "Unable to fetch System Group info");
        } else {
          g.id = atoi(row[0].c_str());
          g.name = row[1];
          g.info = row[2];
        }
        groups.push_back(std::move(g));
      }
    }
    for (const sys_group_info& g : groups) {
      // The group enters the cache before its members and rights are read. If a later query
      // throws, it stays with what was read up to then.
      sys_group_info& cached = c->system_groups[g.id] = g;
      const std::string where = " WHERE group_id='" + format_string("%i", g.id) + "'";

      cached.members.clear();
      SQLResult members;
      select("SELECT user_id FROM system_groups" + where, &members);
      for (const auto& row : members.rows) {
        if (row.empty())
          log_message_src(3, kSource, "Unable to fetch System Group user info");
        else
          cached.members.insert(atoi(row[0].c_str()));
      }

      SQLResult fids;
      select("SELECT fid FROM system_rights" + where, &fids);
      // Sized to the row count in advance, so a row without columns leaves a 0 in its place.
      cached.fids.assign(fids.rows.size(), 0);
      for (size_t i = 0; i < fids.rows.size(); ++i) {
        if (fids.rows[i].empty())
          log_message_src(3, kSource, "Unable to fetch System Group FID info");
        else
          cached.fids[i] = atoi(fids.rows[i][0].c_str());
      }
    }
  } catch (const OBX::DBAError& e) {
    // Rights are not worth a failed start: the groups read so far stay.
    log_message_src(2, kSource, "Storage fill aborted: %s", e.message().c_str());
  }
}

// Copies the account while the lock is held, so the caller can go on using it after a reload. For
// an unknown id only out->id is set, to 0; the other fields keep their old content, so test the id
// first.
void DBAccess::get_system_account(int id, system_account_info* out) {
  LockGuard guard(kLockCache);
  auto it = cache_->system_accounts.find(id);
  if (it == cache_->system_accounts.end()) {
    out->id = 0;
    return;
  }
  *out = it->second;
}

// Adds up the rights of all groups that have the id as a member. Rights are only granted, never
// taken away: with {5: false, 7: false} and a group holding 5 and 9, the map becomes {5: true, 7:
// false, 9: true}. The result is always 0, also for an id in no group.
int DBAccess::get_fids4user(int id, std::map<int, bool>* rights) {
  LockGuard guard(kLockRights);
  for (const auto& [group_id, group] : cache_->system_groups) {
    if (!group.members.count(id)) {
      log_message_src(7, kSource, "Group: %d not from %d", id, group_id);
      continue;
    }
    log_message_src(7, kSource, "Group: %d from %d", id, group_id);
    // Membership in group 1 allows every function already in the map but adds none, so the caller
    // has to fill in the known functions beforehand; an empty map stays empty.
    if (group_id == 1) {
      for (auto& [fid, allowed] : *rights) allowed = true;
      break;
    }
    for (int fid : group.fids) (*rights)[fid] = true;
  }
  return 0;
}
