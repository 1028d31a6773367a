// The cache's getters, the block-state decoder, and the fill driver with its re-fill.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"

namespace {

using namespace data_test;

// A private database, a registry with configuration and pool, and the data module whose
// insertion fills the cache.
class DBACacheTest : public DataTest {
 protected:
  // The verificator's repair file goes into the test's own directory, so a test can tell by its
  // presence whether a fill verified the data.
  void start() { start_data("dbcount = 2\nlog_file_verificator = " + repair_path_ + "\n"); }

  // Tries the mask without waiting, under the lock set's master mutex, and gives it back at once
  // when it got it. The probe therefore leaves the mask as it found it, and a busy mask yields
  // false rather than a hang.
  static bool cache_mask_free() {
    LockSet& ls = LockSet::instance();
    std::lock_guard<std::mutex> g(ls.master());
    if (ls.try_lock(kLockCache) != 0) return false;
    ls.release(kLockCache);
    return true;
  }

  // Initialised from dir_ of the base class, which is constructed before this member.
  std::string repair_path_ = dir_.path + "/verificator.sql";
};

// Sums the maps that the getters under test read. A lookup that inserted a default record on a
// miss, as operator[] does, would raise the sum by one.
size_t cached_entries(const DBACache& c) {
  return c.users.size() + c.accounts.size() + c.discount_periods.size() + c.slinks.size() +
         c.periodic_slinks.size() + c.once_slinks.size() + c.iptraffic_slinks.size() + c.hotspot_slinks.size() +
         c.dialup_slinks.size() + c.telephony_links_storage.size() + c.services.size() +
         c.periodic_services.size() + c.once_services.size() + c.tariffs.size();
}

// Runs a table of getters against id 5, which is present, and ids 0 and 77, which are not. A hit
// must return the cached record itself; a miss must throw, log its text once and insert nothing.
TEST_F(DBACacheTest, GetterMissThrowsExistingErrorWithTheIdAndLeavesTheCacheAlone) {
  start();
  DBACache& c = *DBACache::instance();
  // One entry of id 5 in every map a getter reads.
  c.users[5].basic_account = 12;
  // operator[] creates a default record under key 5. The getters have to find it by that key, as
  // no id field is set here.
  c.accounts[5];
  c.discount_periods[5];
  c.slinks[5];
  c.periodic_slinks[5];
  c.once_slinks[5];
  c.iptraffic_slinks[5];
  c.hotspot_slinks[5];
  c.dialup_slinks[5];
  c.telephony_links_storage[5];
  c.services[5];
  c.periodic_services[5];
  c.once_services[5];
  c.tariffs[5];

  // Plain function pointers suffice, because the lambdas below capture nothing.
  struct Case {
    const char* getter;
    const char* format;                                 // %i: the id
    const void* (*get)(DBAccess& d, int id);            // what the getter returns
    const void* (*entry)(DBACache& c, int id);          // the map entry it must be
  };
// Both lambdas return addresses, so a hit is checked for identity and not for equal contents. at()
// throws when the entry is absent, whereas operator[] would create it and spoil the entry count.
#define GETTER_CASE(getter, map, format)                                                     \
  Case {                                                                                     \
    #getter, format, [](DBAccess& d, int id) -> const void* { return &d.getter(id); },       \
        [](DBACache& c, int id) -> const void* { return &c.map.at(id); }                     \
  }
  const Case cases[] = {
      GETTER_CASE(get_user_iter, users, "get_user_iter: such user not exist %i"),
      GETTER_CASE(get_account_iter, accounts, "get_account_iter: such account not exist %i"),
      GETTER_CASE(get_discount_period_iter, discount_periods, "get_discount_period_iter: no such disc per %i"),
      GETTER_CASE(get_slink_iter, slinks, "trying to get unexist link %i"),
      GETTER_CASE(get_periodic_slink_iter, periodic_slinks, "trying to get not existing periodic link %i"),
      GETTER_CASE(get_once_slink_iter, once_slinks, "trying to get not existing once link %i"),
      GETTER_CASE(get_iptraffic_slink_iter, iptraffic_slinks, "trying to get unexist ip traffic link %i"),
      GETTER_CASE(get_hotspot_link_iter, hotspot_slinks, "trying to get not existing hotspot link %i"),
      GETTER_CASE(get_dialup_slink_iter, dialup_slinks, "trying to get not existing dialup link %i"),
      GETTER_CASE(get_tel_slink_iter, telephony_links_storage, "trying to get unexist telephony link %i"),
      GETTER_CASE(get_service_iter, services, "trying to get unexist service %i"),
      GETTER_CASE(get_periodic_service_iter, periodic_services, "trying to get not existing periodic service %i"),
      GETTER_CASE(get_once_service_iter, once_services, "trying to get unexist once service %i"),
      GETTER_CASE(get_tariff_iter, tariffs, "tp %i doesn't exist"),
      // These two give a number; their hit is checked below.
      Case{"get_basic_account_by_uid", "get_basic_account_by_uid: such user not exist %i",
           [](DBAccess& d, int id) -> const void* {
             // The number is dropped and both sides give nullptr, so the shared hit check passes
             // trivially; only the throw on a miss matters in this row.
             d.get_basic_account_by_uid(id);
             return nullptr;
           },
           [](DBACache&, int) -> const void* { return nullptr; }},
      Case{"get_basic_account_by_uid_locked", "get_basic_account_by_uid: such user not exist %i",
           [](DBAccess& d, int id) -> const void* {
             d.get_basic_account_by_uid_locked(id);
             return nullptr;
           },
           [](DBACache&, int) -> const void* { return nullptr; }},
  };
#undef GETTER_CASE

  // Taken after the id 5 records are in, so that the number must stay the same through all the
  // misses.
  const size_t entries = cached_entries(c);
  log_.mark();
  std::vector<std::string> expected_lines;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.getter);
    EXPECT_EQ(k.get(*dba_, 5), k.entry(c, 5));
    // Zero is tried along with an ordinary unknown id, so it must be reported like any other
    // missing one.
    for (int id : {0, 77}) {
      SCOPED_TRACE(id);
      char message[128];
      snprintf(message, sizeof message, k.format, id);
      try {
        k.get(*dba_, id);
        ADD_FAILURE() << "no exception";
      } catch (const OBX::DBAExistingError& e) {
        EXPECT_EQ(e.message(), message);
      }
      // Added even when no exception came, which keeps two lines per case and the index used at
      // the end valid.
      expected_lines.push_back(message);
      EXPECT_EQ(cached_entries(c), entries);
    }
  }
  // The hit that the table could not check: 12 is the basic_account given to user 5 above.
  EXPECT_EQ(dba_->get_basic_account_by_uid(5), 12);
  EXPECT_EQ(dba_->get_basic_account_by_uid_locked(5), 12);
  EXPECT_TRUE(cache_mask_free()) << "the locked form kept mask kLockCache after its miss";

  // Each miss logged its own text once, at level 3.
  std::vector<std::string> logged;
  for (const LogLine& l : log_.lines())
    if (l.source == "DBAExistingError") {
      EXPECT_EQ(l.level, 3) << l.text;
      logged.push_back(l.text);
    }
  // Compares order as well as text: 16 cases with two misses each make 32 lines.
  EXPECT_EQ(logged, expected_lines);
  // Tariffs are case 13 counting from 0, with two lines per case, so index 26 holds the miss of id
  // 0.
  EXPECT_EQ(std::string("tp 0 doesn't exist"), expected_lines[26]);
}

