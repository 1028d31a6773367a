// The cost of IP traffic over tariff borders, and the write of a link's counters, against the
// private database with the charging fixture (IP-traffic link 21 of service 11, downloaded_id
// 21). Pricing cases set the cached service and link directly: the loader cannot produce every
// inconsistent shape the pricing has to refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/DBAccess.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/engine/CoreAssembly.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"
#include "tests/support/RecordingSeams.h"

namespace {

using namespace data_test;

constexpr int kLink = 21;
constexpr int kService = 11;
constexpr int kGroup = 4;
constexpr int kDownloadedId = 21;
// The pricing cases clear the link's own periodic period, so the effective one is the
// account's: free pieces carry kEffective, border pieces the link's own (none).
constexpr int kEffective = 1;
constexpr int kOwn = 0;
constexpr double kMB = 1048576.0;

// Turns a DBAError into "type: message", and a normal return into an empty string, so one
// comparison covers both outcomes. Other exceptions pass through and fail the test.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const OBX::DBAError& e) {
    return e.type_name() + ": " + e.message();
  }
  return "";
}

// Pieces are compared as text, which gives readable differences. Twelve significant digits hide
// rounding noise when the expected cost was computed in another order, and the cast is there
// because int64_t need not be long long, which %lld requires.
std::string show(const CostPiece& p) {
  return format_string("prepaid %i price %g bytes %lld cost %.12g period %i class %i", p.prepaid, p.price,
                       static_cast<long long>(p.bytes), p.cost, p.discount_period_id, p.tclass_id);
}

// Uses a RecordingDBA in place of the plain DBA, so tests can check the statements sent as well as
// the resulting rows. rec_ and dba_ point to the same object; rec_ merely keeps the derived type
// at hand.
class PricingTest : public DataTest {
 protected:
  void start(const std::string& extra_sql = "") {
    db_.load_sql_file(fixture_path("charging.sql"));
    // Extra rows go in before the data module starts, so the load sees them together with the
    // fixture.
    if (!extra_sql.empty()) db_.exec_root(extra_sql);
    start_pool("database_reconnect_count = 1\n");
    rec_ = new RecordingDBA();
    dba_ = rec_;
    // Throws because a fatal gtest assertion would leave just this helper, and the test would go
    // on without a started module.
    if (registry()->set_dba(rec_) != 0) throw std::runtime_error("data module did not start");
    // Discards the statements recorded during startup, so the next take() begins with the test's
    // own.
    rec_->take();
  }

  DBACache& cache() { return *rec_->cache(); }
  // A reference into the live cache: what a test assigns through it is what the pricing reads.
  // at() throws if the fixture's link was not loaded.
  iptraffic_slink_info& link() { return cache().iptraffic_slinks.at(kLink); }
  iptraffic_service_info& service() { return cache().iptraffic_services.at(kService); }
  // Sorting by is_deleted first puts live rows ahead of deleted ones, which the expected lists
  // rely on.
  Rows downloaded_rows() {
    return db_.query_root(format_string(
        "SELECT tclass_id,qnt,old_prepay,custom_prepay,discounted,downed_as_prepaid,traffic_quota,is_deleted "
        "FROM downloaded WHERE downloaded_id=%i ORDER BY is_deleted,tclass_id",
        kDownloadedId));
  }

  RecordingDBA* rec_ = nullptr;
};

// Has the fields of a CostPiece in the order in which the test passes them to its braces; a change
// there must be repeated here.
struct Want {
  uint8_t prepaid;
  double price;
  int64_t bytes;
  double cost;
  int period;
  int tclass;
};

