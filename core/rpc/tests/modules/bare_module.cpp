// A module with the function table only.
#include "core/rpc/LumoModuleAbi.h"

extern "C" {
void bare_feed(LumoConn&) {}
void bare_other(LumoConn&) {}

const lumo_symtab_entry _lumo_symtab[] = {{0x1003, bare_feed, "feed"}, {0x1010, bare_other, "other"}, {0, nullptr, nullptr}};
}
