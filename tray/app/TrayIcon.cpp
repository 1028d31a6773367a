#include "tray/app/TrayIcon.h"

#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "tray/app/IconWnd.h"

// The icons are linked from a static library: nothing else would keep them.
static void LoadIconResources() { Q_INIT_RESOURCE(icons); }

namespace tray {

QString IconResource(int id) {
  static const bool loaded = (LoadIconResources(), true);
  (void)loaded;
  return id == TrayIcon::kIconProgram ? QStringLiteral(":/icons/program_128.png") : QStringLiteral(":/icons/tray_%1.png").arg(id);
}

QString CutChars(const QString& text, int n) {
  const QList<uint> points = text.toUcs4();
  if (points.size() <= n) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), n);
}

TrayIcon::TrayIcon(CTrayApp& app, TrayHost host)
    : host_(std::move(host)), window_(std::make_unique<CIconWnd>(app)), tray_(std::make_unique<QSystemTrayIcon>()) {
  if (!host_.available) host_.available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!host_.balloons) host_.balloons = [] { return QSystemTrayIcon::supportsMessages(); };
  tray_->setContextMenu(window_->menu());
  CIconWnd* w = window_.get();
  // The icon's events reach the window as the tray events the tests post.
  connect(tray_.get(), &QSystemTrayIcon::activated, w, [w](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) {
      WindowEvent e(kTrayNotifyEvent, kTrayLeftClick);
      QCoreApplication::sendEvent(w, &e);
    }
  });
  connect(tray_.get(), &QSystemTrayIcon::messageClicked, w, [w] {
    // On X a right click on the icon while the balloon shows counts as a click on the balloon
    // too, after the menu opened: the menu wins.
    if (w->menu()->isVisible()) return;
    WindowEvent e(kTrayNotifyEvent, kTrayBalloonClick);
    QCoreApplication::sendEvent(w, &e);
  });
  SetIcon(kIconNotConnected);
}

TrayIcon::~TrayIcon() {
  if (shown_) tray_->hide();
  // The menu belongs to the window; the tray must not point at it after.
  tray_.reset();
}

int TrayIcon::Show() {
  if (shown_) return kTrayAlreadyShown;
  if (!host_.available()) return kTrayRefused;
  tray_->show();
  shown_ = true;
  return kTrayDone;
}

int TrayIcon::Hide() {
  if (!shown_) return kTrayNotShown;
  tray_->hide();
  shown_ = false;
  return kTrayDone;
}

int TrayIcon::SetTip(const QString& text) {
  if (!shown_) return kTrayNotShown;
  tray_->setToolTip(CutChars(text, kTipChars));
  return host_.available() ? kTrayDone : kTrayRefused;
}

int TrayIcon::ShowBalloon(const QString& title, const QString& text) {
  if (!shown_) return kTrayNotShown;
  if (!host_.balloons()) return kTrayRefused;
  tray_->showMessage(CutChars(title, kTitleChars), CutChars(text, kBalloonChars), QSystemTrayIcon::Information,
                     kBalloonMs);
  return kTrayDone;
}

void TrayIcon::SetIcon(int id) {
  icon_id_ = id;
  tray_->setIcon(QIcon(IconResource(id)));
  window_->SetOnOffText(id);
}

QString TrayIcon::tip() const { return tray_->toolTip(); }

}  // namespace tray