// Classes 1 and 2 are group kGroup (when formula >= 0); class 3 is another group of formula 2,
// which no case may price.
struct Case {
  const char* name = "";
  border_table borders = {};   // class 1's
  bool in_service = true;      // false: class 1 has neither borders nor prepaid units
  int64_t prepaid = 0;         // the tariff's units of class 1 (a whole period)
  // Both are added to the tariff's units. With 100 + 200 + 300 = 600 units and 550 already used,
  // 50 of a 100-byte flow are prepaid. The other 50 start at paid position 1000 - 550 = 450 and so
  // cost 4.0 per unit.
  int64_t custom = 0, old = 0;
  int64_t qnt = 0, downed = 0;
  // As the cases show, 0 prices the class alone, 1 charges just the traffic by which a class
  // passes the group's leader, 2 prices the whole flow for every class of the group, and an
  // unknown value yields no pieces.
  int formula = -1;  // -1: no group
  // Leader 0 and no leader are different states: with 0 stored the class itself is priced, while
  // with no entry the class with the most traffic becomes leader.
  int leader = -1;   // the group's leader; -1 none yet
  border_table other_borders = {{0, 1.0}};  // class 2's
  int64_t other_qnt = 0, other_downed = 0;
  int flow_class = 1;
  // A price applies to kbyte * kbyte bytes. At 65536 that is 2^32, which does not fit in 32 bits,
  // so the case with 2^32 bytes at price 2.0 must cost exactly 2.0.
  int kbyte = 1024;
  int64_t bytes = 0;
  std::vector<Want> want = {};
  std::string error = {};
  std::vector<int> classes = {};
  int leader_after = -1;   // -1: not checked
  // Class 1's downed_as_prepaid after the call, -1 when not checked. In the overtaking case the
  // class takes over the old leader's 77.
  int64_t downed_after = -1;
};

