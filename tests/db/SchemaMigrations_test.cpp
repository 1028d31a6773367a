// sql/migrations against sql/schema.sql: a database of the schema before the first migration,
// with every migration applied, has the tables of a fresh one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/db/TestDatabase.h"

namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

fs::path sql_dir() { return fs::path(TestDatabase::default_schema_path()).parent_path(); }

std::vector<std::string> migration_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sql_dir() / "migrations"))
    if (entry.path().extension() == ".sql") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every column as the server describes it, sorted; the migrations' own table aside (an old
// database gets it from scripts/run-core.sh).
Rows columns(TestDatabase& db) {
  Rows rows = db.query_root(
      "SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '(none)'), "
      "EXTRA, COLUMN_KEY FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME <> 'schema_migrations'");
  std::sort(rows.begin(), rows.end());
  return rows;
}

Rows only_in(const Rows& a, const Rows& b) {
  Rows out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(SchemaMigrations, BringADatabaseOfTheOldSchemaToTheColumnsOfTheSchema) {
  TestDatabase fresh;
  TestDatabase old(TestDatabase::default_env_path(),
                   (sql_dir() / "../tests/fixtures/schema_before_migrations.sql").string());
  const Rows want = columns(fresh);
  ASSERT_NE(columns(old), want) << "the fixture is not older than the schema";
  old.exec_root(
      "INSERT INTO payment_transactions(id, account_id, payment_absolute, discount_transaction_id) "
      "VALUES (2147483647, 3, 12.5, 2147483646)");

  // Twice: a migration may meet a database it has already changed (it failed half way, or
  // went unrecorded).
  for (int round = 0; round < 2; ++round)
    for (const auto& name : migration_names()) {
      SCOPED_TRACE(name);
      old.load_sql_file((sql_dir() / "migrations" / name).string());
    }

  const Rows got = columns(old);
  EXPECT_EQ(only_in(got, want), Rows{}) << "columns of the migrated database that the schema does not have";
  EXPECT_EQ(only_in(want, got), Rows{}) << "columns of the schema that the migrated database lacks";
  EXPECT_EQ(old.query_root("SELECT id, account_id, payment_absolute, discount_transaction_id FROM payment_transactions"),
            (Rows{{"2147483647", "3", "12.5", "2147483646"}}));
  // The next id passes the 32-bit range.
  old.exec_root("INSERT INTO payment_transactions(account_id) VALUES (3)");
  EXPECT_EQ(old.query_root("SELECT MAX(id) FROM payment_transactions"), Rows{{"2147483648"}});
}

TEST(SchemaMigrations, AFreshDatabaseHasEveryMigrationRecorded) {
  TestDatabase db;
  const std::vector<std::string> files = migration_names();
  ASSERT_FALSE(files.empty());
  Rows want;
  for (const auto& name : files) want.push_back({name});
  EXPECT_EQ(db.query_root("SELECT name FROM schema_migrations ORDER BY name"), want);
}

}  // namespace
