/*
 * Runs the parser on one rich command line, checking the fields it fills, and then on a table of
 * bad ones, each of which must return EINVAL with a message. Most cases append arguments to a
 * valid base, so the appended part is what gets refused.
 */
#include "lumo/tests/ProbeArgs.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Holds each required option and nothing else; it parses on its own. The negative call code also
// shows that a value may start with a dash.
const std::vector<std::string> kBase = {"--host", "h", "--port", "11758", "--login", "l", "--password", "w",
                                        "--call", "-5"};

std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> v = kBase;
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

TEST(ProbeArgs, ParsesTheFullCommandLine) {
  ProbeArgs a;
  std::string error;
  ASSERT_EQ(parse_probe_args(with({"--type", "1", "--ssl", "2", "--ca", "ca.pem", "--read", "i,s,l", "i:-7",
                                   "s:a b:c", "l:-9000000000", "b:255", "s:"}),
                             &a, &error),
            0)
      << error;
  EXPECT_EQ(a.host, "h");
  EXPECT_EQ(a.port, 11758);
  EXPECT_EQ(a.call, -5);
  EXPECT_EQ(a.login_type, 1);
  EXPECT_EQ(a.ssl_mode, 2);
  EXPECT_EQ(a.ca_file, "ca.pem");
  EXPECT_EQ(a.reads, (std::vector<char>{'i', 's', 'l'}));
  ASSERT_EQ(a.items.size(), 5u);
  EXPECT_EQ(a.items[0].kind, 'i');
  EXPECT_EQ(a.items[0].number, -7);
  // Only the first colon separates kind from value; later ones belong to the text.
  EXPECT_EQ(a.items[1].text, "a b:c");
  // Below the 32-bit minimum of -2147483648, so it shows that l items keep their 64 bits.
  EXPECT_EQ(a.items[2].number, -9000000000);
  EXPECT_EQ(a.items[3].number, 255);
  EXPECT_EQ(a.items[4].kind, 's');
  EXPECT_EQ(a.items[4].text, "");
}

TEST(ProbeArgs, RefusesBadCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  // A case must fail for its own reason alone: mode 3 comes with a CA file, and the unknown option
  // with a value, so neither stops at a different check.
  const Case cases[] = {
      {"no --call", {"--host", "h", "--port", "1", "--login", "l", "--password", "w"}},
      {"an option without its value", with({"--type"})},
      {"port 0", with({"--port", "0"})},
      {"port 65536", with({"--port", "65536"})},
      {"port with trailing text", with({"--port", "80x"})},
      {"TLS without a CA file", with({"--ssl", "1"})},
      {"SSL mode 3", with({"--ssl", "3", "--ca", "c"})},
      {"int item beyond 32 bits", with({"i:2147483648"})},
      {"byte item 256", with({"b:256"})},
      {"byte item negative", with({"b:-1"})},
      {"unknown item kind", with({"x:1"})},
      {"item without a kind", with({"7"})},
      {"empty int item", with({"i:"})},
      {"unknown read kind", with({"--read", "i,b"})},
      {"read list with a trailing comma", with({"--read", "i,"})},
      {"unknown option", with({"--verbose", "1"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeArgs a;
    // Fresh for each case, so a message found below was written by this call.
    std::string error;
    EXPECT_EQ(parse_probe_args(c.argv, &a, &error), EINVAL);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
