#include "core/engine/netflow/FlowQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// A busy collector passes 2^31 records in weeks.
static_assert(std::is_same_v<decltype(FlowQueue::Stats::pushed), int64_t>);
static_assert(std::is_same_v<decltype(FlowQueue::Stats::taken), int64_t>);
static_assert(std::is_same_v<decltype(FlowQueue::Stats::size), int64_t>);
static_assert(std::is_same_v<decltype(FlowQueue::Stats::dropped), int64_t>);
static_assert(std::is_same_v<decltype(FlowQueue::Stats::high_water), int64_t>);

FlowRecord rec(uint32_t id) {
  FlowRecord r;
  r.srcaddr = id;
  return r;
}

std::vector<FlowRecord> recs(std::initializer_list<uint32_t> ids) {
  std::vector<FlowRecord> out;
  for (uint32_t id : ids) out.push_back(rec(id));
  return out;
}

TEST(FlowQueueTest, TakeAllReplacesTheCallersRecordsWithTheQueuedOnesInArrivalOrder) {
  FlowQueue q;
  for (uint32_t id : {1u, 2u, 3u}) q.push(rec(id));

  std::vector<FlowRecord> out;
  out.push_back(rec(99));  // the caller's leftover: dropped, not kept
  q.take_all(&out);
  ASSERT_EQ(3u, out.size());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, out[i].srcaddr);
  FlowQueue::Stats s = q.stats();
  EXPECT_EQ(3, s.pushed);
  EXPECT_EQ(3, s.taken);
  EXPECT_EQ(0, s.size);

  q.push(rec(4));
  q.push(rec(5));
  s = q.stats();
  EXPECT_EQ(5, s.pushed);
  EXPECT_EQ(3, s.taken);
  EXPECT_EQ(2, s.size);
  q.take_all(&out);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(4u, out[0].srcaddr);
  EXPECT_EQ(5u, out[1].srcaddr);

  q.take_all(&out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(3, q.stats().high_water);
}

TEST(FlowQueueTest, AtTheBoundRecordsAreDroppedAndCountedUntilTheConsumerDrains) {
  FlowQueue q;
  EXPECT_EQ(4000000u, q.max());
  q.set_max(3);
  // A batch that does not fit keeps its head, in order, and counts the tail as dropped.
  const std::vector<FlowRecord> batch = recs({1u, 2u, 3u, 4u, 5u});
  EXPECT_EQ(3u, q.push_batch(batch.data(), batch.size()));
  EXPECT_EQ(0u, q.push_batch(batch.data(), 0));  // nothing, not a drop
  FlowQueue::Stats s = q.stats();
  EXPECT_EQ(3, s.pushed);
  EXPECT_EQ(3, s.size);
  EXPECT_EQ(2, s.dropped);
  EXPECT_EQ(3, s.high_water);

  std::vector<FlowRecord> out;
  q.take_all(&out);
  ASSERT_EQ(3u, out.size());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, out[i].srcaddr);
  // Below the bound again: nothing more is lost.
  for (uint32_t id : {6u, 7u, 8u}) EXPECT_TRUE(q.push(rec(id))) << id;
  EXPECT_FALSE(q.push(rec(9)));

  // A bound lowered under the queued count keeps what is queued and refuses the rest.
  q.set_max(1);
  EXPECT_FALSE(q.push(rec(10)));
  s = q.stats();
  EXPECT_EQ(6, s.pushed);
  EXPECT_EQ(3, s.size);
  EXPECT_EQ(4, s.dropped);
  q.take_all(&out);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(6u, out[0].srcaddr);
  EXPECT_EQ(8u, out[2].srcaddr);
  EXPECT_EQ(3, q.stats().high_water);  // the bound held it at three
}

// Batches that straddle blocks come out a block at a time, whole and in order, the last one
// partly filled; the buffers handed back are used again.
TEST(FlowQueueTest, TakeBlockHandsOutFullBlocksOldestFirst) {
  constexpr size_t kBlock = FlowQueue::kBlockRecords;
  const size_t total = 3 * kBlock + 123;
  FlowQueue q;
  std::vector<FlowRecord> batch;
  for (uint32_t i = 0; i < total; ++i) {
    batch.push_back(rec(i));
    if (batch.size() == 1000 || i + 1 == total) {
      ASSERT_EQ(batch.size(), q.push_batch(batch.data(), batch.size()));
      batch.clear();
    }
  }
  std::vector<FlowRecord> out{rec(99)};
  uint32_t next = 0;
  for (const size_t want : {kBlock, kBlock, kBlock, size_t{123}, size_t{0}}) {
    q.take_block(&out);
    ASSERT_EQ(want, out.size());
    for (const FlowRecord& r : out) ASSERT_EQ(next++, r.srcaddr);
  }
  FlowQueue::Stats s = q.stats();
  EXPECT_EQ(static_cast<int64_t>(total), s.taken);
  EXPECT_EQ(0, s.size);
  EXPECT_EQ(static_cast<int64_t>(total), s.high_water);
  // A block and one more record, into the buffers handed back: none lost or doubled.
  for (uint32_t i = 0; i < kBlock + 1; ++i) ASSERT_TRUE(q.push(rec(i)));
  q.take_block(&out);
  EXPECT_EQ(kBlock, out.size());
  q.take_all(&out);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(kBlock, out[0].srcaddr);
}

// One producer of datagram-sized batches, one consumer draining by block or whole.
void drain_while_pushing(bool by_block) {
  constexpr uint32_t kRecords = 200000;
  FlowQueue q;
  std::thread producer([&] {
    // Datagram-sized batches, as the receiver hands them over.
    std::vector<FlowRecord> batch;
    for (uint32_t i = 0; i < kRecords; ++i) {
      batch.push_back(rec(i));
      if (batch.size() == 30 || i + 1 == kRecords) {
        q.push_batch(batch.data(), batch.size());
        batch.clear();
      }
    }
  });
  std::vector<FlowRecord> out;
  uint32_t next = 0;
  bool in_order = true;
  while (next < kRecords) {
    if (by_block)
      q.take_block(&out);
    else
      q.take_all(&out);
    for (const FlowRecord& r : out) in_order = in_order && r.srcaddr == next++;
    if (out.empty()) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(kRecords, next);
  const FlowQueue::Stats s = q.stats();
  EXPECT_EQ(kRecords, s.pushed);
  EXPECT_EQ(kRecords, s.taken);
  EXPECT_EQ(0, s.size);
  EXPECT_EQ(0, s.dropped);
}

// Whichever way the consumer drains while a producer pushes, it sees every record once, in order.
TEST(FlowQueueTest, ConsumerDrainingWhileAProducerPushesSeesEveryRecordOnceInOrder) {
  for (const bool by_block : {false, true}) {
    SCOPED_TRACE(by_block ? "take_block" : "take_all");
    drain_while_pushing(by_block);
  }
}

}  // namespace
