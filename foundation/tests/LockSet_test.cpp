#include "foundation/LockSet.h"
#include "foundation/tests/FoundationTestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using foundation_test::busy_entries;

constexpr auto kDeadline = 10s;
// How long a waiter is watched for taking a mask it must not get yet.
constexpr auto kStillWaiting = 150ms;

// A thread that takes a mask with LockGuard and keeps it until told to let go.
class MaskHolder {
 public:
  explicit MaskHolder(int mask)
      : thread_([this, mask] {
          LockGuard guard(mask);
          std::unique_lock<std::mutex> lk(mu_);
          acquired_ = true;
          cv_.notify_all();
          cv_.wait(lk, [this] { return let_go_; });
        }) {}
  ~MaskHolder() { finish(); }

  bool acquired_within(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [this] { return acquired_; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lk(mu_);
    let_go_ = true;
    cv_.notify_all();
  }
  // Lets go and waits until the mask is given back.
  void finish() {
    let_go();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool acquired_ = false;
  bool let_go_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

TEST(LockSetTest, TryLockTakesAllEntriesOrNone) {
  LockSet& ls = LockSet::instance();
  std::lock_guard<std::mutex> lk(ls.master());
  ASSERT_EQ(0, ls.try_lock(4));
  // Entry 2 is busy: 231 reports it (as 1 + its index) and keeps none of entries 0 and 1.
  EXPECT_EQ(3, ls.try_lock(kLockCache));
  EXPECT_EQ(0, ls.try_lock(3));
  EXPECT_EQ(0, ls.release(3 | 4));

  // 231 is entries 0, 1 and 2; the bits above 4 select nothing.
  ASSERT_EQ(0, ls.try_lock(kLockCache));
  EXPECT_EQ(0, ls.try_lock(8 | 16));
  EXPECT_EQ(1, ls.try_lock(1));
  EXPECT_EQ(2, ls.try_lock(2));
  EXPECT_EQ(3, ls.try_lock(4));
  ls.release(kLockCache | 8 | 16);
  EXPECT_EQ(0, ls.try_lock(0xE0));
  EXPECT_EQ(0, ls.try_lock(31));
  ls.release(31);
}

TEST(LockSetTest, MasksExcludeEachOtherExactlyWhenTheyShareAnEntry) {
  struct Case {
    const char* what;
    int held;
    int wanted;
    bool waits;
  };
  const Case kCases[] = {
      {"cache lock and a log line", kLockCache, 8, false},
      {"cache lock and the raw traffic store share entry 2", kLockCache, 4, true},
      {"cache lock waits for the function rights' entry 1", 2, kLockCache, true},
      {"entry 0 is waited for like any other", 1, 1, true},
      {"bits above 4 hold nothing", 0xE0, kLockCache, false},
      {"a log line and the rehash set", 8, 16, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MaskHolder first(c.held);
    ASSERT_TRUE(first.acquired_within(kDeadline));
    MaskHolder second(c.wanted);
    if (!c.waits) {
      EXPECT_TRUE(second.acquired_within(kDeadline));
      EXPECT_EQ((c.held | c.wanted) & 31, busy_entries());
      continue;
    }
    EXPECT_FALSE(second.acquired_within(kStillWaiting));
    first.finish();
    ASSERT_TRUE(second.acquired_within(kDeadline));
    // Woken by the release, the waiter holds its whole mask.
    EXPECT_EQ(c.wanted & 31, busy_entries());
  }
  EXPECT_EQ(0, busy_entries());
}

TEST(LockSetTest, WaiterMovesOnFromOneBusyEntryToTheNext) {
  MaskHolder rights(2);
  MaskHolder raw(4);
  ASSERT_TRUE(rights.acquired_within(kDeadline));
  ASSERT_TRUE(raw.acquired_within(kDeadline));
  MaskHolder cache(kLockCache);
  EXPECT_FALSE(cache.acquired_within(kStillWaiting));

  rights.finish();
  EXPECT_FALSE(cache.acquired_within(kStillWaiting));
  // Entries 0 and 1 are free again while the waiter still waits for entry 2.
  EXPECT_EQ(4, busy_entries());

  raw.finish();
  ASSERT_TRUE(cache.acquired_within(kDeadline));
  EXPECT_EQ(7, busy_entries());
}

TEST(LockSetTest, FixedMaskFormsTakeAndReleaseTheirEntry) {
  struct Case {
    const char* what;
    void (*acquire)();
    void (*release)();
    int entries;
  };
  const Case kCases[] = {{"log", &LockGuard::acquire_log, &LockGuard::release_log, 8},
                         {"rehash", &LockGuard::acquire_rehash, &LockGuard::release_rehash, 16}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    c.acquire();
    EXPECT_EQ(c.entries, busy_entries());
    c.release();
    EXPECT_EQ(0, busy_entries());
  }
  {
    LockGuard guard(kLockCache | 16);
    EXPECT_EQ(7 | 16, busy_entries());
  }
  EXPECT_EQ(0, busy_entries());
}

// Threads with overlapping masks update the counters of their entries without any other
// lock; a lost update or a data race means two of them held one entry at the same time.
TEST(LockSetTest, ConcurrentMasksNeverShareAnEntry) {
  const int kMasks[] = {kLockCache, 2, 4, 8, 16, 1, 8 | 16, 2 | 4};
  constexpr int kRounds = 1000;
  int counter[LockSet::kEntries] = {};
  std::vector<std::thread> threads;
  for (int mask : kMasks)
    threads.emplace_back([&counter, mask] {
      for (int round = 0; round < kRounds; ++round) {
        LockGuard guard(mask);
        for (int i = 0; i < LockSet::kEntries; ++i) {
          if (!(mask & (1 << i))) continue;
          const int seen = counter[i];
          std::this_thread::yield();
          counter[i] = seen + 1;
        }
      }
    });
  for (auto& t : threads) t.join();

  int expected[LockSet::kEntries] = {};
  for (int mask : kMasks)
    for (int i = 0; i < LockSet::kEntries; ++i)
      if (mask & (1 << i)) expected[i] += kRounds;
  for (int i = 0; i < LockSet::kEntries; ++i) EXPECT_EQ(expected[i], counter[i]) << "entry " << i;
  EXPECT_EQ(0, busy_entries());
}

TEST(LockSetTest, MutexGuardLocksForItsScopeAndIgnoresNone) {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  auto try_from_another_thread = [&mu] {
    int r = -1;
    std::thread([&] {
      r = pthread_mutex_trylock(&mu);
      if (r == 0) pthread_mutex_unlock(&mu);
    }).join();
    return r;
  };
  {
    MutexGuard guard(&mu);
    EXPECT_EQ(EBUSY, try_from_another_thread());
  }
  EXPECT_EQ(0, try_from_another_thread());
  { MutexGuard none(nullptr); }
  pthread_mutex_destroy(&mu);
}

}  // namespace
