// Link changes against a private database: the additions of each kind (rows, cache, rehash,
// timed-event requests), the refusals before any row, the discount period a new link gets,
// dial-up logins, the deletion of each kind with what hangs on it, and the end of a link's
// period.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/DBA_IPgroups.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// What the hooks saw; each TEST runs in its own process.
int g_now = 0;
int g_triggers = 0;
std::vector<int> g_sleeps;
std::vector<int> g_posts;  // bus codes: 38 internet off, 39 on

// What a listener saw of each message while it ran, the cache looked at that moment.
struct Seen {
  int target, action;
  int id;       // the link the record names (for groups: the group's link)
  bool cached;  // the pointer is the cached record
};

class Listener : public RehashListener {
 public:
  explicit Listener(DBACache* c) : c_(c) {}
  ~Listener() override { unregister(); }
  int on_rehash(int target, int action, void* ptr) override {
    Seen s{target, action, 0, false};
    if (target == kRehashIPGroup) {
      s.id = static_cast<ip_group_info*>(ptr)->slink_id;
      s.cached = true;
    } else if (target == kRehashDialupLink) {
      s.id = static_cast<dialup_slink_info*>(ptr)->id;
      s.cached = c_->dialup_slinks.count(s.id) && &c_->dialup_slinks.at(s.id) == ptr;
    } else if (target == kRehashHotspotLink) {
      s.id = static_cast<hotspot_slink_info*>(ptr)->id;
      s.cached = c_->hotspot_slinks.count(s.id) && &c_->hotspot_slinks.at(s.id) == ptr;
    } else if (target == kRehashTelLink) {
      s.id = static_cast<tel_slink_info*>(ptr)->id;
      s.cached = c_->telephony_links_storage.count(s.id) && &c_->telephony_links_storage.at(s.id) == ptr;
    }
    seen.push_back(s);
    return 0;
  }
  // Only the targets of link records and IP groups.
  std::vector<Seen> seen;

 private:
  DBACache* c_;
};

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const OBX::DBAError& e) {
    return e.type_name() + ": " + e.message();
  }
  return "";
}

constexpr uint32_t kNet7 = 167772160u;  // 10.0.0.0/24, IP group 7

class LinkChangesTest : public DataTest {
 protected:
  void SetUp() override {
    g_now = static_cast<int>(time(nullptr));
    g_triggers = 0;
    g_sleeps.clear();
    g_posts.clear();
  }

  // Periods 1 (account 1) and 2 (user 2, tariff link 10). Tariffs 1 and 2. Account 1 has its
  // internet on, flags 0, and tariff link 10 (tariff 1, next 2); account 2 has no period and
  // tariff link 20; account 3 and user 3 have no period at all. Services: 11 once, 12
  // periodic, 13 IP traffic, 14 hotspot, 15 dial-up with prefix "dl", 16 telephony, 17
  // periodic of tariff 2, 18 its own parent, 19 dial-up without prefix, 22 periodic of no
  // tariff; all of tariff 1 unless said, none expiring.
  void base() {
    sql(format_string("INSERT INTO discount_periods(id,start_date,end_date,periodic_type) VALUES "
                      "(1,%i,%i,3),(2,%i,%i,3),(3,%i,%i,3)",
                      g_now - 1000, g_now + 100000, g_now - 500, g_now + 50000, g_now + 1000, g_now + 90000));
    sql("INSERT INTO tariffs(id) VALUES (1),(2);"
        "INSERT INTO accounts(id,discount_period_id,int_status,flags) VALUES (1,1,1,0),(2,0,0,0),(3,0,1,0);"
        "INSERT INTO users(id,login,basic_account,discount_period_id) VALUES (1,'u1',1,0),(2,'u2',2,2),"
        "(3,'u3',3,0);"
        "INSERT INTO users_accounts(uid,account_id) VALUES (1,1),(2,2),(3,3);"
        "INSERT INTO account_tariff_link(id,account_id,tariff_id,next_tariff_id,discount_period_id) VALUES "
        "(10,1,1,2,2),(20,2,1,2,2);"
        "INSERT INTO services_data(id,service_type,tariff_id,parent_service_id) VALUES (11,1,1,0),(12,2,1,0),"
        "(13,3,1,0),(14,4,1,0),(15,5,1,0),(16,6,1,0),(17,2,2,0),(18,2,1,18),(19,5,1,0),(22,2,0,0);"
        "INSERT INTO once_service_data(id,cost) VALUES (11,5);"
        "INSERT INTO iptraffic_services_data(id) VALUES (13);"
        "INSERT INTO hotspot_services_data(id) VALUES (14);"
        "INSERT INTO dialup_services_data(id,login_prefix) VALUES (15,'dl'),(19,'')");
    sql(format_string("INSERT INTO periodic_services_data(id,expire_date) VALUES (12,%i),(13,%i),(14,%i),(15,%i),"
                      "(16,%i),(17,%i),(18,%i),(19,%i),(22,%i)",
                      g_now + 1000000, g_now + 1000000, g_now + 1000000, g_now + 1000000, g_now + 1000000,
                      g_now + 1000000, g_now + 1000000, g_now + 1000000, g_now + 1000000));
  }

  void start() {
    start_data("log_file_verificator = " + dir_.path + "/verificator.sql\n");
    seams_.on_now = [] { return g_now; };
    seams_.on_rehash_periodic = [] { ++g_triggers; };
    seams_.on_sleep = [](int s) { g_sleeps.push_back(s); };
    seams_.on_post_block = [](const test_support::RecordingSeams::Post& p) {
      g_posts.push_back(p.code);
      return 0;
    };
    listener_ = std::make_unique<Listener>(dba_->cache());
    registry()->rehash()->add_listener(listener_.get());
  }
  // IP group 7 (10.0.0.0/24) and 8, free, put into the index after the fill (whose check
  // drops groups that no link serves).
  void free_groups() {
    sql("INSERT INTO ip_groups(ip_group_id,ip,mask) VALUES (7,167772160,4294967040),(8,167772416,4294967040)");
    DBA_IPgroups::create_instance(dba_);
  }

