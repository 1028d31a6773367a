// CoreClient and CoreFeed in process against the python core of radius_core.py, a child of
// the test: it encodes the feed's commands with its own code and decodes every request with
// its own code, printing one line per request; the cache and the log lines show what the feed
// applied. Plain connections on 127.0.0.1 and SIGPIPE left at its default, so a write to a
// closed socket that raised it would end the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/corelink/CoreClient.h"
#include "radius_server/corelink/CoreFeed.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

const char kLogin[] = "radius";
const char kPassword[] = "CoreLink-5a9d";
const char kPlugin[] = "RADIUS LUMO[plugin]";
const char kBroken[] = "[worker]: Unable to mantain connection; Reconnecting";

uint32_t ip(const char* dotted) {
  in_addr a{};
  (void)inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// radius_core.py as a child: "port N" first, then a line per event; commands on its stdin.
class PythonCore {
 public:
  explicit PythonCore(int port = 0) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int rc = platform::spawn({"/usr/bin/python3", OBX5_RADIUS_CORE_PY, kLogin, kPassword, std::to_string(port)},
                                   &pid_, {in[0], out[1], 2});
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    to_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    if (!wait_line("port ")) throw std::runtime_error("no port line");
    port_ = std::stoi(lines_starting("port ").front().substr(5));
  }
  ~PythonCore() {
    command("quit");
    close(to_);
    int status = 0;
    if (!wait_until([&] { return platform::try_reap(pid_, &status) == 0; }, 10s)) {
      kill(pid_, SIGKILL);
      (void)platform::wait_child(pid_, &status);
    }
    reader_.join();
  }

  int port() const { return port_; }
  void command(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(to_, l.data(), l.size());
  }
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    const std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  size_t count(const std::string& prefix) const { return lines_starting(prefix).size(); }
  bool wait_line(const std::string& prefix, size_t n = 1, std::chrono::milliseconds t = 10s) const {
    return wait_until([&] { return count(prefix) >= n; }, t);
  }
  // Pushes a script of radius_core.SCRIPTS once the feed call is open.
  bool push(const std::string& script) {
    command("feed " + script);
    return wait_line("pushed " + script + " 1");
  }

 private:
  void read_lines(int fd) {
    FILE* f = fdopen(fd, "r");
    char buf[65536];
    while (fgets(buf, sizeof buf, f)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      const std::lock_guard lock(mu_);
      lines_.push_back(l);
    }
    fclose(f);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Both sessions and a cache, as RadiusMain builds them, with short sleeps.
struct Link {
  explicit Link(int port, int reply_ms = 800) : client(CoreClient::Timing{200, 200, reply_ms}) {
    client.set_cache(&cache);
    cache.set_core_client(&client);
    client.feed()->set_restore_session([this](const AcctSession& s) {
      const std::lock_guard lock(mu);
      restored.push_back(s);
      return 500 + static_cast<int>(restored.size());
    });
    for (LumoPlugin* s : {static_cast<LumoPlugin*>(&client), static_cast<LumoPlugin*>(client.feed())}) {
      EXPECT_EQ(s->set_core_address("127.0.0.1", port), 0);
      s->set_ssl_none();
      (void)s->set_login(kLogin, kPassword);
    }
    EXPECT_EQ(client.start(), 0);
    EXPECT_EQ(client.feed()->start(), 0);
  }
  ~Link() {
    cache.set_core_client(nullptr);
  }

  RadiusCache cache;
  CoreClient client;
  std::mutex mu;
  std::vector<AcctSession> restored;
};

class CoreLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
  // Until both calls are open (n of each so far) and the requests may go.
  void both_calls(PythonCore& core, Link& link, size_t n = 1) {
    ASSERT_TRUE(core.wait_line("call 0x1003", n)) << n;
    ASSERT_TRUE(core.wait_line("call 0x1004", n)) << n;
    ASSERT_TRUE(wait_until([&] { return link.client.ready(); }, 10s));
  }
  // Both calls open, and the core keeps its replies until released.
  void hold_replies(PythonCore& core, Link& link) {
    ASSERT_NO_FATAL_FAILURE(both_calls(core, link));
    core.command("hold");
    ASSERT_TRUE(core.wait_line("ok"));
  }

  test_support::TempDir dir_{"corelink"};
  test_support::LogCapture log_{dir_.file("debug.log")};
};

// --- the feed ---------------------------------------------------------------------------

TEST_F(CoreLinkTest, AFirstPushFillsTheCache) {
  PythonCore core;
  Link link(core.port());
  both_calls(core, link);
  ASSERT_TRUE(core.push("first"));
  ASSERT_TRUE(wait_until([&] { return log_.contains("Resetting tel counts for slink <99>") > 0; }, 10s)) << log_.text();
  RadiusCache& c = link.cache;

  NasRecord nas;
  ASSERT_EQ(c.get_nas("nas-01", &nas), 0);
  EXPECT_EQ(nas.nas_id, 4);
  EXPECT_EQ(nas.auth_secret, "AuthSecret-0e1f");
  EXPECT_EQ(nas.acct_secret, "AcctSecret-77b2");
  EXPECT_EQ(nas.attributes, (std::vector<RadiusAttr>{{0, 6, {0, 0, 0, 2}}}));
  EXPECT_TRUE(c.has_nas_cache(4));
  AccountEntry account;
  ASSERT_EQ(c.get_account(7, &account), 0);
  EXPECT_EQ(account.balance, 12.5);

  // Pushed as Dial-User; its service names the pushed pool.
  auto dial = c.find_login("dial-user");
  ASSERT_TRUE(dial);
  EXPECT_EQ(dial->kind, RadiusUser::kDialupNamedPool);
  EXPECT_EQ(dial->password, "dial-pw");
  ASSERT_TRUE(dial->pool);
  EXPECT_EQ(dial->pool->first, ip("10.20.0.0"));
  EXPECT_EQ(dial->dialup.counters.direction_counts.at(3), 100);
  EXPECT_EQ(dial->dialup.counters.limits.at(1).limit, 500);
  EXPECT_EQ(dial->dialup.counters.limits.at(1).reached, 1);
  auto vpn = c.find_login("vpn-user");
  ASSERT_TRUE(vpn);
  EXPECT_EQ(vpn->kind, RadiusUser::kIpGroup);
  EXPECT_EQ(vpn->pool->first, ip("192.168.5.1"));
  auto tel = c.find_login("tel-one");
  ASSERT_TRUE(tel);
  EXPECT_EQ(tel->kind, RadiusUser::kTel);
  EXPECT_EQ(tel->password, "tel-pw1");

  DialUpService dsvc;
  ASSERT_EQ(c.get_dialup_service(21, &dsvc), 0);
  EXPECT_EQ(dsvc.pool_name, "pool-a");
  EXPECT_EQ(dsvc.cost_table.unit_size, 3600);
  EXPECT_EQ(dsvc.cost_table.entries.at(1).multipliers.at(2), 1.5);
  EXPECT_EQ(dsvc.attributes, (std::vector<RadiusAttr>{{0, 27, {0, 0, 0x0e, 0x10}}}));
  TelService tsvc;
  ASSERT_EQ(c.get_tel_service(22, &tsvc), 0);
  EXPECT_EQ(tsvc.cost_table.entries.size(), 2u);
  EXPECT_EQ(tsvc.sessions_limit, 1);
  IpTrafficService isvc;
  ASSERT_EQ(c.get_ip_traffic_service(23, &isvc), 0);
  EXPECT_EQ(isvc.attributes.size(), 2u);

  // ^7 and ^7495 sorted longest first; ^(7 does not compile and is not stored; 40 became ^78;
  // 41 was put into zone 5 and taken out again.
  EXPECT_EQ(c.directions().size(), 2u);
  int direction = 0, zone = -1;
  EXPECT_TRUE(c.directions().find("74951234", &direction, &zone));
  EXPECT_EQ(direction, 41);
  EXPECT_EQ(zone, 0);
  EXPECT_TRUE(c.directions().find("78001", &direction, &zone));
  EXPECT_EQ(direction, 40);
  {
    CacheLockGuard guard(c, CacheLockGuard::kData);
    TelLink* link12 = c.find_tel_link(12);
    ASSERT_TRUE(link12);
    EXPECT_TRUE(link12->counters.direction_counts.empty());  // code 44
  }

  // Code 28: the address as it came, the session restored and the core's handle bound.
  {
    const std::lock_guard lock(link.mu);
    ASSERT_EQ(link.restored.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(link.restored[0].framed_ip), ip("10.9.0.2"));
    EXPECT_EQ(link.restored[0].handle, 900);
    EXPECT_EQ(link.restored[0].login, "dial-user");
    EXPECT_EQ(link.restored[0].attributes, (std::vector<RadiusAttr>{{0, 44, {'a', 'c', 'c', 't', '-', '9'}}}));
  }
  AcctSession s;
  s.local_number = 501;
  EXPECT_EQ(link.client.acct_update(s), 900);
  ASSERT_TRUE(core.wait_line("REQ 0x1052"));
  EXPECT_NE(core.lines_starting("REQ 0x1052")[0].find(" handle=900 "), std::string::npos);

  EXPECT_EQ(log_.count(6, kPlugin, "NAS <nas-01> added/modified"), 1);
  EXPECT_EQ(log_.count(7, kPlugin, "DLink: SLID/SID/AID/Login/Callback: 11/21/7/dial-user/0"), 1);
  EXPECT_EQ(log_.count(6, kPlugin, "Updating realm list"), 1);
  EXPECT_EQ(log_.contains("AuthSecret-0e1f") + log_.contains("dial-pw") + log_.contains("tel-pw1"), 0);
  EXPECT_EQ(log_.contains(kBroken), 0);
}

// How the commands travel does not change what is applied; a command that breaks off applies
// nothing of itself, and both sessions log in again.
TEST_F(CoreLinkTest, FeedFramingAndBrokenFeeds) {
  struct Case {
    std::string script;
    bool account_applied;  // the whole command that comes before the link, where there is one
    bool link_applied;
    bool broken;
  };
  const Case cases[] = {
      {"split", true, true, false},       {"packed", true, true, false},    {"cut", true, false, true},
      {"wrong_size", false, false, true}, {"not_data", false, false, true}, {"empty_data", false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    log_.mark();
    PythonCore core;
    Link link(core.port());
    both_calls(core, link);
    ASSERT_TRUE(core.push(k.script));
    if (k.broken) {
      ASSERT_TRUE(wait_until([&] { return log_.count(3, kPlugin, kBroken) > 0; }, 10s)) << log_.text();
      // The request session follows the feed, and the feed does not follow it back: once
      // each, not by turns (the sleeps here are 200 ms).
      ASSERT_NO_FATAL_FAILURE(both_calls(core, link, 2));
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(core.count("call 0x1003"), 2u);
      EXPECT_EQ(core.count("call 0x1004"), 2u);
    } else {
      ASSERT_TRUE(wait_until([&] { return log_.contains("DLink: SLID/SID/AID/Login/Callback") > 0; }, 10s));
    }
    EXPECT_EQ(link.cache.find_login("dial-user") != nullptr, k.link_applied);
    AccountEntry a;
    EXPECT_EQ(link.cache.get_account(7, &a) == 0, k.account_applied);
    if (k.script == "packed") {
      // The 8 took no item: the link and the time range after it came through.
      EXPECT_TRUE(wait_until([&] { return log_.count(7, kPlugin, "TimeRange <2>") == 1; }, 5s));
    }
    if (!k.broken) {
      EXPECT_EQ(log_.count(3, kPlugin, kBroken), 0);
      EXPECT_EQ(core.count("call 0x1003"), 1u);
    }
  }
}

// --- the requests -----------------------------------------------------------------------

AcctSession sample_session(int local) {
  AcctSession s;
  s.local_number = local;
  s.account_id = 7;
  s.link_id = 11;
  s.time = 1700000000;
  s.setup_time = 1699999990;
  s.framed_ip = static_cast<int>(ip("10.9.0.2"));
  s.delay = 3;
  s.session_id = "s-1";
  s.nas_port = 5;
  s.nas_port_type = 15;
  s.login = "dial-user";
  s.service_type = 2;
  s.framed_protocol = 1;
  s.nas_address = static_cast<int>(ip("10.0.0.1"));
  s.nas_name = "nas-01";
  s.status = 1;
  s.in_packets = 1;
  s.in_octets = 2;
  s.out_packets = 3;
  s.out_octets = 4;
  s.session_time = 60;
  s.called = "74951234";
  s.calling = "100";
  s.h323_conf_id = "conf";
  s.h323_gw_id = "gw";
  s.zone_id = 5;
  s.direction_id = 41;
  s.attributes = {{0, 8, {0, 0, 0, 5}}, {0, 1, {'a', 'b', 'c'}}};
  return s;
}

std::string session_line(const char* code, int handle, int status) {
  return std::string("REQ ") + code + " packets=1 handle=" + std::to_string(handle) +
         " account=7 link=11 time=1700000000 setup=1699999990 framed_ip=10.9.0.2 delay=3 session_id=s-1 nas_port=5 "
         "nas_port_type=15 login=dial-user service_type=2 framed_protocol=1 nas_address=167772161 nas_name=nas-01 "
         "status=" +
         std::to_string(status) +
         " in_packets=1 in_octets=2 out_packets=3 out_octets=4 session_time=60 called=74951234 calling=100 "
         "h323_remote_address= h323_conf_id=conf h323_setup_time= h323_call_origin= h323_call_type= "
         "h323_connect_time= h323_disconnect_time= h323_disconnect_cause= h323_gw_id=gw zone=5 direction=41 "
         "attrs=0:8:83886080,0:1:abc";
}

// Each request as the core decodes it, field by field; every one in a single packet.
TEST_F(CoreLinkTest, RequestsAsTheCoreDecodesThem) {
  PythonCore core;
  Link link(core.port());
  both_calls(core, link);
  RadiusCache& c = link.cache;

  EXPECT_EQ(c.card_autoadd("000001234", "pin-77"), 5001);
  AuthLogRecord rec;
  rec.time = 1700000001;
  rec.login = "dial-user";
  rec.reply_code = 3;
  rec.nas_name = "nas-01";
  rec.accepted = 0;
  rec.attributes = {{0, 1, {'d', 'i', 'a', 'l'}},  // four octets: a number, first octet lowest
                    {0, 2, {'a', 0, 'b'}},
                    {9, 1, std::vector<uint8_t>(3000, 'z')},
                    {0, 3, {}}};
  EXPECT_EQ(c.store_auth_log(rec), 0);
  int handle = 0;
  EXPECT_TRUE(c.acct_start(sample_session(1), &handle));
  EXPECT_EQ(handle, 101);
  DialupDiscount d;
  d.local_number = 1;
  d.link_id = 11;
  d.account_id = 7;
  d.service_id = 21;
  d.type = 1;
  d.deny = 1;
  d.base_cost = 1.25;
  d.size = 3600;
  d.added = -1;
  d.tr_id = 2;
  d.mult = 1.5;
  d.sum = 1.875;
  EXPECT_EQ(c.dialup_discount(d), 101);
  VoipDiscount v;
  v.local_number = 1;
  v.link_id = 12;
  v.account_id = 7;
  v.service_id = 22;
  v.tariff_key = 5;
  v.seconds = 61;
  v.amount = 0.5;
  v.total = 1.5;
  v.reserved = 9;
  v.setup_time = 1699999990;
  EXPECT_EQ(c.voip_discount(v), 101);
  AcctSession stop = sample_session(1);
  stop.status = 2;
  EXPECT_EQ(c.acct_stop(stop), 101);

  ASSERT_TRUE(core.wait_line("REQ ", 6));
  const std::vector<std::string> got = core.lines_starting("REQ ");
  const std::vector<std::string> want = {
      "REQ 0x1005 packets=1 login=000001234 password=pin-77",
      "REQ 0x1050 packets=1 time=1700000001 login=dial-user zero1=0 reply_code=3 zero2=0 nas_name=nas-01 accepted=0 "
      "attrs=0:1:1818323300,0:2:a,9:1:" +
          std::string(2047, 'z') + ",0:3:",
      session_line("0x1051", 0, 1),
      "REQ 0x1054 packets=1 handle=101 link=11 account=7 service=21 service_type=5 zero=0 type=1 deny=1 "
      "base_cost=1.25 size=3600 added=-1 tr_id=2 mult=1.5 sum=1.875",
      "REQ 0x1055 packets=1 handle=101 link=12 account=7 service=22 key=5 seconds=61 service_type=6 amount=0.5 "
      "total=1.5 reserved=9 setup=1699999990 key2=5",
      session_line("0x1052", 101, 2),
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(log_.count(7, "RADIUS DBA", "Sending Auto-Add Request for Card-ID: 000001234"), 1);
  EXPECT_EQ(log_.count(7, "RADIUS DBA", "Dialup Discount: TR ID 2: 1.875 for 3600 sec"), 1);
  EXPECT_EQ(log_.count(7, "RADIUS DBA", "VoIP Discount: TR ID 5: 1.500 for 61 sec setup_time <1699999990>"), 1);
  EXPECT_EQ(log_.contains("pin-77"), 0);
}

// The handle map: an update the core never acknowledged starts the session; a charge of an
// unknown session goes with handle 0 and keeps that 0 until the stop; a stop forgets.
TEST_F(CoreLinkTest, HandleMap) {
  PythonCore core;
  Link link(core.port());
  both_calls(core, link);
  CoreClient& cc = link.client;
  AcctSession s1 = sample_session(1), s2 = sample_session(2);
  DialupDiscount charge;
  charge.local_number = 2;

  struct Step {
    std::function<int()> request;
    int result;
    const char* wire;  // code and handle the core saw
  };
  const Step steps[] = {
      {[&] { return cc.acct_update(s1); }, 101, "0x1051 handle=0"},
      {[&] { return cc.acct_update(s1); }, 101, "0x1052 handle=101"},
      {[&] { return cc.dialup_discount(charge); }, 1, "0x1054 handle=0"},
      {[&] { return cc.acct_update(s2); }, 1, "0x1052 handle=0"},
      {[&] { return cc.acct_stop(s2); }, 1, "0x1052 handle=0"},
      {[&] { return cc.acct_stop(s1); }, 101, "0x1052 handle=101"},
      {[&] { return cc.acct_stop(s2); }, 102, "0x1051 handle=0"},  // forgotten: started anew, then forgotten
      {[&] { return cc.acct_update(s2); }, 103, "0x1051 handle=0"},
  };
  size_t i = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(i);
    EXPECT_EQ(st.request(), st.result);
    ASSERT_TRUE(core.wait_line("REQ ", ++i));
    const std::string line = core.lines_starting("REQ ").back();
    const std::string code = line.substr(4, 6);
    const size_t h = line.find(" handle=");
    ASSERT_NE(h, std::string::npos);
    EXPECT_EQ(code + line.substr(h, line.find(' ', h + 1) - h), st.wire) << line;
  }

  // A core that answers 0 has given a handle, not refused: the start succeeds, and the
  // session's update goes as 0x1052 with that 0 instead of starting it a second time.
  core.command("reply 0x1051 0");
  ASSERT_TRUE(core.wait_line("ok"));
  AcctSession s3 = sample_session(3);
  int handle = -1;
  EXPECT_TRUE(cc.acct_session_start(s3, &handle));
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(cc.acct_update(s3), 1);
  ASSERT_TRUE(core.wait_line("REQ ", i + 2));
  EXPECT_NE(core.lines_starting("REQ ").back().find("REQ 0x1052 packets=1 handle=0 "), std::string::npos)
      << core.lines_starting("REQ ").back();
}

// A core that takes the request and never answers: the request fails after the reply wait,
// the session logs in again (the feed with it), and the next request goes through.
TEST_F(CoreLinkTest, AStalledReplyFailsTheRequestAndRestartsTheSessions) {
  PythonCore core;
  Link link(core.port(), 600);
  both_calls(core, link);
  core.command("stall 1");
  ASSERT_TRUE(core.wait_line("ok"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link.client.acct_start(sample_session(1)), 0);
  EXPECT_EQ(link.client.card_autoadd("c", "p"), CoreClient::kAutoaddFailed);  // shut at once
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(link.client.ready());
  core.command("stall 0");
  ASSERT_NO_FATAL_FAILURE(both_calls(core, link, 2));
  EXPECT_EQ(link.client.acct_start(sample_session(2)), 101);  // the stalled start got no handle
}

// Starts of several threads while one waits for its reply go to the core together, each
// answered with its own handle; when the call closes with part of them answered, the rest
// fail and keep no handle, and no reply of the old call reaches a start on the new one.
TEST_F(CoreLinkTest, StartsGoTogetherAndACloseFailsTheUnanswered) {
  PythonCore core;
  Link link(core.port(), 5000);
  ASSERT_NO_FATAL_FAILURE(hold_replies(core, link));
  CoreClient& cc = link.client;

  constexpr int kThreads = 8;
  struct Result {
    bool ok = false;
    int handle = -1;
  };
  std::vector<Result> results(kThreads);
  const auto session = [](int i) {
    AcctSession s = sample_session(i + 1);
    s.session_id = "p-" + std::to_string(i);
    return s;
  };
  const auto start = [&](int i) { results[i].ok = cc.acct_session_start(session(i), &results[i].handle); };
  std::vector<std::thread> threads;
  threads.emplace_back(start, 0);
  ASSERT_TRUE(core.wait_line("REQ 0x1051"));
  for (int i = 1; i < kThreads; ++i) threads.emplace_back(start, i);
  // The others hand their starts over while the first holds the session.
  std::this_thread::sleep_for(300ms);
  core.command("release 1");
  ASSERT_TRUE(core.wait_line("REQ 0x1051", kThreads));
  core.command("release 3 close");
  for (std::thread& t : threads) t.join();

  // The core numbered the starts 101, 102, ... in the order they came.
  std::map<int, int> handle_of;
  int n = 0;
  for (const std::string& line : core.lines_starting("REQ 0x1051")) {
    const size_t at = line.find(" session_id=p-");
    ASSERT_NE(at, std::string::npos) << line;
    handle_of[std::stoi(line.substr(at + 14))] = 101 + n++;
  }
  ASSERT_EQ(handle_of.size(), static_cast<size_t>(kThreads));
  int answered = 0;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    if (handle_of[i] <= 104) {
      EXPECT_TRUE(results[i].ok);
      EXPECT_EQ(results[i].handle, handle_of[i]);
      ++answered;
    } else {
      EXPECT_FALSE(results[i].ok);
    }
  }
  EXPECT_EQ(answered, 4);

  ASSERT_NO_FATAL_FAILURE(both_calls(core, link, 2));
  int handle = 0;
  EXPECT_TRUE(cc.acct_session_start(session(kThreads), &handle));
  EXPECT_EQ(handle, 109);
  // A failed start left no handle: the session's update starts it.
  for (int i = 0; i < kThreads; ++i)
    if (handle_of[i] > 104) {
      EXPECT_EQ(cc.acct_update(session(i)), 110);
      break;
    }
}

// While a start waits for its reply, the updates queued meanwhile and a start handed over since
// go to the core; the replies then reach their own starts, in order.
TEST_F(CoreLinkTest, AWaitingStartLetsTheNextRequestsGo) {
  PythonCore core;
  Link link(core.port(), 5000);
  ASSERT_NO_FATAL_FAILURE(hold_replies(core, link));
  CoreClient& cc = link.client;

  AcctSession first = sample_session(1);
  AcctSession second = sample_session(2);
  second.session_id = "s-2";
  bool first_ok = false, second_ok = false;
  int first_handle = -1, second_handle = -1;
  cc.bind_handle(9, 900);
  std::thread a([&] { first_ok = cc.acct_session_start(first, &first_handle); });
  ASSERT_TRUE(core.wait_line("REQ 0x1051"));
  EXPECT_EQ(cc.acct_update(sample_session(9)), 900);
  EXPECT_TRUE(core.wait_line("REQ 0x1052", 1, 3s));
  std::thread b([&] { second_ok = cc.acct_session_start(second, &second_handle); });
  EXPECT_TRUE(core.wait_line("REQ 0x1051", 2, 3s));
  core.command("release 2");
  a.join();
  b.join();
  EXPECT_TRUE(first_ok);
  EXPECT_EQ(first_handle, 101);
  EXPECT_TRUE(second_ok);
  EXPECT_EQ(second_handle, 102);
  EXPECT_EQ(cc.acct_update(second), 102);
}

// No core: every request fails at once with its failure value, nothing is kept for later; when
// the core comes, the first thing it sees is the next request.
TEST_F(CoreLinkTest, CoreDownFailsAtOnceAndQueuesNothing) {
  const int port = test_support::free_port(SOCK_STREAM);
  Link link(port);
  ASSERT_TRUE(wait_until([&] { return log_.contains("[worker]: Unable to login; Reconnecting") > 0; }, 5s));
  AuthLogRecord rec;
  DialupDiscount d;
  d.local_number = 3;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link.cache.card_autoadd("card", "pin"), -74);
  EXPECT_EQ(link.cache.store_auth_log(rec), -1);
  int handle = 0;
  EXPECT_FALSE(link.cache.acct_start(sample_session(1), &handle));
  EXPECT_EQ(link.cache.acct_update(sample_session(1)), 0);
  EXPECT_EQ(link.cache.dialup_discount(d), 0);
  EXPECT_EQ(link.cache.acct_stop(sample_session(3)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);

  PythonCore core(port);
  ASSERT_NO_FATAL_FAILURE(both_calls(core, link));
  // The failed charge left no handle: the update starts the session.
  AcctSession s3 = sample_session(3);
  EXPECT_EQ(link.client.acct_update(s3), 101);
  ASSERT_TRUE(core.wait_line("REQ "));
  const auto reqs = core.lines_starting("REQ ");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].substr(0, 10), "REQ 0x1051");
}

