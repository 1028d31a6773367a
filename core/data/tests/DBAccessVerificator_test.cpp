// The verificator: its repair file, the summary of the fill, the queries of the checks and
// each step of the whole-cache check on small caches.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "tests/db/TestDatabase.h"

namespace {

using namespace data_test;

// The header as one literal, compared byte for byte. Its length in comparisons is sizeof kHeader -
// 1, because sizeof counts the closing NUL as well. The blank line at its end belongs to it, so
// the first report block starts directly behind it.
const char kHeader[] =
    "-- Verificator\n"
    "-- Backup db with mysqldump -uZXKV -pZXKV OBX5\n"
    "-- Affected tables list at the end of file\n"
    "\n";

// One report block of the repair file.
std::string error_block(const std::string& message, const std::string& description,
                        const std::vector<std::string>& statements) {
  // Each statement gets its semicolon and newline here, so callers pass bare SQL, with a leading
  // "-- " when the repair is offered but commented out. An empty list is valid and leaves two
  // remark lines and the blank line, which is what a link to an unknown service produces.
  std::string s = "-- ERROR " + message + "\n-- SQL DESC " + description + "\n";
  for (const std::string& st : statements) s += st + ";\n";
  return s + "\n";
}

// Same layout as error_block, but for a single statement; several warnings in one expected text
// are made by joining the results, since each block ends in its own blank line.
std::string warning_block(const std::string& message, const std::string& description, const std::string& statement) {
  return "-- WARNING " + message + "\n-- SQL DESC " + description + "\n" + statement + ";\n\n";
}

// The report blocks of a repair file: what lies between the header and the summary.
std::string report_blocks(const std::string& file) {
  // A missing header is returned as a visible marker in front of the file's text. The caller's
  // comparison then fails and prints what the file really held, instead of failing on some shifted
  // substring.
  if (file.compare(0, sizeof kHeader - 1, kHeader) != 0) return "<no header>\n" + file;
  // From here on offsets count within the body, past the header.
  std::string body = file.substr(sizeof kHeader - 1);
  // npos stands for "no summary line found yet". The loop goes through the whole body and keeps
  // overwriting it, so the last matching line wins and a report line of the same shape further up
  // would not cut the result short.
  size_t at = 0, summary = std::string::npos;
  while (at < body.size()) {
    const size_t end = body.find('\n', at);
    // On a last line without a newline, end is npos and end - at is a huge count; substr clamps it
    // to the rest of the text, so that line is still examined before the loop stops.
    const std::string line = body.substr(at, end - at);
    // Matches "-- <digits> errors" and nothing else. The shortest such line, "-- 0 errors", has 11
    // characters, hence the bound of 10, which also keeps size() - 7 from wrapping. In "-- 12
    // errors" the size is 12 and the first character from index 3 that is not a digit is the space
    // at 5, which equals 12 - 7. A line with other words before "errors" stops the digit search
    // earlier and is passed over.
    if (line.size() > 10 && line.compare(0, 3, "-- ") == 0 && line.compare(line.size() - 7, 7, " errors") == 0 &&
        line.find_first_not_of("0123456789", 3) == line.size() - 7)
      summary = at;
    // Without this stop, npos + 1 would wrap to 0 and the scan would begin again at the top.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // The summary itself, with its counts, tables and restart remark, is cut off. The table-driven
  // cases compare the counters directly, and separate tests cover the summary text.
  return summary == std::string::npos ? "<no summary>\n" + body : body.substr(0, summary);
}

// What a test fakes: live blocks by (what_blocked, entity), answered in place of the block
// lookup's query, whose calls are recorded, and existing customer aggregates.
bool g_fake_blocks = false;
// Maps the blocked entity to the id of its live block. It is independent of the rows in
// blocks_info: a case that wants a live block to be found has to put it here, even if it also
// inserts a row.
std::map<std::pair<int, int>, int> g_live_blocks;
std::vector<std::array<int, 4>> g_block_calls;  // what_blocked, entity, block_type, time
// Ids that cust_agg_exists reports as present; an id not listed counts as gone.
std::set<int> g_cust_aggs;
// Points at the running test's hooks. The setup functions of the cases are plain function pointers
// and cannot capture the fixture, so they reach its seams through this.
test_support::RecordingSeams* g_seams = nullptr;

// A plain function rather than a capturing lambda, so that its address can be stored in the hook.
bool cust_agg_exists(int id) { return g_cust_aggs.count(id) != 0; }

// The data module, answering the live-block lookup from g_live_blocks while g_fake_blocks.
class FakeBlocksDBA : public SharedCtxDBA {
 public:
  // Every select through this override is either the block lookup, which is answered from the map,
  // or anything else, which goes on to the real database. That lets the loaders read true tables
  // while the tests decide which blocks are live.
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    int what = 0, entity = 0;
    // The statement is recognised by its exact beginning. The %*[a-z_] skips the column name
    // (user_id, account_id or slink_id) without counting as a conversion, so 2 means that both
    // numbers were read. If the wording of the lookup changes, the match fails and the query
    // silently reaches the real table, which then shows up as missing entries in g_block_calls.
    if (!g_fake_blocks ||
        sscanf(stmt.c_str(), "SELECT id FROM blocks_info WHERE what_blocked='%d' AND %*[a-z_]='%d'", &what, &entity) != 2)
      return SharedCtxDBA::select_slot(stmt, result, log_text);
    // The type filter is optional in the statement; without it the call is recorded as
    // kBlockTypeAny. The 17 is the length of the searched text, so atoi starts at the first digit
    // and stops at the closing quote.
    const size_t type_at = stmt.find(" AND block_type='");
    const int block_type = type_at == std::string::npos ? kBlockTypeAny : atoi(stmt.c_str() + type_at + 17);
    // The same way of reading for the time, with 13 as the length of "start_date<='". A statement
    // without that condition is recorded with time 0, which the time range check in run would
    // reject.
    const size_t time_at = stmt.find("start_date<='");
    const int time = time_at == std::string::npos ? 0 : atoi(stmt.c_str() + time_at + 13);
    // Recorded before the map is consulted, so lookups that find nothing are counted too.
    g_block_calls.push_back({what, entity, block_type, time});
    // The result may still hold rows of an earlier query. Clearing it makes "no block" an empty
    // result, and a hit exactly one row with one column, the id as text.
    result->rows.clear();
    auto it = g_live_blocks.find({what, entity});
    if (it != g_live_blocks.end()) result->rows.push_back({std::to_string(it->second)});
    // The same value is returned with and without a block; the difference is in the rows alone.
    return 0;
  }
};

// Empties the entity containers together, including both directions of the user and account lists.
// The cache instance is shared by the cases, so a record left in one container could be checked
// against tables that no longer know it. A new container that the checks walk needs a line here.
void clear_entities(DBACache& c) {
  c.users.clear();
  c.user_accounts.clear();
  c.accounts.clear();
  c.account_users.clear();
  c.dealer_accounts.clear();
  c.services.clear();
  c.periodic_services.clear();
  c.iptraffic_services.clear();
  c.once_services.clear();
  c.hotspot_services.clear();
  c.dialup_services.clear();
  c.telephony_services_storage.clear();
  c.slinks.clear();
  c.periodic_slinks.clear();
  c.iptraffic_slinks.clear();
  c.once_slinks.clear();
  c.hotspot_slinks.clear();
  c.dialup_slinks.clear();
  c.telephony_links_storage.clear();
  c.tariffs.clear();
  c.discount_periods.clear();
  c.blocks.clear();
  c.timed_payments.clear();
  c.tclasses.clear();
  c.time_ranges.clear();
}

// Service `id` in services_data; with `kinds`, the rows of each kind table its type needs (a
// hotspot or dial-up service with a zero cost at any time, so that its cost info is found).
// A telephony record has no loader yet: it stays in the cache.
void add_service(TestDatabase& db, int id, int type, int tariff = 0, int parent = 0, bool kinds = true) {
  // The id doubles as the key of the kind rows and of the cost info row. A dial-up service 34, for
  // instance, gets row 34 in services_data, periodic_services_data, dialup_services_data and
  // dialup_cost_info.
  const std::string n = std::to_string(id);
  std::string sql = "INSERT INTO services_data(id,service_type,tariff_id,parent_service_id) VALUES (" + n + "," +
                    std::to_string(type) + "," + std::to_string(tariff) + "," + std::to_string(parent) + ")";
  // With kinds false the bare services_data row stays alone, which is the state the "strange row"
  // cases need; they may then add single kind rows themselves.
  if (kinds) {
    if (type == kServiceOnce) sql += "; INSERT INTO once_service_data(id) VALUES (" + n + ")";
    // The range relies on the order of the type constants: types from periodic up to telephony
    // have a periodic row besides their own. A telephony service gets no tel_services_data row
    // here, so a case that wants it complete has to insert one.
    if (type >= kServicePeriodic && type <= kServiceTelephony)
      sql += "; INSERT INTO periodic_services_data(id) VALUES (" + n + ")";
    if (type == kServiceIPTraffic) sql += "; INSERT INTO iptraffic_services_data(id) VALUES (" + n + ")";
    if (type == kServiceHotspot || type == kServiceDialup) {
      // Table and column names are both built from this word, as the two kinds differ in nothing
      // else here.
      const std::string kind = type == kServiceHotspot ? "hotspot" : "dialup";
      sql += "; INSERT INTO " + kind + "_services_data(id," + kind + "_cost_info_id) VALUES (" + n + "," + n +
             "); INSERT INTO " + kind + "_cost_info(" + kind + "_cost_info_id) VALUES (" + n + ")";
    }
  }
  // The statements are joined with "; " and sent in one call, so they run in the order in which
  // they were appended.
  db.exec_root(sql);
}

// A service_links row; the user and account are created when missing.
struct LinkRow {
  // The first three fields have no meaningful default and are named by each caller. Callers use
  // designated initializers, which must follow the declaration order, so moving a field breaks
  // their compilation.
  int id;
  int service;
  int type;  // the service's, which names the kind rows
  // Account 5 and user 3 are the pair that build_clean creates; cases that do not care about the
  // owner use them as well.
  int account = 5;
  int user = 3;
  // Id of the account_tariff_link row. Links of services without a tariff leave it 0; for a
  // tariffed service the check looks up the pair and compares its tariff and discount period.
  int tariff_link = 0;
  int period = 0;  // of the periodic row
  // False leaves just the service_links row, so that a case can choose which kind rows exist and
  // which are deleted.
  bool kinds = true;
};

// INSERT IGNORE keeps an existing user or account untouched, so a case that needs certain flags or
// block bits has to insert those rows before it calls this. No users_accounts row is written. An
// IP-traffic link 20 gets IP group 20 with the address 167772160 + 20 = 167772180 and a full mask.
void add_link(TestDatabase& db, const LinkRow& l) {
  const std::string n = std::to_string(l.id);
  std::string sql = "INSERT IGNORE INTO users(id) VALUES (" + std::to_string(l.user) +
                    "); INSERT IGNORE INTO accounts(id) VALUES (" + std::to_string(l.account) +
                    "); INSERT INTO service_links(id,user_id,account_id,service_id,tariff_link_id) VALUES (" + n + "," +
                    std::to_string(l.user) + "," + std::to_string(l.account) + "," + std::to_string(l.service) + "," +
                    std::to_string(l.tariff_link) + ")";
  if (l.kinds) {
    if (l.type == kServiceOnce) sql += "; INSERT INTO once_service_links(id) VALUES (" + n + ")";
    // The same type range as in add_service: the periodic row comes in addition to the kind's own
    // row. A telephony link gets no tel_service_links row from this helper.
    if (l.type >= kServicePeriodic && l.type <= kServiceTelephony)
      sql += "; INSERT INTO periodic_service_links(id,discount_period_id) VALUES (" + n + "," +
             std::to_string(l.period) + ")";
    // Each IP-traffic link owns an IP group of its own id (one address, 10.<id>), which the
    // index check needs.
    if (l.type == kServiceIPTraffic)
      sql += "; INSERT INTO iptraffic_service_links(id,ip_group_id) VALUES (" + n + "," + n +
             "); INSERT INTO ip_groups(ip_group_id,ip,mask) VALUES (" + n + "," + std::to_string(167772160u + l.id) +
             ",4294967295)";
    if (l.type == kServiceHotspot) sql += "; INSERT INTO hotspot_service_links(id) VALUES (" + n + ")";
    if (l.type == kServiceDialup) sql += "; INSERT INTO dialup_service_links(id) VALUES (" + n + ")";
  }
  db.exec_root(sql);
}

// A live blocks_info row (the fill loads the blocks from the table).
void add_block_row(TestDatabase& db, int id, int user, int account, int slink, int what_blocked, int block_type) {
  // The dates are left to the column defaults. The row feeds the loader and the reference checks;
  // whether the lookup of live blocks finds something is decided by g_live_blocks while the fake
  // is on.
  db.exec_root("INSERT INTO blocks_info(id,user_id,account_id,slink_id,what_blocked,block_type) VALUES (" +
               std::to_string(id) + "," + std::to_string(user) + "," + std::to_string(account) + "," +
               std::to_string(slink) + "," + std::to_string(what_blocked) + "," + std::to_string(block_type) + ")");
}

// A database and cache in which every check passes: accounts with users both ways, a
// dealer, a tariffed IP-traffic service under its parent, links with their kind records and
// a matching tariff pair, a block of cached entities without a live block, a timed payment
// of a live customer aggregate, a class with its time range, a group link of a cached user.
// Every entity is a table row; the fill loads them all.
void build_clean(TestDatabase& db) {
  // The values depend on each other. Account 5 has flags 7 because it will own an IP-traffic link;
  // account 6 names dealer 8, which therefore has is_dealer 1. Each user's basic account is also
  // listed in users_accounts, so no row has to be added. Class 5 with time range 0 is valid and
  // uses no range.
  db.exec_root(
      "INSERT INTO discount_periods(id) VALUES (42); "
      "INSERT INTO tariffs(id) VALUES (50); "
      "INSERT INTO accounts(id,discount_period_id,flags,dealer_account_id,is_dealer) VALUES "
      "(5,42,7,0,0),(6,0,3,8,0),(8,0,3,0,1); "
      "INSERT INTO account_tariff_link(id,account_id,tariff_id,next_tariff_id,discount_period_id) "
      "VALUES (7,5,50,0,42); "
      "INSERT INTO users(id,basic_account,discount_period_id) VALUES (3,5,42),(4,6,0); "
      "INSERT INTO users_accounts(uid,account_id) VALUES (3,5),(4,6); "
      "INSERT INTO users_groups_link(id,user_id,group_id) VALUES (1,3,1); "
      "INSERT INTO time_range(id) VALUES (2); "
      "INSERT INTO tariffs_services_link(tariff_id,service_id,q) VALUES (50,30,1); "
      "INSERT INTO t_class(id,time_range_id) VALUES (4,2),(5,0)");
  // A parent service names itself as parent, which is what makes it acceptable as the parent of
  // service 30.
  add_service(db, 31, kServicePeriodic, 0, 31);
  // Tariffed services need three things to agree: parent 31, tariff 50, and the
  // tariffs_services_link row (50,30) inserted above.
  add_service(db, 30, kServiceIPTraffic, 50, 31);
  add_service(db, 32, kServiceOnce);
  // Tariff link 7 and period 42 must both match the account_tariff_link row 7, whose tariff 50 is
  // also the service's. A change to one of these numbers alone produces a "wrong tariff id" or an
  // unequal period report.
  add_link(db, {.id = 20, .service = 30, .type = kServiceIPTraffic, .tariff_link = 7, .period = 42});
  add_link(db, {.id = 21, .service = 32, .type = kServiceOnce});
  // User, account and link of the block all exist, so it raises no warning. None of them is
  // flagged as blocked, so they are asked for live blocks, and the empty g_live_blocks answers no.
  add_block_row(db, 10, 3, 5, 20, kBlockLink, 0);
  db.exec_root("INSERT INTO payments_timed(id,account_id,custagg_id) VALUES (8,5,70)");
  // Timed payment 8 refers to 70; without this entry, and with the hook set, it would be reported.
  g_cust_aggs = {70};
}

class VerificatorTest : public DataTest {
 protected:
  // Registry, pool and the data module, whose insertion runs the first fill on what the
  // database and the cache hold by then.
  void start() { start_data<FakeBlocksDBA>("dbcount = 2\nlog_file_verificator = " + repair_path_ + "\n"); }

