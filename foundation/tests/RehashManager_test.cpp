/*
 * Checks the manager that keeps a set of listeners and hands each rehash message to them. The
 * registry owns the way in: it supplies the manager, holds the data module that a listener needs
 * before it can be added, and forwards send_rehash to the manager. Recorders write their calls
 * into a vector shared by the test, so order, arguments and locks held can be compared afterwards.
 * The later tests cover lifetimes, with listeners destroyed before the manager and after it, and
 * finally many threads at once.
 */
#include "foundation/RehashManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

// The data module's stand-in: the registry's DBA slot only needs a module of that name.
class DBA : public Module {
 public:
  // Tests find this module again in the registry under "dba".
  DBA() : Module("DBA", "dba", kLockCache) {}
};

#include "FoundationTestSupport.h"

namespace {

using namespace foundation_test;

const std::string kAdded = "?Debug : Rehash: Rehash messages listener added...";
const std::string kRemoved = "?Debug : Rehash: Rehash messages listener removed...";
const std::string kUnknown = " Warn  : Rehash: Attempt to unload unexistent Rehash listener...";

struct Call {
  const void* listener;
  int target, action;
  void* ptr;
  int busy;  // LockSet entries held during the call
};

// Writes down every message it gets; answers with `result`.
class Recorder : public RehashListener {
 public:
  explicit Recorder(std::vector<Call>* calls, int result = 0) : calls_(calls), result_(result) {}
  int on_rehash(int target, int action, void* ptr) override {
    // The lock count is taken here, inside the call, because the locks are released again once the
    // broadcast returns.
    calls_->push_back({this, target, action, ptr, busy_entries()});
    return result_;
  }

 private:
  // Not owned. Recorders of one test share the vector, which is what makes the order of calls
  // between listeners visible.
  std::vector<Call>* calls_;
  int result_;
};

class RehashManagerTest : public ::testing::Test {
 protected:
  // The members below are constructed before SetUp runs, so the capture is already in place when
  // the registry is fetched and the start messages can be checked in the log.
  void SetUp() override {
    reg_ = OBX::ModMap::instance();
    mgr_ = reg_->rehash();
    ASSERT_NE(mgr_, nullptr);
  }

  DBA* give_registry_a_dba() {
    auto* dba = new DBA();
    // EXPECT rather than ASSERT, as a fatal assertion can only be used in a function that returns
    // void. The tests do not delete the module after handing it over.
    EXPECT_EQ(0, reg_->set_dba(dba));
    return dba;
  }

