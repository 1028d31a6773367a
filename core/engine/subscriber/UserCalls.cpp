/*
 * Serves a subscriber's calls through one wrapper, which finds the session's user and the data
 * module, runs the call's body and turns the failures it catches into log lines. A body reads its
 * arguments, if it reads any, before it takes the cache lock, because the peer may be slow to send
 * them. Under the lock it copies what it needs into local structs, and it writes and flushes the
 * reply from those. The two switch calls send nothing back. The switch-off choices are the only
 * state kept here between calls.
 */
#include "core/engine/subscriber/UserCalls.h"

#include <climits>
#include <cmath>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/records/TrayMessageRecord.h"
#include "core/data/records/service_info.h"
#include "core/engine/CoreMain.h"
#include "core/rpc/LumoModuleAbi.h"
#include "core/rpc/RPCConn.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "lumo/LumoConn.h"
#include "lumo/packet/LumoWire.h"
#include "lumo/streams/SubscriberCalls.h"

namespace subscriber {

namespace {

namespace sc = subscriber_calls;

constexpr const char* kSource = "lumo_user";

// The choices of set_switch_off_on_exit, by user; under mask kLockCache.
std::map<int, bool>& switch_off_choices() {
  // Held in memory only, one entry per user: a later choice replaces the earlier one, and a
  // restart forgets them all.
  static std::map<int, bool> choices;
  return choices;
}

// Runs body(dba, uid) for the session of conn; whatever fails ends this call only.
template <typename Body>
void serve(LumoConn& conn, const char* call, Body&& body) {
  // Declared outside the try so the handlers can log it; it stays 0 when the failure comes before
  // the session is known.
  int uid = 0;
  try {
    RPCConn* session = lumo_session(conn);
    DBA* dba = OBX::ModMap::instance()->dba();
    if (!session || !dba) {
      log_message_src(3, kSource, "%s: no session or no data module", call);
      return;
    }
    uid = session->uid();
    body(*dba, uid);
  } catch (const OBX::DBAError& e) {
    e.report(std::string(kSource) + ": " + call);
  } catch (int e) {
    log_message_src(5, kSource, "%s for user %d: the connection failed (%d)", call, uid, e);
  } catch (const std::bad_alloc&) {
    log_message_src(3, kSource, "%s for user %d: out of memory", call, uid);
  }
}

void flush(LumoConn& conn) {
  // Thrown as an int to reach the handler in serve that logs a failed connection with this code.
  if (const int rc = conn.flush()) throw int{rc};
}

// A text cut to what one item holds, at a character's start: a longer one could never be sent
// and would fail every later fetch at the same message.
std::string fit_item(const std::string& text) {
  if (text.size() <= lumo::kMaxItem) return text;
  // text[n] is the first byte dropped. While it is a UTF-8 continuation byte the cut would split a
  // character, so n moves back to that character's lead byte, which is then dropped too.
  size_t n = lumo::kMaxItem;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The user's accounts, the basic one first.
std::vector<int> accounts_of(DBA& dba, int uid) {
  const user_info& user = dba.get_user_iter(uid);
  const DBACache* cache = DBACache::instance();
  auto it = cache->user_accounts.find(uid);
  if (it == cache->user_accounts.end()) throw OBX::DBAExistingError("lumo_user: no accounts of the user");
  std::vector<int> out;
  // Two passes keep the cache's order for the rest: with basic account 7, the list 3, 7, 9 comes
  // out as 7, 3, 9. A basic account missing from the list is not added.
  for (int id : it->second)
    if (id == user.basic_account) out.push_back(id);
  for (int id : it->second)
    if (id != user.basic_account) out.push_back(id);
  return out;
}

sc::ServiceLine service_line(DBA& dba, int link_id) {
  const slink_info& link = dba.get_slink_iter(link_id);
  const service_info& service = dba.get_service_iter(link.service_id);
  // Every type except kServiceOnce, IP traffic included, takes its cost from the periodic record.
  const double cost = service.service_type == kServiceOnce ? dba.get_once_service_iter(service.id).cost
                                                           : dba.get_periodic_service_iter(service.id).cost;
  // Rounded because a product can land just below a whole number: were the divisor 100, 1.15 would
  // give 114.99... and truncation would lose a unit.
  return {service.id, service.service_name, std::llround(cost * sc::kCostDivisor)};
}

}  // namespace

void get_server_version(LumoConn& conn) {
  serve(conn, "get_server_version", [&](DBA&, int) {
    sc::write_version(conn, kCoreVersion);
    flush(conn);
  });
}

void switch_internet(LumoConn& conn) {
  serve(conn, "switch_internet", [&](DBA& dba, int uid) {
    (void)sc::read_switch_args(conn);
    // Held over both the read and the change, so two calls at once cannot both act on the same old
    // state. Any nonzero status becomes 0, and 0 becomes 1.
    LockGuard guard(kLockCache);
    const int status = dba.get_account_iter(dba.get_user_iter(uid).basic_account).int_status;
    dba.change_user_int_status(uid, status != 0 ? 0 : 1);
  });
}

void set_switch_off_on_exit(LumoConn& conn) {
  serve(conn, "set_switch_off_on_exit", [&](DBA& dba, int uid) {
    const bool on = sc::read_switch_off_on_exit(conn) == 1;
    // The user is looked up only so that an unknown one ends the call before a choice is stored.
    LockGuard guard(kLockCache);
    (void)dba.get_user_iter(uid);
    switch_off_choices()[uid] = on;
    log_message_src(7, kSource, "User %d: internet off on exit %d", uid, on ? 1 : 0);
  });
}

void get_internet_state(LumoConn& conn) {
  serve(conn, "get_internet_state", [&](DBA& dba, int uid) {
    sc::InternetState state;
    {
      LockGuard guard(kLockCache);
      const account_info& account = dba.get_account_iter(dba.get_user_iter(uid).basic_account);
      state.state = account.int_status;
      state.balance = account.balance;
    }
    sc::write_internet_state(conn, state);
    flush(conn);
  });
}

void get_new_messages(LumoConn& conn) {
  serve(conn, "get_new_messages", [&](DBA& dba, int uid) {
    const int32_t first = sc::read_messages_args(conn);
    std::vector<TrayMessageRecord> rows;
    {
      LockGuard guard(kLockCache);
      (void)dba.get_user_iter(uid);
      dba.get_messages4user(uid, first, &rows);
    }
    sc::NewMessages reply;
    // With no rows, last is one below the id asked for, so last + 1 is where the next fetch starts
    // either way: asked from 41, rows 41 and 44 give 44, none gives 40. INT32_MIN is left as it
    // is, since subtracting would overflow. The rows must come in rising id order.
    reply.last = rows.empty() ? (first > INT32_MIN ? first - 1 : first) : rows.back().id;
    for (const TrayMessageRecord& m : rows)
      reply.messages.push_back({m.send_date, m.sender_id, fit_item(m.subject), fit_item(m.message)});
    sc::write_new_messages(conn, reply);
    flush(conn);
  });
}

void get_user_info(LumoConn& conn) {
  serve(conn, "get_user_info", [&](DBA& dba, int uid) {
    sc::UserInfo info;
    {
      // One lock spans all accounts, so the names and service lists show a single state of the
      // cache.
      LockGuard guard(kLockCache);
      for (int account_id : accounts_of(dba, uid)) {
        sc::AccountInfo a;
        a.name = dba.get_account_iter(account_id).account_name;
        std::vector<int> periodic, traffic, all;
        dba.get_links4user(uid, &periodic, kServicePeriodic, account_id);
        dba.get_links4user(uid, &traffic, kServiceIPTraffic, account_id);
        dba.get_links4user(uid, &all, 0, account_id);
        for (int link : periodic) a.lists[0].push_back(service_line(dba, link));
        for (int link : traffic) a.lists[1].push_back(service_line(dba, link));
        // Type 0 fetches links of every type, so the periodic and traffic ones, already in lists 0
        // and 1, are skipped to keep a service from showing twice.
        for (int link : all) {
          const int type = dba.get_service_iter(dba.get_slink_iter(link).service_id).service_type;
          if (type != kServicePeriodic && type != kServiceIPTraffic) a.lists[2].push_back(service_line(dba, link));
        }
        info.accounts.push_back(std::move(a));
      }
    }
    sc::write_user_info(conn, info);
    flush(conn);
  });
}

}  // namespace subscriber
