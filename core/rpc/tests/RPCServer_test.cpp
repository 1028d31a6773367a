// The core's LUMO listener on 127.0.0.x: its address and default port, a bind that fails,
// the session timeout from the settings, listeners that share one store and one manager,
// the TLS keys, and the end of listeners with sessions still running.
#include "core/rpc/RPCServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/data/records/user_info.h"
#include "core/rpc/RPCConn.h"
#include "core/rpc/RPCFMan.h"
#include "core/rpc/RPCSessionStore.h"
#include "core/rpc/tests/SessionTestSupport.h"
#include "foundation/TextUtils.h"
#include "lumo/LumoClient.h"
#include "lumo/LumoSsl.h"
#include "lumo/packet/LumoWire.h"
#include "platform/Socket.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace session_test;
using namespace lumo;
using test_support::wait_until;
using std::chrono::milliseconds;
using std::chrono::seconds;


using RPCServerTest = SessionTest;

// The cast to unsigned char matters: std::toupper is undefined for a negative char, which a byte
// above 0x7f is where char is signed.
std::string to_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Sends 2 and "ok" and accepts only 12 and "OK" back: the number times six, the text in upper
// case. A failed call returns false before n and text are looked at.
bool echoes(Wire& w, int32_t code) {
  int32_t n = 0;
  std::string text;
  return w.echo(code, 2, "ok", &n, &text) && n == 12 && text == "OK";
}

TEST_F(RPCServerTest, SetAddressTakesADottedIPv4AddressOnly) {
  start();
  // In order: a name, an empty string, three parts only, a part above 255, IPv6, a trailing space,
  // a prefix length. Each must be refused whole, without resolving or trimming.
  for (const char* host : {"localhost", "", "1.2.3", "256.1.1.1", "::1", "10.0.0.1 ", "10.0.0.1/24"}) {
    SCOPED_TRACE(host);
    // A fresh server for each host, so the zero address and the bare key below show that the
    // refused call stored nothing, not even the valid port 1000.
    RPCServer s;
    EXPECT_EQ(EINVAL, s.set_address(host, 1000));
    EXPECT_EQ("rpc", s.key());
    EXPECT_EQ("RPCServer", s.name());
    EXPECT_EQ(0u, s.address().sin_addr.s_addr);
    EXPECT_EQ(0, s.address().sin_port);
  }
  RPCServer s;
  ASSERT_EQ(0, s.set_address("10.0.0.1", 1000));
  EXPECT_EQ("rpc@10.0.0.1", s.key());
  EXPECT_EQ("RPCServer@10.0.0.1", s.name());
  EXPECT_EQ(AF_INET, s.address().sin_family);
  // ip() gives host byte order, so the expected value goes through htonl; sin_addr and sin_port
  // hold network order, ready for bind.
  EXPECT_EQ(htonl(ip(10, 0, 0, 1)), s.address().sin_addr.s_addr);
  EXPECT_EQ(htons(1000), s.address().sin_port);
}

TEST_F(RPCServerTest, PortZeroListensOnTheDefaultPort) {
  start();
  RPCServer* s = listen("127.0.0.2", nullptr, 0);
  ASSERT_EQ(RPCServer::kDefaultPort, s->bound_port());
  EXPECT_EQ(1, log_count(6, "RPCServer@127.0.0.2", "[LUMO: 2.3]: Ready to accept connections on 127.0.0.2:11758"));
  // The port is written out instead of taken from the server: a changed default would break
  // clients that know the number, and it fails here.
  Wire w("127.0.0.2", 11758);
  EXPECT_EQ(0, w.open(kAlice));
  EXPECT_TRUE(echoes(w, -0x0010));
}

