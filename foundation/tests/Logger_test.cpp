/*
 * Exercises the logger from outside: line format, routing by level, held-back lines, opening and
 * rotating files, shutdown, concurrent writers and the hand-over to mail. The LoggerTest fixture
 * points the debug stream at a fresh file, tests log through log_message_src and then read the
 * files back, mostly with the time stamps cut off. The logger is a process-wide singleton and some
 * tests change its level, service name or existence without putting them back, so checks of
 * starting values count on a process where no other test ran first.
 */
#include "foundation/Logger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FoundationTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace foundation_test;

// Indexed by level, 0 to 9. Each prefix is nine characters wide, and the concurrency test relies
// on that when it skips a fixed number of characters.
const char* const kPrefix[] = {"*EMERG : ", "*ALERT : ", "*CRIT  : ", " ERROR : ", " Warn  : ",
                               " Notice: ", " Info  : ", "?Debug : ", "?Trace : ", "-Stats : "};

// Matches a part of the line, where count_of is given whole lines; useful when the rest of the
// line varies.
int count_containing(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

// Builds the stamp independently of the logger, in local time and with its trailing space, so the
// expected line can be put together by plain concatenation.
std::string stamp_at(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%b %d %X ", &tm);
  return std::string(buf, n);
}

// Sends standard error to a file until lines() is called.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    // Flushed before the switch so that text buffered earlier goes to the old standard error and
    // not into the capture file.
    fflush(stderr);
    // The duplicate keeps the original standard error open while descriptor 2 points at the file;
    // restore() copies it back.
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }

  std::vector<std::string> lines() {
    // Restoring comes first: it flushes what is still buffered into the file before the file is
    // read. The capture is over after this call.
    restore();
    return log_lines(path_);
  }

 private:
  void restore() {
    // -1 marks the capture as already undone, so the destructor does nothing after lines() has
    // run.
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_ = file("debug.log");
    main_ = file("main.log");
    crit_ = file("crit.log");
    log_ = Logger::instance();
    ASSERT_NE(log_, nullptr);
    // Index 7 is the debug stream, which takes every level from 0 to 9, so most tests can use it
    // as the full record. Opening it logs a line, so the file is not empty when a test starts.
    ASSERT_NE(log_->open_stream(7, debug_, true), nullptr);
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // Declared ahead of the other members; file() only joins a name to this directory and creates
  // nothing.
  TempDir dir_{"obx5_logger_test"};
  Logger* log_ = nullptr;
  std::string debug_, main_, crit_;
};

TEST_F(LoggerTest, LineIsPrefixTimeStampSourceAndText) {
  const time_t before = time(nullptr);
  log_message_src(4, "probe", "warned %d times", 3);
  log_message_src(4, "", "no source");
  const time_t after = time(nullptr);

  const std::vector<std::string> raw = read_lines(debug_);
  ASSERT_GE(raw.size(), 2u);
  const std::string& with_source = raw[raw.size() - 2];
  const std::string& without_source = raw.back();
  bool matched = false;
  // The clock may tick between the two time() calls, so a stamp from any second in that span is
  // accepted.
  for (time_t t = before; t <= after && !matched; ++t)
    matched = with_source == " Warn  : " + stamp_at(t) + "probe: warned 3 times";
  EXPECT_TRUE(matched) << with_source;
  // An empty source still leaves its separator, hence the second colon.
  EXPECT_EQ(" Warn  : : no source", unstamped(without_source));
}

TEST_F(LoggerTest, PercentInSourceIsWrittenLiterally) {
  // If the source were pasted into the format, its %d would swallow the 7 meant for the text.
  NameHolder holder("50%d%s");
  log_message(&holder, 5, "value %d of %s", 7, "seven");
  // Both percent signs must survive, which shows that the source is not run through printf even
  // once.
  log_message_src(5, "100%%", "%s", "ok");

  const auto lines = log_lines(debug_);
  EXPECT_EQ(1, count_of(lines, " Notice: 50%d%s: value 7 of seven"));
  EXPECT_EQ(1, count_of(lines, " Notice: 100%%: ok"));
}

