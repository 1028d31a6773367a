#pragma once
// The tray notifier's application: start-up, the worker that connects, the refresh timer, what
// the session's results show, suspend and resume, and the end with its hand-over to updater
// or a restart. Everything runs on the UI thread but the worker's Connect; the worker works on
// a copy of the connection settings and hands its result over by a queued event, and while it
// runs no other call touches the session.
#include <QString>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tray/app/InstanceLock.h"
#include "tray/app/TrayIcon.h"
#include "tray/lang/MsdPathResolver.h"

class QObject;

namespace tray {

class CAboutDlg;
class CMessageDlg;
class CSettingsDlg;
class MessageBoxes;
class MessageStore;
class PowerWatch;
class TraySession;
class TraySettings;

struct TrayAppOptions {
  std::string program_name;    // "" = the executable's file name
  std::string program_folder;  // ending in '/'; "" = the executable's folder
  TrayHost host;               // empty functions = QSystemTrayIcon's answers
  bool end_on_signals = true;  // SIGTERM, SIGHUP end the program (one watcher per process)
  bool watch_power = true;     // logind's PrepareForSleep, when there is a system bus
  int connect_ms = 10000;      // the session's limits
  int reply_ms = 30000;
};

// What main does once QApplication is gone: end with status, or replace the process.
struct ExitPlan {
  int status = 0;
  std::string path;               // "" = no exec
  std::vector<std::string> argv;  // argv[0] included
};

class CTrayApp {
 public:
  static constexpr const char* kUpdater = "updater";

  CTrayApp(MessageBoxes& boxes, TrayAppOptions options);
  ~CTrayApp();
  CTrayApp(const CTrayApp&) = delete;
  CTrayApp& operator=(const CTrayApp&) = delete;

  // The start-up steps; false: end now with start_status() and none of the exit sequence.
  bool InitInstance();
  int start_status() const { return start_status_; }
  // The end: dialogs closed, Suspend, icon hidden, the lock released, and what to exec.
  ExitPlan ExitInstance();

  // A connect attempt on the worker when not connected and none is running.
  void StartWorker();
  // The worker's result on the UI thread (param 1: the version differs); then the worker's
  // turn is over. A result of a turn that WaitForWorker ended is dropped.
  void OnWorkerResult(long param, unsigned long turn);
  void OnConnected();
  void OnVersionDiffers();
  void OnSettingsApplied();
  void OnTimerTick();
  void UpdateTray(bool messages_arrived);
  void Suspend();
  void ToggleInternet();
  void RefreshUserInfoIfStale();
  QString WebPageUrl() const;
  void ShowSettings();
  void ShowAbout();
  void ShowMessages();
  void ResetRefreshTimer();
  // Power and the session's end, as the icon window routes them.
  void OnPowerEvent(long code);
  void OnEndSession();
  // The menu's EXIT and the version and language paths: the event loop ends.
  void Quit();

  // The session is connected and no worker holds it.
  bool SessionReady() const;
  bool worker_busy() const { return busy_.load(); }
  // Waits for a running worker to end (its Connect is bounded by the session's time limits);
  // a result it posted is then dropped, the session left as it is, and the turn is over.
  void WaitForWorker();
  bool quit_requested() const { return quit_requested_; }

  TrayIcon* icon() const { return icon_.get(); }
  TraySession* session() const { return session_.get(); }
  TraySettings* settings() const { return settings_.get(); }
  MessageStore* store() const { return store_.get(); }
  CSettingsDlg* settings_dlg() const { return settings_dlg_.get(); }
  CAboutDlg* about_dlg() const { return about_dlg_.get(); }
  CMessageDlg* message_dlg() const { return message_dlg_.get(); }
  QTimer& timer() { return timer_; }
  const std::string& program_folder() const { return folder_; }

 private:
  struct Connection {
    std::string address;
    int port = 0;
    std::string login;
    std::string password;
    std::string ca_file;
  };
  void Worker(Connection c, unsigned long turn);

  MessageBoxes& boxes_;
  TrayAppOptions options_;
  std::string name_;
  std::string folder_;
  int start_status_ = 0;
  InstanceLock lock_;
  MsdPathResolver resolver_;
  bool version_differs_ = false;
  bool language_changed_ = false;
  bool dialogs_created_ = false;
  bool user_info_stale_ = false;
  bool first_connect_ = true;
  bool quit_requested_ = false;
  std::unique_ptr<TraySettings> settings_;
  std::unique_ptr<TrayIcon> icon_;
  std::unique_ptr<CSettingsDlg> settings_dlg_;
  std::unique_ptr<CAboutDlg> about_dlg_;
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<TraySession> session_;
  std::unique_ptr<CMessageDlg> message_dlg_;
  std::unique_ptr<PowerWatch> power_;
  QTimer timer_;
  std::atomic<bool> busy_{false};  // test-and-set: one worker at a time
  bool handing_over_ = false;      // the worker's result is being handled
  // The turn whose result the worker posted: stored before the event is posted, read when it
  // arrives, so the session's writes on the worker are seen on the UI thread without relying
  // on the event queue's own lock.
  std::atomic<unsigned long> posted_turn_{0};
  unsigned long turn_ = 0;         // UI thread only
  std::thread worker_;
};

// Sends the end-of-session event to window from a signal watcher thread (queued).
void PostEndSession(QObject* window);

}  // namespace tray
