#include "radius_server/RadiusServer.h"

#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "foundation/Logger.h"
#include "platform/Socket.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"

namespace {

constexpr auto kWakeRetry = std::chrono::milliseconds(50);

// strerror_r: the two threads and the sessions' workers report at the same time.
std::string error_text(int code) {
  char buf[128];
  return strerror_r(code, buf, sizeof buf);
}

std::string sender_text(const sockaddr_in& a) {
  return platform::dotted(a.sin_addr.s_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

void copy_header(const RadiusPacket& request, RadiusPacket* reply) {
  reply->code = request.code;
  reply->identifier = request.identifier;
  memcpy(reply->authenticator, request.authenticator, sizeof reply->authenticator);
}

// The handler the endpoints have until the request handling exists: every request refused.
int refuse_request(const RadiusPacket&, RadiusPacket*, const std::string&, const sockaddr_in&) { return EBADMSG; }

void run_thread(void* server) { static_cast<RadiusServer*>(server)->run(); }
void wake_thread(void* server) { static_cast<RadiusServer*>(server)->request_stop(); }

}  // namespace

RadiusServer::RadiusServer(Role role, RadiusCache* cache, std::ostream* trace)
    : NameHolder(role == Role::kAuth ? "RADIUS Auth" : "RADIUS Acct"),
      role_(role),
      socket_("0.0.0.0", role == Role::kAuth ? kAuthPort : kAcctPort, trace),
      cache_(cache),
      trace_(trace) {
  handler = refuse_request;
  thread_.callback = run_thread;
  thread_.user_data = this;
  thread_.wake_hook = wake_thread;
  thread_.name = role == Role::kAuth ? "radius-auth" : "radius-acct";
}

RadiusServer::~RadiusServer() { (void)join(); }

int RadiusServer::start() {
  ended_ = false;
  return thread_.start();
}

void RadiusServer::request_stop() {
  stop_ = true;
  wake_receiver();
}

int RadiusServer::join() {
  request_stop();
  // A wake-up sent while the thread was between its flag check and the bind is lost: again
  // until the thread has left.
  while (thread_.running() && !ended_) {
    std::this_thread::sleep_for(kWakeRetry);
    wake_receiver();
  }
  return thread_.stop();
}

void RadiusServer::wake_receiver() {
  // The endpoint's receive holds its socket until a datagram comes, and a close waits for it:
  // a datagram of no octets to the endpoint's own address ends the wait, and the flag, set
  // before, ends the loop.
  sockaddr_in to = socket_.address();
  if (to.sin_addr.s_addr == htonl(INADDR_ANY)) to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.valid())
    (void)sendto(fd.get(), "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void RadiusServer::run() {
  if (role_ == Role::kAuth)
    auth_thread(this);
  else
    acct_thread(this);
  ended_ = true;
}

void RadiusServer::trace(const std::string& text) {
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
  if (!format) format = "Unchecked request from NAS <%s> (%s). Dropped";
  // The NAS name came in the request: an argument, never the format.
  log_message(this, 3, format, nas.c_str(), sender_text(sender).c_str());
  return false;
}

int RadiusServer::serve_auth(RadiusPacket& request, const sockaddr_in& sender) {
  std::ostringstream dump;
  request.dump(dump);
  dump << '\n';
  trace(dump.str());

  std::string nas;
  int rc = request.nas_name(&nas);
  if (rc == ENOENT) {
    log_message(this, 3, "Packet without NAS-ID/NAS-IP");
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
  if (!request_passes(request, secret, nas, sender)) return 0;

  RadiusPacket reply;
  copy_header(request, &reply);
  rc = handler(request, &reply, nas, sender);
  if (rc == EBADMSG) return rc;

  std::ostringstream out;
  out << "Reply: \n";
  reply.dump(out);
  trace(out.str());
  rc = socket_.send(reply, sender, secret);
  if (rc != 0) return rc;
  trace("Next...\n");
  return 0;
}

int RadiusServer::serve_acct(RadiusPacket& request, const sockaddr_in& sender) {
  std::ostringstream dump;
  dump << "Acct: Recv...\n";
  request.dump(dump);
  dump << '\n';
  trace(dump.str());

  std::string nas;
  if (int rc = request.nas_name(&nas)) return rc;
  trace("Acct: Packet from " + nas + "\n");

  std::string secret;
  try {
    secret = cache_->nas_acct_secret(nas);
  } catch (int e) {
    return e;
  }
  if (!request_passes(request, secret, nas, sender)) return 0;

  RadiusPacket reply;
  copy_header(request, &reply);
  if (int rc = handler(request, &reply, nas, sender)) return rc;
  reply.code = radius::kAccountingResponse;

  std::ostringstream out;
  out << "Acct: Reply: \n";
  reply.dump(out);
  trace(out.str());
  if (int rc = socket_.send(reply, sender, secret)) return rc;
  trace("Acct: Next...\n");
  return 0;
}

void RadiusServer::serve_forever(int (RadiusServer::*serve)(RadiusPacket&, const sockaddr_in&),
                                 void (*report)(RadiusServer*, int)) {
  if (int rc = socket_.open()) {
    log_message(this, 3, "Connect failed: %d: %s", rc, error_text(rc).c_str());
    return;
  }
  opened_ = true;
  while (!stop_) {
    RadiusPacket request;
    sockaddr_in sender{};
    int rc = socket_.receive(&request, &sender);
    if (stop_) break;
    if (rc == 0) rc = (this->*serve)(request, sender);
    if (rc != 0) report(this, rc);
  }
}

// The auth endpoint logs a failed request; the acct endpoint prints it on the console.
void auth_thread(RadiusServer* server) {
  server->serve_forever(&RadiusServer::serve_auth, [](RadiusServer* s, int rc) {
    log_message(s, 3, "%d: %s", rc, error_text(rc).c_str());
  });
}

void acct_thread(RadiusServer* server) {
  server->serve_forever(&RadiusServer::serve_acct, [](RadiusServer* s, int rc) {
    s->trace("Acct: Error: " + std::to_string(rc) + ": " + error_text(rc) + "\n");
  });
}
