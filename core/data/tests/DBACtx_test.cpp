// The connection pool and its contexts against the private MariaDB: how init sizes and
// fails, how a statement is retried, and how the handles borrow and give back.
#include "core/data/pool/DBACtx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/pool/DBContextRef.h"
#include "core/data/pool/DBCtx.h"
#include "core/data/pool/MySQLCtx.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;
using namespace std::chrono_literals;

class DBACtxPoolTest : public DataTest {
 protected:
  // Sessions of the application user on this test's database.
  int sessions() {
    return std::stoi(db_.query_root("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='" +
                                    db_.user() + "' AND DB='" + db_.name() + "'")[0][0]);
  }
  // Closing is asynchronous on the server side: poll with a deadline.
  bool sessions_become(int n) {
    return test_support::wait_until([&] { return sessions() == n; }, 10s, 10ms);
  }
};

TEST_F(DBACtxPoolTest, InitSizesThePoolFromDbcount) {
  struct Case {
    const char* line;  // nullptr: no dbcount at all
    int connections;
  };
  const Case cases[] = {{nullptr, 6}, {"abc", 6}, {"1", 6}, {"65", 6}, {"2", 2}, {"3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(missing)");
    configure(std::string("database_reconnect_sleep = 0\n") + (c.line ? "dbcount = " + std::string(c.line) : ""));
    log_.mark();
    auto* pool = new DBACtx();
    ASSERT_EQ(registry()->set_dbactx(pool), 0);
    EXPECT_EQ(registry()->dbactx(), pool);

    EXPECT_EQ(log_.count(6, "DBA:Ctx", "Creating " + std::to_string(c.connections) + " DB connections"), 1);
    EXPECT_EQ(pool->free_count(), static_cast<size_t>(c.connections - 1));
    EXPECT_EQ(sessions(), c.connections);
    DBCtx* shared = pool->get_marked();
    {
      PooledDBContext borrowed;
      EXPECT_NE(borrowed.get_context(), shared) << "the shared context is never lent";
    }
    shared->release();
    EXPECT_EQ(log_.text().find(db_.password()), std::string::npos) << "the password reached the log";

    OBX::ModMap::destroy();
    EXPECT_TRUE(sessions_become(0)) << "the pool's destruction left connections open";
  }
}

TEST_F(DBACtxPoolTest, TransactionsOnlyForYesOnTrue) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"yes", true}, {"on", true}, {"true", true}, {"Yes", false}, {"1", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("db_transaction_enable = '") + c.value + "'");
    configure(std::string("dbcount = 2\ndb_transaction_enable = ") + c.value + "\n");
    // Start from the opposite, so init must set the flag either way.
    DBACtx::set_transactions_enabled_for_test(!c.on);
    log_.mark();
    ASSERT_EQ(registry()->set_dbactx(new DBACtx()), 0);
    EXPECT_EQ(DBACtx::transactions_enabled(), c.on);
    EXPECT_EQ(log_.count(5, "DBA:Ctx", "DB Transactions are enabled"), c.on ? 1 : 0);
    EXPECT_EQ(log_.count(6, "DBA:Ctx", "DB Transactions are disabled"), c.on ? 0 : 1);
  }
}

TEST_F(DBACtxPoolTest, BadTypeOrPasswordGives22AndAbortsTheInsertion) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> replace;
    const char* l2_line;
    const char* sql_error_prefix;  // the DBASQLError's own line, or nullptr
  };
  const std::string wrong_password = "wrong-pw-9f3c1a";
  const Case cases[] = {
      {"unknown type", {{"database_type", "postgres"}}, "Unknown DB type: postgres", nullptr},
      {"wrong password", {{"database_password", wrong_password}}, "Unable to init some contexts",
       "MySQL Connection Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure("dbcount = 2\n", c.replace);
    log_.mark();

    DBACtx direct;
    EXPECT_EQ(DBACtx::init(&direct, registry()), 22);
    EXPECT_EQ(log_.count(2, "DBA:Ctx", c.l2_line), 1);
    EXPECT_EQ(direct.free_count(), 0u);
    EXPECT_THROW(direct.get_marked(), OBX::DBASQLError);
    if (c.sql_error_prefix) {
      const auto errors = log_.suffixes(3, "DBASQLError", c.sql_error_prefix);
      ASSERT_EQ(errors.size(), 1u) << log_.text();
      EXPECT_NE(errors[0].find("Access denied"), std::string::npos) << errors[0];
    }

    // Through the registry the failure aborts the start, and the registry forgets the module.
    std::unique_ptr<DBACtx> pool(new DBACtx());
    EXPECT_THROW(registry()->set_dbactx(pool.get()), OBX::ModMap::initException);
    if (registry()->find("dba:ctx") == pool.get()) pool.release();  // the registry owns it after all
    EXPECT_EQ(log_.count(5, "ModMap", "Error loading module 'dba:ctx'"), 1);
    EXPECT_EQ(registry()->dbactx(), nullptr);
    EXPECT_EQ(registry()->find("dba:ctx"), nullptr);

    EXPECT_EQ(sessions(), 0);
    EXPECT_EQ(log_.text().find(wrong_password), std::string::npos) << "the password reached the log";
    EXPECT_EQ(log_.text().find(db_.password()), std::string::npos) << "the password reached the log";
  }
}