TEST_F(PricingTest, PiecesOverBordersPrepaidAndGroups) {
  start();
  // A border belongs to the price below it for a flow that ends there. From 1000000, a flow of
  // 100000 splits into 48576 bytes at 1.0 and 51424 at 0.5; from 948576 it ends exactly at 1048576
  // and gives one piece, with no empty second one.
  const border_table two = {{0, 1.0}, {1048576, 0.5}};
  // Borders are looked up at the paid position, qnt minus downed. With 500 prepaid units, qnt 600
  // and downed 400, 100 bytes are prepaid and the rest start at 200: 100 bytes up to border 300 at
  // 1.0, then 100 at 2.0. In the overtaking case, class 1 at 4000 passes a leader at 5000 with
  // 1500 bytes: 1000 are free and 500 are priced from 4000, not 5000, so they stay below border
  // 4500. The designated initializers must follow the order of the fields.
  const Case cases[] = {
      {.name = "crosses the second border",
       .borders = two,
       .qnt = 1000000,
       .bytes = 100000,
       .want = {{0, 1.0, 48576, 48576 / kMB, kOwn, 1}, {0, 0.5, 51424, 51424 * 0.5 / kMB, kOwn, 1}}},
      {.name = "ends exactly on the border",
       .borders = two,
       .qnt = 948576,
       .bytes = 100000,
       .want = {{0, 1.0, 100000, 100000 / kMB, kOwn, 1}}},
      {.name = "one byte past the border",
       .borders = two,
       .qnt = 948577,
       .bytes = 100000,
       .want = {{0, 1.0, 99999, 99999 / kMB, kOwn, 1}, {0, 0.5, 1, 0.5 / kMB, kOwn, 1}}},
      {.name = "three borders in one flow",
       .borders = {{0, 3.0}, {100, 2.0}, {200, 1.0}},
       .qnt = 50,
       .bytes = 300,
       .want = {{0, 3.0, 50, 150 / kMB, kOwn, 1}, {0, 2.0, 100, 200 / kMB, kOwn, 1}, {0, 1.0, 150, 150 / kMB, kOwn, 1}}},
      {.name = "prepaid first, then borders from the paid position",
       .borders = {{0, 1.0}, {300, 2.0}},
       .prepaid = 500,
       .qnt = 600,
       .downed = 400,
       .bytes = 300,
       .want = {{1, 0, 100, 0, 0, 1}, {0, 1.0, 100, 100 / kMB, kOwn, 1}, {0, 2.0, 100, 200 / kMB, kOwn, 1}}},
      {.name = "prepaid covers the whole flow",
       .borders = two,
       .prepaid = 500,
       .qnt = 100,
       .downed = 100,
       .bytes = 300,
       .want = {{1, 0, 300, 0, 0, 1}}},
      {.name = "tariff, custom and old prepaid units add up",
       .borders = {{0, 1.0}, {450, 4.0}},
       .prepaid = 100,
       .custom = 200,
       .old = 300,
       .qnt = 1000,
       .downed = 550,
       .bytes = 100,
       .want = {{1, 0, 50, 0, 0, 1}, {0, 4.0, 50, 200 / kMB, kOwn, 1}}},
      {.name = "prepaid used up",
       .borders = {{0, 1.0}, {200, 2.0}},
       .prepaid = 500,
       .qnt = 700,
       .downed = 500,
       .bytes = 100,
       .want = {{0, 2.0, 100, 200 / kMB, kOwn, 1}}},
      {.name = "class not in the service is free",
       .in_service = false,
       .bytes = 1000,
       .want = {{0, 0, 1000, 0, kOwn, 1}}},
      {.name = "unit of 65536 squared needs 64 bits",
       .borders = {{0, 2.0}},
       .kbyte = 65536,
       .bytes = int64_t{1} << 32,
       .want = {{0, 2.0, int64_t{1} << 32, 2.0, kOwn, 1}}},
      {.name = "empty border list",
       .borders = {},
       .bytes = 10,
       .error = "DBAGlukError: empty border for service_id 11 and tclass_id 1"},
      {.name = "first border above 0",
       .borders = {{100, 1.0}, {200, 2.0}},
       .qnt = 150,
       .bytes = 10,
       .error = "DBAGlukError: big base gluk, first border 100"},
      {.name = "paid position below the first border",
       .borders = {{0, 1.0}},
       .prepaid = 500,
       .qnt = 100,
       .downed = 500,
       .bytes = 10,
       .error = "DBAGlukError: big classif gluk, about gluk i->first: 0, downloaded: -400"},
      {.name = "formula 0 prices the class alone",
       .borders = {{0, 1.0}},
       .formula = 0,
       .bytes = 1000,
       .want = {{0, 1.0, 1000, 1000 / kMB, kOwn, 1}}},
      {.name = "formula 1, behind the leader: free",
       .borders = {{0, 1.0}},
       .qnt = 4000,
       .formula = 1,
       .leader = 2,
       .other_qnt = 5000,
       .bytes = 800,
       .want = {{0, 0, 800, 0, kEffective, 1}},
       .leader_after = 2},
      {.name = "formula 1, overtaking the leader: priced from where the class stood",
       .borders = {{0, 1.0}, {4500, 2.0}},
       .qnt = 4000,
       .formula = 1,
       .leader = 2,
       .other_qnt = 5000,
       .other_downed = 77,
       .bytes = 1500,
       .want = {{0, 0, 1000, 0, kEffective, 1}, {0, 1.0, 500, 500 / kMB, kOwn, 1}},
       .leader_after = 1,
       .downed_after = 77},
      {.name = "formula 1, the class leads",
       .borders = {{0, 1.0}},
       .qnt = 4000,
       .formula = 1,
       .leader = 1,
       .other_qnt = 5000,
       .bytes = 800,
       .want = {{0, 1.0, 800, 800 / kMB, kOwn, 1}},
       .leader_after = 1},
      {.name = "formula 1, leader 0",
       .borders = {{0, 1.0}},
       .qnt = 4000,
       .formula = 1,
       .leader = 0,
       .other_qnt = 5000,
       .bytes = 800,
       .want = {{0, 1.0, 800, 800 / kMB, kOwn, 1}}},
      {.name = "formula 1, no leader yet: the class with most traffic leads",
       .borders = {{0, 1.0}},
       .qnt = 4000,
       .formula = 1,
       .other_qnt = 5000,
       .bytes = 800,
       .want = {{0, 0, 800, 0, kEffective, 1}},
       .leader_after = 2},
      {.name = "formula 1, leader behind the class",
       .borders = {{0, 1.0}},
       .qnt = 4000,
       .formula = 1,
       .leader = 2,
       .other_qnt = 3000,
       .bytes = 1500,
       .error = "DBAGlukError: gluk leader tclass slink 21"},
      {.name = "formula 2, every class of the group for the whole flow, in id order",
       .borders = {{0, 2.0}, {1000, 3.0}},
       .qnt = 500,
       .formula = 2,
       .other_borders = {{0, 1.0}},
       .flow_class = 2,
       .bytes = 1000,
       .want = {{0, 2.0, 500, 1000 / kMB, kOwn, 1},
                {0, 3.0, 500, 1500 / kMB, kOwn, 1},
                {0, 1.0, 1000, 1000 / kMB, kOwn, 2}},
       .classes = {1, 2}},
      {.name = "unknown formula prices nothing", .borders = {{0, 1.0}}, .formula = 5, .bytes = 1000},
  };

  // Copies of the loaded state. The loop puts them back before each case, because cases rewrite
  // borders and counters and the pricing itself may change the leader and the prepaid counter.
  const iptraffic_service_info saved_service = service();
  const iptraffic_slink_info saved_link = link();
  // Lies in periodic_slinks, outside the two saved structures, so it holds for the whole table. It
  // makes a piece with the link's own period (0) distinguishable from one with the effective
  // period (1).
  cache().periodic_slinks.at(kLink).discount_period_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service() = saved_service;
    link() = saved_link;
    cache().bytes_in_kbyte = c.kbyte;
    iptraffic_service_info& s = service();
    // Class 3 costs 9.0 and sits in group 9 with formula 2, so pricing it by mistake would add a
    // conspicuous piece.
    s.borders = {{2, c.other_borders}, {3, {{0, 9.0}}}};
    s.prepaid_units = {{2, 0}, {3, 0}};
    // Leaving class 1 out of both maps makes its traffic free, whereas an entry with an empty
    // border list is an error. The two must not be merged.
    if (c.in_service) {
      s.borders[1] = c.borders;
      s.prepaid_units[1] = c.prepaid;
    }
    s.groups = {{3, 9}};
    s.formulas = {{9, 2}};
    if (c.formula >= 0) {
      s.groups[1] = s.groups[2] = kGroup;
      s.formulas[kGroup] = c.formula;
    }
    iptraffic_slink_info& l = link();
    l.qnt = {{1, c.qnt}, {2, c.other_qnt}, {3, 0}};
    l.downed_as_prepaid = {{1, c.downed}, {2, c.other_downed}, {3, 0}};
    l.custom_prepay = {{1, c.custom}};
    l.old_prepay = {{1, c.old}};
    l.group_leaders.clear();
    if (c.leader >= 0) l.group_leaders[kGroup] = c.leader;

    // Left from a flow before: the list is the call's alone.
    std::vector<CostPiece> pieces(2);
    std::vector<int> classes;
    // The guard lives inside the lambda, so a throw releases the mask before error_of returns.
    const std::string error = error_of([&] {
      LockGuard g(kLockCache);
      rec_->__calculate_cost(kLink, c.flow_class, c.bytes, &pieces, &classes);
    });
    EXPECT_EQ(error, c.error);
    // After an expected error the output lists are not checked; the cases promise nothing about
    // them.
    if (!c.error.empty()) continue;

    std::vector<std::string> got, want;
    for (const CostPiece& p : pieces) got.push_back(show(p));
    // Wanted pieces go through the same show(), so both sides are rounded alike.
    for (const Want& w : c.want) want.push_back(show(CostPiece{w.prepaid, w.price, w.bytes, w.cost, w.period, w.tclass}));
    EXPECT_EQ(got, want);
    EXPECT_EQ(classes, c.classes);
    if (c.leader_after >= 0) {
      EXPECT_EQ(link().group_leaders.at(kGroup), c.leader_after);
    }
    if (c.downed_after >= 0) {
      EXPECT_EQ(link().downed_as_prepaid.at(1), c.downed_after);
    }
    // Pricing counts nothing: that is the caller's, piece by piece.
    EXPECT_EQ(link().qnt.at(1), c.qnt);
  }
}

