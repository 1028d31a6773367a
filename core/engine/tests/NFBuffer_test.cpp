/*
 * Checks the NetFlow v5 path from raw bytes to queued records: first the decoder on byte arrays,
 * then the configuration setters, then a live NFBuffer fed over loopback UDP, and last the dump
 * tool and softflowd as child processes. The socket tests share one fixture, which owns a free
 * port, a sending socket, a captured log and the collector. A test sends a datagram, the receiver
 * thread decodes and queues it, and the test drains the queue and compares records, counters and
 * log lines. Because the receiver runs on its own thread, results are polled for up to a deadline,
 * and sending starts after the log shows the socket attached.
 */
#include "core/engine/netflow/NFBuffer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/netflow/v5/NetflowV5.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

// POSIX leaves the declaration of environ to the program. Child hands it to posix_spawnp so that a
// child process inherits this environment, PATH included.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Upper bound for a single wait. The polls end as soon as their condition holds, so a failing test
// is what uses up the whole time.
constexpr auto kDeadline = 10s;

// ---- datagrams ----

FlowRecord wire_with_src(uint32_t src) {
  // The fields not set here are expected to be zero: the dump tool test prints such a record with
  // ports, masks and next hop all 0.
  FlowRecord w;
  w.srcaddr = src;
  w.dPkts = 1;
  w.dOctets = 64;
  return w;
}

// A datagram carrying recs; announced < 0 announces recs.size().
std::vector<uint8_t> datagram(const std::vector<FlowRecord>& recs, int announced = -1, uint16_t version = 5) {
  std::vector<uint8_t> d = nfv5::encode_datagram(recs);
  // Only the count field changes; the records behind it stay as encoded. That lets a test announce
  // 65535 records while carrying one.
  if (announced >= 0) nfv5::put16(&d[nfv5::kOffCount], static_cast<uint16_t>(announced));
  nfv5::put16(&d[nfv5::kOffVersion], version);
  return d;
}

// Shortens a datagram from its end to fake truncation. drop must not exceed the size, or the
// unsigned subtraction wraps round. Cutting 1 from a bare 24-byte header leaves 23 bytes, one too
// few to hold a header.
std::vector<uint8_t> cut(std::vector<uint8_t> d, size_t drop) {
  d.resize(d.size() - drop);
  return d;
}

// Source addresses run upwards from first, so a record's position can be told from its address:
// sources(100, 3) gives 100, 101 and 102.
std::vector<FlowRecord> sources(uint32_t first, size_t n) {
  std::vector<FlowRecord> v;
  for (size_t i = 0; i < n; ++i) v.push_back(wire_with_src(first + static_cast<uint32_t>(i)));
  return v;
}

// Every field distinct and most bytes unequal, so a swapped or shifted field shows.
FlowRecord full_wire() {
  FlowRecord w;
  w.srcaddr = 0x0A010203;  // 10.1.2.3
  w.dstaddr = 0xC0A80A14;  // 192.168.10.20
  const uint8_t nexthop[4] = {0xAC, 0x10, 0x00, 0x01};  // 172.16.0.1 on the wire
  // The next hop is copied as bytes because the record holds it in wire order, unlike the other
  // multi-byte fields, which are plain host-order numbers.
  std::memcpy(&w.nexthop, nexthop, 4);
  w.input = 0x0102;
  w.output = 0x0304;
  w.dPkts = 0x00000A0B;
  w.dOctets = 0x01020304;
  w.First = 0x11223344;
  w.Last = 0x55667788;
  w.srcport = 0xC350;  // 50000
  w.dstport = 0x0050;  // 80
  w.pad1 = 0x7A;
  w.tcp_flags = 0x1B;
  w.prot = 6;
  w.tos = 0x28;
  w.src_as = 0xFDE8;  // 65000
  w.dst_as = 0x0D05;
  w.src_mask = 24;
  w.dst_mask = 16;
  w.pad2 = 0xBEEF;
  return w;
}

// Compares a decoded record r with the wire record w it came from. The last four fields are
// checked against 0 rather than against w: decoding must leave them at zero.
void expect_fields(const FlowRecord& w, const FlowRecord& r) {
  EXPECT_EQ(w.srcaddr, r.srcaddr);
  EXPECT_EQ(w.dstaddr, r.dstaddr);
  EXPECT_EQ(0, std::memcmp(&w.nexthop, &r.nexthop, 4)) << "nexthop keeps its wire order";
  EXPECT_EQ(w.input, r.input);
  EXPECT_EQ(w.output, r.output);
  EXPECT_EQ(w.dPkts, r.dPkts);
  EXPECT_EQ(w.dOctets, r.dOctets);
  EXPECT_EQ(w.First, r.First);
  EXPECT_EQ(w.Last, r.Last);
  EXPECT_EQ(w.srcport, r.srcport);
  EXPECT_EQ(w.dstport, r.dstport);
  EXPECT_EQ(w.pad1, r.pad1);
  EXPECT_EQ(w.tcp_flags, r.tcp_flags);
  EXPECT_EQ(w.prot, r.prot);
  EXPECT_EQ(w.tos, r.tos);
  EXPECT_EQ(w.src_as, r.src_as);
  EXPECT_EQ(w.dst_as, r.dst_as);
  EXPECT_EQ(w.src_mask, r.src_mask);
  EXPECT_EQ(w.dst_mask, r.dst_mask);
  EXPECT_EQ(w.pad2, r.pad2);
  EXPECT_EQ(0, r.slink_id);
  EXPECT_EQ(0, r.account_id);
  EXPECT_EQ(0, r.ipid);
  EXPECT_EQ(0, r.tclass_id);
}

