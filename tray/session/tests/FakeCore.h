#pragma once
// A fake core for the session tests: a thread on 127.0.0.1 serving each connection in turn
// with the server form of LumoConn, over TLS on the lumo_certs fixture's server certificate
// unless told otherwise. The login is checked against its own password; each accepted call
// is recorded and answered by the test's handler.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumo/LumoConn.h"
#include "tests/support/FreePort.h"

namespace tray_test {

inline std::string cert_file(const std::string& name) { return std::string(OBX5_LUMO_CERTS) + "/" + name; }

class FakeCore {
 public:
  enum class Login { kTls, kPlainGrant, kReject, kSilent, kOtherCa };
  // Answers the call `code` (its arguments still to be read): the reply and its end. Returns
  // false to close the connection at once instead.
  using Handler = std::function<bool(LumoConn&, int32_t code)>;

  FakeCore();
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  int port() const { return listener_.port(); }
  // Set before the client connects.
  Login login = Login::kTls;
  std::string password = "traffic-pw";
  std::string version = "5.1.10";
  Handler handler;  // unset: every call is answered by answer_default
  int32_t refuse = 0;  // a code refused as the core refuses a function it does not have

  // The codes of the calls accepted so far, in order.
  std::vector<int32_t> calls();
  // The version reply and the end of the call for get_server_version; any other call ends
  // with no reply items after its arguments are read.
  bool answer_default(LumoConn& c, int32_t code);

 private:
  void run();
  void serve(int fd);

  test_support::HeldPort listener_{SOCK_STREAM, "127.0.0.1"};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int32_t> calls_;  // guarded by mu_
  std::thread thread_;
};

// Reads the call's one int argument.
int32_t read_arg(LumoConn& c);
// Flushes the reply items put so far and ends the call.
void end_call(LumoConn& c);

}  // namespace tray_test
