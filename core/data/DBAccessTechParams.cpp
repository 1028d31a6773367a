// Technical parameters of service links: their loader, their deletion and move.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::int_at;
using row_columns::text_at;

}  // namespace

void DBAccess::load_tech_params() {
  DBACache* c = cache_;
  c->tech_params.clear();

  SQLResult params;
  select("SELECT id, type_id, param, reg_date, passwd, slink_id FROM slink_tech_param ORDER BY slink_id", &params);
  if (params.rows.empty()) return;
  SQLResult types;
  select("SELECT id,name FROM slink_tech_param_type ORDER BY id", &types);
  if (types.rows.empty()) return;
  if (c->services.empty()) return;

  std::map<int, std::string> type_names;
  for (auto& row : types.rows) type_names[int_at(row, 0)] = text_at(row, 1);

  // One pass over the rows: they come grouped by link, so the map is searched only where
  // the link changes. Rows keep their query order within a link.
  std::map<int, std::vector<tech_param_info>> by_link;
  std::vector<tech_param_info>* current = nullptr;
  int current_link = 0;
  for (auto& row : params.rows) {
    tech_param_info p;
    p.id = int_at(row, 0);
    p.type_id = int_at(row, 1);
    if (row.size() > 2) p.param = std::move(row[2]);
    p.reg_date = int_at(row, 3);
    if (row.size() > 4) p.passwd = std::move(row[4]);
    p.slink_id = int_at(row, 5);
    auto type = type_names.find(p.type_id);
    if (type != type_names.end()) p.type_name = type->second;
    if (!current || p.slink_id != current_link) {
      current = &by_link[p.slink_id];
      current_link = p.slink_id;
    }
    current->push_back(std::move(p));
  }

  // Every cached link gets its entry, empty or not; rows of links not cached are dropped.
  // Both maps ascend by link id, so one merge walk pairs them.
  static const std::string kNoName;
  auto group = by_link.begin();
  for (const auto& [link_id, link] : c->slinks) {
    while (group != by_link.end() && group->first < link_id) ++group;
    std::vector<tech_param_info> list;
    if (group != by_link.end() && group->first == link_id) list = std::move(group->second);
    // A plain find: a lookup must not leave an empty service behind.
    auto service = c->services.find(link.service_id);
    const std::string& name = service == c->services.end() ? kNoName : service->second.service_name;
    for (tech_param_info& p : list) p.service_name = name;
    c->tech_params.emplace_hint(c->tech_params.end(), link_id, std::move(list));
  }
}

void DBAccess::delete_tech_param(int param_id, int link_id) {
  SQLResult r;
  exec(format_string("DELETE FROM slink_tech_param WHERE id='%i'", param_id), &r);
  auto entry = cache_->tech_params.find(link_id);
  if (entry == cache_->tech_params.end()) return;
  std::vector<tech_param_info>& list = entry->second;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->id == param_id) {
      list.erase(it);
      return;
    }
}

void DBAccess::delete_tech_params4slink(int link_id) {
  auto entry = cache_->tech_params.find(link_id);
  if (entry == cache_->tech_params.end()) return;
  // The map's nodes stay put, so the entry outlives each deletion.
  while (!entry->second.empty()) delete_tech_param(entry->second.front().id, link_id);
}

void DBAccess::__change_slink_for_tech_param(int old_link_id, int new_link_id) {
  if (old_link_id == 0 || new_link_id == 0)
    throw OBX::DBAExistingError("__change_slink_for_tech_param:slink_id is null. Please correct!");
  auto& params = cache_->tech_params;
  auto old_entry = params.find(old_link_id);
  if (old_entry == params.end()) return;
  // Moving a link onto itself changes nothing (and must not double its list).
  if (old_link_id == new_link_id) return;

  std::vector<tech_param_info>& moved = old_entry->second;
  for (tech_param_info& p : moved) {
    SQLResult r;
    exec(format_string("UPDATE slink_tech_param SET slink_id='%i' WHERE slink_id='%i' AND id='%i'", new_link_id,
                       old_link_id, p.id),
         &r);
    p.slink_id = new_link_id;
  }

  // Appended, not replacing: the new link's own rows stay in the table, so they stay cached.
  std::vector<tech_param_info> list = std::move(moved);
  params.erase(old_entry);
  std::vector<tech_param_info>& target = params[new_link_id];
  target.insert(target.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}
