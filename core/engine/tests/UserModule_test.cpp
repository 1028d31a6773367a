// lumo_user in the real obx5_core as a child, on the private database: a LUMO client logged in
// as a subscriber makes the tray notifier's six calls with the streams library, as the tray does.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/CoreMain.h"
#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/TextUtils.h"
#include "lumo/LumoClient.h"
#include "lumo/packet/LumoWire.h"
#include "lumo/streams/SubscriberCalls.h"

namespace {

using namespace core_test;
namespace sc = subscriber_calls;

// Over the charging fixture: Ann (user 1) holds account 1 (links 20 periodic, 21 IP traffic, 22
// once) and her basic account 3 (link 23, a once refund), listed second; the dealer (user 2) has
// a blocked account; ghost's basic account does not exist. Messages: 1 and 4 to Ann, 2 to the
// dealer, 3 for all; 4 longer than an item.
const char* const kFixture =
    "UPDATE discount_periods SET start_date = %i, end_date = %i WHERE id = 1;"
    "UPDATE users SET password = 'ann-pw-7c1', basic_account = 3 WHERE id = 1;"
    "UPDATE users SET password = 'dealer-pw-2e9' WHERE id = 2;"
    "UPDATE accounts SET is_blocked = 1, int_status = 0 WHERE id = 2;"
    "INSERT INTO accounts (id, balance, account_name, credit, discount_period_id, flags, int_status) VALUES"
    "  (3, 250.75, 'ann-main', 0, 1, 1, 0);"
    "INSERT INTO users_accounts (uid, account_id) VALUES (1, 3);"
    "INSERT INTO users (id, login, password, basic_account, discount_period_id, full_name) VALUES"
    "  (4, 'ghost', 'ghost-pw-0a3', 99, 1, 'Ghost');"
    "INSERT INTO services_data (id, service_type, service_name, comission_value) VALUES"
    "  (12, 1, 'Setup', 0), (13, 1, 'Refund', 0);"
    "INSERT INTO once_service_data (id, cost) VALUES (12, 0.125), (13, -1.5);"
    "INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (22, 1, 1, 12), (23, 1, 3, 13);"
    "INSERT INTO once_service_links (id, discount_date, charged) VALUES (22, %i, 0), (23, %i, 0);"
    "INSERT INTO messages (id, sender_id, receiver_id, subject, message, is_for_all, send_date) VALUES"
    "  (1, 5, 1, 'Hello', '<b>hi</b>', 0, 1700000000),"
    "  (2, 5, 2, 'Dealer only', 'd', 0, 1700000100),"
    "  (3, 0, 0, 'Maintenance', '<p>Tonight</p>', 1, 1700000200),"
    "  (4, 6, 1, 'Long', CONCAT('x', REPEAT(_utf8mb4'\xC3\xA9', 20000)), 0, 1700000300)";

// The reply as a line per account, for a readable difference.
std::string text(const sc::UserInfo& info) {
  std::string out = "divisor " + std::to_string(info.divisor) + "\n";
  for (const sc::AccountInfo& a : info.accounts) {
    out += a.name + ":";
    for (const auto& list : a.lists) {
      out += " [";
      for (const sc::ServiceLine& s : list) out += format_string(" %d %s %lld", s.service_id, s.name.c_str(), (long long)s.cost);
      out += " ]";
    }
    out += "\n";
  }
  return out;
}

class UserModule : public CoreProcess {
 protected:
  void SetUp() override {
    CoreProcess::SetUp();
    const int now = static_cast<int>(time(nullptr));
    db().load_sql_file((source_root() / "tests/fixtures/charging.sql").string());
    // The once links fall due after the test: a charged one is deleted at the start.
    db().exec_root(format_string(kFixture, now - 86400, now + 2592000, now + 864000, now + 864000));
    port_ = engine_test::free_tcp_port();
    cfg_ = write_db_config(dir_.path + "/obx5.cfg",
                           "lumo_bind_host = 127.0.0.1\nlumo_bind_port = " + std::to_string(port_) +
                               "\nlumo_lib_file = " + OBX5_LUMO_USER + "\nnfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                               std::to_string(engine_test::free_udp_port()) + "\n");
    start({"-d", "-c", cfg_});
    ASSERT_TRUE(wait_for_stderr("Ready to accept connections on 127.0.0.1:" + std::to_string(port_))) << err();
  }

  std::unique_ptr<LumoClient> login(const std::string& name, const std::string& password) {
    auto c = std::make_unique<LumoClient>("127.0.0.1", port_);
    c->set_login(name, password);
    EXPECT_EQ(c->open_session(), 0) << err();
    return c;
  }

  // One call: its arguments, then its reply read and the end of the call.
  template <typename Read>
  static auto exchange(LumoClient& c, int32_t code, void (*args)(LumoConn&), Read&& read) {
    EXPECT_EQ(c.call(code), 0);
    if (args) {
      args(c.conn());
      EXPECT_EQ(c.flush(), 0);
    }
    auto reply = read(c.conn());
    EXPECT_EQ(c.wait_end_of_call(), 0);
    return reply;
  }
  static std::string version(LumoClient& c) {
    return exchange(c, sc::kGetServerVersion, nullptr, [](LumoConn& r) { return sc::read_version(r); });
  }
  static sc::InternetState state(LumoClient& c) {
    return exchange(c, sc::kGetInternetState, nullptr, [](LumoConn& r) { return sc::read_internet_state(r); });
  }
  static void switch_internet(LumoClient& c) {
    ASSERT_EQ(c.call(sc::kSwitchInternet), 0);
    sc::write_switch_args(c.conn());
    ASSERT_EQ(c.flush(), 0);
    ASSERT_EQ(c.wait_end_of_call(), 0);
  }
  static sc::NewMessages messages(LumoClient& c, int32_t first) {
    EXPECT_EQ(c.call(sc::kGetNewMessages), 0);
    sc::write_messages_args(c.conn(), first);
    EXPECT_EQ(c.flush(), 0);
    const sc::NewMessages m = sc::read_new_messages(c.conn());
    EXPECT_EQ(c.wait_end_of_call(), 0);
    return m;
  }
  // A call that ends without a reply: the first read fails on the end of the call.
  static bool fails(LumoClient& c, int32_t code) {
    EXPECT_EQ(c.call(code), 0);
    bool failed = false;
    try {
      (void)c.conn().get_int();
    } catch (int) {
      failed = true;
    }
    EXPECT_EQ(c.wait_end_of_call(), 0);
    return failed;
  }

  std::string int_status(int account) {
    const auto rows = db().query_root("SELECT int_status FROM accounts WHERE id = " + std::to_string(account));
    return rows.empty() ? "<none>" : rows[0][0];
  }

  int port_ = 0;
  std::string cfg_;
};

TEST_F(UserModule, VersionAndTheBasicAccountsState) {
  auto ann = login("ann", "ann-pw-7c1");
  EXPECT_EQ(version(*ann), kCoreVersion);
  EXPECT_EQ(state(*ann), (sc::InternetState{0, 250.75}));
}

// The basic account's state decides; every account follows; a blocked one stays off; the
// choice for the exit switches nothing.
TEST_F(UserModule, SwitchFlipsEveryAccountButABlockedOne) {
  auto ann = login("ann", "ann-pw-7c1");
  ASSERT_NO_FATAL_FAILURE(switch_internet(*ann));
  EXPECT_EQ(state(*ann).state, 1);
  EXPECT_EQ(int_status(1), "1");
  EXPECT_EQ(int_status(3), "1");
  ASSERT_EQ(ann->call(sc::kSetSwitchOffOnExit), 0);
  sc::write_switch_off_on_exit(ann->conn(), true);
  ASSERT_EQ(ann->flush(), 0);
  ASSERT_EQ(ann->wait_end_of_call(), 0);
  EXPECT_EQ(state(*ann).state, 1);
  ASSERT_NO_FATAL_FAILURE(switch_internet(*ann));
  EXPECT_EQ(state(*ann).state, 0);
  EXPECT_EQ(int_status(1), "0");
  EXPECT_EQ(int_status(3), "0");

  auto dealer = login("dealer", "dealer-pw-2e9");
  ASSERT_NO_FATAL_FAILURE(switch_internet(*dealer));
  EXPECT_EQ(state(*dealer).state, 0);
  EXPECT_EQ(int_status(2), "0");
}

TEST_F(UserModule, MessagesToTheUserAndForAllFromTheIdAsked) {
  auto ann = login("ann", "ann-pw-7c1");
  auto dealer = login("dealer", "dealer-pw-2e9");
  struct Case {
    LumoClient* client;
    int32_t first;
    int32_t last;
    std::vector<std::string> subjects;
  };
  const std::vector<Case> cases = {
      {ann.get(), 1, 4, {"Hello", "Maintenance", "Long"}},
      {ann.get(), 0, 4, {"Hello", "Maintenance", "Long"}},
      {ann.get(), 2, 4, {"Maintenance", "Long"}},
      {ann.get(), 4, 4, {"Long"}},
      {ann.get(), 5, 4, {}},  // none: one less than asked
      {ann.get(), 9, 8, {}},
      {dealer.get(), 1, 3, {"Dealer only", "Maintenance"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const sc::NewMessages m = messages(*c.client, c.first);
    EXPECT_EQ(m.last, c.last);
    std::vector<std::string> subjects;
    for (const sc::Message& msg : m.messages) subjects.push_back(msg.subject);
    EXPECT_EQ(subjects, c.subjects);
  }
  const sc::NewMessages all = messages(*ann, 1);
  ASSERT_EQ(all.messages.size(), 3u);
  EXPECT_EQ(all.messages[0], (sc::Message{1700000000, 5, "Hello", "<b>hi</b>"}));
  EXPECT_EQ(all.messages[1], (sc::Message{1700000200, 0, "Maintenance", "<p>Tonight</p>"}));
  // Cut to what an item holds, before the character that would not fit whole.
  const std::string& body = all.messages[2].body;
  EXPECT_EQ(body.size(), lumo::kMaxItem - 1);
  EXPECT_EQ(body.substr(0, 3), "x\xC3\xA9");
  EXPECT_EQ(body.substr(body.size() - 2), "\xC3\xA9");
}

TEST_F(UserModule, UserInfoListsEachAccountBasicFirst) {
  auto ann = login("ann", "ann-pw-7c1");
  const sc::UserInfo info =
      exchange(*ann, sc::kGetUserInfo, nullptr, [](LumoConn& r) { return sc::read_user_info(r); });
  sc::AccountInfo main_account{"ann-main", {{}, {}, {{13, "Refund", -150}}}};
  sc::AccountInfo other{"ann", {{{10, "Monthly fee", 3000}}, {{11, "Internet traffic", 0}}, {{12, "Setup", 13}}}};
  EXPECT_EQ(text(info), text(sc::UserInfo{100, {main_account, other}}));
}

// Ghost's basic account is not in the cache: the calls that need it end without a reply, the
// session serves the next call.
TEST_F(UserModule, AnUncachedAccountFailsThatCallOnly) {
  auto ghost = login("ghost", "ghost-pw-0a3");
  EXPECT_TRUE(fails(*ghost, sc::kGetInternetState));
  EXPECT_TRUE(fails(*ghost, sc::kGetUserInfo));
  // It has no reply anyway: the core's log tells.
  ASSERT_NO_FATAL_FAILURE(switch_internet(*ghost));
  EXPECT_TRUE(wait_for_stderr("lumo_user: switch_internet")) << err();
  EXPECT_EQ(version(*ghost), kCoreVersion);
  EXPECT_EQ(messages(*ghost, 1), (sc::NewMessages{3, {{1700000200, 0, "Maintenance", "<p>Tonight</p>"}}}));
}

}  // namespace
