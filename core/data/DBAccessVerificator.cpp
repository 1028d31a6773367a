// The database verificator: reports of the loaders and of the whole-cache check go to a
// repair file of commented reports and the SQL an administrator may run.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"
#include "core/data/internal/CacheLookups.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "DBAccess";
constexpr const char* kDefaultRepairPath = "/verno/obx5/log/verificator.sql";

// Without a configuration object, or with the setting empty, the built-in path is used, so the
// caller always gets a path to open.
std::string repair_path() {
  OBXConfig* cfg = OBX::ModMap::instance()->config();
  const std::string p = cfg ? cfg->get("log_file_verificator") : std::string();
  return p.empty() ? kDefaultRepairPath : p;
}

// Used only for the wording of reports. Whatever is neither user nor account is called a link.
const char* kind_name(int what_blocked) {
  switch (what_blocked) {
    case kBlockUser: return "user";
    case kBlockAccount: return "account";
    default: return "link";
  }
}

// Called with the kinds of cached blocks only (BlockedKind).
using cache_lookups::blocked_kind_column;

}  // namespace

// Finds the table name that write_report collects for the summary. For "-- UPDATE users SET
// is_deleted=1" it steps over the comment mark, finds the verb update, skips the space and returns
// "users".
std::string DBAccess::affected_table(const std::string& statement) {
  size_t i = 0;
  const size_t n = statement.size();
  auto skip_spaces = [&] {
    while (i < n && statement[i] == ' ') ++i;
  };
  skip_spaces();
  // A commented-out statement still names a table that an administrator would change by enabling
  // it, so the mark is stepped over instead of ending the search.
  if (statement.compare(i, 3, "-- ") == 0) {
    i += 3;
    skip_spaces();
  }
  static const char* const kVerbs[] = {"delete from", "update", "insert into"};
  for (const char* verb : kVerbs) {
    const size_t len = strlen(verb);
    // The length test comes first so that the character after the verb exists before it is read.
    // That character has to be a space, which keeps a longer word such as "updated" from passing
    // for the verb; letter case does not matter.
    if (n - i <= len || strncasecmp(statement.c_str() + i, verb, len) != 0 || statement[i + len] != ' ') continue;
    i += len;
    skip_spaces();
    size_t end = i;
    while (end < n && (isalnum(static_cast<unsigned char>(statement[end])) || statement[end] == '_')) ++end;
    return statement.substr(i, end - i);
  }
  // An empty name tells write_report that there is nothing to add to its table list.
  return {};
}

// The file is opened by the first report, so a run with nothing to report leaves no new file and
// an older one untouched. Each report is a block of comment lines followed by its statements and a
// blank line.
void DBAccess::write_report(const char* kind, const std::string& message, const std::string& description,
                            const std::vector<std::string>& statements, bool critical) {
  DBACache* c = cache_;
  if (!c->verificator_file) {
    // With no file open and the flag set, a report is dropped here. That covers both a failed
    // open, which is thus logged once and not for each report, and a file already closed by the
    // summary.
    if (c->verificator_tried_open) return;
    c->verificator_tried_open = true;
    c->verificator_path = repair_path();
    // "w" empties a file left by an earlier run, and "e" closes the descriptor on exec, so child
    // programs do not inherit it.
    c->verificator_file = fopen(c->verificator_path.c_str(), "we");
    if (!c->verificator_file) {
      log_message_src(2, kSource, "can't create file %s for verificator", c->verificator_path.c_str());
      return;
    }
    fputs("-- Verificator\n-- Backup db with mysqldump -uZXKV -pZXKV OBX5\n-- Affected tables list at the end of file\n\n",
          c->verificator_file);
  }
  // The mark is only ever raised here: one critical report is enough, and later ordinary ones do
  // not lower it. write_summary turns it into the restart line.
  if (critical) c->verificator_restart = true;
  FILE* f = c->verificator_file;
  fprintf(f, "-- %s %s\n", kind, message.c_str());
  if (!description.empty()) fprintf(f, "-- SQL DESC %s\n", description.c_str());
  for (const std::string& s : statements) {
    // An empty statement means a report without a repair. It is passed over so that no lone
    // semicolon reaches the SQL file.
    if (s.empty()) continue;
    fprintf(f, "%s;\n", s.c_str());
    std::string table = affected_table(s);
    if (!table.empty()) c->verificator_tables.insert(std::move(table));
  }
  fputs("\n", f);
  // Flushed after each report, so the reports so far are in the file even if the process ends
  // before the summary.
  fflush(f);
}