TEST_F(LoggerTest, RoutesEachLevelByTheLogLevel) {
  // The first expectations below hold for the starting level of 3, and the test leaves the level
  // at 10.
  ASSERT_EQ(3, log_->level());
  ASSERT_NE(log_->open_stream(6, main_, true), nullptr);
  ASSERT_NE(log_->open_stream(2, crit_, true), nullptr);

  // main[i] is the digit i when the main file takes a line of level i, '-' otherwise.
  struct Case {
    int log_level;
    const char* main;
  };
  // At log level 3 the main file takes 0 to 6 and 9; at 0 it takes 0 to 3 and 9; at 10 it takes
  // everything. So a line of level 4 is in the main file for the first and last case but not for
  // the second.
  const Case kCases[] = {{3, "0123456--9"}, {0, "0123-----9"}, {10, "0123456789"}};
  for (const Case& c : kCases) {
    log_->set_level(c.log_level);
    for (int level = -1; level <= 9; ++level)
      log_message_src(level, "route", "log level %d, line level %d", c.log_level, level);
  }

  const auto debug = log_lines(debug_);
  const auto main = log_lines(main_);
  const auto crit = log_lines(crit_);
  for (const Case& c : kCases) {
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE("log level " + std::to_string(c.log_level) + ", line level " + std::to_string(level));
      // Both numbers are part of the text, so each combination has a line of its own and a count
      // of 1 cannot come from another case.
      const std::string line = std::string(kPrefix[level]) + "route: log level " + std::to_string(c.log_level) +
                               ", line level " + std::to_string(level);
      EXPECT_EQ(1, count_of(debug, line));
      EXPECT_EQ(c.main[level] == '-' ? 0 : 1, count_of(main, line));
      // The critical stream takes levels 0 to 2 whatever the log level is, and the debug stream
      // takes all ten.
      EXPECT_EQ(level <= 2 ? 1 : 0, count_of(crit, line));
    }
  }
  // The mail-only level reaches no stream.
  for (const auto* lines : {&debug, &main, &crit}) EXPECT_EQ(0, count_containing(*lines, "line level -1"));
}

TEST_F(LoggerTest, DeferredLinesGoOutWhenTheOutermostGoesInOrderAndRoutedAsEver) {
  ASSERT_EQ(3, log_->level());
  ASSERT_NE(log_->open_stream(6, main_, true), nullptr);
  ASSERT_NE(log_->open_stream(2, crit_, true), nullptr);
  // Counting only the "kept: " lines leaves out what the logger writes itself when streams are
  // opened.
  const auto kept_in = [&](const std::string& path) { return count_containing(log_lines(path), "kept: "); };
  {
    DeferredLines outer;
    // Starts at 3 because levels 0 to 2 are not held back.
    for (int level = 3; level <= 9; ++level) log_message_src(level, "kept", "line %d", level);
    {
      DeferredLines inner;
      log_message_src(7, "kept", "inner");
    }
    // Nothing yet, not even after the inner one went.
    EXPECT_EQ(0, kept_in(debug_));
    EXPECT_EQ(0, kept_in(main_));
    // A critical line is not held: it goes out at once, after the lines kept before it.
    for (int level = 0; level <= 2; ++level) log_message_src(level, "kept", "line %d", level);
    // Seven lines from the loop, one from the inner scope and the three critical ones make 11. The
    // critical stream has just its three.
    EXPECT_EQ(11, kept_in(debug_));
    EXPECT_EQ(3, kept_in(crit_));
    log_message_src(7, "kept", "held again");
    // Still 11: the flush forced by the critical lines did not end the holding, so a later
    // ordinary line waits again.
    EXPECT_EQ(11, kept_in(debug_));
  }
  log_message_src(7, "kept", "after");

  std::vector<std::string> debug;
  for (const std::string& l : log_lines(debug_))
    if (l.find("kept: ") != std::string::npos) debug.push_back(l);
  // The 11 from before, the line held again and the one logged after the scope.
  ASSERT_EQ(13u, debug.size());
  // Level 3 is the first kept line, so level minus 3 is its position: 0 to 6 for the loop, 7 for
  // the inner line, 8 to 10 for the critical ones.
  for (int level = 3; level <= 9; ++level)
    EXPECT_EQ(std::string(kPrefix[level]) + "kept: line " + std::to_string(level), debug[level - 3]);
  EXPECT_EQ(std::string(kPrefix[7]) + "kept: inner", debug[7]);
  for (int level = 0; level <= 2; ++level)
    EXPECT_EQ(std::string(kPrefix[level]) + "kept: line " + std::to_string(level), debug[8 + level]);
  EXPECT_EQ(std::string(kPrefix[7]) + "kept: held again", debug[11]);
  EXPECT_EQ(std::string(kPrefix[7]) + "kept: after", debug[12]);
  // As RoutesEachLevelByTheLogLevel: main 0-6 and 9, critical 0-2.
  const auto main = log_lines(main_);
  const auto crit = log_lines(crit_);
  for (int level = 0; level <= 9; ++level) {
    const std::string line = std::string(kPrefix[level]) + "kept: line " + std::to_string(level);
    // Held lines must be routed by their own level when they finally go out, not all sent to the
    // same streams.
    EXPECT_EQ(level <= 6 || level == 9 ? 1 : 0, count_of(main, line)) << level;
    EXPECT_EQ(level <= 2 ? 1 : 0, count_of(crit, line)) << level;
  }
}