  DBACache& cache() { return *dba_->cache(); }
  void sql(const std::string& s) { db_.exec_root(s); }
  Rows rows(const std::string& s) { return db_.query_root(s); }
  std::string one(const std::string& s) {
    const Rows r = rows(s);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  int count(const std::string& table) { return std::stoi(one("SELECT count(*) FROM " + table)); }
  user_info owner(int uid) { return cache().users.at(uid); }
  int find_ip(uint32_t addr) {
    std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
    return DBA_IPgroups::instance()->find_slink_by_ip(addr);
  }

  int add_periodic(int service, int uid = 1, int tariff_link = 0) {
    int id = 0;
    dba_->add_periodic_slink(service, &id, owner(uid), tariff_link, false);
    return id;
  }
  int add_ip(int group) {
    iptraffic_slink_info rec;
    rec.ip_group_id = group;
    int id = 0;
    dba_->add_iptraffic_slink(13, &id, rec, owner(1), 0, false);
    return id;
  }
  int add_hotspot(const std::string& login) {
    hotspot_slink_info rec;
    rec.login = login;
    rec.password = "hot-secret";
    int id = 0;
    dba_->add_hotspot_slink(14, &id, rec, owner(1), 0, false);
    return id;
  }
  int add_dialup(int service, std::string* login, bool check = true) {
    dialup_slink_info rec;
    rec.login = *login;
    rec.password = "dial-secret";
    rec.allowed_cid = "cid-9";
    rec.allowed_csid = "csid-9";
    rec.callback_enabled = 1;
    int id = 0;
    dba_->add_dialup_slink(service, &id, rec, owner(1), 0, false, check);
    *login = rec.login;
    return id;
  }
  // A telephony link: the periodic part through the addition, the telephony record and rows
  // as the telephony addition leaves them.
  int add_tel() {
    const int id = add_periodic(16);
    tel_slink_info t;
    t.id = id;
    t.numbers.push_back({"5551234", "tl", "pw", "", 0});
    cache().telephony_links_storage[id] = t;
    cache().tel_numbers["5551234"] = id;
    sql(format_string("INSERT INTO tel_service_links(id) VALUES (%i);"
                      "INSERT INTO tel_numbers(slink_id,tel_number) VALUES (%i,'5551234');"
                      "INSERT INTO tel_service_links_downloaded(slink_id,direction_id) VALUES (%i,1);"
                      "INSERT INTO tel_service_links_prepaid(slink_id,tarif_key) VALUES (%i,1)",
                      id, id, id, id));
    return id;
  }

  test_support::RecordingSeams seams_;
  std::unique_ptr<Listener> listener_;
};

// --- additions ---

TEST_F(LinkChangesTest, PeriodicAdditionWritesRowsAndCache) {
  base();
  start();
  const int links_before = cache().services.at(12).links_count;

  // A fresh record: starts now, never expires, the account's period.
  const int id = add_periodic(12);
  ASSERT_GT(id, 0);
  EXPECT_EQ(rows(format_string("SELECT user_id,account_id,service_id,tariff_link_id,is_deleted FROM service_links "
                               "WHERE id=%i",
                               id)),
            (Rows{{"1", "1", "12", "0", "0"}}));
  EXPECT_EQ(rows(format_string("SELECT discount_period_id,discounted_in_curr_period,start_date,is_planned,expire_date,"
                               "need_del,is_blocked FROM periodic_service_links WHERE id=%i",
                               id)),
            (Rows{{"1", "0", std::to_string(g_now), "0", "2000000000", "0", "0"}}));
  const slink_info& l = cache().slinks.at(id);
  EXPECT_EQ(l.user_id, 1);
  EXPECT_EQ(l.account_id, 1);
  EXPECT_EQ(l.service_id, 12);
  const periodic_slink_info& p = cache().periodic_slinks.at(id);
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.discount_period_id, 1);
  EXPECT_EQ(p.expire_date, 2000000000);
  EXPECT_EQ(cache().services.at(12).links_count, links_before + 1);
  EXPECT_EQ(cache().users.at(1).link_ids.back(), id);
  EXPECT_EQ(cache().accounts.at(1).link_ids.back(), id);
  EXPECT_EQ(g_triggers, 1);

  // The caller's record: a future start is planned, a negative expiry never comes, the
  // charge and the block state start over, the unprepaid/unabon periods stay.
  periodic_slink_info mine;
  mine.start_date = g_now + 60;
  mine.expire_date = -7;
  mine.discounted_in_curr_period = 9.5;
  mine.need_del = true;
  mine.is_blocked = 16;
  mine.start_block_unabon = 5;
  mine.unprepay_period = 31;
  mine.unabon_period = 32;
  int id2 = 0;
  dba_->add_periodic_slink(12, &id2, owner(2), 20, false, &mine);
  EXPECT_EQ(mine.id, id2);
  EXPECT_EQ(rows(format_string("SELECT discount_period_id,discounted_in_curr_period,start_date,is_planned,expire_date,"
                               "need_del,unprepay_period,unabon_period,is_blocked,start_block_unabon FROM "
                               "periodic_service_links WHERE id=%i",
                               id2)),
            (Rows{{"2", "0", std::to_string(g_now + 60), "1", "2000000000", "0", "31", "32", "0", "0"}}));
  const periodic_slink_info& p2 = cache().periodic_slinks.at(id2);
  EXPECT_TRUE(p2.is_planned);
  EXPECT_FALSE(p2.need_del);
  EXPECT_EQ(p2.is_blocked, 0);
  EXPECT_EQ(p2.start_block_unabon, 0);
  EXPECT_EQ(cache().slinks.at(id2).tariff_link_id, 20);
  EXPECT_EQ(one(format_string("SELECT tariff_link_id FROM service_links WHERE id=%i", id2)), "20");
  EXPECT_EQ(g_triggers, 2);

