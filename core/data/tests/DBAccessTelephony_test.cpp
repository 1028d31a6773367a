// Telephony data through the fill: services with their tariffs, links with used time,
// prepaid counters and numbers, the numbers map, directions and zones; the addition of a
// telephony link (rows, statement order, masked secret, cache, rehash) and its removal from
// the cache when a replacement carries the same numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "foundation/DBAError.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// Lies inside discount period 5 of base(), which runs from 1690000000 to 1710000000, and before
// the services' expiry at 2000000000. Moving it outside either range changes what the tests
// exercise.
constexpr int kNow = 1700000000;
int fixed_clock() { return kNow; }

// The counting hook is a plain function without state of its own, so its count lives here and
// SetUp clears it before each test.
int g_rehash_periodic = 0;
void count_rehash_periodic() { ++g_rehash_periodic; }

// The error counterpart of the warning text: the description varies here, and the statement again
// comes with its own leading dashes. The trailing blank line is part of the block, and
// tel_errors() keeps it when it splits the report.
std::string error_block(const std::string& message, const std::string& description, const std::string& statement) {
  return "-- ERROR " + message + "\n-- SQL DESC " + description + "\n" + statement + ";\n\n";
}

// What the listener saw of a telephony message while it ran.
struct Seen {
  // The id and the number count are copied during the call, so they show the record as it was
  // then, even if it changes later. The pointer is kept for comparing addresses.
  int target, action;
  void* ptr;
  int link_id;
  size_t numbers;
};

class Listener : public RehashListener {
 public:
  // Tests keep the listener on the stack, so it has to leave the manager before it goes out of
  // scope; otherwise a later message would reach a destroyed object.
  ~Listener() override { unregister(); }
  int on_rehash(int target, int action, void* ptr) override {
    // The pointer is cast for telephony messages alone, since its type depends on the target.
    // Other targets are recorded with zero for the link id and the number count.
    const auto* rec = target == kRehashTelLink ? static_cast<const tel_slink_info*>(ptr) : nullptr;
    seen.push_back({target, action, ptr, rec ? rec->id : 0, rec ? rec->numbers.size() : 0});
    return 0;
  }
  std::vector<Seen> seen;
};

// Tests fill the tables first, with base() ahead of the link and number helpers that refer to its
// account and services, and then call start(), which loads the cache. Rows added later through
// sql() reach the cache with the next reverify().
class TelephonyTest : public DataTest {
 protected:
  void SetUp() override {
    // The clock is replaced before any test calls start(), so the fill already runs at the fixed
    // time.
    seams_.on_now = &fixed_clock;
    g_rehash_periodic = 0;
  }
  test_support::RecordingSeams seams_;

  void start() { start_data("log_file_verificator = " + repair_ + "\n"); }
  DBACache& cache() { return *dba_->cache(); }
  void sql(const std::string& s) { db_.exec_root(s); }
  Rows rows(const std::string& q) { return db_.query_root(q); }

  // Account 1 (flags 4, period 5) of user 1; services 6 and 7 telephony, 2 periodic, each
  // with its periodic row.
  void base() {
    // Types decide what the loaders accept: services 6 and 7 have type 6 and count as telephony,
    // while service 2 has type 2 and serves as the wrong kind. No tel_services_data row is made
    // here; tests that need one add it.
    sql("INSERT INTO discount_periods(id,start_date,end_date,periodic_type) VALUES (5,1690000000,1710000000,1);"
        "INSERT INTO accounts(id,flags,discount_period_id) VALUES (1,4,5);"
        "INSERT INTO users(id,login,basic_account) VALUES (1,'u1',1);"
        "INSERT INTO users_accounts(uid,account_id) VALUES (1,1);"
        "INSERT INTO services_data(id,service_type) VALUES (2,2),(6,6),(7,6);"
        "INSERT INTO periodic_services_data(id,expire_date) VALUES (2,2000000000),(6,2000000000),(7,2000000000)");
  }
  void link(int id, int service) {
    sql(format_string("INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (%i,1,1,%i);"
                      "INSERT INTO periodic_service_links(id,discount_period_id) VALUES (%i,5)",
                      id, service, id));
  }
  // A loadable telephony link needs three rows: the service link, its periodic row and the
  // telephony row. Passing service 2 gives a link that has all three and is still rejected for its
  // service type.
  void tel_link(int id, int service = 6) {
    link(id, service);
    sql(format_string("INSERT INTO tel_service_links(id) VALUES (%i)", id));
  }
  // The password and caller id are derived from the number, so 5551001 gets pw-5551001 and
  // cid-5551001, and a mixed-up row is easy to spot. Arguments go into the statement unescaped and
  // must not contain quotes. The id is left to the table, which numbers the rows in the order of
  // these calls.
  void number(int link_id, const std::string& tel, const std::string& login, int is_deleted = 0) {
    sql(format_string("INSERT INTO tel_numbers(slink_id,tel_number,login,password,allowed_cid,is_deleted) "
                      "VALUES (%i,'%s','%s','pw-%s','cid-%s',%i)",
                      link_id, tel.c_str(), login.c_str(), tel.c_str(), tel.c_str(), is_deleted));
  }