// Each type has its own group of three bits: 0x1, 0x2, 0x4 for type 0, the same shifted by 4 for
// type 1 and by 8 for type 2. For example, 0x111 | 0x200 has all three block bits set; type 2
// wins, and 0x200 sets its unabon output.
TEST(DecodeBlockStateTest, HigherTypeWinsAndTakesItsOwnFlagBits) {
  struct Case {
    int flags;
    bool blocked;
    bool unabon;
    bool unprepay;
    int type;  // kUntouched: the outputs keep what they held
  };
  // No case expects this as a real type, so finding it afterwards shows that the decoder did not
  // write the output.
  constexpr int kUntouched = -7;
  const Case cases[] = {
      {0x111, true, false, false, 2},
      {0x111 | 0x200, true, true, false, 2},
      {0x111 | 0x400, true, false, true, 2},
      // The bits of the lower types do not count for type 2.
      {0x100 | 0x2 | 0x4 | 0x20 | 0x40, true, false, false, 2},
      {0x10 | 0x20, true, true, false, 1},
      {0x10 | 0x40, true, false, true, 1},
      {0x11 | 0x2 | 0x4, true, false, false, 1},
      {0x1 | 0x4, true, false, true, 0},
      {0x1 | 0x2, true, true, false, 0},
      {0x1, true, false, false, 0},
      {0, false, false, false, kUntouched},
      {0x2 | 0x4 | 0x20 | 0x40 | 0x200 | 0x400, false, false, false, kUntouched},
  };
  for (const Case& k : cases) {
    // Both starting values are needed: with one alone, an output left untouched could pass for one
    // written with the same value.
    for (bool start : {false, true}) {
      SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << k.flags << " outputs start " << start);
      // blocked starts as the opposite of the expected result, so the decoder has to write it even
      // when nothing is blocked.
      bool blocked = !k.blocked, unabon = start, unprepay = start;
      int type = kUntouched;
      decode_block_state(k.flags, &blocked, &unabon, &unprepay, &type);
      EXPECT_EQ(blocked, k.blocked);
      EXPECT_EQ(type, k.type);
      if (k.type == kUntouched) {
        EXPECT_EQ(unabon, start);
        EXPECT_EQ(unprepay, start);
      } else {
        EXPECT_EQ(unabon, k.unabon);
        EXPECT_EQ(unprepay, k.unprepay);
      }
    }
  }
}

