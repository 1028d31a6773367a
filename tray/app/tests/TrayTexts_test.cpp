// The texts made from the session's values: numbers in the C form, the version text's two
// strings, the accounts submenu's lines.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/TempDir.h"
#include "tray/app/TrayTexts.h"

namespace tray {
namespace {

// A locale whose decimal point is a comma, built for the test when the system has none.
class CommaLocale {
 public:
  CommaLocale() {
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir_.file("de_DE.UTF-8") + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) setenv("LOCPATH", dir_.path.c_str(), 1);
    ok_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
  }
  bool ok() const { return ok_; }

 private:
  test_support::TempDir dir_{"obx5_locale"};
  bool ok_ = false;
};

TEST(TrayTexts, NumbersKeepTheirPointInACommaLocale) {
  CommaLocale comma;
  if (!comma.ok()) GTEST_SKIP() << "no de_DE locale";
  char c[32];
  std::snprintf(c, sizeof c, "%.2f", -12.5);
  ASSERT_STREQ(c, "-12,50");  // what the C library would show
  EXPECT_EQ(BalanceTip("Balance", -12.5), "Balance: -12.50");
  EXPECT_EQ(Fixed2(1.505), "1.50");
  EXPECT_EQ(Fixed2(0), "0.00");
  EXPECT_EQ(Fixed2(-0.004), "-0.00");
}

TEST(TrayTexts, OnlyTheFirstTwoPercentSAreFilled) {
  struct Row {
    const char* pattern;
    const char* want;
  };
  const Row rows[] = {
      {"Server %s, client %s.", "Server 5.1.11, client 5.1.10."},
      {"%s %s %s %n %d %%", "5.1.11 5.1.10 %s %n %d %%"},
      {"only %s", "only 5.1.11"},
      {"none %d 100%", "none %d 100%"},
      {"%s%s", "5.1.115.1.10"},
      {"%", "%"},
  };
  for (const Row& r : rows) EXPECT_EQ(FillTwoStrings(r.pattern, "5.1.11", "5.1.10"), r.want) << r.pattern;
  // A version text with "%s" in it is not filled again.
  EXPECT_EQ(FillTwoStrings("%s / %s", "%s", "x"), "%s / x");
}

TEST(TrayTexts, AccountLines) {
  const AccountMenuTexts t{"Account", "Tariffs", "Periodic", "Other", "Service", "Cost", "per period"};
  AccountInfo full{"basic", {}};
  full.lists[0] = {ServiceLine{20, "Monthly", 150}};
  full.lists[1] = {ServiceLine{21, "Tr\xc3\xa4" "ffic", -250}, ServiceLine{22, "Bad \xff", 0}};
  full.lists[2] = {ServiceLine{-1, "Once", 1234567}};
  const AccountInfo empty{"second", {}};
  EXPECT_EQ(AccountLines({full, empty}, 100, t),
            (std::vector<std::string>{
                "Account: basic",
                "  Tariffs:",
                "    Service: Monthly (20), Cost: 1.50 per period",
                "  Periodic:",
                "    Service: Tr\xc3\xa4" "ffic (21), Cost: -2.50 per period",
                "    Service: Bad \xef\xbf\xbd (22), Cost: 0.00 per period",
                "  Other:",
                "    Service: Once (-1), Cost: 12345.67 per period",
                "",
                "Account: second",
                "  Tariffs:",
                "  Periodic:",
                "  Other:",
            }));
  EXPECT_TRUE(AccountLines({}, 100, t).empty());
  // A divisor of 0 shows the cost unscaled, not "inf".
  EXPECT_EQ(AccountLines({full}, 0, t)[2], "    Service: Monthly (20), Cost: 150.00 per period");
}

}  // namespace
}  // namespace tray
