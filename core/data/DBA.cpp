/*
 * Brings the data module up and down through the registry's hooks and sends SQL to the right
 * connection. Start-up attaches the module to the rehash manager, then loads system accounts,
 * system groups and the rest of the cache. Statements of the shared module follow the calling
 * thread's routed context if there is one, while a transaction module stays on its own connection.
 */
#include "core/data/DBA.h"

#include <atomic>
#include <cerrno>

#include "core/data/DBA_IPgroups.h"
#include "core/data/DataSeams.h"
#include "core/data/pool/DBCtx.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/RehashManager.h"

DBA::DBA() : Module("OBX5 DBA", "dba", kLockCache) {
  init_hook = &DBA::start_up;
  deinit_hook = &DBA::shut_down;
}

int DBA::start_up(Module* m, OBX::ModMap* owner) {
  auto* self = dynamic_cast<DBA*>(m);
  if (!self || !owner) return ENOENT;
  RehashManager* rehash = owner->rehash();
  // An existing manager is reused; otherwise a new one is inserted into the registry, so set_dba
  // always has a target.
  if (!rehash) {
    rehash = new RehashManager();
    owner->insert(rehash);
  }
  rehash->set_dba(self);
  try {
    self->load_system_accounts();
    self->load_system_groups();
    self->fill_cache();
  } catch (const OBX::DBAError&) {
    log_message(self, 1, "Exception caught on startup. See debug log for detail");
    // The data error is replaced by one that names this module's key, which stops the start.
    throw OBX::ModMap::initException(self->key());
  }
  return 0;
}

int DBA::shut_down(Module*, OBX::ModMap*) {
  DBA_IPgroups::destroy_instance();
  DataSeams::aggregation().destroy();
  return 0;
}

int SharedCtxDBA::exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) {
  return run_exec_on_context(statement_context(), stmt, result, log_text);
}

int SharedCtxDBA::select_slot(const std::string& stmt, SQLResult* result, const char* log_text) {
  return run_select_on_context(statement_context(), stmt, result, log_text);
}

int TransactionDBA::exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) {
  return run_exec_on_context(tx_.get_context(), stmt, result, log_text);
}

int TransactionDBA::select_slot(const std::string& stmt, SQLResult* result, const char* log_text) {
  return run_select_on_context(tx_.get_context(), stmt, result, log_text);
}

DBA* lazy_dba(DBA** slot) {
  // Two threads of one module may fetch it first at the same time.
  std::atomic_ref<DBA*> remembered(*slot);
  DBA* d = remembered.load(std::memory_order_acquire);
  if (!d) {
    d = OBX::ModMap::instance()->dba();
    // Racing threads store the registry's same pointer, so the repeat is harmless. A null result
    // is not remembered: the next call looks again.
    remembered.store(d, std::memory_order_release);
  }
  return d;
}
