#include "core/data/DBAccess.h"

void DBAccess::load_users() {}
