// The core's LUMO session against the fixture's cache over real sockets: who is let in and
// as what, which calls each identity may make, what is kept for resumption and who may resume
// it, TLS, handlers that throw, and the packets a session ignores or ends on.
#include "core/rpc/RPCConn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/rpc/RPCFMan.h"
#include "core/rpc/RPCFunc.h"
#include "core/rpc/RPCServer.h"
#include "core/rpc/RPCSessionStore.h"
#include "core/rpc/tests/SessionTestSupport.h"
#include "foundation/TextUtils.h"
#include "lumo/LumoClient.h"
#include "lumo/packet/LumoWire.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace session_test;
using namespace lumo;
using test_support::wait_until;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Positive codes are for system accounts and negative ones for users. The echo and identity
// functions exist under both signs, so a test can send one identity to the other's code and expect
// a refusal.
constexpr int32_t kEcho = 0x0010;
constexpr int32_t kUserEcho = -0x0010;
constexpr int32_t kThrowInt = 0x0011;
constexpr int32_t kThrowException = 0x0012;
constexpr int32_t kStream = 0x0013;
constexpr int32_t kIdentity = 0x0020;
constexpr int32_t kUserIdentity = -0x0020;
constexpr int32_t kNobodysCode = 0x0099;  // no module registers it, nor its negative


// A copy of l that also asks to resume the session kept under key. Name, password and type stay
// those of the login that asks, not of the identity that was kept.
Login with_key(Login l, const LumoChallenge& key) {
  l.key.assign(key.begin(), key.end());
  return l;
}

// What a handler saw of its session (lumo_identmod).
struct Identity {
  int uid = 0;
  // Starts at -1, as ssl_mode does, so that a value never read cannot pass for role 0 or mode 0.
  int role = -1;
  std::string login;
  uint32_t login_address = 0;
  int ssl_mode = -1;
  int granted = 0;
};

// Reads the results in the order the handler wrote them: a leading 1 for an identity that is
// present, then user id, role, login, address, SSL mode and the granted flag. A missing field or
// another leading value gives false.
bool read_identity(LumoPacket& p, Identity* out) {
  int32_t present = 0, v = 0;
  if (p.next_int(&present) != 0 || present != 1) return false;
  char text[300];
  // In and out: the room in text on the way in, the length of the login afterwards, which is why
  // the string is assigned with a size.
  size_t size = sizeof text;
  if (p.next_int(&out->uid) != 0 || p.next_int(&out->role) != 0 || p.next_data(text, &size) != 0) return false;
  out->login.assign(text, size);
  if (p.next_int(&v) != 0) return false;
  // The address travels as a signed integer; the cast keeps its bits, so it can be compared with
  // what ip() gives.
  out->login_address = static_cast<uint32_t>(v);
  return p.next_int(&out->ssl_mode) == 0 && p.next_int(&out->granted) == 0;
}

// The identity through a call of code; false with a failure recorded when the call fails.
bool identity_of(Wire& w, int32_t code, Identity* id) {
  // Malformed results fail the test through the expectation but still give true; false is kept for
  // a call that did not succeed.
  LumoPacket r;
  if (!w.results(code, &r)) return false;
  EXPECT_TRUE(read_identity(r, id)) << "identity results malformed";
  return true;
}

// Gives each test one listener with TLS keys and a list of trusted logins. A derived fixture
// changes short_timeout_ or resume_logins_ in its constructor, which runs before SetUp() reads
// them.
class RPCConnTest : public SessionTest {
 protected:
  // The order counts: the time-out row is changed before the store is made, because the store
  // reads it once, and the configuration is in place before listen() builds the server, whose
  // constructor reads the trusted logins.
  void SetUp() override {
    SessionTest::SetUp();
    // Long enough that nothing kept expires while a test looks at it; the expiry test keeps
    // the fixture's 2 s.
    if (!short_timeout_) db_.exec_root("UPDATE obx5_settings SET value = '60' WHERE variable = 'web_session_timeout'");
    // svc1 stands for the trusted front end; the key's case does not count.
    start(tls_keys() + resume_logins_);
    server_ = listen();
    // Made here, before any session could make it (RPCServerTest covers sessions making it).
    store();
  }

  RPCSessionStore* store() { return server_->session_store(); }

  // The login refused as a refusal should be: 0xC3 with status 1, the reason and the
  // rejection at their levels, the connection closed, one error on the listener.
  void expect_refused(const Login& l, int level, const std::string& reason, bool prefix = false) {
    // Both baselines are taken before the connection is made, so earlier errors and sessions that
    // the test keeps open do not disturb the checks below.
    const int64_t errors = errors_of(*server_);
    const int others = server_->live_sessions();  // sessions the test keeps open meanwhile
    log_.mark();
    auto w = wire(server_);
    ASSERT_TRUE(w->greet());
    LumoPacket answer;
    ASSERT_EQ(kAccessRejected, w->login(l, &answer));
    int32_t status = 0;
    EXPECT_EQ(0, answer.attr_int(kAttrStatus, &status));
    EXPECT_EQ(kStatusRejected, status);
    EXPECT_TRUE(w->closed_by_server());
    // The session's own thread writes the log lines and counts the error, so they are checked
    // after it has left.
    ASSERT_TRUE(wait_until([&] { return server_->live_sessions() == others; }, seconds(5)));
    if (prefix) {
      EXPECT_EQ(1u, log_.suffixes(level, "RPCConn", reason).size()) << reason;
    } else {
      EXPECT_EQ(1, log_.count(level, "RPCConn", reason)) << reason;
    }
    EXPECT_EQ(1, log_.count(6, "RPCConn", format_string("Access rejected to <127.0.0.1:%d>", w->local_port())));
    EXPECT_EQ(0, log_.contains("Access granted"));
    EXPECT_EQ(errors + 1, errors_of(*server_));
  }

