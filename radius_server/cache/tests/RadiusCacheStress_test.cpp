// Feed-like writers (codes 1, 2, 5, 6, 11, 12, 13, 14) against readers doing what the auth
// and acct threads do (find_login, get_nas, the secrets, soft updates and decrements, pools
// used after the lock). Built to run under ThreadSanitizer as well; ASan sees a pool used
// after it was freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cache/tests/CacheTestSupport.h"

namespace {

using namespace cache_test;

// Writers store logins user0 to user65, past this count, because an i of 63 also names i + 1 and i
// + 2.
constexpr int kLogins = 64;
constexpr int kNases = 8;

std::string login_of(int i) { return "user" + std::to_string(i); }
std::string nas_of(int i) { return "nas" + std::to_string(i); }

// What a lookup finds depends on timing, so checks inside the threads hold for every interleaving;
// the exact ones wait for the joins.
TEST(RadiusCacheStress, UpdatesAgainstLookups) {
  // The lines themselves are not what is tested here.
  for (int stream : {2, 6, 7}) Logger::instance()->open_stream(stream, "/dev/null", true);
  RadiusCache cache;
  DialUpService pooled;
  pooled.service_id = 6;
  // Service 6 names this pool, so dialup links under it can reach readers with a pool that all of
  // them share.
  pooled.pool_name = "np";
  cache.set_dialup_service(pooled);
  cache.update_named_pool(1, "np", 0xc0a80000, 0xffffff00);
  // A link no writer touches: its count must come out exact.
  cache.set_dialup_link(dlink(999, 5, "steady", "ps"));

  std::atomic<bool> stop{false};
  std::atomic<int> writers_left{2};
  constexpr int kRounds = 1000;

  // Offsets 0 and 1 split i by parity, so link ids never meet between the writers. Groups do (i of
  // 0 to 3 all give group 0), and so do logins, since i + 1 belongs to the other writer.
  auto feed = [&](int offset) {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = offset; i < kLogins; i += 2) {
        const int group = i / 4;
        // Each i moves one case further per round, so eight rounds take it through every update: i
        // = 2 starts with case 2 and reaches case 1 in round 7.
        switch ((round + i) % 8) {
          case 0:
            // Mask 0xfffffffc covers four addresses, so a step of 4 keeps the ranges apart: i = 3
            // gets 0x0a00000c to 0x0a00000f.
            cache.replace_ip_group(group, i, 30, 300,
                                   {group_entry(login_of(i), "p", 0x0a000000 + i * 4, 0xfffffffc),
                                    group_entry(login_of(i + 1), "q")});
            break;
          case 1:
            cache.remove_ip_group(group, 300, i);
            break;
          case 2:
            cache.set_dialup_link(dlink(i, (i % 3) ? 5 : 6, login_of(i), "d"));
            break;
          case 3:
            cache.erase_dialup_link(i);
            break;
          case 4:
            // Ids from 1000 up stay clear of the dialup ids, including the steady link 999.
            cache.set_tel_link(tel_link(1000 + i, {{login_of(i), "t"}, {login_of(i + 2), "u"}}));
            break;
          case 5:
            cache.erase_tel_link(1000 + i);
            break;
          case 6:
            cache.insert_nas(nas(i % kNases, nas_of((i + round) % kNases), 3));
            break;
          case 7:
            cache.erase_nas(i % kNases);
            break;
        }
      }
    }
    writers_left.fetch_sub(1);
  };

  std::atomic<long> steady_ups{0};
  std::atomic<long> steady_downs{0};
  auto reader = [&](int seed) {
    unsigned n = seed;
    std::vector<std::unique_ptr<RadiusUser>> held;
    while (!stop.load()) {
      // Unsigned arithmetic wraps, which is well defined. Multiplier and increment are both odd,
      // so the lowest bit flips on every pass and the n & 1 branch below alternates between
      // raising and lowering.
      n = n * 1103515245 + 12345;
      const int i = (n >> 8) % (kLogins + 1);
      if (std::unique_ptr<RadiusUser> user = cache.find_login(login_of(i))) {
        if (user->pool) {
          // The pool outlives the lock: what accounting does with it, under data_lock.
          CacheLockGuard guard(cache, CacheLockGuard::kData);
          uint32_t address = 0;
          (void)user->pool->claim_next(&address);
        }
        // The result is ignored: a writer may have erased the link since the lookup.
        if (user->kind == RadiusUser::kDialup) cache.dialup_link_update(user->dialup, true);
        if (user->kind == RadiusUser::kTel) cache.update_tel_link(user->tel, true);
        held.push_back(std::move(user));
        // Keeping the last 16 users holds their pools while writers replace or remove the groups
        // they came from.
        if (held.size() > 16) held.erase(held.begin());
      }
      NasRecord record;
      const std::string name = nas_of((n >> 4) % kNases);
      if (cache.get_nas(name, &record) == 0) {
        // Every insert pushes three attributes, so another size would mean a record copied halfway
        // through an update.
        EXPECT_EQ(3u, record.attributes.size());
      }
      try {
        EXPECT_EQ("auth-" + name, cache.nas_auth_secret(name));
      } catch (int e) {
        // The name may go between get_nas and this call, so ENOENT is a valid outcome; any other
        // code is not.
        EXPECT_EQ(ENOENT, e);
      }
      if (n & 1) {
        if (cache.dialup_link_update(dlink(999, 5, "steady", "stale"), true) == 0) steady_ups.fetch_add(1);
      } else {
        CacheLockGuard guard(cache, CacheLockGuard::kData);
        DLink* link = cache.find_dialup_link(999);
        // Test, decrement and lookup share one hold of data_lock, so the count cannot fall below 0
        // and the link cannot vanish in between.
        if (link && link->session_count > 0) {
          --link->session_count;
          steady_downs.fetch_add(1);
        }
      }
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(feed, 0);
  threads.emplace_back(feed, 1);
  for (int r = 0; r < 4; ++r) threads.emplace_back(reader, r + 1);
  while (writers_left.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Set only after both writers finish, so readers run against the whole feed; joining before the
  // stop would hang on them.
  stop.store(true);
  for (std::thread& t : threads) t.join();

  std::unique_ptr<RadiusUser> steady = cache.find_login("steady");
  ASSERT_NE(nullptr, steady);
  // Only updates that took effect were counted, so ups minus downs must equal the stored count; a
  // lost step on either side shows here.
  EXPECT_EQ(steady_ups.load() - steady_downs.load(), steady->dialup.session_count);
  EXPECT_GT(steady_ups.load(), 0);

  // Emptied by codes 5, 12 and 14 (no rebuild): no login is left behind in login_store.
  for (int i = 0; i < kLogins; ++i) {
    cache.replace_ip_group(i / 4, i, 30, 300, {});
    cache.erase_dialup_link(i);
    cache.erase_tel_link(1000 + i);
  }
  for (int i = 0; i <= kLogins + 2; ++i) {
    SCOPED_TRACE(login_of(i));
    EXPECT_EQ(nullptr, cache.find_login(login_of(i)));
  }
}

}  // namespace
