// A library without _lumo_symtab.
#include "lumo/server/LumoModuleAbi.h"

extern "C" {
const char* _lumo_module = "nosymtab";
}
