#include "radius_server/corelink/CoreClient.h"

#include <cxxabi.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "foundation/CpuRelax.h"
#include "foundation/Logger.h"
#include "lumo/LumoClient.h"
#include "lumo/LumoConn.h"
#include "lumo/streams/PacketItems.h"
#include "lumo/streams/RadiusUpload.h"
#include "radius_server/corelink/CoreFeed.h"
#include "radius_server/corelink/SessionFields.h"

namespace {

constexpr int kReplyStepMs = 1000;

std::vector<radius_upload::Attr> to_stream(const std::vector<RadiusAttr>& attrs) {
  std::vector<radius_upload::Attr> out;
  out.reserve(attrs.size());
  for (const RadiusAttr& a : attrs) out.push_back({a.vendor, a.attribute, a.value});
  return out;
}

radius_upload::AcctSession to_stream(const AcctSession& s, int handle) {
  radius_upload::AcctSession o;
  o.handle = handle;
  copy_session_fields(s, &o);
  o.framed_ip = static_cast<uint32_t>(s.framed_ip);
  o.attributes = to_stream(s.attributes);
  return o;
}

// A value the caller can tell from 0, the failure: a handle of 0 was still sent.
int sent_with(int handle) { return handle != 0 ? handle : 1; }

}  // namespace

CoreClient::CoreClient() : CoreClient(Timing{}) {}

CoreClient::CoreClient(int reconnect_sleep_ms) : CoreClient(Timing{reconnect_sleep_ms, kIdleSleepMs, kReplyTimeoutMs}) {}

CoreClient::CoreClient(const Timing& timing)
    : LumoPlugin("RADIUS LUMO[upload]", timing.reconnect_sleep_ms, 0),
      idle_sleep_ms_(timing.idle_sleep_ms),
      reply_timeout_ms_(timing.reply_timeout_ms) {
  feed_.reset(new (std::nothrow) CoreFeed(this, timing.reconnect_sleep_ms));
  writer_ = std::thread([this] { write_queued(); });
}

CoreClient::~CoreClient() {
  // What is queued goes first, while the session may still be up.
  {
    const std::lock_guard lock(queue_mu_);
    queue_stop_ = true;
  }
  queued_cv_.notify_one();
  space_cv_.notify_all();
  writer_.join();
  ready_ = false;
  // Both workers end before the feed goes: each one's restart reaches the other.
  (void)stop(false);
  if (feed_) (void)feed_->stop(false);
  feed_.reset();
}

void CoreClient::set_cache(RadiusCache* cache) {
  cache_ = cache;
  if (feed_) feed_->set_cache(cache);
}

int CoreClient::start_session() {
  // Runs under request_mu_ (attempt_lock): no request meets a half-open call.
  // Replies the last call owed never come on this one.
  fail_awaiting_locked();
  if (int rc = client().call(radius_upload::kFunction)) throw int{rc};
  sibling_asked_ = false;
  ready_ = true;
  return 0;
}

int CoreClient::on_restart() {
  ready_ = false;
  if (!sibling_asked_.exchange(false) && feed_) feed_->restart_for_sibling();
  return 0;
}

int CoreClient::wait_command() {
  (void)sleep_unless_stopped(idle_sleep_ms_);
  return 0;
}

void CoreClient::restart_for_sibling() {
  ready_ = false;
  sibling_asked_ = true;
  (void)request_restart();
}

int32_t CoreClient::await_reply(LumoConn& c) {
  if (!c.in_packet().items_left()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply_timeout_ms_);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) throw int{ETIMEDOUT};
      // Anything but a quiet wait (data, a hang-up, a shut socket): the read tells which.
      if (c.wait_readable(static_cast<int>(std::min<long long>(left, kReplyStepMs))) != ETIMEDOUT) break;
    }
  }
  return radius_upload::read_reply(c);
}

