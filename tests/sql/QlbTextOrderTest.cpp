// Text comparisons and numbers that meet text columns, held against SQLite:
// mixed-case and accented values under every comparison, answered without
// an index, through a temporary key and through a kept index; negative
// numbers stored into and compared with VARCHAR and VARWCHAR columns. Both
// database kinds.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OracleSupport.h"
#include "SqlTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::DatabaseKind;
using TRows = std::vector<std::string>;

// Both sends a statement to the engine and to SQLite, then Engine and Sqlite run the same query
// and their sorted rows are compared. Tests with letters beyond the code page use EngineWide and
// ExecuteWide and check the engine against itself or against fixed lists. Each test gets a new
// database of the kind its parameter names.
class TextOrderTest : public ::testing::TestWithParam<DatabaseKind> {
protected:
  TextOrderTest() {
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), GetParam()));
#if QLB_TEST_SQLITE
    // LIKE heeds letter case here.
    sqlite_.Exec("PRAGMA case_sensitive_like=ON");
#endif
  }

  TQlbLocalSession& Session() {
    return *session_;
  }
  TQlbServices& Services() {
    return *session_->Services();
  }

  // The rows of a query, sorted, or "error" and the engine's code and text.
  TRows Engine(const std::string& sql) {
    TQlbStatement statement(&Session());
    const int32_t result = testing::RunStatement(statement, sql);
    if (result < 0) return {"error " + std::to_string(result) + " " + Services().GetErrorText()};
    if (statement.GetResultSet() == 0) return {};
    return testing::SortedResultRows(statement);
  }

  TRows EngineWide(const std::u16string& sql) {
    TQlbStatement statement(&Session());
    Services().ClearError();
    int32_t result = statement.Parse(sql);
    if (result >= 0) result = statement.Prepare();
    if (result >= 0) result = statement.Execute();
    if (result < 0) return {"error " + std::to_string(result) + " " + Services().GetErrorText()};
    if (statement.GetResultSet() == 0) return {};
    return testing::SortedResultRows(statement);
  }

  // For statements whose rows don't matter. A positive result is turned into 0, so callers can
  // assert equality with 0; a failure is reported here with the statement's text and its negative
  // code returned.
  int32_t ExecuteWide(const std::u16string& sql) {
    TQlbStatement statement(&Session());
    Services().ClearError();
    int32_t result = statement.Parse(sql);
    if (result >= 0) result = statement.Prepare();
    if (result >= 0) result = statement.Execute();
    EXPECT_GE(result, 0) << WideToAnsi(sql) << ": " << Services().GetErrorText();
    return result < 0 ? result : 0;
  }

  // Keeps the two databases in step. Meant for statements that yield no rows: any row, including
  // the one that carries an error, fails the test. front() is reached only on failure, when the
  // list is not empty.
  void Both(const std::string& sql) {
    const TRows rows = Engine(sql);
    EXPECT_TRUE(rows.empty()) << sql << ": " << rows.front();
#if QLB_TEST_SQLITE
    sqlite_.Exec(sql);
#endif
  }

