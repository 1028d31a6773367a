// The session pricing over a real cache filled by its update calls, with the core's charges
// recorded: the longest session money buys (dialup and telephony), the Stop prices with their
// 0x1054/0x1055 parts, and the counters of the stored link they read and move. In UTC.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/DBAError.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cache/tests/CacheTestSupport.h"
#include "radius_server/corelink/CoreRequests.h"
#include "radius_server/cost/CostCalculator.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

// Time ranges are local time: the rows below are written in UTC.
const bool kUtc = [] {
  // Runs in a static initialiser, so the zone is set before the tests start; tzset makes the C
  // library take up the new TZ value.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

constexpr time_t kMonday = 1704067200;  // 2024-01-01 00:00:00 UTC, a Monday
// Day 0 is the Monday, so at(5, 10, 0) is Saturday 10:00. Fixed 86400-second days are exact here
// because UTC has no clock changes.
time_t at(int day, int hour, int minute, int second = 0) {
  return kMonday + day * 86400 + hour * 3600 + minute * 60 + second;
}

// Ids start at 1 because a part's tr_id of 0 means that no time range applied.
enum Range { kAllDay = 1, kDay = 2, kNight = 3, kMalformed = 4, kWorkdays = 5 };

// Weekdays 1 to 5 are Monday to Friday, and 0 to 6 covers the week. The stop second belongs to the
// window: kDay ends at 19:59:59 and kNight begins at 20:00:00 with no denied gap between them.
TimeRangeDetail window(int wday_start, int wday_stop, int h1, int m1, int s1, int h2, int m2, int s2) {
  TimeRangeDetail d;
  d.wday_start = wday_start;
  d.wday_stop = wday_stop;
  d.hour_start = h1;
  d.min_start = m1;
  d.sec_start = s1;
  d.hour_stop = h2;
  d.min_stop = m2;
  d.sec_stop = s2;
  return d;
}

// A row changes just the fields it is about. The defaults give plain pricing: one border at 0,
// multiplier 1.0, no prepaid, no free time, no fixed cost, and steps of 1 s, so nothing is rounded
// up.
struct Tariff {
  // Quantity from which a price holds, to the price per unit. The lowest border must be 0,
  // otherwise pricing throws "first border >0".
  std::map<int64_t, double> borders{{0, 36}};
  // Time range id to price multiplier. Dialup denies time outside these ranges; telephony prices
  // it at 1.0.
  std::map<int, double> mults{{kAllDay, 1.0}};
  int64_t prepaid = 0;
  int64_t unit = 3600;  // 36 per hour: 0.01 a second
  int64_t first = 0, incremental = 1, around = 0, free_time = 0;
  double fixed = 0;
};

// The table has a single entry, so the key decides whether a call finds a tariff at all: dialup
// looks under 1, telephony under the zone and then the direction.
CostTable table_of(const Tariff& t, int key) {
  CostTable table;
  CostEntry& e = table.entries[key];
  e.prepaid = t.prepaid;
  e.borders = t.borders;
  e.multipliers = t.mults;
  table.unit_size = t.unit;
  table.first_interval = t.first;
  table.incremental_interval = t.incremental;
  table.first_interval_around = t.around;
  table.free_time = t.free_time;
  table.fixed_call_cost = t.fixed;
  return table;
}

// Takes the place of the core behind the cache and keeps the charge requests in the order sent.
// The vectors grow until a test clears them, so a test that prices twice must clear in between.
class RecordingCore : public CoreRequests {
 public:
  int card_autoadd(const std::string&, const std::string&) override { return -74; }
  int store_auth_log(const AuthLogRecord&) override { return 0; }
  int acct_start(const AcctSession&) override { return 1; }
  int acct_update(const AcctSession&) override { return 1; }
  int acct_stop(const AcctSession&) override { return 1; }
  int dialup_discount(const DialupDiscount& d) override {
    dialup.push_back(d);
    return 1;
  }
  int voip_discount(const VoipDiscount& d) override {
    voip.push_back(d);
    return 1;
  }
  std::vector<DialupDiscount> dialup;
  std::vector<VoipDiscount> voip;
};

// Gives the message of a DBAGlukError, or an empty string when f returns normally, so comparing
// with "" also checks that nothing was thrown. Other exception types pass through and fail the
// test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OBX::DBAGlukError& e) {
    return e.message();
  }
  return "";
}

