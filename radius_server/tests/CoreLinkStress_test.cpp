// Two threads, 1000 requests each, on one CoreClient against the core in process: every
// request reaches the core whole and in one piece, and every start gets its own handle. Eight
// threads of authorisation logs against a core that stops reading: the queue fills and the
// threads wait, then every row arrives once, each thread's in its order.
// scripts/test.sh runs it under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "radius_server/cache/RadiusCache.h"
#include "radius_server/corelink/CoreClient.h"
#include "radius_server/corelink/CoreFeed.h"
#include "radius_server/tests/InProcessCore.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

void start_link(CoreClient& client, RadiusCache& cache, int port) {
  client.set_cache(&cache);
  for (LumoPlugin* s : {static_cast<LumoPlugin*>(&client), static_cast<LumoPlugin*>(client.feed())}) {
    ASSERT_EQ(s->set_core_address("127.0.0.1", port), 0);
    s->set_ssl_none();
    (void)s->set_login("radius", "pw");
  }
  ASSERT_EQ(client.start(), 0);
  ASSERT_EQ(client.feed()->start(), 0);
  ASSERT_TRUE(test_support::wait_until([&] { return client.ready(); }, 10s));
}

TEST(CoreLinkStress, TwoThreadsOfAThousandRequestsEachArriveWhole) {
  InProcessCore core;
  std::mutex mu;
  std::map<std::string, int> seen;  // login -> requests of it
  int split = 0;
  core.on_request = [&](const radius_upload::Request& req, int packets) {
    std::string login;
    if (const auto* a = std::get_if<radius_upload::AuthLogRecord>(&req.data)) login = a->login;
    if (const auto* s = std::get_if<radius_upload::AcctSession>(&req.data)) login = s->login;
    const std::lock_guard lock(mu);
    ++seen[login];
    if (packets != 1) ++split;
  };
  RadiusCache cache;
  CoreClient client(CoreClient::Timing{200, 200, 10000});
  ASSERT_NO_FATAL_FAILURE(start_link(client, cache, core.port()));

  constexpr int kEach = 1000;
  std::vector<int> handles[2];
  auto run = [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string login = "t" + std::to_string(t) + "-" + std::to_string(i);
      if (i % 2 == 0) {
        AcctSession s;
        s.login = login;
        s.local_number = t * kEach + i;
        s.attributes = {{0, 1, std::vector<uint8_t>(login.begin(), login.end())}, {0, 5, {0, 0, 0, 5}}};
        handles[t].push_back(client.acct_start(s));
      } else {
        AuthLogRecord rec;
        rec.login = login;
        for (int a = 0; a < 20; ++a) rec.attributes.push_back({0, a, std::vector<uint8_t>(a + 1, 'x')});
        EXPECT_EQ(client.store_auth_log(rec), 0) << login;
      }
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  ASSERT_TRUE(test_support::wait_until([&] { return core.requests() >= 2 * kEach; }, 10s)) << core.requests();

  const std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 2u * kEach);
  for (const auto& [login, n] : seen) EXPECT_EQ(n, 1) << login;
  EXPECT_EQ(split, 0);
  std::set<int> unique;
  for (const auto& list : handles)
    for (int h : list) unique.insert(h);
  EXPECT_EQ(unique.size(), static_cast<size_t>(kEach));
  EXPECT_EQ(unique.count(0), 0u);
  EXPECT_EQ(core.calls(radius_upload::kFunction), 1);
}

TEST(CoreLinkStress, AuthLogsOfEightThreadsWaitForAStalledCoreAndArriveInOrder) {
  InProcessCore core;
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  std::map<int, std::vector<int>> got;  // thread -> its row numbers as they came
  int split = 0;
  core.on_request = [&](const radius_upload::Request& req, int packets) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reading; });
    const auto* a = std::get_if<radius_upload::AuthLogRecord>(&req.data);
    if (!a || packets != 1) {
      ++split;
      return;
    }
    got[a->reply_code].push_back(a->time);
  };
  RadiusCache cache;
  CoreClient client(CoreClient::Timing{200, 200, 10000});
  ASSERT_NO_FATAL_FAILURE(start_link(client, cache, core.port()));

  // Rows of some 2 KB: the socket's buffers hold far fewer than the threads hand over.
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::atomic<int> handed{0};
  std::atomic<int> failed{0};
  auto run = [&](int t) {
    AuthLogRecord rec;
    rec.login = "t" + std::to_string(t);
    rec.reply_code = t;
    rec.attributes = {{0, 1, std::vector<uint8_t>(2000, 'x')}};
    for (int i = 0; i < kEach; ++i) {
      rec.time = i;
      if (client.store_auth_log(rec) != 0) ++failed;
      ++handed;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  // The core reads nothing: the hand-overs stop short, the threads waiting on the full queue.
  int last = -1;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const int now = handed.load();
        const bool still = now == last && now > 0;
        last = now;
        return still;
      },
      20s, 300ms));
  EXPECT_LT(last, kThreads * kEach);
  {
    const std::lock_guard lock(mu);
    reading = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(test_support::wait_until([&] { return core.requests() >= uint64_t{kThreads * kEach}; }, 30s))
      << core.requests();

  const std::lock_guard lock(mu);
  EXPECT_EQ(split, 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads));
  std::vector<int> in_order(kEach);
  for (int i = 0; i < kEach; ++i) in_order[i] = i;
  for (const auto& [t, rows] : got) EXPECT_EQ(rows, in_order) << "thread " << t;
}

}  // namespace
