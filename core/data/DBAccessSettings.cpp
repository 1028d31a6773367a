// The settings table obx5_settings: reading a variable, loading the cached settings with
// their defaults and limits, and writing one value.
#include <cstdlib>
#include <set>

#include "core/data/DBAccess.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

namespace {

// Reads named settings from a table of variable and value rows, turns them into typed cache
// fields, and writes single values back. The small readers go through get_first_setting, which
// takes the first row that get_setting returns; only the notification borders use all rows of
// their variable. load_settings assigns each field on every run, from the row or from a default,
// so nothing of an earlier load remains. set_setting changes the table, sends a rehash and then
// runs load_settings again, all under the cache lock.
constexpr const char* kSource = "DBAccess";

bool first_value(DBAccess* dba, const char* variable, std::string* value) {
  return dba->get_first_setting(variable, value);
}

// The default stands in only for a missing row. A row that holds text without a leading number
// gives 0, because atoi does, and not the default.
int read_int(DBAccess* dba, const char* variable, int missing) {
  std::string v;
  return first_value(dba, variable, &v) ? atoi(v.c_str()) : missing;
}

double read_real(DBAccess* dba, const char* variable, double missing) {
  std::string v;
  return first_value(dba, variable, &v) ? atof(v.c_str()) : missing;
}

// A row with an empty value counts as present, so the result is then an empty string and not the
// default.
std::string read_text(DBAccess* dba, const char* variable, const char* missing) {
  std::string v;
  return first_value(dba, variable, &v) ? v : std::string(missing);
}

}  // namespace

// Replaces the content of values and returns its new size; 0 means that the variable has no row.
// The query sets no order, so the rows come as the database returns them.
int DBAccess::get_setting(const std::string& variable, std::vector<std::string>* values) {
  values->clear();
  SQLResult r;
  select("SELECT value FROM obx5_settings WHERE variable='" + escape_sql_string(variable) + "'", &r);
  // A row without columns still adds an empty string, which keeps the count equal to the number of
  // rows.
  for (auto& row : r.rows) values->push_back(row.empty() ? std::string() : row[0]);
  return static_cast<int>(values->size());
}

// On false, *value is left as it was, so callers have to test the result before they use it.
bool DBAccess::get_first_setting(const std::string& variable, std::string* value) {
  std::vector<std::string> values;
  if (get_setting(variable, &values) == 0 || values.empty()) return false;
  *value = values.front();
  return true;
}

// Collects the borders from all rows of the variable, where each row may hold several numbers
// parted by spaces or tabs. Rows "100 50" and "50" give the list 50, 100.
void DBAccess::load_notification_borders() {
  DBACache* c = cache_;
  c->notification_borders.clear();
  std::vector<std::string> values;
  get_setting("notification_borders", &values);
  // The set both sorts the borders and drops repeated ones before they go into the cached list.
  std::set<double> borders;
  for (const std::string& value : values) {
    const char* p = value.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    while (*p) {
      char* end = nullptr;
      const double v = strtod(p, &end);
      // A number counts only if it ends at a blank or at the end of the text. For "10x 20", strtod
      // stops at the x, so the whole word "10x" is logged and skipped, and 20 is still taken.
      if (end != p && (*end == '\0' || *end == ' ' || *end == '\t')) {
        borders.insert(v);
        p = end;
      } else {
        log_message_src(2, kSource, "can't parse notification_borders %lf", v);
        while (*p && *p != ' ' && *p != '\t') ++p;
      }
      while (*p == ' ' || *p == '\t') ++p;
    }
  }
  for (double b : borders) {
    c->notification_borders.push_back(b);
    log_message_src(6, kSource, "parsed %lf notification border", b);
  }
  // The list is never left empty: without a usable border it holds the single border 0.
  if (c->notification_borders.empty()) c->notification_borders.push_back(0);
}

