#include "core/data/DBAccess.h"

void DBAccess::load_system_accounts() {}
void DBAccess::load_system_groups() {}
