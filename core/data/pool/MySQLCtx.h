#pragma once
// A DBCtx over one libmariadb connection. The session runs in utf8mb4 with a fixed
// sql_mode without NO_BACKSLASH_ESCAPES, set again on every reconnect, so the backslash
// escape of escape_sql_string always holds.
#include <mysql.h>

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

 private:
  enum class Kind { kExec, kSelect };
  int run(Kind kind, const std::string& stmt, SQLResult* result, const char* log_text);
  void reconnect();

  MYSQL* handle_ = nullptr;
  bool last_reply_lost_ = false;
};
