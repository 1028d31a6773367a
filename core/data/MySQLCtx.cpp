/*
 * Keeps one MySQL client connection for the life of the object and runs statements on it, copying
 * each reply into an SQLResult. The constructor reads its settings from the registry's
 * configuration and either connects or throws. Both select and exec go through run, which sends
 * the statement, drains its result and, on failure, pings the server so that a dropped connection
 * is reopened before the next attempt. If that ping brings a new session while transaction_begun
 * is set, the retries stop, because the open transaction ended with the old session. When no
 * attempt succeeds, the caller gets OBX::DBASQLError.
 */
#include "core/data/MySQLCtx.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"

MySQLCtx::MySQLCtx() {
  log_message(this, 7, "Connecting to MySQL database");
  OBXConfig* cfg = OBX::ModMap::instance()->config();
  if (!cfg) throw OBX::DBAGlukError("Unable to get config variables");
  std::string password = cfg->get("database_password");
  const std::string login = cfg->get("database_login");
  const std::string db = cfg->get("database");
  const std::string host = cfg->get("database_host");
  const std::string port_text = cfg->get("database_port");
  const std::string sock = cfg->get("database_sock_path");
  // Port 0 lets the client library pick its default; text that does not start with a number gives
  // 0 as well.
  const unsigned port = port_text.empty() ? 0 : static_cast<unsigned>(atoi(port_text.c_str()));
  log_message(this, 7, "Connection parameters username: %s; dbname: %s host: %s", login.c_str(), db.c_str(),
              host.c_str());

  handle_ = mysql_init(nullptr);
  if (!handle_) throw OBX::DBASQLError("Unable to allocate DB connection: ENOMEM");
  // A ping must be able to repair a dropped connection.
  my_bool reconnect = 1;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(handle_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The library runs this statement again after an automatic reconnect, so a repaired session gets
  // the same settings as the first one.
  mysql_options(handle_, MYSQL_INIT_COMMAND, kSessionInit);
  const bool ok = mysql_real_connect(handle_, host.empty() ? nullptr : host.c_str(), login.c_str(), password.c_str(),
                                     db.c_str(), port, sock.empty() ? nullptr : sock.c_str(), 0) != nullptr;
  // Wiped before the result is looked at, so the failure path that throws leaves no copy in this
  // string either.
  explicit_bzero(password.data(), password.size());
  if (!ok) {
    // The error text belongs to the handle and must be copied before mysql_close. The destructor
    // does not run when a constructor throws, so the handle is closed here.
    const std::string err = mysql_error(handle_);
    mysql_close(handle_);
    handle_ = nullptr;
    throw OBX::DBASQLError("MySQL Connection Error: " + err);
  }
  log_message(this, 7, "MySQL connection opened");
}

MySQLCtx::~MySQLCtx() {
  if (handle_) {
    mysql_close(handle_);
    log_message(this, 7, "MySQL connection closed");
  }
}

unsigned long MySQLCtx::thread_id() const { return handle_ ? mysql_thread_id(handle_) : 0; }

int MySQLCtx::select(const std::string& stmt, SQLResult* result, const char* log_text) {
  return run(Kind::kSelect, stmt, result, log_text);
}

int MySQLCtx::exec(const std::string& stmt, SQLResult* result, const char* log_text) {
  return run(Kind::kExec, stmt, result, log_text);
}

int MySQLCtx::run(Kind kind, const std::string& stmt, SQLResult* result, const char* log_text) {
  if (!handle_) throw OBX::DBASQLError("No low DB context found");
  log_message(this, 7, kind == Kind::kSelect ? "SQL SELECT query: %s" : "SQL query: %s",
              log_text ? log_text : stmt.c_str());
  if (kind == Kind::kSelect) result->rows.clear();

  // Even a retry count of 0 runs the statement once.
  const int attempts = retry_count_ > 0 ? retry_count_ : 1;
  std::string error;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (mysql_real_query(handle_, stmt.data(), stmt.size()) == 0) {
      // Any result set must be read and freed, or the handle stays out of sync.
      MYSQL_RES* res = mysql_store_result(handle_);
      if (kind == Kind::kExec) {
        if (res) mysql_free_result(res);
        // A field count of 0 means the statement yields no columns, as an UPDATE does. No result
        // but a nonzero count means that a result set could not be read, which goes on to the
        // failure path.
        if (res || mysql_field_count(handle_) == 0) {
          result->insert_id = static_cast<uint32_t>(mysql_insert_id(handle_));
          result->affected_rows = static_cast<uint32_t>(mysql_affected_rows(handle_));
          return 0;
        }
      } else if (res) {
        const unsigned n = mysql_num_fields(res);
        result->rows.reserve(result->rows.size() + mysql_num_rows(res));
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          const unsigned long* len = mysql_fetch_lengths(res);
          std::vector<std::string>& out = result->rows.emplace_back();
          out.reserve(n);
          // Built from the reported length, not up to the first NUL, so binary column values stay
          // whole.
          for (unsigned i = 0; i < n; ++i) out.emplace_back(row[i] ? std::string(row[i], len[i]) : std::string());
        }
        mysql_free_result(res);
        return 0;
      }
    }
    // Taken before the ping, which would clear it. The server's text may quote the
    // statement, so for one that carries a secret only the error number is kept.
    if (log_text)
      error = "error " + std::to_string(mysql_errno(handle_)) + " in a statement with a hidden value";
    else
      error = mysql_error(handle_);
    if (error.empty() && kind == Kind::kSelect) error = "statement returned no result set";
    log_message(this, 7, "MySQL query failed. Trying to reconnect: %i", attempt);
    // A reconnect shows only as a changed thread id, so the id is noted before the ping and
    // compared after it.
    const unsigned long before = mysql_thread_id(handle_);
    mysql_ping(handle_);
    if (transaction_begun && mysql_thread_id(handle_) != before) {
      // The new session has none of the transaction's work: retrying would commit half.
      transaction_begun = false;
      break;
    }
    if (retry_sleep_ > 0) sleep(retry_sleep_);
  }
  log_message(this, 3, "MySQL query failed: %s", error.c_str());
  throw OBX::DBASQLError("MySQL query failed: " + error);
}