  // A session of l granted, then broken off and kept: its key.
  LumoChallenge kept_session(const Login& l) {
    auto w = wire(server_);
    EXPECT_LE(0, w->open(l));
    const LumoChallenge key = w->challenge();
    // Read while the session still runs. It is kept when it breaks off, so the drop below has to
    // raise the size by exactly one.
    const size_t before = store()->size();
    w->drop();
    EXPECT_TRUE(stored(before + 1));
    EXPECT_TRUE(idle(server_));
    return key;
  }

  // Waits until the store holds n sessions.
  bool stored(size_t n, int timeout_ms = 5000) {
    return wait_until([&] { return store()->size() == n; }, milliseconds(timeout_ms));
  }

  bool short_timeout_ = false;
  // Two lines with the same key, the first in capitals: the listener collects both and lower-cases
  // them, so svc1 and far1 may resume.
  std::string resume_logins_ = "lumo_resume_logins = SVC1\nlumo_resume_logins = far1\n";
  RPCServer* server_ = nullptr;
};

class RPCConnExpiryTest : public RPCConnTest {
 protected:
  RPCConnExpiryTest() { short_timeout_ = true; }
};

// No lumo_resume_logins: nobody resumes.
class RPCConnNoResumeTest : public RPCConnTest {
 protected:
  // Without the lines the configuration names nobody, and the listener's set of trusted logins
  // stays empty.
  RPCConnNoResumeTest() { resume_logins_.clear(); }
};