  TempDir dir_{"obx5_rehash_test"};
  const std::string debug_ = dir_.file("debug.log");
  LogCapture log_{debug_};
  OBX::ModMap* reg_ = nullptr;
  RehashManager* mgr_ = nullptr;
};

TEST_F(RehashManagerTest, RegistryStartsItsManagerUnderRehash) {
  EXPECT_EQ(reg_->find("rehash"), static_cast<Module*>(mgr_));
  EXPECT_EQ("Rehash", mgr_->name());
  EXPECT_EQ(16, mgr_->lock_mask());
  EXPECT_EQ(0u, mgr_->listener_count());
  const auto lines = log_lines(debug_);
  EXPECT_EQ(1, count_of(lines, "?Debug : Rehash: Rehash manager started"));
  EXPECT_EQ(1, count_of(lines, " Notice: ModMap: Sub-Module 'rehash' inserted..."));
}

TEST_F(RehashManagerTest, AddedListenerGetsTheDataModuleAndTheManager) {
  DBA* dba = give_registry_a_dba();
  EXPECT_EQ(reg_->dba(), dba);
  EXPECT_EQ(reg_->find("dba"), dba);
  std::vector<Call> calls;
  Recorder r(&calls);

  mgr_->add_listener(&r);
  EXPECT_EQ(r.dba(), dba);
  EXPECT_EQ(r.manager(), mgr_);
  EXPECT_EQ(mgr_->get_dba(), dba);
  EXPECT_EQ(1, count_of(log_lines(debug_), kAdded));

  // Adding the same listener twice leaves one entry, so the single send below makes one call, not
  // two.
  mgr_->add_listener(&r);
  EXPECT_EQ(1u, mgr_->listener_count());
  EXPECT_EQ(0, reg_->send_rehash(kRehashSetting, kRehashAdded, nullptr));
  EXPECT_EQ(1u, calls.size());
}

TEST_F(RehashManagerTest, AddWithoutDataModuleThrowsAndRegistersNothing) {
  std::vector<Call> calls;
  Recorder r(&calls);
  try {
    mgr_->add_listener(&r);
    // Reached only when add_listener returns normally.
    ADD_FAILURE() << "no error thrown";
  } catch (const OBX::DBAGlukError& e) {
    EXPECT_EQ("NULL DBA pointer...", e.message());
  }
  EXPECT_EQ(0u, mgr_->listener_count());
  EXPECT_EQ(r.manager(), nullptr);
  // The exception must not leave a lock entry held, or later registrations and broadcasts could
  // block.
  EXPECT_EQ(0, busy_entries());
  EXPECT_EQ(0, reg_->send_rehash(kRehashSetting, kRehashAdded, nullptr));
  EXPECT_TRUE(calls.empty());
  const auto lines = log_lines(debug_);
  EXPECT_EQ(1, count_of(lines, " ERROR : DBAGlukError: NULL DBA pointer..."));
  EXPECT_EQ(0, count_of(lines, kAdded));

  // A data module that arrives later is picked up.
  DBA* dba = give_registry_a_dba();
  mgr_->add_listener(&r);
  EXPECT_EQ(r.dba(), dba);
  EXPECT_EQ(1u, mgr_->listener_count());
}

TEST_F(RehashManagerTest, RemoveListener) {
  give_registry_a_dba();
  std::vector<Call> calls;
  Recorder kept(&calls), removed(&calls);
  mgr_->add_listener(&kept);
  mgr_->add_listener(&removed);

  mgr_->remove_listener(&removed);
  EXPECT_EQ(removed.manager(), nullptr);
  EXPECT_EQ(1u, mgr_->listener_count());
  EXPECT_EQ(1, count_of(log_lines(debug_), kRemoved));

  // Not registered (any more): a warning, and nothing changes.
  mgr_->remove_listener(&removed);
  // Neither a listener already removed nor a null pointer changes the set. The two calls together
  // log exactly one warning, as the count of kUnknown below shows.
  mgr_->remove_listener(nullptr);
  EXPECT_EQ(1u, mgr_->listener_count());
  EXPECT_EQ(kept.manager(), mgr_);
  const auto lines = log_lines(debug_);
  EXPECT_EQ(1, count_of(lines, kRemoved));
  EXPECT_EQ(1, count_of(lines, kUnknown));

  EXPECT_EQ(0, reg_->send_rehash(kRehashIPGroup, kRehashDeleted, nullptr));
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(&kept, calls[0].listener);
}

TEST_F(RehashManagerTest, BroadcastCallsEveryListenerInSetOrderUnderMask16) {
  std::vector<Call> calls;
  // With no listeners, and before a data module is present, a broadcast still succeeds.
  EXPECT_EQ(0, mgr_->broadcast(kRehashSetting, kRehashAdded, nullptr));

  give_registry_a_dba();
  // An array's elements are in ascending address order; one of them answers with an error.
  Recorder r[3] = {Recorder(&calls), Recorder(&calls, 5), Recorder(&calls)};
  // Added in the order 2, 0, 1 but called as 0, 1, 2, so the order follows the addresses and not
  // the registration.
  for (int i : {2, 0, 1}) mgr_->add_listener(&r[i]);
  std::pair<std::string, std::string> setting("raw_prefix", "/var/obx5/raw");

  // The result is 0 although the middle recorder answers 5: an error from one listener neither
  // stops the others nor reaches the sender.
  EXPECT_EQ(0, reg_->send_rehash(kRehashSetting, kRehashAdded, &setting));
  ASSERT_EQ(3u, calls.size());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(&r[i], calls[i].listener);
    EXPECT_EQ(kRehashSetting, calls[i].target);
    EXPECT_EQ(kRehashAdded, calls[i].action);
    EXPECT_EQ(&setting, calls[i].ptr);
    // The same number that lock_mask() returns for the manager. After the broadcast it is back to
    // 0.
    EXPECT_EQ(16, calls[i].busy);
  }
  EXPECT_EQ(0, busy_entries());
}

