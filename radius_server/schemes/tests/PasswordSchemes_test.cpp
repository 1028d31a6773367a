// The password schemes over a real RadiusCache filled through its feed updates: PAP's length
// and hash-prefix rules, CHAP with and without CHAP-Challenge, MS-CHAPv2 and its MPPE keys
// against RFC 2759 9.2 and RFC 3079 3.5.3, EAP-MD5 exchanges through the NAS's session cache,
// and the card auto-add against a core that pushes, refuses or forgets the new login.
#include "radius_server/schemes/PasswordSchemes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/NameHolder.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/RadiusSettings.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cache/tests/CacheTestSupport.h"
#include "radius_server/codec/EapPacket.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusWire.h"
#include "radius_server/corelink/CoreRequests.h"
#include "tests/support/ByteVectors.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using test_support::Bytes;
using test_support::from_hex;
using test_support::hex_of;

// count() filters on this name, so it has to be the one that src is built with; with another the
// expected lines would be counted as zero.
constexpr const char* kSource = "RADIUS Auth";

// What a test's core answers to 0x1005; pushes the login into the cache as the feed would.
class CardCore : public CoreRequests {
 public:
  // uid and push are independent: a valid uid with push false is a core that accepts the card but
  // whose login never reaches the cache.
  CardCore(RadiusCache& cache, int uid, bool push) : cache_(cache), uid_(uid), push_(push) {}
  // Pushes before it returns, so the login is already in the cache when card_autoadd takes its
  // first look.
  int card_autoadd(const std::string& login, const std::string& password) override {
    asked.emplace_back(login, password);
    if (push_) {
      // Service 5 is the one the fixture stores, and 90 is clear of the link ids 1 to 3 that it
      // uses.
      cache_.set_dialup_link(cache_test::dlink(90, 5, login, password));
    }
    return uid_;
  }
  // The schemes reach none of the requests from here on; they are defined only so that the class
  // can be instantiated.
  int store_auth_log(const AuthLogRecord&) override { return 0; }
  int acct_start(const AcctSession&) override { return 0; }
  int acct_update(const AcctSession&) override { return 0; }
  int acct_stop(const AcctSession&) override { return 0; }
  int dialup_discount(const DialupDiscount&) override { return 0; }
  int voip_discount(const VoipDiscount&) override { return 0; }

  // One login and password pair per call, so a test can check both what was asked and how often.
  std::vector<std::pair<std::string, std::string>> asked;

 private:
  // Held by reference, so the cache has to outlive this core; the fixture's cache does, as cores
  // are locals of the test bodies.
  RadiusCache& cache_;
  int uid_;
  bool push_;
};

// Gives each test a fresh cache with one service, one NAS and three logins, together with a
// captured log. Tests hand sessions straight to the checks, without the auth handler.
class SchemesTest : public ::testing::Test {
 protected:
  static constexpr int kNas = 7;

  void SetUp() override {
    DialUpService service;
    service.service_id = 5;
    cache.set_dialup_service(service);
    cache.set_dialup_link(cache_test::dlink(1, 5, "user", "clientPass"));
    cache.set_dialup_link(cache_test::dlink(2, 5, "alice", "secret12"));
    cache.set_dialup_link(cache_test::dlink(3, 5, "mallory", "mallory-pw"));
    cache.insert_nas(cache_test::nas(kNas, "nas1", 0));
    // The cache works on this very object: tests flip settings.card_autoadd later without calling
    // set_settings again.
    cache.set_settings(&settings);
    // Marks the log after the seeding, so that counts cover only what the test itself causes.
    log.mark();
  }

  // A session as the auth handler hands it over: login before lower-casing, user, state 8.
  std::unique_ptr<AuthSession> session_for(const std::string& received, const std::string& user_login) {
    auto s = std::make_unique<AuthSession>(kNas, received, time(nullptr));
    s->login = received;
    // Null for a login that is not in the cache, such as "ghost", which is how tests get a session
    // without a user.
    s->user = cache.find_login(user_login);
    // Neither 128 nor 129, so the state checked afterwards shows that the scheme itself has set
    // it.
    s->state = 8;
    return s;
  }

  int count(int level, const std::string& text) const { return log.count(level, kSource, text); }

