// The tray's probe against the real obx5_core with lumo_user as a child, on the private
// database, over verified TLS: a subscriber with a password, a message to them and one for
// all (and one to another subscriber, which must not come).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/TextUtils.h"
#include "tray/messages/MessagesFile.h"

namespace {

using namespace core_test;

const std::string kCerts = OBX5_LUMO_CERTS;
const char* const kPassword = "ann-tray-pw-5d2";

const char* const kFixture =
    "UPDATE discount_periods SET start_date = %i, end_date = %i WHERE id = 1;"
    "UPDATE users SET password = 'ann-tray-pw-5d2' WHERE id = 1;"
    "UPDATE accounts SET balance = 987.65 WHERE id = 1;"
    "INSERT INTO messages (id, sender_id, receiver_id, subject, message, is_for_all, send_date) VALUES"
    "  (1, 5, 1, 'Hello Ann!', '<b>hi</b>', 0, 1700000000),"
    "  (2, 0, 0, 'Tonight', '<p>Maintenance</p>', 1, 1700000200),"
    "  (3, 5, 2, 'Dealer only', 'd', 0, 1700000300)";

class TrayE2E : public CoreProcess {
 protected:
  void SetUp() override {
    CoreProcess::SetUp();
    const int now = static_cast<int>(time(nullptr));
    db().load_sql_file((source_root() / "tests/fixtures/charging.sql").string());
    db().exec_root(format_string(kFixture, now - 86400, now + 2592000));
    port_ = engine_test::free_tcp_port();
    const std::string cfg = write_db_config(
        dir_.path + "/obx5.cfg", "lumo_bind_host = 127.0.0.1\nlumo_bind_port = " + std::to_string(port_) +
                                     "\nlumo_lib_file = " + OBX5_LUMO_USER + "\nlumo_ssl_cert_file = " + kCerts +
                                     "/server.pem\nlumo_ssl_key_file = " + kCerts +
                                     "/server.key\nnfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                                     std::to_string(engine_test::free_udp_port()) + "\n");
    start({"-d", "-c", cfg});
    ASSERT_TRUE(wait_for_stderr("Ready to accept connections on 127.0.0.1:" + std::to_string(port_))) << err();
    // The probe's files go to this test's folders only.
    for (const char* d : {"config", "data", "run", "cwd"}) fs::create_directories(dir_.path + "/" + d);
    fs::permissions(dir_.path + "/run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_CONFIG_HOME", (dir_.path + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_.path + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_.path + "/run").c_str(), 1);
    unsetenv("OBX5_USER_REGISTRY_FILE");
  }

  // The probe with stdin (mode "w") or its output (mode "r"); its exit status.
  int probe(const std::string& args, const std::string& input, std::string* output) {
    const std::string cmd = "cd '" + dir_.path + "/cwd' && '" + OBX5_TRAY_PROBE + "' " + args;
    FILE* p = popen(cmd.c_str(), output ? "r" : "w");
    if (!p) return -1;
    if (output) {
      char buf[512];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output->append(buf, n);
    } else {
      fputs(input.c_str(), p);
    }
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int port_ = 0;
};

TEST_F(TrayE2E, TheProbeFetchesTheBalanceAndBothMessages) {
  ASSERT_EQ(probe("init 127.0.0.1 " + std::to_string(port_) + " ann '" + kCerts + "/ca.pem'",
                  std::string(kPassword) + "\n", nullptr),
            0);
  std::string out;
  EXPECT_EQ(probe("once", "", &out), 0) << err();
  // The core charges the period's fees at its start: the basic account as it holds it now.
  const auto rows = db().query_root("SELECT int_status, balance FROM accounts WHERE id = 1");
  ASSERT_EQ(rows.size(), 1u);
  const std::string want = format_string("connect 0\nstate %s balance %.2f\naccounts 1\nmessages 2\n",
                                         rows[0][0].c_str(), atof(rows[0][1].c_str()));
  EXPECT_EQ(out, want) << err();
  const std::vector<tray::TrayMessage> messages =
      tray::DecodeMessagesFile(read_file(dir_.path + "/data/obx5-traybox/messages.msd"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].subject, "Hello Ann!");
  EXPECT_EQ(messages[0].body, "<b>hi</b>");
  EXPECT_EQ(messages[1].subject, "Tonight");
  const std::string registry = read_file(dir_.path + "/config/obx5/registry");
  EXPECT_NE(registry.find("\nLastMessageCheck=dword:00000002\n"), std::string::npos) << registry;
  EXPECT_EQ(registry.find(kPassword), std::string::npos);

  // The next round asks after the last one sent: nothing new, nothing twice.
  out.clear();
  EXPECT_EQ(probe("once", "", &out), 0);
  EXPECT_EQ(out, want);
}

}  // namespace
