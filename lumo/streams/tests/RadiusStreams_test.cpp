// The 0x1003 feed and the 0x1004 requests: each feed./upload. row of vectors.txt against the
// records it stands for, each command round-tripped, cut streams, and the attribute text.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "lumo/streams/PacketItems.h"
#include "lumo/streams/RadiusFeed.h"
#include "lumo/streams/RadiusUpload.h"
#include "tests/support/ByteVectors.h"

namespace {

namespace feed = radius_feed;
namespace up = radius_upload;
using test_support::Bytes;

// Keeps zero octets only if the view spans them. A bare literal stops at its first zero, which is
// why values such as "a\0b" are passed as a std::string with an explicit length.
std::vector<uint8_t> octets(std::string_view s) { return {s.begin(), s.end()}; }

// The record's type selects the alternative of the command's data. Commands without a record are
// spelled out in full below, since auto cannot deduce a type from an empty pair of braces.
feed::Command cmd(int32_t code, auto data) { return {code, std::move(data)}; }

// Serves both the feed and the upload tables. The packet and octet counters all differ, so two of
// them swapped in a reader would show; delay, the h323 strings, the zone and the direction keep
// their defaults.
feed::AcctSession session(int32_t handle, std::vector<up::Attr> attrs) {
  feed::AcctSession s;
  s.handle = handle;
  s.account_id = 12;
  s.link_id = 21;
  s.time = 1700000000;
  s.setup_time = 1699999990;
  s.framed_ip = 0x0A090002;  // 10.9.0.2
  s.session_id = "sid1";
  s.nas_port = 3;
  s.nas_port_type = 15;
  s.login = "bob";
  s.service_type = 2;
  s.framed_protocol = 1;
  s.nas_address = 0x0A000001;
  s.nas_name = "nas1";
  s.status = 1;
  s.in_packets = 10;
  s.in_octets = 1000;
  s.out_packets = 20;
  s.out_octets = 2000;
  s.session_time = 60;
  s.called = "555";
  s.calling = "777";
  s.attributes = std::move(attrs);
  return s;
}

feed::DialupLink dialup_link() {
  feed::DialupLink l{21, 9, 12, "bob", "pw", "", "^555", 1, {}};
  // The count is above 32 bits: cut to four bytes, it would read back as 2.
  l.counters.direction_counts = {{3, 0x100000002}};
  l.counters.prepaid = {{1, 5, 6, 7}};
  l.counters.key_values = {{2, 3}};
  l.counters.limits = {{1, 100, 1}};
  return l;
}

// Expected by two rows, one of them split over two packets, since packet bounds must not show in
// the record.
feed::TelLink tel_link() { return {22, 20, 12, {{"100", "p", "a", "b"}}, {}}; }

// The commands of each feed row (the ok rows' after lower-casing), in order.
const std::map<std::string, std::vector<feed::Command>> kFeed = {
    {"feed.nas", {cmd(feed::kNas, feed::Nas{7, "nas1", 0, "ka", "kb", {{0, 18, octets("Hi")}}})}},
    {"feed.nas-erase", {cmd(feed::kNasErase, feed::Id{7})}},
    {"feed.account", {cmd(feed::kAccount, feed::Account{12, 0, 1, 10.5, -2.25})}},
    {"feed.ip-group",
     {cmd(feed::kIpGroup, feed::IpGroup{4, 5, 6, 12, {{0x0A000001, int32_t(0xFFFFFF00), "joe", "pw", "mac", "cid"}}})}},
    {"feed.ip-group-login-lowered",
     {cmd(feed::kIpGroupRemove,
          feed::IpGroup{4, 5, 6, 12, {{0x0A000001, int32_t(0xFFFFFF00), "joe", "pw", "mac", "cid"}}})}},
    {"feed.time-range", {cmd(feed::kTimeRange, feed::TimeRange{3, "work", {{1, 2, 3, 4, 5, 6, 7, 8, 9}}})}},
    {"feed.dialup-service",
     {cmd(feed::kDialupService,
          feed::DialupService{9, 86400, "pool", 2, {{{1, 0, {{0, 1.0}}, {{0, 1.5}}}}, {{1, 2}}, 3600, 0, 1, 0, 0, 0.5}, {}})}},
    {"feed.dialup-link", {cmd(feed::kDialupLink, dialup_link())}},
    {"feed.tel-link", {cmd(feed::kTelLink, tel_link())}},
    {"feed.tel-link-over-two-packets", {cmd(feed::kTelLink, tel_link())}},
    {"feed.direction", {cmd(feed::kDirection, feed::Direction{8, "^7495"})}},
    {"feed.sort", {feed::Command{feed::kDirectionsSort, {}}}},
    {"feed.zone-direction", {cmd(feed::kZoneDirection, feed::ZoneDirection{2, 8})}},
    {"feed.tel-service",
     {cmd(feed::kTelService, feed::TelService{20, 60, 3, {{}, {}, 60, 0, 0, 0, 0, 0.0}, {{0, 27, octets("x")}}})}},
    {"feed.realms", {cmd(feed::kRealms, feed::Realms{{"a.net", "b.org"}})}},
    {"feed.named-pool", {cmd(feed::kNamedPool, feed::NamedPool{4, "p1", 0x0A090000, int32_t(0xFFFF0000)})}},
    {"feed.pool-erase", {cmd(feed::kNamedPoolErase, feed::PoolName{"p1"})}},
    // Code 28 takes framed_ip as it comes: 0A 09 00 02 is 10.9.0.2.
    {"feed.session", {cmd(feed::kSession, session(77, {{0, 44, octets(std::string("a\0b", 3))}}))}},
    {"feed.ip-traffic-erase",
     {cmd(feed::kIpTrafficServiceErase, feed::IpTrafficService{5, {{9, 1, octets(std::string("a\0b", 3))}}})}},
    {"feed.reset-tel-counts", {cmd(feed::kTelCountsReset, feed::Id{22})}},
    {"feed.unknown-codes-take-no-item",
     {feed::Command{8, {}}, feed::Command{feed::kDirectionsSort, {}}, feed::Command{4, {}},
      cmd(feed::kNasErase, feed::Id{7})}},
};
// The error of each bad feed row; the commands before the cut one are whole.
const std::map<std::string, int> kFeedErrors = {
    {"feed.nas-cut-after-name", EINVAL},   // the next receive finds no packet
    {"feed.counter-of-4-bytes", EINVAL},   // an 8-byte count sent as an int
    {"feed.reached-flag-as-int", EINVAL},  // the reached flag is one byte
    {"feed.balance-missing", ENOENT},      // an empty 0xC8 where the credit should be
};

// The upload counterpart of cmd, with the same use of the record's type.
up::Request req(int32_t code, auto data) { return {code, std::move(data)}; }

// These are the records as the core reads them, which is why the auth log's second attribute holds
// the digits "83886080" and not four octets. The attributes of session-start and auth-log are
// chosen so that their text equals their value, as each record is also written back and compared.
// The charge's size, 0x100000E10, would shrink to 3600 if it were cut to 32 bits.
const std::map<std::string, up::Request> kUpload = {
    {"upload.card-autoadd", req(up::kCardAutoadd, up::CardAutoadd{"card1", "pw"})},
    {"upload.auth-log",
     req(up::kAuthLog, up::AuthLogRecord{1700000000, "bob", 2, "nas1", 1,
                                         {{0, 1, octets("bob")}, {0, 4, octets("83886080")}}})},
    // The wire's 02 00 09 0A is 10.9.0.2 again.
    {"upload.session-start", req(up::kSessionStart, session(0, {{0, 44, octets("abc")}}))},
    {"upload.session-update", req(up::kSessionUpdate, session(77, {}))},
    {"upload.dialup-charge",
     req(up::kDialupCharge, up::DialupDiscount{77, 21, 12, 9, 5, 1, 0, 1.0, 0x100000E10, 60, 0, 1.5, 2.25})},
    {"upload.tel-charge", req(up::kTelCharge, up::VoipDiscount{78, 22, 12, 20, 2, 61, 6, 0.5, 1.25, 0, 1699999990})},
};
// Rows on which the reader must throw. The deny flag is a single byte, so an int in its place is
// refused; a charge that ends after size fails on the next item, added.
const std::map<std::string, int> kUploadErrors = {
    {"upload.deny-as-int", EINVAL},
    {"upload.charge-cut-after-size", EINVAL},
};

// Commands until the packets end; the error that stopped them, 0 at the end.
int read_feed(lumo::PacketItemReader& in, std::vector<feed::Command>* out) {
  // The end is tested only between commands, so packets that run out inside one surface as a
  // thrown errno. A command is appended only after read_next has returned, which leaves in out
  // just the whole commands read before the error.
  try {
    while (!in.at_end()) out->push_back(feed::read_next(in));
  } catch (int e) {
    return e;
  }
  return 0;
}

TEST(RadiusFeed, VectorsAreWhatTheCoreWritesAndTheServerReads) {
  size_t rows = 0;
  for (const auto& row : test_support::read_byte_vectors(OBX5_LUMO_STREAM_VECTORS)) {
    if (!row.name.starts_with("feed.")) continue;
    ++rows;
    SCOPED_TRACE(row.name);
    lumo::PacketItemReader in(row.bytes);
    std::vector<feed::Command> got;
    const int error = read_feed(in, &got);
    if (row.outcome == "bad") {
      ASSERT_EQ(1u, kFeedErrors.count(row.name));
      EXPECT_EQ(kFeedErrors.at(row.name), error);
      EXPECT_TRUE(got.empty()) << "a cut command is not returned";
      continue;
    }
    // Checked before the lookup, because at() on a missing name would throw out of the test
    // instead of naming the row.
    ASSERT_EQ(1u, kFeed.count(row.name));
    EXPECT_EQ(0, error);
    EXPECT_EQ(kFeed.at(row.name), got);
    // Only canon rows must match what the writer produces. Other accepted rows may differ from it,
    // for instance with a login that is lowered on receipt or with items split over packets in
    // another way.
    if (row.outcome == "canon") {
      lumo::PacketItemWriter out;
      for (const feed::Command& c : kFeed.at(row.name)) feed::write(out, c);
      ASSERT_EQ(0, out.flush());
      EXPECT_EQ(test_support::hex_of(row.bytes), test_support::hex_of(out.bytes()));
    }
  }
  // The loop catches a row without a table entry; this total catches the reverse, an entry whose
  // row is gone and which would otherwise go untested.
  EXPECT_EQ(kFeed.size() + kFeedErrors.size(), rows);
}

TEST(RadiusUpload, VectorsAreWhatTheServerWritesAndTheCoreReads) {
  size_t rows = 0;
  for (const auto& row : test_support::read_byte_vectors(OBX5_LUMO_STREAM_VECTORS)) {
    if (!row.name.starts_with("upload.")) continue;
    ++rows;
    SCOPED_TRACE(row.name);
    lumo::PacketItemReader in(row.bytes);
    // A reply is a lone int without a code, so it cannot go through read_request and is handled
    // apart from the tables.
    if (row.name == "upload.reply") {
      EXPECT_EQ(42, up::read_reply(in));
      lumo::PacketItemWriter out;
      up::write_reply(out, 42);
      ASSERT_EQ(0, out.flush());
      EXPECT_EQ(test_support::hex_of(row.bytes), test_support::hex_of(out.bytes()));
      continue;
    }
    if (row.outcome == "bad") {
      ASSERT_EQ(1u, kUploadErrors.count(row.name));
      // Stays 0 if nothing is thrown, which matches no entry of kUploadErrors, so a bad row that
      // reads without an error fails the test.
      int thrown = 0;
      try {
        up::read_request(in);
      } catch (int e) {
        thrown = e;
      }
      EXPECT_EQ(kUploadErrors.at(row.name), thrown);
      continue;
    }
    ASSERT_EQ(1u, kUpload.count(row.name));
    const up::Request& want = kUpload.at(row.name);
    EXPECT_EQ(want, up::read_request(in));
    // Shows that the reader also took the items it does not keep, such as the auth log's filler
    // ints and the second tariff key.
    EXPECT_TRUE(in.at_end());
    lumo::PacketItemWriter out;
    // Unlike the feed test, this compares the bytes of every row that reads well, whatever its
    // outcome is called.
    up::write_request(out, want);
    ASSERT_EQ(0, out.flush());
    EXPECT_EQ(test_support::hex_of(row.bytes), test_support::hex_of(out.bytes()));
  }
  // The extra 1 is upload.reply, which is in neither table.
  EXPECT_EQ(kUpload.size() + kUploadErrors.size() + 1, rows);
}

// Every feed record, packed into one stream over several packets, read back in order; the
// stream cut at any byte gives whole commands only, a prefix of what was written.
TEST(RadiusFeed, CommandsRoundTripAndACutStreamGivesOnlyWholeOnes) {
  std::vector<feed::Command> all;
  // The map yields its rows sorted by name, so this order is fixed from run to run. It includes
  // the commands with unknown codes, which have to pass in the middle of a stream without
  // disturbing their neighbours.
  for (const auto& [name, cmds] : kFeed) all.insert(all.end(), cmds.begin(), cmds.end());
  // Items as long as they may be push the commands over packet bounds.
  all.push_back(cmd(feed::kNas, feed::Nas{1, std::string(lumo::kMaxItem, 'n'), 0, "", "", {}}));
  all.push_back(cmd(feed::kDirectionUpdate, feed::Direction{9, std::string(lumo::kMaxItem, '7')}));
  // This code and the ones down to kTelLinkErase have no row in kFeed, so here is where they get
  // written and read. The Realms after them covers a list with no names.
  all.push_back(cmd(feed::kZoneDirectionErase, feed::ZoneDirection{0, 9}));
  all.push_back(cmd(feed::kIpTrafficService, feed::IpTrafficService{6, {}}));
  all.push_back(cmd(feed::kDialupLinkErase, feed::Id{21}));
  all.push_back(cmd(feed::kTelLinkErase, feed::Id{22}));
  all.push_back(cmd(feed::kRealms, feed::Realms{}));
  lumo::PacketItemWriter out;
  for (const feed::Command& c : all) feed::write(out, c);
  ASSERT_EQ(0, out.flush());
  {
    lumo::PacketItemReader in(out.bytes());
    std::vector<feed::Command> got;
    EXPECT_EQ(0, read_feed(in, &got));
    EXPECT_EQ(all, got);
  }
  const Bytes& bytes = out.bytes();
  // Tries every seventh length starting from 1 and stops short of the full size, so some of the
  // stream is missing each time.
  for (size_t cut = 1; cut < bytes.size(); cut += 7) {
    lumo::PacketItemReader in(std::span(bytes.data(), cut));
    std::vector<feed::Command> got;
    // The error is ignored on purpose: where the cut falls decides which one comes, and only the
    // commands that got through matter here.
    read_feed(in, &got);
    // Must come before the comparison below, which walks all for as many elements as got has and
    // would run past its end if got were longer.
    ASSERT_LT(got.size(), all.size()) << cut;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << cut;
  }
}

TEST(RadiusFeed, LoginsAreLowerCasedOnReceipt) {
  feed::DialupLink l = dialup_link();
  // Mixed case with a last byte outside ASCII: the letters must be lowered and 0xC4 left alone.
  // The password next to it must keep its case.
  l.login = "BoB\xC4";
  l.password = "PW";
  feed::TelLink t = tel_link();
  t.logins = {{"ALICE", "Secret", "X", "Y"}};
  lumo::PacketItemWriter out;
  feed::write_dialup_link(out, l);
  feed::write_tel_link(out, t);
  ASSERT_EQ(0, out.flush());
  lumo::PacketItemReader in(out.bytes());
  const feed::Command a = feed::read_next(in);
  const feed::Command b = feed::read_next(in);
  EXPECT_EQ("bob\xC4", std::get<feed::DialupLink>(a.data).login) << "a byte over 127 is kept";
  EXPECT_EQ("PW", std::get<feed::DialupLink>(a.data).password);
  EXPECT_EQ("alice", std::get<feed::TelLink>(b.data).logins[0].login);
  EXPECT_EQ("Secret", std::get<feed::TelLink>(b.data).logins[0].password);
}

TEST(RadiusUpload, AttributeTextOfEachValue) {
  // Longer than the 2047 octets an attribute's text may have, so that both the direct call and the
  // request below meet the limit.
  const std::string long_value(3000, 'v');
  const struct {
    std::string value;
    std::string text;
  } cases[] = {
      {std::string("\0\0\0\5", 4), "83886080"},  // the first octet least significant
      {std::string("\x05\0\0\0", 4), "5"},
      {"\xFF\xFF\xFF\xFF", "-1"},
      {std::string("\0\0\0\x80", 4), "-2147483648"},
      {"abcd", "1684234849"},  // four octets are a number whatever they hold
      {"abc", "abc"},
      {std::string("ab\0cd", 5), "ab"},
      {std::string("\0xyzzy", 6), ""},
      {"", ""},
      {long_value, long_value.substr(0, 2047)},
  };
  for (const auto& c : cases) {
    // Traced in hex because some of the values hold zeros or bytes that do not print.
    SCOPED_TRACE(test_support::hex_of(octets(c.value)));
    EXPECT_EQ(c.text, up::attribute_text(octets(c.value)));
  }

  // The request writes the text; the core reads it as the value.
  up::AuthLogRecord rec{1, "bob", 0, "nas1", 0, {{0, 5, octets(std::string("\0\0\0\5", 4))}, {0, 1, octets(long_value)}}};
  lumo::PacketItemWriter out;
  up::write_auth_log(out, rec);
  ASSERT_EQ(0, out.flush());
  lumo::PacketItemReader in(out.bytes());
  // Read as a whole request, so the code is taken first and the reader is picked by it, as with a
  // request from the server.
  const up::Request back = up::read_request(in);
  const auto& attrs = std::get<up::AuthLogRecord>(back.data).attributes;
  ASSERT_EQ(2u, attrs.size());
  // Eight octets of digits, 5 times 2 to the 24th, and not the four that were written: for such a
  // value writing and reading do not cancel out.
  EXPECT_EQ(octets("83886080"), attrs[0].value);
  EXPECT_EQ(2047u, attrs[1].value.size());
}

// Each request and both forms of the session: the handle of a start goes as 0, the session's
// address reversed on 0x1004 and straight on the feed's code 28, both reading 10.9.0.2.
TEST(RadiusUpload, RequestsRoundTripAndUnknownCodesTakeNothing) {
  // The handle is not 0, so that the start's forced 0 can be told from the record's own. The
  // attribute is three octets without a zero, which makes its text equal to its value, and one
  // record can be expected from all three forms.
  const up::AcctSession s = session(55, {{0, 31, octets("777")}});
  lumo::PacketItemWriter out;
  up::write_session_start(out, s);
  up::write_session_update(out, s);
  feed::write_session(out, s);
  // This code has no record type. The table's requests follow it directly, so an item wrongly
  // taken after it would upset the reads that come next.
  up::write_request(out, {0x1053, {}});
  for (const auto& [name, r] : kUpload) up::write_request(out, r);
  ASSERT_EQ(0, out.flush());

  lumo::PacketItemReader in(out.bytes());
  up::AcctSession start = s;
  start.handle = 0;
  EXPECT_EQ(req(up::kSessionStart, start), up::read_request(in));
  EXPECT_EQ(req(up::kSessionUpdate, s), up::read_request(in));
  // This one was put by the feed's writer, so its code is taken with the feed's own read_command
  // before the record is read.
  EXPECT_EQ(feed::kSession, feed::read_command(in));
  EXPECT_EQ(s, feed::read_session(in));
  EXPECT_EQ((up::Request{0x1053, {}}), up::read_request(in)) << "no item taken after the code";
  for (const auto& [name, r] : kUpload) EXPECT_EQ(r, up::read_request(in)) << name;
  EXPECT_TRUE(in.at_end());

  // The address's octets on each stream.
  const std::string hex = test_support::hex_of(out.bytes());
  // Reading back cannot prove the order of the octets: a writer and a reader that both forgot to
  // reverse would still agree. So the bytes themselves are searched, for 02 00 09 0A from the
  // upload and 0A 09 00 02 from the feed.
  EXPECT_NE(std::string::npos, hex.find("050000080200090A"));
  EXPECT_NE(std::string::npos, hex.find("050000080A090002"));
}

}  // namespace
