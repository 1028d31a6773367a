#include "core/data/DBAccess.h"

void DBAccess::load_accounts() {}
void DBAccess::load_account_tariff_links() {}