// Differs from its directions 31 and 32, so a tariff stored under the zone cannot be mistaken for
// one stored under a direction.
constexpr int kZone = 3;

class CostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Stop prices send their parts through the cache, so it needs the recorder before any of
    // them runs.
    cache.set_core_client(&core);
    cache.set_time_range({kAllDay, "all", {window(0, 6, 0, 0, 0, 23, 59, 59)}});
    cache.set_time_range({kDay, "day", {window(0, 6, 8, 0, 0, 19, 59, 59)}});
    // The night crosses midnight, so it is written as two windows, one on each side of it.
    cache.set_time_range({kNight, "night", {window(0, 6, 20, 0, 0, 23, 59, 59), window(0, 6, 0, 0, 0, 7, 59, 59)}});
    // The stop lies before the start. The walk must find no window ahead and end, instead of
    // searching on.
    cache.set_time_range({kMalformed, "bad", {window(0, 6, 10, 0, 0, 9, 0, 0)}});
    cache.set_time_range({kWorkdays, "work", {window(1, 5, 9, 0, 0, 18, 0, 0)}});
    // Both directions go into kZone, so telephony quantities are summed over 31 and 32.
    cache.directions().add(31, "^7495");
    cache.directions().add(32, "^7812");
    cache.directions().set_zone(kZone, 31);
    cache.directions().set_zone(kZone, 32);
  }

  // Dialup link 1 of service 5, account 101, as the feed pushes them.
  void dialup(const Tariff& t, double money, int cost_param = 86400, const LinkCounters& counters = {}) {
    // Setting the same ids again replaces what the previous row left, counters included, so a loop
    // over cases can call this for each row.
    DialUpService s;
    s.service_id = 5;
    s.cost_param = cost_param;
    s.cost_table = table_of(t, 1);
    cache.set_dialup_service(s);
    DLink l = cache_test::dlink(1, 5, "dial", "pw");
    // Must be set before set_dialup_link, because pricing reads the counters of the stored link
    // and not those of a copy.
    l.counters = counters;
    cache.set_dialup_link(l);
    cache.set_account({101, 0, 0, money, 0});
  }
  // Telephony link 4 of service 20, account 204; the tariff under key.
  void telephony(const Tariff& t, double money, int key = kZone, const LinkCounters& counters = {},
                 int cost_param = 0, int sessions_limit = 0) {
    TelService s;
    s.service_id = 20;
    s.cost_param = cost_param;
    s.sessions_limit = sessions_limit;
    // The key may differ from the zone, which lets a row test the fallback to the direction or a
    // missing tariff.
    s.cost_table = table_of(t, key);
    cache.set_tel_service(s);
    TelLink l = cache_test::tel_link(4, {{"tel", "pw"}});
    l.counters = counters;
    cache.set_tel_link(l);
    cache.set_account({204, 0, 0, money, 0});
  }
  // The link copies authorisation holds.
  DLink dial_copy() const { return cache.find_login("dial")->dialup; }
  TelLink tel_copy() const { return cache.find_login("tel")->tel; }

  double stop_dialup(time_t start, time_t stop) {
    // dialup_cost expects its caller to hold data_lock. The max_* calls take the lock themselves,
    // so the tests make those without it.
    std::lock_guard lock(cache.data_lock());
    return calc.dialup_cost(dial_copy(), start, stop, 77);
  }
  double stop_tel(time_t start, time_t stop, int direction = 31) {
    std::lock_guard lock(cache.data_lock());
    return calc.tel_cost(tel_copy(), start, stop, 78, kZone, direction);
  }

  test_support::TempDir dir{"radius_cost"};
  // Stands before calc, since members are built in order of declaration and CreatedLine counts the
  // line logged when the calculator is created.
  test_support::LogCapture log{dir.file("debug.log")};
  RadiusCache cache;
  CostCalculator calc{&cache};
  RecordingCore core;
};

struct MaxCase {
  const char* name;
  Tariff tariff;
  double money;
  time_t t;
  int expect;
  // Empty means the call must not throw. When a text is set, expect is not looked at.
  std::string error = "";
  int cost_param = 86400;
  LinkCounters counters = {};
};

Tariff with(std::function<void(Tariff&)> f) {
  Tariff t;
  f(t);
  return t;
}

