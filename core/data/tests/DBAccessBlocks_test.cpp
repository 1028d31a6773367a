// Blocks: the bits and the effective state of a link, the load, the period accounting, the
// live-block query and its repair, creating and ending blocks (timed too), the pseudo block,
// the funds blocks and the link-block changes of a replaced or deleted link.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "foundation/DBAError.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// --- the bits: pure functions ---

TEST(BlockBitsTest, BitsOfOneBlock) {
  // A block's bits are a group of three at four times its type: blocked 1, unabon 2, unprepay 4.
  // Type 2 with unabon is (1 + 2) << 8 = 0x300, and type 1 with unprepay is (1 + 4) << 4 = 0x50.
  // The types -1 and 3 give 0, even with both flags set.
  struct Case {
    int type;
    bool unabon, unprepay;
    int bits;
  };
  const Case cases[] = {
      {0, false, false, 0x1}, {0, true, true, 0x7},    {1, false, false, 0x10}, {1, true, false, 0x30},
      {1, false, true, 0x50}, {2, true, false, 0x300}, {2, true, true, 0x700},  {-1, true, true, 0},
      {3, false, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " unabon " << k.unabon << " unprepay " << k.unprepay);
    EXPECT_EQ(DBAccess::make_block_bits(k.type, k.unabon, k.unprepay), k.bits);
  }
}

// The word holding the highest blocked type decides, and equal types go to the user first, then
// the account, then the link. The flags come from the deciding word alone and are not merged. For
// user 0x170 and account 0x300 both words reach type 2, so the user wins; its type 2 group is just
// 0x100, so unabon is false although the account has it.
TEST(BlockBitsTest, EffectiveStateOfALinkFromItsThreeWords) {
  struct Case {
    const char* name;
    // The words are laid out as make_block_bits builds them, one group of bits for each type, so a
    // word can hold several types at once.
    int user, account, link;
    bool blocked;
    // A row that is not blocked expects -9, the value the loop puts in before the call, since the
    // function must not write its outputs then.
    int type;
    bool unabon, unprepay;
  };
  const Case cases[] = {
      {"nothing blocked", 0, 0, 0, false, -9, false, false},
      {"the funds-period mark alone is no block", 0, kAccountFundsBit, 0, false, -9, false, false},
      {"unabon bits without the blocked bit", 0x2, 0x60, 0x600, false, -9, false, false},
      {"user only", 0x30, 0, 0, true, 1, true, false},
      {"equal types: the user before the account", 0x10, 0x70, 0, true, 1, false, false},
      {"the account's higher type", 0x10, 0x300, 0, true, 2, true, false},
      {"the account's lower type", 0x100, 0x70, 0, true, 2, false, false},
      {"a word's highest type counts", 0x170, 0x300, 0, true, 2, false, false},
      {"equal types: the account before the link", 0, 0x10, 0x50, true, 1, false, false},
      {"the link's higher type over the account", 0, 0x10, 0x700, true, 2, true, true},
      {"the link's higher type over the user", 0x1, 0, 0x50, true, 1, false, true},
      {"the link's lower type", 0x700, 0, 0x10, true, 2, true, true},
      {"the link alone", 0, 0, 0x3, true, 0, true, false},
      {"user and account of type 0: the user", 0x1, 0x7, 0, true, 0, false, false},
      {"the user's higher type over the account", 0x10, 0x1, 0, true, 1, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // No block type is -9, so a write to the output in the unblocked case would show.
    int type = -9;
    bool unabon = false, unprepay = false;
    EXPECT_EQ(DBAccess::block_state_of_words(k.user, k.account, k.link, &type, &unabon, &unprepay), k.blocked);
    EXPECT_EQ(type, k.type);  // untouched when not blocked
    EXPECT_EQ(unabon, k.unabon);
    EXPECT_EQ(unprepay, k.unprepay);
  }
}

// --- against the database ---

int g_now = 0;
// Both counters are globals because the seams get plain functions, which carry no state. They
// outlive a single test, so SetUp has to reset them.
int g_rehash_calls = 0;
int test_clock() { return g_now; }
void count_rehash() { ++g_rehash_calls; }

// The discount period 40 of every periodic link.
constexpr int kS = 1699000000;
// Thirty days after kS. From kT to the end are 2592000 - 100000 = 2492000 seconds, the most that a
// stretch opened at kT can count.
constexpr int kE = kS + 30 * 86400;
constexpr int kT = kS + 100000;  // the test's "now", inside the period

// One rehash notice as it arrived. The pointer is kept so that a test can compare it with the
// address of the cached record.
struct Seen {
  int target, action;
  void* ptr;
};

// Collects the notices in order of arrival. The tests create it as a local and hand its address to
// the rehash manager, so the destructor unregisters it before the object is gone.
class Listener : public RehashListener {
 public:
  ~Listener() override { unregister(); }
  int on_rehash(int target, int action, void* ptr) override {
    seen.push_back({target, action, ptr});
    return 0;
  }
  std::vector<Seen> seen;
};

// Turns a thrown DBAError into "type: message", so one string comparison checks both parts. An
// empty result means nothing was thrown; an exception of another kind is not caught and fails the
// test.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const OBX::DBAError& e) {
    return e.type_name() + ": " + e.message();
  }
  return "";
}

// Each test first writes its rows, then calls start(), which loads them into the cache. Rows
// changed by SQL after that do not reach the cache by themselves, so a test that needs both in
// step changes both.
class BlocksTest : public DataTest {
 protected:
  void SetUp() override {
    // Each test begins at kT, inside period 40, and moves g_now itself where a later moment
    // matters.
    g_now = kT;
    g_rehash_calls = 0;
    seams_.on_now = &test_clock;
    seams_.on_rehash_periodic = &count_rehash;
  }

