#pragma once
// The six calls a subscriber's tray notifier makes, written and read here for both sides: the
// core's module lumo_user (core/engine/subscriber) and the tray's session (tray/session).
//
// Each call's arguments go once after the call, flushed; the core's reply is one flushed
// run of items. A call without arguments or without a reply has no record.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/LumoItems.h"

namespace subscriber_calls {

constexpr int32_t kGetServerVersion = -0x45;       // reply: string version
constexpr int32_t kSwitchInternet = -0x4007;       // args: int 0; no reply
constexpr int32_t kGetInternetState = -0x4026;     // reply: InternetState
constexpr int32_t kGetUserInfo = -0x4027;          // reply: UserInfo
constexpr int32_t kGetNewMessages = -0x4028;       // args: int first id; reply: NewMessages
constexpr int32_t kSetSwitchOffOnExit = -0x4030;   // args: int 1 on, 0 off; no reply

// The only argument switch_internet sends.
constexpr int32_t kSwitchArg = 0;
// The scale of the costs in get_user_info: units of 1/100 of the currency.
constexpr int32_t kCostDivisor = 100;

struct InternetState {
  int32_t state = 0;  // 0 off, else on
  double balance = 0;  // as its IEEE-754 bits
  bool operator==(const InternetState&) const = default;
};

struct Message {
  int32_t time = 0;  // Unix time
  int32_t sender = 0;
  std::string subject;
  std::string body;  // HTML
  bool operator==(const Message&) const = default;
};

struct NewMessages {
  int32_t last = 0;  // the next call asks for last + 1
  std::vector<Message> messages;
  bool operator==(const NewMessages&) const = default;
};

struct ServiceLine {
  int32_t service_id = 0;
  std::string name;
  int64_t cost = 0;  // in 1/divisor of the currency
  bool operator==(const ServiceLine&) const = default;
};

// The core's three lists: the periodic services (type 2), the IP traffic services (type 3),
// the rest.
constexpr int kServiceLists = 3;

struct AccountInfo {
  std::string name;
  std::vector<ServiceLine> lists[kServiceLists];
  bool operator==(const AccountInfo&) const = default;
};

struct UserInfo {
  int32_t divisor = kCostDivisor;
  std::vector<AccountInfo> accounts;
  bool operator==(const UserInfo&) const = default;
};

// The writers put their items and leave the flush to the caller; the readers throw what the
// item calls throw.
void write_version(lumo::ItemWriter& w, std::string_view version);
std::string read_version(lumo::ItemReader& r);

void write_switch_args(lumo::ItemWriter& w);
int32_t read_switch_args(lumo::ItemReader& r);  // as sent

void write_switch_off_on_exit(lumo::ItemWriter& w, bool on);
int32_t read_switch_off_on_exit(lumo::ItemReader& r);  // as sent: only 1 means on

void write_internet_state(lumo::ItemWriter& w, const InternetState& s);
InternetState read_internet_state(lumo::ItemReader& r);

void write_messages_args(lumo::ItemWriter& w, int32_t first_id);
int32_t read_messages_args(lumo::ItemReader& r);

// The count is the list's size. The reader takes a count below 0 as no message.
void write_new_messages(lumo::ItemWriter& w, const NewMessages& m);
NewMessages read_new_messages(lumo::ItemReader& r);

// Each account goes as marker 1 and its name, then each list as (1, id, name, cost) per line
// ended by an int 0; the accounts end with an int 0. The reader takes any marker but 0 as an
// account and ends a list at any int but 1, which it consumes.
void write_user_info(lumo::ItemWriter& w, const UserInfo& info);
UserInfo read_user_info(lumo::ItemReader& r);

}  // namespace subscriber_calls
