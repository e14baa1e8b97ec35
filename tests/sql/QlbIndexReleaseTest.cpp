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

// The fixture's session gets fresh tables for each test, so an index name left behind by one test
// cannot disturb the next.
class IndexReleaseTest : public ::testing::Test, public testing::SolverSession {
 protected:
  // Builds two tables with the same rows, n1 mostly for the sub-queries and n2 for the outer
  // blocks. A failed ASSERT in SetUp keeps gtest from running the test body, so the tests can rely
  // on the tables being there.
  void SetUp() override {
    for (const char* sql : {"CREATE TABLE n1 (id INTEGER, s SMALLINT, g BIGINT, v VARCHAR(8))",
                            "CREATE TABLE n2 (id INTEGER, s SMALLINT, g BIGINT, v VARCHAR(8))"}) {
      ASSERT_GE(testing::ExecuteSql(Session(), sql), 0) << sql << ": " << Services().GetErrorText();
    }
    for (int n = 1; n <= 6; ++n) {
      // For n = 4 the row is 4, 1, 28, 'a0'. Column s runs through 1, 2, 0 twice, so each of its
      // values has two rows for an index on s to find, while id and g are unique.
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
    // The two passes end the use of the index in different ways: the first destroys the statement,
    // the second keeps it and prepares another query. Both create the index under the same name,
    // so a DROP that failed would also make the next CREATE fail.
    for (const bool reprepare : {false, true}) {
      SCOPED_TRACE(std::string(query) + (reprepare ? " (prepared again)" : " (closed)"));
      ASSERT_GE(testing::ExecuteSql(Session(), "CREATE INDEX n1_s ON n1 (s)"), 0) << Services().GetErrorText();
      {
        TQlbStatement statement(&Session());
        ASSERT_EQ(statement.Parse(AnsiToWide(query)), 0) << Services().GetErrorText();
        ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
        // The query runs three times on one Prepare, with a new parameter each time. Column g goes
        // from 7 to 42, so y.g > :p lets through six rows for 3, four for 20 and one for 40. The
        // rows read are not compared here; the runs are there to make the sub-query use its plan.
        for (const std::string value : {"3", "20", "40"}) {
          ASSERT_EQ(statement.SetParam("p", AnsiToWide(value), static_cast<int32_t>(value.size())), 0)
              << Services().GetErrorText();
          testing::SortedFirstColumn(statement);
        }
        if (reprepare) {
          // The statement object is still alive when the index is dropped below. Its new query
          // reads n2 alone, so nothing it has prepared now needs an index of n1.
          statement.Unprepare();
          ASSERT_EQ(statement.Parse(u"SELECT id FROM n2"), 0);
          ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
          ASSERT_GE(statement.Execute(), 0);
          EXPECT_GE(testing::ExecuteSql(Session(), "DROP INDEX n1.n1_s"), 0) << Services().GetErrorText();
          // The index is already gone on this path, so the DROP after the block must be skipped.
          continue;
        }
      }
      EXPECT_GE(testing::ExecuteSql(Session(), "DROP INDEX n1.n1_s"), 0) << Services().GetErrorText();
    }
  }
}

// The statement stays prepared while its own session drops the index: the
// next run answers as a statement prepared anew does.
TEST_F(IndexReleaseTest, DropIndexBetweenRunsOfPreparedStatement) {
  const char* const kQueries[] = {
      "SELECT x.id FROM n2 x WHERE EXISTS (SELECT * FROM n1 y WHERE y.s = x.s AND y.g > :p)",
      "SELECT x.id FROM n2 x WHERE x.s >= (SELECT MAX(y.id) FROM n1 y WHERE y.s = x.s AND y.g > :p)",
      "SELECT x.id FROM n2 x WHERE x.g <> (SELECT COUNT(*) FROM n1 y WHERE y.s = x.s AND y.g < :p)",
      "SELECT x.id FROM n2 x WHERE x.id = (SELECT COUNT(y.v) FROM n1 y WHERE y.g = x.g AND y.s IN (:p, 1))",
      "SELECT x.id FROM n2 x WHERE x.s IN (SELECT y.s FROM n1 y WHERE y.g > :p)",
      "SELECT id FROM n1 WHERE s = 1 AND g > :p",
      "SELECT x.id, y.id FROM n2 x, n1 y WHERE y.s = x.s AND y.g > :p",
      "SELECT x.id FROM n1 x WHERE x.s <> (SELECT COUNT(y.v) FROM n1 y WHERE y.g = x.g AND y.id IN (:p, 2))",
      "SELECT x.id FROM n1 x WHERE x.g = (SELECT COUNT(*) FROM n1 y WHERE y.g >= x.g AND y.s IS NULL AND y.id > :p)",
      "SELECT x.id FROM n1 x WHERE EXISTS (SELECT * FROM n1 y WHERE y.s = x.s AND y.id > :p)",
      "SELECT x.id, x.s FROM n1 x WHERE x.s <> (SELECT COUNT(y.v) FROM n1 y WHERE y.g = x.g AND y.id IN (:p, 5))",
  };
  // The three definitions share one name, so the same DROP fits them all. They put s alone, s
  // behind g, and g alone into the index, which gives the eleven queries different columns to walk
  // it by.
  for (const char* index :
       {"CREATE INDEX n1_s ON n1 (s)", "CREATE INDEX n1_s ON n1 (g, s)", "CREATE INDEX n1_s ON n1 (g)"}) {
    for (const char* query : kQueries) {
      SCOPED_TRACE(std::string(index) + ": " + query);
      ASSERT_GE(testing::ExecuteSql(Session(), index), 0) << Services().GetErrorText();
      TQlbStatement statement(&Session());
      // The parameter gets its type and value before Parse and keeps them, so both runs use 3 and
      // a difference between them can come from the dropped index alone.
      ASSERT_EQ(statement.DeclareParam("p", kColumnHugeInt), 0);
      ASSERT_EQ(statement.SetParam("p", u"3", 1), 0) << Services().GetErrorText();
      ASSERT_EQ(statement.Parse(AnsiToWide(query)), 0) << Services().GetErrorText();
      ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
      const std::vector<std::string> before = testing::SortedFirstColumn(statement);
      EXPECT_GE(testing::ExecuteSql(Session(), "DROP INDEX n1.n1_s"), 0) << Services().GetErrorText();
      // The statement is run again without a new Prepare, and its plan may have been made for the
      // index that is now gone. The table's rows have not changed, so the answer must be the same.
      const std::vector<std::string> after = testing::SortedFirstColumn(statement);
      EXPECT_EQ(after, before);
      // Clears the name for the next CREATE INDEX in case the checked DROP failed. The result is
      // ignored, because after a successful DROP there is nothing left to remove.
      if (Session().RelationNumberByName("n1") > 0) testing::ExecuteSql(Session(), "DROP INDEX n1.n1_s");
    }
  }
}

// The shape the differential run met: a correlated COUNT over the same
// table whose plan walks a two-column index.
TEST_F(IndexReleaseTest, DropIndexBetweenRunsOfCorrelatedCount) {
  // Besides small numbers, g holds 2147483648, one more than an INTEGER can, and values next to
  // the limits of a BIGINT. Rows 1 and 2 agree in all columns but id, v included, so the indexes
  // have equal keys to walk.
  for (const char* sql : {
           "CREATE TABLE m2 (id INTEGER, b BYTE, s SMALLINT, i INTEGER, g BIGINT, f FLOAT, v VARCHAR(8))",
           "INSERT INTO m2 VALUES (1, 2, 2, 2147483647, 2147483648, -12345678901.5, 'B')",
           "INSERT INTO m2 VALUES (2, 2, 2, 2147483647, 2147483648, -12345678901.5, 'B')",
           "INSERT INTO m2 VALUES (3, 5, 0, 2147483647, 9223372036854775806, 32767.5, 'c')",
           "INSERT INTO m2 VALUES (4, 128, 0, -1, -1, 0.5, 'ba')",
           "INSERT INTO m2 VALUES (5, 2, 2, -2147483647, -9223372036854775807, 1, 'b')",
           "CREATE INDEX m2_x4 ON m2 (g, s)",
           "CREATE INDEX m2_x5 ON m2 (f)",
           "CREATE INDEX m2_x6 ON m2 (g)",
       }) {
    ASSERT_GE(testing::ExecuteSql(Session(), sql), 0) << sql << ": " << Services().GetErrorText();
  }
  // No row of m2 has a NULL in s or b, so both counts are 0. The first query then selects nothing,
  // as g in n1 starts at 7. The second keeps the rows of m2 with g >= 0, which are 1, 2 and 3.
  const char* const kQueries[] = {
      "SELECT x.id, x.g FROM n1 x WHERE x.g = (SELECT COUNT(*) FROM m2 y WHERE y.g >= x.g AND y.s IS NULL)",
      "SELECT x.id, x.g FROM m2 x WHERE x.g >= (SELECT COUNT(*) FROM m2 y WHERE y.b <> x.b AND y.b IS NULL)",
  };
  for (const char* query : kQueries) {
    SCOPED_TRACE(query);
    TQlbStatement statement(&Session());
    ASSERT_EQ(statement.Parse(AnsiToWide(query)), 0) << Services().GetErrorText();
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    const std::vector<std::string> before = testing::SortedFirstColumn(statement);
    // Both indexes that contain g are dropped while the statement stays prepared, and the one over
    // f remains.
    for (const char* index : {"m2.m2_x4", "m2.m2_x6"}) {
      EXPECT_GE(testing::ExecuteSql(Session(), std::string("DROP INDEX ") + index), 0) << Services().GetErrorText();
    }
    EXPECT_EQ(testing::SortedFirstColumn(statement), before);
    // Both are created again so that the next query is also prepared with them in place and the
    // drops in its pass find something to remove.
    ASSERT_GE(testing::ExecuteSql(Session(), "CREATE INDEX m2_x4 ON m2 (g, s)"), 0);
    ASSERT_GE(testing::ExecuteSql(Session(), "CREATE INDEX m2_x6 ON m2 (g)"), 0);
  }
}

}  // namespace
}  // namespace qlb
