// x IN (SELECT ...) and x NOT IN (SELECT ...) whose sub-query reads no
// outer value but x: the sub-query's values are gathered once per execution
// and each x looked up among them. Against SQLite: NULLs on either side, an
// empty sub-query, duplicates, numbers against texts and reals, DISTINCT and
// grouped sub-queries, with and without indexes, DELETE by such a condition,
// and a prepared statement run again after another session changed the
// sub-query's table.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "sql/SqlDiff.h"
#include "SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace subquery_membership_test {

using sqldiff::DiffColumn;
using sqldiff::DiffQuery;
using sqldiff::DiffRunner;
using sqldiff::DiffTable;
using sqldiff::Kind;

// t and u share values, both have NULLs and duplicates; e is empty; w has
// no NULL.
std::vector<DiffTable> Tables() {
  // All four tables have the same integer, text and real columns, so a condition can pair a column
  // with one of its own kind or of another kind.
  const std::vector<DiffColumn> columns = {{"a", Kind::kInteger}, {"b", Kind::kText}, {"r", Kind::kReal}};
  // Row 5 of t holds "AB" while u and w hold "ab", so a comparison that ignored case would give
  // other rows than SQLite. The r values 3.0 and -1.0 equal integers in u.a, so r IN (SELECT a
  // FROM u) keeps the rows with a = 3 and a = 7.
  return {
      {"t", columns,
       {{"1", "ab", "1.0"},
        {"2", "cd", "2.5"},
        {"2", "cd", "2.5"},
        {"3", "NULL", "3.0"},
        {"NULL", "ef", "NULL"},
        {"5", "AB", "5.0"},
        {"7", "gh", "-1.0"}}},
      {"u", columns,
       {{"2", "cd", "2.0"},
        {"2", "xy", "7.0"},
        {"3", "ab", "NULL"},
        {"NULL", "NULL", "1.0"},
        {"6", "ef", "2.5"},
        {"-1", "cd", "3.0"}}},
      {"e", columns, {}},
      {"w", columns, {{"1", "ab", "1.0"}, {"3", "gh", "3.0"}, {"3", "gh", "3.0"}}},
  };
}

// The conditions on t; the same text on both sides but where noted.
struct TCase {
  // The text put after WHERE in a SELECT on t, so it may name t's columns bare or as t.b.
  const char* Engine;
  const char* Sqlite;  // nullptr: the engine's text
};
// With u.a holding 2, 2, 3, NULL, 6 and -1, a IN keeps t's 2, 2 and 3: the duplicate in u adds no
// row. NOT IN keeps none, since the NULL leaves each non-match unknown; with the NULL filtered out
// it keeps 1, 5 and 7. Over the empty e, NOT IN keeps all seven rows, even the one whose a is
// NULL, but MAX(a) FROM e is one row holding NULL and so keeps none. SQLite has no ANY or SOME,
// hence the second text for those two.
constexpr TCase kCases[] = {
    {"a IN (SELECT a FROM u)", nullptr},
    {"a NOT IN (SELECT a FROM u)", nullptr},
    {"a IN (SELECT a FROM u WHERE a IS NOT NULL)", nullptr},
    {"a NOT IN (SELECT a FROM u WHERE a IS NOT NULL)", nullptr},
    {"a IN (SELECT a FROM w)", nullptr},
    {"a NOT IN (SELECT a FROM w)", nullptr},
    {"a IN (SELECT a FROM e)", nullptr},
    {"a NOT IN (SELECT a FROM e)", nullptr},
    {"a IN (SELECT a FROM u WHERE a > 100)", nullptr},
    {"a NOT IN (SELECT a FROM u WHERE b = 'zz')", nullptr},
    {"b IN (SELECT b FROM u)", nullptr},
    {"b NOT IN (SELECT b FROM u)", nullptr},
    {"b NOT IN (SELECT b FROM w)", nullptr},
    {"r IN (SELECT a FROM u)", nullptr},
    {"a IN (SELECT r FROM u)", nullptr},
    {"r NOT IN (SELECT r FROM u WHERE r IS NOT NULL)", nullptr},
    {"a + 1 IN (SELECT a FROM u WHERE b >= 'cd')", nullptr},
    {"a IN (SELECT a * 2 FROM u)", nullptr},
    {"a IN (SELECT DISTINCT a FROM u)", nullptr},
    {"a NOT IN (SELECT DISTINCT a FROM w)", nullptr},
    {"a IN (SELECT MAX(a) FROM u)", nullptr},
    {"a NOT IN (SELECT MIN(a) FROM u WHERE b > 'a' HAVING COUNT(*) > 1)", nullptr},
    {"a NOT IN (SELECT MAX(a) FROM e)", nullptr},
    {"a IN (SELECT COUNT(*) FROM u)", nullptr},
    {"a IN (SELECT a FROM u) AND b NOT IN (SELECT b FROM w)", nullptr},
    {"a IN (SELECT a FROM u) OR r IN (SELECT r FROM w)", nullptr},
    {"NOT (a IN (SELECT a FROM u))", nullptr},
    {"a = ANY (SELECT a FROM u)", "a IN (SELECT a FROM u)"},
    {"a = SOME (SELECT a FROM w)", "a IN (SELECT a FROM w)"},
    // Correlated: stays row by row, and must agree too.
    {"a IN (SELECT u.a FROM u WHERE u.b = t.b)", nullptr},
    {"a NOT IN (SELECT u.a FROM u WHERE u.r >= t.r)", nullptr},
};

