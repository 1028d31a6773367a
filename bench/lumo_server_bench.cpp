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
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start);
// without it the benchmarks are skipped. A refused login or call, a wrong answer or a user
// missing from the cache makes the program exit 1, so the ctest entry fails on them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "bench/BenchDatabase.h"
#include "bench/BenchLumo.h"
#include "core/data/records/user_info.h"
#include "core/rpc/RPCConn.h"
#include "core/rpc/RPCServer.h"
#include "lumo/LumoClient.h"
#include "lumo/LumoSsl.h"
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

struct Env : BenchDatabase {
  test_support::TempDir certs{"obx5_lumo_server_bench_certs"};
  std::unique_ptr<RPCServer> server;
  int port = 0;

  Env() : BenchDatabase("lumo_server_bench") {
    const auto t0 = std::chrono::steady_clock::now();
    db.exec_root(fixture());
    (void)start_data();
    bench_lumo::init_tls(certs);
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

void register_server_benchmarks() {
  for (const auto& [name, mode] : {std::pair<const char*, int>{"plain", lumo::kSslNone}, {"tls", lumo::kSslMode1}}) {
    for (const int n : {1, 8})
      benchmark::RegisterBenchmark((std::string("BM_ServerCall/") + name + "/" + std::to_string(n)).c_str(),
                                   BM_ServerCall, mode)
          ->Threads(n)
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
  const int rc = run_benchmarks(argc, argv, [] { g_env.reset(); });
  return rc != 0 ? rc : g_failed ? 1 : 0;
}