TEST_F(CostTest, MaxDialupTime) {
  LinkCounters prepaid_counters;
  // Nothing taken yet, and 400 + 200 of prepaid on the link itself: 600 s even with money 0.
  prepaid_counters.prepaid[1] = {0, 400, 200};
  // At 0.01 a second 3.0 buys 300 s, while 1000 would buy 100000 s and is cut to cost_param. A
  // fixed cost comes off first: (3.0 - 1.0) / 0.01 = 200 s. The free border gives 100 s and 1.0
  // buys 100 more, 200 in all.
  const MaxCase cases[] = {
      {"3.0 at 36 an hour", {}, 3.0, at(0, 10, 0), 300},
      {"share floored with a margin", {}, 3.0, at(0, 21, 36), 300},
      {"capped by the cost parameter", {}, 1000, at(0, 10, 0), 1000, "", 1000},
      {"cost parameter below 1 counts as 1", {}, 1000, at(0, 10, 0), 1, "", 0},
      {"over midnight into the next day's window", {}, 1000, at(0, 23, 0), 86400},
      {"no time range, deny", with([](Tariff& t) { t.mults.clear(); }), 1000, at(0, 10, 0), 0},
      {"outside the workday window, deny", with([](Tariff& t) { t.mults = {{kWorkdays, 1.0}}; }), 1000,
       at(5, 10, 0), 0},
      {"malformed range: no window ahead", with([](Tariff& t) { t.mults = {{kMalformed, 1.0}}; }), 1000,
       at(0, 10, 0), 0},
      {"prepaid 600 with money 0", with([](Tariff& t) { t.prepaid = 600; }), 0, at(0, 10, 0), 600},
      {"the link's own prepaid", {}, 0, at(0, 10, 0), 600, "", 86400, prepaid_counters},
      {"negative money", {}, -1, at(0, 10, 0), 0},
      {"fixed cost is taken whole", with([](Tariff& t) { t.fixed = 1.0; }), 3.0, at(0, 10, 0), 200},
      {"fixed cost above the money", with([](Tariff& t) { t.fixed = 5.0; }), 3.0, at(0, 10, 0), 0},
      {"free border, then priced", with([](Tariff& t) { t.borders = {{0, 0}, {100, 36}}; }), 1.0, at(0, 10, 0),
       200},
      {"first border 10", with([](Tariff& t) { t.borders = {{10, 36}}; }), 3.0, at(0, 10, 0), 0,
       "first border >0 for slink 1"},
      {"no borders", with([](Tariff& t) { t.borders.clear(); }), 3.0, at(0, 10, 0), 0, "empty border for slink 1"},
  };
  for (const MaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    dialup(c.tariff, c.money, c.cost_param, c.counters);
    // A value no row expects, so a call that threw cannot pass for a result.
    int got = -2;
    EXPECT_EQ(c.error, error_of([&] { got = calc.max_dialup_time(dial_copy(), c.t); }));
    if (c.error.empty()) {
      EXPECT_EQ(c.expect, got);
    }
  }
}

TEST_F(CostTest, MaxDialupTimeRefusedWithoutAccountOrService) {
  dialup({}, 3.0);
  DLink link = dial_copy();
  // Changed in the copy alone: the account and the service are looked up by the ids of the link
  // passed in, not by those of the stored one.
  link.account_id = 999;
  EXPECT_EQ(0, calc.max_dialup_time(link, at(0, 10, 0)));
  EXPECT_EQ(1, log.count(3, "RADIUS Tarif", "No account info for AID 999 from slink 1"));
  // Takes a fresh copy so that the account is found again and the service is the one thing
  // missing.
  link = dial_copy();
  link.service_id = 998;
  EXPECT_EQ(0, calc.max_dialup_time(link, at(0, 10, 0)));
  EXPECT_EQ(1, log.count(3, "RADIUS Tarif", "No service info for Dialup service 998 from slink 1"));
}

struct TelMaxCase {
  const char* name;
  Tariff tariff;
  double money;
  time_t t;
  int expect;
  int key = kZone;
  int direction = 31;
  LinkCounters counters = {};
  // These two are here to show that telephony's time is not cut by them: the row with 50 and 1
  // still gets 210909 s.
  int cost_param = 0;
  int sessions_limit = 0;
};

