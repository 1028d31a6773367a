#include "tray/ui/OutsideLinks.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace tray {

bool IsOutsideLink(const QUrl& url) {
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme();  // QUrl keeps schemes in lower case
  if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool OpenOutside(const QUrl& url) {
  if (!IsOutsideLink(url)) return false;
  if (QDesktopServices::openUrl(url)) return true;
  // Platforms without desktop services (offscreen, some minimal ones) report failure without
  // starting anything, so this never opens a link twice.
  return QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{url.toString(QUrl::FullyEncoded)});
}

}  // namespace tray
