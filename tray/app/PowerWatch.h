#pragma once
// Suspend and resume from logind (PrepareForSleep on the system bus), as power events to the
// icon window. A delay inhibitor is held while awake, so the session is closed before the
// machine sleeps; it is let go once the suspend event is handled and taken again on resume.
// Without a system bus (a test machine) there are no power events.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace tray {

class PowerWatch : public QObject {
  Q_OBJECT

 public:
  // bus: logind's, the system bus; tests give their own.
  explicit PowerWatch(QObject* window, QDBusConnection bus = QDBusConnection::systemBus());
  bool active() const { return active_; }

 private slots:
  void PrepareForSleep(bool start);

 private:
  void TakeInhibitor();

  QObject* window_;
  QDBusConnection bus_;
  bool active_ = false;
  QDBusUnixFileDescriptor inhibitor_;
};

}  // namespace tray
