#pragma once
// A database of its own for one test, on the private MariaDB server that the CTest fixture
// "db" starts (tests/db/mariadb.sh). The constructor creates a uniquely named database and
// loads sql/schema.sql into it; the destructor drops it. Every failure throws
// std::runtime_error with the server's text, so a test without a server fails, never skips.
//
// Thread-safety: the root connection is guarded by a mutex; the object is meant to be owned
// by one test and outlive whatever (the core, its threads) uses the database.
#include <mutex>
#include <string>
#include <vector>

struct st_mysql;

class TestDatabase {
 public:
  // Both paths default to this build's server (its env file) and this tree's schema.
  explicit TestDatabase(const std::string& env_path = default_env_path(),
                        const std::string& schema_path = default_schema_path());
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  static std::string default_env_path();
  static std::string default_schema_path();

  const std::string& name() const { return name_; }
  const std::string& socket() const { return socket_; }
  int port() const { return port_; }
  // The application user; it logs in over the socket or over 127.0.0.1:port().
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Writes DIR/obx5.cfg that points the core at this database over the socket, followed by
  // extra_lines (key = value lines, written as they are); returns the file's path.
  std::string write_core_config(const std::string& dir, const std::string& extra_lines = "") const;

  // Runs one or more statements (separated by ';') as root with this database selected;
  // result sets are discarded. Also the way to KILL a connection of the core.
  void exec_root(const std::string& sql);
  // Runs one statement as root and returns its rows; SQL NULL reads as "".
  std::vector<std::vector<std::string>> query_root(const std::string& sql);
  // Runs a whole SQL file (sql/demo.sql, a fixture) as root on this database.
  void load_sql_file(const std::string& path);

 private:
  [[noreturn]] void fail(const std::string& what) const;

  std::string name_;
  std::string socket_;
  std::string root_socket_;
  int port_ = 0;
  std::string user_;
  std::string password_;
  std::mutex mutex_;
  st_mysql* root_ = nullptr;
  bool created_ = false;
};
