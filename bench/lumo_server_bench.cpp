// The core's LUMO listener end to end: a real RPCServer on 127.0.0.1 with lumo_testmod loaded
// in the process, its sessions on their own threads, the login checked against the cache that
// the data module filled from a private database of 100,000 users and one system account.
//   BM_ServerCall/<mode>/N  N connections at once (a benchmark thread each, each with its own
//                           logged-in LumoClient) calling 0x0010 with an int and a 64-byte
//                           string and reading the int and the upper-cased string back, then
//                           the end of call; items are calls per second of wall-clock time
//   BM_ServerLogin/<mode>   connect, challenge, login of the system account (+ TLS), terminate
//                           and close; items are logins per second. /plain_user logs in a
//                           subscriber near the end of the id order instead, whose cache walk
//                           the login pays
//   BM_FindUser             RPCConn::find_user of a login near the end of the 100,000
//   BM_BareCall/<mode>/8    the ceiling: 8 connections to a bare loop, a thread per connection,
//                           that moves the same five records per call as BM_ServerCall (call,
//                           accepted, arguments, results, end of call: the bytes the listener
//                           sends, as fixed-size reads and writes) with no session, handler or
//                           log behind them; TLS on the same contexts. Needs no database. At the
//                           end the program prints BM_ServerCall ÷ BM_BareCall for each mode
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start);
// without it the benchmarks are skipped. A refused login or call, a wrong answer or a user
// missing from the cache makes the program exit 1, so the ctest entry fails on them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/BenchDatabase.h"
#include "bench/BenchLumo.h"
#include "core/data/records/user_info.h"
#include "core/rpc/RPCConn.h"
#include "core/rpc/RPCServer.h"
#include "lumo/LumoClient.h"
#include "lumo/LumoSsl.h"
#include "lumo/packet/LumoPacket.h"
#include "platform/Signals.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kUsers = 100000;
constexpr int32_t kEcho = 0x0010;
const char kService[] = "bench-svc";
const char kServicePassword[] = "bench-svc-pw";
// A subscriber near the end of the id order, which the cache walks in.
constexpr int kLateUser = kUsers - 10;
const std::string kLateLogin = "user" + std::to_string(kLateUser);
const std::string kLatePassword = "pw" + std::to_string(kLateUser);

// Users user1..user100000 (password pw<n>), and one system account allowed 0x0010 from
// 127.0.0.1 only, through a group of its own.
std::string fixture() {
  return "SET SESSION max_recursive_iterations = 1000000; "
         "INSERT INTO users(id, login, password, full_name) "
         "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
         std::to_string(kUsers) +
         ") SELECT n, CONCAT('user', n), CONCAT('pw', n), CONCAT('User ', n) FROM seq; "
         "INSERT INTO system_accounts(id, login, password, ip, mask) VALUES (-1, '" +
         kService + "', '" + kServicePassword +
         "', 2130706433, 4294967295); "
         "INSERT INTO system_group_info(id, name, info) VALUES (2, 'bench', 'echo only'); "
         "INSERT INTO system_groups(group_id, user_id) VALUES (2, -1); "
         "INSERT INTO system_rights(group_id, fid) VALUES (2, 16)";
}

// The certificates and both TLS contexts, once for the process: the listener and the bare
// loop share them. Throws when they cannot be made.
void tls_once() {
  static std::once_flag once;
  static std::unique_ptr<test_support::TempDir> certs;  // removed at exit; the contexts hold what they read
  std::call_once(once, [] {
    certs = std::make_unique<test_support::TempDir>("obx5_lumo_server_bench_certs");
    bench_lumo::init_tls(*certs);
  });
}

struct Env : BenchDatabase {
  std::unique_ptr<RPCServer> server;
  int port = 0;

  Env() : BenchDatabase("lumo_server_bench") {
    const auto t0 = std::chrono::steady_clock::now();
    db.exec_root(fixture());
    (void)start_data();
    tls_once();
    server = std::make_unique<RPCServer>();
    if (server->load_module(LUMO_TESTMOD) != 0) throw std::runtime_error("lumo_testmod did not load");
    port = bench_lumo::start_listener(*server);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "setup: %d users, listener on 127.0.0.1:%d, %.1f s\n", kUsers, port, s);
  }
  // The listener (and its sessions) go before the registry that BenchDatabase drops.
  ~Env() { server.reset(); }
};

