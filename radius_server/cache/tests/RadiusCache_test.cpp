// The cache's lookups and updates in process: find_login over every kind and the card form,
// IP groups replaced and removed while a user holds a pool, links renamed and erased, soft
// updates (also racing accounting's decrement), NAS records renamed and pushed again.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "radius_server/RadiusSettings.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cache/tests/CacheTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace cache_test;

class CacheTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"radius_cache"};
  test_support::LogCapture log{dir.file("debug.log")};
  RadiusCache cache;

  int count(int level, const std::string& text) const { return log.count(level, "RADIUS DBA", text); }
};

// One cache holding every kind of login.
class FindLoginTest : public CacheTest {
 protected:
  void SetUp() override {
    cache.replace_ip_group(10, 1000, 30, 300,
                           {group_entry("vpn", "pv"), group_entry("000001234", "pcard"),
                            group_entry("000000000", "pzero"), group_entry("-539222987", "pwrap")});
    DialUpService plain;
    plain.service_id = 5;
    DialUpService pooled;
    pooled.service_id = 6;
    pooled.pool_name = "np";
    DialUpService missing_pool;
    missing_pool.service_id = 7;
    missing_pool.pool_name = "nowhere";
    cache.set_dialup_service(plain);
    cache.set_dialup_service(pooled);
    cache.set_dialup_service(missing_pool);
    cache.update_named_pool(1, "np", 0xc0a80000, 0xffffff00);
    cache.set_dialup_link(dlink(1, 5, "dial", "pd"));
    cache.set_dialup_link(dlink(2, 6, "dialpool", "pp"));
    cache.set_dialup_link(dlink(3, 7, "nopool", "pn"));
    cache.set_tel_link(tel_link(4, {{"tel-a", "pa"}, {"tel-b", "pb"}}));
    cache.set_tel_link(tel_link(5, {{"other", "po"}, {"000000042", "p42"}}));
  }
};

TEST_F(FindLoginTest, EveryKindAndTheCardForm) {
  struct Case {
    const char* login;
    int kind;  // 0: not found
    const char* password;
    int link_id;
  };
  const Case cases[] = {
      {"vpn", RadiusUser::kIpGroup, "pv", 0},
      {"000001234", RadiusUser::kIpGroup, "pcard", 0},
      {"1234", RadiusUser::kIpGroup, "pcard", 0},     // card form
      {"0001234", RadiusUser::kIpGroup, "pcard", 0},  // leading zeros, same number
      {"0", RadiusUser::kIpGroup, "pzero", 0},
      {"bob", 0, "", 0},             // no digits: no card form ("000000000")
      {"12ab", 0, "", 0},            // digits then letters: no card form ("000000012")
      {" 1234", 0, "", 0},           // leading blank
      {"-1234", 0, "", 0},           // a sign is no digit
      {"12345678901", 0, "", 0},     // 11 digits: a wrapped int would give "-539222987"
      {"2147483648", 0, "", 0},      // above int
      {"", 0, "", 0},
      {"dial", RadiusUser::kDialup, "pd", 1},
      {"dialpool", RadiusUser::kDialupNamedPool, "pp", 2},
      {"nopool", RadiusUser::kDialup, "pn", 3},  // the service names an absent pool
      {"tel-a", RadiusUser::kTel, "pa", 4},
      {"tel-b", RadiusUser::kTel, "pb", 4},  // its own password, not the first login's
      {"42", RadiusUser::kTel, "p42", 5},    // card form: the password of the key found
      {"DIAL", 0, "", 0},                    // stored lower case; the caller lowers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    std::unique_ptr<RadiusUser> user = cache.find_login(c.login);
    if (c.kind == 0) {
      EXPECT_EQ(nullptr, user);
      continue;
    }
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(c.kind, user->kind);
    EXPECT_EQ(c.login, user->login);  // as asked, not the card form
    EXPECT_EQ(c.password, user->password);
    const bool has_pool = c.kind == RadiusUser::kIpGroup || c.kind == RadiusUser::kDialupNamedPool;
    EXPECT_EQ(has_pool, user->pool != nullptr);
    if (c.kind == RadiusUser::kDialup || c.kind == RadiusUser::kDialupNamedPool) {
      EXPECT_EQ(c.link_id, user->dialup.link_id);
    }
    if (c.kind == RadiusUser::kTel) {
      EXPECT_EQ(c.link_id, user->tel.link_id);
      EXPECT_EQ(2u, user->tel.logins.size());  // the whole stored link
    }
  }
  EXPECT_EQ("np", cache.find_login("dialpool")->pool->name);
  EXPECT_EQ(1000, cache.find_login("vpn")->pool->link_id);
}

