// Access-Requests from the user name to the reply over a cache filled as the feed fills it,
// with the authorisation log recorded at the core: the bad input a NAS may send, the login
// forms, the scheme a request is checked by, what a reject gives back, and over UDP on
// 127.0.0.1 what the endpoint sends.
#include "radius_server/auth/AccessHandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "radius_server/RadiusServer.h"
#include "radius_server/auth/tests/AuthTestSupport.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace radius;
using namespace std::chrono_literals;
using auth_test::kNasName;
using auth_test::kSecret;
using auth_test::World;

std::vector<uint8_t> unhex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

std::string text_of(const RadiusPacket& p, int32_t vendor, int32_t attr, size_t i = 0) {
  const RadiusPacket::Chain* c = p.values(vendor, attr);
  if (!c || c->size() <= i) return "<none>";
  return {(*c)[i].begin(), (*c)[i].end()};
}

std::vector<uint8_t> value_of(const RadiusPacket& p, int32_t vendor, int32_t attr) {
  std::vector<uint8_t> v;
  (void)p.get_bytes(vendor, attr, &v);
  return v;
}

const std::string kFailed = std::string("Authorization failed.\0", 22);
const std::string kSystemFault = std::string("Access rejected due to system fault...\0", 39);

RadiusPacket access_request(const std::string& user_name, uint8_t id = 1) {
  RadiusPacket p;
  p.code = kAccessRequest;
  p.identifier = id;
  for (int i = 0; i < 16; ++i) p.authenticator[i] = static_cast<uint8_t>(0x40 + i * 7 + id);
  if (!user_name.empty()) p.add_text(0, kUserName, user_name);
  p.add_text(0, kNasIdentifier, kNasName);
  return p;
}

// RFC 2865 5.2, one or more blocks.
void add_pap(RadiusPacket& p, const std::string& password) {
  std::vector<uint8_t> plain(password.begin(), password.end());
  plain.resize((plain.size() + 15) / 16 * 16 + (plain.empty() ? 16 : 0));
  std::vector<uint8_t> cipher(plain.size());
  const uint8_t* prev = p.authenticator;
  for (size_t b = 0; b < plain.size(); b += 16) {
    uint8_t md[16];
    EXPECT_EQ(md5({bytes_of(kSecret), ByteSpan(prev, 16)}, md), 0);
    for (int i = 0; i < 16; ++i) cipher[b + i] = plain[b + i] ^ md[i];
    prev = &cipher[b];
  }
  p.add_bytes(0, kUserPassword, cipher.data(), cipher.size());
}

// RFC 1994 over the request authenticator as challenge.
void add_chap(RadiusPacket& p, const std::string& password, uint8_t chap_id = 5) {
  uint8_t value[17] = {chap_id};
  EXPECT_EQ(md5({ByteSpan(&chap_id, 1), bytes_of(password), ByteSpan(p.authenticator, 16)}, value + 1), 0);
  p.add_bytes(0, kChapPassword, value, sizeof value);
}

void add_eap(RadiusPacket& p, std::vector<uint8_t> eap) {
  p.add_bytes(0, kEapMessage, eap.data(), eap.size());
  p.add_bytes(0, kMessageAuthenticator, std::string(16, '\0').data(), 16);
}

std::vector<uint8_t> eap_identity(uint8_t id, const std::string& identity) {
  std::vector<uint8_t> e(5 + identity.size());
  e[0] = 2;
  e[1] = id;
  e[3] = static_cast<uint8_t>(e.size());
  e[4] = 1;
  for (size_t i = 0; i < identity.size(); ++i) e[5 + i] = static_cast<uint8_t>(identity[i]);
  return e;
}

// RFC 2759 9.2: "User" with "clientPass".
void add_mschapv2(RadiusPacket& p) {
  const std::vector<uint8_t> challenge = unhex("5B5D7C7D7B3F2F3E3C2C602132262628");
  p.add_bytes(kVendorMicrosoft, kMsChapChallenge, challenge.data(), challenge.size());
  std::vector<uint8_t> response = {5, 0};
  const std::vector<uint8_t> peer = unhex("21402324255E262A28295F2B3A337C7E");
  response.insert(response.end(), peer.begin(), peer.end());
  response.resize(response.size() + 8, 0);
  const std::vector<uint8_t> nt = unhex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");
  response.insert(response.end(), nt.begin(), nt.end());
  p.add_bytes(kVendorMicrosoft, kMsChap2Response, response.data(), response.size());
}
const std::string kRfcSuccess = "\x81S=407A5589115FD0D6209F510FE9C04566932CDA56";

