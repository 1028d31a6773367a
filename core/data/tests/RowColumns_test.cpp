// Rows handed on as the connection reads them (row_columns::select_each over MySQLCtx's
// streamed select) against the copying path, the column readers, and the loaders that reload
// their maps in place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/IdMap.h"
#include "core/data/internal/ReloadInPlace.h"
#include "core/data/pool/RowColumns.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;
using row_columns::select_each;

// What select_each handed on: per row, each column's text, "<NULL>" for SQL NULL.
Rows streamed(DBA& dba, const std::string& stmt) {
  Rows out;
  select_each(dba, stmt, [&out](const SQLRow& row) {
    std::vector<std::string>& texts = out.emplace_back();
    for (unsigned i = 0; i < row.count; ++i)
      texts.push_back(row.values[i] ? std::string(row_columns::text_at(row, i)) : "<NULL>");
  });
  return out;
}

class StreamedRowsTest : public DataTest {
 protected:
  void SetUp() override {
    db_.exec_root("CREATE TABLE probe (id INT PRIMARY KEY, v LONGTEXT NULL, n INT NULL)");
    start_pool("dbcount = 2\ndatabase_reconnect_count = 3\n");
    dba_ = new SharedCtxDBA();
  }
  void TearDown() override {
    delete dba_;
    DataTest::TearDown();
  }
};

TEST_F(StreamedRowsTest, EveryValueComesAsTheCopyingPathReadsIt) {
  struct Case {
    const char* name;
    std::string value_sql;  // SQL for v
    std::string n_sql;      // SQL for n
  };
  const Case cases[] = {
      {"both NULL", "NULL", "NULL"},
      {"empty text, zero", "''", "0"},
      {"negative number", "'x'", "-2147483648"},
      {"UTF-8 and a quote", "'\\'\xC3\xBC\xE2\x82\xAC'", "7"},
      {"an inner NUL byte", "CONCAT('a', CHAR(0), 'b')", "1"},
      {"one byte past a 16 KiB net buffer", "REPEAT('q', 16385)", "2"},
      {"4 MiB", "REPEAT('0123456789abcdef', 262144)", "3"},
  };
  std::string insert = "INSERT INTO probe(id, v, n) VALUES ";
  for (size_t i = 0; i < std::size(cases); ++i)
    insert += (i ? "," : "") + ("(" + std::to_string(i) + "," + cases[i].value_sql + "," + cases[i].n_sql + ")");
  db_.exec_root(insert);

  const std::string stmt = "SELECT id, v, n FROM probe ORDER BY id";
  SQLResult copied;
  dba_->select(stmt, &copied);
  const Rows rows = streamed(*dba_, stmt);
  ASSERT_EQ(rows.size(), std::size(cases));
  ASSERT_EQ(copied.rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(rows[i].size(), 3u);
    // The copying path reads NULL as "".
    for (size_t col = 0; col < 3; ++col)
      EXPECT_EQ(rows[i][col] == "<NULL>" ? "" : rows[i][col], copied.rows[i][col]) << "column " << col;
  }
  EXPECT_EQ(rows[0][1], "<NULL>");
  EXPECT_EQ(rows[4][1], std::string("a\0b", 3));
  EXPECT_EQ(rows[6][1].size(), 4u << 20);

  // The readers give one value for a streamed and a copied row, NULL and missing columns too.
  size_t i = 0;
  select_each(*dba_, stmt, [&](const SQLRow& row) {
    SCOPED_TRACE(cases[i].name);
    const std::vector<std::string>& copy = copied.rows[i++];
    EXPECT_EQ(row_columns::int_at(row, 2), row_columns::int_at(copy, 2));
    EXPECT_EQ(row_columns::int64_at(row, 2), row_columns::int64_at(copy, 2));
    EXPECT_EQ(row_columns::real_at(row, 2), row_columns::real_at(copy, 2));
    EXPECT_EQ(row_columns::text_at(row, 1), row_columns::text_at(copy, 1));
    EXPECT_EQ(row_columns::int_at(row, 3), 0) << "a missing column";
    EXPECT_EQ(row_columns::text_at(row, 3), "") << "a missing column";
  });
  EXPECT_EQ(i, std::size(cases));
}