  // The hooks belong to the fixture object, so the pointer is renewed for each test. The data
  // module is deliberately not started here: some tests put rows into the tables first, so that
  // the very first fill finds them, or change the repair path that start() writes into the
  // settings.
  void SetUp() override { g_seams = &seams_; }
  test_support::RecordingSeams seams_;

  // An empty cache, empty tables the loaders and the checks read, fresh hooks and no
  // repair file.
  void reset() {
    // Cache and tables are emptied together. With either one left as it was, the next fill would
    // mix the previous case's entities into this one.
    clear_entities(*DBACache::instance());
    db_.exec_root(
        "DELETE FROM discount_periods; DELETE FROM tariffs; DELETE FROM tariffs_services_link; "
        "DELETE FROM accounts; DELETE FROM account_tariff_link; DELETE FROM users; DELETE FROM users_accounts; "
        "DELETE FROM users_groups_link; DELETE FROM time_range; DELETE FROM t_class; DELETE FROM t_class_detail; "
        "DELETE FROM services_data; DELETE FROM periodic_services_data; DELETE FROM iptraffic_services_data; "
        "DELETE FROM traf_serv_tclasses; DELETE FROM iptraffic_borders; DELETE FROM hotspot_services_data; "
        "DELETE FROM hotspot_cost_info; DELETE FROM dialup_services_data; DELETE FROM dialup_cost_info; "
        "DELETE FROM once_service_data; DELETE FROM radius_data; "
        "DELETE FROM service_links; DELETE FROM periodic_service_links; "
        "DELETE FROM once_service_links; DELETE FROM iptraffic_service_links; DELETE FROM dialup_service_links; "
        "DELETE FROM hotspot_service_links; DELETE FROM tel_service_links; DELETE FROM downloaded; "
        "DELETE FROM blocks_info; DELETE FROM tel_services_data; DELETE FROM payments_timed; "
        "DELETE FROM ip_groups");
    // The recorded calls and the fakes start empty, so setup has to run after reset; in the other
    // order its entries would be lost.
    g_live_blocks.clear();
    g_block_calls.clear();
    g_cust_aggs.clear();
    // From here the block lookups are answered from g_live_blocks and recorded in g_block_calls,
    // which run() relies on for the time of the check.
    g_fake_blocks = true;
    seams_.on_cust_agg_exists = &cust_agg_exists;
    // A step that an earlier case hooked into the fill would otherwise run again and change the
    // cache of this one.
    seams_.on_fill = nullptr;
    // A fill without reports leaves an old repair file alone, so the file has to be removed here;
    // otherwise the "no file" expectation would see the one of the previous case.
    std::filesystem::remove(repair_path_);
  }