// ---- the decoder ----

TEST(NetflowV5DecodeTest, DatagramTable) {
  // complete is the smaller of the announced count and the number of whole records in the bytes.
  // Three records take 24 + 3 * 48 = 168 bytes; cut by 10, the 158 left hold (158 - 24) / 48 = 2
  // whole ones, so 3 announced gives complete 2. For an invalid header both numbers must be 0.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
    uint16_t announced;
    size_t complete;
  };
  const Case cases[] = {
      {"empty", {}, false, 0, 0},
      {"23 bytes", cut(datagram({}, 0), 1), false, 0, 0},
      {"header only, count 0", datagram({}, 0), true, 0, 0},
      {"version 9", datagram(sources(1, 1), -1, 9), false, 0, 0},
      {"one record", datagram(sources(1, 1)), true, 1, 1},
      {"3 announced, 2 whole and a partial third", cut(datagram(sources(1, 3)), 10), true, 3, 2},
      {"3 announced, 2 carried", datagram(sources(1, 2), 3), true, 3, 2},
      {"1 announced, 2 carried", datagram(sources(1, 2), 1), true, 1, 1},
      {"0 announced, 1 carried", datagram(sources(1, 1), 0), true, 0, 0},
      {"30 records", datagram(sources(1, 30)), true, 30, 30},
      {"65535 announced, 1 carried", datagram(sources(1, 1), 65535), true, 65535, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy: a read past the end trips the address sanitizer.
    const size_t n = c.bytes.size();
    // An empty case passes a null pointer with length 0, so both decoder functions must check the
    // length before they touch the buffer.
    std::unique_ptr<uint8_t[]> buf(n ? new uint8_t[n] : nullptr);
    if (n) std::memcpy(buf.get(), c.bytes.data(), n);
    const nfv5::Header h = nfv5::decode_header(buf.get(), n);
    EXPECT_EQ(c.valid, h.valid);
    EXPECT_EQ(c.announced, h.announced);
    EXPECT_EQ(c.complete, h.complete);
    for (size_t i = 0; i < h.complete; ++i) {
      FlowRecord r;
      ASSERT_TRUE(nfv5::decode_record(buf.get(), n, i, &r));
      // The cases that carry records number their sources from 1, so record i must show source 1 +
      // i. A wrong offset or stride would show up here.
      EXPECT_EQ(1 + i, r.srcaddr);
    }
    // The first record not wholly inside the datagram is refused.
    const size_t whole = n < nfv5::kHeaderSize ? 0 : (n - nfv5::kHeaderSize) / nfv5::kRecordSize;
    FlowRecord r;
    EXPECT_FALSE(nfv5::decode_record(buf.get(), n, whole, &r));
  }
}

TEST(NetflowV5DecodeTest, EveryFieldInHostOrderExceptNexthop) {
  const FlowRecord w = full_wire();
  // The record under test comes second, so the decoder has to step over a whole record and not
  // just the header to find it.
  const std::vector<uint8_t> d = datagram({wire_with_src(7), w});
  FlowRecord r;
  ASSERT_TRUE(nfv5::decode_record(d.data(), d.size(), 1, &r));
  expect_fields(w, r);
}

// ---- configuration ----

TEST(NFBufferConfigTest, SetAddressTable) {
  // Applied in order: a refused call leaves what the one before stored.
  struct Case {
    const char* host;
    int port;
    int rc;
    const char* want_host;
    int want_port;
  };
  const Case cases[] = {
      {"127.0.0.1", 5000, 0, "127.0.0.1", 5000},
      {"no.such.host", 6000, EINVAL, "127.0.0.1", 5000},
      {"", 6000, EINVAL, "127.0.0.1", 5000},
      {"10.1.2.3", 70000, EINVAL, "127.0.0.1", 5000},
      {"10.1.2.3", -1, EINVAL, "127.0.0.1", 5000},
      {"0.0.0.0", 0, 0, "0.0.0.0", 0},
      {"192.168.1.254", 9997, 0, "192.168.1.254", 9997},
  };
  NFBuffer nf;
  EXPECT_EQ("NFBuffer", nf.name());
  EXPECT_EQ("nfbuffer", nf.key());
  EXPECT_EQ(kLockCache, nf.lock_mask());
  EXPECT_EQ(0u, nf.address().sin_addr.s_addr);
  EXPECT_EQ(0, nf.address().sin_port);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    EXPECT_EQ(c.rc, nf.set_address(c.host, c.port));
    const sockaddr_in a = nf.address();
    EXPECT_EQ(AF_INET, a.sin_family);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(c.want_host, inet_ntop(AF_INET, &a.sin_addr, text, sizeof text));
    EXPECT_EQ(c.want_port, ntohs(a.sin_port));
  }
}

