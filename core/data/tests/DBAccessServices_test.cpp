// Services: the record of each kind read by the fill, the loaders' reports and their order,
// border tables and cost info, the int64 column reader, the getters and the re-fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/RowColumns.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// Ends with the blank line that separates reports, so several blocks can be joined with + and
// compared with the whole report text, order included.
std::string error_block(const std::string& message, const std::string& description, const std::string& statement) {
  return "-- ERROR " + message + "\n-- SQL DESC " + description + "\n" + statement + ";\n\n";
}

std::string warning_block(const std::string& message, const std::string& description, const std::string& statement) {
  // Without a statement its line disappears together with the semicolon, and the closing blank
  // line stays. The duplicate-class warning has this form.
  return "-- WARNING " + message + "\n-- SQL DESC " + description + "\n" +
         (statement.empty() ? "" : statement + ";\n") + "\n";
}

// Writes a space before each pair, so an empty table gives "" and a filled one something like "
// 0:0.5 5000000000:0.125", in ascending order of the borders.
std::string show(const border_table& t) {
  std::string s;
  for (const auto& [border, cost] : t) s += format_string(" %lld:%g", static_cast<long long>(border), cost);
  return s;
}

std::string show(const cost_info_map& m) {
  std::string s;
  // With %g trailing zeros vanish: 2.5 prints as "2.5" and 2 as "2", which keeps the expected
  // strings short.
  for (const auto& [range, cost] : m) s += format_string(" %i:%g", range, cost);
  return s;
}

// Keeps the order of the vector, so a test can check the order in which attributes were loaded. An
// attribute with an empty value ends at the equals sign.
std::string show(const std::vector<radius_attr>& attrs) {
  std::string s;
  for (const radius_attr& a : attrs) {
    s += format_string(" %i/%i=", a.vendor, a.attr);
    // Going through uint8_t keeps each byte at two digits. A signed char of ff would be widened to
    // a negative int and print as ffffffff.
    for (uint8_t b : a.value) s += format_string("%02x", b);
  }
  return s;
}

