/*
 * Pins the edge cases of the text, rectangle and file helpers with tables of inputs and exact
 * expected results.
 */
#include "tray/lang/TextHelpers.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace tray {
namespace {

TEST(Utf8ToText, KeepsValidTextAndReplacesBadBytes) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The number of replacements matters as much as their presence, since each rejected byte gives
  // one. ED A0 80 decodes to the surrogate D800 and is refused, then A0 and 80 fail as stray
  // bytes, which makes three. F4 90 80 80 decodes to 0x110000, just past the limit, and gives
  // four.
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "Balance: 12", "Balance: 12"},
      {"Cyrillic word", "\xD0\xA1\xD1\x87\xD1\x91\xD1\x82", "\xD0\xA1\xD1\x87\xD1\x91\xD1\x82"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80" "b", "a" + r + "b"},
      {"sequence cut by the end", "a\xD0", "a" + r},
      {"sequence cut by ASCII", "\xE2\x82z", r + r + "z"},
      {"overlong slash", "\xC0\xAF", r + r},
      {"surrogate half", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"byte 0xFF", "\xFF", r},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToText(c.in), c.want);
  }
}

TEST(CenterOnDesktop, KeepsTheSizeAndCentres) {
  struct Case {
    const char* name;
    TrayRect window, desktop, want;
  };
  // In the odd case the window is 101 by 51, so left is 899 / 2 = 449 and top is 749 / 2 = 374.
  const Case cases[] = {
      {"even sizes", {0, 0, 200, 100}, {0, 0, 1000, 800}, {400, 350, 600, 450}},
      {"odd remainder rounds toward the origin", {10, 10, 111, 61}, {0, 0, 1000, 800}, {449, 374, 550, 425}},
      {"desktop not at the origin", {0, 0, 100, 100}, {-1000, 50, 0, 850}, {-550, 400, -450, 500}},
      {"window larger than the desktop", {0, 0, 1101, 900}, {0, 0, 1000, 800}, {-50, -50, 1051, 850}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CenterOnDesktop(c.window, c.desktop), c.want);
  }
}

TEST(FileExists, OnlyReadableNonDirectories) {
  test_support::TempDir dir;
  // The file is empty on purpose: its presence counts, not its content.
  test_support::write_file(dir.file("a"), "");
  EXPECT_TRUE(FileExists(dir.file("a")));
  EXPECT_FALSE(FileExists(dir.file("missing")));
  EXPECT_FALSE(FileExists(dir.path));
  EXPECT_FALSE(FileExists(""));
}

}  // namespace
}  // namespace tray