TEST(NFBufferConfigTest, ExporterListTable) {
  struct Case {
    std::vector<std::string> list;
    int rc;
    std::vector<const char*> allowed;
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      {{}, 0, {}, {"127.0.0.1", "0.0.0.0"}},
      {{"10.0.0.1"}, 0, {"10.0.0.1"}, {"10.0.0.2", "10.0.0.0"}},
      {{"10.1.2.0/24", "192.0.2.7"}, 0, {"10.1.2.0", "10.1.2.255", "192.0.2.7"}, {"10.1.3.1", "192.0.2.8"}},
      {{"10.1.2.99/24"}, 0, {"10.1.2.1"}, {"10.1.1.99"}},  // host bits beyond the prefix are ignored
      {{"0.0.0.0/0"}, 0, {"1.2.3.4", "255.255.255.255"}, {}},
      {{"172.16.0.1/32"}, 0, {"172.16.0.1"}, {"172.16.0.0"}},
      // A bad entry refuses the whole list; the one before stays.
      {{"10.0.0.1/33"}, EINVAL, {"172.16.0.1"}, {"10.0.0.1"}},
      {{"192.0.2.1", "10.0.0"}, EINVAL, {"172.16.0.1"}, {"192.0.2.1"}},
      {{"10.0.0.1/"}, EINVAL, {"172.16.0.1"}, {"10.0.0.1"}},
      {{"10.0.0.1/x"}, EINVAL, {"172.16.0.1"}, {"10.0.0.1"}},
      {{"exporter.example"}, EINVAL, {"172.16.0.1"}, {}},
  };
  NFBuffer nf;
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& e : c.list) name += e + " ";
    SCOPED_TRACE("list: " + name);
    EXPECT_EQ(c.rc, nf.set_exporters(c.list));
    for (const char* a : c.allowed) EXPECT_TRUE(nf.exporter_allowed(ntohl(inet_addr(a)))) << a;
    for (const char* a : c.refused) EXPECT_FALSE(nf.exporter_allowed(ntohl(inet_addr(a)))) << a;
  }
}

// ---- over a real socket ----

using engine_test::free_udp_port;

// Port and address are put into network order here, so callers pass an ordinary port number.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

using test_support::read_file;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kDeadline) {
  // Returns whether pred became true within the limit. A caller that ignores a false result has to
  // check the state itself afterwards.
  return test_support::wait_until(pred, limit);
}

// Lines of `text` with this level prefix whose text (after the time stamp) is exactly
// "NFBuffer: " + msg.
int count_lines(const std::string& text, const std::string& prefix, const std::string& msg) {
  return test_support::count_log_lines(text, prefix, "NFBuffer: " + msg);
}

// These prefixes are matched as they stand, padding included, so they have to change together with
// the logger's line format.
const std::string kCrit = "*CRIT  : ";
const std::string kError = " ERROR : ";
const std::string kNotice = " Notice: ";
const std::string kInfo = " Info  : ";
const std::string kStats = "-Stats : ";

class NFBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_udp_port();
    ASSERT_GT(port_, 0);
    sender_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sender_.valid());
    nf_ = std::make_unique<NFBuffer>();
    ASSERT_EQ(0, nf_->set_address("127.0.0.1", port_));
    ASSERT_EQ(0, nf_->set_exporters({"127.0.0.1"}));
  }
  void TearDown() override { nf_.reset(); }

  std::string attached() const { return "Socket attached to 127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_file(log_); }
  // Waits for at least count matching lines since the log began, not since the call. A test that
  // starts the socket a second time therefore asks for 2.
  bool wait_log(const std::string& prefix, const std::string& msg, int count = 1) {
    return wait_until([&] { return count_lines(log(), prefix, msg) >= count; });
  }
  // Waits for the attached line because a datagram sent before the bind would be lost. A failed
  // ASSERT in a helper like this one leaves the helper, not the test that called it.
  void start() {
    ASSERT_EQ(0, nf_->start());
    ASSERT_TRUE(wait_log(kInfo, attached())) << log();
  }
  // The size comparison also fits the empty case: UDP can carry a datagram of zero bytes, for
  // which sendto returns 0.
  void send(const std::vector<uint8_t>& d) {
    const sockaddr_in to = loopback(port_);
    ASSERT_EQ(static_cast<ssize_t>(d.size()),
              sendto(sender_.get(), d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to))
        << strerror(errno);
  }
  // Adds both counters, so a check does not depend on which of the two currently holds a count.
  // events() does the same.
  int64_t errors() const {
    const StatObject::Counters c = nf_->counters();
    return c.errors_since + c.errors_total;
  }
  int64_t events() const {
    const StatObject::Counters c = nf_->counters();
    return c.events_since + c.events_total;
  }
  // Drains the queue into got_ until a record from src arrived.
  bool drain_until(uint32_t src) {
    return wait_until([&] {
      // Each poll takes whatever is queued and appends all of it to got_, including records that
      // arrived behind src. got_ is not cleared here, so a test that drains twice and counts
      // records clears it in between.
      std::vector<FlowRecord> batch;
      nf_->queue()->take_all(&batch);
      bool seen = false;
      for (const FlowRecord& r : batch) {
        seen = seen || r.srcaddr == src;
        got_.push_back(r);
      }
      return seen;
    });
  }

  // The order of these members matters: log_ is built from dir_ and capture_ from log_, and
  // members are initialised in the order of their declaration.
  test_support::TempDir dir_{"obx5_nfbuffer_test"};
  const std::string log_ = dir_.file("debug.log");
  test_support::LogCapture capture_{log_};
  int port_ = -1;
  platform::UniqueFd sender_;
  std::unique_ptr<NFBuffer> nf_;
  std::vector<FlowRecord> got_;
};