class AccessHandlerTest : public ::testing::Test {
 protected:
  struct Outcome {
    int rc;
    RadiusPacket reply;
  };

  // As the endpoint hands it over: the reply with the request's header.
  Outcome handle(const RadiusPacket& request) {
    Outcome o;
    o.reply.code = request.code;
    o.reply.identifier = request.identifier;
    memcpy(o.reply.authenticator, request.authenticator, 16);
    sockaddr_in sender{};
    std::string nas;
    (void)request.nas_name(&nas);
    o.rc = handle_access_request(&server, request, &o.reply, nas, sender);
    return o;
  }
  int count(int level, const std::string& text) { return log.count(level, "RADIUS Auth", text); }

  test_support::TempDir dir{"radius_auth"};
  test_support::LogCapture log{dir.file("debug.log")};
  World world;
  std::ostringstream trace;
  RadiusServer server{RadiusServer::Role::kAuth, &world.cache, &trace};
};

// What a NAS may send that gets a reject, or no reply at all (EBADMSG).
TEST_F(AccessHandlerTest, BadInput) {
  world.telephony(2, "5551000", "pt", 5, 0);
  struct Case {
    const char* name;
    uint32_t flags;
    RadiusPacket request;
    int log_result;
    int rc;
    uint8_t code;
    std::string message;
    std::string return_code;
  };
  auto pap = [](const std::string& user, const std::string& password) {
    RadiusPacket p = access_request(user);
    add_pap(p, password);
    return p;
  };
  RadiusPacket accounting = pap("5551000", "pt");
  accounting.code = kAccountingRequest;
  RadiusPacket no_name = access_request("");
  add_pap(no_name, "pt");
  RadiusPacket unknown_nas = pap("5551000", "pt");
  unknown_nas.erase(0, kNasIdentifier);
  unknown_nas.add_text(0, kNasIdentifier, "nas-99");
  RadiusPacket h323_bare = pap("5551000", "pt");
  h323_bare.add_text(kVendorCisco, kH323RemoteAddress, "h323_remote_address=");
  RadiusPacket h323_login = pap("someone", "pt");
  h323_login.add_text(kVendorCisco, kH323RemoteAddress, "h323_remote_address=5551000");
  RadiusPacket nothing = access_request("5551000");
  RadiusPacket no_nas = pap("5551000", "pt");
  no_nas.erase(0, kNasIdentifier);
  RadiusPacket clear = access_request("5551000");
  clear.add_text(0, kUserPassword, "pt");  // not hidden: cannot be decoded with the secret

  std::vector<Case> cases = {
      {"Accounting-Request", 0, accounting, 0, EBADMSG, kAccountingRequest, "<none>", "<none>"},
      {"no User-Name", 0, no_name, 0, EBADMSG, kAccessRequest, "<none>", "<none>"},
      {"flag 16, no h323-remote-address", kAuthFlagH323RemoteAddress, pap("5551000", "pt"), 0, EBADMSG,
       kAccessRequest, "<none>", "<none>"},
      {"flag 16, 20 octets", kAuthFlagH323RemoteAddress, h323_bare, 0, EBADMSG, kAccessRequest, "<none>", "<none>"},
      {"flag 16, a login", kAuthFlagH323RemoteAddress, h323_login, 0, 0, kAccessAccept, "<none>",
       "h323-return-code=0"},
      {"unknown NAS", 0, unknown_nas, 0, ENOENT, kAccessReject, kFailed, "<none>"},
      {"no NAS name", 0, no_nas, 0, ENOENT, kAccessReject, kFailed, "<none>"},
      {"unknown user", 0, pap("nobody", "pt"), 0, ENOENT, kAccessReject, kFailed, "h323-return-code=-1"},
      {"unknown user, CHAP", 0, [] { RadiusPacket p = access_request("nobody"); add_chap(p, "x"); return p; }(), 0,
       ENOENT, kAccessReject, kFailed, "h323-return-code=-1"},
      {"wrong password", 0, pap("5551000", "pt2"), 0, 0, kAccessReject, kFailed, "<none>"},
      {"no scheme", 0, nothing, 0, 0, kAccessReject, kFailed, "<none>"},
      {"password in clear", 0, clear, 0, 0, kAccessReject, kFailed, "<none>"},
      {"good login, log refused", 0, pap("5551000", "pt"), -1, 0, kAccessReject, kSystemFault,
       "h323-return-code=0"},
      {"good login", 0, pap("5551000", "pt"), 0, 0, kAccessAccept, "<none>", "h323-return-code=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.flags = c.flags;
    world.core.log_result = c.log_result;
    const size_t logs = world.core.logs().size();
    Outcome o = handle(c.request);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.reply.code, c.code);
    EXPECT_EQ(text_of(o.reply, 0, kReplyMessage), c.message);
    EXPECT_EQ(text_of(o.reply, kVendorCisco, kH323ReturnCode), c.return_code);
    EXPECT_EQ(text_of(o.reply, kVendorCisco, kH323ReturnCode, 1), "<none>");
    // Only a request that got as far as its check is logged at the core.
    EXPECT_EQ(world.core.logs().size(), logs + (c.rc == 0 ? 1 : 0));
  }
}

