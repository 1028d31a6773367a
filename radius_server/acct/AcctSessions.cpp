// The cache side of accounting: open sessions, address claims, the Stop's prices, balances
// and session counts, and the core's session requests.
#include <cerrno>
#include <functional>
#include <memory>

#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/acct/AccountingHandler.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cost/CostCalculator.h"

namespace {

// A request to the core that was not sent or not answered: no reply, the NAS sends again.
constexpr int kCoreFailed = 1;

bool has_pool(const RadiusUser& u) {
  return (u.kind == RadiusUser::kIpGroup || u.kind == RadiusUser::kDialupNamedPool) && u.pool;
}

bool is_dialup(const RadiusUser& u) { return u.kind == RadiusUser::kDialup || u.kind == RadiusUser::kDialupNamedPool; }

// The user behind the record's login, else behind its calling, else its called number.
std::unique_ptr<RadiusUser> user_of(const NameHolder* src, RadiusCache& cache, const AcctSession& r) {
  if (!r.login.empty())
    if (auto user = cache.find_login(r.login)) return user;
  if (!r.calling.empty() || !r.called.empty()) {
    if (!r.calling.empty()) {
      log_message(src, 7, "Calling-Session-ID <%s> is used in place of User-Name <%s>", r.calling.c_str(),
                  r.login.c_str());
      if (auto user = cache.find_login(r.calling)) return user;
    }
    if (!r.called.empty()) {
      log_message(src, 7, "Called-Session-ID <%s> is used in place of User-Name <%s>", r.called.c_str(),
                  r.login.c_str());
      if (auto user = cache.find_login(r.called)) return user;
    }
  }
  log_message(src, 3, "No data for login: %s", r.login.c_str());
  return nullptr;
}

// Stores the record as a new open session of the user, with its account, link, telephony
// zone and local number filled in; EBUSY when its Acct-Session-Id is open already.
int store_session(const NameHolder* src, RadiusCache& cache, AcctSession& record, const RadiusUser& user) {
  CacheLockGuard guard(cache, CacheLockGuard::kData);
  std::map<std::string, int>& ids = cache.session_id_store();
  if (ids.count(record.session_id)) {
    log_message(src, 3, "node != session_id_store.end().Return ec_busy");
    return EBUSY;
  }
  // Claims are touched under data_lock only.
  if (has_pool(user) && record.framed_ip != 0)
    if (int rc = user.pool->bind(static_cast<uint32_t>(record.framed_ip)))
      log_message(src, 4, "Framed-IP-Address of session <%s> not bound: %d", record.session_id.c_str(), rc);

  switch (user.kind) {
    case RadiusUser::kIpGroup:
      if (user.pool) {
        record.account_id = user.pool->account_id;
        record.link_id = user.pool->link_id;
      }
      break;
    case RadiusUser::kDialup:
    case RadiusUser::kDialupNamedPool:
      record.account_id = user.dialup.account_id;
      record.link_id = user.dialup.link_id;
      break;
    case RadiusUser::kTel:
      record.account_id = user.tel.account_id;
      record.link_id = user.tel.link_id;
      record.direction_id = record.zone_id = 0;
      (void)cache.directions().find(record.called, &record.direction_id, &record.zone_id);
      log_message(src, 7, "TELTARIFF: called number <%s> calling number <%s> direction id <%d> zone id <%d>",
                  record.called.c_str(), record.calling.c_str(), record.direction_id, record.zone_id);
      break;
    default: break;
  }
  record.local_number = cache.next_session_number();
  cache.sessions()[record.local_number] = OpenSession{record, user};
  ids[record.session_id] = record.local_number;
  return 0;
}

// What an Interim-Update or Stop brings to the open session; the rest stays as at Start.
void merge(AcctSession& open, const AcctSession& in) {
  open.status = in.status;
  if (in.session_time) open.session_time = in.session_time;
  if (in.in_octets) open.in_octets = in.in_octets;
  if (in.out_octets) open.out_octets = in.out_octets;
  if (in.in_packets) open.in_packets = in.in_packets;
  if (in.out_packets) open.out_packets = in.out_packets;
  if (!in.h323_disconnect_time.empty()) open.h323_disconnect_time = in.h323_disconnect_time;
  if (!in.h323_disconnect_cause.empty()) open.h323_disconnect_cause = in.h323_disconnect_cause;
  open.attributes = in.attributes;
}

// The calculator's price; 0 when it fails, which leaves the rest of the Stop to go on.
double priced(const std::function<double()>& price) {
  try {
    return price();
  } catch (const OBX::DBAError& e) {
    e.report("acct_stop");
    return 0;
  }
}

void lower_balance(RadiusCache& cache, int account_id, double cost) {
  if (cost == 0) return;
  AccountEntry account;
  if (cache.get_account(account_id, &account) != 0) return;
  account.balance -= cost;
  (void)cache.set_account(account);
}

// The Stop's work on the cache, by the user's kind; data_lock is held.
void close_session(const NameHolder* src, RadiusCache& cache, OpenSession& open) {
  AcctSession& s = open.session;
  const RadiusUser& user = open.user;
  CostCalculator* calc = cache.cost_calculator();
  if (has_pool(user) && s.framed_ip != 0) (void)user.pool->release(static_cast<uint32_t>(s.framed_ip));

  if (user.kind == RadiusUser::kTel) {
    TelLink* stored = cache.find_tel_link(s.link_id);
    const TelLink& link = stored ? *stored : user.tel;
    TelService service;
    if (cache.get_tel_service(link.service_id, &service) == 0) {
      double cost = 0;
      const std::string& reject = cache.h323_origin_reject();
      if (!reject.empty() && s.h323_call_origin.find(reject) != std::string::npos) {
        log_message(src, 7,
                    "Set telephony call cost =0 because h323-call-origin mismatch. Received <%s> rejecting <%s>",
                    s.h323_call_origin.c_str(), reject.c_str());
      } else if (calc) {
        // Without an h323-setup-time the call is priced from its Start, not from 1970.
        const int start = s.setup_time ? s.setup_time : s.time;
        cost = priced([&] {
          return calc->tel_cost(link, start, start + s.session_time, s.local_number, s.zone_id, s.direction_id);
        });
      }
      lower_balance(cache, s.account_id, cost);
      log_message(src, 7, "VoIP calculated cost: %.3f", cost);
    }
    if (stored && stored->session_count > 0) --stored->session_count;
  }
  if (is_dialup(user)) {
    DLink* stored = cache.find_dialup_link(s.link_id);
    const DLink& link = stored ? *stored : user.dialup;
    double cost = 0;
    if (calc) cost = priced([&] { return calc->dialup_cost(link, s.time, s.time + s.session_time, s.local_number); });
    lower_balance(cache, s.account_id, cost);
    if (stored && stored->session_count > 0) --stored->session_count;
  }
}

}  // namespace

