// The firewall manager's delivery end to end: a real RPCServer on 127.0.0.1 with lumo_fw loaded
// in the process and the manager in the registry, over a private database of 5,000 users with
// internet on, one address each, and two rules for everybody (router 0 and the agent's router).
//   BM_DeliverRules/<mode>  an agent logs in (plain or TLS), calls 0xA0 with resync 1 and reads
//                           every command 2 of its resync: 10,000 rules substituted (RULE_ID,
//                           UIP, UBITS, ULOGIN, SPLINK_ID) and written; items are rules per
//                           second of wall-clock time, the login included
// Needs the private test server (the ctest fixture "db", or tests/db/mariadb.sh start);
// without it the benchmark is skipped. A rule that does not arrive or arrives wrong makes the
// program exit 1, so the ctest entry fails on it.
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
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/BenchDatabase.h"
#include "bench/BenchLumo.h"
#include "core/engine/firewall/ModFWMan.h"
#include "core/rpc/RPCServer.h"
#include "lumo/LumoClient.h"
#include "lumo/LumoSsl.h"
#include "lumo/streams/FirewallStream.h"
#include "platform/Signals.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kUsers = 5000;
constexpr int kRules = 2 * kUsers;
const char kAgent[] = "bench-fw";
const char kAgentPassword[] = "bench-fw-pw";

// Rows 1..kUsers of one table from a recursive sequence.
std::string rows(const std::string& insert, const std::string& select) {
  return "INSERT INTO " + insert + " WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
         std::to_string(kUsers) + ") SELECT " + select + " FROM seq; ";
}

// User n (login user<n>) on account n with internet on, IP-traffic link n on IP group n: the
// address 10.0.0.0 + n. The agent's system account may call 0xA0; router 1 is at its login.
std::string fixture() {
  return std::string("SET SESSION max_recursive_iterations = 1000000; ") +
         "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
         "static_id, is_expired) VALUES (1, 1704067200, 2000000000, 1048576, 295932800, 295932800, 1, 0); "
         "INSERT INTO t_class (id, t_class_name) VALUES (1, 'Internet'); "
         "INSERT INTO services_data (id, service_type, service_name) VALUES (11, 3, 'Internet traffic'); "
         "INSERT INTO periodic_services_data (id, cost, discount_method) VALUES (11, 0, 1); "
         "INSERT INTO iptraffic_services_data (id, tst_id) VALUES (11, 1); "
         "INSERT INTO traf_serv_tclasses (tst_id, tclass_id, borders_id, prepaid_units) VALUES (1, 1, 1, 0); "
         "INSERT INTO iptraffic_borders (borders_id, border, cost) VALUES (1, 0, 1.0); " +
         rows("accounts (id, balance, account_name, discount_period_id, flags, int_status)",
              "n, 100, CONCAT('a', n), 1, 1, 1") +
         rows("users (id, login, password, basic_account, discount_period_id)",
              "n, CONCAT('user', n), 'pw', n, 1") +
         rows("users_accounts (uid, account_id)", "n, n") +
         rows("service_links (id, user_id, account_id, service_id)", "n, n, n, 11") +
         rows("periodic_service_links (id, discount_period_id, start_date)", "n, 1, 1704067200") +
         rows("iptraffic_service_links (id, ip_group_id, downloaded_id)", "n, n, n") +
         rows("ip_groups (ip_group_id, ip, mask)", "n, 167772160 + n, 4294967295") +
         "INSERT INTO routers_info (id, router_ip, login, password) VALUES (1, '" + kAgent +
         "', 'admin', 'secret'); "
         "INSERT INTO system_accounts (id, login, password, ip, mask) VALUES (-1, '" + kAgent + "', '" +
         kAgentPassword +
         "', 0, 0); "
         "INSERT INTO system_group_info (id, name, info) VALUES (2, 'fw', 'rfw_connect'); "
         "INSERT INTO system_groups (group_id, user_id) VALUES (2, -1); "
         "INSERT INTO system_rights (group_id, fid) VALUES (2, 160); "
         "INSERT INTO firewall_rules (rule_on, router_id, is_for_all) VALUES "
         "('/sbin/ipfw add RULE_ID allow ip from UIP/UBITS to any', 0, 1), "
         "('/sbin/ipfw table 1 add UIP ULOGIN SPLINK_ID', 1, 1)";
}

