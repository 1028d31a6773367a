#pragma once
// One UDP endpoint of the RADIUS server and its threads: "RADIUS Auth" serves Access-Requests,
// "RADIUS Acct" Accounting-Requests. Each thread has its own socket on the endpoint's address
// (SO_REUSEPORT when there are several: the kernel keeps a NAS address and port on one socket,
// so EAP rounds and retransmissions stay with one thread). A thread opens its socket, then
// receives, answers a retransmission from its reply cache, checks the request against its NAS's
// secret, hands it to the handler and sends the reply; the console lines go to the trace stream
// (standard output in the program), each whole.
// Thread-safety: the fields and the handler are set before start() and only read afterwards;
// the handler runs on several threads at once when threads > 1. request_stop and join from any
// thread but the server's own (request_stop after start has returned); opened() and ended()
// anywhere.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/NameHolder.h"
#include "foundation/ThreadHolder.h"
#include "radius_server/RadiusSocket.h"
#include "radius_server/ReplyCache.h"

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
  // The first thread's socket; its address is the endpoint's.
  RadiusSocket& socket() { return socket_; }
  RadiusCache* cache() const { return cache_; }

  // The threads; 0, or ThreadHolder::start's error (the threads started are stopped again).
  [[nodiscard]] int start();
  // The threads' flag, then a wake-up of each socket's receive; no join.
  void request_stop();
  // request_stop, then the joins. 0; ENOENT when no thread was started.
  int join();

  // A socket of the endpoint opened; how many; every thread has returned.
  bool opened() const { return opened_.load() > 0; }
  int threads_opened() const { return opened_.load(); }
  bool ended() const { return started_.load() > 0 && ended_.load() == started_.load(); }

  // Threads (each with its socket) started by start(); 1 and above.
  int threads = 1;
  // How long a reply is sent again for a retransmission, and how many replies a thread keeps.
  std::chrono::steady_clock::duration retransmit_window = ReplyCache::kWindow;
  size_t retransmit_entries = ReplyCache::kEntries;

  uint32_t flags = 0;
  int send_xpgk_ep_number = 0;
  int send_h323_ivr_in = 0;
  // The request handler; until the handlers exist, every request is refused with EBADMSG.
  Handler handler;

  // One thread of the endpoint: its socket (the server's own for the first), its reply cache.
  struct Worker {
    RadiusServer* server = nullptr;
    std::unique_ptr<RadiusSocket> own_socket;
    RadiusSocket* socket = nullptr;
    ReplyCache replies;
    // The console lines of the request being served, written whole once it is done.
    std::ostringstream console;
    ThreadHolder thread;
  };

 private:
  friend void auth_thread(RadiusServer* server, Worker* worker);
  friend void acct_thread(RadiusServer* server, Worker* worker);

  // A thread's body by role (auth_thread or acct_thread) and its wake hook; the argument is the
  // Worker.
  static void run_worker(void* worker);
  static void wake_worker(void* worker);
  // Opens the worker's socket, then serves each datagram until stopped; report gets each failure.
  void serve_forever(Worker& w, int (RadiusServer::*serve)(Worker&, RadiusPacket&, const sockaddr_in&),
                     void (*report)(RadiusServer*, Worker&, int));
  // One request of each endpoint: 0, or the failure to report.
  int serve_auth(Worker& w, RadiusPacket& request, const sockaddr_in& sender);
  int serve_acct(Worker& w, RadiusPacket& request, const sockaddr_in& sender);
  // The reply sent, and kept for a retransmission.
  int send_reply(Worker& w, const RadiusPacket& request, const RadiusPacket& reply, const sockaddr_in& sender,
                 const std::string& secret);
  // A retransmission answered with the reply kept for it; false when there is none.
  bool answered_again(Worker& w, const RadiusPacket& request, const sockaddr_in& sender);
  // The integrity checks over the raw datagram; false (logged) for a request to drop.
  bool request_passes(const RadiusPacket& request, const std::string& secret, const std::string& nas,
                      const sockaddr_in& sender);
  // The worker's console lines to the trace stream in one write, flushed.
  void flush_console(Worker& w);

  const Role role_;
  std::mutex trace_mu_;  // one request's console lines at a time
  RadiusSocket socket_;
  RadiusCache* cache_;
  std::vector<std::unique_ptr<Worker>> workers_;  // changed by start() alone
  std::ostream* trace_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> ended_{0};
};

// The endpoints' thread bodies.
void auth_thread(RadiusServer* server, RadiusServer::Worker* worker);
void acct_thread(RadiusServer* server, RadiusServer::Worker* worker);