TEST_F(CostTest, MaxTelTime) {
  // A minute costs 1.0; at night half.
  const Tariff minute = with([](Tariff& t) {
    t.borders = {{0, 1.0}};
    t.unit = 60;
  });
  Tariff day_night = minute;
  day_night.mults = {{kDay, 1.0}, {kNight, 0.5}};
  // 300 + 300 puts the zone at 600 s, just past the free part of first_free, so 2.0 buys 120 s.
  // Counting direction 31 alone would leave 300 s free and give 420. Direction 1 is not in the
  // zone.
  LinkCounters used;  // 600 s of the zone, over its two directions
  used.direction_counts = {{31, 300}, {32, 300}, {1, 5000}};
  Tariff prepaid = minute;
  prepaid.prepaid = 600;
  // The border position is the quantity used less the prepaid taken, here 0 - 600, which is held
  // at 0. Pricing therefore starts at the first border.
  LinkCounters reset;  // the prepaid used up, then the direction counts cleared (code 44)
  reset.prepaid[kZone] = {600, 0, 0};
  Tariff first_free = minute;
  first_free.borders = {{0, 0}, {600, 1.0}};
  // Day then night: 60 of the 70 pays for 19:00 to 20:00, and the 10 left buys 20 minutes at 0.5,
  // so 3600 + 1200 = 4800. Nothing used: 600 free + 120 bought = 720. Key 32 is not the zone but
  // is the call's direction, so it is found; key 9 is neither, hence 0.
  const TelMaxCase cases[] = {
      {"2 minutes of money", minute, 2.0, at(0, 10, 0), 120},
      {"capped at 210909, not by the service's ints", minute, 1e9, at(0, 10, 0), 210909, kZone, 31, {}, 50, 1},
      {"no time range, no deny: priced at 1.0", with([](Tariff& t) {
         t.mults.clear();
         t.borders = {{0, 1.0}};
         t.unit = 60;
       }),
       2.0, at(0, 10, 0), 120},
      // 120 s at 1.0 before 09:00 cost 1.2, the rest buys 90 s at 2.0.
      {"before the workday window: 1.0 up to it", with([](Tariff& t) { t.mults = {{kWorkdays, 2.0}}; }), 3.0,
       at(0, 8, 58), 210},
      {"day then night", day_night, 70, at(0, 19, 0), 4800},
      {"the zone's directions counted", first_free, 2.0, at(0, 10, 0), 120, kZone, 31, used},
      {"counts reset: priced from the first border", prepaid, 2.0, at(0, 10, 0), 120, kZone, 31, reset},
      {"nothing used: the free first 600 s", first_free, 2.0, at(0, 10, 0), 720},
      {"fallback to the direction", minute, 2.0, at(0, 10, 0), 120, 32, 32},
      {"no tariff for the zone", minute, 2.0, at(0, 10, 0), 0, 9, 0},
      {"fixed cost is taken whole", with([](Tariff& t) {
         t.borders = {{0, 1.0}};
         t.unit = 60;
         t.fixed = 1.0;
       }),
       2.0, at(0, 10, 0), 60},
  };
  for (const TelMaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    telephony(c.tariff, c.money, c.key, c.counters, c.cost_param, c.sessions_limit);
    EXPECT_EQ(c.expect, calc.max_tel_time(tel_copy(), c.t, kZone, c.direction));
  }
}

TEST_F(CostTest, MaxTelTimeRefusedWithoutService) {
  telephony({}, 2.0);
  TelLink link = tel_copy();
  link.service_id = 997;
  EXPECT_EQ(0, calc.max_tel_time(link, at(0, 10, 0), kZone, 31));
  EXPECT_EQ(1, log.count(3, "RADIUS Tarif", "No service info for telephony service 997 from slink 4"));
}

// What a sent part must hold. size already includes added: 10 s billed as 60 is size 60, added 50.
struct PartRow {
  int type;
  int64_t size;
  int64_t added;
  double sum;
  // Prepaid parts keep the time range they fell in. Free-time, fixed-cost and denied parts carry
  // 0, so their rows say so.
  int tr_id = kAllDay;
};

struct CostCase {
  const char* name;
  Tariff tariff;
  time_t start;
  time_t stop;
  std::vector<PartRow> parts;
  std::string error = "";
};

