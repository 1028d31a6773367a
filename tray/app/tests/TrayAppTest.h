#pragma once
// What the application tests share: the fake core (tray/tests/fake_core.py) as a child process,
// and a fixture with its own program folder, registry file and data directory, that starts
// CTrayApp on them and pumps its events.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tray/app/TrayApp.h"
#include "tray/ui/tests/TrayUiTest.h"

namespace tray_test {

inline constexpr const char* kLogin = "traffic";
inline constexpr const char* kPassword = "Tr4ffic-pass";
inline constexpr const char* kProgramName = "OBX5_traybox";

// The calls' lines in the fake core's log.
inline std::string Call(int code) { return "call " + std::to_string(code); }
inline std::string Call(int code, int arg) { return Call(code) + " " + std::to_string(arg); }
enum Code : int {
  kGetVersion = -0x45,
  kSwitch = -0x4007,
  kState = -0x4026,
  kUserInfo = -0x4027,
  kNewMessages = -0x4028,
  kOffOnExit = -0x4030,
};

// fake_core.py on 127.0.0.1 with TLS on the lumo_certs fixture's server certificate; every
// connection, login and call in its log (--log-session). Killed by its pid at the end.
class FakeCore {
 public:
  FakeCore(const std::string& log, const std::vector<std::string>& extra = {});
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  int port() const { return port_; }
  std::vector<std::string> log() const;
  // The log's lines from the n-th on.
  std::vector<std::string> log_from(size_t n) const;
  void Stop();

 private:
  std::string log_path_;
  int pid_ = -1;
  int port_ = 0;
};

// A port where nothing listens.
int ClosedPort();

class TrayAppTest : public testing::Test {
 protected:
  TrayAppTest();
  ~TrayAppTest() override;

  // A new data directory, registry file and config directory (named after tag).
  void FreshHome(const std::string& tag);
  // Registry values for a full load against port (the CA of lumo_certs).
  void WriteSettings(int port, int last_message_check = 0, bool switch_on_start = true, int refresh_time = 120);
  // The app on the fixture's folder (a tray host that takes the icon and shows balloons).
  tray::CTrayApp& StartApp(tray::TrayHost host = {});
  // Settings for core, the app, and its events until the worker's turn is over connected.
  tray::CTrayApp& StartConnected(const FakeCore& core, int last_message_check = 0);
  // Pumps the event loop until done() or the time is up.
  template <class Done>
  bool Pump(Done&& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(8000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }
  // The core's log from line seen on, once it shows the session's end.
  std::vector<std::string> LogToTerminate(const FakeCore& core, size_t seen) {
    Pump([&] { return !core.log().empty() && core.log().back() == "terminate"; });
    return core.log_from(seen);
  }
  // The worker's turn over, the session connected.
  bool PumpUntilConnected() {
    return Pump([this] { return !app_->worker_busy() && app_->SessionReady(); });
  }
  // Started and the worker's turn over: connected or not.
  bool PumpUntilIdle();
  std::string RegistryText() const;

  test_support::TempDir dir_{"obx5_tray_app"};
  std::string folder_;  // the program's folder, with the language files
  std::string log_;     // the fake core's log
  std::string registry_;
  RecordingMessageBoxes boxes_;
  tray::TrayAppOptions options_;
  std::unique_ptr<tray::CTrayApp> app_;
};

}  // namespace tray_test