void DBAccess::load_settings() {
  DBACache* c = cache_;
  std::string v;
  load_notification_borders();

  // Limits apply to a value that is present; a missing one takes its default as it is.
  if (first_value(this, "discount_barrier", &v)) {
    c->discount_barrier = atof(v.c_str());
    // Too small a value is raised to the limit and does not fall back to the default: "0" gives
    // 0.0001, while a missing row gives 0.01.
    if (c->discount_barrier < 0.0001) c->discount_barrier = 0.0001;
  } else {
    c->discount_barrier = 0.01;
  }
  if (first_value(this, "bytes_in_kbyte", &v)) {
    c->bytes_in_kbyte = atoi(v.c_str());
    // Values from 10 up are kept, so "1000" stays 1000; "9", a negative number or plain text gives
    // 1024.
    if (c->bytes_in_kbyte < 10) c->bytes_in_kbyte = 1024;
  } else {
    c->bytes_in_kbyte = 1024;
  }
  if (first_value(this, "flow_discounts_per_period", &v)) {
    c->flow_discounts_per_period = atoi(v.c_str());
    // "3" becomes 5, whereas a missing row gives 64.
    if (c->flow_discounts_per_period < 5) c->flow_discounts_per_period = 5;
  } else {
    c->flow_discounts_per_period = 64;
  }
  if (first_value(this, "flow_discount_random_coef", &v)) {
    c->flow_discount_random_coef = atof(v.c_str());
    // The accepted range is 0 to 0.1 with both ends included. A value outside it, such as "0.5",
    // becomes 0.000001, which is not the default of a missing row.
    if (c->flow_discount_random_coef < 0 || c->flow_discount_random_coef > 0.1) c->flow_discount_random_coef = 0.000001;
  } else {
    c->flow_discount_random_coef = 0.0001;
  }
  if (first_value(this, "traffic_agregation_interval", &v)) {
    c->traffic_agregation_interval = atoi(v.c_str());
    // Zero, negative and non-numeric values all end up here, so the interval is always positive.
    if (c->traffic_agregation_interval <= 0) c->traffic_agregation_interval = 900;
  } else {
    c->traffic_agregation_interval = 900;
  }
  if (first_value(this, "traffic_mult_coef", &v)) {
    c->traffic_mult_coef = atof(v.c_str());
    if (c->traffic_mult_coef <= 0) c->traffic_mult_coef = 1.0;
  } else {
    c->traffic_mult_coef = 1.0;
  }
  if (first_value(this, "aggregation_todisc_barrier", &v)) {
    c->aggregation_todisc_barrier = atof(v.c_str());
    if (c->aggregation_todisc_barrier <= 0) c->aggregation_todisc_barrier = 5.0;
  } else {
    c->aggregation_todisc_barrier = 5.0;
  }
  if (first_value(this, "system_currency", &v)) {
    c->system_currency = atoi(v.c_str());
    if (c->system_currency <= 0) c->system_currency = 840;
  } else {
    c->system_currency = 840;
  }

  // From here on values are taken without limits; the integer settings keep whatever number the
  // row holds.
  c->block_recalc_abon = read_int(this, "block_recalc_abon", 0);
  log_message_src(6, kSource, "block_recalc_abon = %i", c->block_recalc_abon);
  c->block_recalc_prepaid = read_int(this, "block_recalc_prepaid", 0);
  log_message_src(6, kSource, "block_recalc_prepaid = %i", c->block_recalc_prepaid);
  c->default_vat_rate = read_real(this, "default_vat_rate", 0.0);
  log_message_src(6, kSource, "default_vat_rate = %f", c->default_vat_rate);
  c->fw_rule_offset = read_int(this, "fw_rule_offset", 5000);
  log_message_src(6, kSource, "fw_rule_offset = %d", c->fw_rule_offset);
  // Any number other than 0 switches this on, so "2" is the same as "1".
  c->check_abon_on_payment = read_int(this, "check_abon_on_payment", 0) != 0;
  log_message_src(6, kSource, "check_abon_on_payment = %i", c->check_abon_on_payment ? 1 : 0);
  // Only the first character counts: "/-" gives '/'. An empty value is treated like a missing one
  // and gives ':'.
  c->login_prefix_separator = first_value(this, "login_prefix_separator", &v) && !v.empty() ? v[0] : ':';
  log_message_src(6, kSource, "login_prefix_separator = %c", c->login_prefix_separator);
  c->null_prepaid_traffic_if_tarif_change = read_int(this, "null_prepaid_traffic_if_tarif_change", 0) != 0;
  log_message_src(6, kSource, "null_prepaid_traffic_if_tarif_change = %i",
                  c->null_prepaid_traffic_if_tarif_change ? 1 : 0);
  c->www_prefix = read_text(this, "www_prefix", "/var/www/");
  log_message_src(6, kSource, "www_prefix <%s>", c->www_prefix.c_str());
  c->hosting_ip = read_text(this, "hosting_ip", "127.0.0.1");
  log_message_src(6, kSource, "hosting_ip <%s>", c->hosting_ip.c_str());
  c->hosting_uid_number = read_text(this, "hosting_uid_number", "10001");
  log_message_src(6, kSource, "hosting_uid_number <%s>", c->hosting_uid_number.c_str());
  c->hosting_gid_number = read_text(this, "hosting_gid_number", "10001");
  log_message_src(6, kSource, "hosting_gid_number <%s>", c->hosting_gid_number.c_str());
  c->mail_server_ip = read_text(this, "mail_server_ip", "127.0.0.1");
  log_message_src(6, kSource, "mail_server_ip <%s>", c->mail_server_ip.c_str());
  c->force_prepaid_change = read_int(this, "force_prepaid_change", 0);
  log_message_src(6, kSource, "force_prepaid_change <%i>", c->force_prepaid_change);
  c->email_exec_register = read_text(this, "email_exec_register", "");
  log_message_src(6, kSource, "email_exec_register <%s>", c->email_exec_register.c_str());
  c->email_exec_unregister = read_text(this, "email_exec_unregister", "");
  log_message_src(6, kSource, "email_exec_unregister <%s>", c->email_exec_unregister.c_str());
}