  // The row's charge in six significant digits.
  slink_info bare;
  bare.service_id = 12;
  bare.user_id = 1;
  bare.account_id = 1;
  const int id3 = dba_->sql_insert_link(bare, false);
  cache().slinks[id3] = bare;
  periodic_slink_info charged;
  charged.id = id3;
  charged.discounted_in_curr_period = 1234567.891;
  dba_->sql_insert_periodic_slink(charged, false);
  EXPECT_EQ(one(format_string("SELECT discounted_in_curr_period FROM periodic_service_links WHERE id=%i", id3)),
            "1234570");
  EXPECT_EQ(charged.discount_period_id, 1);
}

// Which discount period the periodic row gets, and the refusals that leave no row.
TEST_F(LinkChangesTest, DiscountPeriodOfANewLink) {
  base();
  start();
  struct Case {
    const char* name;
    int service, uid, tariff_link;
    bool next_tariff;
    int caller_period;  // -1: no record from the caller
    int pair_period;    // -1: as loaded
    int account2_period;  // -1: as loaded
    int want;
    const char* error;
  };
  const Case cases[] = {
      {"account's", 12, 1, 0, false, -1, -1, -1, 1, nullptr},
      {"user's when the account has none", 12, 2, 0, false, -1, -1, -1, 2, nullptr},
      {"the pair's", 12, 1, 10, false, -1, -1, -1, 2, nullptr},
      {"the pair's over the caller's", 12, 1, 10, false, 1, -1, -1, 2, nullptr},
      {"the account's when the pair has none", 12, 1, 10, false, -1, 0, -1, 1, nullptr},
      {"next tariff keeps the caller's", 17, 1, 10, true, 3, -1, -1, 3, nullptr},
      {"next tariff without one: the account's", 17, 1, 10, true, 0, -1, -1, 1, nullptr},
      {"pair and account without", 12, 2, 20, false, -1, 0, -1, 0, "DBAGlukError: no disc period for tp 1 & account 2"},
      {"nobody has one", 12, 3, 0, false, -1, -1, -1, 0, "DBAGlukError: link 0 without disc per"},
      {"user's period does not rescue the pair", 17, 2, 20, true, 0, 0, 0, 0,
       "DBAGlukError: no disc period for tp 1 & account 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int pair_account = c.tariff_link == 20 ? 2 : 1;
    if (c.tariff_link != 0)
      cache().accounts.at(pair_account).tariff_pairs.at(c.tariff_link).discount_period_id =
          c.pair_period >= 0 ? c.pair_period : 2;
    if (c.account2_period >= 0) cache().accounts.at(2).discount_period_id = c.account2_period;
    const int links = count("service_links"), periodic = count("periodic_service_links");
    const int triggers = g_triggers;
    periodic_slink_info rec;
    rec.expire_date = -1;
    if (c.caller_period >= 0) rec.discount_period_id = c.caller_period;
    int id = 0;
    const std::string error = thrown([&] {
      dba_->add_periodic_slink(c.service, &id, owner(c.uid), c.tariff_link, c.next_tariff,
                               c.caller_period >= 0 ? &rec : nullptr);
    });
    if (c.error) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(count("service_links"), links);
      EXPECT_EQ(count("periodic_service_links"), periodic);
      EXPECT_EQ(g_triggers, triggers);
      EXPECT_EQ(cache().slinks.size(), static_cast<size_t>(links));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(cache().periodic_slinks.at(id).discount_period_id, c.want);
    EXPECT_EQ(one(format_string("SELECT discount_period_id FROM periodic_service_links WHERE id=%i", id)),
              std::to_string(c.want));
  }
}

TEST_F(LinkChangesTest, InsertLinkRefusalsWriteNoRow) {
  base();
  start();
  struct Case {
    const char* name;
    int service, uid, account, tariff_link, id;
    bool next_tariff;
    const char* error;
  };
  const Case cases[] = {
      {"parent service", 18, 1, 1, 0, 0, false, "DBAGlukError: you can't link parent service 18"},
      {"unknown service", 99, 1, 1, 0, 0, false, "DBAExistingError: trying to get unexist service 99"},
      {"unknown account", 12, 1, 9, 0, 0, false, "DBAExistingError: get_account_iter: such account not exist 9"},
      {"unknown tariff pair", 12, 1, 1, 99, 0, false,
       "DBAExistingError: get_tariff_pair_iter: no such tariff_pair for acc 1 tl_id 99"},
      {"pair of another account", 12, 1, 1, 20, 0, false,
       "DBAExistingError: get_tariff_pair_iter: no such tariff_pair for acc 1 tl_id 20"},
      {"service not of the current tariff", 17, 1, 1, 10, 0, false, "DBAGlukError: sql_insert_link, gluk2"},
      {"service not of the next tariff", 12, 1, 1, 10, 0, true, "DBAGlukError: sql_insert_link, gluk3"},
      {"record with an id", 12, 1, 1, 0, 5, false, "DBAGlukError: DBAccess::sql_insert_link"},
      {"unknown user", 12, 9, 1, 0, 0, false, "DBAExistingError: get_user_iter: such user not exist 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slink_info rec;
    rec.service_id = c.service;
    rec.user_id = c.uid;
    rec.account_id = c.account;
    rec.tariff_link_id = c.tariff_link;
    rec.id = c.id;
    EXPECT_EQ(thrown([&] { dba_->sql_insert_link(rec, c.next_tariff); }), c.error);
    EXPECT_EQ(count("service_links"), 0);
    EXPECT_EQ(cache().services.at(12).links_count, 0);
    EXPECT_TRUE(cache().accounts.at(1).link_ids.empty());
    EXPECT_TRUE(cache().users.at(1).link_ids.empty());
  }
  // The tariffs that fit: current 1, next 2.
  slink_info cur{0, 12, 1, 1, 10}, next{0, 17, 1, 1, 10};
  EXPECT_GT(dba_->sql_insert_link(cur, false), 0);
  EXPECT_GT(dba_->sql_insert_link(next, true), 0);
  EXPECT_EQ(cache().services.at(12).links_count, 1);
}

// A kind addition takes only services of its kind; nothing is written, not even the flags.
TEST_F(LinkChangesTest, AdditionRefusesServiceOfAnotherType) {
  base();
  start();
  free_groups();
  const user_info u = owner(1);
  struct Case {
    const char* name;
    std::function<void()> add;
  };
  const Case cases[] = {
      {"once on periodic", [&] {
         once_slink_info r;
         dba_->add_once_slink(12, r, u, 0);
       }},
      {"periodic on once", [&] {
         int id = 0;
         dba_->add_periodic_slink(11, &id, u, 0, false);
       }},
      {"IP traffic on hotspot", [&] {
         iptraffic_slink_info r;
         r.ip_group_id = 7;
         int id = 0;
         dba_->add_iptraffic_slink(14, &id, r, u, 0, false);
       }},
      {"hotspot on dial-up", [&] {
         hotspot_slink_info r;
         int id = 0;
         dba_->add_hotspot_slink(15, &id, r, u, 0, false);
       }},
      {"dial-up on IP traffic", [&] {
         dialup_slink_info r;
         int id = 0;
         dba_->add_dialup_slink(13, &id, r, u, 0, false, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrown(c.add).rfind("DBAGlukError: ", 0), 0u);
    EXPECT_EQ(count("service_links"), 0);
    EXPECT_EQ(rows("SELECT flags,int_status FROM accounts WHERE id=1"), (Rows{{"0", "1"}}));
    EXPECT_TRUE(cache().slinks.empty());
    EXPECT_TRUE(g_posts.empty());
    EXPECT_EQ(g_triggers, 0);
  }
}

TEST_F(LinkChangesTest, OnceAddition) {
  base();
  start();
  once_slink_info rec;
  rec.discount_date = g_now + 5;
  const int id = dba_->add_once_slink(11, rec, owner(1), 10);
  ASSERT_GT(id, 0);
  EXPECT_EQ(rec.id, id);
  // The row keeps tariff link 0, the cache the given one.
  EXPECT_EQ(one(format_string("SELECT tariff_link_id FROM service_links WHERE id=%i", id)), "0");
  EXPECT_EQ(cache().slinks.at(id).tariff_link_id, 10);
  EXPECT_EQ(rows(format_string("SELECT discount_date,is_deleted FROM once_service_links WHERE id=%i", id)),
            (Rows{{std::to_string(g_now + 5), "0"}}));
  EXPECT_EQ(count("periodic_service_links"), 0);
  EXPECT_EQ(cache().once_slinks.at(id).discount_date, g_now + 5);
  EXPECT_EQ(cache().periodic_slinks.count(id), 0u);
  EXPECT_EQ(cache().services.at(11).links_count, 1);
  EXPECT_EQ(g_triggers, 1);
}

TEST_F(LinkChangesTest, IPTrafficAddition) {
  base();
  start();
  free_groups();
  log_.mark();

  iptraffic_slink_info rec;
  rec.ip_group_id = 7;
  rec.flags = 4;
  rec.qnt[3] = 100;
  rec.old_prepay[3] = 1;
  rec.custom_prepay[3] = 2;
  rec.downed_as_prepaid[3] = 3;
  rec.discounted[3] = 4.5;
  rec.traffic_quota[3] = 6;
  rec.group_leaders[9] = 3;
  rec.downloaded_id = 55;
  int id = 0;
  dba_->add_iptraffic_slink(13, &id, rec, owner(1), 0, false);
  ASSERT_GT(id, 0);
  EXPECT_EQ(rec.id, id);

  // A new traffic key on the empty counters table: 1.
  EXPECT_EQ(rec.downloaded_id, 1);
  EXPECT_EQ(rows("SELECT downloaded_id,tclass_id FROM downloaded"), (Rows{{"1", "0"}}));
  EXPECT_EQ(rows(format_string("SELECT ip_group_id,downloaded_id,flags FROM iptraffic_service_links WHERE id=%i", id)),
            (Rows{{"7", "1", "4"}}));
  const iptraffic_slink_info& c = cache().iptraffic_slinks.at(id);
  EXPECT_TRUE(c.qnt.empty() && c.old_prepay.empty() && c.custom_prepay.empty() && c.downed_as_prepaid.empty() &&
              c.discounted.empty() && c.traffic_quota.empty() && c.group_leaders.empty());
  EXPECT_EQ(c.downloaded_id, 1);
  EXPECT_EQ(cache().periodic_slinks.count(id), 1u);

  // Internet off around the change, then on again; flags get kAccountUsageFlags.
  EXPECT_EQ(g_posts, (std::vector<int>{38, 39}));
  EXPECT_EQ(rows("SELECT flags,int_status FROM accounts WHERE id=1"), (Rows{{"3", "1"}}));
  EXPECT_EQ(cache().accounts.at(1).flags, kAccountUsageFlags);
  EXPECT_EQ(cache().accounts.at(1).int_status, 1);

  // The group serves the link, announced once, and its addresses find it.
  ASSERT_EQ(listener_->seen.size(), 1u);
  EXPECT_EQ(listener_->seen[0].target, kRehashIPGroup);
  EXPECT_EQ(listener_->seen[0].action, kRehashAdded);
  EXPECT_EQ(listener_->seen[0].id, id);
  EXPECT_EQ(DBA_IPgroups::instance()->__get_ip_group(7).slink_id, id);
  EXPECT_FALSE(DBA_IPgroups::instance()->dirty());
  EXPECT_EQ(find_ip(kNet7 + 1), id);
  EXPECT_EQ(g_triggers, 2);

  // For the next tariff the caller's counters and key stay; no new key.
  iptraffic_slink_info moved;
  moved.ip_group_id = 8;
  moved.qnt[3] = 100;
  moved.downloaded_id = 55;
  moved.group_leaders[9] = 3;
  int id2 = 0;
  dba_->add_iptraffic_slink(13, &id2, moved, owner(1), 0, true);
  EXPECT_EQ(count("downloaded"), 1);
  EXPECT_EQ(cache().iptraffic_slinks.at(id2).qnt.at(3), 100);
  EXPECT_EQ(cache().iptraffic_slinks.at(id2).downloaded_id, 55);
  EXPECT_TRUE(cache().iptraffic_slinks.at(id2).group_leaders.empty());
  EXPECT_EQ(one(format_string("SELECT downloaded_id FROM iptraffic_service_links WHERE id=%i", id2)), "55");
}

TEST_F(LinkChangesTest, IPTrafficAdditionWithoutGroupChangesNothing) {
  base();
  start();
  free_groups();
  log_.mark();
  iptraffic_slink_info rec;
  rec.ip_group_id = 99;
  int id = -5;
  EXPECT_EQ(thrown([&] { dba_->add_iptraffic_slink(13, &id, rec, owner(1), 0, false); }), "");
  EXPECT_EQ(log_.count(3, "DBAccess", "Attempt to add ip-traffic service without ip-group. Aborted..."), 1);
  EXPECT_EQ(id, -5);
  EXPECT_EQ(count("service_links") + count("periodic_service_links") + count("iptraffic_service_links") +
                count("downloaded"),
            0);
  EXPECT_EQ(rows("SELECT flags,int_status FROM accounts WHERE id=1"), (Rows{{"0", "1"}}));
  EXPECT_EQ(cache().accounts.at(1).flags, 0);
  EXPECT_TRUE(cache().slinks.empty());
  EXPECT_TRUE(g_posts.empty());
  EXPECT_TRUE(listener_->seen.empty());
  EXPECT_EQ(g_triggers, 0);
}

// A failure after the internet went off still turns it on; the flags update stays.
TEST_F(LinkChangesTest, IPTrafficAdditionTurnsInternetBackOnAfterAFailure) {
  base();
  start();
  free_groups();
  iptraffic_slink_info rec;
  rec.ip_group_id = 7;
  int id = 0;
  EXPECT_EQ(thrown([&] { dba_->add_iptraffic_slink(13, &id, rec, owner(3), 0, false); }),
            "DBAGlukError: link 0 without disc per");
  EXPECT_EQ(g_posts, (std::vector<int>{38, 39}));
  EXPECT_EQ(rows("SELECT flags,int_status FROM accounts WHERE id=3"), (Rows{{"3", "1"}}));
  EXPECT_EQ(cache().accounts.at(3).int_status, 1);
  EXPECT_EQ(count("service_links") + count("iptraffic_service_links") + count("downloaded"), 0);
  EXPECT_EQ(DBA_IPgroups::instance()->__get_ip_group(7).slink_id, 0);
}

// A failed flags update is left to the verificator; the addition goes on.
TEST_F(LinkChangesTest, FailedFlagsUpdateIsLoggedAndTheAdditionGoesOn) {
  base();
  start();
  free_groups();
  // The UPDATE of accounts fails; nothing else touches the table here.
  sql("CREATE TRIGGER no_flags BEFORE UPDATE ON accounts FOR EACH ROW "
      "BEGIN IF NEW.flags <> OLD.flags THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='no'; END IF; END");
  struct Case {
    const char* name;
    std::function<int()> add;
    const char* text;
  };
  const Case cases[] = {
      {"IP traffic", [&] { return add_ip(7); }, "Conflicts detected. Lounch dba verifier."},
      {"hotspot", [&] { return add_hotspot("h1"); }, "Conflicts detected. Lounch dba verifier."},
      {"dial-up", [&] {
         std::string login = "d1";
         return add_dialup(15, &login);
       },
       "Conflicts detected. Launch dba verifier."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    cache().accounts.at(1).flags = 0;
    const int id = c.add();
    EXPECT_GT(id, 0);
    EXPECT_EQ(cache().slinks.count(id), 1u);
    EXPECT_EQ(log_.count(3, "DBAccess", c.text), 1);
    EXPECT_EQ(one("SELECT flags FROM accounts WHERE id=1"), "0");
  }
}

TEST_F(LinkChangesTest, NewDownloadedIdFollowsTheHighestKey) {
  base();
  start();
  EXPECT_EQ(dba_->new_downloaded_id(), 1);
  sql("INSERT INTO downloaded(downloaded_id,tclass_id,is_deleted) VALUES (41,3,1)");
  EXPECT_EQ(dba_->new_downloaded_id(), 42);  // soft-deleted keys are not reused
  EXPECT_EQ(rows("SELECT downloaded_id,tclass_id FROM downloaded ORDER BY downloaded_id"),
            (Rows{{"1", "0"}, {"41", "3"}, {"42", "0"}}));
}

TEST_F(LinkChangesTest, HotspotAddition) {
  base();
  start();
  log_.mark();
  hotspot_slink_info rec;
  rec.login = "Hot'User";
  rec.password = "pa'ss-secret";
  rec.time_in_curr_disc_period = 5;
  rec.old_time = 6;
  int id = 0;
  dba_->add_hotspot_slink(14, &id, rec, owner(1), 0, false);
  ASSERT_GT(id, 0);
  EXPECT_EQ(rec.id, id);
  EXPECT_EQ(rows(format_string("SELECT time_in_curr_disc_period,old_time,login,password FROM hotspot_service_links "
                               "WHERE id=%i",
                               id)),
            (Rows{{"0", "0", "Hot'User", "pa'ss-secret"}}));
  const hotspot_slink_info& c = cache().hotspot_slinks.at(id);
  EXPECT_EQ(c.login, "Hot'User");  // not lower-cased
  EXPECT_EQ(c.time_in_curr_disc_period, 0);
  EXPECT_EQ(cache().periodic_slinks.count(id), 1u);
  EXPECT_EQ(rows("SELECT flags,int_status FROM accounts WHERE id=1"), (Rows{{"3", "1"}}));
  EXPECT_TRUE(g_posts.empty());  // the internet stays as it is
  ASSERT_EQ(listener_->seen.size(), 1u);
  EXPECT_EQ(listener_->seen[0].target, kRehashHotspotLink);
  EXPECT_EQ(listener_->seen[0].action, kRehashAdded);
  EXPECT_EQ(listener_->seen[0].id, id);
  EXPECT_TRUE(listener_->seen[0].cached);
  EXPECT_EQ(g_triggers, 2);
  // The statement is logged with its strings hidden.
  EXPECT_EQ(log_.contains("pa\\'ss-secret"), 0);
  EXPECT_EQ(log_.contains("pa'ss-secret"), 0);
  EXPECT_EQ(log_.contains(format_string("INSERT INTO hotspot_service_links(id,time_in_curr_disc_period,old_time,"
                                        "login,password) VALUES('%i','0','0','***','***')",
                                        id)),
            1);
}

TEST_F(LinkChangesTest, DialupLoginPrefix) {
  base();
  start();
  struct Case {
    int service;
    const char* login;
    const char* stored;
  };
  const Case cases[] = {
      {15, "00123", "dl123"}, {15, "000", "dl0"}, {15, "a0b", "dla0b"}, {15, "100", "dl100"}, {19, "00777", "00777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    listener_->seen.clear();
    log_.mark();
    const int triggers = g_triggers;
    std::string login = c.login;
    const int id = add_dialup(c.service, &login);
    ASSERT_GT(id, 0);
    EXPECT_EQ(login, c.login);  // handed back as given
    EXPECT_EQ(cache().dialup_slinks.at(id).login, c.stored);
    EXPECT_EQ(rows(format_string("SELECT time_in_curr_disc_period,old_time,login,password,allowed_cid,allowed_csid,"
                                 "callback_enabled FROM dialup_service_links WHERE id=%i",
                                 id)),
              (Rows{{"0", "0", c.stored, "dial-secret", "cid-9", "csid-9", "1"}}));
    ASSERT_EQ(listener_->seen.size(), 1u);
    EXPECT_EQ(listener_->seen[0].target, kRehashDialupLink);
    EXPECT_EQ(listener_->seen[0].action, kRehashAdded);
    EXPECT_EQ(listener_->seen[0].id, id);
    EXPECT_TRUE(listener_->seen[0].cached);
    EXPECT_EQ(g_triggers, triggers + 2);
    EXPECT_EQ(log_.contains("dial-secret"), 0);
    EXPECT_EQ(log_.contains("'***','***','***','***','1')"), 1);
  }
  EXPECT_EQ(one("SELECT flags FROM accounts WHERE id=1"), "3");
}

TEST_F(LinkChangesTest, DialupDuplicateLogin) {
  base();
  // A loaded link whose login the load lower-cases.
  sql("INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (50,1,1,15);"
      "INSERT INTO periodic_service_links(id,discount_period_id) VALUES (50,1);"
      "INSERT INTO dialup_service_links(id,login) VALUES (50,'DL123')");
  start();
  ASSERT_EQ(cache().dialup_slinks.at(50).login, "dl123");

  // The loaded logins are lower case, the caller's may not be.
  EXPECT_TRUE(dba_->dialup_login_exists("dl123"));
  EXPECT_TRUE(dba_->dialup_login_exists("DL123"));
  EXPECT_FALSE(dba_->dialup_login_exists("dl12"));

  const int flags = cache().accounts.at(1).flags;
  for (const char* given : {"00123", "0000123"}) {
    SCOPED_TRACE(given);
    std::string login = given;
    EXPECT_EQ(thrown([&] { add_dialup(15, &login); }), "DBAExistingError: Dialup duplicate login: dl123");
    EXPECT_EQ(count("service_links"), 1);
    EXPECT_EQ(count("dialup_service_links"), 1);
    EXPECT_EQ(rows("SELECT flags,int_status FROM accounts WHERE id=1"), (Rows{{"0", "1"}}));
    EXPECT_EQ(cache().accounts.at(1).flags, flags);
    EXPECT_EQ(cache().dialup_slinks.size(), 1u);
    EXPECT_EQ(g_triggers, 0);
    EXPECT_TRUE(listener_->seen.empty());
  }
  // A login that differs only in case is a duplicate too.
  std::string upper = "DL123";
  EXPECT_EQ(thrown([&] { add_dialup(19, &upper); }), "DBAExistingError: Dialup duplicate login: DL123");
  EXPECT_EQ(upper, "DL123");

  // Without the check the link is made.
  std::string login = "00123";
  EXPECT_GT(add_dialup(15, &login, false), 0);
  EXPECT_EQ(count("dialup_service_links"), 2);
}

// --- deletion ---

TEST_F(LinkChangesTest, DeletionOfEachKind) {
  base();
  start();
  free_groups();
  struct Case {
    const char* name;
    int service;
    std::function<int()> add;
    // The kind's soft-deleted rows after the deletion (each must read "1").
    std::vector<std::string> kind_rows;
    std::vector<std::string> resets;  // "%i" is the link id
    std::vector<std::pair<int, int>> rehash;  // sent during the deletion, with the record cached
    std::function<void(int)> more;
  };
  const Case cases[] = {
      {"once",
       11,
       [&] {
         once_slink_info r;
         r.discount_date = g_now + 100;
         return dba_->add_once_slink(11, r, owner(1), 0);
       },
       {"SELECT is_deleted FROM once_service_links WHERE id=%i"},
       {"once 1", "periodic %i"},
       {},
       [&](int id) { EXPECT_EQ(cache().once_slinks.count(id), 0u); }},
      {"periodic", 12, [&] { return add_periodic(12); }, {}, {"periodic %i"}, {}, nullptr},
      {"IP traffic",
       13,
       [&] { return add_ip(7); },
       {"SELECT is_deleted FROM iptraffic_service_links WHERE id=%i", "SELECT min(is_deleted) FROM downloaded",
        "SELECT min(is_deleted) FROM ip_groups WHERE ip_group_id=7"},
       {"iptraffic %i", "periodic %i"},
       {{kRehashIPGroup, kRehashDeleted}},
       [&](int id) {
         EXPECT_EQ(cache().iptraffic_slinks.count(id), 0u);
         EXPECT_THROW(DBA_IPgroups::instance()->__get_ip_group(7), OBX::DBAExistingError);
         EXPECT_EQ(find_ip(kNet7 + 1), 0);
         EXPECT_FALSE(DBA_IPgroups::instance()->dirty());
         EXPECT_EQ(g_sleeps, std::vector<int>{}) << "no wait under the cache mask";
         EXPECT_EQ(g_posts, (std::vector<int>{38, 39}));
         EXPECT_EQ(cache().accounts.at(1).int_status, 1);
         EXPECT_EQ(one("SELECT int_status FROM accounts WHERE id=1"), "1");
       }},
      {"hotspot",
       14,
       [&] { return add_hotspot("h1"); },
       {"SELECT is_deleted FROM hotspot_service_links WHERE id=%i"},
       {"hotspot %i", "periodic %i"},
       {},
       [&](int id) { EXPECT_EQ(cache().hotspot_slinks.count(id), 0u); }},
      {"dial-up",
       15,
       [&] {
         std::string login = "d1";
         return add_dialup(15, &login);
       },
       {"SELECT is_deleted FROM dialup_service_links WHERE id=%i"},
       {"hotspot %i", "periodic %i"},
       {{kRehashDialupLink, kRehashDeleted}},
       [&](int id) { EXPECT_EQ(cache().dialup_slinks.count(id), 0u); }},
      {"telephony",
       16,
       [&] { return add_tel(); },
       {"SELECT is_deleted FROM tel_service_links WHERE id=%i", "SELECT is_deleted FROM tel_numbers WHERE slink_id=%i",
        "SELECT is_deleted FROM tel_service_links_downloaded WHERE slink_id=%i",
        "SELECT is_deleted FROM tel_service_links_prepaid WHERE slink_id=%i"},
       {"telephony %i", "periodic %i"},
       {{kRehashTelLink, kRehashDeleted}},
       [&](int id) {
         EXPECT_EQ(cache().telephony_links_storage.count(id), 0u);
         EXPECT_EQ(cache().tel_numbers.count("5551234"), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = c.add();
    ASSERT_GT(id, 0);
    // A second link of the user keeps the lists from being trivially empty.
    const int keep = add_periodic(12);
    const int links = cache().services.at(c.service).links_count;
    listener_->seen.clear();
    seams_.clear();
    g_sleeps.clear();
    g_posts.clear();
    log_.mark();

    dba_->__delete_slink_internal(id);

    EXPECT_EQ(log_.count(7, "DBAccess", format_string("__delete_slink_internal called with slinkid:%d", id)), 1);
    EXPECT_EQ(one(format_string("SELECT is_deleted FROM service_links WHERE id=%i", id)), "1");
    if (c.service != 11) {
      EXPECT_EQ(one(format_string("SELECT is_deleted FROM periodic_service_links WHERE id=%i", id)), "1");
    }
    for (const std::string& q : c.kind_rows) EXPECT_EQ(one(format_string(q.c_str(), id)), "1") << q;
    EXPECT_EQ(cache().slinks.count(id), 0u);
    EXPECT_EQ(cache().periodic_slinks.count(id), 0u);
    EXPECT_EQ(cache().services.at(c.service).links_count, links - 1);
    EXPECT_EQ(std::count(cache().users.at(1).link_ids.begin(), cache().users.at(1).link_ids.end(), id), 0);
    EXPECT_EQ(std::count(cache().accounts.at(1).link_ids.begin(), cache().accounts.at(1).link_ids.end(), id), 0);
    EXPECT_EQ(cache().users.at(1).link_ids.back(), keep);
    EXPECT_EQ(cache().accounts.at(1).link_ids.back(), keep);
    EXPECT_EQ(one(format_string("SELECT is_deleted FROM service_links WHERE id=%i", keep)), "0");
    std::vector<std::string> want_resets;
    for (const std::string& r : c.resets) want_resets.push_back(format_string(r.c_str(), id));
    EXPECT_EQ(seams_.resets(), want_resets);
    ASSERT_EQ(listener_->seen.size(), c.rehash.size());
    for (size_t i = 0; i < c.rehash.size(); ++i) {
      EXPECT_EQ(listener_->seen[i].target, c.rehash[i].first);
      EXPECT_EQ(listener_->seen[i].action, c.rehash[i].second);
      EXPECT_EQ(listener_->seen[i].id, id);
      EXPECT_TRUE(listener_->seen[i].cached);
    }
    if (c.more) c.more(id);
    if (c.service != 13) {
      EXPECT_TRUE(g_posts.empty());
    }
  }
  // The services stay: none of them has expired.
  for (int s : {12, 13, 14, 15, 16}) EXPECT_EQ(cache().services.count(s), 1u) << s;
}

// The internet goes back on when the IP-traffic deletion fails after switching it off.
TEST_F(LinkChangesTest, IPTrafficDeletionTurnsInternetBackOnAfterAFailure) {
  base();
  start();
  free_groups();
  const int id = add_ip(7);
  // The index loses the group behind the link's back.
  DBA_IPgroups::instance()->del_from_ip_group(7);
  g_posts.clear();
  EXPECT_EQ(thrown([&] { dba_->__delete_slink_internal(id); }),
            "DBAExistingError: del_from_ip_group: no such ip group 7");
  EXPECT_EQ(g_sleeps, std::vector<int>{});
  EXPECT_EQ(g_posts, (std::vector<int>{38, 39}));
  EXPECT_EQ(cache().accounts.at(1).int_status, 1);
  EXPECT_EQ(one("SELECT int_status FROM accounts WHERE id=1"), "1");
}

// With the real sleep the deletion still does not wait while it holds the cache: the bus
// reads the rules under that mask, so the off and on switches go after it in order anyway.
TEST_F(LinkChangesTest, IPTrafficDeletionDoesNotWaitUnderTheCacheMask) {
  base();
  start();
  free_groups();
  const int id = add_ip(7);
  seams_.on_sleep = nullptr;
  seams_.real_sleep = true;
  g_posts.clear();
  const auto before = std::chrono::steady_clock::now();
  dba_->__delete_slink_internal(id);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(g_posts, (std::vector<int>{38, 39}));
  EXPECT_EQ(cache().slinks.count(id), 0u);
}

TEST_F(LinkChangesTest, UnknownServiceTypeIsRefused) {
  base();
  start();
  const int id = add_periodic(12);
  cache().services.at(12).service_type = 9;
  EXPECT_EQ(thrown([&] { dba_->__delete_slink_internal(id); }), "DBAGlukError: try to del unknown service type 9");
  EXPECT_EQ(one(format_string("SELECT is_deleted FROM service_links WHERE id=%i", id)), "0");
}

// The service deletion tried afterwards may refuse: the link stays deleted all the same.
TEST_F(LinkChangesTest, RefusedServiceDeletionLeavesTheLinkDeleted) {
  base();
  start();
  const int a = add_periodic(22), b = add_periodic(22);
  cache().periodic_services.at(22).expire_date = g_now - 10;  // expired, still in use
  log_.mark();
  EXPECT_EQ(thrown([&] { dba_->__delete_slink_internal(a); }), "");
  EXPECT_EQ(log_.count(3, "DBAGlukError", "DBAccess::__delete_service, service_id=22, links_count 1"), 1);
  EXPECT_EQ(one(format_string("SELECT is_deleted FROM service_links WHERE id=%i", a)), "1");
  EXPECT_EQ(cache().slinks.count(a), 0u);
  EXPECT_EQ(cache().services.count(22), 1u);

  // The last link takes the expired service with it.
  dba_->__delete_slink_internal(b);
  EXPECT_EQ(cache().services.count(22), 0u);
  EXPECT_EQ(one("SELECT is_deleted FROM services_data WHERE id=22"), "1");
}

// --- end of a link's period ---

TEST_F(LinkChangesTest, DeleteSlinkOnceAtOncePeriodicAtThePeriodClose) {
  base();
  start();
  once_slink_info o;
  const int once = dba_->add_once_slink(11, o, owner(1), 0);
  const int periodic = add_periodic(12);
  g_triggers = 0;

  dba_->delete_slink_locked(once);
  EXPECT_EQ(one(format_string("SELECT is_deleted FROM service_links WHERE id=%i", once)), "1");
  EXPECT_EQ(one(format_string("SELECT is_deleted FROM once_service_links WHERE id=%i", once)), "1");
  EXPECT_EQ(cache().slinks.count(once), 0u);
  EXPECT_GE(g_triggers, 1);

  // The periodic link gets a copy of its period ending in 3 s and waits for the close.
  const int periods = count("discount_periods");
  g_now += 1;  // the clock moved since the period began
  dba_->delete_slink(periodic);
  EXPECT_EQ(count("discount_periods"), periods + 1);
  const int np = cache().periodic_slinks.at(periodic).discount_period_id;
  EXPECT_NE(np, 1);
  EXPECT_EQ(cache().discount_periods.at(np).end_date, g_now + 3);
  EXPECT_EQ(cache().discount_periods.at(np).start_date, cache().discount_periods.at(1).start_date);
  EXPECT_EQ(rows(format_string("SELECT discount_period_id,need_del,is_deleted FROM periodic_service_links WHERE id=%i",
                               periodic)),
            (Rows{{std::to_string(np), "1", "0"}}));
  EXPECT_TRUE(cache().periodic_slinks.at(periodic).need_del);
  EXPECT_EQ(cache().periodic_slinks.at(periodic).del_mark_time, g_now);
  EXPECT_EQ(cache().slinks.count(periodic), 1u);
  EXPECT_EQ(one(format_string("SELECT is_deleted FROM service_links WHERE id=%i", periodic)), "0");
  EXPECT_GE(g_triggers, 3);  // the new period, the link's period, the mark
}

TEST_F(LinkChangesTest, ChangeDiscountPeriodOfALink) {
  base();
  start();
  const int id = add_periodic(12);

  // A period that starts in the future cannot end now + 3.
  cache().periodic_slinks.at(id).discount_period_id = 3;
  const int periods = count("discount_periods");
  const int triggers = g_triggers;
  EXPECT_EQ(thrown([&] { dba_->__change_discount_period4slink(id, g_now + 3); }),
            "DBAGlukError: error end date in DBAccess::__change_discount_period4slink");
  EXPECT_EQ(count("discount_periods"), periods);
  EXPECT_EQ(cache().periodic_slinks.at(id).discount_period_id, 3);
  EXPECT_EQ(g_triggers, triggers);

  dba_->sql_set_slink_discount_period(id, 2);
  EXPECT_EQ(cache().periodic_slinks.at(id).discount_period_id, 2);
  EXPECT_EQ(one(format_string("SELECT discount_period_id FROM periodic_service_links WHERE id=%i", id)), "2");
  EXPECT_EQ(g_triggers, triggers + 1);

  EXPECT_EQ(thrown([&] { dba_->sql_set_slink_discount_period(777, 2); }),
            "DBAExistingError: trying to get not existing periodic link 777");
  EXPECT_EQ(g_triggers, triggers + 1);

  // A period that began: the copy ends where asked.
  dba_->__change_discount_period4slink(id, g_now + 100);
  const int np = cache().periodic_slinks.at(id).discount_period_id;
  EXPECT_EQ(cache().discount_periods.at(np).end_date, g_now + 100);
  EXPECT_EQ(one(format_string("SELECT end_date FROM discount_periods WHERE id=%i", np)), std::to_string(g_now + 100));
}

TEST_F(LinkChangesTest, MarkLinkNeedDel) {
  base();
  start();
  const int a = add_periodic(12), b = add_periodic(12);
  const int triggers = g_triggers;
  g_now += 40;
  dba_->mark_link_need_del(a);
  g_now += 1;
  dba_->mark_link_need_del_locked(b);
  EXPECT_EQ(rows("SELECT id,need_del FROM periodic_service_links ORDER BY id"),
            (Rows{{std::to_string(a), "1"}, {std::to_string(b), "1"}}));
  EXPECT_TRUE(cache().periodic_slinks.at(a).need_del);
  EXPECT_EQ(cache().periodic_slinks.at(a).del_mark_time, g_now - 1);
  EXPECT_EQ(cache().periodic_slinks.at(b).del_mark_time, g_now);
  EXPECT_EQ(g_triggers, triggers + 2);
  EXPECT_EQ(thrown([&] { dba_->mark_link_need_del(999); }),
            "DBAExistingError: trying to get not existing periodic link 999");
  EXPECT_EQ(g_triggers, triggers + 2);
}

}  // namespace
