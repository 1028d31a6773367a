/*
 * Checks the text helpers byte by byte: formatting, two kinds of escaping, lowering in place, hex
 * decoding and copying into a char array. Several tests walk a table of inputs and expected
 * results, with SCOPED_TRACE naming the row that failed. Expected strings that hold a zero byte
 * are s-literals, because a plain literal turned into a std::string ends at its first zero.
 */
#include "foundation/TextUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(FormatStringTest, AnyLength) {
  // Lengths around the 1 KiB first buffer, and one far beyond it.
  for (size_t n : {0u, 1u, 1007u, 1008u, 1009u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'a');
    const std::string got = format_string("%s", text.c_str());
    EXPECT_EQ(got.size(), n);
    EXPECT_EQ(got, text);
  }
}

TEST(FormatStringTest, Conversions) {
  // %05.1f pads to five characters in all, point included, so 3.14159 becomes 003.1.
  EXPECT_EQ(format_string("%d-%s-%05.1f-%%", 42, "ab", 3.14159), "42-ab-003.1-%");
  // The first argument alone overruns 1 KiB, so "|end" shows that the arguments after a long one
  // still arrive.
  EXPECT_EQ(format_string("%s|%s", std::string(3000, 'x').c_str(), "end"), std::string(3000, 'x') + "|end");
}

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(EscapeStringTest, BackslashBeforeTheSevenCharacters) {
  const std::vector<EscapeCase> cases = {
      {"it's: 50%", R"(it\'s\: 50\%)"},
      {R"(")", R"(\")"},
      {"%", R"(\%)"},
      {"'", R"(\')"},
      {"/", R"(\/)"},
      {":", R"(\:)"},
      {";", R"(\;)"},
      {R"(\)", R"(\\)"},
      {R"(a"b%c'd/e:f;g\h)", R"(a\"b\%c\'d\/e\:f\;g\\h)"},
      {"", ""},
      {"plain text 123", "plain text 123"},
      // Nothing else is touched: no control characters, no zero byte, no high bytes.
      {"a\nb\r\x1a\t", "a\nb\r\x1a\t"},
      {"a\0b"s, "a\0b"s},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_string(c.in), c.out);
  }
}

TEST(EscapeSqlStringTest, EscapesWhatTheServerUnescapes) {
  // Unlike in escape_string, some bytes change into another character: a newline comes out as a
  // backslash and the letter n. The row starting with a and a zero byte grows from 5 bytes to 9,
  // four of them doubled.
  const std::vector<EscapeCase> cases = {
      {"\0"s, R"(\0)"},
      {"\n", R"(\n)"},
      {"\r", R"(\r)"},
      {R"(\)", R"(\\)"},
      {"'", R"(\')"},
      {R"(")", R"(\")"},
      {"\x1a", R"(\Z)"},
      {"it's: 50%", R"(it\'s: 50%)"},
      // '%' and the other characters of escape_string stay as they are.
      {"%/:;", "%/:;"},
      {"", ""},
      {"\t_\x7f", "\t_\x7f"},
      {"caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},
      {"a\0'\\\n"s, R"(a\0\'\\\n)"},
      {"x' OR '1'='1", R"(x\' OR \'1\'=\'1)"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_sql_string(c.in), c.out);
  }
}

TEST(ToLowerTest, FirstNCharactersOrTheWholeText) {
  struct Case {
    std::string text;
    // 0 means up to the terminating zero.
    size_t n;
    std::string expect;
    // Letters altered, not characters visited: "aBCD" with n = 3 gives 2, since the a was lower
    // case already.
    int changed;
  };
  const std::vector<Case> cases = {
      {"ABCDEF", 3, "abcDEF", 3},
      {"aBCD", 3, "abcD", 2},
      {"HeLLo", 0, "hello", 3},
      {"A1B-c", 0, "a1b-c", 2},
      {"lower", 0, "lower", 0},
      {"", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " n=" + std::to_string(c.n));
    std::string buf = c.text;
    EXPECT_EQ(to_lower(buf.data(), c.n), c.changed);
    EXPECT_EQ(buf, c.expect);
  }
}

TEST(ToLowerTest, CountStopsAtN) {
  // With n given, the zero byte is no end: the count is what matters.
  char buf[] = {'A', '\0', 'B', 'C', '\0'};
  // Visits A, the zero and B, and alters two of them; C at index 3 is out of range.
  EXPECT_EQ(to_lower(buf, 3), 2);
  EXPECT_EQ(std::string(buf, 4), "a\0bC"s);
}

TEST(HexDecodeTest, PairsBecomeBytes) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"0aFfz", {0x0a, 0xff}},
      {"", {}},
      {"7", {}},
      {"00ff10", {0x00, 0xff, 0x10}},
      {"AbCdEf", {0xab, 0xcd, 0xef}},
      {"9G", {0x90}},  // other characters count as 0
      {"zz", {0x00}},
      {"g1", {0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // For "0aFfz" this makes 5 / 2 + 1 = 3 bytes: two results and the sentinel, the odd z yielding
    // nothing.
    std::vector<uint8_t> out(c.text.size() / 2 + 1, 0xEE);  // one sentinel byte past the result
    const size_t n = hex_decode(c.text.data(), c.text.size(), out.data());
    // Must be fatal: a larger n would index past out below.
    ASSERT_EQ(n, c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.bytes);
    EXPECT_EQ(out[n], 0xEE) << "wrote past its result";
  }
}

TEST(HexDecodeTest, LengthLimitsTheInput) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Only "ab" forms a pair within three characters; the c is dropped.
  EXPECT_EQ(hex_decode("abcdef", 3, out), 1u);
  EXPECT_EQ(out[0], 0xab);
  EXPECT_EQ(out[1], 0xEE);
}

TEST(StringToCharsTest, CopyWithTerminatingZero) {
  for (const std::string& s : {""s, "abc"s, "a\0b"s}) {
    SCOPED_TRACE(s);
    std::unique_ptr<char[]> p(string_to_chars(s));
    ASSERT_NE(p, nullptr);
    // memcmp, so that bytes behind an inner zero are compared too.
    EXPECT_EQ(std::memcmp(p.get(), s.data(), s.size()), 0);
    EXPECT_EQ(p[s.size()], '\0');
  }
}

}  // namespace