TEST_F(FindLoginTest, MissesAreLoggedWithTheLoginAsArgument) {
  log.mark();
  EXPECT_EQ(nullptr, cache.find_login("%s%n%s"));
  EXPECT_EQ(nullptr, cache.find_login("77"));
  EXPECT_EQ(1, count(3, "Can't find login <%s%n%s>"));
  EXPECT_EQ(0, log.contains("Can't find card login <%s"));
  EXPECT_EQ(1, count(3, "Can't find login <77>"));
  EXPECT_EQ(1, count(3, "Can't find card login <000000077>"));
  ASSERT_NE(nullptr, cache.find_login("1234"));
  EXPECT_EQ(1, count(7, "Info for login <1234> found. type <1>"));
}

TEST_F(FindLoginTest, TheLookupSeesTheStoredLinkNow) {
  DLink stale = cache.find_login("dial")->dialup;
  ASSERT_EQ(0, cache.dialup_link_update(stale, true));
  ASSERT_EQ(0, cache.dialup_link_update(stale, true));
  EXPECT_EQ(2, cache.find_login("dial")->dialup.session_count);
  cache.erase_dialup_link(1);
  EXPECT_EQ(nullptr, cache.find_login("dial"));
}

// Code 5 and code 6 while sessions hold users of the group: the users keep their pools (ASan
// sees any use after free), login_store forgets the logins that went.
TEST_F(CacheTest, IpGroupsReplacedAndRemovedWhileUsersHoldThem) {
  RadiusSettings settings;
  settings.ippool_timeout = 600;
  settings.ippool_acct_timeout = 15;
  cache.set_settings(&settings);
  cache.replace_ip_group(10, 1, 2, 3, {group_entry("a", "pa", 0x0a000001, 0xfffffffc), group_entry("b", "pb")});
  std::unique_ptr<RadiusUser> a = cache.find_login("a");
  std::unique_ptr<RadiusUser> b = cache.find_login("b");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0x0a000000u, a->pool->first);
  EXPECT_EQ(0x0a000003u, a->pool->last);
  EXPECT_EQ(600, a->pool->timeout);
  EXPECT_EQ(15, a->pool->acct_timeout);

  // Code 5 without "a": "a" no longer authenticates; the held user still works.
  log.mark();
  cache.replace_ip_group(10, 1, 2, 3, {group_entry("b", "pb2"), group_entry("c", "pc")});
  EXPECT_EQ(1, count(7, "Removing ip group <10>"));
  EXPECT_EQ(nullptr, cache.find_login("a"));
  EXPECT_EQ("pb2", cache.find_login("b")->password);
  EXPECT_EQ(0, a->pool->bind(0x0a000001, 1));
  EXPECT_EQ("a", a->pool->login);
  EXPECT_EQ("pb", b->pool->password);

  // Code 6: none of the group's logins is found, but a dialup link of the same login is.
  cache.set_dialup_link(dlink(7, 5, "c", "dialc"));
  cache.replace_ip_group(10, 1, 2, 3, {group_entry("b", "pb3"), group_entry("c", "pc")});
  std::unique_ptr<RadiusUser> b3 = cache.find_login("b");
  log.mark();
  EXPECT_EQ(0, cache.remove_ip_group(10, 3, 1));
  EXPECT_EQ(1, count(3, "IP_group <10> found. Removing ... "));
  EXPECT_EQ(nullptr, cache.find_login("b"));
  ASSERT_NE(nullptr, cache.find_login("c"));
  EXPECT_EQ(RadiusUser::kDialup, cache.find_login("c")->kind);
  EXPECT_EQ(0, b3->pool->bind(0x0a000002, 2));
  EXPECT_EQ("pb3", b3->pool->password);
  EXPECT_EQ(0, cache.remove_ip_group(10, 3, 1));  // absent: nothing to do
}