void expect_parts(const std::vector<PartRow>& want, const std::vector<DialupDiscount>& got) {
  // Leaves this helper before the loop can index past the shorter list; the calling test goes on
  // with its next row.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].type, got[i].type);
    EXPECT_EQ(want[i].size, got[i].size);
    EXPECT_EQ(want[i].added, got[i].added);
    EXPECT_NEAR(want[i].sum, got[i].sum, 1e-9);
    EXPECT_EQ(want[i].tr_id, got[i].tr_id);
  }
}

TEST_F(CostTest, DialupCost) {
  const time_t t0 = at(0, 10, 0);
  // 1.0 a minute: billed seconds show as the sum x 60.
  const Tariff minute = with([](Tariff& t) {
    t.borders = {{0, 1.0}};
    t.unit = 60;
  });
  // The arguments are the first interval, the step after it and the rounding inside it. With
  // 60/60/0, 61 s is the first 60 plus one full step, 120. With 60/1/30, 10 s gives 30 and 40 s
  // gives 60.
  auto rounding = [&](int64_t a, int64_t b, int64_t c) {
    Tariff t = minute;
    t.first = a;
    t.incremental = b;
    t.around = c;
    return t;
  };
  Tariff free30 = minute;
  // 20 s lie wholly inside the free time and make one part of type 4. 50 s split into 30 free and
  // 20 priced at 1/60 a second.
  free30.free_time = 30;
  Tariff fixed = minute;
  // Adds a part of its own ahead of the time: 0.5 + 1.0 for a minute. A zero-length session gets
  // no fixed part either.
  fixed.fixed = 0.5;
  // At 36 an hour, 1800 s by day cost 18.0 and 1800 s by night 9.0, so the session splits at
  // 20:00.
  Tariff day_night = with([](Tariff& t) { t.mults = {{kDay, 1.0}, {kNight, 0.5}}; });
  Tariff workdays = with([](Tariff& t) { t.mults = {{kWorkdays, 1.0}}; });
  Tariff prepaid = with([](Tariff& t) { t.prepaid = 30; });
  const CostCase cases[] = {
      {"61 s at 36 an hour", {}, t0, t0 + 61, {{0, 61, 0, 0.61}}},
      {"60/60/0: 10 s billed 60", rounding(60, 60, 0), t0, t0 + 10, {{0, 60, 50, 1.0}}},
      {"60/60/0: 61 s billed 120", rounding(60, 60, 0), t0, t0 + 61, {{0, 120, 59, 2.0}}},
      {"60/1/30: 10 s billed 30", rounding(60, 1, 30), t0, t0 + 10, {{0, 30, 20, 0.5}}},
      {"60/1/30: 40 s billed 60", rounding(60, 1, 30), t0, t0 + 40, {{0, 60, 20, 1.0}}},
      {"free 30, 20 s: one whole-free part", free30, t0, t0 + 20, {{4, 20, 0, 0, 0}}},
      {"free 30, 50 s", free30, t0, t0 + 50, {{1, 30, 0, 0, 0}, {0, 20, 0, 20.0 / 60}}},
      {"fixed cost: its sum is the cost", fixed, t0, t0 + 60, {{3, 1, 0, 0.5, 0}, {0, 60, 0, 1.0}}},
      {"prepaid first", prepaid, t0, t0 + 61, {{1, 30, 0, 0}, {0, 31, 0, 0.31}}},
      {"1 h over the night edge", day_night, at(0, 19, 30), at(0, 20, 30),
       {{0, 1800, 0, 18.0, kDay}, {0, 1800, 0, 9.0, kNight}}},
      {"outside every range: denied, free", workdays, at(0, 8, 59), at(0, 9, 1),
       {{0, 60, 0, 0, 0}, {0, 60, 0, 0.6, kWorkdays}}},
      {"zero length", fixed, t0, t0, {}},
      {"stop before start", {}, t0, t0 - 5, {}},
      {"first border 10", with([](Tariff& t) { t.borders = {{10, 36}}; }), t0, t0 + 61, {},
       "first border >0 for slink 1"},
  };
  for (const CostCase& c : cases) {
    SCOPED_TRACE(c.name);
    dialup(c.tariff, 100);
    // The recorder outlives the row, so parts of the row before must go.
    core.dialup.clear();
    double cost = -1;
    EXPECT_EQ(c.error, error_of([&] { cost = stop_dialup(c.start, c.stop); }));
    // Checked before the error rows are skipped: their empty list shows that a price that threw
    // sent nothing.
    expect_parts(c.parts, core.dialup);
    if (!c.error.empty()) continue;
    double sum = 0;
    for (const PartRow& p : c.parts) sum += p.sum;
    EXPECT_NEAR(sum, cost, 1e-9);
    for (const DialupDiscount& d : core.dialup) {
      EXPECT_EQ(77, d.local_number);
      EXPECT_EQ(1, d.link_id);
      EXPECT_EQ(101, d.account_id);
      EXPECT_EQ(5, d.service_id);
      // The service type of a dialup part, telephony's being 6. That the service id above is also
      // 5 is chance.
      EXPECT_EQ(5, d.service_type);
    }
  }
}

