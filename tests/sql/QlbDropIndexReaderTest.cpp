// DROP INDEX against a table another session or process has open (a reader
// keeps the table open after its statement): the drop is refused as the
// table being in use, not as a lock no one holds; once the reader has gone,
// the drop goes through.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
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
namespace drop_index_reader_test {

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

// A refusal says the table is in use, never that a lock is in the way.
void ExpectInUse(const std::string& refused) {
  EXPECT_EQ(refused.substr(0, 4), "-60 ") << refused;
  EXPECT_NE(refused.find("Table \"t\" is still in use"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("locked"), std::string::npos) << refused;
}

class DropIndexReaderTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void MakeTable(TQlbLocalSession& session) {
    ASSERT_EQ(RunSql(session, "CREATE TABLE t (id INTEGER, s SMALLINT)"), "0");
    ASSERT_EQ(RunSql(session, "INSERT INTO t VALUES (1, 2)"), "1");
    ASSERT_EQ(RunSql(session, "CREATE INDEX ts ON t (s)"), "0");
    ASSERT_EQ(RunSql(session, "CREATE INDEX ti ON t (id)"), "0");
  }

  TScriptModuleUse module_;
  testing::TempDir dir_;
  std::string location_ = DatabaseLocation(dir_.Path(), GetParam());
};

TEST_P(DropIndexReaderTest, AReaderOfTheProcessMakesTheTableInUse) {
  RegisteredSession first;
  OpenDatabaseAt(*first, location_);
  MakeTable(*first);
  {
    RegisteredSession second;
    OpenDatabaseAt(*second, location_);
    ASSERT_EQ(RunSql(*second, "SELECT id FROM t WHERE s = 2"), "rows 1");
    ExpectInUse(RunSql(*first, "DROP INDEX t.ts"));
    // And the other way round.
    ExpectInUse(RunSql(*second, "DROP INDEX t.ti"));
    EXPECT_EQ(RunSql(*second, "SELECT id FROM t WHERE s = 2"), "rows 1");
  }
  EXPECT_EQ(RunSql(*first, "DROP INDEX t.ts"), "0");
  EXPECT_EQ(RunSql(*first, "SELECT id FROM t WHERE s = 2"), "rows 1");
}

TEST_P(DropIndexReaderTest, AnOpenResultOfAnotherSessionMakesTheTableInUse) {
  RegisteredSession first;
  OpenDatabaseAt(*first, location_);
  MakeTable(*first);
  RegisteredSession second;
  OpenDatabaseAt(*second, location_);
  TQlbStatement statement(&*second);
  ASSERT_GE(testing::RunStatement(statement, "SELECT id, s FROM t WHERE s = 2"), 0);
  TQlbAccessor cursor(*second, "Cursor", statement.GetResultSet());
  ExpectInUse(RunSql(*first, "DROP INDEX t.ts"));
  // The reader still reads by the index.
  EXPECT_EQ(cursor.Relation().GetRecordCount(), 1);
  EXPECT_EQ(RunSql(*second, "SELECT id FROM t WHERE s = 2"), "rows 1");
}

TEST_P(DropIndexReaderTest, AReaderInAnotherProcessMakesTheTableInUse) {
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location_);
    MakeTable(*maker);
  }
  testing::Pipe toChild;
  testing::Pipe toParent;
  const std::string location = location_;
  testing::Child child([&] {
    RegisteredSession child;
    TQlbLocalSession& session = *child;
    session.SetDatabasePath(location);
    if (session.OpenDatabase() != 0) return 2;
    if (RunSql(session, "SELECT id FROM t WHERE s = 2") != "rows 1") return 3;
    toParent.Send('r');
    if (toChild.Receive() != 'd') return 4;
    // The parent read the table too; the child's drop meets the same.
    const std::string refused = RunSql(session, "DROP INDEX t.ti");
    toParent.Send(refused.find("is still in use") != std::string::npos ? 'u' : 'x');
    if (toChild.Receive() != 'q') return 5;
    return session.CloseDatabase() == 0 ? 0 : 6;
  });
  ASSERT_EQ(toParent.Receive(), 'r');
  RegisteredSession parent;
  OpenDatabaseAt(*parent, location_);
  ExpectInUse(RunSql(*parent, "DROP INDEX t.ts"));
  EXPECT_EQ(RunSql(*parent, "SELECT id FROM t WHERE id = 1"), "rows 1");
  toChild.Send('d');
  EXPECT_EQ(toParent.Receive(), 'u');
  toChild.Send('q');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(RunSql(*parent, "DROP INDEX t.ts"), "0");
  EXPECT_EQ(RunSql(*parent, "DROP INDEX t.ti"), "0");
  EXPECT_EQ(RunSql(*parent, "SELECT id FROM t WHERE s = 2"), "rows 1");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DropIndexReaderTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace drop_index_reader_test
}  // namespace qlb