  // One state of tables and cache with the reports it must give. Cases are written positionally
  // and may stop early: the fields after blocks default to no errors, no warnings, no restart and
  // no further check. A new field therefore belongs at the end.
  struct Case {
    const char* name;
    // A function pointer accepts lambdas without captures only. What a setup needs beyond its two
    // arguments has to be global or a static local, like g_seams or account_with_links.
    void (*setup)(DBACache& c, TestDatabase& db);
    std::string blocks;  // the report blocks; "" no report and no file. {NOW}: the check's time
    int errors = 0;
    int warnings = 0;
    // True when a report is critical, that is, when the file's summary would end with the restart
    // remark. It does not follow from errors: a class that lost its range is an error without it.
    bool restart = false;
    // Runs after the re-fill and the comparison of the reports, for what was repaired at once in
    // the cache or the tables.
    void (*check)(DBACache& c, TestDatabase& db) = nullptr;
  };

  // Each case on a database and cache of its own, checked by a re-fill.
  void run(const std::vector<Case>& cases) {
    // For each case the order is reset, setup, re-fill, comparison. The data module must have been
    // started before, since dba_ is used here.
    DBACache& c = *DBACache::instance();
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      reset();
      k.setup(c, db_);
      // Taken on both sides of the re-fill, because the check reads the clock itself. The time in
      // a block lookup has to lie between the two, which holds even when the second changes during
      // the run.
      const int before = static_cast<int>(time(nullptr));
      dba_->reverify();
      const int after = static_cast<int>(time(nullptr));
      // The counters are compared exactly, which also shows that they start again with each
      // re-fill and do not add up over the cases.
      EXPECT_EQ(c.verificator_errors, k.errors);
      EXPECT_EQ(c.verificator_warnings, k.warnings);
      EXPECT_EQ(c.verificator_restart, k.restart);
      std::string expected = k.blocks;
      // Lookups made by the whole-cache check must carry no block type filter, whatever the case
      // is about, so this is tested for each recorded call and not per case.
      for (const auto& call : g_block_calls) {
        EXPECT_EQ(call[2], -1) << "any block type";
        EXPECT_GE(call[3], before);
        EXPECT_LE(call[3], after);
      }
      if (expected.find("{NOW}") != std::string::npos) {
        // The next line reads the first call, so an empty list has to end here. The assertion
        // leaves run() as a whole, and the remaining cases are then not tried.
        ASSERT_FALSE(g_block_calls.empty());
        // The time of the first lookup is put in for every placeholder. Where a case expects
        // several such reports, this also requires that the check uses one time for all of them
        // and does not read the clock again.
        const std::string now = std::to_string(g_block_calls[0][3]);
        // The placeholder has 5 characters. The inserted number contains no placeholder, so each
        // round removes one and the loop ends.
        for (size_t p; (p = expected.find("{NOW}")) != std::string::npos;) expected.replace(p, 5, now);
      }
      // No expected blocks means no file at all, not a file with an empty body: the file is
      // created with the first report.
      if (expected.empty())
        EXPECT_FALSE(std::filesystem::exists(repair_path_));
      else
        EXPECT_EQ(report_blocks(read_file(repair_path_)), expected);
      if (k.check) k.check(c, db_);
    }
  }

  // Built from the base fixture's directory, which exists before this member is initialised. A
  // test may assign another path, but must do so before start() copies it into the settings.
  std::string repair_path_ = dir_.path + "/verificator.sql";
};

