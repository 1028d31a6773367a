#include "core/engine/bus/BusLogic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/bus/BusMessage.h"
#include "core/engine/bus/BusQ.h"
#include "foundation/Logger.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// What a probe asks the recording handler to do besides recording it.
enum class Act { kRecord, kThrow, kThrowInt, kBlock, kPostChild };

// What the handlers saw; handlers are plain functions, so this is process-wide (every TEST
// runs in a process of its own).
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;              // codes in the order the handler got them
  std::vector<std::string> events;   // "run N" and "end N"
  std::multiset<int> deleted;        // codes of the probes destroyed
  std::set<std::thread::id> threads;  // where the handler ran
  std::set<pid_t> tids;               // the same as kernel thread ids
  int depth = 0;
  int max_depth = 0;
  const BusLogic* owner = nullptr;   // the bus every message should name
  int wrong_owner = 0;
  bool gate_open = false;            // lets a kBlock probe finish
  // The last balance-check message seen.
  int check_user_id = -1;
  int check_account_id = -1;
  std::string check_comment;

  void reset(const BusLogic* bus) {
    std::lock_guard<std::mutex> lk(mu);
    ran.clear();
    events.clear();
    deleted.clear();
    threads.clear();
    tids.clear();
    depth = max_depth = wrong_owner = 0;
    owner = bus;
    gate_open = false;
    check_user_id = check_account_id = -1;
    check_comment.clear();
  }
  void open_gate() {
    std::lock_guard<std::mutex> lk(mu);
    gate_open = true;
    cv.notify_all();
  }
  bool wait_ran(size_t n, std::chrono::seconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return ran.size() >= n; });
  }
  bool wait_event(const std::string& e) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kDeadline, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  template <class T>
  T read(T Journal::*field) {
    std::lock_guard<std::mutex> lk(mu);
    return this->*field;
  }
};

Journal g_journal;

struct Probe : BusMessage {
  explicit Probe(int code, Act act = Act::kRecord, int child = 0) : BusMessage(code), act(act), child(child) {}
  ~Probe() override {
    std::lock_guard<std::mutex> lk(g_journal.mu);
    g_journal.deleted.insert(code);
    g_journal.cv.notify_all();
  }
  Act act;
  int child;  // the code a kPostChild probe posts
};

int record_handler(BusMessage*& msg) {
  Journal& j = g_journal;
  const int code = msg->code;
  const std::string id = std::to_string(code);
  {
    std::lock_guard<std::mutex> lk(j.mu);
    j.ran.push_back(code);
    j.events.push_back("run " + id);
    j.max_depth = std::max(j.max_depth, ++j.depth);
    j.threads.insert(std::this_thread::get_id());
    j.tids.insert(gettid());
    if (msg->owner != j.owner) ++j.wrong_owner;
    if (auto* b = dynamic_cast<BlockMessage*>(msg); b && code == kBlmBalanceCheck) {
      j.check_user_id = b->user_id;
      j.check_account_id = b->account_id;
      j.check_comment = b->comment;
    }
    j.cv.notify_all();
  }
  auto leave = [&] {
    std::lock_guard<std::mutex> lk(j.mu);
    --j.depth;
    j.events.push_back("end " + id);
    j.cv.notify_all();
  };
  auto* p = dynamic_cast<Probe*>(msg);
  switch (p ? p->act : Act::kRecord) {
    case Act::kRecord:
      break;
    case Act::kThrow:
      leave();
      throw std::runtime_error("handler failed");
    case Act::kThrowInt:
      leave();
      throw 42;
    case Act::kBlock: {
      std::unique_lock<std::mutex> lk(j.mu);
      j.cv.wait_for(lk, 30s, [&] { return j.gate_open; });
      break;
    }
    case Act::kPostChild: {
      auto* c = new Probe(p->child);
      c->comment = "child";
      if (msg->owner->push(c) != 0) delete c;
      break;
    }
  }
  leave();
  return 0;
}

