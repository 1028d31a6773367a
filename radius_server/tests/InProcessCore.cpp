/*
 * Drives a connection from challenge through login and call to its stream, one packet exchange at
 * a time, and drops it at the first step that fails or brings another code. The accept thread
 * starts a serving thread per connection; they share the stop flag, which the 20 ms waits let them
 * notice, and the counters a test reads. A feed call is handed to the test's callback and then
 * drained, while other calls loop over requests.
 */
#include "radius_server/tests/InProcessCore.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "lumo/streams/RadiusFeed.h"

using namespace lumo;

namespace {

// Counts the data packets a request's items came in.
class CountingReader final : public ItemReader {
 public:
  explicit CountingReader(LumoConn& c) : c_(c) {}
  int packets = 0;
  // A packet left over from the previous request counts as this one's first. Otherwise the count
  // starts at 0 and the first read adds it: a request spread over two fresh packets goes 0, 1, 2.
  void start() { packets = c_.in_packet().items_left() ? 1 : 0; }
  int32_t get_int() override { return before(), c_.get_int(); }
  std::string get_string() override { return before(), c_.get_string(); }
  int get_int64(int64_t* v) override { return before(), c_.get_int64(v); }
  int get_double(double* v) override { return before(), c_.get_double(v); }
  int get_byte(uint8_t* v) override { return before(), c_.get_byte(v); }
  int get_vector(std::vector<uint8_t>* v) override { return before(), c_.get_vector(v); }

 private:
  void before() {
    if (!c_.in_packet().items_left()) ++packets;
  }
  LumoConn& c_;
};

}  // namespace

InProcessCore::InProcessCore() {
  listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free one, and getsockname writes it back into the address; port_
  // stays 0 if a step fails.
  if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_.get(), 8) == 0 &&
      getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] { accept_loop(); });
}

InProcessCore::~InProcessCore() {
  stop_ = true;
  // The accept thread goes first, so served_ can no longer grow while it is walked. Serving
  // threads never take mu_, so joining them under the lock cannot deadlock.
  accept_.join();
  const std::lock_guard lock(mu_);
  for (std::thread& t : served_) t.join();
}

void InProcessCore::accept_loop() {
  while (!stop_) {
    pollfd p = {listen_.get(), POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    const int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::lock_guard lock(mu_);
    served_.emplace_back([this, fd] { serve(fd); });
  }
}

bool InProcessCore::receive(LumoConn& c) {
  while (!stop_) {
    // A timeout only leads back to the stop_ check.
    if (c.wait_readable(20) == ETIMEDOUT) continue;
    return c.recv_packet() == 0 && !c.broken();
  }
  return false;
}

void InProcessCore::serve(int fd) {
  LumoConn c(fd);
  LumoPacket hello;
  hello.set_code(kSessionInit);
  const uint8_t challenge[kChallengeSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  hello.set_attr(kAttrChallenge, challenge, sizeof challenge);
  if (c.send_packet(hello) != 0 || !receive(c) || c.in_packet().code() != kLogin) return;
  LumoPacket granted;
  granted.set_code(kAccessGranted);
  granted.set_attr_int(kAttrLoginType, kLoginSystemUser);
  granted.set_attr_int(kAttrSslMode, kSslNone);
  if (c.send_packet(granted) != 0 || !receive(c) || c.in_packet().code() != kCall) return;
  int32_t function = 0;
  (void)c.in_packet().attr_int(kAttrFunction, &function);
  LumoPacket accepted;
  accepted.set_code(kSessionData);
  accepted.set_attr_int(kAttrFunction, function);
  if (c.send_packet(accepted) != 0) return;
  // The function number is already copied out; emptying the call's packet makes the stream's reads
  // start with the next one.
  c.in_packet().clear();
  try {
    if (function == radius_feed::kFunction) {
      ++feed_calls_;
      if (on_feed && !on_feed(c)) return;
      while (!stop_ && receive(c)) {
      }
      return;
    }
    ++upload_calls_;
    CountingReader r(c);
    while (!stop_) {
      // One packet may hold several requests, so the socket is waited on only when no items
      // remain.
      if (!c.in_packet().items_left() && c.wait_readable(20) == ETIMEDOUT) continue;
      r.start();
      const radius_upload::Request req = radius_upload::read_request(r);
      ++requests_;
      // Runs before the reply, so a client that has its answer knows the callback has finished.
      if (on_request) on_request(req, r.packets);
      if (req.code == radius_upload::kCardAutoadd || req.code == radius_upload::kSessionStart) {
        // Card requests all get 5001; session starts get 101, 102 and so on. Other codes get no
        // reply.
        radius_upload::write_reply(c, req.code == radius_upload::kCardAutoadd ? 5001 : ++next_handle_);
        (void)c.flush();
      }
    }
  } catch (int) {
    // The session closed or sent what no request is.
  }
}
