// The data module's query paths against the private MariaDB: the shared connection under
// reconnects and threads, transactions on a borrowed connection, and the start-up fill.
#include "core/data/DBA.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/pool/DBACtx.h"
#include "core/data/pool/MySQLCtx.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/ModMap.h"
#include "foundation/RehashManager.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;
using namespace std::chrono_literals;

// The tests append "0" to this text and expect no such line, which shows that a statement was not
// retried.
constexpr const char* kRetryLine = "MySQL query failed. Trying to reconnect: ";

class DBATest : public DataTest {
 protected:
  void SetUp() override {
    // InnoDB matters here: the rollback tests need an engine that undoes uncommitted rows.
    db_.exec_root("CREATE TABLE probe (id INT AUTO_INCREMENT PRIMARY KEY, t INT NOT NULL DEFAULT 0,"
                  " i INT NOT NULL DEFAULT 0, conn BIGINT NOT NULL DEFAULT 0, secret VARCHAR(64) NOT NULL DEFAULT '')"
                  " ENGINE=InnoDB");
  }

  // Runs through the DBA under test, so CONNECTION_ID() names the session that DBA is using.
  std::string scalar(DBA& dba, const std::string& sql) {
    SQLResult r;
    dba.select(sql, &r);
    if (r.rows.size() != 1 || r.rows[0].size() != 1) throw std::runtime_error("not one value: " + sql);
    return r.rows[0][0];
  }
  // Goes through the separate root connection, so it sees only what other sessions have committed.
  // An empty result throws from at(0).
  std::string root_scalar(const std::string& sql) { return db_.query_root(sql).at(0).at(0); }

  // KILL returns before the session is gone; wait until the server has dropped it.
  void kill(const std::string& connection_id) {
    db_.exec_root("KILL " + connection_id);
    // Polls every 10 ms for at most 10 s. Going on with the session still listed could let the
    // next statement run on the old connection, so a timeout throws and ends the test.
    const bool gone = test_support::wait_until(
        [&] { return root_scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + connection_id) == "0"; },
        10s, 10ms);
    if (!gone) throw std::runtime_error("session " + connection_id + " lives");
  }
};

TEST_F(DBATest, SharedConnectionReconnectsWithItsSessionSettings) {
  start_pool("dbcount = 2\ndatabase_reconnect_count = 3\n");
  SharedCtxDBA dba;
  const std::string before = scalar(dba, "SELECT CONNECTION_ID()");
  kill(before);

  // Marking the log here limits the later log checks to what the reconnect itself writes.
  log_.mark();
  SQLResult r;
  // The caller sees an ordinary success: the lost session is replaced inside select, and the
  // statement is run again in the new one.
  ASSERT_EQ(dba.select("SELECT CONNECTION_ID(), @@character_set_client, @@character_set_connection, @@sql_mode", &r),
            0);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_NE(r.rows[0][0], before) << "no new session";
  EXPECT_EQ(r.rows[0][1], "utf8mb4");
  EXPECT_EQ(r.rows[0][2], "utf8mb4");
  // Rebuilding the statement from the server's current sql_mode shows that the new session was
  // given the same initial settings.
  EXPECT_EQ("SET SESSION sql_mode='" + r.rows[0][3] + "'", MySQLCtx::kSessionInit);
  EXPECT_EQ(log_.contains("MySQL query failed: ") + log_.contains("DBASQLError"), 0) << log_.text();

  // Writes go on in the new session.
  EXPECT_EQ(dba.exec("INSERT INTO probe(t) VALUES (7)", &r), 0);
  EXPECT_EQ(root_scalar("SELECT COUNT(*) FROM probe WHERE t=7"), "1");
}

