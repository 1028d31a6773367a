#pragma once
// One UDP endpoint of the RADIUS server and its thread: "RADIUS Auth" serves Access-Requests,
// "RADIUS Acct" Accounting-Requests. The thread opens the endpoint, then receives, checks the
// request against its NAS's secret, hands it to the handler and sends the reply; the console
// lines go to the trace stream (standard output in the program).
// Thread-safety: the fields and the handler are set before start() and only read afterwards;
// request_stop and join from any thread but the server's own; opened() and ended() anywhere.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "foundation/NameHolder.h"
#include "foundation/ThreadHolder.h"
#include "radius_server/RadiusSocket.h"

class RadiusCache;
class RadiusPacket;

// Authorisation flags of the auth endpoint.
constexpr uint32_t VPN_REJECT_OWER = 1;
constexpr uint32_t kAuthFlagMppe = 2;
constexpr uint32_t kAuthFlagNull = 4;
constexpr uint32_t kAuthFlagPortType = 8;
constexpr uint32_t kAuthFlagH323RemoteAddress = 16;
// Rewrite flags of the acct endpoint.
constexpr uint32_t kAcctRewriteOriginate = 1;
constexpr uint32_t kAcctRewriteAnswer = 2;

class RadiusServer : public NameHolder {
 public:
  enum class Role { kAuth, kAcct };
  static constexpr int kAuthPort = 1812;
  static constexpr int kAcctPort = 1813;

  // The request, the reply to fill (code, identifier and authenticator copied), the NAS's
  // name and the sender. 0 sends the reply; the auth endpoint also sends one for any result
  // but EBADMSG, the acct endpoint for none but 0.
  using Handler = std::function<int(const RadiusPacket& request, RadiusPacket* reply, const std::string& nas_name,
                                    const sockaddr_in& sender)>;

  // On 0.0.0.0 and the role's port; the cache is RadiusMain's, not owned; trace, not owned,
  // must outlive the server.
  RadiusServer(Role role, RadiusCache* cache, std::ostream* trace);
  // Stops and joins the thread; the socket closes.
  ~RadiusServer() override;

  Role role() const { return role_; }
  RadiusSocket& socket() { return socket_; }
  RadiusCache* cache() const { return cache_; }

  // 0, or ThreadHolder::start's error (no thread).
  [[nodiscard]] int start();
  // The thread's flag, then a wake-up of a receive that waits; no join.
  void request_stop();
  // request_stop, then the join. 0; ENOENT when no thread was started.
  int join();

  // The endpoint opened; the thread has returned.
  bool opened() const { return opened_.load(); }
  bool ended() const { return ended_.load(); }

  // The thread's body by role: auth_thread or acct_thread.
  void run();

  uint32_t flags = 0;
  int send_xpgk_ep_number = 0;
  int send_h323_ivr_in = 0;
  // The request handler; until the handlers exist, every request is refused with EBADMSG.
  Handler handler;

 private:
  friend void auth_thread(RadiusServer* server);
  friend void acct_thread(RadiusServer* server);

  // Opens the endpoint, then serves each datagram until stopped; report gets each failure.
  void serve_forever(int (RadiusServer::*serve)(RadiusPacket&, const sockaddr_in&), void (*report)(RadiusServer*, int));
  // One request of each endpoint: 0, or the failure to report.
  int serve_auth(RadiusPacket& request, const sockaddr_in& sender);
  int serve_acct(RadiusPacket& request, const sockaddr_in& sender);
  // The integrity checks over the raw datagram; false (logged) for a request to drop.
  bool request_passes(const RadiusPacket& request, const std::string& secret, const std::string& nas,
                      const sockaddr_in& sender);
  void wake_receiver();
  // One console line, written in one piece and flushed.
  void trace(const std::string& text);

  const Role role_;
  RadiusSocket socket_;
  RadiusCache* cache_;
  ThreadHolder thread_;
  std::ostream* trace_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> ended_{false};
};

// The endpoints' thread bodies.
void auth_thread(RadiusServer* server);
void acct_thread(RadiusServer* server);
