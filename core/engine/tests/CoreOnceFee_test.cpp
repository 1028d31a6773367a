// A once fee at the real core as a child: the core that charged it and died before its invoice
// was written does not charge it again when it starts anew.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "core/engine/tests/CoreProcess.h"
#include "core/engine/tests/EngineTestSupport.h"
#include "foundation/TextUtils.h"
#include "tests/support/LedgerCheck.h"

namespace {

using namespace core_test;

// The invoices table is away while the core charges the fee due now: the charge commits, the
// invoice fails and is logged, and the core is killed before its next try (as one that dies
// between the two). Started again with the table back, it writes the invoice and deletes the
// link: charged once, one invoice entry, and the ledger reconciles.
TEST_F(CoreProcess, AOnceFeeIsChargedOnceAcrossACrashBeforeItsInvoice) {
  const int now = static_cast<int>(time(nullptr));
  db().load_sql_file((source_root() / "tests/fixtures/periodic.sql").string());
  db().exec_root(format_string(
      "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
      "static_id, is_expired) VALUES (2, %i, %i, 1048576, 2678400, 2678400, 2, 0);"
      "INSERT INTO services_data (id, service_type, service_name) VALUES (30, 1, 'Setup');"
      "INSERT INTO once_service_data (id, cost) VALUES (30, 5);"
      "INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (40, 1, 1, 30);"
      "INSERT INTO once_service_links (id, discount_date) VALUES (40, %i)",
      now - 86400, now + 2592000, now - 1));
  const std::string cfg = write_db_config(
      dir_.path + "/obx5.cfg", "nfbuffer_host = 127.0.0.1\nnfbuffer_port = " +
                                   std::to_string(engine_test::free_udp_port()) + "\n");
  const LedgerSnapshot before = take_ledger_snapshot(db());
  const auto value = [&](const std::string& sql) {
    const auto rows = db().query_root(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  };

  db().exec_root("RENAME TABLE invoices TO off_table");
  start({"-d", "-c", cfg});
  EXPECT_TRUE(wait_for_stderr("BusPeriodic: once fee of link 40 failed: ")) << err();
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  const Exit killed = wait_exit();
  EXPECT_EQ(killed.signal, SIGKILL) << killed;
  db().exec_root("RENAME TABLE off_table TO invoices");
  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=40"), "1");
  EXPECT_EQ(value("SELECT charged FROM once_service_links WHERE id=40"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), "0");

  start({"-d", "-c", cfg});
  EXPECT_TRUE(wait_while_running([&] { return value("SELECT is_deleted FROM once_service_links WHERE id=40") == "1"; }))
      << err();
  EXPECT_NE(err().find("DBAccess: once fee of link 40 charged already: its invoice tried again"), std::string::npos)
      << err();
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  const Exit stopped = wait_exit();
  EXPECT_TRUE(stopped.exited && stopped.code == 255) << stopped << "\n" << err();

  EXPECT_EQ(value("SELECT COUNT(*) FROM discount_transactions_all WHERE slink_id=40"), "1");
  EXPECT_EQ(db().query_root("SELECT name, sum_cost FROM invoice_entry WHERE slink_id=40"),
            (std::vector<std::vector<std::string>>{{"Setup", "5"}}));
  EXPECT_EQ(account_balance(db(), 1), 995);
  for (const std::string& problem : ledger_check(db(), before)) ADD_FAILURE() << problem;
}

}  // namespace
