/*
 * Breaks a timestamp into local calendar fields on the stack, then prints them as digits.
 */
#include "tray/messages/TrayMessage.h"

namespace tray {

std::string FormatMessageTime(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace tray
