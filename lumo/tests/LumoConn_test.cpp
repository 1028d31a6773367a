/*
 * Exercises LumoConn over TCP socket pairs without TLS: how puts become packets, how gets walk
 * through received ones, and what a failure leaves behind. Puts gather in a pending packet until a
 * flush, or an item that no longer fits, sends it; gets move a cursor through the current packet
 * and receive the next when it runs out. The far end is either a second LumoConn or a raw socket
 * whose bytes are compared with hex text. Errors come back as errno values, thrown or returned,
 * and a malformed or cut-off packet marks the connection broken.
 */
#include "lumo/LumoConn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SmtpMailer.h"
#include "lumo/tests/LumoTestPeer.h"
#include "tests/support/WaitUntil.h"

namespace {

using lumo_test::Peer;
using lumo_test::TcpPair;
using Bytes = std::vector<uint8_t>;

// Spaces are dropped first, so rows can group header and attributes. Digits are taken in pairs and
// a lone last digit is ignored; empty text gives no bytes.
Bytes from_hex(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != ' ') hex += c;
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Exactly n bytes from a raw socket (fewer when it closed).
Bytes recv_raw(int fd, size_t n) {
  Bytes b(n);
  // The count cuts the buffer down, so a short read compares unequal instead of being padded with
  // zeros.
  b.resize(recv_all(fd, b.data(), n, 0));
  return b;
}

// The client form on one end of a TCP pair, the other end left raw.
struct PlainPair {
  TcpPair tcp = lumo_test::make_tcp_pair();
  LumoConn conn;
  PlainPair() { conn.set_fd(tcp.client.release()); }
  int raw() const { return tcp.server.get(); }
};

TEST(LumoConnTest, ItemsGoOutAsPinnedBytes) {
  struct Case {
    const char* name;
    void (*put)(LumoConn&);
    const char* hex;
  };
  // The layout is a 4-byte header with the total length in its last two bytes, then attributes
  // whose 3-byte length counts their own 4-byte head. For -1 and "ab", 4 + 8 + 6 gives 18, the
  // 0x0012 in the header. An empty string is still an item, a bare head of length 4.
  const Case cases[] = {
      {"int -1 and string ab",
       [](LumoConn& c) {
         c.put_int(-1);
         c.put_string("ab");
       },
       "C8230012 05000008FFFFFFFF 050000066162"},
      {"double 1.0", [](LumoConn& c) { c.put_double(1.0); }, "C8230010 0500000C3FF0000000000000"},
      {"64-bit value high word first", [](LumoConn& c) { c.put_int64(0x0102030405060708); },
       "C8230010 0500000C0102030405060708"},
      {"byte and empty string",
       [](LumoConn& c) {
         c.put_byte(0xFE);
         c.put_string("");
       },
       "C823000D 05000005FE 05000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainPair p;
    c.put(p.conn);
    EXPECT_TRUE(p.conn.out_pending());
    EXPECT_EQ(0, p.conn.flush());
    const Bytes want = from_hex(c.hex);
    EXPECT_EQ(want, recv_raw(p.raw(), want.size()));
  }
}

TEST(LumoConnTest, ThreePutsAndOneFlushSendOnePacket) {
  TcpPair tcp = lumo_test::make_tcp_pair();
  LumoConn server(tcp.server.release());
  LumoConn client;
  client.set_fd(tcp.client.release());
  client.put_int(1);
  client.put_int(2);
  client.put_int(3);
  EXPECT_EQ(0, client.flush());
  EXPECT_EQ(0, client.flush()) << "nothing pending: nothing sent";
  client.put_int(4);  // a marker: the next packet on the wire must be this one
  EXPECT_EQ(0, client.flush());

  ASSERT_EQ(0, server.recv_packet());
  EXPECT_EQ(lumo::kSessionData, server.in_packet().code());
  // Three items in one packet show that the puts were joined; the second packet, holding just the
  // 4, shows that the empty flush wrote none.
  EXPECT_EQ(3u, server.in_packet().items().size());
  ASSERT_EQ(0, server.recv_packet());
  ASSERT_EQ(1u, server.in_packet().items().size());
  EXPECT_EQ(4, server.get_int());
}

TEST(LumoConnTest, TenThousandIntsCrossPacketsWithinTheLimit) {
  TcpPair tcp = lumo_test::make_tcp_pair();
  LumoConn server(tcp.server.release());
  constexpr int kCount = 10000;
  size_t packets = 0, longest = 0;
  int wrong = 0;
  // The reader runs beside the puts: 10,000 ints take 80,000 bytes of attributes, and with nobody
  // reading the sender could block on full socket buffers.
  Peer reader([&] {
    try {
      for (int i = 0; i < kCount; ++i) {
        // No items left means the next get_int has to receive a packet, so the count is taken
        // before the get.
        if (!server.in_packet().items_left()) ++packets;
        if (server.get_int() != i) ++wrong;
        longest = std::max<size_t>(longest, server.in_packet().header_length());
      }
    } catch (int e) {
      // Negative, so an errno cannot be mistaken for a count of wrong values.
      wrong = -e;
    }
  });
  LumoConn client;
  client.set_fd(tcp.client.release());
  for (int i = 0; i < kCount; ++i) client.put_int(i);
  EXPECT_EQ(0, client.flush());
  reader.join();
  EXPECT_EQ(0, wrong);
  EXPECT_GT(packets, 1u);
  EXPECT_LE(longest, lumo::kMaxPacket);
  // An int attribute takes 8 bytes, so a packet closed only when the next int would not fit has
  // fewer than 8 unused.
  EXPECT_GT(longest, lumo::kMaxPacket - 8) << "packets are filled, not cut early";
}

TEST(LumoConnTest, OversizeItemIsRefusedAndSendsNothing) {
  TcpPair tcp = lumo_test::make_tcp_pair();
  LumoConn server(tcp.server.release());
  LumoConn client;
  client.set_fd(tcp.client.release());
  // Pending when the oversize string is refused; it must be neither lost nor sent along with part
  // of that string.
  client.put_int(1);
  const std::string huge(40000, 'h');
  try {
    client.put_string(huge);
    ADD_FAILURE() << "a 40,000-byte item went through";
  } catch (int e) {
    EXPECT_EQ(EINVAL, e);
  }
  EXPECT_EQ(EINVAL, client.try_put_string(huge));
  // The largest item fits a packet of its own: the pending one goes out first.
  const std::string largest(lumo::kMaxItem, 'x');
  EXPECT_EQ(0, client.try_put_string(largest));
  EXPECT_EQ(0, client.flush());

  ASSERT_EQ(0, server.recv_packet());
  ASSERT_EQ(1u, server.in_packet().items().size());
  EXPECT_EQ(1, server.get_int());
  ASSERT_EQ(0, server.recv_packet());
  // Header, attribute head and kMaxItem bytes add up to exactly kMaxPacket, leaving no room for
  // the pending int.
  EXPECT_EQ(lumo::kMaxPacket, server.in_packet().header_length());
  EXPECT_EQ(largest, server.get_string());
}

// The peer's packets: two data packets, an empty one, then an access-granted.
TEST(LumoConnTest, GetsCrossPacketsAndReportErrors) {
  TcpPair tcp = lumo_test::make_tcp_pair();
  LumoConn server(tcp.server.release());
  LumoConn client;
  client.set_fd(tcp.client.release());
  LumoPacket p;
  p.set_code(lumo::kSessionData);
  p.push_int(1);
  ASSERT_EQ(0, server.send_packet(p));
  p.clear();
  p.set_code(lumo::kSessionData);
  p.push_int(2);
  p.push_data("\x00\x00\x00\x01\x00\x00\x00\x02", 8);
  p.push_data("blob", 4);
  p.push_data("\x07", 1);
  ASSERT_EQ(0, server.send_packet(p));
  p.clear();
  p.set_code(lumo::kSessionData);
  ASSERT_EQ(0, server.send_packet(p));
  p.clear();
  p.set_code(lumo::kAccessGranted);
  p.set_attr_int(lumo::kAttrSslMode, 0);
  ASSERT_EQ(0, server.send_packet(p));

  EXPECT_EQ(1, client.get_int());
  EXPECT_EQ(2, client.get_int()) << "the next packet, received on demand";
  try {
    client.get_int();
    ADD_FAILURE() << "an 8-byte item read as an int";
  } catch (int e) {
    EXPECT_EQ(EINVAL, e);
  }
  std::vector<uint8_t> v;
  ASSERT_EQ(0, client.get_vector(&v)) << "the cursor stayed on the 8-byte item";
  EXPECT_EQ(Bytes({0, 0, 0, 1, 0, 0, 0, 2}), v);
  uint8_t flag = 0;
  // The refusal leaves the cursor in place, so get_blob below still gets these 4 bytes.
  EXPECT_EQ(EINVAL, client.get_byte(&flag)) << "a 4-byte item read as a byte";
  std::unique_ptr<uint8_t[]> blob;
  size_t size = 0;
  ASSERT_EQ(0, client.get_blob(&blob, &size));
  EXPECT_EQ("blob", std::string(reinterpret_cast<char*>(blob.get()), size));
  ASSERT_EQ(0, client.get_byte(&flag));
  EXPECT_EQ(7, flag);
  int64_t wide = 0;
  // The empty packet is used up by this error, so the next get goes on to the 0xC2.
  EXPECT_EQ(ENOENT, client.get_int64(&wide)) << "an empty 0xC8";
  try {
    client.get_string();
    ADD_FAILURE() << "a 0xC2 read as data";
  } catch (int e) {
    EXPECT_EQ(EBADMSG, e);
  }
  // A wrong size, an empty packet or an unexpected code fails the call, not the stream: packet
  // boundaries are still known.
  EXPECT_FALSE(client.broken());
}

TEST(LumoConnTest, MalformedBytesBreakTheConnection) {
  struct Case {
    const char* name;
    std::string hex;
  };
  // Header length 0x0010 promises 12 bytes of body but 4 come; attribute length 2 is below its own
  // 4-byte head; attribute length 12 overruns the 8 bytes after the header. The last row sends all
  // 65,531 body bytes it announces, so its size is at fault and not a missing byte.
  const Case cases[] = {
      {"closed before a header", ""},
      {"closed inside the header", "C823"},
      {"header length 0", "C8230000"},
      {"header length 3", "C8230003"},
      {"closed inside the body", "C8230010 05000008"},
      {"attribute length 2", "C8230008 05000002"},
      {"attribute length beyond the packet", "C823000C 0500000C00000001"},
      {"attributes over 32768 bytes", "C823FFFF" + std::string(2 * (0xFFFF - 4), '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair tcp = lumo_test::make_tcp_pair();
    LumoConn conn(tcp.server.release());
    // A good packet first: a failure after it must not hand it out again.
    const Bytes good = from_hex("C823000C 0500000800000007");
    ASSERT_EQ(0, platform::send_all(tcp.client.get(), good.data(), good.size()));
    const Bytes bad = from_hex(c.hex);
    ASSERT_EQ(0, platform::send_all(tcp.client.get(), bad.data(), bad.size()));
    // Ends the stream; without it the cut-off rows would wait for more bytes instead of failing.
    shutdown(tcp.client.get(), SHUT_WR);
    // Received but its item is not read, so an empty in_packet after the failure shows that the
    // old content was dropped.
    ASSERT_EQ(0, conn.recv_packet());
    EXPECT_EQ(EINVAL, conn.recv_packet());
    EXPECT_EQ(lumo::kFlagReadError, conn.flags() & lumo::kFlagReadError);
    EXPECT_TRUE(conn.broken());
    EXPECT_TRUE(conn.in_packet().items().empty());
  }
}

// The three sends go straight to the wire and overtake the pending int, which is why it comes last
// in the expected bytes though it was put first.
TEST(LumoConnTest, HelloAndEndOfCallLeaveThePendingPacket) {
  PlainPair p;
  p.conn.put_int(9);
  const uint8_t challenge[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_TRUE(p.conn.send_hello(challenge));
  EXPECT_TRUE(p.conn.send_end_of_call());
  EXPECT_TRUE(p.conn.send_terminate());
  EXPECT_TRUE(p.conn.out_pending());
  EXPECT_EQ(0, p.conn.flush());
  const Bytes want = from_hex(
      "C0230018 06000014000102030405060708090A0B0C0D0E0F"
      "C823000C 0400000800000004"
      "CB23000C 0400000800000006"
      "C823000C 0500000800000009");
  EXPECT_EQ(want, recv_raw(p.raw(), want.size()));
}

TEST(LumoConnTest, FailedWritesSetTheSocketFlag) {
  PlainPair p;
  p.tcp.server.reset();  // the peer is gone; the kernel reports it on a later send
  int thrown = 0;
  // The first sends can succeed, because the kernel learns that the peer is gone only from its
  // answer; the limit of 100 ends the loop if no call throws.
  for (int i = 0; i < 100 && !thrown; ++i) {
    try {
      p.conn.put_string(std::string(1000, 'x'));
      p.conn.flush();
    } catch (int e) {
      thrown = e;
    }
  }
  EXPECT_EQ(EPIPE, thrown);
  EXPECT_EQ(lumo::kFlagSocketError, p.conn.flags() & lumo::kFlagSocketError);
  EXPECT_FALSE(p.conn.out_pending());
  LumoPacket packet;
  packet.set_code(lumo::kCall);
  EXPECT_EQ(EPIPE, p.conn.send_packet(packet));
  EXPECT_FALSE(p.conn.send_end_of_call());
}

TEST(LumoConnTest, PacketsOverTheBufferAreNotSent) {
  PlainPair p;
  LumoPacket big;
  big.set_code(lumo::kSessionData);
  const std::string part(30000, 'p');
  // Three attributes of 30,004 bytes and the 4-byte header make 90,016, more than the 16-bit
  // packet length can hold.
  for (int i = 0; i < 3; ++i) big.push_data(part.data(), part.size());
  EXPECT_EQ(ENOMEM, p.conn.send_packet(big));
  // The refusal comes before a byte is written, so the stream stays in step and the connection can
  // go on.
  EXPECT_FALSE(p.conn.broken());
  EXPECT_TRUE(p.conn.send_end_of_call());  // the first bytes on the wire are these
  const Bytes want = from_hex("C823000C 0400000800000004");
  EXPECT_EQ(want, recv_raw(p.raw(), want.size()));
}

// A select-based wait could not take these descriptors at all.
TEST(LumoConnTest, WaitsOnDescriptorsAbove1024) {
  TcpPair tcp = lumo_test::make_tcp_pair();
  const int high = fcntl(tcp.server.get(), F_DUPFD_CLOEXEC, 1500);
  if (high < 0) GTEST_SKIP() << "no descriptor above 1500 (RLIMIT_NOFILE)";
  LumoConn conn(high);
  EXPECT_EQ(ETIMEDOUT, conn.wait_readable(10));
  const Bytes packet = from_hex("C823000C 0500000800000007");
  ASSERT_EQ(0, platform::send_all(tcp.client.get(), packet.data(), packet.size()));
  ASSERT_EQ(0, conn.recv_packet());
  EXPECT_EQ(7, conn.get_int());
}

// A signal during the wait is "nothing in time", not a broken socket.
TEST(LumoConnTest, InterruptedWaitIsATimeOut) {
  struct sigaction sa = {};
  // An empty handler is enough: without one SIGUSR1 would end the process, with one it interrupts
  // the wait.
  sa.sa_handler = [](int) {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, nullptr));
  PlainPair p;
  std::atomic<bool> done{false};
  int rc = 0;
  std::thread waiter([&] {
    // A minute is far beyond the 10 seconds allowed below, so ETIMEDOUT within them comes from the
    // signal.
    rc = p.conn.wait_readable(60000);
    done = true;
  });
  // Signalled until it returns: one signal could land before the wait starts.
  const bool interrupted = test_support::wait_until(
      [&] {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        return done.load();
      },
      std::chrono::seconds(10));
  if (!interrupted) shutdown(p.raw(), SHUT_WR);  // wake it, so the join returns
  waiter.join();
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(ETIMEDOUT, rc);
}

TEST(LumoConnTest, ReadAheadServesPacketsThatCameTogether) {
  PlainPair p;
  ASSERT_EQ(0, p.conn.set_read_ahead(true));
  // A packet, one longer than the read-ahead (its tail read straight), and one more, sent at once.
  const std::string big(LumoConn::kReadAhead * 2 + 100, 'b');
  Bytes wire;
  for (int part = 0; part < 3; ++part) {
    LumoPacket packet;
    packet.set_code(lumo::kSessionData);
    if (part == 1)
      packet.push_data(big.data(), big.size());
    else
      packet.push_int(part + 1);
    const Bytes b = packet.encode();
    wire.insert(wire.end(), b.begin(), b.end());
  }
  ASSERT_EQ(0, platform::send_all(p.raw(), wire.data(), wire.size()));

  EXPECT_EQ(1, p.conn.get_int());
  EXPECT_EQ(EINVAL, p.conn.ssl_attach(1)) << "the handshake's bytes could be in the read-ahead";
  EXPECT_EQ(EINVAL, p.conn.set_read_ahead(false)) << "unread bytes would be lost";
  // This item is larger than the read-ahead, so buffered bytes are joined with the rest from the
  // socket, and the packet behind it must still start at the right byte.
  EXPECT_EQ(big, p.conn.get_string());
  EXPECT_EQ(3, p.conn.get_int());
  EXPECT_EQ(ETIMEDOUT, p.conn.wait_readable(20));
  // With the last packet read no buffered bytes are left, so switching off is allowed again.
  EXPECT_EQ(0, p.conn.set_read_ahead(false));

  // A peer that goes in the middle of a packet still breaks the connection.
  ASSERT_EQ(0, p.conn.set_read_ahead(true));
  // 20 bytes are the first packet's 12 plus 8 of the second, its header and attribute head: the
  // whole packet is still served, the cut one fails.
  ASSERT_EQ(0, platform::send_all(p.raw(), wire.data(), 20));
  p.tcp.server.reset();
  EXPECT_EQ(1, p.conn.get_int());
  EXPECT_EQ(EINVAL, p.conn.recv_packet());
  EXPECT_EQ(lumo::kFlagReadError, p.conn.flags() & lumo::kFlagReadError);
}

TEST(LumoConnTest, WaitAndAttachEdges) {
  PlainPair p;
  EXPECT_EQ(ETIMEDOUT, p.conn.wait_readable(20));
  // Modes 3 and 0 are refused without changing the connection, as the plain bytes below confirm.
  EXPECT_EQ(EINVAL, p.conn.ssl_attach(3));
  EXPECT_EQ(EINVAL, p.conn.ssl_attach(0));
  EXPECT_EQ(lumo::kSslNone, p.conn.ssl_mode());
  // Still plain: the bytes on the wire are the packet itself.
  EXPECT_TRUE(p.conn.send_end_of_call());
  const Bytes want = from_hex("C823000C 0400000800000004");
  EXPECT_EQ(want, recv_raw(p.raw(), want.size()));

  LumoConn unconnected;
  // This error comes back negated, which keeps it apart from the positive ETIMEDOUT.
  EXPECT_EQ(-EBADF, unconnected.wait_readable(0));
  EXPECT_EQ(EINVAL, unconnected.recv_packet());
  // Compared whole, not masked: a missing socket sets the socket flag without the read flag.
  EXPECT_EQ(lumo::kFlagSocketError, unconnected.flags());
  EXPECT_EQ(EINVAL, unconnected.ssl_attach(1)) << "no socket";
}

}  // namespace