// Hands over to the list form, which does the counting, so a single statement is counted as one
// error and not two.
void DBAccess::verificator_error(const std::string& message, const std::string& description,
                                 const std::string& statement, bool critical) {
  verificator_errors(message, description, {statement}, critical);
}

// Counted before writing, so the total is right even when the repair file cannot be opened. The
// count is of reports, not statements: a report with seven statements adds one.
void DBAccess::verificator_errors(const std::string& message, const std::string& description,
                                  const std::vector<std::string>& statements, bool critical) {
  ++cache_->verificator_errors;
  write_report("ERROR", message, description, statements, critical);
}

// Warnings have their own counter and are never critical, so they do not ask for a restart.
void DBAccess::verificator_warning(const std::string& message, const std::string& description,
                                   const std::string& statement) {
  ++cache_->verificator_warnings;
  write_report("WARNING", message, description, {statement}, false);
}

// The statement is built with its comment mark in place, so running the repair file as it is
// leaves the row alone; someone has to enable it by hand.
void DBAccess::report_unexpected_row(const char* table, int id) {
  verificator_error(format_string("unexpected row in %s with id %i", table, id), "delete row (NOT RECOMMENDED)",
                    format_string("-- UPDATE %s SET is_deleted=1 WHERE id='%i'", table, id), false);
}

// The pointer is set to null along with the close, since write_report and write_summary take a
// non-null pointer as an open file. A second call does nothing.
void DBAccess::close_repair_file() {
  if (cache_->verificator_file) fclose(cache_->verificator_file);
  cache_->verificator_file = nullptr;
}

// Ends the run's report with the totals and closes the file. With no file open there is nothing to
// sum up and nothing is logged.
void DBAccess::write_summary() {
  DBACache* c = cache_;
  FILE* f = c->verificator_file;
  if (!f) return;
  log_message_src(2, kSource,
                  c->verificator_errors > 0 ? "db verificator find critical error(s), see %s for details"
                                            : "db verificator find non critical error(s), see %s for details",
                  c->verificator_path.c_str());
  fprintf(f, "-- %i errors\n", c->verificator_errors);
  fprintf(f, "-- %i warnings\n", c->verificator_warnings);
  fputs("-- affected tables:", f);
  // Names are gathered during the run and written once at the end, because only then is the list
  // complete.
  for (const std::string& t : c->verificator_tables) fprintf(f, " %s", t.c_str());
  fputs("\n", f);
  if (c->verificator_restart) fputs("-- RESTART obx5_core!\n", f);
  c->verificator_tables.clear();
  close_repair_file();
}

// Gives 0 when the period is cached, 1 when only the table has it and 2 when neither does. The
// query does not filter on state, which is how verify_cache tells a retired period, to be
// restored, from one that never existed.
int DBAccess::discount_period_state(int id) {
  // The cache answers first, so a query is spent only on ids that already look wrong.
  if (cache_->discount_periods.count(id)) return 0;
  SQLResult r;
  select(format_string("SELECT id FROM discount_periods WHERE id='%i'", id), &r);
  return r.rows.empty() ? 2 : 1;
}

// The same three answers for accounts: 0 cached, 1 only in the table, 2 nowhere. verify_cache
// reads 1 as a deleted account and offers to undelete it.
int DBAccess::account_state(int id) {
  if (cache_->accounts.count(id)) return 0;
  SQLResult r;
  select(format_string("SELECT id FROM accounts WHERE id='%i'", id), &r);
  return r.rows.empty() ? 2 : 1;
}

