// Tariffs: the loader's column order and re-fill, and the tariffs_services_link loader with
// its verificator warnings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"

namespace {

using namespace data_test;

// Builds the exact text of one warning block, so a test compares whole strings and any change in
// wording or spacing fails it. Callers pass the statement with its own leading dashes, because the
// suggested UPDATE is itself commented out in the report, and the closing semicolon and blank line
// are added here.
std::string warning_block(const std::string& message, const std::string& statement) {
  return "-- WARNING " + message + "\n-- SQL DESC delete row in tariffs_services_link (NOT RECOMMENDED)\n" + statement +
         ";\n\n";
}

// "parent:service/q" for each entry of a tariff's services map.
std::string services_text(const tariff_info& t) {
  // A tariff whose parent service 10 maps to service 12 with q 4 gives "10:12/4"; further entries
  // follow after one space, and an empty map gives an empty string.
  std::string s;
  for (const auto& [parent, e] : t.services)
    s += (s.empty() ? "" : " ") + std::to_string(parent) + ":" + std::to_string(e.service_id) + "/" +
         std::to_string(e.q);
  return s;
}

class TariffsTest : public DataTest {
 protected:
  void start() { start_data("log_file_verificator = " + repair_ + "\n"); }
  // A re-fill whose repair file, if any, is its own.
  void refill() {
    std::filesystem::remove(repair_);
    dba_->reverify();
  }

