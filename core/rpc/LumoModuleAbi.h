#pragma once
// What a function module and the core agree on: the exports the loader looks up by name
// (dlsym), the layout of the function table, and the order of the pointers initglobals gets.
// A module includes this header only; it links none of our libraries and reaches the core's
// objects through the ModuleGlobals pointers and the symbols the core exports, its session
// through lumo_session.
#include <cstdint>

class LumoConn;
class RPCConn;
class RPCFMan;

// One entry of _lumo_symtab; the table ends with an entry whose code is 0.
struct lumo_symtab_entry {
  int32_t code;  // negative: called by users; positive: by system accounts
  void (*handler)(LumoConn&);
  const char* name;
};

// The indexes of ModuleGlobals::ptr. DO NOT CHANGE THESE VALUES: built modules rely on them.
enum ModuleGlobalsIndex : int {
  kGlobalModMap = 0,       // OBX::ModMap::instance()
  kGlobalDba = 1,          // the registry's dba(): DBA
  kGlobalLogger = 2,       // Logger::instance()
  kGlobalBusMod = 3,       // the registry's busmod(): BusMod
  kGlobalUnused = 4,       // always null
  kGlobalIPgroups = 5,     // DBA_IPgroups::instance()
  kGlobalDTAgg = 6,        // DTAgg::instance()
  kGlobalCache = 7,        // DBACache::instance()
  kModuleGlobalsCount = 8,
};

// The eight pointers handed to initglobals, filled at load time. The objects live until the
// process ends and stay at these addresses across re-fills.
struct ModuleGlobals {
  void* ptr[kModuleGlobalsCount];
};

// The export names; only _lumo_symtab is required.
namespace lumo_abi {
inline constexpr const char kSymtab[] = "_lumo_symtab";
inline constexpr const char kVersion[] = "_lumo_version";        // version text; "current" when absent
inline constexpr const char kModule[] = "_lumo_module";          // module name; the file path when absent
inline constexpr const char kPersistent[] = "_lumo_persistent";  // present: the module is persistent
inline constexpr const char kInit[] = "_lumo_init";              // after initglobals, before registration
inline constexpr const char kFini[] = "_lumo_fini";              // recorded, never called
inline constexpr const char kInitGlobals[] = "initglobals";
}  // namespace lumo_abi

// The exports as a module defines them (declared here so that the definitions get C names
// and external linkage, const ones included).
extern "C" {
extern const lumo_symtab_entry _lumo_symtab[];
extern const char* _lumo_version;
extern const char* _lumo_module;
extern const int _lumo_persistent;  // its value is not read
void _lumo_init(RPCFMan* fman);
void _lumo_fini();
void initglobals(ModuleGlobals* globals);
}

// Exported by the core: the session whose call is running a handler with conn, while that
// handler runs on the session's thread; null anywhere else (another thread, after the handler
// returned, a connection the core did not accept). A handler that keeps conn for later (the
// firewall agents' call) takes what it needs of the session at its start.
extern "C" RPCConn* lumo_session(const LumoConn& conn);