TEST_F(CacheTest, LinksRenamedAndErased) {
  // A dialup link under a new login: the old login goes.
  cache.set_dialup_link(dlink(1, 5, "old", "p1"));
  cache.set_dialup_link(dlink(1, 5, "new", "p1"));
  EXPECT_EQ(nullptr, cache.find_login("old"));
  EXPECT_EQ(1, cache.find_login("new")->dialup.link_id);

  // Another link takes the login; erasing the first leaves it.
  log.mark();
  cache.set_dialup_link(dlink(2, 5, "new", "p2"));
  EXPECT_EQ(1, count(4, "Got duplicate dialup link. Updating..."));
  EXPECT_EQ("p2", cache.find_login("new")->password);
  cache.erase_dialup_link(1);
  ASSERT_NE(nullptr, cache.find_login("new"));
  EXPECT_EQ(2, cache.find_login("new")->dialup.link_id);
  cache.erase_dialup_link(2);
  EXPECT_EQ(nullptr, cache.find_login("new"));

  // Telephony: a login dropped from the link goes; one taken by another link stays when the
  // first link is erased; a dialup link that took a tel login keeps it too.
  cache.set_tel_link(tel_link(4, {{"t1", "a"}, {"t2", "b"}, {"t3", "c"}}));
  cache.set_tel_link(tel_link(4, {{"t2", "b"}, {"t3", "c"}}));
  EXPECT_EQ(nullptr, cache.find_login("t1"));
  EXPECT_EQ(4, cache.find_login("t2")->tel.link_id);
  cache.set_tel_link(tel_link(5, {{"t2", "b5"}}));
  cache.set_dialup_link(dlink(9, 5, "t3", "d3"));
  cache.erase_tel_link(4);
  ASSERT_NE(nullptr, cache.find_login("t2"));
  EXPECT_EQ(5, cache.find_login("t2")->tel.link_id);
  EXPECT_EQ("b5", cache.find_login("t2")->password);
  ASSERT_NE(nullptr, cache.find_login("t3"));
  EXPECT_EQ(RadiusUser::kDialup, cache.find_login("t3")->kind);
  cache.erase_tel_link(4);  // absent: nothing happens
  cache.erase_dialup_link(42);

  // The rebuild restores the same picture.
  cache.rebuild_login_store();
  EXPECT_EQ(5, cache.find_login("t2")->tel.link_id);
  EXPECT_EQ(9, cache.find_login("t3")->dialup.link_id);
  EXPECT_EQ(nullptr, cache.find_login("t1"));
}

TEST_F(CacheTest, SoftUpdatesRaiseTheStoredCountOnly) {
  cache.set_dialup_link(dlink(1, 5, "dial", "pd"));
  cache.set_tel_link(tel_link(4, {{"tel", "pt"}}));

  // A stale copy (count 7, another password) adds 1 to what is stored and nothing else.
  DLink stale = dlink(1, 99, "dial", "changed");
  stale.session_count = 7;
  ASSERT_EQ(0, cache.dialup_link_update(stale, true));
  std::unique_ptr<RadiusUser> user = cache.find_login("dial");
  EXPECT_EQ(1, user->dialup.session_count);
  EXPECT_EQ("pd", user->password);
  EXPECT_EQ(5, user->dialup.service_id);
  TelLink tel_stale = tel_link(4, {{"tel", "changed"}});
  tel_stale.session_count = 3;
  ASSERT_EQ(0, cache.update_tel_link(tel_stale, true));
  EXPECT_EQ(1, cache.find_login("tel")->tel.session_count);
  EXPECT_EQ("pt", cache.find_login("tel")->password);

  // Links erased while the request ran: nothing comes back.
  cache.erase_dialup_link(1);
  cache.erase_tel_link(4);
  log.mark();
  EXPECT_EQ(ENOENT, cache.dialup_link_update(stale, true));
  EXPECT_EQ(ENOENT, cache.update_tel_link(tel_stale, true));
  EXPECT_EQ(2, count(4, "soft update for erased slink:1 ignored") + count(4, "soft update for erased slink:4 ignored"));
  EXPECT_EQ(nullptr, cache.find_login("dial"));
  EXPECT_EQ(nullptr, cache.find_login("tel"));
  std::lock_guard<std::recursive_mutex> lock(cache.data_lock());
  EXPECT_EQ(nullptr, cache.find_dialup_link(1));
  EXPECT_EQ(nullptr, cache.find_tel_link(4));
}