// The tariff's prepaid units are scaled to the part of the period outside unprepay blocks.
TEST_F(PricingTest, PrepaidUnitsFollowTheUnprepayedPartOfThePeriod) {
  start();
  service().borders[1] = {{0, 1.0}};
  service().prepaid_units[1] = 1000;
  link().qnt[1] = 0;
  link().downed_as_prepaid[1] = 0;
  // Half of the 30-day period spent under an unprepay block: 500 units left.
  cache().periodic_slinks.at(kLink).unprepay_period = 15 * 86400;
  std::vector<CostPiece> pieces;
  {
    LockGuard g(kLockCache);
    rec_->__calculate_cost(kLink, 1, 800, &pieces, nullptr);
  }
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(show(pieces[0]), show(CostPiece{1, 0, 500, 0, 0, 1}));
  EXPECT_EQ(show(pieces[1]), show(CostPiece{0, 1.0, 300, 300 / kMB, 1, 1}));
}

TEST_F(PricingTest, DownloadedQntReadsAndCreates) {
  start();
  // Above the 32-bit range, so a counter narrowed on the way would come back different.
  link().qnt[1] = 5000000000LL;
  link().qnt.erase(2);
  LockGuard g(kLockCache);
  EXPECT_EQ(rec_->get_downloaded_qnt(kLink, 1), 5000000000LL);
  // A class without a counter reads as 0, and the read also creates the entry, as the next check
  // shows. An unknown link throws instead.
  EXPECT_EQ(rec_->get_downloaded_qnt(kLink, 2), 0);
  EXPECT_EQ(link().qnt.count(2), 1u);
  EXPECT_EQ(error_of([&] { rec_->get_downloaded_qnt(99, 1); }).rfind("DBAExistingError", 0), 0u);
}

