#include "radius_server/acct/AccountingHandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumo/streams/RadiusFeed.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/RadiusSettings.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cache/tests/CacheTestSupport.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusPacket.h"
#include "radius_server/codec/RadiusWire.h"
#include "radius_server/corelink/CoreClient.h"
#include "radius_server/corelink/CoreFeed.h"
#include "radius_server/corelink/CoreRequests.h"
#include "radius_server/cost/CostCalculator.h"
#include "radius_server/tests/InProcessCore.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

constexpr int kDialAccount = 101;  // cache_test::dlink(1, ...)
constexpr int kTelAccount = 201;   // cache_test::tel_link(1, ...)
constexpr int kVpnAccount = 301;
constexpr uint32_t kVpnNet = 0x0a000000;  // 10.0.0.0/24
const char kAcctSecret[] = "acct-nas-01";  // cache_test::nas

// The core's side as a recording: every request with the session or charge it carried, and
// whether another thread could have taken data_lock while it was being sent.
class RecordingCore final : public CoreRequests {
 public:
  struct Sent {
    int code = 0;
    AcctSession session;
    DialupDiscount dialup;
    VoipDiscount voip;
    bool lock_free = false;
  };

  explicit RecordingCore(RadiusCache& cache) : cache_(cache) {}

  int card_autoadd(const std::string&, const std::string&) override { return CoreClient::kAutoaddFailed; }
  int store_auth_log(const AuthLogRecord&) override { return 0; }
  int acct_start(const AcctSession& s) override {
    int handle = 0;
    return acct_session_start(s, &handle) ? handle : 0;
  }
  bool acct_session_start(const AcctSession& s, int* handle) override {
    add(0x1051).session = s;
    if (!start_ok) return false;
    *handle = ++next_handle;
    return true;
  }
  int acct_update(const AcctSession& s) override {
    add(0x1052).session = s;
    return update_ok ? 1 : 0;
  }
  int acct_stop(const AcctSession& s) override { return acct_update(s); }
  int dialup_discount(const DialupDiscount& d) override {
    add(0x1054).dialup = d;
    return 1;
  }
  int voip_discount(const VoipDiscount& d) override {
    add(0x1055).voip = d;
    return 1;
  }

  std::vector<int> codes() const {
    std::vector<int> out;
    for (const Sent& s : sent) out.push_back(s.code);
    return out;
  }
  const Sent& last(int code) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->code == code) return *it;
    throw std::runtime_error("no such request");
  }

  std::vector<Sent> sent;  // written by the handler's thread only
  bool start_ok = true;
  bool update_ok = true;
  int next_handle = 100;

 private:
  Sent& add(int code) {
    Sent& s = sent.emplace_back();
    s.code = code;
    std::thread([&] {
      if (cache_.data_lock().try_lock()) {
        s.lock_free = true;
        cache_.data_lock().unlock();
      }
    }).join();
    return s;
  }

  RadiusCache& cache_;
};

// The whole week as one window, so a dial-up second costs the same at any hour.
TimeRange whole_week(int id) {
  TimeRange r;
  r.id = id;
  TimeRangeDetail d;
  d.id = id;
  d.wday_start = 0;
  d.wday_stop = 6;
  d.hour_stop = 23;
  d.min_stop = 59;
  d.sec_stop = 59;
  r.details.push_back(d);
  return r;
}

// price per hour (3600 units) from the first second; no borders: a tariff the calculator refuses.
CostTable per_hour(double price, int time_range, bool borders = true) {
  CostTable t;
  t.unit_size = 3600;
  CostEntry& e = t.entries[1];
  if (borders) e.borders[0] = price;
  e.multipliers[time_range] = 1.0;
  return t;
}

RadiusPacket acct_request(uint32_t status, const std::string& session_id) {
  RadiusPacket p;
  p.code = radius::kAccountingRequest;
  p.identifier = 7;
  p.add_text(radius::kVendorNone, radius::kNasIdentifier, "nas-01");
  p.add_int(radius::kVendorNone, radius::kAcctStatusType, status);
  p.add_text(radius::kVendorNone, radius::kAcctSessionId, session_id);
  return p;
}

RadiusPacket start_of(const std::string& user, const std::string& session_id) {
  RadiusPacket p = acct_request(1, session_id);
  p.add_text(radius::kVendorNone, radius::kUserName, user);
  return p;
}

RadiusPacket stop_of(const std::string& session_id, uint32_t session_time) {
  RadiusPacket p = acct_request(2, session_id);
  p.add_int(radius::kVendorNone, radius::kAcctSessionTime, session_time);
  return p;
}

