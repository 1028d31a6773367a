// Discount periods: the loader, the calendar ends of new periods (UTC and a DST zone), the
// chain ids, the following period, the copy with a new end, expiry, failed statements, and
// the period that governs a service link.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// The tests compare type and message as one exact string, so a change to this wording in the data
// module has to be repeated here.
const char* const kHmm = "__new_discount_period: hmm...";
// Goes before the text in EndCase::correction. Both trailing spaces belong to the prefix, so the
// expected texts start directly at the sign of the correction.
const char* const kCorrection = "new_discount_period:  ";

// TZ belongs to the whole process and stays set until the next call, so a test whose expected ends
// depend on the calendar picks its zone before it creates periods. tzset() makes the C library
// take up the new value.
void use_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A moment given as UTC wall time (month 1..12).
int utc(int year, int month, int day, int hour, int minute, int second = 0) {
  // The fields are read as UTC by timegm(), whatever use_tz() has set. Expected moments therefore
  // do not move with the zone under test, as they would with mktime().
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int>(timegm(&t));
}

// Fills only what a caller of new_discount_period chooses. The end and canonical_len are left for
// the call to work out, and a static_id of 0 asks it for a new chain.
discount_period_info tmpl(int start, int type, int custom_duration, int static_id) {
  discount_period_info t;
  t.start_date = start;
  t.periodic_type = type;
  t.custom_duration = custom_duration;
  t.static_id = static_id;
  return t;
}

// Every member but the id, in member order; the same text for a table row.
std::string show(const discount_period_info& d) {
  // The order of these fields must match the column list in row(), because cache records and table
  // rows are compared as plain strings.
  return format_string("%i %i %i %i %i %i %i", d.start_date, d.end_date, d.periodic_type, d.next_discount_period_id,
                       d.canonical_len, d.custom_duration, d.static_id);
}

// Lives outside the fixture so that the captureless lambda in SetUp() can reach it. It would carry
// over from one test to the next without the reset there.
int g_rehashes = 0;

// The tests seed rows over the root connection, call start() so that the loader reads them, and
// then compare four traces of each call: the cache record, the table row, the logged statements
// and the number of rehashes.
class DiscountPeriodsTest : public DataTest {
 protected:
  void SetUp() override {
    g_rehashes = 0;
    seams_.on_rehash_periodic = [] { ++g_rehashes; };
  }

  // Kept apart from SetUp() because rows and the time zone have to be in place before the loader
  // runs. Rows inserted after this call reach the table but not the cache.
  void start() { start_data("dbcount = 2\nlog_file_verificator = " + dir_.path + "/verificator.sql\n"); }

  test_support::RecordingSeams seams_;

  DBACache& cache() { return *DBACache::instance(); }

  // The row as show() writes a record, then is_expired; "" when there is none.
  std::string row(int id) {
    // There is no filter on is_expired, so a period that has left the cache can still be
    // inspected. CONCAT_WS skips NULL values, so a NULL column would shorten the text and fail the
    // comparison with show().
    const Rows r = db_.query_root(
        format_string("SELECT CONCAT_WS(' ',start_date,end_date,periodic_type,next_discount_period_id,canonical_len,"
                      "custom_duration,static_id), is_expired FROM discount_periods WHERE id=%i",
                      id));
    return r.empty() ? "" : r[0][0] + " expired=" + r[0][1];
  }
  // Counts expired rows as well. COUNT(*) gives one row even for an empty table, so the [0][0]
  // access has something to read.
  int rows() { return atoi(db_.query_root("SELECT COUNT(*) FROM discount_periods")[0][0].c_str()); }

  // Lines that mention the table: the statements the data module ran.
  int statements() { return log_.contains("discount_periods"); }

  // Start and end are absolute UTC seconds. The custom_duration is 0 for the calendar types, whose
  // length follows from the type alone.
  struct EndCase {
    const char* what;
    int type;
    int custom_duration;
    int start;
    int end;
    const char* correction;  // the level 5 line, or nullptr
  };

