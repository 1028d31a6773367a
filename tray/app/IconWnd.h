#pragma once
// The tray's hidden window: every notification of the program reaches the application
// through its event(): the icon's clicks, the settings dialog's OK, the worker's result, power
// and end-of-session events. Each is a WindowEvent, posted or sent; the tests post the same.
// It owns menu 129, the icon's one context menu, whose accounts submenu is rebuilt each time
// before it opens.
#include <QEvent>
#include <QWidget>

class QAction;
class QMenu;

namespace tray {

class CTrayApp;

// The events the window takes, as the window messages they stand for.
enum WindowEventType : int {
  kTrayNotifyEvent = QEvent::User + 1,     // param: a TrayNotify code
  kSettingsAppliedEvent = QEvent::User + 2,
  kWorkerResultEvent = QEvent::User + 3,   // param 1: the core's version differs; else connected
  kPowerEvent = QEvent::User + 4,          // param: a PowerEvent code
  kEndSessionEvent = QEvent::User + 5,     // SIGTERM, SIGHUP, the desktop session's end
};

// The icon's events.
enum TrayNotify : int {
  kTrayContextMenu = 0x7B,
  kTrayLeftClick = 0x202,
  kTrayRightClick = 0x205,
  kTrayBalloonClick = 0x405,
};

enum PowerEvent : int { kPowerSuspend = 4, kPowerResumeCritical = 6, kPowerResume = 7 };

// Menu 129's commands.
enum MenuCommand : int {
  kCmdOnOff = 32777,
  kCmdWebPage = 32778,
  kCmdMessages = 32779,
  kCmdSettings = 32780,
  kCmdAbout = 32781,
  kCmdExit = 32782,
};

class WindowEvent : public QEvent {
 public:
  // tag: the worker's turn a result belongs to.
  WindowEvent(WindowEventType type, long param = 0, unsigned long tag = 0)
      : QEvent(static_cast<QEvent::Type>(type)), param_(param), tag_(tag) {}
  long param() const { return param_; }
  unsigned long tag() const { return tag_; }

 private:
  long param_;
  unsigned long tag_;
};

class CIconWnd : public QWidget {
  Q_OBJECT

 public:
  // Title: language text 0; the menu's texts from the language table.
  explicit CIconWnd(CTrayApp& app);
  ~CIconWnd() override;

  QMenu* menu() const { return menu_; }
  // The command's item ("32777" ... as object names too).
  QAction* command(MenuCommand id) const;
  // The accounts submenu's item, present from the first time the menu opened.
  QAction* accounts_item() const { return accounts_; }

  // ONOFF: text 11 while icon 133 is set, else 12.
  void SetOnOffText(int icon_id);
  void OnMenuCommand(int id);
  // Before the menu opens: the account list fetched when stale, then the items' state.
  void PrepareMenu();

 protected:
  bool event(QEvent* e) override;

 private:
  void OnTrayNotify(long code);

  CTrayApp& app_;
  QMenu* menu_;
  QAction* accounts_ = nullptr;
};

}  // namespace tray
