// DROP INDEX through the engine API beside a second session that read the
// table through a statement's result cursor: while the cursor or its
// statement is still there the drop is refused as the table being in use;
// once both are gone the drop goes through, and the second session's next
// query reads the right rows.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "foundation/QlbMessages.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using namespace qlb::testing;

// Each char becomes one char16_t with no decoding, which is right for ASCII only.
std::u16string Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// Allocates, parses and prepares but does not execute; the caller runs the statement and must free
// it. The checks are EXPECTs, so a failed step is recorded and the handle is still returned.
TQlbHandle Statement(TQlbHandle session, std::string_view sql) {
  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(session));
  EXPECT_GT(statement, 0);
  EXPECT_EQ(QlbEng::ParseStatement(statement, Wide(sql)), 0) << sql;
  EXPECT_EQ(QlbEng::PrepareStatement(statement), 0) << sql;
  return statement;
}

// The statement's result, or its failure with the session's error code and
// text.
std::string RunSql(TQlbHandle session, std::string_view sql) {
  const TQlbHandle statement = Statement(session, sql);
  const int32_t result = QlbEng::ExecuteStatement(statement, 0);
  // Freed on success and failure alike, so a refused DROP or a finished INSERT leaves no statement
  // of its own behind for the next step. The error is asked of the session, not the statement, so
  // it can be read after this.
  QlbEng::FreeStatement(statement);
  if (result >= 0) return std::to_string(result);
  int16_t code = 0;
  std::array<char, 256> text{};
  QlbEng::GetLastError(session, code, text);
  return std::to_string(result) + " " + std::to_string(code) + " " + text.data();
}

// The module members are built before the test body and destroyed after it, in reverse order, so
// api_ goes first and script_ last.
class DropIndexBesideClosedCursorTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
};

TEST_P(DropIndexBesideClosedCursorTest, TheDropWaitsForTheCursorAndItsStatementOnly) {
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), GetParam());
  const auto first = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  const auto second = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_EQ(QlbEng::OpenDatabase(first, location, u"", u"", 0), 0);
  ASSERT_EQ(QlbEng::OpenDatabase(second, location, u"", u"", 0), 0);
  ASSERT_EQ(RunSql(first, "CREATE TABLE t (id INTEGER, s SMALLINT)"), "0");
  // id % 3 spreads the nine rows evenly: s = 1 for ids 1, 4 and 7, s = 2 for ids 2, 5 and 8. Both
  // queries below therefore count 3.
  for (int id = 1; id <= 9; ++id) {
    ASSERT_EQ(RunSql(first, "INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id % 3) + ")"), "1");
  }
  // Built in the shape RunSql returns for a failure: result, session error code, text. The whole
  // string is compared, so a refusal for another reason does not pass.
  const std::string inUse =
      "-60 " + std::to_string(-kMsgTableInUse) + " Table \"t\" is still in use by this or another another application";
  // Both release orders run on the same table. Each pass ends with the index dropped, so the next
  // can create ts again.
  for (const bool cursorFirst : {true, false}) {
    SCOPED_TRACE(cursorFirst ? "cursor closed first" : "statement freed first");
    ASSERT_EQ(RunSql(first, "CREATE INDEX ts ON t (s)"), "0");
    const TQlbHandle statement = Statement(second, "SELECT id FROM t WHERE s = 1");
    ASSERT_EQ(QlbEng::ExecuteStatement(statement, 0), 0);
    const auto cursor = static_cast<TQlbHandle>(QlbEng::GetResultTable(statement));
    ASSERT_GT(cursor, 0);
    EXPECT_EQ(QlbEng::GetRecordCount(cursor), 3);
    EXPECT_EQ(RunSql(first, "DROP INDEX t.ts"), inUse);
    if (cursorFirst) {
      EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
      // The statement alone still blocks the drop; the other branch shows the same for the cursor
      // alone.
      EXPECT_EQ(RunSql(first, "DROP INDEX t.ts"), inUse);
      EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
    } else {
      EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
      EXPECT_EQ(RunSql(first, "DROP INDEX t.ts"), inUse);
      EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
    }
    EXPECT_EQ(RunSql(first, "DROP INDEX t.ts"), "0");
    // Uses the session that queried while the index existed. Its cursor and statement are released
    // too, or they would block the next pass's drop.
    const TQlbHandle again = Statement(second, "SELECT id FROM t WHERE s = 2");
    EXPECT_EQ(QlbEng::ExecuteStatement(again, 0), 0);
    const auto rows = static_cast<TQlbHandle>(QlbEng::GetResultTable(again));
    EXPECT_EQ(QlbEng::GetRecordCount(rows), 3);
    EXPECT_EQ(QlbEng::CloseCursor(rows), 0);
    EXPECT_EQ(QlbEng::FreeStatement(again), 0);
  }
  EXPECT_EQ(QlbEng::FreeSession(second), 0);
  EXPECT_EQ(QlbEng::FreeSession(first), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, DropIndexBesideClosedCursorTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