  // Each template makes one period: cache record, row and correction line as expected.
  void check_ends(const std::vector<EndCase>& cases) {
    for (const EndCase& k : cases) {
      SCOPED_TRACE(k.what);
      // Limits the log search below to this case, so a correction line from an earlier case cannot
      // satisfy or spoil it.
      log_.mark();
      const int id = dba_->new_discount_period(tmpl(k.start, k.type, k.custom_duration, 3));
      discount_period_info expected = tmpl(k.start, k.type, k.custom_duration, 3);
      expected.end_date = k.end;
      // The length is the real number of seconds, clock change included. In Berlin, 15 Oct 2024
      // 10:00Z to 15 Nov 11:00Z gives 31 * 86400 + 3600 = 2682000.
      expected.canonical_len = k.end - k.start;
      // Has to stop the test on failure: operator[] in the next lines would plant an empty record
      // for a missing id.
      ASSERT_EQ(cache().discount_periods.count(id), 1u);
      EXPECT_EQ(cache().discount_periods[id].id, id);
      EXPECT_EQ(show(cache().discount_periods[id]), show(expected));
      EXPECT_EQ(row(id), show(expected) + " expired=0");
      std::vector<std::string> want;
      // With no correction expected the list stays empty, and the comparison then demands that no
      // such line was logged at all.
      if (k.correction) want.push_back(k.correction);
      EXPECT_EQ(log_.suffixes(5, "DBAccess", kCorrection), want);
    }
  }

  // Probes whether a call left the cache lock held. Both try_lock and release run under the master
  // mutex, and a lock that was obtained is given back at once, so the probe itself changes
  // nothing.
  static bool cache_mask_free() {
    LockSet& ls = LockSet::instance();
    std::lock_guard<std::mutex> g(ls.master());
    if (ls.try_lock(kLockCache) != 0) return false;
    ls.release(kLockCache);
    return true;
  }
};

// What a call threw: the type and the message, or "" when it returned.
std::string thrown(const std::function<void()>& call) {
  // Only DBAError is turned into text. Any other exception passes through and fails the test, so
  // it cannot be mistaken for an expected error.
  try {
    call();
  } catch (const OBX::DBAError& e) {
    return e.type_name() + ": " + e.message();
  }
  return "";
}

// Period 1 stores a canonical_len of 101 although it spans 100 s, which shows that the loader
// copies the column and does not recompute it. Its link to period 4 is kept too, even though 4 is
// expired and stays out of the cache.
TEST_F(DiscountPeriodsTest, LoaderCachesLivePeriodsAndCountsThem) {
  db_.exec_root(
      "INSERT INTO discount_periods(id,start_date,end_date,periodic_type,next_discount_period_id,canonical_len,"
      "custom_duration,static_id,is_expired) VALUES (1,100,200,3,4,101,0,7,0),(4,200,300,1,0,86400,0,7,1),"
      "(8,1000,4600,1048576,0,3600,3600,9,0)");
  log_.mark();
  start();
  std::vector<std::string> actual;
  // Prints the map key beside the record's own id, so a record filed under the wrong key shows up
  // in the comparison.
  for (const auto& [id, d] : cache().discount_periods)
    actual.push_back(std::to_string(id) + "=" + std::to_string(d.id) + ": " + show(d));
  EXPECT_EQ(actual, (std::vector<std::string>{"1=1: 100 200 3 4 101 0 7", "8=8: 1000 4600 1048576 0 3600 3600 9"}));
  EXPECT_EQ(log_.count(5, "DBAccess", "Summary discount periods fetched:2"), 1);
}

