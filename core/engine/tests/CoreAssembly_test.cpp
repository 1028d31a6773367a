// The core's module assembly, seen from a child obx5_core: what it builds from the keys of its
// configuration and the settings of its database (the LUMO listeners, the collector's address,
// the log's mail sink), and the demo of scripts/run-core.sh brought up whole, with a real
// firewall agent, NetFlow and mail, and stopped while all of it is live.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "core/rpc/RPCServer.h"
#include "foundation/tests/MailTestSupport.h"
#include "lumo/LumoClient.h"
#include "tests/support/FreePort.h"
#include "tests/support/LedgerCheck.h"

namespace {

using namespace core_test;

const std::string kLumoTestmod = OBX5_LUMO_TESTMOD;
const std::string kLumoCall = OBX5_LUMO_CALL;

// A system account allowed every function, from 127.0.0.1 only.
const char* const kLumoAccounts =
    "INSERT INTO system_accounts (id, login, password, ip, mask) VALUES (-7, 'svc1', 'svc1-pw', 2130706433, "
    "4294967295);"
    "INSERT INTO system_group_info (id, name, info) VALUES (1, 'all', '');"
    "INSERT INTO system_groups (group_id, user_id) VALUES (1, -7)";

// Runs the python client; its output and exit status.
struct CallResult {
  int status = -1;
  std::string out;
};

CallResult lumo_call(const std::string& dir, const std::vector<std::string>& args) {
  const std::string out = dir + "/lumo_call.out";
  std::vector<std::string> argv = {"/usr/bin/python3", kLumoCall};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = 0;
  const pid_t pid = engine_test::spawn(argv[0], {argv.begin() + 1, argv.end()}, engine_test::core_environment(), out,
                                       dir + "/lumo_call.err", "", &rc);
  CallResult r;
  if (pid < 0) return r;
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = read_file(out) + read_file(dir + "/lumo_call.err");
  return r;
}

class CoreLumo : public CoreProcess {
 protected:
  // The core on db() with the lines given after the database's; waits for its start-up.
  void start_core(const std::string& lines) {
    db().exec_root(kLumoAccounts);
    const std::string cfg = write_db_config(dir_.path + "/obx5.cfg", "nfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                                                                         std::to_string(engine_test::free_udp_port()) +
                                                                         "\n" + lines);
    start({"-d", "-c", cfg});
    ASSERT_TRUE(wait_for_handlers(kConsoleSignals)) << "stderr:\n" << err();
  }

