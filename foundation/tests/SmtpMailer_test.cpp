/*
 * Tests the mail sender from its pure parts up to whole sends. The first tests call the base64
 * encoder, the message builder and the address look-up directly and compare exact results. The
 * next ones run smtp_send against loopback sockets, mostly a relay that plays a fixed script on
 * its own thread and records the bytes it got, so a case can check the return code, the command
 * stream and the log together. Others cover sends refused before a connection, connects held by a
 * full listen queue, and an abort from a second thread. The last part mails a real SMTP sink and
 * decodes what it stored.
 */
#include "foundation/SmtpMailer.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "MailTestSupport.h"
#include "foundation/Logger.h"

namespace {

using namespace mailtest;

// ---------------------------------------------------------------------------------------
// Pure parts: encoding, the message text, address look-up.

TEST(Base64Encode, Rfc4648Vectors) {
  struct Case {
    std::string in, want;
  };
  // The inputs cover each remainder of the length by 3, so two, one and no padding characters,
  // plus NUL bytes that a C-string encoder would stop at. The high bytes reach the end of the
  // alphabet: ff fe fd splits into the 6-bit values 63, 63, 59, 61, which are "//79".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
      {std::string("a\0b", 3), "YQBi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // Starts non-empty, so an encoder that assigned to its output instead of appending would fail
    // here.
    std::string out = "x:";
    EXPECT_EQ(base64_encode(c.in.data(), c.in.size(), &out), 0);
    EXPECT_EQ(out, "x:" + c.want) << "appends to what is there";
  }
}

TEST(Base64Encode, LongInputIsOneLine) {
  const std::string in(300, 'a');
  std::string out;
  ASSERT_EQ(base64_encode(in.data(), in.size(), &out), 0);
  // 300 bytes are 100 groups of three with four characters each, so 400 with no padding; one added
  // line break would change the size.
  EXPECT_EQ(out.size(), 400u);
  // "aaa" encodes to "YWFh", so a line break, a '=' or another letter would be found here.
  EXPECT_EQ(out.find_first_not_of("YWFh"), std::string::npos);
}

TEST(BuildMime, WithoutAttachmentExactText) {
  MailEnvelope m;
  m.to = "b@example.org";
  m.subject = "Hi";
  m.body = "hello";
  std::string out = "prefix|";
  // The expected text holds no line with the recipient: the address belongs to the SMTP commands,
  // and build_mime leaves it out even though m.to is set.
  ASSERT_EQ(build_mime(m, &out), 0);
  EXPECT_EQ(out,
            "prefix|"
            "Subject:=?utf-8?B?SGk=?=\r\n"
            "Content-Type: text/plain;charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "aGVsbG8=\r\n"
            "\r\n");
  EXPECT_EQ(out.find("Mime-Version"), std::string::npos);
}

TEST(BuildMime, WithAttachmentExactText) {
  MailEnvelope m;
  m.subject = "Hi";
  m.body = "hello";
  m.attach_data = "foobar";
  m.attach_type = "application/pdf";
  m.attach_name = "inv 1.pdf";
  std::string out;
  // The file name appears twice, as a parameter of the content type and again in the disposition,
  // with its space kept inside the quotes. "foobar" becomes the last line, Zm9vYmFy.
  ASSERT_EQ(build_mime(m, &out), 0);
  EXPECT_EQ(out,
            "Subject:=?utf-8?B?SGk=?=\r\n"
            "Content-Type: Multipart/Mixed; boundary=\"NextPart\"; charset=\"UTF-8\"\r\n"
            "Mime-Version: 1.0\r\n"
            "\r\n"
            "This is a multi-part message in MIME format.\r\n"
            "\r\n"
            "--NextPart\r\n"
            "Content-Type: text/plain;charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "aGVsbG8=\r\n"
            "\r\n"
            "--NextPart\r\n"
            "Content-Type: application/pdf;charset=\"UTF-8\" name=\"inv 1.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"inv 1.pdf\"\r\n"
            "\r\n"
            "Zm9vYmFy\r\n");
}

// Body and attachment base64 come in 76-character lines that join back to the unfolded text.
TEST(BuildMime, FoldsBase64At76) {
  struct Case {
    size_t body, attach;
  };
  // 57 bytes give exactly 76 characters, one full line, and 58 give 80, so a second line of 4. 570
  // bytes fill ten lines exactly. These sizes catch a fold that is off by one or that adds an
  // empty line at the end.
  const Case cases[] = {{57, 0}, {58, 0}, {570, 1000}, {1, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "body " << c.body << " attach " << c.attach);
    MailEnvelope m;
    // The cast keeps the low byte of i * 7. As 7 is odd, 256 steps in a row pass through all byte
    // values, so the long body holds NUL, CR and LF, none of which may show through in the encoded
    // text.
    for (size_t i = 0; i < c.body; ++i) m.body.push_back(static_cast<char>(i * 7));
    for (size_t i = 0; i < c.attach; ++i) m.attach_data.push_back(static_cast<char>(i * 13));
    m.attach_type = "application/octet-stream";
    m.attach_name = "a.bin";
    std::string text;
    ASSERT_EQ(build_mime(m, &text), 0);
    // Each part is found by the end of its own headers. In a mail with an attachment the first
    // marker matches the text part alone, because the attachment's encoding line is followed by
    // its Content-Disposition and not by a blank line.
    for (const auto& [data, after] : {std::pair{m.body, std::string("Content-Transfer-Encoding: base64\r\n\r\n")},
                                      std::pair{m.attach_data, std::string("filename=\"a.bin\"\r\n\r\n")}}) {
      if (data.empty()) continue;
      std::string want;
      // The unfolded encoding is the reference; Base64Encode.LongInputIsOneLine holds
      // base64_encode itself to one line.
      ASSERT_EQ(base64_encode(data.data(), data.size(), &want), 0);
      const size_t at = text.find(after);
      ASSERT_NE(at, std::string::npos);
      const size_t from = at + after.size();
      // The text part ends at a blank line. The attachment is last and has none after it, so npos
      // means that the rest of the text belongs to it.
      const size_t end = text.find("\r\n\r\n", from);
      std::string seg = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
      // Drops the line ending that closes the attachment; left in, it would count as an empty last
      // line and make the exactly full line before it look like a middle one.
      if (seg.size() >= 2 && seg.compare(seg.size() - 2, 2, "\r\n") == 0) seg.resize(seg.size() - 2);
      std::string joined;
      for (size_t pos = 0;;) {
        const size_t eol = seg.find("\r\n", pos);
        const std::string line = seg.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        if (eol == std::string::npos) {
          // The last line may be full as well: a body of 57 bytes has one line of 76 characters
          // and nothing after it.
          EXPECT_LE(line.size(), 76u);
        } else {
          EXPECT_EQ(line.size(), 76u) << "only the last line is short";
        }
        joined += line;
        if (eol == std::string::npos) break;
        pos = eol + 2;
      }
      EXPECT_EQ(joined, want);
    }
    // Walks over the whole text, headers and boundaries included, where the loop above looked at
    // the encoded segments alone.
    for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
  }
}

TEST(ResolveAddr, Hosts) {
  struct Case {
    const char* host;
    int port;
    int want;
    const char* addr;
  };
  // A null host is valid and gives the wildcard address. The failing names must stay unresolvable
  // on the machine that runs the test; .invalid is a reserved top-level domain, kept for names
  // like this.
  const Case cases[] = {
      {nullptr, 25, 0, "0.0.0.0"},
      {"10.1.2.3", 2525, 0, "10.1.2.3"},
      {"localhost", 25, 0, "127.0.0.1"},
      {"no-such-host.invalid", 25, EINVAL, nullptr},
      {"obx5-relay-nowhere", 25, EINVAL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(null)");
    sockaddr_in a;
    // Garbage first, so that a field resolve_addr forgets to set shows up; the sin_zero check
    // below would prove nothing on memory that was already zero.
    memset(&a, 0xab, sizeof a);
    ASSERT_EQ(resolve_addr(c.host, c.port, &a), c.want);
    // After a failure the contents of the address are left open, so the checks below apply to
    // successes alone.
    if (c.want) continue;
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_port, htons(c.port));
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &a.sin_addr, text, sizeof text), c.addr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.sin_zero), sizeof a.sin_zero), std::string(sizeof a.sin_zero, '\0'));
  }
}