TEST_F(DiscountPeriodsTest, CalendarEndsInUtc) {
  use_tz("UTC");
  start();
  // Month, quarter and year advance the calendar field and let an impossible date run over: 31 Jan
  // 2023 becomes 31 Feb, and with 28 days in that month this is 3 Mar. Day, week and custom add
  // fixed seconds, for example 5400 s from 12:00 to 13:30. UTC has no clock change, so no case
  // expects a correction.
  check_ends({
      {"day", 1, 0, utc(2024, 3, 30, 12, 0), utc(2024, 3, 31, 12, 0), nullptr},
      {"week", 2, 0, utc(2024, 3, 30, 12, 0), utc(2024, 4, 6, 12, 0), nullptr},
      {"custom, its own length", 0x100000, 5400, utc(2024, 3, 30, 12, 0), utc(2024, 3, 30, 13, 30), nullptr},
      {"month, 31 Jan overflows to 3 Mar", 3, 0, utc(2023, 1, 31, 0, 0), utc(2023, 3, 3, 0, 0), nullptr},
      {"month, leap year: 2 Mar", 3, 0, utc(2024, 1, 31, 0, 0), utc(2024, 3, 2, 0, 0), nullptr},
      {"month, December into January", 3, 0, utc(2023, 12, 15, 8, 30, 5), utc(2024, 1, 15, 8, 30, 5), nullptr},
      {"month, keeps the time of day", 3, 0, utc(2024, 5, 10, 23, 59, 59), utc(2024, 6, 10, 23, 59, 59), nullptr},
      {"quarter, September ends in December", 4, 0, utc(2024, 9, 15, 0, 0), utc(2024, 12, 15, 0, 0), nullptr},
      {"quarter, October ends next year", 4, 0, utc(2024, 10, 15, 0, 0), utc(2025, 1, 15, 0, 0), nullptr},
      {"quarter, November ends in February", 4, 0, utc(2024, 11, 15, 0, 0), utc(2025, 2, 15, 0, 0), nullptr},
      {"quarter, 30 Nov overflows to 2 Mar", 4, 0, utc(2024, 11, 30, 0, 0), utc(2025, 3, 2, 0, 0), nullptr},
      {"year", 5, 0, utc(2023, 6, 1, 6, 0), utc(2024, 6, 1, 6, 0), nullptr},
      {"year, 29 Feb ends 1 Mar", 5, 0, utc(2024, 2, 29, 0, 0), utc(2025, 3, 1, 0, 0), nullptr},
  });
}