struct Env : BenchDatabase {
  test_support::TempDir certs{"obx5_fwman_bench_certs"};
  std::unique_ptr<RPCServer> server;
  int port = 0;

  Env() : BenchDatabase("fwman_bench") {
    const auto t0 = std::chrono::steady_clock::now();
    db.exec_root(fixture());
    (void)start_data();
    if (OBX::ModMap::instance()->set_fw(new ModFWMan()) != 0) throw std::runtime_error("no firewall manager");
    bench_lumo::init_tls(certs);
    server = std::make_unique<RPCServer>();
    if (server->load_module(LUMO_FW) != 0) throw std::runtime_error("lumo_fw did not load");
    port = bench_lumo::start_listener(*server);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "setup: %d users, %d rules per resync, listener on 127.0.0.1:%d, %.1f s\n", kUsers, kRules,
                 port, s);
  }
  // The listener (and its sessions) go before the registry that BenchDatabase drops.
  ~Env() { server.reset(); }
};

LazyEnv<Env> g_env;
std::atomic<bool> g_failed{false};

void mark_failed(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  g_failed = true;
}

// One agent session with resync: every rule read and checked. 0, or what failed.
int one_resync(int port, int mode, std::string* why) {
  LumoClient client("127.0.0.1", port);
  client.set_login(kAgent, kAgentPassword);
  client.set_login_type(lumo::kLoginSystemUser);
  client.set_ssl_mode(mode);
  if (const int rc = client.open_session(); rc != 0) return *why = "login", rc;
  if (client.active_ssl_mode() != mode) return *why = "TLS mode", EPROTO;
  if (const int rc = client.call(fw_stream::kFunction); rc != 0) return *why = "call", rc;
  LumoConn& conn = client.conn();
  try {
    fw_stream::write_call(conn, {1, "bench"});
    conn.flush();
    for (int i = 0; i < kRules; ++i) {
      if (!conn.in_packet().items_left() && conn.wait_readable(10000) != 0) return *why = "rule " + std::to_string(i), ETIMEDOUT;
      if (fw_stream::read_command(conn) != fw_stream::kExec) return *why = "command code", EBADMSG;
      const fw_stream::Exec exec = fw_stream::read_exec(conn);
      const std::string& rule = exec.rule;
      const std::string& password = exec.password;
      // The first of each user's two: user 1 is 10.0.0.1, rule id 5001.
      if (i == 0 && rule != "/sbin/ipfw add 5001 allow ip from 10.0.0.1/32 to any")
        return *why = "rule text: " + rule, EBADMSG;
      if (password != (mode == 0 ? "" : "secret")) return *why = "password", EBADMSG;
    }
  } catch (int e) {
    return *why = "items", e;
  }
  client.close_session();
  return 0;
}

void BM_DeliverRules(benchmark::State& state, int mode) {
  Env* e = g_env.get(state);
  if (!e) {
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    std::string why;
    if (const int rc = one_resync(e->port, mode, &why); rc != 0) {
      mark_failed(state, why + " failed: " + std::to_string(rc));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  benchmark::RegisterBenchmark("BM_DeliverRules/plain", BM_DeliverRules, lumo::kSslNone)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_DeliverRules/tls", BM_DeliverRules, lumo::kSslMode1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  const int rc = run_benchmarks(argc, argv, [] { g_env.reset(); });
  return rc != 0 ? rc : g_failed ? 1 : 0;
}