int acct_start(RadiusServer* server, AcctSession& record) {
  RadiusCache& cache = *server->cache();
  const std::unique_ptr<RadiusUser> user = user_of(server, cache, record);
  if (!user) return ENOENT;
  if (int rc = store_session(server, cache, record, *user)) return rc;
  // The round trip after the lock: the session stays stored when it fails, so a repeated
  // Start gets EBUSY and the session's next update starts it at the core.
  int handle = 0;
  return cache.acct_start(record, &handle) ? 0 : kCoreFailed;
}

int acct_interim(RadiusServer* server, AcctSession& record) {
  RadiusCache& cache = *server->cache();
  bool known = false;
  {
    CacheLockGuard guard(cache, CacheLockGuard::kData);
    known = cache.session_id_store().count(record.session_id) != 0;
  }
  if (!known)
    if (int rc = acct_start(server, record)) return rc;
  AcctSession update;
  {
    CacheLockGuard guard(cache, CacheLockGuard::kData);
    std::map<std::string, int>& ids = cache.session_id_store();
    auto id = ids.find(record.session_id);
    if (id == ids.end()) return ENOENT;
    auto open = cache.sessions().find(id->second);
    if (open == cache.sessions().end()) {
      ids.erase(id);
      return ENOENT;
    }
    merge(open->second.session, record);
    update = open->second.session;
  }
  return cache.acct_update(update) ? 0 : kCoreFailed;
}

int acct_stop(RadiusServer* server, AcctSession& record) {
  RadiusCache& cache = *server->cache();
  AcctSession closing;
  {
    CacheLockGuard guard(cache, CacheLockGuard::kData);
    std::map<std::string, int>& ids = cache.session_id_store();
    auto id = ids.find(record.session_id);
    auto open = id == ids.end() ? cache.sessions().end() : cache.sessions().find(id->second);
    if (open == cache.sessions().end()) {
      record.local_number = 0;
      if (id != ids.end()) {
        record.local_number = id->second;
        ids.erase(id);
      }
      log_message(server, 4, "Sending bare packet");
      closing = record;
    } else {
      merge(open->second.session, record);
      // Priced and removed in one hold: a repeated Stop finds no session and charges nothing.
      close_session(server, cache, open->second);
      closing = std::move(open->second.session);
      cache.sessions().erase(open);
      ids.erase(id);
    }
  }
  return cache.acct_stop(closing) ? 0 : kCoreFailed;
}

int restore_session(RadiusCache& cache, const AcctSession& record, int* local_number) {
  AcctSession copy = record;
  const std::unique_ptr<RadiusUser> user = user_of(&cache, cache, copy);
  if (!user) return ENOENT;
  if (int rc = store_session(&cache, cache, copy, *user)) return rc;
  if (local_number) *local_number = copy.local_number;
  return 0;
}