TEST_F(CostTest, DeniedStretchIsMarked) {
  dialup(with([](Tariff& t) { t.mults = {{kWorkdays, 1.0}}; }), 100);
  stop_dialup(at(0, 8, 59), at(0, 9, 1));
  ASSERT_EQ(2u, core.dialup.size());
  EXPECT_EQ(1, core.dialup[0].deny);
  // A denied stretch is still sent with its size, but at multiplier 0, so it costs nothing.
  EXPECT_EQ(0.0, core.dialup[0].mult);
  EXPECT_EQ(0, core.dialup[1].deny);
}

// A Stop moves the stored link's counters; the next maximum reads them there, not from the
// copy authorisation held since the login.
TEST_F(CostTest, CountersLiveOnTheStoredLink) {
  dialup(with([](Tariff& t) {
           t.prepaid = 600;
           t.borders = {{0, 36}, {450, 72}};
         }),
         0);
  const DLink held = dial_copy();
  EXPECT_EQ(600, calc.max_dialup_time(held, at(0, 10, 0)));
  {
    // The block ends the lock before max_dialup_time is called below, which takes data_lock
    // itself.
    std::lock_guard lock(cache.data_lock());
    EXPECT_EQ(0.0, calc.dialup_cost(held, at(0, 10, 0), at(0, 10, 10), 1));  // 600 s, all prepaid
    const LinkCounters& stored = cache.find_dialup_link(1)->counters;
    EXPECT_EQ(600, stored.direction_counts.at(1));  // dialup's downloaded is key 1
    EXPECT_EQ(600, stored.prepaid.at(1).downed_as_prepaid);
  }
  EXPECT_TRUE(held.counters.direction_counts.empty());
  // The 600 s of prepaid are used up on the stored link and there is no money. Counters read from
  // held would give 600 again.
  EXPECT_EQ(0, calc.max_dialup_time(held, at(0, 11, 0)));
  // The prepaid used up: priced from the first border, the second one's price from 450 s on.
  cache.set_account({101, 0, 0, 4.0, 0});
  // 600 used less 600 prepaid puts the position at 0, so 4.0 buys 400 s at 0.01, short of the
  // border at 450.
  EXPECT_EQ(400, calc.max_dialup_time(held, at(0, 11, 0)));
  {
    std::lock_guard lock(cache.data_lock());
    core.dialup.clear();
    // 450 s at 0.01 make 4.5, and the 50 s past the border at 0.02 make 1.0.
    EXPECT_NEAR(4.5 + 1.0, calc.dialup_cost(held, at(0, 11, 0), at(0, 11, 0) + 500, 2), 1e-9);
    ASSERT_EQ(2u, core.dialup.size());
    EXPECT_EQ(450, core.dialup[0].size);
    EXPECT_EQ(50, core.dialup[1].size);
    EXPECT_EQ(1100, cache.find_dialup_link(1)->counters.direction_counts.at(1));
  }
}

