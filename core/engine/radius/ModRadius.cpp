/*
 * Serves the RADIUS server's two long calls and keeps the list of open accounting sessions.
 * serve_feed sends the whole state first and then the changes that a FeedCall collects from the
 * rehash notifications. serve_requests reads uploads one by one, and handle_request passes them to
 * the session list, the row writer or the charge methods of DBAccess. Sessions and handles are
 * guarded by sessions_mu_, which is released before a row goes to the writer; cache reads and
 * charges take kLockCache. finalize and the destructor set stopping_, which both loops look at
 * between waits of kStepMs.
 */
#include "core/engine/radius/ModRadius.h"

#include <cxxabi.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <utility>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/pool/RowColumns.h"
#include "core/engine/radius/RadiusPush.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/RehashManager.h"
#include "lumo/LumoConn.h"

namespace {

constexpr int kStepMs = 1000;  // how soon a stop or a gone peer is seen

using radius_feed::Command;
using radius_upload::AcctSession;

}  // namespace

// One open 0x1003 call's changes. The listener runs on the sender's thread under kLockRehash
// (often inside kLockCache, which lets it read the cache): it only turns the change into its
// command and queues it; the call's own thread sends them.
class ModRadius::FeedCall : public RehashListener {
 public:
  // Unregisters here and not in the base class: by the time a base destructor runs, mu_ and queue_
  // are already destroyed, and a notification arriving then would use them.
  ~FeedCall() override { unregister(); }

  // Returns 0 in every case but a thread cancellation, so the sender can't tell whether a command
  // was queued. Targets not listed in the switch are ignored.
  int on_rehash(int target, int action, void* ptr) override {
    if (!ptr) return 0;
    try {
      const DBACache& c = *DBACache::instance();
      switch (target) {
        case kRehashIPGroup:
          // Other actions on a group queue nothing. An empty result from the builder also means
          // there is nothing to send.
          if (action == kRehashAdded || action == kRehashDeleted)
            if (auto cmd = radius_push::ip_group(c, action == kRehashAdded ? radius_feed::kIpGroup
                                                                            : radius_feed::kIpGroupRemove,
                                                 *static_cast<const ip_group_info*>(ptr)))
              push(std::move(*cmd));
          break;
        case kRehashAccount:
          push(radius_push::account(*static_cast<const account_info*>(ptr)));
          break;
        case kRehashTelLink: {
          const auto& link = *static_cast<const tel_slink_info*>(ptr);
          // An erase needs only the id. Any other action builds the full command with the help of
          // the cache, and an empty result queues nothing.
          if (action == kRehashDeleted)
            push({radius_feed::kTelLinkErase, radius_feed::Id{link.id}});
          else if (auto cmd = radius_push::tel_link(c, link))
            push(std::move(*cmd));
          break;
        }
        case kRehashDialupLink: {
          const auto& link = *static_cast<const dialup_slink_info*>(ptr);
          if (action == kRehashDeleted)
            push({radius_feed::kDialupLinkErase, radius_feed::Id{link.id}});
          else if (auto cmd = radius_push::dialup_link(c, link))
            push(std::move(*cmd));
          break;
        }
        case kRehashTelAggReset:
          push({radius_feed::kTelCountsReset, radius_feed::Id{*static_cast<const int*>(ptr)}});
          break;
        default:
          break;
      }
    } catch (const abi::__forced_unwind&) {
      // Thread cancellation in glibc unwinds the stack with this exception; if catch (...)
      // swallowed it, the process would be aborted.
      throw;
    } catch (...) {
      // The sender's operation must not fail for a feed; the call ends and the server
      // gets the whole state again.
      std::lock_guard<std::mutex> g(mu_);
      overflow_ = true;
      wake_.notify_all();
    }
    return 0;
  }