template <class Put>
bool CoreClient::compose(Put&& put, std::vector<uint8_t>* bytes) {
  try {
    lumo::PacketItemWriter w;
    put(w);
    if (w.flush() != 0) return false;
    *bytes = w.bytes();
    return true;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
}

bool CoreClient::fail_locked() {
  // The stream may be out of step (a reply still to come, a request half written): no
  // request goes on it until the session has logged in again.
  ready_ = false;
  // No reply the stream still owes is read on another session.
  fail_awaiting_locked();
  // Callers waiting for room in the queue give up now, not at their next look.
  space_cv_.notify_all();
  (void)request_restart();
  return false;
}

template <class Put>
bool CoreClient::send_locked(Put&& put, Reply reply, int32_t* value) {
  if (!ready_) return false;
  std::vector<uint8_t> bytes;
  if (!compose(put, &bytes)) return fail_locked();
  return send_bytes_locked(bytes, reply, value);
}

bool CoreClient::send_bytes_locked(const std::vector<uint8_t>& bytes, Reply reply, int32_t* value) {
  // Again under the mutex: a reconnect may have shut the session while we waited for it.
  if (!ready_) return false;
  // A reply read below must be this request's: the starts' replies come first.
  if (reply == Reply::kInt && !drain_starts_locked()) return false;
  // What was queued before this request goes before it.
  if (!flush_queued_locked()) return false;
  try {
    // Built apart and written at once: one write per request, however many packets it takes.
    LumoConn& c = conn();
    if (c.write(bytes.data(), bytes.size()) != bytes.size()) throw int{EPIPE};
    if (reply == Reply::kInt) *value = await_reply(c);
    return true;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return fail_locked();
  }
}

int CoreClient::card_autoadd(const std::string& login, const std::string& password) {
  if (!ready_) return kAutoaddFailed;
  const std::lock_guard lock(request_mu_);
  int32_t id = 0;
  const radius_upload::CardAutoadd req{login, password};
  if (!send_locked([&](lumo::ItemWriter& w) { radius_upload::write_card_autoadd(w, req); }, Reply::kInt, &id))
    return kAutoaddFailed;
  return id;
}

int CoreClient::store_auth_log(const AuthLogRecord& rec) {
  if (!ready_) return kAuthLogFailed;
  radius_upload::AuthLogRecord out;
  out.time = rec.time;
  out.login = rec.login;
  out.reply_code = rec.reply_code;
  out.nas_name = rec.nas_name;
  out.accepted = rec.accepted;
  out.attributes = to_stream(rec.attributes);
  // Every Access-Request sends one: queued, so no auth thread waits for the socket.
  return queue_put([&](lumo::ItemWriter& w) { radius_upload::write_auth_log(w, out); }) ? 0 : kAuthLogFailed;
}

template <class Put>
bool CoreClient::queue_put(Put&& put) {
  std::vector<uint8_t> bytes;
  if (compose(put, &bytes)) return queue_request(bytes);
  const std::lock_guard lock(request_mu_);
  return fail_locked();
}

bool CoreClient::queue_request(const std::vector<uint8_t>& bytes) {
  // Every Access-Request comes here: the hold is one copy, spun for before sleeping.
  obx5::lock_spinning(queue_mu_);
  std::unique_lock lock(queue_mu_, std::adopt_lock);
  while (queued_count_ >= kQueuedRequests && ready_ && !queue_stop_)
    space_cv_.wait_for(lock, std::chrono::milliseconds(100));
  if (!ready_ || queue_stop_) return false;
  queued_.insert(queued_.end(), bytes.begin(), bytes.end());
  // The writer is woken when it sleeps on an empty queue, and early from its linger when
  // half the room is taken.
  if ((queued_count_++ == 0 && writer_idle_) || queued_count_ == kQueuedRequests / 2) queued_cv_.notify_one();
  return true;
}

void CoreClient::write_queued() {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    writer_idle_ = true;
    queued_cv_.wait(lock, [this] { return queue_stop_ || queued_count_ > 0 || starts_handed_; });
    writer_idle_ = false;
    if (queued_count_ == 0 && !starts_handed_) break;
    // Under load the rows of several requests go in one write: a wake-up and a write a
    // batch, not one a request. A start does not wait for that.
    if (!queue_stop_ && !starts_handed_)
      queued_cv_.wait_for(lock, std::chrono::microseconds(kLingerUs),
                          [this] { return queue_stop_ || queued_count_ >= kQueuedRequests / 2 || starts_handed_; });
    lock.unlock();
    serve_io();
    lock.lock();
  }
  lock.unlock();
  // Stopping: no start handed over now is written. Not behind request_mu_: a login in
  // progress may hold it for long.
  fail_pending_starts();
}

