// A correlated aggregate sub-query after another session or another process
// changed its table: the temporary index an earlier query made on the table
// must follow the change, and the query must see it and end. Each query runs
// in a forked child with a deadline, so that one that loops fails the test
// instead of hanging it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace subquery_change_test {

using testing::Child;
using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::Pipe;
using testing::RegisteredSession;
using testing::TempDir;

// The rows of a statement joined by "|" and sorted, "error N" when it fails,
// or the number of changed rows for a change.
std::vector<std::string> RunSql(TQlbLocalSession& session, const std::string& sql) {
  std::vector<std::string> rows;
  TQlbStatement statement(&session);
  const int32_t result = testing::RunStatement(statement, sql);
  if (result < 0) return {"error " + std::to_string(result) + " " + session.Services()->GetErrorText()};
  if (statement.GetResultSet() == 0) return {std::to_string(result)};
  TQlbAccessor cursor(session, "Cursor", statement.GetResultSet());
  const int32_t columns = cursor.Relation().GetColumnCount();
  for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
    std::string row;
    for (int32_t n = 1; n <= columns; ++n) {
      std::string text;
      TQlbVariant value;
      cursor.GetFieldValue(n, value);
      if (value.Tag == etNothing || value.Tag == etEmpty) {
        text = "NULL";
      } else {
        cursor.GetFieldAsString(n, text);
      }
      row += (n > 1 ? "|" : "") + text;
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// n1 and n2 as the report found them, and a second row in n1 whose f
// passes. No index: the join and the sub-query seek through the temporary
// indexes the plan makes on n2, which only this session keeps.
void MakeTables(TQlbLocalSession& session) {
  for (const char* sql : {"CREATE TABLE n1 (id INTEGER, i INTEGER, s SMALLINT, f FLOAT)",
                          "CREATE TABLE n2 (id INTEGER, i INTEGER, s SMALLINT, f FLOAT)",
                          "INSERT INTO n1 VALUES (14, 2147483647, 5, 5.0)",
                          "INSERT INTO n1 VALUES (15, 1, 5, 30.0)",
                          "INSERT INTO n2 VALUES (19, 0, 5, 1.0)"}) {
    const std::vector<std::string> rows = RunSql(session, sql);
    ASSERT_TRUE(rows.empty() || rows[0].rfind("error", 0) != 0) << sql << ": " << rows[0];
  }
}

constexpr const char* kJoin = "SELECT x.id, y.id, x.s, y.s FROM n1 x INNER JOIN n2 y ON x.s = y.s AND x.i = y.i";
constexpr const char* kUpdate = "UPDATE n2 SET i = -2147483647 WHERE id = 19";
constexpr const char* kCorrelated =
    "SELECT x.id, x.s FROM n1 x WHERE x.f >= (SELECT MAX(y.id) FROM n2 y WHERE y.s = x.s AND y.i <= 3)";

// Exit codes of the children: 0 the right rows, 3 wrong rows, 4 a step failed.
int Verdict(const std::vector<std::string>& rows) {
  if (rows == std::vector<std::string>{"15|5"}) return 0;
  std::fprintf(stderr, "rows:");
  for (const auto& row : rows) std::fprintf(stderr, " [%s]", row.c_str());
  std::fprintf(stderr, "\n");
  return 3;
}

class SubqueryChangeTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  TScriptModuleUse module_;
  TempDir dir_;
};

TEST_P(SubqueryChangeTest, AnotherSessionsChangeIsSeenAndTheQueryEnds) {
  const std::string location = DatabaseLocation(dir_.Path(), GetParam());
  Child child([&] {
    RegisteredSession first;
    OpenDatabaseAt(*first, location);
    MakeTables(*first);
    if (!RunSql(*first, kJoin).empty()) return 4;
    {
      RegisteredSession second;
      OpenDatabaseAt(*second, location);
      if (RunSql(*second, kUpdate) != std::vector<std::string>{"1"}) return 4;
    }
    return Verdict(RunSql(*first, kCorrelated));
  });
  EXPECT_EQ(child.Wait(20000), 0) << "-1: the query did not end";
}

TEST_P(SubqueryChangeTest, AnotherProcesssChangeIsSeenAndTheQueryEnds) {
  const std::string location = DatabaseLocation(dir_.Path(), GetParam());
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location);
    MakeTables(*maker);
  }
  Pipe joined, updated;
  Child child([&] {
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    if (!RunSql(*session, kJoin).empty()) return 4;
    joined.Send('j');
    if (updated.Receive() != 'u') return 4;
    return Verdict(RunSql(*session, kCorrelated));
  });
  ASSERT_EQ(joined.Receive(), 'j') << "child " << child.Wait();
  {
    RegisteredSession other;
    OpenDatabaseAt(*other, location);
    EXPECT_EQ(RunSql(*other, kUpdate), std::vector<std::string>{"1"});
  }
  updated.Send('u');
  EXPECT_EQ(child.Wait(20000), 0) << "-1: the query did not end";
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SubqueryChangeTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         [](const auto& info) {
                           return info.param == DatabaseKind::kDirectory ? "Directory" : "Container";
                         });

}  // namespace subquery_change_test
}  // namespace qlb
