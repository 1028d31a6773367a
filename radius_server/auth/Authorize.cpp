// Authorisation of a login whose password passed, by the kind of its link: VPN/IP (an address
// of its IP group entry), dialup (a session time the money buys, a named pool's address) and
// telephony (the call's time by direction and zone).
#include <regex.h>
#include <string.h>

#include <cerrno>
#include <optional>
#include <string>

#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/RadiusSettings.h"
#include "radius_server/auth/AccessHandler.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"
#include "radius_server/cost/CostCalculator.h"

using namespace radius;

namespace {

std::string error_text(int code) {
  char buf[128];
  // This relies on the GNU strerror_r, which returns the text and may leave buf untouched, so the
  // returned pointer is what gets copied.
  return strerror_r(code, buf, sizeof buf);
}

// A station id as it came (get_text would cut it at an "=").
std::string station_id(const RadiusPacket& request, int32_t attribute) {
  // values() gives null for an absent attribute, which becomes an empty string here. Only the
  // first value counts when the attribute is repeated. The telephony path takes an empty called
  // station as a registration, not a call.
  const RadiusPacket::Chain* v = request.values(kVendorNone, attribute);
  return v ? std::string(v->front().begin(), v->front().end()) : std::string();
}

// The texts of one allowed-number check (the caller's or the called station).
struct NumberCheck {
  const char* compile_failed;
  // Used directly as a format string, so it must hold exactly two %s: the pattern, then the
  // number. The other two texts are logged through "%s" and may hold anything.
  const char* compared;
  const char* mismatch;
};
constexpr NumberCheck kCidCheck = {"Allowed CID check failed! regcomp return error. Rejecting ... ",
                                   "Allowed/recv CID: %s/%s", "Allowed CID mismatch! Rejecting ... "};
constexpr NumberCheck kCsidCheck = {"Allowed CSID check failed! regcomp return error. Rejecting ... ",
                                    "Allowed/recv CSID: %s/%s", "Allowed CSID mismatch! Rejecting ... "};

// An empty pattern allows any number; otherwise the number must match it (POSIX extended).
bool number_allowed(const AuthContext& ctx, const std::string& pattern, const std::string& number,
                    const NumberCheck& texts) {
  // This early return also lets authorize_dialup keep data_lock across both checks when neither
  // pattern is set, since nothing is compiled.
  if (pattern.empty()) return true;
  regex_t re;
  // REG_NOSUB is enough because only match or no match matters. A pattern that does not compile
  // refuses the login, so a typing error in a link's pattern shuts that link out.
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    log_message(ctx.src, 4, "%s", texts.compile_failed);
    return false;
  }
  log_message(ctx.src, 7, texts.compared, pattern.c_str(), number.c_str());
  // regexec searches anywhere in the number: the pattern 555 accepts 15551000, while ^555$ accepts
  // 555 alone. A missing station id is matched as an empty string.
  const bool match = regexec(&re, number.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  if (!match) log_message(ctx.src, 4, "%s", texts.mismatch);
  return match;
}

// An address of the pool, claimed under data_lock and noted for a later reject to give back.
int claim_address(AuthContext& ctx, const std::shared_ptr<IpPool>& pool, uint32_t* address) {
  CacheLockGuard guard(*ctx.cache, CacheLockGuard::kData);
  const int rc = pool->claim_next(address, ctx.now);
  // The context is filled only after a successful claim, so a reject never gives back an address
  // this request did not take. The shared pointer keeps the pool alive until then.
  if (rc == 0) {
    ctx.claimed_pool = pool;
    ctx.claimed_address = *address;
  }
  return rc;
}

// One more session on the user's stored link, unless the limit (above 0) is reached by now:
// the check and the raise under one data_lock hold, so two auth threads cannot both take the
// last session. ENOENT: the link is no longer stored (nothing raised); EBUSY: the limit.
int count_session(AuthContext& ctx, const RadiusUser& user, int limit) {
  // Every kind other than kTel is counted on its dialup link, named-pool logins included.
  const bool tel = user.kind == RadiusUser::kTel;
  const int link_id = tel ? user.tel.link_id : user.dialup.link_id;
  CacheLockGuard guard(*ctx.cache, CacheLockGuard::kData);
  // Points into the cache's own record, so it may be read only while the guard is held. The count
  // carried in user may be older than this one.
  const int* count = nullptr;
  if (tel) {
    if (const TelLink* l = ctx.cache->find_tel_link(link_id)) count = &l->session_count;
  } else if (const DLink* l = ctx.cache->find_dialup_link(link_id)) {
    count = &l->session_count;
  }
  if (!count) return ENOENT;
  // With a limit of 2, a stored count of 1 passes and is raised, and the next login finds 2 >= 2
  // and gets EBUSY. A limit of 0 or less counts sessions without bounding them.
  if (limit > 0 && *count >= limit) {
    log_message(ctx.src, 7, "Session limit exceeded for user %s", user.login.c_str());
    return EBUSY;
  }
  const int rc = tel ? ctx.cache->update_tel_link(user.tel, true) : ctx.cache->dialup_link_update(user.dialup, true);
  // The conditional picks which optional to set. It is set only when the raise succeeded, so a
  // later reject lowers only a count that was really raised. Both callers refuse on EBUSY alone;
  // any other result lets the login continue.
  if (rc == 0) (tel ? ctx.raised_tel_link : ctx.raised_dialup_link) = link_id;
  return rc;
}

// A dial-up service as authorisation uses it: all but its tariff, which the price reads in
// place. ENOENT when it is not stored. The caller holds data_lock.
int dialup_terms(const RadiusCache& cache, int service_id, DialUpService* out) {
  // The pointer is good only under the lock. The fields are copied so that authorize_dialup can
  // release data_lock for the pattern checks and still use them.
  const DialUpService* service = cache.find_dialup_service(service_id);
  if (!service) return ENOENT;
  out->attributes = service->attributes;
  out->service_id = service->service_id;
  out->cost_param = service->cost_param;
  out->sessions_limit = service->sessions_limit;
  out->pool_name = service->pool_name;
  return 0;
}

}  // namespace

