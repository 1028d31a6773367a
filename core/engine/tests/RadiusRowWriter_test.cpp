// The RADIUS module's row writer against the private database, which a trigger makes refuse
// the rows: a stop ends after one statement's tries, not after every queued statement's.
#include "core/engine/radius/RadiusRowWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/data/tests/DataTestSupport.h"

namespace {

using namespace data_test;

class RadiusRowWriterTest : public DataTest {
 protected:
  void SetUp() override { start_data(""); }

  static radius_upload::AuthLogRecord auth_row(int i) {
    radius_upload::AuthLogRecord r;
    r.time = 1700000000 + i;
    r.login = "user" + std::to_string(i);
    r.nas_name = "nas-one";
    r.reply_code = 2;
    r.accepted = 1;
    return r;
  }
  static radius_upload::AcctSession session_row(int i) {
    radius_upload::AcctSession s;
    s.account_id = 1;
    s.time = 1700000000 + i;
    s.session_id = "sess-" + std::to_string(i);
    s.login = "user" + std::to_string(i);
    s.nas_name = "nas-one";
    s.status = 1;
    return s;
  }
};

TEST_F(RadiusRowWriterTest, AStopWithTheRowsRefusedDropsThemAfterOneStatementsTries) {
  constexpr int kRows = 40;
  for (const char* table : {"radius_auth_log", "radius_sessions"})
    db_.exec_root(std::string("CREATE TRIGGER refuse_") + table + " BEFORE INSERT ON " + table +
                  " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'");
  RadiusRowWriter::Limits limits;
  limits.batch_bytes = 300;  // two or three rows a statement: some twenty statements a kind
  RadiusRowWriter writer(dba_, limits);
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(writer.add_auth_log(auth_row(i)));
    ASSERT_TRUE(writer.add_session(1000 + i, session_row(i)));
  }
  const auto started = std::chrono::steady_clock::now();
  writer.stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A statement's three tries take two seconds: the one in hand when the stop comes fails,
  // and the rest go. Each statement's tries would take a minute and more.
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(writer.rows_written(), 0u);
  EXPECT_EQ(writer.rows_dropped(), 2u * kRows);
  EXPECT_GE(log_.contains("Stopping: "), 1) << log_.text();
}

}  // namespace
