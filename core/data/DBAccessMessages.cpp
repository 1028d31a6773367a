// Small operations that belong to no loader: the messages for the tray notifier, the extra
// RADIUS attributes of a service, and the firewall manager's locked copy of a link.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/records/TrayMessageRecord.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "DBAccess";

}  // namespace

void DBAccess::add_message(const TrayMessageRecord& msg) {
  LockGuard guard(kLockCache);
  __add_message(msg);
}

void DBAccess::__add_message(const TrayMessageRecord& msg) {
  const std::string stmt =
      "INSERT INTO messages(sender_id,receiver_id,subject,message,is_for_all,send_date) VALUES('" +
      format_string("%i", msg.sender_id) + "','" + format_string("%i", msg.receiver_id) + "','" +
      escape_sql_string(msg.subject) + "','" + escape_sql_string(msg.message) + "','" +
      format_string("%i", msg.is_for_all) + "','" + format_string("%i", msg.send_date) + "')";
  SQLResult r;
  exec(stmt, &r);
}

void DBAccess::get_messages4user(int uid, int first_id, std::vector<TrayMessageRecord>* out) {
  SQLResult r;
  select(format_string("SELECT id,sender_id,receiver_id,subject,message,is_for_all,send_date FROM messages "
                       "WHERE id>='%i' AND (receiver_id='%i' OR is_for_all<>0) ORDER BY id",
                       first_id, uid),
         &r);
  for (const std::vector<std::string>& row : r.rows) {
    if (row.size() < 7) throw OBX::DBASQLError("Currupted result got...");
    TrayMessageRecord m;
    m.id = atoi(row[0].c_str());
    m.sender_id = atoi(row[1].c_str());
    m.receiver_id = atoi(row[2].c_str());
    m.subject = row[3];
    m.message = row[4];
    m.is_for_all = atoi(row[5].c_str());
    m.send_date = atoi(row[6].c_str());
    out->push_back(std::move(m));
  }
}

int DBAccess::get_radius_data(std::vector<radius_attr>* out, int owner_id, int owner_type) {
  if (!out) throw OBX::DBASQLError("NULL argument specified...");
  char stmt[512];
  const int n = snprintf(stmt, sizeof stmt,
                         "SELECT id,vendor,attr,value FROM radius_data WHERE owner_id='%d' AND owner_type='%d'",
                         owner_id, owner_type);
  if (n < 0 || static_cast<size_t>(n) >= sizeof stmt) throw OBX::DBASQLError("Failed to construct select string...");

  SQLResult r;
  select(stmt, &r);
  out->resize(r.rows.size());
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const std::vector<std::string>& row = r.rows[i];
    if (row.size() < 4) throw OBX::DBASQLError("Currupted result got...");
    radius_attr& a = (*out)[i];
    a.vendor = atoi(row[1].c_str());
    a.attr = atoi(row[2].c_str());
    a.value.assign(row[3].size() / 2, 0);
    a.value.resize(hex_decode(row[3].data(), row[3].size(), a.value.data()));
    log_message_src(7, kSource, "Found custom radius attribute <%d> vendor <%d>", a.attr, a.vendor);
  }
  return 0;
}

slink_info DBAccess::get_link_info(int link_id) {
  LockGuard guard(kLockCache);
  const slink_info& sl = get_slink_iter(link_id);
  slink_info copy;
  copy.id = sl.id;
  copy.service_id = sl.service_id;
  copy.account_id = sl.account_id;
  copy.user_id = sl.user_id;
  copy.tariff_link_id = sl.tariff_link_id;
  return copy;
}