// Log lines of the bus itself, level prefix kept, time stamp cut ("?Debug : BusLogic: ...").
std::vector<std::string> bus_lines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : test_support::read_lines(path))
    if (line.size() > 25 && line.compare(25, 10, "BusLogic: ") == 0) out.push_back(test_support::unstamped(line));
  return out;
}

using test_support::count_of;

// Polls the log until it holds the line n times.
bool wait_for_line(const std::string& path, const std::string& line, int n = 1) {
  return test_support::wait_until([&] { return count_of(bus_lines(path), line) >= n; }, kDeadline);
}

const std::string kStarted = " Info  : BusLogic: Worker thread started.";
std::string pushed(int code, const std::string& comment) {
  return "?Debug : BusLogic: BLM(" + std::to_string(code) + ") pushed (comment: " + comment + ") ";
}
std::string executing(int code) { return "?Debug : BusLogic: currently blm with code " + std::to_string(code) + " executing"; }
std::string trying(int code) { return "?Debug : BusLogic: try to execute " + std::to_string(code); }
const std::string kFinishedUnknown = "?Debug : BusLogic: finished unknown";
std::string finished_held(int code) { return "?Debug : BusLogic: finished  " + std::to_string(code); }

class BusLogicTest : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = make_bus(); }
  void TearDown() override {
    g_journal.open_gate();
    bus_.reset();
  }

  static std::unique_ptr<BusLogic> make_bus() {
    auto bus = std::make_unique<BusLogic>(1);
    bus->get_busq()->add_handler(2, &record_handler);
    g_journal.reset(bus.get());
    return bus;
  }

  // Runs what would block (stop, destruction) on a thread of its own and checks that it is
  // still blocked while the first message's handler is held; then lets the handler finish.
  void expect_blocked_until_gate_opens(std::function<void()> blocking) {
    std::atomic<bool> called{false};
    auto done = std::async(std::launch::async, [&] {
      called = true;
      blocking();
    });
    while (!called) std::this_thread::yield();
    EXPECT_EQ(std::future_status::timeout, done.wait_for(300ms)) << "returned while a handler was running";
    g_journal.open_gate();
    ASSERT_EQ(std::future_status::ready, done.wait_for(kDeadline));
  }

  test_support::TempDir dir_{"obx5_bus_test"};
  const std::string log_ = dir_.file("debug.log");
  test_support::LogCapture capture_{log_};
  std::unique_ptr<BusLogic> bus_;
};