// Kept lines to a terminal go in one write: each arrives whole, in order, and the lines
// logged after them follow.
TEST_F(LoggerTest, DeferredLinesReachATerminalWholeAndInOrder) {
  // What the logger writes to the slave side can be read from the master. O_NOCTTY keeps the test
  // process from acquiring the terminal as its controlling one.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  const std::string slave = ptsname(master);
  // Raw, so the line discipline leaves the newlines as they are.
  const int sfd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(sfd, 0);
  termios t{};
  ASSERT_EQ(0, tcgetattr(sfd, &t));
  cfmakeraw(&t);
  ASSERT_EQ(0, tcsetattr(sfd, TCSANOW, &t));
  ASSERT_NE(log_->open_stream(7, slave, true), nullptr);
  {
    DeferredLines kept;
    for (int i = 0; i < 3; ++i) log_message_src(7, "tty", "kept %d", i);
  }
  log_message_src(7, "tty", "after");
  // Moves the logger back to the file before the terminal is closed, so nothing later is written
  // to a dead device.
  ASSERT_NE(log_->open_stream(7, debug_, true), nullptr);

  std::string got;
  char buf[4096];
  for (;;) {
    // A single read may return only part of the output, so reading goes on until the last expected
    // line is complete. Two seconds of silence end the loop, and a missing line then fails the
    // count below instead of hanging the test.
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("tty: after\n") != std::string::npos) break;
  }
  close(sfd);
  close(master);
  // The logger's own line on the new stream comes first.
  std::vector<std::string> lines;
  // Takes complete lines only, and of those the ones with the source "tty" before their newline.
  // When no match is left, find gives npos, which is never below nl.
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    if (got.find(" tty: ", at) < nl) lines.push_back(got.substr(at, nl - at));
  ASSERT_EQ(4u, lines.size()) << got;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0u, lines[i].find(kPrefix[7])) << lines[i];
    EXPECT_NE(std::string::npos, lines[i].find("tty: kept " + std::to_string(i))) << lines[i];
  }
  EXPECT_NE(std::string::npos, lines[3].find("tty: after")) << lines[3];
}