// Brackets set each row apart in a failure message; an empty list gives an empty text.
std::string Listed(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += "[" + row + "] ";
  return text;
}

// The same conditions run twice over the same data, first without and then with indexes, so the
// expected rows stay the same and only the way to them may differ.
TEST(SubqueryMembershipTest, GivesSqlitesRowsWithNullsEmptySubQueriesAndIndexes) {
  testing::TempDir dir;
  DiffRunner runner(dir.Path(), Tables());
  ASSERT_EQ(runner.SetupError(), "");
  const auto compareAll = [&](const std::string& round) {
    for (const TCase& c : kCases) {
      const std::string engine = std::string("SELECT a, b, r FROM t WHERE ") + c.Engine;
      const std::string sqlite = std::string("SELECT a, b, r FROM t WHERE ") + (c.Sqlite ? c.Sqlite : c.Engine);
      // A mismatch is reported and the loop goes on, so one run shows each condition that differs;
      // round tells whether the indexes were there.
      EXPECT_EQ(runner.Compare(DiffQuery{engine, sqlite, {}}), "") << round;
    }
  };
  compareAll("without indexes");
  // The indexes cover a and b on both the outer and the inner side; r and the empty table e stay
  // without one.
  for (const char* index : {"CREATE INDEX ta ON t (a)", "CREATE INDEX ua ON u (a)", "CREATE INDEX ub ON u (b)",
                            "CREATE INDEX wa ON w (a)", "CREATE INDEX tb ON t (b)"}) {
    ASSERT_EQ(runner.EngineRows(index), std::vector<std::string>{}) << index;
    ASSERT_EQ(runner.SqliteRows(index), std::vector<std::string>{}) << index;
  }
  compareAll("with indexes");
}