  // Users 1 and 2 with accounts 1 and 2 (internet on), the periodic service 2 and the once
  // service 1. Periodic links 10, 11 (user 1, account 1) and 20 (user 2, account 2) in period
  // 40; the once link 12 of user 1.
  void base() {
    sql(format_string("INSERT INTO discount_periods(id,start_date,end_date,periodic_type) VALUES (40,%i,%i,1)", kS,
                      kE));
    sql("INSERT INTO accounts(id,discount_period_id,int_status,flags) VALUES (1,40,1,1),(2,40,1,1);"
        "INSERT INTO users(id,login,basic_account) VALUES (1,'u1',1),(2,'u2',2);"
        "INSERT INTO users_accounts(uid,account_id) VALUES (1,1),(2,2);"
        "INSERT INTO services_data(id,service_type) VALUES (1,1),(2,2);"
        "INSERT INTO once_service_data(id) VALUES (1);"
        "INSERT INTO periodic_services_data(id) VALUES (2);"
        "INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (10,1,1,2),(11,1,1,2),(12,1,1,1),"
        "(20,2,2,2);"
        "INSERT INTO once_service_links(id) VALUES (12);"
        "INSERT INTO periodic_service_links(id,discount_period_id) VALUES (10,40),(11,40),(20,40)");
  }
  void start() { start_data("log_file_verificator = " + repair_ + "\n"); }
  DBACache& cache() { return *dba_->cache(); }
  void sql(const std::string& s) { db_.exec_root(s); }
  Rows q(const std::string& s) { return db_.query_root(s); }
  std::string one(const std::string& s) {
    const Rows r = q(s);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  // A blocks_info row.
  void block_row(int id, int what, int entity, int type, int start, int expire, int planning = 0, int unabon = 0,
                 int unprepay = 0, int deleted = 0) {
    // Only the blocked entity's own column is named in the insert; the other two are left to the
    // table. A kind that is neither user nor account lands in slink_id.
    const char* column = what == kBlockUser ? "user_id" : what == kBlockAccount ? "account_id" : "slink_id";
    sql(format_string("INSERT INTO blocks_info(id,what_blocked,%s,block_type,start_date,expire_date,is_planning,"
                      "unabon,unprepay,is_deleted) VALUES (%i,%i,%i,%i,%i,%i,%i,%i,%i,%i)",
                      column, id, what, entity, type, start, expire, planning, unabon, unprepay, deleted));
  }
  // The four accounting columns of a periodic link's row.
  Rows periods(int link) {
    // The column order must stay that of row4, because the two results are compared field by
    // field.
    return q(format_string(
        "SELECT unabon_period,unprepay_period,start_block_unabon,start_block_unprepay FROM periodic_service_links "
        "WHERE id=%i",
        link));
  }
  // Query results are text, so the expected numbers are turned into text too.
  static Rows row4(int a, int b, int c, int d) {
    return Rows{{std::to_string(a), std::to_string(b), std::to_string(c), std::to_string(d)}};
  }
  // Counts deleted rows as well, so a row that was inserted and ended again still shows.
  int count_rows() { return atoi(one("SELECT COUNT(*) FROM blocks_info").c_str()); }

  // "code:user" for each bus message posted since the last call.
  std::string drained() {
    // Clearing after reading makes each call report only what came since the one before. One
    // message with code 38 for user 1 reads "38:1", two are parted by a space, and none gives "".
    std::string s;
    for (const auto& p : seams_.posts())
      s += (s.empty() ? "" : " ") + std::to_string(p.code) + ":" + std::to_string(p.user_id);
    seams_.clear();
    return s;
  }

  test_support::RecordingSeams seams_;
  // Built from the base class's dir_, which is constructed before the members of this class.
  std::string repair_ = dir_.path + "/verificator.sql";
};

TEST_F(BlocksTest, LoadReadsTheLiveRowsAndTheCheckFindsTheirLiveBlocks) {
  base();
  sql("INSERT INTO blocks_info(id,user_id,account_id,slink_id,what_blocked,block_type,start_date,expire_date,"
      "is_planning,service_id,unabon,unprepay,is_deleted) VALUES "
      "(5,1,1,10,3,2,100,200,1,2,1,0,0),(6,0,2,0,2,1,300,400,0,0,0,1,0),(7,1,0,0,1,0,0,0,0,0,0,0,1)");
  // The periodic link 10 and account 2 are marked blocked; user 2 is not, yet has a live
  // block now: the check after the fill asks the table itself.
  sql("UPDATE periodic_service_links SET is_blocked=1 WHERE id=10; UPDATE accounts SET is_blocked=16 WHERE id=2");
  // The window runs from 0 to 2000000000 so that it covers the real time, not just kT: the check
  // after the fill goes by the wall clock. Rows 5 and 6 ended long ago at 200 and 400, so they are
  // loaded but are not live.
  block_row(8, kBlockUser, 2, 0, 0, 2000000000);
  // The report carries the time of the check, which the test cannot know exactly. It takes the
  // wall clock before and after the fill and expects the reported time to lie between the two.
  const int before = static_cast<int>(time(nullptr));
  start();
  const int after = static_cast<int>(time(nullptr));
  DBACache& c = cache();
  ASSERT_EQ(c.blocks.size(), 3u);
  const block_info& b = c.blocks.at(5);
  EXPECT_EQ(b.id, 5);
  EXPECT_EQ(b.user_id, 1);
  EXPECT_EQ(b.account_id, 1);
  EXPECT_EQ(b.slink_id, 10);
  EXPECT_EQ(b.what_blocked, kBlockLink);
  EXPECT_EQ(b.block_type, 2);
  EXPECT_EQ(b.start_date, 100);
  EXPECT_EQ(b.expire_date, 200);
  EXPECT_TRUE(b.is_planning);
  EXPECT_EQ(b.service_id, 2);
  EXPECT_TRUE(b.unabon);
  EXPECT_FALSE(b.unprepay);
  const block_info& a = c.blocks.at(6);
  EXPECT_EQ(a.what_blocked, kBlockAccount);
  EXPECT_EQ(a.account_id, 2);
  EXPECT_EQ(a.block_type, kBlockTypeFunds);
  EXPECT_FALSE(a.is_planning);
  EXPECT_FALSE(a.unabon);
  EXPECT_TRUE(a.unprepay);
  EXPECT_EQ(c.blocks.count(7), 0u);

  const std::string errors = report_blocks_of(repair_, "ERROR");
  const std::string head =
      "-- ERROR user 2 not blocked, but where is entry with id 8 in blocks_info\n"
      "-- SQL DESC delete entry in blocks_info\n"
      "UPDATE blocks_info SET is_deleted=1 WHERE what_blocked='1' AND user_id='2' AND start_date<='";
  // Searching backwards from position 0 makes this a prefix test. It has to be an ASSERT, because
  // the next line reads at an offset of head.size() into the string.
  ASSERT_EQ(errors.rfind(head, 0), 0u) << errors;
  // atoi stops at the quote after the digits. The number is then put into the expected text twice,
  // which also proves that both date conditions use the same moment and that no other error was
  // reported.
  const std::string at = std::to_string(atoi(errors.c_str() + head.size()));
  EXPECT_GE(atoi(at.c_str()), before);
  EXPECT_LE(atoi(at.c_str()), after);
  EXPECT_EQ(errors, head + at + "' AND expire_date>='" + at + "' AND is_deleted=0;\n\n");

  // A re-fill replaces the map.
  c.blocks[99].id = 99;
  // The repair is only written to the file and not run, so row 8 is still live and the re-fill
  // finds three blocks again. Entry 99 exists in the cache alone and has to vanish.
  dba_->reverify();
  EXPECT_EQ(c.blocks.count(99), 0u);
  EXPECT_EQ(c.blocks.size(), 3u);
}

// The word starts as 0x1 and the type 2 block with unabon adds 0x300, giving 0x301 or 769. The
// effective state of links 10 and 11 thereby goes from type 0 without unabon to type 2 with it,
// which opens their unabon stretch. The links' own words stay 0, since the block belongs to the
// user.
TEST_F(BlocksTest, UserBlockSetsItsTypeBitsAndCountsTheUnabonTimeOfEachPeriodicLink) {
  base();
  sql("UPDATE users SET is_blocked=1 WHERE id=1");  // a type 0 block without unabon
  start();
  DBACache& c = cache();
  // Handed straight to mega_block, with no blocks_info row behind it: this test covers just the
  // words and the period accounting.
  block_info b;
  b.what_blocked = kBlockUser;
  b.user_id = 1;
  b.block_type = 2;
  b.unabon = true;
  dba_->mega_block(b, kT, true);
  EXPECT_EQ(c.users.at(1).is_blocked, 0x301);
  EXPECT_EQ(one("SELECT is_blocked FROM users WHERE id=1"), "769");
  for (int link : {10, 11}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(periods(link), row4(0, 0, kT, 0));
    EXPECT_EQ(c.periodic_slinks.at(link).start_block_unabon, kT);
    EXPECT_EQ(c.periodic_slinks.at(link).is_blocked, 0);
  }
  // Link 20 belongs to user 2 and must not be touched.
  EXPECT_EQ(periods(20), row4(0, 0, 0, 0));

  // Applying again changes nothing; removing clears the type's three bits only.
  dba_->mega_block(b, kT + 10, true);
  // The second call comes ten seconds later with the same state, so the open stretch keeps its
  // start at kT.
  EXPECT_EQ(periods(10), row4(0, 0, kT, 0));
  // Removal clears the whole group 0x700 of type 2, so 0x301 becomes 0x1 even though the block no
  // longer says unabon.
  b.unabon = false;  // the bits cleared do not depend on the block's flags
  dba_->mega_block(b, kT + 3600, false);
  EXPECT_EQ(c.users.at(1).is_blocked, 0x1);
  EXPECT_EQ(one("SELECT is_blocked FROM users WHERE id=1"), "1");
  // The stretch ran from kT to kT + 3600, so 3600 seconds are added and the start goes back to 0.
  // The type 0 block that remains has no unabon and opens nothing.
  for (int link : {10, 11}) EXPECT_EQ(periods(link), row4(3600, 0, 0, 0)) << link;
  EXPECT_EQ(c.periodic_slinks.at(10).unabon_period, 3600);
}

// Account 2 has flags 2 and is announced on each change; account 1 keeps flags 1 from base() and
// is not. The word 4096 is the funds-period mark 0x1000, so applying type 1 with unprepay gives
// 0x1050, and removing it gives 0 rather than 0x1000.
TEST_F(BlocksTest, AccountBlockCountsItsLinksAndBroadcastsWhenTheAccountIsFlagged) {
  base();
  sql("UPDATE accounts SET flags=2 WHERE id=2; UPDATE accounts SET is_blocked=4096 WHERE id=1");
  start();
  DBACache& c = cache();
  Listener listener;
  // Registered after start(), so the list holds nothing from the first fill.
  registry()->rehash()->add_listener(&listener);
  struct Case {
    int account;
    bool apply;
    int word;  // after
    // The running total over the cases, not the number for this one, because the list is not
    // cleared in between.
    int broadcasts;
  };
  block_info b;
  b.what_blocked = kBlockAccount;
  b.block_type = kBlockTypeFunds;
  b.unprepay = true;
  const Case cases[] = {
      {2, true, 0x50, 1},
      {2, false, 0, 2},
      {1, true, 0x1050, 2},  // flags 1: no broadcast
      {1, false, 0, 2},      // removing type 1 also clears the funds-period mark
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "account " << k.account << " apply " << k.apply);
    b.account_id = k.account;
    // Applied at kT and removed at kT + 60, so each account's links end up with 60 seconds of
    // unprepay time and no unabon time.
    dba_->mega_block(b, k.apply ? kT : kT + 60, k.apply);
    EXPECT_EQ(c.accounts.at(k.account).is_blocked, k.word);
    EXPECT_EQ(one(format_string("SELECT is_blocked FROM accounts WHERE id=%i", k.account)), std::to_string(k.word));
    ASSERT_EQ(static_cast<int>(listener.seen.size()), k.broadcasts);
  }
  for (const Seen& s : listener.seen) {
    EXPECT_EQ(s.target, kRehashAccount);
    EXPECT_EQ(s.action, kRehashChanged);
    // The notice carries the address of the cached record itself, not of a copy.
    EXPECT_EQ(s.ptr, &c.accounts.at(2));
  }
  EXPECT_EQ(periods(20), row4(0, 60, 0, 0));
  EXPECT_EQ(periods(10), row4(0, 60, 0, 0));
}

