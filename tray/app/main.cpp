// OBX5_traybox: the subscriber's tray notifier.
#include <unistd.h>

#include <QApplication>
#include <csignal>
#include <vector>

#include "tray/app/TrayApp.h"
#include "tray/ui/MessageBoxes.h"

int main(int argc, char** argv) {
  tray::ExitPlan plan;
  {
    QApplication app(argc, argv);
    tray::QtMessageBoxes boxes;
    tray::CTrayApp tray_app(boxes, tray::TrayAppOptions{});
    if (!tray_app.InitInstance()) return tray_app.start_status();
    if (!tray_app.quit_requested()) QApplication::exec();
    plan = tray_app.ExitInstance();
  }
  if (plan.path.empty()) return plan.status;
  // SIG_IGN would survive the exec.
  std::signal(SIGPIPE, SIG_DFL);
  std::vector<char*> args;
  for (std::string& a : plan.argv) args.push_back(a.data());
  args.push_back(nullptr);
  execv(plan.path.c_str(), args.data());
  return 0;
}
