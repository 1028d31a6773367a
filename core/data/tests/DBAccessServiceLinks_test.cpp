// Service links through the fill: the records of each kind, the link checks and the
// unexpected-row reports, the traffic counters and the IP-group binding, the users-accounts
// pairs, the prepaid set-up, group leaders, the entry-or-new accessors and a user's addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/DBA_IPgroups.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// One report of the repair file as written, without its closing blank line.
std::string error_block(const std::string& message, const std::string& description, const std::string& statement) {
  // An empty statement ends the block after the description, so error_block("m", "d", "") is "--
  // ERROR m\n-- SQL DESC d". With a statement, a line break comes before it and a semicolon after
  // it. The result has to equal one element of blocks(), which cuts the separating blank line off.
  return "-- ERROR " + message + "\n-- SQL DESC " + description + (statement.empty() ? "" : "\n" + statement + ";");
}

// What the listener saw of each message while it ran.
struct Seen {
  // Target and action tell the messages apart; the binding test filters on the target, because a
  // re-fill may announce other things besides IP groups.
  int target, action;
  // Kept for comparing addresses only, to show that the announced object is the index's own record
  // and not a copy.
  void* ptr;
  // Copied while the callback runs, so a later change to the group record cannot alter what the
  // test sees. It stays 0 for targets other than IP groups.
  int slink_id;
};

// Records messages for a test that keeps the object on its stack. The destructor unregisters it,
// because the rehash manager would otherwise hold a pointer to a dead object once the test body
// ends.
class Listener : public RehashListener {
 public:
  ~Listener() override { unregister(); }
  int on_rehash(int target, int action, void* ptr) override {
    // The pointer's real type depends on the target, so the cast is made for kRehashIPGroup alone.
    // Reading any other target's object as a group would be undefined behaviour.
    seen.push_back({target, action, ptr, target == kRehashIPGroup ? static_cast<ip_group_info*>(ptr)->slink_id : 0});
    return 0;
  }
  std::vector<Seen> seen;
};

// Fixture for filling the cache from link rows. Tests insert their rows first and call start()
// afterwards, since the start is what reads the tables; rows changed later show up after
// reverify().
class SlinksTest : public DataTest {
 protected:
  // Points the reports at repair_, the same path that blocks() reads, so the fill and the helpers
  // below agree on one file.
  void start() { start_data("log_file_verificator = " + repair_ + "\n"); }
  DBACache& cache() { return *dba_->cache(); }
  // The string may hold several statements separated by semicolons, which the helpers below use to
  // insert into many tables with one call.
  void sql(const std::string& s) { db_.exec_root(s); }

  // Users and accounts 1 and 2 (no basic account: the check adds no pairs). Services with
  // id = type from once (1) to dial-up (5) with their kind rows, and 6, an IP-traffic service
  // without classes. Classes 3, 5, 6; service 3 counts 3 (prepaid 100) and 5, both in group 9.
  void base() {
    // Services 3 and 6 both have type 3 but different tst_id values. Id 1 leads to the two class
    // rows, id 2 to none, so a test picks service 3 when prepaid units or groups matter and
    // service 6 when they must not interfere.
    sql("INSERT INTO accounts(id) VALUES (1),(2);"
        "INSERT INTO users(id,login) VALUES (1,'u1'),(2,'u2');"
        "INSERT INTO services_data(id,service_type) VALUES (1,1),(2,2),(3,3),(4,4),(5,5),(6,3);"
        "INSERT INTO once_service_data(id,cost) VALUES (1,2.5);"
        "INSERT INTO periodic_services_data(id) VALUES (2),(3),(4),(5),(6);"
        "INSERT INTO iptraffic_services_data(id,tst_id) VALUES (3,1),(6,2);"
        "INSERT INTO hotspot_services_data(id) VALUES (4);"
        "INSERT INTO dialup_services_data(id) VALUES (5);"
        "INSERT INTO t_class(id) VALUES (3),(5),(6);"
        "INSERT INTO traf_serv_tclasses(tst_id,tclass_id,prepaid_units,group_id) VALUES (1,3,100,9),(1,5,0,9)");
  }
  // A service_links row, with its periodic row for the periodic types.
  void link(int id, int service, int user = 1, int account = 1) {
    // The defaults suit tests that do not care about ownership. The values go in unchecked, so the
    // caller must name a user, account and service that exist unless it wants the link rejected.
    sql(format_string("INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (%i,%i,%i,%i)", id, user,
                      account, service));
    // The range goes by service id, not by type: it covers the services of base() that have
    // periodic rows. A link to service 9, which a later test adds with type 3, therefore gets no
    // periodic row from here.
    if (service >= 2 && service <= 6) sql(format_string("INSERT INTO periodic_service_links(id) VALUES (%i)", id));
  }
  void ip_link(int id, int service, int group, int downloaded_id, int user = 1, int account = 1) {
    // The common row comes first, then the IP-traffic row with the same id. Tests pass group 0 for
    // a link without addresses, and downloaded_id is the key under which the link's traffic
    // counters are found.
    link(id, service, user, account);
    sql(format_string("INSERT INTO iptraffic_service_links(id,ip_group_id,downloaded_id) VALUES (%i,%i,%i)", id, group,
                      downloaded_id));
  }
  // One valid link of each kind, links interleaved over the users and accounts:
  // 1 once (user 1, account 1), 2 periodic (2, 1), 3 IP traffic (1, 2), 4 hotspot (1, 1),
  // 5 dial-up (2, 2).
  void standard_links() {
    // Link id and service id are equal in all five calls. Walking them in order gives user 1 the
    // links 1, 3, 4 and user 2 the links 2, 5, while account 1 gets 1, 2, 4 and account 2 gets 3,
    // 5. The two groupings differ, so mixing up users and accounts would show.
    link(1, 1, 1, 1);
    link(2, 2, 2, 1);
    link(3, 3, 1, 2);
    link(4, 4, 1, 1);
    link(5, 5, 2, 2);
    sql("INSERT INTO once_service_links(id,discount_date,charged) VALUES (1,1700000000,1);"
        "UPDATE periodic_service_links SET is_blocked=16, discount_period_id=0, discounted_in_curr_period=12.5, "
        "start_date=1000, is_planned=1, expire_date=2000, need_del=1, unprepay_period=31, unabon_period=32, "
        "start_block_unabon=33, start_block_unprepay=34 WHERE id=2;"
        "INSERT INTO iptraffic_service_links(id,ip_group_id,downloaded_id,recalc_type,flags) VALUES (3,7,70,2,4);"
        "INSERT INTO hotspot_service_links(id,time_in_curr_disc_period,old_time,login,password) "
        "VALUES (4,41,42,'HotUser\xC3\x84Z','PwD');"
        "INSERT INTO dialup_service_links(id,time_in_curr_disc_period,old_time,login,password,allowed_cid,"
        "callback_enabled,allowed_csid) VALUES (5,51,52,'DialUp','Secret','555-1',1,'csid-7');"
        "INSERT INTO ip_groups(ip_group_id,ip,mask) VALUES (7,167772160,4294967040)");
  }