// The record sent with 0x1050: the final login, the NAS record's name, the request's
// attributes with the User-Password as it came, hidden; no password in clear in any log line.
TEST_F(AccessHandlerTest, AuthLogRecord) {
  world.telephony(2, "5551000", "s3cr3t-pw", 5, 0);
  world.cache.replace_realms({"corp"});
  RadiusPacket request = access_request("5551000@corp");
  add_pap(request, "s3cr3t-pw");
  const time_t before = time(nullptr);
  Outcome o = handle(request);
  ASSERT_EQ(o.reply.code, kAccessAccept);
  const std::vector<AuthLogRecord> logs = world.core.logs();
  ASSERT_EQ(logs.size(), 1u);
  const AuthLogRecord& r = logs[0];
  EXPECT_EQ(r.login, "5551000");
  EXPECT_EQ(r.nas_name, kNasName);
  EXPECT_EQ(r.accepted, 1);
  EXPECT_EQ(r.reply_code, kAccessAccept);
  EXPECT_GE(r.time, before);
  std::vector<RadiusAttr> attrs;
  request.export_attrs(&attrs);
  EXPECT_EQ(r.attributes, attrs);
  EXPECT_EQ(log.contains("s3cr3t-pw"), 0);
}

// The callback number before the colon, an internal realm dropped, the login lower-cased;
// another realm stays, and the session is keyed by the login as it came.
TEST_F(AccessHandlerTest, LoginForms) {
  world.cache.replace_realms({"corp"});
  world.vpn("bob", "pb");
  world.cache.replace_ip_group(11, 1001, 30, 300, {cache_test::group_entry("bob@ext", "pe", 0x0a000010, 0xfffffff8)});

  RadiusPacket callback = access_request("555:Bob@corp");
  add_pap(callback, "pb");
  log.mark();
  EXPECT_EQ(handle(callback).reply.code, kAccessAccept);
  EXPECT_EQ(count(7, "Callback check. login contains delimiter! callback number <555> login <Bob@corp>"), 1);
  EXPECT_EQ(count(7, "Realm corp is internal, dropping it"), 1);
  EXPECT_EQ(world.core.logs().back().login, "bob");

  // An EAP round keeps its session: under "BOB@Ext", as the User-Name had it.
  RadiusPacket ext = access_request("BOB@Ext");
  add_eap(ext, eap_identity(0, "BOB@Ext"));
  log.mark();
  Outcome o = handle(ext);
  EXPECT_EQ(o.reply.code, kAccessChallenge);
  EXPECT_GE(count(7, "User <BOB> with realm <Ext> connecting"), 1);
  EXPECT_EQ(world.core.logs().back().login, "bob@ext");
  EXPECT_TRUE(world.cache.take_auth_session(auth_test::kNasId, "BOB@Ext"));
  EXPECT_FALSE(world.cache.take_auth_session(auth_test::kNasId, "bob@ext"));
}

