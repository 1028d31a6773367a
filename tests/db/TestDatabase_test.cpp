/*
 * Checks TestDatabase against the live server: creation from the schema, isolation, logins, the
 * generated core config, error texts, cleanup and the demo data. Each test builds its own
 * TestDatabase and looks at it as root through query_root and exec_root; where a login matters,
 * AppConnection goes in as the application user through the client library. Rows come back as
 * strings, so numbers are compared as text. The server is shared with other test processes, so a
 * test asserts only about databases it made itself.
 */
#include "tests/db/TestDatabase.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using Rows = std::vector<std::vector<std::string>>;

// A client connection of the application user, as the core opens it.
struct AppConnection {
  // The handle is allocated here and closed by the destructor whether or not connect succeeded, so
  // a refused login leaks nothing and its error stays readable until then.
  MYSQL* h = mysql_init(nullptr);
  ~AppConnection() { mysql_close(h); }

  bool connect(const char* host, const std::string& user, const std::string& password,
               const std::string& db, int port, const char* socket) {
    return mysql_real_connect(h, host, user.c_str(), password.c_str(), db.c_str(), port, socket, 0);
  }
  std::string error() { return mysql_error(h); }
  // The first column of the first row, or nothing when the statement fails.
  std::optional<std::string> scalar(const std::string& sql) {
    if (mysql_query(h, sql.c_str()) != 0) return std::nullopt;
    // The whole result is fetched to the client and freed on every return path, which the
    // connection needs before it can run its next statement.
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(h), mysql_free_result);
    // Null here means the statement returned no result set, as an INSERT does, or that fetching it
    // failed.
    if (!res) return std::nullopt;
    MYSQL_ROW row = mysql_fetch_row(res.get());
    // No row and SQL NULL both read as nothing, like a failure. The value is copied because row
    // points into the result freed on return.
    return row && row[0] ? std::optional<std::string>(row[0]) : std::nullopt;
  }
};

// Cuts each line at its first " = ", so a value may contain that text itself; lines without it are
// skipped and a repeated key keeps its last value. For "log_level = 3" eq is 9, the key is the
// first 9 characters and the value starts at 12.
std::map<std::string, std::string> read_config(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find(" = ");
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return values;
}

// The root connection of db sees the databases of other objects too, so one fixture can ask about
// another, even after that one is destroyed.
bool database_exists(TestDatabase& db, const std::string& name) {
  return !db.query_root("SHOW DATABASES LIKE '" + name + "'").empty();
}

