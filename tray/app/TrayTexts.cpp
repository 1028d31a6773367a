/*
 * Builds the texts the tray shows from numbers, patterns and account data. Amounts go through
 * Fixed2, so the balance tip and the service costs have the same two decimals.
 */
#include "tray/app/TrayTexts.h"

#include <charconv>

#include "tray/lang/TextHelpers.h"

namespace tray {

std::string Fixed2(double value) {
  char buf[64];
  // to_chars ignores the locale, so the decimal mark is a point on every desktop.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return "?";  // past 10^60: no balance, no cost
  return std::string(buf, r.ptr);
}

std::string BalanceTip(const std::string& label, double balance) { return label + ": " + Fixed2(balance); }

std::string FillTwoStrings(const std::string& pattern, const std::string& first, const std::string& second) {
  std::string out;
  int filled = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // "core %s, tray %s" with "1.2" and "1.3" gives "core 1.2, tray 1.3". A third %s is copied as
    // it stands, and inserted text is not searched for %s again.
    if (filled < 2 && pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += filled == 0 ? first : second;
      ++filled;
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

std::vector<std::string> AccountLines(const std::vector<AccountInfo>& accounts, int divisor,
                                      const AccountMenuTexts& texts) {
  // A divisor of 0 from the core would show every cost as "inf".
  const double scale = divisor != 0 ? divisor : 1;
  std::vector<std::string> lines;
  auto services = [&](const std::string& header, const std::vector<ServiceLine>& list) {
    // The header is written even when the list is empty, so each account shows all three.
    lines.push_back("  " + header + ":");
    for (const ServiceLine& s : list) {
      lines.push_back("    " + texts.service + ": " + Utf8ToText(s.name) + " (" + std::to_string(s.service_id) + "), " +
                      texts.cost + ": " + Fixed2(static_cast<double>(s.cost) / scale) + " " + texts.per);
    }
  };
  for (size_t i = 0; i < accounts.size(); ++i) {
    // An empty line separates accounts, with none before the first.
    if (i > 0) lines.push_back("");
    const AccountInfo& a = accounts[i];
    lines.push_back(texts.account + ": " + Utf8ToText(a.name));
    services(texts.tariffs, a.lists[0]);
    services(texts.periodic, a.lists[1]);
    services(texts.other, a.lists[2]);
  }
  return lines;
}

}  // namespace tray