bool check_port_type(const AuthContext& ctx, const RadiusPacket& request, int port_kind) {
  if (!(ctx.flags & kAuthFlagPortType)) return true;
  log_message(ctx.src, 7, "NAS-Port-Type reject logic enabled");
  const RadiusSettings* settings = ctx.cache->settings();
  // Nothing listed for this kind means no restriction, so setting the flag alone locks nobody out.
  if (!settings || settings->port_types.count(port_kind) == 0) {
    log_message(ctx.src, 7, "No port type defined. NAS-Port test passed...");
    return true;
  }
  uint32_t received = 0;
  // Once a type is listed for the kind, a request that does not state its port type is refused.
  if (request.get_int(kVendorNone, kNasPortType, &received) != 0) {
    log_message(ctx.src, 7, "No port type found. Rejecting");
    return false;
  }
  // One kind may have several allowed types; the first equal one passes, and each miss is logged
  // with the type it was compared to.
  const auto [begin, end] = settings->port_types.equal_range(port_kind);
  for (auto it = begin; it != end; ++it) {
    if (static_cast<int>(received) == it->second) {
      log_message(ctx.src, 7, "NAS-Port-Type matches: %d", it->second);
      return true;
    }
    log_message(ctx.src, 7, "Failed NAS-Port-Type comparison: %d: Expected: %d", static_cast<int>(received),
                it->second);
  }
  log_message(ctx.src, 7, "Failed NAS-Port-Type check. Rejected");
  return false;
}

// The account is checked before an address is claimed, so those refusals take nothing from the
// pool. Refusals after the claim leave the address noted in ctx to be given back. The return
// value, not reply->code, tells the outcome.
bool authorize_vpn(AuthContext& ctx, const RadiusPacket& request, RadiusPacket* reply, const RadiusUser& user) {
  if (!check_port_type(ctx, request, kPortKindVpn)) return false;
  const std::shared_ptr<IpPool>& pool = user.pool;
  if (!pool) return false;

  // Without this flag the account is not read at all here, so neither a block nor a debt stops the
  // login.
  if (ctx.flags & VPN_REJECT_OWER) {
    AccountEntry account;
    if (int rc = ctx.cache->get_account(pool->account_id, &account)) {
      log_message(ctx.src, 4, "Unable to get Account Data: %s", error_text(rc).c_str());
      add_return_code(reply, -1);
      return false;
    }
    if (account.blocked) {
      log_message(ctx.src, 7, "Blocked user is going to login...");
      add_return_code(reply, -2);
      return false;
    }
    // Credit extends the balance: -10 with a credit of 10 gives 0 and passes, -11 is refused.
    // Telephony is stricter and refuses at 0 too.
    if (account.balance + account.credit < 0) {
      log_message(ctx.src, 7, "Negative balance! Rejecting due to VPN_REJECT_OWER flag");
      add_return_code(reply, -3);
      return false;
    }
  }

  uint32_t address = 0;
  if (int rc = claim_address(ctx, pool, &address)) {
    log_message(ctx.src, 4, "Unable to claim IP: %s", error_text(rc).c_str());
    return false;
  }
  log_message(ctx.src, 7, "IP claimed: 0x%x", address);

  if (!pool->allowed_cid.empty()) {
    const std::string cid = station_id(request, kCallingStationId);
    log_message(ctx.src, 7, "Allowed/recv CID: %s/%s", pool->allowed_cid.c_str(), cid.c_str());
    // An exact comparison, unlike the regular expressions of the dialup link. A request without
    // Calling-Station-Id compares as empty and is refused.
    if (cid != pool->allowed_cid) {
      log_message(ctx.src, 4, "Allowed CID mismatch! Rejecting ... ");
      return false;
    }
  }

  reply->code = kAccessAccept;
  const RadiusSettings* settings = ctx.cache->settings();
  // Without settings the session is limited to 86400 seconds, one day.
  build_framed_accept(ctx, reply, address, settings ? settings->default_session_timeout : 86400);

  IpTrafficService service;
  if (int rc = ctx.cache->get_ip_traffic_service(pool->service_id, &service)) {
    log_message(ctx.src, 3, "Unable to get IP-traffic Service Data:%s", error_text(rc).c_str());
    return false;
  }
  fill_radius_data(ctx.src, reply, service.attributes);
  return true;
}

