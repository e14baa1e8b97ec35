// Two sessions of one process on one directory database: a table file both
// opened outlives the session that opened it first, and a DROP INDEX finds
// an index another session made after this one opened the table.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace two_session_test {

using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::RegisteredSession;

// Rows changed, or the result with the session's error text.
std::string RunSql(TQlbLocalSession& session, const std::string& sql) {
  TQlbStatement statement(&session);
  const int32_t result = testing::RunStatement(statement, sql);
  if (result < 0) return std::to_string(result) + " " + session.Services()->GetErrorText();
  if (statement.GetResultSet() == 0) return std::to_string(result);
  TQlbAccessor cursor(session, "Cursor", statement.GetResultSet());
  return "rows " + std::to_string(cursor.Relation().GetRecordCount());
}

class TwoSessionTest : public ::testing::Test {
 protected:
  TScriptModuleUse module_;
  testing::TempDir dir_;
  std::string location_ = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory);
};

// The second session opens the table's files first (its INSERT), the first
// then shares them; the second goes, and the first writes, reads and closes
// them (which wrote through the second's file system after it had gone).
TEST_F(TwoSessionTest, AFileOutlivesTheSessionThatOpenedItFirst) {
  RegisteredSession first;
  OpenDatabaseAt(*first, location_);
  ASSERT_EQ(RunSql(*first, "CREATE TABLE t (id INTEGER, s SMALLINT)"), "0");
  {
    RegisteredSession second;
    OpenDatabaseAt(*second, location_);
    ASSERT_EQ(RunSql(*second, "INSERT INTO t VALUES (1, 2)"), "1");
    ASSERT_EQ(RunSql(*second, "CREATE INDEX ts ON t (s)"), "0");
    EXPECT_EQ(RunSql(*first, "SELECT id FROM t WHERE s = 2"), "rows 1");
  }
  EXPECT_EQ(RunSql(*first, "INSERT INTO t VALUES (2, 2)"), "1");
  EXPECT_EQ(RunSql(*first, "SELECT id FROM t WHERE s = 2"), "rows 2");
  EXPECT_EQ(RunSql(*first, "DROP INDEX t.ts"), "0");
}

// The index is made by another session that then goes, leaving the table
// to the second alone.
TEST_F(TwoSessionTest, DropIndexFindsAnIndexAnotherSessionMade) {
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location_);
    ASSERT_EQ(RunSql(*maker, "CREATE TABLE t (id INTEGER, s SMALLINT)"), "0");
    ASSERT_EQ(RunSql(*maker, "INSERT INTO t VALUES (1, 2)"), "1");
  }
  RegisteredSession second;
  OpenDatabaseAt(*second, location_);
  // The second session knows the table's indexes from here on.
  ASSERT_EQ(RunSql(*second, "SELECT id FROM t WHERE s = 2"), "rows 1");
  {
    RegisteredSession indexer;
    OpenDatabaseAt(*indexer, location_);
    ASSERT_EQ(RunSql(*indexer, "CREATE INDEX ts ON t (s)"), "0");
  }
  EXPECT_EQ(RunSql(*second, "DROP INDEX t.ts"), "0");
  EXPECT_EQ(RunSql(*second, "SELECT id FROM t WHERE s = 2"), "rows 1");
}

}  // namespace two_session_test
}  // namespace qlb
