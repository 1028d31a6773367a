#include "core/data/pool/MySQLCtx.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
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
  const unsigned port = port_text.empty() ? 0 : static_cast<unsigned>(atoi(port_text.c_str()));
  log_message(this, 7, "Connection parameters username: %s; dbname: %s host: %s", login.c_str(), db.c_str(),
              host.c_str());

  handle_ = mysql_init(nullptr);
  if (!handle_) throw OBX::DBASQLError("Unable to allocate DB connection: ENOMEM");
  // No reconnect behind a statement's back (see reconnect()); a silent server fails the
  // call after database_timeout instead of holding the cache lock.
  my_bool no_reconnect = 0;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &no_reconnect);
  const unsigned int timeout = static_cast<unsigned int>(timeout_);
  mysql_options(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(handle_, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(handle_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_options(handle_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(handle_, MYSQL_INIT_COMMAND, kSessionInit);
  // Several statements a round trip, for the held ones; a reconnect keeps the flag.
  const bool ok = mysql_real_connect(handle_, host.empty() ? nullptr : host.c_str(), login.c_str(), password.c_str(),
                                     db.c_str(), port, sock.empty() ? nullptr : sock.c_str(),
                                     CLIENT_MULTI_STATEMENTS) != nullptr;
  explicit_bzero(password.data(), password.size());
  if (!ok) {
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
  return result->each_row ? select_streamed(stmt, result, log_text) : run(Kind::kSelect, stmt, result, log_text);
}

int MySQLCtx::exec(const std::string& stmt, SQLResult* result, const char* log_text) {
  return run(Kind::kExec, stmt, result, log_text);
}

namespace {

// Client and server error numbers that decide whether a statement may be sent again.
constexpr unsigned kConnectionError = 2002;   // no socket
constexpr unsigned kConnHostError = 2003;     // no TCP connection
constexpr unsigned kServerGone = 2006;        // the statement could not be sent
constexpr unsigned kServerLost = 2013;        // sent, but the reply never came
constexpr unsigned kServerLostExt = 2055;
constexpr unsigned kCommandsOutOfSync = 2014;
constexpr unsigned kConnectionKilled = 1927;  // the session was killed before it ran
constexpr unsigned kLockWaitTimeout = 1205;   // both undo the statement and nothing else
constexpr unsigned kDeadlock = 1213;          // (outside a transaction)

bool never_ran(unsigned err) {
  return err == kConnectionError || err == kConnHostError || err == kServerGone || err == kConnectionKilled ||
         err == kCommandsOutOfSync;
}
bool reply_lost(unsigned err) { return err == kServerLost || err == kServerLostExt; }
bool undone_by_server(unsigned err) { return err == kLockWaitTimeout || err == kDeadlock; }

thread_local bool t_later = false;
std::atomic<uint64_t> g_round_trips{0};

}  // namespace

MySQLCtx::Later::Later() : outer_(t_later) { t_later = true; }
MySQLCtx::Later::~Later() { t_later = outer_; }

uint64_t MySQLCtx::round_trips() { return g_round_trips.load(std::memory_order_relaxed); }

void MySQLCtx::reconnect() {
  // Reconnecting only here, never behind a statement's back: a session that silently comes
  // back new would run the rest of a transaction in autocommit.
  my_bool on = 1, off = 0;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &on);
  mysql_ping(handle_);
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &off);
}

void MySQLCtx::store_rows(MYSQL_RES* res, SQLResult* result) {
  const unsigned cols = mysql_num_fields(res);
  result->rows.reserve(result->rows.size() + mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* len = mysql_fetch_lengths(res);
    std::vector<std::string>& out = result->rows.emplace_back();
    out.reserve(cols);
    for (unsigned i = 0; i < cols; ++i) out.emplace_back(row[i] ? std::string(row[i], len[i]) : std::string());
  }
}

bool MySQLCtx::read_results(const std::vector<Held>& held, Kind kind, SQLResult* result) {
  // Any result set must be read and freed, or the handle stays out of sync.
  for (const Held& h : held) {
    MYSQL_RES* res = mysql_store_result(handle_);
    if (h.rows) {
      if (!res) return false;
      store_rows(res, h.rows);
    }
    if (res)
      mysql_free_result(res);
    else if (mysql_field_count(handle_) != 0)
      return false;
    if (mysql_next_result(handle_) != 0) return false;
  }
  MYSQL_RES* res = mysql_store_result(handle_);
  if (kind == Kind::kExec) {
    if (res) mysql_free_result(res);
    if (!res && mysql_field_count(handle_) != 0) return false;
    result->insert_id = mysql_insert_id(handle_);
    result->affected_rows = static_cast<uint32_t>(mysql_affected_rows(handle_));
  } else {
    if (!res) return false;
    store_rows(res, result);
    mysql_free_result(res);
  }
  // A text that was itself several statements.
  while (mysql_more_results(handle_)) {
    const int status = mysql_next_result(handle_);
    if (status > 0) return false;
    if (status < 0) break;
    if (MYSQL_RES* extra = mysql_store_result(handle_)) mysql_free_result(extra);
  }
  return true;
}

int MySQLCtx::run(Kind kind, const std::string& stmt, SQLResult* result, const char* log_text) {
  if (!handle_) throw OBX::DBASQLError("No low DB context found");
  log_message(this, 7, kind == Kind::kSelect ? "SQL SELECT query: %s" : "SQL query: %s",
              log_text ? log_text : stmt.c_str());
  if (kind == Kind::kSelect) result->rows.clear();
  last_reply_lost_ = false;

  const bool ends_transaction = stmt == "ROLLBACK;";
  if (transaction.begun && transaction.failed && !ends_transaction) {
    log_message(this, 3, "MySQL query failed: %s", "the transaction failed before, only ROLLBACK may follow");
    throw OBX::DBASQLError("MySQL query failed: the transaction failed before, only ROLLBACK may follow");
  }
  if (t_later && transaction.begun && stmt != "COMMIT;" && !ends_transaction &&
      (kind == Kind::kExec || !result->each_row)) {
    held_.push_back({stmt, kind == Kind::kSelect ? result : nullptr});
    held_hidden_ = held_hidden_ || log_text;
    result->insert_id = 0;
    result->affected_rows = 0;
    return 0;
  }
  // The server would undo the held ones anyway.
  if (ends_transaction) held_.clear();

  // The held statements go first, in this round trip; each is sent once only, whatever comes.
  std::string group;
  const std::string* text = &stmt;
  const std::vector<Held> held = std::move(held_);
  held_.clear();
  const size_t statements = held.size() + 1;
  const bool hidden = log_text || held_hidden_;
  held_hidden_ = false;
  // Nothing of a transaction that this round trip begins exists on the server before it.
  const bool begins_transaction =
      std::any_of(held.begin(), held.end(), [](const Held& h) { return h.stmt == "BEGIN;"; });
  if (!held.empty()) {
    for (const Held& h : held) {
      group += h.stmt;
      if (h.stmt.empty() || h.stmt.back() != ';') group += ';';
    }
    group += stmt;
    text = &group;
  }
  // Outside a transaction reads and BEGIN change nothing, so they may be sent again
  // whatever became of them.
  const bool harmless = kind == Kind::kSelect || stmt == "BEGIN;";

  // Even a retry count of 0 runs the statement once.
  const int attempts = retry_count_ > 0 ? retry_count_ : 1;
  std::string error;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    g_round_trips.fetch_add(1, std::memory_order_relaxed);
    for (const Held& h : held)
      if (h.rows) h.rows->rows.clear();
    if (kind == Kind::kSelect) result->rows.clear();
    if (mysql_real_query(handle_, text->data(), text->size()) == 0 && read_results(held, kind, result))
      return 0;
    const unsigned err = mysql_errno(handle_);
    // Taken before the ping, which would clear it. The server's text may quote the
    // statement, so for one that carries a secret only the error number is kept.
    if (hidden)
      error = "error " + std::to_string(err) + " in a statement with a hidden value";
    else
      error = mysql_error(handle_);
    if (error.empty() && kind == Kind::kSelect) error = "statement returned no result set";
    last_reply_lost_ = reply_lost(err);

    if (begins_transaction && never_ran(err) && attempt + 1 < attempts) {
      // Not one statement of it reached the server: the whole transaction starts again.
      log_message(this, 7, "MySQL query failed. Trying to reconnect: %i", attempt);
      reconnect();
      if (retry_sleep_ > 0) sleep(retry_sleep_);
      continue;
    }
    // Inside a transaction nothing is sent again, reads included: the server may have
    // undone all of it (deadlock, a killed session) and what followed would run alone on a
    // new session. The caller rolls back. A round trip of several statements is never sent
    // again either: those before the failed one have run.
    if (transaction.begun || statements > 1) {
      if (transaction.begun) transaction.failed = true;
      // A lost session is replaced at once: the failed mark lets only ROLLBACK through, which
      // is harmless there, and the next transaction starts on a live session.
      if (reply_lost(err) || never_ran(err)) reconnect();
      break;
    }
    const bool timed_out = std::chrono::steady_clock::now() - started >= std::chrono::seconds(timeout_);
    const bool again = never_ran(err) || undone_by_server(err) || (reply_lost(err) && harmless && !timed_out);
    if (!again) {
      // A lost session is replaced now, so the next statement starts on a live one.
      if (reply_lost(err) || never_ran(err)) reconnect();
      break;
    }
    log_message(this, 7, "MySQL query failed. Trying to reconnect: %i", attempt);
    reconnect();
    if (retry_sleep_ > 0) sleep(retry_sleep_);
  }
  log_message(this, 3, "MySQL query failed: %s", error.c_str());
  throw OBX::DBASQLError("MySQL query failed: " + error);
}

int MySQLCtx::select_streamed(const std::string& stmt, SQLResult* result, const char* log_text) {
  // In a transaction the copying path keeps its rules. Outside one, a statement that got no
  // result is handed to that path as well, to be sent again with its retries and log lines:
  // nothing of it has been logged or handed on yet.
  if (!handle_ || transaction.begun) return run(Kind::kSelect, stmt, result, log_text);
  result->rows.clear();
  last_reply_lost_ = false;
  const auto started = std::chrono::steady_clock::now();
  g_round_trips.fetch_add(1, std::memory_order_relaxed);
  const bool sent = mysql_real_query(handle_, stmt.data(), stmt.size()) == 0;
  // One that waited out database_timeout is not sent again, as in run().
  const bool timed_out = std::chrono::steady_clock::now() - started >= std::chrono::seconds(timeout_);
  if (!sent && !(reply_lost(mysql_errno(handle_)) && timed_out)) return run(Kind::kSelect, stmt, result, log_text);
  log_message(this, 7, "SQL SELECT query: %s", log_text ? log_text : stmt.c_str());

  // Freeing a result not read to its end reads the rest, so a throwing each_row leaves the
  // connection in step.
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res(sent ? mysql_use_result(handle_) : nullptr, &mysql_free_result);
  if (res) {
    SQLRow row;
    row.count = mysql_num_fields(res.get());
    while (MYSQL_ROW values = mysql_fetch_row(res.get())) {
      row.values = values;
      row.lengths = mysql_fetch_lengths(res.get());
      result->each_row(row);
    }
    if (mysql_errno(handle_) == 0) return 0;
  }
  // Rows may have been handed on, so the statement is not sent again.
  const unsigned err = mysql_errno(handle_);
  std::string error = log_text ? "error " + std::to_string(err) + " in a statement with a hidden value"
                               : std::string(mysql_error(handle_));
  if (error.empty()) error = "statement returned no result set";
  last_reply_lost_ = reply_lost(err);
  res.reset();
  if (reply_lost(err) || never_ran(err)) reconnect();
  log_message(this, 3, "MySQL query failed: %s", error.c_str());
  throw OBX::DBASQLError("MySQL query failed: " + error);
}
