/*
 * Checks that constructing a DBAError of any of the four derived kinds writes one error line, that
 * report() adds a second with its context, and that copying writes none. Each test notes how many
 * lines the captured log has, acts, and looks only at the lines added since. Messages are compared
 * by their fixed parts, around the time stamp.
 */
#include "foundation/DBAError.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

// Every line the logger writes lands in a file of the test's own.
class DBAErrorTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const { return test_support::read_lines(log_.path()); }

  // The lines written from this point on.
  std::vector<std::string> lines_since(size_t mark) const {
    std::vector<std::string> all = lines();
    // The clamp keeps the range valid should the file hold fewer lines than the mark.
    return std::vector<std::string>(all.begin() + std::min(mark, all.size()), all.end());
  }

  // Declared before log_, which takes its path from it, so the directory is also destroyed after
  // the capture.
  test_support::TempDir dir_{"obx5_dbaerror_test"};
  test_support::LogCapture log_{dir_.file("debug.log")};
};

// A level-3 line whose text after the time stamp is exactly `text`.
void expect_error_line(const std::string& line, const std::string& text) {
  // Only start and end are checked, since the time stamp between them changes from run to run. The
  // added space makes sure the text begins right after a blank and has nothing else glued to its
  // front.
  EXPECT_TRUE(line.starts_with(" ERROR : ")) << line;
  EXPECT_TRUE(line.ends_with(" " + text)) << line;
}

// The first line comes from the constructor, the second from report(), which puts its context in
// brackets between type name and message.
TEST_F(DBAErrorTest, ThrownErrorLogsOnceAndReportAddsTheContext) {
  const size_t mark = lines().size();
  try {
    throw OBX::DBASQLError("x");
  } catch (const OBX::DBAError& e) {
    EXPECT_EQ(e.type_name(), "DBASQLError");
    EXPECT_EQ(e.message(), "x");
    e.report("load");
  }
  const std::vector<std::string> got = lines_since(mark);
  ASSERT_EQ(got.size(), 2u);
  expect_error_line(got[0], "DBASQLError: x");
  expect_error_line(got[1], "DBASQLError: [load] x");
}

TEST_F(DBAErrorTest, EveryKindIsCaughtAsTheBaseAndLogsItsTypeName) {
  struct Case {
    const char* type_name;
    // A throw uses the static type of its expression, so each kind needs a lambda of its own
    // rather than a shared base object.
    std::function<void()> raise;
  };
  const std::vector<Case> cases = {
      {"DBASQLError", [] { throw OBX::DBASQLError("query failed"); }},
      {"DBAGlukError", [] { throw OBX::DBAGlukError("query failed"); }},
      {"DBAExistingError", [] { throw OBX::DBAExistingError("query failed"); }},
      {"DBANotError", [] { throw OBX::DBANotError("query failed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_name);
    const size_t mark = lines().size();
    bool caught = false;
    try {
      c.raise();
    } catch (const OBX::DBAError& e) {
      caught = true;
      EXPECT_EQ(e.type_name(), c.type_name);
      EXPECT_EQ(e.message(), "query failed");
    }
    EXPECT_TRUE(caught);
    const std::vector<std::string> got = lines_since(mark);
    // Exactly one line: neither the throw nor the catch by base reference may log again.
    ASSERT_EQ(got.size(), 1u);
    expect_error_line(got[0], std::string(c.type_name) + ": query failed");
  }
}

TEST_F(DBAErrorTest, CopiesAreSilent) {
  OBX::DBAGlukError original("NULL DBA pointer...");
  const size_t mark = lines().size();
  OBX::DBAGlukError copy(original);
  OBX::DBAError assigned("DBASQLError", "other");
  // Building the target of the assignment logs a line of its own, so a second count is taken here
  // to measure the assignment alone.
  const size_t after_assigned = lines().size();
  assigned = original;
  EXPECT_EQ(lines().size(), after_assigned);
  EXPECT_EQ(after_assigned, mark + 1);  // only the new "other" error logged
  EXPECT_EQ(copy.message(), "NULL DBA pointer...");
  EXPECT_EQ(copy.type_name(), "DBAGlukError");
  // The assignment through the base type carries over the type name as well as the message.
  EXPECT_EQ(assigned.message(), "NULL DBA pointer...");
  EXPECT_EQ(assigned.type_name(), "DBAGlukError");
}

TEST_F(DBAErrorTest, MessageIsNoFormat) {
  const size_t mark = lines().size();
  // Were this text used as a printf format, %s and %n would reach for arguments that do not exist.
  // Both the message and the report context must come out character for character.
  OBX::DBASQLError e("50% %s %n done");
  e.report("ctx %d");
  const std::vector<std::string> got = lines_since(mark);
  ASSERT_EQ(got.size(), 2u);
  expect_error_line(got[0], "DBASQLError: 50% %s %n done");
  expect_error_line(got[1], "DBASQLError: [ctx %d] 50% %s %n done");
}

}  // namespace
