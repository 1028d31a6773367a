// The 0xA0 stream: each row of vectors.txt against the record it stands for, each record
// round-tripped, and the in-memory writer against a real connection's bytes.
#include "lumo/streams/FirewallStream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "lumo/LumoConn.h"
#include "lumo/streams/PacketItems.h"
#include "lumo/streams/tests/StreamRows.h"
#include "tests/support/ByteVectors.h"

namespace {

using test_support::Bytes;

// What one reader takes from the packets: the call's arguments, one command with its items,
// or the answer to a ping.
struct Message {
  int32_t code = 0;  // a command's code; for a call its resync, for a reply 1 when right
  fw_stream::CallArgs call;
  fw_stream::Exec exec;
  std::string error;
  bool operator==(const Message& o) const {
    return code == o.code && call.resync == o.call.resync && call.name == o.call.name && exec.rule == o.exec.rule &&
           exec.login == o.exec.login && exec.password == o.exec.password && error == o.error;
  }
};

// The reader named by a row's first part, as each side's dispatch runs it.
Message read(const std::string& reader, lumo::ItemReader& r) {
  Message m;
  if (reader == "call") {
    m.call = fw_stream::read_call(r);
    m.code = m.call.resync;
  } else if (reader == "reply") {
    m.code = fw_stream::read_ping_reply(r) ? 1 : 0;
  } else {
    m.code = fw_stream::read_command(r);
    if (m.code == fw_stream::kExec) m.exec = fw_stream::read_exec(r);
    if (m.code == fw_stream::kError) m.error = fw_stream::read_error(r);
  }
  return m;
}

void write(const std::string& reader, const Message& m, lumo::ItemWriter& w) {
  if (reader == "call")
    fw_stream::write_call(w, m.call);
  else if (reader == "reply")
    fw_stream::write_ping_reply(w);
  else if (m.code == fw_stream::kExec)
    fw_stream::write_exec(w, m.exec);
  else if (m.code == fw_stream::kError)
    fw_stream::write_error(w, m.error);
  else
    fw_stream::write_command(w, m.code);
  ASSERT_EQ(0, w.flush());
}

Message call(int32_t resync, const std::string& name) {
  Message m;
  m.code = resync;
  m.call = {resync, name};
  return m;
}
Message command(int32_t code) {
  Message m;
  m.code = code;
  return m;
}
Message exec(const std::string& rule, const std::string& login, const std::string& password) {
  Message m = command(fw_stream::kExec);
  m.exec = {rule, login, password};
  return m;
}
Message error(const std::string& text) {
  Message m = command(fw_stream::kError);
  m.error = text;
  return m;
}

// The record of each canon and ok row, the error of each bad one.
const std::map<std::string, Message> kRecords = {
    {"call.resync", call(1, "rfw1")},
    {"call.no-resync-empty-name", call(0, "")},
    {"call.resync-2-read-as-sent", call(2, "a")},
    {"cmd.ping", command(fw_stream::kPing)},
    {"cmd.exec", exec("/usr/bin/touch fw-3-on", "admin", "s3cret")},
    {"cmd.exec-plain-wire", exec("r 10.0.0.5", "", "")},
    {"cmd.stop", command(fw_stream::kStop)},
    {"cmd.flush", command(fw_stream::kFlush)},
    {"cmd.error", error("refused")},
    {"reply.ping", command(1)},
    {"cmd.exec-over-two-packets", exec("r", "l", "p")},
};
const std::map<std::string, int> kErrors = {
    {"cmd.exec-cut-after-rule", EINVAL},  // the receive of the missing items fails
    {"cmd.code-of-3-bytes", EINVAL},  {"cmd.empty-data-packet", ENOENT}, {"cmd.terminate-not-data", EBADMSG},
    {"cmd.packet-cut-off", EINVAL},       {"call.name-missing", EINVAL},  {"reply.int64", EINVAL},
};

TEST(FirewallStream, VectorsAreWhatEachSideWritesAndReads) {
  auto rows = test_support::read_byte_vectors(OBX5_LUMO_STREAM_VECTORS);
  // The other streams' rows have tests of their own.
  std::erase_if(rows, [](const auto& row) {
    return row.name.starts_with("feed.") || row.name.starts_with("upload.") || row.name.starts_with("user.");
  });
  stream_rows::check(
      rows, 0, kRecords, kErrors, [](const std::string& n, lumo::ItemReader& r) { return read(n, r); },
      [](const std::string& n, const Message& m, lumo::ItemWriter& w) { write(n, m, w); });
}

TEST(FirewallStream, RecordsRoundTripOneAfterAnother) {
  // A rule as long as an item may be: each record past the first packet goes in the next.
  const std::string longest(lumo::kMaxItem, 'x');
  const std::vector<std::pair<std::string, Message>> records = {
      {"call", call(1, "agent with a blank")},
      {"cmd", exec(longest, "root", "pw")},
      {"cmd", exec("r", longest, "")},
      {"cmd", error(std::string("\0\xff", 2))},
      {"cmd", command(7)},  // unknown: no items
      {"cmd", command(fw_stream::kStop)},
      {"reply", command(1)},
  };
  lumo::PacketItemWriter out;
  for (const auto& [reader, m] : records) write(reader, m, out);
  lumo::PacketItemReader in(out.bytes());
  for (const auto& [reader, m] : records) EXPECT_EQ(m, read(reader, in));
  EXPECT_TRUE(in.at_end());

  // An item over the bound is refused and adds nothing.
  lumo::PacketItemWriter refused;
  int thrown = 0;
  try {
    fw_stream::write_error(refused, std::string(lumo::kMaxItem + 1, 'x'));
  } catch (int e) {
    thrown = e;
  }
  EXPECT_EQ(EINVAL, thrown);
  EXPECT_EQ(0, refused.flush());
  lumo::PacketItemReader code_only(refused.bytes());
  EXPECT_EQ(fw_stream::kError, fw_stream::read_command(code_only));
  EXPECT_TRUE(code_only.at_end());
}

// The in-memory writer packs as a connection sends: the same exec, the longest rule included.
TEST(FirewallStream, ConnectionWritesTheBytesOfTheInMemoryWriter) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  LumoConn conn;
  conn.set_fd(sv[0]);
  lumo::PacketItemWriter mem;
  for (lumo::ItemWriter* w : {static_cast<lumo::ItemWriter*>(&conn), static_cast<lumo::ItemWriter*>(&mem)}) {
    fw_stream::write_exec(*w, {"rule", std::string(lumo::kMaxItem, 'r'), "pw"});
    ASSERT_EQ(0, w->flush());
  }
  conn.close();
  Bytes sent;
  uint8_t buf[4096];
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) sent.insert(sent.end(), buf, buf + n);
  ::close(sv[1]);
  EXPECT_EQ(test_support::hex_of(mem.bytes()), test_support::hex_of(sent));
}

}  // namespace
