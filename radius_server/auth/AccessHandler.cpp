// One Access-Request from the user name to the reply.
#include "radius_server/auth/AccessHandler.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "foundation/Logger.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/RequestLogin.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"
#include "radius_server/schemes/PasswordSchemes.h"

using namespace radius;

namespace {

// Decides one Access-Request and fills its reply. handle_access_request works out the login, finds
// the NAS record, takes or creates the session, checks the password by the scheme the request
// carries, authorises the user by kind, stores the log record and then settles the reply.
// AuthContext carries the flags, the log record and the notes of what authorisation took, which
// give_back uses to undo it when the login is not accepted. The session is owned by the handler
// while it runs and goes back to the cache only at the very end.
const char kAuthorizationFailed[] = "Authorization failed.";
const char kServerFault[] = "Unable to serve request... RADIUS server fault...";
const char kSystemFault[] = "Access rejected due to system fault...";

// The length of "h323_remote_address=", which the login follows in h323-remote-address.
constexpr size_t kH323LoginOffset = 20;

enum class Scheme { kNone, kPap, kMsChapV2, kChap, kEap };

const char* scheme_name(Scheme s) {
  switch (s) {
    case Scheme::kPap: return "PAP";
    case Scheme::kMsChapV2: return "MS-CHAPv2";
    case Scheme::kChap: return "CHAP";
    case Scheme::kEap: return "EAP";
    case Scheme::kNone: break;
  }
  return "";
}

// A later test wins: EAP over CHAP over MS-CHAPv2 over PAP.
Scheme scheme_of(const RadiusPacket& request) {
  Scheme s = Scheme::kNone;
  if (request.has(kVendorNone, kUserPassword)) s = Scheme::kPap;
  if (request.has(kVendorMicrosoft, kMsChap2Response)) s = Scheme::kMsChapV2;
  if (request.has(kVendorNone, kChapPassword)) s = Scheme::kChap;
  if (request.has(kVendorNone, kEapMessage)) s = Scheme::kEap;
  return s;
}

// The login as received keys the session; login is the looked-up one. EBADMSG: no login in
// h323-remote-address, or one that ends inside its name.
struct RequestLogins {
  std::string received;  // realm included, case kept
  std::string unlowered;  // the realm step applied, case kept
  std::string login;      // what is looked up
};

// The caller must have checked that User-Name is present, as its chain is read without a test.
// Only the h323-remote-address branch can fail, and it applies neither the callback split, the
// realm step nor lower case.
int request_logins(AuthContext& ctx, const RadiusPacket& request, RequestLogins* out) {
  if (ctx.flags & kAuthFlagH323RemoteAddress) {
    const RadiusPacket::Chain* v = request.values(kVendorCisco, kH323RemoteAddress);
    // Only the length of the prefix counts; its text is not compared. A 23-octet
    // "h323_remote_address=abc" gives "abc", while 20 octets or fewer leave no login and are
    // refused.
    if (!v || v->front().size() <= kH323LoginOffset) return EBADMSG;
    const std::vector<uint8_t>& value = v->front();
    out->received.assign(value.begin() + kH323LoginOffset, value.end());
    out->unlowered = out->login = out->received;
    return 0;
  }
  const RadiusPacket::Chain* name = request.values(kVendorNone, kUserName);
  const std::string text(name->front().begin(), name->front().end());
  // The order matters: received is taken before the realm is dropped, because it is the session
  // key, and the lower-case form is derived last.
  split_callback(ctx.src, text, &out->received, &ctx.callback);
  out->unlowered = drop_internal_realm(ctx.src, *ctx.cache, out->received, "User <%s> connecting");
  out->login = lower_octets(out->unlowered);
  return 0;
}

// The MPPE keys a scheme added in clear, salt-encrypted with the NAS's secret. False when
// they cannot be: they are dropped then, never sent in clear.
bool hide_mppe_keys(RadiusPacket* reply, const std::string& secret) {
  const bool send = reply->has(kVendorMicrosoft, kMsMppeSendKey);
  const bool recv = reply->has(kVendorMicrosoft, kMsMppeRecvKey);
  // A reply without keys has nothing to hide and counts as success.
  if (!send && !recv) return true;
  uint8_t salt_send[kSaltSize], salt_recv[kSaltSize];
  bool ok = draw_salt_pair(salt_send, salt_recv) == 0;
  if (ok && send) ok = reply->encrypt_salted(secret, kVendorMicrosoft, kMsMppeSendKey, salt_send) == 0;
  if (ok && recv) ok = reply->encrypt_salted(secret, kVendorMicrosoft, kMsMppeRecvKey, salt_recv) == 0;
  // If either key fails both are dropped, so the reply never holds half a pair.
  if (!ok) {
    reply->erase(kVendorMicrosoft, kMsMppeSendKey);
    reply->erase(kVendorMicrosoft, kMsMppeRecvKey);
  }
  return ok;
}

// Returns true only when the scheme's own check passes. A request with no known credential fails
// here, and only null_scheme can still let it in.
bool check_password(AuthContext& ctx, Scheme scheme, const RadiusPacket& request, RadiusPacket* reply,
                    AuthSession* session, const std::string& login, const std::string& secret) {
  if (scheme == Scheme::kNone) return false;
  log_message(ctx.src, 7, "Auth scheme: %s", scheme_name(scheme));
  switch (scheme) {
    case Scheme::kChap: return check_chap(ctx.src, request, reply, session);
    case Scheme::kPap: return check_pap(ctx.src, request, reply, session);
    case Scheme::kEap: return check_eap(ctx.src, request, reply, session, *ctx.cache, login);
    case Scheme::kMsChapV2:
      // The keys are hidden only after the password passes, and a failure to hide them fails the
      // whole check, so such a login is refused instead of accepted without keys.
      return check_mschapv2(ctx.src, request, reply, session, ctx.flags) && hide_mppe_keys(reply, secret);
    case Scheme::kNone: break;
  }
  return false;
}

// Flag 4: a login whose stored password is empty passes whatever the request carries.
bool null_scheme(const AuthContext& ctx, const RadiusUser* user, const std::string& login) {
  if (!(ctx.flags & kAuthFlagNull) || !user) return false;
  log_message(ctx.src, 7, "Auth scheme: %s", "NULL");
  if (user->password.empty()) {
    log_message(ctx.src, 7, "NULL: %s: Empty password. Accepting", login.c_str());
    return true;
  }
  log_message(ctx.src, 7, "NULL: %s: Not null password. Rejecting", login.c_str());
  return false;
}

// Both dial-up kinds share one path; a null user is refused before its kind is read.
bool authorize(AuthContext& ctx, const RadiusPacket& request, RadiusPacket* reply, const RadiusUser* user) {
  if (!user) return false;
  switch (user->kind) {
    case RadiusUser::kIpGroup: return authorize_vpn(ctx, request, reply, *user);
    case RadiusUser::kDialup:
    case RadiusUser::kDialupNamedPool: return authorize_dialup(ctx, request, reply, *user);
    case RadiusUser::kTel: return authorize_telephony(ctx, request, reply, *user);
    default: break;
  }
  // No authorisation of its own: such a login is refused, never let through unchecked.
  return false;
}

// A reply turned into a reject gives back what authorisation took for the session.
void give_back(AuthContext& ctx) {
  // The session counts belong to the shared cache, so they are changed under its data lock.
  CacheLockGuard guard(*ctx.cache, CacheLockGuard::kData);
  if (ctx.raised_dialup_link) {
    // The link is looked up again by its key and may be gone by now; the test above zero keeps the
    // count from going negative.
    if (DLink* l = ctx.cache->find_dialup_link(*ctx.raised_dialup_link); l && l->session_count > 0)
      --l->session_count;
    // Clearing each note once it is used makes a second call do nothing.
    ctx.raised_dialup_link.reset();
  }
  if (ctx.raised_tel_link) {
    if (TelLink* l = ctx.cache->find_tel_link(*ctx.raised_tel_link); l && l->session_count > 0) --l->session_count;
    ctx.raised_tel_link.reset();
  }
  if (ctx.claimed_pool) {
    (void)ctx.claimed_pool->release(ctx.claimed_address);
    ctx.claimed_pool.reset();
  }
}

}  // namespace