// The planning mark is looked at before anything else: a planned block for the missing user 99 or
// of the unknown kind 4 passes without an error. Otherwise the entity has to exist, and the once
// link 12, which is not among the periodic links, ends in the same error as an unknown kind.
TEST_F(BlocksTest, MegaBlockRefusesWhatItCannotFindAndLeavesPlannedBlocksAlone) {
  base();
  start();
  struct Case {
    int what, user, account, slink;
    bool planning;
    const char* error;
  };
  const Case cases[] = {
      {kBlockUser, 99, 0, 0, false, "DBAExistingError: mega_block: no such user 99"},
      {kBlockAccount, 0, 99, 0, false, "DBAExistingError: mega_block: no such account 99"},
      {kBlockLink, 0, 0, 12, false, "DBAGlukError: __try_real_unblock: unknown bi.what_blocked"},  // once link
      {4, 1, 1, 10, false, "DBAGlukError: __try_real_unblock: unknown bi.what_blocked"},
      {0, 1, 1, 10, false, "DBAGlukError: __try_real_unblock: unknown bi.what_blocked"},
      {kBlockUser, 99, 0, 0, true, ""},
      {4, 1, 1, 10, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << k.what << " planning " << k.planning);
    block_info b;
    b.what_blocked = k.what;
    b.user_id = k.user;
    b.account_id = k.account;
    b.slink_id = k.slink;
    b.block_type = 0;
    b.is_planning = k.planning;
    // Applying and removing must fail in the same way, so both directions run for each case.
    for (bool apply : {true, false}) EXPECT_EQ(thrown([&] { dba_->mega_block(b, kT, apply); }), k.error);
  }
  EXPECT_EQ(cache().users.at(1).is_blocked, 0);
  EXPECT_EQ(cache().accounts.at(1).is_blocked, 0);
  // unblock_link looks the block up by its id and throws when it is not there.
  EXPECT_EQ(thrown([&] { dba_->unblock_link(999, kT); }), "DBAExistingError: unblock_link: no such block 999");
}

