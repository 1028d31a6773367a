#pragma once
// The RADIUS server's sending session with the core ("RADIUS LUMO[upload]"): after each
// login it calls 0x1004 and keeps the call open, then sleeps in steps of 30 s; the requests
// of the auth and acct threads go on that call, each whole in one write. It owns the feed
// session, its sibling: a reconnect of either makes the other reconnect too.
//
// A request fails at once, without waiting for the request mutex, while the session is not
// ready (logging in, reconnecting, after a failure); a failure shuts the session and asks it
// to reconnect. A reply (0x1005, 0x1051) is awaited at most reply_timeout_ms: a core that does
// not answer costs one request, not both threads. Nothing is retried.
// The requests without a reply (0x1050, one per Access-Request; 0x1052 of a session the core
// has a handle for) are queued, at most kQueuedRequests (a full queue makes the caller wait),
// and written by the writer thread, as many as have come within kLingerUs of the first (or
// until half the room is taken) in one write; any other request
// writes the queued ones before its own, so the core gets everything in the order it was
// handed over. A batch whose write fails, or that the writer reaches while the session is
// down, is lost (logged with its count), as a write in flight was before; one it reaches after
// the next login goes on that session.
// Starts (0x1051) are handed to the writer thread, which writes those handed over by then in
// one write (after the queued requests) and reads the replies in order as they come, each to
// its own start; it waits for them without the request mutex, looking again every
// kServeStepUs, so starts handed over meanwhile go out at once and other requests and logins
// are not held up. Writes and reads are done under the request mutex: a failure (or a new
// call) fails the starts not yet answered, none gets another's reply; a request with a reply
// of its own first takes the replies the stream owes.
// Thread-safety: the setters before start; the requests and bind_handle from any thread (the
// request mutex serialises them on the stream, and is held around every login and client
// replacement). Callers may hold the cache's locks: the request mutex comes after them. The
// destructor stops both workers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumo/LumoPlugin.h"
#include "radius_server/corelink/CoreRequests.h"

class CoreFeed;
class LumoConn;
class RadiusCache;

class CoreClient : public LumoPlugin, public CoreRequests {
 public:
  static constexpr int kIdleSleepMs = 30000;
  static constexpr int kReplyTimeoutMs = 10000;
  static constexpr int kAutoaddFailed = -74;
  static constexpr int kAuthLogFailed = -1;
  static constexpr size_t kQueuedRequests = 4096;
  static constexpr size_t kKeptBytes = 1 << 20;  // a written batch's buffer kept up to this
  static constexpr int kLingerUs = 500;  // the writer's wait for more once a request is queued
  static constexpr int kServeStepUs = 100;  // the writer's look at new starts while replies are owed

  // The sleeps of both sessions and the reply wait; tests shorten them.
  struct Timing {
    int reconnect_sleep_ms = kReconnectSleepSeconds * 1000;
    int idle_sleep_ms = kIdleSleepMs;
    int reply_timeout_ms = kReplyTimeoutMs;
  };

  CoreClient();
  // A shorter sleep between logins, for both sessions (the process tests).
  explicit CoreClient(int reconnect_sleep_ms);
  explicit CoreClient(const Timing& timing);
  ~CoreClient() override;

  // Here and in the feed.
  void set_cache(RadiusCache* cache);
  // Null when it could not be allocated.
  CoreFeed* feed() { return feed_.get(); }

  // CoreRequests.
  int card_autoadd(const std::string& login, const std::string& password) override;
  int store_auth_log(const AuthLogRecord& rec) override;
  int acct_start(const AcctSession& session) override;
  bool acct_session_start(const AcctSession& session, int* handle) override;
  int acct_update(const AcctSession& session) override;
  int acct_stop(const AcctSession& session) override;
  int dialup_discount(const DialupDiscount& d) override;
  int voip_discount(const VoipDiscount& d) override;

  // The core's handle of a session it still holds open (the feed's code 28), under the
  // local number accounting gave it again.
  void bind_handle(int local_number, int handle);
  // The feed's reconnect: shuts the requests and reconnects too, without asking the feed back.
  void restart_for_sibling();
  // The call of 0x1004 is open and no failure came since.
  bool ready() const { return ready_.load(); }

 protected:
  // The call of 0x1004; a refusal is thrown as an int. Opens the requests.
  int start_session() override;
  // Shuts the requests; the feed reconnects too, unless it asked for this.
  int on_restart() override;
  // A restart request takes effect at the end of the current sleep.
  int wait_command() override;
  int dispatch() override { return 0; }
  std::mutex* attempt_lock() override { return &request_mu_; }

