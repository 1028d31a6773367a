// Suspend and resume from a fake logind on a private D-Bus daemon: the power events reach the
// window, the delay inhibitor is held while awake and let go only once the suspend is handled.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QThread>
#include <atomic>
#include <mutex>
#include <vector>

#include "tests/support/WaitUntil.h"
#include "tray/app/IconWnd.h"
#include "tray/app/PowerWatch.h"

extern char** environ;

namespace tray {
namespace {

// dbus-daemon --session on a socket of its own, ended by its pid.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const char* argv[] = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  QString address() const { return QString::fromStdString(address_); }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// logind's manager as far as the watch uses it: Inhibit hands out the write end of a fresh
// pipe; the test keeps the read ends, which see the end once every copy is closed.
class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  ~FakeLogind() override {
    for (int fd : read_ends) close(fd);
  }

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    QDBusUnixFileDescriptor fd(p[1]);  // a copy
    close(p[1]);
    std::lock_guard<std::mutex> lock(mu);
    read_ends.push_back(p[0]);
    calls.push_back(what + " " + mode);
    return fd;
  }

 public:
  std::mutex mu;
  std::vector<int> read_ends;  // guarded by mu
  std::vector<QString> calls;  // guarded by mu
};

// Whether every copy of the pipe's write end is closed.
bool Released(int read_end) {
  pollfd p{read_end, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

class PowerWindow : public QObject {
 public:
  std::function<void(long)> on_power;
  std::vector<long> seen;
  bool event(QEvent* e) override {
    if (e->type() != static_cast<QEvent::Type>(kPowerEvent)) return QObject::event(e);
    const long code = static_cast<WindowEvent*>(e)->param();
    seen.push_back(code);
    if (on_power) on_power(code);
    return true;
  }
};

void Pump(const std::function<bool()>& done) {
  test_support::wait_until(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      std::chrono::seconds(5));
}

TEST(PowerWatch, SuspendAndResumeWithTheInhibitorHeldWhileAwake) {
  PrivateBus daemon;
  ASSERT_FALSE(daemon.address().isEmpty());
  // The fake answers on its own thread: the watch's Inhibit call blocks the test's.
  QThread logind_thread;
  FakeLogind* logind = new FakeLogind;
  logind->moveToThread(&logind_thread);
  logind_thread.start();
  {
    QDBusConnection fake = QDBusConnection::connectToBus(daemon.address(), "fake-logind");
    ASSERT_TRUE(fake.isConnected());
    ASSERT_TRUE(fake.registerService("org.freedesktop.login1"));
    ASSERT_TRUE(fake.registerObject("/org/freedesktop/login1", logind, QDBusConnection::ExportAllSlots));
    QDBusConnection bus = QDBusConnection::connectToBus(daemon.address(), "watch");

    PowerWindow window;
    auto inhibitors = [&] {
      std::lock_guard<std::mutex> lock(logind->mu);
      return logind->read_ends;
    };
    {
      PowerWatch watch(&window, bus);
      ASSERT_TRUE(watch.active());
      ASSERT_EQ(inhibitors().size(), 1u);
      EXPECT_EQ(logind->calls[0], "sleep delay");
      EXPECT_FALSE(Released(inhibitors()[0]));

      bool held_while_handled = false;
      window.on_power = [&](long code) {
        if (code == kPowerSuspend) held_while_handled = !Released(inhibitors()[0]);
      };
      auto emit_sleep = [&](bool start) {
        QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                    "PrepareForSleep");
        m << start;
        ASSERT_TRUE(fake.send(m));
      };
      emit_sleep(true);
      Pump([&] { return !window.seen.empty(); });
      EXPECT_EQ(window.seen, std::vector<long>{kPowerSuspend});
      EXPECT_TRUE(held_while_handled);
      EXPECT_TRUE(Released(inhibitors()[0]));

      emit_sleep(false);
      Pump([&] { return window.seen.size() == 2; });
      EXPECT_EQ(window.seen, (std::vector<long>{kPowerSuspend, kPowerResume}));
      ASSERT_EQ(inhibitors().size(), 2u);  // taken again
      EXPECT_FALSE(Released(inhibitors()[1]));
    }
    EXPECT_TRUE(Released(inhibitors()[1]));  // the watch's end lets it go
    fake.unregisterObject("/org/freedesktop/login1");
  }
  QDBusConnection::disconnectFromBus("fake-logind");
  QDBusConnection::disconnectFromBus("watch");
  logind_thread.quit();
  logind_thread.wait();
  delete logind;
}

TEST(PowerWatch, NoBusNoPowerEvents) {
  PowerWindow window;
  PowerWatch watch(&window, QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "none"));
  EXPECT_FALSE(watch.active());
  QDBusConnection::disconnectFromBus("none");
}

}  // namespace
}  // namespace tray

#include "PowerWatch_test.moc"