TEST_F(NFBufferTest, DatagramsOverTheSocketTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t queued;
    int64_t events;
    int64_t errors;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0, 1},
      {"23 bytes", cut(datagram({}, 0), 1), 0, 0, 1},
      {"header only, count 0", datagram({}, 0), 0, 0, 0},
      {"version 9", datagram(sources(100, 2), -1, 9), 0, 0, 1},
      {"3 announced, 2 whole and a partial third", cut(datagram(sources(100, 3)), 20), 2, 3, 0},
      {"5 announced, 1 carried", datagram(sources(100, 1), 5), 1, 5, 0},
      {"30 records", datagram(sources(100, 30)), 30, 30, 0},
  };
  start();
  // Markers start at 0xC0000201, far away from the case sources, which begin at 100, so no case
  // record can be taken for a marker. Each case gets a new one.
  uint32_t marker = 0xC0000200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters run on across the cases, so each case is judged by its difference from these
    // values.
    const int64_t errors0 = errors(), events0 = events();
    got_.clear();
    send(c.bytes);
    // A one-record datagram behind it shows the case was handled (UDP on loopback keeps order).
    send(datagram({wire_with_src(++marker)}));
    ASSERT_TRUE(drain_until(marker));
    // The extra 1 is the marker. With 3 announced and 2 whole records, got_ holds 2 + 1 = 3
    // records.
    ASSERT_EQ(c.queued + 1, static_cast<int64_t>(got_.size()));
    for (int64_t i = 0; i < c.queued; ++i) EXPECT_EQ(100 + i, got_[i].srcaddr);
    // The receiver counts a batch just after queueing it.
    wait_until([&] { return events() - events0 >= c.events + 1; });
    // Events follow the announced count, not the records carried: 5 announced with 1 carried adds
    // 5, and the marker makes it 6. A datagram that cannot be decoded adds one error and no
    // events.
    EXPECT_EQ(c.events + 1, events() - events0);
    EXPECT_EQ(c.errors, errors() - errors0);
  }
  // Over the whole table 2 + 1 + 30 case records and 7 markers, 40 in all, went in and must have
  // come out again.
  const FlowQueue::Stats s = nf_->queue()->stats();
  EXPECT_EQ(s.pushed, s.taken);
  EXPECT_EQ(0, s.size);
  // Malformed datagrams are counted, never logged one by one.
  EXPECT_EQ(std::string::npos, log().find(" ERROR : ")) << log();
}

TEST_F(NFBufferTest, QueuedRecordKeepsEveryFieldAndNexthopInWireOrder) {
  start();
  const FlowRecord w = full_wire();
  send(datagram({w}));
  ASSERT_TRUE(drain_until(w.srcaddr));
  ASSERT_EQ(1u, got_.size());
  expect_fields(w, got_[0]);
}

TEST_F(NFBufferTest, SendersOffTheListAreDroppedAndCountedUntilTheListNamesThem) {
  ASSERT_EQ(0, nf_->set_exporters({"10.9.9.9", "192.0.2.0/24"}));
  start();
  send(datagram(sources(1, 3)));
  // Waiting for the error makes sure the first datagram was judged by the old list before the list
  // changes below. The count is per datagram: three records from an unlisted sender make one
  // error.
  ASSERT_TRUE(wait_until([&] { return errors() == 1; }));
  EXPECT_EQ(0, events());
  EXPECT_EQ(0, nf_->queue()->stats().pushed);

  // A list change takes effect on the running receiver.
  ASSERT_EQ(0, nf_->set_exporters({"127.0.0.0/8"}));
  send(datagram(sources(1, 3)));
  ASSERT_TRUE(drain_until(3));
  // Three and not six: the datagram refused earlier was dropped for good, not held back until the
  // list changed.
  EXPECT_EQ(3u, got_.size());
  EXPECT_EQ(1, errors());
}

TEST_F(NFBufferTest, WithoutExportersItWarnsAtOpenAndDropsEverything) {
  ASSERT_EQ(0, nf_->set_exporters({}));
  start();
  EXPECT_EQ(1, count_lines(log(), kError, "No NetFlow exporter configured (nfbuffer_exporter); datagrams are dropped"))
      << log();
  send(datagram(sources(1, 2)));
  send(datagram(sources(1, 2)));
  ASSERT_TRUE(wait_until([&] { return errors() == 2; }));
  EXPECT_EQ(0, nf_->queue()->stats().pushed);
  // Still one line after two dropped datagrams, since the warning belongs to opening the socket
  // and not to receiving.
  EXPECT_EQ(1, count_lines(log(), kError, "No NetFlow exporter configured (nfbuffer_exporter); datagrams are dropped"));
}

