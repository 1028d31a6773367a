#pragma once
// The texts the tray makes from the session's values. Numbers always in the C form ("-12.50"):
// Qt sets the user's locale for the whole process, and a tip must not read "-12,50".
#include <string>
#include <vector>

#include "tray/session/TraySession.h"

namespace tray {

// The version this program speaks on the wire, and the one its about box shows.
inline constexpr const char* kWireVersion = TraySession::kClientVersion;
inline constexpr const char* kAboutVersion = "5.1.11";

// value with two decimals, '.' as the point, whatever the locale.
std::string Fixed2(double value);

// "<label>: <balance with two decimals>" (the tip).
std::string BalanceTip(const std::string& label, double balance);

// The template with its first "%s" replaced by first and its second by second; every other
// character, '%' included, stays as it is.
std::string FillTwoStrings(const std::string& pattern, const std::string& first, const std::string& second);

// The lines of the accounts submenu; an empty text stands for a separator. For each account:
// its name line, then the three service lists under their headers. texts: the language table.
struct AccountMenuTexts {
  std::string account;   // 6
  std::string tariffs;   // 7
  std::string periodic;  // 8
  std::string other;     // 41
  std::string service;   // 9
  std::string cost;      // 10
  std::string per;       // 14
};
std::vector<std::string> AccountLines(const std::vector<AccountInfo>& accounts, int divisor,
                                      const AccountMenuTexts& texts);

}  // namespace tray