  // SIGINT, and the console stop's exit status.
  void stop_core() {
    ASSERT_EQ(kill(pid_, SIGINT), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
  }

  static std::string ready(const std::string& host, int port) {
    return "RPCServer@" + host + ": [LUMO: 2.3]: Ready to accept connections on " + host + ":" + std::to_string(port);
  }
};

TEST_F(CoreLumo, ListenersFollowTheBindKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::string> listening;  // hosts that accept logins
    // A level prefix and the text after the time; "{port}" stands for the port.
    std::vector<std::pair<std::string, std::string>> log_lines;
    std::string taken = "";  // a host whose port something else listens on
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"one", {"127.0.0.1"}, {"127.0.0.1"}, {}},
      {"two", {"127.0.0.1", "127.0.0.2"}, {"127.0.0.1", "127.0.0.2"}, {}},
      {"duplicate",
       {"127.0.0.1", "127.0.0.1"},
       {"127.0.0.1"},
       {{" ERROR : ", "ModMap: Module 'rpc@127.0.0.1' already exist"}}},
      // The first listener, which holds the modules, listens nowhere; the one that listens
      // shares them.
      {"empty first value", {"", "127.0.0.1"}, {"127.0.0.1"}, {}},
      {"not an address",
       {"localhost", "127.0.0.2"},
       {"127.0.0.2"},
       {{" ERROR : ", "RPCServer: lumo_bind_host 'localhost' is not an IPv4 address: not listening there"}}},
      // Start-up goes on; the other listener serves.
      {"a port taken",
       {"127.0.0.1", "127.0.0.2"},
       {"127.0.0.2"},
       {{"*CRIT  : ", "RPCServer@127.0.0.1: Unable to bind to address 127.0.0.1:{port}: Address already in use"}},
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_db();
    const int port = engine_test::free_tcp_port();
    std::unique_ptr<test_support::HeldPort> holder;
    if (!c.taken.empty()) {
      holder = std::make_unique<test_support::HeldPort>(SOCK_STREAM, c.taken.c_str(), port);
      ASSERT_EQ(holder->port(), port);
    }
    std::string lines = "lumo_bind_port = " + std::to_string(port) + "\nlumo_lib_file = " + kLumoTestmod + "\n";
    for (const std::string& h : c.hosts) lines += "lumo_bind_host = " + h + "\n";
    start_core(lines);
    for (const std::string& h : c.listening) {
      ASSERT_TRUE(wait_for_stderr(ready(h, port))) << err();
      const CallResult r = lumo_call(dir_.path, {"--host", h, "--port", std::to_string(port), "--login", "svc1",
                                                 "--password", "svc1-pw", "--login-type", "1", "--code", "0x10",
                                                 "--int", "7", "--string", "abc"});
      EXPECT_EQ(r.status, 0) << h << "\n" << r.out << err();
      EXPECT_NE(r.out.find("int 42\nstring ABC\n"), std::string::npos) << r.out;
    }
    stop_core();
    const std::string log = err();
    // The modules load whether or not anything listens.
    EXPECT_TRUE(has_log_line(log, " Info  : ", "RPCFMan: Loading RPC Functions from " + kLumoTestmod)) << log;
    EXPECT_EQ(count_of(log, "Ready to accept connections"), c.listening.size()) << log;
    for (const std::string& h : c.listening)
      EXPECT_NE(log.find("Sub-Module 'rpc@" + h + "' inserted..."), std::string::npos) << log;
    for (auto [prefix, text] : c.log_lines) {
      if (const size_t at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(port));
      EXPECT_TRUE(has_log_line(log, prefix, text)) << text << "\n" << log;
    }
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  }
}

// What an operator sees: python speaks LUMO to the core, plain and over TLS, and the log
// tells the session's story in the core's own words.
TEST_F(CoreLumo, APythonClientCallsTheTestModule) {
  test_support::TempDir certs("obx5_core_lumo_certs");
  ASSERT_EQ(platform_run({"/bin/bash", OBX5_LUMO_MAKE_CERTS, certs.path}), 0);
  const int port = engine_test::free_tcp_port();
  start_core("lumo_bind_host = 127.0.0.1\nlumo_bind_port = " + std::to_string(port) + "\nlumo_lib_file = " +
             kLumoTestmod + "\nlumo_ssl_cert_file = " + certs.file("server.pem") + "\nlumo_ssl_key_file = " +
             certs.file("server.key") + "\n");
  ASSERT_TRUE(wait_for_stderr(ready("127.0.0.1", port))) << err();
  const std::vector<std::string> common = {"--host", "127.0.0.1", "--port", std::to_string(port), "--login", "SVC1",
                                           "--password", "svc1-pw", "--login-type", "1", "--code", "0x10",
                                           "--int", "-3", "--string", "tls ok"};
  CallResult plain = lumo_call(dir_.path, common);
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_NE(plain.out.find("granted role=1\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("int -18\nstring TLS OK\n"), std::string::npos) << plain.out;
  std::vector<std::string> tls = common;
  tls.insert(tls.end(), {"--ssl-mode", "1", "--ca", certs.file("ca.pem")});
  CallResult secured = lumo_call(dir_.path, tls);
  EXPECT_EQ(secured.status, 0) << secured.out << err();
  EXPECT_NE(secured.out.find("int -18\nstring TLS OK\n"), std::string::npos) << secured.out;
  CallResult wrong = lumo_call(dir_.path, {"--host", "127.0.0.1", "--port", std::to_string(port), "--login", "svc1",
                                           "--password", "not-it", "--login-type", "1", "--code", "0x10"});
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_NE(wrong.out.find("rejected"), std::string::npos) << wrong.out;
  stop_core();

  const std::string log = err();
  for (const std::string& line :
       {std::string("RPCServer@127.0.0.1: Client connecting: 127.0.0.1:"), std::string("RPCConn: Connection from: 127.0.0.1:"),
        std::string("RPCConn: Service <svc1@127.0.0.1> is connecting"),
        std::string("RPCConn<svc1@127.0.0.1>: Access granted to <svc1@127.0.0.1> (UID: -7)"),
        std::string("RPCConn[SSL]<svc1@127.0.0.1>: Access granted to [SSL]<svc1@127.0.0.1> (UID: -7)"),
        std::string("RPCConn[SSL]<svc1@127.0.0.1>: SSL type requested: TLSv1(1)"),
        std::string("RPCConn<svc1@127.0.0.1>: Call: 0x0010"), std::string("RPCConn<svc1@127.0.0.1>: Call finished..."),
        std::string("RPCConn<svc1@127.0.0.1>: Connection terminated by peer"),
        std::string("RPCConn: Packet sign is invalid. Access violation from <svc1@127.0.0.1>"),
        std::string("RPCConn: Access rejected to <127.0.0.1:")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("svc1-pw"), std::string::npos) << "a password in the log";
}

// The stop ends live sessions, one of them inside a call that streams, before the data
// module and the store go; under AddressSanitizer nothing touches a freed object.
TEST_F(CoreLumo, AStopEndsLiveSessionsCleanly) {
  const int port = engine_test::free_tcp_port();
  start_core("lumo_bind_host = 127.0.0.1\nlumo_bind_host = 127.0.0.2\nlumo_bind_port = " + std::to_string(port) +
             "\nlumo_lib_file = " + kLumoTestmod + "\n");
  ASSERT_TRUE(wait_for_stderr(ready("127.0.0.2", port))) << err();
  std::vector<std::unique_ptr<LumoClient>> clients;
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    for (int streaming = 0; streaming < 2; ++streaming) {
      auto c = std::make_unique<LumoClient>(host, port);
      c->set_login("svc1", "svc1-pw");
      c->set_login_type(1);
      ASSERT_EQ(c->open_session(), 0) << host << "\n" << err();
      if (streaming) {
        ASSERT_EQ(c->call(0x13), 0) << err();
        EXPECT_EQ(c->conn().get_int(), 0);
        EXPECT_EQ(c->conn().get_int(), 1);
      }
      clients.push_back(std::move(c));
    }
  }
  stop_core();
  const std::string log = err();
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not end in time"), std::string::npos) << log;
  // The streaming calls ended through their handler's failed write.
  EXPECT_EQ(count_of(log, "Function 0x0013 failed: error "), 2u) << log;
  EXPECT_LT(log.rfind("Session closed..."), log.find("Sub-Module 'dba' erased...")) << log;
}

// A handler still busy when the sessions' drain gives up keeps every module in place: the
// stop waits for it, and only then do the modules go (under AddressSanitizer, a module freed
// under it would be reported).
TEST_F(CoreLumo, AStopWaitsForAHandlerThatOutlivesTheDrain) {
  const int port = engine_test::free_tcp_port();
  start_core("lumo_bind_host = 127.0.0.1\nlumo_bind_port = " + std::to_string(port) + "\nlumo_lib_file = " +
             kLumoTestmod + "\n");
  ASSERT_TRUE(wait_for_stderr(ready("127.0.0.1", port))) << err();
  LumoClient client("127.0.0.1", port);
  client.set_login("svc1", "svc1-pw");
  client.set_login_type(1);
  ASSERT_EQ(client.open_session(), 0) << err();
  ASSERT_EQ(client.call(0x14), 0) << err();
  client.conn().put_int(RPCServer::kSessionDrainMs + 1500);
  ASSERT_EQ(client.flush(), 0);
  ASSERT_TRUE(wait_for_stderr("Call: 0x0014")) << err();
  stop_core();

  const std::string log = err();
  EXPECT_TRUE(has_log_line(log, "*CRIT  : ", "RPCServer@127.0.0.1: 1 LUMO sessions did not end in time")) << log;
  const size_t ended = log.find("OBX5 Core: The last LUMO session has ended");
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(log.find("Session closed..."), ended) << log;
  EXPECT_LT(ended, log.find("Sub-Module 'busmod' erased...")) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// --- The collector's address and the log's mail sink ------------------------------------

// "Socket attached to host:port", or the bind's failure there (another test's core may hold
// the default port): either way the collector took that address.
bool collector_tried(const std::string& log, const std::string& address) {
  return log.find("NFBuffer: Socket attached to " + address + "\n") != std::string::npos ||
         log.find("NFBuffer: Unable to bind to address " + address + ": ") != std::string::npos;
}

TEST_F(CoreProcess, CollectorListensWhereItsKeysSayOrOnTheDefaults) {
  const int port = engine_test::free_udp_port();
  ASSERT_GT(port, 0);
  struct Case {
    const char* name;
    std::string lines;
    std::string address;
  };
  const Case cases[] = {
      {"no key", "", "0.0.0.0:9997"},
      {"port only", "nfbuffer_port = " + std::to_string(port) + "\n", "0.0.0.0:" + std::to_string(port)},
      {"host only", "nfbuffer_host = 127.0.0.1\n", "127.0.0.1:9997"},
      {"empty host", "nfbuffer_host =\nnfbuffer_port = " + std::to_string(port) + "\n",
       "0.0.0.0:" + std::to_string(port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({"-d", "-c", write_db_config(dir_.path + "/obx5.cfg", c.lines)});
    EXPECT_TRUE(wait_while_running([&] { return collector_tried(err(), c.address); })) << err();
    ASSERT_EQ(kill(pid_, SIGINT), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == 255) << e;
    // Without nfbuffer_exporter no router is trusted.
    EXPECT_TRUE(has_log_line(err(), " ERROR : ",
                             "NFBuffer: No NetFlow exporter configured (nfbuffer_exporter); datagrams are dropped"))
        << err();
  }
}

// The operator's mail settings reach the log's mail sink: a critical line (a NetFlow port that
// another socket holds) is mailed through smtp_relay on port 25, greeting with smtp_fqdn, from
// smtp_sender to smtp_recipient; a setting left out keeps the sink's own. The relay is a real
// SMTP sink on port 25 of a loopback address of its own, which only root may bind.
TEST_F(CoreProcess, MailSettingsReachTheLogsMailSink) {
  if (geteuid() != 0) GTEST_SKIP() << "binding port 25 needs root";
  const std::string relay = "127.0.0.25";
  mailtest::SmtpSink sink;
  ASSERT_EQ(sink.start(dir_.path, relay, 25), "");
  // Held by the test: the collector's bind fails at level 2.
  const test_support::HeldPort held(SOCK_DGRAM, "127.0.0.1");
  ASSERT_GT(held.port(), 0);
  const std::string port = std::to_string(held.port());

  struct Case {
    const char* name;
    std::string settings;  // rows of obx5_settings
    std::string helo, from, to;
  };
  const Case cases[] = {
      {"every setting",
       "('smtp_relay', '" + relay + "'), ('smtp_fqdn', 'core.isp.test'), ('smtp_recipient', 'noc@isp.test'), "
       "('smtp_sender', 'billing@isp.test')",
       "core.isp.test", "billing@isp.test", "noc@isp.test"},
      {"the relay alone", "('smtp_relay', '" + relay + "')", "localhost", "obx5_core", "root"},
  };
  size_t mails = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_db().exec_root("INSERT INTO obx5_settings (variable, value) VALUES " + c.settings);
    start({"-d", "-c", write_db_config(dir_.path + "/obx5.cfg",
                                       "nfbuffer_host = 127.0.0.1\nnfbuffer_port = " + port + "\n")});
    const std::vector<std::string> stored = sink.wait_for(++mails);
    ASSERT_EQ(stored.size(), mails) << err() << read_file(dir_.path + "/sink.log");
    mailtest::StoredMail mail;
    ASSERT_EQ(mailtest::decode_mail(stored.back(), &mail), "");
    EXPECT_EQ(mail.helo, c.helo);
    EXPECT_EQ(mail.mail_from, c.from);
    EXPECT_EQ(mail.rcpt_to, c.to);
    EXPECT_NE(mail.body.find("Unable to bind to address 127.0.0.1:" + port), std::string::npos) << mail.body;
    ASSERT_EQ(kill(pid_, SIGINT), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == 255) << e;
  }
}

// --- The demo ---------------------------------------------------------------------------

constexpr long kMegabyte = 1048576;

// The demo of scripts/run-core.sh on the test's database: sql/demo.sql, the keys the script
// writes (LUMO on 127.0.0.1 with TLS, here from the test CA, the function module lumo_fw,
// NetFlow from 127.0.0.1), an SMTP sink for the demo's mail, and the firewall agent logging in
// with a password the test sets, as the script does.
class CoreDemo : public CoreProcess {
 protected:
  static constexpr const char* kAgentPassword = "demo-agent-5c81e2";

  void SetUp() override {
    CoreProcess::SetUp();
    ASSERT_EQ(platform_run({"/bin/bash", OBX5_LUMO_MAKE_CERTS, certs_.path}), 0);
    ASSERT_EQ(sink_.start(dir_.path), "");
    raw_ = dir_.path + "/raw";
    fw_ = dir_.path + "/fw";
    fs::create_directory(raw_);
    fs::create_directory(fw_);
    db().load_sql_file((source_root() / "sql/demo.sql").string());
    db().exec_root(std::string("UPDATE system_accounts SET password = '") + kAgentPassword +
                   "' WHERE login = 'rfw_demo';"
                   "UPDATE obx5_settings SET value = '" + std::to_string(sink_.port()) +
                   "' WHERE variable = 'smtp_port';"
                   "INSERT INTO obx5_settings (variable, value) VALUES ('raw_prefix', '" + raw_ + "')");
    lumo_port_ = engine_test::free_tcp_port();
    nf_port_ = engine_test::free_udp_port();
    cfg_ = write_db_config(dir_.path + "/obx5.cfg",
                           "lumo_bind_host = 127.0.0.1\nlumo_bind_port = " + std::to_string(lumo_port_) +
                               "\nlumo_ssl_cert_file = " + certs_.file("server.pem") +
                               "\nlumo_ssl_key_file = " + certs_.file("server.key") +
                               "\nlumo_lib_file = " + OBX5_LUMO_FW + "\nnfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                               std::to_string(nf_port_) + "\nnfbuffer_exporter = 127.0.0.1\n");
  }

  void TearDown() override {
    stop_agent();
    CoreProcess::TearDown();
  }

  void start_demo() {
    start({"-d", "-c", cfg_});
    ASSERT_TRUE(wait_for_stderr("[LUMO: 2.3]: Ready to accept connections on 127.0.0.1:" + std::to_string(lumo_port_)))
        << err();
  }

  // obx5_rfw -f, verifying the core against the test CA; its rules run in fw_, its BasePath.
  void start_agent() {
    const std::string cfg = dir_.path + "/rfw5.cfg";
    write_file(cfg, "core_host = 127.0.0.1\ncore_port = " + std::to_string(lumo_port_) +
                        "\nrfw_login = rfw_demo\nrfw_password = " + kAgentPassword +
                        "\nrfw_ssl_type = tls1\nrfw_ssl_ca_file = " + certs_.file("ca.pem") +
                        "\nrfw_name = demo\nlog_level = 3\n");
    const std::string registry = dir_.path + "/rfw.registry";
    write_file(registry, std::string(kRegistrySection) + "BasePath=" + fw_ + "\n");
    std::vector<std::string> env = engine_test::core_environment();
    env.push_back("OBX5_REGISTRY_FILE=" + registry);
    int rc = 0;
    agent_ = engine_test::spawn(OBX5_RFW_BINARY, {"-f", "-c", cfg}, env, dir_.path + "/rfw.out", agent_log_path(),
                                fw_, &rc);
    ASSERT_GT(agent_, 0) << strerror(rc);
  }

  // SIGTERM; the agent's wait status, -1 when none runs.
  int stop_agent() {
    if (agent_ <= 0) return -1;
    kill(agent_, SIGTERM);
    int ws = 0;
    waitpid(agent_, &ws, 0);
    agent_ = -1;
    return ws;
  }

  std::string agent_log_path() const { return dir_.path + "/rfw.err"; }

  // The agent has run the rule that makes this file.
  bool agent_made(const std::string& file) {
    return wait_while_running([&] { return fs::exists(fw_ + "/" + file); });
  }

  int send_flow(const std::string& dst, long bytes) {
    return run_sender({"--port", std::to_string(nf_port_), "--dst", dst, "--bytes", std::to_string(bytes)});
  }

  double balance(int account) { return account_balance(db(), account); }

  // The payer's periods last `length` seconds, the first ending 3 s from now.
  void short_payer_periods(int length) {
    db().exec_root("UPDATE discount_periods SET periodic_type = 1048576, canonical_len = " + std::to_string(length) +
                   ", custom_duration = " + std::to_string(length) + ", start_date = UNIX_TIMESTAMP() + 3 - " +
                   std::to_string(length) + ", end_date = UNIX_TIMESTAMP() + 3 WHERE id = 4");
  }
  // The payer's invoices: id and is_mailed, oldest first.
  std::vector<std::vector<std::string>> payer_invoices() {
    return db().query_root("SELECT id, is_mailed FROM invoices WHERE account_id = 4 ORDER BY id");
  }
  // How often the sink got each invoice of the payer, by its attachment's name.
  std::map<std::string, int> delivered() {
    std::map<std::string, int> out;
    for (const std::string& file : sink_.messages()) {
      mailtest::StoredMail mail;
      EXPECT_EQ(mailtest::decode_mail(file, &mail), "");
      for (const mailtest::Attachment& a : mail.attachments) ++out[a.name];
    }
    return out;
  }
  void stop_core() {
    ASSERT_EQ(kill(pid_, SIGINT), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
  }

  // No password of the demo in either program's log, and no sanitizer report.
  void expect_clean_logs() {
    const std::string core_log = err(), agent_log = read_file(agent_log_path());
    for (const std::string& secret : {std::string(kAgentPassword), db().password()}) {
      EXPECT_EQ(core_log.find(secret), std::string::npos) << "a password in the core's log";
      EXPECT_EQ(agent_log.find(secret), std::string::npos) << "a password in the agent's log";
    }
    EXPECT_EQ(core_log.find("Sanitizer"), std::string::npos) << core_log;
  }

  test_support::TempDir certs_{"obx5_core_demo_certs"};
  mailtest::SmtpSink sink_;
  std::string raw_, fw_, cfg_;
  int lumo_port_ = -1, nf_port_ = -1;
  pid_t agent_ = -1;
};

// The README's walk: every module comes up, the agent logs in over TLS and gets the
// subscriber's on-rule, NetFlow for 10.0.0.5 charges account 3 and more of it blocks the
// account and runs the off-rule, and the payer's period closes with its invoice in the mail.
TEST_F(CoreDemo, TheDemoRunsWhole) {
  // The payer's period ends in a few seconds rather than a minute after the load.
  db().exec_root("UPDATE discount_periods SET end_date = UNIX_TIMESTAMP() + 3 WHERE id = 4");
  const LedgerSnapshot before = take_ledger_snapshot(db());
  ASSERT_NO_FATAL_FAILURE(start_demo());
  ASSERT_NO_FATAL_FAILURE(start_agent());

  EXPECT_TRUE(agent_made("fw-3-on")) << err() << "\nagent:\n" << read_file(agent_log_path());
  // 6 MB at 1.0 a megabyte passes the barrier and is charged at once.
  ASSERT_EQ(send_flow("10.0.0.5", 6 * kMegabyte), 0);
  EXPECT_TRUE(wait_while_running([&] { return balance(3) == 94; })) << "balance " << balance(3) << "\n" << err();
  ASSERT_EQ(send_flow("10.0.0.5", 100 * kMegabyte), 0);
  EXPECT_TRUE(agent_made("fw-3-off")) << "balance " << balance(3) << "\n" << err();

  const std::vector<std::string> mails = sink_.wait_for(1);
  ASSERT_FALSE(mails.empty()) << err();
  mailtest::StoredMail mail;
  ASSERT_EQ(mailtest::decode_mail(mails.front(), &mail), "");
  EXPECT_EQ(mail.rcpt_to, "payer@demo.example");
  ASSERT_EQ(mail.attachments.size(), 1u);
  const auto invoice = db().query_root("SELECT MAX(id) FROM invoices WHERE account_id = 4");
  ASSERT_FALSE(invoice.empty());
  EXPECT_EQ(mail.attachments[0].name, "4_" + invoice[0][0] + ".html");
  EXPECT_NE(mail.attachments[0].data.find("Абонентская плата(22)"), std::string::npos);
  EXPECT_NE(mail.attachments[0].data.find("Демосвязь"), std::string::npos);

  ASSERT_EQ(kill(pid_, SIGINT), 0);
  const Exit e = wait_exit();
  EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
  const int agent_status = stop_agent();
  EXPECT_TRUE(WIFEXITED(agent_status) && WEXITSTATUS(agent_status) == 0) << read_file(agent_log_path());

  const std::string log = err();
  for (const char* key : {"busmod", "config", "dba", "dba:ctx", "dba:giga", "fw", "logger", "nfbuffer", "obxctx",
                          "rehash", "rpc@127.0.0.1"})
    EXPECT_EQ(count_of(log, std::string("ModMap: Sub-Module '") + key + "' inserted...\n"), 1u) << key;
  EXPECT_NE(log.find("RPCConn[SSL]<rfw_demo@127.0.0.1>: Access granted to [SSL]<rfw_demo@127.0.0.1> (UID: -10)"),
            std::string::npos)
      << log;
  // Flows come in only once the function modules are loaded.
  const size_t loaded = log.find("RPCFMan: Loading RPC Functions from " + std::string(OBX5_LUMO_FW));
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_LT(loaded, log.find("NFBuffer: Socket attached to 127.0.0.1:" + std::to_string(nf_port_))) << log;
  expect_clean_logs();
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;
}

// The stop while all of it is live: the agent on its 0xA0 call, a session that has logged in
// and waits to call, and NetFlow still arriving. The sessions end and the collector stops
// before any module goes; nothing reaches a module that is gone (AddressSanitizer would say),
// and what was charged up to the stop is booked whole.
TEST_F(CoreDemo, AStopWithSessionsAnAgentAndFlowsLive) {
  const LedgerSnapshot before = take_ledger_snapshot(db());
  ASSERT_NO_FATAL_FAILURE(start_demo());
  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_TRUE(agent_made("fw-3-on")) << err() << "\nagent:\n" << read_file(agent_log_path());
  LumoClient waiting("127.0.0.1", lumo_port_);
  waiting.set_login("rfw_demo", kAgentPassword);
  waiting.set_login_type(1);
  ASSERT_EQ(waiting.open_session(), 0) << err();

  // A megabyte every 2 ms for 20 s: the stop comes in the middle of them.
  int rc = 0;
  const pid_t sender = engine_test::spawn(
      "/usr/bin/python3",
      {(source_root() / "scripts/send_netflow.py").string(), "--port", std::to_string(nf_port_), "--dst", "10.0.0.5",
       "--bytes", std::to_string(kMegabyte), "--datagrams", "10000", "--pace-ms", "2"},
      engine_test::core_environment(), dir_.path + "/sender.out", dir_.path + "/sender.err", "", &rc);
  ASSERT_GT(sender, 0) << strerror(rc);
  EXPECT_TRUE(wait_while_running([&] { return balance(3) < 90; })) << err();

  ASSERT_EQ(kill(pid_, SIGINT), 0);
  const Exit e = wait_exit();
  kill(sender, SIGKILL);
  waitpid(sender, nullptr, 0);
  EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
  stop_agent();

  const std::string log = err();
  EXPECT_EQ(log.find("did not end in time"), std::string::npos) << log;
  // Both sessions ended before the first module went.
  EXPECT_EQ(count_of(log, "Session closed...\n"), 2u) << log;
  const size_t first_erased = log.find("Sub-Module 'busmod' erased...");
  ASSERT_NE(first_erased, std::string::npos) << log;
  EXPECT_LT(log.rfind("Session closed..."), first_erased) << log;
  EXPECT_LT(log.find("NFBuffer: Received "), first_erased) << log;
  expect_clean_logs();
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;
}

// The relay is down when the payer's period closes: the invoice stays unmailed; the relay back,
// the next close offers it again beside its own, and each goes once and is counted then.
TEST_F(CoreDemo, AnInvoiceTheRelayDidNotTakeGoesAtTheNextClose) {
  short_payer_periods(6);
  const int port = sink_.port();
  sink_.stop();
  const LedgerSnapshot before = take_ledger_snapshot(db());
  ASSERT_NO_FATAL_FAILURE(start_demo());
  const std::string refused =
      "BusMailer: mail to payer@demo.example through 127.0.0.1:" + std::to_string(port) + " not sent: EINVAL";
  ASSERT_TRUE(wait_while_running([&] { return err().find(refused) != std::string::npos; })) << err();
  const auto first = payer_invoices();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][1], "0") << "counted as mailed with the relay down";

  ASSERT_EQ(sink_.start(dir_.path, "127.0.0.1", port), "");
  ASSERT_GE(sink_.wait_for(2, std::chrono::seconds(30)).size(), 2u) << err();
  ASSERT_TRUE(wait_while_running([&] {
    const auto now = payer_invoices();
    return now.size() >= 2 && now[0][1] == "1" && now[1][1] == "1";
  })) << err();
  ASSERT_NO_FATAL_FAILURE(stop_core());
  const std::map<std::string, int> got = delivered();
  for (const auto& invoice : payer_invoices()) {
    SCOPED_TRACE(invoice[0]);
    auto it = got.find("4_" + invoice[0] + ".html");
    if (invoice[1] == "1") {
      EXPECT_TRUE(it != got.end() && it->second == 1) << "mailed, but not once";
    }
  }
  EXPECT_EQ(count_of(err(), refused), 1u) << err();
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;
}

// The relay takes the connection and never answers; two closes queue the payer's invoices
// behind the stalled mail. The stop cuts it short at once and counts none of them; after the
// restart, with the relay answering, the start-up offers them and each goes once.
TEST_F(CoreDemo, AStopCountsNoInvoiceItDidNotSendAndTheRestartSendsThem) {
  short_payer_periods(4);
  int silent_port = 0;
  const int silent = mailtest::listen_loopback(16, &silent_port);
  ASSERT_GE(silent, 0);
  db().exec_root("UPDATE obx5_settings SET value = '" + std::to_string(silent_port) +
                 "' WHERE variable = 'smtp_port'");
  const LedgerSnapshot before = take_ledger_snapshot(db());
  ASSERT_NO_FATAL_FAILURE(start_demo());
  ASSERT_TRUE(wait_while_running([&] { return payer_invoices().size() >= 2; })) << err();
  ASSERT_TRUE(wait_while_running([&] { return err().find("BusMailer: call SmtpLogger::smtp") != std::string::npos; }));
  const auto stopping = Clock::now();
  ASSERT_NO_FATAL_FAILURE(stop_core());
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5)) << "the stop waited for the silent relay";
  close(silent);
  const auto queued = payer_invoices();
  for (const auto& invoice : queued) EXPECT_EQ(invoice[1], "0") << "invoice " << invoice[0] << " counted unsent";
  EXPECT_TRUE(sink_.messages().empty());

  db().exec_root("UPDATE obx5_settings SET value = '" + std::to_string(sink_.port()) +
                 "' WHERE variable = 'smtp_port'");
  ASSERT_NO_FATAL_FAILURE(start_demo());
  EXPECT_TRUE(wait_while_running([&] { return err().find("InvoiceDoc: Unmailed invoices of 1 accounts offered again") !=
                                             std::string::npos; }))
      << err();
  ASSERT_GE(sink_.wait_for(queued.size()).size(), queued.size()) << err();
  ASSERT_TRUE(wait_while_running([&] {
    const auto now = payer_invoices();
    for (size_t i = 0; i < queued.size(); ++i)
      if (now[i][1] != "1") return false;
    return true;
  })) << err();
  ASSERT_NO_FATAL_FAILURE(stop_core());
  const std::map<std::string, int> got = delivered();
  for (const auto& invoice : queued) {
    auto it = got.find("4_" + invoice[0] + ".html");
    EXPECT_TRUE(it != got.end() && it->second == 1) << "invoice " << invoice[0] << " not delivered once";
  }
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;
}

}  // namespace
