#pragma once
// What the connection tests share: a TCP pair on 127.0.0.1, a peer thread joined at scope
// end, and the TLS files of the lumo_certs fixture.
#include <string>
#include <thread>
#include <utility>

#include "platform/Socket.h"

namespace lumo_test {

// Two ends of one TCP connection over 127.0.0.1 on an ephemeral port; each end gives up a
// stalled read or write after 10 s, so a broken test fails instead of hanging.
struct TcpPair {
  platform::UniqueFd client;
  platform::UniqueFd server;
};
TcpPair make_tcp_pair();

// A peer thread, joined when it goes. Declare it before the connection the test drives: that
// one closes first, so a peer still waiting on it sees the close and returns.
class Peer {
 public:
  template <class F>
  explicit Peer(F&& body) : t_(std::forward<F>(body)) {}
  ~Peer() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

inline std::string cert_file(const char* name) { return std::string(OBX5_LUMO_CERTS) + "/" + name; }

}  // namespace lumo_test