TEST_F(NFBufferTest, BindFailureLogsBothLinesStoresTheErrorAndEndsTheThread) {
  // Holds the port for the whole test, so the receiver's bind fails with EADDRINUSE. start() still
  // returns 0, because the socket is opened on the receiver thread and the failure shows only in
  // the log and in socket_error().
  platform::UniqueFd holder(socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in a = loopback(port_);
  ASSERT_EQ(0, bind(holder.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a)) << strerror(errno);
  ASSERT_EQ(0, nf_->start());
  ASSERT_TRUE(wait_log(kError, "Failed to create socket")) << log();
  EXPECT_EQ(1, count_lines(log(), kCrit,
                           "Unable to bind to address 127.0.0.1:" + std::to_string(port_) + ": " + strerror(EADDRINUSE)))
      << log();
  EXPECT_EQ(EADDRINUSE, nf_->socket_error());
  EXPECT_EQ(0, count_lines(log(), kInfo, attached()));
  EXPECT_EQ(0, count_lines(log(), kNotice, "Worker thread terminated..."));
  // stop() still succeeds here although the thread has already ended by itself.
  EXPECT_EQ(0, nf_->stop());
}

TEST_F(NFBufferTest, NoSocketLeftGivesMinusOneAndTheOpenError) {
  // Lower the descriptor limit to the lowest free descriptor, so socket() finds none.
  rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  // open() returns the lowest free descriptor, so its number shows where the next one would go. If
  // it is 7, a limit of 7 permits descriptors 0 to 6, all in use, and socket() fails with EMFILE.
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  platform::UniqueFd fd = nf_->open_socket();
  // The old limit comes back before any check, because reading the log file needs a descriptor as
  // well.
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
  EXPECT_EQ(-1, fd.get());
  EXPECT_EQ(EMFILE, nf_->socket_error());
  EXPECT_EQ(1, count_lines(log(), kCrit, std::string("Unable to open socket: ") + strerror(EMFILE))) << log();
}

// The socket asks for the configured receive buffer; one below the system's limit is granted
// whole even without the right to force it. A refused size keeps the last one.
TEST_F(NFBufferTest, ReceiveBufferIsAskedForAndWhatTheKernelGrantedIsLogged) {
  EXPECT_EQ(NFBuffer::kDefaultReceiveBuffer, nf_->receive_buffer());
  // Zero and negative sizes are refused, and the next check shows that the default survived them.
  for (int bad : {0, -1}) EXPECT_EQ(EINVAL, nf_->set_receive_buffer(bad)) << bad;
  EXPECT_EQ(NFBuffer::kDefaultReceiveBuffer, nf_->receive_buffer());
  ASSERT_EQ(0, nf_->set_receive_buffer(65536));
  platform::UniqueFd fd = nf_->open_socket();
  ASSERT_TRUE(fd.valid()) << log();
  int held = 0;
  socklen_t len = sizeof held;
  ASSERT_EQ(0, getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &held, &len));
  EXPECT_EQ(held, nf_->receive_buffer_granted());
  // Linux doubles the requested size for its own bookkeeping and reports the doubled value. Asking
  // for 65536 thus reads back as 131072, and half of it is what the log line shows.
  EXPECT_GE(held / 2, 65536);
  EXPECT_EQ(1, count_lines(log(), kInfo, "Receive buffer: " + std::to_string(held / 2) + " bytes")) << log();
}

TEST_F(NFBufferTest, ZeroPortBecomes9997) {
  ASSERT_EQ(0, nf_->set_address("127.0.0.1", 0));
  // The port is a fixed one here, so the bind may fail on a busy machine. Both outcomes are
  // accepted as long as 9997 was the port tried.
  platform::UniqueFd fd = nf_->open_socket();
  EXPECT_EQ(9997, ntohs(nf_->address().sin_port));
  if (fd.valid()) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len));
    EXPECT_EQ(9997, ntohs(a.sin_port));
    EXPECT_EQ(1, count_lines(log(), kInfo, "Socket attached to 127.0.0.1:9997"));
  } else {
    // Something else holds the port on this machine; the attempt still names 9997.
    EXPECT_NE(std::string::npos, log().find("Unable to bind to address 127.0.0.1:9997: ")) << log();
  }
}

