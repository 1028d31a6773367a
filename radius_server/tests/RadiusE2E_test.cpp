// The whole RADIUS path: obx5_core with lumo_radius on the private database, obx5_radius as a
// child, radclient and our EAP peer as the NAS. A dial-up subscriber with 3.00 at 36 per hour
// logs in by PAP, CHAP and EAP-MD5, a 61-s session is accounted and charged once at the core,
// a retransmitted Start is answered from the reply cache and counted once, and the ledger
// reconciles.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "radius_server/tests/RadiusCoreFixture.h"
#include "tests/support/LedgerCheck.h"

namespace {

using namespace core_test;
using namespace radius_test;

constexpr const char kDialLogin[] = "ann-dial";
constexpr const char kDialPassword[] = "dial-pw-3b7";
constexpr const char kAuthSecret[] = "auth-secret-x1";
constexpr const char kAcctSecret[] = "acct-secret-y2";

struct Outcome {
  int status = -1;  // the exit code, -1 when it did not exit
  std::string out;
};

class RadiusE2E : public RadiusWithModule {
 protected:
  void SetUp() override {
    RadiusWithModule::SetUp();
    if (HasFatalFailure()) return;
    // 36 per hour at any time of day, 3.00 on the account, no session limit.
    db().exec_root(
        "UPDATE accounts SET balance = 3 WHERE id = 1;"
        "DELETE FROM dialup_cost_info WHERE dialup_cost_info_id = 7;"
        "INSERT INTO dialup_cost_info (dialup_cost_info_id, timerange_id, cost) VALUES (7, 0, 36);"
        "UPDATE periodic_services_data SET radius_sessions_limit = 0 WHERE id = 50");
  }

  Outcome run(const std::string& program, const std::vector<std::string>& args) {
    const std::string out = dir_.path + "/run.out";
    int rc = 0;
    const pid_t pid = engine_test::spawn(program, args, {"PATH=/usr/bin:/bin"}, out, out, "", &rc);
    Outcome r;
    if (pid <= 0) {
      r.out = strerror(rc);
      return r;
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_file(out);
    return r;
  }

  // radclient as the NAS: one request of these attribute lines.
  Outcome radclient(const std::string& kind, const std::string& attrs) {
    const std::string file = dir_.path + "/request.txt";
    write_file(file, attrs);
    const bool auth = kind == "auth";
    return run("/usr/bin/radclient",
               {"-x", "-r", "1", "-t", "3", "-f", file,
                "127.0.0.1:" + std::to_string(auth ? auth_port_ : acct_port_), kind, auth ? kAuthSecret : kAcctSecret});
  }

  Outcome peer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {std::string(OBX5_TEST_SOURCE_DIR) + "/radius_peer.py"};
    all.insert(all.end(), args.begin(), args.end());
    return run("/usr/bin/python3", all);
  }

  std::string scalar(const std::string& sql) {
    const auto rows = db().query_root(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
};

const std::string kDialAttrs = std::string("User-Name = \"") + kDialLogin + "\"\nNAS-Identifier = \"nas-one\"\n" +
                               "Calling-Station-Id = \"5551000\"\n";

TEST_F(RadiusE2E, DialupLoginsAreAcceptedAndASessionIsChargedOnce) {
  const LedgerSnapshot before = take_ledger_snapshot(db());
  ASSERT_NO_FATAL_FAILURE(start_core());
  ASSERT_NO_FATAL_FAILURE(start_radius(port_, "log_file_debug = " + debug_log() + "\n"));
  // The fixture's state, account 1 with what this test gave it.
  std::vector<Line> pushed = kPushed;
  for (Line& l : pushed)
    if (l.text == "Account <1> with balance <1000.000>") l.text = "Account <1> with balance <3.000>";
  std::string missing;
  ASSERT_TRUE(wait_lines(pushed, 1, &missing)) << missing << read_file(debug_log());

  // 3.00 at 0.01 a second: 300 s.
  Outcome r = radclient("auth", kDialAttrs + "User-Password = \"" + kDialPassword + "\"\n");
  EXPECT_NE(r.out.find("Received Access-Accept"), std::string::npos) << r.out << read_file(debug_log());
  EXPECT_NE(r.out.find("Session-Timeout = 300"), std::string::npos) << r.out;
  r = radclient("auth", kDialAttrs + "CHAP-Password = \"" + kDialPassword + "\"\n");
  EXPECT_NE(r.out.find("Received Access-Accept"), std::string::npos) << r.out;
  r = radclient("auth", kDialAttrs + "User-Password = \"not-the-password\"\n");
  EXPECT_NE(r.out.find("Received Access-Reject"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Authorization failed."), std::string::npos) << r.out;

  r = peer({"eap-md5", std::to_string(auth_port_), kAuthSecret, "nas-one", kDialLogin, kDialPassword, "5551000"});
  EXPECT_EQ(r.out, "eap accept\n") << read_file(debug_log());
  r = peer({"eap-md5", std::to_string(auth_port_), kAuthSecret, "nas-one", kDialLogin, "wrong-pw", "5551000"});
  EXPECT_EQ(r.out, "eap reject\n") << read_file(debug_log());

  // A 61-s session: one charge of 0.61, then the stop under the core's handle.
  const std::string session = kDialAttrs + "Acct-Session-Id = \"e2e-1\"\n";
  r = radclient("acct", session + "Acct-Status-Type = Start\n");
  EXPECT_NE(r.out.find("Received Accounting-Response"), std::string::npos) << r.out;
  r = radclient("acct", session + "Acct-Status-Type = Stop\nAcct-Session-Time = 61\n");
  EXPECT_NE(r.out.find("Received Accounting-Response"), std::string::npos) << r.out;
  EXPECT_TRUE(wait_while_running([&] {
    return scalar("SELECT status FROM radius_sessions WHERE session_id = 'e2e-1'") == "2";
  })) << err();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM radius_sessions WHERE session_id = 'e2e-1'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id = 60"), "1");
  EXPECT_EQ(scalar("SELECT ROUND(SUM(discount), 2) FROM discount_transactions_all WHERE slink_id = 60"), "0.61");
  EXPECT_EQ(scalar("SELECT ROUND(balance, 2) FROM accounts WHERE id = 1"), "2.39");

  // The same Start datagram twice: one answer's bytes twice, one session at the core.
  r = peer({"resend", std::to_string(acct_port_), kAcctSecret, "nas-one", "Acct-Status-Type=1",
            "Acct-Session-Id=e2e-2", std::string("User-Name=") + kDialLogin});
  EXPECT_EQ(r.out, "resend same 5\n") << read_file(debug_log());
  EXPECT_TRUE(wait_while_running(
      [&] { return scalar("SELECT COUNT(*) FROM radius_sessions WHERE session_id = 'e2e-2'") == "1"; }));

  const int ws = stop_radius();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << read_file(radius_log());
  const std::string core_log = stop_core();
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;

  const std::string radius =
      read_file(debug_log()) + read_file(radius_log()) + read_file(dir_.path + "/radius.out");
  for (const std::string& log : {core_log, radius})
    for (const char* secret : {kDialPassword, kAuthSecret, kAcctSecret, kPassword})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_EQ(radius.find("Sanitizer"), std::string::npos) << radius;
}

}  // namespace