  // The repair file's error blocks that name a telephony table.
  std::vector<std::string> tel_errors() const {
    std::vector<std::string> out;
    const std::string all = report_blocks_of(repair_, "ERROR");
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find("\n\n", at);
      // The two newline characters stay with the block, so it compares equal to error_block(). A
      // last block without a blank line runs to the end of the text.
      end = end == std::string::npos ? all.size() : end + 2;
      const std::string block = all.substr(at, end - at);
      // The leading space ties the match to a table name as a separate word, as in "row in
      // tel_services_data". Errors that other loaders report about the sparse test rows are
      // dropped.
      if (block.find(" tel_") != std::string::npos) out.push_back(block);
      at = end;
    }
    return out;
  }
  int level2(const std::string& text) const { return log_.count(2, "DBAccess", text); }

  std::string repair_ = dir_.path + "/verificator.sql";
};

TEST_F(TelephonyTest, ServicesLoadWithTheirTariffs) {
  base();
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a loader that went
  // through a double would return 9007199254740992. Among the data rows, 7 takes the column
  // defaults, 2 is a periodic service, 99 has no service at all and 8 is deleted.
  sql("INSERT INTO tel_services_data(id,max_timeout,first_interval,incremental_interval,free_time,fixed_call_cost,"
      "unit_size,first_interval_around) VALUES (6,3600,60,9007199254740993,5,0.25,30,-1);"
      "INSERT INTO tel_services_data(id) VALUES (7),(2),(99);"
      "INSERT INTO tel_services_data(id,is_deleted) VALUES (8,1);"
      "INSERT INTO radius_data(owner_id,owner_type,vendor,attr,value) VALUES (6,6,9,1,'4142'),(6,5,9,2,'43');"
      // Service 6, key 1: a repeated border overwrites; key 2 only has a multiplier.
      "INSERT INTO tel_services_borders(tel_service_id,tarif_key,border,cost) VALUES "
      "(6,1,600,0.5),(6,1,0,1.5),(6,1,9007199254740993,0.1),(6,1,600,0.75),(2,1,0,9),(99,1,0,9);"
      "INSERT INTO tel_services_borders(tel_service_id,tarif_key,border,cost,is_deleted) VALUES (6,1,5,5,1);"
      "INSERT INTO tel_services_prepaid(tel_service_id,tarif_key,prepaid) VALUES "
      "(6,1,9007199254740993),(6,3,10),(2,1,7);"
      "INSERT INTO tel_services_tr_mult(tel_service_id,tarif_key,time_range_id,mult) VALUES "
      "(6,1,4,1.5),(6,2,4,0.5),(6,2,8,2),(99,2,4,3)");
  start();
  const DBACache& c = cache();

  ASSERT_EQ(c.telephony_services_storage.size(), 2u);
  const tel_service_info& s = c.telephony_services_storage.at(6);
  EXPECT_EQ(s.id, 6);
  EXPECT_EQ(s.max_timeout, 3600);
  EXPECT_EQ(s.data.first_interval, 60);
  EXPECT_EQ(s.data.incremental_interval, 9007199254740993LL) << "int64 above 2^53 stays exact";
  EXPECT_EQ(s.data.free_time, 5);
  EXPECT_DOUBLE_EQ(s.data.fixed_call_cost, 0.25);
  EXPECT_EQ(s.data.unit_size, 30);
  EXPECT_EQ(s.data.first_interval_around, -1);
  ASSERT_EQ(s.radius_attrs.size(), 1u) << "only owner type 6";
  EXPECT_EQ(s.radius_attrs[0].vendor, 9);
  EXPECT_EQ(s.radius_attrs[0].attr, 1);
  // The column holds hexadecimal text, two digits to a byte, so '4142' becomes the two bytes 0x41
  // and 0x42.
  EXPECT_EQ(s.radius_attrs[0].value, (std::vector<uint8_t>{0x41, 0x42}));

  // Each of the three tables can create a tariff key by itself: key 1 appears in all of them, key
  // 2 comes from multipliers alone and key 3 from a prepaid row alone.
  ASSERT_EQ(s.data.tariffs.size(), 3u);
  const tel_tarif_info& k1 = s.data.tariffs.at(1);
  // Border 600 was inserted with 0.5 and then 0.75, and the later row replaces the earlier. The
  // deleted border 5 is absent.
  EXPECT_EQ(k1.borders, (std::map<int64_t, double>{{0, 1.5}, {600, 0.75}, {9007199254740993LL, 0.1}}));
  EXPECT_EQ(k1.tr_mult, (std::map<int, double>{{4, 1.5}}));
  EXPECT_EQ(k1.prepaid, 9007199254740993LL);
  const tel_tarif_info& k2 = s.data.tariffs.at(2);
  EXPECT_TRUE(k2.borders.empty());
  EXPECT_EQ(k2.tr_mult, (std::map<int, double>{{4, 0.5}, {8, 2}}));
  EXPECT_EQ(k2.prepaid, 0);
  EXPECT_EQ(s.data.tariffs.at(3).prepaid, 10);

  // A row of defaults; the struct defaults match the table's.
  const tel_service_info& d = c.telephony_services_storage.at(7);
  EXPECT_EQ(d.data.unit_size, 1);
  EXPECT_EQ(d.data.incremental_interval, 1);
  EXPECT_TRUE(d.data.tariffs.empty());
  EXPECT_TRUE(d.radius_attrs.empty());
  const tel_service_info fresh;
  EXPECT_EQ(fresh.data.unit_size, 1);
  EXPECT_EQ(fresh.data.incremental_interval, 1);

  // Rows of services that are not cached telephony services: logged once each, skipped.
  EXPECT_EQ(level2("tel_services_borders: id 2 doesn't exist in telephony_services_storage"), 1);
  EXPECT_EQ(level2("tel_services_borders: id 99 doesn't exist in telephony_services_storage"), 1);
  EXPECT_EQ(level2("tel_services_prepaid: id 2 doesn't exist in telephony_services_storage"), 1);
  EXPECT_EQ(level2("tel_services_tr_mult: id 99 doesn't exist in telephony_services_storage"), 1);
  // The total covers the whole log, so the four lines above are the complete set and no row of
  // service 6 was refused.
  EXPECT_EQ(log_.contains("doesn't exist in telephony_services_storage"), 4);

  // The unexpected data rows go to the repair file; the deleted one is not read.
  const std::string desc = "delete row (NOT RECOMMENDED)";
  // Service 2 is refused for its type and 99 for having no services_data row. The suggested
  // statements are commented out, so running the repair file as it stands deletes neither.
  EXPECT_EQ(tel_errors(), (std::vector<std::string>{
                              error_block("unexpected row in tel_services_data with id 2", desc,
                                          "-- UPDATE tel_services_data SET is_deleted=1 WHERE id='2'"),
                              error_block("unexpected row in tel_services_data with id 99", desc,
                                          "-- UPDATE tel_services_data SET is_deleted=1 WHERE id='99'"),
                          }));
}

