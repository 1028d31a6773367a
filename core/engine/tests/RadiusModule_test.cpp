// lumo_radius in the real obx5_core as a child, on the private database: a LUMO client with a
// system account allowed 0x1003 and 0x1004 plays the RADIUS server, reading the feed and
// writing requests with the streams library, as obx5_radius does.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/TextUtils.h"
#include "lumo/LumoClient.h"
#include "lumo/streams/RadiusFeed.h"
#include "lumo/streams/RadiusUpload.h"
#include "tests/support/LedgerCheck.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace core_test;
using radius_feed::Command;
using Rows = std::vector<std::vector<std::string>>;

// The account row, the client login and the log checks share this one value, so a search of the
// log for it really looks for the password in use.
constexpr const char* kPassword = "radius-mod-4f0a";
const std::string kAccount = std::string(
                                 "INSERT INTO system_accounts (id, login, password, ip, mask) VALUES (-20, 'radius', '") +
                             kPassword +
                             "', 2130706433, 4294967295);"
                             "INSERT INTO system_group_info (id, name, info) VALUES (3, 'radius servers', '');"
                             "INSERT INTO system_groups (group_id, user_id) VALUES (3, -20);"
                             "INSERT INTO system_rights (group_id, fid) VALUES (3, 4099), (3, 4100)";
// The same address reads 168361986 in the radius_sessions rows checked below.
constexpr uint32_t kFramedIp = 0x0A090002;  // 10.9.0.2

// Each test gets a filled database and a config file but no running core. The test starts the core
// itself, so it can take snapshots first, or stop it and start it again on the same database and
// port.
class RadiusModule : public CoreProcess {
 protected:
  // The rows go in before any core runs, because the tests compare the first push with them.
  void SetUp() override {
    CoreProcess::SetUp();
    load_radius_fixture(db());
    db().exec_root(kAccount);
    // The port is picked once and kept: the config, the expected log line and every client must
    // agree on it, also after a restart.
    port_ = engine_test::free_tcp_port();
    cfg_ = write_db_config(dir_.path + "/obx5.cfg",
                           "lumo_bind_host = 127.0.0.1\nlumo_bind_port = " + std::to_string(port_) +
                               "\nlumo_lib_file = " + OBX5_LUMO_RADIUS + "\nnfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                               std::to_string(engine_test::free_udp_port()) + "\n");
  }

  // Waits for the listening line so that no client connects too early. A failed ASSERT here leaves
  // only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start_core() {
    start({"-d", "-c", cfg_});
    ASSERT_TRUE(wait_for_stderr("Ready to accept connections on 127.0.0.1:" + std::to_string(port_))) << err();
  }

  // A normal stop on SIGINT is an exit with code 255. Death by the signal itself, or any other
  // code, fails the test.
  void stop_core() {
    ASSERT_EQ(kill(pid_, SIGINT), 0);
    const Exit e = wait_exit();
    EXPECT_TRUE(e.exited && e.code == 255) << e << "\n" << err();
  }

  // A logged-in session inside the call.
  std::unique_ptr<LumoClient> open_call(int32_t code) {
    // EXPECT is used because an ASSERT cannot return from a function with a result. The client
    // comes back even after a failure, so the pointer is never null.
    auto c = std::make_unique<LumoClient>("127.0.0.1", port_);
    c->set_login("radius", kPassword);
    c->set_login_type(1);
    EXPECT_EQ(c->open_session(), 0) << err();
    EXPECT_EQ(c->call(code), 0) << err();
    return c;
  }

  // The commands that come until the feed is quiet for quiet_ms.
  static std::vector<Command> read_feed(LumoConn& conn, int quiet_ms = 700) {
    // One packet can hold several commands, so what is left in it is read before waiting on the
    // socket, which would not report data already taken. quiet_ms limits each gap, not the whole
    // read; if nothing comes, the result is empty.
    std::vector<Command> out;
    while (conn.in_packet().items_left() || conn.wait_readable(quiet_ms) == 0) out.push_back(radius_feed::read_next(conn));
    return out;
  }

