#pragma once
// obx5_radius and the real obx5_core as children on the test's private database: the core's
// system account for the server, the server's radius5.cfg, and with lumo_radius the RADIUS
// fixture pushed into the server's cache.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/TextUtils.h"

namespace radius_test {

using namespace core_test;

inline constexpr const char* kPassword = "radius-core-7d21";
// The server's account, from 127.0.0.1 only; its group has the two RADIUS functions.
inline const std::string kAccount = std::string(
                                 "INSERT INTO system_accounts (id, login, password, ip, mask) VALUES (-20, 'radius', '") +
                             kPassword +
                             "', 2130706433, 4294967295);"
                             "INSERT INTO system_group_info (id, name, info) VALUES (3, 'radius servers', "
                             "'functions 0x1003, 0x1004');"
                             "INSERT INTO system_groups (group_id, user_id) VALUES (3, -20);"
                             "INSERT INTO system_rights (group_id, fid) VALUES (3, 4099), (3, 4100)";
inline constexpr char kGranted[] = "Access granted to <radius@127.0.0.1> (UID: -20)";

class RadiusWithCore : public CoreProcess {
 protected:
  void TearDown() override {
    stop_radius();
    CoreProcess::TearDown();
  }

  void start_radius(int lumo_port, const std::string& extra_cfg = "",
                    const std::vector<std::string>& extra_env = {}) {
    const std::string cfg = dir_.path + "/radius5.cfg";
    auth_port_ = engine_test::free_udp_port();
    acct_port_ = engine_test::free_udp_port();
    write_file(cfg, extra_cfg + "core_host = 127.0.0.1\ncore_port = " + std::to_string(lumo_port) +
                        "\nradius_login = radius\nradius_password = " + kPassword +
                        "\nradius_ssl_type = none\nradius_auth_host = 127.0.0.1\nradius_auth_port = " +
                        std::to_string(auth_port_) + "\nradius_acct_host = 127.0.0.1\nradius_acct_port = " +
                        std::to_string(acct_port_) + "\n");
    std::vector<std::string> env = engine_test::core_environment();
    env.push_back("OBX5_REGISTRY_FILE=" + dir_.path + "/radius.registry");  // none: no BasePath
    env.insert(env.end(), extra_env.begin(), extra_env.end());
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
  int auth_port_ = 0;
  int acct_port_ = 0;
};

// A line of obx5_radius's log: level, source, text.
struct Line {
  int level;
  std::string source;
  std::string text;
};

// The core with lumo_radius on the RADIUS fixture, and an open session of its own.
class RadiusWithModule : public RadiusWithCore {
 protected:
  void SetUp() override {
    RadiusWithCore::SetUp();
    load_radius_fixture(db());
    db().exec_root(kAccount);
    // Open (status 1): the core pushes it as code 28 on every 0x1003 call.
    db().exec_root(
        "INSERT INTO radius_sessions (handle, account_id, link_id, time, framed_ip, session_id, login, nas_name, "
        "status) VALUES (5, 1, 60, 1700000000, 168361986, 'sess-open', 'ann-dial', 'nas-one', 1)");
    port_ = engine_test::free_tcp_port();
    cfg_ = write_db_config(dir_.path + "/obx5.cfg",
                           "lumo_bind_host = 127.0.0.1\nlumo_bind_port = " + std::to_string(port_) +
                               "\nlumo_lib_file = " + OBX5_LUMO_RADIUS + "\nnfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                               std::to_string(engine_test::free_udp_port()) + "\n");
  }

  void start_core() {
    start({"-d", "-c", cfg_});
    ASSERT_TRUE(wait_for_stderr("[LUMO: 2.3]: Ready to accept connections on 127.0.0.1:" + std::to_string(port_)))
        << err();
  }

  // The core's log of this run, once it ended.
  std::string stop_core() {
    EXPECT_EQ(kill(pid_, SIGINT), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
    return err();
  }

  std::string debug_log() const { return dir_.path + "/radius.debug"; }

  int count(const Line& want) const {
    int n = 0;
    std::istringstream in(read_file(debug_log()));
    for (std::string raw; std::getline(in, raw);) {
      const test_support::LogLine l = test_support::parse_log_line(raw);
      n += l.level == want.level && l.source == want.source && l.text == want.text;
    }
    return n;
  }

  // Every line at least `times` times; false (the missing ones added to *why) at the deadline.
  bool wait_lines(const std::vector<Line>& lines, int times, std::string* why) {
    const bool all = wait_while_running([&] {
      for (const Line& l : lines)
        if (count(l) < times) return false;
      return true;
    });
    for (const Line& l : lines)
      if (count(l) < times) *why += l.source + ": " + l.text + "\n";
    return all;
  }

  int port_ = 0;
  std::string cfg_;
};

inline constexpr char kFeedSource[] = "RADIUS LUMO[plugin]";
inline constexpr char kCacheSource[] = "RADIUS DBA";

// The fixture's state as obx5_radius logs it applied, one line per kind (directions: the sort
// and the zone; the open session: the attribute list read, as no restore hook is set yet).
inline const std::vector<Line> kPushed = {
    {6, kFeedSource, "NAS <nas-one> added/modified"},
    {7, kFeedSource, "Vendor <0> attr <18> value size <7>"},
    {6, kFeedSource, "Updating realm list"},
    {7, kCacheSource, "New REALM inserted: example.net"},
    {7, kCacheSource, "Updating Named Pool: pool-a"},
    {7, kFeedSource, "TimeRange <0>"},
    {7, kFeedSource, "TimeRange <3>"},
    {7, kFeedSource, "Account <1> with balance <1000.000>"},
    {7, kFeedSource, "Account <2> with balance <1000.000>"},
    {7, kFeedSource, "DialUp service <50>"},
    {7, kFeedSource, "TelService id <51> zones count <1>"},
    {7, kFeedSource, "IP-traffic service <52> received"},
    {7, kFeedSource, "IP for IP-GroupID/A/Slink/Service: 8/1/62/52. 1 nodes"},
    {7, kFeedSource, "DLink: SLID/SID/AID/Login/Callback: 60/50/1/ann-dial/1"},
    {7, kFeedSource, "TelLink: SLID/SID/AID: 61/51/2; Count: 1"},
    {6, kCacheSource, "Starting directions sort..."},
    {7, kFeedSource, "TelZone id <9> direction id <4>"},
};
}  // namespace radius_test