TEST_F(DBACtxPoolTest, ConnectionErrorCarriesTheClientText) {
  configure("", {{"database_password", "not-the-password"}});
  try {
    MySQLCtx ctx;
    FAIL() << "connected with a wrong password";
  } catch (const OBX::DBASQLError& e) {
    EXPECT_EQ(e.message().rfind("MySQL Connection Error: Access denied for user '" + db_.user() + "'", 0), 0u)
        << e.message();
  }
}

TEST_F(DBACtxPoolTest, InitWithoutConfigurationOrModuleGives2) {
  DBACtx pool;
  EXPECT_EQ(DBACtx::init(&pool, registry()), 2);
  EXPECT_EQ(DBACtx::init(nullptr, registry()), 2);
  OBXConfig not_a_pool(db_.write_core_config(dir_.path));
  EXPECT_EQ(DBACtx::init(&not_a_pool, registry()), 2);
  EXPECT_EQ(pool.free_count(), 0u);
  EXPECT_EQ(sessions(), 0);
}

// A statement the server rejects; every try that reaches the server uses up one
// auto-increment value, so the next id tells how often it ran.
class MySQLCtxTest : public DBACtxPoolTest {
 protected:
  void SetUp() override {
    db_.exec_root("CREATE TABLE probe (id INT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL, UNIQUE KEY (v));"
                  "INSERT INTO probe(v) VALUES (0)");
  }
  static constexpr const char* kRejected = "INSERT INTO probe(v) VALUES (0)";
  static constexpr const char* kServerText = "Duplicate entry '0' for key 'v'";

  // Server-side runs of kRejected since the last call.
  int runs() {
    db_.exec_root("INSERT INTO probe(v) VALUES (" + std::to_string(++probe_) + ")");
    const int id = std::stoi(db_.query_root("SELECT MAX(id) FROM probe")[0][0]);
    const int n = id - last_id_ - 1;
    last_id_ = id;
    return n;
  }

  int probe_ = 0;
  int last_id_ = 1;
};

// Errors that would only repeat are not sent again, whatever the retry count.
TEST_F(MySQLCtxTest, RepeatingErrorsRunOnceThenThrow) {
  struct Case {
    const char* name;
    bool select;
    const char* stmt;
    const char* text;  // the start of the error text
  };
  const Case cases[] = {
      {"duplicate key", false, kRejected, kServerText},
      {"syntax", false, "INSERT INTO probe(v VALUES (5)", "You have an error in your SQL syntax"},
      {"missing table", true, "SELECT id FROM no_such_table", "Table '"},
      {"out of range", false, "INSERT INTO probe(v) VALUES (99999999999)", "Out of range value"},
      {"no result set", true, "DO 1", "statement returned no result set"},
  };
  configure("database_reconnect_sleep = 0\ndatabase_reconnect_count = 3\n");
  MySQLCtx ctx;
  const unsigned long id = ctx.thread_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    SQLResult r;
    try {
      c.select ? ctx.select(c.stmt, &r) : ctx.exec(c.stmt, &r);
      ADD_FAILURE() << "the statement succeeded";
    } catch (const OBX::DBASQLError& e) {
      EXPECT_EQ(e.message().rfind(std::string("MySQL query failed: ") + c.text, 0), 0u) << e.message();
      EXPECT_EQ(log_.count(3, "DBCtx", e.message()), 1);
    }
    EXPECT_TRUE(log_.suffixes(7, "DBCtx", "MySQL query failed. Trying to reconnect: ").empty()) << log_.text();
  }
  EXPECT_EQ(runs(), 1) << "the duplicate ran once";
  // The session is the same and usable.
  EXPECT_EQ(ctx.thread_id(), id);
  SQLResult r;
  EXPECT_EQ(ctx.exec("INSERT INTO probe(v) VALUES (-1)", &r), 0);
  EXPECT_EQ(r.affected_rows, 1u);
}

