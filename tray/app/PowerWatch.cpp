/*
 * Turns logind's PrepareForSleep signal into power events for the window and holds a sleep delay
 * inhibitor between them, first taken in the constructor once the signal is connected.
 */
#include "tray/app/PowerWatch.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

#include "tray/app/IconWnd.h"

namespace tray {
namespace {
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
}  // namespace

PowerWatch::PowerWatch(QObject* window, QDBusConnection bus) : window_(window), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  active_ = bus_.connect(kService, kPath, kManager, "PrepareForSleep", this, SLOT(PrepareForSleep(bool)));
  if (active_) TakeInhibitor();
}

void PowerWatch::TakeInhibitor() {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, "Inhibit");
  call << QStringLiteral("sleep") << QCoreApplication::applicationName()
       << QStringLiteral("Switching the Internet off and closing the session") << QStringLiteral("delay");
  QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call, QDBus::Block, 5000);
  // A refused call, or one unanswered after 5000 ms, leaves inhibitor_ as it was; power events
  // still arrive, but sleep is not held up for them.
  if (reply.isValid()) inhibitor_ = reply.value();
}

void PowerWatch::PrepareForSleep(bool start) {
  WindowEvent e(kPowerEvent, start ? kPowerSuspend : kPowerResume);
  // sendEvent returns only after the window has handled the event; with a posted one the inhibitor
  // would be gone before the suspend work began.
  QCoreApplication::sendEvent(window_, &e);
  if (start) {
    inhibitor_ = QDBusUnixFileDescriptor();  // closing it lets the machine sleep
  } else {
    TakeInhibitor();
  }
}

}  // namespace tray
