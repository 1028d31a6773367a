#pragma once
// Links in what the core sends open outside the program, and only web and mail links: a
// file or a program path never runs.
class QUrl;

namespace tray {

// http, https or mailto, with something after the scheme.
bool IsOutsideLink(const QUrl& url);

// Opens an outside link once with the desktop's handler (QDesktopServices; where the platform
// has none, xdg-open started directly with the URL as its one argument, no shell). False for
// any other link and when nothing could be started.
bool OpenOutside(const QUrl& url);

}  // namespace tray
