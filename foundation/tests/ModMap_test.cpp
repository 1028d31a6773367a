/*
 * Exercises the module registry through its public calls: insertion, rejection, a failing init
 * hook, the periodic report and the teardown. Probe modules carry hooks that write to file-scope
 * globals, and the tests compare these globals, the statistics counters and the captured debug log
 * with what they expect. Registry, journal and init counter are process-wide and the fixture
 * resets none of them, so tests that expect exact totals or reuse a key such as "alpha" count on a
 * process in which no other test has run.
 */
#include "foundation/ModMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/RehashManager.h"

#include "FoundationTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace foundation_test;

// What the registry did to the probes, in order.
std::vector<std::string> g_journal;
// Lets hooks that capture nothing compare the owner they are given with the fixture's registry.
OBX::ModMap* g_registry = nullptr;
int g_init_calls = 0;

// A module whose key is also its log source, and whose deletion is journalled.
class Probe : public Module {
 public:
  // The key is passed twice because the display name comes first and the key second; with both
  // equal, log lines and lookups use the same word.
  explicit Probe(const std::string& key, int mask = kLockCache) : Module(key, key, mask) {}
  ~Probe() override { g_journal.push_back("delete " + key()); }
};

// The cast holds only because this hook is installed on modules alone, never on a bare StatObject.
int journal_period(StatObject* so) {
  g_journal.push_back("period " + static_cast<Module*>(so)->key());
  return 0;
}

// Runs when the module is already detached, so m->owner() is null and the registry can be reached
// only through the owner argument. Returns 0 for success.
int journal_deinit(Module* m, OBX::ModMap* owner) {
  EXPECT_EQ(m->owner(), nullptr) << m->key();
  EXPECT_EQ(owner, g_registry) << m->key();
  g_journal.push_back("deinit " + m->key());
  return 0;
}

// Returning 0 lets the insert go on; a nonzero result, such as the 5 used further down, makes it
// throw.
int count_init(Module*, OBX::ModMap*) {
  ++g_init_calls;
  return 0;
}

class ModMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = OBX::ModMap::instance();
    g_registry = reg_;
  }

  // Declaration order matters: the log path is built from the directory and the capture from the
  // path. Destruction runs in reverse, so the capture ends before the directory object goes.
  TempDir dir_{"obx5_modmap_test"};
  const std::string debug_ = dir_.file("debug.log");
  LogCapture log_{debug_};
  OBX::ModMap* reg_ = nullptr;
};

// The error and event counted before the insert must be gone afterwards, since attaching restarts
// the module's "since" counters. The registry's own counters are compared with a snapshot, so
// earlier events do not matter.
TEST_F(ModMapTest, InsertAttachesTheModuleWithItsMaskHeld) {
  const StatObject::Counters before = reg_->counters();
  auto* m = new Probe("alpha", 4);
  m->count_error();
  m->count_event();
  m->init_hook = [](Module* self, OBX::ModMap* owner) {
    EXPECT_EQ(owner, g_registry);
    EXPECT_EQ(self->owner(), owner);
    // The module's own mask, and nothing else, while its init runs.
    EXPECT_EQ(4, busy_entries());
    return count_init(self, owner);
  };

  ASSERT_EQ(0, reg_->insert(m));
  EXPECT_EQ(1, g_init_calls);
  EXPECT_EQ(reg_->find("alpha"), m);
  EXPECT_EQ(m->owner(), reg_);
  EXPECT_EQ(0, busy_entries());
  const StatObject::Counters c = m->counters();
  EXPECT_EQ(0, c.errors_since);
  EXPECT_EQ(0, c.events_since);
  EXPECT_EQ(before.events_since + 1, reg_->counters().events_since);
  EXPECT_EQ(before.errors_since, reg_->counters().errors_since);
  EXPECT_EQ(1, count_of(log_lines(debug_), " Notice: ModMap: Sub-Module 'alpha' inserted..."));
}

// Both refusals, EINVAL for a taken key and ENOENT for null, add one error and no event. The
// snapshot follows the first insert, which is itself an event.
TEST_F(ModMapTest, RejectedInsertChangesNothing) {
  auto* first = new Probe("dup");
  ASSERT_EQ(0, reg_->insert(first));
  const StatObject::Counters before = reg_->counters();

  // Can live on the stack because a refused insert takes no ownership.
  Probe second("dup");
  second.init_hook = &count_init;
  EXPECT_EQ(EINVAL, reg_->insert(&second));
  EXPECT_EQ(reg_->find("dup"), first);
  EXPECT_EQ(second.owner(), nullptr);
  EXPECT_EQ(0, g_init_calls);
  EXPECT_EQ(0, busy_entries());
  EXPECT_EQ(1, count_of(log_lines(debug_), " ERROR : ModMap: Module 'dup' already exist"));
  EXPECT_EQ(before.errors_since + 1, reg_->counters().errors_since);

  EXPECT_EQ(ENOENT, reg_->insert(nullptr));
  EXPECT_EQ(before.errors_since + 2, reg_->counters().errors_since);
  EXPECT_EQ(before.events_since, reg_->counters().events_since);
}

