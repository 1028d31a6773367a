/*
 * Runs the mail sink against a local SMTP relay and checks what arrives, what is dropped and when
 * the background thread lives. queue starts the thread if none runs; it waits a first delay, sends
 * the waiting lines as one mail, sleeps again, and ends when a wake-up finds nothing. The delays
 * are constructor arguments, short where a mail is awaited and long where a test must act before
 * the next wake-up. Several tests wait for the thread to end before counting mails, since an
 * earlier count could miss one still to come.
 */
#include "foundation/SmtpLogger.h"

#include <gtest/gtest.h>

#include <memory>

#include "MailTestSupport.h"

namespace {

using namespace mailtest;
using std::chrono::milliseconds;

// Waits until running() is want, or the limit passes; the last value seen.
bool wait_running(const SmtpLogger& sink, bool want, milliseconds limit = std::chrono::seconds(20)) {
  // Starts as the opposite of want, so it can equal want only if running() was seen to return
  // that.
  bool r = !want;
  wait_until(
      [&] {
        r = sink.running();
        return r == want;
      },
      limit);
  // Returns the state, not success: EXPECT_FALSE(wait_running(sink, false)) passes when the thread
  // has ended.
  return r;
}

TEST(SmtpLoggerSettings, DefaultsAndRelay) {
  SmtpLogger sink;
  EXPECT_EQ(sink.name(), "SMTP Logger");
  EXPECT_EQ(sink.relay(), "localhost");
  EXPECT_EQ(sink.port(), 25);
  EXPECT_EQ(sink.recipient(), "root");
  EXPECT_EQ(sink.sender(), "obx5_core");
  EXPECT_EQ(sink.fqdn(), "localhost");
  EXPECT_FALSE(sink.running());

  struct Case {
    std::string host;
    int port;
    int want;
    std::string relay;  // after the call
    int relay_port;
  };
  const Case cases[] = {
      {"127.0.0.1", 2525, 0, "127.0.0.1", 2525},
      {"no-such-host.invalid", 26, EINVAL, "127.0.0.1", 2525},
      {"localhost", 25, 0, "localhost", 25},
      {"obx5-relay-nowhere", 27, EINVAL, "localhost", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(sink.set_relay(c.host, c.port), c.want);
    EXPECT_EQ(sink.relay(), c.relay);
    EXPECT_EQ(sink.port(), c.relay_port);
  }
}

// Nobody listens on the relay port: the mail is lost, and the thread still ends.
TEST(SmtpLoggerSettings, FailedMailIsDroppedAndThreadEnds) {
  SmtpLogger sink(milliseconds(20), milliseconds(100), milliseconds(200));
  ASSERT_EQ(sink.set_relay("127.0.0.1", free_port()), 0);
  sink.queue(2, "lost");
  EXPECT_TRUE(sink.running());
  EXPECT_FALSE(wait_running(sink, false));
}

class SmtpLoggerMail : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_EQ(relay_.start(dir_.path), "") << "the SMTP sink (Debian package python3-aiosmtpd) did not start";
  }

  std::unique_ptr<SmtpLogger> make(milliseconds first, milliseconds second = milliseconds(300),
                                   milliseconds later = milliseconds(600)) {
    auto sink = std::make_unique<SmtpLogger>(first, second, later);
    EXPECT_EQ(sink->set_relay("127.0.0.1", relay_.port()), 0);
    return sink;
  }

  StoredMail mail_at(size_t index) {
    // index counts from 0, so mail 0 needs one stored file.
    const std::vector<std::string> files = relay_.wait_for(index + 1);
    StoredMail m;
    if (files.size() <= index) {
      // A plain failure with an empty mail returned, because ASSERT cannot be used in a function
      // that returns a value.
      ADD_FAILURE() << "mail " << index << " never came";
      return m;
    }
    const std::string why = decode_mail(files[index], &m);
    EXPECT_EQ(why, "");
    return m;
  }

  // Declared before relay_, so the relay is destroyed first, while the directory it stores into
  // still exists.
  TempDir dir_{"obx5_mail_test"};
  SmtpSink relay_;
};

TEST_F(SmtpLoggerMail, OneLineOneMailThenTheThreadEndsAndALaterLineStartsAnother) {
  auto sink = make(milliseconds(50));
  sink->queue(2, "line");
  EXPECT_TRUE(sink->running());
  const StoredMail first = mail_at(0);
  EXPECT_EQ(first.subject, "mail from obx5_core, critical errors");
  EXPECT_EQ(first.body, "line\n");
  EXPECT_EQ(first.mail_from, "obx5_core");
  EXPECT_EQ(first.rcpt_to, "root");
  EXPECT_TRUE(first.attachments.empty());
  // The wake-up after the first mail finds nothing: the thread is gone.
  EXPECT_FALSE(wait_running(*sink, false));
  EXPECT_EQ(relay_.messages().size(), 1u);

  // The first thread has ended by now, so this line has to start a new one.
  sink->queue(1, "again");
  EXPECT_TRUE(sink->running());
  EXPECT_EQ(mail_at(1).body, "again\n");
  EXPECT_FALSE(wait_running(*sink, false));
  EXPECT_EQ(relay_.messages().size(), 2u);
}