// A later test wins: CHAP over PAP and MS-CHAPv2, EAP over PAP; a PAP login's session is
// not kept.
TEST_F(AccessHandlerTest, SchemePrecedence) {
  world.vpn("bob", "pb");
  struct Case {
    const char* name;
    RadiusPacket request;
    const char* scheme;
    uint8_t code;
  };
  RadiusPacket pap_chap = access_request("bob", 2);
  add_pap(pap_chap, "wrong");
  add_chap(pap_chap, "pb");
  RadiusPacket ms_chap = access_request("bob", 3);
  add_mschapv2(ms_chap);
  add_chap(ms_chap, "pb");
  RadiusPacket pap_eap = access_request("bob", 4);
  add_pap(pap_eap, "pb");
  add_eap(pap_eap, eap_identity(0, "bob"));
  RadiusPacket pap = access_request("bob", 5);
  add_pap(pap, "pb");
  std::vector<Case> cases = {
      {"PAP and CHAP", pap_chap, "CHAP", kAccessAccept},
      {"MS-CHAPv2 and CHAP", ms_chap, "CHAP", kAccessAccept},
      {"PAP and EAP", pap_eap, "EAP", kAccessChallenge},
      {"PAP", pap, "PAP", kAccessAccept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.mark();
    EXPECT_EQ(handle(c.request).reply.code, c.code);
    EXPECT_EQ(count(7, std::string("Auth scheme: ") + c.scheme), 1);
    EXPECT_EQ(log.suffixes(7, "RADIUS Auth", "Auth scheme: ").size(), 1u);
    EXPECT_EQ(static_cast<bool>(world.cache.take_auth_session(auth_test::kNasId, "bob")), c.code == kAccessChallenge);
  }
}

// Flag 4: an empty stored password lets any check through, another one none.
TEST_F(AccessHandlerTest, NullScheme) {
  world.vpn("empty", "");
  world.cache.replace_ip_group(11, 1001, 30, 300, {cache_test::group_entry("full", "pf", 0x0a000010, 0xfffffff8)});
  struct Case {
    const char* login;
    uint32_t flags;
    uint8_t code;
  } cases[] = {{"empty", kAuthFlagNull, kAccessAccept}, {"empty", 0, kAccessReject}, {"full", kAuthFlagNull, kAccessReject}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.login) + " " + std::to_string(c.flags));
    server.flags = c.flags;
    RadiusPacket p = access_request(c.login);
    add_pap(p, "anything");
    EXPECT_EQ(handle(p).reply.code, c.code);
  }
}

// MS-CHAPv2 takes the login as it came, before lower-casing: RFC 2759's "User".
TEST_F(AccessHandlerTest, MsChapV2UserNameKeepsCase) {
  world.vpn("user", "clientPass");
  RadiusPacket p = access_request("User");
  add_mschapv2(p);
  Outcome o = handle(p);
  ASSERT_EQ(o.reply.code, kAccessAccept);
  EXPECT_EQ(text_of(o.reply, kVendorMicrosoft, kMsChap2Success), kRfcSuccess);
}

// A reject after a scheme succeeded carries nothing of that success: no MS-CHAP2-Success, no
// keys; the code of the refusal stays.
TEST_F(AccessHandlerTest, RejectAfterMsChapV2Success) {
  world.vpn("user", "clientPass");
  world.account(300, -5, 4);
  server.flags = VPN_REJECT_OWER | kAuthFlagMppe;
  RadiusPacket p = access_request("User");
  add_mschapv2(p);
  Outcome o = handle(p);
  ASSERT_EQ(o.reply.code, kAccessReject);
  EXPECT_FALSE(o.reply.has(kVendorMicrosoft, kMsChap2Success));
  for (int32_t a : {kMsMppeSendKey, kMsMppeRecvKey, kMsMppeEncryptionPolicy, kMsMppeEncryptionTypes})
    EXPECT_FALSE(o.reply.has(kVendorMicrosoft, a)) << a;
  EXPECT_EQ(text_of(o.reply, kVendorCisco, kH323ReturnCode), "h323-return-code=-3");
  EXPECT_EQ(text_of(o.reply, 0, kReplyMessage), kFailed);
}

