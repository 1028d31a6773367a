#pragma once
// The icon in the desktop's notification area, over QSystemTrayIcon, with the hidden icon
// window that takes its events. Results: 0 done, 1 refused (no tray host; for a balloon, a host
// that shows none), 2 already shown, 3 not shown.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace tray {

class CIconWnd;
class CTrayApp;

enum TrayResult : int { kTrayDone = 0, kTrayRefused = 1, kTrayAlreadyShown = 2, kTrayNotShown = 3 };

// Whether the desktop has a tray host and shows balloons; QSystemTrayIcon's answers unless a
// test gives its own.
struct TrayHost {
  std::function<bool()> available;
  std::function<bool()> balloons;
};

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIconNotConnected = 130;
  static constexpr int kIconInternetOff = 132;
  static constexpr int kIconInternetOn = 133;
  static constexpr int kIconProgram = 128;
  static constexpr int kTipChars = 127;
  static constexpr int kBalloonChars = 255;
  static constexpr int kTitleChars = 63;
  static constexpr int kBalloonMs = 15000;

  // The window and the icon 130, not yet shown.
  TrayIcon(CTrayApp& app, TrayHost host);
  ~TrayIcon() override;

  int Show();
  int Hide();
  int SetTip(const QString& text);
  int ShowBalloon(const QString& title, const QString& text);
  // Also while hidden: the icon it shows next, and the ONOFF text.
  void SetIcon(int id);

  CIconWnd* window() const { return window_.get(); }
  QSystemTrayIcon* tray() const { return tray_.get(); }
  int icon_id() const { return icon_id_; }
  bool shown() const { return shown_; }
  QString tip() const;

 private:
  TrayHost host_;
  std::unique_ptr<CIconWnd> window_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  int icon_id_ = kIconNotConnected;
  bool shown_ = false;
};

// The resource's icon: 128, 130, 132 or 133.
QString IconResource(int id);
// text cut to at most n characters (code points, never inside one).
QString CutChars(const QString& text, int n);

}  // namespace tray
