/*
 * Checks how configuration text turns into RADIUS settings and how those settings reach the two
 * servers. The text goes through config_of, which parses it and returns a RadiusConfig; some tests
 * compare its fields directly, others pass it to configure_servers and then look at the auth and
 * acct servers. The cases are tables built around defaults, malformed numbers, range limits and
 * exact spelling. A fresh config is built for every text, so rows do not influence one another,
 * and no server is started here.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "foundation/OBXConfig.h"
#include "radius_server/RadiusMain.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/cache/RadiusCache.h"

namespace {

// Parses the text in memory and returns what read_radius_settings makes of it. The result is used
// after cfg is gone, so a RadiusConfig must not refer back into it.
RadiusConfig config_of(const std::string& text) {
  OBXConfig cfg("");
  cfg.parse(text);
  return read_radius_settings(cfg);
}

// Each key's reading: one case a line of radius5.cfg (or none) and the fields it sets.
TEST(RadiusSettings, KeysReadAsTheServerReadsThem) {
  struct Case {
    const char* text;
    uint32_t auth_flags;
    uint32_t acct_flags;
    int xpgk;
    int ivr_in;
  };
  // Flags are joined bit by bit, not added: vap = 3 with mppe = yes stays 3 (3 | 2), where a sum
  // would give 5, and vap = 1 with the same key gives 1 | 2 = 3. A number ends at the first
  // character that is no digit, so 1x counts as 1 and on as 0.
  const Case cases[] = {
      {"", 0, 0, 0, 0},
      // The whole number of radius_auth_vap starts the word: 3 is flag 1 plus the value 2.
      {"radius_auth_vap = 3\n", 3, 0, 0, 0},
      {"radius_auth_vap = 3\nradius_auth_mppe = yes\n", 3, 0, 0, 0},
      {"radius_auth_vap = 1\nradius_auth_mppe = yes\n", 3, 0, 0, 0},
      {"radius_auth_vap = 1x\n", 1, 0, 0, 0},
      {"radius_auth_vap = on\n", 0, 0, 0, 0},
      {"radius_auth_vap = 64\n", 64, 0, 0, 0},
      // Yes words are exact.
      {"radius_auth_mppe = enable\n", 2, 0, 0, 0},
      {"radius_auth_mppe = on\n", 2, 0, 0, 0},
      {"radius_auth_mppe = Yes\n", 0, 0, 0, 0},
      {"radius_auth_mppe = true\n", 0, 0, 0, 0},
      {"radius_auth_mppe = 1\n", 0, 0, 0, 0},
      {"radius_auth_null = yes\n", 4, 0, 0, 0},
      {"radius_auth_null = ON\n", 0, 0, 0, 0},
      {"radius_auth_h323_remote_address = yes\n", 16, 0, 0, 0},
      {"radius_acct_rewrite_login_originate = yes\n", 0, 1, 0, 0},
      {"radius_acct_rewrite_login_answer = enable\n", 0, 2, 0, 0},
      {"radius_acct_rewrite_login_answer = Enable\n", 0, 0, 0, 0},
      // Any value switches these on, "no" and "0" too.
      {"send_xpgk_ep_number = no\n", 0, 0, 1, 0},
      {"send_h323_ivr_in = 0\n", 0, 0, 0, 1},
      {"send_xpgk_ep_number = \n", 0, 0, 0, 0},
      // A port-type key with any value sets flag 8.
      {"radius_nas_port_tel = 0\n", 8, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RadiusConfig r = config_of(c.text);
    EXPECT_EQ(r.auth_flags, c.auth_flags);
    EXPECT_EQ(r.acct_flags, c.acct_flags);
    EXPECT_EQ(r.send_xpgk_ep_number, c.xpgk);
    EXPECT_EQ(r.send_h323_ivr_in, c.ivr_in);
  }
}

// Gives one value to several numeric keys at once, since their rules differ: for 70000 the auth
// and acct ports fall back to their defaults, the core port is not applied, and the log level is
// held at 3.
TEST(RadiusSettings, NumbersPortsAndLogLevel) {
  struct Case {
    const char* value;
    int port;       // radius_auth_port (default 1812)
    int core_port;  // 0: not applied
    int log_level;  // -1: the logger's own
  };
  // 65535 is still a port and 65536 is not. Log levels are held within 0 to 3, so 9 becomes 3 and
  // -5 becomes 0; an empty value counts as absent and leaves -1, while x reads as 0.
  const Case cases[] = {
      {nullptr, 1812, 0, -1}, {"", 1812, 0, -1},       {"0", 1812, 0, 0},        {"70000", 1812, 0, 3},
      {"65536", 1812, 0, 3},  {"-5", 1812, 0, 0},      {"1645", 1645, 1645, 3},  {"1", 1, 1, 1},
      {"65535", 65535, 65535, 3}, {"9", 9, 9, 3},      {"-2", 1812, 0, 0},       {"x", 1812, 0, 0},
      {"2x", 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    const std::string text = c.value ? std::string("radius_auth_port = ") + c.value + "\nradius_acct_port = " +
                                           c.value + "\ncore_host = 10.1.1.1\ncore_port = " + c.value +
                                           "\nlog_level = " + c.value + "\n"
                                     : std::string("core_host = 10.1.1.1\n");
    const RadiusConfig r = config_of(text);
    EXPECT_EQ(r.auth_port, c.port);
    // No row asks for port 1812 itself, so 1812 in the table means a fallback, and the acct port
    // then has its own default, 1813.
    EXPECT_EQ(r.acct_port, c.port == 1812 ? 1813 : c.port);
    EXPECT_EQ(r.core_port, c.core_port);
    EXPECT_EQ(r.core_address_set(), c.core_port != 0);
    EXPECT_EQ(r.log_level, c.log_level);
  }
  // A port without a host is not applied.
  EXPECT_FALSE(config_of("core_port = 11800\n").core_address_set());
}

// radius_threads: the threads of each endpoint, given to both by configure_servers.
TEST(RadiusSettings, Threads) {
  const std::pair<const char*, int> cases[] = {
      {"", 1}, {"radius_threads = \n", 1}, {"radius_threads = 8\n", 8}, {"radius_threads = 0\n", 1},
      {"radius_threads = -3\n", 1}, {"radius_threads = x\n", 1}, {"radius_threads = 1000\n", kMaxRadiusThreads},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The trace and the cache come before the servers that get pointers to them: locals are
    // destroyed in reverse order, so both outlive the servers.
    std::ostringstream trace;
    RadiusCache cache;
    RadiusServer auth(RadiusServer::Role::kAuth, &cache, &trace);
    RadiusServer acct(RadiusServer::Role::kAcct, &cache, &trace);
    configure_servers(config_of(text), &auth, &acct);
    EXPECT_EQ(auth.threads, want);
    EXPECT_EQ(acct.threads, want);
  }
}

TEST(RadiusSettings, SettingsTimeoutsPortTypesAndTexts) {
  const RadiusConfig d = config_of("");
  EXPECT_EQ(d.settings.ippool_timeout, 86400);
  EXPECT_EQ(d.settings.ippool_acct_timeout, 30);
  EXPECT_EQ(d.settings.default_session_timeout, 86400);
  EXPECT_FALSE(d.settings.card_autoadd);
  EXPECT_TRUE(d.settings.port_types.empty());
  EXPECT_EQ(d.ssl, RadiusConfig::Ssl::kDefault);
  EXPECT_EQ(d.auth_host, "0.0.0.0");
  EXPECT_EQ(d.acct_host, "0.0.0.0");

  const RadiusConfig r = config_of(
      "radius_ippool_timeout = 600\nradius_ippool_acct_timeout = 0\nradius_default_session_timeout = 7200s\n"
      "radius_card_autoadd = 1\nradius_nas_port_vpn = 5\nradius_nas_port_tel = 0\nradius_nas_port_tel = 15\n"
      "radius_nas_port_dialup = 5\nh323_origin_reject = no origin\nradius_ssl_type = ssl3\n"
      "radius_ssl_ca_file = /etc/ca.pem\nradius_login = radius\nradius_password = pw 1\n"
      "radius_auth_host = \nradius_acct_host = 10.0.0.7\n");
  EXPECT_EQ(r.settings.ippool_timeout, 600);
  EXPECT_EQ(r.settings.ippool_acct_timeout, 0);
  EXPECT_EQ(r.settings.default_session_timeout, 7200);
  EXPECT_FALSE(r.settings.card_autoadd);  // 1 is no yes word
  EXPECT_TRUE(config_of("radius_card_autoadd = on\n").settings.card_autoadd);
  // The map key is the kind of port: 0 for vpn, 1 for dialup, 2 for tel. Equal keys stay in
  // insertion order and == compares in that order, so 0 before 15 also checks that both tel lines
  // are kept in the order of the text.
  const std::multimap<int, int> types = {{0, 5}, {1, 5}, {2, 0}, {2, 15}};
  EXPECT_EQ(r.settings.port_types, types);
  // Four port-type lines still give 8, because the same bit is set again rather than added.
  EXPECT_EQ(r.auth_flags, 8u);
  EXPECT_EQ(r.h323_origin_reject, "no origin");
  EXPECT_EQ(r.ssl, RadiusConfig::Ssl::kSsl3);
  EXPECT_EQ(r.ssl_ca_file, "/etc/ca.pem");
  EXPECT_EQ(r.login, "radius");
  EXPECT_EQ(r.password, "pw 1");
  EXPECT_EQ(r.auth_host, "0.0.0.0");
  EXPECT_EQ(r.acct_host, "10.0.0.7");

  const std::pair<const char*, RadiusConfig::Ssl> ssl[] = {{"tls1", RadiusConfig::Ssl::kTls1},
                                                           {"none", RadiusConfig::Ssl::kNone},
                                                           {"None", RadiusConfig::Ssl::kDefault},
                                                           {"TLS1", RadiusConfig::Ssl::kDefault}};
  for (const auto& [value, want] : ssl) EXPECT_EQ(config_of(std::string("radius_ssl_type = ") + value).ssl, want);
}

// The endpoints as configure_servers leaves them: a host that is not a dotted IPv4 address
// keeps 0.0.0.0 and the default port, whatever port was given.
TEST(RadiusSettings, EndpointAddresses) {
  struct Case {
    const char* text;
    const char* auth;
    const char* acct;
  };
  const Case cases[] = {
      {"", "0.0.0.0:1812", "0.0.0.0:1813"},
      {"radius_auth_host = 10.0.0.300\nradius_auth_port = 1645\n", "0.0.0.0:1812", "0.0.0.0:1813"},
      {"radius_auth_host = 127.0.0.1\nradius_auth_port = 1645\nradius_acct_port = 1646\n", "127.0.0.1:1645",
       "0.0.0.0:1646"},
      {"radius_acct_host = radius.example\nradius_acct_port = 1646\n", "0.0.0.0:1812", "0.0.0.0:1813"},
      {"radius_auth_port = 70000\nradius_acct_port = 0\n", "0.0.0.0:1812", "0.0.0.0:1813"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream trace;
    RadiusCache cache;
    RadiusServer auth(RadiusServer::Role::kAuth, &cache, &trace);
    RadiusServer acct(RadiusServer::Role::kAcct, &cache, &trace);
    // Rows are empty or end in a newline, so the appended keys start on a line of their own.
    const RadiusConfig r = config_of(std::string(c.text) + "radius_auth_vap = 5\nsend_h323_ivr_in = no\n" +
                                     "radius_acct_rewrite_login_answer = yes\n");
    configure_servers(r, &auth, &acct);
    auto text = [](const sockaddr_in& a) {
      char host[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
    };
    EXPECT_EQ(text(auth.socket().address()), c.auth);
    EXPECT_EQ(text(acct.socket().address()), c.acct);
    // The auth server gets the auth word, 5, and the acct server its own, 2; a mix-up of the two
    // would show here.
    EXPECT_EQ(auth.flags, 5u);
    EXPECT_EQ(auth.send_h323_ivr_in, 1);
    EXPECT_EQ(auth.send_xpgk_ep_number, 0);
    EXPECT_EQ(acct.flags, 2u);
    EXPECT_EQ(auth.name(), "RADIUS Auth");
    EXPECT_EQ(acct.name(), "RADIUS Acct");
  }
}

}  // namespace
