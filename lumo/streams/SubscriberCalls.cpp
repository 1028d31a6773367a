/*
 * Packs the arguments and replies of the tray notifier's calls as plain runs of items and unpacks
 * them again. Items carry no field names, so each writer and its reader must keep the same order.
 * Messages go behind a count, while accounts and their service lines have none: a marker before
 * each entry tells the reader whether to go on.
 */
#include "lumo/streams/SubscriberCalls.h"

namespace subscriber_calls {

namespace {

constexpr int32_t kMore = 1;  // an account or a service line follows
constexpr int32_t kEnd = 0;

}  // namespace

void write_version(lumo::ItemWriter& w, std::string_view version) { w.put_string(version); }

std::string read_version(lumo::ItemReader& r) { return r.get_string(); }

void write_switch_args(lumo::ItemWriter& w) { w.put_int(kSwitchArg); }

int32_t read_switch_args(lumo::ItemReader& r) { return r.get_int(); }

void write_switch_off_on_exit(lumo::ItemWriter& w, bool on) { w.put_int(on ? 1 : 0); }

int32_t read_switch_off_on_exit(lumo::ItemReader& r) { return r.get_int(); }

void write_internet_state(lumo::ItemWriter& w, const InternetState& s) {
  w.put_int(s.state);
  w.put_double(s.balance);
}

InternetState read_internet_state(lumo::ItemReader& r) {
  InternetState s;
  s.state = r.get_int();
  s.balance = lumo::take_double(r);
  return s;
}

void write_messages_args(lumo::ItemWriter& w, int32_t first_id) { w.put_int(first_id); }

int32_t read_messages_args(lumo::ItemReader& r) { return r.get_int(); }

void write_new_messages(lumo::ItemWriter& w, const NewMessages& m) {
  w.put_int(m.last);
  w.put_int(static_cast<int32_t>(m.messages.size()));
  for (const Message& msg : m.messages) {
    w.put_int(msg.time);
    w.put_int(msg.sender);
    w.put_string(msg.subject);
    w.put_string(msg.body);
  }
}

NewMessages read_new_messages(lumo::ItemReader& r) {
  NewMessages m;
  // Comes ahead of the count, so it arrives even when there are no messages.
  m.last = r.get_int();
  // No reserve: the count is the peer's word, the items are what it really sent.
  const int32_t count = r.get_int();
  for (int32_t i = 0; i < count; ++i) {
    Message msg;
    msg.time = r.get_int();
    msg.sender = r.get_int();
    msg.subject = r.get_string();
    msg.body = r.get_string();
    m.messages.push_back(std::move(msg));
  }
  return m;
}

void write_user_info(lumo::ItemWriter& w, const UserInfo& info) {
  w.put_int(info.divisor);
  for (const AccountInfo& a : info.accounts) {
    w.put_int(kMore);
    w.put_string(a.name);
    // Every list is written, an empty one as a lone kEnd, because its position is all that tells
    // which list it is. An account without services goes as 1, name, 0, 0, 0, and the 0 after the
    // last account follows.
    for (const auto& list : a.lists) {
      for (const ServiceLine& s : list) {
        w.put_int(kMore);
        w.put_int(s.service_id);
        w.put_string(s.name);
        w.put_int64(s.cost);
      }
      w.put_int(kEnd);
    }
  }
  w.put_int(kEnd);
}

UserInfo read_user_info(lumo::ItemReader& r) {
  UserInfo info;
  info.divisor = r.get_int();
  while (r.get_int() != kEnd) {
    AccountInfo a;
    a.name = r.get_string();
    // Runs over the fixed array, so it expects exactly as many list ends as the writer puts.
    for (auto& list : a.lists) {
      // The int that ends a list is its own: the next list starts with a fresh one.
      while (r.get_int() == kMore) {
        ServiceLine s;
        s.service_id = r.get_int();
        s.name = r.get_string();
        s.cost = lumo::take_int64(r);
        list.push_back(std::move(s));
      }
    }
    info.accounts.push_back(std::move(a));
  }
  return info;
}

}  // namespace subscriber_calls
