// The session store on its real cleaner thread and the real clock, with timeouts of 1-2 s:
// restore once, replacement, expiry order and time, a stop that does not wait for the next
// expiry, and eight threads storing, restoring and expiring together.
#include "core/rpc/RPCSessionStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace {

using Key = RPCSessionStore::Key;
using namespace std::chrono_literals;
using test_support::wait_until;

Key key(uint8_t n) {
  Key k{};
  k[0] = n;
  k[15] = static_cast<uint8_t>(~n);
  return k;
}

TEST(RPCSessionStore, RestoreGivesTheSessionOnce) {
  RPCSessionStore s;
  EXPECT_EQ(s.timeout(), 300);
  ASSERT_EQ(s.start(), 0);
  EXPECT_EQ(s.start(), EBUSY);
  ASSERT_EQ(s.store(key(1), 0x7f000001, -5), 0);
  ASSERT_EQ(s.store(key(2), 0x0a000002, 42), 0);

  uint32_t address = 0;
  int uid = 0;
  ASSERT_EQ(s.restore(key(2), &address, &uid), 0);
  EXPECT_EQ(address, 0x0a000002u);
  EXPECT_EQ(uid, 42);
  EXPECT_EQ(s.restore(key(2), &address, &uid), EINVAL);
  EXPECT_EQ(s.restore(key(3), &address, &uid), EINVAL);
  EXPECT_EQ(s.size(), 1u);
}

// Only the newer session stays under a key, with its own expiry.
TEST(RPCSessionStore, StoreUnderAStoredKeyReplacesIt) {
  RPCSessionStore s;
  s.set_timeout(2);
  ASSERT_EQ(s.start(), 0);
  ASSERT_EQ(s.store(key(1), 1, 10), 0);
  ASSERT_EQ(s.store(key(9), 9, 90), 0);
  s.set_timeout(300);
  ASSERT_EQ(s.store(key(1), 2, 20), 0);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.keys_by_expiry_for_test(), (std::vector<Key>{key(9), key(1)}));

  // key 9 expires; key 1 no longer does with it.
  ASSERT_TRUE(wait_until([&] { return s.size() == 1; }, 5s));
  uint32_t address = 0;
  int uid = 0;
  ASSERT_EQ(s.restore(key(1), &address, &uid), 0);
  EXPECT_EQ(address, 2u);
  EXPECT_EQ(uid, 20);
}

// Equal expiries: the later session goes ahead of the earlier one.
TEST(RPCSessionStore, LaterOfEqualExpiriesComesFirst) {
  RPCSessionStore s;
  ASSERT_EQ(s.store(key(1), 1, 1), 0);
  ASSERT_EQ(s.store(key(2), 2, 2), 0);
  ASSERT_EQ(s.store(key(3), 3, 3), 0);
  // Three stores within one second, unless a second turned over between two of them.
  const std::vector<Key> order = s.keys_by_expiry_for_test();
  if (order != (std::vector<Key>{key(3), key(2), key(1)})) {
    EXPECT_TRUE(order == (std::vector<Key>{key(1), key(3), key(2)}) || order == (std::vector<Key>{key(2), key(1), key(3)}));
  }
}

// Removed once its time has come, not before; restorable until then.
TEST(RPCSessionStore, CleanerRemovesAtTheExpiry) {
  RPCSessionStore s;
  s.set_timeout(2);
  ASSERT_EQ(s.start(), 0);
  const time_t before = time(nullptr);
  ASSERT_EQ(s.store(key(1), 1, 1), 0);
  const time_t after = time(nullptr);
  ASSERT_TRUE(wait_until([&] { return s.size() == 0; }, 5s));
  const time_t gone = time(nullptr);
  EXPECT_GE(gone, before + 2);
  EXPECT_LE(gone, after + 3);
  uint32_t address = 0;
  int uid = 0;
  EXPECT_EQ(s.restore(key(1), &address, &uid), EINVAL);
}

// A stop ends the cleaner at once, whether it waits for nothing or for a far expiry.
TEST(RPCSessionStore, StopDoesNotWaitForAnExpiry) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "waiting for an expiry" : "waiting for a session");
    RPCSessionStore s;
    ASSERT_EQ(s.start(), 0);
    if (stored) {
      ASSERT_EQ(s.store(key(1), 1, 1), 0);
    }
    std::this_thread::sleep_for(20ms);  // let the cleaner reach its wait; the result holds either way
    const auto t0 = std::chrono::steady_clock::now();
    s.stop(true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
}

// Eight threads store, restore and re-store a shared set of keys while the cleaner expires
// them every second; each restore finds a whole session or none, and all expire in the end.
TEST(RPCSessionStore, StoreRestoreAndExpiryFromEightThreads) {
  RPCSessionStore s;
  s.set_timeout(1);
  ASSERT_EQ(s.start(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> restored{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      unsigned n = static_cast<unsigned>(t);
      while (!stop.load()) {
        n = n * 1103515245u + 12345u;
        const uint8_t k = static_cast<uint8_t>((n >> 16) % 32);
        if (n & 0x100) {
          if (s.store(key(k), k, k) != 0) ++bad;
        } else {
          uint32_t address = 0;
          int uid = 0;
          const int r = s.restore(key(k), &address, &uid);
          if (r == 0 && (address != k || uid != k)) ++bad;
          if (r != 0 && r != EINVAL) ++bad;
          if (r == 0) ++restored;
        }
      }
    });
  std::this_thread::sleep_for(1500ms);  // the load runs across at least one expiry
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(restored.load(), 0);
  EXPECT_TRUE(wait_until([&] { return s.size() == 0; }, 5s));
}

}  // namespace