void CoreClient::serve_io() {
  auto last_flush = std::chrono::steady_clock::now();
  for (;;) {
    int fd = -1;
    {
      const std::lock_guard request(request_mu_);
      io_step_locked(&last_flush);
      if (awaiting_.empty() || !ready_) return;
      fd = conn().fd();
    }
    // The reply is waited for without the mutex, so other requests and a login may go;
    // whatever happened meanwhile is seen under it again (a new call failed what was awaited).
    pollfd p = {fd, POLLIN | POLLPRI, 0};
    const timespec step = {0, kServeStepUs * 1000L};
    (void)ppoll(&p, 1, &step, nullptr);
  }
}

void CoreClient::io_step_locked(std::chrono::steady_clock::time_point* last_flush) {
  starts_handed_ = false;
  std::vector<PendingStart*> batch;
  {
    const std::lock_guard lock(starts_mu_);
    batch.swap(pending_starts_);
  }
  const auto now = std::chrono::steady_clock::now();
  if (!batch.empty()) {
    // write_starts_locked writes the queued requests first.
    if (!write_starts_locked(batch)) {
      finish_starts(batch, false);
      return;
    }
    *last_flush = now;
    if (awaiting_.empty()) last_reply_ = now;
    awaiting_.insert(awaiting_.end(), batch.begin(), batch.end());
  } else if (awaiting_.empty() || now - *last_flush >= std::chrono::microseconds(kLingerUs) ||
             queued_count_hint() >= kQueuedRequests / 2) {
    *last_flush = now;
    if (!flush_queued_locked()) return;
  }
  read_replies_locked(false);
}

bool CoreClient::read_replies_locked(bool wait) {
  if (awaiting_.empty()) return true;
  if (!ready_) {
    fail_awaiting_locked();
    return false;
  }
  try {
    LumoConn& c = conn();
    while (!awaiting_.empty()) {
      if (!wait && !c.in_packet().items_left() && c.wait_readable(0) == ETIMEDOUT) {
        if (std::chrono::steady_clock::now() - last_reply_ > std::chrono::milliseconds(reply_timeout_ms_))
          throw int{ETIMEDOUT};
        return true;
      }
      // The core answers in order; whatever it answered is the session's handle, 0 too.
      PendingStart* front = awaiting_.front();
      front->handle = wait ? await_reply(c) : radius_upload::read_reply(c);
      awaiting_.pop_front();
      last_reply_ = std::chrono::steady_clock::now();
      finish_starts({front}, true);
    }
    return true;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // fail_locked fails the rest.
    return fail_locked();
  }
}

bool CoreClient::drain_starts_locked() {
  std::vector<PendingStart*> batch;
  {
    const std::lock_guard lock(starts_mu_);
    batch.swap(pending_starts_);
  }
  if (!batch.empty()) {
    if (!write_starts_locked(batch)) {
      finish_starts(batch, false);
      return false;
    }
    if (awaiting_.empty()) last_reply_ = std::chrono::steady_clock::now();
    awaiting_.insert(awaiting_.end(), batch.begin(), batch.end());
  }
  return read_replies_locked(true);
}

