/*
 * Serves one RADIUS endpoint, auth or acct, with one or more worker threads, each on a socket of
 * its own. A worker receives a packet, resends the stored reply if it has already answered that
 * packet, and otherwise finds the NAS's secret, checks the request, calls the handler and sends
 * the reply. Console text gathers per worker and reaches the shared trace stream under trace_mu_.
 * The handler, the thread count and the retransmission limits must be set before start(), as the
 * threads read the handler without a lock. A stop sets a flag and wakes every socket.
 */
#include "radius_server/RadiusServer.h"

#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <sstream>
#include <utility>

#include "foundation/CpuRelax.h"
#include "foundation/Logger.h"
#include "platform/Socket.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

// strerror_r: the threads and the sessions' workers report at the same time.
std::string error_text(int code) {
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is converted, not buf.
  char buf[128];
  return strerror_r(code, buf, sizeof buf);
}

std::string sender_text(const sockaddr_in& a) {
  return platform::dotted(a.sin_addr.s_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

// The socket's send gets no request, so the reply itself must carry the identifier and the
// request's authenticator, from which a RADIUS response is signed.
void copy_header(const RadiusPacket& request, RadiusPacket* reply) {
  reply->code = request.code;
  reply->identifier = request.identifier;
  memcpy(reply->authenticator, request.authenticator, sizeof reply->authenticator);
}

// The handler the endpoints have until the request handling exists: every request refused.
int refuse_request(const RadiusPacket&, RadiusPacket*, const std::string&, const sockaddr_in&) { return EBADMSG; }

}  // namespace

RadiusServer::RadiusServer(Role role, RadiusCache* cache, std::ostream* trace)
    : NameHolder(role == Role::kAuth ? "RADIUS Auth" : "RADIUS Acct"),
      role_(role),
      socket_("0.0.0.0", role == Role::kAuth ? kAuthPort : kAcctPort, trace, &trace_mu_),
      cache_(cache),
      trace_(trace) {
  handler = refuse_request;
}

RadiusServer::~RadiusServer() { (void)join(); }

int RadiusServer::start() {
  // This check precedes the clear() because a running thread holds a raw pointer to its Worker.
  for (const auto& w : workers_)
    if (w->thread.running()) return EBUSY;
  workers_.clear();
  stop_ = false;
  started_ = opened_ = ended_ = 0;
  const int n = threads < 1 ? 1 : threads;
  // One socket alone binds as before: a second server on its port is refused, not let in.
  socket_.set_reuse_port(n > 1, n);
  // All workers are built before the first thread starts, so workers_ no longer changes while
  // threads run.
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->server = this;
    if (i == 0) {
      w->socket = &socket_;
    } else {
      // Further workers copy the address set on socket_, so that must be configured before
      // start(). Both parts are kept in network order, hence ntohs.
      const sockaddr_in& a = socket_.address();
      w->own_socket = std::make_unique<RadiusSocket>(platform::dotted(a.sin_addr.s_addr).c_str(), ntohs(a.sin_port),
                                                     trace_, &trace_mu_);
      w->own_socket->set_reuse_port(true, n);
      w->socket = w->own_socket.get();
    }
    // The socket's lines go with the request's into the worker's console.
    w->socket->set_trace(&w->console, nullptr);
    // Only its own worker touches this cache, so it needs no lock; a retransmission is recognised
    // only by the worker that answered first.
    w->replies = ReplyCache(retransmit_window, retransmit_entries);
    w->thread.callback = run_worker;
    // Stays valid after the move into workers_, since only the unique_ptr moves and not the
    // Worker.
    w->thread.user_data = w.get();
    w->thread.wake_hook = wake_worker;
    w->thread.name = role_ == Role::kAuth ? "radius-auth" : "radius-acct";
    workers_.push_back(std::move(w));
  }
  for (const auto& w : workers_) {
    // If the third of four threads fails to start, join() stops the two already started and the
    // caller gets the third's error.
    if (int rc = w->thread.start()) {
      (void)join();
      return rc;
    }
    ++started_;
  }
  return 0;
}

void RadiusServer::request_stop() {
  // Set before the wakes: a worker looks at the flag once receive() returns, and would otherwise
  // go back to waiting.
  stop_ = true;
  for (const auto& w : workers_) w->socket->wake();
}