// For the ordered maps of the cache the ids come out ascending, whatever the row order was.
template <class Map>
std::vector<int> keys(const Map& m) {
  std::vector<int> out;
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

// Turns the whole record into lines of text, so one comparison covers all its maps and a failure
// shows the full difference.
std::vector<std::string> show(const iptraffic_service_info& r) {
  std::vector<std::string> out{
      format_string("ip %i nsp %d radius%s", r.id, r.null_service_prepaid, show(r.radius_attrs).c_str())};
  // The prepaid map decides which classes are listed. A class lacking an entry in the other maps
  // is still shown, with -1 for the maximum or "none" for the borders, rather than being dropped
  // silently.
  for (const auto& [cls, prepaid] : r.prepaid_units) {
    const auto max = r.prepaid_units_max.find(cls);
    const auto borders = r.borders.find(cls);
    out.push_back(format_string("class %i prepaid %lld max %lld borders%s", cls, static_cast<long long>(prepaid),
                                max == r.prepaid_units_max.end() ? -1LL : static_cast<long long>(max->second),
                                borders == r.borders.end() ? " none" : show(borders->second).c_str()));
  }
  std::string groups = "groups", formulas = "formulas";
  // Classes in no group have no pair here, and the formulas are keyed by group, not by class.
  for (const auto& [cls, group] : r.groups) groups += format_string(" %i:%i", cls, group);
  for (const auto& [group, formula] : r.formulas) formulas += format_string(" %i:%i", group, formula);
  out.push_back(groups);
  out.push_back(formulas);
  return out;
}

// Every table of the services half, emptied between cases.
const char kClearServices[] =
    "DELETE FROM services_data; DELETE FROM periodic_services_data; DELETE FROM iptraffic_services_data; "
    "DELETE FROM traf_serv_tclasses; DELETE FROM iptraffic_borders; DELETE FROM hotspot_services_data; "
    "DELETE FROM hotspot_cost_info; DELETE FROM dialup_services_data; DELETE FROM dialup_cost_info; "
    "DELETE FROM once_service_data; DELETE FROM radius_data";

// One service of each kind with every column its own value; rows of other ids, owners and
// cost infos as noise; deleted rows that would be reported if they were read.
const char kCatalogue[] =
    "INSERT INTO time_range(id) VALUES (2);"
    "INSERT INTO t_class(id) VALUES (1),(2),(3);"
    "INSERT INTO tariffs(id) VALUES (50);"
    "INSERT INTO tariffs_services_link(tariff_id,service_id,q) VALUES (50,10,1);"
    "INSERT INTO services_data(id,service_type,service_name,comment,comission_value,tariff_id,parent_service_id,"
    "link_by_default,default_dp_type,is_deleted) VALUES "
    "(10,2,'Monthly fee \\'ü\\'','a comment',1.5,50,10,7,8,0),(20,3,'Traffic','',0,0,0,0,0,0),"
    "(30,4,'Hotspot','',0,0,0,0,0,0),(40,5,'Dial-up','',0,0,0,0,0,0),(50,1,'Set-up','',0,0,0,0,0,0),"
    "(90,2,'gone','',0,0,0,0,0,1);"
    "INSERT INTO periodic_services_data(id,cost,discount_method,start_date,expire_date,radius_sessions_limit,"
    "is_deleted) VALUES (10,9.5,11,1000,2000,13,0),(20,1.25,0,0,0,0,0),(30,2,0,0,0,0,0),(40,3,0,0,0,0,0),"
    "(91,0,0,0,0,0,1);"
    "INSERT INTO iptraffic_services_data(id,tst_id,null_service_prepaid,is_deleted) VALUES (20,7,2,0),(92,7,0,1);"
    "INSERT INTO traf_serv_tclasses(tst_id,tclass_id,borders_id,prepaid_units,prepaid_units_max,group_id,"
    "tariff_formula) VALUES (7,1,100,9007199254740993,9007199254740995,0,9),(8,1,102,77,77,0,0),"
    "(7,2,101,5,6,4,11),(7,3,101,-7,8,4,12);"
    "INSERT INTO iptraffic_borders(borders_id,border,cost) VALUES (100,0,0.5),(100,5000000000,0.125),"
    "(101,1000,2),(102,1,1);"
    "INSERT INTO hotspot_services_data(id,hotspot_cost_info_id,null_service_prepaid,is_deleted) VALUES "
    "(30,300,0,0),(93,300,0,1);"
    "INSERT INTO hotspot_cost_info(hotspot_cost_info_id,timerange_id,cost) VALUES (300,0,1.5),(300,2,2.5),"
    "(301,0,9.75);"
    "INSERT INTO dialup_services_data(id,dialup_cost_info_id,null_service_prepaid,pool_name,max_timeout,"
    "login_prefix,is_deleted) VALUES (40,400,1,'pool-a',3600,'dl_',0),(94,400,0,'','0','',1);"
    "INSERT INTO dialup_cost_info(dialup_cost_info_id,timerange_id,cost) VALUES (400,0,0.75),(300,2,8);"
    "INSERT INTO once_service_data(id,cost,is_deleted) VALUES (50,12.5,0),(95,1,1);"
    "INSERT INTO radius_data(owner_id,owner_type,vendor,attr,value) VALUES (30,4,9,1,'414243'),(30,4,0,18,''),"
    "(30,5,1,1,'ff'),(40,5,311,7,'00ff'),(40,4,1,2,'01'),(20,3,1,1,'02')";

// Rows are inserted before start() or followed by reverify(), because the cache changes only when
// a fill reads the tables. Some tests call a single loader directly instead.
class ServicesTest : public DataTest {
 protected:
  // Sends the reports to repair_, whose text the tests compare with the blocks built above.
  void start() { start_data("log_file_verificator = " + repair_ + "\n"); }
  std::string repair_ = dir_.path + "/verificator.sql";
};

// Loads the catalogue once and compares each record. In it null_service_prepaid 2 becomes true and
// prints as nsp 1, and border table 101, which has a row at 1000 only, gains a free range from 0.
TEST_F(ServicesTest, EachKindLoadsItsRecordAndMembers) {
  db_.exec_root(kCatalogue);
  start();
  const DBACache& c = *DBACache::instance();

  // A consistent catalogue reports nothing; the deleted rows were not read.
  EXPECT_EQ(report_blocks_of(repair_), "");
  // The counters are checked besides the file, so a problem that was counted but not written would
  // fail too.
  EXPECT_EQ(c.verificator_errors + c.verificator_warnings, 0);
  // Service 90 is missing because its row is marked deleted. The deleted kind rows 91 to 95 have
  // no service at all and would be reported as unexpected if they were read.
  EXPECT_EQ(keys(c.services), (std::vector<int>{10, 20, 30, 40, 50}));
  EXPECT_EQ(keys(c.periodic_services), (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(keys(c.iptraffic_services), (std::vector<int>{20}));
  EXPECT_EQ(keys(c.hotspot_services), (std::vector<int>{30}));
  EXPECT_EQ(keys(c.dialup_services), (std::vector<int>{40}));
  EXPECT_EQ(keys(c.once_services), (std::vector<int>{50}));

  const service_info& s = c.services.at(10);
  EXPECT_EQ(s.service_type, kServicePeriodic);
  // The quotes are escaped in the SQL text; the cache must hold them bare and leave the two-byte
  // letter intact.
  EXPECT_EQ(s.service_name, "Monthly fee 'ü'");
  EXPECT_EQ(s.comment, "a comment");
  EXPECT_DOUBLE_EQ(s.comission_value, 1.5);
  EXPECT_EQ(s.tariff_id, 50);
  EXPECT_EQ(s.parent_service_id, 10);
  // The catalogue has no link rows, so the count stays at its start value.
  EXPECT_EQ(s.links_count, 0);
  EXPECT_EQ(s.link_by_default, 7);
  EXPECT_EQ(s.default_dp_type, 8);

  const periodic_service_info& p = c.periodic_services.at(10);
  EXPECT_EQ(p.id, 10);
  EXPECT_DOUBLE_EQ(p.cost, 9.5);
  EXPECT_EQ(p.discount_method, 11);
  EXPECT_EQ(p.start_date, 1000);
  EXPECT_EQ(p.expire_date, 2000);
  EXPECT_EQ(p.radius_sessions_limit, 13);
  // The insert gives no such value, so the field must come out as 0.
  EXPECT_EQ(p.delete_request_time, 0);

  // Only tst 7's classes; integers beyond 2^53 exact; the later class of group 4 sets its
  // formula; class 1 has no group; no RADIUS attributes for this kind.
  EXPECT_EQ(show(c.iptraffic_services.at(20)),
            (std::vector<std::string>{
                "ip 20 nsp 1 radius",
                "class 1 prepaid 9007199254740993 max 9007199254740995 borders 0:0.5 5000000000:0.125",
                "class 2 prepaid 5 max 6 borders 0:0 1000:2",
                "class 3 prepaid -7 max 8 borders 0:0 1000:2",
                "groups 2:4 3:4",
                "formulas 4:12",
            }));

  const hotspot_service_info& h = c.hotspot_services.at(30);
  EXPECT_EQ(h.id, 30);
  // Stored as 0 for the hotspot and 1 for the dial-up service, so a flag fixed at either value
  // fails in one of the two.
  EXPECT_FALSE(h.null_service_prepaid);
  // Cost info 301 with its 9.75 is another table's worth of rows and must not leak in.
  EXPECT_EQ(show(h.cost_info), " 0:1.5 2:2.5");
  // The text '414243' is read as hex into three bytes. Owner type 4 selects the hotspot rows, so
  // the row of owner 30 with type 5 is left out. Vendor 9 stays before vendor 0, as the rows are
  // not sorted.
  EXPECT_EQ(show(h.radius_attrs), " 9/1=414243 0/18=");

  const dialup_service_info& d = c.dialup_services.at(40);
  EXPECT_EQ(d.id, 40);
  EXPECT_TRUE(d.null_service_prepaid);
  EXPECT_EQ(d.pool_name, "pool-a");
  EXPECT_EQ(d.max_timeout, 3600);
  EXPECT_EQ(d.login_prefix, "dl_");
  // The row with id 300 in the dial-up table has the same id as the hotspot's cost info; it must
  // reach neither service.
  EXPECT_EQ(show(d.cost_info), " 0:0.75");
  // Here owner type 5 applies, and the row of owner 40 with type 4 is left out.
  EXPECT_EQ(show(d.radius_attrs), " 311/7=00ff");

  EXPECT_EQ(c.once_services.at(50).id, 50);
  EXPECT_DOUBLE_EQ(c.once_services.at(50).cost, 12.5);
}

// Each case is a small set of tables, the exact text the fill writes for it and the counts it
// leaves. The text is compared as a whole, so an extra, missing or moved report fails.
TEST_F(ServicesTest, VerificatorReportsAndTheirOrder) {
  const std::string kDel = "delete row (NOT RECOMMENDED)";
  struct Case {
    const char* name;
    std::string sql;
    // Blocks joined in the order of the loading steps: periodic, IP-traffic, hotspot, dial-up,
    // then once services.
    std::string blocks;
    int errors, warnings;
    // Set for the telephony case alone, where the later check finds a service without a row of its
    // kind; the other cases leave the flag false.
    bool restart = false;
    // Optional look at the cache after the fill, for cases where the reports do not tell what was
    // kept.
    std::function<void(const DBACache&)> check = nullptr;
  };
  // In the first case the periodic row of service 7 is refused because its type is unknown, though
  // the service exists. Hotspot row 3 meets a dial-up service, and dial-up row 4 meets no service.
  // That makes six errors, two of them from the periodic table.
  const std::vector<Case> cases = {
      {"unexpected rows of every kind table, in step order",
       // 1 once (periodic row unexpected), 2 periodic (IP-traffic and once rows unexpected),
       // 3 dial-up (hotspot row unexpected), 4 none (dial-up row), 7 an unknown type.
       "INSERT INTO services_data(id,service_type) VALUES (1,1),(2,2),(3,5),(7,7);"
       "INSERT INTO once_service_data(id) VALUES (1),(2);"
       "INSERT INTO periodic_services_data(id) VALUES (1),(2),(3),(7);"
       "INSERT INTO iptraffic_services_data(id,tst_id) VALUES (2,0);"
       "INSERT INTO hotspot_services_data(id,hotspot_cost_info_id) VALUES (3,300);"
       "INSERT INTO hotspot_cost_info(hotspot_cost_info_id,timerange_id,cost) VALUES (300,0,1);"
       "INSERT INTO dialup_services_data(id,dialup_cost_info_id) VALUES (3,400),(4,400);"
       "INSERT INTO dialup_cost_info(dialup_cost_info_id,timerange_id,cost) VALUES (400,0,1)",
       error_block("unexpected row in periodic_services_data with id 1", kDel,
                   "-- UPDATE periodic_services_data SET is_deleted=1 WHERE id='1'") +
           error_block("unexpected row in periodic_services_data with id 7", kDel,
                       "-- UPDATE periodic_services_data SET is_deleted=1 WHERE id='7'") +
           error_block("unexpected row in iptraffic_services_data with id 2", kDel,
                       "-- UPDATE iptraffic_services_data SET is_deleted=1 WHERE id='2'") +
           error_block("unexpected row in hotspot_services_data with id 3", kDel,
                       "-- UPDATE hotspot_services_data SET is_deleted=1 WHERE id='3'") +
           error_block("unexpected row in dialup_services_data with id 4", kDel,
                       "-- UPDATE dialup_services_data SET is_deleted=1 WHERE id='4'") +
           error_block("unexpected row in once_service_data with id 2", kDel,
                       "-- UPDATE once_service_data SET is_deleted=1 WHERE id='2'"),
       6, 0, false,
       [](const DBACache& c) {
         // Service 2 is periodic and 3 is dial-up, and both kinds keep a periodic row; the rows of
         // once service 1 and of unknown type 7 are gone.
         EXPECT_EQ(keys(c.periodic_services), (std::vector<int>{2, 3}));
         EXPECT_TRUE(c.iptraffic_services.empty());
         EXPECT_TRUE(c.hotspot_services.empty());
         // Row 3 fits its dial-up service and stays. The same id in the hotspot table was refused,
         // so one id does not end up in both maps.
         EXPECT_EQ(keys(c.dialup_services), (std::vector<int>{3}));
         EXPECT_EQ(keys(c.once_services), (std::vector<int>{1}));
       }},
      {"a telephony service keeps its periodic row (the later check misses its telephony row)",
       "INSERT INTO services_data(id,service_type) VALUES (6,6); INSERT INTO periodic_services_data(id) VALUES (6)",
       error_block("strange row in services_data with id 6 (no row in periodic_services_data, "
                   "iptraffic_services_data, dialup_services_data, hotspot_services_data, telephony_services_data or "
                   "once_services_data)",
                   kDel, "-- UPDATE services_data SET is_deleted=1 WHERE id='6'"),
       1, 0, true, [](const DBACache& c) { EXPECT_EQ(keys(c.periodic_services), (std::vector<int>{6})); }},
      {"class checks come before the service check, even for an unexpected row",
       "INSERT INTO iptraffic_services_data(id,tst_id) VALUES (5,3);"
       "INSERT INTO traf_serv_tclasses(tst_id,tclass_id,borders_id) VALUES (3,9,100),(3,1,8)",
       error_block("entry in traf_serv_tclasses, tclass_id=9, tst_id=3. tclass not exists",
                   "del entry in traf_serv_tclasses", "DELETE FROM traf_serv_tclasses WHERE tclass_id=9 AND tst_id=3") +
           warning_block("ip traffic borders with id 8 not exist", "insert zero border",
                         "INSERT INTO iptraffic_borders(border,cost,borders_id) VALUES('0','0','8')") +
           error_block("unexpected row in iptraffic_services_data with id 5", kDel,
                       "-- UPDATE iptraffic_services_data SET is_deleted=1 WHERE id='5'"),
       2, 1},
      {"a duplicate class: the first row stays, no border load for the second",
       "INSERT INTO services_data(id,service_type) VALUES (2,3); INSERT INTO periodic_services_data(id) VALUES (2);"
       "INSERT INTO iptraffic_services_data(id,tst_id) VALUES (2,4);"
       "INSERT INTO traf_serv_tclasses(tst_id,tclass_id,borders_id,prepaid_units,group_id,tariff_formula) VALUES "
       "(4,1,100,11,5,1),(4,1,101,22,6,2);"
       "INSERT INTO iptraffic_borders(borders_id,border,cost) VALUES (100,0,1)",
       warning_block("duplicate entry in traf_serv_tclasses, tclass_id=1, tst_id=4", "no sql, try to del one of entry",
                     ""),
       0, 1, false,
       [](const DBACache& c) {
         // Everything comes from the first row: prepaid 11, group 5, formula 1. Had the second
         // been taken in part, group 6 or formula 2 would show. Border table 101 has no rows, so
         // loading it would have raised a second warning.
         EXPECT_EQ(show(c.iptraffic_services.at(2)),
                   (std::vector<std::string>{"ip 2 nsp 0 radius", "class 1 prepaid 11 max 0 borders 0:1", "groups 1:5",
                                             "formulas 5:1"}));
       }},
      {"a missing border table: the class gets (0,0)",
       "INSERT INTO services_data(id,service_type) VALUES (2,3); INSERT INTO periodic_services_data(id) VALUES (2);"
       "INSERT INTO iptraffic_services_data(id,tst_id) VALUES (2,4);"
       "INSERT INTO traf_serv_tclasses(tst_id,tclass_id,borders_id) VALUES (4,2,8)",
       warning_block("ip traffic borders with id 8 not exist", "insert zero border",
                     "INSERT INTO iptraffic_borders(border,cost,borders_id) VALUES('0','0','8')"),
       0, 1, false, [](const DBACache& c) { EXPECT_EQ(show(c.iptraffic_services.at(2).borders.at(2)), " 0:0"); }},
      {"cost info naming missing time ranges, reported before the hotspot row is rejected",
       "INSERT INTO hotspot_services_data(id,hotspot_cost_info_id) VALUES (3,300);"
       "INSERT INTO hotspot_cost_info(hotspot_cost_info_id,timerange_id,cost) VALUES (300,9,1),(300,2,2),(300,10,3)",
       error_block("hotspot cost info 300 refers to time range 9 which not exist", "delete cost info",
                   "DELETE FROM hotspot_cost_info WHERE hotspot_cost_info_id='300'") +
           error_block("hotspot cost info 300 refers to time range 10 which not exist", "delete cost info",
                       "DELETE FROM hotspot_cost_info WHERE hotspot_cost_info_id='300'") +
           error_block("unexpected row in hotspot_services_data with id 3", kDel,
                       "-- UPDATE hotspot_services_data SET is_deleted=1 WHERE id='3'"),
       3, 0},
      {"a dial-up cost info whose every row names a missing range: empty map, no warning",
       "INSERT INTO services_data(id,service_type) VALUES (4,5); INSERT INTO periodic_services_data(id) VALUES (4);"
       "INSERT INTO dialup_services_data(id,dialup_cost_info_id) VALUES (4,400);"
       "INSERT INTO dialup_cost_info(dialup_cost_info_id,timerange_id,cost) VALUES (400,9,1),(400,10,2)",
       error_block("dialup cost info 400 refers to time range 9 which not exist", "delete cost info",
                   "DELETE FROM dialup_cost_info WHERE dialup_cost_info_id='400'") +
           error_block("dialup cost info 400 refers to time range 10 which not exist", "delete cost info",
                       "DELETE FROM dialup_cost_info WHERE dialup_cost_info_id='400'"),
       2, 0, false, [](const DBACache& c) { EXPECT_TRUE(c.dialup_services.at(4).cost_info.empty()); }},
      {"missing cost infos: the hotspot is kept, the dial-up row is then rejected",
       "INSERT INTO services_data(id,service_type) VALUES (3,4); INSERT INTO periodic_services_data(id) VALUES (3);"
       "INSERT INTO hotspot_services_data(id,hotspot_cost_info_id) VALUES (3,301);"
       "INSERT INTO dialup_services_data(id,dialup_cost_info_id) VALUES (4,401)",
       warning_block("hotspot cost info with id 301 not exist", "insert zero cost info",
                     "INSERT INTO hotspot_cost_info(timerange_id,cost,hotspot_cost_info_id) VALUES('0','0','301')") +
           warning_block("dialup cost info with id 401 not exist", "insert zero cost info",
                         "INSERT INTO dialup_cost_info(timerange_id,cost,dialup_cost_info_id) VALUES('0','0','401')") +
           error_block("unexpected row in dialup_services_data with id 4", kDel,
                       "-- UPDATE dialup_services_data SET is_deleted=1 WHERE id='4'"),
       1, 2, false, [](const DBACache& c) { EXPECT_TRUE(c.hotspot_services.at(3).cost_info.empty()); }},
  };
  // These reference rows are not in the clearing script and serve all the cases. Time ranges 9 and
  // 10 and class 9 are absent, and the cases use them as missing ones.
  db_.exec_root("INSERT INTO time_range(id) VALUES (2); INSERT INTO t_class(id) VALUES (1),(2)");
  start();
  const DBACache& c = *DBACache::instance();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Emptied first, so a row from the previous case cannot cause a report in this one.
    db_.exec_root(kClearServices);
    db_.exec_root(k.sql);
    // The old file is removed so that the text compared below was written by this run alone.
    std::filesystem::remove(repair_);
    dba_->reverify();
    EXPECT_EQ(report_blocks_of(repair_), k.blocks);
    // Compared as totals, not as differences: the re-fill must reset the counters, otherwise the 6
    // errors of the first case would carry over into the next, which expects 1.
    EXPECT_EQ(c.verificator_errors, k.errors);
    EXPECT_EQ(c.verificator_warnings, k.warnings);
    EXPECT_EQ(c.verificator_restart, k.restart);
    // An empty std::function throws when called, so the cases without a check have to be skipped.
    if (k.check) k.check(c);
  }
}

// Calls the loader on its own table to fix its rule: rows are taken in order, a later one replaces
// an earlier one at the same border, and (0,0) is added when no row starts at 0.
TEST_F(ServicesTest, BorderTables) {
  struct Row {
    // Kept as text and pasted into the SQL, which lets 5000000000 through without depending on a
    // format for its size.
    const char* border;
    double cost;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* table;
    int warnings;
  };
  // The row at 0 in the third case comes second and costs 3.5, so adding the free range must not
  // overwrite it. Only the case with no rows warns; a table that merely lacks a row at 0 is
  // completed silently.
  const Case cases[] = {
      {"rows only at 1000 and 5000 gain (0,0)", {{"1000", 2}, {"5000", 1}}, " 0:0 1000:2 5000:1", 0},
      {"no rows: (0,0) and a warning", {}, " 0:0", 1},
      {"a row at border 0 keeps its cost", {{"100", 1}, {"0", 3.5}}, " 0:3.5 100:1", 0},
      {"a later row of the same border overwrites", {{"100", 1}, {"100", 2}}, " 0:0 100:2", 0},
      {"a border beyond 32 bits", {{"5000000000", 0.25}}, " 0:0 5000000000:0.25", 0},
  };
  start();
  const DBACache& c = *DBACache::instance();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Rows of another table are not read.
    db_.exec_root(
        "DELETE FROM iptraffic_borders; INSERT INTO iptraffic_borders(borders_id,border,cost) VALUES (6,7,9)");
    // These go under id 5, while the noise row above has id 6; its border 7 would be visible in
    // the result.
    for (const Row& r : k.rows)
      db_.exec_root(format_string("INSERT INTO iptraffic_borders(borders_id,border,cost) VALUES (5,%s,%g)", r.border,
                                  r.cost));
    border_table table{{42, 1.0}};  // emptied first
    // The counter keeps growing from case to case, as no fill runs in between, so the difference
    // is what counts.
    const int warnings = c.verificator_warnings;
    // The table is passed by pointer and filled in place; the second argument is the id of the
    // border table.
    dba_->load_iptraffic_borders(&table, 5);
    EXPECT_EQ(show(table), k.table);
    EXPECT_EQ(c.verificator_warnings - warnings, k.warnings);
  }
}

// The two kinds share one loader, which picks the table by kind. Unlike the border tables, a cost
// info without rows gets a warning but no zero entry.
TEST_F(ServicesTest, CostInfo) {
  struct Row {
    int range;
    double cost;
  };
  struct Case {
    const char* name;
    // Selects the table that is read and also the wording of the reports.
    int kind;
    std::vector<Row> rows;
    const char* map;
    int errors, warnings;
  };
  // Range 0 is accepted though no time range has that id, because it stands for any time. Range 9
  // is unknown, so its row gives one error and is skipped while range 2 is kept. Two unknown
  // ranges give two errors and no warning, since rows were found.
  const Case cases[] = {
      {"hotspot: any time and a known range", kServiceHotspot, {{0, 1.5}, {2, 2.5}}, " 0:1.5 2:2.5", 0, 0},
      {"hotspot: a missing range is skipped", kServiceHotspot, {{9, 1}, {2, 2}}, " 2:2", 1, 0},
      {"dial-up: every range missing", kServiceDialup, {{9, 1}, {10, 2}}, "", 2, 0},
      {"dial-up: a later row of the range overwrites", kServiceDialup, {{2, 1}, {2, 3}}, " 2:3", 0, 0},
      {"hotspot: none, and no entry added", kServiceHotspot, {}, "", 0, 1},
      {"dial-up: none, and no entry added", kServiceDialup, {}, "", 0, 1},
  };
  db_.exec_root("INSERT INTO time_range(id) VALUES (2)");
  start();
  const DBACache& c = *DBACache::instance();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The same prefix is used in the table name and in its key column, so one format string serves
    // both kinds.
    const char* own = k.kind == kServiceHotspot ? "hotspot" : "dialup";
    const char* other = k.kind == kServiceHotspot ? "dialup" : "hotspot";
    // The same id in the other kind's table, and another id in its own, are not read.
    db_.exec_root(format_string("DELETE FROM hotspot_cost_info; DELETE FROM dialup_cost_info; "
                                "INSERT INTO %s_cost_info(%s_cost_info_id,timerange_id,cost) VALUES (5,0,99); "
                                "INSERT INTO %s_cost_info(%s_cost_info_id,timerange_id,cost) VALUES (6,0,98)",
                                other, other, own, own));
    for (const Row& r : k.rows)
      db_.exec_root(format_string("INSERT INTO %s_cost_info(%s_cost_info_id,timerange_id,cost) VALUES (5,%i,%g)", own,
                                  own, r.range, r.cost));
    cost_info_map map{{7, 1.0}};  // emptied first
    // Both counters are read beforehand, because errors and warnings of earlier cases are still in
    // them.
    const int errors = c.verificator_errors, warnings = c.verificator_warnings;
    // Id 5 exists in the other kind's table with cost 99, so reading the wrong table would show as
    // " 0:99".
    dba_->load_cost_info(&map, 5, k.kind);
    EXPECT_EQ(show(map), k.map);
    EXPECT_EQ(c.verificator_errors - errors, k.errors);
    EXPECT_EQ(c.verificator_warnings - warnings, k.warnings);
  }
}

