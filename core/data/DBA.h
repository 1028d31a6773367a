#pragma once
// The data module: the object every data operation runs on and every statement passes
// through. SharedCtxDBA, the core's one module object, runs its SQL on the pool's shared
// connection (statements from all threads are serialised there); TransactionDBA runs the
// SQL of one timed event inside one transaction on a borrowed connection.
#include "core/data/DBAccess.h"
#include "core/data/pool/DBContextRef.h"
#include "foundation/Module.h"

class DBA : public Module, public DBAccess {
 public:
  DBA();
  ~DBA() override = default;

  // The init hook: fills the cache inside the registry's insertion (mask kLockCache held). A data
  // error aborts the start with OBX::ModMap::initException.
  static int start_up(Module* m, OBX::ModMap* owner);
  static int shut_down(Module* m, OBX::ModMap* owner);
};

class SharedCtxDBA : public DBA {
 public:
  // Throws OBX::DBASQLError when the pool or its shared connection is missing.
  SharedCtxDBA() = default;

  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override;
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override;

 private:
  // The shared connection, or this thread's money transaction's.
  DBCtx* statement_context() {
    DBCtx* routed = routed_context();
    return routed ? routed : ctx_.get();
  }
  DBContextRef ctx_;
};

class TransactionDBA : public DBA {
 public:
  // Borrows a free connection (blocking until one is free) and begins.
  TransactionDBA() = default;

  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override;
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override;

  DBTransaction& transaction() { return tx_; }
  DBCtx* transaction_context() override { return tx_.get_context(); }

 private:
  DBTransaction tx_;
};

// The data module from the registry's slot, remembered in *slot on first use. Any thread;
// *slot is touched only here once threads run.
DBA* lazy_dba(DBA** slot);