TEST_F(TelephonyTest, LinksLoadWithUsedTimeAndPrepaidCounters) {
  base();
  tel_link(10);
  tel_link(11, 2);  // a periodic service
  // Links 11 and 12 fail for different reasons, a service of the wrong type and a missing service
  // link, and end in the same kind of report. Link 13 is deleted, so it is neither loaded nor
  // reported.
  sql("INSERT INTO tel_service_links(id) VALUES (12);"  // no service link
      "INSERT INTO tel_service_links(id,is_deleted) VALUES (13,1);"
      "INSERT INTO dtagg_telephony(slink_id,zone_id,duration,is_closed) VALUES "
      "(10,1,100,0),(10,2,7,1),(10,1,150,0),(10,3,9007199254740993,0),(10,4,5,1),(99,1,1,0),(98,1,1,1);"
      "INSERT INTO tel_service_links_prepaid(slink_id,tarif_key,downed_as_prepaid,old_prepaid,custom_prepaid) "
      "VALUES (10,1,11,12,9007199254740993),(10,2,21,22,23),(97,1,1,1,1);"
      "INSERT INTO tel_service_links_prepaid(slink_id,tarif_key,downed_as_prepaid,is_deleted) VALUES (10,3,1,1)");
  start();
  const DBACache& c = cache();

  ASSERT_EQ(c.telephony_links_storage.size(), 1u);
  const tel_slink_info& l = c.telephony_links_storage.at(10);
  EXPECT_EQ(l.id, 10);
  // Zone 1 has open rows of 100 and 150, and the result is 150 rather than their sum of 250: a
  // later row replaces the value. Zones 2 and 4 have closed rows only and get no entry.
  EXPECT_EQ(l.used_time, (std::map<int, int64_t>{{1, 150}, {3, 9007199254740993LL}})) << "open rows only, later wins";
  // The deleted row for key 3 is not read, which leaves keys 1 and 2. All counters of those two
  // rows differ, so values stored in the wrong field would show.
  ASSERT_EQ(l.prepaid.size(), 2u);
  EXPECT_EQ(l.prepaid.at(1).downed_as_prepaid, 11);
  EXPECT_EQ(l.prepaid.at(1).old_prepaid, 12);
  EXPECT_EQ(l.prepaid.at(1).custom_prepaid, 9007199254740993LL);
  EXPECT_EQ(l.prepaid.at(2).downed_as_prepaid, 21);
  EXPECT_EQ(l.prepaid.at(2).old_prepaid, 22);
  EXPECT_EQ(l.prepaid.at(2).custom_prepaid, 23);
  EXPECT_TRUE(l.numbers.empty());

  // The message speaks of tel_service_downloaded, while the row that causes it, the open one of
  // link 99, is in dtagg_telephony. Search the log for this text, not for the table name.
  EXPECT_EQ(level2("tel_service_downloaded: id 99 doesn't exist in telephony_links_storage"), 1);
  EXPECT_EQ(level2("tel_service_links_prepaid: id 97 doesn't exist in telephony_links_storage"), 1);
  EXPECT_EQ(log_.contains("doesn't exist in telephony_links_storage"), 2) << "closed row of link 98 not read";

  const std::string desc = "delete row (NOT RECOMMENDED)";
  EXPECT_EQ(tel_errors(), (std::vector<std::string>{
                              error_block("unexpected row in tel_service_links with id 11", desc,
                                          "-- UPDATE tel_service_links SET is_deleted=1 WHERE id='11'"),
                              error_block("unexpected row in tel_service_links with id 12", desc,
                                          "-- UPDATE tel_service_links SET is_deleted=1 WHERE id='12'"),
                          }));
}

