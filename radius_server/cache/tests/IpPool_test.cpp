// Address claims of one range with the clock passed in: one-address, two-address, /30 and
// /24 ranges, a bound first address that must neither fill the range nor push a claim past
// last, binds that turn a claim into a session's address, timeouts and releases.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "radius_server/cache/records/IpPool.h"

namespace {

// A fixed base time makes every expiry depend on the step offsets and not on the clock.
constexpr time_t kT0 = 1700000000;

enum Op { kClaim, kBind, kRelease, kDrop };

// One call and its expected result. rc is not read for kDrop, and address is not compared when a
// claim is expected to fail.
struct Step {
  Op op;
  time_t at;         // seconds after kT0
  uint32_t address;  // kClaim: the address expected; kDrop: the number dropped
  int rc;
};

// The steps run in order on one pool, so a row depends on the claims left by the rows before it.
// ip may lie inside the range, since set_range masks it: n + 9 under a /30 mask gives first = n +
// 8.
struct RangeCase {
  const char* name;
  uint32_t ip;
  uint32_t mask;
  std::vector<Step> steps;
};

// Failed comparisons then print addresses in hex, where the host part is easy to read. The text
// needs 11 bytes with its terminator.
std::string hex(uint32_t a) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", a);
  return text;
}

TEST(IpPoolClaims, Table) {
  const uint32_t n = 0x0a000000;  // 10.0.0.0
  // The pools keep their default timeouts, 30 s for a claim and 86400 s for a bind. Expiry is
  // strict, so a bind made at 20 still refuses another at 20 + 86400 and gives way one second
  // later.
  const RangeCase cases[] = {
      {"/32 hands out its one address until it times out", n + 5, 0xffffffff,
       {{kClaim, 0, n + 5, 0},
        {kClaim, 10, 0, ENOENT},
        {kClaim, 30, 0, ENOENT},  // since + acct_timeout is not yet before now
        {kClaim, 31, n + 5, 0},
        {kBind, 31, n + 4, EINVAL},
        {kBind, 31, n + 6, EINVAL},
        {kBind, 32, n + 5, 0},
        {kClaim, 100, 0, ENOENT},  // bound: held for a day
        {kRelease, 101, n + 5, 0},
        {kClaim, 102, n + 5, 0}}},
      {"/31 hands out last only; a bound first changes nothing", n + 4, 0xfffffffe,
       {{kBind, 0, n + 4, 0},
        {kClaim, 0, n + 5, 0},
        {kClaim, 1, 0, ENOENT},
        {kRelease, 2, n + 5, 0},
        {kClaim, 3, n + 5, 0},
        {kBind, 3, n + 6, EINVAL}}},
      {"/30 hands out first+1..last, then is full until they time out", n + 9, 0xfffffffc,
       {{kClaim, 0, n + 9, 0},
        {kClaim, 1, n + 10, 0},
        {kClaim, 2, n + 11, 0},
        {kClaim, 30, 0, ENOENT},
        {kClaim, 31, n + 9, 0},  // the first claim dropped, the others still fresh
        {kClaim, 32, n + 10, 0},
        {kClaim, 32, 0, ENOENT},
        {kDrop, 33, 1, 0},  // the third claim, 31 s old
        {kClaim, 34, n + 11, 0}}},
      {"/30 with a bound first: the third claim gets last, the fourth nothing", n + 8, 0xfffffffc,
       {{kBind, 0, n + 8, 0},
        {kClaim, 0, n + 9, 0},
        {kClaim, 0, n + 10, 0},
        {kClaim, 0, n + 11, 0},
        {kClaim, 0, 0, ENOENT},
        {kBind, 0, n + 12, EINVAL}}},
      {"/30 at the top of the address space does not wrap", 0xfffffffd, 0xfffffffc,
       {{kClaim, 0, 0xfffffffd, 0},
        {kClaim, 0, 0xfffffffe, 0},
        {kClaim, 0, 0xffffffff, 0},
        {kClaim, 0, 0, ENOENT}}},
      {"the lowest gap is handed out first", n, 0xffffff00,
       {{kClaim, 0, n + 1, 0},
        {kClaim, 0, n + 2, 0},
        {kClaim, 0, n + 3, 0},
        {kRelease, 1, n + 2, 0},
        {kRelease, 1, n + 2, ENOENT},
        {kClaim, 2, n + 2, 0},
        {kClaim, 2, n + 4, 0}}},
      {"binds: a claim confirmed, a second bind refused until the first times out", n, 0xffffff00,
       {{kClaim, 0, n + 1, 0},
        {kBind, 20, n + 1, 0},
        {kBind, 21, n + 1, EBUSY},
        {kDrop, 1000, 0, 0},  // bound 980 s ago: held for a day, not acct_timeout
        {kBind, 20 + 86400, n + 1, EBUSY},
        {kBind, 21 + 86400, n + 1, 0},
        {kBind, 21 + 86400, n + 7, 0},  // no claim before
        {kBind, 22 + 86400, n + 7, EBUSY},
        {kRelease, 23 + 86400, n + 7, 0},
        {kRelease, 23 + 86400, n + 99, ENOENT},
        {kBind, 23 + 86400, n + 256, EINVAL},
        {kBind, 23 + 86400, n - 1, EINVAL}}},
  };
  for (const RangeCase& c : cases) {
    // All rows share the same few checks below, so the case name and step number are what identify
    // a failing row.
    SCOPED_TRACE(c.name);
    IpPool pool;
    pool.set_range(c.ip, c.mask);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const time_t now = kT0 + s.at;
      uint32_t got = 0;
      switch (s.op) {
        case kClaim:
          EXPECT_EQ(s.rc, pool.claim_next(&got, now));
          if (s.rc == 0) {
            EXPECT_EQ(hex(s.address), hex(got));
            // Checked apart from the expected address, so that a wrong table row cannot approve an
            // address outside the range.
            EXPECT_GE(got, pool.first);
            EXPECT_LE(got, pool.last);
          }
          break;
        case kBind:
          EXPECT_EQ(s.rc, pool.bind(s.address, now));
          break;
        case kRelease:
          EXPECT_EQ(s.rc, pool.release(s.address));
          break;
        case kDrop:
          EXPECT_EQ(static_cast<int>(s.address), pool.drop_timed_out(now));
          break;
      }
    }
  }
}

