// lumo_radius end to end: a real RPCServer on 127.0.0.1 with the module loaded in the process
// over the private database; one LUMO client plays the RADIUS server on a 0x1004 call.
//   BM_AuthLogRows    0x1050 requests (login, NAS name, 6 attributes) written in a stream, then
//                     waited for until every row is in radius_auth_log: items are rows stored
//                     per second of wall-clock time
//   BM_SessionStart   0x1051 round trips (the reply is the handle), rows written behind:
//                     items are requests answered per second
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start);
// without it the benchmark is skipped. A reply that does not come, or rows that go missing,
// make the program exit 1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/BenchDatabase.h"
#include "bench/BenchLumo.h"
#include "core/engine/radius/ModRadius.h"
#include "core/rpc/RPCServer.h"
#include "lumo/LumoClient.h"
#include "lumo/streams/RadiusUpload.h"
#include "platform/Signals.h"

namespace {

const char kLogin[] = "bench-radius";
const char kPassword[] = "bench-radius-pw";
constexpr int kBatch = 20000;  // requests per iteration of BM_AuthLogRows

struct Env : BenchDatabase {
  std::unique_ptr<RPCServer> server;
  int port = 0;

  Env() : BenchDatabase("radius_module_bench") {
    db.exec_root(std::string("INSERT INTO system_accounts (id, login, password, ip, mask) VALUES (-30, '") + kLogin +
                 "', '" + kPassword +
                 "', 2130706433, 4294967295); "
                 "INSERT INTO system_group_info (id, name, info) VALUES (4, 'radius', ''); "
                 "INSERT INTO system_groups (group_id, user_id) VALUES (4, -30); "
                 "INSERT INTO system_rights (group_id, fid) VALUES (4, 4099), (4, 4100)");
    (void)start_data();
    server = std::make_unique<RPCServer>();
    if (server->load_module(LUMO_RADIUS) != 0) throw std::runtime_error("lumo_radius did not load");
    if (!ModRadius::instance()) throw std::runtime_error("no RADIUS module");
    port = bench_lumo::start_listener(*server);
  }
  ~Env() { server.reset(); }
};

LazyEnv<Env> g_env;
std::atomic<bool> g_failed{false};

void mark_failed(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  g_failed = true;
}

std::unique_ptr<LumoClient> open_upload(int port) {
  auto c = std::make_unique<LumoClient>("127.0.0.1", port);
  c->set_login(kLogin, kPassword);
  c->set_login_type(lumo::kLoginSystemUser);
  if (c->open_session() != 0 || c->call(radius_upload::kFunction) != 0) return nullptr;
  return c;
}

radius_upload::AcctSession start_record(int i) {
  radius_upload::AcctSession s;
  s.account_id = 1;
  s.link_id = 60;
  s.time = 1700000000 + i;
  s.framed_ip = 0x0A090002;
  s.session_id = "bench-" + std::to_string(i);
  s.login = "user" + std::to_string(i % 1000);
  s.nas_name = "nas-bench";
  s.status = 1;
  s.attributes = {{0, 1, {'u'}}, {0, 4, {10, 0, 0, 1}}, {0, 31, {'5', '5', '5'}}};
  return s;
}

// The reply to a 0x1051: every request before it has been handled.
int32_t session_start(LumoConn& conn, int i) {
  radius_upload::write_session_start(conn, start_record(i));
  conn.flush();
  if (conn.wait_readable(10000) != 0) throw int{ETIMEDOUT};
  return radius_upload::read_reply(conn);
}

void BM_AuthLogRows(benchmark::State& state) {
  Env* e = g_env.get(state);
  if (!e) {
    for (auto _ : state) {
    }
    return;
  }
  auto client = open_upload(e->port);
  if (!client) return mark_failed(state, "login or call");
  LumoConn& conn = client->conn();
  radius_upload::AuthLogRecord rec;
  rec.time = 1700000000;
  rec.reply_code = 2;
  rec.nas_name = "nas-bench";
  rec.accepted = 1;
  rec.attributes = {{0, 1, {'u', 's', 'e', 'r'}},  {0, 2, {'p', 'w'}},       {0, 4, {10, 0, 0, 1}},
                    {0, 5, {0, 0, 0, 7}},          {0, 31, {'5', '5', '5'}}, {0, 61, {0, 0, 0, 5}}};
  const uint64_t before = ModRadius::instance()->rows().rows_written();
  int n = 0;
  try {
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) {
        rec.login = "user" + std::to_string(i);
        radius_upload::write_auth_log(conn, rec);
        conn.flush();
      }
      (void)session_start(conn, n);
      ModRadius::instance()->rows().drain();
      n += kBatch;
    }
  } catch (int err) {
    return mark_failed(state, "request failed: " + std::to_string(err));
  }
  const uint64_t written = ModRadius::instance()->rows().rows_written() - before;
  // Each iteration also stored its one session row.
  if (written != static_cast<uint64_t>(n) + state.iterations()) mark_failed(state, "rows missing");
  state.SetItemsProcessed(n);
  client->close_session();
}

void BM_SessionStart(benchmark::State& state) {
  Env* e = g_env.get(state);
  if (!e) {
    for (auto _ : state) {
    }
    return;
  }
  auto client = open_upload(e->port);
  if (!client) return mark_failed(state, "login or call");
  int i = 0;
  try {
    for (auto _ : state)
      if (session_start(client->conn(), i++) < 1) return mark_failed(state, "no handle");
  } catch (int err) {
    return mark_failed(state, "request failed: " + std::to_string(err));
  }
  ModRadius::instance()->rows().drain();
  state.SetItemsProcessed(state.iterations());
  client->close_session();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  benchmark::RegisterBenchmark("BM_AuthLogRows", BM_AuthLogRows)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SessionStart", BM_SessionStart)->UseRealTime()->Unit(benchmark::kMicrosecond);
  const int rc = run_benchmarks(argc, argv, [] { g_env.reset(); });
  return rc != 0 ? rc : g_failed ? 1 : 0;
}
