#include "core/engine/bus/BlockingQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/bus/BusMessage.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 10s;

// A message that counts its deletions, so ownership mistakes show as a wrong count.
struct Counted : BusMessage {
  Counted(int code, std::atomic<int>* deleted) : BusMessage(code), deleted(deleted) {}
  ~Counted() override {
    if (deleted) ++*deleted;
  }
  std::atomic<int>* deleted;
};

int code_of(BusMessage* m) { return m ? m->code : -1; }

// Each script is run with try_pop and with timed_pop: 'p' pushes the next code, 's' pushes it
// with a signal, '-' pops and expects the oldest code not yet popped. Going empty and filling
// again is where a two-lock queue loses or repeats a node.
TEST(BlockingQueueTest, PopsInPushOrderAcrossEmptyAndRefill) {
  struct Case {
    const char* script;
  };
  const Case cases[] = {
      {"ppppp-----"}, {"p-p-p-"}, {"ss-s--s-"}, {"pp-pp---p-"}, {"psps----"},
  };
  for (const Case& c : cases) {
    for (const bool timed : {false, true}) {
      SCOPED_TRACE(std::string(c.script) + (timed ? " timed_pop" : " try_pop"));
      std::atomic<int> deleted{0};
      BlockingQueue q(50ms);
      int next_push = 1;
      int next_pop = 1;
      for (const char* op = c.script; *op; ++op) {
        if (*op == '-') {
          BusMessage* m = nullptr;
          ASSERT_EQ(0, timed ? q.timed_pop(&m) : q.try_pop(&m));
          EXPECT_EQ(next_pop++, code_of(m));
          delete m;
        } else {
          auto* m = new Counted(next_push++, &deleted);
          ASSERT_EQ(0, *op == 's' ? q.push_and_signal(m) : q.push(m));
        }
      }
      BusMessage* m = reinterpret_cast<BusMessage*>(&next_pop);  // must be cleared
      EXPECT_EQ(ENOENT, q.try_pop(&m));
      EXPECT_EQ(nullptr, m);
      EXPECT_EQ(next_push - 1, deleted.load());
    }
  }
}

TEST(BlockingQueueTest, TimedPopOnEmptyTimesOutAfterItsTimeout) {
  BlockingQueue q(50ms);
  BusMessage* m = reinterpret_cast<BusMessage*>(&q);
  const auto t0 = Clock::now();
  EXPECT_EQ(ETIMEDOUT, q.timed_pop(&m));
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(nullptr, m);
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 2s);
}

TEST(BlockingQueueTest, ZeroTimeoutWaitsUntilAnotherThreadPushes) {
  BlockingQueue q;  // zero: no limit
  std::atomic<int> deleted{0};
  auto popped = std::async(std::launch::async, [&] {
    BusMessage* m = nullptr;
    const int r = q.timed_pop(&m);
    const int code = code_of(m);
    delete m;
    return std::pair(r, code);
  });
  // Well past the 50 ms a bus queue would wait: still waiting.
  EXPECT_EQ(std::future_status::timeout, popped.wait_for(300ms));
  ASSERT_EQ(0, q.push_and_signal(new Counted(7, &deleted)));
  ASSERT_EQ(std::future_status::ready, popped.wait_for(kDeadline));
  EXPECT_EQ(std::pair(0, 7), popped.get());
  EXPECT_EQ(1, deleted.load());
}

// Ping-pong between two threads: every round the consumer finds the queue empty at about the
// moment the producer signals, so a lost signal hangs a round (wake() then frees it).
TEST(BlockingQueueTest, SignalIsNotLostWhenPushRacesTheEmptyCheck) {
  constexpr int kRounds = 20000;
  BlockingQueue to_consumer;
  BlockingQueue to_producer;
  std::atomic<int> deleted{0};
  auto consumer = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kRounds; ++i) {
      BusMessage* m = nullptr;
      if (to_consumer.timed_pop(&m) != 0 || code_of(m) != i) return i;
      delete m;
      if (to_producer.push_and_signal(new Counted(i, &deleted)) != 0) return i;
    }
    return 0;
  });
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kRounds; ++i) {
      if (to_consumer.push_and_signal(new Counted(i, &deleted)) != 0) return i;
      BusMessage* m = nullptr;
      if (to_producer.timed_pop(&m) != 0 || code_of(m) != i) return i;
      delete m;
    }
    return 0;
  });
  const auto until = Clock::now() + 60s;
  const bool done = consumer.wait_until(until) == std::future_status::ready &&
                    producer.wait_until(until) == std::future_status::ready;
  if (!done) {
    to_consumer.wake();
    to_producer.wake();
  }
  EXPECT_TRUE(done) << "a round hung: a signal was lost";
  EXPECT_EQ(0, consumer.get()) << "round the consumer failed in";
  EXPECT_EQ(0, producer.get()) << "round the producer failed in";
  EXPECT_EQ(2 * kRounds, deleted.load());
}

