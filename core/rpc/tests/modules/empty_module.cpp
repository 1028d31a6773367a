// A module whose table starts with the end entry.
#include "core/rpc/tests/modules/TestModuleEvents.h"

extern "C" {
const lumo_symtab_entry _lumo_symtab[] = {{0, nullptr, nullptr}};
const char* _lumo_module = "empty";

void initglobals(ModuleGlobals* globals) {
  g_globals = *globals;
  g_events += "initglobals;";
}
void _lumo_init(RPCFMan*) { g_events += "init;"; }
}
