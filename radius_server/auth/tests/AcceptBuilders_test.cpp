// The Access-Accept builders, the copy of the core's rows and the turn into a reject, over
// the packet as the encoder would send it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/NameHolder.h"
#include "radius_server/auth/AccessHandler.h"
#include "radius_server/cache/records/RadiusUser.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

using namespace radius;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::string> texts(const RadiusPacket& p, int32_t vendor, int32_t attr) {
  std::vector<std::string> out;
  if (const RadiusPacket::Chain* c = p.values(vendor, attr))
    for (const auto& v : *c) out.emplace_back(v.begin(), v.end());
  return out;
}

NameHolder src("RADIUS Auth");

// A 4-octet row is an integer whose first octet is the least significant: the text "abcd"
// goes out as the octets d c b a. Rows come after what the key already holds; empty ones,
// attribute 0 and values too long for an attribute are skipped.
TEST(FillRadiusData, RowsByKindAndOrder) {
  RadiusPacket reply;
  reply.add_text(kVendorNone, kReplyMessage, "first");
  fill_radius_data(&src, &reply,
                   {{0, kReplyMessage, bytes("second")},
                    {0, kSessionTimeout, {0x2c, 0x01, 0, 0}},
                    {kVendorCisco, kCiscoAvPair, bytes("abcd")},
                    {0, 0, bytes("no attribute")},
                    {0, kCallbackId, {}},
                    {0, kCallbackNumber, std::vector<uint8_t>(254, '1')},
                    {kVendorCisco, kH323GwId, std::vector<uint8_t>(248, 'g')},
                    {kVendorCisco, kCiscoAvPair, bytes("ip:dns=1")}});
  EXPECT_EQ(texts(reply, 0, kReplyMessage), (std::vector<std::string>{"first", "second"}));
  uint32_t timeout = 0;
  ASSERT_EQ(reply.get_int(0, kSessionTimeout, &timeout), 0);
  EXPECT_EQ(timeout, 300u);
  EXPECT_EQ(texts(reply, kVendorCisco, kCiscoAvPair), (std::vector<std::string>{"dcba", "ip:dns=1"}));
  EXPECT_FALSE(reply.has(0, 0));
  EXPECT_FALSE(reply.has(0, kCallbackId));
  // Too long for its length octet: the reply could not be sent at all.
  EXPECT_FALSE(reply.has(0, kCallbackNumber));
  EXPECT_FALSE(reply.has(kVendorCisco, kH323GwId));
  std::vector<uint8_t> wire;
  const std::string secret = "s";
  EXPECT_EQ(reply.encode(&secret, &wire), 0);
}

// The telephone numbers joined with ";", sent in the forms switched on; the money as %.2f of
// balance plus credit.
TEST(BuildTelAccept, NumbersCreditAndCodes) {
  RadiusUser user;
  user.kind = RadiusUser::kTel;
  user.tel.logins = {{"5551000", "p", "", ""}, {"5551001", "p", "", ""}};
  struct Case {
    int xpgk, ivr;
    std::vector<std::string> avpairs;
  } cases[] = {
      {0, 0, {}},
      {1, 0, {"xpgk-ep-number=5551000;5551001"}},
      {1, 1, {"xpgk-ep-number=5551000;5551001", "h323-ivr-in=terminal-alias:5551000;5551001;"}},
  };
  for (const Case& c : cases) {
    AuthContext ctx;
    ctx.src = &src;
    ctx.send_xpgk_ep_number = c.xpgk;
    ctx.send_h323_ivr_in = c.ivr;
    ctx.session_time = 600;
    ctx.balance = 1.5;
    ctx.credit = 2.004;
    RadiusPacket reply;
    build_tel_accept(ctx, &reply, user);
    EXPECT_EQ(texts(reply, kVendorCisco, kCiscoAvPair), c.avpairs);
    EXPECT_EQ(reply.get_text(kVendorCisco, kH323CreditTime), "600");
    EXPECT_EQ(texts(reply, kVendorCisco, kH323CreditAmount), std::vector<std::string>{"h323-credit-amount=3.50"});
    EXPECT_EQ(texts(reply, kVendorCisco, kH323Currency), std::vector<std::string>{"h323-currency=USD"});
    EXPECT_EQ(texts(reply, kVendorCisco, kH323ReturnCode), std::vector<std::string>{"h323-return-code=0"});
    EXPECT_EQ(ctx.log.reply_code, kAccessAccept);
  }
  // A login without numbers sends neither form.
  AuthContext ctx;
  ctx.src = &src;
  ctx.send_xpgk_ep_number = ctx.send_h323_ivr_in = 1;
  RadiusPacket reply;
  build_tel_accept(ctx, &reply, RadiusUser{});
  EXPECT_FALSE(reply.has(kVendorCisco, kCiscoAvPair));
}