TEST_F(DBATest, ThreadsShareOneConnectionOneStatementAtATime) {
  // One attempt: a statement that met another one on the handle would fail at once.
  start_pool("dbcount = 2\ndatabase_reconnect_count = 1\n");
  SharedCtxDBA dba;
  const std::string shared_id = scalar(dba, "SELECT CONNECTION_ID()");

  constexpr int kThreads = 2, kInserts = 200;
  // Both threads spin until the other has started, so their inserts overlap instead of running one
  // after the other.
  std::atomic<int> ready{0};
  // Sized before the threads start, and each thread touches only its own slot, so neither ids nor
  // errors needs a lock.
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      try {
        for (int i = 0; i < kInserts; ++i) {
          SQLResult r;
          dba.exec("INSERT INTO probe(t, i, conn) VALUES (" + std::to_string(t) + ", " + std::to_string(i) +
                       ", CONNECTION_ID())",
                   &r);
          // The insert id is state of the connection. If the other thread could insert between
          // this statement and the reading of its id, the wrong row would be recorded.
          ids[t].push_back(r.insert_id);
        }
      } catch (const OBX::DBAError& e) {
        // An exception leaving a thread function would terminate the process, so the text is kept
        // and checked after the join.
        errors[t] = e.message();
      }
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(errors[t], "");
    ASSERT_EQ(ids[t].size(), static_cast<size_t>(kInserts));
    // The insert id a thread got back names its own row: nobody ran in between.
    const Rows rows = db_.query_root("SELECT id, i FROM probe WHERE t=" + std::to_string(t) + " ORDER BY i");
    ASSERT_EQ(rows.size(), static_cast<size_t>(kInserts));
    for (int i = 0; i < kInserts; ++i) {
      EXPECT_EQ(rows[i][0], std::to_string(ids[t][i])) << "row " << i;
      EXPECT_EQ(rows[i][1], std::to_string(i));
    }
  }
  // A single connection id across all 400 rows shows that neither a reconnect nor a second
  // connection took part.
  EXPECT_EQ(db_.query_root("SELECT DISTINCT conn FROM probe"), (Rows{{shared_id}}));
}

