#pragma once
// Function 0x1003, the RADIUS server's feed, written and read here for both sides: the core's
// module keeps the call open and writes commands on it, each an int code and that command's
// items; the server (CoreFeed) writes nothing back.
//
// The records are this stream's own, the fields in the order they travel (lists in wire
// order, repeated keys kept): the server maps them into its cache records, which hold state
// of their own, and the core never sees those. A reader returns a record only once all of
// its items are read, so a command cut off throws and leaves nothing to apply. Logins (codes
// 5, 11, 13) are lower-cased as they are read. The writers leave the flush to the caller.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumo/LumoItems.h"
#include "lumo/streams/RadiusUpload.h"

namespace radius_feed {

constexpr int32_t kFunction = 0x1003;

// Commands, core to server: the code (an int), then its items. Every other code has none.
constexpr int32_t kNas = 1;                     // Nas
constexpr int32_t kNasErase = 2;                // int NAS id
constexpr int32_t kAccount = 3;                 // Account
constexpr int32_t kIpGroup = 5;                 // IpGroup
constexpr int32_t kIpGroupRemove = 6;           // IpGroup (entries read and dropped)
constexpr int32_t kTimeRange = 7;               // TimeRange
constexpr int32_t kDialupService = 9;           // DialupService
constexpr int32_t kDialupLink = 11;             // DialupLink
constexpr int32_t kDialupLinkErase = 12;        // int link id
constexpr int32_t kTelLink = 13;                // TelLink
constexpr int32_t kTelLinkErase = 14;           // int link id
constexpr int32_t kDirection = 15;              // Direction
constexpr int32_t kDirectionsSort = 17;         // none
constexpr int32_t kZoneDirection = 18;          // ZoneDirection
constexpr int32_t kZoneDirectionErase = 19;     // ZoneDirection (zone 0: the direction itself)
constexpr int32_t kTelService = 20;             // TelService
constexpr int32_t kDirectionUpdate = 22;        // Direction
constexpr int32_t kRealms = 25;                 // int count, count strings
constexpr int32_t kNamedPool = 26;              // NamedPool
constexpr int32_t kNamedPoolErase = 27;         // string pool name
constexpr int32_t kSession = 28;                // AcctSession (radius_upload's order)
constexpr int32_t kIpTrafficService = 34;       // IpTrafficService
constexpr int32_t kIpTrafficServiceErase = 35;  // IpTrafficService (attributes read and dropped)
constexpr int32_t kTelCountsReset = 44;         // int link id

using Attr = radius_upload::Attr;
using AcctSession = radius_upload::AcctSession;

// int count; per attribute: int vendor, int attribute, string value (its bytes as they are).
void write_attributes(lumo::ItemWriter& w, const std::vector<Attr>& attrs);
std::vector<Attr> read_attributes(lumo::ItemReader& r);

struct CostEntry {
  int32_t key = 0;
  int64_t prepaid = 0;
  std::vector<std::pair<int64_t, double>> borders;  // border, price
  std::vector<std::pair<int32_t, double>> multipliers;  // time range id, multiplier
  bool operator==(const CostEntry&) const = default;
};

// Entries as sent: a key may come twice (the receiver merges).
struct CostTable {
  std::vector<CostEntry> entries;
  std::vector<std::pair<int32_t, int32_t>> key_values;
  int64_t unit_size = 0;
  int64_t first_interval = 0;
  int64_t incremental_interval = 0;
  int64_t first_interval_around = 0;
  int64_t free_time = 0;
  double fixed_call_cost = 0;
  bool operator==(const CostTable&) const = default;
};
void write_cost_table(lumo::ItemWriter& w, const CostTable& t);
CostTable read_cost_table(lumo::ItemReader& r);

struct PrepaidCounts {
  int32_t key = 0;
  int64_t downed_as_prepaid = 0;
  int64_t old_prepaid = 0;
  int64_t custom_prepaid = 0;
  bool operator==(const PrepaidCounts&) const = default;
};
struct LinkLimit {
  int32_t key = 0;
  int64_t limit = 0;
  uint8_t reached = 0;  // a byte item
  bool operator==(const LinkLimit&) const = default;
};
struct LinkCounters {
  std::vector<std::pair<int32_t, int64_t>> direction_counts;  // direction id, downloaded
  std::vector<PrepaidCounts> prepaid;
  std::vector<std::pair<int32_t, int32_t>> key_values;
  std::vector<LinkLimit> limits;
  bool operator==(const LinkCounters&) const = default;
};
void write_counters(lumo::ItemWriter& w, const LinkCounters& c);
LinkCounters read_counters(lumo::ItemReader& r);

struct Nas {  // code 1
  int32_t nas_id = 0;
  std::string name;
  int32_t reserved = 0;
  std::string auth_secret;
  std::string acct_secret;
  std::vector<Attr> attributes;
  bool operator==(const Nas&) const = default;
};

struct Account {  // code 3
  int32_t account_id = 0;
  int32_t reserved = 0;
  int32_t blocked = 0;
  double balance = 0;
  double credit = 0;
  bool operator==(const Account&) const = default;
};

struct IpEntry {
  int32_t ip = 0;  // host order
  int32_t mask = 0;
  std::string login;
  std::string password;
  std::string mac;
  std::string allowed_cid;
  bool operator==(const IpEntry&) const = default;
};
struct IpGroup {  // codes 5, 6
  int32_t group_id = 0;
  int32_t link_id = 0;
  int32_t service_id = 0;
  int32_t account_id = 0;
  std::vector<IpEntry> entries;
  bool operator==(const IpGroup&) const = default;
};

struct TimeRangeDetail {
  int32_t id = 0;
  int32_t sec_start = 0;
  int32_t sec_stop = 0;
  int32_t min_start = 0;
  int32_t min_stop = 0;
  int32_t hour_start = 0;
  int32_t hour_stop = 0;
  int32_t wday_start = 0;
  int32_t wday_stop = 0;
  bool operator==(const TimeRangeDetail&) const = default;
};
struct TimeRange {  // code 7
  int32_t id = 0;
  std::string name;
  std::vector<TimeRangeDetail> details;
  bool operator==(const TimeRange&) const = default;
};

struct DialupService {  // code 9
  int32_t service_id = 0;
  int32_t cost_param = 0;
  std::string pool_name;
  int32_t sessions_limit = 0;
  CostTable cost_table;
  std::vector<Attr> attributes;
  bool operator==(const DialupService&) const = default;
};

struct DialupLink {  // code 11
  int32_t link_id = 0;
  int32_t service_id = 0;
  int32_t account_id = 0;
  std::string login;
  std::string password;
  std::string allowed_cid;
  std::string allowed_csid;
  int32_t callback_enabled = 0;
  LinkCounters counters;
  bool operator==(const DialupLink&) const = default;
};

struct TelLogin {
  std::string login;
  std::string password;
  std::string extra1;
  std::string extra2;
  bool operator==(const TelLogin&) const = default;
};
struct TelLink {  // code 13
  int32_t link_id = 0;
  int32_t service_id = 0;
  int32_t account_id = 0;
  std::vector<TelLogin> logins;
  LinkCounters counters;
  bool operator==(const TelLink&) const = default;
};

struct Direction {  // codes 15, 22
  int32_t direction_id = 0;
  std::string pattern;
  bool operator==(const Direction&) const = default;
};

struct ZoneDirection {  // codes 18, 19
  int32_t zone_id = 0;
  int32_t direction_id = 0;
  bool operator==(const ZoneDirection&) const = default;
};

struct TelService {  // code 20
  int32_t service_id = 0;
  int32_t cost_param = 0;
  int32_t sessions_limit = 0;  // the service's last int
  CostTable cost_table;
  std::vector<Attr> attributes;
  bool operator==(const TelService&) const = default;
};

struct NamedPool {  // code 26
  int32_t pool_id = 0;
  std::string name;
  int32_t ip = 0;  // host order
  int32_t mask = 0;
  bool operator==(const NamedPool&) const = default;
};

struct IpTrafficService {  // codes 34, 35
  int32_t service_id = 0;
  std::vector<Attr> attributes;
  bool operator==(const IpTrafficService&) const = default;
};

// Codes 2, 12, 14, 44: one id.
struct Id {
  int32_t id = 0;
  bool operator==(const Id&) const = default;
};
// Code 25.
struct Realms {
  std::vector<std::string> names;
  bool operator==(const Realms&) const = default;
};
// Code 27.
struct PoolName {
  std::string name;
  bool operator==(const PoolName&) const = default;
};

// Each writer puts the code and the record; where records share a layout the code is given.
// Each reader reads the record after the code read_command took.
void write_nas(lumo::ItemWriter& w, const Nas& nas);
Nas read_nas(lumo::ItemReader& r);
void write_id(lumo::ItemWriter& w, int32_t code, int32_t id);  // 2, 12, 14, 44
Id read_id(lumo::ItemReader& r);
void write_account(lumo::ItemWriter& w, const Account& a);
Account read_account(lumo::ItemReader& r);
void write_ip_group(lumo::ItemWriter& w, int32_t code, const IpGroup& g);  // 5, 6
IpGroup read_ip_group(lumo::ItemReader& r);
void write_time_range(lumo::ItemWriter& w, const TimeRange& t);
TimeRange read_time_range(lumo::ItemReader& r);
void write_dialup_service(lumo::ItemWriter& w, const DialupService& s);
DialupService read_dialup_service(lumo::ItemReader& r);
void write_dialup_link(lumo::ItemWriter& w, const DialupLink& l);
DialupLink read_dialup_link(lumo::ItemReader& r);
void write_tel_link(lumo::ItemWriter& w, const TelLink& l);
TelLink read_tel_link(lumo::ItemReader& r);
void write_direction(lumo::ItemWriter& w, int32_t code, const Direction& d);  // 15, 22
Direction read_direction(lumo::ItemReader& r);
void write_zone_direction(lumo::ItemWriter& w, int32_t code, const ZoneDirection& z);  // 18, 19
ZoneDirection read_zone_direction(lumo::ItemReader& r);
void write_tel_service(lumo::ItemWriter& w, const TelService& s);
TelService read_tel_service(lumo::ItemReader& r);
void write_realms(lumo::ItemWriter& w, const Realms& realms);
Realms read_realms(lumo::ItemReader& r);
void write_named_pool(lumo::ItemWriter& w, const NamedPool& p);
NamedPool read_named_pool(lumo::ItemReader& r);
void write_pool_erase(lumo::ItemWriter& w, const PoolName& p);
PoolName read_pool_erase(lumo::ItemReader& r);
// framed_ip as its value (no swap), the attribute values as they are.
void write_session(lumo::ItemWriter& w, const AcctSession& s);
AcctSession read_session(lumo::ItemReader& r);
void write_ip_traffic_service(lumo::ItemWriter& w, int32_t code, const IpTrafficService& s);  // 34, 35
IpTrafficService read_ip_traffic_service(lumo::ItemReader& r);
// A command without items (17, or a code the server ignores).
void write_command(lumo::ItemWriter& w, int32_t code);

// The code of the next command.
int32_t read_command(lumo::ItemReader& r);

// A whole command: the code and its record; codes without items (17 and every unknown one)
// hold none (monostate) and take no item after the code.
struct Command {
  int32_t code = 0;
  std::variant<std::monostate, Nas, Id, Account, IpGroup, TimeRange, DialupService, DialupLink, TelLink, Direction,
               ZoneDirection, TelService, Realms, NamedPool, PoolName, AcctSession, IpTrafficService>
      data;
  bool operator==(const Command&) const = default;
};
// The items after a code read_command took.
Command read_payload(int32_t code, lumo::ItemReader& r);
// read_command, then read_payload.
Command read_next(lumo::ItemReader& r);
// The writer of the command's record with its code; a command without a record puts the code.
void write(lumo::ItemWriter& w, const Command& c);

}  // namespace radius_feed