LazyEnv<Env> g_env;
std::mutex g_env_mu;  // the benchmark threads of a run all ask for it
std::atomic<bool> g_failed{false};

Env* env(benchmark::State& state) {
  std::lock_guard<std::mutex> g(g_env_mu);
  return g_env.get(state);
}

// Marks the benchmark failed before its loop (empty why: env() has said why already). The
// loop still runs, without an iteration once skipped, so that the other threads of the run
// are not left at its start barrier.
void fail(benchmark::State& state, const std::string& why) {
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    g_failed = true;
  }
  for (auto _ : state) {
  }
}

// A failure met in the loop (which the caller then leaves) or after it.
void mark_failed(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  g_failed = true;
}

// 0, or the error of open_session; a mode the server did not switch to counts as EPROTO.
int open(LumoClient& client, const std::string& login, const std::string& password, int type, int mode) {
  client.set_login(login, password);
  client.set_login_type(type);
  client.set_ssl_mode(mode);
  if (const int rc = client.open_session(); rc != 0) return rc;
  return client.active_ssl_mode() == mode ? 0 : EPROTO;
}

int one_call(LumoClient& client, int32_t n, const std::string& text, const std::string& upper) {
  if (const int rc = client.call(kEcho); rc != 0) return rc;
  try {
    client.conn().put_int(n);
    client.put_string(text);
    client.flush();
    if (client.conn().get_int() != static_cast<int32_t>(static_cast<uint32_t>(n) * 6u)) return EBADMSG;
    if (client.get_string() != upper) return EBADMSG;
  } catch (int e) {
    return e;
  }
  return client.wait_end_of_call();
}