// Each call compares the state before with the state after, separately for unabon and unprepay. A
// flag counts only together with the blocked bit. When it turns on, the start is stored; when it
// turns off, the time since the start is added to the period and the start becomes 0. Both ends
// are kept within the discount period.
TEST_F(BlocksTest, PeriodAccountingOpensAndClosesStretchesAndAlwaysWritesTheRow) {
  base();
  start();
  // A reference to the cached record, so the values set below are those the call works on, and its
  // results can be read back from here.
  periodic_slink_info& link = cache().periodic_slinks.at(10);
  struct Case {
    const char* name;
    int time;
    bool before[3];  // blocked, unabon, unprepay
    // The short form {false} in the table leaves the other two members false as well.
    bool after[3];
    int start_unabon, start_unprepay;  // before the call
    // Closing at kT + 3600 turns 100 into 3700 and 200 into 3800. A stretch that began at kS -
    // 5000 and closes at kS + 10 counts only from kS, so 200 becomes 210. One closing after the
    // end counts up to kE, so 100 becomes 100 + 2492000.
    Rows expected;                     // unabon_period, unprepay_period, both starts
    const char* log;                   // level 5, "" none
  };
  // The periods start at 100 and 200.
  const Case cases[] = {
      {"unabon opens", kT, {false, false, false}, {true, true, false}, 0, 0, row4(100, 200, kT, 0), ""},
      {"both open", kT, {false, true, true}, {true, true, true}, 0, 0, row4(100, 200, kT, kT), ""},
      {"opening after the period's end starts at the end", kE + 50, {false}, {true, false, true}, 0, 0,
       row4(100, 200, 0, kE), "gluk with block for link 10"},
      {"both close", kT + 3600, {true, true, true}, {false, false, false}, kT, kT, row4(3700, 3800, 0, 0), ""},
      {"closing after the end counts up to the end", kE + 500, {true, true, false}, {false}, kT, 0,
       row4(100 + kE - kT, 200, 0, 0), "gluk with unblock for link 10"},
      {"a stretch from an earlier period counts from the period's start", kS + 10, {true, false, true}, {false}, 0,
       kS - 5000, row4(100, 210, 0, 0), ""},
      {"still blocked, unabon dropped", kT + 60, {true, true, true}, {true, false, true}, kT, kT,
       row4(160, 200, 0, kT), ""},
      {"unprepay joins", kT + 60, {true, true, false}, {true, true, true}, kT, 0, row4(100, 200, kT, kT + 60), ""},
      {"the flags without the blocked bit count nothing", kT, {false, true, true}, {false, true, true}, 7, 8,
       row4(100, 200, 7, 8), ""},
      {"nothing changes, the row is written all the same", kT, {true, true, true}, {true, true, true}, 7, 8,
       row4(100, 200, 7, 8), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The row is filled with -1, which no case expects. If the call skipped the write when nothing
    // changes, these values would stay and the last case would fail.
    sql("UPDATE periodic_service_links SET unabon_period=-1,unprepay_period=-1,start_block_unabon=-1,"
        "start_block_unprepay=-1 WHERE id=10");
    link.unabon_period = 100;
    link.unprepay_period = 200;
    link.start_block_unabon = k.start_unabon;
    link.start_block_unprepay = k.start_unprepay;
    log_.mark();
    dba_->update_block_periods(k.time, k.before[0], k.before[1], k.before[2], k.after[0], k.after[1], k.after[2],
                               link);
    EXPECT_EQ(periods(10), k.expected);
    EXPECT_EQ(row4(link.unabon_period, link.unprepay_period, link.start_block_unabon, link.start_block_unprepay),
              k.expected);
    const std::vector<std::string> logged = log_.suffixes(5, "DBAccess", "gluk with");
    // The log helper returns what follows the searched text "gluk with", which is nine characters
    // long, so the same nine are cut from the expected line. Comparing whole lists also catches a
    // line logged twice or without need.
    EXPECT_EQ(logged, *k.log ? std::vector<std::string>{std::string(k.log).substr(9)} : std::vector<std::string>{});
  }
}

// The row gets its user, account and service from the link, though add_block is given only the
// link's id. With type 0 and unabon the word becomes 0x1 + 0x2 = 0x3.
TEST_F(BlocksTest, LinkBlockAppliedNowAndEndedLaterCountsItsUnabonTime) {
  base();
  start();
  DBACache& c = cache();
  ASSERT_TRUE(dba_->add_block(kBlockLink, 10, 0, true, false, kT, kT + 86400));
  ASSERT_EQ(c.blocks.size(), 1u);
  // add_block only tells whether it worked, so the new id is read from the cache, where this is
  // the one block.
  const int id = c.blocks.begin()->first;
  EXPECT_EQ(q(format_string("SELECT user_id,account_id,slink_id,what_blocked,block_type,start_date,expire_date,"
                            "is_planning,service_id,unabon,unprepay,is_deleted FROM blocks_info WHERE id=%i",
                            id)),
            (Rows{{"1", "1", "10", "3", "0", std::to_string(kT), std::to_string(kT + 86400), "0", "2", "1", "0",
                   "0"}}));
  EXPECT_EQ(c.blocks.at(id).service_id, 2);
  EXPECT_EQ(c.periodic_slinks.at(10).is_blocked, 0x3);
  EXPECT_EQ(one("SELECT is_blocked FROM periodic_service_links WHERE id=10"), "3");
  EXPECT_EQ(periods(10), row4(0, 0, kT, 0));
  EXPECT_EQ(g_rehash_calls, 1);
  EXPECT_EQ(drained(), "");  // a link block leaves the internet status alone
  EXPECT_EQ(one("SELECT int_status FROM accounts WHERE id=1"), "1");

  // Ended well before the planned expire of kT + 86400. The row is marked deleted and its expire
  // date is moved to the real end, and the link has 3600 seconds of unabon time.
  dba_->unblock_link(id, kT + 3600);
  EXPECT_EQ(c.periodic_slinks.at(10).is_blocked, 0);
  EXPECT_EQ(one("SELECT is_blocked FROM periodic_service_links WHERE id=10"), "0");
  EXPECT_EQ(periods(10), row4(3600, 0, 0, 0));
  EXPECT_EQ(q(format_string("SELECT is_deleted,expire_date FROM blocks_info WHERE id=%i", id)),
            (Rows{{"1", std::to_string(kT + 3600)}}));
  EXPECT_EQ(c.blocks.count(id), 0u);
  EXPECT_EQ(g_rehash_calls, 2);

  // Ended after the period's end: counted up to the end only.
  ASSERT_TRUE(dba_->add_block(kBlockLink, 11, kBlockTypeFunds, true, true, kT, kE + 86400));
  log_.mark();
  dba_->unblock_link(c.blocks.begin()->first, kE + 100);
  EXPECT_EQ(periods(11), row4(kE - kT, kE - kT, 0, 0));
  EXPECT_EQ(log_.count(5, "DBAccess", "gluk with unblock for link 11"), 2);  // unabon, then unprepay
}

TEST_F(BlocksTest, LiveBlockQueryFindsTheWindowAndRepairsDuplicatesOfOneType) {
  base();
  // The bounds belong to the window: the query finds the block at from and at to, but not one
  // second outside them.
  const int from = kT - 100, to = kT + 100;
  block_row(7, kBlockUser, 1, kBlockTypeFunds, from, to);
  // Inserted after row 7, yet it must be the one found and kept, as the lowest id decides and not
  // the order of insertion.
  block_row(3, kBlockUser, 1, kBlockTypeFunds, from, to);
  block_row(5, kBlockUser, 1, kBlockTypeFunds, from, to);
  block_row(8, kBlockUser, 1, 2, from, to);
  block_row(2, kBlockUser, 1, kBlockTypeFunds, from, to, 0, 0, 0, 1);  // deleted
  block_row(9, kBlockAccount, 1, kBlockTypeFunds, from, to);
  block_row(11, kBlockLink, 10, 0, from, to);
  start();
  DBACache& c = cache();
  ASSERT_EQ(c.blocks.size(), 6u);

  struct Case {
    // The expected result 0 stands for no live block, which is also the answer for the unknown
    // kind 4.
    int what, entity, type, time, id;
  };
  const Case cases[] = {
      {kBlockUser, 1, kBlockTypeAny, kT, 3},      {kBlockUser, 1, 2, kT, 8},     {kBlockUser, 1, 2, from, 8},
      {kBlockUser, 1, 2, to, 8},                  {kBlockUser, 1, 2, from - 1, 0}, {kBlockUser, 1, 2, to + 1, 0},
      {kBlockUser, 1, 0, kT, 0},                  {kBlockUser, 2, kBlockTypeAny, kT, 0},
      {kBlockAccount, 1, kBlockTypeFunds, kT, 9}, {kBlockAccount, 1, 2, kT, 0},
      {kBlockLink, 10, 0, kT, 11},                {kBlockLink, 10, kBlockTypeAny, kT, 11},
      {kBlockLink, 1, kBlockTypeAny, kT, 0},      {4, 1, kBlockTypeAny, kT, 0},
  };
  log_.mark();
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << k.what << " entity " << k.entity << " type " << k.type << " at "
                                    << k.time);
    // None of these queries names the type that has duplicates for user 1, so none may trigger the
    // repair.
    EXPECT_EQ(dba_->__mega_get_block_id4(k.what, k.entity, k.type, k.time), k.id);
  }
  // Any type: the duplicates stay.
  EXPECT_EQ(log_.suffixes(4, "DBAccess", "DBAccess::__mega_get_block_id4").size(), 0u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM blocks_info WHERE is_deleted=0"), "6");

  // Type 1: the oldest stays, the other two go in one statement, and from the cache.
  log_.mark();
  // Asking for one type allows a single live block. Of 3, 5 and 7 the lowest id stays, and the
  // count of 2 in the log is the number of surplus rows. Block 8 of type 2 and the account's block
  // 9 are not part of the conflict.
  EXPECT_EQ(dba_->__mega_get_block_id4(kBlockUser, 1, kBlockTypeFunds, kT), 3);
  const std::vector<std::string> query =
      log_.suffixes(4, "DBAccess", "DBAccess::__mega_get_block_id4: 2 conflict block discovered while sql query ");
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].rfind("SELECT id FROM blocks_info WHERE ", 0), 0u) << query[0];
  EXPECT_EQ(log_.count(4, "DBAccess",
                       "DBAccess::__mega_get_block_id4: 2 conflict block discovered. Trying to repair ... executing "
                       "update <UPDATE blocks_info SET is_deleted=1 WHERE id IN('5','7')>"),
            1);
  EXPECT_EQ(q("SELECT id FROM blocks_info WHERE is_deleted=0 ORDER BY id"),
            (Rows{{"3"}, {"8"}, {"9"}, {"11"}}));
  EXPECT_EQ(c.blocks.count(5), 0u);
  EXPECT_EQ(c.blocks.count(7), 0u);
  EXPECT_EQ(c.blocks.count(3), 1u);
  EXPECT_EQ(c.blocks.size(), 4u);
  log_.mark();
  // Now only row 3 matches, so the same query has nothing to repair and logs nothing.
  EXPECT_EQ(dba_->__mega_get_block_id4(kBlockUser, 1, kBlockTypeFunds, kT), 3);
  EXPECT_EQ(log_.suffixes(4, "DBAccess", "DBAccess::").size(), 0u);
}

