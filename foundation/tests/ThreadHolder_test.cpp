/*
 * Runs ThreadHolder through its life cycle with real threads: start, stop, restart, the wake hook,
 * destruction and overlapping calls. Bodies report through Progress, so a test knows that the body
 * is inside before it goes on, without guessing at sleeps. A stop() from outside the body joins
 * it, which is why tests may then read plain fields the body wrote.
 */
#include "foundation/ThreadHolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// An upper limit, not a delay: a wait ends as soon as its count is reached, so only a failure
// costs the ten seconds.
constexpr auto kDeadline = 10s;

// A count that other threads can wait for, with a deadline.
class Progress {
 public:
  // Returns the count this call produced, read under the lock, so a body can use it as its run
  // number.
  int bump() {
    std::lock_guard<std::mutex> lk(mu_);
    ++count_;
    // Notified under the lock, so a waiter cannot return and destroy this object while notify_all
    // still runs.
    cv_.notify_all();
    return count_;
  }
  // The count is never reset, so a test with repeated runs waits for the run's number; waiting for
  // 1 again would succeed at once. False means the timeout passed.
  bool reached(int n, std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A module-like owner whose body naps until it is asked to stop.
struct Napper {
  static void body(void* p) {
    auto* n = static_cast<Napper*>(p);
    n->stopping_at_start = n->holder.stopping();
    n->short_nap_stopped = n->holder.sleep_for(1);
    n->in_body = true;
    // Comes after the writes above: the mutex in Progress makes them visible to a test that
    // returns from reached().
    n->entered.bump();
    // True from sleep_for means a stop was requested; after a full nap it is false and the loop
    // naps again.
    while (!n->holder.sleep_for(60000)) {
    }
    n->in_body = false;
  }

  // Both flags start with the value the tests reject, so a false proves that the body set it.
  bool stopping_at_start = true;
  bool short_nap_stopped = true;
  std::atomic<bool> in_body{false};
  Progress entered;
  ThreadHolder holder{&Napper::body, this};  // last: its destructor joins the body
};

TEST(ThreadHolderTest, StartNeedsACallbackAndStopNeedsAThread) {
  ThreadHolder h;
  EXPECT_EQ(EINVAL, h.start());
  EXPECT_FALSE(h.running());
  EXPECT_EQ(ENOENT, h.stop());
}

TEST(ThreadHolderTest, StopWakesTheBodyAndReturnsOnceItEnded) {
  Napper n;
  ASSERT_EQ(0, n.holder.start());
  EXPECT_TRUE(n.holder.running());
  ASSERT_TRUE(n.entered.reached(1));
  EXPECT_FALSE(n.stopping_at_start);
  EXPECT_FALSE(n.short_nap_stopped);
  EXPECT_EQ(EBUSY, n.holder.start());

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, n.holder.stop());
  // Not the minute the body would have napped.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // Clearing in_body is the body's last act, so false here shows that stop() waited for the end.
  EXPECT_FALSE(n.in_body);
  EXPECT_FALSE(n.holder.running());
  EXPECT_EQ(ENOENT, n.holder.stop());
}

TEST(ThreadHolderTest, StartsAgainAfterStop) {
  Napper n;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(0, n.holder.start());
    ASSERT_TRUE(n.entered.reached(run));
    // The stop request of the previous run must be gone by the time the new body looks.
    EXPECT_FALSE(n.stopping_at_start);
    EXPECT_EQ(0, n.holder.stop());
    EXPECT_FALSE(n.in_body);
  }
}

TEST(ThreadHolderTest, BodyThatReturnsStaysRecordedUntilStopped) {
  Progress done;
  ThreadHolder h([](void* p) { static_cast<Progress*>(p)->bump(); }, &done);
  ASSERT_EQ(0, h.start());
  ASSERT_TRUE(done.reached(1));
  // The body has nothing left to do, yet running() is true: it tells that a thread is recorded,
  // not that code is executing.
  EXPECT_TRUE(h.running());
  EXPECT_EQ(EBUSY, h.start());
  EXPECT_EQ(0, h.stop());
  EXPECT_FALSE(h.running());
  ASSERT_EQ(0, h.start());
  EXPECT_TRUE(done.reached(2));
  EXPECT_EQ(0, h.stop());
}

TEST(ThreadHolderTest, WakeHookBreaksABlockingCall) {
  struct Reader {
    int fds[2] = {-1, -1};
    bool got_byte = false;
    bool stopping_in_hook = false;
    Progress entered;
    ThreadHolder holder;
  };
  Reader r;
  ASSERT_EQ(0, pipe(r.fds));
  r.holder.user_data = &r;
  r.holder.callback = [](void* p) {
    auto* self = static_cast<Reader*>(p);
    self->entered.bump();
    char c;
    // Blocks on the empty pipe, where a stop request alone would go unnoticed; the byte from the
    // hook ends the call.
    self->got_byte = read(self->fds[0], &c, 1) == 1;
  };
  r.holder.wake_hook = [](void* p) {
    auto* self = static_cast<Reader*>(p);
    // The request must already stand when the hook runs, or a body woken by it could see no reason
    // to leave.
    self->stopping_in_hook = self->holder.stopping();
    const char c = 'w';
    EXPECT_EQ(1, write(self->fds[1], &c, 1));
  };

  ASSERT_EQ(0, r.holder.start());
  ASSERT_TRUE(r.entered.reached(1));
  EXPECT_EQ(0, r.holder.stop());
  EXPECT_TRUE(r.got_byte);
  EXPECT_TRUE(r.stopping_in_hook);
  close(r.fds[0]);
  close(r.fds[1]);
}

