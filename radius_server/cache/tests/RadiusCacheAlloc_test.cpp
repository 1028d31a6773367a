// Code 26 when memory runs out: global operator new is replaced in this program so that the
// k-th allocation of one update fails, for every k until the update needs no more. Each
// failure leaves the named pools as they were (the pool of that id and its claims included).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "radius_server/cache/RadiusCache.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {
thread_local long g_fail_in = -1;  // allocations left before one fails; -1: none fails
}  // namespace

// Out of line, so that the compiler does not pair a new with the free inside a delete.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (g_fail_in == 0) {
    g_fail_in = -1;
    throw std::bad_alloc();
  }
  if (g_fail_in > 0) --g_fail_in;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(RadiusCacheAlloc, NamedPoolThatCannotBeBuiltLeavesTheTable) {
  test_support::TempDir dir{"radius_cache_alloc"};
  test_support::LogCapture log{dir.file("debug.log")};
  int refused = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    RadiusCache cache;
    ASSERT_EQ(0, cache.update_named_pool(1, "np", 0x0a010000, 0xffffff00));
    std::shared_ptr<IpPool> pool;
    {
      std::lock_guard<std::recursive_mutex> lock(cache.nas_lock());
      pool = cache.find_named_pool("np");
    }
    uint32_t a = 0;
    ASSERT_EQ(0, pool->claim_next(&a));
    log.mark();
    int rc = -1;
    g_fail_in = k;
    try {
      rc = cache.update_named_pool(1, "np-big", 0x0a010000, 0xffff0000);  // a new range: a new pool
    } catch (const std::bad_alloc&) {
      rc = -2;  // a log line that could not be formatted
    }
    const bool failed = g_fail_in == -1;
    g_fail_in = -1;
    std::lock_guard<std::recursive_mutex> lock(cache.nas_lock());
    if (rc == 0) {
      // Done, or the failed allocation was a log line's the logger did without.
      EXPECT_EQ(nullptr, cache.find_named_pool("np"));
      ASSERT_NE(nullptr, cache.find_named_pool("np-big"));
      EXPECT_EQ(0x0a01ffffu, cache.find_named_pool("np-big")->last);
      EXPECT_TRUE(cache.find_named_pool("np-big")->claims().empty());
      if (!failed) break;
      continue;
    }
    if (rc == ENOMEM) {
      ++refused;
      EXPECT_EQ(1, log.count(3, "RADIUS DBA", "Unable to construct data for Named Pool np-big"));
    }
    ASSERT_EQ(pool, cache.find_named_pool("np"));
    EXPECT_EQ(nullptr, cache.find_named_pool("np-big"));
    EXPECT_EQ(1u, pool->claims().size());
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