TEST_F(LoggerTest, OpenStreamIndexSelectsTheStream) {
  struct Case {
    int index;
    const char* prefix;
    int stream;  // the index reporting the stream's path
  };
  // Indexes 0, 1 and 2 all select the critical stream, 3, 4 and 6 the main stream and 7 the debug
  // stream. The last column is the index asked for the path afterwards.
  const Case kCases[] = {{0, "*EMERG : ", 2}, {1, "*ALERT : ", 2}, {2, "*CRIT  : ", 2}, {3, " ERROR : ", 6},
                         {4, " Warn  : ", 6}, {6, " Info  : ", 6}, {7, "?Debug : ", 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    const std::string path = file("stream" + std::to_string(c.index) + ".log");
    EXPECT_NE(log_->open_stream(c.index, path, true), nullptr);
    EXPECT_EQ(path, log_->path(c.stream));
    // The announcement is looked up in the debug stream, which for index 7 is already the newly
    // opened file.
    const std::string debug = c.index == 7 ? path : debug_;
    EXPECT_EQ(1,
              count_of(log_lines(debug), " Info  : OBX5 Logger: New `" + std::string(c.prefix) + "' stream: " + path));
  }
  for (int index : {-1, 8}) {
    SCOPED_TRACE("index " + std::to_string(index));
    const std::string path = file("outside.log");
    // An index out of range is refused before any file is created.
    EXPECT_EQ(log_->open_stream(index, path, true), nullptr);
    EXPECT_FALSE(fs::exists(path));
  }

  // Each open replaced the stream before it: only the last file of each stream is written.
  log_message_src(0, "probe", "after the opens");
  // Level 0 is taken by all three streams, so one line is enough to show which file each of them
  // ended up with.
  const std::string line = "*EMERG : probe: after the opens";
  for (int index : {2, 6, 7}) EXPECT_EQ(1, count_of(log_lines(file("stream" + std::to_string(index) + ".log")), line));
  for (int index : {0, 1, 3, 4})
    EXPECT_EQ(0, count_of(log_lines(file("stream" + std::to_string(index) + ".log")), line));
  EXPECT_EQ(0, count_of(log_lines(debug_), line));
}

TEST_F(LoggerTest, FailedOpenKeepsTheOldStreamAndFlag) {
  ASSERT_NE(log_->open_stream(6, main_, true), nullptr);
  // The directory does not exist, so the open must fail.
  const std::string bad = file("missing/main.log");

  // Passes false although the stream is enabled: a failed open must leave the flag alone as well
  // as the path.
  EXPECT_EQ(log_->open_stream(6, bad, false), nullptr);
  EXPECT_EQ(main_, log_->path(6));
  EXPECT_TRUE(log_->enabled(6));

  log_message_src(5, "probe", "still here");
  // The failure is logged at critical level, and its arrival in the main file proves that the old
  // stream still works.
  const std::string error = "*CRIT  : OBX5 Logger: Unable to open ` Info  : ' stream: " + bad;
  const auto main = log_lines(main_);
  EXPECT_EQ(1, count_of(main, error));
  EXPECT_EQ(1, count_of(main, " Notice: probe: still here"));
  EXPECT_EQ(1, count_of(log_lines(debug_), error));
}

TEST_F(LoggerTest, EmptyPathOnlySetsTheEnabledFlag) {
  struct Case {
    int index;
    int level;  // a level that the stream takes
  };
  const Case kCases[] = {{6, 5}, {2, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    // Neither stream has been given a file, so both still write to standard error, where the
    // capture picks them up.
    StderrCapture err(file("stderr" + std::to_string(c.index)));
    log_message_src(c.level, "probe", "before enable");
    // A null result is no failure here: with an empty path no stream is opened and just the flag
    // changes.
    EXPECT_EQ(log_->open_stream(c.index, "", true), nullptr);
    EXPECT_TRUE(log_->enabled(c.index));
    EXPECT_EQ("", log_->path(c.index));
    log_message_src(c.level, "probe", "while enabled");
    EXPECT_EQ(log_->open_stream(c.index, "", false), nullptr);
    EXPECT_FALSE(log_->enabled(c.index));
    log_message_src(c.level, "probe", "after disable");

    // The stream is still standard error.
    const std::vector<std::string> expected = {kPrefix[c.level] + std::string("probe: while enabled")};
    // The whole list is compared, so a line written before enabling or after disabling would fail
    // it too.
    EXPECT_EQ(expected, err.lines());
  }
}

TEST_F(LoggerTest, ReopenStartsFreshFilesAtTheStoredPaths) {
  ASSERT_NE(log_->open_stream(6, main_, true), nullptr);
  ASSERT_NE(log_->open_stream(2, crit_, false), nullptr);
  log_message_src(0, "probe", "before rotation");
  // A rename does not affect open files, so without reopen() the logger would go on writing into
  // the ".1" files.
  for (const std::string& p : {debug_, main_, crit_}) fs::rename(p, p + ".1");

  log_->reopen();
  log_message_src(0, "probe", "after rotation");

  const std::string before = "*EMERG : probe: before rotation";
  const std::string after = "*EMERG : probe: after rotation";
  for (const std::string& p : {debug_, main_}) {
    SCOPED_TRACE(p);
    // Each line must be on its own side of the rotation: the old one only in the renamed file, the
    // new one only in the fresh file.
    EXPECT_EQ(1, count_of(log_lines(p + ".1"), before));
    EXPECT_EQ(0, count_of(log_lines(p + ".1"), after));
    EXPECT_EQ(0, count_of(log_lines(p), before));
    EXPECT_EQ(1, count_of(log_lines(p), after));
  }
  // The disabled critical stream is reopened but stays disabled.
  EXPECT_TRUE(fs::exists(crit_));
  EXPECT_FALSE(log_->enabled(2));
  EXPECT_EQ(0, count_of(log_lines(crit_), after));
  // Disabled from the start, the critical stream missed the first line as well, although level 0
  // belongs to it.
  EXPECT_EQ(0, count_of(log_lines(crit_ + ".1"), before));
  EXPECT_EQ(main_, log_->path(6));
}

TEST_F(LoggerTest, SharedDebugAndMainFileGetsEachLineOnce) {
  // Start-up opens the main stream disabled when it names the debug file.
  ASSERT_NE(log_->open_stream(6, debug_, false), nullptr);
  log_message_src(5, "probe", "first");
  // Reopening must not enable the main stream, or the second line would land twice in the shared
  // file.
  log_->reopen();
  log_message_src(5, "probe", "second");

  const auto lines = log_lines(debug_);
  EXPECT_EQ(1, count_of(lines, " Notice: probe: first"));
  EXPECT_EQ(1, count_of(lines, " Notice: probe: second"));
  EXPECT_FALSE(log_->enabled(6));
}

TEST_F(LoggerTest, DestroyWritesFinalStatisticsThenFallsBackToStderr) {
  // Opening the debug stream logged one event already.
  log_message_src(0, "probe", "emergency");
  log_message_src(2, "probe", "critical");
  log_message_src(3, "probe", "error");
  log_message_src(-1, "probe", "mail only");
  log_message_src(9, "probe", "stats");

  Logger::destroy();
  EXPECT_EQ(Logger::instance(), nullptr);

  const auto lines = log_lines(debug_);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("-Stats : OBX5 Logger: \tStats: Uptime: 00:00:")) << lines.back();
  // Levels 0, 2 and 3 count as errors. The line from opening the stream, the mail-only line and
  // the level 9 line count as events. The statistics line itself is not included, because its
  // figures are taken before it is logged.
  EXPECT_TRUE(lines.back().ends_with(". Events: 3; Errors: 3")) << lines.back();

  StderrCapture err(file("stderr"));
  // Logging must go on working without a logger object, and must not bring one back, as the last
  // check confirms.
  EXPECT_EQ(0, log_message_src(5, "probe", "after destroy"));
  const std::vector<std::string> expected = {" Notice: probe: after destroy"};
  EXPECT_EQ(expected, err.lines());
  // The closed debug file must not have grown.
  EXPECT_EQ(lines, log_lines(debug_));
  EXPECT_EQ(Logger::instance(), nullptr);
}

TEST_F(LoggerTest, ConcurrentLinesStayWholeAndInOrderThroughRotations) {
  ASSERT_NE(log_->open_stream(6, main_, true), nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  constexpr int kRotations = 20;
  // Short lines, lines longer than the logger's buffer on the stack, and lines longer than a
  // pipe writes whole.
  const std::string fillers[] = {"", std::string(100, 'y'), std::string(5000, 'x')};

  // Lets the rotation loop stop early once all workers are done.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log_message_src(5, "worker", "%d-%d %s", t, i, fillers[i % 3].c_str());
      --running;
    });
  // The main file is rotated while the workers write: each line lands in the old or the new file.
  std::vector<std::string> rotated;
  for (int r = 1; r <= kRotations && running > 0; ++r) {
    rotated.push_back(main_ + "." + std::to_string(r));
    // Between rename and reopen() the workers keep writing to the renamed file, which is why it
    // belongs to the files checked.
    fs::rename(main_, rotated.back());
    log_->reopen();
  }
  for (auto& th : threads) th.join();
  // The current file is the newest and has to come last, since the check expects rising line
  // numbers across the files.
  rotated.push_back(main_);

  // Every worker line once, whole, and each worker's lines in the order it wrote them: the
  // debug file has them all, the main files taken in the order they were written.
  auto check = [&](const std::vector<std::string>& files) {
    // For each worker the number its next line must carry. A lost, repeated or swapped line breaks
    // the sequence at once.
    std::vector<int> next(kThreads, 0);
    for (const std::string& f : files)
      for (const std::string& line : log_lines(f)) {
        // The logger's own announcements of the reopened stream appear among the worker lines.
        if (line.starts_with(" Info  : OBX5 Logger: New `")) continue;
        ASSERT_TRUE(line.starts_with(" Notice: worker: ")) << line.substr(0, 80);
        int t = -1, i = -1, used = 0;
        // 17 is the nine-character prefix plus "worker: ". In "3-1 yyy" the %n stores 4, so the
        // filler begins at 21; %n does not count as a conversion, hence the 2.
        ASSERT_EQ(2, sscanf(line.c_str() + 17, "%d-%d %n", &t, &i, &used)) << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        ASSERT_EQ(next[t], i) << "worker " << t << " in " << f;
        EXPECT_EQ(fillers[i % 3], line.substr(17 + used)) << "worker " << t << " line " << i;
        ++next[t];
      }
    // The sequence check alone would miss lines cut off at the end, so the final count is compared
    // too.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, next[t]) << "worker " << t;
  };
  {
    SCOPED_TRACE("debug");
    check({debug_});
  }
  {
    SCOPED_TRACE("main");
    check(rotated);
  }
}