TEST(TestDatabase, CreatesADatabaseWithEveryTableOfTheSchema) {
  TestDatabase db;
  EXPECT_EQ(db.query_root("SELECT DATABASE()"), Rows{{db.name()}});

  // Every table the schema file creates, read from the file itself.
  std::set<std::string> expected;
  {
    std::ifstream in(TestDatabase::default_schema_path());
    const std::string marker = "CREATE TABLE IF NOT EXISTS ";
    // A statement counts only when the marker starts the line; the name runs to the next space or
    // the end of the line. "CREATE TABLE IF NOT EXISTS users (" gives "users".
    for (std::string line; std::getline(in, line);)
      if (line.rfind(marker, 0) == 0) expected.insert(line.substr(marker.size(), line.find(' ', marker.size()) - marker.size()));
  }
  // An unreadable schema file, or one that words its statements differently, would leave expected
  // nearly empty. Stopping here names that cause instead of a confusing set difference below.
  ASSERT_GT(expected.size(), 10u);
  std::set<std::string> tables;
  for (const auto& row : db.query_root("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                                       "WHERE TABLE_SCHEMA = DATABASE()")) {
    SCOPED_TRACE(row[0]);
    tables.insert(row[0]);
    EXPECT_EQ(row[1], "InnoDB");
    // Only the start of the collation is compared, so any collation of utf8mb4 passes.
    EXPECT_EQ(row[2].rfind("utf8mb4", 0), 0u) << row[2];
  }
  // Equality of the sets catches a table that was not created as well as one the file does not
  // name.
  EXPECT_EQ(tables, expected);

  // Rows are inserted with only the columns a statement names: every integer column needs
  // a default (0) unless the table numbers it or it may be NULL.
  EXPECT_EQ(db.query_root("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS "
                          "WHERE TABLE_SCHEMA = DATABASE() AND DATA_TYPE = 'int' "
                          "AND EXTRA NOT LIKE '%auto_increment%' AND IS_NULLABLE = 'NO' "
                          "AND (COLUMN_DEFAULT IS NULL OR COLUMN_DEFAULT <> '0')"),
            Rows{});
}

TEST(TestDatabase, EachObjectHasItsOwnDatabaseAndDropsIt) {
  TestDatabase a;
  std::string b_name;
  {
    TestDatabase b;
    // The name is copied because b is gone when it is looked up after the block.
    b_name = b.name();
    EXPECT_NE(a.name(), b.name());
    EXPECT_TRUE(database_exists(a, b.name()));

    // The same table exists in both databases, so a row visible in a and a count of 0 in b show
    // that nothing is shared. This relies on the schema leaving obx5_settings empty.
    a.exec_root("INSERT INTO obx5_settings(variable, value) VALUES('only_in_a', '1')");
    EXPECT_EQ(a.query_root("SELECT value FROM obx5_settings WHERE variable='only_in_a'"), Rows{{"1"}});
    EXPECT_EQ(b.query_root("SELECT COUNT(*) FROM obx5_settings"), Rows{{"0"}});
  }
  EXPECT_FALSE(database_exists(a, b_name));
  // Dropping b must not have touched the database of a.
  EXPECT_TRUE(database_exists(a, a.name()));
}

TEST(TestDatabase, AppUserConnectsOverTheSocketAndOverTcp) {
  TestDatabase db;
  struct Case {
    const char* name;
    bool tcp;
    std::string password;
    const char* current_user;  // null: the login must be refused
  };
  const Case cases[] = {
      {"socket", false, db.password(), "obx5@localhost"},
      {"tcp", true, db.password(), "obx5@127.0.0.1"},
      {"socket, wrong password", false, db.password() + "x", nullptr},
      {"tcp, wrong password", true, db.password() + "x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, so that no case inherits the login or the error of the one
    // before.
    AppConnection conn;
    const bool ok = c.tcp ? conn.connect("127.0.0.1", db.user(), c.password, db.name(), db.port(), nullptr)
                          : conn.connect(nullptr, db.user(), c.password, db.name(), 0, db.socket().c_str());
    if (!c.current_user) {
      EXPECT_FALSE(ok);
      // The text is checked too, since a wrong socket path or port would also make connect fail,
      // but not with a refused password.
      EXPECT_NE(conn.error().find("Access denied"), std::string::npos) << conn.error();
      continue;
    }
    ASSERT_TRUE(ok) << conn.error();
    EXPECT_EQ(conn.scalar("SELECT CURRENT_USER()"), c.current_user);
    // The case name makes the key unique ("via socket", "via tcp"), so the second login cannot
    // pass on the row written by the first.
    const std::string variable = std::string("via ") + c.name;
    ASSERT_EQ(mysql_query(conn.h, ("INSERT INTO obx5_settings(variable, value) VALUES('" + variable + "', 'x')").c_str()), 0)
        << conn.error();
    // Reading the row back over the root connection shows that the insert was committed and went
    // to this database.
    EXPECT_EQ(db.query_root("SELECT value FROM obx5_settings WHERE variable='" + variable + "'"), Rows{{"x"}});
  }
}

TEST(TestDatabase, CoreConfigReachesTheDatabase) {
  TestDatabase db;
  TempDir dir{"obx5_testdb"};
  // The extra lines end without a newline on purpose: the last one must still arrive as a complete
  // line.
  const std::string path = db.write_core_config(dir.path, "log_level = 3\ndbcount = 2");
  EXPECT_EQ(path, dir.path + "/obx5.cfg");

  // Not const, because operator[] is used for the lookups; a missing key then reads as "" and
  // fails its comparison instead of throwing.
  auto cfg = read_config(path);
  EXPECT_EQ(cfg["database_type"], "mysql");
  EXPECT_EQ(cfg["log_level"], "3");
  EXPECT_EQ(cfg["dbcount"], "2");  // the last extra line is complete as well
  AppConnection conn;
  // The login uses nothing but values from the file, which proves that they work together and not
  // merely that they are present.
  ASSERT_TRUE(conn.connect(nullptr, cfg["database_login"], cfg["database_password"], cfg["database"], 0,
                           cfg["database_sock_path"].c_str()))
      << conn.error();
  EXPECT_EQ(conn.scalar("SELECT DATABASE()"), db.name());
}

TEST(TestDatabase, RootCanKillAConnectionOfTheApp) {
  TestDatabase db;
  AppConnection conn;
  ASSERT_TRUE(conn.connect(nullptr, db.user(), db.password(), db.name(), 0, db.socket().c_str())) << conn.error();
  // CONNECTION_ID() is the number KILL expects, and it must be asked on the connection that is to
  // be killed.
  const auto id = conn.scalar("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  db.exec_root("KILL " + *id);
  EXPECT_EQ(conn.scalar("SELECT 1"), std::nullopt);
  // scalar also returns nothing for an empty result, so the error number confirms that the
  // statement really failed.
  EXPECT_NE(mysql_errno(conn.h), 0u);
}

// Each case runs a failing call and looks for pieces of its message. All of the cases but the last
// two share db, so they also show that an error does not spoil the connection for the next case.
TEST(TestDatabase, FailuresThrowTheServersText) {
  TempDir dir{"obx5_testdb"};
  const std::string bad_sql = dir.path + "/bad.sql";
  std::ofstream(bad_sql) << "-- fixture\nINSERT INTO users(id) VALUES(1);\n\nINSERT INTO\n  no_such_table(id) VALUES(1);\n";
  const std::string unterminated = dir.path + "/unterminated.sql";
  std::ofstream(unterminated) << "INSERT INTO users(id) VALUES(1)\n";

  TestDatabase db;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> expected;  // pieces of what()
  };
  // The lambdas capture by reference, so db, dir and the two paths must outlive this table. The
  // two-statement case has a valid first statement, so exec_root must look at the result of each
  // one to notice the error.
  const Case cases[] = {
      {"exec", [&] { db.exec_root("UPDATE no_such_table SET x=1"); }, {"no_such_table' doesn't exist"}},
      {"query", [&] { db.query_root("SELEC 1"); }, {"error in your SQL syntax"}},
      {"second of two statements", [&] { db.exec_root("SELECT 1; SELECT * FROM nowhere"); }, {"nowhere' doesn't exist"}},
      {"sql file", [&] { db.load_sql_file(bad_sql); }, {"no_such_table' doesn't exist", bad_sql + ":4)"}},
      {"sql file without the last ';'", [&] { db.load_sql_file(unterminated); }, {"from line 1 does not end with ';'"}},
      {"no env file", [&] { TestDatabase other(dir.path + "/missing_env"); }, {dir.path + "/missing_env"}},
      {"no schema file", [&] { TestDatabase other(TestDatabase::default_env_path(), dir.path + "/none.sql"); },
       {dir.path + "/none.sql"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_THROW would not give access to the message. An exception of another type is not
    // caught here and fails the test.
    try {
      c.run();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      for (const auto& piece : c.expected) EXPECT_NE(std::string(e.what()).find(piece), std::string::npos) << e.what();
    }
  }
  // The first statement of the bad file ran; the connection still works after the errors.
  EXPECT_EQ(db.query_root("SELECT id FROM users"), Rows{{"1"}});
}

TEST(TestDatabase, NoDatabaseIsLeftBehindWhenTheSchemaFails) {
  TempDir dir{"obx5_testdb"};
  const std::string broken = dir.path + "/broken.sql";
  // The first statement succeeds, so the database already holds a table when the second one fails.
  // The constructor throws, its destructor never runs, and the constructor itself has to drop the
  // database.
  std::ofstream(broken) << "CREATE TABLE a (id INT);\nCREATE TABLE;\n";
  TestDatabase db;
  EXPECT_THROW(TestDatabase(TestDatabase::default_env_path(), broken), std::runtime_error);
  // Other test processes create and drop databases meanwhile: only look for new ones of this process.
  const std::string mine = "t\\_" + std::to_string(getpid()) + "\\_%";
  // Only the database of db may remain, which requires that no other TestDatabase of this process
  // is alive at this point.
  EXPECT_EQ(db.query_root("SHOW DATABASES LIKE '" + mine + "'"), Rows{{db.name()}});
}

TEST(TestDatabase, DemoDataIsConsistent) {
  TestDatabase db;
  db.load_sql_file((fs::path(TestDatabase::default_schema_path()).parent_path() / "demo.sql").string());

  EXPECT_EQ(db.query_root("SELECT COUNT(*) FROM users WHERE is_deleted=0"), Rows{{"5"}});
  // ORDER BY makes the row order fixed for the comparison. The expected rows stand in extra
  // parentheses because the macro would otherwise split them at their commas.
  EXPECT_EQ(db.query_root("SELECT variable, value FROM obx5_settings ORDER BY variable"),
            (Rows{{"fw_rule_offset", "100"},
                  {"notification_borders", "5 10"},
                  {"smtp_fqdn", "localhost"},
                  {"smtp_port", "2525"},
                  {"smtp_recipient", "operator@demo.example"},
                  {"smtp_relay", "127.0.0.1"},
                  {"smtp_sender", "obx5_core@demo.example"}}));

  // Each query lists what the core's consistency check would report.
  struct Case {
    const char* problem;
    const char* sql;
  };
  // Each query selects the ids that break a rule, so no rows means consistent. In the LEFT JOINs
  // the is_deleted and is_expired conditions stand in ON, not WHERE: a deleted or expired partner
  // then counts as no match and shows up as a NULL id.
  const Case cases[] = {
      {"user whose basic account is not in users_accounts",
       "SELECT u.id FROM users u WHERE u.is_deleted=0 AND NOT EXISTS (SELECT 1 FROM users_accounts ua "
       "WHERE ua.uid=u.id AND ua.account_id=u.basic_account AND ua.is_deleted=0)"},
      {"user whose basic account is missing or deleted",
       "SELECT u.id FROM users u LEFT JOIN accounts a ON a.id=u.basic_account AND a.is_deleted=0 "
       "WHERE u.is_deleted=0 AND a.id IS NULL"},
      {"account without a user",
       "SELECT a.id FROM accounts a WHERE a.is_deleted=0 AND NOT EXISTS (SELECT 1 FROM users_accounts ua "
       "JOIN users u ON u.id=ua.uid AND u.is_deleted=0 WHERE ua.account_id=a.id AND ua.is_deleted=0)"},
      {"account with a dealer or wrong flags",
       "SELECT id FROM accounts WHERE is_deleted=0 AND (dealer_account_id<>0 OR flags<>3)"},
      {"account on a missing or expired discount period",
       "SELECT a.id FROM accounts a LEFT JOIN discount_periods d ON d.id=a.discount_period_id AND d.is_expired=0 "
       "WHERE a.is_deleted=0 AND a.discount_period_id<>0 AND d.id IS NULL"},
      {"user on a missing or expired discount period",
       "SELECT u.id FROM users u LEFT JOIN discount_periods d ON d.id=u.discount_period_id AND d.is_expired=0 "
       "WHERE u.is_deleted=0 AND u.discount_period_id<>0 AND d.id IS NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    // On a failure the comparison prints the offending ids next to the problem's name.
    EXPECT_EQ(db.query_root(c.sql), Rows{});
  }
}

}  // namespace