// The lock is held from the first statement to the end of the reload, so other holders of it don't
// meet a half-reloaded cache.
void DBAccess::set_setting(const std::string& variable, const std::string& value) {
  LockGuard guard(kLockCache);
  const std::string name = escape_sql_string(variable);
  const std::string text = escape_sql_string(value);
  bool insert = true;
  // For a single-valued setting the first row wins, so a write changes the existing row;
  // the borders are a list and take another row.
  if (variable != "notification_borders") {
    SQLResult r;
    // The update has no row limit: if a variable has several rows, all of them get the new value.
    exec("UPDATE obx5_settings SET value='" + text + "' WHERE variable='" + name + "'", &r);
    if (r.affected_rows > 0) {
      insert = false;
    } else {
      // No row changed: the row may hold this value already.
      SQLResult found;
      select("SELECT id FROM obx5_settings WHERE variable='" + name + "' LIMIT 1", &found);
      // Without this lookup, writing the value that is already stored could add a second row for
      // the same variable.
      insert = found.rows.empty();
    }
  }
  if (insert) {
    SQLResult r;
    exec("INSERT INTO obx5_settings(variable,value) VALUES ('" + name + "', '" + text + "')", &r);
  }
  // The raw strings are sent, not the escaped ones used in the SQL. The pair is a local, so its
  // address is good only until this method returns.
  std::pair<std::string, std::string> setting(variable, value);
  OBX::ModMap::instance()->send_rehash(kRehashSetting, kRehashAdded, &setting);
  // All settings are read again, not just the one written, so the limits and defaults apply to the
  // new value as they do at load.
  load_settings();
}