// Each case opens a connection of its own and must be turned away with one log line, given by its
// level and text. The order of the checks shows in the cases: name, account, password, the
// account's address, then the session key.
TEST_F(RPCConnTest, RefusedLoginsAreAnsweredWithTheirReason) {
  const LumoChallenge unknown_key{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                  0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  struct Case {
    const char* name;
    Login login;
    int level;
    std::string reason;
    bool prefix = false;
  };
  // The longest login name that is read. With 256 letters the login gets as far as the account
  // look-up and is logged in full; with 257 it is refused before that.
  const std::string a256(256, 'a');
  const Case cases[] = {
      {"no login name", {.password = "alice-pw", .with_name = false}, 5, "Bad User-Name found in packet: 2"},
      // User 3 has an empty login and password: an empty name is no name.
      {"an empty login name", {.name = "", .password = ""}, 5, "Bad User-Name found in packet: 2"},
      {"a user without a password", {.name = "nopw", .password = ""}, 5,
       "No password set for <nopw@127.0.0.1>: access refused"},
      {"a system account without a password", {.name = "sysnopw", .password = "", .type = kLoginSystemUser}, 5,
       "No password set for <sysnopw@127.0.0.1>: access refused"},
      {"a system account without a password, no login type", {.name = "sysnopw", .password = "x"}, 5,
       "No password set for <sysnopw@127.0.0.1>: access refused"},
      {"a login name over 256 bytes", {.name = std::string(257, 'a'), .password = "x"}, 5,
       "Bad User-Name found in packet: 22"},
      {"a name of 256 bytes is read whole", {.name = a256, .password = "x"}, 5,
       "Bad username: " + a256 + " from <" + a256 + "@127.0.0.1>."},
      {"an unknown name, lower-cased", {.name = "NoBody", .password = "x"}, 5,
       "Bad username: nobody from <nobody@127.0.0.1>."},
      {"an unknown card user", {.name = "nobody", .password = "x", .type = kLoginCardUser}, 5,
       "Bad username: nobody from <nobody@127.0.0.1>."},
      {"a user logging in as a service", {.name = "alice", .password = "alice-pw", .type = kLoginSystemUser}, 3,
       "Bad Service username: alice from <alice@127.0.0.1>."},
      {"a user's wrong password", {.name = "alice", .password = "alice-pw2"}, 6,
       "Packet sign is invalid. Access violation from <alice@127.0.0.1>"},
      {"a login without a digest", {.name = "alice", .password = "alice-pw", .with_digest = false}, 6,
       "Packet sign is invalid. Access violation from <alice@127.0.0.1>"},
      {"a user found is checked with the user's password only", {.name = "both", .password = "both-sys-pw"}, 6,
       "Packet sign is invalid. Access violation from <both@127.0.0.1>"},
      {"a service's wrong password", {.name = "svc1", .password = "admin1-pw", .type = kLoginSystemUser}, 6,
       "Packet sign is invalid. Access violation from <svc1@127.0.0.1>"},
      {"a system account's wrong password without a login type", {.name = "svc1", .password = "alice-pw"}, 6,
       "Packet sign is invalid. Access violation from <svc1@127.0.0.1>"},
      {"a system account bound to another address", {.name = "far1", .password = "far1-pw", .type = 1}, 6,
       "IP verification fails. Access violation from <far1@127.0.0.1>"},
      {"attribute 7 does not stand for the peer",
       {.name = "far1", .password = "far1-pw", .type = 1, .client_addr = ip(10, 9, 9, 9)}, 6,
       "IP verification fails. Access violation from <far1@127.0.0.1>"},
      {"a session key of the wrong size", {.name = "svc1", .password = "svc1-pw", .type = 1, .key = {1, 2, 3, 4}}, 4,
       "Unable to get Session Key"},
      {"a session key never stored", with_key(kSvc1, unknown_key), 4,
       "Unable to restore Session Key for IP <127.0.0.1>"},
      {"the key's address is the login address", [&] {
         // The claimed address replaces the peer's for session keys, so the reason names 10.1.2.3.
         // The far1 cases above show that it does not help an account that is bound to an address.
         Login l = with_key(kSvc1, unknown_key);
         l.client_addr = ip(10, 1, 2, 3);
         return l;
       }(), 4, "Unable to restore Session Key for IP <10.1.2.3>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.login, c.level, c.reason, c.prefix);
  }
}

// Logs in once per kind of account and compares the role in the answer, the log line and, where
// the account may ask, what a handler sees of the session. User ids are positive and those of
// system accounts negative, which is how the expected values tell the two kinds of "both" apart.
TEST_F(RPCConnTest, EachKindOfIdentityIsGrantedItsRole) {
  const LumoChallenge unknown_key{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* name;
    Login login;
    int role;
    int uid;
    std::string who;      // the name the session takes on
    // Left at 0 for accounts whose identity is checked through the answer and the log alone; svc1,
    // for example, may not call the identity function.
    int32_t ask = 0;      // the identity function it may call, 0 none
    uint32_t address = ip(127, 0, 0, 1);
  };
  const Case cases[] = {
      {"a user", kAlice, 0, 1, "<alice@127.0.0.1>", kUserIdentity},
      {"a user's name in capitals", {.name = "ALICE", .password = "alice-pw"}, 0, 1, "<alice@127.0.0.1>",
       kUserIdentity},
      {"a card user: the login type is echoed", {.name = "alice", .password = "alice-pw", .type = kLoginCardUser},
       2, 1, "<alice@127.0.0.1>", kUserIdentity},
      {"another login type is a user's too", {.name = "alice", .password = "alice-pw", .type = 7}, 7, 1,
       "<alice@127.0.0.1>", kUserIdentity},
      {"a user never resumes a session", with_key(kAlice, unknown_key), 0, 1, "<alice@127.0.0.1>", kUserIdentity},
      {"a user from the address of attribute 7",
       {.name = "alice", .password = "alice-pw", .client_addr = ip(10, 1, 2, 3)}, 0, 1, "<alice@10.1.2.3>",
       kUserIdentity, ip(10, 1, 2, 3)},
      {"a name that is a user and a system account, as a user", {.name = "both", .password = "both-user-pw"}, 0, 2,
       "<both@127.0.0.1>"},
      {"a service", kSvc1, 1, -1, "<svc1@127.0.0.1>"},
      {"a system account without a login type", {.name = "svc1", .password = "svc1-pw"}, 1, -1,
       "<svc1@127.0.0.1>"},
      {"a system account bound to no address", kAdmin1, 1, -2, "<admin1@127.0.0.1>", kIdentity},
      {"a name that is a user and a system account, as a service",
       {.name = "both", .password = "both-sys-pw", .type = kLoginSystemUser}, 1, -4, "<both@127.0.0.1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    auto w = wire(server_);
    ASSERT_TRUE(w->greet());
    LumoPacket answer;
    ASSERT_EQ(kAccessGranted, w->login(c.login, &answer));
    // Both start at a value that the answer must overwrite, so an attribute left out cannot pass
    // for role 0 or mode 0.
    int32_t role = -1, ssl = -1;
    EXPECT_EQ(0, answer.attr_int(kAttrLoginType, &role));
    EXPECT_EQ(c.role, role);
    EXPECT_EQ(0, answer.attr_int(kAttrSslMode, &ssl));
    EXPECT_EQ(0, ssl);
    if (c.ask != 0) {
      Identity id;
      ASSERT_TRUE(identity_of(*w, c.ask, &id));
      EXPECT_EQ(c.uid, id.uid);
      EXPECT_EQ(c.role, id.role);
      EXPECT_EQ(c.who.substr(1, c.who.find('@') - 1), id.login);
      EXPECT_EQ(c.address, id.login_address);
      EXPECT_EQ(0, id.ssl_mode);
      EXPECT_EQ(1, id.granted);
    }
    // Ends each session without keeping it, so that the check after the loop can ask for an empty
    // store. That also covers the user who presented a session key: it was ignored, not refused.
    w->terminate(kStatusNoKeep);
    EXPECT_TRUE(w->closed_by_server());
    ASSERT_TRUE(idle(server_));
    EXPECT_EQ(1, log_count(6, "RPCConn" + c.who, format_string("Access granted to %s (UID: %d)", c.who.c_str(),
                                                                 c.uid)));
  }
  EXPECT_EQ(0u, store()->size());
}

// A digest made for one connection must be worthless on another, whichever challenge attribute 8
// claims it belongs to.
TEST_F(RPCConnTest, TheDigestMustBeOverThisConnectionsChallenge) {
  struct Case {
    const char* name;
    Login login;
    bool claim_own;  // attribute 8: this connection's challenge, else the other's
  };
  const Case cases[] = {{"a user, attribute 8 naming the other challenge", kAlice, false},
                        {"a user, attribute 8 naming this challenge", kAlice, true},
                        {"a service, attribute 8 naming the other challenge", kSvc1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both connections are open at the same time, so the borrowed challenge is a live one and is
    // refused for belonging to another connection, not for being out of date.
    auto other = wire(server_);
    ASSERT_TRUE(other->greet());
    auto w = wire(server_);
    ASSERT_TRUE(w->greet());
    // If the two challenges were equal, the forged digest would be a valid one and the case would
    // prove nothing.
    ASSERT_NE(other->challenge(), w->challenge());
    Login forged = c.login;
    // Points into the other wire, which stays alive until the end of the round.
    forged.digest_over = &other->challenge();
    forged.claimed = c.claim_own ? &w->challenge() : &other->challenge();
    log_.mark();
    ASSERT_EQ(kAccessRejected, w->login(forged));
    EXPECT_TRUE(w->closed_by_server());
    // The connection whose challenge it was still logs in.
    ASSERT_EQ(kAccessGranted, other->login(c.login));
    EXPECT_EQ(1, log_count(6, "RPCConn", "Packet sign is invalid. Access violation from <" + c.login.name +
                                             "@127.0.0.1>"));
  }
}

// Runs a list of calls in one session per identity. A code of the wrong sign or without a
// registered function is illegal; a registered one outside the account's group is not permitted.
// The last step of each list repeats the first, which shows that refusals leave the session
// usable.
TEST_F(RPCConnTest, EachIdentityCallsOnlyItsFunctions) {
  constexpr int kOk = 0;
  struct Step {
    int32_t code;
    int want;  // 0 served, else the status of the refusal
  };
  struct Case {
    const char* name;
    Login login;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a user calls negative codes only",
       kAlice,
       {{kUserEcho, kOk},
        {kEcho, kStatusIllegalFunction},
        {-kNobodysCode, kStatusIllegalFunction},
        {kUserIdentity, kOk},
        {kIdentity, kStatusIllegalFunction},
        {kUserEcho, kOk}}},
      {"a service calls its group's functions only",
       kSvc1,
       {{kEcho, kOk},
        {kThrowInt, kStatusNotPermitted},
        {kIdentity, kStatusNotPermitted},
        {kUserEcho, kStatusIllegalFunction},
        {kNobodysCode, kStatusIllegalFunction},
        {kEcho, kOk}}},
      {"group 1 calls every registered positive code",
       kAdmin1,
       {{kEcho, kOk}, {kIdentity, kOk}, {kUserEcho, kStatusIllegalFunction}, {kNobodysCode, kStatusIllegalFunction},
        {kEcho, kOk}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = wire(server_);
    ASSERT_NE(-1, w->open(c.login));
    const std::string source = "RPCConn<" + c.login.name + "@127.0.0.1>";
    // Marked after the login, so its lines are not counted with those of the calls.
    log_.mark();
    const int64_t errors = errors_of(*server_);
    int refused = 0;
    for (const Step& s : c.steps) {
      // A negative code is printed as its 32-bit pattern: -0x0010 appears as 0xfffffff0, here and
      // in the log lines compared below.
      SCOPED_TRACE(format_string("code 0x%04x", s.code));
      if (s.want == kOk) {
        if (s.code == kEcho || s.code == kUserEcho) {
          int32_t n = 0;
          std::string text;
          ASSERT_TRUE(w->echo(s.code, 7, "abc", &n, &text));
          // The echo handler multiplies the number by 6 and puts the text in capitals, so 7 and
          // "abc" come back as 42 and "ABC".
          EXPECT_EQ(42, n);
          EXPECT_EQ("ABC", text);
        } else {
          LumoPacket r;
          ASSERT_TRUE(w->results(s.code, &r));
        }
        continue;
      }
      ++refused;
      EXPECT_EQ(s.want, w->call(s.code));
    }
    // Each refusal said so once and counted once.
    for (const Step& s : c.steps) {
      // No list holds the same refused code twice, so exactly one line per step can be asked for.
      if (s.want == kStatusIllegalFunction) {
        EXPECT_EQ(1, log_count(6, source, format_string("Request for illegal function: 0x%04x", s.code)));
      }
      if (s.want == kStatusNotPermitted) {
        EXPECT_EQ(1, log_count(6, source, format_string("Request for function <0x%04x> not permitted", s.code)));
      }
    }
    EXPECT_EQ(errors + refused, errors_of(*server_));
    w->terminate(kStatusNoKeep);
    EXPECT_TRUE(w->closed_by_server());
    ASSERT_TRUE(idle(server_));
  }
  // Every lookup was released: the manager's own reference is all that is left.
  for (int32_t code : {kEcho, kUserEcho, kThrowInt, kIdentity, kUserIdentity}) {
    RPCFunc* f = server_->fman()->lookup(code);
    ASSERT_NE(nullptr, f) << code;
    // The look-up adds a reference of its own: 1 for the manager and 1 for f make 2. A larger
    // count would mean that a session had not released the function after a call, or after a
    // refusal.
    EXPECT_EQ(2, f->refs()) << format_string("0x%04x", code);
    f->release();
  }
}

// The throw must cost its own session and nothing else: another session opened before it goes on
// working, and a new one can be opened after it.
TEST_F(RPCConnTest, AThrowingHandlerEndsOnlyItsOwnSession) {
  for (const int32_t code : {kThrowInt, kThrowException}) {
    SCOPED_TRACE(format_string("0x%04x", code));
    auto bystander = wire(server_);
    ASSERT_NE(-1, bystander->open(kAlice));
    auto w = wire(server_);
    ASSERT_NE(-1, w->open(kAdmin1));
    log_.mark();
    const int64_t errors = errors_of(*server_);
    // The call is accepted before the handler runs, so its status is 0 and the throw shows as the
    // close that follows.
    EXPECT_EQ(0, w->call(code));
    EXPECT_TRUE(w->closed_by_server());
    // The one left is the bystander.
    ASSERT_TRUE(wait_until([&] { return server_->live_sessions() == 1; }, seconds(5)));
    // Said once at level 3 with the code, counted, and the granted session kept.
    int said = 0;
    // Searches for the code inside the text, so the test does not depend on how the rest of the
    // message is worded.
    for (const auto& line : log_.lines())
      said += line.level == 3 && line.source == "RPCConn<admin1@127.0.0.1>" &&
              line.text.find(format_string("0x%04x", code)) != std::string::npos;
    EXPECT_EQ(1, said);
    EXPECT_EQ(errors + 1, errors_of(*server_));
    EXPECT_EQ(1, log_count(7, "RPCConn<admin1@127.0.0.1>", "Session stored for UID -2 from <127.0.0.1>"));
    EXPECT_EQ(1u, store()->size());

    int32_t n = 0;
    std::string text;
    EXPECT_TRUE(bystander->echo(kUserEcho, 3, "still here", &n, &text));
    EXPECT_EQ("STILL HERE", text);
    auto next = wire(server_);
    EXPECT_EQ(1, next->open(kAdmin1));
    EXPECT_TRUE(next->echo(kEcho, 1, "x", &n, &text));
    bystander->terminate(kStatusNoKeep);
    next->terminate(kStatusNoKeep);
    ASSERT_TRUE(idle(server_));
    // The bystander and the later session ended without being kept, so the one entry left is that
    // of the session that threw.
    ASSERT_TRUE(stored(1));
    // The function was released despite the throw.
    RPCFunc* f = server_->fman()->lookup(code);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(2, f->refs());
    f->release();
    LumoChallenge key = w->challenge();
    uint32_t address = 0;
    int uid = 0;
    // Takes the kept session out again; otherwise the second round would find two where it expects
    // one.
    ASSERT_EQ(0, store()->restore(key, &address, &uid));
  }
}

// Follows one identity through a break, a resumption, a second attempt with the used key and
// another break. open() gives the granted role, so the 0 after a login as svc1 shows that the
// session became alice's: svc1's own role is 1.
TEST_F(RPCConnTest, ABreakAfterAGrantKeepsTheSessionForOneResumption) {
  auto first = wire(server_);
  ASSERT_EQ(0, first->open(kAlice));
  const LumoChallenge key = first->challenge();
  log_.mark();
  first->drop();
  ASSERT_TRUE(stored(1));
  ASSERT_TRUE(idle(server_));
  EXPECT_EQ(1, log_count(7, "RPCConn<alice@127.0.0.1>", "Session stored for UID 1 from <127.0.0.1>"));
  EXPECT_EQ(1, log_count(4, "RPCConn<alice@127.0.0.1>", "Session closed"));
  // The end of this line varies, so just its beginning is compared.
  EXPECT_EQ(1u, log_.suffixes(4, "RPCConn<alice@127.0.0.1>", "wsagetlasterror: ").size());

  // A wrong password does not get as far as the store.
  expect_refused([&] {
    Login l = with_key(kSvc1, key);
    l.password = "wrong";
    return l;
  }(), 6, "Packet sign is invalid. Access violation from <svc1@127.0.0.1>");
  EXPECT_EQ(1u, store()->size());

  log_.mark();
  auto resumed = wire(server_);
  ASSERT_EQ(0, resumed->open(with_key(kSvc1, key)));  // the user's role
  // Restoring takes the session out of the store, which is why the same key is refused further
  // down while this session is still running.
  EXPECT_EQ(0u, store()->size());
  // Logged under the bare source name, because the session takes on the restored identity after
  // this line; the grant that follows already carries alice's name.
  EXPECT_EQ(1, log_count(7, "RPCConn", "Session restored for <alice@127.0.0.1>"));
  EXPECT_EQ(1, log_count(6, "RPCConn<alice@127.0.0.1>", "Access granted to <alice@127.0.0.1> (UID: 1)"));
  Identity id;
  ASSERT_TRUE(identity_of(*resumed, kUserIdentity, &id));
  EXPECT_EQ(1, id.uid);
  EXPECT_EQ(0, id.role);
  EXPECT_EQ("alice", id.login);
  EXPECT_EQ(kStatusIllegalFunction, resumed->call(kEcho));  // svc1's own function is not the user's

  // Consumed: a second resumption is refused while the first runs.
  expect_refused(with_key(kSvc1, key), 4, "Unable to restore Session Key for IP <127.0.0.1>");

  // The resumed session is kept again under the same key when it breaks.
  resumed->drop();
  ASSERT_TRUE(stored(1));
  // Presents the key of the very first connection again, not the challenge of the resumed one.
  auto again = wire(server_);
  EXPECT_EQ(0, again->open(with_key(kSvc1, key)));
  Identity again_id;
  ASSERT_TRUE(identity_of(*again, kUserIdentity, &again_id));
  EXPECT_EQ(1, again_id.uid);
}

TEST_F(RPCConnTest, AKeptSessionResumesOnlyFromItsAddress) {
  Login from_far = kAlice;
  from_far.client_addr = ip(10, 1, 2, 3);
  auto w = wire(server_);
  ASSERT_EQ(0, w->open(from_far));
  LumoChallenge key = w->challenge();
  log_.mark();
  w->drop();
  ASSERT_TRUE(stored(1));
  ASSERT_TRUE(idle(server_));
  EXPECT_EQ(1, log_count(7, "RPCConn<alice@10.1.2.3>", "Session stored for UID 1 from <10.1.2.3>"));

  // From the peer's own address: refused, and the kept session is gone with the attempt.
  expect_refused(with_key(kSvc1, key), 4, "Access violation(?) from <127.0.0.1>");
  EXPECT_EQ(0u, store()->size());

  // A new session is needed for the second half, because the refused attempt has already taken the
  // first one out.
  w = wire(server_);
  ASSERT_EQ(0, w->open(from_far));
  key = w->challenge();
  w->drop();
  ASSERT_TRUE(stored(1));
  Login resume = with_key(kSvc1, key);
  // Now the claimed address equals the kept one, so the resumption is granted and the session
  // carries that address on.
  resume.client_addr = ip(10, 1, 2, 3);
  auto resumed = wire(server_);
  ASSERT_EQ(0, resumed->open(resume));
  Identity id;
  ASSERT_TRUE(identity_of(*resumed, kUserIdentity, &id));
  EXPECT_EQ(1, id.uid);
  EXPECT_EQ(ip(10, 1, 2, 3), id.login_address);
}

// The trusted front end resumes whatever identity was kept: the operator trusts it with them.
TEST_F(RPCConnTest, AResumedUidIsLookedUpAsAUserThenAsASystemAccount) {
  // Put straight into the store, without a session that ended, so that ids can be tried which no
  // login would give: 999 belongs to no account and -2 to admin1.
  const RPCSessionStore::Key gone{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const RPCSessionStore::Key admin{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  // The address has to be the peer's, or the attempts would be refused for their address and not
  // for the id.
  ASSERT_EQ(0, store()->store(gone, ip(127, 0, 0, 1), 999));
  ASSERT_EQ(0, store()->store(admin, ip(127, 0, 0, 1), -2));

  expect_refused(with_key(kSvc1, gone), 5, "Not in database: <999>.");

  log_.mark();
  auto w = wire(server_);
  // Role 1 because the id was found among the system accounts; the identity read below tells
  // admin1 from svc1, which has the same role.
  ASSERT_EQ(1, w->open(with_key(kSvc1, admin)));
  EXPECT_EQ(1, log_count(7, "RPCConn", "Session restored for <admin1@127.0.0.1>"));
  // admin1's rights, not svc1's.
  Identity id;
  ASSERT_TRUE(identity_of(*w, kIdentity, &id));
  EXPECT_EQ(-2, id.uid);
  EXPECT_EQ(1, id.role);
  EXPECT_EQ("admin1", id.login);
}

// A login that lumo_resume_logins does not name never resumes, whatever it presents, and the
// key stays for the trusted one.
TEST_F(RPCConnTest, OnlyATrustedLoginResumesAKeptSession) {
  // One kept session serves all the cases: each refusal has to leave it where it is, so that svc1
  // can still resume it at the end.
  const LumoChallenge key = kept_session(kAdmin1);
  struct Case {
    const char* name;
    Login login;
    std::string who;
  };
  const Case cases[] = {
      {"a system account with every right", with_key(kAdmin1, key), "<admin1@127.0.0.1>"},
      {"the login type does not matter", [&] {
         Login l = with_key(kAdmin1, key);
         l.type = 0;
         return l;
       }(), "<admin1@127.0.0.1>"},
      {"nor the address claimed", [&] {
         Login l = with_key(kAdmin1, key);
         // The claimed address changes the name in the log line, as the expected text shows, but
         // not the outcome.
         l.client_addr = ip(10, 1, 2, 3);
         return l;
       }(), "<admin1@10.1.2.3>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.login, 5, "Session resumption refused to " + c.who + ": not in lumo_resume_logins");
    // The right to resume is checked before the store is asked, so the key is not used up, unlike
    // a resumption from the wrong address.
    EXPECT_EQ(1u, store()->size());
  }
  auto resumed = wire(server_);
  ASSERT_EQ(1, resumed->open(with_key(kSvc1, key)));
  EXPECT_EQ(0u, store()->size());
  Identity id;
  ASSERT_TRUE(identity_of(*resumed, kIdentity, &id));
  EXPECT_EQ(-2, id.uid);
}

TEST_F(RPCConnNoResumeTest, WithoutTrustedLoginsNoSessionResumes) {
  const LumoChallenge key = kept_session(kAlice);
  // The same login that resumes sessions in the other fixture is turned away here, and the kept
  // session stays in the store.
  expect_refused(with_key(kSvc1, key), 5, "Session resumption refused to <svc1@127.0.0.1>: not in lumo_resume_logins");
  EXPECT_EQ(1u, store()->size());
  // Its own login without a key is svc1's as ever.
  auto w = wire(server_);
  EXPECT_EQ(1, w->open(kSvc1));
}

TEST_F(RPCConnExpiryTest, AKeptSessionExpiresAfterTheTimeout) {
  // Makes sure that the short time-out is in force; with the 60 s of the other tests the wait
  // below would run out first.
  ASSERT_EQ(2, store()->timeout());
  auto w = wire(server_);
  ASSERT_EQ(0, w->open(kAlice));
  const LumoChallenge key = w->challenge();
  w->drop();
  ASSERT_TRUE(stored(1));
  const auto kept = std::chrono::steady_clock::now();
  ASSERT_TRUE(stored(0, 6000));
  // Well below 2 s, because expiries are whole seconds. A session kept at 10.9 s counts as kept at
  // 10, expires at 12 and is removed 1.1 s after it was stored; the rest of the margin is for the
  // time until the test sees it stored.
  EXPECT_GE(std::chrono::steady_clock::now() - kept, milliseconds(900));
  expect_refused(with_key(kSvc1, key), 4, "Unable to restore Session Key for IP <127.0.0.1>");
}

// The status sent with a terminate chooses between three ends: drop the identity, keep it at once,
// or keep it when the session ends. The two ways of keeping log different lines, which is how the
// cases tell them apart.
TEST_F(RPCConnTest, TheTerminateDecidesWhatIsKept) {
  struct Case {
    const char* name;
    int status;  // -1: no attribute 4
    bool kept;
    std::string line;  // level 7, "" none
  };
  const Case cases[] = {
      {"status 6: nothing kept", kStatusNoKeep, false, ""},
      {"no status: kept at the end", -1, true, "Session stored for UID 1 from <127.0.0.1>"},
      {"another status: kept at once", 0, true, "Session stored for UID 1 and IP 7f000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = wire(server_);
    ASSERT_EQ(0, w->open(kAlice));
    log_.mark();
    w->terminate(c.status);
    EXPECT_TRUE(w->closed_by_server());
    ASSERT_TRUE(idle(server_));
    EXPECT_EQ(1, log_count(6, "RPCConn<alice@127.0.0.1>", "Connection terminated by peer"));
    // Counts every such line, whatever its wording, so a session kept at once must not be stored a
    // second time when it ends.
    EXPECT_EQ(c.kept ? 1 : 0, log_.contains("Session stored for UID"));
    if (!c.line.empty()) {
      EXPECT_EQ(1, log_count(7, "RPCConn<alice@127.0.0.1>", c.line));
    }
    EXPECT_EQ(c.kept ? 1u : 0u, store()->size());
    if (c.kept) {
      auto resumed = wire(server_);
      // The challenge can still be read from the closed wire, and it is the key of the kept
      // session.
      EXPECT_EQ(0, resumed->open(with_key(kSvc1, w->challenge())));
      // The resumption emptied the store and this end adds nothing, so the next case starts from
      // an empty one.
      resumed->terminate(kStatusNoKeep);
      ASSERT_TRUE(resumed->closed_by_server());
      ASSERT_TRUE(idle(server_));
    }
    EXPECT_EQ(0u, store()->size());
  }
}

// Uses the real client, because the handshake and the encrypted calls need a full TLS peer. The
// system account is admin1 and not svc1, since the identity function is called as well.
TEST_F(RPCConnTest, TlsModesOneAndTwoCarryTheSession) {
  struct Case {
    int mode;
    Login login;
    const char* kind;
  };
  const Case cases[] = {{1, kAlice, "TLSv1"}, {2, kAlice, "SSLv3"}, {2, kAdmin1, "SSLv3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(format_string("mode %d, %s", c.mode, c.login.name.c_str()));
    log_.mark();
    LumoClient client("127.0.0.1", server_->bound_port());
    client.set_login(c.login.name, c.login.password);
    client.set_login_type(c.login.type);
    client.set_ssl_mode(c.mode);
    ASSERT_EQ(0, client.open_session());
    EXPECT_EQ(c.mode, client.active_ssl_mode());
    const bool user = c.login.type == 0;
    // Two calls in one session show that the encrypted stream stays in step: the numbers 1 and 2
    // come back as 6 and 12.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(0, client.call(user ? kUserEcho : kEcho));
      client.conn().put_int(i + 1);
      client.put_string("over tls");
      ASSERT_EQ(0, client.flush());
      EXPECT_EQ((i + 1) * 6, client.conn().get_int());
      EXPECT_EQ("OVER TLS", client.get_string());
      ASSERT_EQ(0, client.wait_end_of_call());
    }
    ASSERT_EQ(0, client.call(user ? kUserIdentity : kIdentity));
    // The values arrive in a fixed order, so those that are not compared have to be read too;
    // leaving one out would shift all that follow.
    EXPECT_EQ(1, client.conn().get_int());
    client.conn().get_int();                        // uid
    client.conn().get_int();                        // role
    EXPECT_EQ(c.login.name, client.get_string());   // login
    client.conn().get_int();                        // login address
    EXPECT_EQ(c.mode, client.conn().get_int());     // SSL mode
    client.conn().get_int();                        // granted
    ASSERT_EQ(0, client.wait_end_of_call());
    EXPECT_EQ(0, client.close_session());
    ASSERT_TRUE(idle(server_));
    const std::string source = "RPCConn[SSL]<" + c.login.name + "@127.0.0.1>";
    EXPECT_EQ(1, log_count(7, source, format_string("SSL type requested: %s(%d)", c.kind, c.mode)));
    EXPECT_EQ(0, log_.contains("SSL connection failed"));
    // A session closed by the client in the regular way is not kept.
    EXPECT_EQ(0u, store()->size());
  }
}

// The grant is sent in clear before the handshake and echoes the requested mode, even one that
// cannot be set up. The failure therefore shows as a close after the grant, not as a refused
// login.
TEST_F(RPCConnTest, AFailedTlsSetUpEndsTheSession) {
  struct Case {
    const char* name;
    int mode;
    bool garbage;  // bytes that are no TLS record instead of the handshake
    const char* requested;
  };
  const Case cases[] = {{"mode 3", 3, false, "SSL type requested: UNKNOWN(3)"},
                        {"no handshake from the client", 1, true, "SSL type requested: TLSv1(1)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    auto w = wire(server_);
    ASSERT_TRUE(w->greet());
    Login l = kAlice;
    l.ssl = c.mode;
    LumoPacket answer;
    ASSERT_EQ(kAccessGranted, w->login(l, &answer));
    int32_t echoed = 0;
    EXPECT_EQ(0, answer.attr_int(kAttrSslMode, &echoed));
    EXPECT_EQ(c.mode, echoed);
    if (c.garbage) {
      // No TLS record starts with 0x41, so the server's handshake fails on the first byte.
      ASSERT_EQ(0, w->send_bytes(std::vector<uint8_t>(64, 0x41)));
    }
    EXPECT_TRUE(w->drained_to_close(8000));  // a TLS alert may come first
    ASSERT_TRUE(idle(server_, 8000));
    EXPECT_EQ(1, log_count(7, "RPCConn[SSL]<alice@127.0.0.1>", c.requested));
    EXPECT_EQ(1, log_count(3, "RPCConn[SSL]<alice@127.0.0.1>", "SSL connection failed..."));
    // Its key went out in clear before the handshake: nothing is kept to resume.
    EXPECT_EQ(0u, store()->size());
  }
}

// Sends packets that are out of place before and after the grant. None may be answered: the next
// packet the test reads has to be the answer to the request it sent last.
TEST_F(RPCConnTest, IgnoredPacketsGetNoAnswer) {
  auto w = wire(server_);
  ASSERT_TRUE(w->greet());
  log_.mark();
  // Before the grant: a call, a terminate, the server's own codes, data and an unknown code.
  LumoPacket call;
  call.set_code(kCall);
  // A function that alice may call, so the missing grant is the one reason for ignoring the
  // packet.
  call.set_attr_int(kAttrFunction, kUserEcho);
  ASSERT_EQ(0, w->send(call));
  ASSERT_EQ(0, w->send_code(kTerminate));
  for (uint8_t code : {kAccessGranted, kAccessRejected, kSessionData, uint8_t{0x77}}) ASSERT_EQ(0, w->send_code(code));
  LumoPacket answer;
  ASSERT_EQ(kAccessGranted, w->login(kAlice, &answer));  // the first answer of all

  // After it: a second login, the server's codes again, data, an unknown code, a call
  // without a function code.
  Login second = kAdmin1;
  // Built by hand and sent without waiting, since no answer is due. Its digest is over this
  // connection's challenge with admin1's password, so it would be a valid login if the session
  // were not granted already.
  LumoPacket p;
  p.set_code(kLogin);
  p.set_attr(kAttrLoginName, second.name.data(), second.name.size());
  put_digest(p, w->challenge(), second.password);
  ASSERT_EQ(0, w->send(p));
  for (uint8_t code : {kAccessGranted, kAccessRejected, kSessionData, uint8_t{0xC4}, kCall}) ASSERT_EQ(0, w->send_code(code));
  Identity id;
  ASSERT_TRUE(identity_of(*w, kUserIdentity, &id));  // its acceptance is the next packet
  EXPECT_EQ(1, id.uid);
  EXPECT_EQ("alice", id.login);

  // Session data was sent once before and once after the grant; the source name tells the two
  // lines apart, and likewise for the unknown codes below.
  EXPECT_EQ(1, log_count(4, "RPCConn", "Session Data packet: Internal Error!"));
  EXPECT_EQ(1, log_count(4, "RPCConn<alice@127.0.0.1>", "Session Data packet: Internal Error!"));
  EXPECT_EQ(1, log_count(7, "RPCConn", "Unknown packet code: 0x0077"));
  EXPECT_EQ(1, log_count(7, "RPCConn<alice@127.0.0.1>", "Unknown packet code: 0x00c4"));
  // The terminate sent before the grant must not have been taken for the end of a session.
  EXPECT_EQ(0, log_.contains("Connection terminated by peer"));
  EXPECT_EQ(0, log_.contains("Request for illegal function"));
  EXPECT_EQ(1, log_.contains("Access granted"));
  EXPECT_EQ(0u, store()->size());
}

TEST_F(RPCConnTest, AnotherProtocolVersionEndsTheSessionUnanswered) {
  for (const bool granted : {false, true}) {
    // The values next to the expected 0x23 on both sides, and zero: an older or newer version is
    // not accepted either.
    for (const uint8_t version : {uint8_t{0x22}, uint8_t{0x00}, uint8_t{0x24}}) {
      SCOPED_TRACE(format_string("version 0x%02x, %s", version, granted ? "granted" : "greeted"));
      auto w = wire(server_);
      if (granted) {
        ASSERT_EQ(0, w->open(kAlice));
      } else {
        ASSERT_TRUE(w->greet());
      }
      log_.mark();
      LumoPacket p;
      p.set_code(granted ? kCall : kLogin);
      if (granted) {
        p.set_attr_int(kAttrFunction, kUserEcho);
      } else {
        p.set_attr(kAttrLoginName, "alice", 5);
        put_digest(p, w->challenge(), "alice-pw");
      }
      // The packet is encoded as usual and then just its second byte, the version, is changed, so
      // nothing else in it can be the cause of the close.
      std::vector<uint8_t> bytes = p.encode();
      bytes[1] = version;
      ASSERT_EQ(0, w->send_bytes(bytes));
      EXPECT_TRUE(w->closed_by_server());  // nothing came before the close
      ASSERT_TRUE(idle(server_));
      const std::string source = granted ? "RPCConn<alice@127.0.0.1>" : "RPCConn";
      EXPECT_EQ(1, log_count(3, source, format_string("Incompatible protocol version: 0x%02x (expected 0x23)", version)));
      EXPECT_EQ(0, log_.contains("Access granted"));
      // A granted one is kept like any other break.
      EXPECT_EQ(granted ? 1u : 0u, store()->size());
      uint32_t address = 0;
      int uid = 0;
      if (granted) {
        // Takes the kept session out, so that the next round again finds exactly one.
        EXPECT_EQ(0, store()->restore(w->challenge(), &address, &uid));
      }
    }
  }
}

TEST_F(RPCConnTest, AMalformedPacketEndsTheSession) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // A packet header is 4 bytes: code, version and a 2-byte length that includes the header, so a
  // length of 2 is impossible. An attribute header is 4 bytes as well: in a packet of 8 bytes 4
  // are left, so an attribute length of 16 runs past the end and one of 2 does not cover its own
  // header.
  const Case cases[] = {
      {"a length below the header", {kLogin, kVersion, 0x00, 0x02}},
      {"an attribute beyond the packet", {kLogin, kVersion, 0x00, 0x08, kAttrLoginName, 0x00, 0x00, 0x10}},
      {"an attribute length below its header", {kLogin, kVersion, 0x00, 0x08, kAttrLoginName, 0x00, 0x00, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = wire(server_);
    ASSERT_TRUE(w->greet());
    log_.mark();
    const int64_t errors = errors_of(*server_);
    ASSERT_EQ(0, w->send_bytes(c.bytes));
    EXPECT_TRUE(w->closed_by_server());
    ASSERT_TRUE(idle(server_));
    EXPECT_EQ(1, log_count(4, "RPCConn", "Session closed"));
    EXPECT_EQ(1u, log_.suffixes(4, "RPCConn", "wsagetlasterror: ").size());
    EXPECT_EQ(errors + 1, errors_of(*server_));
  }
}

// A handler that keeps sending has no other way to notice that its peer has left than a failed
// write, and that has to end it and release everything.
TEST_F(RPCConnTest, TheStreamingHandlerEndsWhenThePeerLeaves) {
  auto w = wire(server_);
  ASSERT_EQ(1, w->open(kAdmin1));
  ASSERT_EQ(0, w->call(kStream));
  // Reading 100 numbers in sequence shows that the handler is in the middle of its stream when the
  // connection is dropped.
  for (int32_t i = 0; i < 100; ++i) {
    LumoPacket p;
    ASSERT_TRUE(w->next(&p));
    int32_t v = -1;
    ASSERT_EQ(0, p.next_int(&v));
    ASSERT_EQ(i, v);
  }
  const int64_t errors = errors_of(*server_);
  w->drop();
  ASSERT_TRUE(idle(server_));
  // How many errors the break causes is not fixed, so just a rise is asked for.
  EXPECT_GT(errors_of(*server_), errors);
  ASSERT_TRUE(stored(1));
  RPCFunc* f = server_->fman()->lookup(kStream);
  ASSERT_NE(nullptr, f);
  // One reference for the manager and one for this look-up: the session's own was released
  // although the handler was cut off.
  EXPECT_EQ(2, f->refs());
  f->release();
}

}  // namespace