// EAP-MD5: Identity, the challenge, the response. Rounds keep their session.
class EapFlow {
 public:
  explicit EapFlow(std::function<RadiusPacket(const RadiusPacket&)> handle) : handle_(std::move(handle)) {}
  // The reply to the identity round and to the MD5 response with password.
  RadiusPacket run(const std::string& user_name, const std::string& identity, const std::string& password,
                   RadiusPacket* challenge_reply = nullptr) {
    RadiusPacket first = access_request(user_name, 10);
    add_eap(first, eap_identity(0, identity));
    RadiusPacket challenge = handle_(first);
    if (challenge_reply) *challenge_reply = challenge;
    if (challenge.code != kAccessChallenge) return challenge;
    const std::vector<uint8_t> request = value_of(challenge, 0, kEapMessage);
    EXPECT_EQ(request.size(), 22u);
    if (request.size() != 22) return challenge;
    const uint8_t id = request[1];
    std::vector<uint8_t> response = {2, id, 0, 22, 4, 16};
    response.resize(22);
    EXPECT_EQ(md5({ByteSpan(&id, 1), bytes_of(password), ByteSpan(request.data() + 6, 16)}, response.data() + 6), 0);
    last_response = access_request(user_name, 11);
    add_eap(last_response, response);
    return handle_(last_response);
  }

  RadiusPacket last_response;  // the MD5 round's request

 private:
  std::function<RadiusPacket(const RadiusPacket&)> handle_;
};

// EAP's identity must be the User-Name's login, after the same steps: another login's
// identity gets an EAP Failure of identifier 254.
TEST_F(AccessHandlerTest, EapIdentity) {
  world.cache.replace_realms({"corp"});
  world.vpn("bob", "pb");
  world.cache.replace_ip_group(11, 1001, 30, 300, {cache_test::group_entry("eve", "pe", 0x0a000010, 0xfffffff8)});
  struct Case {
    const char* user_name;
    const char* identity;
    const char* password;
    uint8_t code;
  } cases[] = {
      {"bob", "bob", "pb", kAccessAccept},
      {"Bob@corp", "BOB@corp", "pb", kAccessAccept},
      {"bob", "bob", "wrong", kAccessReject},
      {"eve", "bob", "pb", kAccessReject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user_name) + " as " + c.identity);
    EapFlow flow([this](const RadiusPacket& p) { return handle(p).reply; });
    RadiusPacket first;
    RadiusPacket last = flow.run(c.user_name, c.identity, c.password, &first);
    EXPECT_EQ(last.code, c.code);
    const std::vector<uint8_t> eap = value_of(last, 0, kEapMessage);
    ASSERT_EQ(eap.size(), 4u);
    EXPECT_EQ(eap[0], c.code == kAccessAccept ? 3 : 4);
    if (std::string(c.user_name) == "eve") {
      EXPECT_EQ(first.code, kAccessReject);
      EXPECT_EQ(eap[1], 254);
    }
  }
}

// A finished exchange keeps no session: its last round sent again is not accepted.
TEST_F(AccessHandlerTest, EapSessionEndsWithTheExchange) {
  world.vpn("bob", "pb");
  EapFlow flow([this](const RadiusPacket& p) { return handle(p).reply; });
  ASSERT_EQ(flow.run("bob", "bob", "pb").code, kAccessAccept);
  EXPECT_FALSE(world.cache.take_auth_session(auth_test::kNasId, "bob"));
  EXPECT_EQ(handle(flow.last_response).reply.code, kAccessReject);
}

