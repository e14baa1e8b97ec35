// A cursor's SQL filter over a text column holding mixed-case values, with
// and without an index on it and with letter case heeded or ignored: the
// marked records are the rows SQL's row-by-row test gives (a comparison of
// `v || ''`, which no key answers, or of UPPER(v) when case is ignored).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::DatabaseKind;

// Each test runs once for each DatabaseKind. The constructor opens a database of that kind below
// the temporary directory, and the tests then reach it through one session, both for SQL and for
// the cursor.
class CursorTextFilterTest : public ::testing::TestWithParam<DatabaseKind> {
protected:
  CursorTextFilterTest() {
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), GetParam()));
  }

  TQlbLocalSession& Session() { return *session_; }
  std::string Error() { return session_->Services()->GetErrorText(); }

  // Gives back RunStatement's own result, which callers read as a failure when it is below zero.
  // The statement lives only for this call.
  int32_t Sql(const std::string& sql) {
    TQlbStatement statement(&Session());
    return testing::RunStatement(statement, sql);
  }

  // The ids SQL selects, as record numbers (the rows went in in id order).
  std::vector<int32_t> Ids(const std::string& condition) {
    TQlbStatement statement(&Session());
    EXPECT_GE(testing::RunStatement(statement, "SELECT id FROM t WHERE " + condition), 0)
        << Error();
    std::vector<int32_t> ids;
    for (const std::string& row : testing::SortedResultRows(statement))
      ids.push_back(std::stoi(row));
    // Sorted as numbers, because text order would put "10" before "2". The marks are sorted the
    // same way before the two lists are compared.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

private:
  TScriptModuleUse module_;
  testing::TempDir dir_;
  testing::ShortLockWaits waits_;
  // Declared last and so destroyed first: the session ends while the directory and the script
  // module it was set up with still exist.
  testing::RegisteredSession session_;
};

TEST_P(CursorTextFilterTest, RangesMarkTheRowsTheRowByRowTestGives) {
  ASSERT_GE(Sql("CREATE TABLE t (id INTEGER, v VARCHAR(10))"), 0) << Error();
  const char* values[] = {"B",  "a",  "Z",  "b",  "apple", "Zebra", "A",
                          "b1", "_x", "Ab", "aB", "z",     "0"};
  int32_t id = 0;
  for (const char* value : values) {
    // The ids count up from 1 in insertion order, so "B" is id and record 1 and "0" is 13. That
    // match lets marks be compared with ids.
    ASSERT_GE(Sql("INSERT INTO t VALUES (" + std::to_string(++id) + ", '" + value + "')"), 0)
        << Error();
  }
  const std::vector<std::string> conditions = {
      "<= 'a'", ">= 'B'", "< 'a'",  "> 'B'", "BETWEEN 'B' AND 'b'",
      "= 'a'",  "<> 'b'", "< 'b1'", ">= 'Z'"};
  const auto slot = static_cast<uint16_t>(Session().OpenTableByName(u"t", u"", 15, false, false));
  ASSERT_GT(slot, 0);
  // The pass without an index has to come first, since the index made in the second pass is never
  // dropped.
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_GE(Sql("CREATE INDEX tv ON t (v)"), 0) << Error();
    }
    TQlbCursor cursor(2, "Text_Filter", slot, Session());
    ASSERT_EQ(cursor.Open(), 0) << Error();
    for (const std::string& condition : conditions) {
      SCOPED_TRACE((indexed ? "index: v " : "v ") + condition);
      ASSERT_EQ(cursor.SetFilter(AnsiToWide("v " + condition), TQlbCursor::kActionAdd), 0)
          << Error();
      std::vector<int32_t> marks;
      // Held by reference, so the loop after the second SetFilter reads that filter's marks
      // through the same name.
      const TQlbBookmarkList& list = cursor.MarkList();
      for (int32_t i = list.FirstIndex(); i >= 0; i = list.NextIndex(i))
        marks.push_back(list.GetItem(i));
      std::sort(marks.begin(), marks.end());
      EXPECT_EQ(marks, Ids("v || '' " + condition));

      ASSERT_EQ(cursor.SetFilter(AnsiToWide("v " + condition),
                                 TQlbCursor::kActionAdd | TQlbCursor::kIgnoreCaseFlag),
                0)
          << Error();
      marks.clear();
      for (int32_t i = list.FirstIndex(); i >= 0; i = list.NextIndex(i))
        marks.push_back(list.GetItem(i));
      std::sort(marks.begin(), marks.end());
      std::string upper = condition;
      // Raises the literals along with the keywords, which are capitals already: BETWEEN 'B' AND
      // 'b' becomes BETWEEN 'B' AND 'B', which only "B" and "b" (ids 1 and 4) satisfy.
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
      EXPECT_EQ(marks, Ids("UPPER(v) " + upper)) << "ignoring case";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, CursorTextFilterTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

} // namespace
} // namespace qlb