// ---------------------------------------------------------------------------------------
// Scripted relays: one connection, a fixed script, and a record of all the client sent.

struct Step {
  enum Kind {
    kSend,     // write the text
    kTrickle,  // write the text one byte at a time
    kLine,     // read one command line
    kData,     // read up to the end of the data
    kClose,    // close the connection now
    kHold,     // say nothing until the test has its result
  } kind;
  // What kSend and kTrickle write; the other kinds leave it empty. ScriptedRelays also looks for a
  // leading 354 in it to tell which log lines to expect.
  std::string text;
};

// Builds a step and writes nothing; the bytes go out when the relay's thread reaches the step.
Step send(std::string t) { return {Step::kSend, std::move(t)}; }
Step trickle(std::string t) { return {Step::kTrickle, std::move(t)}; }
const Step kLine = {Step::kLine, ""};
const Step kData = {Step::kData, ""};
const Step kClose = {Step::kClose, ""};
const Step kHold = {Step::kHold, ""};

// The plain dialogue from the greeting up to the reply to DATA.
std::vector<Step> up_to_354() {
  // The four kLine steps take HELO, MAIL FROM, RCPT TO and DATA in turn. A script that goes on
  // from here starts at the message text.
  return {send("220 relay\r\n"), kLine, send("250 hi\r\n"), kLine, send("250 ok\r\n"), kLine,
          send("250 ok\r\n"),    kLine, send("354 go\r\n")};
}