// A session made more than 30 seconds ago starts over: a stale success accepts nothing.
TEST_F(AccessHandlerTest, StaleSessionStartsOver) {
  world.vpn("bob", "pb");
  auto stale = std::make_unique<AuthSession>(auth_test::kNasId, "bob", time(nullptr) - AuthSession::kTimeout - 2);
  stale->state = 8;
  stale->eap.phase = EapState::kSucceeded;
  stale->eap.last_id = 1;
  stale->user = world.cache.find_login("bob");
  ASSERT_EQ(world.cache.store_auth_session(stale), 0);
  RadiusPacket p = access_request("bob");
  add_eap(p, {2, 1, 0, 6, 4, 0});
  log.mark();
  EXPECT_EQ(handle(p).reply.code, kAccessReject);
  EXPECT_EQ(count(7, "Session for <bob> found in <nas-01> cache"), 1);
  EXPECT_EQ(count(7, "Session timeout for <bob> exceeded."), 1);
}

// An EAP Success of a login that authorisation then refuses becomes a Failure of the same
// identifier.
TEST_F(AccessHandlerTest, RejectAfterEapSuccess) {
  world.vpn("bob", "pb");
  world.account(300, -5, 4);
  server.flags = VPN_REJECT_OWER;
  EapFlow flow([this](const RadiusPacket& p) { return handle(p).reply; });
  RadiusPacket last = flow.run("bob", "bob", "pb");
  ASSERT_EQ(last.code, kAccessReject);
  const std::vector<uint8_t> eap = value_of(last, 0, kEapMessage);
  ASSERT_EQ(eap.size(), 4u);
  EXPECT_EQ(eap[0], 4);
  EXPECT_EQ(eap[1], 2);  // the Success's: one above the challenge's 1
  EXPECT_EQ(text_of(last, kVendorCisco, kH323ReturnCode), "h323-return-code=-3");
}

// A reject gives back what authorisation took: the VPN address claimed before the caller id
// refused, and the one of an accepted login whose log the core refused.
TEST_F(AccessHandlerTest, RejectReleasesClaim) {
  world.vpn("bob", "pb", "5551234");
  std::shared_ptr<IpPool> pool = world.cache.find_login("bob")->pool;
  for (const auto& [cid, log_result] : std::vector<std::pair<std::string, int>>{{"4441234", 0}, {"5551234", -1}}) {
    SCOPED_TRACE(cid);
    world.core.log_result = log_result;
    RadiusPacket p = access_request("bob");
    add_pap(p, "pb");
    p.add_text(0, kCallingStationId, cid);
    EXPECT_EQ(handle(p).reply.code, kAccessReject);
    CacheLockGuard g(world.cache, CacheLockGuard::kData);
    EXPECT_TRUE(pool->claims().empty());
  }
  world.core.log_result = 0;
  RadiusPacket p = access_request("bob");
  add_pap(p, "pb");
  p.add_text(0, kCallingStationId, "5551234");
  EXPECT_EQ(handle(p).reply.code, kAccessAccept);
  CacheLockGuard g(world.cache, CacheLockGuard::kData);
  EXPECT_EQ(pool->claims().size(), 1u);
}

// Over the endpoint: no reply where the handler refuses, MPPE keys salt-encrypted with the
// NAS's secret and the reply's authenticator.
class AccessEndpointTest : public AccessHandlerTest {
 protected:
  // After the test has set the server's fields: they are read by its thread from then on.
  void start() {
    server.handler = [this](const RadiusPacket& req, RadiusPacket* reply, const std::string& nas,
                            const sockaddr_in& sender) { return handle_access_request(&server, req, reply, nas, sender); };
    ASSERT_EQ(server.socket().set_address("127.0.0.1", test_support::free_port(SOCK_DGRAM)), 0);
    ASSERT_EQ(server.start(), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return server.opened(); }, 5s));
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  void TearDown() override {
    (void)server.join();
    if (fd_ >= 0) close(fd_);
  }
  // The reply, parsed; false when none came.
  bool exchange(const RadiusPacket& request, RadiusPacket* reply, int ms = 2000) {
    std::vector<uint8_t> out;
    const std::string secret = kSecret;
    EXPECT_EQ(request.encode(&secret, &out), 0);
    sockaddr_in to = server.socket().address();
    EXPECT_EQ(sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(out.size()));
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    std::vector<uint8_t> b(4096);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    return n > 0 && reply->parse(b.data(), static_cast<size_t>(n)) == 0;
  }

  int fd_ = -1;
};

