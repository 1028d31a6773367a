/*
 * Loads function modules with dlopen and keeps two maps under one lock, from code to function and
 * from name to module record. load_module() checks the module's table, hands it the core's
 * pointers, stores its record, runs its init and then enters the table through
 * register_function(), which needs that record to exist. Sessions fetch functions with lookup(),
 * which adds a reference they must release. The manager holds one reference of its own for each
 * function until it is destroyed.
 */
#include "core/rpc/RPCFMan.h"

#include <dlfcn.h>

#include <cerrno>

#include "core/data/DBACache.h"
#include "core/data/DBA_IPgroups.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

namespace {

const char* dl_error_text() {
  // dlerror() clears the error as it reports it and returns null when there is none, so callers
  // fetch the text once and keep it.
  const char* e = dlerror();
  return e ? e : "no error text";
}

}  // namespace

RPCFMan::RPCFMan() : NameHolder("RPCFMan") {}

RPCFMan::~RPCFMan() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Drops the manager's own reference only; a function still held by a call lives until that call
  // releases it.
  for (auto& [code, func] : functions_) func->release();
  functions_.clear();
}

RPCFMan* RPCFMan::instance() {
  // Never deleted: sessions on detached threads may still hold its functions at exit.
  static RPCFMan* fman = new RPCFMan();
  return fman;
}

ModuleGlobals RPCFMan::module_globals() const {
  ModuleGlobals g{};
  OBX::ModMap* registry = OBX::ModMap::instance();
  g.ptr[kGlobalModMap] = registry;
  g.ptr[kGlobalDba] = registry->dba();
  g.ptr[kGlobalLogger] = Logger::instance();
  g.ptr[kGlobalBusMod] = registry->busmod();
  g.ptr[kGlobalUnused] = nullptr;
  g.ptr[kGlobalIPgroups] = DBA_IPgroups::instance();
  // Pairs with the release store in set_aggregation_tables(), so what was written to the tables
  // before they were set is visible here.
  g.ptr[kGlobalDTAgg] = aggregation_tables_.load(std::memory_order_acquire);
  g.ptr[kGlobalCache] = DBACache::instance();
  return g;
}

int RPCFMan::load_module(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  const char* p = path.c_str();

  // RTLD_LOCAL: two modules' symbols never resolve against each other; the core's own come
  // from the executable, which exports them.
  errno = 0;
  void* handle = dlopen(p, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const int err = errno;
    const char* text = dl_error_text();
    // dlopen sets no errno for a missing file: the loader's own text says what failed.
    log_message(this, 3, "Error loading library %s, error %d: %s", p, err, text);
    log_message(this, 3, "%s", text);
    return EINVAL;
  }
  // Clears any older error, so the text fetched after a failed dlsym belongs to this lookup.
  dlerror();
  errno = 0;
  const auto* symtab = static_cast<const lumo_symtab_entry*>(dlsym(handle, lumo_abi::kSymtab));
  if (!symtab) {
    const int err = errno;
    const char* text = dl_error_text();
    log_message(this, 3, "<%s>: Unable to load '_lumo_symtab': %d", p, err);
    // Logged before dlclose(), because a further dl call may overwrite the text.
    log_message(this, 3, "%s", text);
    dlclose(handle);
    return EINVAL;
  }
  log_message(this, 6, "Loading RPC Functions from %s", p);

  RPCModule rec;
  // Path and "current" are the defaults for a module that exports no name or version of its own.
  rec.name = path;
  rec.path = path;
  rec.version = "current";
  // A text export holding null counts as absent.
  if (auto* v = static_cast<const char* const*>(dlsym(handle, lumo_abi::kVersion)); v && *v) rec.version = *v;
  if (auto* m = static_cast<const char* const*>(dlsym(handle, lumo_abi::kModule)); m && *m) rec.name = *m;
  // The mere presence of the symbol counts; its value is not read.
  rec.persistent = dlsym(handle, lumo_abi::kPersistent) != nullptr;
  rec.init = reinterpret_cast<RPCModule::InitFn>(dlsym(handle, lumo_abi::kInit));
  rec.fini = reinterpret_cast<RPCModule::FiniFn>(dlsym(handle, lumo_abi::kFini));
  rec.handle = handle;

  // This copy ends with the load, so a module has to copy the pointers it needs during its
  // initglobals call.
  ModuleGlobals globals = module_globals();
  // Points into rec and is good only until rec is moved into the map below, which is why
  // module_name is a separate copy.
  const char* name = rec.name.c_str();
  if (auto init_globals = reinterpret_cast<void (*)(ModuleGlobals*)>(dlsym(handle, lumo_abi::kInitGlobals))) {
    log_message(this, 7, "<%s>: initializing globals [win32]", name);
    init_globals(&globals);
  } else {
    log_message(this, 4, "<%s>: initglobals not defined [win32]", name);
  }

  // Stored before _lumo_init, so the module can register functions of its own from there.
  const std::string module_name = rec.name;
  const RPCModule::InitFn init = rec.init;
  // Loading a name again replaces its record and starts with an empty code list; functions
  // registered earlier stay in the table and their codes are then skipped as taken.
  modules_[module_name] = std::move(rec);
  if (init) init(this);

  // A code of 0 ends the table, so no function listed in it can have that code.
  for (const lumo_symtab_entry* e = symtab; e->code != 0; ++e) {
    auto* func = new RPCFunc(e->handler, e->code, e->name ? e->name : "");
    if (register_function(func, module_name) != 0) {
      // A refused function was neither stored nor counted, so it still belongs to this loop and is
      // deleted directly.
      delete func;
      continue;
    }
    log_message(this, 7, "(+) Function registered: 0x%04x", static_cast<unsigned>(e->code));
    modules_[module_name].codes.push_back(e->code);
  }
  return 0;
}

RPCModule& RPCFMan::module_record(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The reference outlives the lock because std::map keeps its nodes in place as others are added.
  // Asking for a new name creates it, and register_function() then accepts that name.
  return modules_[name];
}

int RPCFMan::register_function(RPCFunc* func, const std::string& module_name) {
  if (!func) return EINVAL;
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!modules_.count(module_name)) {
    log_message(this, 3, "Sym[0x%04x]: Undefined library <%s>. NOT REGISTRED", static_cast<unsigned>(func->code()),
                module_name.c_str());
    return ENOENT;
  }
  // All refusals come before func is changed, so the caller gets it back as it was.
  if (functions_.count(func->code())) return EBUSY;
  func->set_module_name(module_name);
  func->add_ref();
  functions_[func->code()] = func;
  return 0;
}

RPCFunc* RPCFMan::lookup(int code) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = functions_.find(code);
  if (it == functions_.end()) return nullptr;
  RPCFunc* func = it->second;
  if (func->inactive()) {
    log_message(this, 4, "Sym[0x%04x]: Access to inactive function", static_cast<unsigned>(code));
    return nullptr;
  }
  // Counted while mu_ is still held, so the manager cannot drop its own reference between the find
  // and this line.
  func->add_ref();
  return func;
}

void RPCFMan::fill_permitted(std::map<int, bool>& set) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Entries already true are put back to false; codes in the set that are not registered keep
  // their value.
  for (const auto& [code, func] : functions_) set[code] = false;
}