// Takes the first list by value and appends the others in argument order through a fold over the
// comma operator, so the caller's lists stay as they were.
template <typename... More>
std::vector<Step> join(std::vector<Step> a, More... more) {
  (a.insert(a.end(), more.begin(), more.end()), ...);
  return a;
}

// Owns the listening socket and one thread that serves a single connection. The thread alone
// writes received_ and accepted_, and the accessors join it before they read, so these two need no
// lock; mu_ guards released_. Once an accessor has been called the script is over, so a relay
// serves for one send.
class ScriptedRelay {
 public:
  // The socket listens before the constructor returns, so a client may connect at once, even if
  // the thread has not reached its accept. The thread starts in the body, when the members it uses
  // are initialised. If listening fails there is no thread and ok() is false.
  explicit ScriptedRelay(std::vector<Step> script) : script_(std::move(script)) {
    listen_fd_ = listen_loopback(4, &port_);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~ScriptedRelay() {
    // The thread polls and accepts on listen_fd_, so it must have ended before the descriptor is
    // closed; otherwise it could work on a number that has been given out again.
    finish();
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }

  // Call once the client is done: ends the script and tells all the client sent.
  std::string received() {
    // The join puts the thread's last append before this read. With a client that still held the
    // connection open, it would wait until the relay's deadline.
    finish();
    return received_;
  }
  bool accepted() {
    finish();
    return accepted_;
  }

 private:
  // One budget for the script's reads and holds together, not for each step: run() turns it into a
  // deadline once, at its start.
  static constexpr auto kLimit = std::chrono::seconds(15);

  // May be called repeatedly, as it is by received() and then the destructor: after the first join
  // the thread is no longer joinable.
  void finish() {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Set under the lock so that the kHold step cannot test the flag, miss the notification and
      // then go to sleep until the deadline.
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Reads more into received_; false when the client closed or the limit passed.
  bool read_more(int fd, Clock::time_point deadline) {
    const int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
    pollfd p = {fd, POLLIN, 0};
    // The check for left <= 0 must come first, because poll takes a negative time-out as no limit
    // at all.
    if (left <= 0 || poll(&p, 1, left) != 1) return false;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and -1 an error such as a reset. Both end the reading, and what came
    // before stays in received_.
    if (n <= 0) return false;
    received_.append(buf, n);
    return true;
  }

  // Serves the script, then reads on until the client closes, so that a surplus command lands in
  // received_ and fails the exact comparison in ScriptedRelays. kClose and kHold return without
  // that last read. A failed send or read ends the script early.
  void run() {
    const auto deadline = Clock::now() + kLimit;
    pollfd p = {listen_fd_, POLLIN, 0};
    // finish() does not wake this poll. If no client connects, the join takes the full limit, so a
    // test with this relay should be one that connects.
    if (poll(&p, 1, static_cast<int>(std::chrono::duration_cast<milliseconds>(kLimit).count())) != 1) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted_ = true;
    const int one = 1;
    // Without this, Nagle's algorithm could hold back and merge the single bytes of kTrickle, and
    // the client would not see its reply in pieces.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A fixed, small window: a relay that stops reading soon stops the client's sends.
    const int window = 64 << 10;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    size_t seen = 0;  // received_ up to here belongs to earlier steps
    bool open = true;
    for (const Step& s : script_) {
      if (!open) break;
      switch (s.kind) {
        case Step::kSend:
          // A partial write counts as a failure. MSG_NOSIGNAL turns a write to a client that has
          // gone into an error instead of a SIGPIPE that would end the whole test program.
          open = send(fd, s.text.data(), s.text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.text.size());
          break;
        case Step::kTrickle:
          for (char c : s.text) {
            if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) open = false;
            // Pacing, not synchronisation: lets the client see the reply in pieces.
            std::this_thread::sleep_for(milliseconds(2));
          }
          break;
        case Step::kLine:
        case Step::kData: {
          // The data ends at a dot on a line of its own. The encoded body and attachment cannot
          // hold one, as the base64 alphabet has no dot.
          const std::string end = s.kind == Step::kLine ? "\r\n" : "\r\n.\r\n";
          while (open && received_.find(end, seen) == std::string::npos) open = read_more(fd, deadline);
          // Moves past the terminator so that the next step cannot match it again. Bytes that
          // arrived beyond it stay in received_ and count for that next step.
          if (open) seen = received_.find(end, seen) + end.size();
          break;
        }
        case Step::kClose:
          close(fd);
          return;
        case Step::kHold: {
          std::unique_lock<std::mutex> lk(mu_);
          // Holds the connection open without reading, so a client that keeps sending fills the
          // buffers and blocks. It ends when finish() sets released_, or at the deadline if the
          // client takes too long.
          cv_.wait_until(lk, deadline, [this] { return released_; });
          close(fd);
          return;
        }
      }
    }
    // Whatever else the client sends before it closes.
    while (open && read_more(fd, deadline)) {
    }
    close(fd);
  }

  std::vector<Step> script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool accepted_ = false;
  std::string received_;
};

// The dialogue tests spell out these addresses in their expected commands and log lines, and the
// body in the "Data <hello>" line, so a change here must be made there too.
MailEnvelope test_mail() {
  MailEnvelope m;
  m.to = "b@example.org";
  m.from = "a@example.org";
  m.helo = "localhost";
  m.subject = "test";
  m.body = "hello";
  return m;
}

// The debug stream of the log in a file of the temp dir.
class LoggedTest : public testing::Test {
 protected:
  std::vector<std::string> mail_lines() const { return log_lines_with(log_.path(), "email"); }

