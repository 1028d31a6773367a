#pragma once
// A cache filled as the feed fills it, with a recording core behind it, for the auth tests.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "radius_server/RadiusSettings.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/cache/tests/CacheTestSupport.h"
#include "radius_server/corelink/CoreRequests.h"
#include "radius_server/cost/CostCalculator.h"

namespace auth_test {

// The core's requests, recorded; the authorisation log answers log_result.
class RecordingCore : public CoreRequests {
 public:
  int card_autoadd(const std::string&, const std::string&) override { return -1; }
  int store_auth_log(const AuthLogRecord& rec) override {
    std::lock_guard<std::mutex> g(mu_);
    logs_.push_back(rec);
    return log_result;
  }
  int acct_start(const AcctSession&) override { return 1; }
  int acct_update(const AcctSession&) override { return 1; }
  int acct_stop(const AcctSession&) override { return 1; }
  int dialup_discount(const DialupDiscount&) override { return 1; }
  int voip_discount(const VoipDiscount&) override { return 1; }

  std::vector<AuthLogRecord> logs() {
    std::lock_guard<std::mutex> g(mu_);
    return logs_;
  }

  int log_result = 0;  // set before the requests

 private:
  std::mutex mu_;
  std::vector<AuthLogRecord> logs_;
};

constexpr int kNasId = 7;
constexpr char kNasName[] = "nas-01";
constexpr char kSecret[] = "auth-nas-01";  // cache_test::nas's secret for kNasName

// An account with money, a time range open all week, and one NAS.
class World {
 public:
  World() {
    cache.set_settings(&settings);
    cache.set_cost_calculator(&calculator);
    cache.set_core_client(&core);
    cache.insert_nas(cache_test::nas(kNasId, kNasName, 0));
    TimeRange always;
    always.id = 1;
    TimeRangeDetail d;
    d.hour_stop = 23;
    d.min_stop = 59;
    d.sec_stop = 59;
    d.wday_stop = 6;
    always.details.push_back(d);
    cache.set_time_range(always);
  }
  ~World() { cache.set_core_client(nullptr); }

  void account(int id, double balance, double credit, int blocked = 0) {
    AccountEntry a;
    a.account_id = id;
    a.balance = balance;
    a.credit = credit;
    a.blocked = blocked;
    cache.set_account(a);
  }

  // price per hour from second 0, all week.
  static CostTable hourly(double price, int key = 1) {
    CostTable t;
    t.unit_size = 3600;
    CostEntry e;
    e.borders[0] = price;
    e.multipliers[1] = 1.0;
    t.entries[key] = e;
    return t;
  }

  // A dialup login on service 5 priced at price per hour, with an account of the money.
  DLink dialup(int link_id, const std::string& login, const std::string& password, double money,
               double price = 36, int sessions_limit = 0) {
    DialUpService s;
    s.service_id = 5;
    s.cost_param = 86400;
    s.sessions_limit = sessions_limit;
    s.cost_table = hourly(price);
    cache.set_dialup_service(s);
    DLink l = cache_test::dlink(link_id, 5, login, password);
    account(l.account_id, money, 0);
    cache.set_dialup_link(l);
    return l;
  }

  // A telephony login on service 20, zone 3 priced per hour; direction 9 is ^7 in zone 3.
  TelLink telephony(int link_id, const std::string& login, const std::string& password, double balance,
                    double credit = 0, int sessions_limit = 0) {
    TelService s;
    s.service_id = 20;
    s.sessions_limit = sessions_limit;
    s.cost_table = hourly(36, 3);
    cache.set_tel_service(s);
    TelLink l = cache_test::tel_link(link_id, {{login, password}});
    account(l.account_id, balance, credit);
    cache.set_tel_link(l);
    cache.directions().add(9, "^7");
    cache.directions().set_zone(3, 9);
    return l;
  }

  // A VPN login: group 10, one /29 on account 300, IP-traffic service 30.
  void vpn(const std::string& login, const std::string& password, const std::string& allowed_cid = "") {
    IpGroupEntry e = cache_test::group_entry(login, password, 0x0a000008, 0xfffffff8);
    e.allowed_cid = allowed_cid;
    cache.replace_ip_group(10, 1000, 30, 300, {e});
    IpTrafficService s;
    s.service_id = 30;
    cache.set_ip_traffic_service(s);
  }

  int dialup_count(int link_id) {
    CacheLockGuard g(cache, CacheLockGuard::kData);
    DLink* l = cache.find_dialup_link(link_id);
    return l ? l->session_count : -1;
  }
  int tel_count(int link_id) {
    CacheLockGuard g(cache, CacheLockGuard::kData);
    TelLink* l = cache.find_tel_link(link_id);
    return l ? l->session_count : -1;
  }

  RadiusSettings settings;
  RadiusCache cache;
  CostCalculator calculator{&cache};
  RecordingCore core;
};

}  // namespace auth_test
