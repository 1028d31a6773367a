#include "core/data/pool/DBContextRef.h"

#include "core/data/pool/DBACtx.h"
#include "core/data/pool/DBCtx.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

namespace {

DBACtx* pool_or_throw(NameHolder* who) {
  DBACtx* pool = OBX::ModMap::instance()->dbactx();
  if (!pool) {
    log_message(who, 2, "Unable to build DB connection");
    throw OBX::DBASQLError("Unable to get DB context");
  }
  return pool;
}

int run_tx_statement(DBCtx* ctx, const char* stmt) {
  SQLResult ignored;
  std::lock_guard<std::mutex> g(ctx->mutex());
  return ctx->exec(stmt, &ignored);
}

}  // namespace

DBContextRef::DBContextRef() : NameHolder("DBC") { ctx_ = pool_or_throw(this)->get_marked(); }

DBContextRef::~DBContextRef() {
  if (ctx_) ctx_->release();
}

DBCtx* DBContextRef::get() {
  if (!ctx_) throw OBX::DBASQLError("No DB context found");
  return ctx_;
}

PooledDBContext::PooledDBContext() : NameHolder("DBC") {
  pool_ = pool_or_throw(this);
  ctx_ = pool_->get_free();
}

PooledDBContext::~PooledDBContext() {
  if (!ctx_) return;
  // The pool may be gone at shutdown: then drop the connection directly.
  if (OBX::ModMap::instance()->dbactx() == pool_) {
    pool_->put_back(ctx_);
  } else {
    log_message(this, 2, "Unable to release DB connection");
    ctx_->release();
  }
}

DBCtx* PooledDBContext::get_context() {
  if (!ctx_) throw OBX::DBASQLError("No DB context found");
  return ctx_;
}

DBTransaction::DBTransaction() { begin(); }

DBTransaction::~DBTransaction() {
  try {
    rollback();
  } catch (const OBX::DBAError&) {
    // Already logged; the connection still goes back to the pool.
  }
}

bool DBTransaction::begun() { return get_context()->transaction.begun; }

int DBTransaction::begin() {
  DBCtx* ctx = get_context();
  if (!DBACtx::transactions_enabled() || ctx->transaction.begun) return 0;
  run_tx_statement(ctx, "BEGIN;");
  ctx->transaction = DBCtx::Transaction{};
  ctx->transaction.begun = true;
  return 0;
}

int DBTransaction::commit() {
  DBCtx* ctx = get_context();
  if (!DBACtx::transactions_enabled() || !ctx->transaction.begun) return 0;
  // A failure leaves the transaction to the rollback of the destructor.
  ctx->transaction.run_before_commit();
  run_tx_statement(ctx, "COMMIT;");
  ctx->transaction.end(true);
  return 0;
}

int DBTransaction::rollback() {
  DBCtx* ctx = get_context();
  if (!ctx->transaction.begun) return 0;
  // The cache goes back even when the ROLLBACK itself fails: a session that is gone has
  // rolled back on the server.
  try {
    run_tx_statement(ctx, "ROLLBACK;");
  } catch (const OBX::DBAError&) {
    ctx->transaction.end(false);
    throw;
  }
  ctx->transaction.end(false);
  return 0;
}