TEST_F(AccessEndpointTest, NoReply) {
  world.telephony(2, "5551000", "pt", 5, 0);
  RadiusPacket accounting = access_request("5551000");
  accounting.code = kAccountingRequest;
  RadiusPacket no_name = access_request("");
  RadiusPacket unknown_nas = access_request("5551000");
  unknown_nas.erase(0, kNasIdentifier);
  unknown_nas.add_text(0, kNasIdentifier, "nas-99");
  for (RadiusPacket* p : {&no_name, &unknown_nas}) add_pap(*p, "pt");
  start();
  RadiusPacket reply;
  EXPECT_FALSE(exchange(accounting, &reply, 300));
  EXPECT_FALSE(exchange(no_name, &reply, 300));
  EXPECT_FALSE(exchange(unknown_nas, &reply, 300));
  RadiusPacket good = access_request("5551000");
  add_pap(good, "pt");
  ASSERT_TRUE(exchange(good, &reply));
  EXPECT_EQ(reply.code, kAccessAccept);
}

TEST_F(AccessEndpointTest, MppeKeysSalted) {
  world.vpn("user", "clientPass");
  server.flags = kAuthFlagMppe;
  start();
  RadiusPacket request = access_request("User");
  add_mschapv2(request);
  RadiusPacket reply;
  ASSERT_TRUE(exchange(request, &reply));
  ASSERT_EQ(reply.code, kAccessAccept);
  EXPECT_EQ(text_of(reply, kVendorMicrosoft, kMsChap2Success), kRfcSuccess);
  std::vector<std::vector<uint8_t>> keys;
  for (int32_t a : {kMsMppeSendKey, kMsMppeRecvKey}) {
    std::vector<uint8_t> salted = value_of(reply, kVendorMicrosoft, a), key;
    ASSERT_EQ(salted.size(), 34u);
    ASSERT_EQ(salt_decrypt(kSecret, request.authenticator, salted, &key), 0);
    keys.push_back(key);
  }
  // RFC 3079 3.5.3: the send key is the one "on the server side, it is the send key".
  EXPECT_EQ(keys[0], unhex("8B7CDC149B993A1BA118CB153F56DCCB"));
  EXPECT_EQ(keys[1], unhex("D5F0E9521E3EA9589645E86051C82226"));
}

}  // namespace