TEST_F(TelephonyTest, NumbersAndTheNumbersMap) {
  base();
  tel_link(10);
  tel_link(20, 7);
  number(10, "5551001", "alice");
  number(10, "5551002", "");  // only the number is a key
  number(10, "5551003", "gone", 1);
  number(20, "", "bob");  // only the login is a key
  number(20, "5552001", "alice");  // the later link takes the shared login
  number(99, "5559999", "nobody");
  start();
  DBACache& c = cache();

  const std::vector<tel_number_info>& n10 = c.telephony_links_storage.at(10).numbers;
  ASSERT_EQ(n10.size(), 2u);
  EXPECT_EQ(n10[0].tel_number, "5551001");
  EXPECT_EQ(n10[0].login, "alice");
  EXPECT_EQ(n10[0].password, "pw-5551001");
  EXPECT_EQ(n10[0].allowed_cid, "cid-5551001");
  // The ids come from the table's own numbering, so they follow the insertion order at the top of
  // the test; the deleted third row used up id 3.
  EXPECT_EQ(n10[0].id, 1);
  EXPECT_EQ(n10[1].tel_number, "5551002");
  EXPECT_EQ(n10[1].id, 2);
  const std::vector<tel_number_info>& n20 = c.telephony_links_storage.at(20).numbers;
  ASSERT_EQ(n20.size(), 2u);
  EXPECT_EQ(n20[0].login, "bob");
  EXPECT_EQ(n20[1].tel_number, "5552001");

  // Numbers and logins share one map from key to link id. An empty one adds no key, so link 10's
  // second number and link 20's first each contribute a single entry. "alice" is first claimed by
  // link 10 and then overwritten by link 20, although link 10's own record still lists that login.
  EXPECT_EQ(c.tel_numbers, (std::map<std::string, int>{
                               {"5551001", 10}, {"alice", 20}, {"5551002", 10}, {"bob", 20}, {"5552001", 20}}));
  EXPECT_EQ(level2("Found telephony number:5559999 without slink"), 1);

  // A re-fill starts the map afresh.
  sql("UPDATE tel_numbers SET is_deleted=1 WHERE slink_id=20");
  dba_->reverify();
  // With link 20's numbers gone, "alice" returns to link 10. Keys left over from the first fill
  // would have kept "bob" and "5552001" as well.
  EXPECT_EQ(c.tel_numbers, (std::map<std::string, int>{{"5551001", 10}, {"alice", 10}, {"5551002", 10}}));
  // Losing its numbers does not remove the link itself from the cache.
  EXPECT_TRUE(c.telephony_links_storage.at(20).numbers.empty());
}