// Lines that come while the first mail is out wait for the next wake-up and go in one mail.
TEST_F(SmtpLoggerMail, LinesDuringTheSecondDelayMakeTheSecondMail) {
  // The second delay is long enough for both lines to be queued after the first mail is seen and
  // before the next wake-up.
  auto sink = make(milliseconds(50), milliseconds(500));
  sink->queue(2, "first");
  EXPECT_EQ(mail_at(0).body, "first\n");
  sink->queue(2, "second");
  sink->queue(0, "third");
  EXPECT_EQ(mail_at(1).body, "second\nthird\n");
  EXPECT_FALSE(wait_running(*sink, false));
  EXPECT_EQ(relay_.messages().size(), 2u);
}

TEST_F(SmtpLoggerMail, BurstKeepsTheFirst1025Lines) {
  const milliseconds first(1000);
  auto sink = make(first);
  const auto t0 = Clock::now();
  for (int i = 0; i < 2000; ++i) sink->queue(2, "line " + std::to_string(i));
  // If the burst took longer than the delay, part of it would leave early and make room for more
  // lines, and the expected body would no longer hold.
  ASSERT_LT(Clock::now() - t0, first) << "the burst must be queued before the first mail leaves";
  std::string want;
  for (int i = 0; i < 1025; ++i) want += "line " + std::to_string(i) + "\n";
  const StoredMail m = mail_at(0);
  EXPECT_TRUE(m.body == want) << "body of " << std::count(m.body.begin(), m.body.end(), '\n') << " lines";
  EXPECT_LE(m.max_line, 998u);
  // The rest were dropped: no second mail before the thread ends.
  EXPECT_FALSE(wait_running(*sink, false));
  EXPECT_EQ(relay_.messages().size(), 1u);
}

TEST_F(SmtpLoggerMail, MailUsesTheSettingsAndCutsLongLines) {
  auto sink = make(milliseconds(50));
  sink->set_recipient("ops@example.org");
  sink->set_sender("billing@example.org");
  sink->set_fqdn("core.example.org");
  std::string line;
  // Running numbers make each stretch of the text different, so the comparison shows that the
  // start of the line is kept and the end cut.
  for (int i = 0; line.size() < 9000; ++i) line += std::to_string(i) + ",";
  line.resize(9000);
  sink->queue(2, line);
  sink->queue(2, std::string(SmtpLogger::kMaxLine, 'y'));
  const StoredMail m = mail_at(0);
  EXPECT_EQ(m.subject, "mail from obx5_core, critical errors");
  // Of the 9000 characters the first 8095 arrive. EXPECT_TRUE on the comparison keeps a failure
  // from printing both long texts.
  EXPECT_TRUE(m.body == line.substr(0, 8095) + "\n" + std::string(8095, 'y') + "\n")
      << "body of " << m.body.size() << " bytes";
  EXPECT_EQ(m.mail_from, "billing@example.org");
  EXPECT_EQ(m.rcpt_to, "ops@example.org");
}

TEST_F(SmtpLoggerMail, DestroyingWithLinesWaitingSendsNothing) {
  auto sink = make(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) sink->queue(2, "waiting " + std::to_string(i));
  ASSERT_TRUE(sink->running());
  const auto t0 = Clock::now();
  // The first delay is 10 seconds, so finishing in under 5 shows that the sleeping thread was
  // woken.
  sink.reset();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the destructor must not wait out the delay";
  // The thread is joined: a mail it sent would be stored by now.
  EXPECT_TRUE(relay_.messages().empty());
}

// The destructor also ends a thread that sleeps between mails.
TEST_F(SmtpLoggerMail, DestroyingBetweenMailsEndsTheThread) {
  auto sink = make(milliseconds(20), std::chrono::seconds(30));
  sink->queue(2, "sent");
  // Seeing this mail proves that the thread is past its first delay, so the line queued next meets
  // the 30 second one.
  EXPECT_EQ(mail_at(0).body, "sent\n");
  sink->queue(2, "waiting");
  const auto t0 = Clock::now();
  sink.reset();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // Still one mail: "waiting" was dropped with the sink.
  EXPECT_EQ(relay_.messages().size(), 1u);
}

}  // namespace