// The first commit of a class inserts its row with its values, the next ones update it; a
// deleted row with the same ids is history and stays as it was.
TEST_F(PricingTest, CommitInsertsThenUpdatesTheLiveRow) {
  // The deleted row has the same downloaded_id and class as the one to be committed. Its 42 and
  // 4.2 must still be there at the end.
  start(
      "INSERT INTO t_class (id, t_class_name) VALUES (2, 'Local');"
      "INSERT INTO downloaded (downloaded_id, tclass_id, qnt, discounted, is_deleted) VALUES (21, 2, 42, 4.2, 1)");
  iptraffic_slink_info& l = link();
  // Starts class 2 with no cached counters at all, so the commit has to cope with missing entries.
  // discounted is erased separately because the list needs pointers of one type and that map holds
  // money, not byte counts.
  for (auto* m : {&l.qnt, &l.old_prepay, &l.custom_prepay, &l.downed_as_prepaid, &l.traffic_quota}) m->erase(2);
  l.discounted.erase(2);
  l.qnt[2] = 6000000000LL;
  l.discounted[2] = 1234.56789;
  l.downed_as_prepaid[2] = 700;
  {
    LockGuard g(kLockCache);
    rec_->commit_ip_traffic_downloaded(kLink, 2);
  }
  const std::vector<std::string> first = rec_->take();
  // The new row gets its values in its INSERT.
  ASSERT_EQ(first.size(), 2u);
  // This lookup decides between INSERT and UPDATE. Its is_deleted=0 condition keeps the old row
  // from being taken for the live one.
  EXPECT_EQ(first[0], "SELECT qnt FROM downloaded WHERE is_deleted=0 AND downloaded_id='21' AND tclass_id='2'");
  EXPECT_EQ(first[1].rfind("INSERT INTO downloaded", 0), 0u) << first[1];
  // Money in full, not in six significant digits.
  EXPECT_NE(first[1].find("'1234.567890'"), std::string::npos) << first[1];
  // old_prepay, custom_prepay and traffic_quota were erased and never set again; the commit
  // creates them, and they reach the row as 0.
  for (auto* m : {&l.qnt, &l.old_prepay, &l.custom_prepay, &l.downed_as_prepaid, &l.traffic_quota})
    EXPECT_EQ(m->count(2), 1u);
  EXPECT_EQ(l.discounted.count(2), 1u);
  EXPECT_EQ(downloaded_rows(),
            (Rows{{"2", "6000000000", "0", "0", "1234.56789", "700", "0", "0"},
                  {"2", "42", "0", "0", "4.2", "0", "0", "1"}}));

  // 1234567.89 in six significant digits would come back as 1234570.
  l.qnt[2] = 6000000001LL;
  l.discounted[2] = 1234567.89;
  {
    LockGuard g(kLockCache);
    rec_->commit_ip_traffic_downloaded(kLink, 2);
  }
  // take() also clears the record, so these are the statements of the second commit alone.
  const std::vector<std::string> second = rec_->take();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].rfind("UPDATE downloaded SET", 0), 0u) << second[1];
  EXPECT_EQ(downloaded_rows(),
            (Rows{{"2", "6000000001", "0", "0", "1234567.89", "700", "0", "0"},
                  {"2", "42", "0", "0", "4.2", "0", "0", "1"}}));
}