TEST_F(TelephonyTest, DirectionsAndZones) {
  // The dir_zones rows cover three situations: zone 1 lists its directions out of id order, zone
  // 50 does not exist, and zone 2 points at direction 99, which does not exist.
  sql("INSERT INTO tel_directions(id,prefix,name,create_date,is_deleted) VALUES "
      "(1,'7495','Moscow',100,0),(2,'7812','Gone',200,1),(3,'1','North America',300,0);"
      "INSERT INTO tel_zones(id,name,create_date,is_deleted) VALUES (1,'Local',10,0),(2,'Old',20,1);"
      "INSERT INTO dir_zones(zone_id,dir_id) VALUES (1,3),(1,1),(50,1),(2,99)");
  start();
  DBACache& c = cache();

  ASSERT_EQ(c.tel_directions.size(), 2u);
  const tel_direction_info& d = c.tel_directions.at(3);
  EXPECT_EQ(d.id, 3);
  EXPECT_EQ(d.prefix, "1");
  EXPECT_EQ(d.name, "North America");
  EXPECT_EQ(d.create_date, 300);
  EXPECT_EQ(c.tel_directions.count(2), 0u);

  ASSERT_EQ(c.tel_zones.size(), 2u) << "deleted zones load too";
  const tel_zone_info& z1 = c.tel_zones.at(1);
  EXPECT_EQ(z1.id, 1);
  EXPECT_EQ(z1.name, "Local");
  EXPECT_EQ(z1.create_date, 10);
  EXPECT_EQ(z1.direction_ids, (std::vector<int>{3, 1})) << "in row order";
  EXPECT_EQ(c.tel_zones.at(2).direction_ids, (std::vector<int>{99})) << "directions are not looked up";

  EXPECT_EQ(log_.count(7, "DBAccess", "<2> tel directions inserted into storage "), 1);
  EXPECT_EQ(log_.count(7, "DBAccess", "Insert zone <1> into storage"), 1);
  EXPECT_EQ(log_.count(7, "DBAccess", "Insert zone <2> into storage"), 1);
  EXPECT_EQ(log_.count(7, "DBAccess", "Insert zone/dir <1>/<3> link into storage"), 1);
  EXPECT_EQ(log_.count(7, "DBAccess", "Insert zone/dir <2>/<99> link into storage"), 1);
  // The single loss is the row of zone 50. Zone 2 with its unknown direction does not count as
  // lost, because the zone is what gets looked up.
  EXPECT_EQ(log_.count(2, "DBAccess", "Lost zone id found in dir_zones"), 1);
  EXPECT_EQ(log_.contains("Insert zone/dir <50>"), 0);

  // A re-fill replaces both maps.
  sql("UPDATE tel_directions SET is_deleted=1 WHERE id=1; DELETE FROM tel_zones WHERE id=2; DELETE FROM dir_zones");
  dba_->reverify();
  EXPECT_EQ(c.tel_directions.size(), 1u);
  ASSERT_EQ(c.tel_zones.size(), 1u);
  EXPECT_TRUE(c.tel_zones.at(1).direction_ids.empty());
}

// The record a test adds: two numbers (a quote in one login), used time and prepaid
// counters inserted out of key order.
tel_slink_info new_record() {
  // The ids stay 0 because the database assigns them. Both passwords contain the word Secret, so
  // one search of the log covers them, and their quotes test the escaping. The maps iterate in key
  // order whatever the insertion order, so the rows for key 1 are expected before those of keys 2
  // and 3.
  tel_slink_info rec;
  rec.numbers.push_back({"5553001", "carol", "Top'Secret1", "cid-a", 0});
  rec.numbers.push_back({"5553002", "o'hara", "Top'Secret2", "", 0});
  rec.used_time[3] = 9007199254740993LL;
  rec.used_time[1] = 10;
  rec.prepaid[2] = {21, 22, 23};
  rec.prepaid[1] = {11, 12, 13};
  return rec;
}