void BM_ServerCall(benchmark::State& state, int mode) {
  Env* e = env(state);
  if (!e) return fail(state, "");
  LumoClient client("127.0.0.1", e->port);
  if (const int rc = open(client, kService, kServicePassword, lumo::kLoginSystemUser, mode); rc != 0)
    return fail(state, "login failed: " + std::to_string(rc));
  const std::string text(64, 'q');
  const std::string upper(64, 'Q');
  int32_t n = state.thread_index() * 1000000;
  for (auto _ : state) {
    if (const int rc = one_call(client, ++n, text, upper); rc != 0) {
      mark_failed(state, "call failed: " + std::to_string(rc));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.close_session();
}

void BM_ServerLogin(benchmark::State& state, int mode, bool user) {
  Env* e = env(state);
  if (!e) return fail(state, "");
  for (auto _ : state) {
    LumoClient client("127.0.0.1", e->port);
    const int rc = user ? open(client, kLateLogin, kLatePassword, 0, mode)
                        : open(client, kService, kServicePassword, lumo::kLoginSystemUser, mode);
    if (rc != 0) {
      mark_failed(state, "login failed: " + std::to_string(rc));
      break;
    }
    client.close_session();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindUser(benchmark::State& state) {
  if (!env(state)) return fail(state, "");
  user_info u;
  for (auto _ : state) {
    RPCConn::find_user(kLateLogin, &u);
    benchmark::DoNotOptimize(u.id);
  }
  if (u.id != kLateUser) mark_failed(state, "the user is not in the cache");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindUser);

// ---- The bare loop ----

// The five records of one BM_ServerCall call as the listener's session and LumoClient put
// them on the wire: the call, the call accepted, the arguments (an int and 64 bytes), the
// results (the same sizes) and the end of call.
struct Records {
  std::vector<uint8_t> call, accepted, args, results, end;
};

std::vector<uint8_t> wire(const LumoPacket& p) {
  std::vector<uint8_t> out(p.length());
  size_t len = 0;
  if (p.serialize(out.data(), out.size(), &len) != 0) throw std::runtime_error("serialize failed");
  out.resize(len);
  return out;
}

const Records& records() {
  static const Records r = [] {
    Records out;
    LumoPacket p;
    p.set_code(lumo::kCall);
    p.set_attr_int(lumo::kAttrFunction, kEcho);
    out.call = wire(p);
    p.clear();
    p.set_code(lumo::kSessionData);
    p.set_attr_int(lumo::kAttrFunction, kEcho);
    out.accepted = wire(p);
    p.clear();
    p.set_code(lumo::kSessionData);
    p.push_int(1);
    const std::string text(64, 'q');
    p.push_data(text.data(), text.size());
    out.args = wire(p);
    out.results = out.args;
    p.clear();
    p.set_code(lumo::kSessionData);
    p.set_attr_int(lumo::kAttrStatus, lumo::kStatusEndOfCall);
    out.end = wire(p);
    return out;
  }();
  return r;
}

// One end of a bare connection: whole buffers in and out, through TLS when attached.
struct BareEnd {
  int fd = -1;
  SSL* ssl = nullptr;

  explicit BareEnd(int s) : fd(s) {}
  ~BareEnd() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  BareEnd(const BareEnd&) = delete;
  BareEnd& operator=(const BareEnd&) = delete;

  bool tls(bool server) {
    ssl = SSL_new(server ? lumo_ssl_server_context() : lumo_ssl_client_context());
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return false;
    return (server ? SSL_accept(ssl) : SSL_connect(ssl)) == 1;
  }
  bool put(const std::vector<uint8_t>& b) {
    if (ssl) return SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool take(uint8_t* b, size_t n) {
    size_t got = 0;
    while (got < n) {
      const long r = ssl ? SSL_read(ssl, b + got, static_cast<int>(n - got)) : ::recv(fd, b + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
};

void bare_serve(int fd, bool tls) {
  BareEnd end(fd);
  if (tls && !end.tls(true)) return;
  const Records& r = records();
  uint8_t buf[256];
  while (end.take(buf, r.call.size()) && end.put(r.accepted) && end.take(buf, r.args.size()) && end.put(r.results) &&
         end.put(r.end)) {
  }
}

// The bare listener of a mode on 127.0.0.1: its port, or 0. Accepts until the process ends.
int bare_port(bool tls) {
  static std::mutex mu;
  static int ports[2] = {0, 0};
  std::lock_guard<std::mutex> g(mu);
  int& port = ports[tls ? 1 : 0];
  if (port != 0) return port;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  std::thread([fd, tls] {
    for (;;) {
      const int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) std::thread(bare_serve, s, tls).detach();
    }
  }).detach();
  port = ntohs(a.sin_port);
  return port;
}

void BM_BareCall(benchmark::State& state, int mode) {
  const bool tls = mode != lumo::kSslNone;
  std::string why;
  int port = 0;
  try {
    if (tls) tls_once();
    port = bare_port(tls);
    if (port == 0) why = "no bare listener";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) return fail(state, why);
  BareEnd end(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (end.fd < 0 || setsockopt(end.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      connect(end.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (tls && !end.tls(false)))
    return fail(state, "bare connection failed");
  const Records& r = records();
  uint8_t buf[256];
  for (auto _ : state) {
    if (!end.put(r.call) || !end.take(buf, r.accepted.size()) || !end.put(r.args) ||
        !end.take(buf, r.results.size()) || !end.take(buf, r.end.size())) {
      mark_failed(state, "bare call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Items per second of each benchmark by name (the median when repeated), for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        auto& slot = rates_[run.run_name.function_name];
        if (median || !slot.second) slot = {it->second.value, median};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    for (const char* mode : {"plain", "tls"}) {
      const std::string suffix = std::string("/") + mode + "/8";
      const auto s = rates_.find("BM_ServerCall" + suffix), b = rates_.find("BM_BareCall" + suffix);
      if (s == rates_.end() || b == rates_.end() || b->second.first <= 0) continue;
      std::printf("obx5 / bare, %s/8: %.0f / %.0f calls/s = %.2f\n", mode, s->second.first, b->second.first,
                  s->second.first / b->second.first);
    }
  }

 private:
  std::map<std::string, std::pair<double, bool>> rates_;  // rate, from a median
};

void register_server_benchmarks() {
  for (const auto& [name, mode] : {std::pair<const char*, int>{"plain", lumo::kSslNone}, {"tls", lumo::kSslMode1}}) {
    for (const int n : {1, 8})
      benchmark::RegisterBenchmark((std::string("BM_ServerCall/") + name + "/" + std::to_string(n)).c_str(),
                                   BM_ServerCall, mode)
          ->Threads(n)
          ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("BM_BareCall/") + name + "/8").c_str(), BM_BareCall, mode)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("BM_ServerLogin/") + name).c_str(), BM_ServerLogin, mode, false)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_ServerLogin/plain_user", BM_ServerLogin, lumo::kSslNone, true)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  register_server_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_ratios();
  g_env.reset();
  return g_failed ? 1 : 0;
}