// Authorisation raises the count while accounting lowers it (under data_lock, when above 0):
// every step counts, however they interleave.
TEST_F(CacheTest, SoftUpdateRacingADecrement) {
  Logger::instance()->open_stream(7, "/dev/null", true);
  constexpr int kSteps = 20000;
  cache.set_dialup_link(dlink(1, 5, "dial", "pd"));
  const DLink copy = cache.find_login("dial")->dialup;
  for (int i = 0; i < kSteps; ++i) ASSERT_EQ(0, cache.dialup_link_update(copy, true));
  std::thread up([&] {
    for (int i = 0; i < kSteps; ++i) cache.dialup_link_update(copy, true);
  });
  std::thread down([&] {
    for (int i = 0; i < kSteps; ++i) {
      CacheLockGuard guard(cache, CacheLockGuard::kData);
      DLink* link = cache.find_dialup_link(1);
      if (link && link->session_count > 0) --link->session_count;
    }
  });
  up.join();
  down.join();
  EXPECT_EQ(kSteps, cache.find_login("dial")->dialup.session_count);
}

TEST_F(CacheTest, NasPushedAgainRenamedAndErased) {
  cache.insert_nas(nas(1, "nas-a", 3));
  log.mark();
  cache.insert_nas(nas(1, "nas-a", 3));
  EXPECT_EQ(1, count(3, "Inserting NAS. Data size <3>"));
  EXPECT_EQ(1, count(3, "Inserting NAS result. Data size <3>"));
  NasRecord got;
  log.mark();
  ASSERT_EQ(0, cache.get_nas("nas-a", &got));
  EXPECT_EQ(3u, got.attributes.size());
  EXPECT_EQ(nas(1, "nas-a", 3).attributes, got.attributes);
  EXPECT_EQ(1, count(7, "NAS found. Data size <3>"));
  EXPECT_EQ(1, got.nas_id);
  EXPECT_EQ("auth-nas-a", cache.nas_auth_secret("nas-a"));
  EXPECT_EQ("acct-nas-a", cache.nas_acct_secret("nas-a"));
  EXPECT_TRUE(cache.has_nas_cache(1));

  // Renamed: the old name is gone, the session cache stays.
  cache.insert_nas(nas(1, "nas-b", 1));
  NasRecord old;
  EXPECT_EQ(ENOENT, cache.get_nas("nas-a", &old));
  EXPECT_THROW(cache.nas_auth_secret("nas-a"), int);
  try {
    cache.nas_acct_secret("nas-a");
  } catch (int e) {
    EXPECT_EQ(ENOENT, e);
  }
  EXPECT_EQ("auth-nas-b", cache.nas_auth_secret("nas-b"));
  EXPECT_TRUE(cache.has_nas_cache(1));

  // A name taken over by another id belongs to that id alone.
  cache.insert_nas(nas(2, "nas-b", 2));
  EXPECT_FALSE(cache.has_nas_cache(1));
  EXPECT_EQ(ENOENT, cache.erase_nas(1));
  NasRecord taken;
  ASSERT_EQ(0, cache.get_nas("nas-b", &taken));
  EXPECT_EQ(2, taken.nas_id);

  EXPECT_EQ(0, cache.erase_nas(2));
  EXPECT_FALSE(cache.has_nas_cache(2));
  EXPECT_EQ(ENOENT, cache.get_nas("nas-b", &taken));
  EXPECT_EQ(ENOENT, cache.erase_nas(2));
}

TEST_F(CacheTest, NasCacheNamedAfterItsNas) {
  log.mark();
  cache.insert_nas(nas(3, "%s-nas", 0));
  cache.insert_nas(nas(4, "", 0));
  cache.erase_nas(3);
  cache.erase_nas(4);
  EXPECT_EQ(1, log.count(6, "NASCache<%s-nas>", "Created..."));
  EXPECT_EQ(1, log.count(6, "NASCache<%s-nas>", "Destroyed..."));
  EXPECT_EQ(1, log.count(6, "NASCache", "Created..."));
}