// Each DELETE gets a new directory and new tables, since it changes the rows the next case would
// start from. For example, the first removes 2, 2 and 3 from t and leaves 1, 5, 7 and the row
// whose a is NULL, for which IN is unknown.
TEST(SubqueryMembershipTest, DeleteByMembershipRemovesSqlitesRows) {
  const struct {
    const char* Delete;
    const char* Remaining;
  } cases[] = {
      {"DELETE FROM t WHERE a IN (SELECT a FROM u)", "SELECT a, b, r FROM t"},
      {"DELETE FROM t WHERE a NOT IN (SELECT a FROM w)", "SELECT a, b, r FROM t"},
      {"DELETE FROM t WHERE b NOT IN (SELECT b FROM u WHERE b IS NOT NULL)", "SELECT a, b, r FROM t"},
      {"DELETE FROM u WHERE a IN (SELECT a FROM e)", "SELECT a, b, r FROM u"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    DiffRunner runner(dir.Path(), Tables());
    ASSERT_EQ(runner.SetupError(), "");
    // The DELETE itself is expected to list no rows, so only the SELECT that follows shows which
    // rows went.
    EXPECT_EQ(runner.EngineRows(c.Delete), std::vector<std::string>{}) << c.Delete;
    EXPECT_EQ(runner.SqliteRows(c.Delete), std::vector<std::string>{}) << c.Delete;
    EXPECT_EQ(runner.Compare(DiffQuery{c.Remaining, c.Remaining, {}}), "") << c.Delete;
  }
}

// ---------------------------------------------------------------------------
// A prepared statement and another session's changes

class SubqueryMembershipChangeTest : public ::testing::TestWithParam<testing::DatabaseKind> {
 protected:
  TScriptModuleUse module_;
  // Outlives the sessions and statements, which are locals of the test body and end before the
  // fixture's members do.
  testing::TempDir dir_;
};

// The statement belongs to the first session and is parsed and prepared once for each form; the
// changes come from the second session while it stays prepared. SQLite gets each change too and
// gives the expected rows.
TEST_P(SubqueryMembershipChangeTest, APreparedStatementSeesAnotherSessionsChangeAtItsNextExecution) {
  const std::string location = testing::DatabaseLocation(dir_.Path(), GetParam());
  testing::RegisteredSession first;
  testing::OpenDatabaseAt(*first, location);
  testing::RegisteredSession second;
  testing::OpenDatabaseAt(*second, location);
  testing::SqliteMemory sqlite;
  const std::vector<std::string> setup = {
      "CREATE TABLE p (a INTEGER)", "CREATE TABLE q (a INTEGER, k INTEGER)", "CREATE INDEX qa ON q (a)",
      "INSERT INTO p VALUES (1)",   "INSERT INTO p VALUES (2)",              "INSERT INTO p VALUES (3)",
      "INSERT INTO p VALUES (NULL)", "INSERT INTO q VALUES (1, 1)",          "INSERT INTO q VALUES (2, 5)"};
  for (const std::string& sql : setup) {
    ASSERT_GE(testing::ExecuteSql(*first, sql), 0) << sql << ": " << first->Services()->GetErrorText();
    sqlite.Exec(sql);
  }
  // Each change by the second session, then both statements again.
  const std::vector<std::string> changes = {
      "INSERT INTO q VALUES (3, 9)", "INSERT INTO q VALUES (NULL, 9)", "DELETE FROM q WHERE a IS NULL",
      "UPDATE q SET a = 7 WHERE a = 1", "DELETE FROM q", "INSERT INTO q VALUES (2, 0)"};
  // The changes add up. With k = 0, NOT IN gives no row once q holds a NULL, gives 1 after the
  // UPDATE leaves 7, 2 and 3, and gives all four rows of p, NULL included, once q is empty.
  for (const char* form : {"IN", "NOT IN"}) {
    const std::string engineText = std::string("SELECT a FROM p WHERE a ") + form + " (SELECT a FROM q WHERE k >= :k)";
    const std::string sqliteText = std::string("SELECT a FROM p WHERE a ") + form + " (SELECT a FROM q WHERE k >= ?1)";
    TQlbStatement statement(&*first);
    ASSERT_EQ(statement.DeclareParam("k", kColumnLongInt), 0);
    // The same value as start below, which SQLite gets for ?1; as each k in q is at least 1, it
    // lets all of q through.
    ASSERT_EQ(statement.SetParam("k", u"0", 1), 0);
    ASSERT_EQ(statement.Parse(AnsiToWide(engineText)), 0) << first->Services()->GetErrorText();
    ASSERT_EQ(statement.Prepare(), 0) << first->Services()->GetErrorText();
    const int start = 0;
    EXPECT_EQ(testing::SortedFirstColumn(statement), sqlite.SortedIntegers(sqliteText, &start)) << engineText;
    for (const std::string& change : changes) {
      ASSERT_GE(testing::ExecuteSql(*second, change), 0) << change << ": " << second->Services()->GetErrorText();
      sqlite.Exec(change);
      // After the first change, k = 0 lets 1, 2 and 3 through and k = 6 only 3, so values kept
      // from the execution before would give wrong rows.
      for (int k : {0, 6}) {
        // Only the parameter is set anew; there is no second Parse or Prepare.
        ASSERT_EQ(statement.SetParam("k", AnsiToWide(std::to_string(k)), 1), 0);
        const std::vector<std::string> expected = sqlite.SortedIntegers(sqliteText, &k);
        EXPECT_EQ(testing::SortedFirstColumn(statement), expected)
            << engineText << " with k = " << k << " after " << change << "; SQLite: " << Listed(expected);
      }
    }
    // The inner table as it was for the other form.
    for (const std::string& sql : {std::string("DELETE FROM q"), std::string("INSERT INTO q VALUES (1, 1)"),
                                   std::string("INSERT INTO q VALUES (2, 5)")}) {
      // The changes leave only (2, 0) in q, so it is emptied and refilled in both databases before
      // NOT IN starts.
      ASSERT_GE(testing::ExecuteSql(*second, sql), 0) << sql << ": " << second->Services()->GetErrorText();
      sqlite.Exec(sql);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SubqueryMembershipChangeTest,
                         ::testing::Values(testing::DatabaseKind::kDirectory, testing::DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace subquery_membership_test
}  // namespace qlb
