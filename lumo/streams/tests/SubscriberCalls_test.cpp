// The tray notifier's six calls: each user. row of vectors.txt against the record it stands
// for, and the records that only a writer makes round-tripped.
#include "lumo/streams/SubscriberCalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "lumo/streams/PacketItems.h"
#include "lumo/streams/tests/StreamRows.h"
#include "tests/support/ByteVectors.h"

namespace {

namespace sc = subscriber_calls;

// What one reader takes: an int argument, the version text, or a reply record.
using Record = std::variant<int32_t, std::string, sc::InternetState, sc::NewMessages, sc::UserInfo>;

// Any name not listed falls through to the user info reader, which is how "info" gets there, so a
// new reader needs a line of its own above the last return. The result takes the variant
// alternative of the reader's return type.
Record read(const std::string& reader, lumo::ItemReader& r) {
  if (reader == "version") return sc::read_version(r);
  if (reader == "switch") return sc::read_switch_args(r);
  if (reader == "exit") return sc::read_switch_off_on_exit(r);
  if (reader == "msgargs") return sc::read_messages_args(r);
  if (reader == "state") return sc::read_internet_state(r);
  if (reader == "messages") return sc::read_new_messages(r);
  return sc::read_user_info(r);
}

// Mirrors read(), with the same fallthrough for "info". std::get throws std::bad_variant_access
// when the record holds another alternative than the name calls for. "switch" ignores the record,
// as its writer takes no value.
void write(const std::string& reader, const Record& rec, lumo::ItemWriter& w) {
  if (reader == "version")
    sc::write_version(w, std::get<std::string>(rec));
  else if (reader == "switch")
    sc::write_switch_args(w);
  else if (reader == "exit")
    sc::write_switch_off_on_exit(w, std::get<int32_t>(rec) == 1);
  else if (reader == "msgargs")
    sc::write_messages_args(w, std::get<int32_t>(rec));
  else if (reader == "state")
    sc::write_internet_state(w, std::get<sc::InternetState>(rec));
  else if (reader == "messages")
    sc::write_new_messages(w, std::get<sc::NewMessages>(rec));
  else
    sc::write_user_info(w, std::get<sc::UserInfo>(rec));
  // Flushing after each record lets the caller look at the bytes, or start the next record,
  // without items still waiting in the writer.
  ASSERT_EQ(0, w.flush());
}

const sc::Message kMaintenance{1700000000, -2, "Maintenance", "<p>Tonight</p>"};

// One account with all three lists filled and one with all three empty, so both kinds are read
// within one reply. The round-trip test extends the same value.
sc::UserInfo two_accounts() {
  sc::UserInfo info;
  sc::AccountInfo basic;
  basic.name = "basic";
  basic.lists[0] = {{10, "Monthly fee", 3000}};
  basic.lists[1] = {{20, "Traffic", 0}};
  basic.lists[2] = {{30, "Refund", -150}, {31, "Setup", 150}};
  sc::AccountInfo extra;
  extra.name = "extra";
  info.accounts = {basic, extra};
  return info;
}

// Only the middle list has an item. Its -1 is the item's own third value and has to come back as
// data, not end the list.
sc::UserInfo marker_2() {
  sc::UserInfo info;
  sc::AccountInfo a;
  a.name = "a";
  a.lists[1] = {{5, "x", -1}};  // the first list ended at its 7, the second at its -3
  info.accounts = {a};
  return info;
}

// Keyed by the full row name. check() wants exactly one entry per row, here or in kErrors: 15
// records and 5 errors make 20 "user." rows, so a new row needs an entry too. kMaintenance must
// stay defined above, because the map copies it during initialization.
const std::map<std::string, Record> kRecords = {
    {"user.version.core", std::string("5.1.10-016-win32")},
    {"user.version.empty", std::string()},
    {"user.switch.arg", int32_t{0}},
    {"user.exit.on", int32_t{1}},
    {"user.exit.off", int32_t{0}},
    {"user.msgargs.first", int32_t{78}},
    {"user.state.on-negative-balance", sc::InternetState{1, -12.5}},
    {"user.state.off", sc::InternetState{0, 1000.25}},
    {"user.messages.two", sc::NewMessages{77, {kMaintenance, {1700000100, 0, "", ""}}}},
    {"user.messages.none", sc::NewMessages{9, {}}},
    {"user.messages.negative-count-reads-none", sc::NewMessages{9, {}}},
    {"user.messages.over-two-packets", sc::NewMessages{77, {kMaintenance}}},
    {"user.info.two-accounts", two_accounts()},
    {"user.info.none", sc::UserInfo{100, {}}},
    {"user.info.marker-2-lists-end-at-any-int", marker_2()},
};
// A reply cut short fails as the receive of the missing items does.
const std::map<std::string, int> kErrors = {
    {"user.state.balance-as-int", EINVAL},  {"user.state.balance-missing", EINVAL},
    {"user.messages.cut-in-second", EINVAL}, {"user.info.cost-as-int", EINVAL},
    {"user.info.no-end-marker", EINVAL},
};

TEST(SubscriberCalls, VectorsAreWhatEachSideWritesAndReads) {
  auto rows = test_support::read_byte_vectors(OBX5_LUMO_STREAM_VECTORS);
  // The vectors also hold rows with other prefixes; left in, they would break the row count that
  // check() compares first.
  std::erase_if(rows, [](const auto& row) { return !row.name.starts_with("user."); });
  // 5 is the length of "user.": "user.state.off" becomes "state.off", and the part before the next
  // '.' picks the reader "state".
  stream_rows::check(
      rows, 5, kRecords, kErrors, [](const std::string& n, lumo::ItemReader& r) { return read(n, r); },
      [](const std::string& n, const Record& m, lumo::ItemWriter& w) { write(n, m, w); });
}

// The extremes of each value, and replies longer than a packet, read back as written.
TEST(SubscriberCalls, RecordsRoundTripOverManyPackets) {
  sc::NewMessages many{INT32_MAX, {}};
  // Each message carries one string of the largest item size, so the four together cannot share a
  // packet.
  for (int i = 0; i < 4; ++i) many.messages.push_back({INT32_MIN, i, std::string(lumo::kMaxItem, 's'), "b"});
  sc::UserInfo big = two_accounts();
  big.accounts[0].lists[2].push_back({INT32_MIN, std::string(lumo::kMaxItem, 'n'), INT64_MIN});
  big.accounts[1].lists[0].push_back({INT32_MAX, "", INT64_MAX});
  const std::vector<std::pair<std::string, Record>> records = {
      {"messages", many},
      {"state", sc::InternetState{-1, -0.0}},
      {"info", big},
      {"version", std::string(lumo::kMaxItem, 'v')},
  };
  // All records go through one writer back to back and are read in the same order. A reader that
  // took an item too few or too many would spoil the record after it, and the last one would show
  // at at_end().
  lumo::PacketItemWriter out;
  for (const auto& [reader, rec] : records) write(reader, rec, out);
  lumo::PacketItemReader in(out.bytes());
  for (const auto& [reader, rec] : records) EXPECT_EQ(rec, read(reader, in)) << reader;
  EXPECT_TRUE(in.at_end());
}

}  // namespace