TEST_F(CostTest, TelCostAddsToTheCallsDirection) {
  Tariff t = with([](Tariff& x) {
    x.borders = {{0, 1.0}};
    x.unit = 60;
    x.fixed = 0.25;
  });
  LinkCounters counters;
  counters.direction_counts = {{31, 100}};
  // A limit of 200, not yet reached. The 100 s already on direction 31 count towards it, because
  // the limit is kept for the whole zone.
  counters.limits[kZone] = {200, 0};
  telephony(t, 10, kZone, counters);
  EXPECT_NEAR(0.25 + 2.0, stop_tel(at(0, 10, 0), at(0, 10, 2), 32), 1e-9);
  ASSERT_EQ(2u, core.voip.size());
  EXPECT_NEAR(0.25, core.voip[0].amount, 1e-9);
  EXPECT_NEAR(0.25, core.voip[0].total, 1e-9);
  EXPECT_EQ(120, core.voip[1].seconds);
  EXPECT_NEAR(2.0, core.voip[1].amount, 1e-9);
  // total is the running cost of the call up to and including this part, 0.25 + 2.0, while amount
  // is the part's own.
  EXPECT_NEAR(2.25, core.voip[1].total, 1e-9);
  for (const VoipDiscount& d : core.voip) {
    EXPECT_EQ(78, d.local_number);
    EXPECT_EQ(4, d.link_id);
    EXPECT_EQ(204, d.account_id);
    EXPECT_EQ(20, d.service_id);
    EXPECT_EQ(kZone, d.tariff_key);
    EXPECT_EQ(6, d.service_type);
    // Both parts carry the start of the call, not a start of their own.
    EXPECT_EQ(static_cast<int>(at(0, 10, 0)), d.setup_time);
  }
  std::lock_guard lock(cache.data_lock());
  const LinkCounters& stored = cache.find_tel_link(4)->counters;
  EXPECT_EQ(100, stored.direction_counts.at(31));
  EXPECT_EQ(120, stored.direction_counts.at(32));
  EXPECT_EQ(1, stored.limits.at(kZone).reached);  // 100 + 120 of the zone passed 200
  EXPECT_EQ(2, log.count(7, "RADIUS Tarif", "UT tkey <32> downloaded <120>"));  // once a part
}

TEST_F(CostTest, TelCostWithoutServiceOrTariff) {
  telephony({}, 10, 9);
  // The tariff sits under 9, which neither zone 3 nor direction 31 finds. The time is still
  // reported, at no cost, whereas a missing service below sends nothing.
  EXPECT_EQ(0.0, stop_tel(at(0, 10, 0), at(0, 10, 1)));  // no tariff for the zone: one unpriced part
  ASSERT_EQ(1u, core.voip.size());
  EXPECT_EQ(60, core.voip[0].seconds);
  EXPECT_EQ(0.0, core.voip[0].amount);
  core.voip.clear();
  TelLink link = tel_copy();
  link.service_id = 996;
  std::lock_guard lock(cache.data_lock());
  EXPECT_EQ(0.0, calc.tel_cost(link, at(0, 10, 0), at(0, 10, 1), 1, kZone, 31));
  EXPECT_TRUE(core.voip.empty());
  EXPECT_EQ(1, log.count(3, "RADIUS Tarif", "No service info for Telephony service 996 from slink 4"));
}

// A failed Stop price sends nothing and leaves the counters as they were.
TEST_F(CostTest, FailedStopMovesNothing) {
  // Without borders the price cannot be worked out, and the throw must come before any counter
  // moves or any part is sent.
  dialup(with([](Tariff& t) { t.borders.clear(); }), 100);
  EXPECT_EQ("empty border for slink 1", error_of([&] { stop_dialup(at(0, 10, 0), at(0, 10, 1)); }));
  EXPECT_TRUE(core.dialup.empty());
  std::lock_guard lock(cache.data_lock());
  EXPECT_TRUE(cache.find_dialup_link(1)->counters.direction_counts.empty());
}

TEST_F(CostTest, CalculateCostNeedsAPlaceForTheTimeout) {
  const CostTable table = table_of({}, 1);
  std::lock_guard lock(cache.data_lock());
  EXPECT_EQ("CalculateCost: calc_timeout && session_timeout==0", error_of([&] {
              // Timeout mode with a null session_timeout: there is nowhere to put the result, so
              // the call must throw instead of writing through the pointer.
              calc.CalculateCost(1, table, {}, 1, {}, at(0, 10, 0), at(0, 10, 0), 0, nullptr, nullptr, true, true,
                                 1.0, nullptr, 100);
            }));
}

TEST_F(CostTest, CreatedLine) {
  EXPECT_EQ(1, log.count(6, "RADIUS Tarif", "Created..."));
}

}  // namespace
