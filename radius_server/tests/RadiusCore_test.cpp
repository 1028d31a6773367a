// obx5_radius against the real obx5_core as a child, on the test's private database: both
// sessions log in with a system account whose group may call 0x1003 and 0x1004; with
// lumo_radius loaded, the core's state reaches the server's cache, again after a restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/TextUtils.h"
#include "lumo/LumoClient.h"
#include "lumo/streams/RadiusUpload.h"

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

  void start_radius(int lumo_port, const std::string& extra_cfg = "",
                    const std::vector<std::string>& extra_env = {}) {
    const std::string cfg = dir_.path + "/radius5.cfg";
    write_file(cfg, extra_cfg + "core_host = 127.0.0.1\ncore_port = " + std::to_string(lumo_port) +
                        "\nradius_login = radius\nradius_password = " + kPassword +
                        "\nradius_ssl_type = none\nradius_auth_host = 127.0.0.1\nradius_auth_port = " +
                        std::to_string(engine_test::free_udp_port()) +
                        "\nradius_acct_host = 127.0.0.1\nradius_acct_port = " +
                        std::to_string(engine_test::free_udp_port()) + "\n");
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
    const int now = static_cast<int>(time(nullptr));
    db().load_sql_file((source_root() / "tests/fixtures/periodic.sql").string());
    db().exec_root(format_string(
        "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
        "static_id, is_expired) VALUES (2, %i, %i, 1048576, 2678400, 2678400, 2, 0)",
        now - 86400, now + 2592000));
    db().load_sql_file((source_root() / "tests/fixtures/radius.sql").string());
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

constexpr const char kFeedSource[] = "RADIUS LUMO[plugin]";
constexpr const char kCacheSource[] = "RADIUS DBA";

// The fixture's state as obx5_radius logs it applied, one line per kind (directions: the sort
// and the zone; the open session: the attribute list read, as no restore hook is set yet).
const std::vector<Line> kPushed = {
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
// NAS, the three services and the session carry attribute lists.
const Line kAttributes = {7, kFeedSource, "Receiving RADIUS attributes ..."};
constexpr int kAttributeLists = 5;
const char kLost[] = "[worker]: Unable to mantain connection; Reconnecting";

// Both sessions call, the whole state arrives; the core restarts on the same port and
// database, both log in again within their shortened sleeps (the request session follows the
// feed's restart after its idle sleep) and the state arrives again; a charge then made
// through the core reaches obx5_radius as its account.
TEST_F(RadiusWithModule, PushRepeatsAfterACoreRestart) {
  ASSERT_NO_FATAL_FAILURE(start_core());
  ASSERT_NO_FATAL_FAILURE(start_radius(
      port_, "log_file_debug = " + debug_log() + "\n",
      {"OBX5_RADIUS_RECONNECT_MS_FOR_TEST=1000", "OBX5_RADIUS_IDLE_MS_FOR_TEST=1000"}));
  std::string missing;
  EXPECT_TRUE(wait_while_running([&] { return count_of(err(), kGranted) >= 2; })) << err();
  EXPECT_TRUE(wait_lines(kPushed, 1, &missing)) << missing << read_file(debug_log());
  EXPECT_TRUE(wait_while_running([&] { return count(kAttributes) >= kAttributeLists; })) << read_file(debug_log());
  // Nothing in the push broke the feed: one push, no reconnect.
  for (const Line& l : kPushed) EXPECT_EQ(count(l), 1) << l.text;
  EXPECT_EQ(count(kAttributes), kAttributeLists);
  EXPECT_EQ(count({3, kFeedSource, kLost}), 0) << read_file(debug_log());
  EXPECT_EQ(count_of(err(), kGranted), 2u) << err();

  std::vector<std::string> core_logs = {stop_core()};
  ASSERT_NO_FATAL_FAILURE(start_core());
  const auto restarted = Clock::now();
  EXPECT_TRUE(wait_while_running([&] { return count_of(err(), kGranted) >= 2; })) << err();
  // Well inside the 30 s each session sleeps by default: the shortened sleeps were used.
  EXPECT_LT(Clock::now() - restarted, std::chrono::seconds(10));
  missing.clear();
  EXPECT_TRUE(wait_lines(kPushed, 2, &missing)) << missing << read_file(debug_log());
  EXPECT_TRUE(wait_while_running([&] { return count(kAttributes) >= 2 * kAttributeLists; }))
      << read_file(debug_log());
  EXPECT_GE(count({3, kFeedSource, kLost}), 1) << read_file(debug_log());

  // A charge on link 61 through the core changes account 2's balance: its account comes on
  // the open feed.
  {
    LumoClient upload("127.0.0.1", port_);
    upload.set_login("radius", kPassword);
    upload.set_login_type(1);
    ASSERT_EQ(upload.open_session(), 0) << err();
    ASSERT_EQ(upload.call(radius_upload::kFunction), 0) << err();
    radius_upload::VoipDiscount voip;
    voip.link_id = 61;
    voip.account_id = 2;
    voip.service_id = 51;
    voip.tariff_key = 9;
    voip.seconds = 60;
    voip.amount = 0.5;
    voip.total = 0.5;
    radius_upload::write_voip_discount(upload.conn(), voip);
    upload.conn().flush();
    const Line changed{7, kFeedSource, "Account <2> with balance <999.500>"};
    EXPECT_TRUE(wait_while_running([&] { return count(changed) == 1; })) << err() << read_file(debug_log());
    EXPECT_EQ(upload.close_session(), 0);
  }
  // The push came twice and only twice.
  for (const Line& l : kPushed) EXPECT_EQ(count(l), 2) << l.text;
  EXPECT_EQ(count(kAttributes), 2 * kAttributeLists);

  const int ws = stop_radius();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << read_file(radius_log());
  core_logs.push_back(stop_core());
  // Each run: obx5_radius's two calls; the second also the test's own 0x1004.
  for (size_t run = 0; run < core_logs.size(); ++run) {
    const std::string& log = core_logs[run];
    EXPECT_EQ(count_of(log, kGranted), 2 + run) << log;
    EXPECT_EQ(test_support::count_log_lines(log, "?Debug : ", "RPCConn<radius@127.0.0.1>: Call: 0x1003"), 1) << log;
    EXPECT_EQ(test_support::count_log_lines(log, "?Debug : ", "RPCConn<radius@127.0.0.1>: Call: 0x1004"), 1 + run)
        << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }
  const std::string radius = read_file(debug_log()) + read_file(radius_log());
  for (const std::string& log : {core_logs[0], core_logs[1], radius})
    for (const char* secret :
         {"auth-secret-x1", "acct-secret-y2", "dial-pw-3b7", "voip-pw-91c", "ip-pw-5e2", kPassword})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_EQ(radius.find("Sanitizer"), std::string::npos) << radius;
}

}  // namespace