TEST_F(TelephonyTest, AddWritesItsRowsInOrderAndCachesTheLink) {
  base();
  sql("INSERT INTO tel_services_data(id) VALUES (6)");
  start();
  DBACache& c = cache();
  Listener listener;
  // The listener, the counting hook and the log mark are all set after start(), so what they
  // record comes from the addition and not from the fill.
  registry()->rehash()->add_listener(&listener);
  seams_.on_rehash_periodic = &count_rehash_periodic;
  log_.mark();

  tel_slink_info rec = new_record();
  int id = 0;
  dba_->add_tel_slink(6, &id, rec, c.users.at(1), 0, false);
  ASSERT_GT(id, 0);
  EXPECT_EQ(rec.id, id);
  const std::string sid = std::to_string(id);

  // Statements in order: the flags, the periodic addition, then the telephony rows.
  std::vector<std::string> statements;
  for (const std::string& t : log_.suffixes(7, "DBCtx", "SQL query: ")) {
    // Finding the prefix at position 0 means the statement starts with it. The two link inserts
    // are reduced to tags because their place in the order is what matters here; telephony and
    // account statements are kept word for word, and all others are ignored.
    if (t.rfind("INSERT INTO service_links", 0) == 0)
      statements.push_back("<service_links>");
    else if (t.rfind("INSERT INTO periodic_service_links", 0) == 0)
      statements.push_back("<periodic_service_links>");
    else if (t.rfind("UPDATE accounts", 0) == 0 || t.rfind("INSERT INTO tel_", 0) == 0)
      statements.push_back(t);
  }
  const std::string numbers = "INSERT INTO tel_numbers(slink_id,tel_number,login,password,allowed_cid) VALUES('";
  // The account starts with flags 4 and ends with 7, so the usage bits are added and the existing
  // bit survives. The quote in o'hara is escaped in the statement, and both passwords are logged
  // as three asterisks. Used time for direction 1 comes before direction 3, although the record
  // received them the other way round.
  EXPECT_EQ(statements,
            (std::vector<std::string>{
                "UPDATE accounts SET flags='7' WHERE id='1'",
                "<service_links>",
                "<periodic_service_links>",
                numbers + sid + "','5553001','carol','***','cid-a')",
                numbers + sid + "','5553002','o\\'hara','***','')",
                "INSERT INTO tel_service_links(id) VALUES('" + sid + "')",
                "INSERT INTO tel_service_links_downloaded(slink_id,direction_id,downloaded) VALUES('" + sid +
                    "','1','10')",
                "INSERT INTO tel_service_links_downloaded(slink_id,direction_id,downloaded) VALUES('" + sid +
                    "','3','9007199254740993')",
                "INSERT INTO tel_service_links_prepaid(slink_id,tarif_key,downed_as_prepaid,old_prepaid,"
                "custom_prepaid) VALUES('" + sid + "','1','11','12','13')",
                "INSERT INTO tel_service_links_prepaid(slink_id,tarif_key,downed_as_prepaid,old_prepaid,"
                "custom_prepaid) VALUES('" + sid + "','2','21','22','23')",
            }));
  // This searches everything logged since the mark, not just the statements collected above.
  EXPECT_EQ(log_.contains("Secret"), 0) << "the passwords never reach the log";

  // The rows, passwords stored plain.
  EXPECT_EQ(rows("SELECT flags FROM accounts WHERE id=1"), (Rows{{"7"}}));
  EXPECT_EQ(rows("SELECT service_id, user_id, account_id FROM service_links WHERE id=" + sid), (Rows{{"6", "1", "1"}}));
  EXPECT_EQ(rows("SELECT tel_number, login, password, allowed_cid FROM tel_numbers WHERE slink_id=" + sid +
                 " ORDER BY id"),
            (Rows{{"5553001", "carol", "Top'Secret1", "cid-a"}, {"5553002", "o'hara", "Top'Secret2", ""}}));
  EXPECT_EQ(rows("SELECT id FROM tel_service_links"), (Rows{{sid}}));
  // The addition stores used time in tel_service_links_downloaded, one row for each map key,
  // whereas the link loading test supplies it through dtagg_telephony.
  EXPECT_EQ(rows("SELECT direction_id, downloaded FROM tel_service_links_downloaded WHERE slink_id=" + sid +
                 " ORDER BY id"),
            (Rows{{"1", "10"}, {"3", "9007199254740993"}}));
  EXPECT_EQ(rows("SELECT tarif_key, downed_as_prepaid, old_prepaid, custom_prepaid FROM tel_service_links_prepaid "
                 "WHERE slink_id=" + sid + " ORDER BY id"),
            (Rows{{"1", "11", "12", "13"}, {"2", "21", "22", "23"}}));

  // The cache: a copy of the record, its keys, the account's flags.
  const tel_slink_info& stored = c.telephony_links_storage.at(id);
  EXPECT_EQ(stored.id, id);
  ASSERT_EQ(stored.numbers.size(), 2u);
  EXPECT_EQ(stored.numbers[1].login, "o'hara");
  EXPECT_EQ(stored.numbers[1].password, "Top'Secret2");
  EXPECT_EQ(stored.used_time, rec.used_time);
  EXPECT_EQ(stored.prepaid.at(2).custom_prepaid, 23);
  EXPECT_EQ(c.tel_numbers, (std::map<std::string, int>{
                               {"5553001", id}, {"carol", id}, {"5553002", id}, {"o'hara", id}}));
  EXPECT_EQ(c.accounts.at(1).flags, kAccountUsageFlags | kAccountFlagFeesUnpaid);
  EXPECT_EQ(c.slinks.at(id).service_id, 6);

  // One kRehashTelLink (added) with the cached record, announced in the log; the periodic addition
  // and this one both rebuild the timed events.
  std::vector<Seen> tel;
  // The listener hears every target, so messages from the underlying periodic addition are
  // filtered out before counting.
  for (const Seen& s : listener.seen)
    if (s.target == kRehashTelLink) tel.push_back(s);
  ASSERT_EQ(tel.size(), 1u);
  EXPECT_EQ(tel[0].action, kRehashAdded);
  // The address equals that of the cached copy and not of the caller's record, so the message goes
  // out after the link is stored. The count of two numbers seen during the call shows that the
  // copy was already complete.
  EXPECT_EQ(tel[0].ptr, &stored);
  EXPECT_EQ(tel[0].link_id, id);
  EXPECT_EQ(tel[0].numbers, 2u);
  EXPECT_EQ(log_.count(7, "DBAccess", "Send tel link rehash:" + sid), 1);
  EXPECT_EQ(g_rehash_periodic, 2);
}