// The receiver's socket, found among this process's descriptors by its bound port.
int receiver_fd(int port) {
  // Descriptors that are not sockets fail getsockopt and are passed over. The sending socket is a
  // datagram socket too, but it is not bound to this port. The number returned still belongs to
  // the receiver, so the caller must not close it.
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int type = 0;
    socklen_t tlen = sizeof type;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_DGRAM &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

TEST_F(NFBufferTest, ReceiveErrorClosesWaitsAndReopensTheSocket) {
  start();
  // A connected UDP socket reports the port-unreachable answer to its send as a receive
  // error: the receiver's recvfrom fails with ECONNREFUSED. The test reaches into the
  // receiver's own socket, which the receiver closes after that error: the two are ordered by
  // the kernel alone, so connect and send go as bare system calls, past ThreadSanitizer's
  // descriptor tracking, which would see an unordered use and close.
  const int fd = receiver_fd(port_);
  ASSERT_GE(fd, 0);
  // No socket should be listening on this port, so the byte sent to it below is answered with port
  // unreachable.
  const int closed_port = free_udp_port();
  const sockaddr_in nobody = loopback(closed_port);
  ASSERT_EQ(0, syscall(SYS_connect, fd, &nobody, sizeof nobody)) << strerror(errno);
  ASSERT_EQ(1, syscall(SYS_sendto, fd, "x", 1, MSG_NOSIGNAL, nullptr, 0)) << strerror(errno);

  ASSERT_TRUE(wait_log(kCrit, std::string("Error recieving on socket: ") + strerror(ECONNREFUSED))) << log();
  EXPECT_EQ(ECONNREFUSED, nf_->socket_error());
  // This notice also follows a receive error, even though the receiver then goes on to open a new
  // socket. The second attached line shows that it did.
  ASSERT_TRUE(wait_log(kNotice, "Worker thread terminated..."));
  ASSERT_TRUE(wait_log(kInfo, attached(), 2)) << log();
  EXPECT_EQ(1, errors());
  EXPECT_EQ(0, count_lines(log(), kError, "Failed to create socket"));

  // The new socket collects again.
  send(datagram(sources(50, 2)));
  // The old socket was connected to the dead port and would have taken datagrams from that peer
  // alone, so records arriving now prove that a new socket is in use.
  ASSERT_TRUE(drain_until(51));
  EXPECT_EQ(2u, got_.size());
}

TEST_F(NFBufferTest, StopEndsAWaitingReceiverAndDestructionStopsARunningOne) {
  start();
  ASSERT_TRUE(nf_->running());
  EXPECT_EQ(0, nf_->stop());
  EXPECT_FALSE(nf_->running());
  // Counted without waiting: stop() must not return before the thread has written its last line. A
  // second stop() finds nothing to stop and gives ENOENT.
  EXPECT_EQ(1, count_lines(log(), kNotice, "Worker thread terminated..."));
  EXPECT_EQ(ENOENT, nf_->stop());
  // The port is free again: the socket was closed.
  platform::UniqueFd again(socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in a = loopback(port_);
  EXPECT_EQ(0, bind(again.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a)) << strerror(errno);
  // Gives the port back. If this socket stayed bound, the restart below could not bind.
  again.reset();

  ASSERT_EQ(0, nf_->start());
  ASSERT_TRUE(wait_log(kInfo, attached(), 2));
  send(datagram(sources(1, 4)));
  ASSERT_TRUE(wait_until([&] { return nf_->queue()->size() == 4; }));
  nf_.reset();  // joins the receiver and frees the queued records
  EXPECT_EQ(2, count_lines(log(), kNotice, "Worker thread terminated..."));
}

// Lines about records dropped at the queue's bound, whatever their counts.
int drop_lines(const std::string& text) {
  // Each search starts one character after the last hit, so every occurrence is counted once.
  int n = 0;
  for (size_t at = text.find("NFBuffer: flow queue full ("); at != std::string::npos;
       at = text.find("NFBuffer: flow queue full (", at + 1))
    ++n;
  return n;
}

TEST_F(NFBufferTest, RecordsBeyondTheQueueBoundAreDroppedAndCountedAsErrors) {
  // Set before the receiver starts, so the first datagram already meets the bound: of 8 records 5
  // are queued and 3 dropped, each dropped record counting as one error.
  nf_->queue()->set_max(5);
  start();
  send(datagram(sources(1, 8)));
  ASSERT_TRUE(wait_until([&] { return errors() == 3; })) << errors();
  EXPECT_EQ(5, nf_->queue()->size());
  EXPECT_EQ(3, nf_->queue()->stats().dropped);
  ASSERT_TRUE(wait_log(kError, "flow queue full (5 records): 3 records dropped")) << log();
  // Within the minute: counted, not logged again.
  send(datagram(sources(9, 2)));
  ASSERT_TRUE(wait_until([&] { return errors() == 5; })) << errors();
  wait_until([&] { return events() >= 10; });  // counted just after the drops
  EXPECT_EQ(10, events());  // what the router announced, dropped records included
  // The queue keeps the oldest records and turns away newcomers. Sources 1 to 5 remain, while 6 to
  // 8 and both records of the second datagram are gone.
  ASSERT_TRUE(drain_until(5));
  ASSERT_EQ(5u, got_.size());
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(1 + i, got_[i].srcaddr);

  // Drained below the bound, nothing is lost.
  got_.clear();
  send(datagram(sources(20, 5)));
  ASSERT_TRUE(drain_until(24));
  EXPECT_EQ(5u, got_.size());
  EXPECT_EQ(5, errors());
  EXPECT_EQ(1, drop_lines(log())) << log();
}

TEST_F(NFBufferTest, DropLineAtMostOnceAMinuteWithTheCountSinceTheLastOne) {
  // Applied in order to one collector; line: the drop line this call writes, or "".
  struct Step {
    int64_t n;
    int64_t now_s;
    const char* line;
  };
  // A line carries the drops since the line before it. The one at 1060 comes 60 seconds after 1000
  // and reports 2 + 5 + 1 = 8; 1119 is only 59 seconds after 1060 and stays silent, so its 4 join
  // the 1 at 1300 to make 5.
  const Step steps[] = {
      {3, 1000, "3 records dropped"},  // the first drop is logged at once
      {2, 1001, ""},
      {5, 1059, ""},
      {1, 1060, "8 records dropped"},  // a minute after the last line
      {4, 1119, ""},
      {1, 1300, "5 records dropped"},  // a quiet spell logs nothing by itself
  };
  int64_t errors_want = 0;
  int lines_want = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.now_s));
    // The time is passed in, so the minute rule is tested without waiting, and the receiver thread
    // is not started. Errors grow on each call, logged or not, to 16 at the end.
    nf_->add_dropped(s.n, s.now_s);
    errors_want += s.n;
    EXPECT_EQ(errors_want, errors());
    const std::string text = log();
    if (*s.line) {
      ++lines_want;
      EXPECT_EQ(1, count_lines(text, kError, std::string("flow queue full (4000000 records): ") + s.line)) << text;
    }
    EXPECT_EQ(lines_want, drop_lines(text)) << text;
  }
}