TEST_F(ModMapTest, EmptyKeyTakesTheDisplayName) {
  EXPECT_EQ("ModMap", reg_->key());
  EXPECT_EQ("ModMap", reg_->name());
  auto* m = new Module("Billing Probe", "", kLockCache);
  EXPECT_EQ("Billing Probe", m->key());
  ASSERT_EQ(0, reg_->insert(m));
  EXPECT_EQ(reg_->find("Billing Probe"), m);
  EXPECT_EQ(1, count_of(log_lines(debug_), " Notice: ModMap: Sub-Module 'Billing Probe' inserted..."));
}

TEST_F(ModMapTest, FailingInitHookThrowsAndLeavesNoKey) {
  const StatObject::Counters before = reg_->counters();
  auto* broken = new Probe("broken");
  broken->init_hook = [](Module*, OBX::ModMap*) { return 5; };

  EXPECT_THROW(reg_->insert(broken), OBX::ModMap::initException);
  EXPECT_EQ(reg_->find("broken"), nullptr);
  EXPECT_EQ(0, busy_entries());
  EXPECT_EQ(before.errors_since + 1, reg_->counters().errors_since);
  EXPECT_EQ(before.events_since, reg_->counters().events_since);
  const auto lines = log_lines(debug_);
  EXPECT_EQ(1, count_of(lines, " Notice: ModMap: Error loading module 'broken'"));
  EXPECT_EQ(0, count_of(lines, " Notice: ModMap: Sub-Module 'broken' inserted..."));

  // The key is free again, and the failed module is still its creator's.
  auto* fixed = new Probe("broken");
  EXPECT_EQ(0, reg_->insert(fixed));
  EXPECT_EQ(reg_->find("broken"), fixed);
  // The registry kept no pointer to the module whose init failed, so the test must free it; the
  // replacement under the same key is untouched.
  delete broken;
}

TEST_F(ModMapTest, PeriodHookReopensTheLogThenReportsEveryModuleInKeyOrder) {
  Logger* logger = Logger::instance();
  ASSERT_EQ(0, reg_->set_logger(logger));
  EXPECT_EQ(reg_->logger(), logger);
  EXPECT_EQ(reg_->find("logger"), logger);
  auto* alpha = new Probe("alpha");
  alpha->on_period = [](StatObject* so) { return log_message(so, 9, "own period report"); };
  auto* zeta = new Probe("zeta");
  // Inserted ahead of alpha, so that a report in insertion order would fail the test.
  ASSERT_EQ(0, reg_->insert(zeta));
  ASSERT_EQ(0, reg_->insert(alpha));
  // Counted after the insert, which would otherwise have zeroed them.
  zeta->count_event();
  zeta->count_event();
  zeta->count_error();

  // An open stream follows the renamed file, so the insert notices stay in the old one and the new
  // file starts with the reopening.
  fs::rename(debug_, debug_ + ".1");
  EXPECT_EQ(0, reg_->run_period_report());

  // Everything from the reopening on is in the fresh file.
  const auto lines = log_lines(debug_);
  // Two lines for the reopening plus one each for alpha, logger, rehash, zeta and the registry
  // itself, which comes last. Alpha's own hook replaces its standard statistics line.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ(" Info  : OBX5 Logger: New `?Debug : ' stream: " + debug_, lines[0]);
  EXPECT_EQ(" Notice: ModMap: Log file reopened", lines[1]);
  EXPECT_EQ("-Stats : alpha: own period report", lines[2]);
  const char* const kReports[] = {"OBX5 Logger", "Rehash", "zeta", "ModMap"};
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(lines[3 + i].starts_with("-Stats : " + std::string(kReports[i]) + ": \tStats for ")) << lines[3 + i];
  // Index 5 is zeta, the third entry of kReports (3 + 2).
  EXPECT_TRUE(lines[5].ends_with(". Events: 2 (all 2); Errors: 1 (all 1)")) << lines[5];
}

// With no logger set, nothing reopens the stream: the notice lands in the renamed file and no new
// debug file appears, yet the hook returns 0. A null object gives ENOENT.
TEST_F(ModMapTest, PeriodHookWithoutLoggerStillLogsTheReopening) {
  const std::string rotated = debug_ + ".1";
  fs::rename(debug_, rotated);
  EXPECT_EQ(0, OBX::ModMap::period_hook(reg_));
  EXPECT_FALSE(fs::exists(debug_));
  EXPECT_EQ(1, count_of(log_lines(rotated), " Notice: ModMap: Log file reopened"));
  EXPECT_EQ(ENOENT, OBX::ModMap::period_hook(nullptr));
}