TEST_F(CacheTest, ServicesAccountsAndCounts) {
  DialUpService d;
  d.service_id = 5;
  d.attributes = {RadiusAttr{0, 27, {1}}, RadiusAttr{9, 1, {2}}};
  d.sessions_limit = 2;
  cache.set_dialup_service(d);
  d.attributes.pop_back();
  cache.set_dialup_service(d);  // replaces, never appends
  DialUpService got_d;
  ASSERT_EQ(0, cache.get_dialup_service(5, &got_d));
  EXPECT_EQ(1u, got_d.attributes.size());
  EXPECT_EQ(2, got_d.sessions_limit);
  EXPECT_EQ(ENOENT, cache.get_dialup_service(6, &got_d));

  TelService t;
  EXPECT_EQ(60, t.cost_table.unit_size);
  t.service_id = 20;
  cache.set_tel_service(t);
  TelService got_t;
  EXPECT_EQ(0, cache.get_tel_service(20, &got_t));
  EXPECT_EQ(ENOENT, cache.get_tel_service(21, &got_t));

  IpTrafficService v;
  v.service_id = 34;
  v.attributes = {RadiusAttr{0, 25, {'x'}}};
  cache.set_ip_traffic_service(v);
  IpTrafficService got_v;
  ASSERT_EQ(0, cache.get_ip_traffic_service(34, &got_v));
  EXPECT_EQ(v.attributes, got_v.attributes);
  cache.erase_ip_traffic_service(34);
  cache.erase_ip_traffic_service(34);
  EXPECT_EQ(ENOENT, cache.get_ip_traffic_service(34, &got_v));

  cache.set_account(AccountEntry{7, 0, 1, -5.5, 2.0});
  cache.set_account(AccountEntry{7, 0, 0, 10.0, 0.0});
  AccountEntry a;
  ASSERT_EQ(0, cache.get_account(7, &a));
  EXPECT_EQ(0, a.blocked);
  EXPECT_EQ(10.0, a.balance);
  EXPECT_EQ(ENOENT, cache.get_account(8, &a));

  TelLink l = tel_link(4, {{"tel", "p"}});
  l.counters.direction_counts = {{1, 500}, {2, 70}};
  l.counters.limits[1] = LinkLimit{100, 1};
  cache.set_tel_link(l);
  log.mark();
  EXPECT_EQ(0, cache.reset_tel_counts(4));
  EXPECT_EQ(0, cache.reset_tel_counts(5));
  EXPECT_EQ(1, count(3, "Can't find info for slink <5>"));
  std::lock_guard<std::recursive_mutex> lock(cache.data_lock());
  EXPECT_TRUE(cache.find_tel_link(4)->counters.direction_counts.empty());
  EXPECT_EQ(1u, cache.find_tel_link(4)->counters.limits.size());
}

TEST_F(CacheTest, NamedPoolReplacedByIdWhileAUserHoldsIt) {
  DialUpService s;
  s.service_id = 6;
  s.pool_name = "np";
  cache.set_dialup_service(s);
  cache.set_dialup_link(dlink(2, 6, "dialpool", "pp"));
  cache.update_named_pool(1, "np", 0xc0a80000, 0xffffff00);
  std::unique_ptr<RadiusUser> user = cache.find_login("dialpool");
  ASSERT_EQ(RadiusUser::kDialupNamedPool, user->kind);
  cache.update_named_pool(1, "np2", 0xc0a90000, 0xffffff00);  // same id, new name
  EXPECT_EQ(RadiusUser::kDialup, cache.find_login("dialpool")->kind);
  EXPECT_EQ(0xc0a80000u, user->pool->first);  // still the old pool
  EXPECT_EQ(0, user->pool->bind(0xc0a80001, 1));
  cache.erase_named_pool("np2");
  std::lock_guard<std::recursive_mutex> lock(cache.nas_lock());
  EXPECT_EQ(nullptr, cache.find_named_pool("np2"));
}

// Code 25: names compare exactly; a push replaces the whole set; count 0 empties it.
TEST_F(CacheTest, RealmsReplacedWhole) {
  log.mark();
  EXPECT_EQ(0, cache.replace_realms({"corp", "lab"}));
  EXPECT_EQ(1, count(7, "Flushing REALM list"));
  EXPECT_EQ(1, count(7, "New REALM inserted: lab"));
  const struct {
    const char* realm;
    bool internal;
  } cases[] = {{"lab", true}, {"corp", true}, {"Lab", false}, {"lab ", false}, {"la", false},
               {"lab.corp", false}, {"", false}, {"other", false}};
  for (const auto& c : cases) EXPECT_EQ(c.internal, cache.is_internal_realm(c.realm)) << c.realm;
  cache.replace_realms({"other"});
  EXPECT_FALSE(cache.is_internal_realm("lab"));
  EXPECT_TRUE(cache.is_internal_realm("other"));
  cache.replace_realms({});
  EXPECT_FALSE(cache.is_internal_realm("other"));
}