TEST_F(RPCServerTest, AnAddressInUseEndsOnlyTheAcceptThread) {
  start();
  const int port = free_port("127.0.0.1");
  // Holds the port until the end of the test, so the listener's bind cannot succeed later by
  // chance.
  platform::UniqueFd taken(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(ip(127, 0, 0, 1));
  ASSERT_EQ(0, bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  // The leading :: picks the socket call; a plain listen in these tests is the helper that makes
  // an RPCServer.
  ASSERT_EQ(0, ::listen(taken.get(), 1));

  RPCServer busy;
  ASSERT_EQ(0, busy.set_address("127.0.0.1", port));
  // start() returns 0 even though the port is taken: the bind happens on the accept thread. Its
  // failure shows up only later, through last_error(), hence the wait.
  ASSERT_EQ(0, busy.start());
  ASSERT_TRUE(wait_until([&] { return busy.last_error() != 0; }, seconds(5)));
  EXPECT_EQ(EADDRINUSE, busy.last_error());
  // bound_port() stays 0 when the bind failed, although set_address() was given a real port.
  EXPECT_EQ(0, busy.bound_port());
  EXPECT_EQ(1, log_count(2, "RPCServer@127.0.0.1",
                         format_string("Unable to bind to address 127.0.0.1:%d: Address already in use", port)));

  // The process goes on: another listener serves.
  RPCServer* other = listen();
  auto w = wire(other);
  EXPECT_EQ(0, w->open(kAlice));
  busy.stop();
}

TEST_F(RPCServerTest, TheSessionTimeoutComesFromTheSettings) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: no such setting
    int timeout;
  };
  // Only a positive number is taken as it stands; a missing, zero, negative, non-numeric or empty
  // value gives 300. The null pointer and "" differ: the first leaves no row, the second a row
  // with an empty value.
  const Case cases[] = {{"the fixture's", "2", 2},       {"a larger one", "45", 45},
                        {"none", nullptr, 300},          {"zero", "0", 300},
                        {"negative", "-5", 300},         {"not a number", "soon", 300},
                        {"empty", "", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the row of the case before, so that the "none" case really finds no setting and the
    // others insert the only one.
    db_.exec_root("DELETE FROM obx5_settings WHERE variable = 'web_session_timeout'");
    if (c.value)
      db_.exec_root(std::string("INSERT INTO obx5_settings (variable, value) VALUES ('web_session_timeout', '") +
                    c.value + "')");
    // Runs again for each case, after the row has changed, so that the server made below sees the
    // new value.
    start();
    {
      // The inner block ends the server, and the store it owns, before the next round calls
      // start() again.
      RPCServer s;
      EXPECT_EQ(c.timeout, s.session_store()->timeout());
      EXPECT_TRUE(s.owns_session_store());
    }
  }
}

TEST_F(RPCServerTest, TwoListenersShareOneStoreAndOneManager) {
  start(tls_keys() + "lumo_resume_logins = svc1\n");
  RPCServer* first = listen("127.0.0.1");
  // Passing the first listener makes the second use its store and manager. The first stays the
  // owner of both, as the checks below show.
  RPCServer* second = listen("127.0.0.2", first);
  EXPECT_EQ("rpc@127.0.0.1", first->key());
  EXPECT_EQ("rpc@127.0.0.2", second->key());
  EXPECT_EQ("RPCServer@127.0.0.2", second->name());
  EXPECT_EQ(first->fman(), second->fman());
  EXPECT_EQ(first, first->fman()->owner());
  EXPECT_EQ(first->session_store(), second->session_store());
  EXPECT_TRUE(first->owns_session_store());
  EXPECT_FALSE(second->owns_session_store());

  // The module loaded on the first serves on the second; a session kept there resumes on
  // the first (attribute 7 names the same client address on both).
  log_.mark();
  Login alice = kAlice;
  alice.client_addr = ip(10, 1, 2, 3);
  auto w = wire(second);
  ASSERT_EQ(0, w->open(alice));
  // The client's own address may be either loopback address, depending on the source the system
  // picks, so the two counts are added: exactly one of the lines must be there, once.
  EXPECT_EQ(1, log_count(6, "RPCServer@127.0.0.2", format_string("Client connecting: 127.0.0.1:%d", w->local_port())) +
                   log_count(6, "RPCServer@127.0.0.2", format_string("Client connecting: 127.0.0.2:%d", w->local_port())));
  EXPECT_TRUE(echoes(*w, -0x0010));
  // Copied while the connection is up, because this challenge is the key under which the session
  // is resumed below.
  const LumoChallenge key = w->challenge();
  w->drop();
  // The drop is noticed on the server's side some time later, so the session has to show up in the
  // store before a resume can find it.
  ASSERT_TRUE(wait_until([&] { return first->session_store()->size() == 1; }, seconds(5)));

  // A different login from the one that opened the session: svc1 is the one listed in
  // lumo_resume_logins above, and it presents the stored key in place of a new session.
  Login resume = kSvc1;
  resume.key.assign(key.begin(), key.end());
  resume.client_addr = ip(10, 1, 2, 3);
  auto r = wire(first);
  EXPECT_EQ(0, r->open(resume));
  EXPECT_TRUE(echoes(*r, -0x0010));
  // Resuming takes the session out of the store. Asked through the second listener, the size is 0
  // as well, since both look at the same store.
  EXPECT_EQ(0u, second->session_store()->size());

  // Each listener counts its own refusals.
  ASSERT_TRUE(idle(second));
  const int64_t first_errors = errors_of(*first), second_errors = errors_of(*second);
  auto bad = wire(second);
  ASSERT_TRUE(bad->greet());
  Login wrong = kAlice;
  wrong.password = "wrong";
  EXPECT_EQ(kAccessRejected, bad->login(wrong));
  ASSERT_TRUE(bad->closed_by_server());
  ASSERT_TRUE(idle(second));
  EXPECT_EQ(second_errors + 1, errors_of(*second));
  EXPECT_EQ(first_errors, errors_of(*first));
}

TEST_F(RPCServerTest, SessionsStartingTogetherShareOneStore) {
  // No store yet: the sessions themselves make it, all at once.
  start();
  RPCServer* s = listen();
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<Wire>> wires;
  // All connections are made before any thread starts, which brings the logins, and with them the
  // first use of the store, close together.
  for (int i = 0; i < kClients; ++i) wires.push_back(wire(s));
  std::atomic<int> served{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      // i is captured by value: the loop changes it while the threads are already running.
      threads.emplace_back([&, i] {
        Wire& w = *wires[i];
        if (w.open(kAlice) != 0) return;
        bool all = true;
        for (int k = 0; k < 20 && all; ++k) {
          int32_t n = 0;
          std::string text;
          const std::string mine = format_string("client %d call %d", i, k);
          // Number and text differ for each client and call, so a reply that went to the wrong
          // session is noticed. Client 3, call 7 sends 307 and "client 3 call 7" and expects 1842
          // and "CLIENT 3 CALL 7".
          all = w.echo(-0x0010, i * 100 + k, mine, &n, &text) && n == (i * 100 + k) * 6 && text == to_upper(mine);
        }
        if (all) ++served;
        w.drop();
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(kClients, served.load());
  // A session is kept only after its drop has been handled, so the size is read once the listener
  // is idle.
  ASSERT_TRUE(idle(s));
  // Eight entries in one store, though all clients are the same user. Had two sessions each made a
  // store of their own, some entries would be missing from this one.
  EXPECT_EQ(static_cast<size_t>(kClients), s->session_store()->size());
}

TEST_F(RPCServerTest, WithoutUsableCertificateKeysOnlyTlsLoginsFail) {
  // The TLS context belongs to the process and outlives a test case. Once it exists, the null
  // check below cannot hold, so the test is skipped instead of failing on the order of the cases.
  if (lumo_ssl_server_context()) GTEST_SKIP() << "an earlier case of this process made the TLS context";
  struct Case {
    const char* name;
    std::string keys;
  };
  // Three ways to end up without a context: nothing configured, a certificate file that is not
  // there, and two loadable files whose key and certificate do not match.
  const Case cases[] = {
      {"no keys", ""},
      {"a certificate that does not load", "lumo_ssl_cert_file = " + dir_.file("missing.pem") +
                                               "\nlumo_ssl_key_file = " + cert_file("server.key") + "\n"},
      {"a key of another certificate", "lumo_ssl_cert_file = " + cert_file("server.pem") +
                                           "\nlumo_ssl_key_file = " + cert_file("untrusted.key") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.keys);
    log_.mark();
    RPCServer* s = listen();
    // Each case logs exactly one line at level 3 for the listener, and the listener still starts.
    EXPECT_EQ(1u, test_support::texts(log_.lines(), 3, "RPCServer").size());
    EXPECT_EQ(nullptr, lumo_ssl_server_context());

    auto plain = wire(s);
    EXPECT_EQ(0, plain->open(kAlice));
    LumoClient tls("127.0.0.1", s->bound_port());
    tls.set_login("alice", "alice-pw");
    tls.set_ssl_mode(kSslMode1);
    EXPECT_EQ(EACCES, tls.open_session());
    // The server logs its side of the failed handshake on its own thread, so the line may come
    // after the client's open_session() has returned.
    ASSERT_TRUE(wait_until([&] { return log_.count(3, "RPCConn[SSL]<alice@127.0.0.1>", "SSL connection failed...") == 1; },
                           seconds(5)));
    plain.reset();
    destroy(s);
  }
}

TEST_F(RPCServerTest, DestroyingAListenerEndsItsSessions) {
  start();
  RPCServer* s = listen();
  auto streaming = wire(s);
  // open() gives 1 for this login and 0 for alice; both are successful logins here.
  ASSERT_EQ(1, streaming->open(kAdmin1));
  ASSERT_EQ(0, streaming->call(0x0013));
  LumoPacket p;
  ASSERT_TRUE(streaming->next(&p));  // streaming, and left unread from here on
  auto idle_user = wire(s);
  ASSERT_EQ(0, idle_user->open(kAlice));
  // With this one the three sessions are in different states: writing a stream, waiting for a
  // call, and greeted but not logged in. Destroying the listener must end each of them.
  auto greeted = wire(s);
  ASSERT_TRUE(greeted->greet());
  ASSERT_TRUE(wait_until([&] { return s->live_sessions() == 3; }, seconds(5)));

  log_.mark();
  const auto before = std::chrono::steady_clock::now();
  destroy(s);
  // The drain time is the limit for sessions to end by themselves; the extra second allows for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(RPCServer::kSessionDrainMs + 1000));
  // Packets sent before the end are still unread on this connection, so they have to be read off
  // before the close can be seen.
  EXPECT_TRUE(streaming->drained_to_close());
  EXPECT_TRUE(idle_user->closed_by_server());
  EXPECT_TRUE(greeted->closed_by_server());
  EXPECT_EQ(1, log_count(6, "RPCServer@127.0.0.1", "Server is shutting down"));
  EXPECT_EQ(0, log_.contains("did not end in time"));
}

TEST_F(RPCServerTest, TheOwnerOfTheStoreEndsTheSessionsOfEveryListener) {
  start();
  RPCServer* first = listen("127.0.0.1");
  RPCServer* second = listen("127.0.0.2", first);
  // Both sessions run on the second listener, but their store belongs to the first. Destroying the
  // first must therefore end them too, while the second listener object lives on.
  auto on_second = wire(second);
  ASSERT_EQ(0, on_second->open(kAlice));
  auto streaming = wire(second);
  ASSERT_EQ(1, streaming->open(kAdmin1));
  ASSERT_EQ(0, streaming->call(0x0013));
  ASSERT_TRUE(wait_until([&] { return second->live_sessions() == 2; }, seconds(5)));

  destroy(first);  // the store goes with it: nothing may use it afterwards
  EXPECT_TRUE(on_second->closed_by_server());
  EXPECT_TRUE(streaming->drained_to_close());
  // Checked without a wait: when destroy() returns, the sessions must already be gone, not merely
  // told to end.
  EXPECT_EQ(0, second->live_sessions());
}

TEST_F(RPCServerTest, StopAllEndsEveryListenerAndSession) {
  start();
  RPCServer* first = listen("127.0.0.1");
  RPCServer* second = listen("127.0.0.2", first);
  auto a = wire(first);
  ASSERT_EQ(0, a->open(kAlice));
  auto b = wire(second);
  ASSERT_EQ(1, b->open(kAdmin1));
  ASSERT_EQ(0, b->call(0x0013));

  // True means that everything ended. The counts that follow are read at once, so stop_all() has
  // to wait for the sessions and not only signal them.
  EXPECT_TRUE(RPCServer::stop_all());
  EXPECT_FALSE(first->running());
  EXPECT_FALSE(second->running());
  EXPECT_EQ(0, first->live_sessions());
  EXPECT_EQ(0, second->live_sessions());
  EXPECT_TRUE(a->closed_by_server());
  EXPECT_TRUE(b->drained_to_close());
  // Nobody accepts any more.
  platform::UniqueFd fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(first->bound_port()));
  addr.sin_addr.s_addr = htonl(ip(127, 0, 0, 1));
  // A non-zero result is the expected one: the connect must fail now that the listener has
  // stopped.
  EXPECT_NE(0, platform::tcp_connect(addr, 2000, &fd));
}

// The login index follows the users through a re-fill; of two users of one login the lower
// id is found, as a walk in id order would.
TEST_F(RPCServerTest, FindUserFollowsTheCacheThroughAReFill) {
  // The higher id goes in first, so finding 5 cannot come from insertion order. The logins differ
  // in case only and still count as the same one.
  db_.exec_root(
      "INSERT INTO users (id, login, password, basic_account, discount_period_id) VALUES "
      "(6, 'Twin', 'six', 1, 1), (5, 'twin', 'five', 1, 1)");
  start();
  user_info u;
  RPCConn::find_user("twin", &u);
  EXPECT_EQ(5, u.id);
  EXPECT_EQ("five", u.password);

  db_.exec_root("UPDATE users SET login='single' WHERE id=5");
  // The change was made directly in the database; lookups are answered from the cache, which this
  // call fills again.
  dba_->reverify();
  // With id 5 renamed, "twin" now finds "Twin" with id 6. The unknown login comes last on purpose:
  // u still holds alice with id 1, so a lookup that left it untouched would fail the check for 0.
  const std::vector<std::pair<std::string, int>> found = {{"twin", 6}, {"single", 5}, {"alice", 1}, {"nobody", 0}};
  for (const auto& [login, id] : found) {
    RPCConn::find_user(login, &u);
    EXPECT_EQ(id, u.id) << login;
  }
}

// Each waiting login holds a thread: a login must be over (its TLS handshake too) within the
// deadline, whatever the peer does meanwhile; after it the session waits as long as it likes.
TEST_F(RPCServerTest, ALoginMustEndWithinItsDeadline) {
  start();
  RPCServer* s = listen();
  EXPECT_EQ(RPCServer::kDefaultSendTimeoutS * 1000, s->send_timeout_ms());
  EXPECT_EQ(RPCServer::kDefaultMaxPendingLogins, s->max_pending_logins());
  EXPECT_EQ(RPCServer::kLoginTimeoutMs, s->login_timeout_ms());
  // Set before the first connection, so that the waits below take about a second and not the
  // default deadline.
  s->set_login_timeout_ms(1000);
  struct Case {
    const char* name;
    std::function<void(Wire&)> act;
  };
  const Case cases[] = {
      {"nothing at all", [](Wire&) {}},
      {"nothing after the greeting", [](Wire& w) { EXPECT_TRUE(w.greet()); }},
      {"half a header", [](Wire& w) {
         EXPECT_TRUE(w.greet());
         EXPECT_EQ(0, w.send_bytes({kVersion, kLogin}));
       }},
      {"a header that promises more", [](Wire& w) {
         EXPECT_TRUE(w.greet());
         EXPECT_EQ(0, w.send_bytes({kVersion, kLogin, 0x00, 0x40}));
       }},
      {"packets that are no login", [](Wire& w) {
         EXPECT_TRUE(w.greet());
         EXPECT_EQ(0, w.send_code(kAccessGranted));
       }},
      {"a TLS login without its handshake", [](Wire& w) {
         // The login itself is granted here, but the client then sends no handshake. The login
         // counts as unfinished, so the same deadline cuts it off.
         EXPECT_TRUE(w.greet());
         Login l = kAlice;
         l.ssl = kSslMode1;
         EXPECT_EQ(kAccessGranted, w.login(l));
       }},
  };
  log_.mark();
  const int64_t errors = errors_of(*s);
  std::vector<std::unique_ptr<Wire>> wires;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wires.push_back(wire(s));
    c.act(*wires.back());
  }
  auto logged_in = wire(s);
  ASSERT_EQ(0, logged_in->open(kAlice));
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < wires.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(wires[i]->drained_to_close(5000));
    // The TLS case is logged under the user's name, since its login packet was accepted; the
    // others have no user yet. The local port tells the connections apart, and the sum asks for
    // one line for each.
    EXPECT_EQ(1, log_count(5, "RPCConn", format_string("No login from <127.0.0.1:%d> within 1 s: connection closed",
                                                       wires[i]->local_port())) +
                     log_count(5, "RPCConn[SSL]<alice@127.0.0.1>",
                               format_string("No login from <127.0.0.1:%d> within 1 s: connection closed",
                                             wires[i]->local_port())));
  }
  // The deadlines run side by side: six connections at 1 s each would take about 6 s if they were
  // served one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(4));
  // Each cut-off is an error of the listener (the TLS one counts its failed handshake too).
  EXPECT_GE(errors_of(*s), errors + static_cast<int64_t>(std::size(cases)));
  // The session that logged in outlives the deadline.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(echoes(*logged_in, -0x0010));
  // The others leave their threads just after their sockets.
  EXPECT_TRUE(wait_until([s] { return s->live_sessions() == 1; }, seconds(5)));
  EXPECT_EQ(0, RPCServer::pending_logins());
}

// Past lumo_max_pending_logins connections not logged in yet, a new one is closed at once,
// counted and logged once a minute; a login that is over makes room.
TEST_F(RPCServerTest, ConnectionsNotLoggedInYetAreCapped) {
  start(tls_keys() + "lumo_max_pending_logins = 3\nlumo_send_timeout = 4\n");
  RPCServer* s = listen();
  EXPECT_EQ(3, s->max_pending_logins());
  EXPECT_EQ(4000, s->send_timeout_ms());
  std::vector<std::unique_ptr<Wire>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(wire(s));
    ASSERT_TRUE(waiting.back()->greet());
  }
  // The cap is tested only once all three are counted; before that, a further connection could
  // still find room.
  ASSERT_TRUE(wait_until([] { return RPCServer::pending_logins() == 3; }, seconds(5)));
  log_.mark();
  const int64_t errors = errors_of(*s);
  for (int i = 0; i < 2; ++i) {
    auto refused = wire(s);
    EXPECT_TRUE(refused->closed_by_server());
    // A refused connection is closed before any greeting, so it never reaches the login stage.
    EXPECT_FALSE(refused->greet());
  }
  EXPECT_EQ(2u, s->refused_connections());
  EXPECT_EQ(errors + 2, errors_of(*s));
  // The line says 1 although two were refused: the first refusal is logged at once, and the second
  // falls within the same minute and is only counted.
  EXPECT_EQ(1, log_count(4, "RPCServer@127.0.0.1", "1 LUMO connections closed at once: 3 not logged in yet"));
  EXPECT_EQ(1, log_.contains("LUMO connections closed at once"));

  // A grant and a refusal each make room.
  EXPECT_EQ(kAccessGranted, waiting[0]->login(kAlice));
  Login wrong = kAlice;
  wrong.password = "wrong";
  EXPECT_EQ(kAccessRejected, waiting[1]->login(wrong));
  // Of the three, one was granted and one rejected; only waiting[2] is left, which gives room for
  // the login below.
  ASSERT_TRUE(wait_until([] { return RPCServer::pending_logins() == 1; }, seconds(5)));
  auto later = wire(s);
  EXPECT_EQ(0, later->open(kAlice));
  EXPECT_EQ(2u, s->refused_connections());
}

// lumo_send_timeout: a handler writing to a peer that reads nothing gives up once its writes
// make no headway for that long, and the session ends.
TEST_F(RPCServerTest, AWriteToAPeerThatReadsNothingEndsTheSessionAfterTheSendTimeout) {
  start(tls_keys() + "lumo_send_timeout = 1\n");
  RPCServer* s = listen();
  auto w = wire(s);
  const int small = 4096;
  // A small receive buffer fills quickly, so the server's writes stall soon. It is set before the
  // login, ahead of the stream.
  ASSERT_EQ(0, setsockopt(w->conn().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  ASSERT_EQ(1, w->open(kAdmin1));
  log_.mark();
  ASSERT_EQ(0, w->call(0x0013));  // streams until a write fails
  // The client stays connected and just does not read, so only the send timeout can end the
  // session. The 30 s are a generous limit for the buffers to fill and the 1 s timeout to pass.
  EXPECT_TRUE(idle(s, 30000));
  EXPECT_EQ(1, log_count(3, "RPCConn<admin1@127.0.0.1>", "Function 0x0013 failed: error 32"));
}

}  // namespace
