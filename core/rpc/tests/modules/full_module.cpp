// A module with every export; code 0x1003 is also in bare_module.
#include "core/rpc/RPCFMan.h"
#include "core/rpc/tests/modules/TestModuleEvents.h"
#include "foundation/Logger.h"

extern "C" {
void full_feed(LumoConn&) {}
void full_user(LumoConn&) {}

const lumo_symtab_entry _lumo_symtab[] = {{0x1003, full_feed, "feed"}, {-0x45, full_user, "user"}, {0, nullptr, nullptr}};
const char* _lumo_version = "2.1";
const char* _lumo_module = "full";
const int _lumo_persistent = 1;

void initglobals(ModuleGlobals* globals) {
  g_globals = *globals;
  g_events += "initglobals;";
}

// Its own code must not be registered yet; the line goes through the core's one Logger.
void _lumo_init(RPCFMan* fman) {
  RPCFunc* f = fman->lookup(-0x45);
  g_events += f ? "init:registered;" : "init;";
  if (f) f->release();
  log_message_src(6, "full_module", "init");
}

void _lumo_fini() { g_events += "fini;"; }
}