// A lookup racing code 25 never finds the realm set empty between the flush and the inserts.
TEST_F(CacheTest, RealmLookupDuringAPush) {
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  cache.replace_realms({"corp", "lab"});
  std::thread reader([&] {
    while (!done.load())
      if (!cache.is_internal_realm("lab")) misses.fetch_add(1);
  });
  for (int i = 0; i < 2000; ++i) cache.replace_realms({"corp", "lab"});
  done.store(true);
  reader.join();
  EXPECT_EQ(0, misses.load());
}

// Code 26 again for a known id: the same range renamed keeps the pool and its claims (the
// users that hold it included); a new range is a new pool, the old one living on in its users.
TEST_F(CacheTest, NamedPoolRenamedKeepsItsClaims) {
  DialUpService s;
  s.service_id = 6;
  s.pool_name = "np2";
  cache.set_dialup_service(s);
  cache.set_dialup_link(dlink(2, 6, "dialpool", "pp"));
  log.mark();
  ASSERT_EQ(0, cache.update_named_pool(1, "np", 0x0a010000, 0xffffff00));
  EXPECT_EQ(1, count(7, "Updating Named Pool: np"));
  EXPECT_EQ(1, count(7, "New Named Pool inserted: np"));
  std::shared_ptr<IpPool> pool;
  {
    std::lock_guard<std::recursive_mutex> lock(cache.nas_lock());
    pool = cache.find_named_pool("np");
  }
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(1, pool->pool_id);
  EXPECT_EQ(30, pool->acct_timeout);
  EXPECT_EQ(86400, pool->timeout);
  uint32_t a = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(cache.data_lock());
    ASSERT_EQ(0, pool->claim_next(&a));
    ASSERT_EQ(0, pool->bind(a));
  }

  // Renamed: the old name is gone, the service's name now finds the same pool.
  ASSERT_EQ(0, cache.update_named_pool(1, "np2", 0x0a010000, 0xffffff00));
  std::unique_ptr<RadiusUser> user = cache.find_login("dialpool");
  ASSERT_EQ(RadiusUser::kDialupNamedPool, user->kind);
  EXPECT_EQ(pool, user->pool);
  EXPECT_EQ("np2", pool->name);
  {
    std::lock_guard<std::recursive_mutex> lock(cache.nas_lock());
    EXPECT_EQ(nullptr, cache.find_named_pool("np"));
  }
  // Pushed again as it is (the core's push after a restart): still the same claims.
  ASSERT_EQ(0, cache.update_named_pool(1, "np2", 0x0a010000, 0xffffff00));
  EXPECT_EQ(pool, cache.find_login("dialpool")->pool);
  {
    std::lock_guard<std::recursive_mutex> lock(cache.data_lock());
    EXPECT_EQ(EBUSY, pool->bind(a));
    uint32_t b = 0;
    ASSERT_EQ(0, pool->claim_next(&b));
    EXPECT_EQ(a + 1, b);
  }

  // A new mask: a new, empty pool; the held one keeps its claims for its users.
  ASSERT_EQ(0, cache.update_named_pool(1, "np2", 0x0a010000, 0xffff0000));
  std::unique_ptr<RadiusUser> fresh = cache.find_login("dialpool");
  ASSERT_NE(pool, fresh->pool);
  EXPECT_TRUE(fresh->pool->claims().empty());
  EXPECT_EQ(0x0a01ffffu, fresh->pool->last);
  EXPECT_EQ(2u, user->pool->claims().size());

  // Another id under that name takes it over; erasing the name leaves no pool.
  ASSERT_EQ(0, cache.update_named_pool(2, "np2", 0x0a020000, 0xffffff00));
  EXPECT_EQ(2, cache.find_login("dialpool")->pool->pool_id);
  log.mark();
  EXPECT_EQ(0, cache.erase_named_pool("np2"));
  EXPECT_EQ(0, cache.erase_named_pool("never"));
  EXPECT_EQ(1, count(7, "Erasing Named Pool: np2"));
  EXPECT_EQ(RadiusUser::kDialup, cache.find_login("dialpool")->kind);
}

}  // namespace
