// The firewall rules of users, read from the database each time (they are not cached).
#include <set>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/LockSet.h"

namespace {

// " OR (col IN (a,b,...))", or nothing for no ids; 0 never selects a row.
std::string any_of(const char* column, const std::set<int>& ids) {
  std::string out;
  for (int id : ids) {
    if (id == 0) continue;
    out += out.empty() ? " OR (" + std::string(column) + " IN (" : ",";
    out += std::to_string(id);
  }
  if (!out.empty()) out += "))";
  return out;
}

// What selects a user's rules: its groups and the tariffs of its accounts. Caller holds mask
// kLockCache.
void user_keys(DBAccess* dba, int uid, std::set<int>* groups, std::set<int>* tariffs) {
  user_info user;
  dba->__get_user_record(uid, &user);
  groups->insert(user.group_ids.begin(), user.group_ids.end());
  DBACache* cache = dba->cache();
  auto it = cache->user_accounts.find(uid);
  if (it == cache->user_accounts.end()) return;
  for (int account_id : it->second) {
    const auto a = cache->accounts.find(account_id);
    if (a == cache->accounts.end()) continue;
    for (const auto& [link_id, pair] : a->second.tariff_pairs) tariffs->insert(pair.tariff_id);
  }
}

firewall_rule_info rule_of(const auto& row) {
  firewall_rule_info rule;
  rule.rule_on = row_columns::text_at(row, 0);
  rule.rule_off = row_columns::text_at(row, 1);
  rule.router_id = row_columns::int_at(row, 2);
  return rule;
}

}  // namespace

void DBAccess::get_firewall_rules(int uid, std::vector<firewall_rule_info>* out) {
  out->clear();
  LockGuard guard(kLockCache);
  std::set<int> groups, tariffs;
  user_keys(this, uid, &groups, &tariffs);
  // Only integers go into the statement.
  std::string stmt = "SELECT rule_on, rule_off, router_id FROM firewall_rules WHERE is_deleted=0 AND (is_for_all=1";
  if (uid != 0) stmt += " OR uid=" + std::to_string(uid);
  stmt += any_of("group_id", groups);
  stmt += any_of("tariff_id", tariffs);
  stmt += ") ORDER BY id";
  SQLResult r;
  select(stmt, &r);
  for (const auto& row : r.rows) out->push_back(rule_of(row));
}

void DBAccess::get_firewall_rules_of_users(const std::vector<int>& uids,
                                           std::vector<std::vector<firewall_rule_info>>* out) {
  out->assign(uids.size(), {});
  LockGuard guard(kLockCache);
  SQLResult r;
  select("SELECT rule_on, rule_off, router_id, uid, is_for_all, group_id, tariff_id FROM firewall_rules "
         "WHERE is_deleted=0 ORDER BY id",
         &r);
  struct Row {
    firewall_rule_info rule;
    int uid, for_all, group, tariff;
  };
  std::vector<Row> rows;
  for (const auto& row : r.rows)
    rows.push_back({rule_of(row), row_columns::int_at(row, 3), row_columns::int_at(row, 4),
                    row_columns::int_at(row, 5), row_columns::int_at(row, 6)});
  if (rows.empty()) return;
  // The same choice as get_firewall_rules makes in its statement.
  for (size_t i = 0; i < uids.size(); ++i) {
    const int uid = uids[i];
    std::set<int> groups, tariffs;
    user_keys(this, uid, &groups, &tariffs);
    for (const Row& row : rows) {
      const bool match = row.for_all == 1 || (uid != 0 && row.uid == uid) ||
                         (row.group != 0 && groups.count(row.group)) || (row.tariff != 0 && tariffs.count(row.tariff));
      if (match) (*out)[i].push_back(row.rule);
    }
  }
}