TEST_F(NFBufferTest, PeriodReportShowsTheQueueSizeBeforeTheDefaultReport) {
  start();
  send(datagram(sources(1, 2)));
  ASSERT_TRUE(wait_until([&] { return nf_->queue()->size() == 2; }));
  // Called directly instead of waiting for a period to pass. The second call, after the queue is
  // emptied, shows that the size is read afresh for each report.
  nf_->run_period_report();
  std::vector<FlowRecord> out;
  nf_->queue()->take_all(&out);
  nf_->run_period_report();
  const std::string text = log();
  EXPECT_EQ(1, count_lines(text, kStats, "queue size 2")) << text;
  EXPECT_EQ(1, count_lines(text, kStats, "queue size 0")) << text;
  const size_t size_line = text.find("NFBuffer: queue size 2");
  const size_t stats_line = text.find("NFBuffer: \tStats for ");
  ASSERT_NE(std::string::npos, stats_line) << text;
  EXPECT_LT(size_line, stats_line);
  EXPECT_NE(std::string::npos, text.find("Events: 2 (all 2)")) << text;
}

// ---- child processes ----

// A child with stdout and stderr in files; killed if still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    std::vector<char*> argv;
    // argv points into args, which outlives the spawn call. posix_spawnp takes an array ended by a
    // null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The error number is the return value, not errno. Setting pid_ to -1 on failure keeps the
    // destructor and the wait functions from acting on a process that does not exist.
    rc_ = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc_ != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int spawn_error() const { return rc_; }
  // True once it ended (its status in *status) within the limit.
  bool wait_exit(int* status, std::chrono::milliseconds limit = kDeadline) {
    int ws = 0;
    const bool done = pid_ > 0 && wait_until([&] { return waitpid(pid_, &ws, WNOHANG) == pid_; }, limit);
    if (done) {
      // Once reaped, the process number may be given to another process, so it is forgotten at
      // once and the destructor will not signal it. A child ended by a signal reports 128 plus its
      // number, as shells do: SIGKILL, 9, gives 137.
      pid_ = -1;
      *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    return done;
  }
  // Also true when the spawn failed. It reaps the child and drops its status, so a later wait_exit
  // returns false and leaves *status untouched.
  bool exited() {
    int ws;
    if (pid_ > 0 && waitpid(pid_, &ws, WNOHANG) == pid_) pid_ = -1;
    return pid_ < 0;
  }

 private:
  // Greater than 0 exactly while there is a child that has been started and not yet reaped.
  pid_t pid_ = -1;
  int rc_ = 0;
};

TEST_F(NFBufferTest, DumpToolPrintsEveryRecordThenTheCounts) {
  const std::string out = dir_.path + "/out", err = dir_.path + "/err";
  // The fixture's own collector is not started in this test, so the port is free for the tool. The
  // second --exporter value is the one that admits this test's sender.
  Child tool({OBX5_NFBUFFER_DUMP, "--host", "127.0.0.1", "--port", std::to_string(port_), "--exporter", "10.0.0.1",
              "--exporter", "127.0.0.0/8", "--seconds", "2"},
             out, err);
  ASSERT_EQ(0, tool.spawn_error());
  // The tool's log goes to stderr. Sending before the attached line appears there would lose the
  // datagrams.
  ASSERT_TRUE(wait_until([&] { return read_file(err).find(attached()) != std::string::npos; })) << read_file(err);
  FlowRecord second = wire_with_src(0xC0000201);
  second.dstaddr = 0xC0000202;
  // Announcing 3 and carrying 2 gives events=3 and queued=2 in the last output line, and the
  // 23-byte datagram gives errors=1. Fields print in decimal, so 0x0102 appears as in=258 and
  // 0x0A0B as pkts=2571; the next hop appears as the hex of its wire bytes.
  send(datagram({full_wire(), second}, 3));
  send(cut(datagram({}, 0), 1));
  int status = -1;
  ASSERT_TRUE(tool.wait_exit(&status));
  EXPECT_EQ(0, status) << read_file(err);
  EXPECT_EQ(
      "rec src=10.1.2.3 dst=192.168.10.20 nexthop=ac100001 in=258 out=772 pkts=2571 octets=16909060 sport=50000 "
      "dport=80 flags=0x1b proto=6 tos=40 src_as=65000 dst_as=3333 src_mask=24 dst_mask=16\n"
      "rec src=192.0.2.1 dst=192.0.2.2 nexthop=00000000 in=0 out=0 pkts=1 octets=64 sport=0 dport=0 flags=0x00 "
      "proto=0 tos=0 src_as=0 dst_as=0 src_mask=0 dst_mask=0\n"
      "stats errors=1 events=3 queued=2\n",
      read_file(out));
}