TEST_F(PricingTest, CommitErrors) {
  struct ErrCase {
    const char* name;
    const char* sql;
    const char* error_prefix;
  };
  // The order matters: the second case renames the table away, and nothing brings it back.
  const ErrCase cases[] = {
      {"two live rows",
       "INSERT INTO downloaded (downloaded_id, tclass_id, qnt) VALUES (21, 1, 5), (21, 1, 6)",
       "DBAGlukError: commit_ip_traffic_downloaded: database gluk, more than one lines with downloaded_id=21 and "
       "tclass_id=1"},
      {"no table", "RENAME TABLE downloaded TO downloaded_gone", "DBASQLError: "},
  };
  start();
  // Differs from both 5 and 6, so an update of either row would show in the check below.
  link().qnt[1] = 999;
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec_root(c.sql);
    std::string error = error_of([&] {
      LockGuard g(kLockCache);
      rec_->commit_ip_traffic_downloaded(kLink, 1);
    });
    // rfind with position 0 tests for a prefix, which leaves the database's own error text out of
    // the comparison.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    if (std::string(c.name) == "two live rows") {
      // Neither row was touched.
      EXPECT_EQ(db_.query_root("SELECT qnt FROM downloaded WHERE downloaded_id=21 ORDER BY qnt"),
                (Rows{{"5"}, {"6"}}));
    }
  }
}

// The IP-traffic charge writes the class's counters first when asked to, and only then.
TEST_F(PricingTest, ChargeCommitsTheCountersWhenAsked) {
  test_support::RecordingSeams seams;
  seams.fixed_now = 1704067200 + 10 * 86400;  // inside the fixture's period
  install_data_seams();
  start("UPDATE accounts SET dealer_account_id=0 WHERE id=1");
  // 1572864 bytes are 1.5 units of 1048576, which agrees with the amount of 1.5 charged below.
  link().qnt[1] = 1572864;
  link().discounted[1] = 1.5;
  // The run without commit has to come first: it expects no row for class 1, and the run with
  // commit leaves one.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "no commit");
    IPTrafficCharge c;
    c.slink_id = kLink;
    c.comment = "IP discount";
    c.amount = 1.5;
    c.tclass_id = 1;
    c.bytes = 1572864;
    {
      LockGuard g(kLockCache);
      rec_->discount_iptraffic(c, commit);
    }
    const std::vector<std::string> stmts = rec_->take();
    ASSERT_GE(stmts.size(), 2u);
    // The counters are written after BEGIN, inside the charge's own transaction. With commit set,
    // the next statement is the lookup made by commit_ip_traffic_downloaded; without it, that
    // lookup must not be there.
    EXPECT_EQ(stmts[0], "BEGIN;");
    EXPECT_EQ(stmts[1].rfind("SELECT qnt FROM downloaded", 0) == 0, commit) << stmts[1];
    EXPECT_EQ(db_.query_root("SELECT qnt, discounted FROM downloaded WHERE downloaded_id=21 AND tclass_id=1"),
              (commit ? Rows{{"1572864", "1.5"}} : Rows{}));
  }
}

}  // namespace