  // Declared before the log, which writes to a file in this directory: members are built in this
  // order and destroyed in reverse.
  test_support::TempDir dir{"radius_schemes"};
  test_support::LogCapture log{dir.file("debug.log")};
  NameHolder src{kSource};
  // Declared before the cache, which is given a pointer to it, and so destroyed after it.
  RadiusSettings settings;
  RadiusCache cache;
};

// The User-Name is fixed at "alice". Tests for other logins reuse the packet because the checks
// take the login from the session or an argument.
RadiusPacket pap_request(const std::string& password) {
  RadiusPacket r;
  r.code = radius::kAccessRequest;
  r.add_text(0, radius::kUserName, "alice");
  r.add_text(0, radius::kUserPassword, password);
  r.password_hidden = false;  // as after decode_password
  return r;
}

// Covers the exact match, a longer, a shorter, a differently cased and an empty password, then the
// three hash prefixes. In the {DES} and $1$ cases the peer sends the stored text itself and still
// has to be refused.
TEST_F(SchemesTest, PapComparesTheWholePasswordAndNeverAcceptsAHash) {
  struct Case {
    const char* stored;
    const char* given;
    bool ok;
    const char* line;  // the hash line, "" for none
  } cases[] = {
      {"secret12", "secret12", true, ""},
      {"secret12", "secret123", false, ""},  // longer, same first 8
      {"secret12", "secret1", false, ""},
      {"secret12", "Secret12", false, ""},
      {"secret12", "", false, ""},
      {"{DES}abHASHHASH", "{DES}abHASHHASH", false,
       "{DES}/{ExtDES} hash found in password <*>. Using salt <ab>."},
      {"{ExtDES}_salt9charEXTHASH", "given-pw", false, "{DES}/{ExtDES} hash found in password <*>. Using salt <_salt9cha>."},
      {"$1$saltsalt$md5md5hashpart", "$1$saltsalt$md5md5hashpart", false,
       "MD5 hash found in password <*>. Using salt <$1$saltsalt$>."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.given);
    log.mark();
    auto s = session_for("alice", "alice");
    // Only the session's user is altered, so one cached login serves all the cases.
    s->user->password = c.stored;
    RadiusPacket reply;
    EXPECT_EQ(check_pap(&src, pap_request(c.given), &reply, s.get()), c.ok);
    EXPECT_EQ(s->state, c.ok ? 129 : 128);
    // The verdict line is expected for refusals by hash as well, since check_pap still goes
    // through finish().
    EXPECT_EQ(count(7, std::string("PAP: ") + (c.ok ? "Authorized" : "Rejected") + " user <alice>"), 1);
    if (*c.line) {
      EXPECT_EQ(count(7, c.line), 1);
    }
    // Neither the stored hash nor the given password reaches the log.
    const std::string stored = c.stored;
    // Upper-case "HASH" occurs in the stored DES values but not in the log's own wording, which
    // says "hash found", so a hit would mean that the stored hash was printed.
    for (const char* secret : {"HASH", "md5md5hashpart", "secret12"}) EXPECT_EQ(log.contains(secret), 0) << secret;
    // Searching for an empty password would prove nothing, so that case is skipped.
    if (!stored.empty() && *c.given) {
      EXPECT_EQ(log.contains(c.given), 0);
    }
  }
}

TEST_F(SchemesTest, PapRefusesWithoutAPlainPassword) {
  RadiusPacket reply;
  RadiusPacket none;
  // Cleared so that the refusal comes from the missing attribute and not from the hidden flag.
  none.password_hidden = false;
  RadiusPacket hidden = pap_request("secret12");
  // The value equals the stored password, so only the flag can be the cause of the refusal.
  hidden.password_hidden = true;  // never decoded: the value is cipher text
  for (const RadiusPacket* r : {&none, &hidden}) {
    auto s = session_for("alice", "alice");
    EXPECT_FALSE(check_pap(&src, *r, &reply, s.get()));
    EXPECT_EQ(s->state, 128);
  }
  EXPECT_FALSE(check_pap(&src, pap_request("secret12"), &reply, nullptr));
  // "ghost" is not in the cache: the session has no user, and the check must return before it
  // reads a password from it.
  auto no_user = session_for("ghost", "ghost");
  EXPECT_FALSE(check_pap(&src, pap_request(""), &reply, no_user.get()));
}

