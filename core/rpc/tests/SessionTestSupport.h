#pragma once
// What the listener and session tests share: the private database with tests/fixtures/lumo.sql
// and its cache filled, listeners on 127.0.0.x with the real function modules loaded, and a
// raw peer that speaks the packets itself (to forge and mangle what a real client would not)
// with every wait bounded, so a silent server fails a test instead of hanging it.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data/tests/DataTestSupport.h"
#include "core/rpc/RPCServer.h"
#include "lumo/LumoConn.h"
#include "lumo/LumoDigest.h"
#include "lumo/packet/LumoPacket.h"

namespace session_test {

inline std::string cert_file(const char* name) { return std::string(OBX5_LUMO_CERTS) + "/" + name; }

// The core keys of the server's certificate, as a configuration's lines.
inline std::string tls_keys() {
  return "lumo_ssl_cert_file = " + cert_file("server.pem") + "\nlumo_ssl_key_file = " + cert_file("server.key") + "\n";
}

// A port nobody listens on at host just now (bound, read back, closed).
int free_port(const std::string& host);

// a.b.c.d as a<<24|b<<16|c<<8|d.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

int64_t errors_of(const StatObject& s);

// A login packet as a client would build it, with what the tests vary.
struct Login {
  std::string name{};
  std::string password{};
  int type = 0;                 // attribute 1 unless 0
  int ssl = 0;                  // attribute 10 unless 0
  uint32_t client_addr = 0;     // attribute 7 unless 0
  std::vector<uint8_t> key{};   // attribute 6 unless empty
  bool with_name = true;        // attribute 2
  bool with_digest = true;      // attributes 9 and 8 (over digest_over when set)
  const LumoChallenge* digest_over = nullptr;
  const LumoChallenge* claimed = nullptr;  // attribute 8 instead of the digest's challenge
};

// The fixture's identities (tests/fixtures/lumo.sql).
inline const Login kAlice{.name = "alice", .password = "alice-pw"};
inline const Login kSvc1{.name = "svc1", .password = "svc1-pw", .type = lumo::kLoginSystemUser};
inline const Login kAdmin1{.name = "admin1", .password = "admin1-pw", .type = lumo::kLoginSystemUser};

// One TCP connection driven packet by packet; socket reads and writes give up after 10 s.
class Wire {
 public:
  Wire(const std::string& host, int port);

  bool connected() const { return conn_.fd() >= 0; }
  // The greeting 0xC0: its challenge is kept. False when it does not come.
  bool greet();
  const LumoChallenge& challenge() const { return challenge_; }
  // The client's port, as the server sees it.
  int local_port() const;

  int send(const LumoPacket& p) { return conn_.send_packet(p); }
  int send_bytes(const std::vector<uint8_t>& bytes);
  // A packet of that code and no attributes.
  int send_code(uint8_t code);

  // The next packet within the time: true and *out; false when nothing came or it closed.
  bool next(LumoPacket* out, int timeout_ms = 5000);
  // The server closed the connection without sending anything more.
  bool closed_by_server(int timeout_ms = 5000);
  // Reads whatever comes until the server closes: whether it did in time.
  bool drained_to_close(int timeout_ms = 5000);

  // The login packet of l over this connection's challenge, sent; the answer's code (0 none),
  // with *answer the packet.
  int login(const Login& l, LumoPacket* answer = nullptr);
  // greet and login; the role granted, or -1 with a failure recorded.
  int open(const Login& l);

  // 0xC9: 0 accepted, else the status of the refusal (-1 no answer or an answer without one).
  int call(int32_t code);
  // An accepted call of an echo (n, text in; n * 6, the text upper-cased out) through to its
  // end of call; false with a failure recorded otherwise.
  bool echo(int32_t code, int32_t n, const std::string& text, int32_t* out_n, std::string* out_text);
  // An accepted call whose results are one data packet, through to its end of call.
  bool results(int32_t code, LumoPacket* out);

  void terminate(int status);  // 0xCB with that status; -1 without attribute 4
  void drop() { conn_.close(); }
  LumoConn& conn() { return conn_; }

 private:
  // The call accepted (a failure recorded otherwise); then the one results packet and the end
  // of call.
  bool accept_call(int32_t code);
  bool finish_call(LumoPacket* out);

  LumoConn conn_;
  LumoChallenge challenge_{};
};

// The listener and session fixture. Listeners go before the registry (and its data module).
class SessionTest : public data_test::DataTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The data module on the fixture's database with the cache filled, all levels logged.
  void start(const std::string& extra = tls_keys());
  // A started listener on host at a free port (port 0 leaves the default), sharing with
  // shared when given; the first one loads the test modules.
  RPCServer* listen(const std::string& host = "127.0.0.1", RPCServer* shared = nullptr, int port = -1);
  // Destroys a listener the fixture made.
  void destroy(RPCServer* s);
  // Waits until no session runs on s (so its counters and log lines are final).
  bool idle(const RPCServer* s, int timeout_ms = 5000);

  std::unique_ptr<Wire> wire(const RPCServer* s) {
    return std::make_unique<Wire>(host_of(s), s->bound_port());
  }
  static std::string host_of(const RPCServer* s);

  int log_count(int level, const std::string& source, const std::string& text) const {
    return log_.count(level, source, text);
  }

  std::vector<std::unique_ptr<RPCServer>> servers_;
};

}  // namespace session_test