TEST_F(BusLogicTest, RunsPriorityMessagesFirstThenTheRestInPushOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> pushes;  // code, mode
    std::vector<int> order;
  };
  const Case cases[] = {
      {"normal only", {{1, 0}, {2, 0}, {3, 0}}, {1, 2, 3}},
      {"priority only", {{1, 1}, {2, 1}, {3, 1}}, {1, 2, 3}},
      {"priority pushed last", {{1, 0}, {2, 0}, {3, 1}}, {3, 1, 2}},
      {"interleaved", {{1, 0}, {2, 1}, {3, 0}, {4, 1}, {5, 0}}, {2, 4, 1, 3, 5}},
      {"an unknown mode is normal", {{1, 7}, {2, 0}, {3, 1}, {4, -1}}, {3, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_ = make_bus();
    for (auto [code, mode] : c.pushes) ASSERT_EQ(0, bus_->push(new Probe(code), mode));
    ASSERT_EQ(0, bus_->start());
    ASSERT_TRUE(g_journal.wait_ran(c.order.size()));
    ASSERT_EQ(0, bus_->stop(1));
    EXPECT_EQ(c.order, g_journal.read(&Journal::ran));
    EXPECT_EQ(0, g_journal.read(&Journal::wrong_owner));
    EXPECT_EQ(c.order.size(), g_journal.read(&Journal::deleted).size());
  }
}

TEST_F(BusLogicTest, LogsPushesAndRunsAndGoesOnPastThrowingHandlers) {
  EXPECT_EQ(EINVAL, bus_->push(nullptr));
  auto add = [&](int code, Act act, const char* comment) {
    auto* p = new Probe(code, act);
    p->comment = comment;
    ASSERT_EQ(0, bus_->push(p));
  };
  add(5, Act::kRecord, "first");
  add(6, Act::kThrow, "boom");
  add(7, Act::kThrowInt, "");
  add(8, Act::kRecord, "last");
  ASSERT_EQ(0, bus_->start());
  ASSERT_TRUE(g_journal.wait_ran(4));
  // The run's last line comes after the handler returned.
  ASSERT_TRUE(wait_for_line(log_, kFinishedUnknown, 2));
  const std::vector<std::string> expected = {
      pushed(5, "first"), pushed(6, "boom"), pushed(7, ""), pushed(8, "last"), kStarted,
      trying(5),          kFinishedUnknown,  trying(6),     finished_held(6),  trying(7),
      finished_held(7),   trying(8),         kFinishedUnknown,
  };
  EXPECT_EQ(expected, bus_lines(log_));
  // A held message is still freed, once.
  EXPECT_EQ((std::multiset<int>{5, 6, 7, 8}), g_journal.read(&Journal::deleted));
}

TEST_F(BusLogicTest, PostRuhBlockQueuesABalanceCheckOfTheAccountInNormalMode) {
  ASSERT_EQ(0, bus_->push(new Probe(1)));
  ASSERT_EQ(0, post_ruh_block(bus_.get(), 4711));
  ASSERT_EQ(0, bus_->start());
  ASSERT_TRUE(g_journal.wait_ran(2));
  // Normal mode: behind what was queued before it.
  EXPECT_EQ((std::vector<int>{1, kBlmBalanceCheck}), g_journal.read(&Journal::ran));
  EXPECT_EQ(4711, g_journal.read(&Journal::check_user_id));
  EXPECT_EQ(0, g_journal.read(&Journal::check_account_id));
  EXPECT_EQ("ruh block", g_journal.read(&Journal::check_comment));
  EXPECT_EQ(0, g_journal.read(&Journal::wrong_owner));
  EXPECT_EQ(1, count_of(bus_lines(log_), pushed(37, "ruh block")));
}

TEST_F(BusLogicTest, StopWaitsForTheRunningHandlerAndARestartRunsWhatWasQueued) {
  ASSERT_EQ(0, bus_->push(new Probe(1, Act::kBlock)));
  ASSERT_EQ(0, bus_->push(new Probe(2)));
  ASSERT_EQ(0, bus_->start());
  ASSERT_TRUE(g_journal.wait_event("run 1"));

  // Pushing while a message runs says so first; a null push says nothing more.
  ASSERT_EQ(0, bus_->push(new Probe(3), BusLogic::kModePriority));
  ASSERT_EQ(0, bus_->push(new Probe(4)));
  EXPECT_EQ(EINVAL, bus_->push(nullptr));
  const std::vector<std::string> lines = bus_lines(log_);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ((std::vector<std::string>{executing(1), pushed(3, ""), executing(1), pushed(4, ""), executing(1)}),
            std::vector<std::string>(lines.end() - 5, lines.end()));

  expect_blocked_until_gate_opens([&] { EXPECT_EQ(0, bus_->stop(1)); });
  // Stopped after the message it was running; the rest stays queued.
  EXPECT_EQ((std::vector<std::string>{"run 1", "end 1"}), g_journal.read(&Journal::events));
  EXPECT_EQ((std::multiset<int>{1}), g_journal.read(&Journal::deleted));

  ASSERT_EQ(0, bus_->start());
  ASSERT_TRUE(g_journal.wait_ran(4));
  EXPECT_EQ((std::vector<int>{1, 3, 2, 4}), g_journal.read(&Journal::ran));
  EXPECT_EQ(2, count_of(bus_lines(log_), kStarted));
}

bool thread_alive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Without join the old worker still ends after its message; a start meanwhile must not put a
// second worker beside it.
TEST_F(BusLogicTest, StopWithoutJoinThenStartStillRunsOneMessageAtATime) {
  ASSERT_EQ(0, bus_->push(new Probe(1, Act::kBlock)));
  ASSERT_EQ(0, bus_->start());
  ASSERT_TRUE(g_journal.wait_event("run 1"));
  EXPECT_EQ(0, bus_->stop(0));
  // start may wait for the old worker, so it gets a thread of its own.
  auto restarted = std::async(std::launch::async, [&] { return bus_->start(); });
  ASSERT_EQ(0, bus_->push(new Probe(2)));
  std::this_thread::sleep_for(300ms);  // the window in which 2 must not start beside 1
  EXPECT_EQ((std::vector<int>{1}), g_journal.read(&Journal::ran));
  g_journal.open_gate();
  ASSERT_EQ(std::future_status::ready, restarted.wait_for(kDeadline));
  EXPECT_EQ(0, restarted.get());
  ASSERT_TRUE(g_journal.wait_event("end 2"));
  EXPECT_EQ((std::vector<std::string>{"run 1", "end 1", "run 2", "end 2"}), g_journal.read(&Journal::events));
  EXPECT_EQ(1, g_journal.read(&Journal::max_depth));
  ASSERT_EQ(0, bus_->stop(1));
  // Every worker gone before the bus is destroyed, whatever went wrong above.
  for (pid_t tid : g_journal.read(&Journal::tids)) {
    test_support::wait_until([&] { return !thread_alive(tid); }, kDeadline);
    EXPECT_FALSE(thread_alive(tid)) << "worker " << tid << " outlived stop(1)";
  }
}

TEST_F(BusLogicTest, AMessagePostedByAHandlerRunsAfterTheCurrentOneNotInside) {
  ASSERT_EQ(0, bus_->push(new Probe(10, Act::kPostChild, 11)));
  ASSERT_EQ(0, bus_->push(new Probe(12)));
  ASSERT_EQ(0, bus_->start());
  ASSERT_TRUE(g_journal.wait_event("end 11"));
  EXPECT_EQ((std::vector<std::string>{"run 10", "end 10", "run 12", "end 12", "run 11", "end 11"}),
            g_journal.read(&Journal::events));
  EXPECT_EQ(1, g_journal.read(&Journal::max_depth));
  EXPECT_EQ(0, g_journal.read(&Journal::wrong_owner));
  const std::vector<std::string> lines = bus_lines(log_);
  const auto at = std::find(lines.begin(), lines.end(), pushed(11, "child"));
  ASSERT_NE(lines.end(), at);
  ASSERT_NE(lines.begin(), at);
  EXPECT_EQ(executing(10), at[-1]);
}

TEST_F(BusLogicTest, AnIdleWorkerLogsNothingAndStillSeesAPriorityMessage) {
  ASSERT_EQ(0, bus_->start());
  ASSERT_EQ(0, bus_->start());  // already running: no second worker
  ASSERT_TRUE(wait_for_line(log_, kStarted));
  const std::vector<std::string> before = bus_lines(log_);
  std::this_thread::sleep_for(300ms);  // the window observed, several 50 ms turns
  EXPECT_EQ(before, bus_lines(log_));
  EXPECT_EQ(1, count_of(before, kStarted));

  // No signal for this queue: the worker finds it on its next turn.
  ASSERT_EQ(0, bus_->push(new Probe(9), BusLogic::kModePriority));
  EXPECT_TRUE(g_journal.wait_ran(1));
}

TEST_F(BusLogicTest, MessagesLeftAtDestructionAreDeletedUnexecuted) {
  struct Case {
    const char* name;
    bool running;  // destroyed while the first message's handler runs
  };
  for (const Case& c : {Case{"never started", false}, Case{"destroyed during a handler", true}}) {
    SCOPED_TRACE(c.name);
    bus_ = make_bus();
    ASSERT_EQ(0, bus_->push(new Probe(1, c.running ? Act::kBlock : Act::kRecord)));
    if (c.running) {
      ASSERT_EQ(0, bus_->start());
      ASSERT_TRUE(g_journal.wait_event("run 1"));
    }
    ASSERT_EQ(0, bus_->push(new Probe(2), BusLogic::kModePriority));
    ASSERT_EQ(0, bus_->push(new Probe(3)));
    if (c.running)
      expect_blocked_until_gate_opens([&] { bus_.reset(); });
    else
      bus_.reset();
    EXPECT_EQ(c.running ? std::vector<int>{1} : std::vector<int>{}, g_journal.read(&Journal::ran));
    EXPECT_EQ((std::multiset<int>{1, 2, 3}), g_journal.read(&Journal::deleted));
  }
}

TEST_F(BusLogicTest, EveryMessageFromFourProducersRunsOnceOnTheWorker) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2500;
  constexpr int kBase = 100000;  // clear of the codes the bus knows
  ASSERT_EQ(0, bus_->start());
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        auto* m = new Probe(kBase + p * kEach + i);
        if (bus_->push(m, i % 5 == 0 ? BusLogic::kModePriority : BusLogic::kModeNormal) != 0) {
          ++refused;
          delete m;
        }
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_EQ(0, refused.load());
  ASSERT_TRUE(g_journal.wait_ran(kProducers * kEach, 60s));
  ASSERT_EQ(0, bus_->stop(1));

  const std::vector<int> ran = g_journal.read(&Journal::ran);
  EXPECT_EQ(static_cast<size_t>(kProducers * kEach), ran.size());
  std::vector<int> sorted = ran;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "a message ran twice";
  // Within one producer and one mode, push order holds.
  std::vector<int> last(2 * kProducers, -1);
  int out_of_order = 0;
  for (int code : ran) {
    const int p = (code - kBase) / kEach;
    const int i = (code - kBase) % kEach;
    int& prev = last[2 * p + (i % 5 == 0)];
    if (i < prev) ++out_of_order;
    prev = i;
  }
  EXPECT_EQ(0, out_of_order);
  EXPECT_EQ(static_cast<size_t>(kProducers * kEach), g_journal.read(&Journal::deleted).size());
  EXPECT_EQ(1u, g_journal.read(&Journal::threads).size());
  EXPECT_EQ(1, g_journal.read(&Journal::max_depth));
  EXPECT_EQ(0, g_journal.read(&Journal::wrong_owner));
}