// The cache as the feed leaves it: a NAS; a dial-up login at 36 an hour on an account of 3.0;
// a telephony number with zone 5 behind ^7495; an IP group entry on 10.0.0.0/24.
class AcctTest : public ::testing::Test {
 protected:
  AcctTest() : calc_(&cache_), core_(cache_), server_(RadiusServer::Role::kAcct, &cache_, &trace_) {}

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    cache_.set_settings(&settings_);
    cache_.set_cost_calculator(&calc_);
    cache_.set_core_client(&core_);
    ASSERT_EQ(cache_.insert_nas(cache_test::nas(7, "nas-01", 0)), 0);
    ASSERT_EQ(cache_.set_time_range(whole_week(1)), 0);
    for (int id : {kDialAccount, kDialAccount + 1, kDialAccount + 2, kTelAccount, kVpnAccount}) {
      AccountEntry a;
      a.account_id = id;
      a.balance = 3.0;
      ASSERT_EQ(cache_.set_account(a), 0);
    }
    DialUpService dial;
    dial.service_id = 21;
    dial.cost_table = per_hour(36, 1);
    ASSERT_EQ(cache_.set_dialup_service(dial), 0);
    ASSERT_EQ(cache_.set_dialup_link(cache_test::dlink(1, 21, "dial", "pw")), 0);
    // The same without borders: the calculator throws for it.
    dial.service_id = 22;
    dial.cost_table = per_hour(36, 1, false);
    ASSERT_EQ(cache_.set_dialup_service(dial), 0);
    ASSERT_EQ(cache_.set_dialup_link(cache_test::dlink(2, 22, "broken", "pw")), 0);
    // A login that is an address, for the rewrite.
    ASSERT_EQ(cache_.set_dialup_link(cache_test::dlink(3, 21, "10.1.1.1", "pw")), 0);

    TelService tel;
    tel.service_id = 20;
    tel.cost_table.unit_size = 60;
    tel.cost_table.entries[5].borders[0] = 1.2;  // per minute
    ASSERT_EQ(cache_.set_tel_service(tel), 0);
    ASSERT_EQ(cache_.set_tel_link(cache_test::tel_link(1, {{"5551000", "pw"}})), 0);
    ASSERT_TRUE(cache_.directions().add(41, "^7495"));
    cache_.directions().sort();
    cache_.directions().set_zone(5, 41);

    ASSERT_EQ(cache_.replace_ip_group(3, 30, 31, kVpnAccount, {cache_test::group_entry("vpn", "pw", kVpnNet)}), 0);
    sender_.sin_family = AF_INET;
    sender_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sender_.sin_port = htons(5000);
  }
  void TearDown() override { cache_.set_core_client(nullptr); }

  int handle(const RadiusPacket& p) {
    RadiusPacket reply;
    return handle_accounting_request(&server_, p, &reply, "nas-01", sender_);
  }
  double balance(int account_id) {
    AccountEntry a;
    EXPECT_EQ(cache_.get_account(account_id, &a), 0);
    return a.balance;
  }
  size_t open_sessions() {
    CacheLockGuard guard(cache_, CacheLockGuard::kData);
    EXPECT_EQ(cache_.sessions().size(), cache_.session_id_store().size());
    return cache_.sessions().size();
  }
  // The stored link's count, as authorisation would have raised it.
  void raise_count(int link_id) {
    CacheLockGuard guard(cache_, CacheLockGuard::kData);
    ++cache_.find_dialup_link(link_id)->session_count;
  }
  int dial_count(int link_id) {
    CacheLockGuard guard(cache_, CacheLockGuard::kData);
    return cache_.find_dialup_link(link_id)->session_count;
  }

  test_support::TempDir dir_{"acct"};
  test_support::LogCapture log_{dir_.file("debug.log")};
  RadiusCache cache_;
  RadiusSettings settings_;
  CostCalculator calc_;
  RecordingCore core_;
  std::ostringstream trace_;
  RadiusServer server_;
  sockaddr_in sender_{};
};