// Each case hashes with the challenge the server ought to choose. The log line then confirms which
// source was taken and the verdict confirms that it was used.
TEST_F(SchemesTest, ChapWithAndWithoutChallenge) {
  const Bytes challenge = from_hex("0102030405060708090a0b0c0d0e0f1011");  // 17 octets: any size goes
  uint8_t auth[16];
  // A0 to AF shares no octet with the challenge above, so taking the wrong source would change the
  // digest and fail the case.
  for (int i = 0; i < 16; ++i) auth[i] = static_cast<uint8_t>(0xA0 + i);
  auto chap_password = [](uint8_t id, const std::string& password, const Bytes& ch) {
    Bytes v(17);
    v[0] = id;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_EQ(radius::md5({{&id, 1}, radius::bytes_of(password), ch}, v.data() + 1), 0);
    return v;
  };
  struct Case {
    const char* name;
    bool with_challenge;
    const char* password;  // what the peer hashed
    size_t size;           // of CHAP-Password
    bool ok;
    const char* line;
  } cases[] = {
      {"challenge", true, "secret12", 17, true, "CHAP: Challenge size: 17"},
      {"authenticator", false, "secret12", 17, true, "CHAP: Using Authenticator as CHAP-Challenge"},
      {"wrong password", true, "secret13", 17, false, "CHAP: Challenge size: 17"},
      {"authenticator, wrong", false, "secret1", 17, false, "CHAP: Using Authenticator as CHAP-Challenge"},
      {"short", true, "secret12", 16, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.mark();
    RadiusPacket r;
    std::copy(auth, auth + 16, r.authenticator);
    // The peer hashes what the server should use: the attribute, else the authenticator.
    Bytes v = chap_password(42, c.password, c.with_challenge ? challenge : Bytes(auth, auth + 16));
    // For the short case this drops the digest's last octet: 16 is under the 17 required, although
    // the password was right.
    v.resize(c.size);
    r.add_bytes(0, radius::kChapPassword, v.data(), v.size());
    if (c.with_challenge) r.add_bytes(0, radius::kChapChallenge, challenge.data(), challenge.size());
    auto s = session_for("alice", "alice");
    RadiusPacket reply;
    EXPECT_EQ(check_chap(&src, r, &reply, s.get()), c.ok);
    EXPECT_EQ(s->state, c.ok ? 129 : 128);
    // The short value is refused before a challenge is chosen, so neither a challenge line nor a
    // verdict line is expected.
    if (*c.line) {
      EXPECT_EQ(count(7, c.line), 1);
      EXPECT_EQ(count(7, std::string("CHAP: ") + (c.ok ? "Authorized" : "Rejected") + " user <alice>"), 1);
    }
  }
}

// RFC 2759 9.2.
const Bytes kAuthChallenge = from_hex("5B5D7C7D7B3F2F3E3C2C602132262628");
// With the challenge above, this goes with user "User" and password "clientPass", the login that
// the fixture stores as "user".
const Bytes kPeerChallenge = from_hex("21402324255E262A28295F2B3A337C7E");
const Bytes kNtResponse = from_hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");
const std::string kAuthResponse = "S=407A5589115FD0D6209F510FE9C04566932CDA56";

// Lays the response out as ident, flags, peer challenge, eight reserved octets and NT-Response: 2
// + 16 + 8 + 24 = 50. A smaller size cuts the end off, so 49 loses the last octet of the
// NT-Response.
RadiusPacket mschap_request(uint8_t ident, const Bytes& challenge, const Bytes& nt, size_t size = 50) {
  RadiusPacket r;
  r.add_bytes(radius::kVendorMicrosoft, radius::kMsChapChallenge, challenge.data(), challenge.size());
  Bytes resp{ident, 0};
  resp.insert(resp.end(), kPeerChallenge.begin(), kPeerChallenge.end());
  resp.resize(resp.size() + 8, 0);
  resp.insert(resp.end(), nt.begin(), nt.end());
  resp.resize(size, 0);
  r.add_bytes(radius::kVendorMicrosoft, radius::kMsChap2Response, resp.data(), resp.size());
  return r;
}

// Gives an empty value for an absent attribute, so one comparison serves both the cases that
// expect it and those that do not.
Bytes value_of(const RadiusPacket& p, int32_t vendor, int32_t attr) {
  Bytes v;
  return p.get_bytes(vendor, attr, &v) == 0 ? v : Bytes{};
}

// Runs the published vectors through the whole check. The last case changes only the spelling of
// the name, to show that the login is hashed as received.
TEST_F(SchemesTest, MsChapV2AgainstRfc2759AndRfc3079) {
  Bytes success{0x81};
  success.insert(success.end(), kAuthResponse.begin(), kAuthResponse.end());
  struct Case {
    const char* name;
    std::string login;  // the session's, before lower-casing
    uint8_t ident;
    uint32_t flags;
    bool ok;
  } cases[] = {
      {"rfc", "User", 0x1c, 0, true},
      {"rfc with mppe", "User", 0x1c, kAuthFlagMppe, true},
      {"ident 5", "User", 5, 0, true},
      {"user name lower-cased", "user", 0x1c, kAuthFlagMppe, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.mark();
    // The cache lookup is "user" in all the cases; only session->login varies, and with it the
    // expected response.
    auto s = session_for(c.login, "user");
    RadiusPacket reply;
    EXPECT_EQ(check_mschapv2(&src, mschap_request(c.ident, kAuthChallenge, kNtResponse), &reply, s.get(), c.flags),
              c.ok);
    EXPECT_EQ(s->state, c.ok ? 129 : 128);
    // The blank after ">" belongs to the line that MS-CHAPv2 logs.
    EXPECT_EQ(count(7, std::string("MS-CHAPv2: ") + (c.ok ? "Authorized" : "Rejected") + " user <" + c.login + "> "),
              1);
    EXPECT_EQ(value_of(reply, 311, radius::kMsChap2Success), c.ok ? success : Bytes{});
    // Keys are due only when the check passed and the flag was set, so a refusal with the flag on
    // must add none.
    const bool keys = c.ok && (c.flags & kAuthFlagMppe);
    // RFC 3079 3.5.3's start keys, in clear: the auth handler salts them.
    EXPECT_EQ(hex_of(value_of(reply, 311, radius::kMsMppeSendKey)), keys ? "8B7CDC149B993A1BA118CB153F56DCCB" : "");
    EXPECT_EQ(hex_of(value_of(reply, 311, radius::kMsMppeRecvKey)), keys ? "D5F0E9521E3EA9589645E86051C82226" : "");
    uint32_t policy = 0;
    uint32_t types = 0;
    // An absent attribute gives ENOENT and leaves the variable at its initial 0, which the
    // comparisons below rely on.
    EXPECT_EQ(reply.get_int(311, radius::kMsMppeEncryptionPolicy, &policy), keys ? 0 : ENOENT);
    EXPECT_EQ(reply.get_int(311, radius::kMsMppeEncryptionTypes, &types), keys ? 0 : ENOENT);
    EXPECT_EQ(policy, keys ? 1u : 0u);
    EXPECT_EQ(types, keys ? 6u : 0u);
    EXPECT_EQ(count(7, "MS-CHAPv2: MPPE Keys send"), keys ? 1 : 0);
    EXPECT_EQ(log.contains("clientPass"), 0);
  }
}

TEST_F(SchemesTest, MsChapV2RefusesWrongOrMalformed) {
  Bytes wrong_nt = kNtResponse;
  // One flipped bit in the last of the 24 octets: a comparison that stopped short would let it
  // pass.
  wrong_nt[23] ^= 1;
  struct Case {
    const char* name;
    RadiusPacket request;
  } cases[] = {
      {"wrong nt-response", mschap_request(1, kAuthChallenge, wrong_nt)},
      {"response of 49", mschap_request(1, kAuthChallenge, kNtResponse, 49)},
      {"challenge of 15", mschap_request(1, Bytes(kAuthChallenge.begin(), kAuthChallenge.end() - 1), kNtResponse)},
      {"no challenge", [] {
         // Built by an immediately called lambda, so the request is complete except for the one
         // attribute under test.
         RadiusPacket r = mschap_request(1, kAuthChallenge, kNtResponse);
         r.erase(radius::kVendorMicrosoft, radius::kMsChapChallenge);
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session_for("User", "user");
    RadiusPacket reply;
    // The MPPE flag is set on purpose, as otherwise the absence of keys checked below would show
    // nothing.
    EXPECT_FALSE(check_mschapv2(&src, c.request, &reply, s.get(), kAuthFlagMppe));
    EXPECT_EQ(s->state, 128);
    EXPECT_FALSE(reply.has(311, radius::kMsChap2Success));
    EXPECT_FALSE(reply.has(311, radius::kMsMppeSendKey));
  }
  RadiusPacket reply;
  EXPECT_FALSE(check_mschapv2(&src, mschap_request(1, kAuthChallenge, kNtResponse), &reply, nullptr, 0));
}

// Without the legacy provider this OpenSSL has no MD4: MS-CHAPv2 says so and refuses. The
// provider is fetched once per process, so the case runs again in a child that cannot load it.
TEST_F(SchemesTest, MsChapV2WithoutMd4FailsCleanly) {
  if (std::getenv("OBX5_SCHEMES_NO_MD4_FOR_TEST")) {
    uint8_t out[16];
    // First makes sure that MD4 really is missing, since the refusal below could otherwise have
    // another cause.
    ASSERT_EQ(radius::md4({}, out), ENOSYS);
    auto s = session_for("User", "user");
    RadiusPacket reply;
    EXPECT_FALSE(check_mschapv2(&src, mschap_request(1, kAuthChallenge, kNtResponse), &reply, s.get(), 0));
    EXPECT_EQ(count(3, "MS-CHAPv2: no MD4 or DES in this OpenSSL, unable to check"), 1);
    EXPECT_EQ(count(7, "MS-CHAPv2: Rejected user <User> "), 1);
    EXPECT_FALSE(reply.has(311, radius::kMsChap2Success));
    return;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("OBX5_SCHEMES_NO_MD4_FOR_TEST", "1", 1);
    // Points OpenSSL at a directory that the test has not created, so the legacy provider's module
    // is not found.
    setenv("OPENSSL_MODULES", dir.file("no-modules").c_str(), 1);
    const std::string filter = "--gtest_filter=SchemesTest.MsChapV2WithoutMd4FailsCleanly";
    // Starts the test program afresh, restricted to this one case, so that no provider fetched by
    // the parent is inherited.
    execl("/proc/self/exe", "schemes_child", filter.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. 127 makes the parent's check fail, and _exit skips the exit
    // handlers copied from the parent.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this has to hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One EAP peer: its rounds go through the NAS's session cache as the auth handler's do.
class EapTest : public SchemesTest {
 protected:
  void SetUp() override {
    SchemesTest::SetUp();
    // Makes "inner" an internal realm, which lets "ALICE@inner" and the login "alice" meet.
    cache.replace_realms({"inner"});
  }

  // What one request produced, copied out because the reply and the session do not outlive the
  // round.
  struct Round {
    bool result = false;
    uint8_t code = 0;  // of the reply
    radius::EapPacket eap;
    int state = 0;
    int last_id = 0;
    bool message_authenticator = false;
  };

  // One Access-Request carrying the EAP packet, for the login as the handler derives it.
  Round round(const std::string& user_name, const std::string& login, const Bytes& eap_message) {
    // Taking also removes the session, so a second take finds something only if the round stored
    // it again. With none there, a new session begins a new exchange.
    std::unique_ptr<AuthSession> s = cache.take_auth_session(kNas, user_name);
    if (!s) s = std::make_unique<AuthSession>(kNas, user_name, time(nullptr));
    s->login = user_name;
    s->user = cache.find_login(login);
    // Reset for each round as the handler would, so the state read afterwards is the check's own
    // work.
    s->state = 8;
    RadiusPacket request;
    request.code = radius::kAccessRequest;
    request.add_text(0, radius::kUserName, user_name);
    request.add_bytes(0, radius::kEapMessage, eap_message.data(), eap_message.size());
    RadiusPacket reply;
    Round r;
    r.result = check_eap(&src, request, &reply, s.get(), cache, login);
    r.code = reply.code;
    // Read before the session is handed to the cache below.
    r.state = s->state;
    r.last_id = s->eap.last_id;
    r.message_authenticator = reply.has(0, radius::kMessageAuthenticator);
    const Bytes m = value_of(reply, 0, radius::kEapMessage);
    // Holds for refusals too: each round is expected to answer with an EAP packet that parses.
    EXPECT_EQ(r.eap.parse(m.data(), m.size()), 0);
    // The handler's rule, on which the scheme relies: a state under 128 keeps the session for the
    // next round, 128 and above drops it.
    if (s->state < AuthSession::kDiscardState) {
      EXPECT_EQ(cache.store_auth_session(s), 0);
    }
    return r;
  }

  static Bytes packet(uint8_t code, uint8_t id, uint8_t type, const Bytes& data) {
    radius::EapPacket p;
    p.code = code;
    p.identifier = id;
    p.type = type;
    p.data = data;
    Bytes out;
    EXPECT_EQ(p.encode(&out), 0);
    return out;
  }
  static Bytes identity(uint8_t id, const std::string& name) {
    return packet(radius::kEapResponse, id, radius::kEapTypeIdentity, Bytes(name.begin(), name.end()));
  }
  // The peer's answer to an MD5 challenge request.
  static Bytes md5_answer(const radius::EapPacket& challenge, const std::string& password) {
    // Checks the challenge's shape before using it: one length octet of 16 and then 16 octets, 17
    // in all.
    EXPECT_EQ(challenge.code, radius::kEapRequest);
    EXPECT_EQ(challenge.type, radius::kEapTypeMd5Challenge);
    EXPECT_EQ(challenge.data.size(), 17u);
    EXPECT_EQ(challenge.data.at(0), 16);
    Bytes data(17);
    data[0] = 16;
    // Hashes with the challenge's own identifier, and the answer is sent under that same
    // identifier, because the server takes the identifier from the answer.
    EXPECT_EQ(radius::md5({{&challenge.identifier, 1}, radius::bytes_of(password),
                           {challenge.data.data() + 1, challenge.data.size() - 1}},
                          data.data() + 1),
              0);
    return packet(radius::kEapResponse, challenge.identifier, radius::kEapTypeMd5Challenge, data);
  }
};

// Plays both rounds and checks the identifier at each step: 7 is answered with 8 and the end
// carries 9, while 255 is followed by 0 and then 1. The realm case shows that the identity and the
// User-Name may differ in spelling as long as they reduce to one login.
TEST_F(EapTest, Md5ExchangeAcceptedOrRefused) {
  struct Case {
    const char* name;
    std::string user_name;  // as received
    std::string login;      // as the handler derives it
    std::string identity;
    uint8_t first_id;
    std::string password;
    bool ok;
  } cases[] = {
      {"accepted", "alice", "alice", "alice", 7, "secret12", true},
      {"wrong password", "alice", "alice", "alice", 7, "secret13", false},
      {"realm and case", "Alice@inner", "alice", "ALICE@inner", 7, "secret12", true},
      {"identifier wraps", "alice", "alice", "alice", 255, "secret12", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.mark();
    const Round challenge = round(c.user_name, c.login, identity(c.first_id, c.identity));
    // False here only means that nothing is proven yet; the code and state below show that the
    // exchange goes on.
    EXPECT_FALSE(challenge.result);
    EXPECT_EQ(challenge.code, radius::kAccessChallenge);
    EXPECT_EQ(challenge.eap.identifier, static_cast<uint8_t>((c.first_id + 1) & 0xFF));
    EXPECT_EQ(challenge.last_id, (c.first_id + 1) & 0xFF);
    // Under 128, so round() has stored the session and the next call finds the challenge in it.
    EXPECT_EQ(challenge.state, 8);
    EXPECT_TRUE(challenge.message_authenticator);

    const Round end = round(c.user_name, c.login, md5_answer(challenge.eap, c.password));
    EXPECT_EQ(end.result, c.ok);
    EXPECT_EQ(end.code, c.ok ? radius::kAccessAccept : radius::kAccessReject);
    EXPECT_EQ(end.eap.code, c.ok ? radius::kEapSuccess : radius::kEapFailure);
    EXPECT_EQ(end.eap.identifier, static_cast<uint8_t>((c.first_id + 2) & 0xFF));
    EXPECT_EQ(end.last_id, (c.first_id + 2) & 0xFF);
    EXPECT_TRUE(end.message_authenticator);
    // Done either way: a success kept in the cache would accept the next request unchecked.
    EXPECT_GE(end.state, AuthSession::kDiscardState);
    // Taking again shows that round() stored nothing after the end.
    EXPECT_EQ(cache.take_auth_session(kNas, c.user_name), nullptr);
    // The log shows the identity as the peer sent it, with its realm and its case.
    EXPECT_EQ(count(7, "EAP: Identity <" + c.identity + "> got"), 1);
    // 130 is the phase after success and 129 the phase after failure; these are EAP phases and not
    // session states.
    EXPECT_EQ(count(7, std::string("EAP: After Out state: ") + (c.ok ? "130" : "129")), 1);
    EXPECT_EQ(log.contains(c.password), 0);
  }
}

// Refusals that come from the identity lookup and not from the packet's form. "bob" is not in the
// cache, yet the mismatch line is expected, because the names are compared before the login is
// looked up.
TEST_F(EapTest, RefusedWithFailure254) {
  struct Case {
    const char* name;
    std::string login;
    Bytes message;
    const char* line;
    int level;
  } cases[] = {
      // Before this check mallory's password would log alice in: the challenge would be sent.
      {"identity of another login", "alice", identity(1, "mallory"),
       "EAP: Identity <mallory> does not match User-Name <alice>", 4},
      {"unknown identity", "nobody", identity(1, "nobody"), "EAP: No info for <nobody> found", 7},
      {"empty identity", "bob", identity(0, ""), "EAP: Identity <> does not match User-Name <bob>", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.mark();
    const Round r = round(c.login, c.login, c.message);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.eap.code, radius::kEapFailure);
    // A Failure from the output step would carry the peer's identifier plus one, so 254 shows that
    // eap_refuse built this one.
    EXPECT_EQ(r.eap.identifier, 254);
    EXPECT_TRUE(r.eap.data.empty());
    EXPECT_EQ(r.code, radius::kAccessReject);
    EXPECT_EQ(r.state, 128);
    EXPECT_EQ(count(c.level, c.line), 1);
    EXPECT_EQ(cache.take_auth_session(kNas, c.login), nullptr);
  }
}

// The first two packets do not parse: three octets are fewer than the four of a header, and the
// second claims a length of 9 but has 7. The rest parse but are not an Identity response, the only
// thing accepted before a challenge.
TEST_F(EapTest, MalformedOrUnexpectedPacketsFail) {
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"three octets", from_hex("020100")},
      {"length past the value", from_hex("0201000901616c")},
      {"request from the peer", packet(radius::kEapRequest, 1, radius::kEapTypeIdentity, {'a'})},
      {"success from the peer", from_hex("03010004")},
      {"nak before any identity", packet(radius::kEapResponse, 3, radius::kEapTypeNak, {4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed round stores no session, so each case starts anew although all of them use "alice".
    const Round r = round("alice", "alice", c.message);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.code, radius::kAccessReject);
    EXPECT_EQ(r.eap.code, radius::kEapFailure);
    EXPECT_GE(r.state, AuthSession::kDiscardState);
  }
  // A Nak to the challenge ends the exchange too.
  const Round challenge = round("alice", "alice", identity(1, "alice"));
  // Sent in the challenge phase, where a Nak is recognised as such and ends the exchange, as no
  // other method is offered.
  const Round nak = round("alice", "alice", packet(radius::kEapResponse, challenge.eap.identifier,
                                                   radius::kEapTypeNak, {radius::kEapTypeMd5Challenge}));
  EXPECT_EQ(nak.eap.code, radius::kEapFailure);
  // The identity had identifier 1, the challenge 2, so the closing Failure has 3.
  EXPECT_EQ(nak.eap.identifier, 3);

  RadiusPacket request;
  RadiusPacket reply;
  auto s = session_for("alice", "alice");
  EXPECT_FALSE(check_eap(&src, request, &reply, s.get(), cache, "alice"));  // no EAP-Message
  EXPECT_FALSE(check_eap(&src, request, &reply, nullptr, cache, "alice"));
  // Exactly one: the call without an EAP-Message returns without this line, and only the null
  // session logs it.
  EXPECT_EQ(count(7, "No EAP State found..."), 1);
}

// The fixture with card auto-add switched on and the waits cut down to 50 ms.
class CardTest : public SchemesTest {
 protected:
  void SetUp() override {
    SchemesTest::SetUp();
    settings.card_autoadd = true;
    // Three waits then take 150 ms and not three seconds.
    setenv("OBX5_CARD_RETRY_MS_FOR_TEST", "50", 1);
  }
  void TearDown() override {
    // The core was a local of the test body and is gone by now, so the cache must not keep its
    // pointer.
    cache.set_core_client(nullptr);
    // The environment belongs to the whole process, so the variable would otherwise reach later
    // tests.
    unsetenv("OBX5_CARD_RETRY_MS_FOR_TEST");
  }
};

// The packet's User-Name is "alice" while the login passed in is "000001234": the card is created
// and looked up by the argument.
TEST_F(CardTest, PushedLoginIsFoundAtTheFirstLook) {
  CardCore core(cache, 5001, true);
  cache.set_core_client(&core);
  std::unique_ptr<RadiusUser> user = card_autoadd(&src, pap_request("pin-77"), "000001234", cache);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->password, "pin-77");
  // An ASSERT, because the next line reads element 0. One entry also shows that the core was asked
  // once.
  ASSERT_EQ(core.asked.size(), 1u);
  EXPECT_EQ(core.asked[0], (std::pair<std::string, std::string>{"000001234", "pin-77"}));
  EXPECT_EQ(count(7, "Got AutoAdd 5001 UID from core."), 1);
  EXPECT_EQ(count(6, "Retry:0 to find user <000001234>"), 1);
  EXPECT_EQ(count(6, "User <000001234> added."), 1);
  EXPECT_EQ(log.contains("pin-77"), 0);
}

// Goes through the ways to get no user in the order in which card_autoadd meets them: setting off,
// password still hidden, no core, a refusing core, and a login that never arrives. Only the last
// one gets as far as looking in the cache.
TEST_F(CardTest, NothingWhenDisabledRefusedOrNeverPushed) {
  CardCore refusing(cache, -1, false);
  // Returns a valid uid but pushes nothing, so the full number of looks is used up.
  CardCore forgetting(cache, 5002, false);
  struct Case {
    const char* name;
    bool enabled;
    CoreRequests* core;
    bool hidden;
    const char* line;
    int level;
    size_t looks;
  } cases[] = {
      {"disabled", false, &forgetting, false, "Card Auto-add is disabled", 7, 0},
      {"password not decoded", true, &forgetting, true, "Unable to fetch PAP password: Permission denied", 4, 0},
      {"no core", true, nullptr, false, "Got AutoAdd -2 UID from core.", 7, 0},
      {"refused", true, &refusing, false, "Got AutoAdd -1 UID from core.", 7, 0},
      {"never pushed", true, &forgetting, false, "Errors adding card <card9>. Rehash failed", 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.mark();
    settings.card_autoadd = c.enabled;
    cache.set_core_client(c.core);
    RadiusPacket request = pap_request("pin-9");
    request.password_hidden = c.hidden;
    // A steady clock, as a change of the system time must not affect the measured wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(card_autoadd(&src, request, "card9", cache), nullptr);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(count(7, "Attempt to add new Card user: <card9>"), 1);
    EXPECT_EQ(count(c.level, c.line), 1);
    // Looks are numbered from 0: three looks give Retry:0 to Retry:2, and with none expected each
    // count has to be 0.
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(count(6, "Retry:" + std::to_string(i) + " to find user <card9>"), i < c.looks ? 1 : 0);
    // A wait after each look, the last included.
    if (c.looks) {
      // Only a lower bound of 3 x 50 ms is checked, since a sleep may last longer on a busy
      // machine.
      EXPECT_GE(waited, std::chrono::milliseconds(150));
    }
    EXPECT_EQ(log.contains("pin-9"), 0);
  }
}

}  // namespace
