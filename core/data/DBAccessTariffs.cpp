#include "core/data/DBAccess.h"

void DBAccess::load_tariffs() {}
void DBAccess::load_tariffs_services_link() {}