TEST(BuildFramedAccept, AddressNetmaskAndTimeout) {
  for (int timeout : {0, 120}) {
    AuthContext ctx;
    RadiusPacket reply;
    build_framed_accept(ctx, &reply, 0x0a000009, timeout);
    std::vector<uint8_t> addr;
    ASSERT_EQ(reply.get_bytes(0, kFramedIpAddress, &addr), 0);
    EXPECT_EQ(addr, (std::vector<uint8_t>{10, 0, 0, 9}));
    uint32_t mask = 0;
    ASSERT_EQ(reply.get_int(0, kFramedIpNetmask, &mask), 0);
    EXPECT_EQ(mask, 0xFFFFFFFFu);
    EXPECT_EQ(reply.has(0, kSessionTimeout), timeout > 0);
    EXPECT_EQ(ctx.log.reply_code, kAccessAccept);
  }
}

// A reject keeps no proof of a scheme's success nor the session keys; an EAP Success becomes
// a Failure of the same identifier; the messages and the return code stay.
TEST(MakeReject, DropsSchemeSuccess) {
  RadiusPacket reply;
  reply.code = kAccessAccept;
  const std::string success = "\x81S=407A5589115FD0D6209F510FE9C04566932CDA56";
  reply.add_bytes(kVendorMicrosoft, kMsChap2Success, success.data(), success.size());
  reply.add_bytes(kVendorMicrosoft, kMsMppeSendKey, std::string(34, 'k').data(), 34);
  reply.add_bytes(kVendorMicrosoft, kMsMppeRecvKey, std::string(34, 'r').data(), 34);
  reply.add_int(kVendorMicrosoft, kMsMppeEncryptionPolicy, 1);
  reply.add_int(kVendorMicrosoft, kMsMppeEncryptionTypes, 6);
  const uint8_t eap_success[] = {3, 42, 0, 4};
  reply.add_bytes(0, kEapMessage, eap_success, sizeof eap_success);
  reply.add_int(0, kSessionTimeout, 300);
  add_return_code(&reply, -3);

  make_reject(&reply, "Authorization failed.");
  EXPECT_EQ(reply.code, kAccessReject);
  for (int32_t a : {kMsChap2Success, kMsMppeSendKey, kMsMppeRecvKey, kMsMppeEncryptionPolicy, kMsMppeEncryptionTypes})
    EXPECT_FALSE(reply.has(kVendorMicrosoft, a)) << a;
  std::vector<uint8_t> eap;
  ASSERT_EQ(reply.get_bytes(0, kEapMessage, &eap), 0);
  EXPECT_EQ(eap, (std::vector<uint8_t>{4, 42, 0, 4}));
  EXPECT_EQ(texts(reply, 0, kReplyMessage), std::vector<std::string>{std::string("Authorization failed.\0", 22)});
  EXPECT_EQ(texts(reply, kVendorCisco, kH323ReturnCode), std::vector<std::string>{"h323-return-code=-3"});
  EXPECT_TRUE(reply.has(0, kSessionTimeout));
}

}  // namespace