// The resident set of this process in kB, from /proc.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

// Every charge posts a balance check: with the worker held, 10^6 of them for 1000 accounts
// (four producers) leave one waiting per account, the rest merged; once it runs, each
// account's check runs once, and a check after that queues anew.
TEST_F(BusLogicTest, BalanceChecksMergePerAccountWhileTheWorkerIsHeld) {
  constexpr int kAccounts = 1000;
  constexpr int kProducers = 4;
  constexpr int kEach = 250000;
  ASSERT_EQ(0, bus_->push(new Probe(1, Act::kBlock)));
  ASSERT_EQ(0, bus_->start());
  ASSERT_TRUE(g_journal.wait_event("run 1"));
  const long rss_before = rss_kb();
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  size_t most_queued = 0;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        if (post_ruh_block(bus_.get(), (p * kEach + i) % kAccounts + 1) != 0) ++refused;
    });
  for (std::thread& t : producers) t.join();
  most_queued = bus_->queued();
  const long rss_after = rss_kb();
  EXPECT_EQ(0, refused.load());
  EXPECT_EQ(static_cast<size_t>(kAccounts), most_queued);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed blocks in quarantine: the merged checks' memory only
  // comes back in a build without it.
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "kB more for 10^6 checks";
#else
  (void)rss_before;
  (void)rss_after;
