#include "lumo/LumoPlugin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumo/LumoClient.h"
#include "lumo/LumoConn.h"
#include "lumo/LumoDigest.h"
#include "lumo/tests/LumoTestPeer.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

using namespace lumo;
using namespace std::chrono_literals;
using test_support::wait_until;

namespace {

const char kSource[] = "LUMO test[plugin]";
const char kLogin[] = "rfw-agent";
const char kPassword[] = "s3cret-pw";
constexpr int32_t kFunction = 0x77;
constexpr int32_t kCommandFail = 9;  // the session's terminal stop
const LumoChallenge kChallenge = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A port on 127.0.0.1 that nothing listens on (until a FakeCore binds it again).
int free_port() {
  const int port = test_support::free_port(SOCK_STREAM);
  if (port < 0) ADD_FAILURE() << "no port";
  return port;
}

// The core's side of LUMO, as much as a session needs: the challenge, the login (granted as
// asked, granted plain, or refused), TLS, the call of kFunction, and commands pushed from the
// test to the newest connection. One thread accepts, one serves each connection.
class FakeCore {
 public:
  enum class Grant { kAsAsked, kPlain, kReject };
  struct Login {
    std::string name;
    bool digest_ok;
    int ssl_mode;
    int login_type;
    std::chrono::steady_clock::time_point at;
  };

  explicit FakeCore(Grant grant = Grant::kAsAsked, int port = 0, const char* host = "127.0.0.1") : grant_(grant) {
    listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    (void)setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    (void)inet_pton(AF_INET, host, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_.get(), 8) != 0 ||
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on " << host << ":" << port;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~FakeCore() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    for (std::thread& t : served_) t.join();
  }