TEST_F(TelephonyTest, FailedFlagsUpdateIsLoggedAndTheAdditionGoesOn) {
  base();
  start();
  // The trigger makes the database refuse any update of accounts. It is created after start(), so
  // it affects the addition alone.
  sql("CREATE TRIGGER no_flags BEFORE UPDATE ON accounts FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='flags are locked'");
  log_.mark();
  tel_slink_info rec = new_record();
  int id = 0;
  dba_->add_tel_slink(6, &id, rec, cache().users.at(1), 0, false);
  ASSERT_GT(id, 0);
  EXPECT_EQ(log_.count(3, "DBAccess", "Conflicts detected. Lounch dba verifier."), 1);
  // The table keeps 4 while the cached account below gets the usage flags, so after a failed
  // update the two differ, and the level 3 log line is the visible sign of it.
  EXPECT_EQ(rows("SELECT flags FROM accounts WHERE id=1"), (Rows{{"4"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tel_numbers WHERE slink_id=" + std::to_string(id)), (Rows{{"2"}}));
  EXPECT_EQ(cache().telephony_links_storage.count(id), 1u);
  EXPECT_EQ(cache().accounts.at(1).flags, kAccountUsageFlags | kAccountFlagFeesUnpaid);
}

TEST_F(TelephonyTest, RefusedAdditionWritesNoTelephonyRow) {
  base();
  start();
  DBACache& c = cache();
  struct Case {
    const char* name;
    int service_id;
    bool without_period;  // no discount period on the account, the user or a tariff pair
    const char* flags;    // the account's flags afterwards
  };
  // The service is checked before anything is written, so the first two cases leave the flags at
  // 4. The third passes that check and updates the account to 7 before the periodic addition finds
  // no discount period; that update is not undone.
  const Case cases[] = {
      {"a periodic service", 2, false, "4"},
      {"an unknown service", 42, false, "4"},
      // The flags update runs first and stays; the periodic addition refuses.
      {"no discount period for the link", 6, true, "7"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The flags are put back in the table and in the cache, so each case starts from 4 whatever
    // the one before it did.
    sql("UPDATE accounts SET flags=4");
    c.accounts.at(1).flags = kAccountFlagFeesUnpaid;
    // Only the cached account is changed. Its row still says period 5, and no re-fill follows that
    // would bring it back.
    c.accounts.at(1).discount_period_id = k.without_period ? 0 : 5;
    tel_slink_info rec = new_record();
    int id = 0;
    EXPECT_THROW(dba_->add_tel_slink(k.service_id, &id, rec, c.users.at(1), 0, false), OBX::DBAError);
    // base() creates no links, so a count of zero means that the refused addition left nothing
    // behind in any of these tables.
    for (const char* table : {"service_links", "periodic_service_links", "tel_numbers", "tel_service_links",
                              "tel_service_links_downloaded", "tel_service_links_prepaid"})
      EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + table), (Rows{{"0"}})) << table;
    EXPECT_EQ(rows("SELECT flags FROM accounts WHERE id=1"), (Rows{{k.flags}}));
    EXPECT_TRUE(c.telephony_links_storage.empty());
    EXPECT_TRUE(c.tel_numbers.empty());
  }
}

TEST_F(TelephonyTest, DropKeepsTheKeysAReplacementTookOver) {
  base();
  tel_link(10);
  tel_link(11);
  number(10, "5551001", "alice");
  number(10, "5551009", "");
  number(11, "5551001", "alice");  // the replacement, loaded later
  start();
  DBACache& c = cache();
  // Link 11 loaded later and took over both shared keys, leaving link 10 with 5551009 alone. The
  // drop below depends on this starting point, hence the assertion.
  ASSERT_EQ(c.tel_numbers, (std::map<std::string, int>{{"5551001", 11}, {"alice", 11}, {"5551009", 10}}));

  dba_->drop_tel_slink(10);
  EXPECT_EQ(c.telephony_links_storage.count(10), 0u);
  EXPECT_EQ(c.telephony_links_storage.at(11).numbers.size(), 1u);
  // Dropping link 10 removes a key only if it still points to 10. Erasing by name alone would also
  // take 5551001 and "alice" from link 11, which remains cached.
  EXPECT_EQ(c.tel_numbers, (std::map<std::string, int>{{"5551001", 11}, {"alice", 11}}));

  dba_->drop_tel_slink(11);
  EXPECT_TRUE(c.telephony_links_storage.empty());
  EXPECT_TRUE(c.tel_numbers.empty());
  dba_->drop_tel_slink(11);  // no longer cached: nothing to do
  // Three live rows remain, two of link 10 and one of link 11, because dropping a link does not
  // mark its rows deleted; a re-fill would read them again.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tel_numbers WHERE is_deleted=0"), (Rows{{"3"}})) << "the cache only";
}

TEST_F(TelephonyTest, ReplacementAddedWithTheSameNumbersKeepsThemWhenTheOldLinkIsDropped) {
  base();
  sql("INSERT INTO tel_services_data(id) VALUES (6),(7)");
  tel_link(10);
  number(10, "5553001", "carol");
  number(10, "5553009", "");
  start();
  DBACache& c = cache();

  // The same takeover as in the previous test, but reached through an addition while the old link
  // is still cached, instead of through the order of loading.
  tel_slink_info rec = new_record();  // carries 5553001 / carol too
  int id = 0;
  dba_->add_tel_slink(7, &id, rec, c.users.at(1), 0, true);
  // The table continues its numbering after the explicit id 10, so a larger id shows that a new
  // link was made.
  ASSERT_GT(id, 10);
  EXPECT_EQ(c.tel_numbers.at("5553001"), id);
  EXPECT_EQ(c.tel_numbers.at("carol"), id);

  dba_->drop_tel_slink(10);
  // Number 5553009 belonged to the old link alone and goes with it. The four keys of the new
  // record stay, including the two that pointed to link 10 before the addition.
  EXPECT_EQ(c.tel_numbers, (std::map<std::string, int>{
                               {"5553001", id}, {"carol", id}, {"5553002", id}, {"o'hara", id}}));
}

}  // namespace