bool authorize_dialup(AuthContext& ctx, const RadiusPacket& request, RadiusPacket* reply,
                      const RadiusUser& user) {
  if (!check_port_type(ctx, request, kPortKindDialup)) return false;
  const DLink& link = user.dialup;

  // Needs both the link's switch and a number before the colon in the User-Name. The checks below
  // still apply to a callback login.
  if (link.callback_enabled && !ctx.callback.empty()) {
    log_message(ctx.src, 7, "Callback for link <%d> enabled. Login <%s> callback number <%s>", link.link_id,
                user.login.c_str(), ctx.callback.c_str());
    reply->add_text(kVendorNone, kCallbackNumber, ctx.callback);
    reply->add_text(kVendorNone, kCallbackId, user.login);
    reply->code = kAccessAccept;
    log_message(ctx.src, 7, "Settings callback number into Access-Accept packet");
  }

  // The service, the account, the price, the address and the session count in one data_lock
  // hold (each takes it again, recursively): one hand-over of the lock a request, not five.
  // The allowed-number patterns are compiled outside it.
  std::optional<CacheLockGuard> guard(std::in_place, *ctx.cache, CacheLockGuard::kData);
  DialUpService service;
  if (int rc = dialup_terms(*ctx.cache, link.service_id, &service)) {
    log_message(ctx.src, 3, "Unable to get Dialup Service Data:%s", error_text(rc).c_str());
    return false;
  }
  // Releases the lock only if there is a pattern to compile; service is already a copy and stays
  // usable.
  if (!link.allowed_cid.empty() || !link.allowed_csid.empty()) guard.reset();
  if (!number_allowed(ctx, link.allowed_cid, station_id(request, kCallingStationId), kCidCheck))
    return false;
  if (!number_allowed(ctx, link.allowed_csid, station_id(request, kCalledStationId), kCsidCheck))
    return false;

  log_message(ctx.src, 7, "Dialup session limit:%i session count:%i for user:%s", service.sessions_limit,
              link.session_count, user.login.c_str());
  // An early refusal on the count that came with user, before any pricing or address claim.
  // count_session repeats the test on the stored count, and that one decides.
  if (service.sessions_limit > 0 && link.session_count >= service.sessions_limit) {
    log_message(ctx.src, 7, "Session limit exceeded for user %s", user.login.c_str());
    return false;
  }

  // Taken again only if it was released above. The lock must be held from here on because the
  // price reads the service's tariff in place in the cache.
  if (!guard) guard.emplace(*ctx.cache, CacheLockGuard::kData);
  AccountEntry account;
  if (int rc = ctx.cache->get_account(link.account_id, &account)) {
    log_message(ctx.src, 3, "Unable to get Account Data:%s", error_text(rc).c_str());
    return false;
  }
  if (account.blocked) {
    log_message(ctx.src, 7, "Blocked user is going to login...");
    return false;
  }

  CostCalculator* calculator = ctx.cache->cost_calculator();
  if (!calculator) return false;
  int session_time = 0;
  try {
    // There is no separate balance test in this function: a login whose money buys no time gets 0
    // or less and is refused below. A database error is caught here and becomes a refusal too.
    session_time = calculator->max_dialup_time(link, ctx.now);
  } catch (const OBX::DBAError& e) {
    e.report("authorize_dialup");
    return false;
  }
  log_message(ctx.src, 7, "Calculated maximum session time: %d", session_time);
  if (session_time <= 0) return false;

  if (user.kind == RadiusUser::kDialupNamedPool) {
    uint32_t address = 0;
    // The name serves the log lines only; the service's name stands in when the login has no pool,
    // a case refused with ENOENT on the next line.
    const std::string pool_name = user.pool ? user.pool->name : service.pool_name;
    const int rc = user.pool ? claim_address(ctx, user.pool, &address) : ENOENT;
    if (rc != 0) {
      log_message(ctx.src, 4, "Unable to claim IP from Named Pool %s: %s", pool_name.c_str(),
                  error_text(rc).c_str());
      return false;
    }
    log_message(ctx.src, 7, "IP from Named Pool %s claimed: 0x%x", pool_name.c_str(), address);
    build_framed_accept(ctx, reply, address, session_time);
  } else {
    // Other dialup kinds claim no address here; the builder gets the service's pool name instead.
    build_dialup_accept(ctx, reply, service.pool_name, session_time);
  }

  // The last step that can refuse, so a raised count is never followed by a refusal from this
  // function. On EBUSY the address claimed above stays noted in ctx for the reject.
  if (count_session(ctx, user, service.sessions_limit) == EBUSY) return false;
  fill_radius_data(ctx.src, reply, service.attributes);
  reply->code = kAccessAccept;
  return true;
}

