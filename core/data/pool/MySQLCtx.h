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

  // While a Later lives, the statements its thread sends on a connection inside a
  // transaction are held there unsent and go in the connection's next round trip, ahead of
  // the next statement sent (the COMMIT at the latest); a failure of any of them fails that
  // statement. A held exec's result is dropped; a held select's rows reach its result when
  // that round trip has run, so it is not read before. A ROLLBACK drops them. COMMIT and
  // ROLLBACK, streamed selects, and anything outside a transaction, run at once. The BEGIN of
  // a transaction whose begun mark is already set is held too: a round trip that starts a
  // transaction and failed before anything was sent is sent again after the reconnect.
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
  // A statement held for the next round trip; rows: where a held select's rows go.
  struct Held {
    std::string stmt;
    SQLResult* rows = nullptr;
  };
  // The results of one round trip: the held statements', then the caller's; false at the
  // first that failed (the server runs none after it).
  bool read_results(const std::vector<Held>& held, Kind kind, SQLResult* result);
  // Appends the rows of a result set.
  static void store_rows(MYSQL_RES* res, SQLResult* result);
  // A select whose result takes its rows one by one (SQLResult::each_row), read as the server
  // sends them (mysql_use_result); each_row runs with the connection's lock held.
  int select_streamed(const std::string& stmt, SQLResult* result, const char* log_text);
  void reconnect();

  MYSQL* handle_ = nullptr;
  bool last_reply_lost_ = false;
  // Held statements, in order; hidden: one of them was logged masked.
  std::vector<Held> held_;
  bool held_hidden_ = false;
};