// Builds one commented-out UPDATE for each table that still has a live row with this link id. A
// link with live rows in service_links and periodic_service_links gives two statements; one with
// none gives an empty list, and its report then carries no SQL.
std::vector<std::string> DBAccess::slink_rows_sql(int link_id) {
  static const char* const kTables[] = {"service_links",         "periodic_service_links", "once_service_links",
                                        "iptraffic_service_links", "dialup_service_links",   "hotspot_service_links",
                                        "tel_service_links"};
  std::vector<std::string> out;
  for (const char* table : kTables) {
    SQLResult r;
    select(format_string("SELECT id FROM %s WHERE id='%i' AND is_deleted=0", table, link_id), &r);
    if (!r.rows.empty()) out.push_back(format_string("-- UPDATE %s SET is_deleted=1 WHERE id='%i'", table, link_id));
  }
  return out;
}

// The result says whether the blocks agree with `blocked`. For true it only answers whether some
// live block exists and writes nothing; for false a block that is found is also reported.
bool DBAccess::verify_not_blocked(int what_blocked, int entity_id, bool blocked, int time) {
  const int id = __mega_get_block_id4(what_blocked, entity_id, kBlockTypeAny, time);
  if (blocked) return id != 0;
  if (id == 0) return true;
  // The statement selects by entity and time rather than by the id in the message, so it covers
  // all blocks of the entity that are live at `time`. Both ends count: a block that expires
  // exactly at `time` is included.
  verificator_error(
      format_string("%s %i not blocked, but where is entry with id %i in blocks_info", kind_name(what_blocked),
                    entity_id, id),
      "delete entry in blocks_info",
      format_string("UPDATE blocks_info SET is_deleted=1 WHERE what_blocked='%i' AND %s='%i' AND start_date<='%i' AND "
                    "expire_date>='%i' AND is_deleted=0",
                    what_blocked, blocked_kind_column(what_blocked), entity_id, time, time),
      false);
  return false;
}