#endif
  EXPECT_EQ(static_cast<size_t>(kAccounts), count_of(bus_lines(log_), pushed(37, "ruh block")));

  g_journal.open_gate();
  ASSERT_TRUE(g_journal.wait_ran(1 + kAccounts, 60s));
  ASSERT_EQ(0, post_ruh_block(bus_.get(), 5));
  ASSERT_TRUE(g_journal.wait_ran(2 + kAccounts));
  ASSERT_EQ(0, bus_->stop(1));
  const std::vector<int> ran = g_journal.read(&Journal::ran);
  EXPECT_EQ(static_cast<size_t>(kAccounts + 1), static_cast<size_t>(std::count(ran.begin(), ran.end(), kBlmBalanceCheck)));
  EXPECT_EQ(0u, bus_->queued());
}

// Mail waits for the mailer, not the worker, and at most BusMailer::kMaxQueued of it: more is
// refused, the caller keeping it; the first refusal of a spell says so, and so does its end.
TEST_F(BusLogicTest, MailBeyondTheMailersBoundIsRefused) {
  const auto new_mail = [](const std::string& to) {
    auto* m = new MailMessage();
    m->mail.to = to;
    return m;
  };
  for (size_t i = 0; i < BusMailer::kMaxQueued; ++i) ASSERT_EQ(0, bus_->push(new_mail("a@example.org")));
  EXPECT_EQ(0u, bus_->queued());
  EXPECT_EQ(BusMailer::kMaxQueued, bus_->mailer().queued());
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<MailMessage> kept(new_mail("late@example.org"));
    EXPECT_EQ(ENOBUFS, bus_->push(kept.get()));
  }
  const std::vector<std::string> lines = test_support::read_lines(log_);
  const std::string full = "BusMailer: The mail queue is full (1024 mails wait): mail to late@example.org refused, and "
                           "more until the relay takes some";
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
              return test_support::unstamped(l) == " ERROR : " + full;
            }));
  for (BusMessage* m : bus_->take_queued_for_test()) delete m;
  ASSERT_EQ(0, bus_->push(new_mail("a@example.org")));
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return test_support::read_file(log_).find(
                   "BusMailer: The mail queue takes mail again; 2 mails were refused while it was full") !=
               std::string::npos;
      },
      kDeadline));
}