// Refusals carry a return code for the gateway: -1 no account, -2 blocked, -3 no money, -4 session
// limit, -5 no time for the call, -6 unknown direction. The port type, service and calculator
// failures add none. The call is priced before the account is looked at, so -5 wins over -1 to -3.
bool authorize_telephony(AuthContext& ctx, const RadiusPacket& request, RadiusPacket* reply,
                         const RadiusUser& user) {
  if (!check_port_type(ctx, request, kPortKindTel)) return false;
  const TelLink& link = user.tel;

  TelService service;
  if (int rc = ctx.cache->get_tel_service(link.service_id, &service)) {
    log_message(ctx.src, 7, "Unable to get Telephony Service Data:%s", error_text(rc).c_str());
    return false;
  }
  log_message(ctx.src, 7, "Tel session limit:%i session count:%i for user:%s", service.sessions_limit,
              link.session_count, user.login.c_str());
  if (service.sessions_limit >= 1 && link.session_count >= service.sessions_limit) {
    log_message(ctx.src, 7, "Session limit exceeded for user %s", user.login.c_str());
    add_return_code(reply, -4);
    return false;
  }

  const std::string called = station_id(request, kCalledStationId);
  const bool call = !called.empty();
  if (!call) {
    log_message(ctx.src, 7,
                "No Called-Station-Id present in radius packet! Registration request ? Using login string and "
                "sending Accept!");
    // 72000 seconds is 20 hours. A registration has no destination to price, so it gets this fixed
    // time, but the account checks below still apply to it.
    ctx.session_time = 72000;
  } else {
    int direction = 0, zone = 0;
    if (!ctx.cache->directions().find(called, &direction, &zone)) {
      log_message(ctx.src, 7, "No such direction");
      add_return_code(reply, -6);
      return false;
    }
    CostCalculator* calculator = ctx.cache->cost_calculator();
    if (!calculator) return false;
    try {
      // Zone comes before direction here, the reverse of find() above. Both are int, so the
      // compiler would not notice a swap.
      ctx.session_time = calculator->max_tel_time(link, ctx.now, zone, direction);
    } catch (const OBX::DBAError& e) {
      e.report("authorize_telephony");
      return false;
    }
    log_message(ctx.src, 7, "Calculated maximum session time: %d zoneid: %d dir id: %d", ctx.session_time, zone,
                direction);
    if (ctx.session_time <= 0) {
      log_message(ctx.src, 7, "Zero session time");
      add_return_code(reply, -5);
      return false;
    }
  }

  AccountEntry account;
  if (ctx.cache->get_account(link.account_id, &account) != 0) {
    add_return_code(reply, -1);
    log_message(ctx.src, 7, "No data for account:%i", link.account_id);
    return false;
  }
  if (account.blocked) {
    add_return_code(reply, -2);
    log_message(ctx.src, 7, "Blocked user is going to login...");
    return false;
  }
  // The sum must be above 0, so exactly 0 is refused. The log line cuts both amounts to whole
  // numbers: 0.75 shows as 0.
  if (account.balance + account.credit <= 0) {
    add_return_code(reply, -3);
    log_message(ctx.src, 7, "Zero balance [balance %i] [credit %i]", static_cast<int>(account.balance),
                static_cast<int>(account.credit));
    return false;
  }

  // Raised only for a call that passed every check: a refused one never holds a session.
  if (call && count_session(ctx, user, service.sessions_limit) == EBUSY) {
    add_return_code(reply, -4);
    return false;
  }

  // build_tel_accept reads the money and the time from ctx, so these must be set before it is
  // called; session_time was set above on either path.
  ctx.balance = account.balance;
  ctx.credit = account.credit;
  reply->code = kAccessAccept;
  build_tel_accept(ctx, reply, user);
  // Runs after the builder, so the service's own rows follow the builder's values under the same
  // key.
  fill_radius_data(ctx.src, reply, service.attributes);
  return true;
}
