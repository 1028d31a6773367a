// The direction table as the feed fills it and the telephony paths ask it: the longest prefix
// after the sort, a pattern that does not compile, code 19 over a repeated direction, the
// zones, and its lock being the cache's data_lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "radius_server/cache/RadiusCache.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

class DirectionTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"radius_directions"};
  test_support::LogCapture log{dir.file("debug.log")};
  RadiusCache cache;
  DirectionTable& table = cache.directions();

  struct Found {
    bool found;
    int direction;
    int zone;
    bool operator==(const Found&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Found& f) {
      return os << (f.found ? "found" : "none") << " direction " << f.direction << " zone " << f.zone;
    }
  };
  Found find(const std::string& number) const {
    Found f{false, -1, -1};
    f.found = table.find(number, &f.direction, &f.zone);
    return f;
  }
};

TEST_F(DirectionTest, LongestPrefixWinsOnceSorted) {
  ASSERT_TRUE(table.add(1, "^7"));
  ASSERT_TRUE(table.add(2, "^7495"));
  ASSERT_TRUE(table.add(3, "^1"));
  table.set_zone(10, 2);
  // Arrival order until code 17: the first match answers.
  EXPECT_EQ((Found{true, 1, 0}), find("74951234567"));

  log.mark();
  table.sort();
  EXPECT_EQ(1, log.count(6, "RADIUS DBA", "Starting directions sort..."));
  EXPECT_EQ(1, log.count(6, "RADIUS DBA", "Finished directions sort..."));
  const struct {
    const char* number;
    Found want;
  } cases[] = {
      {"74951234567", {true, 2, 10}},
      {"7495", {true, 2, 10}},
      {"73831234567", {true, 1, 0}},  // no zone: 0, still found
      {"7", {true, 1, 0}},
      {"19", {true, 3, 0}},
      {"87495", {false, 0, 0}},  // anchored by the core's "^"
      {"", {false, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, find(c.number)) << c.number;
}

TEST_F(DirectionTest, EqualLengthsKeepArrivalOrder) {
  table.add(5, "^8.");
  table.add(6, "^81");
  table.add(7, "^8");
  table.sort();
  EXPECT_EQ((Found{true, 5, 0}), find("812"));
  EXPECT_EQ((Found{true, 7, 0}), find("8"));
}

TEST_F(DirectionTest, BadPatternIsSkippedAndTheNextAnswers) {
  log.mark();
  EXPECT_FALSE(table.add(7, "^7[49"));
  EXPECT_FALSE(table.add(8, "(^7"));
  ASSERT_TRUE(table.add(9, "^74"));
  EXPECT_EQ(1u, table.size());
  EXPECT_EQ(1u, log.suffixes(3, "RADIUS DBA", "Direction 7: pattern <^7[49> skipped: ").size());
  EXPECT_EQ(1u, log.suffixes(3, "RADIUS DBA", "Direction 8: pattern <(^7> skipped: ").size());
  table.sort();
  EXPECT_EQ((Found{true, 9, 0}), find("7495"));

  // Nor does an update to a broken pattern change the direction.
  EXPECT_FALSE(table.update(9, "^7["));
  EXPECT_EQ((Found{true, 9, 0}), find("7495"));
  EXPECT_TRUE(table.update(9, "^8"));
  EXPECT_EQ((Found{false, 0, 0}), find("7495"));
  EXPECT_EQ((Found{true, 9, 0}), find("81"));
  // An id not listed: nothing.
  EXPECT_TRUE(table.update(42, "^7"));
  EXPECT_EQ(1u, table.size());
  EXPECT_EQ((Found{false, 0, 0}), find("7495"));
}

TEST_F(DirectionTest, CodeNineteenOverARepeatedDirection) {
  table.add(1, "^7");
  table.add(2, "^8");
  table.add(1, "^71");  // again, at the end
  table.set_zone(5, 1);
  table.set_zone(5, 2);

  // Zone not 0: only the assignment goes, whatever zone is named.
  table.clear_zone(2);
  EXPECT_EQ((Found{true, 2, 0}), find("8"));
  EXPECT_EQ(std::vector<int>{1}, table.directions_of_zone(5));

  // Zone 0: every entry of the direction goes, its zone stays.
  table.remove(1);
  EXPECT_EQ(1u, table.size());
  EXPECT_EQ((Found{false, 0, 0}), find("71"));
  EXPECT_EQ((Found{false, 0, 0}), find("7"));
  EXPECT_EQ((Found{true, 2, 0}), find("8"));
  EXPECT_EQ(std::vector<int>{1}, table.directions_of_zone(5));
  table.add(1, "^71");
  EXPECT_EQ((Found{true, 1, 5}), find("71"));
}

TEST_F(DirectionTest, PushedAgainListsEachDirectionOnce) {
  for (int round = 0; round < 3; ++round) {
    table.add(1, "^7");
    table.add(2, "^7495");
    table.sort();
  }
  EXPECT_EQ(2u, table.size());
  // Two patterns of one id updated to the same text become one entry.
  table.add(1, "^73");
  EXPECT_TRUE(table.update(1, "^79"));
  EXPECT_EQ(2u, table.size());
  table.remove(1);
  table.add(1, "^79");
  EXPECT_EQ(2u, table.size());
}

TEST_F(DirectionTest, DirectionsOfZone) {
  table.set_zone(10, 3);
  table.set_zone(10, 1);
  table.set_zone(11, 2);
  table.set_zone(11, 3);  // moved to 11
  EXPECT_EQ(std::vector<int>{1}, table.directions_of_zone(10));
  EXPECT_EQ((std::vector<int>{2, 3}), table.directions_of_zone(11));
  EXPECT_TRUE(table.directions_of_zone(12).empty());
}

TEST_F(DirectionTest, LookupWaitsForDataLock) {
  table.add(1, "^7");
  std::atomic<bool> done{false};
  std::thread reader;
  {
    std::lock_guard hold(cache.data_lock());
    reader = std::thread([&] {
      find("7");
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
  }
  reader.join();
  EXPECT_TRUE(done);
}

}  // namespace
