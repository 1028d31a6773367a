#pragma once
// What the firewall manager's tests and benchmark share: the private database with
// tests/fixtures/firewall.sql, the manager in the registry, a real listener on 127.0.0.1 with
// lumo_fw loaded, and agents that are real LUMO clients reading their commands; every wait is
// bounded, so a silent core fails a test instead of hanging it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/data/tests/DataTestSupport.h"
#include "core/engine/firewall/ModFWMan.h"
#include "core/rpc/RPCServer.h"
#include "lumo/LumoClient.h"
#include "lumo/packet/LumoWire.h"
#include "lumo/streams/FirewallStream.h"
#include "tests/support/FreePort.h"
#include "tests/support/WaitUntil.h"

namespace fwman_test {

inline std::string cert_file(const char* name) { return std::string(OBX5_LUMO_CERTS) + "/" + name; }

// The listener's TLS files: every case has them, as the first listener of the process makes
// the server context.
inline std::string tls_keys() {
  return "lumo_ssl_cert_file = " + cert_file("server.pem") + "\nlumo_ssl_key_file = " + cert_file("server.key") + "\n";
}

// A port nobody listens on at 127.0.0.1 just now.
inline int free_port() {
  const int port = test_support::free_port(SOCK_STREAM);
  if (port < 0) throw std::runtime_error("no free port");
  return port;
}

using Exec = fw_stream::Exec;

// An obx5_rfw stand-in: logs in as a system account, calls 0xA0 and reads what the core writes.
class AgentClient {
 public:
  AgentClient(int port, const std::string& login, const std::string& password, int ssl_mode)
      : client_("127.0.0.1", port) {
    client_.set_login(login, password);
    client_.set_login_type(lumo::kLoginSystemUser);
    client_.set_ssl_mode(ssl_mode);
  }

  // Logs in and calls 0xA0 with {resync, name}: 0, or the failing step's code.
  int connect(int resync, const std::string& name = "test-agent") {
    if (const int rc = client_.open_session(); rc != 0) return rc;
    if (const int rc = client_.call(fw_stream::kFunction); rc != 0) return rc;
    try {
      fw_stream::write_call(conn(), {resync, name});
      return conn().flush();
    } catch (int e) {
      return e;
    }
  }

  // The next command code within timeout_ms; false when nothing came or it broke.
  bool next_code(int* code, int timeout_ms = 5000) {
    try {
      if (!conn().in_packet().items_left() && conn().wait_readable(timeout_ms) != 0) return false;
      *code = fw_stream::read_command(conn());
      return true;
    } catch (int) {
      return false;
    }
  }
  // The next command, which must be an exec.
  bool next_exec(Exec* out, int timeout_ms = 5000) {
    int code = 0;
    if (!next_code(&code, timeout_ms) || code != fw_stream::kExec) return false;
    try {
      *out = fw_stream::read_exec(conn());
      return true;
    } catch (int) {
      return false;
    }
  }
  // The rules of the execs that come until the wire is quiet for quiet_ms.
  std::vector<std::string> rules(int quiet_ms = 300) {
    std::vector<std::string> out;
    Exec e;
    while (next_exec(&e, quiet_ms)) out.push_back(e.rule);
    return out;
  }
  // The core ended the call: its end-of-call packet came.
  bool call_ended(int timeout_ms = 5000) {
    if (conn().wait_readable(timeout_ms) != 0) return false;
    return client_.wait_end_of_call() == 0;
  }

  LumoClient& client() { return client_; }
  LumoConn& conn() { return client_.conn(); }

 private:
  LumoClient client_;
};

// The private database with the firewall fixture, its cache filled, the manager in the
// registry's fw slot, and a listener with lumo_fw. The listener goes before the registry.
class FWManTest : public data_test::DataTest {
 protected:
  void SetUp() override { db_.load_sql_file(data_test::fixture_path("firewall.sql")); }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- log since the mark:\n%s--- end of log\n", log_.text().c_str());
    server_.reset();
    DataTest::TearDown();
  }

  void start(const std::string& extra = "") {
    start_data("database_reconnect_count = 1\nlog_file_verificator = " + dir_.path + "/repair.sql\n" + tls_keys() +
               extra);
    Logger::instance()->set_level(10);
    fw_ = new ModFWMan();
    ASSERT_EQ(0, data_test::registry()->set_fw(fw_));
  }

  // The listener with lumo_fw on a free port.
  void listen() {
    server_ = std::make_unique<RPCServer>();
    ASSERT_EQ(0, server_->set_address("127.0.0.1", free_port()));
    ASSERT_EQ(0, server_->load_module(LUMO_FW));
    ASSERT_EQ(0, server_->start());
    RPCServer* raw = server_.get();
    ASSERT_TRUE(test_support::wait_until([raw] { return raw->bound_port() != 0; }, std::chrono::seconds(5)));
  }

  // An agent of the fixture (login = its password's stem) connected, and registered under id.
  std::unique_ptr<AgentClient> agent(const std::string& login, const std::string& password, int id, int ssl = 0,
                                     int resync = 0) {
    auto a = std::make_unique<AgentClient>(server_->bound_port(), login, password, ssl);
    EXPECT_EQ(0, a->connect(resync)) << login;
    EXPECT_TRUE(registered(id)) << login << " not registered under " << id;
    return a;
  }

  bool registered(int id, int timeout_ms = 5000) {
    return test_support::wait_until(
        [&] {
          for (int i : fw_->agent_ids())
            if (i == id) return true;
          return false;
        },
        std::chrono::milliseconds(timeout_ms));
  }
  bool unregistered(int id, int timeout_ms = 5000) {
    return test_support::wait_until(
        [&] {
          for (int i : fw_->agent_ids())
            if (i == id) return false;
          return true;
        },
        std::chrono::milliseconds(timeout_ms));
  }

  void add_rule(const std::string& on, const std::string& off, int router, int uid, int for_all = 0, int group = 0,
                int tariff = 0, int deleted = 0) {
    db_.exec_root("INSERT INTO firewall_rules (rule_on, rule_off, router_id, uid, is_for_all, group_id, tariff_id, "
                  "is_deleted) VALUES ('" + on + "', '" + off + "', " + std::to_string(router) + ", " +
                  std::to_string(uid) + ", " + std::to_string(for_all) + ", " + std::to_string(group) + ", " +
                  std::to_string(tariff) + ", " + std::to_string(deleted) + ")");
  }

  ModFWMan* fw_ = nullptr;
  std::unique_ptr<RPCServer> server_;
};

}  // namespace fwman_test