TEST_F(StreamedRowsTest, NoRowNoCall) {
  int calls = 0;
  select_each(*dba_, "SELECT id FROM probe", [&calls](const SQLRow&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST_F(StreamedRowsTest, FailuresLogAndThrowAsTheCopyingPath) {
  // A statement the server refuses: one statement line, one failure line, as a copied read.
  log_.mark();
  EXPECT_THROW(streamed(*dba_, "SELECT id FROM no_such_table"), OBX::DBASQLError);
  const std::string refused = "MySQL query failed: Table '" + db_.name() + ".no_such_table' doesn't exist";
  EXPECT_EQ(log_.count(7, "DBCtx", "SQL SELECT query: SELECT id FROM no_such_table"), 1) << log_.text();
  EXPECT_EQ(log_.count(3, "DBCtx", refused), 1) << log_.text();
  EXPECT_EQ(log_.count(3, "DBASQLError", refused), 1) << log_.text();

  // A killed session: the statement goes again on a new one, logged once, as a copied read.
  db_.exec_root("INSERT INTO probe(id) VALUES (1),(2)");
  SQLResult r;
  dba_->select("SELECT CONNECTION_ID()", &r);
  const std::string session = r.rows.at(0).at(0);
  db_.exec_root("KILL " + session);
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return db_.query_root("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + session) ==
               Rows{{"0"}};
      },
      std::chrono::seconds(10)));
  log_.mark();
  EXPECT_EQ(streamed(*dba_, "SELECT id FROM probe ORDER BY id"), (Rows{{"1"}, {"2"}}));
  EXPECT_EQ(log_.count(7, "DBCtx", "SQL SELECT query: SELECT id FROM probe ORDER BY id"), 1) << log_.text();
  EXPECT_EQ(log_.contains("Trying to reconnect"), 1) << log_.text();
  EXPECT_EQ(log_.contains("MySQL query failed: "), 0) << log_.text();
}

TEST_F(StreamedRowsTest, ACallbackThatThrowsLeavesTheConnectionInStep) {
  db_.exec_root("SET SESSION max_recursive_iterations = 100000; INSERT INTO probe(id, v) "
                "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 20000) "
                "SELECT n, REPEAT('v', 100) FROM seq");
  int seen = 0;
  EXPECT_THROW(select_each(*dba_, "SELECT id, v FROM probe",
                           [&seen](const SQLRow&) {
                             if (++seen == 3) throw std::runtime_error("loader gave up");
                           }),
               std::runtime_error);
  EXPECT_EQ(seen, 3);
  // The rest of the result was read and dropped: the next statement gets its own rows.
  EXPECT_EQ(streamed(*dba_, "SELECT COUNT(*) FROM probe"), (Rows{{"20000"}}));
  SQLResult r;
  dba_->select("SELECT MAX(id) FROM probe", &r);
  EXPECT_EQ(r.rows, (Rows{{"20000"}}));
}

TEST_F(StreamedRowsTest, InATransactionTheRowsComeCopiedAndAreHandedOnAllTheSame) {
  configure("database_reconnect_sleep = 0\ndbcount = 2\ndb_transaction_enable = yes\n");
  ASSERT_EQ(registry()->set_dbactx(new DBACtx()), 0);
  db_.exec_root("INSERT INTO probe(id, v) VALUES (1,'a'),(2,NULL)");
  TransactionDBA tx;
  SQLResult w;
  tx.exec("INSERT INTO probe(id, v) VALUES (3,'c')", &w);
  // The transaction's own row shows: the statement ran on its connection.
  EXPECT_EQ(streamed(tx, "SELECT id, v FROM probe ORDER BY id"), (Rows{{"1", "a"}, {"2", ""}, {"3", "c"}}));
}

// A re-fill reuses the records of accounts, users, service links and periodic links and the
// users-accounts lists in place: nothing of the last fill may show through, and rows gone from
// the tables go from the cache.
TEST_F(DataTest, ReFillLeavesNothingOfTheLastFill) {
  db_.exec_root(
      "INSERT INTO accounts(id,account_name,credit) VALUES (1,'one',1),(2,'two',2),(3,'three',3);"
      "INSERT INTO users(id,login) VALUES (1,'u1'),(2,'u2');"
      "INSERT INTO services_data(id,service_type,service_name) VALUES (1,2,'svc');"
      "INSERT INTO periodic_services_data(id) VALUES (1);"
      "INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (10,1,1,1),(11,2,2,1);"
      "INSERT INTO periodic_service_links(id,need_del) VALUES (10,0),(11,0);"
      "INSERT INTO users_accounts(uid,account_id) VALUES (1,1),(2,2),(1,2),(2,3)");
  start_data("");
  DBACache& c = *DBACache::instance();
  ASSERT_EQ(c.slinks.size(), 2u);

  // What the last fill and the time since left: changed fields, records of ids with no row.
  c.accounts.at(1).account_name = "stale";
  c.accounts.at(2).credit = 99;
  c.accounts.at(2).timed_payment_ids.insert(5);
  c.accounts[77].id = 77;
  c.users.at(1).full_name = "stale";
  c.users[78].id = 78;
  c.slinks[99].id = 99;
  c.periodic_slinks.at(10).need_del = true;
  c.periodic_slinks[99].id = 99;
  c.user_accounts.at(1).push_back(99);
  c.account_users[77] = {1};
  db_.exec_root("UPDATE accounts SET is_deleted=1 WHERE id=3; UPDATE service_links SET is_deleted=1 WHERE id=11;"
                "UPDATE periodic_service_links SET is_deleted=1 WHERE id=11;"
                "UPDATE users_accounts SET is_deleted=1 WHERE uid=2; INSERT INTO users_accounts(uid,account_id) "
                "VALUES (2,1)");
  dba_->reverify();

  auto keys = [](const auto& map) {
    std::vector<int> out;
    for (const auto& [id, record] : map) out.push_back(id);
    return out;
  };
  EXPECT_EQ(keys(c.accounts), (std::vector<int>{1, 2}));
  EXPECT_EQ(keys(c.users), (std::vector<int>{1, 2}));
  EXPECT_EQ(keys(c.slinks), (std::vector<int>{10}));
  EXPECT_EQ(keys(c.periodic_slinks), (std::vector<int>{10}));
  EXPECT_EQ(c.accounts.count(77) + c.users.count(78) + c.slinks.count(99) + c.periodic_slinks.count(99), 0u)
      << "the index still finds an erased id";
  EXPECT_EQ(c.accounts.at(1).account_name, "one");
  EXPECT_EQ(c.accounts.at(2).credit, 2);
  EXPECT_TRUE(c.accounts.at(2).timed_payment_ids.empty());
  EXPECT_EQ(c.accounts.at(1).link_ids, (std::vector<int>{10})) << "the link is listed once";
  EXPECT_TRUE(c.accounts.at(2).link_ids.empty());
  EXPECT_EQ(c.users.at(1).full_name, "");
  EXPECT_EQ(c.users.at(1).link_ids, (std::vector<int>{10}));
  EXPECT_FALSE(c.periodic_slinks.at(10).need_del);
  const std::map<int, std::vector<int>> user_accounts = {{1, {1, 2}}, {2, {1}}};
  const std::map<int, std::vector<int>> account_users = {{1, {1, 2}}, {2, {1}}};
  EXPECT_EQ(c.user_accounts, user_accounts);
  EXPECT_EQ(c.account_users, account_users);
}

// The in-place reload on its own: rows out of id order, an id twice, an entry the loader
// erases, and a reload that an exception ends all leave what a clear() before them would.
TEST(ReloadInPlace, LeavesWhatAClearBeforeTheRowsWould) {
  struct Case {
    const char* name;
    std::vector<int> rows;  // ids in row order
    int erased;             // an id the loader erases after its rows, 0 none
    bool throws;            // the reload ends by an exception after the rows
  };
  const Case cases[] = {
      {"same ids", {1, 2, 3}, 0, false},
      {"ids gone and new, out of order", {4, 2, 9}, 0, false},
      {"an id twice", {3, 3, 1}, 0, false},
      {"no row", {}, 0, false},
      {"an entry erased by the loader", {1, 2, 3}, 2, false},
      {"ended by an exception", {3, 8}, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IdMap<std::vector<int>> map;
    for (int id : {1, 2, 3}) map[id] = {id, -1};  // the last fill's records
    std::map<int, std::vector<int>> want;
    try {
      ReloadInPlace<IdMap<std::vector<int>>> reload(map);
      for (int id : k.rows) reload.take(id).push_back(id);
      if (k.erased) map.erase(k.erased);
      if (k.throws) throw std::runtime_error("a failed statement");
      reload.finish();
    } catch (const std::runtime_error&) {
    }
    for (int id : k.rows) want[id] = {id};  // a later row of an id replaces the earlier one
    want.erase(k.erased);
    std::map<int, std::vector<int>> got(map.begin(), map.end());
    EXPECT_EQ(got, want);
    for (const auto& [id, record] : want) EXPECT_EQ(map.count(id), 1u) << id;
    EXPECT_EQ(map.count(k.erased ? k.erased : 1000), 0u);
  }
}

// The column readers: the plain-decimal fast path gives atoi's value for every text.
TEST(RowColumns, IntOfGivesAtoisValue) {
  const char* const texts[] = {"",    "0",          "7",           "-7",         "007",        "-",
                               "+5",  " 5",         "12.5",        "1e3",        "abc",        "123456789",
                               "-123456789", "999999999", "1234567890", "2147483647", "-2147483648", "12 ",
                               "--1", "9x"};
  for (const char* text : texts) EXPECT_EQ(row_columns::int_of(text), atoi(text)) << '"' << text << '"';
}

}  // namespace