// The live block runs from kT + 1000 to kT + 2000, both included. A new block of the same type is
// refused when its start or its expire, or the second just inside either, falls into that window.
// The refusals must leave no trace, which is also why the cases can share one database.
TEST_F(BlocksTest, AddBlockRefusesWithoutAnyChange) {
  base();
  block_row(30, kBlockUser, 1, kBlockTypeFunds, kT + 1000, kT + 2000);
  start();
  DBACache& c = cache();
  struct Case {
    const char* name;
    int what, id, type, start, expire;
  };
  const Case cases[] = {
      {"kind 0", 0, 1, kBlockTypeFunds, kT, kT + 100},
      {"kind 4", 4, 1, kBlockTypeFunds, kT, kT + 100},
      {"expired", kBlockUser, 1, 0, kT - 100, kT - 1},
      {"the live block at the expire", kBlockUser, 1, kBlockTypeFunds, kT, kT + 1000},
      {"the live block at expire - 1", kBlockUser, 1, kBlockTypeFunds, kT, kT + 1001},
      {"the live block at the start", kBlockUser, 1, kBlockTypeFunds, kT + 2000, kT + 5000},
      {"the live block at start + 1", kBlockUser, 1, kBlockTypeFunds, kT + 1999, kT + 5000},
      {"a once link", kBlockLink, 12, 0, kT, kT + 100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both flags are set, so a block applied by mistake would show in the word.
    EXPECT_FALSE(dba_->add_block(k.what, k.id, k.type, true, true, k.start, k.expire));
    EXPECT_EQ(count_rows(), 1);
    EXPECT_EQ(c.blocks.size(), 1u);
    EXPECT_EQ(c.users.at(1).is_blocked, 0);
    EXPECT_EQ(g_rehash_calls, 0);
  }
  EXPECT_EQ(drained(), "");
  EXPECT_EQ(one("SELECT int_status FROM accounts WHERE id=1"), "1");
  // Right next to it, or of another type, it goes in.
  EXPECT_TRUE(dba_->add_block(kBlockUser, 1, kBlockTypeFunds, false, false, kT, kT + 999));
  // The window overlaps that of the live block, but blocks of different types may stand side by
  // side.
  EXPECT_TRUE(dba_->add_block(kBlockUser, 1, 2, false, false, kT, kT + 5000));
  EXPECT_EQ(count_rows(), 3);
}

// A start in the past is moved to the present, so kT - 500 is stored as kT and no time is counted
// backwards. The block applies at once: 0x300 or 768 in the user's word, int_status 0 on the
// user's account in both table and cache, and one message for the user.
TEST_F(BlocksTest, UserBlockFromThePastStartsNowAndSwitchesTheInternetOff) {
  base();
  start();
  DBACache& c = cache();
  ASSERT_TRUE(dba_->add_block(kBlockUser, 1, 2, true, false, kT - 500, kT + 1000));
  ASSERT_EQ(c.blocks.size(), 1u);
  const block_info& b = c.blocks.begin()->second;
  EXPECT_EQ(b.start_date, kT);
  EXPECT_FALSE(b.is_planning);
  EXPECT_EQ(b.user_id, 1);
  EXPECT_EQ(b.account_id, 0);
  EXPECT_EQ(b.slink_id, 0);
  EXPECT_EQ(q(format_string("SELECT user_id,account_id,slink_id,what_blocked,start_date,is_planning FROM blocks_info "
                            "WHERE id=%i",
                            b.id)),
            (Rows{{"1", "0", "0", "1", std::to_string(kT), "0"}}));
  EXPECT_EQ(c.users.at(1).is_blocked, 0x300);
  EXPECT_EQ(one("SELECT is_blocked FROM users WHERE id=1"), "768");
  EXPECT_EQ(one("SELECT int_status FROM accounts WHERE id=1"), "0");
  EXPECT_EQ(c.accounts.at(1).int_status, 0);
  EXPECT_EQ(drained(), "38:1");
  EXPECT_EQ(g_rehash_calls, 1);
}

// A start later than the clock makes the block planned: the row and the cached block exist, but
// the word, the periods and the internet status wait for block_start.
TEST_F(BlocksTest, PlannedAccountBlockWaitsForItsTimedStart) {
  base();
  start();
  DBACache& c = cache();
  ASSERT_TRUE(dba_->add_block(kBlockAccount, 1, kBlockTypeFunds, true, false, kT + 3600, kT + 7200));
  ASSERT_EQ(c.blocks.size(), 1u);
  const int id = c.blocks.begin()->first;
  EXPECT_TRUE(c.blocks.at(id).is_planning);
  EXPECT_EQ(one(format_string("SELECT is_planning FROM blocks_info WHERE id=%i", id)), "1");
  EXPECT_EQ(c.accounts.at(1).is_blocked, 0);
  EXPECT_EQ(periods(10), row4(0, 0, 0, 0));
  // Adding the block asks for a rehash even though nothing is applied yet.
  EXPECT_EQ(g_rehash_calls, 1);
  // The internet stays on until the start.
  EXPECT_EQ(drained(), "");
  EXPECT_EQ(one("SELECT int_status FROM accounts WHERE id=1"), "1");

  dba_->block_start(999);  // not cached: nothing
  // The clock has to move first, since the stretches opened by the start take their time from it.
  g_now = kT + 3600;
  dba_->block_start(id);
  EXPECT_FALSE(c.blocks.at(id).is_planning);
  // Only the cached block drops the planning mark at the start; the row keeps its 1.
  EXPECT_EQ(one(format_string("SELECT is_planning FROM blocks_info WHERE id=%i", id)), "1");
  EXPECT_EQ(c.accounts.at(1).is_blocked, 0x30);
  EXPECT_EQ(one("SELECT is_blocked FROM accounts WHERE id=1"), "48");
  EXPECT_EQ(periods(10), row4(0, 0, kT + 3600, 0));
  EXPECT_EQ(periods(11), row4(0, 0, kT + 3600, 0));
  EXPECT_EQ(one("SELECT int_status FROM accounts WHERE id=1"), "0");
  EXPECT_EQ(drained(), "38:1");

  g_now = kT + 4000;
  // The stretch ran from kT + 3600 to kT + 4000, so 400 seconds are counted, and the later expire
  // of kT + 7200 is replaced by the real end.
  dba_->block_end(id);
  EXPECT_EQ(c.accounts.at(1).is_blocked, 0);
  EXPECT_EQ(one("SELECT is_blocked FROM accounts WHERE id=1"), "0");
  EXPECT_EQ(periods(10), row4(400, 0, 0, 0));
  EXPECT_EQ(q(format_string("SELECT is_deleted,expire_date FROM blocks_info WHERE id=%i", id)),
            (Rows{{"1", std::to_string(kT + 4000)}}));
  EXPECT_EQ(c.blocks.count(id), 0u);
  // One call from adding and one from ending; the start itself asked for none.
  EXPECT_EQ(g_rehash_calls, 2);
  // The block is gone from the cache, so a second end throws, whereas block_start passes over an
  // unknown id in silence.
  EXPECT_EQ(thrown([&] { dba_->block_end(id); }),
            format_string("DBAExistingError: unblock_link: no such block %i", id));
}

TEST_F(BlocksTest, EndingAPlannedBlockBeforeItsStartChangesNoBit) {
  base();
  // The word 16 is 0x10, a type 1 block without a row. The planned block has the same type, so if
  // its end went through the usual removal, this bit would be lost.
  sql("UPDATE users SET is_blocked=16 WHERE id=1");
  start();
  DBACache& c = cache();
  ASSERT_TRUE(dba_->add_block(kBlockUser, 1, kBlockTypeFunds, true, true, kT + 3600, kT + 7200));
  const int id = c.blocks.begin()->first;
  dba_->block_end(id);
  EXPECT_EQ(c.users.at(1).is_blocked, 16);  // the bits of the same type stay
  EXPECT_EQ(one("SELECT is_blocked FROM users WHERE id=1"), "16");
  EXPECT_EQ(q(format_string("SELECT is_deleted,expire_date FROM blocks_info WHERE id=%i", id)),
            (Rows{{"1", std::to_string(kT)}}));
  EXPECT_TRUE(c.blocks.empty());
  EXPECT_EQ(drained(), "");
}

// The live row is tried first. Only when there is none, but the word has the bit of the wanted
// type, is a row made so that the usual way of ending a block can be used. Without either, the
// call returns false and changes nothing.
TEST_F(BlocksTest, UnblockEntityEndsTheLiveBlockOrABlockMadeForBitsWithoutARow) {
  base();
  // User 2 and account 2 both carry 0x10, but only the account gets a row, which gives one example
  // of each way.
  sql("UPDATE users SET is_blocked=16 WHERE id=2; UPDATE accounts SET is_blocked=16 WHERE id=2");
  block_row(40, kBlockAccount, 2, kBlockTypeFunds, kT - 10, kT + 10);
  start();
  DBACache& c = cache();
  struct Refusal {
    const char* name;
    int what, id, type;
  };
  const Refusal refusals[] = {
      {"kind 0", 0, 2, kBlockTypeFunds},
      {"kind 4", 4, 2, kBlockTypeFunds},
      {"a once link", kBlockLink, 12, 0},
      {"not blocked", kBlockUser, 1, 0},
      {"blocked with another type", kBlockUser, 2, 2},
      {"the live block is of another type", kBlockAccount, 2, 0},
  };
  log_.mark();
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(dba_->unblock_entity(k.what, k.id, k.type));
    EXPECT_EQ(count_rows(), 1);
    EXPECT_EQ(c.blocks.size(), 1u);
  }
  EXPECT_EQ(c.users.at(2).is_blocked, 16);
  EXPECT_EQ(log_.suffixes(5, "DBAccess", "inserted pseudo").size(), 0u);

  // The live block of the account ends now.
  EXPECT_TRUE(dba_->unblock_entity(kBlockAccount, 2, kBlockTypeFunds));
  EXPECT_EQ(q("SELECT is_deleted,expire_date FROM blocks_info WHERE id=40"), (Rows{{"1", std::to_string(kT)}}));
  EXPECT_EQ(c.accounts.at(2).is_blocked, 0);
  // Still one row: the live block was ended itself and no pseudo row was added.
  EXPECT_EQ(count_rows(), 1);

  // User 2 has the bits but no row: a pseudo row is made and ended at once.
  struct Pseudo {
    const char* name;
    int what, id, type;
    // Empty when the word from the setup already fits.
    const char* set;  // the word to start from
    // The flags come from the bits in the word. For the link, 1280 is 0x500, type 2 blocked with
    // unprepay, so the row has unabon 0 and unprepay 1. Its user, account and service come from
    // the link.
    Rows row;         // user_id, account_id, slink_id, what_blocked, block_type, start, unabon, unprepay, service
    const char* word_after;
  };
  const Pseudo pseudos[] = {
      {"user", kBlockUser, 2, kBlockTypeFunds, "", {{"2", "0", "0", "1", "1", "0", "0", "0", "0"}},
       "SELECT is_blocked FROM users WHERE id=2"},
      {"link", kBlockLink, 10, 2, "UPDATE periodic_service_links SET is_blocked=1280 WHERE id=10",
       {{"1", "1", "10", "3", "2", "0", "0", "1", "2"}}, "SELECT is_blocked FROM periodic_service_links WHERE id=10"},
  };
  for (const Pseudo& k : pseudos) {
    SCOPED_TRACE(k.name);
    if (*k.set) {
      sql(k.set);
      // The SQL above changes the table alone, so the cached word is set to the same value, 1280.
      c.periodic_slinks.at(10).is_blocked = 0x500;
    }
    log_.mark();
    EXPECT_TRUE(dba_->unblock_entity(k.what, k.id, k.type));
    // The pseudo row is the newest one and therefore has the highest id.
    const std::string id = one("SELECT MAX(id) FROM blocks_info");
    EXPECT_EQ(log_.count(5, "DBAccess", "inserted pseudo block_info with id " + id + " (migration from obx4?)"), 1);
    EXPECT_EQ(q("SELECT user_id,account_id,slink_id,what_blocked,block_type,start_date,unabon,unprepay,service_id FROM "
                "blocks_info WHERE id=" +
                id),
              k.row);
    // Made with the far expire, then ended now.
    EXPECT_EQ(log_.contains("INSERT INTO blocks_info("), 1);
    // By now the row holds its final expire date, so the far one it was inserted with can only be
    // seen in the logged statement.
    EXPECT_NE(log_.text().find("','2000000000','0','"), std::string::npos);
    EXPECT_EQ(q("SELECT is_deleted,expire_date FROM blocks_info WHERE id=" + id), (Rows{{"1", std::to_string(kT)}}));
    EXPECT_EQ(one(k.word_after), "0");
    EXPECT_EQ(c.blocks.count(atoi(id.c_str())), 0u);
  }
  EXPECT_EQ(c.users.at(2).is_blocked, 0);
  // The link's unprepay stretch had no recorded start: it counts from the period's start.
  EXPECT_EQ(periods(10), row4(0, kT - kS, 0, 0));
}