// Gives 0 when at least one thread was stopped and ENOENT when none was, as with no workers at
// all.
int RadiusServer::join() {
  request_stop();
  int rc = ENOENT;
  // The flag is set before each wake-up and a wake-up is kept until a receive takes it, so
  // none is lost between a thread's look at the flag and its wait.
  for (const auto& w : workers_)
    if (w->thread.stop() == 0) rc = 0;
  // A worker's console goes with it at the next start.
  socket_.set_trace(trace_, &trace_mu_);
  return rc;
}

void RadiusServer::run_worker(void* worker) {
  auto* w = static_cast<Worker*>(worker);
  RadiusServer* s = w->server;
  if (s->role_ == Role::kAuth)
    auth_thread(s, w);
  else
    acct_thread(s, w);
  // Also counted when the socket could not be opened, so a caller polling ended() does not wait
  // for an endpoint that never served.
  ++s->ended_;
}

void RadiusServer::wake_worker(void* worker) { static_cast<Worker*>(worker)->socket->wake(); }

void RadiusServer::flush_console(Worker& w) {
  const std::string text = w.console.str();
  if (text.empty()) return;
  w.console.str(std::string());
  // Every request's lines pass here: spun for before sleeping.
  obx5::lock_spinning(trace_mu_);
  // The mutex is already held here; adopt_lock makes the guard only release it.
  const std::lock_guard<std::mutex> lock(trace_mu_, std::adopt_lock);
  trace_->write(text.data(), static_cast<std::streamsize>(text.size()));
  trace_->flush();
}

bool RadiusServer::request_passes(const RadiusPacket& request, const std::string& secret, const std::string& nas,
                                  const sockaddr_in& sender) {
  const char* format = nullptr;
  switch (radius::check_request(request, secret)) {
    case radius::RequestCheck::kOk: return true;
    case radius::RequestCheck::kBadRequestAuthenticator:
      format = "Invalid Request Authenticator from NAS <%s> (%s). Dropped";
      break;
    case radius::RequestCheck::kBadMessageAuthenticator:
      format = "Invalid Message-Authenticator from NAS <%s> (%s). Dropped";
      break;
    case radius::RequestCheck::kEapWithoutMessageAuthenticator:
      format = "EAP-Message without Message-Authenticator from NAS <%s> (%s). Dropped";
      break;
  }
  // A check result without a case above still drops the request: only kOk passes.
  if (!format) format = "Unchecked request from NAS <%s> (%s). Dropped";
  // The NAS name came in the request: an argument, never the format.
  log_message(this, 3, format, nas.c_str(), sender_text(sender).c_str());
  return false;
}

int RadiusServer::send_reply(Worker& w, const RadiusPacket& request, const RadiusPacket& reply,
                             const sockaddr_in& sender, const std::string& secret) {
  std::vector<uint8_t> sent;
  if (int rc = w.socket->send(reply, sender, secret, &sent)) return rc;
  // Stored only after a successful send, so a request whose reply failed to go out is handled
  // afresh when it comes again.
  w.replies.insert(sender, request.raw(), std::move(sent), ReplyCache::Clock::now());
  return 0;
}

bool RadiusServer::answered_again(Worker& w, const RadiusPacket& request, const sockaddr_in& sender) {
  const std::vector<uint8_t>* reply = w.replies.find(sender, request.raw(), ReplyCache::Clock::now());
  if (!reply) return false;
  log_message(this, 7, "Retransmission from %s, ID %d: the reply sent again", sender_text(sender).c_str(),
              static_cast<int>(request.identifier));
  if (int rc = w.socket->send_bytes(*reply, sender))
    log_message(this, 3, "%d: %s", rc, error_text(rc).c_str());
  // True even if the resend failed: the handler must not run a second time for the same request.
  return true;
}

