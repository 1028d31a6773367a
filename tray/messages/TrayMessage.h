#pragma once
// One message of the provider to the subscriber, as the tray notifier keeps it.
#include <ctime>
#include <string>

namespace tray {

struct TrayMessage {
  std::string subject;  // UTF-8
  std::string body;     // HTML in UTF-8
  std::string time;     // FormatMessageTime of the send time
  bool operator==(const TrayMessage&) const = default;
};

// "05.03.2004 14:07:09" in local time. The fields are spelled out rather than %X: the UI
// toolkit sets the user's locale, and the text must not change with it. "" when the time
// cannot be converted.
std::string FormatMessageTime(std::time_t t);

}  // namespace tray