 private:
  enum class Reply { kNone, kInt };
  // Writes what put() puts as one write, then reads the reply int when asked. False (the
  // request lost, a reconnect asked for) when the session is not ready or anything fails;
  // request_mu_ is held by the caller.
  template <class Put>
  bool send_locked(Put&& put, Reply reply, int32_t* value);
  // The packets of what put() puts, built without the mutex; false when they cannot be.
  template <class Put>
  static bool compose(Put&& put, std::vector<uint8_t>* bytes);
  // send_locked for packets built before.
  bool send_bytes_locked(const std::vector<uint8_t>& bytes, Reply reply, int32_t* value);
  // The request lost: a reconnect asked for; request_mu_ is held. Always false.
  bool fail_locked();
  int32_t await_reply(LumoConn& c);
  // 0x1051 under request_mu_: true with the handle, mapped; false on failure.
  bool start_locked(const AcctSession& session, int* handle);
  // A start handed over to the writer; its owner waits for done.
  struct PendingStart {
    std::vector<uint8_t> bytes;
    int local_number = 0;
    int32_t handle = 0;
    bool ok = false;
    bool done = false;  // under starts_mu_
    std::condition_variable cv;  // done
  };
  // The writer's work while replies are owed: a step under request_mu_, then a wait for the
  // socket without it, until none is owed.
  void serve_io();
  // The starts handed over written, the queued requests when their linger is over, the
  // replies that have come read. request_mu_ is held.
  void io_step_locked(std::chrono::steady_clock::time_point* last_flush);
  // The owed replies that have come (wait: all of them, each awaited), in order, each start
  // mapped and done; false, a reconnect asked for, when the session fails. request_mu_ is held.
  bool read_replies_locked(bool wait);
  // The starts handed over written and every owed reply read; false when the session failed.
  // request_mu_ is held.
  bool drain_starts_locked();
  // The batch after the queued requests, in one write; false (a reconnect asked for) when the
  // session is not ready or the write fails. request_mu_ is held.
  bool write_starts_locked(const std::vector<PendingStart*>& batch);
  // Each done, mapped when ok.
  void finish_starts(const std::vector<PendingStart*>& starts, bool ok);
  // The written starts not answered fail; request_mu_ is held.
  void fail_awaiting_locked();
  void fail_pending_starts();
  size_t queued_count_hint();
  // 0x1052 with the mapped handle, or a start when none is mapped; stop drops the entry.
  int update_or_stop(const AcctSession& session, bool stop);
  // The handle mapped for the number, a new entry of 0 (*added) when none was.
  int handle_for_charge(int local_number, bool* added);
  // A charge's failure result; the entry it added goes.
  int charge_failed(int local_number, bool added);
  void drop_handle(int local_number);
  // The handle mapped for the number, under handles_mu_: false when none is.
  bool find_handle(int local_number, int* handle);
  // Into the writer's queue, once there is room: false when the session is not ready.
  bool queue_request(const std::vector<uint8_t>& bytes);
  // queue_request for what put() puts; false, a reconnect asked for, when it cannot be built.
  template <class Put>
  bool queue_put(Put&& put);
  // The writer thread: the queued requests, in batches, until the stop.
  void write_queued();
  // Writes the queued requests; request_mu_ is held. False when the session failed.
  bool flush_queued_locked();

  RadiusCache* cache_ = nullptr;
  std::unique_ptr<CoreFeed> feed_;
  const int idle_sleep_ms_;
  const int reply_timeout_ms_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> sibling_asked_{false};
  std::mutex request_mu_;  // whole requests and every login of this session
  std::mutex handles_mu_;  // handles_; taken after request_mu_ where both are
  std::map<int, int> handles_;  // local session number -> the core's handle

  std::mutex starts_mu_;  // the pending starts; taken after request_mu_ where both are
  std::vector<PendingStart*> pending_starts_;
  std::atomic<bool> starts_handed_{false};  // set under queue_mu_ once a start is pending
  std::vector<uint8_t> start_batch_;    // under request_mu_: the starts being written
  std::deque<PendingStart*> awaiting_;  // under request_mu_: written, their replies to come
  std::chrono::steady_clock::time_point last_reply_;  // under request_mu_
  std::mutex queue_mu_;  // the queue below; taken after request_mu_ where both are
  std::condition_variable queued_cv_;  // requests queued, or the stop
  std::condition_variable space_cv_;   // room in the queue again
  std::vector<uint8_t> queued_;          // whole requests back to back
  std::vector<uint8_t> writing_;         // under request_mu_: the batch being written
  size_t queued_count_ = 0;
  bool queue_stop_ = false;
  bool writer_idle_ = false;  // the writer waits for a request on an empty queue
  std::thread writer_;  // last: started once the rest is built
};