// Requests that get no reply, each with its code, and none reaches the core or the sessions.
TEST_F(AcctTest, RequestsWithoutReply) {
  struct Case {
    const char* name;
    RadiusPacket request;
    uint32_t flags;
    int result;
    const char* line;  // a log line's text, or null
  };
  RadiusPacket access = start_of("dial", "a");
  access.code = radius::kAccessRequest;
  RadiusPacket no_id = start_of("dial", "a");
  no_id.erase(radius::kVendorNone, radius::kAcctSessionId);
  RadiusPacket no_status = start_of("dial", "a");
  no_status.erase(radius::kVendorNone, radius::kAcctStatusType);
  RadiusPacket short_status = start_of("dial", "a");
  short_status.erase(radius::kVendorNone, radius::kAcctStatusType);
  short_status.add_bytes(radius::kVendorNone, radius::kAcctStatusType, "\x01", 1);
  RadiusPacket no_login = acct_request(1, "a");
  RadiusPacket rewrite_no_remote = start_of("dial", "a");
  rewrite_no_remote.add_text(radius::kVendorCisco, radius::kH323CallOrigin, "h323-call-origin=originate");
  RadiusPacket answer_no_remote = start_of("dial", "a");
  answer_no_remote.add_text(radius::kVendorCisco, radius::kH323CallOrigin, "h323-call-origin=answer");
  Case cases[] = {
      {"an Access-Request", access, 0, EBADMSG, nullptr},
      {"no Acct-Session-Id", no_id, 0, EBADMSG, nullptr},
      {"no Acct-Status-Type", no_status, 0, EBADMSG, nullptr},
      {"a status of one octet", short_status, 0, EINVAL, nullptr},
      {"Accounting-On", acct_request(7, "a"), 0, EINVAL, nullptr},
      {"Accounting-Off", acct_request(8, "a"), 0, EINVAL, nullptr},
      {"no User-Name nor Calling-Station-Id", no_login, 0, ENOENT, "No User-Name or Calling-Station-ID in packet"},
      {"an unknown login", start_of("nobody", "a"), 0, ENOENT, "No data for login: nobody"},
      {"originate rewrite without a remote address", rewrite_no_remote, kAcctRewriteOriginate, ENOENT,
       "Rewrite_login_originate option set, but no h323_remote_address attribute in packet."},
      {"answer rewrite without a remote address", answer_no_remote, kAcctRewriteAnswer, ENOENT,
       "Rewrite_login_answer option set, but no h323_remote_address attribute in packet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    server_.flags = c.flags;
    EXPECT_EQ(handle(c.request), c.result);
    if (c.line) {
      EXPECT_EQ(log_.contains(c.line), 1) << log_.text();
    }
  }
  EXPECT_TRUE(core_.sent.empty());
  EXPECT_EQ(open_sessions(), 0u);
}

// The pinned dial-up case: 61 s at 36 an hour is one charge of 0.61, sent before the stop; the
// balance and the link's count go down once, and a repeated Stop charges nothing more. The
// session start went to the core with data_lock free for the Access-Requests.
TEST_F(AcctTest, DialupStopChargesOnceThenCloses) {
  raise_count(1);
  RadiusPacket start = start_of("DIAL", "s-1");
  start.add_int(radius::kVendorNone, radius::kFramedIpAddress, 0x0a000009);
  ASSERT_EQ(handle(start), 0);
  ASSERT_EQ(core_.codes(), std::vector<int>{0x1051});
  const AcctSession& started = core_.sent[0].session;
  EXPECT_TRUE(core_.sent[0].lock_free);
  EXPECT_EQ(started.login, "dial");
  EXPECT_EQ(started.account_id, kDialAccount);
  EXPECT_EQ(started.link_id, 1);
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.nas_name, "nas-01");
  EXPECT_EQ(started.nas_address, static_cast<int>(htonl(INADDR_LOOPBACK)));
  const int number = started.local_number;
  EXPECT_GT(number, 0);
  EXPECT_EQ(open_sessions(), 1u);

  ASSERT_EQ(handle(stop_of("s-1", 61)), 0);
  ASSERT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1054, 0x1052}));
  const DialupDiscount& charge = core_.sent[1].dialup;
  EXPECT_NEAR(charge.sum, 0.61, 1e-9);
  EXPECT_EQ(charge.size, 61);
  EXPECT_EQ(charge.local_number, number);
  EXPECT_EQ(charge.link_id, 1);
  EXPECT_EQ(charge.account_id, kDialAccount);
  const AcctSession& stopped = core_.sent[2].session;
  EXPECT_EQ(stopped.status, 2);
  EXPECT_EQ(stopped.local_number, number);
  EXPECT_EQ(stopped.session_time, 61);
  EXPECT_EQ(stopped.login, "dial");  // kept from the Start
  EXPECT_EQ(stopped.framed_ip, 0x0a000009);
  EXPECT_NEAR(balance(kDialAccount), 2.39, 1e-9);
  EXPECT_EQ(dial_count(1), 0);
  EXPECT_EQ(open_sessions(), 0u);

  // The NAS did not hear the answer and sends the Stop again: answered, nothing charged.
  log_.mark();
  ASSERT_EQ(handle(stop_of("s-1", 61)), 0);
  EXPECT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1054, 0x1052, 0x1052}));
  EXPECT_EQ(core_.sent[3].session.local_number, 0);
  EXPECT_EQ(log_.count(4, "RADIUS Acct", "Sending bare packet"), 1);
  EXPECT_NEAR(balance(kDialAccount), 2.39, 1e-9);
  EXPECT_EQ(dial_count(1), 0);
}

