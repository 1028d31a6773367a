/*
 * Runs a TraySession against a FakeCore on loopback and checks the returned codes, what the
 * session keeps afterwards and which call codes reached the core. The connect tests build their
 * own core and session, one pair for each table row. The call tests share a fixture whose handler
 * forwards to answer_, so a test scripts the next reply by assigning it, calls a session method
 * and inspects the result. A reply is a run of items closed by end_call, while a handler returning
 * false cuts the connection. A failed call closes the session, so a test clears answer_ and
 * connects again before going on.
 */
#include "tray/session/TraySession.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumo/LumoSsl.h"
#include "lumo/streams/SubscriberCalls.h"
#include "platform/Signals.h"
#include "tests/support/Files.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"
#include "tray/messages/MessageStore.h"
#include "tray/session/tests/FakeCore.h"

namespace {

namespace sc = subscriber_calls;
using tray::TraySession;
using tray_test::end_call;
using tray_test::FakeCore;
using tray_test::read_arg;

const std::string kCa = tray_test::cert_file("ca.pem");

// The credentials match FakeCore's default password, so a test that changes nothing more gets
// through the login. Tests override single settings afterwards, before they call Connect.
void setup_session(TraySession& s, const FakeCore& core) {
  s.SetServer("127.0.0.1", core.port());
  s.SetCredentials("traffic", "traffic-pw");
  s.SetCaFile(kCa);
  s.SetTimeLimits(2000, 2000);
}

TEST(TraySessionConnect, ResultTable) {
  struct Case {
    const char* name;
    FakeCore::Login login;
    std::string version;
    std::string host;  // "-" the fake core's 127.0.0.1
    int port;          // -1 the fake core's, -2 a closed one
    std::string login_name, password;
    int want;
    std::vector<int32_t> calls;
    std::string server_version;
  };
  using L = FakeCore::Login;
  // A login that succeeds is followed by exactly one call, the version query. The rows that fail
  // earlier expect an empty list.
  const std::vector<int32_t> version_only = {sc::kGetServerVersion};
  const Case cases[] = {
      {"empty host", L::kTls, "5.1.10", "", -1, "traffic", "traffic-pw", 2, {}, ""},
      {"empty login", L::kTls, "5.1.10", "-", -1, "", "traffic-pw", 2, {}, ""},
      {"empty password", L::kTls, "5.1.10", "-", -1, "traffic", "", 2, {}, ""},
      {"port 0", L::kTls, "5.1.10", "-", 0, "traffic", "traffic-pw", 2, {}, ""},
      {"port 65536 is port 0", L::kTls, "5.1.10", "-", 65536, "traffic", "traffic-pw", 2, {}, ""},
      {"unresolvable host", L::kTls, "5.1.10", "no.such.host.invalid", -1, "traffic", "traffic-pw", 3, {}, ""},
      {"refused", L::kTls, "5.1.10", "-", -2, "traffic", "traffic-pw", 4, {}, ""},
      {"rejected", L::kReject, "5.1.10", "-", -1, "traffic", "traffic-pw", 4, {}, ""},
      {"wrong password", L::kTls, "5.1.10", "-", -1, "traffic", "not-the-pw", 4, {}, ""},
      {"plain grant", L::kPlainGrant, "5.1.10", "-", -1, "traffic", "traffic-pw", 4, {}, ""},
      {"another CA's certificate", L::kOtherCa, "5.1.10", "-", -1, "traffic", "traffic-pw", 4, {}, ""},
      {"no hello by the deadline", L::kSilent, "5.1.10", "-", -1, "traffic", "traffic-pw", 4, {}, ""},
      {"same version", L::kTls, "5.1.10", "-", -1, "traffic", "traffic-pw", 0, version_only, "5.1.10"},
      {"same version with a build", L::kTls, "5.1.10-r7-x", "-", -1, "traffic", "traffic-pw", 0, version_only,
       "5.1.10"},
      {"the port's low 16 bits", L::kTls, "5.1.10", "-", -3, "traffic", "traffic-pw", 0, version_only, "5.1.10"},
      {"other version", L::kTls, "5.1.11-x", "-", -1, "traffic", "traffic-pw", 6, version_only, "5.1.11"},
      {"a trailing blank differs", L::kTls, "5.1.10 ", "-", -1, "traffic", "traffic-pw", 6, version_only,
       "5.1.10 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    core.login = c.login;
    core.version = c.version;
    TraySession s;
    setup_session(s, core);
    // The first limit covers the wait for the login, and the silent core makes the session sit it
    // out, so it is shortened here.
    s.SetTimeLimits(300, 2000);
    // A port of -3 adds 65536 to the fake core's own port. If that is 40000, the session is given
    // 105536, whose low 16 bits are 40000 again, so the connection must succeed.
    const int port = c.port == -1 ? core.port() : c.port == -2 ? test_support::free_port(SOCK_STREAM) : c.port == -3 ? core.port() + 65536 : c.port;
    s.SetServer(c.host == "-" ? "127.0.0.1" : c.host, port);
    s.SetCredentials(c.login_name, c.password);
    EXPECT_EQ(s.Connect(), c.want);
    // Result 6, a differing version, still leaves the session connected with the core's version
    // stored; the other nonzero results leave it closed.
    EXPECT_EQ(s.connected(), c.want == 0 || c.want == 6);
    EXPECT_EQ(s.ServerVersion(), c.server_version);
    // This also runs after a failed Connect, so Disconnect has to accept a session that is not
    // connected.
    s.Disconnect();
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(core.calls(), c.calls);
  }
}

// The login succeeds here and the core drops the connection on the version call, so Connect has to
// undo a session that was already open. The code is still recorded, which shows that the failure
// came after the login.
TEST(TraySessionConnect, AVersionCallThatFailsClosesTheSessionAgain) {
  FakeCore core;
  core.handler = [](LumoConn&, int32_t) { return false; };
  TraySession s;
  setup_session(s, core);
  EXPECT_EQ(s.Connect(), tray::kConnectNoVersion);
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(core.calls(), std::vector<int32_t>{sc::kGetServerVersion});
}

// The client context is the process's: a CA file that does not load fails Connect and makes
// none, so a good one later still takes.
TEST(TraySessionConnect, AnUnloadableCaFileFailsTheConnect) {
  // With a context already made, the bad path below would have no effect and the expected failure
  // could not occur.
  if (lumo_ssl_client_context()) GTEST_SKIP() << "run alone (ctest does): this process made its context already";
  FakeCore core;
  TraySession s;
  setup_session(s, core);
  s.SetCaFile("/nonexistent/ca.pem");
  EXPECT_EQ(s.Connect(), tray::kConnectFailed);
  EXPECT_TRUE(core.calls().empty());
  s.SetCaFile(kCa);
  EXPECT_EQ(s.Connect(), tray::kConnected);
}

// One session that is connected for each case.
class TraySessionCalls : public ::testing::Test {
 protected:
  // The handler looks up answer_ at each call, so tests can swap replies without touching the
  // core's handler. While answer_ is empty, answer_default replies, which is what lets the version
  // call inside Connect succeed.
  void SetUp() override {
    setup_session(s_, core_);
    s_.SetMessageStore(&store_);
    core_.handler = [this](LumoConn& c, int32_t code) { return answer_ ? answer_(c, code) : core_.answer_default(c, code); };
    ASSERT_EQ(s_.Connect(), tray::kConnected);
  }

  // Declaration order matters: msd_ is built from dir_ and store_ from msd_. The session comes
  // after the store and the core it uses, so it is destroyed before them.
  test_support::TempDir dir_{"obx5_tray_session_test"};
  std::string msd_ = dir_.file("messages.msd");
  tray::MessageStore store_{msd_};
  FakeCore core_;
  TraySession s_;
  FakeCore::Handler answer_;  // for calls after the version
};

// Writes the new mark, the announced count and then sent messages. Passing sent lower than count
// produces a reply that breaks off partway.
void put_messages(LumoConn& c, int32_t last, int count, int sent) {
  c.put_int(last);
  c.put_int(count);
  for (int i = 0; i < sent; ++i) {
    c.put_int(1700000000 + i);
    c.put_int(5);
    c.put_string("Subject #" + std::to_string(i));  // 10 bytes
    c.put_string("<p>body " + std::to_string(i) + "</p>");
  }
}

// Change 1: only a complete reply moves the mark and fills the store.
TEST_F(TraySessionCalls, NewMessagesOnlyAfterTheWholeReply) {
  int32_t asked = 0;
  answer_ = [&](LumoConn& c, int32_t) {
    asked = read_arg(c);
    put_messages(c, 77, 2, 1);  // the second message never comes
    (void)c.flush();
    return false;
  };
  int last = 41;
  // Starts as true so that the false expected below proves the call wrote it.
  bool arrived = true;
  EXPECT_EQ(s_.GetNewMessages(&last, &arrived), tray::kCallFailed);
  // The request names the first message wanted, one past the mark: 41 asks from 42.
  EXPECT_EQ(asked, 42);
  EXPECT_EQ(last, 41);
  EXPECT_FALSE(arrived);
  EXPECT_TRUE(store_.IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(msd_));
  EXPECT_FALSE(s_.connected());

  // The failed call closed the session, and Connect needs the default version reply, so the script
  // is cleared first and set again afterwards.
  answer_ = nullptr;
  ASSERT_EQ(s_.Connect(), tray::kConnected);
  answer_ = [&](LumoConn& c, int32_t) {
    asked = read_arg(c);
    put_messages(c, 77, 2, 2);
    end_call(c);
    return true;
  };
  EXPECT_EQ(s_.GetNewMessages(&last, &arrived), tray::kCallDone);
  EXPECT_EQ(last, 77);
  EXPECT_TRUE(arrived);
  ASSERT_EQ(store_.size(), 2u);
  // The current message is the last one received: index 1, stamped 1700000000 + 1.
  EXPECT_EQ(store_.Current()->subject, "Subject #1");
  EXPECT_EQ(store_.Current()->time, tray::FormatMessageTime(1700000001));
  const std::string bytes = test_support::read_file(msd_);
  // The explicit length keeps the zero bytes, at which a plain literal would stop.
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x0d\x0a\x00\x00\x00", 5));

  // None new: the mark still takes the reply's value and the file is written again.
  answer_ = [&](LumoConn& c, int32_t) {
    asked = read_arg(c);
    put_messages(c, 80, 0, 0);
    end_call(c);
    return true;
  };
  // Removing the file first means that finding it again proves the call wrote it, even with no
  // message added.
  std::filesystem::remove(msd_);
  EXPECT_EQ(s_.GetNewMessages(&last, &arrived), tray::kCallDone);
  EXPECT_EQ(asked, 78);
  EXPECT_EQ(last, 80);
  EXPECT_FALSE(arrived);
  EXPECT_EQ(test_support::read_file(msd_), bytes);

  // The mark at the top of the int asks for the bottom, not for undefined behaviour.
  last = 0x7fffffff;
  EXPECT_EQ(s_.GetNewMessages(&last, &arrived), tray::kCallDone);
  // 0x7fffffff + 1 wraps to -2147483648.
  EXPECT_EQ(asked, static_cast<int32_t>(0x80000000u));
}

TEST_F(TraySessionCalls, InternetStateReadsTheBalanceBits) {
  answer_ = [](LumoConn& c, int32_t) {
    c.put_int(3);
    // The balance travels as the bits of a double inside an 8-byte integer. Here the sign bit is
    // set, the exponent is 0x402 - 1023 = 3 and the fraction is 9/16, giving -(1.5625 * 8) =
    // -12.5. Converting the integer by value would give a huge number instead.
    c.put_int64(static_cast<int64_t>(0xC029000000000000ull));  // -12.5
    end_call(c);
    return true;
  };
  EXPECT_EQ(s_.GetInternetState(), tray::kCallDone);
  EXPECT_EQ(s_.internet_state(), 3);
  EXPECT_EQ(s_.balance(), -12.5);
  char text[32];
  snprintf(text, sizeof text, "%.2f", s_.balance());
  EXPECT_STREQ(text, "-12.50");
}

// The reply is the divisor, then the accounts, each led by a nonzero marker, with a 0 after the
// last. An account is a name and three lists; marker 1 leads each list line, and another value (0,
// 2 and 7 here) ends the list.
TEST_F(TraySessionCalls, UserInfoParsing) {
  using Items = std::function<void(LumoConn&)>;
  struct Case {
    const char* name;
    Items items;
    int divisor;
    std::vector<tray::AccountInfo> want;
  };
  // Writes one list line including its leading marker 1, so a list is some of these followed by an
  // end marker.
  auto line = [](LumoConn& c, int32_t id, const char* name, int64_t cost) {
    c.put_int(1);
    c.put_int(id);
    c.put_string(name);
    c.put_int64(cost);
  };
  const Case cases[] = {
      {"first marker 0: no accounts",
       [](LumoConn& c) {
         c.put_int(100);
         c.put_int(0);
       },
       100,
       {}},
      {"two accounts; a marker of 2 starts one; a list starting with 2 is empty; costs signed",
       [&](LumoConn& c) {
         c.put_int(1000);
         c.put_int(1);
         c.put_string("basic");
         line(c, 20, "Monthly", 150);
         line(c, 22, "Refund", -150);
         c.put_int(0);
         c.put_int(2);  // the traffic list is empty and its end is this 2
         line(c, 30, "Setup", INT64_MIN);
         c.put_int(7);
         // The 7 closed the third list, so this 2 stands where an account marker is due and starts
         // the second account. Inside a list the same value would have ended the list.
         c.put_int(2);
         c.put_string("\xd1\x81\xd1\x87\xd0\xb5\xd1\x82");
         c.put_int(0);
         line(c, 21, "Traffic", 5000000000LL);
         // These zeros end the second list, the empty third list and the accounts, in that order.
         c.put_int(0);
         c.put_int(0);
         c.put_int(0);
       },
       1000,
       {{"basic", {{{20, "Monthly", 150}, {22, "Refund", -150}}, {}, {{30, "Setup", INT64_MIN}}}},
        {"\xd1\x81\xd1\x87\xd0\xb5\xd1\x82", {{}, {{21, "Traffic", 5000000000LL}}, {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = [&](LumoConn& conn, int32_t) {
      c.items(conn);
      end_call(conn);
      return true;
    };
    // The cases share one connection, so each reply must have been consumed exactly to its end for
    // the next call to work.
    ASSERT_TRUE(s_.connected());
    EXPECT_EQ(s_.GetUserInfo(), tray::kCallDone);
    EXPECT_EQ(s_.divisor(), c.divisor);
    EXPECT_EQ(s_.accounts(), c.want);
  }
}

// Any fault of a call closes the session with 7 and keeps what the earlier reply gave.
TEST_F(TraySessionCalls, AFailedExchangeClosesTheSession) {
  // A complete reply with one account comes first, so the cases below can show that a failed call
  // leaves it in place.
  answer_ = [](LumoConn& c, int32_t) {
    c.put_int(100);
    c.put_int(1);
    c.put_string("kept");
    // One end marker for each of the account's three empty lists; the 0 after the loop ends the
    // accounts.
    for (int i = 0; i < 3; ++i) c.put_int(0);
    c.put_int(0);
    end_call(c);
    return true;
  };
  ASSERT_EQ(s_.GetUserInfo(), tray::kCallDone);
  ASSERT_EQ(s_.accounts().size(), 1u);
  answer_ = nullptr;

  struct Case {
    const char* name;
    int32_t code;
    FakeCore::Handler answer;
  };
  const Case cases[] = {
      {"user info cut inside an account", sc::kGetUserInfo,
       [](LumoConn& c, int32_t) {
         c.put_int(100);
         c.put_int(1);
         c.put_string("half");
         (void)c.flush();
         return false;
       }},
      {"user info with a 4-byte cost", sc::kGetUserInfo,
       [](LumoConn& c, int32_t) {
         c.put_int(100);
         c.put_int(1);
         c.put_string("a");
         c.put_int(1);
         c.put_int(20);
         c.put_string("svc");
         // The cost is sent as a 4-byte item where an 8-byte one is due, so the item's size must
         // be checked and not just its value.
         c.put_int(150);
         end_call(c);
         return true;
       }},
      {"user info ending without the 0 marker", sc::kGetUserInfo,
       [](LumoConn& c, int32_t) {
         c.put_int(100);
         end_call(c);
         return true;
       }},
      {"a 4-byte balance", sc::kGetInternetState,
       [](LumoConn& c, int32_t) {
         c.put_int(1);
         c.put_int(-12);
         end_call(c);
         return true;
       }},
      {"an 8-byte state", sc::kGetInternetState,
       [](LumoConn& c, int32_t) {
         c.put_int64(1);
         c.put_int64(1);
         end_call(c);
         return true;
       }},
      {"the call refused", sc::kGetInternetState, nullptr},
      {"no reply within the limit", sc::kGetInternetState,
       [](LumoConn& c, int32_t) {
         char b[64];
         // Reads without answering until the client gives up and closes, which ends the loop and
         // frees the core's thread for the next connection.
         while (recv(c.fd(), b, sizeof b, 0) > 0) {
         }
         return false;
       }},
      {"the switch's end never comes", sc::kSwitchInternet,
       [](LumoConn& c, int32_t) {
         (void)read_arg(c);
         return false;
       }},
      {"the exit choice's end never comes", sc::kSetSwitchOffOnExit,
       [](LumoConn& c, int32_t) {
         (void)read_arg(c);
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(s_.Connect(), tray::kConnected);
    answer_ = c.answer;
    // A row without a handler has its code refused by the core. This is set after Connect, when
    // the version call has already been answered.
    core_.refuse = c.answer ? 0 : c.code;
    // The second limit bounds a call's wait for its reply. It is shortened only now, so connecting
    // keeps the longer one.
    s_.SetTimeLimits(2000, 300);
    const auto start = std::chrono::steady_clock::now();
    int rc = -1;
    if (c.code == sc::kGetUserInfo) rc = s_.GetUserInfo();
    if (c.code == sc::kGetInternetState) rc = s_.GetInternetState();
    if (c.code == sc::kSwitchInternet) rc = s_.SwitchInternet();
    if (c.code == sc::kSetSwitchOffOnExit) rc = s_.SetSwitchOffOnExit(true);
    EXPECT_EQ(rc, tray::kCallFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(s_.connected());
    EXPECT_EQ(s_.accounts().size(), 1u);
    EXPECT_EQ(s_.accounts()[0].name, "kept");
    // No balance call has succeeded in this fixture, so anything but zero would mean a broken
    // reply was partly stored.
    EXPECT_EQ(s_.balance(), 0.0);
    answer_ = nullptr;
  }
}

TEST_F(TraySessionCalls, ArgumentsAsSent) {
  std::vector<int32_t> args;
  answer_ = [&](LumoConn& c, int32_t) {
    args.push_back(read_arg(c));
    end_call(c);
    return true;
  };
  EXPECT_EQ(s_.SwitchInternet(), tray::kCallDone);
  EXPECT_EQ(s_.SetSwitchOffOnExit(true), tray::kCallDone);
  EXPECT_EQ(s_.SetSwitchOffOnExit(false), tray::kCallDone);
  // SwitchInternet sends 0, and SetSwitchOffOnExit sends 1 for true and 0 for false.
  EXPECT_EQ(args, (std::vector<int32_t>{0, 1, 0}));
  // The leading version code comes from the Connect in SetUp.
  EXPECT_EQ(core_.calls(), (std::vector<int32_t>{sc::kGetServerVersion, sc::kSwitchInternet, sc::kSetSwitchOffOnExit,
                                                 sc::kSetSwitchOffOnExit}));
}

TEST_F(TraySessionCalls, NotConnectedSendsNothing) {
  answer_ = [](LumoConn& c, int32_t) {
    c.put_int(100);
    c.put_int(1);
    c.put_string("a");
    for (int i = 0; i < 4; ++i) c.put_int(0);
    end_call(c);
    return true;
  };
  ASSERT_EQ(s_.GetUserInfo(), tray::kCallDone);
  s_.Disconnect();
  // Taken after the disconnect, so an equal count at the end shows that none of the calls below
  // reached the core.
  const size_t calls = core_.calls().size();
  int last = 5;
  bool arrived = true;
  EXPECT_EQ(s_.GetNewMessages(&last, &arrived), tray::kCallNotConnected);
  EXPECT_FALSE(arrived);
  EXPECT_EQ(last, 5);
  EXPECT_EQ(s_.GetInternetState(), tray::kCallNotConnected);
  EXPECT_EQ(s_.SwitchInternet(), tray::kCallNotConnected);
  EXPECT_EQ(s_.SetSwitchOffOnExit(false), tray::kCallNotConnected);
  EXPECT_FALSE(s_.FetchServerVersion());
  EXPECT_EQ(s_.GetUserInfo(), tray::kCallNotConnected);
  // Unlike a call that fails on an open session, disconnecting and then asking for user info
  // leaves no accounts behind.
  EXPECT_TRUE(s_.accounts().empty());
  EXPECT_EQ(core_.calls().size(), calls);
}

}  // namespace

int main(int argc, char** argv) {
  // Both ends of the connections live in this process and some tests cut them early; a write to a
  // closed socket would otherwise kill the whole run.
  platform::ignore_sigpipe();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