// A core that takes the connection and says nothing holds the first login (and with it the
// request mutex): a request still fails at once instead of waiting behind it.
TEST_F(CoreLinkTest, ASilentCoreFailsRequestsAtOnce) {
  test_support::HeldPort silent(SOCK_STREAM, "127.0.0.1");
  ASSERT_GT(silent.port(), 0);
  Link link(silent.port());
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link.client.card_autoadd("card", "pin"), CoreClient::kAutoaddFailed);
  EXPECT_EQ(link.client.acct_stop(sample_session(1)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

// The core closes the request call: writes to the closed socket fail (no SIGPIPE), the
// queued row whose write failed is logged as lost, the session logs in again and requests go
// through.
TEST_F(CoreLinkTest, AClosedCallFailsWritesAndReconnects) {
  PythonCore core;
  Link link(core.port());
  both_calls(core, link);
  core.command("close 0x1004");
  ASSERT_TRUE(core.wait_line("closing 0x1004 1"));
  AuthLogRecord rec;
  rec.login = "x";
  int failed = 0;
  for (int i = 0; i < 50 && failed == 0; ++i) {
    if (link.client.store_auth_log(rec) != 0) ++failed;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(wait_until([&] { return log_.contains("RPC Fault: 1 queued requests not sent") == 1; }, 5s))
      << log_.text();
  ASSERT_NO_FATAL_FAILURE(both_calls(core, link, 2));
  EXPECT_EQ(link.client.store_auth_log(rec), 0);
}

}  // namespace
