/*
 * Checks the codec from three sides: encoded bytes against a dump written by hand, lists sent
 * through both functions and back, and damaged tails put after a good record. The helpers hex and
 * le32 do not use the code under test, so an error made alike in both directions still shows in
 * the dump.
 */
#include "tray/messages/MessagesFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tray {
namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char because a negative char would give a negative index into digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Applies no line-end translation; the lengths passed below contain no 0x0D or 0x0A byte, so they
// decode unchanged.
std::string le32(uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

TEST(MessagesFile, WritesLengthsLittleEndianWithLineEndsTranslated) {
  const std::string bytes = EncodeMessagesFile({{"0123456789", "b\nc", ""}});
  EXPECT_EQ(hex(bytes),
            "0D 0A 00 00 00 30 31 32 33 34 35 36 37 38 39 "  // subject: length 10 as 0D 0A 00 00 00
            "03 00 00 00 62 0D 0A 63 "                        // body "b\nc"
            "00 00 00 00");                                   // empty time text
  const std::vector<TrayMessage> back = DecodeMessagesFile(bytes);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].subject.size(), 10u);
  EXPECT_EQ(back[0].body, "b\nc");
}

TEST(MessagesFile, RoundTripsAwkwardBytes) {
  // Length 0x0A0D is laid out low byte first as 0D 0A and stored as 0D 0D 0A; reading must drop
  // only the second 0D, or the length and all after it go wrong.
  const std::vector<TrayMessage> cases[] = {
      {},
      {{std::string(26, 's'), "after a 0x1A length byte", "t"}, {"next", "body", "time"}},
      {{"cr lf", "a\r\nb\rc\n\r", "\r"}, {"", "", ""}},
      {{std::string(0x0A0D, 'x'), "length bytes 0D 0A", "t"}, {"z", "", ""}},
      {{std::string(0x0D0A, 'y'), std::string("\0\x1A\xFF", 3), "t"}},
  };
  for (const auto& messages : cases) {
    SCOPED_TRACE(messages.size());
    EXPECT_EQ(DecodeMessagesFile(EncodeMessagesFile(messages)), messages);
  }
}

TEST(MessagesFile, DamageKeepsTheRecordsBeforeIt) {
  const std::string good = EncodeMessagesFile({{"first", "body", "time"}});
  struct Case {
    const char* name;
    std::string tail;
  };
  const Case cases[] = {
      {"nothing after", ""},
      {"a length field cut short", "\x05\x00\x00"},
      {"a length past the end", le32(6) + "short"},
      {"a huge length", le32(0xFFFFFFFF) + "x"},
      {"a subject without body", le32(1) + "s"},
      {"a subject and body without time", le32(1) + "s" + le32(1) + "b"},
      {"a time cut short", le32(1) + "s" + le32(1) + "b" + le32(4) + "tim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TrayMessage> back = DecodeMessagesFile(good + c.tail);
    // Stops the case here when the list is empty, before back[0] is touched.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], (TrayMessage{"first", "body", "time"}));
  }
}

}  // namespace
}  // namespace tray