// An unlimited account is blocked only when balance plus credit falls below a bound just under
// zero: -10 + 10.5 passes, 5 - 5.01 = -0.01 does not. An account that is not unlimited is blocked
// even with a balance of 100. The two recalc columns become the unabon and unprepay bits, so 0x10
// grows to 0x30 or 0x50.
TEST_F(BlocksTest, FundsBlockOfAnAccount) {
  base();
  struct Case {
    const char* name;
    int unlimited;
    double balance, credit;
    int recalc_abon, recalc_prepaid;
    bool blocked;
    int word;
  };
  const Case cases[] = {
      {"unlimited at zero", 1, 0, 0, 0, 0, false, 0},
      {"unlimited just above the bound", 1, -0.000005, 0, 0, 0, false, 0},
      {"unlimited with credit", 1, -10, 10.5, 1, 1, false, 0},
      {"unlimited at -0.01", 1, 5, -5.01, 0, 0, true, 0x10},
      {"limited with money", 0, 100, 0, 1, 0, true, 0x30},
      {"limited, unprepay", 0, -1, 0, 0, 1, true, 0x50},
  };
  int n = 0;
  for (const Case& k : cases) {
    // The accounts get the ids 30 to 35 in table order. The second loop starts again from n = 0
    // and so finds the same account for each case.
    const int id = 30 + n++;
    // Six decimals are needed to keep the balance of -0.000005; with fewer it would be written as
    // zero and miss the bound.
    sql(format_string("INSERT INTO accounts(id,unlimited,balance,credit,block_recalc_abon,block_recalc_prepaid,"
                      "int_status) VALUES (%i,%i,%.6f,%.6f,%i,%i,1);"
                      "INSERT INTO users(id,login,basic_account) VALUES (%i,'f%i',%i);"
                      "INSERT INTO users_accounts(uid,account_id) VALUES (%i,%i)",
                      id, k.unlimited, k.balance, k.credit, k.recalc_abon, k.recalc_prepaid, id, id, id, id, id));
  }
  start();
  DBACache& c = cache();
  n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int id = 30 + n++;
    dba_->block_account4balance(id, kT + 500);
    EXPECT_EQ(c.accounts.at(id).is_blocked, k.word);
    const Rows rows = q(format_string(
        "SELECT what_blocked,block_type,start_date,expire_date,unabon,unprepay FROM blocks_info WHERE account_id=%i",
        id));
    if (k.blocked)
      EXPECT_EQ(rows, (Rows{{"2", "1", std::to_string(kT), std::to_string(kT + 500), std::to_string(k.recalc_abon),
                             std::to_string(k.recalc_prepaid)}}));
    else
      EXPECT_TRUE(rows.empty());
    // A funds block also switches the internet off, and where none is made the status stays 1.
    EXPECT_EQ(one(format_string("SELECT int_status FROM accounts WHERE id=%i", id)), k.blocked ? "0" : "1");
  }
}