TEST(ThreadHolderTest, DestructorStopsTheThread) {
  struct Owner {
    ThreadHolder* holder = nullptr;
    Progress entered;
    std::atomic<bool> ended{false};
  };
  Owner o;
  {
    ThreadHolder h(
        [](void* p) {
          auto* o = static_cast<Owner*>(p);
          o->entered.bump();
          while (!o->holder->sleep_for(60000)) {
          }
          o->ended = true;
        },
        &o);
    // Set before start(), as the body uses the pointer without a check.
    o.holder = &h;
    ASSERT_EQ(0, h.start());
    ASSERT_TRUE(o.entered.reached(1));
  }
  EXPECT_TRUE(o.ended);
}

TEST(ThreadHolderTest, ConcurrentStartsLaunchOneThread) {
  Napper n;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    int results[2] = {-1, -1};
    // Releases both threads together, to make the two start() calls overlap.
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      results[0] = n.holder.start();
    });
    std::thread b([&] {
      go.arrive_and_wait();
      results[1] = n.holder.start();
    });
    a.join();
    b.join();
    // Either thread may win; sorting puts the winner's 0 ahead of the positive EBUSY.
    std::sort(std::begin(results), std::end(results));
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(EBUSY, results[1]);
    ASSERT_TRUE(n.entered.reached(round));
    EXPECT_EQ(0, n.holder.stop());
  }
}

TEST(ThreadHolderTest, BodyMayStopItsOwnHolder) {
  struct Owner {
    ThreadHolder* holder = nullptr;
    int result = -1;
    Progress done;
  };
  Owner o;
  ThreadHolder h(
      [](void* p) {
        auto* o = static_cast<Owner*>(p);
        // A thread cannot join itself, so this call has to return without waiting for the body to
        // end.
        o->result = o->holder->stop();
        o->done.bump();
      },
      &o);
  o.holder = &h;
  ASSERT_EQ(0, h.start());
  ASSERT_TRUE(o.done.reached(1));
  EXPECT_EQ(0, o.result);
  EXPECT_FALSE(h.running());
  EXPECT_EQ(ENOENT, h.stop());
}

// stop() takes the thread out of the holder before it joins it. Another thread that starts
// the holder in that window must not take the stop request away from the old body.
TEST(ThreadHolderTest, StartDuringStopLeavesTheStopRequestInForce) {
  struct Owner {
    ThreadHolder* holder = nullptr;
    Progress entered;
    Progress go;  // opened by the wake hook, once the other start has had its chance
    Progress started;
    std::thread starter;
    int restart = -1;
    std::mutex mu;
    std::map<int, bool> saw_stop;  // by run
  };
  Owner o;
  ThreadHolder h(
      [](void* p) {
        auto* o = static_cast<Owner*>(p);
        const int run = o->entered.bump();
        // Holds the first body until the hook has let the other start try, so its naps test the
        // request after that attempt. A second body passes at once if go is already open.
        o->go.reached(1);
        // A body that misses the request gives up after two seconds instead of hanging stop().
        bool saw = false;
        // 40 naps of 50 ms make the two seconds.
        for (int i = 0; i < 40 && !saw; ++i) saw = o->holder->sleep_for(50);
        std::lock_guard<std::mutex> lk(o->mu);
        o->saw_stop[run] = saw;
      },
      &o);
  o.holder = &h;
  h.wake_hook = [](void* p) {
    auto* o = static_cast<Owner*>(p);
    o->starter = std::thread([o] {
      o->restart = o->holder->start();
      o->started.bump();
    });
    // The wait is capped and its result ignored, because start() may be unable to return until
    // stop() has gone on.
    o->started.reached(1, 2s);
    o->go.bump();
  };

  ASSERT_EQ(0, h.start());
  ASSERT_TRUE(o.entered.reached(1));
  EXPECT_EQ(0, h.stop());
  o.starter.join();
  {
    std::lock_guard<std::mutex> lk(o.mu);
    // Checked first, since operator[] would insert a false for a run that never reported.
    ASSERT_TRUE(o.saw_stop.count(1));
    EXPECT_TRUE(o.saw_stop[1]) << "the first body never saw its stop; the other start returned " << o.restart;
  }
  // Another run of the hook would put a new thread in o.starter that nobody joins, and destroying
  // a joinable std::thread terminates the process.
  h.wake_hook = nullptr;
  // Unchecked, as the result depends on whether the other start launched a second body.
  h.stop();
}

}  // namespace