#if QLB_TEST_SQLITE
  // Sorted as the engine's rows are, because the queries have no ORDER BY and the two may deliver
  // in different orders.
  TRows Sqlite(const std::string& sql) {
    TRows rows = sqlite_.Rows(sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  testing::SqliteMemory sqlite_;
#endif

private:
  // Members are destroyed in reverse order, so session_ goes before dir_, which holds the path its
  // database was opened at.
  TScriptModuleUse module_;
  testing::TempDir dir_;
  testing::ShortLockWaits waits_;
  testing::RegisteredSession session_;
};

TEST_P(TextOrderTest, MixedCaseRangesAgreeWithAndWithoutIndex) {
  QLB_NEED_ORACLE(QLB_TEST_SQLITE, "libsqlite3-dev");
#if QLB_TEST_SQLITE
  Both("CREATE TABLE t (id INTEGER, v VARCHAR(10))");
  // Ids run from 1 in this order, so a is 2, apple 5 and Zebra 6, the three the join below uses as
  // its bounds.
  const char* values[] = {"B", "a",  "Z",  "b",  "apple", "Zebra", "A",
                          "",  "b1", "_x", "Ab", "aB",    "z",     "0"};
  int id = 0;
  for (const char* value : values) {
    Both("INSERT INTO t VALUES (" + std::to_string(++id) + ", '" + value + "')");
  }
  // NULL must stay out of each condition and of its negation alike.
  Both("INSERT INTO t VALUES (99, NULL)");
  // In SQLite's byte order BETWEEN 'B' AND 'b' takes B, Z, Zebra, _x, a, aB, apple and b, but not
  // A, Ab or b1. A seek from B to b on a key that folds case would come to B and b alone, so such
  // ranges show a key that narrows too far.
  const std::vector<std::string> conditions = {"v <= 'a'",
                                               "v >= 'B'",
                                               "v < 'a'",
                                               "v > 'B'",
                                               "v BETWEEN 'B' AND 'b'",
                                               "NOT (v > 'a')",
                                               "NOT (v < 'b')",
                                               "v = 'a'",
                                               "v = 'B'",
                                               "v <> 'a'",
                                               "v >= 'a' AND v <= 'b'",
                                               "v > 'Z' AND v < 'b'",
                                               "'a' >= v",
                                               "v NOT BETWEEN 'B' AND 'b'",
                                               "v <= ''",
                                               "v >= 'z'",
                                               "v LIKE 'a%'",
                                               "v LIKE 'A%'"};
  // The index is never dropped, so the stage without it has to come first.
  for (const std::string stage : {"no index", "index"}) {
    if (stage == "index") Both("CREATE INDEX tv ON t (v)");
    for (const std::string& condition : conditions) {
      const std::string sql = "SELECT id, v FROM t WHERE " + condition;
      EXPECT_EQ(Engine(sql), Sqlite(sql)) << stage << ": " << sql;
    }
    // A join whose comparison is between two text columns.
    for (const char* op : {"<=", ">=", "<", ">", "="}) {
      const std::string sql =
          std::string("SELECT x.id, y.id FROM t x, t y WHERE y.id IN (2, 5, 6) AND x.v ") + op +
          " y.v";
      EXPECT_EQ(Engine(sql), Sqlite(sql)) << stage << ": " << sql;
    }
  }
#endif
}

TEST_P(TextOrderTest, NegativeNumbersKeepTheirSignInText) {
  QLB_NEED_ORACLE(QLB_TEST_SQLITE, "libsqlite3-dev");
#if QLB_TEST_SQLITE
  Both("CREATE TABLE nt (id INTEGER, v VARCHAR(5), w VARWCHAR(5))");
  Both("INSERT INTO nt VALUES (1, '1', '1')");
  Both("INSERT INTO nt VALUES (2, '-1', '-1')");
  Both("INSERT INTO nt VALUES (3, '-2.5', '-2.5')");
  Both("INSERT INTO nt VALUES (4, -9, -9)");
  Both("INSERT INTO nt VALUES (5, -0.5, 12)");
  // Turns row 1 from positive to negative, so a sign is also written over text already stored.
  Both("UPDATE nt SET v = -7, w = -1.5 WHERE id = 1");
  // Here the sign comes from an expression instead of a literal: -(3) and 0 - 4. The update of row
  // 6 below goes further and computes -6 from the id column.
  Both("INSERT INTO nt VALUES (6, -(3), 0 - 4)");
  Both("INSERT INTO nt VALUES (7, +8, -0)");
  Both("UPDATE nt SET v = id * -1 WHERE id = 6");
  // The stored texts are compared first; if they differ, the conditions below fail as a
  // consequence and not by themselves.
  EXPECT_EQ(Engine("SELECT id, v, w FROM nt"), Sqlite("SELECT id, v, w FROM nt"));
  for (const std::string stage : {"no index", "index"}) {
    if (stage == "index") {
      Both("CREATE INDEX ntv ON nt (v)");
      Both("CREATE INDEX ntw ON nt (w)");
    }
    // Numbers against text columns. w = 0 and w = -0 both look for row 7, whose w was written as
    // -0.
    for (const std::string condition :
         {"v = -1", "v = -2.5", "w = -1", "w = -2.5", "v = -9", "w = -9", "v = -7", "w = -1.5",
          "v = -0.5", "w = 12", "v = -6", "w = -4", "v = 8", "v <> -1", "w = 0", "w = -0"}) {
      const std::string sql = "SELECT id FROM nt WHERE " + condition;
      EXPECT_EQ(Engine(sql), Sqlite(sql)) << stage << ": " << sql;
    }
  }
#endif
}

// Letters a key folds (case, accents, 'ß', '^' as a blank) and letters
// beyond the code page: every comparison through a kept index and through the
// temporary key its plan builds gives the rows the same comparison tested row
// by row gives (`v || ''` is no column, so nothing seeks on it).
TEST_P(TextOrderTest, FoldedLettersGiveTheRowByRowAnswerThroughKeys) {
  const std::vector<std::u16string> values = {
      u"e",      u"E",      u"\u00e9", u"\u00c9", u"\u00e8", u"f",      u"F",   u"ss",
      u"SS",     u"\u00df", u"st",     u"sr",     u"S",      u"a b",    u"a^b", u"aa",
      u"\u00e4", u"\u00c4", u"z",      u"Z",      u"",       u"\u00ff", u"y"};
  // Beyond the code page: only the wide column holds them.
  const std::vector<std::u16string> wideOnly = {u"\u0141\u00f3d\u017a", u"\u0141", u"\u017a",
                                                u"\u20ac"};
  const std::vector<std::u16string> operators = {u"=", u"<>", u"<", u"<=", u">", u">="};
  for (const char16_t* column : {u"v", u"w"}) {
    // The tables are fv and fw, one for each column type.
    const std::u16string table = std::u16string(u"f") + column;
    ASSERT_EQ(ExecuteWide(u"CREATE TABLE " + table + u" (id INTEGER, " + column +
                          (column == std::u16string(u"v") ? u" VARCHAR(8))" : u" VARWCHAR(8))")),
              0);
    std::vector<std::u16string> all = values;
    if (column == std::u16string(u"w")) all.insert(all.end(), wideOnly.begin(), wideOnly.end());
    int id = 0;
    for (const std::u16string& value : all) {
      ASSERT_EQ(ExecuteWide(u"INSERT INTO " + table + u" VALUES (" +
                            AnsiToWide(std::to_string(++id)) + u", '" + value + u"')"),
                0);
    }
    std::vector<std::u16string> conditions;
    for (const std::u16string& value : all) {
      for (const std::u16string& op : operators)
        conditions.push_back(op + u" '" + value + u"'");
      // The upper bound stays at f, so values beyond it, such as z, give an empty range, and the
      // key must find nothing there either.
      conditions.push_back(u"BETWEEN '" + value + u"' AND 'f'");
    }
    for (const std::string stage : {"temporary key", "index"}) {
      if (stage == "index") {
        ASSERT_EQ(ExecuteWide(u"CREATE INDEX " + table + u"i ON " + table + u" (" + column + u")"),
                  0);
      }
      for (const std::u16string& condition : conditions) {
        const std::u16string head = u"SELECT id FROM " + table + u" WHERE ";
        const TRows expected = EngineWide(head + column + u" || '' " + condition);
        EXPECT_EQ(EngineWide(head + column + u" " + condition), expected)
            << stage << ": " << WideToAnsi(condition);
        // The negation is tested as well because it needs just those rows the plain condition
        // leaves out, and so other parts of the key.
        EXPECT_EQ(EngineWide(head + u"NOT (" + column + u" " + condition + u")"),
                  EngineWide(head + u"NOT (" + column + u" || '' " + condition + u")"))
            << stage << ": NOT " << WideToAnsi(condition);
      }
    }
  }
}

// What a text column keeps and how the collation compares, as the dialect's
// documentation states it.
TEST_P(TextOrderTest, StoredTextAndItsComparisonsAreAsDocumented) {
  ASSERT_EQ(ExecuteWide(u"CREATE TABLE d (id INTEGER, v VARCHAR(8), w VARWCHAR(8))"), 0);
  // Ten letters go into eight places: abcdefgh is kept, so a comparison with the full ten letters
  // finds nothing.
  ASSERT_EQ(ExecuteWide(u"INSERT INTO d VALUES (1, 'abcdefghij', 'abcdefghij')"), 0);
  ASSERT_EQ(ExecuteWide(u"INSERT INTO d VALUES (2, '\u0141\u00f3d\u017a', '\u0141\u00f3d\u017a')"),
            0);
  ASSERT_EQ(ExecuteWide(u"INSERT INTO d VALUES (3, 'Stra\u00dfe', 'Stra\u00dfe')"), 0);
  ASSERT_EQ(ExecuteWide(u"INSERT INTO d VALUES (4, '\u00e9', '\u00e9')"), 0);
  ASSERT_EQ(ExecuteWide(u"INSERT INTO d VALUES (5, 'B', 'B')"), 0);
  const struct {
    const char16_t* Condition;
    TRows Ids;
  } cases[] = {
      {u"v = 'abcdefgh'", {"1"}},         {u"v = 'abcdefghij'", {}},
      {u"w = 'abcdefgh'", {"1"}},         {u"v = '?\u00f3d?'", {"2"}},
      {u"v = '\u0141\u00f3d\u017a'", {}}, {u"w = '\u0141\u00f3d\u017a'", {"2"}},
      {u"v = 'Strasse'", {"3"}},          {u"w = 'Strasse'", {"3"}},
      {u"v = '\u00e8'", {"4"}},           {u"v > 'e' AND v < 'f'", {"4"}},
      {u"v < 'a'", {"2", "3", "5"}},
  };
  // Without the indexes first, then with them; the answers must not depend on how the rows are
  // reached.
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_EQ(ExecuteWide(u"CREATE INDEX dv ON d (v)"), 0);
      ASSERT_EQ(ExecuteWide(u"CREATE INDEX dw ON d (w)"), 0);
    }
    for (const auto& c : cases) {
      EXPECT_EQ(EngineWide(std::u16string(u"SELECT id FROM d WHERE ") + c.Condition), c.Ids)
          << indexed << " " << WideToAnsi(c.Condition);
    }
  }
}

// The kind reaches the fixture's constructor through GetParam(), and the last argument makes it
// part of each test's name.
INSTANTIATE_TEST_SUITE_P(BothKinds, TextOrderTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

} // namespace
} // namespace qlb