  TempDir dir_{"obx5_mail_test"};
  // Must be declared after dir_, whose path its initialiser needs; it is also destroyed first,
  // while the directory object still exists.
  LogCapture log_{dir_.file("debug.log")};
};

using SmtpSendDialogue = LoggedTest;

TEST_F(SmtpSendDialogue, ScriptedRelays) {
  // How far the client got: the commands it must have sent, in full and nothing more.
  enum Sent { kNothing, kHelo, kRcpt, kDataCmd, kAll };
  struct Case {
    const char* name;
    std::vector<Step> script;
    int want;
    Sent sent;
    // Longer than the relay's 15 seconds, so a case that keeps this default has to end by what the
    // relay does and not by the client's own time-out.
    int timeout_ms = 20000;
    const char* relay = "127.0.0.1";
    std::string helo = "localhost";
    size_t attach = 0;  // bytes of attachment data
  };
  // With the code, separator and line ending a reply line comes to 4 + 300 + 2 = 306 bytes, and
  // the two-line greeting built from it to 612.
  const std::string long_text(300, 'x');
  // The failing cases here expect EPIPE, since the connection had been made by then; failures
  // before that are in RefusedBeforeTheDialogue. The attachments of 8 << 20 bytes grow to over 11
  // million base64 characters, far beyond the relay's window, so the client is still sending when
  // the relay stalls or closes.
  const std::vector<Case> cases = {
      {"plain dialogue", join(up_to_354(), std::vector{kData, send("250 queued\r\n")}), 0, kAll},
      {"empty relay is 127.0.0.1", join(up_to_354(), std::vector{kData, send("250 queued\r\n")}), 0, kAll, 20000,
       ""},
      {"relay by name", join(up_to_354(), std::vector{kData, send("250 queued\r\n")}), 0, kAll, 20000, "localhost"},
      {"with attachment", join(up_to_354(), std::vector{kData, send("250 queued\r\n")}), 0, kAll, 20000,
       "127.0.0.1", "localhost", 3000},
      {"421 greeting", {send("421 busy\r\n")}, EPIPE, kNothing},
      {"close before greeting", {kClose}, EPIPE, kNothing},
      {"550 to RCPT",
       {send("220 relay\r\n"), kLine, send("250 hi\r\n"), kLine, send("250 ok\r\n"), kLine,
        send("550 no such user\r\n")},
       EPIPE,
       kRcpt},
      {"close after 354 and the data", join(up_to_354(), std::vector{kData, kClose}), EPIPE, kAll},
      {"multi-line greeting and HELO reply",
       join({send("220-relay.example\r\n220-second line\r\n220 ready\r\n"), kLine,
             send("250-relay.example\r\n250-SIZE 1000\r\n250 8BITMIME\r\n")},
            std::vector{kLine, send("250 ok\r\n"), kLine, send("250 ok\r\n"), kLine, send("354 go\r\n"), kData,
                        send("250 queued\r\n")}),
       0,
       kAll},
      {"replies one byte at a time",
       {trickle("220-first\r\n220 second\r\n"), kLine, trickle("250 hi\r\n"), kLine, send("250 ok\r\n"), kLine,
        send("250 ok\r\n"), kLine, trickle("354 go\r\n"), kData, trickle("250 queued\r\n")},
       0,
       kAll},
      {"replies over 256 bytes",
       {send("220-" + long_text + "\r\n220 " + long_text + "\r\n"), kLine, send("250 " + long_text + "\r\n"), kLine,
        send("250 ok\r\n"), kLine, send("250 ok\r\n"), kLine, send("354 " + long_text + "\r\n"), kData,
        send("250 queued\r\n")},
       0,
       kAll},
      {"a 250 where 354 belongs",
       {send("220 relay\r\n"), kLine, send("250 hi\r\n"), kLine, send("250 ok\r\n"), kLine, send("250 ok\r\n"), kLine,
        send("250 ok\r\n")},
       EPIPE,
       kDataCmd},
      {"stall after HELO", {send("220 relay\r\n"), kLine, kHold}, EPIPE, kHelo, 300},
      {"stall after the data", join(up_to_354(), std::vector{kData, kHold}), EPIPE, kAll, 300},
      // The relay reads nothing more: the data fills the socket buffers and the send times out.
      {"stops reading during the data", join(up_to_354(), std::vector{kHold}), EPIPE, kDataCmd, 300, "127.0.0.1",
       "localhost", 8 << 20},
      // Sends into a closed connection: the process must not die of the broken pipe.
      {"close right after 354", join(up_to_354(), std::vector{kClose}), EPIPE, kDataCmd, 20000, "127.0.0.1",
       "localhost", 8 << 20},
      {"HELO over 256 bytes", {send("220 relay\r\n")}, EPIPE, kNothing, 20000, "127.0.0.1", std::string(260, 'h')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.script);
    ASSERT_TRUE(relay.ok());
    MailEnvelope m = test_mail();
    m.helo = c.helo;
    if (c.attach) {
      m.attach_data.resize(c.attach);
      for (size_t i = 0; i < c.attach; ++i) m.attach_data[i] = static_cast<char>(i % 251);
      m.attach_type = "application/octet-stream";
      m.attach_name = "data.bin";
    }
    // The call may take as long as encoding a large message takes on this build, and no more
    // than a short time-out beyond that.
    std::string mime;
    const auto b0 = Clock::now();
    // Serves twice: its duration widens the time limit below, and its text is the payload that the
    // kAll cases expect on the wire, followed by the closing dot line.
    ASSERT_EQ(build_mime(m, &mime), 0);
    const auto encoding = std::chrono::duration_cast<milliseconds>(Clock::now() - b0);
    // One file per case, so the line counts checked below cannot include lines of an earlier case.
    const LogCapture log(dir_.file(std::string(c.name) + ".log"));
    const auto t0 = Clock::now();
    EXPECT_EQ(smtp_send(c.relay, m, relay.port(), c.timeout_ms), c.want);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    // A case with a 300 ms time-out gets 4 seconds and the others 10, plus three times the
    // measured encoding. A client that simply sat until the relay gave up after 15 seconds would
    // exceed this.
    EXPECT_LT(took.count(), (c.timeout_ms < 1000 ? 4000 : 10000) + 3 * encoding.count())
        << "the call must not wait for the relay's limit";
    const std::vector<std::string> lines = log_lines_with(log.path(), "email");

    const std::string helo = "HELO " + m.helo + "\r\n";
    const std::string rcpt = helo + "MAIL FROM: <a@example.org>\r\nRCPT TO: <b@example.org>\r\n";
    // Indexed by Sent, so the order must match the enum: kRcpt is 2 and selects HELO, MAIL and
    // RCPT. Each entry holds the whole stream up to that point, not just the last command.
    const std::string all[] = {"", helo, rcpt, rcpt + "DATA\r\n", rcpt + "DATA\r\n" + mime + "\r\n.\r\n"};
    const std::string got = relay.received();
    // Compared as a bool because EXPECT_EQ would print both strings whole, and they can run to
    // megabytes; the message shows the first 400 bytes.
    EXPECT_TRUE(got == all[c.sent]) << "the client sent " << got.size() << " bytes:\n"
                                    << got.substr(0, 400) << "\nwanted " << all[c.sent].size() << " bytes";

    // An empty relay must appear in the log as the address that was really used.
    const std::string host = *c.relay ? c.relay : "127.0.0.1";
    const std::string start = "?Debug : : Start sending email to <b@example.org> using relay <" + host + ">";
    const std::string finish = "?Debug : : Finish sending email to <b@example.org> using relay <" + host + ">";
    // The message text is built once the relay has said 354.
    const bool built = std::any_of(c.script.begin(), c.script.end(),
                                   [](const Step& s) { return s.text.rfind("354", 0) == 0; });
    // The finish line is expected after failures too, once a connection was made. Only the line
    // with the data depends on the 354: a relay that answers DATA with 250 gets two lines, one
    // that stalls after 354 gets three.
    if (built) {
      ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
      EXPECT_EQ(lines[1], "?Debug : : Sending email. Data <hello>");
      EXPECT_EQ(lines[2], finish);
    } else {
      ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
      EXPECT_EQ(lines[1], finish);
    }
    EXPECT_EQ(lines[0], start);
  }
}

// Cases that end before any dialogue: 22, and the relay never sees a connection.
TEST_F(SmtpSendDialogue, RefusedBeforeTheDialogue) {
  struct Case {
    const char* name;
    const char* relay;
    bool listening;  // a relay listens on the port (else the port is closed)
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(MailEnvelope&);
    // Whether the log also has the "Can't send" line. The refused connect is the one case here
    // without it: it leaves just the start line.
    bool cant_send_line;
  };
  // The address with a NUL needs its length given: 13 characters, the NUL and the x make 15, while
  // a plain literal would end at the NUL and be a valid address.
  const Case cases[] = {
      {"unresolvable relay", "no-such-host.invalid", false, [](MailEnvelope&) {}, true},
      {"refused connect", "127.0.0.1", false, [](MailEnvelope&) {}, false},
      {"CR LF in to", "127.0.0.1", true, [](MailEnvelope& m) { m.to = "b@example.org\r\nRCPT TO: <c@x>"; }, true},
      {"LF in to", "127.0.0.1", true, [](MailEnvelope& m) { m.to = "b@example.org\nx"; }, true},
      {"NUL in to", "127.0.0.1", true, [](MailEnvelope& m) { m.to = std::string("b@example.org\0x", 15); }, true},
      {"> in to", "127.0.0.1", true, [](MailEnvelope& m) { m.to = "b@example.org> NOTIFY=NEVER"; }, true},
      {"< in to", "127.0.0.1", true, [](MailEnvelope& m) { m.to = "<b@example.org"; }, true},
      {"< in from", "127.0.0.1", true, [](MailEnvelope& m) { m.from = "<a@example.org"; }, true},
      {"CR in from", "127.0.0.1", true, [](MailEnvelope& m) { m.from = "a@example.org\r"; }, true},
      {"LF in HELO", "127.0.0.1", true, [](MailEnvelope& m) { m.helo = "localhost\nMAIL FROM: <x>"; }, true},
      {"> in HELO", "127.0.0.1", true, [](MailEnvelope& m) { m.helo = "local>host"; }, true},
      {"quote in attachment name", "127.0.0.1", true,
       [](MailEnvelope& m) {
         m.attach_data = "x";
         m.attach_name = "a\".pdf";
       },
       true},
      {"LF in attachment type", "127.0.0.1", true,
       [](MailEnvelope& m) {
         m.attach_data = "x";
         // Copied into the header as it is, the LF would start a header line of its own.
         m.attach_type = "text/plain\nX-Evil: 1";
       },
       true},
      {"CR in attachment name", "127.0.0.1", true,
       [](MailEnvelope& m) {
         m.attach_data = "x";
         m.attach_name = "a\r.pdf";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    int listen_fd = listen_loopback(4, &port);
    ASSERT_GE(listen_fd, 0);
    // Listening first and then closing yields a port number on which nothing listens, so the
    // connect is refused at once instead of timing out.
    if (!c.listening) close(listen_fd);
    MailEnvelope m = test_mail();
    c.change(m);
    const LogCapture log(dir_.file(std::string(c.name) + ".log"));
    EXPECT_EQ(smtp_send(c.relay, m, port, 5000), EINVAL);
    if (c.listening) {
      // A connect completes in the kernel before accept: had there been one, it would be queued now.
      pollfd p = {listen_fd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 0), 0) << "the relay saw a connection";
      close(listen_fd);
    }
    // A CR or LF in the address splits the line in the file: look at the text as a whole.
    const std::string to = m.to.c_str();  // what %s shows
    const std::string text = log.text();
    EXPECT_NE(text.find(": Start sending email to <" + to + "> using relay <" + c.relay + ">\n"), std::string::npos)
        << text;
    const size_t cant = text.find(": Can't send email to <" + to + "> using relay <" + c.relay + ">\n");
    // Checks both directions: the line must be there when expected and absent when not.
    EXPECT_EQ(cant != std::string::npos, c.cant_send_line) << text;
    if (cant != std::string::npos) {
      // Finds the start of the line by searching backwards from the words. The address comes after
      // them, so a line break inside it cannot be taken for the start; npos means it is the first
      // line of the log.
      const size_t nl = text.rfind('\n', text.find("Can't send"));
      const size_t bol = nl == std::string::npos ? 0 : nl + 1;
      EXPECT_EQ(text.compare(bol, 9, " ERROR : "), 0) << "level 3:\n" << text;
    }
    // Unlike a send that fails in the dialogue, one that ends before it logs no finish line.
    EXPECT_EQ(text.find("Finish sending"), std::string::npos) << text;
  }
}

// Connects to the port until a connect stalls (the relay's listen queue is full); the sockets
// go to *fillers. False when every connect completed (some kernels complete them all).
bool fill_listen_queue(int port, std::vector<int>* fillers) {
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Stored before the connect, so the caller gets the descriptor on either outcome. The caller
    // must close them, and keep them open until its test is done, because they are what fills the
    // queue.
    fillers->push_back(fd);
    const sockaddr_in a = loopback(port);
    // The socket does not block, so 0 means that the handshake was already complete; this filler
    // took a place and the next one is tried.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) continue;
    pollfd p = {fd, POLLOUT, 0};
    // No event within 200 ms means that the handshake is still pending, so the queue is full. An
    // event means that this connect has finished, and the loop goes on.
    if (poll(&p, 1, 200) == 0) return true;
  }
  return false;
}

// A relay whose listen queue is full drops the handshake: the connect must give up in time.
TEST_F(SmtpSendDialogue, ConnectTimeOut) {
  int port = 0;
  const int listen_fd = listen_loopback(0, &port);
  ASSERT_GE(listen_fd, 0);
  std::vector<int> fillers;
  const bool stalls = fill_listen_queue(port, &fillers);
  if (!stalls) {
    // GTEST_SKIP returns from the test, so the sockets have to be closed before it.
    for (int fd : fillers) close(fd);
    close(listen_fd);
    GTEST_SKIP() << "this kernel completes connects beyond a full listen queue";
  }
  const auto t0 = Clock::now();
  // Running out of time in the connect gives EINVAL, as a refused connect does; EPIPE is for a
  // relay that did take the connection.
  EXPECT_EQ(smtp_send("127.0.0.1", test_mail(), port, 300), EINVAL);
  // A generous limit for a 300 ms time-out, yet far below the time the kernel itself would go on
  // retrying the handshake.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 5000);
  for (int fd : fillers) close(fd);
  close(listen_fd);
  const std::vector<std::string> lines = mail_lines();
  // The start line alone, the same as for a refused connect.
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "?Debug : : Start sending email to <b@example.org> using relay <127.0.0.1>");
}

