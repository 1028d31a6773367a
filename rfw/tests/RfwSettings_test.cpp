/*
 * Checks how the text of rfw5.cfg becomes an RfwSettings. Each case passes a small config text
 * through settings_of, which parses it and calls read_rfw_settings, and then compares single
 * fields. Most cases are values at the edge of what is accepted, where the reader must fall back
 * to a default.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/OBXConfig.h"
#include "rfw/RfwMain.h"

namespace {

RfwSettings settings_of(const std::string& text) {
  OBXConfig cfg("");
  cfg.parse(text);
  return read_rfw_settings(cfg);
}

TEST(RfwSettings, CorePort) {
  struct Case {
    const char* value;
    int want;
  };
  // 1 and 65535 are the ends of the range; 0 and 65536 lie just outside it. Text that is not a
  // plain decimal, or is too long for an integer, also gives the default.
  const Case cases[] = {{"", 11758},    {"0", 11758},     {"1", 1},           {"65535", 65535}, {"65536", 11758},
                        {"70000", 11758}, {"-1", 11758},  {"abc", 11758},     {"0x10", 11758},  {"12345", 12345},
                        {"99999999999999999999", 11758}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(settings_of(std::string("core_port = ") + c.value + "\n").core_port, c.want);
  }
  // A missing key gives the same port as an empty value.
  EXPECT_EQ(settings_of("").core_port, 11758);
}

TEST(RfwSettings, SslTypeIsExact) {
  using S = RfwSettings::Ssl;
  struct Case {
    const char* line;
    S want;
  };
  // The match is case-sensitive and anything unknown means TLS 1, so "None" and "off" do not turn
  // encryption off.
  const Case cases[] = {{"", S::kTls1},
                        {"rfw_ssl_type = tls1\n", S::kTls1},
                        {"rfw_ssl_type = ssl3\n", S::kSsl3},
                        {"rfw_ssl_type = none\n", S::kNone},
                        {"rfw_ssl_type = None\n", S::kTls1},
                        {"rfw_ssl_type = SSL3\n", S::kTls1},
                        {"rfw_ssl_type = off\n", S::kTls1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(settings_of(c.line).ssl, c.want);
  }
}

TEST(RfwSettings, FirewallTypePicksTheKeysOfItsMode) {
  // Every case gets the keys of both modes, so an empty field shows that the key of the other mode
  // was ignored, not that it was absent.
  const std::string keys =
      "cisco_ip = 10.1.1.1\nfirewall_flush_cmd = flush\nfirewall_path = /sbin/fw\nsudo_path = /usr/bin/sudo\n";
  struct Case {
    const char* type;
    bool remote;
  };
  // Only the exact lower-case word selects the router; any other value, even an empty one, means
  // local.
  const Case cases[] = {{"cisco", true}, {"Cisco", false}, {"CISCO", false}, {"", false}, {"iptables", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const RfwSettings s = settings_of(std::string("firewall_type = ") + c.type + "\n" + keys);
    EXPECT_EQ(s.remote, c.remote);
    EXPECT_EQ(s.router, c.remote ? "10.1.1.1" : "");
    EXPECT_EQ(s.flush_cmd, c.remote ? "" : "flush");
    EXPECT_EQ(s.firewall_path, c.remote ? "" : "/sbin/fw");
    EXPECT_EQ(s.sudo_path, c.remote ? "" : "/usr/bin/sudo");
  }
}

TEST(RfwSettings, TextKeysAndDontFork) {
  const RfwSettings s = settings_of(
      "rfw_name = agent one\ncore_host = core.example\nrfw_login = fw1\nrfw_password = pw\nrfw_login = second\n"
      "rfw_ssl_ca_file = /etc/ca.pem\n");
  EXPECT_EQ(s.name, "agent one");
  EXPECT_EQ(s.core_host, "core.example");
  EXPECT_EQ(s.login, "fw1");  // the first value
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.ssl_ca_file, "/etc/ca.pem");
  for (const char* on : {"yes", "enable", "true"}) EXPECT_TRUE(settings_of(std::string("dont_fork = ") + on + "\n").dont_fork) << on;
  // Only the three words above switch it on, in lower case; "1" does not.
  for (const char* off : {"", "no", "Yes", "1", "TRUE"})
    EXPECT_FALSE(settings_of(std::string("dont_fork = ") + off + "\n").dont_fork) << off;
}

}  // namespace
