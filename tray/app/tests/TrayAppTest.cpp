#include "tray/app/tests/TrayAppTest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <filesystem>

#include "tests/support/Files.h"
#include "tray/settings/TraySettings.h"

extern char** environ;

namespace tray_test {

FakeCore::FakeCore(const std::string& log, const std::vector<std::string>& extra) : log_path_(log) {
  const std::string certs = OBX5_LUMO_CERTS;
  std::vector<std::string> args = {"/usr/bin/python3", OBX5_FAKE_CORE, "--login", kLogin, "--password", kPassword,
                                   "--cert", certs + "/server.pem", "--key", certs + "/server.key", "--log", log,
                                   "--log-session"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start the fake core");
  }
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1) line += c;
  close(out[0]);
  if (line.rfind("port ", 0) != 0) {
    Stop();
    throw std::runtime_error("the fake core did not start");
  }
  port_ = std::stoi(line.substr(5));
}

FakeCore::~FakeCore() { Stop(); }

void FakeCore::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<std::string> FakeCore::log() const { return test_support::read_lines(log_path_); }

std::vector<std::string> FakeCore::log_from(size_t n) const {
  std::vector<std::string> all = log();
  return n < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(n), all.end())
                        : std::vector<std::string>{};
}

int ClosedPort() {
  // Bound and closed again: nothing listens there for the test's while.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TrayAppTest::TrayAppTest() : folder_(dir_.file("program") + "/"), log_(dir_.file("core.log")) {
  std::filesystem::create_directories(folder_);
  for (const char* lang : {"language_eng.msd", "language_rus.msd"}) {
    std::filesystem::copy_file(std::string(OBX5_TRAY_LANG_DIR) + "/" + lang, folder_ + lang);
  }
  FreshHome("");
  options_.program_name = kProgramName;
  options_.program_folder = folder_;
  options_.end_on_signals = false;
  options_.watch_power = false;
  options_.connect_ms = 3000;
  options_.reply_ms = 3000;
}

TrayAppTest::~TrayAppTest() { app_.reset(); }

void TrayAppTest::FreshHome(const std::string& tag) {
  for (const char* sub : {"data", "config"}) std::filesystem::create_directories(dir_.file(sub + tag));
  setenv("XDG_DATA_HOME", dir_.file("data" + tag).c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir_.file("config" + tag).c_str(), 1);
  registry_ = dir_.file("registry" + tag);
  setenv("OBX5_USER_REGISTRY_FILE", registry_.c_str(), 1);
}

void TrayAppTest::WriteSettings(int port, int last_message_check, bool switch_on_start, int refresh_time) {
  tray::TraySettings s(kProgramName);
  s.address = "127.0.0.1";
  s.web_server_address = "portal.example.net";
  s.port = port;
  s.login = kLogin;
  s.password = kPassword;
  s.ca_file = std::string(OBX5_LUMO_CERTS) + "/ca.pem";
  s.refresh_time = refresh_time;
  s.left = 100;
  s.top = 100;
  s.right = 450;
  s.bottom = 350;
  s.last_message_check = last_message_check;
  s.switch_internet_on_start = switch_on_start;
  ASSERT_TRUE(s.Save());
}

tray::CTrayApp& TrayAppTest::StartApp(tray::TrayHost host) {
  if (!host.available) host.available = [] { return true; };
  if (!host.balloons) host.balloons = [] { return true; };
  options_.host = host;
  app_ = std::make_unique<tray::CTrayApp>(boxes_, options_);
  EXPECT_TRUE(app_->InitInstance());
  return *app_;
}

tray::CTrayApp& TrayAppTest::StartConnected(const FakeCore& core, int last_message_check) {
  WriteSettings(core.port(), last_message_check);
  tray::CTrayApp& app = StartApp();
  EXPECT_TRUE(PumpUntilConnected()) << "not connected";
  return app;
}

bool TrayAppTest::PumpUntilIdle() {
  return Pump([this] { return !app_->worker_busy(); });
}

std::string TrayAppTest::RegistryText() const { return test_support::read_file(registry_); }

}  // namespace tray_test
