/*
 * Gives a test its own MySQL database for the lifetime of one object. The constructor reads the
 * server's env file, connects as root, creates a database with a unique name and loads the schema
 * into it; the destructor drops it. Tests reach it through exec_root and query_root, which share
 * the one root connection under a mutex, or hand its ordinary user to a core through
 * write_core_config. Failures are thrown as runtime_error, mostly by way of fail, which adds the
 * server's message.
 */
#include "tests/db/TestDatabase.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/Files.h"

#ifndef OBX5_TEST_DB_ENV
#error "OBX5_TEST_DB_ENV must name the env file of the test server"
#endif
#ifndef OBX5_SCHEMA_SQL
#error "OBX5_SCHEMA_SQL must name sql/schema.sql"
#endif

namespace {

std::map<std::string, std::string> read_env(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("TestDatabase: cannot read " + path + ": " + std::strerror(errno) +
                             " (the ctest fixture db_server_start writes it; or run tests/db/mariadb.sh start)");
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A the value
    // "b=c". Nothing is trimmed, a repeated key keeps its last value, and lines without '=' are
    // skipped.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::string need(const std::map<std::string, std::string>& env, const std::string& key,
                 const std::string& path) {
  auto it = env.find(key);
  // An empty value counts as missing, so the error names the key here instead of a connection
  // failing later.
  if (it == env.end() || it->second.empty())
    throw std::runtime_error("TestDatabase: " + path + " has no " + key);
  return it->second;
}

std::string read_file(const std::string& path) {
  std::string text;
  if (!test_support::read_file(path, &text))
    throw std::runtime_error("TestDatabase: cannot read " + path + ": " + std::strerror(errno));
  return text;
}

// Unique across the processes of one ctest -j run and across runs that left databases
// behind: pid, a per-process counter and a random part.
std::string unique_name() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // Eight hex digits and the closing NUL.
  char random[9];
  snprintf(random, sizeof random, "%08x", static_cast<unsigned>(rd()));
  return "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + random;
}

}  // namespace

std::string TestDatabase::default_env_path() { return OBX5_TEST_DB_ENV; }
std::string TestDatabase::default_schema_path() { return OBX5_SCHEMA_SQL; }

