#pragma once
// The "RADIUS Auth" endpoint's handling of one Access-Request: the login, the NAS, the password
// check by scheme, the authorisation by the kind of the login's link, the Access-Accept
// builders and the authorisation log sent to the core.
// Thread-safety: re-entrant. Each request has its own AuthContext; the shared state is the
// cache, reached through its own locks, and the RadiusServer's settings, only read.
#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "radius_server/cache/records/AuthLogRecord.h"
#include "radius_server/cache/records/IpPool.h"
#include "radius_server/codec/RadiusAttr.h"

class NameHolder;
class RadiusCache;
class RadiusPacket;
class RadiusServer;
struct RadiusUser;

// The handler the endpoint calls (RadiusMain binds the server): 0 or ENOENT with a reply to
// send, EBADMSG for none (not an Access-Request, no User-Name, no login in h323-remote-address).
int handle_access_request(RadiusServer* server, const RadiusPacket& request, RadiusPacket* reply,
                          const std::string& nas_name, const sockaddr_in& sender);

// One request's state while it is authorised.
struct AuthContext {
  // The log source and the settings, from the endpoint.
  const NameHolder* src = nullptr;
  RadiusCache* cache = nullptr;
  uint32_t flags = 0;
  int send_xpgk_ep_number = 0;
  int send_h323_ivr_in = 0;

  time_t now = 0;
  std::string callback;  // the number before the User-Name's colon
  AuthLogRecord log;
  // For the telephony builder.
  int session_time = 0;
  double balance = 0;
  double credit = 0;

  // What authorisation took and a reject gives back: one more session on a link, an address.
  std::optional<int> raised_dialup_link;
  std::optional<int> raised_tel_link;
  std::shared_ptr<IpPool> claimed_pool;
  uint32_t claimed_address = 0;
};

// Port kinds of the NAS-Port-Type check.
constexpr int kPortKindVpn = 0;
constexpr int kPortKindDialup = 1;
constexpr int kPortKindTel = 2;

// Passes without flag 8 or without a listed type for the kind; else the request's
// NAS-Port-Type must be one of the listed.
bool check_port_type(const AuthContext& ctx, const RadiusPacket& request, int port_kind);

// Authorisation by kind: true when the login may have the session; the reply then holds the
// Access-Accept's attributes.
bool authorize_vpn(AuthContext& ctx, const RadiusPacket& request, RadiusPacket* reply, const RadiusUser& user);
bool authorize_dialup(AuthContext& ctx, const RadiusPacket& request, RadiusPacket* reply, const RadiusUser& user);
bool authorize_telephony(AuthContext& ctx, const RadiusPacket& request, RadiusPacket* reply,
                         const RadiusUser& user);

// The Access-Accept's attributes; each sets the log record's reply_code to 2. address in host
// order; a session_time of 0 or less adds no Session-Timeout.
void build_framed_accept(AuthContext& ctx, RadiusPacket* reply, uint32_t address, int session_time);
void build_dialup_accept(AuthContext& ctx, RadiusPacket* reply, const std::string& pool_name, int session_time);
// From ctx.session_time, balance and credit; the numbers are the telephony link's logins.
void build_tel_accept(AuthContext& ctx, RadiusPacket* reply, const RadiusUser& user);

// Rows of the core's attributes, after what the reply already holds under the same keys. A
// 4-octet value is an integer whose first octet is the least significant; rows of attribute 0,
// without a value or with one too long for an attribute are skipped.
void fill_radius_data(const NameHolder* src, RadiusPacket* reply, const std::vector<RadiusAttr>& rows);

// The reply becomes an Access-Reject with the message. The success of a password scheme goes
// with it: MS-CHAP2-Success and the MPPE attributes are dropped, an EAP Success becomes an EAP
// Failure of the same identifier; the other attributes stay.
void make_reject(RadiusPacket* reply, const std::string& message);

// Cisco h323-return-code "h323-return-code=<code>".
void add_return_code(RadiusPacket* reply, int code);
