#pragma once
// A DBCtx over one libmariadb connection. The session runs in utf8mb4 with a fixed
// sql_mode without NO_BACKSLASH_ESCAPES, set again on every reconnect, so the backslash
// escape of escape_sql_string always holds. The connection takes several statements in one
// round trip (CLIENT_MULTI_STATEMENTS): statements held by a Later go ahead of the next one.
#include <mysql.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/data/pool/DBCtx.h"

class MySQLCtx : public DBCtx {
 public:
  static constexpr const char* kSessionInit =
      "SET SESSION sql_mode='STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";

  // Connects with the database_* keys; throws OBX::DBASQLError "MySQL Connection Error: ...".
  MySQLCtx();
  ~MySQLCtx() override;

  int select(const std::string& stmt, SQLResult* result, const char* log_text = nullptr) override;
  int exec(const std::string& stmt, SQLResult* result, const char* log_text = nullptr) override;

  // The server's id of this session (changes when a ping reconnected).
  unsigned long thread_id() const;
  // The last failure was a statement sent whose reply never came: it may have run.
  bool last_reply_lost() const override { return last_reply_lost_; }
  unsigned long session_id() const override { return thread_id(); }

  // While a Later lives, the statements its thread execs on a connection inside a
  // transaction are held there unsent, their results unread, and go in the connection's next
  // round trip, ahead of the next statement sent (the COMMIT at the latest); a failure of any
  // of them fails that statement. A ROLLBACK drops them. Reads, BEGIN, COMMIT and ROLLBACK, and
  // anything outside a transaction, run at once.
  class Later {
   public:
    Later();
    ~Later();
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;

   private:
    bool outer_;
  };

  // Round trips sent by all connections of the process.
  static uint64_t round_trips();

 private:
  enum class Kind { kExec, kSelect };
  int run(Kind kind, const std::string& stmt, SQLResult* result, const char* log_text);
  // The results of one round trip of n statements, the last one the caller's; false at the
  // first that failed (the server runs none after it).
  bool read_results(Kind kind, size_t n, SQLResult* result);
  // A select whose result takes its rows one by one (SQLResult::each_row), read as the server
  // sends them (mysql_use_result); each_row runs with the connection's lock held.
  int select_streamed(const std::string& stmt, SQLResult* result, const char* log_text);
  void reconnect();

  MYSQL* handle_ = nullptr;
  bool last_reply_lost_ = false;
  // Held statements, in order; hidden: one of them was logged masked.
  std::vector<std::string> held_;
  bool held_hidden_ = false;
};