  int port() const { return port_; }
  std::vector<Login> logins() const {
    const std::lock_guard lock(mu_);
    return logins_;
  }
  int calls() const { return calls_; }
  int terminates() const { return terminates_; }
  int open_connections() const { return open_; }
  // To the newest connection that was granted.
  void send_command(int32_t code) {
    const std::lock_guard lock(mu_);
    commands_.push_back(code);
  }
  // Calls get the answer of a core without the function (or without the right to it).
  void refuse_calls() { refuse_calls_ = true; }
  // The newest connection closes, as a core that went away.
  void drop() {
    const std::lock_guard lock(mu_);
    drop_ = true;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p = {listen_.get(), POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      const int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int id = ++connections_;
      served_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Waits for a packet while the core runs: false when the connection went.
  bool receive(LumoConn& c) {
    while (!stop_) {
      const int w = c.wait_readable(20);
      if (w == ETIMEDOUT) continue;
      return c.recv_packet() == 0 && !c.broken();
    }
    return false;
  }

  void serve(int fd, int id) {
    LumoConn c(fd);
    ++open_;
    struct Closed {
      std::atomic<int>& open;
      ~Closed() { --open; }
    } closed{open_};
    LumoPacket hello;
    hello.set_code(kSessionInit);
    hello.set_attr(kAttrChallenge, kChallenge.data(), kChallenge.size());
    if (c.send_packet(hello) != 0 || !receive(c) || c.in_packet().code() != lumo::kLogin) return;
    const LumoPacket& in = c.in_packet();
    Login seen{"", check_login_digest(in, kPassword, kChallenge), -1, -1, std::chrono::steady_clock::now()};
    if (const LumoAttr* name = in.attr(kAttrLoginName)) seen.name.assign(name->data.begin(), name->data.end());
    int32_t v = 0;
    if (in.attr_int(kAttrSslMode, &v) == 0) seen.ssl_mode = v;
    if (in.attr_int(kAttrLoginType, &v) == 0) seen.login_type = v;
    {
      const std::lock_guard lock(mu_);
      logins_.push_back(seen);
    }
    LumoPacket answer;
    if (grant_ == Grant::kReject) {
      answer.set_code(kAccessRejected);
      answer.set_attr_int(kAttrStatus, kStatusRejected);
      (void)c.send_packet(answer);
      return;
    }
    const int mode = grant_ == Grant::kAsAsked && seen.ssl_mode > 0 ? seen.ssl_mode : kSslNone;
    answer.set_code(kAccessGranted);
    answer.set_attr_int(kAttrLoginType, kLoginSystemUser);
    answer.set_attr_int(kAttrSslMode, mode);
    if (c.send_packet(answer) != 0) return;
    if (mode != kSslNone && c.ssl_accept(mode) != 0) return;
    {
      const std::lock_guard lock(mu_);
      newest_ = id;
      drop_ = false;
    }
    for (;;) {
      std::deque<int32_t> commands;
      {
        const std::lock_guard lock(mu_);
        if (newest_ == id) {
          if (drop_) return;
          commands.swap(commands_);
        }
      }
      try {
        for (int32_t code : commands) c.put_int(code);
        if (!commands.empty()) (void)c.flush();
      } catch (int) {
        return;
      }
      const int w = c.wait_readable(20);
      if (stop_) return;
      if (w == ETIMEDOUT) continue;
      if (c.recv_packet() != 0 || c.broken()) return;
      if (c.in_packet().code() == kTerminate) {
        ++terminates_;
        return;
      }
      int32_t function = 0;
      if (c.in_packet().code() == kCall && c.in_packet().attr_int(kAttrFunction, &function) == 0) {
        ++calls_;
        LumoPacket accepted;
        accepted.set_code(kSessionData);
        if (refuse_calls_)
          accepted.set_attr_int(kAttrStatus, kStatusIllegalFunction);
        else
          accepted.set_attr_int(kAttrFunction, function);
        if (c.send_packet(accepted) != 0) return;
      }
    }
  }

  const Grant grant_;
  platform::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_calls_{false};
  std::thread accept_;
  std::vector<std::thread> served_;  // the accept thread's until the destructor joins it
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<int> calls_{0};
  std::atomic<int> terminates_{0};
  mutable std::mutex mu_;
  std::vector<Login> logins_;     // guarded by mu_
  std::deque<int32_t> commands_;  // guarded by mu_
  int newest_ = 0;                // guarded by mu_
  bool drop_ = false;             // guarded by mu_
};

// The smallest session: calls kFunction after each login, reads one int per command; the
// command kCommandFail ends it for good, as the firewall agent's stop command does.
class TestSession : public LumoPlugin {
 public:
  TestSession() : LumoPlugin(kSource) {}
  TestSession(int sleep_ms, int limit, bool throw_refusal = false)
      : LumoPlugin(kSource, sleep_ms, limit), throw_refusal_(throw_refusal) {}
  ~TestSession() override { (void)stop(); }

  std::atomic<int> starts{0};
  std::atomic<int> restarts{0};
  std::atomic<int> reconnects{0};
  std::atomic<int> dispatched{0};
  std::atomic<int> last_command{0};

 protected:
  int start_session() override {
    ++starts;
    const int rc = client().call(kFunction);
    if (rc != 0 && throw_refusal_) throw rc;
    return rc;
  }
  int on_restart() override {
    ++restarts;
    return 0;
  }
  int on_reconnected() override {
    ++reconnects;
    return 0;
  }
  int wait_command() override {
    command_ = conn().get_int();
    return 0;
  }
  int dispatch() override {
    if (command_ == kCommandFail) {
      set_failed();
      throw EINVAL;
    }
    last_command = command_;
    ++dispatched;
    return 0;
  }

 private:
  const bool throw_refusal_ = false;
  int32_t command_ = 0;
};

// A session without commands: the base's wait_command, which waits up to 1 s.
class IdleSession : public LumoPlugin {
 public:
  IdleSession() : LumoPlugin(kSource, 50, 0) {}
  ~IdleSession() override { (void)stop(); }
  std::atomic<int> dispatched{0};

 protected:
  int start_session() override { return client().call(kFunction); }
  int dispatch() override {
    ++dispatched;
    return 0;
  }
};

class LumoPluginTest : public testing::Test {
 protected:
  LumoPluginTest() : log_(dir_.path + "/debug.log") {}
  void TearDown() override {
    if (HasFailure()) std::cerr << "The log since the last mark:\n" << log_.text();
  }

  int count(int level, const std::string& text) const { return log_.count(level, kSource, text); }
  bool wait_for(int level, const std::string& text, int times = 1, std::chrono::milliseconds limit = 10s) const {
    return wait_until([&] { return count(level, text) >= times; }, limit);
  }
  // The texts from the session, in order, at any level.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : log_.lines())
      if (l.source == kSource) out.push_back(l.text);
    return out;
  }
  static void setup(TestSession& s, int port, int ssl) {
    ASSERT_EQ(s.set_core_address("127.0.0.1", port), 0);
    ASSERT_EQ(s.set_login(kLogin, kPassword), 0);
    if (ssl == 0) s.set_ssl_none();
    if (ssl == 1) s.set_ssl_tls1();
    if (ssl == 2) s.set_ssl_ssl3();
  }

  test_support::TempDir dir_;
  test_support::LogCapture log_;
};

const char kUnableToLogin[] = "[worker]: Unable to login; Reconnecting";
const char kToRestart[] = "[worker]: Reusing thread for [restart]...";
const char kToWorker[] = "[restart]: Reusing thread for [worker]...";
const char kSucceeded[] = "[restart]: Reconnect succeded";
const char kLostConnection[] = "[worker]: Unable to mantain connection; Reconnecting";
const char kUnoperational[] = "Object in unoperational state after critical error...";

// The core down at start: a login, an attempt at once, then one per sleep; then the core
// comes up, the next attempt logs in and the session's call runs on the new connection; a
// core that drops it later is reconnected the same way.
TEST_F(LumoPluginTest, ReconnectsUntilTheCoreComesBack) {
  const int port = free_port();
  TestSession s(100, 0);
  setup(s, port, 0);
  ASSERT_EQ(s.start(), 0);
  EXPECT_EQ(count(6, "Worker thread created"), 1);
  ASSERT_TRUE(wait_for(7, "[restart]: Reconnect loop. Sleeping for 0 sec...", 3));
  EXPECT_FALSE(s.failed());
  EXPECT_TRUE(s.running());
  EXPECT_EQ(s.starts, 0);
  {
    // The worker's login and the reconnect's first attempt, before any sleep.
    const std::vector<std::string> t = texts();
    const auto sleep = std::find(t.begin(), t.end(), "[restart]: Reconnect loop. Sleeping for 0 sec...");
    std::vector<std::string> before(t.begin(), sleep);
    // The starter's and the worker's hand-shake lines come in either order.
    std::erase(before, "Worker thread created");
    std::erase(before, "[worker]: Thread created");
    const std::string refused = "Failed to open session: " + std::string(strerror(EINVAL));
    const std::vector<std::string> want = {refused, kUnableToLogin, kToRestart, refused};
    EXPECT_EQ(before, want);
  }

  FakeCore core(FakeCore::Grant::kAsAsked, port);
  ASSERT_TRUE(wait_for(6, kToWorker));
  EXPECT_EQ(count(6, kSucceeded), 1);
  ASSERT_TRUE(wait_until([&] { return core.calls() == 1; }, 5s));
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.restarts, 1);
  EXPECT_EQ(s.reconnects, 1);
  core.send_command(5);
  ASSERT_TRUE(wait_until([&] { return s.dispatched == 1; }, 5s));
  EXPECT_EQ(s.last_command, 5);