// A second Start of an open session: EBUSY, no reply, nothing more to the core; a 0x1051 that
// failed leaves the session stored for its next update; a Stop whose 0x1052 fails gets no
// reply, and the repeat is sent bare without a second charge.
TEST_F(AcctTest, RepeatedStartsAndFailedCoreRequests) {
  ASSERT_EQ(handle(start_of("dial", "s-1")), 0);
  log_.mark();
  EXPECT_EQ(handle(start_of("dial", "s-1")), EBUSY);
  EXPECT_EQ(log_.count(3, "RADIUS Acct", "node != session_id_store.end().Return ec_busy"), 1);
  EXPECT_EQ(core_.codes(), std::vector<int>{0x1051});
  EXPECT_EQ(open_sessions(), 1u);

  core_.start_ok = false;
  EXPECT_EQ(handle(start_of("dial", "s-2")), 1);
  EXPECT_EQ(open_sessions(), 2u);
  EXPECT_EQ(handle(start_of("dial", "s-2")), EBUSY);

  core_.update_ok = false;
  EXPECT_EQ(handle(stop_of("s-1", 61)), 1);
  EXPECT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1051, 0x1054, 0x1052}));
  core_.update_ok = true;
  EXPECT_EQ(handle(stop_of("s-1", 61)), 0);
  EXPECT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1051, 0x1054, 0x1052, 0x1052}));
  EXPECT_NEAR(balance(kDialAccount), 2.39, 1e-9);
}

// An Interim-Update of an unknown session starts it (0x1051), then updates it (0x1052); the
// Stop's zero session time keeps the Interim's, its zero counters too; the address the Start
// bound in the IP group is freed by the Stop. No charge for an IP group.
TEST_F(AcctTest, InterimStartsUnknownSessionsAndStopKeepsItsCounts) {
  RadiusPacket start = start_of("vpn", "v-1");
  start.add_int(radius::kVendorNone, radius::kFramedIpAddress, kVpnNet + 5);
  ASSERT_EQ(handle(start), 0);
  std::shared_ptr<IpPool> pool = cache_.find_login("vpn")->pool;
  {
    CacheLockGuard guard(cache_, CacheLockGuard::kData);
    ASSERT_EQ(pool->claims().count(kVpnNet + 5), 1u);
    EXPECT_EQ(pool->claims().at(kVpnNet + 5).bound, 1);
  }
  RadiusPacket interim = acct_request(3, "v-1");
  interim.add_int(radius::kVendorNone, radius::kAcctSessionTime, 120);
  interim.add_int(radius::kVendorNone, radius::kAcctInputOctets, 5000);
  ASSERT_EQ(handle(interim), 0);
  RadiusPacket stop = stop_of("v-1", 0);
  stop.add_text(radius::kVendorCisco, radius::kH323DisconnectCause, "h323-disconnect-cause=10");
  ASSERT_EQ(handle(stop), 0);
  ASSERT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1052, 0x1052}));
  const AcctSession& stopped = core_.sent[2].session;
  EXPECT_EQ(stopped.status, 2);
  EXPECT_EQ(stopped.session_time, 120);
  EXPECT_EQ(stopped.in_octets, 5000);
  EXPECT_EQ(stopped.account_id, kVpnAccount);
  EXPECT_EQ(stopped.h323_disconnect_cause, "h323-disconnect-cause=10");
  {
    CacheLockGuard guard(cache_, CacheLockGuard::kData);
    EXPECT_EQ(pool->claims().count(kVpnNet + 5), 0u);
  }
  EXPECT_DOUBLE_EQ(balance(kVpnAccount), 3.0);

  // Unknown: the Interim starts it, with the Calling-Station-Id as the login.
  core_.sent.clear();
  log_.mark();
  RadiusPacket unknown = acct_request(3, "d-9");
  unknown.add_text(radius::kVendorNone, radius::kCallingStationId, "DIAL");
  unknown.add_int(radius::kVendorNone, radius::kAcctSessionTime, 30);
  ASSERT_EQ(handle(unknown), 0);
  ASSERT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1052}));
  EXPECT_TRUE(core_.sent[0].lock_free);
  EXPECT_EQ(core_.sent[0].session.login, "dial");
  EXPECT_EQ(core_.sent[0].session.link_id, 1);
  EXPECT_EQ(core_.sent[1].session.local_number, core_.sent[0].session.local_number);
  EXPECT_EQ(core_.sent[1].session.session_time, 30);
  EXPECT_EQ(log_.count(7, "RADIUS Acct", "Acct-Update: User [Calling-Station-ID]: <DIAL>"), 1);
  EXPECT_EQ(open_sessions(), 1u);
}