  // Waits up to ms for changes; takes them all.
  std::deque<Command> take(int ms, bool* overflow) {
    // overflow_ is never reset, so after the first overflow each take returns at once with
    // *overflow true. A timeout gives an empty queue and, without an overflow, false.
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before sleeping as well, so a change pushed while the call's thread
    // was busy writing is taken without waiting for the next notification.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !queue_.empty() || overflow_; });
    *overflow = overflow_;
    std::deque<Command> out;
    // Swapping keeps the order of the changes and frees mu_ quickly, so a sender is not held up in
    // push while the commands go out on the network.
    out.swap(queue_);
    return out;
  }

 private:
  void push(Command cmd) {
    std::lock_guard<std::mutex> g(mu_);
    // At the limit the whole queue goes, not just the newest command: a stream with a gap would
    // leave the peer with a state that later changes don't repair. serve_feed sees the flag and
    // ends the call.
    if (queue_.size() >= kMaxQueuedChanges) {
      overflow_ = true;
      queue_.clear();
    } else {
      queue_.push_back(std::move(cmd));
    }
    wake_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Command> queue_;  // guarded by mu_
  bool overflow_ = false;      // guarded by mu_
};

ModRadius::ModRadius(DBA* dba, RadiusRowWriter::Limits limits) : Module("lumo_radius", kKey, kLockCache), dba_(dba) {
  deinit_hook = &ModRadius::finalize;
  // Comes before the row writer is made, so next_handle_ and open_ are taken from the table before
  // this module can add rows to it. If it throws, the constructor fails and install reports it.
  seed_sessions();
  rows_ = std::make_unique<RadiusRowWriter>(dba, limits);
}

// finalize may have done the same already, so RadiusRowWriter::stop has to bear a second call.
ModRadius::~ModRadius() {
  stopping_ = true;
  if (rows_) rows_->stop();
}

// Null when there is no registry, nothing is registered under kKey, or the module found there is
// of another type.
ModRadius* ModRadius::instance() {
  OBX::ModMap* registry = OBX::ModMap::instance();
  return registry ? dynamic_cast<ModRadius*>(registry->find(kKey)) : nullptr;
}

// The local mutex makes the look-up and the insert one step, so two threads calling at once get
// the same module. Null means that there is no data module, the sessions could not be read, or the
// registry refused the insert.
ModRadius* ModRadius::install() {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (ModRadius* m = instance()) return m;
  OBX::ModMap* registry = OBX::ModMap::instance();
  DBA* dba = registry ? registry->dba() : nullptr;
  if (!dba) {
    log_message_src(3, "lumo_radius", "No data module: the RADIUS calls are not served");
    return nullptr;
  }
  ModRadius* m = nullptr;
  try {
    m = new ModRadius(dba);
  } catch (const OBX::DBAError& e) {
    log_message_src(3, "lumo_radius", "Unable to read the RADIUS sessions: %s", e.message().c_str());
    return nullptr;
  } catch (const std::exception& e) {
    log_message_src(3, "lumo_radius", "Unable to read the RADIUS sessions: %s", e.what());
    return nullptr;
  }
  // Until the insert succeeds the module belongs to this function, so a refusal must delete it
  // here.
  if (registry->insert(m) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

// Ends the loops and the row writer but does not delete the module. A module of another type gives
// ENOENT.
int ModRadius::finalize(Module* m, OBX::ModMap*) {
  auto* self = dynamic_cast<ModRadius*>(m);
  if (!self) return ENOENT;
  self->stopping_ = true;
  self->rows_->stop();
  log_message(self, 7, "Module finilized...");
  return 0;
}

// Sessions whose status is not 2 (Stop) are opened again with their old handles, so an update sent
// after a restart of the core still finds its session.
void ModRadius::seed_sessions() {
  SQLResult top, open;
  dba_->select("SELECT IFNULL(MAX(handle),0) FROM radius_sessions", &top);
  dba_->select(
      "SELECT handle,account_id,link_id,time,setup_time,framed_ip,delay,session_id,nas_port,nas_port_type,login,"
      "service_type,framed_protocol,nas_address,nas_name,status,in_packets,in_octets,out_packets,out_octets,"
      "session_time,called,calling,h323_remote_address,h323_conf_id,h323_setup_time,h323_call_origin,"
      "h323_call_type,h323_connect_time,h323_disconnect_time,h323_disconnect_cause,h323_gw_id,zone_id,direction_id "
      "FROM radius_sessions WHERE status<>2 ORDER BY handle",
      &open);
  using row_columns::bits_at;
  using row_columns::int_at;
  using row_columns::text_at;
  // The highest handle is taken over all rows, closed ones too, so a new session doesn't reuse the
  // handle of an old row: a maximum of 41 gives 42 next, an empty table gives 1.
  const int max_handle = top.rows.empty() ? 0 : int_at(top.rows[0], 0);
  std::lock_guard<std::mutex> g(sessions_mu_);
  next_handle_ = max_handle < 1 ? 1 : max_handle + 1;
  for (const auto& row : open.rows) {
    AcctSession s;
    // The index walks the columns in the order of the SELECT list above, the two pointer loops
    // included. A column added or moved there must be added or moved here at the same place.
    size_t i = 0;
    s.handle = int_at(row, i++);
    s.account_id = int_at(row, i++);
    s.link_id = int_at(row, i++);
    s.time = int_at(row, i++);
    s.setup_time = int_at(row, i++);
    s.framed_ip = bits_at(row, i++);
    s.delay = int_at(row, i++);
    s.session_id = text_at(row, i++);
    s.nas_port = int_at(row, i++);
    s.nas_port_type = int_at(row, i++);
    s.login = text_at(row, i++);
    s.service_type = int_at(row, i++);
    s.framed_protocol = int_at(row, i++);
    s.nas_address = int_at(row, i++);
    s.nas_name = text_at(row, i++);
    s.status = int_at(row, i++);
    for (int32_t* v : {&s.in_packets, &s.in_octets, &s.out_packets, &s.out_octets, &s.session_time})
      *v = static_cast<int32_t>(bits_at(row, i++));
    for (std::string* t : {&s.called, &s.calling, &s.h323_remote_address, &s.h323_conf_id, &s.h323_setup_time,
                           &s.h323_call_origin, &s.h323_call_type, &s.h323_connect_time, &s.h323_disconnect_time,
                           &s.h323_disconnect_cause, &s.h323_gw_id})
      *t = text_at(row, i++);
    s.zone_id = int_at(row, i++);
    s.direction_id = int_at(row, i++);
    open_[s.handle] = std::move(s);
  }
}

// Returns copies, so the caller can write them out without holding sessions_mu_.
std::vector<AcctSession> ModRadius::open_sessions() {
  std::lock_guard<std::mutex> g(sessions_mu_);
  std::vector<AcctSession> out;
  out.reserve(open_.size());
  for (const auto& [h, s] : open_) out.push_back(s);
  return out;
}

int32_t ModRadius::next_handle() {
  std::lock_guard<std::mutex> g(sessions_mu_);
  return next_handle_;
}

// The two locks are taken one after the other, never together. Cache commands come first, the open
// sessions last.
std::vector<Command> ModRadius::snapshot() {
  std::vector<Command> out;
  {
    LockGuard guard(kLockCache);
    out = radius_push::initial_push(*DBACache::instance());
  }
  for (AcctSession& s : open_sessions()) out.push_back({radius_feed::kSession, std::move(s)});
  return out;
}

// Takes the session by value because the handle is written into it. Handles count up from 1, which
// leaves 0 free to mean "no handle" in update_session.
int32_t ModRadius::start_session(AcctSession s) {
  int32_t handle;
  {
    std::lock_guard<std::mutex> g(sessions_mu_);
    handle = next_handle_;
    // Past the last int the handles start again at 1, skipping those still open.
    do {
      // next_handle_ is kept on a free number, so the next call can use it without a search. With
      // next_handle_ at 7 and session 8 still open, this call returns 7 and leaves 9.
      next_handle_ = next_handle_ == INT32_MAX ? 1 : next_handle_ + 1;
    } while (open_.count(next_handle_));
    s.handle = handle;
    // A bare Stop (status 2) gets its handle and row, and is closed at once.
    if (s.status != 2) open_[handle] = s;
  }
  // Outside the mutex, so the writer's own locking is never nested in sessions_mu_. The row
  // carries the handle set above.
  rows_->add_session(handle, s);
  return handle;
}

// The update replaces the stored session as a whole, so it must carry all fields, not just the
// changed ones. A handle that isn't open writes no row, which also drops a repeated Stop.
void ModRadius::update_session(const AcctSession& s) {
  if (s.handle == 0) {
    // A session the core never acknowledged (its start failed, or a charge came first): its
    // Stop is kept under a handle of its own; an update cannot be tied to anything.
    if (s.status == 2) {
      // The new handle is not reported to the peer, since a session update has no reply.
      start_session(s);
    } else {
      log_message(this, 6, "Session update without a handle from NAS <%s> ignored", s.nas_name.c_str());
    }
    return;
  }
  {
    std::lock_guard<std::mutex> g(sessions_mu_);
    auto it = open_.find(s.handle);
    if (it == open_.end()) {
      log_message(this, 6, "Session <%d> is not open: update ignored", s.handle);
      return;
    }
    if (s.status == 2)
      open_.erase(it);
    else
      it->second = s;
  }
  rows_->add_session(s.handle, s);
}

// A sum of 0 ends here, without a transaction. A negative or NaN sum goes on to discount_dialup,
// which throws, so it is logged and counted as an error and the request stream continues.
void ModRadius::charge_dialup(const radius_upload::DialupDiscount& d) {
  if (d.sum == 0) return;
  DialupCharge charge;
  charge.slink_id = d.link_id;
  charge.amount = d.sum;
  charge.base_cost = d.base_cost;
  // Clamped before the cast, as the size may not fit an int: 3000000000 becomes 2147483647 and -5
  // becomes 0.
  charge.seconds = d.size > INT_MAX ? INT_MAX : d.size < 0 ? 0 : static_cast<int>(d.size);
  try {
    // Held over the whole charge, its commit included, since the cache is read and changed in it.
    // The guard ends with the try block, so the handlers log without the lock.
    LockGuard guard(kLockCache);
    dba_->discount_dialup(charge);
    count_event();
  } catch (const OBX::DBAError& e) {
    count_error();
    log_message(this, 3, "Dialup charge for link <%d> failed: %s", d.link_id, e.message().c_str());
  } catch (const std::exception& e) {
    count_error();
    log_message(this, 3, "Dialup charge for link <%d> failed: %s", d.link_id, e.what());
  }
}

void ModRadius::charge_telephony(const radius_upload::VoipDiscount& d) {
  if (d.amount == 0) return;
  TelephonyCharge charge;
  charge.slink_id = d.link_id;
  charge.amount = d.amount;
  // The tariff key is used as the zone: it selects the price in the service's tariffs and the
  // used_time entry of the link.
  charge.zone_id = d.tariff_key;
  charge.seconds = d.seconds < 0 ? 0 : d.seconds;
  try {
    LockGuard guard(kLockCache);
    dba_->discount_telephony(charge);
    count_event();
  } catch (const OBX::DBAError& e) {
    count_error();
    log_message(this, 3, "VoIP charge for link <%d> failed: %s", d.link_id, e.message().c_str());
  } catch (const std::exception& e) {
    count_error();
    log_message(this, 3, "VoIP charge for link <%d> failed: %s", d.link_id, e.what());
  }
}

// Only a card auto-add and a session start are answered, and each reply is flushed at once because
// the peer waits for it. The type given to std::get must match what read_request stores for the
// code; a mismatch throws and ends the stream.
void ModRadius::handle_request(const radius_upload::Request& req, lumo::ItemWriter& w) {
  switch (req.code) {
    case radius_upload::kCardAutoadd: {
      const auto& r = std::get<radius_upload::CardAutoadd>(req.data);
      log_message(this, 4, "Card auto-add for <%s> refused: there are no card users", r.login.c_str());
      radius_upload::write_reply(w, -1);
      w.flush();
      break;
    }
    case radius_upload::kAuthLog:
      rows_->add_auth_log(std::get<radius_upload::AuthLogRecord>(req.data));
      break;
    case radius_upload::kSessionStart: {
      const int32_t handle = start_session(std::get<AcctSession>(req.data));
      radius_upload::write_reply(w, handle);
      w.flush();
      break;
    }
    case radius_upload::kSessionUpdate:
      update_session(std::get<AcctSession>(req.data));
      break;
    case radius_upload::kDialupCharge:
      charge_dialup(std::get<radius_upload::DialupDiscount>(req.data));
      break;
    case radius_upload::kTelCharge:
      charge_telephony(std::get<radius_upload::VoipDiscount>(req.data));
      break;
    default:
      log_message(this, 4, "Unknown RADIUS request 0x%04x", static_cast<unsigned>(req.code));
      break;
  }
}

void ModRadius::serve_requests(LumoConn& conn) {
  try {
    for (;;) {
      // Waits only when the current packet is used up. Requests that arrived together are already
      // read from the connection, and waiting for it to become readable would leave them lying
      // until more data came.
      if (!conn.in_packet().items_left()) {
        const int w = conn.wait_readable(kStepMs);
        if (w == ETIMEDOUT) {
          if (stopping_) return;
          continue;
        }
        // Any result other than readable or a timeout ends the call without a log line.
        if (w != 0) return;
      }
      const radius_upload::Request req = radius_upload::read_request(conn);
      handle_request(req, conn);
    }
  } catch (int e) {
    // The peer's 0xCB (EBADMSG), its close or a broken item ends the stream.
    log_message(this, 7, "RADIUS requests ended: %d", e);
  } catch (const OBX::DBAError& e) {
    log_message(this, 3, "RADIUS requests failed: %s", e.message().c_str());
  } catch (const std::exception& e) {
    log_message(this, 3, "RADIUS requests failed: %s", e.what());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    log_message(this, 3, "RADIUS requests failed: unknown exception");
  }
}

void ModRadius::serve_feed(LumoConn& conn) {
  try {
    // Declared inside the try block, so every way out, exceptions included, unregisters the
    // listener before a handler runs.
    FeedCall call;
    // Registered before the state is read: a change made meanwhile comes again after it.
    if (RehashManager* manager = OBX::ModMap::instance()->rehash())
      manager->add_listener(&call);
    else
      log_message(this, 4, "No rehash manager: the RADIUS feed sends no changes");
    // Changes made from the registration on wait in the call's queue until the first take, so they
    // go out after the state and the newer value wins.
    const std::vector<Command> state = snapshot();
    for (const Command& cmd : state) radius_feed::write(conn, cmd);
    conn.flush();
    log_message(this, 7, "RADIUS feed: %zu commands pushed", state.size());
    for (;;) {
      bool overflow = false;
      std::deque<Command> changes = call.take(kStepMs, &overflow);
      // Looked at before anything is written, because the changes taken along with an overflow are
      // incomplete.
      if (overflow) {
        log_message(this, 4, "RADIUS feed: too many changes queued, ending the call");
        return;
      }
      // take returns after kStepMs at the latest even without changes, so a stop is noticed on an
      // idle feed too.
      if (stopping_) return;
      // The peer writes nothing on this call but its 0xCB; anything readable ends it.
      if (conn.wait_readable(0) != ETIMEDOUT) return;
      // An empty turn is just the timeout; the checks above were its purpose.
      if (changes.empty()) continue;
      for (const Command& cmd : changes) radius_feed::write(conn, cmd);
      conn.flush();
    }
  } catch (int e) {
    log_message(this, 7, "RADIUS feed ended: %d", e);
  } catch (const OBX::DBAError& e) {
    log_message(this, 3, "RADIUS feed failed: %s", e.message().c_str());
  } catch (const std::exception& e) {
    log_message(this, 3, "RADIUS feed failed: %s", e.what());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    log_message(this, 3, "RADIUS feed failed: unknown exception");
  }
}
