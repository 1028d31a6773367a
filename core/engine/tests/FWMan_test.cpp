// The firewall manager against the private database (tests/fixtures/firewall.sql): rule
// selection, the substitution and its refusals, the routing of rules to agents, and lumo_fw's
// agents as real LUMO clients of a listener in this process, plain and over TLS.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "core/data/records/BusCodes.h"
#include "core/engine/bus/BusHandlers.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/tests/FWManTestSupport.h"
#include "foundation/ModMap.h"
#include "lumo/LumoSsl.h"
#include "platform/Signals.h"

namespace fwman_test {
using data_test::registry;

namespace {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::ignore_sigpipe();
    ASSERT_EQ(0, lumo_ssl_init_client(cert_file("ca.pem")));
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

int64_t errors_of(const StatObject& s) {
  const StatObject::Counters c = s.counters();
  return c.errors_total + c.errors_since;
}

std::vector<std::string> rule_texts(const std::vector<firewall_rule_info>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.rule_on + "/" + r.rule_off + "@" + std::to_string(r.router_id));
  return out;
}

// --- rules and substitution ---

TEST_F(FWManTest, RulesAreTheUsersOwnEverybodysItsGroupsAndItsTariffsLiveOnes) {
  add_rule("own", "own-off", 1, 7);
  add_rule("all", "", 0, 0, 1);
  add_rule("group", "", 2, 0, 0, 3);
  add_rule("tariff", "", 1, 0, 0, 0, 4);
  add_rule("deleted", "", 1, 7, 0, 0, 0, 1);
  add_rule("other user", "", 1, 8);
  add_rule("other group", "", 1, 0, 0, 5);
  add_rule("other tariff", "", 1, 0, 0, 0, 6);
  add_rule("nobody", "", 1, 0);
  start();
  std::vector<firewall_rule_info> rules;
  dba_->get_firewall_rules(7, &rules);
  EXPECT_EQ((std::vector<std::string>{"own/own-off@1", "all/@0", "group/@2", "tariff/@1"}), rule_texts(rules));
  dba_->get_firewall_rules(8, &rules);
  EXPECT_EQ((std::vector<std::string>{"all/@0", "other user/@1"}), rule_texts(rules));
  // A user the cache does not know still gets everybody's rules and its own.
  dba_->get_firewall_rules(99, &rules);
  EXPECT_EQ((std::vector<std::string>{"all/@0"}), rule_texts(rules));
  // The resync's one statement for many users chooses the same.
  const std::vector<int> uids = {7, 8, 99, 0};
  std::vector<std::vector<firewall_rule_info>> many;
  dba_->get_firewall_rules_of_users(uids, &many);
  ASSERT_EQ(uids.size(), many.size());
  for (size_t i = 0; i < uids.size(); ++i) {
    dba_->get_firewall_rules(uids[i], &rules);
    EXPECT_EQ(rule_texts(rules), rule_texts(many[i])) << "uid " << uids[i];
  }
}

TEST_F(FWManTest, SubstitutionFillsEveryVariableInNameOrder) {
  start();
  struct Case {
    const char* text;
    FirewallRuleRequest request;
    const char* want;
  };
  const Case cases[] = {
      {"RULE_ID UIP/UBITS", {.address = addr("10.0.0.5"), .mask = addr("255.255.255.0"), .uid = 7},
       "5007 10.0.0.5/24"},
      // A prefix length becomes a mask.
      {"UMASK UINVERTMASK UBITS", {.mask = 24, .uid = 7}, "255.255.255.0 0.0.0.255 24"},
      {"UMASK/UBITS", {.mask = 32, .uid = 7}, "255.255.255.255/32"},
      {"UMASK/UBITS", {.mask = 0, .uid = 7}, "0.0.0.0/0"},
      {"SLINK_ID SPLINK_ID", {.uid = 7, .slink_id = 42}, "42 10042"},
      {"UID ULOGIN EMAIL", {.uid = 7}, "7 u7 u7@example.org"},
      {"EMAIL", {.email = "given@example.org", .uid = 7}, "given@example.org"},
      // No e-mail known: the name stays.
      {"ULOGIN EMAIL", {.uid = 10}, "noemail EMAIL"},
      // The link's user and account when there is no uid.
      {"ACCOUNT_ID EMAIL", {.slink_id = 42}, "7 u7@example.org"},
      {"ACCOUNT_ID", {.uid = 7}, "7"},
      {"ACCOUNT_ID", {.uid = 7, .account_id = 99}, "99"},
      {"MAC TRAFFIC_LIMIT TIME_LIMIT",
       {.mac = "00:11:22:33:44:55", .uid = 7, .traffic_limit = 5000000000, .time_limit = -1},
       "00:11:22:33:44:55 5000000000 -1"},
      // A value holding a name is inserted once; the search goes on after it.
      {"ULOGIN ULOGIN", {.login = "xULOGINx", .uid = 7}, "xULOGINx xULOGINx"},
      // An earlier value is scanned for the later names, not the other way round.
      {"EMAIL", {.login = "bob", .email = "ULOGIN@x", .uid = 7}, "bob@x"},
      {"ULOGIN", {.login = "EMAIL", .email = "e@x", .uid = 7}, "EMAIL"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(0, fw_->substitute_rule(&text, c.request)) << c.text;
    EXPECT_EQ(c.want, text) << c.text;
  }
  EXPECT_EQ(1, log_.count(7, "ModFWMan", "FW rule parse. Converting bits <24> to int mask <16777215>"));
}

TEST_F(FWManTest, ValuesThatWouldChangeTheCommandAreRefused) {
  start();
  const std::string bad[] = {" ", "\"", "'", "\n", ";", "&", "|", "<", ">", "`", "$", "(", ")", "\\", "*", "?",
                             "[", "]", "{", "}", "~", "#", "!", "\t", "\r", std::string(1, '\0'), "\x01", "\x7f"};
  for (const std::string& c : bad) {
    for (int field = 0; field < 3; ++field) {
      FirewallRuleRequest r{.login = "ok", .uid = 7};
      const std::string value = "a" + c + "b";
      const char* name = field == 0 ? "ULOGIN" : field == 1 ? "EMAIL" : "MAC";
      (field == 0 ? r.login : field == 1 ? r.email : r.mac) = value;
      std::string text = "rule ULOGIN EMAIL MAC";
      log_.mark();
      EXPECT_EQ(EINVAL, fw_->substitute_rule(&text, r)) << name << " with byte " << int(c[0]);
      EXPECT_EQ("rule ULOGIN EMAIL MAC", text);
      EXPECT_EQ(1, log_.count(3, "ModFWMan",
                              std::string("FW rule parse. Refusing the value of ") + name +
                                  " for UID 7: it holds a character a shell treats specially"))
          << name << " with byte " << int(c[0]);
    }
  }
  // What logins, addresses and MACs are made of passes, UTF-8 too.
  std::string text = "ULOGIN EMAIL MAC";
  EXPECT_EQ(0, fw_->substitute_rule(&text, {.login = "a.b-c_d+e", .mac = "00:aa-BB", .email = "ö@x.org", .uid = 7}));
  EXPECT_EQ("a.b-c_d+e ö@x.org 00:aa-BB", text);
}

// A value is judged only where it would go: a funds block's off-rule without EMAIL runs for a
// user whose e-mail a shell would split.
TEST_F(FWManTest, AValueIsRefusedOnlyByTheRulesThatUseIt) {
  start();
  struct Case {
    const char* name;
    FirewallRuleRequest request;
    const char* text;
    const char* want;  // nullptr: refused, the text unchanged
  };
  const Case cases[] = {
      {"ULOGIN unused", {.login = "a;b", .uid = 7}, "/usr/bin/touch fw-UID-off", "/usr/bin/touch fw-7-off"},
      {"ULOGIN used", {.login = "a;b", .uid = 7}, "add ULOGIN", nullptr},
      {"EMAIL unused", {.email = "a@x, b@y", .uid = 7}, "/usr/bin/touch fw-UID-off", "/usr/bin/touch fw-7-off"},
      {"EMAIL used", {.email = "a@x, b@y", .uid = 7}, "mail EMAIL", nullptr},
      {"a quote in EMAIL unused", {.email = "o'neill@x", .uid = 7}, "UIP/UBITS", "0.0.0.0/0"},
      {"MAC unused", {.mac = "00 11", .uid = 7}, "SLINK_ID", "0"},
      {"MAC used", {.mac = "00 11", .uid = 7}, "arp MAC", nullptr},
      // An earlier value that brings a later name in brings its judgement too.
      {"EMAIL brings ULOGIN", {.login = "a;b", .email = "ULOGIN@x", .uid = 7}, "EMAIL", nullptr},
      {"EMAIL brings MAC", {.mac = "0|1", .email = "MAC@x", .uid = 7}, "EMAIL", nullptr},
      // A later value is not scanned for an earlier name: the bad e-mail never goes in.
      {"ULOGIN brings EMAIL", {.login = "EMAIL", .email = "a b", .uid = 7}, "ULOGIN", "EMAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    log_.mark();
    EXPECT_EQ(c.want ? 0 : EINVAL, fw_->substitute_rule(&text, c.request));
    EXPECT_EQ(c.want ? c.want : c.text, text);
    EXPECT_EQ(c.want ? 0 : 1, log_.contains("FW rule parse. Refusing the value of "));
  }
}

// --- routing ---

TEST_F(FWManTest, RulesGoToTheirRoutersAgentToEveryAgentForRouterZeroAndOnWithoutAnAgent) {
  add_rule("two UIP", "", 2, 7);  // no agent: logged, the others still run
  add_rule("one UIP", "", 1, 7);
  add_rule("all UIP", "", 0, 7);
  start();
  listen();
  auto one = agent("rt-one", "agent1-pw", 1);
  auto lonely = agent("lonely", "agent3-pw", -13);  // its router is deleted
  EXPECT_EQ((std::vector<int>{-13, 1}), fw_->agent_ids());
  EXPECT_NE(nullptr, registry()->find("rfw:rt-one"));
  log_.mark();

  EXPECT_EQ(0, fw_->exec_rules({.address = addr("10.0.0.5"), .mask = 32, .uid = 7, .state = 1}));
  EXPECT_EQ((std::vector<std::string>{"one 10.0.0.5", "all 10.0.0.5"}), one->rules());
  EXPECT_EQ((std::vector<std::string>{"all 10.0.0.5"}), lonely->rules());
  EXPECT_EQ(1, log_.count(3, "ModFWMan", "No info for FW 2 found"));
  // Router 0: every agent, in id order.
  const auto applying = log_.suffixes(3, "ModFWMan", "Applying to FW id = ");
  EXPECT_EQ((std::vector<std::string>{"-13.", "1."}), applying);
  EXPECT_EQ(ENOENT, fw_->apply_rule(2, "x"));

  // The agent that asked takes the rule, whatever router the rule names.
  add_rule("", "asked UIP", 2, 10);
  EXPECT_EQ(0, fw_->exec_rules({.address = addr("10.0.10.1"), .mask = 32, .uid = 10, .state = 0,
                                .system_account_id = -11}));
  EXPECT_EQ((std::vector<std::string>{"asked 10.0.10.1"}), one->rules());
}

TEST_F(FWManTest, UserRulesCoverEachAddressButIpTypesWithBitTwo) {
  add_rule("on UIP/UBITS", "off UIP", 1, 7);
  add_rule("on-only UIP", "", 1, 7);
  start();
  listen();
  auto one = agent("rt-one", "agent1-pw", 1);
  log_.mark();
  EXPECT_EQ(0, fw_->exec_user_rules(7, 1));
  EXPECT_EQ((std::vector<std::string>{"on 10.0.0.5/24", "on 10.0.1.1/32", "on 10.0.4.1/32", "on-only 10.0.0.5",
                                      "on-only 10.0.1.1", "on-only 10.0.4.1"}),
            one->rules());
  EXPECT_EQ(1, log_.count(7, "ModFWMan", "Ready to execute 2 FW rules for UID 7. State:1"));
  EXPECT_EQ(0, fw_->exec_user_rules(7, 0));
  EXPECT_EQ((std::vector<std::string>{"off 10.0.0.5", "off 10.0.1.1", "off 10.0.4.1"}), one->rules());
  EXPECT_EQ(1, log_.count(4, "ModFWMan", "No valid rule found for UID 7 RouterID 1 State 0"));
}

TEST_F(FWManTest, AUserWhoseLoginHoldsASemicolonGetsOnlyTheRulesWithoutIt) {
  add_rule("add ULOGIN UIP", "", 1, 8);
  add_rule("/usr/bin/touch fw-UID-on", "", 1, 8);
  start();
  listen();
  auto one = agent("rt-one", "agent1-pw", 1);
  log_.mark();
  EXPECT_EQ(0, fw_->exec_user_rules(8, 1));
  EXPECT_EQ((std::vector<std::string>{"/usr/bin/touch fw-8-on"}), one->rules());
  EXPECT_EQ(1, log_.count(3, "ModFWMan",
                          "FW rule parse. Refusing the value of ULOGIN for UID 8: it holds a character a shell "
                          "treats specially"));
}

TEST_F(FWManTest, TheRoutersPasswordTravelsOnlyOverTls) {
  add_rule("r UIP", "", 0, 7);
  start();
  listen();
  auto plain = agent("rt-one", "agent1-pw", 1, lumo::kSslNone);
  auto tls = agent("rt-two", "agent2-pw", 2, lumo::kSslMode1);
  ASSERT_NE(0, tls->client().active_ssl_mode());
  auto lonely = agent("lonely", "agent3-pw", -13, lumo::kSslMode1);
  EXPECT_EQ(0, fw_->exec_rules({.address = addr("10.0.0.5"), .uid = 7, .state = 1}));
  Exec e;
  ASSERT_TRUE(plain->next_exec(&e));
  EXPECT_EQ("r 10.0.0.5", e.rule);
  EXPECT_EQ("admin", e.login);
  EXPECT_EQ("", e.password);
  ASSERT_TRUE(tls->next_exec(&e));
  EXPECT_EQ("admin2", e.login);
  EXPECT_EQ("rt2-secret", e.password);
  // Without a router: two empty strings.
  ASSERT_TRUE(lonely->next_exec(&e));
  EXPECT_EQ("", e.login);
  EXPECT_EQ("", e.password);
  EXPECT_EQ(0, log_.contains("rt-secret"));
  EXPECT_EQ(0, log_.contains("rt2-secret"));
}

TEST_F(FWManTest, ASendToADeadAgentIsOneErrorAndItsStateIsKept) {
  start();
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  LumoConn conn;
  conn.set_fd(fds[0]);
  ::close(fds[1]);
  router_info r;
  r.id = 5;
  r.router_ip = "rt-five";
  r.login = "l";
  r.password = "p";
  auto dead = std::make_shared<FirewallAgent>("rt-five", 5, &conn, &r);
  ASSERT_EQ(0, fw_->register_agent(dead));
  log_.mark();
  EXPECT_EQ(ENOENT, fw_->apply_rule(5, "rule"));
  EXPECT_EQ(1, errors_of(*dead));
  EXPECT_EQ(1, log_.count(3, "FirewallAgent", "Error sending rule"));
  // Nothing half-built waits for the next command, and nothing more is tried on it.
  EXPECT_FALSE(conn.out_pending());
  EXPECT_TRUE(dead->broken());
  EXPECT_EQ(ENOENT, fw_->apply_rule(5, "rule"));
  EXPECT_EQ(1, errors_of(*dead));
  // A user's state that it did not take is kept for the router's next agent.
  add_rule("five-on UIP", "", 5, 10);
  EXPECT_EQ(0, fw_->exec_user_rules(10, 1));
  EXPECT_EQ((std::vector<std::tuple<int, int, int>>{{10, 5, 1}}), fw_->pending_states());
  dead->close();
  EXPECT_EQ(ENOENT, send_rule_to_rfw(dead.get(), "rule"));
  fw_->unregister_agent(dead);
  EXPECT_EQ(nullptr, registry()->find("rfw:rt-five"));
}

TEST_F(FWManTest, WithoutTheDataModuleNothingRuns) {
  configure("");
  ModFWMan fw;
  std::string text = "UID";
  EXPECT_EQ(ENOENT, fw.substitute_rule(&text, {.uid = 7}));
  EXPECT_EQ(ENOENT, fw.exec_user_rules(7, 1));
  EXPECT_EQ(ENOENT, fw.exec_rules({.uid = 7, .state = 1}));
  EXPECT_EQ(ENOENT, fw.reload_routers());
  EXPECT_EQ(2, log_.count(3, "ModFWMan", "DBA not found"));
}

// --- lumo_fw's agents ---

TEST_F(FWManTest, ResyncSendsTheOnRulesOfUsersWithInternetToThatAgentOnly) {
  add_rule("all UIP", "", 0, 0, 1);
  add_rule("one ULOGIN", "", 1, 0, 1);
  add_rule("two UIP", "", 2, 0, 1);
  add_rule("", "off only", 0, 0, 1);
  start();
  listen();
  auto lonely = agent("lonely", "agent3-pw", -13);
  auto one = agent("rt-one", "agent1-pw", 1, lumo::kSslNone, 1);
  // Users 7 (three addresses), 8 (but the rule with its login), 10; 9 is off.
  EXPECT_EQ((std::vector<std::string>{"all 10.0.0.5", "all 10.0.1.1", "all 10.0.4.1", "one u7", "one u7", "one u7",
                                      "all 10.0.8.1", "all 10.0.10.1", "one noemail"}),
            one->rules());
  EXPECT_TRUE(lonely->rules().empty());
  // An agent without a router gets the rules of router 0 only.
  auto lonely2 = agent("lonely", "agent3-pw", -13, lumo::kSslNone, 1);
  EXPECT_EQ((std::vector<std::string>{"all 10.0.0.5", "all 10.0.1.1", "all 10.0.4.1", "all 10.0.8.1",
                                      "all 10.0.10.1"}),
            lonely2->rules());
}

TEST_F(FWManTest, ANewerAgentForTheSameRouterEndsTheOlderOnesCall) {
  add_rule("r UIP", "", 1, 7);
  start();
  listen();
  auto first = agent("rt-one", "agent1-pw", 1);
  FirewallAgent* first_agent = dynamic_cast<FirewallAgent*>(registry()->find("rfw:rt-one"));
  ASSERT_NE(nullptr, first_agent);
  auto second = std::make_unique<AgentClient>(server_->bound_port(), "rt-one", "agent1-pw", 0);
  ASSERT_EQ(0, second->connect(0));
  EXPECT_TRUE(first->call_ended());
  ASSERT_TRUE(test_support::wait_until([&] { return registry()->find("rfw:rt-one") != first_agent; },
                                       std::chrono::seconds(5)));
  EXPECT_EQ((std::vector<int>{1}), fw_->agent_ids());
  EXPECT_EQ(0, fw_->exec_rules({.address = addr("10.0.0.5"), .uid = 7, .state = 1}));
  EXPECT_EQ((std::vector<std::string>{"r 10.0.0.5"}), second->rules());
}

TEST_F(FWManTest, PingsKeepAnAnsweringAgentAndDropOneThatAnswersWrongOrLeaves) {
  start();
  fw_->set_ping_interval_ms(200);
  listen();
  auto one = agent("rt-one", "agent1-pw", 1);
  for (int i = 0; i < 2; ++i) {
    int code = 0;
    ASSERT_TRUE(one->next_code(&code, 3000));
    EXPECT_EQ(fw_stream::kPing, code);
    fw_stream::write_ping_reply(one->conn());
    ASSERT_EQ(0, one->conn().flush());
  }
  EXPECT_EQ((std::vector<int>{1}), fw_->agent_ids());
  int code = 0;
  ASSERT_TRUE(one->next_code(&code, 3000));
  one->conn().put_int(fw_stream::kPingReply + 1);  // a wrong answer
  ASSERT_EQ(0, one->conn().flush());
  EXPECT_TRUE(unregistered(1));
  EXPECT_TRUE(one->call_ended());
  EXPECT_EQ(nullptr, registry()->find("rfw:rt-one"));

  // One that goes away is seen at once, not at the next ping.
  fw_->set_ping_interval_ms(ModFWMan::kDefaultPingMs);
  auto two = agent("rt-two", "agent2-pw", 2);
  const auto gone_at = std::chrono::steady_clock::now();
  two->client().disconnect();
  EXPECT_TRUE(unregistered(2, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - gone_at, std::chrono::seconds(2));
}

// A ping waits up to its reply time for an agent that does not answer; the rules for that
// agent do not wait with it.
TEST_F(FWManTest, AnUnansweredPingHoldsNoRule) {
  start();
  fw_->set_ping_interval_ms(100);
  listen();
  auto one = agent("rt-one", "agent1-pw", 1);
  int code = 0;
  ASSERT_TRUE(one->next_code(&code, 3000));  // the ping, never answered
  ASSERT_EQ(fw_stream::kPing, code);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, fw_->apply_rule(1, "while it pings"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  Exec e;
  ASSERT_TRUE(one->next_exec(&e));
  EXPECT_EQ("while it pings", e.rule);
  EXPECT_EQ((std::vector<int>{1}), fw_->agent_ids());
}

TEST_F(FWManTest, ShutdownEndsTheCallsAndFinalizeLeavesLiveAgentsToTheirSessions) {
  start();
  listen();
  auto one = agent("rt-one", "agent1-pw", 1);
  auto lonely = agent("lonely", "agent3-pw", -13);
  log_.mark();
  // The manager goes first: the calls end, the sessions free their agents.
  EXPECT_EQ(0, ModFWMan::finalize(fw_, registry()));
  EXPECT_EQ(1, log_.count(6, "ModFWMan", "Module finilized..."));
  EXPECT_TRUE(fw_->agent_ids().empty());
  EXPECT_EQ(nullptr, registry()->find("rfw:rt-one"));
  EXPECT_EQ(nullptr, registry()->find("rfw:lonely"));
  EXPECT_TRUE(one->call_ended());
  EXPECT_TRUE(lonely->call_ended());
  // No agent registers after it.
  auto late = std::make_unique<AgentClient>(server_->bound_port(), "rt-two", "agent2-pw", 0);
  ASSERT_EQ(0, late->connect(0));
  EXPECT_TRUE(late->call_ended());
  EXPECT_TRUE(fw_->agent_ids().empty());
  EXPECT_EQ(ENOENT, ModFWMan::finalize(nullptr, registry()));

  // A core shutdown shuts the session sockets down: a call in its wait ends quickly.
  auto fw2 = new ModFWMan();
  ASSERT_EQ(0, registry()->erase("fw"));
  delete fw_;
  fw_ = fw2;
  ASSERT_EQ(0, registry()->set_fw(fw_));
  auto two = agent("rt-two", "agent2-pw", 2);
  const auto at = std::chrono::steady_clock::now();
  EXPECT_TRUE(RPCServer::stop_all());
  EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(2));
  EXPECT_TRUE(unregistered(2, 1000));
}

// --- the registry at run time ---

TEST_F(FWManTest, TheRegistrysTeardownFinalizesTheManagerWhichErasesItsAgents) {
  start();
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  LumoConn conn;
  conn.set_fd(fds[0]);
  auto held = std::make_shared<FirewallAgent>("rt-x", 9, &conn, nullptr);
  ASSERT_EQ(0, fw_->register_agent(held));
  ASSERT_EQ(held.get(), registry()->find("rfw:rt-x"));
  OBX::ModMap::destroy();
  // Erased by the manager's finalize while the registry walked its map; not deleted by it.
  EXPECT_EQ(1, log_.count(5, "ModMap", "Sub-Module 'rfw:rt-x' erased..."));
  EXPECT_EQ(1, log_.count(5, "ModMap", "Sub-Module 'fw' erased..."));
  EXPECT_TRUE(held->closed());
  EXPECT_EQ(ENOENT, send_rule_to_rfw(held.get(), "x"));
  ::close(fds[1]);
}

TEST_F(FWManTest, RegistryInsertEraseAndFindAreSafeAgainstEachOther) {
  start();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)registry()->find("rfw:t0");
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        FirewallAgent a("t" + std::to_string(t), -100 - t, nullptr, nullptr);
        EXPECT_EQ(0, registry()->insert(&a));
        EXPECT_EQ(&a, registry()->find(a.key()));
        EXPECT_EQ(0, registry()->erase(a.key()));
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(nullptr, registry()->find("rfw:t0"));
  // An unknown key counts an error and changes nothing.
  const int64_t before = errors_of(*registry());
  EXPECT_EQ(0, registry()->erase("rfw:nobody"));
  EXPECT_EQ(before + 1, errors_of(*registry()));
}

// The bus's firewall messages reach the agents: 39 and 38 run the user's rules for every
// address, 19 with one address only that address's, 18 with address 0 and 32 bits every
// address's again. No cache mask is held meanwhile (the manager takes it after its own mutex).
TEST_F(FWManTest, TheBusMessagesRunTheUsersRules) {
  add_rule("on UIP", "off UIP", 1, 7);
  start();
  listen();
  auto one = agent("rt-one", "agent1-pw", 1);
  BusLogic logic;
  const auto handle = [&](BusMessage* m) {
    m->owner = &logic;
    BusMessage* msg = m;
    EXPECT_EQ(0, hw_block_handler(msg));
    delete msg;
  };
  const auto user_message = [](int code) {
    auto* m = new BlockMessage(code);
    m->user_id = 7;
    m->block_type = 1;
    return m;
  };
  const auto address_message = [](int code, uint32_t address, int bits) {
    auto* m = new AddressBlockMessage(code);
    m->user_id = 7;
    m->address = address;
    m->mask_bits = bits;
    return m;
  };

  handle(user_message(kBlmUserRulesOn));
  EXPECT_EQ((std::vector<std::string>{"on 10.0.0.5", "on 10.0.1.1", "on 10.0.4.1"}), one->rules());
  handle(user_message(kBlmUserRulesOff));
  EXPECT_EQ((std::vector<std::string>{"off 10.0.0.5", "off 10.0.1.1", "off 10.0.4.1"}), one->rules());
  handle(address_message(kBlmAddressRulesOn, addr("10.0.7.7"), 32));
  EXPECT_EQ((std::vector<std::string>{"on 10.0.7.7"}), one->rules());
  handle(address_message(kBlmAddressRulesOff, 0, 32));
  EXPECT_EQ((std::vector<std::string>{"off 10.0.0.5", "off 10.0.1.1", "off 10.0.4.1"}), one->rules());
}

// --- agents that are away or stalled ---

using Pairs = std::vector<std::tuple<int, int, int>>;  // uid, router, state

// "No retry, no queue" lost the block of a core restart's reconnect: the last state per user
// and router that found no agent waits for that router's agent, whether it asks a resync or
// not; router 0's waits for the first agent.
TEST_F(FWManTest, AStateWithoutAnAgentIsKeptUntilItsRoutersAgentRegisters) {
  add_rule("on UIP", "off UIP", 1, 7);
  add_rule("", "all-off UIP", 0, 10);
  add_rule("", "off-only UIP", 2, 9);
  start();
  listen();
  log_.mark();
  EXPECT_EQ(0, fw_->exec_user_rules(7, 1));
  EXPECT_EQ(0, fw_->exec_user_rules(7, 0));  // the last state is the one kept
  EXPECT_EQ(0, fw_->exec_user_rules(10, 0));
  EXPECT_EQ(0, fw_->exec_user_rules(9, 0));
  EXPECT_EQ((Pairs{{7, 1, 0}, {9, 2, 0}, {10, 0, 0}}), fw_->pending_states());
  // A later state with nothing to run there still replaces the kept one.
  EXPECT_EQ(0, fw_->exec_user_rules(9, 1));
  EXPECT_EQ((Pairs{{7, 1, 0}, {10, 0, 0}}), fw_->pending_states());
  EXPECT_EQ(1, log_.count(5, "ModFWMan", "FW id = 1: state 1 of UID 7 kept until its agent registers"));

  // Another router's agent: router 0's state only.
  auto two = agent("rt-two", "agent2-pw", 2);
  EXPECT_EQ((std::vector<std::string>{"all-off 10.0.10.1"}), two->rules());
  EXPECT_EQ((Pairs{{7, 1, 0}}), fw_->pending_states());

  auto one = agent("rt-one", "agent1-pw", 1);
  EXPECT_EQ((std::vector<std::string>{"off 10.0.0.5", "off 10.0.1.1", "off 10.0.4.1"}), one->rules());
  EXPECT_TRUE(fw_->pending_states().empty());
  EXPECT_TRUE(two->rules().empty());

  // Sent at once: nothing kept, and the next agent of router 1 gets nothing old.
  EXPECT_EQ(0, fw_->exec_user_rules(7, 1));
  EXPECT_EQ((std::vector<std::string>{"on 10.0.0.5", "on 10.0.1.1", "on 10.0.4.1"}), one->rules());
  EXPECT_TRUE(fw_->pending_states().empty());
  auto again = agent("rt-one", "agent1-pw", 1);
  EXPECT_TRUE(again->rules().empty());
}

// An agent that reads nothing: its sends run into the send time-out and it is dropped, while
// a block for another router and another agent's registration go through at once.
TEST_F(FWManTest, AnAgentThatReadsNothingStallsNobodyElse) {
  constexpr int kSendTimeoutS = 2;
  add_rule("", "off UIP", 2, 7);
  start("lumo_send_timeout = " + std::to_string(kSendTimeoutS) + "\n");
  listen();
  ASSERT_EQ(kSendTimeoutS * 1000, server_->send_timeout_ms());
  auto stalled = agent("rt-one", "agent1-pw", 1);  // never read from again
  // A fixed small buffer: the kernel does not grow it while the core writes, so the writes
  // stop making headway soon and for good.
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(stalled->conn().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  auto two = agent("rt-two", "agent2-pw", 2);

  // Rules as big as an item may be, until the socket's buffers are full and a send hangs.
  const std::string big(lumo::kMaxItem - 64, 'x');
  std::atomic<int64_t> send_started_ms{0};
  std::atomic<bool> filled{false};
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::thread filler([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      send_started_ms = now_ms();
      const int rc = fw_->apply_rule(1, big);
      send_started_ms = 0;
      if (rc != 0) break;
    }
    filled = true;
  });
  // A send that has not come back for half a second is stuck on the full socket.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const int64_t started = send_started_ms.load();
        return filled || (started != 0 && now_ms() - started > 500);
      },
      std::chrono::seconds(30)));
  ASSERT_FALSE(filled) << "no send hung";

  // The hung send has up to its time-out to go; the others do not wait for it.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, fw_->exec_user_rules(7, 0));
  auto lonely = agent("lonely", "agent3-pw", -13);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kSendTimeoutS * 1000 / 2));
  EXPECT_EQ((std::vector<std::string>{"off 10.0.0.5", "off 10.0.1.1", "off 10.0.4.1"}), two->rules());

  // A write that makes no headway for the time-out fails, and the agent is dropped as after a
  // failed ping.
  filler.join();
  EXPECT_TRUE(unregistered(1, 5000));
  EXPECT_EQ(1, log_.count(3, "FirewallAgent", "Error sending rule"));
  EXPECT_EQ(1, log_.count(5, "ModFWMan", "FW id = 1: agent 'rfw:rt-one' is gone"));
  EXPECT_NE(ENOENT, fw_->apply_rule(2, "still there"));
  EXPECT_EQ((std::vector<std::string>{"still there"}), two->rules());
  (void)stalled;
  (void)lonely;
}

}  // namespace
}  // namespace fwman_test