// The block ends three seconds before the link's period does. Besides the type 1 bit 0x10 the
// account gets the funds-period mark 0x1000, together 0x1010 or 4112.
TEST_F(BlocksTest, FundsBlockForALinksPeriodMarksTheAccountUntilATypeOneBlockEnds) {
  base();
  start();
  DBACache& c = cache();
  dba_->block_account4slink(10);
  ASSERT_EQ(c.blocks.size(), 1u);
  // A copy, not a reference, because unblock_link removes the cached block.
  const block_info b = c.blocks.begin()->second;
  EXPECT_EQ(b.what_blocked, kBlockAccount);
  EXPECT_EQ(b.account_id, 1);
  EXPECT_EQ(b.block_type, kBlockTypeFunds);
  EXPECT_EQ(b.expire_date, kE - 3);
  EXPECT_EQ(c.accounts.at(1).is_blocked, 0x1010);
  EXPECT_EQ(one("SELECT is_blocked FROM accounts WHERE id=1"), "4112");
  EXPECT_EQ(drained(), "38:1");

  dba_->unblock_link(b.id, kT + 10);
  // Ending the type 1 block clears the mark along with the type's own bits, so nothing of 0x1010
  // is left.
  EXPECT_EQ(c.accounts.at(1).is_blocked, 0);
  EXPECT_EQ(one("SELECT is_blocked FROM accounts WHERE id=1"), "0");
}