namespace {

using namespace radius;
using auth_test::World;

class PricedAccessTest : public AccessHandlerTest {};

RadiusPacket pap_request(const std::string& user, const std::string& password) {
  RadiusPacket p = access_request(user);
  add_pap(p, password);
  return p;
}

// The money buys the session: 3.0 at 36 an hour is 300 seconds; the session is counted on
// the stored link.
TEST_F(PricedAccessTest, DialupSessionTimeout) {
  world.dialup(1, "bob", "pb", 3.0, 36);
  Outcome o = handle(pap_request("bob", "pb"));
  ASSERT_EQ(o.reply.code, kAccessAccept);
  uint32_t timeout = 0;
  ASSERT_EQ(o.reply.get_int(0, kSessionTimeout, &timeout), 0);
  EXPECT_EQ(timeout, 300u);
  EXPECT_EQ(world.dialup_count(1), 1);
  EXPECT_EQ(world.core.logs().back().reply_code, kAccessAccept);
}

// The callback number before the colon, with the internal realm dropped from the login.
TEST_F(PricedAccessTest, DialupCallback) {
  world.cache.replace_realms({"corp"});
  DLink l = world.dialup(1, "bob", "pb", 3.0);
  l.callback_enabled = 1;
  world.cache.set_dialup_link(l);
  Outcome o = handle(pap_request("555:Bob@corp", "pb"));
  ASSERT_EQ(o.reply.code, kAccessAccept);
  EXPECT_EQ(text_of(o.reply, 0, kCallbackNumber), "555");
  EXPECT_EQ(text_of(o.reply, 0, kCallbackId), "bob");
}

// A named pool of the service: the address claimed from it, with the session's time.
TEST_F(PricedAccessTest, DialupNamedPool) {
  ASSERT_EQ(world.cache.update_named_pool(4, "pool-a", 0x0a010000, 0xffffff00), 0);
  world.dialup(1, "bob", "pb", 3.0);
  DialUpService s;
  ASSERT_EQ(world.cache.get_dialup_service(5, &s), 0);
  s.pool_name = "pool-a";
  world.cache.set_dialup_service(s);
  Outcome o = handle(pap_request("bob", "pb"));
  ASSERT_EQ(o.reply.code, kAccessAccept);
  uint32_t address = 0, timeout = 0;
  ASSERT_EQ(o.reply.get_int(0, kFramedIpAddress, &address), 0);
  EXPECT_EQ(address, 0x0a010001u);
  ASSERT_EQ(o.reply.get_int(0, kSessionTimeout, &timeout), 0);
  EXPECT_EQ(timeout, 300u);
}

// A calculator error refuses the login and counts no session.
TEST_F(PricedAccessTest, CalculatorErrorRefuses) {
  world.dialup(1, "bob", "pb", 3.0);
  DialUpService s;
  ASSERT_EQ(world.cache.get_dialup_service(5, &s), 0);
  s.cost_table.entries[1].borders = {{10, 36.0}};  // a first border above 0
  world.cache.set_dialup_service(s);
  log.mark();
  Outcome o = handle(pap_request("bob", "pb"));
  EXPECT_EQ(o.reply.code, kAccessReject);
  EXPECT_EQ(text_of(o.reply, 0, kReplyMessage), kFailed);
  EXPECT_EQ(world.dialup_count(1), 0);
  EXPECT_GE(log.contains("first border >0 for slink 1"), 1);
}

// A call's time from the money, by the called number's zone.
TEST_F(PricedAccessTest, TelephonyCall) {
  world.telephony(2, "5551000", "pt", 3.0);
  RadiusPacket p = pap_request("5551000", "pt");
  p.add_text(0, kCalledStationId, "74951234567");
  Outcome o = handle(p);
  ASSERT_EQ(o.reply.code, kAccessAccept);
  EXPECT_EQ(text_of(o.reply, kVendorCisco, kH323CreditTime), "h323-credit-time=300");
  EXPECT_EQ(text_of(o.reply, kVendorCisco, kH323CreditAmount), "h323-credit-amount=3.00");
  EXPECT_EQ(world.tel_count(2), 1);
}

// A session counted for a login that is then refused is given back: a blocked telephony
// account (whose call the money would buy), and accepted logins whose log the core refused.
TEST_F(PricedAccessTest, RejectGivesBackTheSession) {
  struct Case {
    const char* name;
    bool tel;
    int blocked;
    int log_result;
    uint8_t code;
    int count;
  } cases[] = {
      {"telephony, blocked", true, 1, 0, kAccessReject, 0},
      {"telephony, log refused", true, 0, -1, kAccessReject, 0},
      {"dialup, log refused", false, 0, -1, kAccessReject, 0},
      {"telephony", true, 0, 0, kAccessAccept, 1},
      {"dialup", false, 0, 0, kAccessAccept, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    RadiusServer s(RadiusServer::Role::kAuth, &w.cache, &trace);
    RadiusPacket p;
    if (c.tel) {
      TelLink l = w.telephony(2, "5551000", "pt", 10);
      w.account(l.account_id, 10, 0, c.blocked);
      p = pap_request("5551000", "pt");
      p.add_text(0, kCalledStationId, "74951234567");
    } else {
      w.dialup(2, "bob", "pb", 10);
      p = pap_request("bob", "pb");
    }
    w.core.log_result = c.log_result;
    RadiusPacket reply;
    reply.code = p.code;
    memcpy(reply.authenticator, p.authenticator, 16);
    EXPECT_EQ(handle_access_request(&s, p, &reply, kNasName, sockaddr_in{}), 0);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(c.tel ? w.tel_count(2) : w.dialup_count(2), c.count);
  }
}

// Several auth threads: a limit of one session lets exactly one of them in.
TEST_F(PricedAccessTest, SessionLimitAcrossThreads) {
  world.dialup(1, "bob", "pb", 100, 36, 1);
  constexpr int kThreads = 8;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      if (handle(pap_request("bob", "pb")).reply.code == kAccessAccept) ++accepted;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(world.dialup_count(1), 1);
}

}  // namespace