TEST_F(ModMapTest, DestructorTearsModulesDownInKeyByteOrder) {
  Logger* logger = Logger::instance();
  ASSERT_EQ(0, reg_->set_logger(logger));
  for (const char* key : {"rpc@127.0.0.1:7001", "obxctx", "dba:giga", "Zeta", "busmod", "dba", "nfbuffer", "fw",
                          "config", "dba:ctx", "rpc"}) {
    auto* p = new Probe(key);
    p->on_period = &journal_period;
    p->deinit_hook = &journal_deinit;
    ASSERT_EQ(0, reg_->insert(p));
  }
  // Journals the call, then hands over to detach_all so that the manager is still detached
  // properly.
  reg_->rehash()->deinit_hook = [](Module* m, OBX::ModMap* owner) {
    g_journal.push_back("deinit rehash");
    return RehashManager::detach_all(m, owner);
  };

  // From here on reg_ and g_registry point to a destroyed object, so the checks below use the
  // journal, the log and a new instance().
  OBX::ModMap::destroy();

  // Byte order puts upper case first ("Zeta" before "busmod") and a prefix before its extensions
  // ("dba", "dba:ctx", "dba:giga").
  const char* const kOrder[] = {"Zeta",   "busmod",   "config", "dba",    "dba:ctx", "dba:giga",          "fw",
                                "logger", "nfbuffer", "obxctx", "rehash", "rpc",     "rpc@127.0.0.1:7001"};
  std::vector<std::string> journal, teardown;
  for (std::string key : kOrder) {
    if (key == "logger") {
      teardown.push_back(" Notice: ModMap: Skipping 'logger' module...");
      continue;
    }
    teardown.push_back(" Notice: ModMap: Sub-Module '" + key + "' erased...");
    // The manager is no Probe, so only its deinit reaches the journal, though its erasure is
    // logged like the others.
    if (key == "rehash") {
      journal.push_back("deinit rehash");
      continue;
    }
    for (const char* step : {"period ", "deinit ", "delete "}) journal.push_back(step + key);
  }
  EXPECT_EQ(journal, g_journal);

  const auto lines = log_lines(debug_);
  std::vector<std::string> logged;
  for (const std::string& l : lines)
    if (l.ends_with(" erased...") || l.ends_with(" module...")) logged.push_back(l);
  EXPECT_EQ(teardown, logged);
  // Last of all, the registry's own final statistics: every insert was an event.
  const auto last =
      std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.compare(9, 8, "ModMap: ") == 0; });
  // The severity prefix, as in "-Stats : ", is nine characters long, so offset 9 is where the
  // source name starts.
  ASSERT_NE(last, lines.rend());
  EXPECT_TRUE(last->starts_with("-Stats : ModMap: \tStats: Uptime: 00:00:0")) << *last;
  // Eleven probes, the logger and the rehash manager make 13.
  EXPECT_TRUE(last->ends_with(". Events: 13; Errors: 0")) << *last;
  // base() of a reverse iterator points just past the line found, so this places the last erasure
  // ahead of the final statistics.
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), teardown.back()) < last.base());

  // The logger was left alone and still writes to its files.
  EXPECT_EQ(Logger::instance(), logger);
  log_message_src(5, "probe", "after the registry");
  EXPECT_EQ(1, count_of(log_lines(debug_), " Notice: probe: after the registry"));
  // A fresh registry has nothing of the old one.
  EXPECT_EQ(OBX::ModMap::instance()->find("Zeta"), nullptr);
}

// What send_rehash returned to each module's deinit hook, by module key.
std::map<std::string, int> g_send_results;
RehashManager* g_rehash_slot_at_deinit = nullptr;

TEST_F(ModMapTest, DestructorEmptiesEachSlotBeforeDeletingItsModule) {
  for (const char* key : {"aaa", "zzz"}) {
    auto* p = new Probe(key);
    p->deinit_hook = [](Module* m, OBX::ModMap* owner) {
      g_send_results[m->key()] = owner->send_rehash(kRehashIPGroup, kRehashAdded, nullptr);
      return 0;
    };
    ASSERT_EQ(0, reg_->insert(p));
  }
  // Starts out non-null, so the null expected at the end can only have been stored by the deinit
  // hook.
  g_rehash_slot_at_deinit = reg_->rehash();
  reg_->rehash()->deinit_hook = [](Module* m, OBX::ModMap* owner) {
    g_rehash_slot_at_deinit = owner->rehash();
    return RehashManager::detach_all(m, owner);
  };

  OBX::ModMap::destroy();

  // "aaa" goes before "rehash", "zzz" after it.
  EXPECT_EQ(0, g_send_results["aaa"]);
  // By the time "zzz" is torn down the rehash slot is empty, and send_rehash reports ENOENT
  // instead of using a deleted manager.
  EXPECT_EQ(ENOENT, g_send_results["zzz"]);
  EXPECT_EQ(g_rehash_slot_at_deinit, nullptr);
}

}  // namespace
