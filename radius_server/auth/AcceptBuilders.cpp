// The Access-Accept builders, the copy of the core's reply rows and the turn into a reject.
#include <string.h>

#include <cstdio>
#include <string>

#include "foundation/Logger.h"
#include "radius_server/auth/AccessHandler.h"
#include "radius_server/cache/records/RadiusUser.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

using namespace radius;

namespace {

// Fills RADIUS replies: one builder each for a framed login with a given address, a dial-up login
// and a telephony login, a copier for ready-made attribute rows, and the turn of a part-filled
// reply into a reject. The builders add attributes and note the accept in ctx.log.reply_code but
// leave reply->code alone; here only make_reject sets it. Added values join those already in the
// reply, so make_reject may meet the output of a builder and of fill_radius_data.
constexpr uint32_t kServiceFramed = 2;
constexpr uint32_t kProtocolPpp = 1;
constexpr uint8_t kEapSuccess = 3;
constexpr uint8_t kEapFailure = 4;

void add_framed_base(RadiusPacket* reply) {
  reply->add_int(kVendorNone, kServiceType, kServiceFramed);
  reply->add_int(kVendorNone, kFramedRouting, 0);
  reply->add_int(kVendorNone, kFramedProtocol, kProtocolPpp);
}

// Zero or less adds no attribute; without the test, -1 would go out as 4294967295 seconds.
void add_session_timeout(RadiusPacket* reply, int session_time) {
  if (session_time > 0) reply->add_int(kVendorNone, kSessionTimeout, static_cast<uint32_t>(session_time));
}

}  // namespace

void add_return_code(RadiusPacket* reply, int code) {
  reply->add_text(kVendorCisco, kH323ReturnCode, "h323-return-code=" + std::to_string(code));
}

void build_framed_accept(AuthContext& ctx, RadiusPacket* reply, uint32_t address, int session_time) {
  reply->add_int(kVendorNone, kServiceType, kServiceFramed);
  reply->add_int(kVendorNone, kFramedIpNetmask, 0xFFFFFFFFu);
  reply->add_int(kVendorNone, kFramedRouting, 0);
  reply->add_int(kVendorNone, kFramedProtocol, kProtocolPpp);
  reply->add_int(kVendorNone, kFramedCompression, 0);
  reply->add_int(kVendorNone, kFramedIpAddress, address);
  add_session_timeout(reply, session_time);
  ctx.log.reply_code = kAccessAccept;
}

void build_dialup_accept(AuthContext& ctx, RadiusPacket* reply, const std::string& pool_name, int session_time) {
  add_framed_base(reply);
  add_session_timeout(reply, session_time);
  if (!pool_name.empty()) reply->add_text(kVendorCisco, kCiscoAvPair, "ip:addr-pool=" + pool_name);
  ctx.log.reply_code = kAccessAccept;
}

// Needs ctx.session_time, ctx.balance and ctx.credit filled in beforehand. Logins "100" and "200"
// give "xpgk-ep-number=100;200" and "h323-ivr-in=terminal-alias:100;200;", the second with a
// closing semicolon.
void build_tel_accept(AuthContext& ctx, RadiusPacket* reply, const RadiusUser& user) {
  add_framed_base(reply);
  reply->add_int(kVendorNone, kFramedCompression, 0);

  std::string numbers;
  for (const TelLogin& l : user.tel.logins) {
    log_message(ctx.src, 7, "Tel num:<%s>. Setting xpgk-ep-number/h323-ivr-in ... ", l.login.c_str());
    if (!numbers.empty()) numbers += ';';
    numbers += l.login;
  }
  // With no logins both texts are still logged below but not added to the reply.
  const bool has_numbers = !user.tel.logins.empty();
  if (ctx.send_xpgk_ep_number) {
    const std::string text = "xpgk-ep-number=" + numbers;
    log_message(ctx.src, 7, "Sending xpgk-ep-number <%s>", text.c_str());
    if (has_numbers) reply->add_text(kVendorCisco, kCiscoAvPair, text);
  }
  if (ctx.send_h323_ivr_in) {
    const std::string text = "h323-ivr-in=terminal-alias:" + numbers + ";";
    log_message(ctx.src, 7, "Sending h323-ivr-in <%s>", text.c_str());
    if (has_numbers) reply->add_text(kVendorCisco, kCiscoAvPair, text);
  }

  // Unlike add_session_timeout, this sends the time whatever its value, zero included.
  log_message(ctx.src, 7, "Sending timeout h323-credit-time=%d", ctx.session_time);
  reply->add_text(kVendorCisco, kH323CreditTime, "h323-credit-time=" + std::to_string(ctx.session_time));
  char amount[64];
  // Two decimals: a balance of 10.5 and a credit of 5 give "h323-credit-amount=15.50". The prefix
  // takes 19 characters, leaving 44 for the number.
  snprintf(amount, sizeof amount, "h323-credit-amount=%.2f", ctx.balance + ctx.credit);
  log_message(ctx.src, 7, "Sending %s", amount);
  reply->add_text(kVendorCisco, kH323CreditAmount, amount);
  reply->add_text(kVendorCisco, kH323Currency, "h323-currency=USD");
  add_return_code(reply, 0);
  ctx.log.reply_code = kAccessAccept;
}

