// An index that a statement's sub-query walked is free again once the
// statement is closed or prepared anew: DROP INDEX is not refused as in use.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbStatement.h"

namespace qlb {
namespace {

class IndexReleaseTest : public ::testing::Test, public testing::SolverSession {
 protected:
  void SetUp() override {
    for (const char* sql : {"CREATE TABLE n1 (id INTEGER, s SMALLINT, g BIGINT, v VARCHAR(8))",
                            "CREATE TABLE n2 (id INTEGER, s SMALLINT, g BIGINT, v VARCHAR(8))"}) {
      ASSERT_GE(testing::ExecuteSql(Session(), sql), 0) << sql << ": " << Services().GetErrorText();
    }
    for (int n = 1; n <= 6; ++n) {
      const std::string row = std::to_string(n) + ", " + std::to_string(n % 3) + ", " + std::to_string(n * 7) + ", 'a" +
                              std::to_string(n % 2) + "'";
      for (const char* table : {"n1", "n2"}) {
        const std::string sql = std::string("INSERT INTO ") + table + " VALUES (" + row + ")";
        ASSERT_GE(testing::ExecuteSql(Session(), sql), 0) << sql << ": " << Services().GetErrorText();
      }
    }
  }
};

TEST_F(IndexReleaseTest, DropIndexAfterCorrelatedSubqueryStatement) {
  const char* const kQueries[] = {
      "SELECT x.id FROM n2 x WHERE EXISTS (SELECT * FROM n1 y WHERE y.s = x.s AND y.g > :p)",
      "SELECT x.id, x.s FROM n2 x WHERE x.s >= (SELECT MAX(y.id) FROM n1 y WHERE y.s = x.s AND y.g > :p)",
      "SELECT x.id, x.g FROM n2 x WHERE x.g <> (SELECT COUNT(*) FROM n1 y WHERE y.s = x.s AND y.g < :p)",
      "SELECT x.id FROM n2 x WHERE x.s IN (SELECT y.s FROM n1 y WHERE y.g > :p)",
      "SELECT x.id FROM n2 x WHERE x.id < :p AND EXISTS (SELECT * FROM n1 y WHERE y.s = x.s)",
  };
  for (const char* query : kQueries) {
    for (const bool reprepare : {false, true}) {
      SCOPED_TRACE(std::string(query) + (reprepare ? " (prepared again)" : " (closed)"));
      ASSERT_GE(testing::ExecuteSql(Session(), "CREATE INDEX n1_s ON n1 (s)"), 0) << Services().GetErrorText();
      {
        TQlbStatement statement(&Session());
        ASSERT_EQ(statement.Parse(AnsiToWide(query)), 0) << Services().GetErrorText();
        ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
        for (const std::string value : {"3", "20", "40"}) {
          ASSERT_EQ(statement.SetParam("p", AnsiToWide(value), static_cast<int32_t>(value.size())), 0)
              << Services().GetErrorText();
          testing::SortedFirstColumn(statement);
        }
        if (reprepare) {
          statement.Unprepare();
          ASSERT_EQ(statement.Parse(u"SELECT id FROM n2"), 0);
          ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
          ASSERT_GE(statement.Execute(), 0);
          EXPECT_GE(testing::ExecuteSql(Session(), "DROP INDEX n1.n1_s"), 0) << Services().GetErrorText();
          continue;
        }
      }
      EXPECT_GE(testing::ExecuteSql(Session(), "DROP INDEX n1.n1_s"), 0) << Services().GetErrorText();
    }
  }
}

}  // namespace
}  // namespace qlb