// Claims every address a /24 can hand out while first is bound, then follows the full range
// through a release and a drop pass.
TEST(IpPoolClaims, A24WithABoundFirstFillsUpToLastOnly) {
  IpPool pool;
  // The host part is masked off, giving first 0x0a000000 and last 0x0a0000ff.
  pool.set_range(0x0a000017, 0xffffff00);
  // bind accepts first although claim_next does not hand it out in a range this size. The bind
  // must not use up one of the 255 claims that follow.
  ASSERT_EQ(0, pool.bind(0x0a000000, kT0));
  for (uint32_t i = 1; i <= 255; ++i) {
    uint32_t a = 0;
    ASSERT_EQ(0, pool.claim_next(&a, kT0 + 1)) << i;
    ASSERT_EQ(hex(0x0a000000 + i), hex(a));
  }
  uint32_t a = 0;
  // The claims were made at +1, and 1 + 30 is not below 31, so the drop pass of a full range frees
  // nothing.
  EXPECT_EQ(ENOENT, pool.claim_next(&a, kT0 + 31));  // all 31 s old: none timed out yet
  EXPECT_EQ(ENOENT, pool.claim_next(&a, kT0 + 2));
  // One gap in the middle of a full range must be found without any claim timing out.
  ASSERT_EQ(0, pool.release(0x0a000080));
  EXPECT_EQ(0, pool.claim_next(&a, kT0 + 3));
  EXPECT_EQ(hex(0x0a000080), hex(a));
  // One drop pass takes every claim made at +1; the bound first and the .128 of +3 stay.
  EXPECT_EQ(0, pool.claim_next(&a, kT0 + 33));
  EXPECT_EQ(hex(0x0a000001), hex(a));
  // These are the bound 0x0a000000, 0x0a000080 from +3 (3 + 30 is not below 33) and the new
  // 0x0a000001.
  EXPECT_EQ(3u, pool.claims().size());
}

TEST(IpPoolClaims, TheTimeoutsOfAClaimAndOfABind) {
  IpPool pool;
  pool.set_range(0x0a000000, 0xffffff00);
  // The two values differ from each other and from the defaults, so the stored timeout shows which
  // field it came from.
  pool.acct_timeout = 5;
  pool.timeout = 600;
  uint32_t a = 0;
  ASSERT_EQ(0, pool.claim_next(&a, kT0));
  EXPECT_EQ(kT0, pool.claims().at(a).since);
  EXPECT_EQ(5, pool.claims().at(a).timeout);
  EXPECT_EQ(0, pool.claims().at(a).bound);
  // Confirming a claim restarts its time and swaps its timeout, so it now ends at 3 + 600 instead
  // of 0 + 5.
  ASSERT_EQ(0, pool.bind(a, kT0 + 3));
  EXPECT_EQ(kT0 + 3, pool.claims().at(a).since);
  EXPECT_EQ(600, pool.claims().at(a).timeout);
  EXPECT_EQ(1, pool.claims().at(a).bound);
  // 603 is not below 603, so the bind survives this pass and goes one second later.
  EXPECT_EQ(0, pool.drop_timed_out(kT0 + 603));
  EXPECT_EQ(1, pool.drop_timed_out(kT0 + 604));
}