  // Picks the commands of one code in the order they came; the checks by index rely on that order.
  // T must be the type that goes with the code, since std::get takes the data by type.
  template <class T>
  static std::vector<T> of(const std::vector<Command>& cmds, int32_t code) {
    std::vector<T> out;
    for (const Command& c : cmds)
      if (c.code == code) out.push_back(std::get<T>(c.data));
    return out;
  }

  // Call it only after a request that is answered: a session start or a card auto-add. The tests
  // read no reply for updates, log records and charges, so an extra read would wait in vain and a
  // missed one would shift all later replies.
  static int32_t read_reply(LumoConn& conn) {
    EXPECT_EQ(conn.wait_readable(10000), 0);
    return radius_upload::read_reply(conn);
  }

  std::string value(const std::string& sql) {
    const Rows rows = db().query_root(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  }
  // Requests without a reply take effect some time after the flush, so their result is polled for
  // instead of read once.
  bool wait_value(const std::string& sql, const std::string& want) {
    return test_support::wait_until([&] { return value(sql) == want; }, kDeadline, std::chrono::milliseconds(20));
  }

  // Status 1 is an open session and 2 a stopped one, which alone has a session time, 120. Handle 0
  // means that the sender has no handle for it.
  static radius_upload::AcctSession session(int32_t status, int32_t handle = 0) {
    radius_upload::AcctSession s;
    s.handle = handle;
    s.account_id = 1;
    s.link_id = 60;
    s.time = 1700000000;
    s.framed_ip = kFramedIp;
    s.session_id = "sess-1";
    s.login = "ann-dial";
    s.nas_name = "nas-one";
    s.status = status;
    // The field is signed, so the largest unsigned 32-bit count travels as -1. The table must show
    // 4294967295, and the feed must give -1 back.
    s.in_octets = -1;  // 4294967295 as the NAS counts
    s.session_time = status == 2 ? 120 : 0;
    // In RADIUS, attribute 2 is User-Password, so "pass-77" must not reach the table, while
    // attribute 31 must be kept as "0:31=555".
    s.attributes = {{0, 2, {'p', 'a', 's', 's', '-', '7', '7'}}, {0, 31, {'5', '5', '5'}}};
    return s;
  }

  int port_ = 0;
  std::string cfg_;
};

using Attrs = std::vector<radius_feed::Attr>;

// The push after the call holds every kind the database has, with the cache's values; a
// change of an account (its balance changed sign) comes on the open call; the peer's 0xCB ends it.
TEST_F(RadiusModule, TheFeedPushesTheStateThenItsChanges) {
  ASSERT_NO_FATAL_FAILURE(start_core());
  auto feed = open_call(radius_feed::kFunction);
  // The first push has no count to read up to; it is taken as complete once the feed has been
  // quiet for 700 ms.
  const std::vector<Command> push = read_feed(feed->conn());
  ASSERT_FALSE(push.empty()) << err();

  EXPECT_EQ(of<radius_feed::Nas>(push, radius_feed::kNas),
            (std::vector<radius_feed::Nas>{{1, "nas-one", 0, "auth-secret-x1", "acct-secret-y2",
                                            Attrs{{0, 18, {'W', 'e', 'l', 'c', 'o', 'm', 'e'}}}}}));
  EXPECT_EQ(of<radius_feed::Realms>(push, radius_feed::kRealms),
            (std::vector<radius_feed::Realms>{{{"example.net"}}}));
  EXPECT_EQ(of<radius_feed::NamedPool>(push, radius_feed::kNamedPool),
            (std::vector<radius_feed::NamedPool>{{1, "pool-a", 0x0A090000, static_cast<int32_t>(0xFFFFFF00)}}));
  const auto ranges = of<radius_feed::TimeRange>(push, radius_feed::kTimeRange);
  // The size is asserted, not just expected, because the next lines index the vector.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (radius_feed::TimeRange{0, "at any time", {{0, 0, 59, 0, 59, 0, 23, 0, 6}}}));
  EXPECT_EQ(ranges[1], (radius_feed::TimeRange{3, "Nights", {{31, 0, 59, 0, 59, 0, 6, 0, 6}}}));
  // Both accounts start at 1000. The later sums rest on this: 1000 - 1000.25 = -0.25 here, and
  // 1000 - 2.5 = 997.5 in the next test.
  EXPECT_EQ(of<radius_feed::Account>(push, radius_feed::kAccount),
            (std::vector<radius_feed::Account>{{1, 0, 0, 1000, 0}, {2, 0, 0, 1000, 0}}));

  // Fields not set here are compared too, at their defaults, and comparing whole vectors also
  // proves that exactly one such service is pushed.
  radius_feed::DialupService dialup;
  dialup.service_id = 50;
  dialup.cost_param = 86400;
  dialup.pool_name = "pool-a";
  dialup.sessions_limit = 2;
  dialup.cost_table.entries = {{1, 0, {{0, 1.0}}, {{0, 1.5}, {3, 0.5}}}};
  dialup.cost_table.unit_size = 3600;
  EXPECT_EQ(of<radius_feed::DialupService>(push, radius_feed::kDialupService),
            std::vector<radius_feed::DialupService>{dialup});
  radius_feed::TelService tel;
  tel.service_id = 51;
  tel.cost_param = 3600;
  tel.sessions_limit = 3;
  tel.cost_table.entries = {{9, 600, {{0, 0.25}}, {{3, 0.5}}}};
  tel.cost_table.unit_size = 60;
  tel.cost_table.incremental_interval = 1;
  EXPECT_EQ(of<radius_feed::TelService>(push, radius_feed::kTelService), std::vector<radius_feed::TelService>{tel});
  EXPECT_EQ(of<radius_feed::IpTrafficService>(push, radius_feed::kIpTrafficService),
            (std::vector<radius_feed::IpTrafficService>{{52, {}}}));
  EXPECT_EQ(of<radius_feed::IpGroup>(push, radius_feed::kIpGroup),
            (std::vector<radius_feed::IpGroup>{
                {8, 62, 52, 1, {{0x0A090007, -1, "ann-ip", "ip-pw-5e2", "", ""}}}}));
  const auto dlinks = of<radius_feed::DialupLink>(push, radius_feed::kDialupLink);
  ASSERT_EQ(dlinks.size(), 1u);
  EXPECT_EQ(dlinks[0], (radius_feed::DialupLink{60, 50, 1, "ann-dial", "dial-pw-3b7", "5551000", "", 1, {}}));
  const auto tlinks = of<radius_feed::TelLink>(push, radius_feed::kTelLink);
  ASSERT_EQ(tlinks.size(), 1u);
  EXPECT_EQ(tlinks[0].link_id, 61);
  EXPECT_EQ(tlinks[0].service_id, 51);
  EXPECT_EQ(tlinks[0].account_id, 2);
  EXPECT_EQ(tlinks[0].logins, (std::vector<radius_feed::TelLogin>{{"bob-voip", "voip-pw-91c", "5550101", "5550101"}}));
  EXPECT_EQ(of<radius_feed::Direction>(push, radius_feed::kDirection),
            (std::vector<radius_feed::Direction>{{4, "^7495"}}));
  EXPECT_EQ(of<radius_feed::ZoneDirection>(push, radius_feed::kZoneDirection),
            (std::vector<radius_feed::ZoneDirection>{{9, 4}}));
  // The directions are sorted once, after all of them and before the zones.
  std::vector<int32_t> codes;
  // Finding the first of each code is enough for the order, since the checks above have shown just
  // one direction and one zone direction.
  for (const Command& c : push) codes.push_back(c.code);
  ASSERT_EQ(std::count(codes.begin(), codes.end(), radius_feed::kDirectionsSort), 1);
  EXPECT_LT(std::find(codes.begin(), codes.end(), radius_feed::kDirection),
            std::find(codes.begin(), codes.end(), radius_feed::kDirectionsSort));
  EXPECT_LT(std::find(codes.begin(), codes.end(), radius_feed::kDirectionsSort),
            std::find(codes.begin(), codes.end(), radius_feed::kZoneDirection));
  // No session is stored yet. The next test shows that an open one is pushed after a restart.
  EXPECT_EQ(of<radius_upload::AcctSession>(push, radius_feed::kSession).size(), 0u);

  // A charge that takes account 2 below zero: its account comes on the open feed.
  auto upload = open_call(radius_upload::kFunction);
  // The amount is a quarter above the balance of 1000. Quarters are exact in binary, so the checks
  // below can compare with -0.25 without a tolerance.
  radius_upload::VoipDiscount voip;
  voip.link_id = 61;
  voip.account_id = 2;
  voip.service_id = 51;
  voip.tariff_key = 9;
  voip.seconds = 600;
  voip.amount = 1000.25;
  voip.total = 1000.25;
  radius_upload::write_voip_discount(upload->conn(), voip);
  upload->conn().flush();
  // The charge has to pass through the core and the database before the feed shows it, so the
  // quiet time is 5 s instead of 700 ms.
  const std::vector<Command> changes = read_feed(feed->conn(), 5000);
  // The balance as committed, then (the account blocked below zero) its block.
  const auto accounts = of<radius_feed::Account>(changes, radius_feed::kAccount);
  ASSERT_FALSE(accounts.empty()) << err();
  EXPECT_EQ(accounts[0], (radius_feed::Account{2, 0, 0, -0.25, 0}));
  // How many account commands follow is left open, but none may show a balance from before the
  // charge.
  for (const radius_feed::Account& a : accounts) EXPECT_EQ(a.balance, -0.25);
  EXPECT_EQ(value("SELECT ROUND(balance, 2) FROM accounts WHERE id=2"), "-0.25");
  // The tariff key 9 is stored as the zone and the 600 seconds as the duration.
  EXPECT_EQ(value("SELECT CONCAT(zone_id, ' ', duration) FROM dtagg_telephony WHERE slink_id=61"), "9 600");

  EXPECT_EQ(feed->close_session(), 0);
  EXPECT_EQ(upload->close_session(), 0);
  // Both calls must have logged their end before SIGINT, so that the stop does not cut them off.
  EXPECT_TRUE(wait_while_running([&] { return count_of(err(), "Call finished...") >= 2; })) << err();
  stop_core();
  // The log is taken after the process has ended, so it also holds what was written during
  // shutdown.
  const std::string log = err();
  EXPECT_TRUE(has_log_line(log, "?Debug : ", "RPCConn<radius@127.0.0.1>: Call: 0x1003")) << log;
  EXPECT_TRUE(has_log_line(log, "?Debug : ", "RPCConn<radius@127.0.0.1>: Call: 0x1004")) << log;
  for (const char* secret : {"auth-secret-x1", "acct-secret-y2", kPassword}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // A sanitizer report has this word in its text, so a memory error fails the test in a sanitizer
  // build even if the core went on.
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// Sessions get handles and rows; a Stop closes them, a bare Stop is kept too; an open
// session is pushed again after a restart with its address as it came (10.9.0.2), and the
// handles go on after the stored ones. A charge moves money once and the ledger holds; the
// authorisation log keeps the NAS's texts escaped and no password.
TEST_F(RadiusModule, RequestsLeaveSessionsLogRowsAndCharges) {
  ASSERT_NO_FATAL_FAILURE(start_core());
  // Taken before any charge, as ledger_check compares the later state with it.
  const LedgerSnapshot before = take_ledger_snapshot(db());
  auto upload = open_call(radius_upload::kFunction);
  LumoConn& conn = upload->conn();

  radius_upload::write_session_start(conn, session(1));
  conn.flush();
  const int32_t open_handle = read_reply(conn);
  EXPECT_GE(open_handle, 1);
  // The same data sent again, session id included, must open a second session with a higher
  // handle, not find the first one.
  radius_upload::write_session_start(conn, session(1));
  conn.flush();
  const int32_t closed_handle = read_reply(conn);
  EXPECT_GT(closed_handle, open_handle);
  radius_upload::write_session_update(conn, session(2, closed_handle));
  // A Stop with handle 0 (the start never reached the core) and a start that is a bare Stop.
  radius_upload::write_session_update(conn, session(2, 0));
  radius_upload::write_session_start(conn, session(2));
  conn.flush();
  // The two updates send no reply, so the next one belongs to this start. If closed_handle is 2,
  // the handle-0 Stop takes 3 and this start gets 4.
  const int32_t bare_handle = read_reply(conn);
  // The handle-0 Stop took the one before.
  EXPECT_EQ(bare_handle, closed_handle + 2);

  radius_upload::AuthLogRecord auth;
  auth.time = 1700000001;
  // The value ends in one backslash, which would swallow the closing quote of an SQL text if it
  // were not escaped; the apostrophes would end the text early.
  auth.login = "o'brien\\";
  auth.reply_code = 2;
  auth.nas_name = "nas'one";
  auth.accepted = 1;
  // Attributes 2, 3 and 311:25 carry a password or a CHAP response and must be dropped. Only 1 and
  // 18 may reach the log row.
  auth.attributes = {{0, 1, {'o', '\'', 'b'}}, {0, 2, {'s', 'e', 'c', 'r', 'e', 't', '-', 'p', 'w'}},
                     {0, 3, {'c', 'h', 'a', 'p', '-', 'p', 'w'}}, {311, 25, {'m', 's', 'c', 'h', 'a', 'p'}},
                     {0, 18, {'h', 'i'}}};
  radius_upload::write_auth_log(conn, auth);
  radius_upload::write_card_autoadd(conn, {"card-7", "card-pw-0e1"});
  conn.flush();
  // The log record before it has no reply, so this one is the card's; -1 is the refusal.
  EXPECT_EQ(read_reply(conn), -1);

  // The cost 1.5, size 100 and sum 2.5 all differ, so a swapped column would show in the
  // dtagg_hotspot row. Only the sum is taken from the balance.
  radius_upload::DialupDiscount charge;
  charge.handle = open_handle;
  charge.link_id = 60;
  charge.account_id = 1;
  charge.service_id = 50;
  charge.base_cost = 1.5;
  charge.size = 100;
  charge.tr_id = 0;
  charge.mult = 1.5;
  charge.sum = 2.5;
  radius_upload::write_dialup_discount(conn, charge);
  // Link 61 is not a dial-up link: refused, nothing moves.
  charge.link_id = 61;
  radius_upload::write_dialup_discount(conn, charge);
  conn.flush();

  // Four rows: the open session, the closed one, the handle-0 Stop and the bare Stop. These waits
  // come first because the queries after them read only once.
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM radius_sessions", "4")) << err();
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM radius_auth_log", "1")) << err();
  EXPECT_TRUE(wait_value("SELECT balance FROM accounts WHERE id=1", "997.5")) << err();
  EXPECT_EQ(db().query_root("SELECT handle, status, framed_ip, in_octets, session_time, login, nas_name FROM "
                            "radius_sessions ORDER BY handle"),
            (Rows{{std::to_string(open_handle), "1", "168361986", "4294967295", "0", "ann-dial", "nas-one"},
                  {std::to_string(closed_handle), "2", "168361986", "4294967295", "120", "ann-dial", "nas-one"},
                  {std::to_string(bare_handle - 1), "2", "168361986", "4294967295", "120", "ann-dial", "nas-one"},
                  {std::to_string(bare_handle), "2", "168361986", "4294967295", "120", "ann-dial", "nas-one"}}));
  // Each kept attribute is one line, vendor:type=value, and the texts come back with quotes and
  // backslash as they were sent.
  EXPECT_EQ(db().query_root("SELECT time, login, nas_name, reply_code, accepted, attributes FROM radius_auth_log"),
            (Rows{{"1700000001", "o'brien\\", "nas'one", "2", "1", "0:1=o'b\n0:18=hi\n"}}));
  // GROUP_CONCAT joins the attributes of all four rows, so one search covers every session.
  const std::string stored_attrs = value("SELECT GROUP_CONCAT(attributes) FROM radius_sessions");
  EXPECT_EQ(stored_attrs.find("pass-77"), std::string::npos) << stored_attrs;
  EXPECT_NE(stored_attrs.find("0:31=555"), std::string::npos) << stored_attrs;
  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=60"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=61"), "0");
  EXPECT_EQ(value("SELECT CONCAT(base_cost, ' ', session_time, ' ', discounted) FROM dtagg_hotspot WHERE slink_id=60"),
            "1.5 100 2.5");
  // Each problem found becomes its own failure, so one run lists them all.
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;

  EXPECT_EQ(upload->close_session(), 0);
  stop_core();
  std::string log = err();
  EXPECT_TRUE(has_log_line(log, " Warn  : ", "lumo_radius: Card auto-add for <card-7> refused: there are no card users"))
      << log;
  EXPECT_TRUE(has_log_line(log, " ERROR : ", "lumo_radius: Dialup charge for link <61> failed: discount_dialup: no dial-up link 61"))
      << log;
  // The refused card's name is logged, but its password must not be, nor any password or CHAP
  // value sent in an attribute.
  for (const char* secret : {"secret-pw", "chap-pw", "mschap", "pass-77", "card-pw-0e1", kPassword})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  // Again: the open session comes back on the feed as it was sent, and the handles go on.
  ASSERT_NO_FATAL_FAILURE(start_core());
  auto feed = open_call(radius_feed::kFunction);
  const auto sessions = of<radius_upload::AcctSession>(read_feed(feed->conn()), radius_feed::kSession);
  // Of the four stored sessions only the open one comes back; the three with status 2 stay out of
  // the push.
  ASSERT_EQ(sessions.size(), 1u) << err();
  EXPECT_EQ(sessions[0].handle, open_handle);
  EXPECT_EQ(sessions[0].framed_ip, kFramedIp);
  EXPECT_EQ(sessions[0].login, "ann-dial");
  EXPECT_EQ(sessions[0].in_octets, -1);
  upload = open_call(radius_upload::kFunction);
  radius_upload::write_session_start(upload->conn(), session(1));
  upload->conn().flush();
  // The next handle follows the highest stored one, bare_handle, so a restart cannot give a number
  // out twice.
  EXPECT_EQ(read_reply(upload->conn()), bare_handle + 1);
  // A Stop that uses a handle from before the restart must still find its row.
  radius_upload::write_session_update(upload->conn(), session(2, open_handle));
  upload->conn().flush();
  EXPECT_TRUE(wait_value(format_string("SELECT status FROM radius_sessions WHERE handle=%d", open_handle), "2"))
      << err();
  EXPECT_EQ(feed->close_session(), 0);
  EXPECT_EQ(upload->close_session(), 0);
  stop_core();
  log = err();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// A charge that fails part-way (a statement refused, or the core's session KILLed while it
// waits for a table) moves nothing: not the balance, not the ledger, not the core's cache
// (its next push shows the old balance), not the running sums. The same charge sent again
// once the fault is gone moves the money once, and the ledger holds.
struct ChargeFault {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // True charges link 61 of account 2 as telephony, false charges link 60 of account 1 as dial-up.
  bool telephony;
  const char* trigger;  // "BEFORE <event> ON <table> FOR EACH ROW"; none: the session KILLed
};

class RadiusChargeFault : public RadiusModule, public ::testing::WithParamInterface<ChargeFault> {
 protected:
  // Sends the charge and waits until the core has taken it (its row, or its failure line).
  void send_charge(LumoConn& conn, bool telephony) {
    // This returns right after the flush, so the caller waits for the failure line or the new
    // balance. The retry must send equal values, hence one function for both.
    if (telephony) {
      radius_upload::VoipDiscount voip;
      voip.link_id = 61;
      voip.account_id = 2;
      voip.service_id = 51;
      voip.tariff_key = 9;
      voip.seconds = 60;
      voip.amount = 0.5;
      voip.total = 0.5;
      radius_upload::write_voip_discount(conn, voip);
    } else {
      radius_upload::DialupDiscount d;
      d.link_id = 60;
      d.account_id = 1;
      d.service_id = 50;
      d.base_cost = 1.5;
      d.size = 100;
      d.mult = 1.5;
      d.sum = 2.5;
      radius_upload::write_dialup_discount(conn, d);
    }
    conn.flush();
  }

  // Runs work with the fault; false when nothing ever waited for the locked table.
  bool with_fault(const ChargeFault& f, const std::function<void()>& work) {
    // The trigger makes the matching statement fail. It is dropped as soon as work returns, so
    // work must itself wait for the failure, or the charge could still go through.
    if (f.trigger) {
      db().exec_root(std::string("CREATE TRIGGER refuse ") + f.trigger +
                     " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'");
      work();
      db().exec_root("DROP TRIGGER refuse");
      return true;
    }
    // The lock belongs to this database session, which must also release it. Until then the
    // session can read no other ordinary table, so work must not query balances here.
    db().exec_root("LOCK TABLES discount_transactions_all WRITE");
    work();
    Rows waiting;
    test_support::wait_until(
        [&] {
          // The filter on the database name keeps sessions of other databases from being picked
          // and killed.
          waiting = db().query_root("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db().name() +
                                    "' AND STATE LIKE 'Waiting for table%'");
          return !waiting.empty();
        },
        kDeadline, std::chrono::milliseconds(20));
    // The KILL has to come before the unlock; the other way round the waiting statement would get
    // its table and the charge could succeed.
    if (!waiting.empty()) db().exec_root("KILL " + waiting[0][0]);
    db().exec_root("UNLOCK TABLES");
    return !waiting.empty();
  }

  // The balance of the account in the core's cache, as a new feed call's push shows it.
  double pushed_balance(int account) {
    // A new call is needed because only its first push shows every account; a feed already open
    // brings just the changes.
    auto feed = open_call(radius_feed::kFunction);
    // Looping over the temporary is sound: the commands from read_feed are gone by then, but the
    // accounts were copied out of them.
    for (const radius_feed::Account& a : of<radius_feed::Account>(read_feed(feed->conn()), radius_feed::kAccount))
      if (a.account_id == account) {
        EXPECT_EQ(feed->close_session(), 0);
        return a.balance;
      }
    ADD_FAILURE() << "account " << account << " not pushed";
    return 0;
  }
};

// Each case checks the charge twice: after the fault everything must equal the values read at the
// start, and after the retry it must differ by exactly one charge.
TEST_P(RadiusChargeFault, AFailedChargeMovesNothingAndTheChargeSentAgainMovesOnce) {
  const ChargeFault& f = GetParam();
  const int account = f.telephony ? 2 : 1;
  const double amount = f.telephony ? 0.5 : 2.5;
  // The text stops before the cause, which differs between a refused statement and a killed
  // session.
  const std::string failed = f.telephony ? "VoIP charge for link <61> failed: " : "Dialup charge for link <60> failed: ";
  // SUM over no rows is NULL and would turn the whole CONCAT into NULL. COALESCE makes it 0, so an
  // empty table gives "0 0 0".
  const std::string sums = f.telephony
                               ? "SELECT CONCAT(COUNT(*), ' ', COALESCE(SUM(duration), 0), ' ', COALESCE(SUM(discounted), 0)) "
                                 "FROM dtagg_telephony WHERE slink_id=61"
                               : "SELECT CONCAT(COUNT(*), ' ', COALESCE(SUM(session_time), 0), ' ', "
                                 "COALESCE(SUM(discounted), 0)) FROM dtagg_hotspot WHERE slink_id=60";
  const std::string balance_sql = "SELECT balance FROM accounts WHERE id=" + std::to_string(account);
  const std::string charges_sql =
      "SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=" + std::string(f.telephony ? "61" : "60");
  ASSERT_NO_FATAL_FAILURE(start_core());
  const LedgerSnapshot before = take_ledger_snapshot(db());
  const std::string balance = value(balance_sql);
  const std::string sums_before = value(sums);
  auto upload = open_call(radius_upload::kFunction);

  ASSERT_TRUE(with_fault(f, [&] {
    send_charge(upload->conn(), f.telephony);
    // Only the trigger case may wait here. In the other case the failure comes after the KILL,
    // which with_fault sends once this lambda has returned.
    if (f.trigger) {
      ASSERT_TRUE(wait_for_stderr(failed)) << err();
    }
  })) << "the charge never waited for discount_transactions_all";
  // For the killed session this is the first wait for the failure. It also stops the test if the
  // ASSERT in the lambda failed, as that one leaves only the lambda.
  ASSERT_TRUE(wait_for_stderr(failed)) << err();
  EXPECT_EQ(value(balance_sql), balance);
  EXPECT_EQ(value(charges_sql), "0");
  EXPECT_EQ(value(sums), sums_before);
  // The table can be right while the cache is wrong, as a rollback in the database does not undo a
  // change in memory.
  EXPECT_DOUBLE_EQ(pushed_balance(account), atof(balance.c_str())) << "the cache kept the rolled-back charge";
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;

  // The stream goes on; the same charge again moves the money once.
  send_charge(upload->conn(), f.telephony);
  // With a balance of 1000 this gives "997.5" for dial-up and "999.5" for telephony, in the form
  // the query returns.
  const std::string charged = format_string("%g", atof(balance.c_str()) - amount);
  EXPECT_TRUE(wait_value(balance_sql, charged)) << value(balance_sql) << "\n" << err();
  EXPECT_EQ(value(charges_sql), "1");
  // One row with the figures of one charge: anything left by the failed try would show as a higher
  // count or sum.
  EXPECT_EQ(value(sums), f.telephony ? "1 60 0.5" : "1 100 2.5");
  EXPECT_DOUBLE_EQ(pushed_balance(account), atof(charged.c_str()));
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;

  EXPECT_EQ(upload->close_session(), 0);
  stop_core();
}

// The dial-up triggers hit two different statements of the charge, so the rollback is tried at
// more than one point. A null trigger selects the lock and KILL path.
INSTANTIATE_TEST_SUITE_P(
    Faults, RadiusChargeFault,
    ::testing::Values(ChargeFault{"dialup_charge_row", false, "BEFORE INSERT ON discount_transactions_all FOR EACH ROW"},
                      ChargeFault{"dialup_special_account", false, "BEFORE UPDATE ON special_accounts FOR EACH ROW"},
                      ChargeFault{"dialup_killed_session", false, nullptr},
                      ChargeFault{"telephony_charge_row", true, "BEFORE INSERT ON discount_transactions_all FOR EACH ROW"},
                      ChargeFault{"telephony_killed_session", true, nullptr}),
    [](const ::testing::TestParamInfo<ChargeFault>& i) { return std::string(i.param.name); });

}  // namespace
