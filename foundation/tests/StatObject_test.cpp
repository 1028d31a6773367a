/*
 * Tests an object that counts events and errors and reports them to the log, per period and over
 * its lifetime. Most tests create an object under a name of their own, drive it, and read the
 * lines with that name back from a log file the fixture captures. The reports use whole seconds of
 * the wall clock, so a test either accepts each second between two readings or repeats until no
 * tick fell in between. Other tests cover the hooks that replace a default step, calls without an
 * object, counting from several threads and renaming a log source.
 */
#include "foundation/StatObject.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"

#include "FoundationTestSupport.h"

namespace {

using namespace foundation_test;

// The attribute lets the compiler check the arguments against fmt. It stands on a separate
// declaration because GCC does not accept it on a function definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer results are cut to 511 characters by vsnprintf, so expected lines must stay shorter.
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// The clock may tick while a report runs: true when `line` is text(now) for a second in [lo, hi].
bool matches_a_second(const std::string& line, time_t lo, time_t hi, const std::function<std::string(time_t)>& text) {
  // Both ends count: with lo 100 and hi 101 the line may have been written in either second.
  for (time_t now = lo; now <= hi; ++now)
    if (line == text(now)) return true;
  return false;
}

class StatObjectTest : public ::testing::Test {
 protected:
  // The lines whose source is `source`, without time stamps.
  std::vector<std::string> lines_of(const std::string& source) const {
    std::vector<std::string> out;
    for (const std::string& raw : read_lines(debug_)) {
      const std::string line = unstamped(raw);
      // The level takes the first 9 characters, as in "-Stats : " or " Notice: ". Matching the
      // colon as well keeps a source named final5 from picking up the lines of final59.
      if (line.compare(9, source.size() + 2, source + ": ") == 0) out.push_back(line);
    }
    return out;
  }

