#pragma once
// The function manager: loads the function modules, hands each the core's central objects,
// and keeps the table from function code to handler that the LUMO sessions dispatch by.
// Thread-safety: every public method may be called from any thread. mu_ guards both maps and
// is held through a whole load; it is recursive because a module's _lumo_init may call back
// (register_function, lookup) while the load holds it. Functions and libraries are never
// removed while the manager lives, so a looked-up function stays valid until released.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/rpc/LumoModuleAbi.h"
#include "core/rpc/RPCFunc.h"
#include "core/rpc/RPCModule.h"
#include "foundation/NameHolder.h"

class RPCServer;

class RPCFMan : public NameHolder {
 public:
  RPCFMan();
  // Releases the manager's references; the libraries stay loaded.
  ~RPCFMan() override;

  // The singleton, created on first use; never deleted.
  static RPCFMan* instance();

  // Slot kGlobalDTAgg of the modules loaded after it: this library cannot reach the engine,
  // whose assembly gives it before loading any. None given: the slot is null.
  void set_aggregation_tables(void* tables) { aggregation_tables_.store(tables, std::memory_order_release); }
  // The eight pointers as they are now.
  ModuleGlobals module_globals() const;

  // Loads the library at path (dlopen RTLD_NOW | RTLD_LOCAL), fills its record, calls
  // initglobals and _lumo_init, and registers its table: 0, or EINVAL when the library or
  // its _lumo_symtab cannot be loaded (logged at level 3). Duplicate codes are skipped.
  [[nodiscard]] int load_module(const std::string& path);

  // The record of that name, created empty when new. Records are never erased; a load of
  // the same name rewrites it.
  RPCModule& module_record(const std::string& name);

  // 0: the manager owns func, counted once; EINVAL no function; ENOENT no module of that
  // name; EBUSY the code is taken (the earlier function stays; the caller keeps func).
  [[nodiscard]] int register_function(RPCFunc* func, const std::string& module_name);

  // The active function of code with its count raised (release it after the call), or null.
  RPCFunc* lookup(int code);

  // Every registered code into set as not allowed.
  void fill_permitted(std::map<int, bool>& set);

  // The first listener that asked for the manager; not owned.
  RPCServer* owner() const { return owner_.load(std::memory_order_acquire); }
  void set_owner(RPCServer* owner) { owner_.store(owner, std::memory_order_release); }

  RPCFMan(const RPCFMan&) = delete;
  RPCFMan& operator=(const RPCFMan&) = delete;

 private:
  std::atomic<RPCServer*> owner_{nullptr};
  std::atomic<void*> aggregation_tables_{nullptr};
  std::recursive_mutex mu_;
  std::map<int, RPCFunc*> functions_;         // guarded by mu_; one reference each
  std::map<std::string, RPCModule> modules_;  // guarded by mu_
};
