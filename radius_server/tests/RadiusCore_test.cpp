// obx5_radius against the real obx5_core as a child, on the test's private database: both
// sessions log in with a system account whose group may call 0x1003 and 0x1004.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"

namespace {

using namespace core_test;
using namespace std::chrono_literals;

constexpr const char* kPassword = "radius-core-7d21";
// The server's account, from 127.0.0.1 only; its group has the two RADIUS functions.
const std::string kAccount = std::string(
                                 "INSERT INTO system_accounts (id, login, password, ip, mask) VALUES (-20, 'radius', '") +
                             kPassword +
                             "', 2130706433, 4294967295);"
                             "INSERT INTO system_group_info (id, name, info) VALUES (3, 'radius servers', "
                             "'functions 0x1003, 0x1004');"
                             "INSERT INTO system_groups (group_id, user_id) VALUES (3, -20);"
                             "INSERT INTO system_rights (group_id, fid) VALUES (3, 4099), (3, 4100)";
const char kGranted[] = "Access granted to <radius@127.0.0.1> (UID: -20)";

class RadiusWithCore : public CoreProcess {
 protected:
  void TearDown() override {
    stop_radius();
    CoreProcess::TearDown();
  }

  void start_radius(int lumo_port) {
    const std::string cfg = dir_.path + "/radius5.cfg";
    write_file(cfg, "core_host = 127.0.0.1\ncore_port = " + std::to_string(lumo_port) +
                        "\nradius_login = radius\nradius_password = " + kPassword +
                        "\nradius_ssl_type = none\nradius_auth_host = 127.0.0.1\nradius_auth_port = " +
                        std::to_string(engine_test::free_udp_port()) +
                        "\nradius_acct_host = 127.0.0.1\nradius_acct_port = " +
                        std::to_string(engine_test::free_udp_port()) + "\n");
    std::vector<std::string> env = engine_test::core_environment();
    env.push_back("OBX5_REGISTRY_FILE=" + dir_.path + "/radius.registry");  // none: no BasePath
    int rc = 0;
    radius_ = engine_test::spawn(OBX5_RADIUS_BINARY, {"-c", cfg}, env, dir_.path + "/radius.out", radius_log(), "",
                                 &rc);
    ASSERT_GT(radius_, 0) << strerror(rc);
  }

  // SIGTERM; the wait status, -1 when none runs.
  int stop_radius() {
    if (radius_ <= 0) return -1;
    kill(radius_, SIGTERM);
    int ws = 0;
    waitpid(radius_, &ws, 0);
    radius_ = -1;
    return ws;
  }

  std::string radius_log() const { return dir_.path + "/radius.err"; }

  pid_t radius_ = -1;
};

TEST_F(RadiusWithCore, BothSessionsLogIn) {
  db().exec_root(kAccount);
  const int port = engine_test::free_tcp_port();
  const std::string cfg = write_db_config(
      dir_.path + "/obx5.cfg", "lumo_bind_host = 127.0.0.1\nlumo_bind_port = " + std::to_string(port) +
                                   "\nlumo_lib_file = " + OBX5_LUMO_TESTMOD + "\nnfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                                   std::to_string(engine_test::free_udp_port()) + "\n");
  start({"-d", "-c", cfg});
  ASSERT_TRUE(wait_for_stderr("[LUMO: 2.3]: Ready to accept connections on 127.0.0.1:" + std::to_string(port)))
      << err();
  ASSERT_NO_FATAL_FAILURE(start_radius(port));
  EXPECT_TRUE(wait_while_running([&] { return count_of(err(), kGranted) >= 2; })) << err();
  // No module of this core serves the two calls: each session waits its 30 s before it logs
  // in again, so the two logins stay two.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_of(err(), kGranted), 2u) << err();

  const int ws = stop_radius();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << read_file(radius_log());
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  const Exit e = wait_exit();
  EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
  const std::string radius = read_file(radius_log());
  EXPECT_EQ(radius.find(kPassword), std::string::npos);
  EXPECT_EQ(err().find(kPassword), std::string::npos);
  EXPECT_EQ(radius.find("Sanitizer"), std::string::npos) << radius;
}

}  // namespace