  core.drop();
  ASSERT_TRUE(wait_for(3, kLostConnection));
  ASSERT_TRUE(wait_for(6, kToWorker, 2));
  ASSERT_TRUE(wait_until([&] { return core.calls() == 2; }, 5s));
  EXPECT_EQ(s.starts, 2);
  EXPECT_EQ(s.restarts, 2);
  EXPECT_EQ(count(6, kSucceeded), 2);
  core.send_command(6);
  ASSERT_TRUE(wait_until([&] { return s.dispatched == 2; }, 5s));
  EXPECT_EQ(s.last_command, 6);
  EXPECT_FALSE(s.failed());
}

// Three attempts in all with the limit 3 (two sleeps), after the worker's own login; then the
// session is failed for good and refuses everything.
TEST_F(LumoPluginTest, AttemptLimitEndsInTheFailedState) {
  FakeCore core(FakeCore::Grant::kReject);
  TestSession s(50, 3);
  setup(s, core.port(), 0);
  ASSERT_EQ(s.start(), 0);
  ASSERT_TRUE(wait_until([&] { return s.failed() && !s.running(); }, 10s));
  EXPECT_EQ(core.logins().size(), 1u + 3u);
  EXPECT_EQ(count(7, "[restart]: Reconnect loop. Sleeping for 0 sec..."), 2);
  EXPECT_EQ(count(3, "[restart]: Reconnect attemtps (3) exceeded. Failed."), 1);
  EXPECT_EQ(count(2, "[restart]: Failed to open connection..."), 1);
  EXPECT_EQ(count(3, "Failed to open session: " + std::string(strerror(EACCES))), 4);
  EXPECT_EQ(s.starts, 0);

  EXPECT_EQ(s.start(), EINVAL);
  EXPECT_EQ(s.stop(), EINVAL);
  EXPECT_EQ(s.request_restart(), EINVAL);
  EXPECT_EQ(count(3, kUnoperational), 3);
  EXPECT_EQ(core.logins().size(), 4u);  // nothing restarted
}

// stop() cuts short a worker blocked on the core's next command (plain and TLS) and one
// asleep between attempts (the default 30 s), and returns at once.
TEST_F(LumoPluginTest, StopWakesTheWorker) {
  for (int ssl : {0, 1}) {
    SCOPED_TRACE(ssl ? "TLS, waiting for a command" : "plain, waiting for a command");
    FakeCore core;
    {
      TestSession s(100, 0);
      setup(s, core.port(), ssl);
      ASSERT_EQ(s.start(), 0);
      ASSERT_TRUE(wait_until([&] { return core.calls() == 1; }, 5s));
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(s.stop(), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
      EXPECT_FALSE(s.running());
      EXPECT_FALSE(s.failed());
      EXPECT_EQ(s.dispatched, 0);
      EXPECT_EQ(s.stop(), 0);  // once more: nothing left to stop
    }
    EXPECT_TRUE(wait_until([&] { return core.open_connections() == 0; }, 5s));
    EXPECT_EQ(core.logins().size(), 1u);  // a stop is not a reconnect
    EXPECT_EQ(count(3, kLostConnection), 0);
    log_.mark();
  }
  {
    SCOPED_TRACE("asleep between attempts");
    TestSession s;  // the program's defaults
    setup(s, free_port(), 0);
    ASSERT_EQ(s.start(), 0);
    ASSERT_TRUE(wait_for(7, "[restart]: Reconnect loop. Sleeping for 30 sec..."));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(s.running());
    EXPECT_FALSE(s.failed());
    EXPECT_EQ(count(3, "[restart]: Reconnect attemtps (0) exceeded. Failed."), 0);
    EXPECT_EQ(count(2, "[restart]: Failed to open connection..."), 0);
  }
}

// The base's wait is a second's pause, not a spin; a stop during it dispatches nothing more.
TEST_F(LumoPluginTest, BaseWaitPausesAndAStopEndsIt) {
  FakeCore core;
  IdleSession s;
  ASSERT_EQ(s.set_core_address("127.0.0.1", core.port()), 0);
  s.set_ssl_none();
  ASSERT_EQ(s.start(), 0);
  ASSERT_TRUE(wait_until([&] { return s.dispatched == 1; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(s.dispatched, 1);
}

TEST_F(LumoPluginTest, StopAndStartOnAFreshSession) {
  FakeCore core;
  TestSession s(100, 0);
  EXPECT_EQ(s.stop(), 0);  // never started
  EXPECT_FALSE(s.running());
  setup(s, core.port(), 0);
  ASSERT_EQ(s.start(), 0);
  ASSERT_TRUE(wait_until([&] { return core.calls() == 1; }, 5s));
  EXPECT_EQ(s.stop(), 0);
  // Started again, it logs in anew on the same settings.
  ASSERT_EQ(s.start(), 0);
  ASSERT_TRUE(wait_until([&] { return core.calls() == 2; }, 5s));
  EXPECT_EQ(s.starts, 2);
  EXPECT_EQ(core.logins().size(), 2u);
  EXPECT_EQ(count(6, "Worker thread created"), 2);
}

// During a reconnect a restart request changes nothing; in the command loop it makes the
// worker reconnect after the next command.
TEST_F(LumoPluginTest, RequestRestart) {
  const int port = free_port();
  TestSession s(100, 0);
  setup(s, port, 0);
  ASSERT_EQ(s.start(), 0);
  ASSERT_TRUE(wait_for(7, "[restart]: Reconnect loop. Sleeping for 0 sec..."));
  EXPECT_EQ(s.request_restart(), 0);
  EXPECT_FALSE(s.stop_requested());

  FakeCore core(FakeCore::Grant::kAsAsked, port);
  ASSERT_TRUE(wait_until([&] { return core.calls() == 1; }, 5s));
  EXPECT_EQ(s.restarts, 1);
  // The worker is in its command loop once it has dispatched one.
  core.send_command(3);
  ASSERT_TRUE(wait_until([&] { return s.dispatched == 1; }, 5s));
  EXPECT_EQ(s.request_restart(), 0);
  EXPECT_TRUE(s.stop_requested());
  core.send_command(4);  // the current cycle ends with it
  ASSERT_TRUE(wait_until([&] { return core.calls() == 2; }, 5s));
  EXPECT_EQ(s.dispatched, 2);
  EXPECT_EQ(s.last_command, 4);
  EXPECT_EQ(s.restarts, 2);
  EXPECT_EQ(count(3, kLostConnection), 0);
  EXPECT_EQ(count(3, kToRestart), 2);
  EXPECT_FALSE(s.stop_requested());
  EXPECT_EQ(core.logins().size(), 2u);
}

// A renewed client logs in with what the first one had: the address, the login and password
// (the digest checks), login type 1 and the SSL mode, and TLS still checks the core's name.
TEST_F(LumoPluginTest, RenewedClientKeepsTheSettings) {
  for (int ssl : {0, 1, 2}) {
    SCOPED_TRACE("ssl mode " + std::to_string(ssl));
    FakeCore core;
    TestSession s(50, 0);
    setup(s, core.port(), ssl);
    ASSERT_EQ(s.start(), 0);
    ASSERT_TRUE(wait_until([&] { return core.calls() == 1; }, 5s));
    core.drop();
    ASSERT_TRUE(wait_until([&] { return core.calls() == 2; }, 5s));
    EXPECT_EQ(s.stop(), 0);
    const auto logins = core.logins();
    ASSERT_EQ(logins.size(), 2u);
    for (const auto& l : logins) {
      EXPECT_EQ(l.name, kLogin);
      EXPECT_TRUE(l.digest_ok);
      EXPECT_EQ(l.ssl_mode, ssl);
      EXPECT_EQ(l.login_type, kLoginSystemUser);
    }
    EXPECT_EQ(s.client().host(), "127.0.0.1");
    EXPECT_EQ(s.client().port(), core.port());
    EXPECT_EQ(s.client().login(), kLogin);
    EXPECT_EQ(s.client().ssl_mode(), ssl);
    EXPECT_EQ(s.client().login_type(), kLoginSystemUser);
    log_.mark();
  }
}

// With TLS asked for, a grant that leaves the connection plain is refused and closed; TLS
// checks the certificate against the address dialled (the test certificate names 127.0.0.1
// and localhost, not 127.0.0.2).
TEST_F(LumoPluginTest, OpenSessionRefusesAPlainGrantWhenTlsWasAsked) {
  struct Case {
    const char* name;
    int ssl;
    FakeCore::Grant grant;
    const char* host;
    int want;
    int active;
    int terminates;  // of the two refused logins: a handshake that failed sends none
  };
  const Case cases[] = {
      {"TLS asked, plain granted", 1, FakeCore::Grant::kPlain, "127.0.0.1", EACCES, 0, 2},
      {"mode 2 asked, plain granted", 2, FakeCore::Grant::kPlain, "127.0.0.1", EACCES, 0, 2},
      {"TLS asked and granted", 1, FakeCore::Grant::kAsAsked, "127.0.0.1", 0, 1, 0},
      {"plain asked and granted", 0, FakeCore::Grant::kPlain, "127.0.0.1", 0, 0, 0},
      {"TLS to an address the certificate does not name", 1, FakeCore::Grant::kAsAsked, "127.0.0.2", EACCES, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    FakeCore core(c.grant, 0, c.host);
    TestSession s(50, 0);
    setup(s, core.port(), c.ssl);
    ASSERT_EQ(s.set_core_address(c.host, core.port()), 0);
    EXPECT_EQ(s.open_session(), c.want);
    EXPECT_EQ(s.client().connected(), c.want == 0);
    if (c.want == 0) {
      EXPECT_EQ(s.client().active_ssl_mode(), c.active);
    }
    EXPECT_EQ(s.open_session(), c.want == 0 ? 0 : c.want);
    EXPECT_EQ(count(3, "Failed to open session: " + std::string(strerror(EACCES))), c.want == 0 ? 0 : 2);
    EXPECT_EQ(core.logins().size(), c.want == 0 ? 1u : 2u);
    EXPECT_TRUE(wait_until([&] { return core.terminates() == c.terminates; }, 5s));
    EXPECT_EQ(s.close_session(), 0);
  }
}

// A core that refuses the session's call refuses it again on the next login: each new login
// waits the reconnect sleep, whether the refusal comes back as a result or as a thrown int.
TEST_F(LumoPluginTest, ARefusedCallWaitsTheSleepBeforeTheNextLogin) {
  for (bool thrown : {false, true}) {
    SCOPED_TRACE(thrown ? "thrown" : "returned");
    FakeCore core;
    core.refuse_calls();
    constexpr int kSleepMs = 300;
    {
      TestSession s(kSleepMs, 0, thrown);
      setup(s, core.port(), 0);
      ASSERT_EQ(s.start(), 0);
      // Until the fourth refusal is logged too: the core sees the login before the worker
      // writes its line.
      const char* line = thrown ? kLostConnection : "[worker]: Unable to init connection; Reconnecting";
      ASSERT_TRUE(wait_until([&] { return core.logins().size() >= 4 && count(3, line) >= 4; }, 10s));
      EXPECT_EQ(s.stop(), 0);
      EXPECT_FALSE(s.failed());
    }
    const auto logins = core.logins();
    for (size_t i = 1; i < logins.size(); ++i)
      EXPECT_GE(logins[i].at - logins[i - 1].at, std::chrono::milliseconds(kSleepMs - 20)) << "login " << i;
    EXPECT_GE(core.calls(), 4);
    EXPECT_GE(count(3, thrown ? kLostConnection : "[worker]: Unable to init connection; Reconnecting"), 4);
    log_.mark();
  }
}

// A derived class's set_failed() and throw ends the worker for good: no reconnect.
TEST_F(LumoPluginTest, SetFailedAndThrowEndsTheSession) {
  FakeCore core;
  TestSession s(50, 0);
  setup(s, core.port(), 1);
  ASSERT_EQ(s.start(), 0);
  ASSERT_TRUE(wait_until([&] { return core.calls() == 1; }, 5s));
  core.send_command(kCommandFail);
  ASSERT_TRUE(wait_for(3, "[restart]: Failed flag is set..."));
  ASSERT_TRUE(wait_until([&] { return !s.running(); }, 5s));
  EXPECT_TRUE(s.failed());
  EXPECT_EQ(count(3, kToRestart), 0);
  EXPECT_EQ(s.restarts, 0);
  // The worker closed its session on the way out.
  EXPECT_TRUE(wait_until([&] { return core.terminates() == 1; }, 5s));
  EXPECT_EQ(s.start(), EINVAL);
  EXPECT_EQ(count(3, kUnoperational), 1);
  EXPECT_EQ(core.logins().size(), 1u);
}

}  // namespace