int RadiusServer::serve_auth(Worker& w, RadiusPacket& request, const sockaddr_in& sender) {
  // The request's lines go out together, a write per file, before its reply.
  std::optional<DeferredLines> lines(std::in_place);
  request.dump(w.console);
  w.console << '\n';

  std::string nas;
  int rc = request.nas_name(&nas);
  if (rc == ENOENT) {
    log_message(this, 3, "Packet without NAS-ID/NAS-IP");
    // The sender's address stands in for the missing NAS address; s_addr is already in network
    // order, as the attribute needs.
    request.add_bytes(radius::kVendorNone, radius::kNasIpAddress, &sender.sin_addr.s_addr, 4);
    rc = request.nas_name(&nas);
  }
  if (rc != 0) return rc;
  log_message(this, 7, "Packet from <%s>", nas.c_str());

  std::string secret;
  try {
    secret = cache_->nas_auth_secret(nas);
  } catch (int e) {
    return e;
  }
  // A dropped request returns 0, because request_passes() has logged it and the loop would report
  // any other code again.
  if (!request_passes(request, secret, nas, sender)) return 0;

  RadiusPacket reply;
  copy_header(request, &reply);
  rc = handler(request, &reply, nas, sender);
  // Only EBADMSG suppresses the reply. With any other code the reply goes out as the handler left
  // it.
  if (rc == EBADMSG) return rc;
  lines.reset();

  w.console << "Reply: \n";
  reply.dump(w.console);
  rc = send_reply(w, request, reply, sender, secret);
  if (rc != 0) return rc;
  w.console << "Next...\n";
  return 0;
}

int RadiusServer::serve_acct(Worker& w, RadiusPacket& request, const sockaddr_in& sender) {
  std::optional<DeferredLines> lines(std::in_place);
  w.console << "Acct: Recv...\n";
  request.dump(w.console);
  w.console << '\n';

  std::string nas;
  if (int rc = request.nas_name(&nas)) return rc;
  w.console << "Acct: Packet from " << nas << '\n';

  std::string secret;
  try {
    secret = cache_->nas_acct_secret(nas);
  } catch (int e) {
    return e;
  }
  if (!request_passes(request, secret, nas, sender)) return 0;

  RadiusPacket reply;
  copy_header(request, &reply);
  // Unlike auth, any error leaves the request unanswered, and nothing is stored for a
  // retransmission.
  if (int rc = handler(request, &reply, nas, sender)) return rc;
  // copy_header() put the request's code here, so it is replaced after the handler has run.
  reply.code = radius::kAccountingResponse;
  lines.reset();

  w.console << "Acct: Reply: \n";
  reply.dump(w.console);
  if (int rc = send_reply(w, request, reply, sender, secret)) return rc;
  w.console << "Acct: Next...\n";
  return 0;
}

void RadiusServer::serve_forever(Worker& w, int (RadiusServer::*serve)(Worker&, RadiusPacket&, const sockaddr_in&),
                                 void (*report)(RadiusServer*, Worker&, int)) {
  if (int rc = w.socket->open()) {
    log_message(this, 3, "Connect failed: %d: %s", rc, error_text(rc).c_str());
    // Returns before opened_ is counted, which is how RadiusMain tells that an endpoint never
    // served.
    return;
  }
  ++opened_;
  while (!stop_) {
    RadiusPacket request;
    sockaddr_in sender{};
    int rc = w.socket->receive(&request, &sender);
    if (stop_) break;
    // A cancelled receive brought no packet and is no error to report.
    if (rc == ECANCELED) continue;
    if (rc == 0 && answered_again(w, request, sender)) continue;
    if (rc == 0) rc = (this->*serve)(w, request, sender);
    if (rc != 0) report(this, w, rc);
    flush_console(w);
  }
  // Passes that left the loop body early skipped the flush above, so their lines may still be
  // waiting.
  flush_console(w);
}

// The auth endpoint logs a failed request; the acct endpoint prints it on the console.
void auth_thread(RadiusServer* server, RadiusServer::Worker* worker) {
  server->serve_forever(*worker, &RadiusServer::serve_auth, [](RadiusServer* s, RadiusServer::Worker&, int rc) {
    log_message(s, 3, "%d: %s", rc, error_text(rc).c_str());
  });
}

void acct_thread(RadiusServer* server, RadiusServer::Worker* worker) {
  server->serve_forever(*worker, &RadiusServer::serve_acct, [](RadiusServer*, RadiusServer::Worker& w, int rc) {
    // Written to the worker's console, so the flush that follows prints it together with the
    // request's dump.
    w.console << "Acct: Error: " << rc << ": " << error_text(rc) << '\n';
  });
}