TEST_F(DiscountPeriodsTest, CalendarEndsKeepTheLocalHourAcrossDst) {
  // In 2024 summer time runs from 31 Mar 01:00Z to 27 Oct 01:00Z; CET is UTC+1, CEST UTC+2.
  use_tz("Europe/Berlin");
  start();
  // Expected when a period starts in summer time and ends in winter time: 12:00 CEST is 10:00Z but
  // 12:00 CET is 11:00Z, so the end moves an hour later. The opposite crossing takes the minus
  // line.
  const char* plus = "+1 hour correction !";
  const char* minus = "-1 hour correction !";
  // A year can be corrected as well, because the change falls on a different date each year: 28
  // Oct is still summer time in 2023 but winter time in 2024. Day, week and custom periods keep
  // their exact seconds instead, so their local hour may shift; 26 Oct 12:00 CEST plus 86400 s is
  // 27 Oct 11:00 CET.
  check_ends({
      {"month, 15 Oct 12:00 CEST to 15 Nov 12:00 CET", 3, 0, utc(2024, 10, 15, 10, 0), utc(2024, 11, 15, 11, 0), plus},
      {"month, 15 Oct 00:00 CEST to 15 Nov 00:00 CET", 3, 0, utc(2024, 10, 14, 22, 0), utc(2024, 11, 14, 23, 0), plus},
      {"month, 15 Mar 12:00 CET to 15 Apr 12:00 CEST", 3, 0, utc(2024, 3, 15, 11, 0), utc(2024, 4, 15, 10, 0), minus},
      {"month, 15 Mar 00:00 CET to 15 Apr 00:00 CEST", 3, 0, utc(2024, 3, 14, 23, 0), utc(2024, 4, 14, 22, 0), minus},
      {"month, 15 Mar 23:00 CET to 15 Apr 23:00 CEST", 3, 0, utc(2024, 3, 15, 22, 0), utc(2024, 4, 15, 21, 0), minus},
      {"month, both in summer time", 3, 0, utc(2024, 6, 15, 10, 0), utc(2024, 7, 15, 10, 0), nullptr},
      {"month, 31 Jan 00:00 CET to 2 Mar 00:00 CET", 3, 0, utc(2024, 1, 30, 23, 0), utc(2024, 3, 1, 23, 0), nullptr},
      {"quarter, 15 Sep 00:00 CEST to 15 Dec 00:00 CET", 4, 0, utc(2024, 9, 14, 22, 0), utc(2024, 12, 14, 23, 0), plus},
      {"quarter, 15 Feb 12:00 CET to 15 May 12:00 CEST", 4, 0, utc(2024, 2, 15, 11, 0), utc(2024, 5, 15, 10, 0), minus},
      {"quarter, both in winter time", 4, 0, utc(2024, 11, 15, 11, 0), utc(2025, 2, 15, 11, 0), nullptr},
      {"year, 28 Oct 2023 CEST to 28 Oct 2024 CET", 5, 0, utc(2023, 10, 28, 10, 0), utc(2024, 10, 28, 11, 0), plus},
      {"year, 30 Mar 2024 CET to 30 Mar 2025 CEST", 5, 0, utc(2024, 3, 30, 11, 0), utc(2025, 3, 30, 10, 0), minus},
      {"day across the change stays 86400 s", 1, 0, utc(2024, 10, 26, 10, 0), utc(2024, 10, 27, 10, 0), nullptr},
      {"week across the change", 2, 0, utc(2024, 10, 25, 10, 0), utc(2024, 11, 1, 10, 0), nullptr},
      {"custom across the change", 0x100000, 7200, utc(2024, 10, 27, 0, 30), utc(2024, 10, 27, 2, 30), nullptr},
  });
}