// A Stop for a session never started here is sent to the core as it came and answered; when
// that send fails, it is not answered.
TEST_F(AcctTest, StopOfAnUnknownSessionIsSentBare) {
  log_.mark();
  ASSERT_EQ(handle(stop_of("never", 30)), 0);
  ASSERT_EQ(core_.codes(), std::vector<int>{0x1052});
  EXPECT_EQ(core_.sent[0].session.session_id, "never");
  EXPECT_EQ(core_.sent[0].session.status, 2);
  EXPECT_EQ(core_.sent[0].session.session_time, 30);
  EXPECT_EQ(core_.sent[0].session.local_number, 0);
  EXPECT_EQ(log_.count(4, "RADIUS Acct", "Sending bare packet"), 1);
  core_.update_ok = false;
  EXPECT_EQ(handle(stop_of("never", 30)), 1);
}

// The login a Start is filed under, by the rewrite flags, the h323 texts and the fall-backs.
TEST_F(AcctTest, StartLogin) {
  struct Case {
    const char* name;
    uint32_t flags;
    const char* user;  // User-Name, or null
    const char* calling;
    const char* origin;
    const char* remote;
    const char* login;  // as sent in 0x1051
    int account_id;     // whose session it became
  };
  const Case cases[] = {
      {"originate rewritten", kAcctRewriteOriginate, "dial", nullptr, "h323-call-origin=originate",
       "h323-remote-address=10.1.1.1", "10.1.1.1", kDialAccount + 2},
      {"answer rewritten", kAcctRewriteAnswer, "dial", nullptr, "h323-call-origin=answer",
       "h323-remote-address=10.1.1.1", "10.1.1.1", kDialAccount + 2},
      {"answer, only originate rewritten", kAcctRewriteOriginate, "Dial", nullptr, "h323-call-origin=answer",
       "h323-remote-address=10.1.1.1", "dial", kDialAccount},
      {"originate without the flag", 0, "dial", nullptr, "h323-call-origin=originate", "h323-remote-address=10.1.1.1",
       "dial", kDialAccount},
      {"Calling-Station-Id lower-cased", 0, nullptr, "DIAL", nullptr, nullptr, "dial", kDialAccount},
      {"callback number dropped", 0, "555:dial", nullptr, nullptr, nullptr, "dial", kDialAccount},
      {"login unknown, the calling number known", 0, "someone", "5551000", nullptr, nullptr, "someone", kTelAccount},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.flags = c.flags;
    RadiusPacket p = acct_request(1, "s-" + std::to_string(++n));
    if (c.user) p.add_text(radius::kVendorNone, radius::kUserName, c.user);
    if (c.calling) p.add_text(radius::kVendorNone, radius::kCallingStationId, c.calling);
    if (c.origin) p.add_text(radius::kVendorCisco, radius::kH323CallOrigin, c.origin);
    if (c.remote) p.add_text(radius::kVendorCisco, radius::kH323RemoteAddress, c.remote);
    ASSERT_EQ(handle(p), 0);
    const AcctSession& s = core_.last(0x1051).session;
    EXPECT_EQ(s.login, c.login);
    EXPECT_EQ(s.account_id, c.account_id);
    EXPECT_EQ(s.h323_call_origin, c.origin ? c.origin : "");
  }
}

// Telephony: the Start finds the zone of the called number; a Stop whose origin holds the
// h323_origin_reject text costs nothing, another is priced from h323-setup-time by zone 5
// and charged (0x1055), and without a setup time from the Start's time (not from 1970); the
// link's count goes down either way.
TEST_F(AcctTest, TelephonyStop) {
  cache_.set_h323_origin_reject("answer");
  struct Case {
    const char* name;
    const char* origin;
    bool setup_time;
    bool charged;
  };
  const Case cases[] = {
      {"rejected origin", "h323-call-origin=answer", true, false},
      {"priced", "h323-call-origin=originate", true, true},
      {"priced without a setup time", "h323-call-origin=originate", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.sent.clear();
    log_.mark();
    const double before = balance(kTelAccount);
    {
      CacheLockGuard guard(cache_, CacheLockGuard::kData);
      cache_.find_tel_link(1)->session_count = 1;
    }
    const std::string id = "t-" + std::to_string(++n);
    RadiusPacket start = start_of("5551000", id);
    start.add_text(radius::kVendorNone, radius::kCalledStationId, "74951234567");
    start.add_text(radius::kVendorCisco, radius::kH323CallOrigin, c.origin);
    if (c.setup_time)
      start.add_text(radius::kVendorCisco, radius::kH323SetupTime, "h323-setup-time=*12:00:00.000 UTC Tue Dec 15 2026");
    ASSERT_EQ(handle(start), 0);
    EXPECT_EQ(core_.sent[0].session.zone_id, 5);
    EXPECT_EQ(core_.sent[0].session.direction_id, 41);
    EXPECT_EQ(core_.sent[0].session.setup_time, c.setup_time ? 1797336000 : 0);
    const int started = core_.sent[0].session.time;
    ASSERT_EQ(handle(stop_of(id, 90)), 0);
    if (c.charged) {
      ASSERT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1055, 0x1052}));
      const VoipDiscount& v = core_.sent[1].voip;
      EXPECT_EQ(v.tariff_key, 5);
      EXPECT_EQ(v.setup_time, c.setup_time ? 1797336000 : started);
      EXPECT_NEAR(v.total, 1.8, 1e-9);  // 90 s at 1.2 a minute
      EXPECT_NEAR(balance(kTelAccount), before - 1.8, 1e-9);
      EXPECT_EQ(log_.count(7, "RADIUS Acct", "VoIP calculated cost: 1.800"), 1) << log_.text();
    } else {
      ASSERT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1052}));
      EXPECT_DOUBLE_EQ(balance(kTelAccount), before);
      EXPECT_EQ(log_.count(7, "RADIUS Acct",
                           "Set telephony call cost =0 because h323-call-origin mismatch. Received "
                           "<h323-call-origin=answer> rejecting <answer>"),
                1)
          << log_.text();
    }
    CacheLockGuard guard(cache_, CacheLockGuard::kData);
    EXPECT_EQ(cache_.find_tel_link(1)->session_count, 0);
  }
}

