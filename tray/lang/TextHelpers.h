#pragma once
// Small helpers the tray notifier's texts and dialogs share. Pure or read-only; any thread.
#include <string>
#include <string_view>

namespace tray {

// The path names something that can be opened for reading and is not a directory.
bool FileExists(const std::string& path);

// The text to show for UTF-8 bytes: valid sequences kept, each invalid byte, overlong form,
// surrogate or code point past U+10FFFF replaced by U+FFFD, so a widget never gets bad UTF-8.
std::string Utf8ToText(std::string_view utf8);

struct TrayRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const TrayRect&) const = default;
};

// The window's rectangle moved to the middle of the desktop's, its size kept.
TrayRect CenterOnDesktop(const TrayRect& window, const TrayRect& desktop);

}  // namespace tray
