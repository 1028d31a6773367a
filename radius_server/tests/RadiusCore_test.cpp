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

#include "lumo/LumoClient.h"
#include "lumo/streams/RadiusUpload.h"
#include "radius_server/tests/RadiusCoreFixture.h"

namespace {

using namespace core_test;
using namespace radius_test;
using namespace std::chrono_literals;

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