// A tariff the calculator refuses: the Stop costs nothing and charges nothing, says where it
// was caught, and still lowers the count, closes the session and is answered.
TEST_F(AcctTest, CalculatorErrorAtStopStillCloses) {
  raise_count(2);
  ASSERT_EQ(handle(start_of("broken", "b-1")), 0);
  log_.mark();
  ASSERT_EQ(handle(stop_of("b-1", 61)), 0);
  EXPECT_EQ(core_.codes(), (std::vector<int>{0x1051, 0x1052}));
  EXPECT_EQ(core_.sent[1].session.status, 2);
  EXPECT_EQ(log_.count(3, "DBAGlukError", "[acct_stop] empty border for slink 2"), 1) << log_.text();
  EXPECT_DOUBLE_EQ(balance(kDialAccount + 1), 3.0);
  EXPECT_EQ(dial_count(2), 0);
  EXPECT_EQ(open_sessions(), 0u);
}

// Code 28: a pushed session is stored as a Start stores it, without a 0x1051; its Stop is
// priced and closed like any other; a known id or an unknown login is refused.
TEST_F(AcctTest, RestoreSession) {
  AcctSession pushed;
  pushed.handle = 900;
  pushed.session_id = "p-1";
  pushed.login = "dial";
  pushed.time = static_cast<int>(time(nullptr)) - 600;
  int local = 0;
  ASSERT_EQ(restore_session(cache_, pushed, &local), 0);
  EXPECT_GT(local, 0);
  EXPECT_EQ(restore_session(cache_, pushed), EBUSY);
  pushed.session_id = "p-2";
  pushed.login = "nobody";
  EXPECT_EQ(restore_session(cache_, pushed), ENOENT);
  EXPECT_TRUE(core_.sent.empty());

  ASSERT_EQ(handle(stop_of("p-1", 61)), 0);
  ASSERT_EQ(core_.codes(), (std::vector<int>{0x1054, 0x1052}));
  EXPECT_EQ(core_.sent[1].session.local_number, local);
  EXPECT_EQ(core_.sent[1].session.link_id, 1);
  EXPECT_NEAR(balance(kDialAccount), 2.39, 1e-9);
}

// h323-setup-time in UTC or GMT, the time-sync mark and the fraction optional; anything else,
// and a time below a day, is the packet's time.
TEST(AcctSetupTime, Texts) {
  const time_t now = 1800000000;
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"h323-setup-time=*15:02:57.123 UTC Mon Dec 14 2026", 1797260577},
      {"h323-setup-time=.15:02:57.123 GMT Mon Dec 14 2026", 1797260577},
      {"15:02:57 UTC Mon Dec 14 2026", 1797260577},
      {"h323-setup-time=15:02:57.123 EST Mon Dec 14 2026", static_cast<int>(now)},
      {"h323-setup-time=00:00:10.000 UTC Thu Jan 1 1970", static_cast<int>(now)},
      {"h323-setup-time=25:02:57.123 UTC Mon Dec 14 2026", static_cast<int>(now)},
      {"h323-setup-time=15:02:57.123 UTC Mon Dek 14 2026", static_cast<int>(now)},
      {"h323-setup-time=15:02:57.123 UTC Mon Feb 31 2026", static_cast<int>(now)},
      {"h323-setup-time=15:02:57.123 UTC Mon Dec 14 2026 junk", static_cast<int>(now)},
      {"h323-setup-time=", static_cast<int>(now)},
      {"h323-setup-time=03:14:08 UTC Tue Jan 19 2038", static_cast<int>(now)},  // past the int
  };
  for (const Case& c : cases) EXPECT_EQ(setup_time_of(c.text, now), c.expected) << c.text;
}