// Four producers against one consumer that keeps taking the last node: nothing lost, nothing
// twice, and each producer's messages in its own order.
TEST(BlockingQueueTest, ConcurrentProducersLoseAndRepeatNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  BlockingQueue q(50ms);
  std::atomic<int> deleted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        auto* m = new Counted(p * kEach + i, &deleted);
        const int r = i % 2 ? q.push(m) : q.push_and_signal(m);
        if (r != 0) delete m;
      }
    });
  }
  std::vector<int> last(kProducers, -1);
  std::vector<int> got(kProducers, 0);
  int total = 0;
  bool in_order = true;
  const auto until = Clock::now() + 60s;
  while (total < kProducers * kEach && Clock::now() < until) {
    BusMessage* m = nullptr;
    const int r = total % 3 ? q.try_pop(&m) : q.timed_pop(&m);
    if (r != 0) continue;
    const int p = m->code / kEach;
    const int i = m->code % kEach;
    in_order = in_order && i > last[p];
    last[p] = i;
    ++got[p];
    ++total;
    delete m;
  }
  for (std::thread& t : producers) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(std::vector<int>(kProducers, kEach), got);
  BusMessage* m = nullptr;
  EXPECT_EQ(ENOENT, q.try_pop(&m));
  EXPECT_EQ(kProducers * kEach, deleted.load());
}

TEST(BlockingQueueTest, DestructionDeletesTheMessagesItHolds) {
  std::atomic<int> deleted{0};
  {
    BlockingQueue q(50ms);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(0, q.push(new Counted(i, &deleted)));
    BusMessage* m = nullptr;
    ASSERT_EQ(0, q.try_pop(&m));
    delete m;  // popped: the caller's now
    EXPECT_EQ(1, deleted.load());
  }
  EXPECT_EQ(4, deleted.load());
  {
    BlockingQueue emptied;
    ASSERT_EQ(0, emptied.push(new Counted(1, &deleted)));
    BusMessage* m = nullptr;
    ASSERT_EQ(0, emptied.try_pop(&m));
    delete m;
  }
  EXPECT_EQ(5, deleted.load());
}

TEST(BlockingQueueTest, WakeReleasesAWaitingPopWithoutTakingAnything) {
  BlockingQueue q;  // would wait forever
  auto popped = std::async(std::launch::async, [&] {
    BusMessage* m = reinterpret_cast<BusMessage*>(&q);
    const int r = q.timed_pop(&m);
    return std::pair(r, m);
  });
  EXPECT_EQ(std::future_status::timeout, popped.wait_for(100ms));
  q.wake();
  ASSERT_EQ(std::future_status::ready, popped.wait_for(kDeadline));
  EXPECT_EQ(std::pair(ETIMEDOUT, static_cast<BusMessage*>(nullptr)), popped.get());
}

TEST(BlockingQueueTest, WakeBeforePopCostsOneTurnAndKeepsTheMessage) {
  BlockingQueue q;
  std::atomic<int> deleted{0};
  ASSERT_EQ(0, q.push_and_signal(new Counted(3, &deleted)));
  q.wake();
  BusMessage* m = nullptr;
  EXPECT_EQ(ETIMEDOUT, q.timed_pop(&m));
  EXPECT_EQ(nullptr, m);
  // Spent: the next pop takes the message at once instead of timing out or waiting.
  ASSERT_EQ(0, q.timed_pop(&m));
  EXPECT_EQ(3, code_of(m));
  delete m;
  EXPECT_EQ(1, deleted.load());
}

}  // namespace
