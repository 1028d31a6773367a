// Authorisation by the kind of the login's link over a cache filled as the feed fills it:
// the NAS-Port-Type check, VPN/IP, dialup and telephony, with the return codes a NAS gets.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NameHolder.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/auth/AccessHandler.h"
#include "radius_server/auth/tests/AuthTestSupport.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace radius;
using auth_test::World;

// Shared setup of the authorisation tests. gtest builds a new fixture for each test, so a cache
// filled in one test is not seen by the next. Table tests that change links or accounts go further
// and build a World per case.
class AuthorizeTest : public ::testing::Test {
 protected:
  // The context borrows pointers to the fixture's own source name and cache. A case that fills its
  // own World must point ctx.cache at it afterwards, or the handler would read a different cache
  // from the one the user came from.
  AuthContext context(uint32_t flags = 0) {
    AuthContext ctx;
    ctx.src = &src;
    ctx.cache = &world.cache;
    ctx.flags = flags;
    ctx.now = time(nullptr);
    return ctx;
  }
  // EXPECT_TRUE, since the fatal ASSERT form cannot be used in a function that returns a value. A
  // missing login is therefore reported by name and null goes back to the caller.
  std::unique_ptr<RadiusUser> user(const std::string& login) {
    auto u = world.cache.find_login(login);
    EXPECT_TRUE(u) << login;
    return u;
  }
  // Counts lines logged under the name that src carries. Cases repeat the same texts, so a test
  // that expects an exact number calls log.mark() first.
  int count(int level, const std::string& text) { return log.count(level, "RADIUS Auth", text); }

  // Declared before log, whose file lies in this directory. Members are built in this order and
  // destroyed in reverse, so the capture goes before the directory does.
  test_support::TempDir dir{"radius_auth"};
  test_support::LogCapture log{dir.file("debug.log")};
  NameHolder src{"RADIUS Auth"};
  World world;
};