TEST(IpPoolClaims, ClaimsNearTheEndOf32BitTime) {
  // since + timeout overflows an int here; the claim is still a minute old.
  IpPool pool;
  pool.set_range(0x0a000000, 0xffffff00);
  // This is 47 s below the largest signed 32-bit value, and adding 86400 gives 2147570000.
  ASSERT_EQ(0, pool.bind(0x0a000001, 2147483600));
  EXPECT_EQ(0, pool.drop_timed_out(2147483660));
  EXPECT_EQ(EBUSY, pool.bind(0x0a000001, 2147483660));
  EXPECT_EQ(1, pool.drop_timed_out(time_t{2147483600} + 86401));
}

// Random claims, binds, releases and timeouts against the plain rule: the lowest address of
// first+1..last (first in a one-address range) without a claim.
TEST(IpPoolClaims, RandomOperationsHandOutTheLowestFreeAddress) {
  // Ranges of 1, 2, 4 and 16 addresses are small enough to fill up often.
  const uint32_t masks[] = {0xffffffff, 0xfffffffe, 0xfffffffc, 0xfffffff0};
  // The fixed seed makes a failure repeat at the same step.
  unsigned seed = 7;
  auto next = [&seed](unsigned n) {
    // Unsigned overflow wraps by definition. The shift drops the low bits, which repeat with short
    // periods in a generator of this form.
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % n;
  };
  // Thousands of operations would otherwise flood the test output with the pool's progress lines.
  testing::internal::CaptureStderr();
  for (uint32_t mask : masks) {
    IpPool pool;
    pool.set_range(0x0a000000, mask);
    // The clock moves 0 or 1 s per operation, so timeouts this short expire many times within a
    // run.
    pool.acct_timeout = 3;
    pool.timeout = 7;
    const uint32_t size = pool.last - pool.first + 1;
    time_t now = kT0;
    for (int i = 0; i < 4000; ++i) {
      now += next(2);
      const uint32_t a = pool.first + next(size);
      // Claims get two of the four cases, which pushes the ranges towards full.
      switch (next(4)) {
        case 0:
        case 1: {
          // Expected: the lowest free address after the drop pass a full range runs.
          uint32_t lowest = pool.first == pool.last ? pool.first : pool.first + 1;
          auto free_from = [&pool](uint32_t from) {
            // The 64-bit cursor can step past last without wrapping, so a result above last means
            // that no address is free.
            uint64_t x = from;
            while (x <= pool.last && pool.claims().count(static_cast<uint32_t>(x))) ++x;
            return x;
          };
          uint64_t want = free_from(lowest);
          if (want > pool.last) {
            // claim_next answers a full range by dropping timed-out claims, so the lowest of those
            // is expected. An address below lowest is left out, because the end of a bind on first
            // frees nothing to hand out.
            for (const auto& [address, claim] : pool.claims())
              if (claim.since + claim.timeout < now && address >= lowest) want = std::min<uint64_t>(want, address);
          }
          uint32_t got = 0;
          const int rc = pool.claim_next(&got, now);
          if (want > pool.last) {
            ASSERT_EQ(ENOENT, rc) << i;
          } else {
            ASSERT_EQ(0, rc) << i;
            ASSERT_EQ(hex(static_cast<uint32_t>(want)), hex(got)) << i;
          }
          break;
        }
        case 2:
        {
          // Read before the call, since a successful bind sets the flag itself.
          const bool was_bound = pool.claims().count(a) && pool.claims().at(a).bound;
          const int rc = pool.bind(a, now);
          // An earlier bind allows EBUSY but does not demand it, because that bind may have timed
          // out by now.
          ASSERT_TRUE(rc == 0 || (rc == EBUSY && was_bound)) << i;
          ASSERT_EQ(1, pool.claims().at(a).bound) << i;
          break;
        }
        case 3: {
          // A claim past its timeout stays in the map until a drop pass erases it, so releasing it
          // still succeeds.
          const int want = pool.claims().count(a) ? 0 : ENOENT;
          ASSERT_EQ(want, pool.release(a)) << i;
          break;
        }
      }
    }
  }
  testing::internal::GetCapturedStderr();
}

// Compares the whole captured text, so an extra line fails the test as well. A successful
// claim_next writes nothing here.
TEST(IpPoolClaims, StandardErrorLines) {
  IpPool pool;
  pool.set_range(0x0a000004, 0xfffffffc);
  uint32_t a = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, pool.claim_next(&a, kT0));
  ASSERT_EQ(0, pool.bind(0x0a000006, kT0));
  ASSERT_EQ(ENOENT, pool.release(0x0a000007));  // nothing written
  ASSERT_EQ(0, pool.release(0x0a000006));
  // Only the claim on 0x0a000005 is left, and 0 + 30 is below 31.
  ASSERT_EQ(1, pool.drop_timed_out(kT0 + 31));
  EXPECT_EQ(
      "Bind: 0x0a000006: 0x0a000004\n"
      "Released: 0x0a000006\n"
      "Dropped on timeout: 0x0a000005\n",
      testing::internal::GetCapturedStderr());
}

}  // namespace