  // Initialised from the base class's directory, which is already constructed when this member is
  // set up.
  std::string repair_ = dir_.path + "/verificator.sql";
};

TEST_F(TariffsTest, LoaderMapsEveryColumnAndRefillStartsEmpty) {
  // who_create comes before change_date in the query and after it in the record.
  db_.exec_root(
      "INSERT INTO tariffs(id,name,create_date,who_create,change_date,who_change,expire_date,is_blocked,is_deleted) "
      "VALUES (3,'Basic \\'100\\' ü',1000,11,2000,12,3000,4,0),(4,'gone',1,2,3,4,5,6,1),(5,'',0,0,0,0,0,0,0)");
  start();
  DBACache& c = *DBACache::instance();
  // Row 4 is left out because it is marked deleted. Row 5 has an empty name and zeros throughout
  // and still loads, so blank values are no reason to skip a tariff.
  ASSERT_EQ(c.tariffs.size(), 2u);
  ASSERT_EQ(c.tariffs.count(3), 1u);
  ASSERT_EQ(c.tariffs.count(5), 1u);
  // The counts are asserted first because the subscript would insert an empty record for a missing
  // id and hide the loss.
  const tariff_info& t = c.tariffs[3];
  EXPECT_EQ(t.id, 3);
  EXPECT_EQ(t.name, "Basic '100' ü");
  EXPECT_EQ(t.create_date, 1000);
  // The four values differ so that a swap shows: filling the record in its own field order would
  // put 11 here and 2000 in who_create.
  EXPECT_EQ(t.change_date, 2000);
  EXPECT_EQ(t.who_create, 11);
  EXPECT_EQ(t.who_change, 12);
  EXPECT_EQ(t.expire_date, 3000);
  EXPECT_EQ(t.is_blocked, 4);
  EXPECT_TRUE(t.services.empty());
  EXPECT_EQ(t.current_links, 0);
  EXPECT_EQ(t.next_links, 0);

  db_.exec_root("UPDATE tariffs SET is_deleted=1 WHERE id=5; UPDATE tariffs SET name='Basic 200' WHERE id=3");
  c.tariffs[3].services[1] = {7, 1};  // left over from before: a fresh record has none
  refill();
  ASSERT_EQ(c.tariffs.size(), 1u);
  EXPECT_EQ(c.tariffs[3].name, "Basic 200");
  EXPECT_TRUE(c.tariffs[3].services.empty());
}

TEST_F(TariffsTest, ServicesLinkRowsTakeTheFirstFailingCase) {
  db_.exec_root("INSERT INTO tariffs(id,name) VALUES (1,'one'),(2,'two')");
  start();
  DBACache& c = *DBACache::instance();
  // Service 10 is the parent of the others; 11 and 12 belong to tariff 1, 21 to tariff 2.
  const service_info parent = service_rec(10, 0, 0, 10), s11 = service_rec(11, 0, 1, 10), s12 = service_rec(12, 0, 1, 10),
                     s21 = service_rec(21, 0, 2, 10);
  struct Case {
    const char* name;
    std::vector<service_info> services;  // cached, and rows of services_data
    const char* rows;                    // tariffs_services_link(tariff_id,service_id,q,is_deleted)
    std::string warnings;                // the loader's report blocks
    std::string tariff1, tariff2;        // their services maps afterwards
  };
  // The checks run in the order tariff known, service known, service belonging to that tariff, and
  // a row is reported for the first one it fails. In the third case service 21 has tariff 2, so
  // (2,21,5,0) is stored under parent 10 as "10:21/5", while (1,21,3,0) is reported as strange.
  // Service 10 has tariff 0, so a row giving it to tariff 1 is strange as well.
  const std::vector<Case> cases = {
      {"tariff and service missing: only the tariff is reported", {}, "(9,99,1,0)",
       warning_block("tariff 9 doesn't exist in tariffs, but exist in tariffs_services_link",
                     "-- UPDATE tariffs_services_link SET is_deleted=1 WHERE tariff_id='9'"),
       "", ""},
      {"service missing", {parent}, "(1,99,1,0)",
       warning_block("service 99 doesn't exist in services_data, but exist in tariffs_services_link",
                     "-- UPDATE tariffs_services_link SET is_deleted=1 WHERE service_id='99'"),
       "", ""},
      {"service of another tariff", {parent, s21}, "(2,21,5,0),(1,21,3,0)",
       warning_block("strange row in tariffs_services_link for service 21",
                     "-- UPDATE tariffs_services_link SET is_deleted=1 WHERE service_id='21'"),
       "", "10:21/5"},
      {"untariffed service", {parent}, "(1,10,3,0)",
       warning_block("strange row in tariffs_services_link for service 10",
                     "-- UPDATE tariffs_services_link SET is_deleted=1 WHERE service_id='10'"),
       "", ""},
      {"the later row of a parent wins", {parent, s11, s12}, "(1,11,2,0),(1,12,4,0)", "", "10:12/4", ""},
      {"deleted rows are not read", {parent, s11, s12}, "(1,11,7,0),(1,12,9,1),(9,99,1,1)", "", "10:11/7", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.services.clear();
    db_.exec_root("DELETE FROM services_data; DELETE FROM tariffs_services_link");
    for (const service_info& s : k.services) {
      // The service goes into the cache and into services_data with the same id, parent and
      // tariff, so the two agree whichever one a step of the fill consults.
      c.services[s.id] = s;
      db_.exec_root("INSERT INTO services_data(id,parent_service_id,tariff_id) VALUES (" + std::to_string(s.id) + "," +
                    std::to_string(s.parent_service_id) + "," + std::to_string(s.tariff_id) + ")");
    }
    db_.exec_root(std::string("INSERT INTO tariffs_services_link(tariff_id,service_id,q,is_deleted) VALUES ") + k.rows);
    refill();
    EXPECT_EQ(report_blocks_of(repair_, "WARNING"), k.warnings);
    // No case has more than one bad row. The counter is expected to be 1 again in the second case,
    // not 2, so it has to start from zero with each fill.
    EXPECT_EQ(c.verificator_warnings, k.warnings.empty() ? 0 : 1);
    EXPECT_EQ(services_text(c.tariffs[1]), k.tariff1);
    EXPECT_EQ(services_text(c.tariffs[2]), k.tariff2);
  }
}

}  // namespace
