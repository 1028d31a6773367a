// The bus module against the private database with the charging fixture: its parts made
// together, start and stop in any order and number, the period hook's reload (also a failed
// one, and several at once), idle while the registry shuts down, and the registry's
// deletion of the module.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/bus/BusMod.h"
#include "core/engine/bus/BusQ.h"
#include "core/engine/classif/BusClassif.h"
#include "core/engine/periodic/BusPeriodic.h"
#include "foundation/ModMap.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;

// A code no handler of the core acts on: the tests' own handler counts its messages.
constexpr int kProbeCode = 1000;
std::atomic<int> g_probes{0};

int probe_handler(BusMessage*& msg) {
  if (msg->code == kProbeCode) g_probes.fetch_add(1);
  return 0;
}

class BusModTest : public DataTest {
 protected:
  void SetUp() override {
    install_data_seams();
    db_.load_sql_file(fixture_path("charging.sql"));
    db_.exec_root("INSERT INTO obx5_settings (variable, value) VALUES ('raw_prefix', '" + dir_.path + "/')");
    start_data("dbcount = 2\ndatabase_reconnect_count = 1\n");
    bus_ = BusMod::instance();
    ASSERT_NE(bus_, nullptr);
    ASSERT_EQ(registry()->set_busmod(bus_), 0);  // the registry owns it from here
    bus_->buslogic()->get_busq()->add_handler(1, &probe_handler);
    g_probes = 0;
  }

  // Whether a message pushed now runs within the time.
  bool bus_runs(int ms = 3000) {
    const int before = g_probes.load();
    bus_->buslogic()->push(new BusMessage(kProbeCode));
    return test_support::wait_until([&] { return g_probes.load() > before; }, std::chrono::milliseconds(ms));
  }

  BusMod* bus_ = nullptr;
};

TEST_F(BusModTest, PartsComeFirstAndRunOnlyWhileStarted) {
  EXPECT_EQ(BusMod::instance(), bus_);
  ASSERT_NE(bus_->buslogic(), nullptr);
  ASSERT_NE(bus_->busclassif(), nullptr);
  ASSERT_NE(bus_->busperiodic(), nullptr);
  EXPECT_TRUE(bus_->busperiodic()->stopped());
  EXPECT_FALSE(bus_runs(300)) << "a worker before start";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    log_.mark();
    EXPECT_EQ(bus_->start(), 0);
    EXPECT_TRUE(bus_runs());
    EXPECT_FALSE(bus_->busperiodic()->stopped());
    EXPECT_TRUE(test_support::wait_until([&] { return log_.contains("real_rehash start") > 0; },
                                         std::chrono::milliseconds(5000)))
        << "the scheduler rebuilds its queue at each start";
    EXPECT_EQ(bus_->stop(), 0);
    EXPECT_EQ(bus_->stop(), 0);
    EXPECT_TRUE(bus_->busperiodic()->stopped());
    EXPECT_TRUE(bus_->busclassif()->stopped());
    EXPECT_FALSE(bus_runs(300)) << "a worker after stop";
  }
}

// The hook reloads the cache between a stop and a start; a reload that fails leaves the bus
// running on the cache it had. Several hooks at once still leave one worker.
TEST_F(BusModTest, PeriodHookReloadsAndKeepsTheBusRunning) {
  bus_->start();
  // A column no charge of the running bus writes.
  db_.exec_root("UPDATE accounts SET account_name='reloaded' WHERE id=1");
  EXPECT_EQ(bus_->run_period_report(), 0);
  EXPECT_EQ(dba_->cache()->accounts.at(1).account_name, "reloaded");
  EXPECT_TRUE(bus_runs());

  log_.mark();
  db_.exec_root("RENAME TABLE users TO users_gone");
  EXPECT_EQ(bus_->run_period_report(), 0);
  db_.exec_root("RENAME TABLE users_gone TO users");
  EXPECT_EQ(log_.contains("The cache reload failed, the bus goes on with the cache it has"), 1);
  EXPECT_TRUE(bus_runs());
  EXPECT_FALSE(bus_->busperiodic()->stopped());

  std::vector<std::thread> hooks;
  for (int i = 0; i < 3; ++i) hooks.emplace_back([this] { bus_->run_period_report(); });
  for (std::thread& t : hooks) t.join();
  const int before = g_probes.load();
  for (int i = 0; i < 2; ++i) bus_->buslogic()->push(new BusMessage(kProbeCode));
  EXPECT_TRUE(test_support::wait_until([&] { return g_probes.load() >= before + 2; }, std::chrono::seconds(3)));
  // Time for a message that would run twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_probes.load(), before + 2) << "each message once";
}

// While the registry shuts down the hook does nothing; the registry's deletion of the module
// stops what still runs.
TEST_F(BusModTest, ShutdownLeavesTheHookIdleAndTheRegistryDeletesTheModule) {
  bus_->start();
  registry()->set_shutting_down();
  log_.mark();
  db_.exec_root("UPDATE accounts SET account_name='reloaded' WHERE id=1");
  EXPECT_EQ(bus_->run_period_report(), 0);
  EXPECT_EQ(log_.contains("try to stop buslogic"), 0);
  EXPECT_NE(dba_->cache()->accounts.at(1).account_name, "reloaded");

  OBX::ModMap::destroy();
  EXPECT_EQ(log_.contains("try to stop buslogic"), 1);
  dba_ = nullptr;
}

}  // namespace