TestDatabase::TestDatabase(const std::string& env_path, const std::string& schema_path) {
  const auto env = read_env(env_path);
  socket_ = need(env, "OBX5_DB_SOCKET", env_path);
  user_ = need(env, "OBX5_DB_USER", env_path);
  password_ = need(env, "OBX5_DB_PASSWORD", env_path);
  const auto root_socket = env.find("OBX5_DB_ROOT_SOCKET");
  // The root socket is optional: when it is missing or empty, root uses the same socket as the
  // ordinary user.
  root_socket_ = root_socket == env.end() || root_socket->second.empty() ? socket_ : root_socket->second;
  const std::string port = need(env, "OBX5_DB_PORT", env_path);
  try {
    // stoi throws when the text does not start with a number or the number is too large; the catch
    // turns that into a message with the file and the value.
    port_ = std::stoi(port);
  } catch (const std::exception&) {
    throw std::runtime_error("TestDatabase: " + env_path + ": bad OBX5_DB_PORT " + port);
  }
  name_ = unique_name();

  root_ = mysql_init(nullptr);
  if (!root_) throw std::runtime_error("TestDatabase: mysql_init failed");
  // A constructor that throws never gets its destructor run, so the catch below has to drop the
  // database and close the connection itself.
  try {
    mysql_options(root_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(root_, nullptr, "root", nullptr, nullptr, 0, root_socket_.c_str(),
                            CLIENT_MULTI_STATEMENTS))
      fail("cannot connect as root over " + root_socket_);
    // A DROP behind a connection that still holds a transaction waits this long, not a year.
    exec_root("SET SESSION lock_wait_timeout = 60");
    exec_root("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    // Set only once CREATE has succeeded, so the clean-up never drops a database that this object
    // did not make.
    created_ = true;
    if (mysql_select_db(root_, name_.c_str()) != 0) fail("cannot select the database");
    load_sql_file(schema_path);
  } catch (...) {
    if (created_) {
      const std::string drop = "DROP DATABASE IF EXISTS `" + name_ + "`";
      // Sent directly and its result ignored: exec_root could throw here and replace the error
      // that is about to be rethrown.
      mysql_real_query(root_, drop.data(), drop.size());
    }
    mysql_close(root_);
    root_ = nullptr;
    throw;
  }
}

TestDatabase::~TestDatabase() {
  if (!root_) return;
  if (created_) {
    // An exception that left the destructor would end the whole test program, so a failed DROP is
    // only printed.
    try {
      exec_root("DROP DATABASE IF EXISTS `" + name_ + "`");
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
    }
  }
  mysql_close(root_);
}

// Always throws. The server's text is added only when the connection holds an error, so it must be
// called before another query on the connection replaces that error.
void TestDatabase::fail(const std::string& what) const {
  std::string text = "TestDatabase " + name_ + ": " + what;
  if (root_ && mysql_errno(root_) != 0) text += ": " + std::string(mysql_error(root_));
  throw std::runtime_error(text);
}

std::string TestDatabase::write_core_config(const std::string& dir, const std::string& extra_lines) const {
  const std::string path = dir + "/obx5.cfg";
  std::ofstream out(path, std::ios::trunc);
  if (!out) throw std::runtime_error("TestDatabase: cannot write " + path + ": " + std::strerror(errno));
  out << "database_type = mysql\n"
      << "database_sock_path = " << socket_ << "\n"
      << "database = " << name_ << "\n"
      << "database_login = " << user_ << "\n"
      << "database_password = " << password_ << "\n"
      << extra_lines;
  // Ends the last extra line, so that text appended to the file later starts on a line of its own.
  if (!extra_lines.empty() && extra_lines.back() != '\n') out << "\n";
  // Closing writes out what is still buffered, so an error such as a full disk may show only in
  // the check after it.
  out.close();
  if (!out) throw std::runtime_error("TestDatabase: cannot write " + path);
  return path;
}

void TestDatabase::exec_root(const std::string& sql) {
  // Held until the last result is read, because the connection cannot take a new query before
  // that. If fail throws, the guard releases it.
  std::lock_guard lock(mutex_);
  if (mysql_real_query(root_, sql.data(), sql.size()) != 0) fail("exec failed: " + sql.substr(0, 200));
  // With several statements each one reports in turn; an error stops the rest.
  for (;;) {
    // A null result is normal for a statement that returns no rows, such as an INSERT. It is an
    // error only when the field count says that there should have been columns.
    if (MYSQL_RES* res = mysql_store_result(root_))
      mysql_free_result(res);
    else if (mysql_field_count(root_) != 0)
      fail("cannot read a result of: " + sql.substr(0, 200));
    // 0 means that another result follows, below 0 that there are no more, above 0 that the next
    // statement failed.
    const int more = mysql_next_result(root_);
    if (more < 0) return;
    if (more > 0) fail("exec failed: " + sql.substr(0, 200));
  }
}

// Returns the rows of the first statement as text, and no rows for a statement without a result
// set. SQL NULL becomes an empty string, so a test that must tell the two apart has to do so in
// its SQL, for example with IFNULL.
std::vector<std::vector<std::string>> TestDatabase::query_root(const std::string& sql) {
  std::lock_guard lock(mutex_);
  if (mysql_real_query(root_, sql.data(), sql.size()) != 0) fail("query failed: " + sql.substr(0, 200));
  std::vector<std::vector<std::string>> rows;
  MYSQL_RES* res = mysql_store_result(root_);
  if (!res) {
    if (mysql_field_count(root_) != 0) fail("cannot read the result of: " + sql.substr(0, 200));
  } else {
    const unsigned columns = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      auto& out = rows.emplace_back();
      // Built with the length from the server, so a value with a NUL byte inside is not cut short.
      for (unsigned i = 0; i < columns; ++i) out.emplace_back(row[i] ? std::string(row[i], lengths[i]) : "");
    }
    mysql_free_result(res);
  }
  // Leave the connection usable should the text hold more than one statement.
  while (mysql_next_result(root_) == 0)
    if (MYSQL_RES* more = mysql_store_result(root_)) mysql_free_result(more);
  return rows;
}

void TestDatabase::load_sql_file(const std::string& path) {
  // One statement at a time, so an error names the statement and its line: a statement ends
  // with ';' at the end of a line; comment lines (-- or #) never end one.
  std::istringstream in(read_file(path));
  std::string statement;
  bool has_sql = false;
  int line_no = 0, first_line = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    // '\r' counts as blank, so a file with CRLF line ends still has its ';' found as the last
    // character.
    const size_t end = line.find_last_not_of(" \t\r");
    const size_t begin = line.find_first_not_of(" \t\r");
    statement += line + "\n";
    // Blank and comment lines are kept in the text but do not mark the start of a statement. The
    // npos test must come first, since the other two use begin as an index.
    if (begin == std::string::npos || line.compare(begin, 2, "--") == 0 || line[begin] == '#') continue;
    if (!has_sql) first_line = line_no;
    has_sql = true;
    // Only a ';' that ends the line counts. "A; B;" on one line is sent as one text, which the
    // connection's multi-statement flag allows, and "A; -- note" runs on into the lines after it.
    if (line[end] != ';') continue;
    try {
      exec_root(statement);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + " (" + path + ":" + std::to_string(first_line) + ")");
    }
    statement.clear();
    has_sql = false;
  }
  // Comments after the last statement are fine, as has_sql is false then. SQL still waiting for
  // its ';' is reported and not silently dropped.
  if (has_sql) throw std::runtime_error("TestDatabase: " + path + ": the statement from line " +
                                        std::to_string(first_line) + " does not end with ';'");
}
