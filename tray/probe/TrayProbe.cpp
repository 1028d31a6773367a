// obx5_tray_probe: the tray notifier's settings and one round of its calls, for scripts and
// tests on a machine without a display. The program name is the tray's, so it reads and
// writes the tray's own settings.
//   init ADDRESS PORT LOGIN [CAFILE]   the password on stdin; the settings checked and saved
//   once                               load, connect, the three calls of a tick, save
// once exits with the connect result (10: the settings did not load). The password is never
// printed.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/Signals.h"
#include "tray/lang/MsdPathResolver.h"
#include "tray/messages/MessageStore.h"
#include "tray/session/TraySession.h"
#include "tray/settings/TraySettings.h"

namespace {

constexpr const char* kProgramName = "OBX5_traybox";
constexpr int kLoadFailed = 10;

int usage() {
  std::fprintf(stderr, "usage: obx5_tray_probe init ADDRESS PORT LOGIN [CAFILE]  (password on stdin)\n"
                       "       obx5_tray_probe once\n");
  return 2;
}

// 1..65535 written as plain digits, else 0.
int parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::atoi(text.c_str());
  return port <= 65535 ? port : 0;
}

int init(int argc, char** argv) {
  if (argc < 5 || argc > 6) return usage();
  tray::TraySettings s(kProgramName);
  (void)s.Load();  // what was there before stays unless given here
  s.address = argv[2];
  s.port = parse_port(argv[3]);
  s.login = argv[4];
  s.ca_file = argc == 6 ? argv[5] : "";
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // The settings dialog's checks.
  const char* wrong = s.address.empty() ? "no address"
                      : s.port == 0     ? "the port must be 1 to 65535"
                      : s.login.empty() ? "no login"
                      : password.empty() ? "no password on stdin"
                                         : nullptr;
  if (wrong) {
    OPENSSL_cleanse(password.data(), password.size());
    std::fprintf(stderr, "init: %s\n", wrong);
    return 2;
  }
  s.password = password;
  OPENSSL_cleanse(password.data(), password.size());
  s.valid = true;
  if (!s.Save()) {
    std::fprintf(stderr, "init: the settings could not be saved\n");
    return 1;
  }
  return 0;
}

void report(const char* call, int rc) {
  if (rc != tray::kCallDone) std::printf("%s failed %d\n", call, rc);
}

int once() {
  tray::TraySettings s(kProgramName);
  if (!s.Load()) {
    std::printf("load failed\n");
    return kLoadFailed;
  }
  tray::MsdPathResolver resolver;
  resolver.Init(s.language_suffix);
  tray::MessageStore store(resolver);
  tray::TraySession session;
  session.SetServer(s.address, s.port);
  session.SetCredentials(s.login, s.password);
  session.SetCaFile(s.ca_file);
  session.SetMessageStore(&store);
  const int connect = session.Connect();
  std::printf("connect %d\n", connect);
  if (connect == tray::kConnected) {
    const int state = session.GetInternetState();
    bool arrived = false;
    const int messages = session.GetNewMessages(&s.last_message_check, &arrived);
    const int info = session.GetUserInfo();
    if (state == tray::kCallDone)
      std::printf("state %d balance %.2f\n", session.internet_state(), session.balance());
    report("state", state);
    if (info == tray::kCallDone) std::printf("accounts %zu\n", session.accounts().size());
    report("accounts", info);
    if (messages == tray::kCallDone) std::printf("messages %zu\n", store.size());
    report("messages", messages);
  }
  std::fflush(stdout);
  if (!s.Save()) std::fprintf(stderr, "once: the settings could not be saved\n");
  session.Disconnect();
  return connect;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "init") return init(argc, argv);
  if (command == "once" && argc == 2) return once();
  return usage();
}
