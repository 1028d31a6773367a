// A library without _lumo_symtab.
#include "core/rpc/LumoModuleAbi.h"

extern "C" {
const char* _lumo_module = "nosymtab";
}