// An abort from another thread ends a send at once, whether it waits for a relay that took the
// connection and stays silent or for a connect that the relay's full listen queue holds; it
// holds until reset, after which a send runs (and times out) as usual.
TEST_F(SmtpSendDialogue, AbortEndsTheWaitForARelay) {
  int silent_port = 0;
  const int silent = listen_loopback(8, &silent_port);  // the kernel takes the connection
  ASSERT_GE(silent, 0);
  int full_port = 0;
  const int full = listen_loopback(0, &full_port);
  ASSERT_GE(full, 0);
  std::vector<int> fillers;
  const bool stalls = fill_listen_queue(full_port, &fillers);
  for (int port : {silent_port, full_port}) {
    SCOPED_TRACE(port == silent_port ? "a silent relay" : "a stalled connect");
    if (port == full_port && !stalls) continue;  // this kernel completes connects beyond a full queue
    SmtpAbort abort;
    std::thread stopper([&] {
      // Gives the send time to reach its wait. On a slow machine the abort may come first; the
      // result is then still ECANCELED, because the abort holds until it is reset.
      std::this_thread::sleep_for(milliseconds(200));
      abort.abort();
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(smtp_send("127.0.0.1", test_mail(), port, kSmtpTimeoutMs, &abort), ECANCELED);
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 2000);
    // The thread uses abort by reference, so it must end before that object does, and before the
    // reset below, which a late abort would undo.
    stopper.join();
    EXPECT_TRUE(abort.aborted());
    // Sticky: the next send does not start.
    EXPECT_EQ(smtp_send("127.0.0.1", test_mail(), port, kSmtpTimeoutMs, &abort), ECANCELED);
    abort.reset();
    EXPECT_FALSE(abort.aborted());
    if (port == silent_port) {
      // The kernel completes the connect, but no greeting comes, so the time-out falls in the
      // dialogue and gives EPIPE. This shows that the same SmtpAbort object can be used again
      // after a reset.
      EXPECT_EQ(smtp_send("127.0.0.1", test_mail(), port, 300, &abort), EPIPE);
    }
  }
  for (int fd : fillers) close(fd);
  close(full);
  close(silent);
}

// ---------------------------------------------------------------------------------------
// A real SMTP sink: what it stores decodes back to what was sent.

class RealRelay : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    // An empty string means that the sink runs. The fatal assertion makes gtest skip the test
    // body, which could do nothing without the sink.
    const std::string why = sink_.start(dir_.path);
    ASSERT_EQ(why, "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";
  }

  // Declared before sink_, so the sink is destroyed before the directory it stores its mails in.
  TempDir dir_{"obx5_mail_test"};
  SmtpSink sink_;
};