// The record's numbers and texts; a session time past the int counts as 0.
TEST(AcctFill, NumbersTextsAndAttributes) {
  test_support::TempDir dir("acct-fill");
  test_support::LogCapture log(dir.file("debug.log"));
  RadiusPacket p = acct_request(2, "f-1");
  p.add_int(radius::kVendorNone, radius::kServiceType, 2);
  p.add_int(radius::kVendorNone, radius::kNasPort, 17);
  p.add_int(radius::kVendorNone, radius::kAcctInputPackets, 9);
  p.add_bytes(radius::kVendorNone, radius::kNasPortType, "\x01\x02", 2);  // not 4 octets: 0
  p.add_int(radius::kVendorNone, radius::kAcctSessionTime, 0x80000000u);
  p.add_text(radius::kVendorNone, radius::kCalledStationId, "7495=1");
  p.add_text(radius::kVendorCisco, radius::kH323GwId, "h323-gw-id=gw1");
  AcctSession r;
  r.session_id = "f-1";
  r.time = 1800000000;
  ASSERT_EQ(fill_acct_session(p, &r), 0);
  EXPECT_EQ(r.service_type, 2);
  EXPECT_EQ(r.nas_port, 17);
  EXPECT_EQ(r.in_packets, 9);
  EXPECT_EQ(r.nas_port_type, 0);
  EXPECT_EQ(r.session_time, 0);
  EXPECT_EQ(r.called, "7495=1");
  EXPECT_EQ(r.h323_gw_id, "h323-gw-id=gw1");
  EXPECT_EQ(r.setup_time, 0);  // absent
  std::vector<RadiusAttr> all;
  p.export_attrs(&all);
  EXPECT_EQ(r.attributes, all);
  EXPECT_EQ(log.count(4, "RADIUS Acct", "Acct-Session-Time 2147483648 out of range for session <f-1>, taken as 0"), 1)
      << log.text();
  EXPECT_EQ(log.count(7, "RADIUS Acct", "No h323_disconnect_cause in packet!"), 1);
}

// --- the acct endpoint over UDP, with the sessions to a core in process -----------------------