TEST_F(AuthorizeTest, PortType) {
  // The dialup kind gets two allowed types and the telephony kind none. That lets the cases tell
  // "nothing is listed for this kind", which passes, from "listed, but not this one", which fails.
  world.settings.port_types = {{kPortKindDialup, 2}, {kPortKindDialup, 5}};
  struct Case {
    const char* name;
    uint32_t flags;
    int kind;
    int port_type;  // -1: none in the request
    bool passes;
  } cases[] = {
      {"no flag", 0, kPortKindDialup, 9, true},
      {"no type for the kind", kAuthFlagPortType, kPortKindTel, 9, true},
      {"second listed", kAuthFlagPortType, kPortKindDialup, 5, true},
      {"not listed", kAuthFlagPortType, kPortKindDialup, 9, false},
      {"absent", kAuthFlagPortType, kPortKindDialup, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadiusPacket request;
    // With -1 the attribute is left out altogether. A request without a port type fails once the
    // kind has a list, just as a wrong type does.
    if (c.port_type >= 0) request.add_int(0, kNasPortType, static_cast<uint32_t>(c.port_type));
    EXPECT_EQ(check_port_type(context(c.flags), request, c.kind), c.passes);
  }
  log.mark();
  RadiusPacket request;
  request.add_int(0, kNasPortType, 9);
  // A refusal logs one line for each listed type it compared, here 9 against 2 and 9 against 5,
  // and then one closing line.
  EXPECT_FALSE(check_port_type(context(kAuthFlagPortType), request, kPortKindDialup));
  EXPECT_EQ(count(7, "Failed NAS-Port-Type comparison: 9: Expected: 2"), 1);
  EXPECT_EQ(count(7, "Failed NAS-Port-Type comparison: 9: Expected: 5"), 1);
  EXPECT_EQ(count(7, "Failed NAS-Port-Type check. Rejected"), 1);
}

// VPN_REJECT_OWER refuses by the account: balance + credit below 0, blocked, unknown.
TEST_F(AuthorizeTest, VpnAccount) {
  world.vpn("vpn", "pv");
  // The first two rows sit on either side of the limit: -5 + 10 = 5 is accepted, -5 + 4 = -1 is
  // refused with -3. The last row repeats -5 and 4 without the flag and is accepted, so it is the
  // flag that brings the account into the decision.
  struct Case {
    const char* name;
    uint32_t flags;
    bool account;
    double balance, credit;
    int blocked;
    bool accepted;
    const char* code;  // h323-return-code, or ""
  } cases[] = {
      {"-5 and 10", VPN_REJECT_OWER, true, -5, 10, 0, true, ""},
      {"-5 and 4", VPN_REJECT_OWER, true, -5, 4, 0, false, "h323-return-code=-3"},
      {"blocked", VPN_REJECT_OWER, true, 5, 0, 1, false, "h323-return-code=-2"},
      {"no account", VPN_REJECT_OWER, false, 0, 0, 0, false, "h323-return-code=-1"},
      {"-5 and 4, no flag", 0, true, -5, 4, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A World for each case, so the "no account" row cannot find the account that an earlier row
    // stored.
    World w;
    w.vpn("vpn", "pv");
    if (c.account) w.account(300, c.balance, c.credit, c.blocked);
    AuthContext ctx = context(c.flags);
    ctx.cache = &w.cache;
    auto u = w.cache.find_login("vpn");
    ASSERT_TRUE(u);
    RadiusPacket request, reply;
    EXPECT_EQ(authorize_vpn(ctx, request, &reply, *u), c.accepted);
    // Stays empty when the reply has no return code, so "" in the table also asserts that an
    // accept carries none.
    std::string code;
    if (const RadiusPacket::Chain* v = reply.values(kVendorCisco, kH323ReturnCode))
      code.assign(v->front().begin(), v->front().end());
    EXPECT_EQ(code, c.code);
    // Compares two truth values: the reply must be an Access-Accept exactly when the call returned
    // true.
    EXPECT_EQ(reply.code == kAccessAccept, c.accepted);
    if (c.accepted) {
      uint32_t address = 0, timeout = 0;
      ASSERT_EQ(reply.get_int(0, kFramedIpAddress, &address), 0);
      EXPECT_EQ(address, 0x0a000009u);
      ASSERT_EQ(reply.get_int(0, kSessionTimeout, &timeout), 0);
      EXPECT_EQ(timeout, 86400u);
    }
  }
}

// The caller id must equal the entry's allowed one exactly; the claim is noted for a reject
// to give back.
TEST_F(AuthorizeTest, VpnAllowedCid) {
  world.vpn("vpn", "pv", "5551234");
  // "55512345" begins with the allowed number, so a prefix or substring comparison would wrongly
  // let it in. The empty string stands for a request without a caller id.
  for (const auto& [cid, accepted] : std::vector<std::pair<std::string, bool>>{{"5551234", true},
                                                                              {"55512345", false},
                                                                              {"", false}}) {
    SCOPED_TRACE(cid);
    AuthContext ctx = context();
    auto u = user("vpn");
    RadiusPacket request, reply;
    if (!cid.empty()) request.add_text(0, kCallingStationId, cid);
    EXPECT_EQ(authorize_vpn(ctx, request, &reply, *u), accepted);
    // Checked in the refused rounds too: the pool is noted whether or not the caller id passes.
    EXPECT_EQ(ctx.claimed_pool, u->pool);
  }
}

// The link's allowed numbers are extended regular expressions; one that does not compile
// refuses.
TEST_F(AuthorizeTest, DialupAllowedNumbers) {
  // An empty pattern sets no restriction, while a set pattern refuses a missing caller id.
  // "^10[0-9]$" takes 105 but not 1050, because of the closing anchor, and "^(555" fails to
  // compile on its open parenthesis.
  struct Case {
    const char* cid_pattern;
    const char* csid_pattern;
    const char* cid;
    const char* csid;
    bool passes;
    const char* line;  // level 4, or null
  } cases[] = {
      {"^555", "", "5551234", "100", true, nullptr},
      {"^555", "", "4551234", "100", false, "Allowed CID mismatch! Rejecting ... "},
      {"^555", "", "", "100", false, "Allowed CID mismatch! Rejecting ... "},
      {"^(555", "", "5551234", "100", false, "Allowed CID check failed! regcomp return error. Rejecting ... "},
      {"", "^10[0-9]$", "", "105", true, nullptr},
      {"", "^10[0-9]$", "", "1050", false, "Allowed CSID mismatch! Rejecting ... "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cid_pattern) + " " + c.csid_pattern + " " + c.cid);
    World w;
    DLink l = w.dialup(1, "bob", "pb", 0);  // no money: the numbers are checked before it counts
    l.allowed_cid = c.cid_pattern;
    l.allowed_csid = c.csid_pattern;
    // l is a copy, so the patterns reach the handler only after the link is stored again.
    w.cache.set_dialup_link(l);
    AuthContext ctx = context();
    ctx.cache = &w.cache;
    auto u = w.cache.find_login("bob");
    ASSERT_TRUE(u);
    RadiusPacket request, reply;
    if (*c.cid) request.add_text(0, kCallingStationId, c.cid);
    request.add_text(0, kCalledStationId, c.csid);
    log.mark();
    EXPECT_FALSE(authorize_dialup(ctx, request, &reply, *u));  // the money refuses in the end
    if (c.line) {
      EXPECT_EQ(count(4, c.line), 1);
    }
    // Every row ends in a refusal, so the return value cannot show whether the numbers passed.
    // This line can: it is logged once when the check got as far as the money and not at all when
    // a number stopped it.
    EXPECT_EQ(count(7, "Calculated maximum session time: 0"), c.passes ? 1 : 0);
  }
}

TEST_F(AuthorizeTest, DialupRefusals) {
  struct Case {
    const char* name;
    int session_count, limit;
    bool account;
    int blocked;
    const char* line;
  } cases[] = {
      {"limit reached", 2, 2, true, 0, "Session limit exceeded for user bob"},
      {"blocked", 0, 0, true, 1, "Blocked user is going to login..."},
      {"no account", 0, 0, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    DLink l = w.dialup(1, "bob", "pb", 10, 36, c.limit);
    l.session_count = c.session_count;
    // The hard form (soft false) stores the whole link, session count included. The soft form
    // would ignore the given count and add one to the stored one.
    w.cache.dialup_link_update(l, false);
    w.account(l.account_id, 10, 0, c.blocked);
    AuthContext ctx = context();
    ctx.cache = &w.cache;
    auto u = w.cache.find_login("bob");
    ASSERT_TRUE(u);
    // Changes the user's own copy of the link. The cache is untouched, so the lookup of account
    // 999 fails with ENOENT, whose system text is the one counted below.
    if (!c.account) u->dialup.account_id = 999;
    log.mark();
    RadiusPacket request, reply;
    EXPECT_FALSE(authorize_dialup(ctx, request, &reply, *u));
    const int no_account = count(3, "Unable to get Account Data:No such file or directory");
    EXPECT_EQ(no_account, c.account ? 0 : 1);
    if (c.line) {
      EXPECT_EQ(count(7, c.line), 1);
    }
    EXPECT_FALSE(ctx.raised_dialup_link);
    // The count must be what the case set, 2 in the first row and 0 in the others: a refused login
    // takes no session.
    EXPECT_EQ(w.dialup_count(1), c.session_count);
  }
}

// The checks before a call's time, each with its return code; no refusal raises the count.
TEST_F(AuthorizeTest, TelephonyRefusals) {
  // The first and last rows have the same empty account and differ in the called number: without
  // one the refusal is -3, with a number that has a direction it is -5. "8123" matches no
  // direction and gets -6 although there is money.
  struct Case {
    const char* name;
    double balance, credit;
    int blocked;
    bool account;
    int limit, count;
    const char* called;
    const char* code;
  } cases[] = {
      {"balance 0 credit 0", 0, 0, 0, true, 0, 0, "", "h323-return-code=-3"},
      {"blocked", 5, 0, 1, true, 0, 0, "", "h323-return-code=-2"},
      {"no account", 5, 0, 0, false, 0, 0, "", "h323-return-code=-1"},
      {"limit", 5, 0, 0, true, 1, 1, "", "h323-return-code=-4"},
      {"no direction", 5, 0, 0, true, 0, 0, "8123", "h323-return-code=-6"},
      {"no money for the call", 0, 0, 0, true, 0, 0, "74951234567", "h323-return-code=-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    TelLink l = w.telephony(2, "5551000", "pt", c.balance, c.credit, c.limit);
    l.session_count = c.count;
    w.cache.update_tel_link(l, false);
    // The telephony helper has already set the account up, so it is written again just for the row
    // that needs it blocked.
    if (c.blocked) w.account(l.account_id, c.balance, c.credit, 1);
    AuthContext ctx = context();
    ctx.cache = &w.cache;
    auto u = w.cache.find_login("5551000");
    ASSERT_TRUE(u);
    if (!c.account) u->tel.account_id = 999;
    RadiusPacket request, reply;
    if (*c.called) request.add_text(0, kCalledStationId, c.called);
    EXPECT_FALSE(authorize_telephony(ctx, request, &reply, *u));
    std::vector<uint8_t> code;
    // ASSERT, because each refusal here must carry a return code and the comparison below needs
    // its bytes.
    ASSERT_EQ(reply.get_bytes(kVendorCisco, kH323ReturnCode, &code), 0);
    EXPECT_EQ(std::string(code.begin(), code.end()), c.code);
    EXPECT_EQ(w.tel_count(2), c.count);
  }
}

// A registration (no Called-Station-Id) gets 72000 seconds and holds no session.
TEST_F(AuthorizeTest, TelephonyRegistration) {
  // Balance 5 and credit 1 together give the credit amount "6.00" expected below.
  world.telephony(2, "5551000", "pt", 5, 1);
  AuthContext ctx = context();
  auto u = user("5551000");
  RadiusPacket request, reply;
  log.mark();
  ASSERT_TRUE(authorize_telephony(ctx, request, &reply, *u));
  EXPECT_EQ(reply.code, kAccessAccept);
  std::vector<uint8_t> v;
  ASSERT_EQ(reply.get_bytes(kVendorCisco, kH323CreditTime, &v), 0);
  EXPECT_EQ(std::string(v.begin(), v.end()), "h323-credit-time=72000");
  ASSERT_EQ(reply.get_bytes(kVendorCisco, kH323CreditAmount, &v), 0);
  EXPECT_EQ(std::string(v.begin(), v.end()), "h323-credit-amount=6.00");
  EXPECT_EQ(world.tel_count(2), 0);
  EXPECT_FALSE(ctx.raised_tel_link);
  EXPECT_EQ(count(7, "No Called-Station-Id present in radius packet! Registration request ? Using login string and "
                     "sending Accept!"),
            1);
}

}  // namespace