TEST_F(RealRelay, MailsDecodeToWhatWasSent) {
  std::string body;
  // Each round adds text that is easily damaged on the way: a percent sign and %s, non-ASCII
  // letters, both kinds of line ending, and a dot on its own line, which would end the SMTP data
  // if it were sent unencoded.
  for (int i = 0; body.size() < 5000; ++i) body += "line " + std::to_string(i) + ": Счёт %s 100%\r\n.\n";
  body.resize(5000);
  std::string binary;
  // 31 is odd, so each run of 256 bytes holds all byte values, and i / 256 shifts the next run by
  // one: byte 0 is 0, byte 256 is 1. A lost or swapped block would therefore show.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 31 + i / 256) & 0xff));
  struct Case {
    const char* name;
    std::string subject, body, attach_data, attach_type, attach_name;
  };
  const Case cases[] = {
      {"UTF-8 subject, 5000-byte body", "Счёт 100% — оплата", body, "", "", ""},
      {"binary attachment", "Invoice", "See the attachment.\n", binary, "application/pdf", "invoice 2024-01.pdf"},
      {"text attachment, empty body", "", "", "a,b\r\n1,2\r\n", "text/csv", "report.csv"},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailEnvelope m;
    m.to = "ops@example.org";
    m.from = "billing@example.org";
    m.helo = "localhost";
    m.subject = c.subject;
    m.body = c.body;
    m.attach_data = c.attach_data;
    m.attach_type = c.attach_type;
    m.attach_name = c.attach_name;
    ASSERT_EQ(smtp_send("127.0.0.1", m, sink_.port()), 0);
    // The sink keeps the mails of earlier cases, so the wait is for the running total and the
    // newest file is the last one.
    const std::vector<std::string> files = sink_.wait_for(++stored);
    ASSERT_EQ(files.size(), stored);
    StoredMail got;
    ASSERT_EQ(decode_mail(files.back(), &got), "");
    EXPECT_EQ(got.subject, c.subject);
    EXPECT_TRUE(got.body == c.body) << "body of " << got.body.size() << " bytes, sent " << c.body.size();
    EXPECT_EQ(got.mail_from, "billing@example.org");
    EXPECT_EQ(got.rcpt_to, "ops@example.org");
    // 998 is the longest line the mail standards allow, not counting the CR LF.
    EXPECT_LE(got.max_line, 998u);
    if (c.attach_data.empty()) {
      EXPECT_TRUE(got.attachments.empty());
    } else {
      ASSERT_EQ(got.attachments.size(), 1u);
      EXPECT_EQ(got.attachments[0].type, c.attach_type);
      EXPECT_EQ(got.attachments[0].name, c.attach_name);
      EXPECT_TRUE(got.attachments[0].data == c.attach_data)
          << "attachment of " << got.attachments[0].data.size() << " bytes, sent " << c.attach_data.size();
    }
  }
}