// A lock wait time-out undoes the statement alone, so outside a transaction it is tried up to
// the retry count, each try followed by a ping and a sleep.
TEST_F(MySQLCtxTest, LockWaitIsRetriedRetryCountTimes) {
  struct Case {
    const char* count;  // nullptr: no database_reconnect_count
    int attempts;
  };
  const Case cases[] = {{"3", 3}, {"1", 1}, {"0", 1}, {"-1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count ? c.count : "(missing)");
    configure(std::string("database_reconnect_sleep = 0\n") +
              (c.count ? "database_reconnect_count = " + std::string(c.count) + "\n" : ""));
    MySQLCtx ctx;
    SQLResult r;
    ctx.exec("SET SESSION innodb_lock_wait_timeout=1", &r);
    // The root connection holds the row until it rolls back.
    db_.exec_root("BEGIN; SELECT id FROM probe WHERE v=0 FOR UPDATE");
    log_.mark();
    EXPECT_THROW(ctx.exec("UPDATE probe SET v=v WHERE v=0", &r), OBX::DBASQLError);
    db_.exec_root("ROLLBACK");
    std::vector<std::string> expected;
    for (int i = 0; i < c.attempts; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(log_.suffixes(7, "DBCtx", "MySQL query failed. Trying to reconnect: "), expected);
    EXPECT_EQ(log_.count(7, "DBCtx", "SQL query: UPDATE probe SET v=v WHERE v=0"), 1) << "logged once per call";
    EXPECT_EQ(ctx.exec("UPDATE probe SET v=v WHERE v=0", &r), 0) << "free again";
  }
}

TEST_F(MySQLCtxTest, SleepFollowsEveryAttempt) {
  configure("database_reconnect_sleep = 1\ndatabase_reconnect_count = 2\n");
  MySQLCtx ctx;
  SQLResult r;
  ctx.exec("SET SESSION innodb_lock_wait_timeout=1", &r);
  db_.exec_root("BEGIN; SELECT id FROM probe WHERE v=0 FOR UPDATE");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ctx.exec("UPDATE probe SET v=v WHERE v=0", &r), OBX::DBASQLError);
  db_.exec_root("ROLLBACK");
  // Two waits of a second and two sleeps.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

// A server that does not answer fails the call within database_timeout. A write whose reply
// was lost may have run, so it is never sent again; a read is not sent again either once it
// has taken the whole time-out.
TEST_F(MySQLCtxTest, SilentServerFailsWithinTheTimeoutAndNothingIsSentTwice) {
  configure("database_reconnect_sleep = 0\ndatabase_reconnect_count = 5\ndatabase_timeout = 1\n");
  MySQLCtx ctx;
  SQLResult r;
  struct Case {
    const char* name;
    bool select;
    const char* stmt;
  };
  const Case cases[] = {
      {"write", false, "INSERT INTO probe(v) SELECT 77 FROM DUAL WHERE SLEEP(3)=0"},
      {"read", true, "SELECT SLEEP(3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(c.select ? ctx.select(c.stmt, &r) : ctx.exec(c.stmt, &r), OBX::DBASQLError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  }
  // The write ran on the server all the same: once.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM probe WHERE v=77")[0][0], "1");
  // The next statement runs on a new session.
  EXPECT_EQ(ctx.select("SELECT 1", &r), 0);
}

TEST_F(MySQLCtxTest, ExecOfASelectLeavesTheHandleInSync) {
  // One attempt only: a handle out of sync would fail the next statement at once.
  configure("database_reconnect_sleep = 0\ndatabase_reconnect_count = 1\n");
  db_.exec_root("INSERT INTO probe(v) VALUES (1), (2), (3)");
  MySQLCtx ctx;
  log_.mark();
  SQLResult r;
  EXPECT_EQ(ctx.exec("SELECT id, v FROM probe ORDER BY v", &r), 0);
  EXPECT_TRUE(r.rows.empty()) << "exec returns no rows";
  EXPECT_EQ(ctx.exec("SELECT 1", &r), 0);
  EXPECT_EQ(ctx.exec("INSERT INTO probe(v) VALUES (10), (11)", &r), 0);
  EXPECT_EQ(r.affected_rows, 2u);
  const uint32_t first_id = r.insert_id;
  EXPECT_EQ(ctx.select("SELECT v, NULL FROM probe WHERE id >= " + std::to_string(first_id) + " ORDER BY v", &r), 0);
  EXPECT_EQ(r.rows, (Rows{{"10", ""}, {"11", ""}}));
  EXPECT_EQ(ctx.exec("UPDATE probe SET v = v + 100 WHERE v >= 10", &r), 0);
  EXPECT_EQ(r.affected_rows, 2u);
  EXPECT_TRUE(log_.suffixes(7, "DBCtx", "MySQL query failed").empty()) << log_.text();
  EXPECT_TRUE(log_.suffixes(3, "DBCtx", "MySQL query failed").empty());
}

// Statements held by a Later inside a transaction go in one round trip with the next
// statement sent; a failure of any of them fails that statement, the server runs nothing
// after it, nothing is sent again and the handle stays in sync. Outside a transaction, or
// given a ROLLBACK, nothing is held.
TEST_F(MySQLCtxTest, HeldStatementsGoTogetherAndFailTogether) {
  struct Case {
    const char* name;
    bool transaction;
    std::vector<std::string> held;
    const char* next;       // the statement sent after them
    const char* log_text;   // for the held ones: logged in their place
    uint64_t round_trips;   // of held and next
    const char* error;      // the start of the error of next, or nullptr
    int runs;               // statements that ran on the server
    const char* kept;       // the probe values that stand at the end
  };
  const Case cases[] = {
      {"outside a transaction each runs at once", false, {"INSERT INTO probe(v) VALUES (11)"},
       "INSERT INTO probe(v) VALUES (12)", nullptr, 2, nullptr, 2, "11,12"},
      {"held until the next, then committed", true,
       {"INSERT INTO probe(v) VALUES (21)", "INSERT INTO probe(v) VALUES (22)"}, "COMMIT;", nullptr, 1, nullptr, 2,
       "21,22"},
      {"the second of three fails", true, {"INSERT INTO probe(v) VALUES (31)", kRejected},
       "INSERT INTO probe(v) VALUES (33)", nullptr, 1, kServerText, 2, ""},
      {"the last held one fails, so the COMMIT never runs", true, {"INSERT INTO probe(v) VALUES (41)", kRejected},
       "COMMIT;", nullptr, 1, kServerText, 2, ""},
      {"the last fails", true, {"INSERT INTO probe(v) VALUES (51)"}, kRejected, nullptr, 1, kServerText, 2, ""},
      {"a masked one hides the server's text", true, {kRejected}, "INSERT INTO probe(v) VALUES (62)", "INSERT ***",
       1, "error 1062 in a statement with a hidden value", 1, ""},
      {"a ROLLBACK drops them unsent", true, {"INSERT INTO probe(v) VALUES (71)"}, "ROLLBACK;", nullptr, 1, nullptr,
       0, ""},
  };
  configure("database_reconnect_sleep = 0\ndatabase_reconnect_count = 3\n");
  MySQLCtx ctx;
  const unsigned long session = ctx.thread_id();
  runs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQLResult r;
    if (c.transaction) {
      ctx.exec("BEGIN;", &r);
      ctx.transaction.begun = true;
    }
    const uint64_t before = MySQLCtx::round_trips();
    {
      MySQLCtx::Later later;
      for (const std::string& s : c.held) ctx.exec(s, &r, c.log_text);
    }
    EXPECT_EQ(MySQLCtx::round_trips() - before, c.transaction ? 0u : c.held.size()) << "held or not";
    try {
      ctx.exec(c.next, &r);
      EXPECT_EQ(c.error, nullptr) << "no failure";
    } catch (const OBX::DBASQLError& e) {
      ASSERT_NE(c.error, nullptr) << e.message();
      EXPECT_EQ(e.message().rfind(std::string("MySQL query failed: ") + c.error, 0), 0u) << e.message();
      EXPECT_TRUE(ctx.transaction.failed);
    }
    EXPECT_EQ(MySQLCtx::round_trips() - before, c.round_trips);
    if (c.transaction) {
      const std::string next = c.next;
      if (c.error || (next != "COMMIT;" && next != "ROLLBACK;")) ctx.exec("ROLLBACK;", &r);
      ctx.transaction = DBCtx::Transaction{};
    }
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(db_.query_root("SELECT IFNULL(GROUP_CONCAT(v ORDER BY v), '') FROM probe WHERE v > 10 AND v < 100")[0][0],
              c.kept);
    db_.exec_root("DELETE FROM probe WHERE v > 10 AND v < 100");
    // In sync and on the same session: a server error is no reason to reconnect.
    EXPECT_EQ(ctx.select("SELECT 1", &r), 0);
    EXPECT_EQ(r.rows, (Rows{{"1"}}));
    EXPECT_EQ(ctx.thread_id(), session);
  }
}

// A read held with the other statements gets its rows when their round trip has run; a
// BEGIN held with them (its transaction marked begun before) starts that round trip. Sent on
// a session the server has killed since, that round trip never reached it: it goes again,
// whole, on the new session, and runs once.
TEST_F(MySQLCtxTest, HeldReadsAndTheBeginGoWithTheFirstRoundTrip) {
  configure("database_reconnect_sleep = 0\ndatabase_reconnect_count = 3\n");
  MySQLCtx ctx;
  runs();
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "session killed before" : "live session");
    const unsigned long session = ctx.thread_id();
    if (killed) db_.exec_root("KILL " + std::to_string(session));
    SQLResult read, r;
    ctx.transaction.begun = true;
    const uint64_t before = MySQLCtx::round_trips();
    {
      MySQLCtx::Later later;
      ctx.exec("BEGIN;", &r);
      ctx.exec(kRejected + std::string(" ON DUPLICATE KEY UPDATE v=v"), &r);
      ctx.select("SELECT v FROM probe WHERE v <= 1 ORDER BY v", &read);
    }
    EXPECT_TRUE(read.rows.empty()) << "not before the round trip";
    EXPECT_EQ(MySQLCtx::round_trips(), before);
    ctx.exec("INSERT INTO probe(v) VALUES (21)", &r);
    EXPECT_EQ(read.rows, (Rows{{"0"}, {"1"}}));
    EXPECT_EQ(MySQLCtx::round_trips() - before, killed ? 2u : 1u);
    EXPECT_EQ(ctx.thread_id() != session, killed);
    ctx.exec("ROLLBACK;", &r);
    ctx.transaction = DBCtx::Transaction{};
    EXPECT_EQ(runs(), 2) << "each insert ran once";
    EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM probe WHERE v=21")[0][0], "0") << "rolled back";
  }
}

TEST_F(DBACtxPoolTest, GetFreeBlocksUntilAContextComesBack) {
  configure("dbcount = 3\ndatabase_reconnect_sleep = 0\n");
  ASSERT_EQ(registry()->set_dbactx(new DBACtx()), 0);
  DBACtx* pool = registry()->dbactx();
  ASSERT_EQ(pool->free_count(), 2u);

  auto first = std::make_unique<PooledDBContext>();
  PooledDBContext second;
  DBCtx* const lent = first->get_context();
  EXPECT_NE(lent, second.get_context());
  EXPECT_EQ(pool->free_count(), 0u);

  log_.mark();
  std::promise<DBCtx*> got;
  std::future<DBCtx*> waiter = got.get_future();
  std::thread t([&] {
    DBTransaction tx;
    got.set_value(tx.get_context());
  });
  // On an early return the waiter still gets a context and is joined.
  struct Join {
    std::unique_ptr<PooledDBContext>& first;
    std::thread& t;
    ~Join() {
      first.reset();
      if (t.joinable()) t.join();
    }
  } join{first, t};
  // The waiter announces itself under the pool mutex, just before it waits.
  test_support::wait_until([&] { return log_.count(7, "DBA:Ctx", "Looking for free context") != 0; }, 10s);
  ASSERT_EQ(log_.count(7, "DBA:Ctx", "Looking for free context"), 1);
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "get_free returned with an empty queue";

  first.reset();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "the returned context did not wake the waiter";
  EXPECT_EQ(waiter.get(), lent);
  t.join();
  EXPECT_EQ(pool->free_count(), 1u) << "the transaction gave its context back";
}

TEST_F(DBACtxPoolTest, HandlesWithoutPoolThrow) {
  configure("");
  struct Case {
    const char* name;
    std::function<void()> build;
  };
  const Case cases[] = {
      {"DBContextRef", [] { DBContextRef ref; }},
      {"PooledDBContext", [] { PooledDBContext pooled; }},
      {"DBTransaction", [] { DBTransaction tx; }},
      {"SharedCtxDBA", [] { SharedCtxDBA dba; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    try {
      c.build();
      ADD_FAILURE() << "built without a pool";
    } catch (const OBX::DBASQLError& e) {
      EXPECT_EQ(e.message(), "Unable to get DB context");
    }
    EXPECT_EQ(log_.count(2, "DBC", "Unable to build DB connection"), 1);
  }
}

}  // namespace