TEST_F(LoggerTest, LineIsInTheFileWhenTheCallReturns) {
  // From several threads at once, so that lines are written for each other: each thread
  // finds its line in the file as soon as its call is back.
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        log_message_src(7, "writer", "%d-%d", t, i);
        const std::string text = test_support::read_file(debug_);
        if (text.find("writer: " + std::to_string(t) + "-" + std::to_string(i) + "\n") == text.npos) ++missing;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, missing.load());

  // Killed right after the call: nothing of the line was left in the process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log_message_src(7, "child", "last words");
    // SIGKILL leaves no chance for exit handlers or buffer flushes, so the line can be in the file
    // only if the call itself wrote it. The _exit is reached just when kill fails, and the status
    // check then reports it.
    kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(1, count_of(log_lines(debug_), "?Debug : child: last words"));
}

TEST(LoggerPrefix, MailOnlyLevelUsesTheServiceName) {
  // The default name, so no test may have set another one before.
  EXPECT_EQ("obx5_core", Logger::prefix(-1));
  Logger::set_service_name("obx5_radius_server_main");
  // The name is cut to its first 16 characters.
  EXPECT_EQ("obx5_radius_serv", Logger::prefix(-1));
  for (int level = 0; level <= 9; ++level) EXPECT_EQ(kPrefix[level], Logger::prefix(level)) << level;
}

}  // namespace

// The mail sink starts its thread on the first line it takes, so running() shows whether a
// level reached it.
TEST(LoggerMail, OnlySevereAndMailOnlyLinesReachTheSink) {
  Logger* log = Logger::instance();
  // The lines that must not reach the sink come first, because a severe line would start it and
  // the check in the loop could no longer hold.
  for (int level = 3; level <= 9; ++level) {
    SCOPED_TRACE(level);
    log_message_src(level, "t", "not for mail");
    EXPECT_FALSE(log->mail_sink()->running());
  }
  log_message_src(2, "t", "critical");
  EXPECT_TRUE(log->mail_sink()->running());
}

TEST(LoggerMail, MailOnlyLevelReachesTheSink) {
  Logger* log = Logger::instance();
  // Tells something only if the sink is still idle on entry; after an earlier severe line the
  // check would pass whatever this call did.
  log_message_src(Logger::kMailOnly, "t", "mail only");
  EXPECT_TRUE(log->mail_sink()->running());
}