// Compares the filled cache with itself and, where an id is not found, with the database. Most
// findings only become reports, but some steps also correct the cache as they go, so later steps
// see the corrected state. One `now` serves the whole run.
void DBAccess::verify_cache() {
  DBACache* c = cache_;
  const int now = static_cast<int>(time(nullptr));

  // 1. Accounts: their discount period and dealer.
  for (auto& [id, acc] : c->accounts) {
    // Zero means no period is set and is not an error. For a retired period the repair is ready to
    // run, while for one that does not exist the statement stays commented out, because it would
    // delete the account.
    if (acc.discount_period_id) {
      const int state = discount_period_state(acc.discount_period_id);
      if (state == 1)
        verificator_error(format_string("Account %i linked to deleted discount period %i", id, acc.discount_period_id),
                          "undelete discount period",
                          format_string("UPDATE discount_periods SET is_expired=0 WHERE id='%i'", acc.discount_period_id),
                          true);
      else if (state == 2)
        verificator_error(
            format_string("Account %i linked to discount period %i which not exists", id, acc.discount_period_id),
            "delete brocken account (NOT RECOMMENDED)", format_string("-- UPDATE accounts SET is_deleted=1 WHERE id='%i'", id),
            true);
    }
    if (acc.dealer_account_id) {
      const int dealer = acc.dealer_account_id;
      const int state = account_state(dealer);
      if (state == 1)
        verificator_error(format_string("Account %i have dealer %i, but account %i deleted", id, dealer, dealer),
                          "undelete dealer account", format_string("UPDATE accounts SET is_deleted=0 WHERE id='%i'", dealer),
                          true);
      else if (state == 2)
        verificator_error(format_string("Account %i have dealer %i, but account %i not exist", id, dealer, dealer),
                          "delete brocken account (NOT RECOMMENDED)",
                          format_string("-- UPDATE accounts SET is_deleted=1 WHERE id='%i'", id), true);
      else if (!c->accounts[dealer].is_dealer)
        verificator_error(format_string("Field is_dealer should be 1 for account %i", dealer), "correct field",
                          format_string("UPDATE accounts SET is_dealer=1 WHERE id='%i'", dealer), false);
    }
  }

  // 2. Users: their discount period and basic account; a missing users_accounts row of the
  // basic account is put back at once.
  for (auto& [id, user] : c->users) {
    // The same test as for accounts, with the user as the record that would have to go when the
    // period does not exist.
    if (user.discount_period_id) {
      const int state = discount_period_state(user.discount_period_id);
      if (state == 1)
        verificator_error(format_string("User %i linked to deleted discount period %i", id, user.discount_period_id),
                          "undelete discount period",
                          format_string("UPDATE discount_periods SET is_expired=0 WHERE id='%i'", user.discount_period_id),
                          true);
      else if (state == 2)
        verificator_error(
            format_string("User %i linked to discount period %i which not exists", id, user.discount_period_id),
            "delete brocken user (NOT RECOMMENDED)", format_string("-- UPDATE users SET is_deleted=1 WHERE id='%i'", id),
            true);
    }
    const int basic = user.basic_account;
    if (!basic) continue;
    const int state = account_state(basic);
    if (state == 1)
      verificator_error(format_string("User %i have basic account %i, but account %i deleted", id, basic, basic),
                        "undelete account", format_string("UPDATE accounts SET is_deleted=0 WHERE id='%i'", basic), true);
    else if (state == 2)
      verificator_error(format_string("User %i have basic account %i, but account %i not exist", id, basic, basic),
                        "delete brocken user (NOT RECOMMENDED)",
                        format_string("-- UPDATE users SET is_deleted=1 WHERE id='%i'", id), true);
    // The links between user and account are looked at only when the basic account is cached;
    // otherwise it was reported just above and there is nothing to link to.
    if (state != 0) continue;
    // The index operator creates an empty list for an account or user that has none yet, so the
    // tests and additions below work without a special case.
    std::vector<int>& users_of = c->account_users[basic];
    std::vector<int>& accounts_of = c->user_accounts[id];
    const bool user_listed = std::find(users_of.begin(), users_of.end(), id) != users_of.end();
    const bool account_listed = std::find(accounts_of.begin(), accounts_of.end(), basic) != accounts_of.end();
    // The relation is kept in both directions, and either side lacking the other is enough to go
    // on. Only the side that lacks the entry is extended, which keeps duplicates out of the lists.
    if (user_listed && account_listed) continue;
    if (!user_listed) users_of.push_back(id);
    if (!account_listed) accounts_of.push_back(basic);
    SQLResult r;
    // Executed at once instead of being written to the repair file, and not counted as an error.
    // Because this happens before step 3, an account put back here is no longer seen as one
    // without users.
    exec(format_string("INSERT INTO users_accounts(uid,account_id) VALUES('%i', '%i')", id, basic), &r);
  }

  // 3. Accounts that no user holds.
  for (auto& [id, users] : c->account_users)
    if (users.empty())
      verificator_warning(format_string("account %i without any user", id), "delete lost account",
                          format_string("UPDATE accounts SET is_deleted=1 WHERE id='%i'", id));

  // 4. Group membership of users that are gone.
  {
    SQLResult r;
    select("select id, user_id, group_id from users_groups_link", &r);
    for (const auto& row : r.rows) {
      if (row.size() < 2) continue;
      const int link = atoi(row[0].c_str());
      const int user = atoi(row[1].c_str());
      // The cached users are the measure, and load_users reads only rows that are not deleted. A
      // membership of a deleted user is therefore reported as well.
      if (!c->users.count(user))
        verificator_error(format_string("link (%d) to not existing user %d", link, user), "delete brocken link",
                          format_string("DELETE FROM users_groups_link WHERE id=%d", link), false);
    }
  }

  // 5. Traffic classes with a time range that is gone; the class loses the range at once.
  for (auto& [id, tc] : c->tclasses) {
    // Id 0 means the class has no time limit, so there is nothing to look for.
    if (!tc.time_range_id || c->time_ranges.count(tc.time_range_id)) continue;
    verificator_error(format_string("traffic class %i use time range %i which not exists", id, tc.time_range_id),
                      "unlink traffic class from time range",
                      format_string("UPDATE t_class SET time_range_id=0 WHERE id='%i'", id), false);
    // Changed in the cache now, while the table waits for the repair file. classify_flow_at then
    // treats the class as unlimited without logging the unknown range on each pass.
    tc.time_range_id = 0;
  }

  // 6. Blocks: what they refer to exists, and what is not marked blocked has no live block.
  for (auto& [id, b] : c->blocks) {
    // The three references are checked independently, since a block counts for each id that is not
    // zero. A row naming a user and an account that are both gone gives two warnings.
    if (b.user_id) {
      auto it = c->users.find(b.user_id);
      if (it == c->users.end())
        verificator_warning(format_string("raw %i in blocks_info refer to user %i which not exists", id, b.user_id),
                            "delete raw in blocks_info", format_string("UPDATE blocks_info SET is_deleted=1 WHERE id='%i'", id));
      else if (it->second.is_blocked == 0)
        verify_not_blocked(kBlockUser, b.user_id, false, now);
    }
    if (b.account_id) {
      auto it = c->accounts.find(b.account_id);
      if (it == c->accounts.end())
        verificator_warning(
            format_string("raw %i in blocks_info refer to account %i which not exists", id, b.account_id),
            "delete raw in blocks_info", format_string("UPDATE blocks_info SET is_deleted=1 WHERE id='%i'", id));
      else if (it->second.is_blocked == 0)
        verify_not_blocked(kBlockAccount, b.account_id, false, now);
    }
    if (b.slink_id) {
      // Links are looked up among the periodic ones, because that record holds the is_blocked mark
      // compared below.
      auto it = c->periodic_slinks.find(b.slink_id);
      if (it == c->periodic_slinks.end())
        verificator_warning(format_string("raw %i in blocks_info refer to link %i which not exists", id, b.slink_id),
                            "delete raw in blocks_info", format_string("UPDATE blocks_info SET is_deleted=1 WHERE id='%i'", id));
      else if (it->second.is_blocked == 0)
        verify_not_blocked(kBlockLink, b.slink_id, false, now);
    }
  }

  // 7. Services: the record of their type, their parent and their tariff.
  for (auto& [id, svc] : c->services) {
    const int t = svc.service_type;
    bool rows_ok = true;
    // Types in this span share a periodic record and some add one of their own. Each line after
    // the first reads as "not this type, or its record is there": an IP-traffic service needs its
    // periodic and its iptraffic record, a plain periodic one only the first. A type outside both
    // branches passes unchecked.
    if (t >= kServicePeriodic && t <= kServiceTelephony) {
      rows_ok = c->periodic_services.count(id) &&
                (t != kServiceIPTraffic || c->iptraffic_services.count(id)) &&
                (t != kServiceHotspot || c->hotspot_services.count(id)) &&
                (t != kServiceDialup || c->dialup_services.count(id)) &&
                (t != kServiceTelephony || c->telephony_services_storage.count(id));
    } else if (t == kServiceOnce) {
      rows_ok = c->once_services.count(id);
    }
    if (!rows_ok)
      verificator_error(
          format_string("strange row in services_data with id %i (no row in periodic_services_data, "
                        "iptraffic_services_data, dialup_services_data, hotspot_services_data, telephony_services_data "
                        "or once_services_data)",
                        id),
          "delete row (NOT RECOMMENDED)", format_string("-- UPDATE services_data SET is_deleted=1 WHERE id='%i'", id),
          true);
    if (svc.tariff_id == 0) {
      // Without a tariff a service may have no parent or be its own parent. Service 8 with parent
      // 0 or 8 is accepted, with parent 5 it is reported.
      if (svc.parent_service_id != 0 && svc.parent_service_id != id)
        verificator_error(format_string("invalid parent_id in service %i", id), "set parent_id to 0 (NOT RECOMMENED)",
                          format_string("UPDATE services_data SET parent_service_id='0' WHERE id='%i'", id), true);
      continue;
    }
    // Built once because up to three reports below offer the same repair: take the service out of
    // its tariff by clearing both columns. Both statements are commented out.
    const std::vector<std::string> unlink = {
        format_string("-- UPDATE services_data SET parent_service_id='0' WHERE id='%i'", id),
        format_string("-- UPDATE services_data SET tariff_id='0' WHERE id='%i'", id)};
    auto parent = c->services.find(svc.parent_service_id);
    // The parent has to exist and be its own parent, so parents go one level deep. For service 12
    // with parent 5, service 5 must itself hold 5 as its parent id.
    if (parent == c->services.end() || parent->second.parent_service_id != parent->first)
      verificator_errors(format_string("invalid parent_id in service %i", id),
                         "unlink service from tariff (NOT RECOMMENDED)", unlink, true);
    auto tariff = c->tariffs.find(svc.tariff_id);
    if (tariff == c->tariffs.end()) {
      verificator_errors(format_string("tariff plan %i not exists in service %i", svc.tariff_id, id),
                         "unlink service from tariff (NOT RECOMMENDED)", unlink, true);
      // The last check looks inside the tariff, so without one there is nothing more to test for
      // this service.
      continue;
    }
    // A tariff's services are keyed by the parent's id, and the entry has to lead back to this
    // service. For service 12 of tariff 3 with parent 5, entry 5 of tariff 3 must name 12.
    auto entry = tariff->second.services.find(svc.parent_service_id);
    if (entry == tariff->second.services.end() || entry->second.service_id != id)
      verificator_errors(format_string("no entry in tariffs_services_link for service %i", id),
                         "unlink service from tariff (NOT RECOMMENDED), mb create entry in tariffs_services_link?!)",
                         unlink, true);
  }

  // 8. Service links: the records of their kind, their discount period and tariff pair.
  for (auto& [id, link] : c->slinks) {
    auto svc = c->services.find(link.service_id);
    // A link whose service is not in the cache is given type 0, so the checks below can go on
    // without looking at the service again.
    const int t = svc == c->services.end() ? 0 : svc->second.service_type;
    bool rows_ok = true;
    if (t >= kServicePeriodic && t <= kServiceTelephony) {
      // The same scheme as for services, but on the link's records: the periodic one for each type
      // in the span, plus the one of its own type where there is one.
      rows_ok = c->periodic_slinks.count(id) && (t != kServiceIPTraffic || c->iptraffic_slinks.count(id)) &&
                (t != kServiceHotspot || c->hotspot_slinks.count(id)) &&
                (t != kServiceDialup || c->dialup_slinks.count(id)) &&
                (t != kServiceTelephony || c->telephony_links_storage.count(id));
    } else if (t == kServiceOnce) {
      rows_ok = c->once_slinks.count(id);
    }
    if (!rows_ok)
      verificator_errors(
          format_string("strange row in service_links with id %i (no row in periodic_service_links, "
                        "iptraffic_service_links, dialup_service_links, hotspot_service_links, telephony_service_links "
                        "or once_service_links) (NOT RECOMMENDED)",
                        id),
          "delete row", slink_rows_sql(id), true);
    auto periodic = c->periodic_slinks.find(id);
    // One-time links are kept out of the periodic checks even if a periodic record happens to
    // carry their id.
    const bool has_periodic = t != kServiceOnce && periodic != c->periodic_slinks.end();
    if (has_periodic && periodic->second.discount_period_id) {
      const int dp = periodic->second.discount_period_id;
      const int state = discount_period_state(dp);
      if (state == 1)
        verificator_error(format_string("Periodic link %i linked to deleted discount period %i", id, dp),
                          "undelete discount period",
                          format_string("UPDATE discount_periods SET is_expired=0 WHERE id='%i'", dp), true);
      else if (state == 2)
        verificator_errors(format_string("Periodic link %i linked to discount period %i which not exists", id, dp),
                           "delete brocken link (NOT RECOMMENDED)", slink_rows_sql(id), true);
    }
    // Zero means the link was not made through a tariff, so there is no pair to compare it with.
    if (!link.tariff_link_id) continue;
    const tariff_pair* pair = nullptr;
    // The pair belongs to the link's account, so an unknown account and an account without that
    // pair end in the same report. The pointer stays good because nothing below changes the
    // account's pairs.
    if (auto acc = c->accounts.find(link.account_id); acc != c->accounts.end()) {
      auto p = acc->second.tariff_pairs.find(link.tariff_link_id);
      if (p != acc->second.tariff_pairs.end()) pair = &p->second;
    }
    if (!pair) {
      verificator_errors(format_string("link %i, tariff_link_id %i not exist", id, link.tariff_link_id),
                         "delete brocken link (NOT RECOMMENDED)", slink_rows_sql(id), true);
      continue;
    }
    // A service that is not cached counts as tariff 0, so the comparison reports the link unless
    // the pair's tariff is 0 too.
    const int service_tariff = svc == c->services.end() ? 0 : svc->second.tariff_id;
    if (service_tariff != pair->tariff_id)
      verificator_errors(format_string("link %i, wrong tariff id", id), "delete brocken link (NOT RECOMMENDED)",
                         slink_rows_sql(id), true);
    // A periodic link has to run on the same discount period as its tariff pair. A link on period
    // 4 whose pair holds 6 is reported, even if both periods exist.
    if (has_periodic && periodic->second.discount_period_id != pair->discount_period_id)
      verificator_errors(
          format_string("link %i, account tariff link id %i, not equal discount period ids", id, link.tariff_link_id),
          "delete brocken link (NOT RECOMMENDED)", slink_rows_sql(id), true);
  }

  // 9. Timed payments whose customer aggregate is gone.
  {
    AggregationSeam& aggregation = DataSeams::aggregation();
    for (auto& [id, p] : c->timed_payments)
      if (!aggregation.cust_agg_exists(p.custagg_id))
        verificator_error(format_string("timed payment %i refers to cust agg %i which not exists", id, p.custagg_id),
                          "delete timed payment", format_string("UPDATE payments_timed SET is_passed=1 WHERE id='%i'", id),
                          true);
  }

  // 10. Accounts with IP-traffic, hotspot, dial-up or telephony links need flags 3 or 7.
  // The links' accounts are gathered in one array and sorted, so the accounts are walked in
  // order with the number of their links, without a tree node for each.
  std::vector<int> qualifying;  // the account of each such link
  for (auto& [id, link] : c->slinks) {
    auto svc = c->services.find(link.service_id);
    if (svc == c->services.end()) continue;
    const int t = svc->second.service_type;
    // An account is added once for each of its links, and the repeats are wanted: they become the
    // run lengths counted below. Plain periodic and one-time links stay out.
    if (t >= kServiceIPTraffic && t <= kServiceTelephony) qualifying.push_back(link.account_id);
  }
  std::sort(qualifying.begin(), qualifying.end());
  // Each round handles one run of equal ids. Accounts 7, 3, 7 sort to 3, 7, 7: the first round
  // covers index 0 for account 3, the second indexes 1 and 2 for account 7, and then `first`
  // reaches the size and the loop ends.
  for (size_t first = 0, next = 0; first < qualifying.size(); first = next) {
    const int account_id = qualifying[first];
    while (next < qualifying.size() && qualifying[next] == account_id) ++next;
    auto acc = c->accounts.find(account_id);
    // Links can name an account that is not cached; there are no flags to test for it.
    if (acc == c->accounts.end()) continue;
    // One pass for each link, left as soon as the flags are right. With flags 1 the first pass
    // sets 3 and reports, and the second finds 3 and stops. Flags with a further bit, such as 8,
    // become 11, which is neither 3 nor 7, so each link of that account gives a report.
    for (size_t i = first; i < next; ++i) {
      int& flags = acc->second.flags;
      if (flags == kAccountUsageFlags || flags == (kAccountUsageFlags | kAccountFlagFeesUnpaid)) break;
      // Bits are added, not replaced, so an unpaid-fees mark survives: 4 becomes 7. The cache is
      // changed before the report, so the UPDATE below carries the new value.
      flags |= kAccountUsageFlags;
      verificator_error(format_string("wrong flags for account %d", account_id), "set correct flags value",
                        format_string("UPDATE accounts SET flags='%d' WHERE id='%d'", flags, account_id), true);
    }
  }
}