TEST_F(DiscountPeriodsTest, UnknownTypeOrEmptyCustomLengthThrowsAndWritesNothing) {
  start();
  struct Case {
    const char* what;
    int type, custom_duration, static_id;
  };
  // 0x100001 shows that the custom type is matched as a whole value, not as a bit. Type 0 with
  // 3600 s shows that a usable length does not rescue an unknown type.
  const Case cases[] = {
      {"type 0", 0, 3600, 0},
      {"type 6", 6, 3600, 5},
      {"type -1", -1, 0, 0},
      {"custom type plus one", 0x100001, 3600, 0},
      {"custom of 0 s", 0x100000, 0, 0},
      {"custom of -60 s", 0x100000, -60, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_.mark();
    EXPECT_EQ(thrown([&] { dba_->new_discount_period(tmpl(1000, k.type, k.custom_duration, k.static_id)); }),
              std::string("DBAGlukError: ") + kHmm);
    // Some cases carry static_id 0, which would normally ask for the maximum. Zero statements
    // means the type and length are checked before a chain id is looked up.
    EXPECT_EQ(statements(), 0);  // neither the MAX nor the INSERT
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(cache().discount_periods.empty());
  EXPECT_EQ(g_rehashes, 0);
}

TEST_F(DiscountPeriodsTest, NewChainsTakeTheLargestStaticIdPlusOne) {
  start();
  log_.mark();
  // An empty table: MAX reads as an empty value.
  const int first = dba_->new_discount_period(tmpl(1000, 1, 0, 0));
  EXPECT_EQ(cache().discount_periods[first].static_id, 1);
  EXPECT_EQ(log_.contains("SELECT MAX(static_id) FROM discount_periods"), 1);
  // The statement names neither next_discount_period_id nor is_expired, so a new row gets the
  // column defaults, which row() reads back as 0. The end is 1000 + 86400 = 87400.
  EXPECT_EQ(log_.contains("INSERT INTO discount_periods(start_date,end_date,periodic_type,canonical_len, "
                          "custom_duration, static_id) VALUES('1000','87400','1','86400','0','1')"),
            1);
  // The inner call creates the second chain and its returned id selects the record. The largest
  // stored static_id is 1 by then, hence 2.
  EXPECT_EQ(dba_->cache()->discount_periods[dba_->new_discount_period(tmpl(1000, 1, 0, 0))].static_id, 2);
  // Expired rows count too: the table's largest, not the cache's.
  db_.exec_root("INSERT INTO discount_periods(static_id,is_expired) VALUES (7,1)");
  // The cache knows chains 1 and 2 only and would lead to 3. The expired row with 7 makes it 8.
  const int after_expired = dba_->new_discount_period(tmpl(1000, 1, 0, 0));
  EXPECT_EQ(row(after_expired), "1000 87400 1 0 86400 0 8 expired=0");
  // A chain's own id stays, and no MAX is asked.
  log_.mark();
  const int chained = dba_->new_discount_period(tmpl(1000, 2, 0, 4));
  EXPECT_EQ(row(chained), "1000 605800 2 0 604800 0 4 expired=0");
  EXPECT_EQ(log_.contains("MAX(static_id)"), 0);
  // One rehash for each of the four periods made through new_discount_period. The row inserted
  // over the root connection causes none.
  EXPECT_EQ(g_rehashes, 4);
}

// A stored link is followed only if the linked period starts exactly at this one's end. Period 21
// starts at 2000, where 20 ends, and is reused; 31 starts at 2001, so 30 gets a new successor.
TEST_F(DiscountPeriodsTest, NextPeriodIsReusedOnlyWhenItStartsAtTheEnd) {
  db_.exec_root(
      "INSERT INTO discount_periods(id,start_date,end_date,periodic_type,next_discount_period_id,canonical_len,"
      "custom_duration,static_id) VALUES "
      "(10,1000,2000,1,0,1000,0,5),"
      "(20,1000,2000,2,21,1000,0,5),(21,2000,3000,2,0,1000,0,5),"
      "(30,1000,2000,1,31,1000,0,6),(31,2001,3000,1,0,999,0,6),"
      "(50,1000,4600,1048576,0,3600,3600,7)");
  start();
  struct Case {
    const char* what;
    int id;
    int reused;        // the id it must give, 0: a new period
    std::string made;  // show() of the new period
  };
  // A new successor starts at the old end and takes its length from the type, not from the stored
  // canonical_len: period 10 has 1000 there, yet its successor runs from 2000 to 88400. The custom
  // one adds its custom_duration, 4600 + 3600 = 8200.
  const Case cases[] = {
      {"no next period", 10, 0, "2000 88400 1 0 86400 0 5"},
      {"next starts at the end", 20, 21, ""},
      {"next starts a second late", 30, 0, "2000 88400 1 0 86400 0 6"},
      {"custom keeps its length", 50, 0, "4600 8200 1048576 0 3600 3600 7"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Taken anew for each case, since earlier cases have already added rows and rehashes.
    const int rows_before = rows(), rehashes_before = g_rehashes;
    const std::string row_before = row(k.id);
    const int next = dba_->get_next_discount_period(k.id);
    if (k.reused) {
      EXPECT_EQ(next, k.reused);
      EXPECT_EQ(rows(), rows_before);
      EXPECT_EQ(g_rehashes, rehashes_before);
    } else {
      ASSERT_EQ(cache().discount_periods.count(next), 1u);
      EXPECT_EQ(show(cache().discount_periods[next]), k.made);
      EXPECT_EQ(row(next), k.made + " expired=0");
      EXPECT_EQ(rows(), rows_before + 1);
      EXPECT_EQ(g_rehashes, rehashes_before + 1);
      // Asking again reuses the new one.
      EXPECT_EQ(dba_->get_next_discount_period(k.id), next);
    }
    // The link lives in the cache only.
    EXPECT_EQ(cache().discount_periods[k.id].next_discount_period_id, next);
    // Compares the whole row with its state before the call, so writing the link to the table
    // would fail here.
    EXPECT_EQ(row(k.id), row_before);
  }
}

TEST_F(DiscountPeriodsTest, NextPeriodFailures) {
  db_.exec_root(
      "INSERT INTO discount_periods(id,start_date,end_date,periodic_type,next_discount_period_id,static_id,"
      "is_expired) VALUES (40,1000,2000,1,41,5,0),(41,2000,3000,1,0,5,1),(60,1000,1000,1048576,0,5,0)");
  start();
  struct Case {
    const char* what;
    int id;
    std::string error;
  };
  // Period 41 is expired and therefore not loaded, so the link from 40 leads nowhere. That is an
  // error, not a reason to create a replacement. Period 60 has no custom_duration in its row, so
  // its successor is refused by new_discount_period.
  const Case cases[] = {
      {"period not cached", 99, "DBAExistingError: get_discount_period_iter: no such disc per 99"},
      {"stored next period not cached", 40, "DBAExistingError: get_discount_period_iter: no such disc per 41"},
      {"custom period of 0 s", 60, std::string("DBAGlukError: ") + kHmm},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(thrown([&] { dba_->get_next_discount_period(k.id); }), k.error);
  }
  // A failed call leaves the links as they were: 40 still points at 41, and 60 has gained none.
  EXPECT_EQ(cache().discount_periods[40].next_discount_period_id, 41);
  EXPECT_EQ(cache().discount_periods[60].next_discount_period_id, 0);
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(g_rehashes, 0);
}

TEST_F(DiscountPeriodsTest, CloneCopiesThePeriodWithItsChainAndANewEnd) {
  // The refused and accepted ends are judged against the clock, so the seeded dates are relative
  // to it. The offsets are wide enough that a few seconds of run time do not change an outcome.
  const int now = static_cast<int>(time(nullptr));
  db_.exec_root(format_string(
      "INSERT INTO discount_periods(id,start_date,end_date,periodic_type,next_discount_period_id,canonical_len,"
      "custom_duration,static_id) VALUES (5,%i,%i,3,6,2000,0,9),(6,%i,%i,3,0,2000,0,9)",
      now - 1000, now + 1000, now + 10000, now + 12000));
  start();
  const std::string period5 = show(cache().discount_periods[5]);
  struct Case {
    const char* what;
    int id, end;
  };
  // An end must lie both in the future and after the period's start. now - 10 is after the start
  // of period 5 but already past; now + 5000 is in the future but before period 6 begins. Refusal
  // is reported as -1, whereas an unknown id throws.
  const Case refused[] = {
      {"end in the past", 5, now - 10},
      {"end at the start", 5, now - 1000},
      {"end before the start", 5, now - 2000},
      {"future period, end before its start", 6, now + 5000},
      {"future period, end at its start", 6, now + 10000},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(dba_->clone_discount_period(k.id, k.end), -1);
  }
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(cache().discount_periods.size(), 2u);
  EXPECT_EQ(g_rehashes, 0);
  EXPECT_EQ(thrown([&] { dba_->clone_discount_period(99, now + 5000); }),
            "DBAExistingError: get_discount_period_iter: no such disc per 99");

  const int id = dba_->clone_discount_period(5, now + 5000);
  // Rules out the -1 of a refusal and a reuse of the seeded ids before the id is used as a key.
  ASSERT_GT(id, 6);
  // The link to period 6 is dropped to 0, while canonical_len stays 2000 although the copy really
  // spans 6000 s, from now - 1000 to now + 5000.
  const std::string copy = format_string("%i %i 3 0 2000 0 9", now - 1000, now + 5000);
  EXPECT_EQ(show(cache().discount_periods[id]), copy);
  EXPECT_EQ(row(id), copy + " expired=0");
  EXPECT_EQ(show(cache().discount_periods[5]), period5);
  EXPECT_EQ(g_rehashes, 1);
  // The row carries the chain id, so the next fill reads the same record.
  dba_->reverify();
  EXPECT_EQ(show(cache().discount_periods[id]), copy);
}

TEST_F(DiscountPeriodsTest, ExpireDropsThePeriodButNeverPeriodOne) {
  // Both periods ended on 2 Jan 1970 and are still loaded, because the loader goes by the
  // is_expired flag and not by the end date.
  db_.exec_root(
      "INSERT INTO discount_periods(id,start_date,end_date,periodic_type,static_id) VALUES (1,0,86400,1,1),"
      "(5,0,86400,1,1)");
  start();
  log_.mark();
  // Period 1 is passed over silently: no exception, no statement, and both record and row stay.
  dba_->expire_discount_period(1);
  EXPECT_EQ(cache().discount_periods.count(1), 1u);
  EXPECT_EQ(row(1), "0 86400 1 0 0 0 1 expired=0");
  EXPECT_EQ(statements(), 0);

  dba_->expire_discount_period(5);
  EXPECT_EQ(cache().discount_periods.count(5), 0u);
  EXPECT_EQ(row(5), "0 86400 1 0 0 0 1 expired=1");
  EXPECT_EQ(log_.contains("UPDATE discount_periods set is_expired=1 WHERE id='5'"), 1);
  // The lookup goes through the cache, so expiring the same period twice is an error even though
  // its row still exists.
  EXPECT_EQ(thrown([&] { dba_->expire_discount_period(5); }),
            "DBAExistingError: get_discount_period_iter: no such disc per 5");

  // Separates the summary line of the refill from the one start() logged, which counted two
  // periods.
  log_.mark();
  dba_->reverify();
  EXPECT_EQ(cache().discount_periods.count(5), 0u);
  EXPECT_EQ(log_.count(5, "DBAccess", "Summary discount periods fetched:1"), 1);
}

TEST_F(DiscountPeriodsTest, FailedStatementLeavesTheCacheAlone) {
  const int now = static_cast<int>(time(nullptr));
  db_.exec_root(
      format_string("INSERT INTO discount_periods(id,start_date,end_date,periodic_type,static_id) VALUES (5,%i,%i,1,3)",
                    now - 10, now + 86390));
  start();
  const std::string before = show(cache().discount_periods[5]);
  // Makes the module's next statement on the table fail while the cache stays filled, so the order
  // of database write and cache change becomes visible.
  db_.exec_root("RENAME TABLE discount_periods TO discount_periods_away");
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // Each call is valid apart from the missing table, so it gets as far as its statement. The new
  // chain already fails at the MAX query, while the new period with static_id 3 fails at the
  // INSERT.
  const Case cases[] = {
      {"new period", [&] { dba_->new_discount_period(tmpl(now, 1, 0, 3)); }},
      {"new chain", [&] { dba_->new_discount_period(tmpl(now, 1, 0, 0)); }},
      {"next period", [&] { dba_->get_next_discount_period(5); }},
      {"clone", [&] { dba_->clone_discount_period(5, now + 5000); }},
      {"expire", [&] { dba_->expire_discount_period(5); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // rfind() with position 0 is a prefix test. The rest of the message comes from the database
    // and is left open.
    EXPECT_EQ(thrown(k.call).rfind("DBASQLError: ", 0), 0u);
    ASSERT_EQ(cache().discount_periods.size(), 1u);
    EXPECT_EQ(show(cache().discount_periods[5]), before);
  }
  EXPECT_EQ(g_rehashes, 0);
}

TEST_F(DiscountPeriodsTest, LinkPeriodIsThePeriodicLinksThenTheAccountsThenTheUsers) {
  start();
  DBACache& c = cache();
  struct Case {
    const char* what;
    bool has_periodic;
    int periodic, account, user;
    int expected;  // 0: throws
  };
  const Case cases[] = {
      {"periodic link wins", true, 5, 7, 9, 5},
      {"account when the periodic link has none", true, 0, 7, 9, 7},
      {"account without a periodic link", false, 0, 7, 9, 7},
      {"user last", true, 0, 0, 9, 9},
      {"below 1 counts as none", true, -1, -2, 3, 3},
      {"none at all", true, 0, 0, 0, 0},
      {"none without a periodic link", false, 0, 0, 0, 0},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Fresh ids for each case keep the records planted by earlier cases from influencing the
    // result.
    const int link = 100 + n, user = 200 + n, account = 300 + n;
    ++n;
    c.slinks[link].id = link;
    c.slinks[link].user_id = user;
    c.slinks[link].account_id = account;
    if (k.has_periodic) c.periodic_slinks[link].discount_period_id = k.periodic;
    c.accounts[account].discount_period_id = k.account;
    c.users[user].discount_period_id = k.user;

    // Values that no case uses, so the checks below prove that all three outputs were written,
    // including those that come back as 0.
    int p = -100, u = -100, a = -100;
    // Reports the raw values, negative ones included. Picking the first one that is at least 1 is
    // left to the two calls further down: -1, -2 and 3 give 3.
    dba_->get_discount_periods4link(link, &p, &u, &a);
    EXPECT_EQ(p, k.has_periodic ? k.periodic : 0);
    EXPECT_EQ(u, k.user);
    EXPECT_EQ(a, k.account);
    const std::string error =
        k.expected ? "" : format_string("DBAGlukError: periodic link %i without discount period :-(", link);
    int got = 0, got_locked = 0;
    EXPECT_EQ(thrown([&] { got = dba_->get_discount_period4slink(link); }), error);
    EXPECT_EQ(thrown([&] { got_locked = dba_->get_discount_period4slink_locked(link); }), error);
    EXPECT_EQ(got, k.expected);
    EXPECT_EQ(got_locked, k.expected);
    // Checked after successful and throwing calls alike, since an exception must not leave the
    // cache locked for the next caller.
    EXPECT_TRUE(cache_mask_free());
  }
  // Link 102 belongs to the third case, which has no periodic link. A lookup by operator[] would
  // have created an entry for it.
  EXPECT_EQ(c.periodic_slinks.count(102), 0u);  // looked up, not planted
}

TEST_F(DiscountPeriodsTest, LinkPeriodNeedsTheLinkItsUserAndItsAccount) {
  start();
  DBACache& c = cache();
  // Each link lacks exactly one partner, and the partner that exists has a usable period. Link 1
  // still fails although its account offers 4, so a missing user or account is an error even when
  // the other could supply the answer.
  c.slinks[1].user_id = 11;  // no such user
  c.slinks[1].account_id = 21;
  c.accounts[21].discount_period_id = 4;
  c.slinks[2].user_id = 12;
  c.slinks[2].account_id = 22;  // no such account
  c.users[12].discount_period_id = 4;
  struct Case {
    const char* what;
    int link;
    std::string error;
  };
  const Case cases[] = {
      {"no link", 9, "DBAExistingError: trying to get unexist link 9"},
      {"no user", 1, "DBAExistingError: get_user_iter: such user not exist 11"},
      {"no account", 2, "DBAExistingError: get_account_iter: such account not exist 22"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Left unset on purpose: the calls are expected to throw, and the values are not read
    // afterwards.
    int p, u, a;
    EXPECT_EQ(thrown([&] { dba_->get_discount_periods4link(k.link, &p, &u, &a); }), k.error);
    EXPECT_EQ(thrown([&] { dba_->get_discount_period4slink_locked(k.link); }), k.error);
    EXPECT_TRUE(cache_mask_free());
  }
}

}  // namespace
