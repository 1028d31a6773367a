// The per-NAS authentication sessions: kept across a repeated code 1, destroyed with code 2,
// taken once, never stored where no NASCache is, and the 30-s restart of a stale session.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "radius_server/cache/NASCache.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cache/tests/CacheTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace cache_test;

// Counts owners of one shared pool to see when sessions are destroyed: the fixture holds one share
// and each live session's user adds another. dir is declared before log, whose file lies in it,
// and so outlives it.
class NasSessionTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"radius_nas_cache"};
  test_support::LogCapture log{dir.file("debug.log")};
  RadiusCache cache;
  std::shared_ptr<IpPool> pool = std::make_shared<IpPool>();

  // A session whose user holds a share of pool, so its destruction shows in the count.
  std::unique_ptr<AuthSession> session(int nas_id, const std::string& key, int state = 8) {
    auto s = std::make_unique<AuthSession>(nas_id, key, 1000);
    s->state = state;
    s->user = std::make_unique<RadiusUser>();
    s->user->pool = pool;
    return s;
  }
  // store_auth_session takes the caller's pointer by reference, so a temporary needs a name first.
  // A session that is refused is destroyed when this helper returns.
  int store(std::unique_ptr<AuthSession> s) { return cache.store_auth_session(s); }
};

TEST_F(NasSessionTest, RepeatedCodeOneKeepsTheSessions) {
  log.mark();
  cache.insert_nas(nas(1, "nas-a", 0));
  ASSERT_EQ(0, store(session(1, "Alice@lab")));
  // The second push carries two attributes where the first had none, so the record changes while
  // the session must stay.
  cache.insert_nas(nas(1, "nas-a", 2));
  EXPECT_EQ(1, log.count(6, "NASCache<nas-a>", "Created..."));
  EXPECT_EQ(0, log.count(6, "NASCache<nas-a>", "Destroyed..."));
  auto got = cache.take_auth_session(1, "Alice@lab");
  ASSERT_TRUE(got);
  EXPECT_EQ(8, got->state);
  EXPECT_EQ(pool, got->user->pool);
}

TEST_F(NasSessionTest, CodeTwoDestroysTheSessions) {
  cache.insert_nas(nas(1, "nas-a", 0));
  ASSERT_EQ(0, store(session(1, "alice")));
  ASSERT_EQ(0, store(session(1, "bob")));
  // The fixture's share plus one for each of the two stored sessions.
  EXPECT_EQ(3, pool.use_count());
  log.mark();
  ASSERT_EQ(0, cache.erase_nas(1));
  // Back to the fixture's share alone, which shows that erasing the NAS freed both sessions and
  // their users.
  EXPECT_EQ(1, pool.use_count());
  EXPECT_EQ(1, log.count(6, "NASCache<nas-a>", "Destroyed..."));
  EXPECT_FALSE(cache.take_auth_session(1, "alice"));

  // Back again: a new, empty cache.
  cache.insert_nas(nas(1, "nas-a", 0));
  EXPECT_FALSE(cache.take_auth_session(1, "bob"));
}

TEST_F(NasSessionTest, TakenOnceAndPerNas) {
  cache.insert_nas(nas(1, "nas-a", 0));
  cache.insert_nas(nas(2, "nas-b", 0));
  ASSERT_EQ(0, store(session(1, "alice")));
  // Neither a wrong NAS id nor a key in another case finds the session, and neither attempt may
  // remove it.
  EXPECT_FALSE(cache.take_auth_session(2, "alice"));
  EXPECT_FALSE(cache.take_auth_session(1, "ALICE"));
  auto first = cache.take_auth_session(1, "alice");
  ASSERT_TRUE(first);
  EXPECT_EQ("alice", first->key);
  EXPECT_FALSE(cache.take_auth_session(1, "alice"));

  // Put back, it can be taken again.
  ASSERT_EQ(0, cache.store_auth_session(first));
  // A successful store empties the caller's pointer, while a refused one leaves it set.
  EXPECT_FALSE(first);
  EXPECT_TRUE(cache.take_auth_session(1, "alice"));
}

TEST_F(NasSessionTest, OverlappingSessionReplacesTheFirst) {
  cache.insert_nas(nas(1, "nas-a", 0));
  // The key looks like a printf format, so the log check below also shows that it is written out
  // as plain text.
  ASSERT_EQ(0, store(session(1, "%s%n", 8)));
  log.mark();
  ASSERT_EQ(0, store(session(1, "%s%n", 9)));
  EXPECT_EQ(1, log.count(6, "NASCache<nas-a>", "Overlaping sessions for ID %s%n"));
  // The fixture and the second session: the replaced one is already destroyed, not kept until a
  // later take.
  EXPECT_EQ(2, pool.use_count());
  auto got = cache.take_auth_session(1, "%s%n");
  ASSERT_TRUE(got);
  EXPECT_EQ(9, got->state);
  EXPECT_FALSE(cache.take_auth_session(1, "%s%n"));
}

TEST_F(NasSessionTest, StoreWithoutNasCacheLeavesTheSessionWithTheCaller) {
  auto orphan = session(7, "alice");
  EXPECT_EQ(ENOENT, cache.store_auth_session(orphan));
  ASSERT_TRUE(orphan);
  EXPECT_EQ("alice", orphan->key);
  // The refused session still holds its share of the pool, so the caller can go on using it.
  EXPECT_EQ(2, pool.use_count());

  // Erased NAS: the same.
  cache.insert_nas(nas(7, "nas-g", 0));
  cache.erase_nas(7);
  EXPECT_EQ(ENOENT, cache.store_auth_session(orphan));
  EXPECT_TRUE(orphan);

  std::unique_ptr<AuthSession> none;
  // A null session is answered with 0, not ENOENT, by the cache and by a NASCache used directly.
  EXPECT_EQ(0, cache.store_auth_session(none));
  NASCache direct(7, "nas-g");
  EXPECT_EQ(0, direct.store(nullptr));
  EXPECT_FALSE(direct.take(""));
}

TEST(AuthSessionTest, StaleAfterThirtySecondsThenResetKeepsKeyAndNas) {
  AuthSession s(3, "Bob", 1000);
  EXPECT_FALSE(s.timed_out(1000));
  EXPECT_FALSE(s.timed_out(1030));
  // The limit is strict: an age of 30 s is still fresh and 31 s is stale.
  EXPECT_TRUE(s.timed_out(1031));

  // The fields are moved away from their starting values, so the checks after reset cannot pass by
  // default.
  s.state = 129;
  s.login = "Bob";
  s.user = std::make_unique<RadiusUser>();
  s.eap.phase = EapState::kChallengeSent;
  s.eap.last_id = 17;
  s.eap.challenge.emplace();
  s.eap.identity = "bob";
  s.reset(1031);
  // The 30 s now run from 1031, so 1061 is still in time and 1062 is not.
  EXPECT_FALSE(s.timed_out(1061));
  EXPECT_TRUE(s.timed_out(1062));
  // The key and NAS id survive the reset, so the restarted session can be stored and taken under
  // the same pair.
  EXPECT_EQ("Bob", s.key);
  EXPECT_EQ(3, s.nas_id);
  EXPECT_EQ(0, s.state);
  EXPECT_TRUE(s.login.empty());
  EXPECT_FALSE(s.user);
  EXPECT_EQ(EapState::kStart, s.eap.phase);
  EXPECT_EQ(0, s.eap.last_id);
  EXPECT_EQ(4, s.eap.method);
  EXPECT_FALSE(s.eap.challenge);
  EXPECT_TRUE(s.eap.identity.empty());
}

}  // namespace