// An int64 column's text: exact as an integer, truncated toward zero as a real.
TEST(Int64Column, DecimalOrRealText) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; going through one would give ...992.
  // The value -12.7 becomes -12 and not -13. An empty text and a text without digits both give 0
  // instead of an error.
  const Case cases[] = {
      {"1e9", 1000000000},
      {"2.5E3", 2500},
      {"12.7", 12},
      {"-12.7", -12},
      {"9007199254740993", 9007199254740993LL},
      {"-5000000000", -5000000000LL},
      {"0", 0},
      {"", 0},
      {"abc", 0},
  };
  // The text is printed with quotes on failure, so that the empty case can be recognised.
  for (const Case& k : cases) EXPECT_EQ(row_columns::int64_of(k.text), k.value) << '"' << k.text << '"';
}

// The getters look up without creating anything and throw when the service has no record of the
// asked kind, even if the service itself exists.
TEST_F(ServicesTest, GettersThrowForMissingServicesAndChangeNothing) {
  // Service 20 has its periodic row but no IP-traffic row.
  db_.exec_root(
      "INSERT INTO services_data(id,service_type) VALUES (20,3),(40,5); "
      "INSERT INTO periodic_services_data(id) VALUES (20),(40); "
      "INSERT INTO dialup_services_data(id,dialup_cost_info_id) VALUES (40,1); "
      "INSERT INTO dialup_cost_info(dialup_cost_info_id) VALUES (1)");
  start();
  DBACache& c = *DBACache::instance();
  // Shows that service 20 is otherwise present, so the error below comes from the missing
  // IP-traffic row and not from a missing service.
  EXPECT_EQ(c.services.count(20), 1u);
  EXPECT_EQ(c.periodic_services.count(20), 1u);
  // The same address means the caller gets the cached record, not a copy of it.
  EXPECT_EQ(&dba_->get_dialup_service_iter(40), &c.dialup_services.at(40));

  struct Case {
    const char* text;
    std::function<void()> run;
  };
  // Service 41 is unknown altogether, while 20 exists with another type. The dial-up getter treats
  // both alike and differs only in the id it names.
  const Case cases[] = {
      {"trying to get not existing ip traffic service 20", [&] { dba_->get_iptraffic_service_iter(20); }},
      {"trying to get unexist dialup service 41", [&] { dba_->get_dialup_service_iter(41); }},
      {"trying to get unexist dialup service 20", [&] { dba_->get_dialup_service_iter(20); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    try {
      k.run();
      // Reached only if the call returned normally. It records a failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "no error";
    } catch (const OBX::DBAExistingError& e) {
      // Compared in full, so the id in the message has to be the one asked for.
      EXPECT_EQ(e.message(), k.text);
    }
  }
  // A lookup with operator[] would have left a default record under 20 or 41; the maps must be as
  // they were before the calls.
  EXPECT_TRUE(c.iptraffic_services.empty());
  EXPECT_EQ(keys(c.dialup_services), (std::vector<int>{40}));
}

// Starts from the full catalogue, changes several tables in the database and fills again. What was
// removed must vanish and what was changed must be replaced, with nothing merged from the old
// maps.
TEST_F(ServicesTest, RefillReplacesTheMaps) {
  db_.exec_root(kCatalogue);
  start();
  // Rows are removed in both ways, by the deleted mark and by a real DELETE. Without class 3 the
  // formula of group 4 falls back from 12 to 11, the one of class 2.
  db_.exec_root(
      "UPDATE services_data SET is_deleted=1 WHERE id=50;"
      "UPDATE periodic_services_data SET is_deleted=1 WHERE id=10;"
      "UPDATE hotspot_services_data SET is_deleted=1 WHERE id=30;"
      "DELETE FROM traf_serv_tclasses WHERE tclass_id=3;"
      "UPDATE iptraffic_borders SET cost=0.25 WHERE borders_id=100 AND border=0;"
      "UPDATE dialup_services_data SET pool_name='pool-b' WHERE id=40;"
      "INSERT INTO dialup_cost_info(dialup_cost_info_id,timerange_id,cost) VALUES (400,2,1.75);"
      "DELETE FROM radius_data WHERE owner_id=40");
  dba_->reverify();
  const DBACache& c = *DBACache::instance();
  // Service 50 is gone, but 10 stays, as only its periodic row was marked deleted.
  EXPECT_EQ(keys(c.services), (std::vector<int>{10, 20, 30, 40}));
  // The periodic record of 10 disappears although its service remains in the other map.
  EXPECT_EQ(keys(c.periodic_services), (std::vector<int>{20, 30, 40}));
  EXPECT_TRUE(c.hotspot_services.empty());
  // The once row itself is not marked deleted; it is dropped because service 50 no longer exists.
  EXPECT_TRUE(c.once_services.empty());
  // The record is built anew: class 3 and the formula it set are gone.
  EXPECT_EQ(show(c.iptraffic_services.at(20)),
            (std::vector<std::string>{
                "ip 20 nsp 1 radius",
                "class 1 prepaid 9007199254740993 max 9007199254740995 borders 0:0.25 5000000000:0.125",
                "class 2 prepaid 5 max 6 borders 0:0 1000:2",
                "groups 2:4",
                "formulas 4:11",
            }));
  const dialup_service_info& d = c.dialup_services.at(40);
  EXPECT_EQ(d.pool_name, "pool-b");
  // The new row for range 2 joins the old one for range 0, whose cost did not change.
  EXPECT_EQ(show(d.cost_info), " 0:0.75 2:1.75");
  // The attributes were there after the first fill, so an empty list shows that they are not
  // carried over.
  EXPECT_TRUE(d.radius_attrs.empty());
  // The once row of the deleted service is now unexpected.
  EXPECT_NE(read_file(repair_).find(error_block("unexpected row in once_service_data with id 50",
                                                "delete row (NOT RECOMMENDED)",
                                                "-- UPDATE once_service_data SET is_deleted=1 WHERE id='50'")),
            std::string::npos);
}

}  // namespace