  TempDir dir_{"obx5_statobject_test"};
  const std::string debug_ = dir_.file("debug.log");
  LogCapture log_{debug_};
};

TEST_F(StatObjectTest, PeriodReportFoldsTheCountersIntoTheTotals) {
  StatObject so("counter");
  const time_t born = so.last_period_time();
  // Moves the start back but leaves the period alone, so uptime and period length differ by 100
  // seconds and a report that mixed them up would fail.
  so.set_start_time_for_test(born - 100);
  EXPECT_EQ(0, so.count_event());
  EXPECT_EQ(0, so.count_event());
  EXPECT_EQ(0, so.count_error());

  time_t lo = time(nullptr);
  EXPECT_EQ(0, StatObject::report_period(&so));
  time_t hi = time(nullptr);
  auto lines = lines_of("counter");
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(matches_a_second(lines[0], lo, hi, [&](time_t now) {
    return format("-Stats : counter: \tStats for %llds. (uptime %lld). Events: 2 (all 2); Errors: 1 (all 1)",
                  static_cast<long long>(now - born), static_cast<long long>(now - born + 100));
  })) << lines[0];
  // The report has folded the period into the totals: 0 since, 2 events and 1 error overall.
  StatObject::Counters c = so.counters();
  EXPECT_EQ(0, c.events_since);
  EXPECT_EQ(0, c.errors_since);
  EXPECT_EQ(2, c.events_total);
  EXPECT_EQ(1, c.errors_total);
  EXPECT_GE(so.last_period_time(), lo);

  // The next period starts where this one ended.
  const time_t period_start = so.last_period_time();
  so.count_event();
  lo = time(nullptr);
  EXPECT_EQ(0, so.run_period_report());
  hi = time(nullptr);
  lines = lines_of("counter");
  ASSERT_EQ(2u, lines.size());
  // The totals carry on from the first report, 2 + 1 = 3 events and 1 + 0 errors, while the uptime
  // still counts from the moved start.
  EXPECT_TRUE(matches_a_second(lines[1], lo, hi, [&](time_t now) {
    return format("-Stats : counter: \tStats for %llds. (uptime %lld). Events: 1 (all 3); Errors: 0 (all 1)",
                  static_cast<long long>(now - period_start), static_cast<long long>(now - born + 100));
  })) << lines[1];
}

TEST_F(StatObjectTest, AccumulateHookReplacesTheFolding) {
  // Static because a lambda without captures can still reach it; set to 0 on its own line so that
  // a repeated run of the test starts afresh.
  static int calls;
  calls = 0;
  StatObject so("accumulating");
  so.on_accumulate = [](StatObject*) {
    ++calls;
    return 0;
  };
  so.count_event();
  so.count_event();
  so.count_error();

  EXPECT_EQ(0, StatObject::report_period(&so));
  EXPECT_EQ(1, calls);
  const auto lines = lines_of("accumulating");
  ASSERT_EQ(1u, lines.size());
  // The hook folds nothing, so the report shows the period's counts next to totals of 0, and the
  // counters below keep their values.
  EXPECT_TRUE(lines[0].ends_with(". Events: 2 (all 0); Errors: 1 (all 0)")) << lines[0];
  const StatObject::Counters c = so.counters();
  EXPECT_EQ(2, c.events_since);
  EXPECT_EQ(1, c.errors_since);
  EXPECT_EQ(0, c.events_total);

  // The final report runs the accumulate hook too, which brings the calls to 2.
  EXPECT_EQ(0, StatObject::report_final(&so));
  EXPECT_EQ(2, calls);
}

TEST_F(StatObjectTest, FinalReportPrintsUptimeAsHoursMinutesSeconds) {
  struct Case {
    long long age;  // seconds
    const char* uptime;
  };
  // 3725 is 1 * 3600 + 2 * 60 + 5. 90061 seconds are a day, an hour, a minute and a second, and
  // show that the hours run past 24 instead of wrapping.
  const Case kCases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {60, "00:01:00"}, {3725, "01:02:05"}, {90061, "25:01:01"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("age " + std::to_string(c.age));
    const std::string name = "final" + std::to_string(c.age);
    // A report that straddles a clock tick is one second off: try again.
    bool steady = false;
    for (int attempt = 0; attempt < 5 && !steady; ++attempt) {
      StatObject so(name);
      so.count_event();
      so.count_event();
      so.count_error();
      const time_t lo = time(nullptr);
      so.set_start_time_for_test(lo - c.age);
      EXPECT_EQ(0, StatObject::report_final(&so));
      // If the clock still shows lo, the report ran within that second and the uptime is exactly
      // the age.
      steady = time(nullptr) == lo;
      if (!steady) continue;

      const auto lines = lines_of(name);
      ASSERT_FALSE(lines.empty());
      // An earlier attempt leaves lines under the same name, from its report and its destructor,
      // so the last line is the one that counts.
      EXPECT_EQ(format("-Stats : %s: \tStats: Uptime: %s. Events: 2; Errors: 1", name.c_str(), c.uptime), lines.back());
      // The report starts the object afresh.
      EXPECT_GE(so.start_time(), lo);
      const StatObject::Counters after = so.counters();
      EXPECT_EQ(0, after.events_total);
      EXPECT_EQ(0, after.errors_total);
    }
    EXPECT_TRUE(steady);
  }
}

TEST_F(StatObjectTest, DestructorRunsTheFinalReportOrItsHook) {
  static int hook_calls;
  hook_calls = 0;
  {
    StatObject plain("plain");
    plain.count_event();
    StatObject hooked("hooked");
    hooked.on_final = [](StatObject*) {
      ++hook_calls;
      return 0;
    };
  }
  EXPECT_EQ(1, hook_calls);
  // The hook takes the place of the default report, so nothing is logged under this name.
  EXPECT_TRUE(lines_of("hooked").empty());
  const auto lines = lines_of("plain");
  ASSERT_EQ(1u, lines.size());
  // The last digit is left open, since a second may pass between construction and destruction.
  EXPECT_TRUE(lines[0].starts_with("-Stats : plain: \tStats: Uptime: 00:00:0")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(". Events: 1; Errors: 0")) << lines[0];
}

TEST_F(StatObjectTest, ResetTimesRunsTheResetHook) {
  static int calls;
  calls = 0;
  StatObject so("resettable");
  so.count_event();
  so.set_start_time_for_test(1000);

  so.on_reset = [](StatObject*) {
    ++calls;
    return 0;
  };
  const time_t lo = time(nullptr);
  so.reset_times();
  EXPECT_EQ(1, calls);
  EXPECT_GE(so.start_time(), lo);
  EXPECT_GE(so.last_period_time(), lo);
  // The times are reset with or without a hook, but clearing the counters is the part that the
  // hook replaces.
  EXPECT_EQ(1, so.counters().events_since);  // the hook kept them

  // Without a hook the default step runs and sets the counters to zero.
  so.on_reset = nullptr;
  so.reset_times();
  EXPECT_EQ(0, so.counters().events_since);
}

TEST(StatObjectDefaults, WithoutAnObjectReturnNotFound) {
  // These three are static functions with the signature of a hook, so they can be called with a
  // null object and must report that by their return value.
  const StatObject::Hook kDefaults[] = {&StatObject::reset_stats, &StatObject::report_period,
                                        &StatObject::report_final};
  for (StatObject::Hook hook : kDefaults) EXPECT_EQ(ENOENT, hook(nullptr));
}

TEST(StatObjectCounters, CountFromManyThreads) {
  StatObject so("busy");
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        so.count_event();
        // Odd values of i add an error, so each thread adds 10000 of them.
        if (i % 2) so.count_error();
      }
    });
  for (auto& th : threads) th.join();
  // Read after the joins, so the sums are exact: 80000 events and 40000 errors. A lost update
  // would leave them short.
  const StatObject::Counters c = so.counters();
  EXPECT_EQ(kThreads * kEach, c.events_since);
  EXPECT_EQ(kThreads * kEach / 2, c.errors_since);
}

TEST_F(StatObjectTest, AppendedNameIsTheNewLogSource) {
  NameHolder holder("rpc");
  EXPECT_EQ(0, holder.append("@127.0.0.1:7001"));
  EXPECT_EQ("rpc@127.0.0.1:7001", holder.name());
  // The holder is passed as the source, and the line must carry the name as it is after the
  // append.
  log_message(&holder, 5, "listening");
  const auto lines = lines_of("rpc@127.0.0.1:7001");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(" Notice: rpc@127.0.0.1:7001: listening", lines[0]);
}

}  // namespace