  // The report blocks of the repair file (and its header and summary).
  std::vector<std::string> blocks() const {
    std::vector<std::string> out;
    const std::string file = read_file(repair_);
    // Cuts at each blank line. For "a\n\nb\n\n" the first cut is at 1, the scan resumes at 3, the
    // second cut is at 4 and the scan stops at 6, the file size, giving "a" and "b".
    for (size_t at = 0; at < file.size();) {
      size_t end = file.find("\n\n", at);
      // A last block without a blank line runs to the end of the file; adding 2 then moves the
      // position past the size, which ends the loop.
      if (end == std::string::npos) end = file.size();
      out.push_back(file.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }
  // The position of the block among the reports, -1 when absent; fails when it is there twice.
  int position(const std::string& block) const {
    // Read once, so that the index and the duplicate check refer to the same state of the file.
    const std::vector<std::string> all = blocks();
    int at = -1;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == block) {
        // On the first match the index is still -1. A second match records a failure without
        // stopping the test, and the index moves to the later block.
        EXPECT_EQ(at, -1) << "reported twice: " << block;
        at = static_cast<int>(i);
      }
    return at;
  }
  // Reports whose first line starts with this text.
  int reports_starting(const std::string& prefix) const {
    int n = 0;
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test. The comparison adds 1 for a match and 0 otherwise.
    for (const std::string& b : blocks()) n += b.rfind(prefix, 0) == 0;
    return n;
  }

  // The initializer may use dir_ because the base class is constructed before this class's
  // members.
  std::string repair_ = dir_.path + "/verificator.sql";
};

// Puts one valid link of each kind through the fill, checks the common record and the kind record
// field by field, then fills again to see that nothing is doubled or left stale.
TEST_F(SlinksTest, LinksOfEachKindLoadWithTheirMembers) {
  base();
  standard_links();
  start();
  DBACache& c = cache();

  // Fatal on purpose: if links are missing, the lookups with at() below would throw instead of
  // giving a readable failure.
  ASSERT_EQ(c.slinks.size(), 5u);
  const slink_info& l3 = c.slinks.at(3);
  EXPECT_EQ(l3.id, 3);
  EXPECT_EQ(l3.user_id, 1);
  EXPECT_EQ(l3.account_id, 2);
  EXPECT_EQ(l3.service_id, 3);
  EXPECT_EQ(l3.tariff_link_id, 0);
  // The lists hold link ids in the order the rows were read, which here is ascending.
  EXPECT_EQ(c.users.at(1).link_ids, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(c.users.at(2).link_ids, (std::vector<int>{2, 5}));
  EXPECT_EQ(c.accounts.at(1).link_ids, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(c.accounts.at(2).link_ids, (std::vector<int>{3, 5}));
  // The count is kept on the service while links are loaded. Services 1 to 5 have one link each
  // and service 6 has none, so it must stay 0.
  for (int s = 1; s <= 5; ++s) EXPECT_EQ(c.services.at(s).links_count, 1) << s;
  EXPECT_EQ(c.services.at(6).links_count, 0);

  const once_slink_info& o = c.once_slinks.at(1);
  EXPECT_EQ(o.id, 1);
  EXPECT_EQ(o.discount_date, 1700000000);
  // The stored 1 has to match the constant the rest of the code compares with.
  EXPECT_EQ(o.charged, kOnceCharged);

  EXPECT_EQ(c.periodic_slinks.size(), 4u);  // every link but the once link
  const periodic_slink_info& p = c.periodic_slinks.at(2);
  EXPECT_EQ(p.id, 2);
  EXPECT_EQ(p.is_blocked, 16);
  EXPECT_DOUBLE_EQ(p.discounted_in_curr_period, 12.5);
  EXPECT_EQ(p.start_date, 1000);
  EXPECT_EQ(p.expire_date, 2000);
  // These two columns are stored as 1 and arrive as booleans, unlike is_blocked, whose 16 has to
  // survive as a number.
  EXPECT_TRUE(p.is_planned);
  EXPECT_TRUE(p.need_del);
  // The insert leaves this field out, and it must load as 0 rather than as a leftover value.
  EXPECT_EQ(p.del_mark_time, 0);
  EXPECT_EQ(p.unprepay_period, 31);
  EXPECT_EQ(p.unabon_period, 32);
  EXPECT_EQ(p.start_block_unabon, 33);
  EXPECT_EQ(p.start_block_unprepay, 34);

  const iptraffic_slink_info& ip = c.iptraffic_slinks.at(3);
  EXPECT_EQ(ip.id, 3);
  EXPECT_EQ(ip.ip_group_id, 7);
  EXPECT_EQ(ip.downloaded_id, 70);
  EXPECT_EQ(ip.recalc_type, 2);
  EXPECT_EQ(ip.flags, 4);
  // No downloaded row uses id 70 in this test, so the link has no traffic from which a leader
  // could come.
  EXPECT_TRUE(ip.group_leaders.empty());
  EXPECT_TRUE(ip.is_quota_executed.empty());

  // Logins: lower case in the cache, ASCII letters only; the rows keep their case.
  const hotspot_slink_info& h = c.hotspot_slinks.at(4);
  EXPECT_EQ(h.id, 4);
  EXPECT_EQ(h.time_in_curr_disc_period, 41);
  EXPECT_EQ(h.old_time, 42);
  EXPECT_EQ(h.login, "hotuser\xC3\x84z");
  // Passwords are not folded as the logins are: "PwD" keeps its capitals, since changing them
  // would break the comparison at login.
  EXPECT_EQ(h.password, "PwD");
  const dialup_slink_info& d = c.dialup_slinks.at(5);
  EXPECT_EQ(d.id, 5);
  EXPECT_EQ(d.time_in_curr_disc_period, 51);
  EXPECT_EQ(d.old_time, 52);
  EXPECT_EQ(d.callback_enabled, 1);
  EXPECT_EQ(d.login, "dialup");
  EXPECT_EQ(d.password, "Secret");
  EXPECT_EQ(d.allowed_cid, "555-1");
  EXPECT_EQ(d.allowed_csid, "csid-7");
  EXPECT_EQ(db_.query_root("SELECT login FROM hotspot_service_links WHERE id=4"), (Rows{{"HotUser\xC3\x84Z"}}));
  EXPECT_EQ(db_.query_root("SELECT login FROM dialup_service_links WHERE id=5"), (Rows{{"DialUp"}}));

  // The Called-Station-Id restriction survives a re-fill.
  c.dialup_slinks.at(5).allowed_csid = "stale";
  // The value was overwritten by hand just before. Had it been left as loaded, a re-fill that
  // forgot the column would pass unnoticed.
  dba_->reverify();
  EXPECT_EQ(c.dialup_slinks.at(5).allowed_csid, "csid-7");
  // Appending to the old list would give 1, 3, 4, 1, 3, 4, and adding to the old count would give
  // 2. The re-fill has to start both from nothing.
  EXPECT_EQ(c.users.at(1).link_ids, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(c.services.at(3).links_count, 1);
  // The valid rows must not be reported in either of the two fills.
  EXPECT_EQ(reports_starting("-- ERROR unexpected row"), 0);
}

// The pairs load without base(), so no user or account rows are set up for them. Rows marked
// deleted are skipped, and the others are entered in two maps at once, one by user and one by
// account.
TEST_F(SlinksTest, UsersAccountsBothWaysInRowOrder) {
  sql("INSERT INTO users_accounts(uid,account_id,is_deleted) VALUES "
      "(2,10,0),(1,30,0),(1,40,1),(1,10,0),(2,20,0),(3,50,1)");
  start();
  const DBACache& c = cache();
  // Live rows arrive as (2,10), (1,30), (1,10), (2,20). User 1 therefore lists 30 before 10, and
  // account 10 lists user 2 before user 1; sorted lists would fail. User 3 and accounts 40 and 50
  // have deleted rows only, so they get no key at all, not an empty list.
  EXPECT_EQ(c.user_accounts, (std::map<int, std::vector<int>>{{1, {30, 10}}, {2, {10, 20}}}));
  EXPECT_EQ(c.account_users, (std::map<int, std::vector<int>>{{10, {2, 1}}, {20, {2}}, {30, {1}}}));
}

// A link is checked for its user, then its account, then its service, and the first missing one
// ends the checks. The test also follows a rejected link into the next step of the fill.
TEST_F(SlinksTest, LinkChecksReportTheFirstFailureOnly) {
  base();
  struct Case {
    int id, user, account, service;
    const char* message;
    const char* description;
  };
  // Link 11 lacks all three objects, 12 lacks the account and the service, 13 lacks the service
  // alone. Each reports the first thing missing, which fixes the order of the checks.
  const Case cases[] = {
      {11, 99, 98, 97, "service link 11 refer to user 99 which not exist", "no sql, delete slink or create user"},
      {12, 1, 98, 97, "service link 12 refer to account 98 which not exist", "no sql, delete slink or create account"},
      {13, 1, 1, 97, "service link 13 refer to service 97 which not exist", "no sql, delete slink or create service"},
  };
  for (const Case& k : cases) {
    sql(format_string("INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (%i,%i,%i,%i)", k.id, k.user,
                      k.account, k.service));
    // The periodic row is valid in itself; it becomes an orphan because its link is refused, which
    // is the follow-up report looked for below.
    sql(format_string("INSERT INTO periodic_service_links(id) VALUES (%i)", k.id));
  }
  // A good link after the bad ones shows that a refusal does not stop the loading of later rows.
  link(14, 2);
  start();
  const DBACache& c = cache();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    // These descriptions begin with "no sql", so the block has no statement line and the last
    // argument is empty.
    const int link_report = position(error_block(k.message, k.description, ""));
    EXPECT_GE(link_report, 0) << read_file(repair_);
    // For link 11 the count would be 3 if the checks went on to the account and the service.
    EXPECT_EQ(reports_starting(format_string("-- ERROR service link %i refer", k.id)), 1);
    // Left out, so its periodic row has no link: reported by the next step.
    const int periodic_report = position(
        error_block(format_string("unexpected row in periodic_service_links with id %i", k.id),
                    "delete row (NOT RECOMMENDED)",
                    format_string("-- UPDATE periodic_service_links SET is_deleted=1 WHERE id='%i'", k.id)));
    // Links are read before the periodic rows, so the cause stands above its consequence in the
    // repair file.
    EXPECT_GT(periodic_report, link_report);
    EXPECT_EQ(c.slinks.count(k.id), 0u);
    EXPECT_EQ(c.periodic_slinks.count(k.id), 0u);
  }
  // Links 12 and 13 also name user 1, and 13 names account 1. Their absence shows that a link
  // joins the lists only after all its checks have passed.
  EXPECT_EQ(c.users.at(1).link_ids, std::vector<int>{14});
  EXPECT_EQ(c.accounts.at(1).link_ids, std::vector<int>{14});
  EXPECT_EQ(c.services.at(2).links_count, 1);
}

// A kind row is kept only if its link exists and the link's service is of that kind. Each case
// breaks this in one way, and the last one breaks the class check of the traffic counters instead.
TEST_F(SlinksTest, KindRowsWithoutTheirLinkAreReported) {
  base();
  standard_links();  // valid rows of every kind around the bad ones
  struct Case {
    const char* rows;
    std::string message, description, statement;
    // Returns true if the bad row got into the cache, so the test expects false from it.
    std::function<bool(const DBACache&)> cached;
  };
  const std::string kDel = "delete row (NOT RECOMMENDED)";
  // Links 31 to 35 exist but their services are of another kind, such as link 32, periodic with a
  // hotspot row; row 600 has no link at all. The downloaded case uses id 70 of valid link 3 with
  // class 99, which base() does not create, and its report carries a DELETE that is not commented
  // out.
  const Case cases[] = {
      {"INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (31,1,1,1);"
       "INSERT INTO periodic_service_links(id) VALUES (31)",
       "unexpected row in periodic_service_links with id 31", kDel,
       "-- UPDATE periodic_service_links SET is_deleted=1 WHERE id='31'",
       [](const DBACache& c) { return c.periodic_slinks.count(31) > 0; }},
      {"INSERT INTO periodic_service_links(id) VALUES (600)", "unexpected row in periodic_service_links with id 600",
       kDel, "-- UPDATE periodic_service_links SET is_deleted=1 WHERE id='600'",
       [](const DBACache& c) { return c.periodic_slinks.count(600) > 0; }},
      {"INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (32,1,1,2);"
       "INSERT INTO periodic_service_links(id) VALUES (32); INSERT INTO hotspot_service_links(id) VALUES (32)",
       "unexpected row in hotspot_service_links with id 32", kDel,
       "-- UPDATE hotspot_service_links SET is_deleted=1 WHERE id='32'",
       [](const DBACache& c) { return c.hotspot_slinks.count(32) > 0; }},
      {"INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (33,1,1,4);"
       "INSERT INTO periodic_service_links(id) VALUES (33); INSERT INTO dialup_service_links(id) VALUES (33)",
       "unexpected row in dialup_service_links with id 33", kDel,
       "-- UPDATE dialup_service_links SET is_deleted=1 WHERE id='33'",
       [](const DBACache& c) { return c.dialup_slinks.count(33) > 0; }},
      {"INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (34,1,1,5);"
       "INSERT INTO periodic_service_links(id) VALUES (34); INSERT INTO iptraffic_service_links(id) VALUES (34)",
       "unexpected row in iptraffic_service_links with id 34", kDel,
       "-- UPDATE iptraffic_service_links SET is_deleted=1 WHERE id='34'",
       [](const DBACache& c) { return c.iptraffic_slinks.count(34) > 0; }},
      {"INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (35,1,1,2);"
       "INSERT INTO periodic_service_links(id) VALUES (35); INSERT INTO once_service_links(id) VALUES (35)",
       "unexpected row in once_service_links with id 35", kDel,
       "-- UPDATE once_service_links SET is_deleted=1 WHERE id='35'",
       [](const DBACache& c) { return c.once_slinks.count(35) > 0; }},
      {"INSERT INTO downloaded(downloaded_id,tclass_id,qnt) VALUES (70,99,5)",
       "record with downloaded_id=70 in downloaded refers to tclass 99 which not exist", "delete record",
       "DELETE FROM downloaded WHERE downloaded_id='70' AND tclass_id='99'",
       [](const DBACache& c) { return c.iptraffic_slinks.at(3).qnt.count(99) > 0; }},
  };
  // All bad rows go in before a single fill, so this also shows that one rejected row does not
  // hide or disturb another.
  for (const Case& k : cases) sql(k.rows);
  start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_GE(position(error_block(k.message, k.description, k.statement)), 0) << read_file(repair_);
    EXPECT_FALSE(k.cached(cache()));
  }
  // Six of the seven cases are of this form. A higher number would mean that a valid row was
  // reported too, or that a bad row was reported twice.
  EXPECT_EQ(reports_starting("-- ERROR unexpected row in "), 6);
  EXPECT_EQ(reports_starting("-- ERROR record with downloaded_id="), 1);
  // One valid row of each of these three kinds must still be there, so the sum is 1 + 1 + 1.
  EXPECT_EQ(cache().hotspot_slinks.count(4) + cache().dialup_slinks.count(5) + cache().once_slinks.count(1), 3u);
}

// Rows of the downloaded table reach a link through its downloaded_id, and each column becomes a
// map from class to value.
TEST_F(SlinksTest, TrafficCountersByDownloadedId) {
  base();
  // Service 6 counts no classes, so the prepaid set-up has nothing to work on and the stored
  // numbers come back as written.
  ip_link(20, 6, 7, 70);
  ip_link(21, 6, 7, 72);  // no downloaded rows
  // The large values do not fit in 32 bits: read that way, 5000000000 would become 705032704,
  // 4294967297 would become 1 and 8589934592 would become 0.
  sql("INSERT INTO ip_groups(ip_group_id,ip,mask) VALUES (7,167772160,4294967040);"
      "INSERT INTO downloaded(downloaded_id,tclass_id,qnt,old_prepay,custom_prepay,discounted,downed_as_prepaid,"
      "traffic_quota) VALUES "
      "(70,3,5000000000,4294967297,6000000000,1.25,4294967303,8589934592),"
      "(70,0,11,12,13,0.5,14,15),"  // class 0 is taken without a check
      "(71,3,1,1,1,1,1,1),"          // no link names it
      "(70,5,1,2,3,4,5,6)");
  start();
  const iptraffic_slink_info& l = cache().iptraffic_slinks.at(20);
  // The keys come out sorted by class although class 3 was inserted before 0. Nothing from id 71
  // appears here, as its rows belong to no link.
  EXPECT_EQ(l.qnt, (std::map<int, int64_t>{{0, 11}, {3, 5000000000LL}, {5, 1}}));
  EXPECT_EQ(l.old_prepay, (std::map<int, int64_t>{{0, 12}, {3, 4294967297LL}, {5, 2}}));
  EXPECT_EQ(l.custom_prepay, (std::map<int, int64_t>{{0, 13}, {3, 6000000000LL}, {5, 3}}));
  EXPECT_EQ(l.discounted, (std::map<int, double>{{0, 0.5}, {3, 1.25}, {5, 4}}));
  EXPECT_EQ(l.downed_as_prepaid, (std::map<int, int64_t>{{0, 14}, {3, 4294967303LL}, {5, 5}}));
  EXPECT_EQ(l.traffic_quota, (std::map<int, int64_t>{{0, 15}, {3, 8589934592LL}, {5, 6}}));

  // Having no rows leaves the six maps empty; no zero entries are made for the known classes.
  const iptraffic_slink_info& empty = cache().iptraffic_slinks.at(21);
  EXPECT_EQ(empty.downloaded_id, 72);
  EXPECT_TRUE(empty.qnt.empty());
  EXPECT_TRUE(empty.old_prepay.empty());
  EXPECT_TRUE(empty.custom_prepay.empty());
  EXPECT_TRUE(empty.discounted.empty());
  EXPECT_TRUE(empty.downed_as_prepaid.empty());
  EXPECT_TRUE(empty.traffic_quota.empty());
  // Neither class 0 nor the ownerless id 71 counts as an error, so the file holds no such report.
  EXPECT_EQ(reports_starting("-- ERROR record with downloaded_id="), 0);
}

// Follows the tie between a link and its address group: set by the fill, left alone by a re-fill,
// and announced when it is really made anew.
TEST_F(SlinksTest, IPTrafficLinksAreBoundToTheirGroups) {
  base();
  ip_link(20, 3, 7, 0);
  ip_link(21, 3, 8, 0);
  ip_link(22, 3, 77, 0);  // the group has no address rows
  sql("INSERT INTO ip_groups(ip_group_id,ip,mask) VALUES (7,167772160,4294967040),(8,167772416,4294967040)");
  start();
  DBA_IPgroups* index = DBA_IPgroups::instance();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->__get_ip_group(7).slink_id, 20);
  EXPECT_EQ(index->__get_ip_group(8).slink_id, 21);
  // Group 77 exists only because link 22 names it. Its link id of 22 shows that the fill created
  // and bound it, with an empty address list.
  const ip_group_info created = index->__get_ip_group(77);
  EXPECT_EQ(created.slink_id, 22);
  EXPECT_TRUE(created.entries.empty());
  EXPECT_EQ(cache().iptraffic_slinks.at(22).ip_group_id, 77);

  // A re-fill announces neither the bound group nor the created one.
  Listener listener;
  // Added after start(), so the messages of the first fill are not recorded and what follows comes
  // from the re-fill.
  registry()->rehash()->add_listener(&listener);
  dba_->reverify();
  std::vector<Seen> groups;
  for (const Seen& s : listener.seen)
    if (s.target == kRehashIPGroup) groups.push_back(s);
  EXPECT_TRUE(groups.empty());
  // A group that comes out of the index without a link is bound by step 11 and announced
  // once. The index's own loader binds every group a live link names, so a fill never gets
  // there: unbind it by hand and bind it as step 11 does.
  {
    // The index is changed under its mutex. The inner block gives the mutex up before
    // link_ip_group is called below, because std::mutex must not be locked twice by the same
    // thread.
    std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
    index->get_ip_group(7).slink_id = 0;
  }
  listener.seen.clear();
  // The arguments are the link id, then the group id.
  index->link_ip_group(20, 7);
  for (const Seen& s : listener.seen)
    if (s.target == kRehashIPGroup) groups.push_back(s);
  // The earlier check expects this list to be empty, so a size of 1 stands for one message from
  // the call above.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].action, kRehashAdded);
  EXPECT_EQ(groups[0].ptr, &index->get_ip_group(7));
  // This id was copied during the callback. A value of 20 means the group was bound before it was
  // announced, so a listener can already rely on it.
  EXPECT_EQ(groups[0].slink_id, 20);
  EXPECT_EQ(index->__get_ip_group(7).slink_id, 20);
  EXPECT_EQ(index->__get_ip_group(77).slink_id, 22);
  // Declared after the listener, so it is released first, and the listener's destructor runs
  // without this mutex held.
  std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
  EXPECT_EQ(index->find_slink_by_ip(167772161u), 20);  // 10.0.0.1
}

// Where the stored downed_as_prepaid is 0 and the service counts the class, the fill sets it to
// the smaller of the traffic and prepaid units + old_prepay + custom_prepay.
TEST_F(SlinksTest, PrepaidSetUp) {
  base();  // service 3 counts class 3 with 100 prepaid units; class 6 is not its
  struct Case {
    const char* name;
    int tclass;
    int64_t qnt, old_prepay, custom_prepay, downed, want;
  };
  // With 100 prepaid units, 500 of traffic and 50 old give 150, but 120 of traffic gives 120. A
  // stored 7 is left alone. The large case gives 5000000100, which 32-bit arithmetic would spoil.
  const Case cases[] = {
      {"prepaid plus old prepay below the traffic", 3, 500, 50, 0, 0, 150},
      {"custom prepay counts", 3, 500, 0, 30, 0, 130},
      {"traffic below the prepaid", 3, 120, 50, 0, 0, 120},
      {"a stored value stays", 3, 500, 50, 0, 7, 7},
      {"no traffic", 3, 0, 50, 0, 0, 0},
      {"above 2^32", 3, 10000000000LL, 5000000000LL, 0, 0, 5000000100LL},
      {"a class the service does not count", 6, 500, 50, 0, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    // One number serves as link id and downloaded_id, so the cases use ids 100 to 106 and do not
    // share counters.
    const int id = 100 + static_cast<int>(i);
    ip_link(id, 3, 0, id);
    // The casts are needed because %lld expects long long, while int64_t is plain long on some
    // platforms.
    sql(format_string("INSERT INTO downloaded(downloaded_id,tclass_id,qnt,old_prepay,custom_prepay,downed_as_prepaid) "
                      "VALUES (%i,%i,%lld,%lld,%lld,%lld)",
                      id, k.tclass, static_cast<long long>(k.qnt), static_cast<long long>(k.old_prepay),
                      static_cast<long long>(k.custom_prepay), static_cast<long long>(k.downed)));
  }
  start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const iptraffic_slink_info& l = cache().iptraffic_slinks.at(100 + static_cast<int>(i));
    // The entry must exist even where the wanted value is 0, because the downloaded row itself
    // creates it.
    ASSERT_EQ(l.downed_as_prepaid.count(k.tclass), 1u);
    EXPECT_EQ(l.downed_as_prepaid.at(k.tclass), k.want);
  }
}

// Service 9 is of type 3 and has a periodic row but no IP-traffic row. A link to it makes the
// prepaid set-up throw, and the error must end the start rather than leave a half-filled cache
// marked as ready.
TEST_F(SlinksTest, PrepaidSetUpWithoutTheIPTrafficServiceEndsTheFill) {
  base();
  sql("INSERT INTO services_data(id,service_type) VALUES (9,3); INSERT INTO periodic_services_data(id) VALUES (9)");
  ip_link(9, 9, 0, 0);
  // Brings up the pool without the data service, as start() would do the whole fill and the test
  // has to catch the exception itself.
  start_pool("log_file_verificator = " + repair_ + "\n");
  log_.mark();
  std::unique_ptr<SharedCtxDBA> dba(new SharedCtxDBA());  // a failed insertion leaves it to us
  EXPECT_THROW(registry()->set_dba(dba.get()), OBX::ModMap::initException);
  // If the registry still holds the object, it is the owner, and releasing the pointer prevents a
  // second delete. Otherwise the unique_ptr destroys it.
  if (registry()->find("dba") == dba.get()) dba.release();
  EXPECT_EQ(log_.count(3, "DBAExistingError", "trying to get not existing ip traffic service 9"), 1) << log_.text();
  EXPECT_EQ(log_.count(1, "OBX5 DBA", "Exception caught on startup. See debug log for detail"), 1);
  // The cache outlives the failed insertion, so the state at the moment of the error can still be
  // read.
  const DBACache& c = *DBACache::instance();
  EXPECT_FALSE(c.filled);
  EXPECT_EQ(c.iptraffic_slinks.count(9), 1u);  // step 11 stored it
  EXPECT_EQ(c.fw_rule_offset, 0);              // the settings step after it never ran
  EXPECT_EQ(read_file(repair_).find(" errors\n"), std::string::npos);  // nor the checks and the summary
}

// For each group the class with the most traffic leads. A challenger must have strictly more than
// the current leader; without a leader, the first counted class in id order takes the place.
TEST_F(SlinksTest, GroupLeaders) {
  base();
  ip_link(3, 3, 0, 0);
  start();
  // A reference to the cached record, since the test adds to its class map and the recalculation
  // has to see the change.
  iptraffic_service_info& service = cache().iptraffic_services.at(3);
  ASSERT_EQ(service.groups, (std::map<int, int>{{3, 9}, {5, 9}}));
  service.groups[6] = 0;  // a group 0 entry is skipped too; class 7 has none
  struct Case {
    const char* name;
    std::map<int, int64_t> qnt;
    std::map<int, int> before, after;
  };
  // With 100 for both classes, class 3 comes first and 5 cannot beat it; if 5 already leads, 3
  // cannot beat it either. With 50 for leader 5, class 3 wins. The last case keeps the entry of
  // group 4, though no class here belongs to that group.
  const Case cases[] = {
      {"equal traffic: the first class leads", {{3, 100}, {5, 100}}, {}, {{9, 3}}},
      {"strictly more traffic takes the lead", {{3, 100}, {5, 101}}, {{9, 3}}, {{9, 5}}},
      {"equal traffic keeps the earlier leader", {{3, 100}, {5, 100}}, {{9, 5}}, {{9, 5}}},
      {"a leader with less traffic loses", {{3, 100}, {5, 50}}, {{9, 5}}, {{9, 3}}},
      {"classes without a group or in group 0", {{6, 900}, {7, 900}}, {}, {}},
      {"leaders are not cleared", {{3, 1}}, {{4, 11}}, {{4, 11}, {9, 3}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The one link is used for all cases; its traffic and leaders are overwritten each time, so no
    // case depends on the previous one.
    iptraffic_slink_info& l = cache().iptraffic_slinks.at(3);
    l.qnt = k.qnt;
    l.group_leaders = k.before;
    dba_->recalc_group_leaders(l);
    EXPECT_EQ(l.group_leaders, k.after);
  }
}

// An existing link comes back as it is, a missing one is created in the cache. Calling these
// merely to look something up therefore adds an entry.
TEST_F(SlinksTest, EntryOrNewAccessors) {
  base();
  standard_links();
  start();
  DBACache& c = cache();
  iptraffic_slink_info& ip = dba_->get_iptraffic_slink_or_new(3);
  // Comparing addresses shows that the caller gets the cached record itself and can change it in
  // place.
  EXPECT_EQ(&ip, &c.iptraffic_slinks.at(3));
  EXPECT_EQ(ip.ip_group_id, 7);
  iptraffic_slink_info& new_ip = dba_->get_iptraffic_slink_or_new(40);
  EXPECT_EQ(&new_ip, &c.iptraffic_slinks.at(40));
  // The accessor writes the requested id into the new record; the other members checked here keep
  // their empty defaults.
  EXPECT_EQ(new_ip.id, 40);
  EXPECT_EQ(new_ip.ip_group_id, 0);
  EXPECT_TRUE(new_ip.qnt.empty());

  dialup_slink_info& d = dba_->get_dialup_slink_or_new(5);
  EXPECT_EQ(&d, &c.dialup_slinks.at(5));
  EXPECT_EQ(d.login, "dialup");
  dialup_slink_info& new_d = dba_->get_dialup_slink_or_new(41);
  EXPECT_EQ(&new_d, &c.dialup_slinks.at(41));
  EXPECT_EQ(new_d.id, 41);
  // Link 41 has no row in the database, so nothing could have filled in the login.
  EXPECT_TRUE(new_d.login.empty());
}

// Walks a user's links in order, takes those with an IP-traffic record and a group, and returns
// the group's addresses marked with the link id.
TEST_F(SlinksTest, AddressesOfAUser) {
  base();
  // User 1's links in row order: 20 (group 8), 21 periodic, 22 IP traffic without its row,
  // 23 with group 0, 24 (group 7, another account). User 2 owns 25 (group 9).
  ip_link(20, 3, 8, 0);
  link(21, 2);
  // No IP-traffic row is added, so the link is in the user's list but not in the IP-traffic map.
  link(22, 3);
  ip_link(23, 3, 0, 0);
  // The last two arguments are user 1 and account 2: addresses are collected by user, whatever the
  // account.
  ip_link(24, 3, 7, 0, 1, 2);
  ip_link(25, 3, 9, 0, 2, 1);
  sql("INSERT INTO ip_groups(ip_group_id,ip,mask,uname) VALUES "
      "(7,167772160,4294967040,'Alice'),(8,3232235520,4294901760,''),(7,167772421,4294967295,''),"
      "(9,167773184,4294967040,'')");
  start();
  // Both preconditions matter. Without link 22 in the list, or with it in the map, the skipping of
  // such links would not be exercised.
  ASSERT_EQ(cache().users.at(1).link_ids, (std::vector<int>{20, 21, 22, 23, 24}));
  ASSERT_EQ(cache().iptraffic_slinks.count(22), 0u);

  struct Want {
    uint32_t ip, mask;
    const char* uname;
    int slink_id;
  };
  // The order follows the links, so group 8 of link 20 precedes group 7 of link 24 although its
  // number is higher. Inside a group the row order holds. The stored 'Alice' comes back in lower
  // case.
  const std::vector<Want> want = {
      {3232235520u, 4294901760u, "", 20},  // 192.168.0.0/16
      {167772160u, 4294967040u, "alice", 24},  // 10.0.0.0/24
      {167772421u, 4294967295u, "", 24},  // 10.0.1.5/32
  };
  // A lambda cannot capture a data member by itself, so the pointer is copied into a local first.
  SharedCtxDBA* dba = dba_;
  struct Call {
    const char* name;
    std::function<void(std::vector<ip_group_entry>*)> run;
  };
  // Both entry points must return the same list, and the test holds no mutex around either call.
  const Call calls[] = {{"get_ips4user", [dba](std::vector<ip_group_entry>* out) { dba->get_ips4user(1, out); }},
                        {"get_ips4user_locked",
                         [dba](std::vector<ip_group_entry>* out) { dba->get_ips4user_locked(1, out); }}};
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    std::vector<ip_group_entry> out;
    call.run(&out);
    // Fatal, because the loop below indexes the result by the expected size. An entry from group 9
    // of user 2 would make it too long.
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i].ip, want[i].ip);
      EXPECT_EQ(out[i].mask, want[i].mask);
      EXPECT_EQ(out[i].uname, want[i].uname);
      // The link id is set on the returned copies, so a caller can tell which link an address came
      // from.
      EXPECT_EQ(out[i].slink_id, want[i].slink_id);
    }
  }
  // The link missing from the IP-traffic map is skipped and gains no record.
  EXPECT_EQ(cache().iptraffic_slinks.count(22), 0u);
  // The index's entries keep link id 0.
  EXPECT_EQ(DBA_IPgroups::instance()->__get_ip_group(7).entries[0].slink_id, 0);
}

}  // namespace
