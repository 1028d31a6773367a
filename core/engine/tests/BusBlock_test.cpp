// BusBlock against the private database: the routers it loads (their passwords kept out of
// the log), no data module, a failed load, and the sudo path.
#include "core/engine/bus/BusBlock.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/data/tests/DataTestSupport.h"
#include "core/engine/bus/BusLogic.h"

namespace {

using namespace data_test;

// Checks what a BusBlock holds after it is built, against tables that each test prepares itself.
// The order of calls carries the meaning: start() brings up the data module on the private
// database, and a BusBlock built after it reads the routers in its constructor. Rows or faults
// must therefore be in place before the block is built, and a test that leaves out start() gets
// the case with no data module.
class BusBlockTest : public DataTest {
 protected:
  void start() { start_data("database_reconnect_count = 1\nlog_file_verificator = " + dir_.path + "/repair.sql\n"); }
};

TEST_F(BusBlockTest, LoadsTheLiveRoutersAndNeverLogsTheirPasswords) {
  // Row 7 has is_deleted set, so three rows go in and two routers come out. The passwords share
  // the prefix "Secret", so one log search covers them all, the deleted router's too.
  db_.exec_root(
      "INSERT INTO routers_info (id, router_type, router_ip, login, password, router_comments, is_deleted) VALUES "
      "(3, 1, '10.0.0.1', 'admin', 'Secret-3', 'core', 0), (5, 2, '10.0.0.2', 'root', 'Secret-5', '', 0), "
      "(7, 1, '10.0.0.3', 'old', 'Secret-7', 'gone', 1)");
  start();
  // Marked before the block is built, since the load that could leak a password runs in the
  // constructor.
  log_.mark();
  BusLogic bus;  // builds its BusBlock
  const std::map<int, router_info> routers = bus.busblock().routers();
  ASSERT_EQ(2u, routers.size());
  const router_info& r = routers.at(3);
  EXPECT_EQ(3, r.id);
  EXPECT_EQ(1, r.router_type);
  EXPECT_EQ("10.0.0.1", r.router_ip);
  EXPECT_EQ("admin", r.login);
  EXPECT_EQ("Secret-3", r.password);
  EXPECT_EQ("core", r.router_comments);
  EXPECT_EQ("Secret-5", routers.at(5).password);
  EXPECT_EQ(1, log_.count(7, "BusBlock", "2 routers loaded"));
  EXPECT_EQ(0, log_.contains("Secret"));
}

TEST_F(BusBlockTest, WithoutADataModuleTheMapStaysEmpty) {
  BusBlock block;
  EXPECT_TRUE(block.routers().empty());
  EXPECT_EQ("/usr/bin/sudo", block.sudo_path());
  EXPECT_EQ(1, log_.count(3, "BusBlock", "DBA not found"));
}

TEST_F(BusBlockTest, AFailedLoadIsReportedAndDoesNotThrow) {
  start();
  // Dropped only after start(), so the constructor's own load meets the missing table.
  db_.exec_root("DROP TABLE routers_info");
  log_.mark();
  BusBlock block;
  EXPECT_TRUE(block.routers().empty());
  EXPECT_EQ(1, log_.contains("BusBlock::reload_routers"));
}

TEST_F(BusBlockTest, SudoPathIsTheFirstValueOfTheSettingElseTheDefault) {
  start();
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string path;
  };
  const Case cases[] = {
      {"no setting", {}, "/usr/bin/sudo"},
      {"one value", {"/opt/bin/sudo"}, "/opt/bin/sudo"},
      {"two values: the first", {"/usr/local/bin/sudo", "/bin/sudo"}, "/usr/local/bin/sudo"},
  };
  BusBlock block;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's rows; otherwise "/opt/bin/sudo" would still precede the two
    // values of the last case.
    db_.exec_root("DELETE FROM obx5_settings WHERE variable='sudo_path'");
    for (const std::string& v : c.values)
      db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('sudo_path','" + v + "')");
    // Reads the setting again on the same block, so each case must replace the path left by the
    // one before.
    block.load_sudo_path();
    EXPECT_EQ(c.path, block.sudo_path());
  }
}

}  // namespace