// Both the block in force and the planned one are closed with the present as their expire date,
// even though block 51 would start only at kT + 100. The other link's block and the user's block
// stay as they are.
TEST_F(BlocksTest, ClosingALinksBlocksDropsThemFromTableAndCache) {
  base();
  block_row(50, kBlockLink, 10, 0, kT - 10, kT + 10);
  block_row(51, kBlockLink, 10, kBlockTypeFunds, kT + 100, kT + 200, 1);
  block_row(52, kBlockLink, 11, 0, kT - 10, kT + 10);
  block_row(53, kBlockUser, 1, 0, kT - 10, kT + 10);
  start();
  DBACache& c = cache();
  dba_->close_link_blocks(10);
  EXPECT_EQ(q("SELECT id,is_deleted,expire_date FROM blocks_info ORDER BY id"),
            (Rows{{"50", "1", std::to_string(kT)},
                  {"51", "1", std::to_string(kT)},
                  {"52", "0", std::to_string(kT + 10)},
                  {"53", "0", std::to_string(kT + 10)}}));
  EXPECT_EQ(c.blocks.count(50), 0u);
  EXPECT_EQ(c.blocks.count(51), 0u);
  EXPECT_EQ(c.blocks.count(52), 1u);
  EXPECT_EQ(c.blocks.count(53), 1u);
  // Two blocks were closed, but one rehash call covers them.
  EXPECT_EQ(g_rehash_calls, 1);
}

TEST_F(BlocksTest, MovingALinksBlocksAppliesThoseInForceToTheReplacement) {
  base();
  block_row(60, kBlockLink, 10, kBlockTypeFunds, kT - 10, kT + 1000, 0, 1, 0);  // in force
  block_row(61, kBlockLink, 10, 2, kT + 100, kT + 200, 1);                      // planned
  block_row(62, kBlockLink, 10, 0, kT - 10, kT + 10, 0, 0, 0, 1);               // ended
  block_row(63, kBlockLink, 20, 0, kT - 10, kT + 10);
  // 48 is 0x30, the word that block 60 of type 1 with unabon gives, and link 20 gets the 1 for its
  // type 0 block. Words and rows thus agree before the move.
  sql("UPDATE periodic_service_links SET is_blocked=48 WHERE id=10; UPDATE periodic_service_links SET is_blocked=1 "
      "WHERE id=20");
  start();
  DBACache& c = cache();
  // The live rows change their slink_id in the table and in the cache, while the deleted row 62
  // stays with the old link.
  dba_->move_link_blocks(10, 11);
  EXPECT_EQ(q("SELECT id,slink_id FROM blocks_info ORDER BY id"),
            (Rows{{"60", "11"}, {"61", "11"}, {"62", "10"}, {"63", "20"}}));
  EXPECT_TRUE(q("SELECT id FROM blocks_info WHERE slink_id=10 AND what_blocked=3 AND is_deleted=0").empty());
  for (const auto& [id, b] : c.blocks) EXPECT_NE(b.slink_id, 10) << id;
  EXPECT_EQ(c.blocks.at(60).slink_id, 11);
  EXPECT_EQ(c.blocks.at(61).slink_id, 11);
  EXPECT_TRUE(c.blocks.at(61).is_planning);
  EXPECT_EQ(c.blocks.at(63).slink_id, 20);
  // The replacement carries the block in force, not the planned one.
  EXPECT_EQ(c.periodic_slinks.at(11).is_blocked, 0x30);
  EXPECT_EQ(one("SELECT is_blocked FROM periodic_service_links WHERE id=11"), "48");
  // The replacement counts its unabon time from the move at kT, not from the block's own start at
  // kT - 10.
  EXPECT_EQ(periods(11), row4(0, 0, kT, 0));
  EXPECT_EQ(c.periodic_slinks.at(20).is_blocked, 1);
}

}  // namespace