// The dispatcher on its own, on the calling thread.
std::string g_trace;
BusMessage* g_taken = nullptr;

int h_a(BusMessage*&) {
  g_trace += 'a';
  return 0;
}
int h_b(BusMessage*&) {
  g_trace += 'b';
  return 0;
}
int h_stop(BusMessage*&) {
  g_trace += 's';
  return 5;
}
int h_take(BusMessage*& msg) {
  g_trace += 't';
  g_taken = msg;
  msg = nullptr;
  return 0;
}
int h_throw(BusMessage*&) {
  g_trace += 'x';
  throw std::runtime_error("handler failed");
}

TEST(BusQTest, DispatchRunsTheListsInOrderAndStopsWhereTheHandlersSay) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, BusQ::Handler>> handlers;  // list, handler, in registration order
    std::string trace;
    int result;
    bool held;  // the caller still has the message afterwards
  };
  const Case cases[] = {
      {"no handlers", {}, "", 0, false},
      {"list 1 before list 2", {{2, h_b}, {1, h_a}}, "ab", 0, false},
      {"only lists 1 and 2 exist", {{0, h_a}, {3, h_a}, {2, nullptr}, {2, h_b}}, "b", 0, false},
      {"non-zero ends list 1, list 2 still runs", {{1, h_stop}, {1, h_a}, {2, h_b}}, "sb", 0, false},
      {"non-zero ends list 2 and is the result", {{2, h_a}, {2, h_stop}, {2, h_b}}, "as", 5, false},
      {"a handler that takes the message ends the run", {{1, h_take}, {1, h_a}, {2, h_b}}, "t", 0, false},
      {"a throw ends the run and leaves the message", {{1, h_a}, {2, h_throw}, {2, h_b}}, "ax", EINVAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_journal.reset(nullptr);
    g_trace.clear();
    g_taken = nullptr;
    BusQ q;
    for (auto [list, h] : c.handlers) q.add_handler(list, h);
    Probe* const probe = new Probe(1);
    BusMessage* msg = probe;
    EXPECT_EQ(c.result, q.dispatch(msg));
    EXPECT_EQ(c.trace, g_trace);
    EXPECT_EQ(c.held ? probe : nullptr, msg);
    // Deleted by the dispatcher unless the caller or the taking handler still has it.
    const bool kept = c.held || g_taken;
    EXPECT_EQ(kept ? 0u : 1u, g_journal.read(&Journal::deleted).size());
    delete msg;
    delete g_taken;
    EXPECT_EQ(1u, g_journal.read(&Journal::deleted).size());
  }
}

}  // namespace