TEST_F(NFBufferTest, DumpToolRefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--host", "127.0.0.1", "--port", "9"},
      {"--host", "not-a-host", "--port", "9", "--seconds", "0"},
      {"--host", "127.0.0.1", "--port", "9", "--exporter", "10.0.0.0/40", "--seconds", "0"},
      {"--host", "127.0.0.1", "--port", "x", "--seconds", "0"},
      {"--bogus", "1"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> argv = {OBX5_NFBUFFER_DUMP};
    argv.insert(argv.end(), args.begin(), args.end());
    // The last two arguments name the case, so each argument list needs at least two entries.
    SCOPED_TRACE(args[args.size() - 2] + " " + args.back());
    Child tool(argv, dir_.path + "/out", dir_.path + "/err");
    int status = -1;
    ASSERT_TRUE(tool.wait_exit(&status));
    // Bad arguments give exit status 2 and leave stdout empty. The output files are truncated at
    // each spawn, so nothing from the case before can show.
    EXPECT_EQ(2, status);
    EXPECT_EQ("", read_file(dir_.path + "/out"));
  }
}

// Looks in PATH first and then in /usr/sbin, which is often not on an ordinary user's PATH. An
// empty result makes the test skip itself.
std::string softflowd_path() {
  if (platform::program_in_path("softflowd")) return "softflowd";
  return access("/usr/sbin/softflowd", X_OK) == 0 ? "/usr/sbin/softflowd" : "";
}

TEST_F(NFBufferTest, SoftflowdExportOfAPcapYieldsExactlyItsTwoFlows) {
  const std::string softflowd = softflowd_path();
  if (softflowd.empty()) GTEST_SKIP() << "softflowd is not installed (scripts/packages.txt)";
  // Drops the final d and appends ctl, which turns /usr/sbin/softflowd into /usr/sbin/softflowctl
  // and keeps the directory.
  const std::string softflowctl = softflowd.substr(0, softflowd.size() - 1) + "ctl";
  start();
  const std::string pcap = dir_.path + "/flows.pcap", ctl = dir_.path + "/ctl";
  int status = -1;
  ASSERT_EQ(0, platform::spawn_wait({"/usr/bin/python3", OBX5_FLOW_PCAP_PY, pcap}, &status));
  ASSERT_EQ(0, status);

  // With -d softflowd stays in the foreground, so the process Child watches, and kills if need be,
  // is the exporter itself. Control socket and pid file go into the test's own directory.
  Child exporter({softflowd, "-d", "-r", pcap, "-v", "5", "-n", "127.0.0.1:" + std::to_string(port_), "-c", ctl, "-p",
                  dir_.path + "/pid"},
                 dir_.path + "/sf.out", dir_.path + "/sf.err");
  ASSERT_EQ(0, exporter.spawn_error());
  // Having read the file, it waits on its control socket; a statistics request lets it end.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        // Checked before each request, so the loop ends without another request once the exporter
        // is gone. The result of a request is ignored because the control socket may not exist yet
        // or no longer.
        if (exporter.exited()) return true;
        int ignored;
        (void)platform::spawn_wait({softflowctl, "-c", ctl, "statistics"}, &ignored);
        return false;
      },
      kDeadline, 200ms))
      << read_file(dir_.path + "/sf.err");
  // The exporter has ended by now, so its datagrams are sent; this wait is for the receiver thread
  // to queue them.
  ASSERT_TRUE(wait_until([&] { return nf_->queue()->size() >= 2; })) << read_file(dir_.path + "/sf.err");
  std::vector<FlowRecord> flows;
  nf_->queue()->take_all(&flows);
  ASSERT_EQ(2u, flows.size());
  // The order in which the flows are exported is not relied on, so they are sorted by source to
  // line up with the table below.
  std::sort(flows.begin(), flows.end(), [](const FlowRecord& a, const FlowRecord& b) { return a.srcaddr < b.srcaddr; });
  struct Want {
    const char* src;
    const char* dst;
    uint16_t sport, dport;
    uint32_t pkts, octets;
  };
  const Want want[] = {{"192.0.2.10", "198.51.100.20", 40000, 53, 10, 1000},
                       {"192.0.2.11", "198.51.100.21", 40001, 123, 4, 800}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].src);
    EXPECT_EQ(ntohl(inet_addr(want[i].src)), flows[i].srcaddr);
    EXPECT_EQ(ntohl(inet_addr(want[i].dst)), flows[i].dstaddr);
    EXPECT_EQ(want[i].sport, flows[i].srcport);
    EXPECT_EQ(want[i].dport, flows[i].dstport);
    // Protocol 17 is UDP.
    EXPECT_EQ(17, flows[i].prot);
    EXPECT_EQ(want[i].pkts, flows[i].dPkts);
    EXPECT_EQ(want[i].octets, flows[i].dOctets);
  }
  EXPECT_EQ(0, errors());
}

}  // namespace