// Returns EBADMSG with the reply untouched for an unusable request, and ENOENT with a reject for
// an unknown NAS or user. Every later outcome returns 0, be it accept, challenge or reject, so the
// caller must read the reply's code for the verdict.
int handle_access_request(RadiusServer* server, const RadiusPacket& request, RadiusPacket* reply,
                          const std::string& nas_name, const sockaddr_in& /*sender*/) {
  AuthContext ctx;
  ctx.src = server;
  ctx.cache = server->cache();
  ctx.flags = server->flags;
  ctx.send_xpgk_ep_number = server->send_xpgk_ep_number;
  ctx.send_h323_ivr_in = server->send_h323_ivr_in;
  // One clock reading serves the log record and the session's timeout, so both agree.
  ctx.now = time(nullptr);
  ctx.log.time = static_cast<int>(ctx.now);
  ctx.log.nas_name = nas_name;
  // Before the User-Password is decoded: the core's log never holds a password in clear.
  request.export_attrs(&ctx.log.attributes);

  // The User-Name test also covers request_logins, which reads that attribute unchecked.
  if (request.code != kAccessRequest || !request.has(kVendorNone, kUserName)) return EBADMSG;
  RequestLogins logins;
  if (int rc = request_logins(ctx, request, &logins)) return rc;
  ctx.log.login = logins.login;

  if (nas_name.empty()) {
    log_message(ctx.src, 3, "No NAS-ID/NAS-IP in packet.");
    make_reject(reply, kAuthorizationFailed);
    return ENOENT;
  }
  NasRecord nas;
  if (ctx.cache->get_nas(nas_name, &nas) != 0) {
    log_message(ctx.src, 3, "No data for NAS <%s> found.", nas_name.c_str());
    make_reject(reply, kAuthorizationFailed);
    return ENOENT;
  }
  ctx.log.nas_name = nas.name;

  // Keyed by the login as received, so a later round of the same exchange finds its session. Each
  // early return from here on destroys the session instead of storing it.
  std::unique_ptr<AuthSession> session = ctx.cache->take_auth_session(nas.nas_id, logins.received);
  if (session) {
    log_message(ctx.src, 7, "Session for <%s> found in <%s> cache", logins.received.c_str(), nas.name.c_str());
    if (session->timed_out(ctx.now)) {
      log_message(ctx.src, 7, "Session timeout for <%s> exceeded.", logins.received.c_str());
      // An expired session is reset and used again, so it starts afresh without a new allocation.
      session->reset(ctx.now);
    }
  } else {
    try {
      session = std::make_unique<AuthSession>(nas.nas_id, logins.received, ctx.now);
    } catch (const std::bad_alloc&) {
      log_message(ctx.src, 3, "ENOMEM: Unable to allocate session node.");
      make_reject(reply, kServerFault);
      return 0;
    }
  }

  const Scheme scheme = scheme_of(request);
  // Only PAP reads the password in clear, and only from this copy.
  RadiusPacket decoded;
  // Points at the request or at decoded, which is declared outside the if so that it outlives the
  // block.
  const RadiusPacket* checked = &request;
  if (scheme == Scheme::kPap) {
    decoded = request;
    (void)decoded.decode_password(nas.auth_secret, kVendorNone, kUserPassword);
    checked = &decoded;
  }

  std::unique_ptr<RadiusUser> user;
  if (!logins.login.empty()) user = ctx.cache->find_login(logins.login);
  // Only an unknown PAP login can be added as a card, since card_autoadd is given the decoded
  // password.
  if (!user && scheme == Scheme::kPap && !logins.login.empty())
    user = card_autoadd(ctx.src, *checked, logins.login, *ctx.cache);
  // EAP goes on without a user, because its check may find one from the identity.
  if (!user && scheme != Scheme::kEap) {
    log_message(ctx.src, 3, "No data for User <%s> found.", logins.login.c_str());
    make_reject(reply, kAuthorizationFailed);
    add_return_code(reply, -1);
    return ENOENT;
  }

  // From here the session owns the user and the local pointer is empty, so later code reads
  // session->user.
  session->login = logins.unlowered;
  session->user = std::move(user);
  // Set before the check, which is handed the session; the final state decides below whether it is
  // stored.
  session->state = 8;

  bool passed = check_password(ctx, scheme, *checked, reply, session.get(), logins.login, nas.auth_secret);
  // The scheme may have found the user (EAP's identity).
  const RadiusUser* account_user = session->user.get();
  // Tried only after the request's own scheme has failed, or when it carried none.
  if (!passed) passed = null_scheme(ctx, account_user, logins.login);

  bool accepted = false;
  // A correct password is not yet an accept: authorize must also agree. The NAS's own rows are
  // appended after its attributes either way.
  if (passed) {
    accepted = authorize(ctx, *checked, reply, account_user);
    log_message(ctx.src, 7, "Calling fill radius attributes for NAS. Attr storage size <%d>",
                static_cast<int>(nas.attributes.size()));
    fill_radius_data(ctx.src, reply, nas.attributes);
    if (accepted) ctx.log.accepted = 1;
  }

  // The record is stored before the verdict is final: a login that cannot be logged is rejected
  // even if authorisation accepted it, and what it took is given back.
  if (ctx.cache->store_auth_log(ctx.log) != 0) {
    log_message(ctx.src, 3, "RPC Fault: unable to store session log. Rejected");
    give_back(ctx);
    make_reject(reply, kSystemFault);
    // One code, the fault's, whatever authorisation put there.
    reply->erase(kVendorCisco, kH323ReturnCode);
    add_return_code(reply, 0);
    return 0;
  }

  // This covers challenges too, but a challenge keeps its code and attributes, since the client
  // has to answer it in another round.
  if (!accepted) give_back(ctx);
  if (!accepted && reply->code != kAccessChallenge) {
    log_message(ctx.src, 5, "Authorization failed for user <%s>", logins.login.c_str());
    make_reject(reply, kAuthorizationFailed);
  }

  // A rejected login's session is stored as well, as long as its state is below the discard limit.
  if (session->state < AuthSession::kDiscardState) (void)ctx.cache->store_auth_session(session);
  return 0;
}