// What the aggregation seam's after-fill step saw of mask kLockCache inside a fill: 0 free,
// else the busy entry.
std::atomic<int> g_mask_in_fill{-1};

// Called from inside a fill. try_lock returns instead of waiting, so probing a mask that the fill
// itself holds cannot deadlock.
void probe_mask() {
  LockSet& ls = LockSet::instance();
  std::lock_guard<std::mutex> g(ls.master());
  const int busy = ls.try_lock(kLockCache);
  if (busy == 0) ls.release(kLockCache);
  g_mask_in_fill = busy;
}

// First shows that fill_cache on a filled cache changes nothing, then that reverify waits for the
// cache mask and loads everything anew. The repair file, a changed setting and the mask probe
// serve as traces of a fill.
TEST_F(DBACacheTest, SecondFillDoesNothingAndReverifyFillsAgainUnderTheCacheMask) {
  DBACache& c = *DBACache::instance();
  // An account of a discount period with no row: every fill that verifies reports it.
  db_.exec_root("INSERT INTO accounts(id,discount_period_id) VALUES (5,41)");
  // The faulty account has to be in the database before this, since starting the module runs the
  // first fill.
  start();
  ASSERT_TRUE(c.filled);
  EXPECT_EQ(c.verificator_errors, 1);
  ASSERT_TRUE(std::filesystem::exists(repair_path_));
  // Removed so that a file found later can only come from a later verification.
  std::filesystem::remove(repair_path_);

  // Changed behind the cache's back: 1024 still in the cache means no reload, 2048 means the
  // settings were read again.
  db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('bytes_in_kbyte','2048')");
  test_support::RecordingSeams seams;
  // Installed after the first fill, so g_mask_in_fill keeps its initial -1 until another fill
  // reaches this step.
  seams.on_after_fill = [](DBAccess&) { probe_mask(); };
  log_.mark();
  dba_->fill_cache();
  // No loader, no verificator, no statement at all.
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
  EXPECT_FALSE(std::filesystem::exists(repair_path_));
  EXPECT_EQ(c.bytes_in_kbyte, 1024);
  EXPECT_EQ(c.verificator_errors, 1);
  EXPECT_EQ(g_mask_in_fill, -1);

  // The re-fill waits for a thread that holds the cache mask.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, let_go = false, refilled = false;
  std::thread holder([&] {
    // Held until the thread ends. The wait below releases mu only, not this mask.
    LockGuard guard(kLockCache);
    std::unique_lock<std::mutex> lk(mu);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return let_go; });
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    // The re-fill may start only once the mask is known to be held; otherwise it could slip in
    // first.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return held; }));
  }
  std::thread refill([&] {
    dba_->reverify();
    std::lock_guard<std::mutex> lk(mu);
    refilled = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    // The time-out is the expected outcome here, so a passing run spends the full 300 ms.
    EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return refilled; }))
        << "reverify ran while another thread held mask kLockCache";
    EXPECT_EQ(g_mask_in_fill, -1);
    let_go = true;
    cv.notify_all();
  }
  // Joined outside the block above, because the holder needs mu to return from its wait and would
  // deadlock with a lock still held here.
  holder.join();
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return refilled; }));
  }
  refill.join();

  // It ran the whole fill again, holding entries 0-2 throughout, and let them go.
  EXPECT_EQ(g_mask_in_fill, 1);
  EXPECT_TRUE(c.filled);
  EXPECT_EQ(c.bytes_in_kbyte, 2048);
  // Still 1 and not 2: the count covers one verification and does not add up over fills.
  EXPECT_EQ(c.verificator_errors, 1);
  EXPECT_TRUE(std::filesystem::exists(repair_path_));
  EXPECT_TRUE(cache_mask_free());
}

}  // namespace