// Needs no database, since affected_table is a static function that works on the text alone.
TEST(AffectedTableTest, TableOfTheRepairStatement) {
  struct Case {
    const char* statement;
    const char* table;
  };
  // The table is the word after UPDATE, DELETE FROM or INSERT INTO in any letter case, ended by a
  // blank, a parenthesis or the end of the text. A repair that is commented out still counts: "--
  // " and surrounding blanks are skipped. The dashes need a blank after them, so "--UPDATE users"
  // yields nothing, and neither does a keyword that runs into the next word or has nothing behind
  // it.
  const Case cases[] = {
      {"-- UPDATE users SET is_deleted=1 WHERE id='5'", "users"},
      {"DELETE FROM users_groups_link WHERE id=3", "users_groups_link"},
      {"update accounts set flags=7 where id=5", "accounts"},
      {"Delete From blocks_info WHERE id=1", "blocks_info"},
      {"SELECT id FROM users", ""},
      {"insert into x", "x"},
      {"INSERT INTO users_accounts(uid,account_id) VALUES('3', '12')", "users_accounts"},
      {"   UPDATE   t_class SET time_range_id=0", "t_class"},
      {"  --   update services_data SET tariff_id='0'", "services_data"},
      {"--UPDATE users SET is_deleted=1", ""},
      {"UPDATEusers SET x=1", ""},
      {"UPDATE", ""},
      {"", ""},
      {"-- just a remark", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(DBAccess::affected_table(k.statement), k.table) << '"' << k.statement << '"';
}

// The counterpart to the error cases: a database where the entities refer to each other correctly
// must pass without a report, so a check that is too strict shows up here.
TEST_F(VerificatorTest, CleanCacheWritesNoFileAndNoLine) {
  DBACache& c = *DBACache::instance();
  // This test does not call reset(), so it switches on the fake lookup and the aggregate hook
  // itself. Both must be in place before start(), whose first fill already runs the checks.
  g_fake_blocks = true;
  seams_.on_cust_agg_exists = &cust_agg_exists;
  build_clean(db_);
  // Placed after the rows are inserted, so the lines examined below are those of start() and its
  // fill.
  log_.mark();
  start();
  EXPECT_EQ(c.verificator_errors, 0);
  EXPECT_EQ(c.verificator_warnings, 0);
  EXPECT_FALSE(std::filesystem::exists(repair_path_));
  // Reports are logged at level 2 in these tests; requiring more than 3 for each line also catches
  // other serious messages that the fill might log.
  for (const LogLine& l : log_.lines()) EXPECT_GT(l.level, 3) << l.source << ": " << l.text;
  // The basic accounts were listed: nothing is added.
  EXPECT_EQ(db_.query_root("SELECT uid, account_id FROM users_accounts ORDER BY uid"), (Rows{{"3", "5"}, {"4", "6"}}));
  // Flags 7, that is 3 for usage and 4 for unpaid fees, are valid for an account with an
  // IP-traffic link and must come through unchanged.
  EXPECT_EQ(c.accounts[5].flags, kAccountUsageFlags | kAccountFlagFeesUnpaid);
  EXPECT_EQ(c.tclasses[4].time_range_id, 2);
  // The checks ran over what the loaders read.
  EXPECT_EQ(c.services.size(), 3u);
  // Links 20 and 21. Comparing the sizes guards against a silent pass, in which the checks found
  // nothing because nothing had been loaded.
  EXPECT_EQ(c.slinks.size(), 2u);
  EXPECT_EQ(c.periodic_slinks[20].discount_period_id, 42);
  EXPECT_EQ(c.account_users[5], std::vector<int>{3});

  // A re-fill without reports leaves the previous repair file alone.
  std::ofstream(repair_path_) << "earlier\n";
  dba_->reverify();
  EXPECT_EQ(read_file(repair_path_), "earlier\n");
}

// Compares the whole file, header and summary included, where the table-driven cases look at the
// blocks alone. The rows are inserted in another order than the reports appear in, so the text
// fixes the order of the checks: account, group link, class, block, service.
TEST_F(VerificatorTest, GoldenRepairFileOfACriticalFill) {
  DBACache& c = *DBACache::instance();
  db_.exec_root("INSERT INTO accounts(id,discount_period_id) VALUES (5,41)");  // no such period: critical
  add_block_row(db_, 10, 77, 0, 0, kBlockUser, 0);                             // user missing: warning
  // One service gives two reports, one for the parent and one for the tariff, with the same pair
  // of statements. They bring the total to 5 errors: account, group link, class, and these two.
  add_service(db_, 30, kServicePeriodic, 50, 31);                              // parent and tariff missing
  db_.exec_root("INSERT INTO t_class(id,time_range_id) VALUES (4,9)");  // not critical
  db_.exec_root("INSERT INTO users_groups_link(id,user_id,group_id) VALUES (3,77,1)");  // not critical
  log_.mark();
  // The rows are there before the module starts, so this covers the checks of the first fill, not
  // those of a later reverify().
  start();

  const std::string expected = std::string(kHeader) +
                               "-- ERROR Account 5 linked to discount period 41 which not exists\n"
                               "-- SQL DESC delete brocken account (NOT RECOMMENDED)\n"
                               "-- UPDATE accounts SET is_deleted=1 WHERE id='5';\n"
                               "\n"
                               "-- ERROR link (3) to not existing user 77\n"
                               "-- SQL DESC delete brocken link\n"
                               "DELETE FROM users_groups_link WHERE id=3;\n"
                               "\n"
                               "-- ERROR traffic class 4 use time range 9 which not exists\n"
                               "-- SQL DESC unlink traffic class from time range\n"
                               "UPDATE t_class SET time_range_id=0 WHERE id='4';\n"
                               "\n"
                               "-- WARNING raw 10 in blocks_info refer to user 77 which not exists\n"
                               "-- SQL DESC delete raw in blocks_info\n"
                               "UPDATE blocks_info SET is_deleted=1 WHERE id='10';\n"
                               "\n"
                               "-- ERROR invalid parent_id in service 30\n"
                               "-- SQL DESC unlink service from tariff (NOT RECOMMENDED)\n"
                               "-- UPDATE services_data SET parent_service_id='0' WHERE id='30';\n"
                               "-- UPDATE services_data SET tariff_id='0' WHERE id='30';\n"
                               "\n"
                               "-- ERROR tariff plan 50 not exists in service 30\n"
                               "-- SQL DESC unlink service from tariff (NOT RECOMMENDED)\n"
                               "-- UPDATE services_data SET parent_service_id='0' WHERE id='30';\n"
                               "-- UPDATE services_data SET tariff_id='0' WHERE id='30';\n"
                               "\n"
                               "-- 5 errors\n"
                               "-- 1 warnings\n"
                               "-- affected tables: accounts blocks_info services_data t_class users_groups_link\n"
                               "-- RESTART obx5_core!\n";
  // In the summary the tables are sorted and named once, though services_data occurs in four
  // statements, and a commented-out statement contributes its table too. The restart remark is
  // there because at least one report was critical.
  EXPECT_EQ(read_file(repair_path_), expected);
  const auto lines = log_.lines();
  // However many reports there are, the log gets a single level 2 line, which points to the file.
  EXPECT_EQ(texts(lines, 2, "DBAccess"),
            std::vector<std::string>{"db verificator find critical error(s), see " + repair_path_ + " for details"});
  // The collected table names are dropped once the summary is written, so that a later fill does
  // not list them again; the path is kept.
  EXPECT_TRUE(c.verificator_tables.empty());
  EXPECT_EQ(c.verificator_path, repair_path_);
}

// Separates two things that are easily mixed up. The log line says "critical" as soon as there is
// one error, while the restart remark in the file depends on whether a report was critical. The
// class without its range shows the difference: the log says critical, yet no restart is asked
// for.
TEST_F(VerificatorTest, SummaryLineAndRestartFollowTheReports) {
  start();
  DBACache& c = *DBACache::instance();
  struct Case {
    const char* name;
    void (*setup)(DBACache& c, TestDatabase& db);
    std::string tail;  // the file after the report blocks
    // Used as a printf format below, so it must contain exactly one %s.
    const char* line;  // the level 2 line, %s the path
  };
  const Case cases[] = {
      {"warnings only", [](DBACache&, TestDatabase& db) { add_block_row(db, 10, 77, 0, 0, kBlockUser, 0); },
       "-- 0 errors\n-- 1 warnings\n-- affected tables: blocks_info\n",
       "db verificator find non critical error(s), see %s for details"},
      {"a non critical error", [](DBACache&, TestDatabase& db) { db.exec_root("INSERT INTO t_class(id,time_range_id) VALUES (4,9)"); },
       "-- 1 errors\n-- 0 warnings\n-- affected tables: t_class\n",
       "db verificator find critical error(s), see %s for details"},
      {"a critical error",
       [](DBACache&, TestDatabase& db) { add_service(db, 30, kServicePeriodic, 0, 0, false); },
       "-- 1 errors\n-- 0 warnings\n-- affected tables: services_data\n-- RESTART obx5_core!\n",
       "db verificator find critical error(s), see %s for details"},
  };
  // Counts, tables and the restart remark must describe the current case alone, although all of
  // them run on the same cache instance.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    reset();
    k.setup(c, db_);
    log_.mark();
    dba_->reverify();
    const std::string file = read_file(repair_path_);
    // Has to be an assertion: with a file shorter than the expected tail, the subtraction in the
    // next line would wrap and substr would throw.
    ASSERT_GE(file.size(), k.tail.size());
    EXPECT_EQ(file.substr(file.size() - k.tail.size()), k.tail);
    char line[512];
    snprintf(line, sizeof line, k.line, repair_path_.c_str());
    // Comparing the complete list also proves that no second level 2 line was logged in the same
    // fill.
    EXPECT_EQ(texts(log_.lines(), 2, "DBAccess"), std::vector<std::string>{line});
  }
}

// Failing to open the file must not stop the checks: reports are still counted and the repairs
// made in memory still take place.
TEST_F(VerificatorTest, RepairFileThatCannotBeCreatedCountsReportsWithoutSummary) {
  DBACache& c = *DBACache::instance();
  // The directory "missing" does not exist, so the file cannot be opened for writing. The path is
  // changed before start(), which passes it on in the settings.
  repair_path_ = dir_.path + "/missing/verificator.sql";
  db_.exec_root("INSERT INTO accounts(id,discount_period_id) VALUES (5,41)");
  db_.exec_root("INSERT INTO t_class(id,time_range_id) VALUES (4,9)");
  add_block_row(db_, 10, 77, 0, 0, kBlockUser, 0);
  log_.mark();
  start();
  // The missing period of account 5 and the missing range of class 4 are the errors; the block of
  // user 77 is the warning.
  EXPECT_EQ(c.verificator_errors, 2);
  EXPECT_EQ(c.verificator_warnings, 1);
  EXPECT_EQ(c.verificator_file, nullptr);
  EXPECT_FALSE(std::filesystem::exists(repair_path_));
  const auto lines = log_.lines();
  // Three reports, but one complaint about the file, and no closing line that would refer the
  // reader to a file that is not there.
  EXPECT_EQ(texts(lines, 2, "DBAccess"),
            std::vector<std::string>{"can't create file " + repair_path_ + " for verificator"});
  // The immediate repair happened all the same.
  EXPECT_EQ(c.tclasses[4].time_range_id, 0);
}

// The state functions answer 0 for an entity in the cache, 1 for one that has just its row, and 2
// for one that has neither. The checks build on this: 1 leads to a report of something deleted
// that can be undeleted, 2 to one of something that does not exist.
TEST_F(VerificatorTest, StatesOfDiscountPeriodsAndAccounts) {
  start();
  DBACache& c = *DBACache::instance();
  // Put into the cache by hand after the first fill, so the entries exist there without a re-fill.
  c.discount_periods[40].id = 40;
  c.accounts[5].id = 5;
  // Inserted after start(), so period 41 and account 6 are in the tables but not in the cache.
  // Period 40 and account 5 are in both, and the cached answer must win without a query.
  db_.exec_root("INSERT INTO discount_periods(id,is_expired) VALUES (40,0),(41,1); INSERT INTO accounts(id) VALUES (5),(6)");
  struct Case {
    const char* what;
    int (*state)(DBAccess*, int);
    int id;
    int expected;
    const char* query;  // the query it asks, or none when cached
  };
  auto period = [](DBAccess* d, int id) { return d->discount_period_state(id); };
  auto account = [](DBAccess* d, int id) { return d->account_state(id); };
  const Case cases[] = {
      {"cached period", period, 40, 0, nullptr},
      {"period row only", period, 41, 1, "SELECT id FROM discount_periods WHERE id='41'"},
      {"no period", period, 42, 2, "SELECT id FROM discount_periods WHERE id='42'"},
      {"cached account", account, 5, 0, nullptr},
      {"account row only", account, 6, 1, "SELECT id FROM accounts WHERE id='6'"},
      {"no account", account, 7, 2, "SELECT id FROM accounts WHERE id='7'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Marked anew in each round, so that the queries collected below belong to this one call.
    log_.mark();
    EXPECT_EQ(k.state(dba_, k.id), k.expected);
    std::vector<std::string> queries;
    for (const LogLine& l : log_.lines())
      if (l.level == 7 && l.text.rfind("SQL SELECT query: ", 0) == 0) queries.push_back(l.text.substr(18));
    // The whole list is compared: a cached entity must cause no query, and the others exactly one.
    // The 18 above is the length of the "SQL SELECT query: " prefix.
    EXPECT_EQ(queries, k.query ? std::vector<std::string>{k.query} : std::vector<std::string>{});
  }
}

// slink_rows_sql collects the rows to delete for a broken link. It looks at each kind table and
// offers only rows that exist and are not yet deleted, commented out so that running the repair
// file does not delete them.
TEST_F(VerificatorTest, SlinkRowsSqlOffersTheLiveKindRowsInTableOrder) {
  start();
  // Link 20 has a deleted periodic row and no hotspot row, and both tables must be missing from
  // its list. The rows of link 21 show that the id is respected. The telephony row is inserted
  // before the others but is expected last, as the order is that of the function and not of the
  // table contents.
  db_.exec_root(
      "INSERT INTO service_links(id,is_deleted) VALUES (20,0),(21,0); "
      "INSERT INTO periodic_service_links(id,is_deleted) VALUES (20,1),(21,0); "
      "INSERT INTO tel_service_links(id,is_deleted) VALUES (20,0); "
      "INSERT INTO iptraffic_service_links(id,is_deleted) VALUES (20,0); "
      "INSERT INTO hotspot_service_links(id,is_deleted) VALUES (21,0); "
      "INSERT INTO dialup_service_links(id,is_deleted) VALUES (20,0)");
  EXPECT_EQ(dba_->slink_rows_sql(20), (std::vector<std::string>{
                                          "-- UPDATE service_links SET is_deleted=1 WHERE id='20'",
                                          "-- UPDATE iptraffic_service_links SET is_deleted=1 WHERE id='20'",
                                          "-- UPDATE dialup_service_links SET is_deleted=1 WHERE id='20'",
                                          "-- UPDATE tel_service_links SET is_deleted=1 WHERE id='20'",
                                      }));
  // An id without rows gives an empty list, not a statement that would match nothing.
  EXPECT_TRUE(dba_->slink_rows_sql(22).empty());
}

// verify_not_blocked returns true when the flag and the lookup agree. Of the two ways to disagree,
// only a live block of something not flagged is reported; a flag without a block returns false and
// leaves the counter alone.
TEST_F(VerificatorTest, VerifyNotBlockedComparesTheFlagWithTheLiveBlock) {
  start();
  // Called after start() to switch on the fake lookup and remove what the first fill may have
  // left.
  reset();
  DBACache& c = *DBACache::instance();
  // Account 6 has live block 11; account 7 has none, so the four cases cover each combination of
  // flag and block.
  g_live_blocks[{kBlockAccount, 6}] = 11;
  struct Case {
    int entity;
    bool blocked;
    bool result;
    int errors;  // after the call
  };
  const Case cases[] = {
      {6, true, true, 0},    // blocked, and the block is there
      {7, true, false, 0},   // blocked without a block
      {7, false, true, 0},   // neither
      {6, false, false, 1},  // a block of something not blocked: reported
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "account " << k.entity << " blocked " << k.blocked);
    EXPECT_EQ(dba_->verify_not_blocked(kBlockAccount, k.entity, k.blocked, 1700000000), k.result);
    // The counter runs on through the cases, as no fill comes in between to set it back; hence the
    // reporting case stands last with 1.
    EXPECT_EQ(c.verificator_errors, k.errors);
  }
  // The summary is written at the end of a fill, and here the check is called on its own. The file
  // therefore holds the header and the block, already readable at this point. The time passed in
  // appears in both date conditions of the statement.
  EXPECT_EQ(read_file(repair_path_),
            kHeader + error_block("account 6 not blocked, but where is entry with id 11 in blocks_info",
                        "delete entry in blocks_info",
                        {"UPDATE blocks_info SET is_deleted=1 WHERE what_blocked='2' AND account_id='6' AND "
                         "start_date<='1700000000' AND expire_date>='1700000000' AND is_deleted=0"}));
  // The stale row can be deleted without restarting, so this report is not critical.
  EXPECT_FALSE(c.verificator_restart);
}

// The checks of accounts, their dealers, users and basic accounts. A referenced row that exists
// but is deleted gives a ready statement to undelete it; one that does not exist leaves deleting
// the referring row, which is marked as not recommended and commented out.
TEST_F(VerificatorTest, AccountsUsersAndLostAccounts) {
  start();
  // Shared by the account and the user case, since both point to the same expired period 40 and
  // the repair concerns the period, not the one who refers to it.
  const std::string undelete_dp = "UPDATE discount_periods SET is_expired=0 WHERE id='40'";
  run({
      {"account of an expired period",
       [](DBACache&, TestDatabase& db) {
         db.exec_root(
             "INSERT INTO accounts(id,discount_period_id) VALUES (5,40); "
             "INSERT INTO discount_periods(id,is_expired) VALUES (40,1)");
       },
       error_block("Account 5 linked to deleted discount period 40", "undelete discount period", {undelete_dp}), 1,
       0, true},
      {"account of a missing period",
       [](DBACache&, TestDatabase& db) { db.exec_root("INSERT INTO accounts(id,discount_period_id) VALUES (5,41)"); },
       error_block("Account 5 linked to discount period 41 which not exists", "delete brocken account (NOT RECOMMENDED)",
                   {"-- UPDATE accounts SET is_deleted=1 WHERE id='5'"}),
       1, 0, true},
      {"account of a cached period",
       [](DBACache&, TestDatabase& db) {
         db.exec_root(
             "INSERT INTO accounts(id,discount_period_id) VALUES (5,42); "
             "INSERT INTO discount_periods(id) VALUES (42)");
       },
       ""},
      {"dealer deleted",
       [](DBACache&, TestDatabase& db) {
         // The loader skips deleted rows, so account 6 is not cached but its row is found: state
         // 1, and therefore the offer to undelete.
         db.exec_root("INSERT INTO accounts(id,dealer_account_id,is_deleted) VALUES (5,6,0),(6,0,1)");
       },
       error_block("Account 5 have dealer 6, but account 6 deleted", "undelete dealer account",
                   {"UPDATE accounts SET is_deleted=0 WHERE id='6'"}),
       1, 0, true},
      {"dealer missing",
       [](DBACache&, TestDatabase& db) { db.exec_root("INSERT INTO accounts(id,dealer_account_id) VALUES (5,7)"); },
       error_block("Account 5 have dealer 7, but account 7 not exist", "delete brocken account (NOT RECOMMENDED)",
                   {"-- UPDATE accounts SET is_deleted=1 WHERE id='5'"}),
       1, 0, true},
      {"dealer without is_dealer",
       [](DBACache&, TestDatabase& db) {
         // Here the dealer exists and merely lacks its mark, so correcting the field is enough and
         // no restart is requested.
         db.exec_root("INSERT INTO accounts(id,dealer_account_id,is_dealer) VALUES (5,8,0),(8,0,0)");
       },
       error_block("Field is_dealer should be 1 for account 8", "correct field",
                   {"UPDATE accounts SET is_dealer=1 WHERE id='8'"}),
       1, 0, false},
      {"user of an expired period",
       [](DBACache&, TestDatabase& db) {
         db.exec_root(
             "INSERT INTO users(id,discount_period_id) VALUES (3,40); "
             "INSERT INTO discount_periods(id,is_expired) VALUES (40,1)");
       },
       error_block("User 3 linked to deleted discount period 40", "undelete discount period", {undelete_dp}), 1, 0,
       true},
      {"user of a missing period",
       [](DBACache&, TestDatabase& db) { db.exec_root("INSERT INTO users(id,discount_period_id) VALUES (3,41)"); },
       error_block("User 3 linked to discount period 41 which not exists", "delete brocken user (NOT RECOMMENDED)",
                   {"-- UPDATE users SET is_deleted=1 WHERE id='3'"}),
       1, 0, true},
      {"basic account deleted",
       [](DBACache&, TestDatabase& db) {
         db.exec_root(
             "INSERT INTO users(id,basic_account) VALUES (3,6); "
             "INSERT INTO accounts(id,is_deleted) VALUES (6,1)");
       },
       error_block("User 3 have basic account 6, but account 6 deleted", "undelete account",
                   {"UPDATE accounts SET is_deleted=0 WHERE id='6'"}),
       1, 0, true,
       [](DBACache& c, TestDatabase& db) {
         // count() is used because operator[] would create the missing entry. A deleted account
         // must not be linked to the user again, neither in the lists nor in the table.
         EXPECT_EQ(c.account_users.count(6), 0u);
         EXPECT_TRUE(db.query_root("SELECT uid FROM users_accounts").empty());
       }},
      {"basic account missing",
       [](DBACache&, TestDatabase& db) { db.exec_root("INSERT INTO users(id,basic_account) VALUES (3,7)"); },
       error_block("User 3 have basic account 7, but account 7 not exist", "delete brocken user (NOT RECOMMENDED)",
                   {"-- UPDATE users SET is_deleted=1 WHERE id='3'"}),
       1, 0, true,
       [](DBACache& c, TestDatabase& db) {
         EXPECT_EQ(c.account_users.count(7), 0u);
         // With neither a users_accounts row nor a valid basic account, the user has no list at
         // all.
         EXPECT_EQ(c.user_accounts.count(3), 0u);
         EXPECT_TRUE(db.query_root("SELECT uid FROM users_accounts").empty());
       }},
      {"basic account not in users_accounts: put back at once",
       [](DBACache&, TestDatabase& db) {
         // User 3 names account 12, but no users_accounts row does. This is repaired at once in
         // both lists and in the table, so it counts as neither error nor warning and no file is
         // written.
         db.exec_root("INSERT INTO users(id,basic_account) VALUES (3,12); INSERT INTO accounts(id) VALUES (12)");
       },
       "", 0, 0, false,
       [](DBACache& c, TestDatabase& db) {
         EXPECT_EQ(c.account_users[12], std::vector<int>{3});
         EXPECT_EQ(c.user_accounts[3], std::vector<int>{12});
         EXPECT_EQ(db.query_root("SELECT uid, account_id FROM users_accounts"), (Rows{{"3", "12"}}));
       }},
      {"only the user's list lacks the basic account",
       [](DBACache&, TestDatabase& db) {
         // User 3 is listed with account 4, and account 12 with user 9. The hook then adds 3 to
         // the list of account 12 only, so that just the user's own list is incomplete.
         db.exec_root(
             "INSERT INTO users(id,basic_account) VALUES (3,12); INSERT INTO accounts(id) VALUES (12),(4); "
             "INSERT INTO users_accounts(uid,account_id) VALUES (9,12),(3,4)");
         // Rows fill both lists alike: the last step before the check adds the one-sided entry.
         g_seams->on_fill = [](DBAccess&) { DBACache::instance()->account_users[12].push_back(3); };
       },
       "", 0, 0, false,
       [](DBACache& c, TestDatabase& db) {
         // Only the missing side is filled in: user 3 is not entered a second time for account 12,
         // while 12 is appended behind 4 in the user's list and the row (3,12) is written.
         EXPECT_EQ(c.account_users[12], (std::vector<int>{9, 3}));
         EXPECT_EQ(c.user_accounts[3], (std::vector<int>{4, 12}));
         EXPECT_EQ(db.query_root("SELECT uid, account_id FROM users_accounts ORDER BY uid, account_id"),
                   (Rows{{"3", "4"}, {"3", "12"}, {"9", "12"}}));
       }},
      {"both lists complete",
       [](DBACache&, TestDatabase& db) {
         db.exec_root(
             "INSERT INTO users(id,basic_account) VALUES (3,12); INSERT INTO accounts(id) VALUES (12); "
             "INSERT INTO users_accounts(uid,account_id) VALUES (3,12)");
       },
       "", 0, 0, false,
       [](DBACache&, TestDatabase& db) {
         // A single row proves that a complete pair is not inserted again.
         EXPECT_EQ(db.query_root("SELECT uid, account_id FROM users_accounts"), (Rows{{"3", "12"}}));
       }},
      {"no basic account",
       [](DBACache&, TestDatabase& db) { db.exec_root("INSERT INTO users(id,basic_account) VALUES (3,0)"); }, "", 0,
       0, false,
       [](DBACache& c, TestDatabase& db) {
         // A basic account of 0 means none, so nothing is reported and no list with key 0 comes
         // into being.
         EXPECT_TRUE(c.account_users.empty());
         EXPECT_TRUE(c.user_accounts.empty());
         EXPECT_TRUE(db.query_root("SELECT uid FROM users_accounts").empty());
       }},
      {"account without users",
       [](DBACache&, TestDatabase& db) {
         // The row for account 6 is a control: its list has a user and draws no warning. The empty
         // list for account 5 is created by operator[] in the hook.
         db.exec_root("INSERT INTO users_accounts(uid,account_id) VALUES (2,6)");
         // users_accounts never yields an empty list: the last step before the check leaves one.
         g_seams->on_fill = [](DBAccess&) { DBACache::instance()->account_users[5].clear(); };
       },
       warning_block("account 5 without any user", "delete lost account",
                     "UPDATE accounts SET is_deleted=1 WHERE id='5'"),
       0, 1, false},
  });
}

// Covers references from group links, classes and blocks, and the comparison of live blocks with
// the block flags. Whether something is a live block comes from g_live_blocks, so many cases set
// up both a row and a fake entry.
TEST_F(VerificatorTest, GroupLinksClassesAndBlocks) {
  start();
  const std::string delete_raw = "UPDATE blocks_info SET is_deleted=1 WHERE id='10'";
  run({
      {"group link of a user that is gone",
       [](DBACache&, TestDatabase& db) {
         // Link 4 belongs to the existing user 5 and must not be reported along with link 3.
         db.exec_root(
             "INSERT INTO users(id) VALUES (5); "
             "INSERT INTO users_groups_link(id,user_id,group_id) VALUES (3,77,1),(4,5,1)");
       },
       error_block("link (3) to not existing user 77", "delete brocken link",
                   {"DELETE FROM users_groups_link WHERE id=3"}),
       1, 0, false},
      {"class loses its range",
       [](DBACache&, TestDatabase& db) {
         // Class 4 names a missing range; class 5 has a valid one and class 6 none, and both must
         // be left alone.
         db.exec_root("INSERT INTO t_class(id,time_range_id) VALUES (4,9),(5,2),(6,0); "
                      "INSERT INTO time_range(id) VALUES (2)");
       },
       error_block("traffic class 4 use time range 9 which not exists", "unlink traffic class from time range",
                   {"UPDATE t_class SET time_range_id=0 WHERE id='4'"}),
       1, 0, false,
       [](DBACache& c, TestDatabase&) {
         // The cached class is corrected immediately, which is why the report asks for no restart;
         // the statement in the file brings the table into line.
         EXPECT_EQ(c.tclasses[4].time_range_id, 0);
         EXPECT_EQ(c.tclasses[5].time_range_id, 2);
       }},
      {"block of a missing user, account and link",
       [](DBACache&, TestDatabase& db) { add_block_row(db, 10, 77, 78, 79, kBlockUser, 0); },
       warning_block("raw 10 in blocks_info refer to user 77 which not exists", "delete raw in blocks_info", delete_raw) +
           warning_block("raw 10 in blocks_info refer to account 78 which not exists", "delete raw in blocks_info",
                         delete_raw) +
           warning_block("raw 10 in blocks_info refer to link 79 which not exists", "delete raw in blocks_info",
                         delete_raw),
       0, 3, false,
       [](DBACache&, TestDatabase&) { EXPECT_TRUE(g_block_calls.empty()); }},
      {"block of a link whose periodic record is the one that counts",
       [](DBACache&, TestDatabase& db) {
         // A complete once link: a service link without a periodic record is not enough.
         add_service(db, 30, kServiceOnce);
         add_link(db, {.id = 79, .service = 30, .type = kServiceOnce});
         add_block_row(db, 10, 0, 0, 79, kBlockLink, 0);
       },
       warning_block("raw 10 in blocks_info refer to link 79 which not exists", "delete raw in blocks_info", delete_raw),
       0, 1, false},
      {"live link block of an unblocked periodic link",
       [](DBACache&, TestDatabase& db) {
         // Two separate pieces are needed: the blocks_info row makes the check look at link 20,
         // and the fake entry makes the lookup find block 10 although the link's flag is clear.
         add_service(db, 30, kServicePeriodic);
         add_link(db, {.id = 20, .service = 30, .type = kServicePeriodic});
         add_block_row(db, 10, 0, 0, 20, kBlockLink, 0);
         g_live_blocks[{kBlockLink, 20}] = 10;
       },
       error_block("link 20 not blocked, but where is entry with id 10 in blocks_info", "delete entry in blocks_info",
                   {"UPDATE blocks_info SET is_deleted=1 WHERE what_blocked='3' AND slink_id='20' AND "
                    "start_date<='{NOW}' AND expire_date>='{NOW}' AND is_deleted=0"}),
       1, 0, false,
       [](DBACache&, TestDatabase&) {
         // The row names user 0 and account 0, so one lookup is expected, for the link. The
         // assertion protects the indexing that follows.
         ASSERT_EQ(g_block_calls.size(), 1u);
         EXPECT_EQ(g_block_calls[0][0], 3);
         EXPECT_EQ(g_block_calls[0][1], 20);
       }},
      {"live blocks of an unblocked user and account",
       [](DBACache&, TestDatabase& db) {
         db.exec_root(
             "INSERT INTO users(id) VALUES (5); INSERT INTO accounts(id) VALUES (6); "
             "INSERT INTO users_accounts(uid,account_id) VALUES (5,6)");
         // The row says that the user is blocked but names account 6 as well; both named entities
         // are compared with their live blocks.
         add_block_row(db, 10, 5, 6, 0, kBlockUser, 0);
         // Ids 11 and 12 differ from the row's 10 on purpose: the reports must name the block that
         // the lookup found, not the row that led to it.
         g_live_blocks[{kBlockUser, 5}] = 11;
         g_live_blocks[{kBlockAccount, 6}] = 12;
       },
       error_block("user 5 not blocked, but where is entry with id 11 in blocks_info", "delete entry in blocks_info",
                   {"UPDATE blocks_info SET is_deleted=1 WHERE what_blocked='1' AND user_id='5' AND "
                    "start_date<='{NOW}' AND expire_date>='{NOW}' AND is_deleted=0"}) +
           error_block("account 6 not blocked, but where is entry with id 12 in blocks_info",
                       "delete entry in blocks_info",
                       {"UPDATE blocks_info SET is_deleted=1 WHERE what_blocked='2' AND account_id='6' AND "
                        "start_date<='{NOW}' AND expire_date>='{NOW}' AND is_deleted=0"}),
       2, 0, false},
      {"blocked entities are not asked",
       [](DBACache&, TestDatabase& db) {
         // Block bits 0x1 and 0x10.
         db.exec_root(
             "INSERT INTO users(id,is_blocked) VALUES (5,1); INSERT INTO accounts(id,is_blocked) VALUES (6,16); "
             "INSERT INTO users_accounts(uid,account_id) VALUES (5,6)");
         add_service(db, 30, kServicePeriodic);
         // User 5 and account 6 already exist with their block bits, and INSERT IGNORE leaves them
         // so.
         add_link(db, {.id = 20, .service = 30, .type = kServicePeriodic, .account = 6, .user = 5});
         // add_link has no field for the flag, so it is set afterwards. With 1, 16 and 256
         // (0x100), the three entities each carry a different block bit.
         db.exec_root("UPDATE periodic_service_links SET is_blocked=256 WHERE id=20");
         add_block_row(db, 10, 5, 6, 20, kBlockLink, 0);
         // Live blocks exist for all three, and still no lookup may be recorded: a set flag makes
         // the check skip the question altogether, rather than ask and accept the answer.
         g_live_blocks[{kBlockUser, 5}] = 10;
         g_live_blocks[{kBlockAccount, 6}] = 10;
         g_live_blocks[{kBlockLink, 20}] = 10;
       },
       "", 0, 0, false, [](DBACache&, TestDatabase&) { EXPECT_TRUE(g_block_calls.empty()); }},
      {"unblocked and no live block",
       [](DBACache&, TestDatabase& db) {
         // The opposite of the case before: the flag is clear, so the lookup is made once, finds
         // nothing and leads to no report.
         add_service(db, 30, kServicePeriodic);
         add_link(db, {.id = 20, .service = 30, .type = kServicePeriodic});
         add_block_row(db, 10, 0, 0, 20, kBlockLink, 0);
       },
       "", 0, 0, false, [](DBACache&, TestDatabase&) { EXPECT_EQ(g_block_calls.size(), 1u); }},
  });
}

// Service 31 is a parent of `parent_of_31` under no tariff; service 30 of type `type` sits
// under it in tariff 50, whose tariffs_services_link row names service `entry` (0: no row).
void tariffed_service(TestDatabase& db, int type, int entry = 30, int parent_of_31 = 31) {
  // With the defaults the result passes the checks. Passing 0 as parent_of_31 takes away the
  // property that makes 31 a valid parent, and another value for entry breaks the tariff's service
  // list, so each case can spoil one condition at a time.
  add_service(db, 31, kServicePeriodic, 0, parent_of_31);
  add_service(db, 30, type, 50, 31);
  db.exec_root("INSERT INTO tariffs(id) VALUES (50)");
  // The tariff row is inserted in any case, so entry 0 tests the missing link row and not a
  // missing tariff.
  if (entry)
    db.exec_root("INSERT INTO tariffs_services_link(tariff_id,service_id,q) VALUES (50," + std::to_string(entry) +
                 ",1)");
}

// The repair statements of link 20's live rows in these tables.
std::vector<std::string> link_rows(const std::vector<std::string>& tables) {
  // The order of the tables is taken over as given, so callers have to list them as slink_rows_sql
  // does, with service_links first.
  std::vector<std::string> out;
  for (const std::string& t : tables) out.push_back("-- UPDATE " + t + " SET is_deleted=1 WHERE id='20'");
  return out;
}

// Checks services for their kind records, parent and tariff, and links for their kind records,
// discount period and tariff pair. Some reports come from the loader, not from the check, and
// those stand first in the expected text.
TEST_F(VerificatorTest, ServicesAndTheirLinks) {
  start();
  // Parent and tariff are removed together, so every report about the tariff side of service 30
  // carries both statements, even when just one of the two is wrong.
  const std::vector<std::string> unlink = {"-- UPDATE services_data SET parent_service_id='0' WHERE id='30'",
                                           "-- UPDATE services_data SET tariff_id='0' WHERE id='30'"};
  // One text serves for all kinds: it lists every kind table and does not say which record is
  // missing.
  const std::string strange_service =
      "strange row in services_data with id 30 (no row in periodic_services_data, iptraffic_services_data, "
      "dialup_services_data, hotspot_services_data, telephony_services_data or once_services_data)";
  const std::vector<std::string> delete_service = {"-- UPDATE services_data SET is_deleted=1 WHERE id='30'"};
  const std::string strange_link =
      "strange row in service_links with id 20 (no row in periodic_service_links, iptraffic_service_links, "
      "dialup_service_links, hotspot_service_links, telephony_service_links or once_service_links) (NOT RECOMMENDED)";
  // For link 20 of a periodic service: the link row and its periodic row, the two that add_link
  // creates for this type.
  const std::vector<std::string> periodic_rows = link_rows({"service_links", "periodic_service_links"});
  run({
      {"periodic service without its record",
       [](DBACache&, TestDatabase& db) { add_service(db, 30, kServicePeriodic, 0, 0, false); },
       error_block(strange_service, "delete row (NOT RECOMMENDED)", delete_service), 1, 0, true},
      {"IP-traffic service without its own record",
       [](DBACache&, TestDatabase& db) {
         // The periodic row alone is inserted, which shows that an IP-traffic service also needs
         // the record of its own kind.
         add_service(db, 30, kServiceIPTraffic, 0, 0, false);
         db.exec_root("INSERT INTO periodic_services_data(id) VALUES (30)");
       },
       error_block(strange_service, "delete row (NOT RECOMMENDED)", delete_service), 1, 0, true},
      {"telephony service without its own record",
       [](DBACache&, TestDatabase& db) { add_service(db, 30, kServiceTelephony); },
       error_block(strange_service, "delete row (NOT RECOMMENDED)", delete_service), 1, 0, true},
      {"once service without its record",
       [](DBACache&, TestDatabase& db) { add_service(db, 30, kServiceOnce, 0, 0, false); },
       error_block(strange_service, "delete row (NOT RECOMMENDED)", delete_service), 1, 0, true},
      {"services of other types and complete ones pass",
       [](DBACache&, TestDatabase& db) {
         // Type 9 has no kind table in the helper, names itself as parent and must pass. The three
         // others are complete.
         add_service(db, 30, 9, 0, 30);
         add_service(db, 33, kServiceHotspot);
         add_service(db, 34, kServiceDialup);
         add_service(db, 35, kServiceTelephony);
         // add_service wrote the periodic row but not this one; without it, service 35 would be
         // reported as a strange row.
         db.exec_root("INSERT INTO tel_services_data(id) VALUES (35)");
       },
       ""},
      {"untariffed service under another parent",
       [](DBACache&, TestDatabase& db) { add_service(db, 30, 9, 0, 31); },
       error_block("invalid parent_id in service 30", "set parent_id to 0 (NOT RECOMMENED)",
                   {"UPDATE services_data SET parent_service_id='0' WHERE id='30'"}),
       1, 0, true},
      {"tariffed service whose parent and tariff are missing",
       [](DBACache&, TestDatabase& db) { add_service(db, 30, 9, 50, 31); },
       error_block("invalid parent_id in service 30", "unlink service from tariff (NOT RECOMMENDED)", unlink) +
           error_block("tariff plan 50 not exists in service 30", "unlink service from tariff (NOT RECOMMENDED)",
                       unlink),
       2, 0, true},
      {"parent that is not a parent of itself",
       [](DBACache&, TestDatabase& db) { tariffed_service(db, kServicePeriodic, 30, 0); },
       error_block("invalid parent_id in service 30", "unlink service from tariff (NOT RECOMMENDED)", unlink), 1, 0,
       true},
      {"tariff without the parent's entry",
       [](DBACache&, TestDatabase& db) { tariffed_service(db, kServicePeriodic, 0); },
       error_block("no entry in tariffs_services_link for service 30",
                   "unlink service from tariff (NOT RECOMMENDED), mb create entry in tariffs_services_link?!)", unlink),
       1, 0, true},
      {"tariff entry of another service",
       [](DBACache&, TestDatabase& db) {
         // Service 29 holds the entry under parent 31, rightly: only service 30 is reported.
         tariffed_service(db, kServicePeriodic, 29);
         add_service(db, 29, kServicePeriodic, 50, 31);
       },
       error_block("no entry in tariffs_services_link for service 30",
                   "unlink service from tariff (NOT RECOMMENDED), mb create entry in tariffs_services_link?!)", unlink),
       1, 0, true},
      {"link of an IP-traffic service without its records",
       [](DBACache&, TestDatabase& db) {
         // No periodic row; the deleted once row is not offered for deletion. The account's
         // flags suit an IP-traffic link.
         add_service(db, 30, kServiceIPTraffic);
         // Inserted before add_link, which would otherwise create account 5 without flags 3 and so
         // bring a second report, about wrong flags, into the expected text.
         db.exec_root("INSERT INTO accounts(id,flags) VALUES (5,3)");
         add_link(db, {.id = 20, .service = 30, .type = kServiceIPTraffic, .kinds = false});
         // Written by hand because kinds is false. The IP group is still needed by the index
         // check, and its address is 167772160 + 20, as add_link would have computed it. With the
         // periodic row missing, the link is strange in spite of its IP-traffic row.
         db.exec_root(
             "INSERT INTO iptraffic_service_links(id,ip_group_id) VALUES (20,20); "
             "INSERT INTO ip_groups(ip_group_id,ip,mask) VALUES (20,167772180,4294967295); "
             "INSERT INTO once_service_links(id,is_deleted) VALUES (20,1)");
       },
       error_block(strange_link, "delete row", link_rows({"service_links", "iptraffic_service_links"})), 1, 0, true},
      {"link of a once service without its record; a link of an unknown service is the loader's",
       [](DBACache&, TestDatabase& db) {
         add_service(db, 30, kServiceOnce);
         add_link(db, {.id = 20, .service = 30, .type = kServiceOnce, .kinds = false});
         // Service 99 does not exist. The loader reports link 21 without any statement, and the
         // check adds nothing about it, so the total is 2 errors.
         add_link(db, {.id = 21, .service = 99, .type = kServiceOnce, .kinds = false});
         db.exec_root("INSERT INTO once_service_links(id,is_deleted) VALUES (20,1)");
       },
       error_block("service link 21 refer to service 99 which not exist", "no sql, delete slink or create service",
                   {}) +
           error_block(strange_link, "delete row", link_rows({"service_links"})),
       2, 0, true},
      {"periodic link of an expired period",
       [](DBACache&, TestDatabase& db) {
         add_service(db, 30, kServicePeriodic);
         add_link(db, {.id = 20, .service = 30, .type = kServicePeriodic, .period = 40});
         // The period has a row but is expired, and therefore not cached: the repair concerns the
         // period and leaves the link as it is.
         db.exec_root("INSERT INTO discount_periods(id,is_expired) VALUES (40,1)");
       },
       error_block("Periodic link 20 linked to deleted discount period 40", "undelete discount period",
                   {"UPDATE discount_periods SET is_expired=0 WHERE id='40'"}),
       1, 0, true},
      {"periodic link of a missing period",
       [](DBACache&, TestDatabase& db) {
         add_service(db, 30, kServicePeriodic);
         // No period 41 at all, so the rows of the link itself are offered for deletion, commented
         // out.
         add_link(db, {.id = 20, .service = 30, .type = kServicePeriodic, .period = 41});
       },
       error_block("Periodic link 20 linked to discount period 41 which not exists",
                   "delete brocken link (NOT RECOMMENDED)", periodic_rows),
       1, 0, true},
      {"a once link's periodic row is the loader's to report, not the check's",
       [](DBACache&, TestDatabase& db) {
         add_service(db, 30, kServiceOnce);
         add_link(db, {.id = 20, .service = 30, .type = kServiceOnce});
         // Period 41 does not exist either, but the periodic check goes by the type of the
         // service, and this one is a once service. The missing period is therefore not reported,
         // and the loader's report does not ask for a restart.
         db.exec_root("INSERT INTO periodic_service_links(id,discount_period_id) VALUES (20,41)");
       },
       error_block("unexpected row in periodic_service_links with id 20", "delete row (NOT RECOMMENDED)",
                   {"-- UPDATE periodic_service_links SET is_deleted=1 WHERE id='20'"}),
       1, 0, false},
      {"tariff pair missing",
       [](DBACache&, TestDatabase& db) {
         tariffed_service(db, kServicePeriodic);
         // The account's one pair, 8, would match; the link names pair 7.
         db.exec_root(
             "INSERT INTO accounts(id) VALUES (5); INSERT INTO discount_periods(id) VALUES (42); "
             "INSERT INTO account_tariff_link(id,account_id,tariff_id,next_tariff_id,discount_period_id) "
             "VALUES (8,5,50,0,42)");
         // The pair is looked up by the id in the link, 7. That the account has another pair with
         // the right tariff does not help.
         add_link(db, {.id = 20, .service = 30, .type = kServicePeriodic, .tariff_link = 7});
       },
       error_block("link 20, tariff_link_id 7 not exist", "delete brocken link (NOT RECOMMENDED)", periodic_rows), 1,
       0, true},
      {"tariff pair of another tariff and period",
       [](DBACache&, TestDatabase& db) {
         tariffed_service(db, kServicePeriodic);
         // Pair 7 is there but disagrees twice: tariff 51 against the service's 50, and period 43
         // against the link's 42. Both are reported, so the first mismatch does not end the check
         // of the link.
         db.exec_root(
             "INSERT INTO tariffs(id) VALUES (51); INSERT INTO discount_periods(id) VALUES (42),(43); "
             "INSERT INTO accounts(id) VALUES (5); "
             "INSERT INTO account_tariff_link(id,account_id,tariff_id,next_tariff_id,discount_period_id) "
             "VALUES (7,5,51,0,43)");
         add_link(db, {.id = 20, .service = 30, .type = kServicePeriodic, .tariff_link = 7, .period = 42});
       },
       error_block("link 20, wrong tariff id", "delete brocken link (NOT RECOMMENDED)", periodic_rows) +
           error_block("link 20, account tariff link id 7, not equal discount period ids",
                       "delete brocken link (NOT RECOMMENDED)", periodic_rows),
       2, 0, true},
      {"matching tariff pair",
       [](DBACache&, TestDatabase& db) {
         // The same setup as in the case before, with tariff 50 and period 42 on both sides, to
         // show that those two values alone caused the reports.
         tariffed_service(db, kServicePeriodic);
         db.exec_root(
             "INSERT INTO discount_periods(id) VALUES (42); INSERT INTO accounts(id) VALUES (5); "
             "INSERT INTO account_tariff_link(id,account_id,tariff_id,next_tariff_id,discount_period_id) "
             "VALUES (7,5,50,0,42)");
         add_link(db, {.id = 20, .service = 30, .type = kServicePeriodic, .tariff_link = 7, .period = 42});
       },
       ""},
  });
}

// The last steps of the check: timed payments whose customer aggregate is gone, and the flags of
// accounts that own IP-traffic, hotspot or similar links.
TEST_F(VerificatorTest, TimedPaymentsAndAccountFlags) {
  start();
  // An account with flags `flags` and one link per type in `types` to service 30 + type,
  // each with its records.
  static auto account_with_links = [](TestDatabase& db, int account, int flags, std::vector<int> types) {
    // The account has to come first, because add_link would otherwise create it with default flags
    // and this insert would meet an existing id.
    db.exec_root("INSERT INTO accounts(id,flags) VALUES (" + std::to_string(account) + "," + std::to_string(flags) +
                 ")");
    // Link ids are account * 100 + n, so account 5 gets 500, 501 and so on, and accounts do not
    // collide.
    int n = 0;
    for (int t : types) {
      // The service id depends on the type alone, so within one case a type may be used once over
      // all accounts; a second use would insert service 30 + t again.
      add_service(db, 30 + t, t);
      add_link(db, {.id = account * 100 + n++, .service = 30 + t, .type = t, .account = account});
    }
  };
  static const char* const kFlags = "set correct flags value";
  // For an account with a qualifying link the expected value is its flags with 3 added: 4 becomes
  // 7, 0 becomes 3 and 8 becomes 11. The cached flags are corrected too, so after 4 has become 7 a
  // second link finds nothing wrong. The check accepts just 3 and 7, though, so with 11 the second
  // link reports again.
  run({
      {"timed payment of a gone customer aggregate",
       [](DBACache&, TestDatabase& db) {
         // Payment 8 refers to aggregate 70, payment 9 to 71. Flags 3 are valid, so the accounts
         // add no report of their own.
         db.exec_root(
             "INSERT INTO accounts(id,flags) VALUES (5,3),(6,3); "
             "INSERT INTO payments_timed(id,account_id,custagg_id) VALUES (8,5,70),(9,6,71)");
         // Only 71 exists, so payment 8 is reported and payment 9 is the control.
         g_cust_aggs = {71};
       },
       error_block("timed payment 8 refers to cust agg 70 which not exists", "delete timed payment",
                   {"UPDATE payments_timed SET is_passed=1 WHERE id='8'"}),
       1, 0, true},
      {"no aggregation tables: not checked",
       [](DBACache&, TestDatabase& db) {
         db.exec_root(
             "INSERT INTO accounts(id,flags) VALUES (5,3); "
             "INSERT INTO payments_timed(id,account_id,custagg_id) VALUES (8,5,70)");
         // The payment is the one reported in the case before. Without the hook there is nothing
         // to ask, and the check must be skipped instead of taking each aggregate for missing. The
         // next reset() sets the hook again.
         g_seams->on_cust_agg_exists = nullptr;
       },
       ""},
      {"flags 4 with an IP-traffic link",
       [](DBACache&, TestDatabase& db) { account_with_links(db, 5, kAccountFlagFeesUnpaid, {3}); },
       error_block("wrong flags for account 5", kFlags, {"UPDATE accounts SET flags='7' WHERE id='5'"}), 1, 0, true,
       [](DBACache& c, TestDatabase&) { EXPECT_EQ(c.accounts[5].flags, kAccountUsageFlags | kAccountFlagFeesUnpaid); }},
      {"flags 4 with two qualifying links: one fix",
       [](DBACache&, TestDatabase& db) { account_with_links(db, 5, kAccountFlagFeesUnpaid, {4, 5}); },
       error_block("wrong flags for account 5", kFlags, {"UPDATE accounts SET flags='7' WHERE id='5'"}), 1, 0, true},
      {"flags 0 with a hotspot link", [](DBACache&, TestDatabase& db) { account_with_links(db, 6, 0, {4}); },
       error_block("wrong flags for account 6", kFlags, {"UPDATE accounts SET flags='3' WHERE id='6'"}), 1, 0, true,
       [](DBACache& c, TestDatabase&) { EXPECT_EQ(c.accounts[6].flags, kAccountUsageFlags); }},
      {"flags 8 stay wrong: each link reports",
       [](DBACache&, TestDatabase& db) { account_with_links(db, 5, 8, {3, 5}); },
       error_block("wrong flags for account 5", kFlags, {"UPDATE accounts SET flags='11' WHERE id='5'"}) +
           error_block("wrong flags for account 5", kFlags, {"UPDATE accounts SET flags='11' WHERE id='5'"}),
       2, 0, true},
      {"flags 3 and 7 are left alone, periodic links do not count",
       [](DBACache&, TestDatabase& db) {
         // Different types for the three accounts, as their services would otherwise share an id.
         // Accounts 5 and 6 hold the two accepted values; account 7 has flags 4 as in the failing
         // case, but its link is periodic and so does not qualify.
         account_with_links(db, 5, kAccountUsageFlags, {3});
         account_with_links(db, 6, kAccountUsageFlags | kAccountFlagFeesUnpaid, {5});
         account_with_links(db, 7, kAccountFlagFeesUnpaid, {2});
       },
       "", 0, 0, false,
       [](DBACache& c, TestDatabase&) {
         // The cached values are compared as well, since a correction without a report would not
         // show in the counters.
         EXPECT_EQ(c.accounts[5].flags, kAccountUsageFlags);
         EXPECT_EQ(c.accounts[6].flags, kAccountUsageFlags | kAccountFlagFeesUnpaid);
         EXPECT_EQ(c.accounts[7].flags, kAccountFlagFeesUnpaid);
       }},
  });
}

}  // namespace