TEST_F(RehashManagerTest, DestroyedListenerLeavesTheSet) {
  give_registry_a_dba();
  std::vector<Call> calls;
  Recorder stays(&calls);
  mgr_->add_listener(&stays);
  auto* goes = new Recorder(&calls);
  mgr_->add_listener(goes);
  ASSERT_EQ(2u, mgr_->listener_count());

  // No remove_listener call comes first: the listener's own destruction takes it out of the set
  // and logs the removal.
  delete goes;
  EXPECT_EQ(1u, mgr_->listener_count());
  EXPECT_EQ(1, count_of(log_lines(debug_), kRemoved));
  EXPECT_EQ(0, reg_->send_rehash(kRehashAccount, kRehashChanged, nullptr));
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(&stays, calls[0].listener);
}

TEST_F(RehashManagerTest, ListenersOutliveTheDetachedManager) {
  give_registry_a_dba();
  std::vector<Call> calls;
  Recorder on_stack(&calls);
  auto on_heap = std::make_unique<Recorder>(&calls);
  mgr_->add_listener(&on_stack);
  mgr_->add_listener(on_heap.get());

  // mgr_ must not be used after this call. The listeners survive, and their manager pointers have
  // been cleared.
  OBX::ModMap::destroy();
  EXPECT_EQ(on_stack.manager(), nullptr);
  EXPECT_EQ(on_heap->manager(), nullptr);

  // Destroying a listener now must not reach the deleted manager.
  const size_t before = read_lines(debug_).size();
  on_heap.reset();
  const auto lines = log_lines(debug_);
  // Comparing the total shows that the destruction logged nothing at all, whatever the text.
  EXPECT_EQ(before, lines.size());
  EXPECT_EQ(0, count_of(lines, kRemoved));
  EXPECT_EQ(0, count_of(lines, kUnknown));
}

TEST_F(RehashManagerTest, DetachAllNeedsAManager) {
  Module plain("plain", "", kLockCache);
  EXPECT_EQ(ENOENT, RehashManager::detach_all(nullptr, reg_));
  // A module that is not a rehash manager gets the same answer as a null pointer.
  EXPECT_EQ(ENOENT, RehashManager::detach_all(&plain, reg_));
}

// Broadcasts and registrations from many threads; ThreadSanitizer watches the listener set.
TEST_F(RehashManagerTest, ConcurrentBroadcastsAndRegistrations) {
  give_registry_a_dba();
  class Counter : public RehashListener {
   public:
    int on_rehash(int, int, void*) override {
      ++calls;
      return 0;
    }
    // Atomic because several sender threads may be in on_rehash of the same listener at once.
    std::atomic<int> calls{0};
  };
  Counter fixed;
  mgr_->add_listener(&fixed);

  constexpr int kSenders = 4;
  constexpr int kSends = 200;
  constexpr int kChurners = 2;
  constexpr int kChurns = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kSends; ++i) reg_->send_rehash(kRehashTelLink, kRehashAdded, nullptr);
    });
  for (int t = 0; t < kChurners; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kChurns; ++i) {
        auto* c = new Counter();
        mgr_->add_listener(c);
        // Removed before it is deleted: while broadcasts run elsewhere, the base destructor
        // would unregister it only after its own part is gone.
        mgr_->remove_listener(c);
        delete c;
      }
    });
  // The threads use locals by reference, so they must end before the test does, and the totals
  // below are final only after this.
  for (auto& th : threads) th.join();

  // Registered before the first thread starts and never removed, so this listener gets all 4 * 200
  // = 800 messages.
  EXPECT_EQ(kSenders * kSends, fixed.calls.load());
  EXPECT_EQ(1u, mgr_->listener_count());
  // 2 * 100 = 200 removals, one for each listener made. The delete that follows a removal adds no
  // second line.
  EXPECT_EQ(kChurners * kChurns, count_of(log_lines(debug_), kRemoved));
}

}  // namespace