bool CoreClient::flush_queued_locked() {
  // The two buffers trade places: in a steady flow neither is allocated again, nor freed on
  // another thread than the one that grew it.
  std::vector<uint8_t>& rows = writing_;
  rows.clear();
  size_t count = 0;
  {
    const std::lock_guard lock(queue_mu_);
    if (queued_count_ == 0) return true;
    rows.swap(queued_);
    count = queued_count_;
    queued_count_ = 0;
  }
  space_cv_.notify_all();
  bool sent = false;
  if (ready_) {
    try {
      sent = conn().write(rows.data(), rows.size()) == rows.size();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    if (!sent) (void)fail_locked();
  }
  // A burst's buffer is not kept.
  if (rows.capacity() > kKeptBytes) std::vector<uint8_t>().swap(rows);
  if (sent) return true;
  log_message(this, 3, "RPC Fault: %zu queued requests not sent", count);
  return false;
}

bool CoreClient::start_locked(const AcctSession& session, int* handle) {
  const radius_upload::AcctSession out = to_stream(session, 0);
  int32_t reply = 0;
  if (!send_locked([&](lumo::ItemWriter& w) { radius_upload::write_session_start(w, out); }, Reply::kInt, &reply))
    return false;
  // Whatever the core answered is its handle, 0 too: the session's updates go with it.
  const std::lock_guard map(handles_mu_);
  handles_[session.local_number] = reply;
  *handle = reply;
  return true;
}

bool CoreClient::acct_session_start(const AcctSession& session, int* handle) {
  if (!ready_) return false;
  PendingStart start;
  start.local_number = session.local_number;
  const radius_upload::AcctSession out = to_stream(session, 0);
  if (!compose([&](lumo::ItemWriter& w) { radius_upload::write_session_start(w, out); }, &start.bytes)) {
    const std::lock_guard lock(request_mu_);
    return fail_locked();
  }
  {
    const std::lock_guard lock(starts_mu_);
    pending_starts_.push_back(&start);
  }
  {
    // The writer writes it at once and reads the reply.
    const std::lock_guard lock(queue_mu_);
    starts_handed_ = true;
  }
  queued_cv_.notify_one();
  {
    std::unique_lock lock(starts_mu_);
    start.cv.wait(lock, [&] { return start.done; });
  }
  *handle = start.handle;
  return start.ok;
}

bool CoreClient::write_starts_locked(const std::vector<PendingStart*>& batch) {
  // As send_bytes_locked: the queued requests first, then the starts in one write.
  if (!ready_ || !flush_queued_locked()) return false;
  start_batch_.clear();
  for (const PendingStart* p : batch) start_batch_.insert(start_batch_.end(), p->bytes.begin(), p->bytes.end());
  bool sent = false;
  try {
    sent = conn().write(start_batch_.data(), start_batch_.size()) == start_batch_.size();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  if (start_batch_.capacity() > kKeptBytes) std::vector<uint8_t>().swap(start_batch_);
  if (!sent) (void)fail_locked();
  return sent;
}

void CoreClient::finish_starts(const std::vector<PendingStart*>& starts, bool ok) {
  if (starts.empty()) return;
  if (ok) {
    const std::lock_guard map(handles_mu_);
    for (const PendingStart* p : starts) handles_[p->local_number] = p->handle;
  }
  const std::lock_guard lock(starts_mu_);
  for (PendingStart* p : starts) {
    p->ok = ok;
    p->done = true;
    // Under the mutex: the waiter's start (and its cv) goes once it has seen done.
    p->cv.notify_one();
  }
}

void CoreClient::fail_awaiting_locked() {
  const std::vector<PendingStart*> lost(awaiting_.begin(), awaiting_.end());
  awaiting_.clear();
  finish_starts(lost, false);
}

void CoreClient::fail_pending_starts() {
  std::vector<PendingStart*> lost;
  {
    const std::lock_guard lock(starts_mu_);
    lost.swap(pending_starts_);
  }
  finish_starts(lost, false);
}

size_t CoreClient::queued_count_hint() {
  const std::lock_guard lock(queue_mu_);
  return queued_count_;
}

int CoreClient::acct_start(const AcctSession& session) {
  int handle = 0;
  return acct_session_start(session, &handle) ? handle : 0;
}

bool CoreClient::find_handle(int local_number, int* handle) {
  const std::lock_guard map(handles_mu_);
  auto it = handles_.find(local_number);
  if (it == handles_.end()) return false;
  *handle = it->second;
  return true;
}

void CoreClient::drop_handle(int local_number) {
  const std::lock_guard map(handles_mu_);
  handles_.erase(local_number);
}

int CoreClient::update_or_stop(const AcctSession& session, bool stop) {
  if (!ready_) {
    // Not behind request_mu_: a login in progress may hold it for long.
    if (stop) drop_handle(session.local_number);
    return 0;
  }
  int result = 0;
  int handle = 0;
  const auto put_update = [&](lumo::ItemWriter& w) {
    radius_upload::write_session_update(w, to_stream(session, handle));
  };
  if (find_handle(session.local_number, &handle)) {
    // The core has the session: the update needs no reply and goes through the queue.
    if (queue_put(put_update)) result = sent_with(handle);
  } else {
    const std::lock_guard lock(request_mu_);
    // The starts handed over go first; then looked up again: one of them may be this session's.
    (void)drain_starts_locked();
    if (!find_handle(session.local_number, &handle)) {
      // The core never acknowledged the session: it learns of it now, with this data.
      int started = 0;
      if (start_locked(session, &started)) result = sent_with(started);
    } else if (send_locked(put_update, Reply::kNone, nullptr)) {
      result = sent_with(handle);
    }
  }
  if (stop) drop_handle(session.local_number);
  return result;
}

int CoreClient::acct_update(const AcctSession& session) { return update_or_stop(session, false); }

int CoreClient::acct_stop(const AcctSession& session) { return update_or_stop(session, true); }

int CoreClient::handle_for_charge(int local_number, bool* added) {
  // The entry stays until the session's stop, so its update goes as 0x1052 with handle 0.
  const std::lock_guard map(handles_mu_);
  const auto [it, inserted] = handles_.try_emplace(local_number, 0);
  *added = inserted;
  return it->second;
}

int CoreClient::charge_failed(int local_number, bool added) {
  // The core never heard of the session: its next update must start it.
  if (added) drop_handle(local_number);
  return 0;
}

int CoreClient::dialup_discount(const DialupDiscount& d) {
  if (!ready_) return 0;
  const std::lock_guard lock(request_mu_);
  radius_upload::DialupDiscount out;
  bool added = false;
  out.handle = handle_for_charge(d.local_number, &added);
  out.link_id = d.link_id;
  out.account_id = d.account_id;
  out.service_id = d.service_id;
  out.service_type = d.service_type;
  out.type = d.type;
  out.deny = d.deny;
  out.base_cost = d.base_cost;
  out.size = d.size;
  out.added = d.added;
  out.tr_id = d.tr_id;
  out.mult = d.mult;
  out.sum = d.sum;
  if (!send_locked([&](lumo::ItemWriter& w) { radius_upload::write_dialup_discount(w, out); }, Reply::kNone, nullptr))
    return charge_failed(d.local_number, added);
  return sent_with(out.handle);
}

int CoreClient::voip_discount(const VoipDiscount& d) {
  if (!ready_) return 0;
  const std::lock_guard lock(request_mu_);
  radius_upload::VoipDiscount out;
  bool added = false;
  out.handle = handle_for_charge(d.local_number, &added);
  out.link_id = d.link_id;
  out.account_id = d.account_id;
  out.service_id = d.service_id;
  out.tariff_key = d.tariff_key;
  out.seconds = d.seconds;
  out.service_type = d.service_type;
  out.amount = d.amount;
  out.total = d.total;
  out.reserved = d.reserved;
  out.setup_time = d.setup_time;
  if (!send_locked([&](lumo::ItemWriter& w) { radius_upload::write_voip_discount(w, out); }, Reply::kNone, nullptr))
    return charge_failed(d.local_number, added);
  return sent_with(out.handle);
}

void CoreClient::bind_handle(int local_number, int handle) {
  const std::lock_guard lock(request_mu_);
  const std::lock_guard map(handles_mu_);
  handles_[local_number] = handle;
}