// Appends the rows in their order; a row that is skipped does not stop those after it. src serves
// only the log.
void fill_radius_data(const NameHolder* src, RadiusPacket* reply, const std::vector<RadiusAttr>& rows) {
  for (const RadiusAttr& row : rows) {
    if (row.attribute == 0 || row.value.empty()) continue;
    const int size = static_cast<int>(row.value.size());
    // The encoder refuses a value its length octet cannot carry, and the whole reply with it.
    if (row.value.size() > (row.vendor == kVendorNone ? kMaxValue : kMaxVendorValue)) {
      log_message(src, 4, "fill_radius_data Vendor:<%d> Attr:<%d>: %d octets do not fit an attribute. Skipped",
                  row.vendor, row.attribute, size);
      continue;
    }
    // The core sends a 4-octet integer with its least significant octet first.
    const bool integer = row.value.size() == 4;
    // Octets 10 0E 00 00 (hex) give 0x0E10, that is 3600. Each octet is widened first, so that the
    // shift by 24 cannot reach the sign bit of an int.
    const uint32_t number = integer ? uint32_t{row.value[0]} | uint32_t{row.value[1]} << 8 |
                                          uint32_t{row.value[2]} << 16 | uint32_t{row.value[3]} << 24
                                    : 0;
    log_message(src, 7, "fill_radius_data Vendor:<%d> Attr:<%d> Val:<%d> Size<%d>", row.vendor, row.attribute,
                static_cast<int>(number), size);
    if (integer)
      reply->add_int(row.vendor, row.attribute, number);
    else
      reply->add_bytes(row.vendor, row.attribute, row.value.data(), row.value.size());
    log_message(src, 7, "fill_radius_data result <%d> error <%s>", 0, "Success");

    // The value just added: the last of its key's chain.
    const RadiusPacket::Chain* chain = reply->values(row.vendor, row.attribute);
    const std::vector<uint8_t>& back = chain->back();
    // The octets have no terminating null, so the text form is printed with an explicit length.
    if (integer)
      log_message(src, 7, "fill_radius_data verifying packet. fetched val <%d> size:<%d>",
                  static_cast<int>(get32(back.data())), static_cast<int>(back.size()));
    else
      log_message(src, 7, "fill_radius_data verifying packet. fetched val <%.*s> size:<%d>",
                  static_cast<int>(back.size()), reinterpret_cast<const char*>(back.data()),
                  static_cast<int>(back.size()));
  }
}

// Works on an empty reply as well as a filled one. Attributes not named here stay, so a caller
// that wants another h323-return-code must erase the old one itself.
void make_reject(RadiusPacket* reply, const std::string& message) {
  reply->code = kAccessReject;
  // A reject must not carry a scheme's proof of success nor the session keys.
  reply->erase(kVendorMicrosoft, kMsChap2Success);
  reply->erase(kVendorMicrosoft, kMsMppeSendKey);
  reply->erase(kVendorMicrosoft, kMsMppeRecvKey);
  reply->erase(kVendorMicrosoft, kMsMppeEncryptionPolicy);
  reply->erase(kVendorMicrosoft, kMsMppeEncryptionTypes);
  if (const RadiusPacket::Chain* eap = reply->values(kVendorNone, kEapMessage)) {
    // A copy, because the erase below removes the chain that eap points to.
    RadiusPacket::Chain kept = *eap;
    bool changed = false;
    // An EAP packet starts with a four-octet header whose first octet is the code. Only that octet
    // changes: 03 07 00 04 becomes 04 07 00 04, with identifier and length kept.
    for (std::vector<uint8_t>& v : kept)
      if (v.size() >= 4 && v[0] == kEapSuccess) {
        v[0] = kEapFailure;
        changed = true;
      }
    // Values go back in their old order, since a long EAP packet is spread over several
    // attributes.
    if (changed) {
      reply->erase(kVendorNone, kEapMessage);
      for (const std::vector<uint8_t>& v : kept) reply->add_bytes(kVendorNone, kEapMessage, v.data(), v.size());
    }
  }
  reply->add_cstring(kReplyMessage, message);
}