// A NAS on 127.0.0.1: sends RFC 2866 signed requests and reads the answer.
class Nas {
 public:
  explicit Nas(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Nas() { close(fd_); }
  // The Accounting-Response, parsed and its authenticator checked; false when none came.
  bool ask(RadiusPacket p, int wait_ms, RadiusPacket* answer = nullptr) {
    p.identifier = ++id_;
    memset(p.authenticator, 0, sizeof p.authenticator);
    std::vector<uint8_t> out;
    EXPECT_EQ(p.encode(nullptr, &out), 0);
    uint8_t md[radius::kMd5Size];
    EXPECT_EQ(radius::md5({out, radius::bytes_of(kAcctSecret)}, md), 0);
    memcpy(out.data() + radius::kOffAuthenticator, md, sizeof md);
    EXPECT_EQ(sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(out.size()));
    pollfd pf = {fd_, POLLIN, 0};
    if (poll(&pf, 1, wait_ms) != 1) return false;
    std::vector<uint8_t> in(4096);
    const ssize_t n = recv(fd_, in.data(), in.size(), 0);
    if (n < 20) return false;
    in.resize(static_cast<size_t>(n));
    // Response Authenticator: MD5 over the answer with the request's authenticator, then the secret.
    std::vector<uint8_t> check = in;
    memcpy(check.data() + radius::kOffAuthenticator, md, sizeof md);
    uint8_t expected[radius::kMd5Size];
    EXPECT_EQ(radius::md5({check, radius::bytes_of(kAcctSecret)}, expected), 0);
    EXPECT_EQ(memcmp(expected, in.data() + radius::kOffAuthenticator, sizeof expected), 0);
    RadiusPacket got;
    EXPECT_EQ(got.parse(in.data(), in.size()), 0);
    EXPECT_EQ(got.code, radius::kAccountingResponse);
    EXPECT_EQ(got.identifier, id_);
    if (answer) *answer = got;
    return true;
  }

 private:
  int fd_;
  sockaddr_in to_{};
  uint8_t id_ = 0;
};

// The program's wiring: the acct endpoint's handler and the feed's code 28 hook as RadiusMain
// sets them, CoreClient to a core in process, the cache filled as AcctTest fills it.
class AcctEndpointTest : public AcctTest {
 protected:
  void SetUp() override {
    AcctTest::SetUp();
    core_process_.on_request = [this](const radius_upload::Request& r, int) {
      const std::lock_guard lock(mu_);
      requests_.push_back(r);
    };
    core_process_.on_feed = [this](LumoConn& c) {
      radius_feed::AcctSession pushed;
      pushed.handle = 900;
      pushed.session_id = "pushed-1";
      pushed.login = "dial";
      pushed.time = static_cast<int32_t>(time(nullptr));
      radius_feed::write_session(c, pushed);
      return c.flush() == 0;
    };
    client_.set_cache(&cache_);
    cache_.set_core_client(&client_);
    client_.feed()->set_restore_session([this](const AcctSession& s) {
      int local = 0;
      return restore_session(cache_, s, &local) == 0 ? local : 0;
    });
    for (LumoPlugin* s : {static_cast<LumoPlugin*>(&client_), static_cast<LumoPlugin*>(client_.feed())}) {
      ASSERT_EQ(s->set_core_address("127.0.0.1", core_process_.port()), 0);
      s->set_ssl_none();
      (void)s->set_login("radius", "pw");
    }
    ASSERT_EQ(client_.start(), 0);
    ASSERT_EQ(client_.feed()->start(), 0);
    ASSERT_TRUE(wait_until([&] { return client_.ready(); }, 10s));

    acct_.handler = [this](const RadiusPacket& request, RadiusPacket* reply, const std::string& nas,
                           const sockaddr_in& sender) {
      return handle_accounting_request(&acct_, request, reply, nas, sender);
    };
    ASSERT_EQ(acct_.socket().set_address("127.0.0.1", test_support::free_port(SOCK_DGRAM)), 0);
    ASSERT_EQ(acct_.start(), 0);
    ASSERT_TRUE(wait_until([&] { return acct_.opened(); }, 5s));
  }
  void TearDown() override {
    (void)acct_.join();
    cache_.set_core_client(nullptr);
    AcctTest::TearDown();
  }
  int port() { return ntohs(acct_.socket().address().sin_port); }
  std::vector<radius_upload::Request> requests() {
    const std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests seen after the first n, once count of them have come.
  std::vector<radius_upload::Request> wait_requests(size_t n, size_t count) {
    EXPECT_TRUE(wait_until([&] { return requests().size() >= n + count; }, 5s)) << requests().size();
    std::vector<radius_upload::Request> all = requests();
    return std::vector<radius_upload::Request>(all.begin() + static_cast<long>(std::min(n, all.size())), all.end());
  }

  InProcessCore core_process_;
  CoreClient client_{CoreClient::Timing{200, 200, 2000}};
  std::ostringstream acct_trace_;
  RadiusServer acct_{RadiusServer::Role::kAcct, &cache_, &acct_trace_};
  std::mutex mu_;
  std::vector<radius_upload::Request> requests_;
};

// Over the wire: the Start gets the core's handle, the 61-s Stop goes as one 0x1054 of 0.61
// and then the 0x1052 stop, both with that handle; a second Start and an Accounting-On get no
// answer; a session the core pushed (code 28) is stopped with the handle it came with.
TEST_F(AcctEndpointTest, StartStopOverUdpCarryTheCoresHandle) {
  ASSERT_TRUE(wait_until([&] { return open_sessions() == 1; }, 5s));  // the pushed one
  Nas nas(port());
  ASSERT_TRUE(nas.ask(start_of("dial", "u-1"), 3000));
  std::vector<radius_upload::Request> seen = wait_requests(0, 1);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].code, radius_upload::kSessionStart);
  EXPECT_EQ(std::get<radius_upload::AcctSession>(seen[0].data).login, "dial");

  EXPECT_FALSE(nas.ask(start_of("dial", "u-1"), 300));
  EXPECT_FALSE(nas.ask(acct_request(7, "on"), 300));

  ASSERT_TRUE(nas.ask(stop_of("u-1", 61), 3000));
  seen = wait_requests(1, 2);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].code, radius_upload::kDialupCharge);
  const auto& charge = std::get<radius_upload::DialupDiscount>(seen[0].data);
  EXPECT_EQ(charge.handle, 101);  // the in-process core's first handle
  EXPECT_NEAR(charge.sum, 0.61, 1e-9);
  ASSERT_EQ(seen[1].code, radius_upload::kSessionUpdate);
  const auto& stop = std::get<radius_upload::AcctSession>(seen[1].data);
  EXPECT_EQ(stop.handle, 101);
  EXPECT_EQ(stop.status, 2);
  EXPECT_EQ(stop.session_time, 61);
  EXPECT_NEAR(balance(kDialAccount), 2.39, 1e-9);

  ASSERT_TRUE(nas.ask(stop_of("pushed-1", 10), 3000));
  seen = wait_requests(3, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<radius_upload::DialupDiscount>(seen[0].data).handle, 900);
  EXPECT_EQ(std::get<radius_upload::AcctSession>(seen[1].data).handle, 900);
  EXPECT_EQ(open_sessions(), 0u);

  (void)acct_.join();
  const std::string trace = acct_trace_.str();
  EXPECT_NE(trace.find("Acct: Error: 16: Device or resource busy\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Acct: Error: 22: Invalid argument\n"), std::string::npos) << trace;
}

}  // namespace