// The command-line sender: usage errors, and one mail with an attachment through the sink.
TEST_F(RealRelay, CommandLineSender) {
  const std::string body_file = dir_.file("body.txt"), attach_file = dir_.file("a.bin");
  std::ofstream(body_file, std::ios::binary) << "Счёт готов.\n";
  // The length is given because the data starts with a NUL, at which a plain literal would end:
  // three bytes, a space and "pdf" make 7.
  std::ofstream(attach_file, std::ios::binary) << std::string("\x00\x01\xff pdf", 7);
  const std::string port = std::to_string(sink_.port());
  const std::string cli = OBX5_SMTP_SEND_CLI;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want;
  };
  // The arguments are relay, port, recipient, sender, subject and body file, then an optional
  // attachment file, type and name that must come together. Exit code 2 stands for a usage error,
  // and 22 is EINVAL from the send itself.
  const Case cases[] = {
      {"no arguments", {}, 2},
      {"attachment without name", {"127.0.0.1", port, "ops@example.org", "core", "s", body_file, attach_file, "x/y"}, 2},
      {"bad port", {"127.0.0.1", "smtp", "ops@example.org", "core", "s", body_file}, 2},
      {"missing body file", {"127.0.0.1", port, "ops@example.org", "core", "s", dir_.file("none")}, 2},
      {"unresolvable relay", {"no-such-host.invalid", port, "ops@example.org", "core", "s", body_file}, 22},
      {"CR LF in to", {"127.0.0.1", port, "ops@example.org\r\n", "core", "s", body_file}, 22},
      {"mail with attachment",
       {"127.0.0.1", port, "ops@example.org", "core", "Счёт", body_file, attach_file, "application/pdf", "a.pdf"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Single quotes keep the shell from touching spaces and the CR LF, so an argument in the table
    // must not hold a single quote itself.
    std::string cmd = "'" + cli + "'";
    for (const std::string& a : c.args) cmd += " '" + a + "'";
    const std::string err = dir_.file("stderr.txt");
    const int status = std::system((cmd + " 2>'" + err + "'").c_str());
    // system() returns a wait status, not an exit code, and WEXITSTATUS has a meaning only if the
    // program ended normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.want);
    if (c.want == 2) {
      EXPECT_NE(read_file(err).find("usage: smtp_send_cli"), std::string::npos) << read_file(err);
    }
  }
  const std::vector<std::string> files = sink_.wait_for(1);
  // One file after seven runs: the refused and misused calls must not have delivered anything.
  ASSERT_EQ(files.size(), 1u);
  StoredMail got;
  ASSERT_EQ(decode_mail(files[0], &got), "");
  EXPECT_EQ(got.subject, "Счёт");
  EXPECT_EQ(got.body, "Счёт готов.\n");
  EXPECT_EQ(got.mail_from, "core");
  EXPECT_EQ(got.rcpt_to, "ops@example.org");
  ASSERT_EQ(got.attachments.size(), 1u);
  EXPECT_EQ(got.attachments[0].type, "application/pdf");
  EXPECT_EQ(got.attachments[0].name, "a.pdf");
  EXPECT_EQ(got.attachments[0].data, std::string("\x00\x01\xff pdf", 7));
}

}  // namespace
