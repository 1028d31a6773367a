#include "core/data/MoneyTransaction.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/pool/DBContextRef.h"
#include "core/data/pool/MySQLCtx.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kSource = "DBAccess";

// The innermost transaction open on this thread.
thread_local DBCtx::Transaction* t_open = nullptr;

// Through the data module's slot, like every statement of the charge (the slot sends it to
// the transaction's connection).
void run_statement(DBAccess* dba, const char* stmt) {
  SQLResult ignored;
  dba->exec(stmt, &ignored);
}

}  // namespace

MoneyTransaction::MoneyTransaction(DBAccess* dba, bool read_committed) : dba_(dba), outer_(t_open) {
  DBAccess::Route& route = DBAccess::thread_route();
  outer_route_dba_ = route.dba;
  outer_route_ctx_ = route.ctx;

  ctx_ = dba->transaction_context();
  if (!ctx_) ctx_ = dba->routed_context();
  if (ctx_ && ctx_->transaction.begun) {
    t_open = &ctx_->transaction;
    return;
  }
  if (!ctx_) {
    pooled_ = std::make_unique<PooledDBContext>();
    ctx_ = pooled_->get_context();
  }
  if (pooled_) route = {dba, ctx_};
  // Begun here whatever db_transaction_enable says: money is never moved in autocommit. The
  // BEGIN goes with the transaction's first round trip.
  ctx_->transaction = DBCtx::Transaction{};
  ctx_->transaction.begun = true;
  try {
    MySQLCtx::Later later;
    if (read_committed) run_statement(dba_, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
    run_statement(dba_, "BEGIN;");
  } catch (...) {
    // Not swallowed: the route goes, the error (or a forced unwind) passes on.
    ctx_->transaction = DBCtx::Transaction{};
    route = {outer_route_dba_, outer_route_ctx_};
    throw;
  }
  opened_ = true;
  t_open = &ctx_->transaction;
}

MoneyTransaction::~MoneyTransaction() {
  if (done_) return;
  if (!opened_) {
    // The opener sees the exception and rolls back.
    t_open = outer_;
    return;
  }
  if (ctx_->transaction.begun) {
    try {
      run_statement(dba_, "ROLLBACK;");
    } catch (const OBX::DBAError&) {
      // Logged; a session that is gone has rolled back on the server anyway.
    }
  }
  finish(false);
}

void MoneyTransaction::commit() {
  if (done_) return;
  if (!opened_) {
    done_ = true;
    t_open = outer_;
    return;
  }
  // Held, they go with the COMMIT.
  ctx_->transaction.run_before_commit();
  const unsigned long session = ctx_->session_id();
  try {
    run_statement(dba_, "COMMIT;");
  } catch (const OBX::DBASQLError&) {
    const std::string probe = ctx_->transaction.commit_probe;
    if (!ctx_->last_reply_lost() || probe.empty()) throw;
    // The reply is lost, but the old session may still be at its COMMIT on the server: it is
    // ended first, then a read on the new session tells the outcome for good.
    ctx_->transaction.begun = false;
    try {
      end_session(session);
    } catch (const OBX::DBASQLError&) {
      log_message_src(2, kSource, "COMMIT reply lost and the outcome cannot be read: taken as rolled back");
      throw;
    }
    SQLResult r;
    dba_->select(probe, &r);
    if (r.rows.empty()) throw;
    log_message_src(3, kSource, "COMMIT reply lost, the transaction is found committed");
  }
  finish(true);
}

void MoneyTransaction::end_session(unsigned long session) {
  if (session == 0 || session == ctx_->session_id()) return;
  const std::string id = std::to_string(session);
  SQLResult r;
  try {
    dba_->exec("KILL " + id, &r);
  } catch (const OBX::DBASQLError&) {
    // Gone already ("Unknown thread id"); the wait below tells.
  }
  // KILL returns before the session has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ctx_->timeout());
  for (;;) {
    dba_->select("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + id, &r);
    if (r.rows.empty() || r.rows[0].empty() || r.rows[0][0] == "0") return;
    if (std::chrono::steady_clock::now() > deadline)
      throw OBX::DBASQLError("MySQL query failed: session " + id + " does not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MoneyTransaction::finish(bool committed) {
  done_ = true;
  // The follow-ups run outside: on the shared connection, with no transaction open.
  t_open = outer_;
  DBAccess::thread_route() = {outer_route_dba_, outer_route_ctx_};
  ctx_->transaction.end(committed);
  pooled_.reset();
}

void MoneyTransaction::set_commit_probe(const std::string& select) {
  if (t_open && t_open->commit_probe.empty()) t_open->commit_probe = select;
}

void MoneyTransaction::exec_later(DBAccess* dba, const std::string& stmt) {
  // Through the slot like any statement; the connection holds it while in a transaction.
  MySQLCtx::Later later;
  SQLResult ignored;
  dba->exec(stmt, &ignored);
}

void MoneyTransaction::insert_later(DBAccess* dba, const std::string& head, const std::string& row,
                                    const std::string& key) {
  DBCtx::Transaction* tx = t_open;
  if (!tx) {
    SQLResult ignored;
    dba->exec(head + row, &ignored);
    return;
  }
  size_t at = 0;
  while (at < tx->held_rows.size() && tx->held_rows[at].head != head) ++at;
  if (at == tx->held_rows.size()) {
    tx->held_rows.push_back({head, {}, {}});
    tx->before_commit.push_back([dba, tx, at] {
      // Well under the server's packet limit however many rows a transaction writes.
      constexpr size_t kMaxStatementBytes = 1 << 20;
      const DBCtx::Transaction::HeldRows& held = tx->held_rows[at];
      std::string stmt;
      for (const std::string& r : held.rows) {
        if (!stmt.empty() && stmt.size() + r.size() > kMaxStatementBytes) {
          exec_later(dba, stmt);
          stmt.clear();
        }
        stmt += stmt.empty() ? held.head : ",";
        stmt += r;
      }
      if (!stmt.empty()) exec_later(dba, stmt);
    });
  }
  DBCtx::Transaction::HeldRows& held = tx->held_rows[at];
  if (!key.empty()) {
    const auto [it, fresh] = held.keyed.emplace(key, held.rows.size());
    if (!fresh) {
      held.rows[it->second] = row;
      return;
    }
  }
  held.rows.push_back(row);
}

void MoneyTransaction::select_later(DBAccess* dba, const std::string& stmt, SQLResult* rows) {
  MySQLCtx::Later later;
  dba->select(stmt, rows);
}

void MoneyTransaction::on_rollback(std::function<void()> undo) {
  if (t_open) t_open->undo.push_back(std::move(undo));
}

void MoneyTransaction::after_commit(std::function<void()> action) {
  if (t_open) {
    t_open->after_commit.push_back(std::move(action));
    return;
  }
  action();
}

bool MoneyTransaction::active() { return t_open != nullptr; }

DBCtx::Transaction* MoneyTransaction::open_transaction() { return t_open; }