TEST_F(DBATest, LogTextStandsInForTheStatement) {
  start_pool("dbcount = 2\ndatabase_reconnect_count = 2\n");
  SharedCtxDBA dba;
  // The update case needs an existing row with id 1; the select case then searches for the secret
  // stored by it.
  db_.exec_root("INSERT INTO probe(id) VALUES (1)");
  const std::string secret = "s3cr3t-Pa55";
  struct Case {
    const char* name;
    bool select;
    std::string stmt;
    const char* masked;
    bool fails;
  };
  const Case cases[] = {
      {"exec", false, "UPDATE probe SET secret='" + secret + "' WHERE id=1", "UPDATE probe SET secret='***' WHERE id=1",
       false},
      {"select", true, "SELECT id FROM probe WHERE secret='" + secret + "'", "SELECT id FROM probe WHERE secret='***'",
       false},
      {"rejected exec", false, "UPDATE no_such_table SET secret='" + secret + "'",
       "UPDATE no_such_table SET secret='***'", true},
      // The server's syntax error quotes the statement near the fault.
      {"syntax error", false, "UPDATE probe SET secret='" + secret + "' WHERE", "UPDATE probe SET secret='***' WHERE",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    SQLResult r;
    bool threw = false;
    try {
      // The third argument is the text to log, while the first is what the server runs.
      c.select ? dba.select(c.stmt, &r, c.masked) : dba.exec(c.stmt, &r, c.masked);
    } catch (const OBX::DBASQLError&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.fails);
    EXPECT_EQ(log_.count(7, "DBCtx", std::string(c.select ? "SQL SELECT query: " : "SQL query: ") + c.masked), 1);
    // Checked over everything logged since the mark, error lines included, because the server's
    // own message can carry part of the statement.
    EXPECT_EQ(log_.contains(secret), 0) << log_.text();
  }
  // The first case stored the secret, and the two failing updates left it alone.
  EXPECT_EQ(root_scalar("SELECT secret FROM probe WHERE id=1"), secret) << "the real statement ran";
}

TEST_F(DBATest, KilledTransactionThrowsAndCommitsNothing) {
  DBACtx* pool = start_pool("dbcount = 2\ndatabase_reconnect_count = 3\ndb_transaction_enable = yes\n");
  // Held by pointer so the test can end the transaction at a chosen point. With dbcount = 2 only
  // one context can be borrowed: the free count is 0 while tx lives and 1 after it.
  auto tx = std::make_unique<TransactionDBA>();
  EXPECT_EQ(pool->free_count(), 0u);
  ASSERT_TRUE(tx->transaction().begun());
  SQLResult r;
  tx->exec("INSERT INTO probe(t) VALUES (1)", &r);
  // The id is read through tx, so the killed session is the one holding the uncommitted row, which
  // the server then discards.
  kill(scalar(*tx, "SELECT CONNECTION_ID()"));

  log_.mark();
  // Retrying in the new session would commit the second row without the first; so would
  // any statement after the failure, reads included.
  EXPECT_THROW(tx->exec("INSERT INTO probe(t) VALUES (2)", &r), OBX::DBASQLError);
  EXPECT_EQ(log_.count(7, "DBCtx", kRetryLine + std::string("0")), 0) << "retried inside the transaction";
  EXPECT_TRUE(tx->transaction().begun()) << "only the rollback ends it";
  EXPECT_THROW(tx->exec("INSERT INTO probe(t) VALUES (4)", &r), OBX::DBASQLError);
  EXPECT_THROW(tx->select("SELECT COUNT(*) FROM probe", &r), OBX::DBASQLError);
  EXPECT_EQ(root_scalar("SELECT COUNT(*) FROM probe"), "0");

  EXPECT_NO_THROW(tx.reset());
  EXPECT_EQ(pool->free_count(), 1u);
  EXPECT_EQ(root_scalar("SELECT COUNT(*) FROM probe"), "0");

  // The context came back reconnected and begins afresh.
  TransactionDBA next;
  EXPECT_TRUE(next.transaction().begun());
  next.exec("INSERT INTO probe(t) VALUES (3)", &r);
  next.transaction().commit();
  // Only 3 is present: row 1 died with its session, and rows 2 and 4 were refused.
  EXPECT_EQ(db_.query_root("SELECT t FROM probe"), (Rows{{"3"}}));
}

TEST_F(DBATest, TransactionEndsAsConfigured) {
  struct Case {
    const char* name;
    bool on;
    bool commit;
    bool row_stays;
    std::vector<const char*> sent;  // BEGIN/COMMIT/ROLLBACK, in order
  };
  // With transactions off, nothing is sent, commit still returns 0 and the insert takes effect at
  // once, so the row stays even without a commit. With them on, destruction without a commit rolls
  // the row back.
  const Case cases[] = {
      {"on, destroyed", true, false, false, {"BEGIN;", "ROLLBACK;"}},
      {"on, committed", true, true, true, {"BEGIN;", "COMMIT;"}},
      {"off, destroyed", false, false, true, {}},
      {"off, committed", false, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch is read from the configuration, so each case starts its own pool.
    DBACtx* pool = start_pool(std::string("dbcount = 2\ndb_transaction_enable = ") + (c.on ? "on" : "off") + "\n");
    db_.exec_root("DELETE FROM probe");
    log_.mark();
    {
      // The inner scope ends the transaction before the free count, the table and the log are
      // checked.
      TransactionDBA tx;
      EXPECT_EQ(tx.transaction().begun(), c.on);
      SQLResult r;
      tx.exec("INSERT INTO probe(t) VALUES (1)", &r);
      // Inside a transaction the row is not visible to others yet.
      EXPECT_EQ(root_scalar("SELECT COUNT(*) FROM probe"), c.on ? "0" : "1");
      if (c.commit) {
        EXPECT_EQ(tx.transaction().commit(), 0);
      }
    }
    EXPECT_EQ(pool->free_count(), 1u);
    EXPECT_EQ(root_scalar("SELECT COUNT(*) FROM probe"), c.row_stays ? "1" : "0");

    // Statements are collected in log order, so an extra ROLLBACK after a COMMIT would also fail
    // the comparison.
    std::vector<std::string> sent;
    for (const auto& l : log_.lines())
      for (const char* s : {"BEGIN;", "COMMIT;", "ROLLBACK;"})
        if (l.line.find(std::string("SQL query: ") + s) != std::string::npos) sent.push_back(s);
    EXPECT_EQ(sent, std::vector<std::string>(c.sent.begin(), c.sent.end()));
  }
}

TEST_F(DBATest, FailingRollbackIsSwallowed) {
  DBACtx* pool = start_pool("dbcount = 2\ndatabase_reconnect_count = 3\ndb_transaction_enable = true\n");
  {
    auto tx = std::make_unique<TransactionDBA>();
    SQLResult r;
    tx->exec("INSERT INTO probe(t) VALUES (1)", &r);
    // The session dies before the destructor runs, so its ROLLBACK meets a dead connection.
    kill(scalar(*tx, "SELECT CONNECTION_ID()"));
    log_.mark();
    EXPECT_NO_THROW(tx.reset());
  }
  // Exactly one ROLLBACK and no retry, although three attempts are configured: the server has
  // already discarded the row with the session.
  EXPECT_EQ(log_.count(7, "DBCtx", "SQL query: ROLLBACK;"), 1);
  EXPECT_EQ(log_.count(7, "DBCtx", kRetryLine + std::string("0")), 0) << log_.text();
  EXPECT_EQ(pool->free_count(), 1u) << "the context did not come back";
  EXPECT_EQ(root_scalar("SELECT COUNT(*) FROM probe"), "0");

  // Its begun flag was cleared: the next transaction on it sends BEGIN again.
  {
    TransactionDBA next;
    SQLResult r;
    next.exec("INSERT INTO probe(t) VALUES (2)", &r);
    // A row visible here would mean that BEGIN was skipped and the insert committed on its own.
    // The block then ends without a commit, so the table is still empty afterwards.
    EXPECT_EQ(root_scalar("SELECT COUNT(*) FROM probe"), "0");
  }
  EXPECT_EQ(root_scalar("SELECT COUNT(*) FROM probe"), "0");
  EXPECT_EQ(pool->free_count(), 1u);
}

TEST_F(DBATest, StartUpFillsTheCache) {
  // The row has to exist before set_dba, because that call runs the fill which reads the settings.
  db_.exec_root("INSERT INTO obx5_settings(variable, value) VALUES ('bytes_in_kbyte', '1000')");
  start_pool("dbcount = 2\n");
  // Allocated with new and not deleted here, since the registry takes ownership once set_dba
  // succeeds.
  auto* dba = new SharedCtxDBA();
  ASSERT_EQ(registry()->set_dba(dba), 0);
  EXPECT_TRUE(DBACache::instance()->filled);
  EXPECT_EQ(DBACache::instance()->bytes_in_kbyte, 1000) << "the settings were not loaded through the module";
  EXPECT_EQ(registry()->dba(), dba);
  EXPECT_EQ(registry()->find("dba"), dba);
  EXPECT_EQ(registry()->rehash()->get_dba(), dba);
}

TEST_F(DBATest, FillErrorAbortsTheStart) {
  start_pool("dbcount = 2\ndatabase_reconnect_count = 1\n");
  // The fill reads this table, so its first query against it fails and set_dba has to give up.
  db_.exec_root("DROP TABLE obx5_settings");
  log_.mark();
  std::unique_ptr<SharedCtxDBA> dba(new SharedCtxDBA());
  EXPECT_THROW(registry()->set_dba(dba.get()), OBX::ModMap::initException);
  // Releasing the pointer if the registry kept the object avoids deleting it twice when the
  // expectation above fails.
  if (registry()->find("dba") == dba.get()) dba.release();  // the registry owns it after all

  const std::string missing = "MySQL query failed: Table '" + db_.name() + ".obx5_settings' doesn't exist";
  // The same failure is reported at three levels: the SQL error with the server's text, the data
  // module's start-up message and the module loader's line, each once.
  EXPECT_EQ(log_.count(3, "DBASQLError", missing), 1) << log_.text();
  EXPECT_EQ(log_.count(1, "OBX5 DBA", "Exception caught on startup. See debug log for detail"), 1);
  EXPECT_EQ(log_.count(5, "ModMap", "Error loading module 'dba'"), 1);
  EXPECT_EQ(registry()->find("dba"), nullptr);
  EXPECT_EQ(registry()->dba(), nullptr);
  // Nothing of the failed module may remain: the lookups give null, and the rehash manager throws
  // because it was given no DBA.
  EXPECT_THROW(registry()->rehash()->get_dba(), OBX::DBAGlukError);
  EXPECT_FALSE(DBACache::instance()->filled) << "a later fill would not run";
}

}  // namespace
