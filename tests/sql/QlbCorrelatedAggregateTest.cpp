// A comparison with a correlated aggregate sub-query (SUM, AVG, COUNT, MIN,
// MAX of the rows an outer value selects) against SQLite: NULLs on both
// sides, outer values without inner rows, outer values that repeat and ones
// that do not, with and without indexes on the inner table; and a statement
// prepared once and run again after another session and another process
// changed the inner table, on both database kinds.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "sql/SqlDiff.h"
#include "SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace correlated_aggregate_test {

using sqldiff::DiffColumn;
using sqldiff::DiffQuery;
using sqldiff::DiffRunner;
using sqldiff::DiffTable;
using sqldiff::Kind;

// o: outer rows, k unique but for one repeat, g repeating; i: inner rows by
// k, with NULLs in both the key and the summed columns, k = 4 without rows,
// k = 5 with only NULL prices.
std::vector<DiffTable> Tables() {
  return {
      {"o",
       {{"k", Kind::kInteger}, {"g", Kind::kInteger}, {"v", Kind::kReal}},
       {{"1", "10", "3.0"},
        {"2", "10", "9.5"},
        {"3", "20", "1.0"},
        {"3", "20", "7.25"},
        {"4", "30", "0.0"},
        {"5", "NULL", "2.0"},
        {"NULL", "20", "4.0"},
        {"6", "10", "NULL"},
        {"7", "30", "-1.5"}}},
      {"i",
       {{"k", Kind::kInteger}, {"p", Kind::kReal}, {"q", Kind::kInteger}},
       {{"1", "1.5", "2"},
        {"1", "2.5", "NULL"},
        {"2", "4.0", "7"},
        {"2", "NULL", "1"},
        {"2", "3.5", "-3"},
        {"3", "7.25", "0"},
        {"5", "NULL", "NULL"},
        {"NULL", "100.0", "9"},
        {"6", "-2.0", "4"},
        {"7", "-1.5", "-1"},
        {"7", "-1.5", "5"},
        {"8", "1.0", "1"}}},
  };
}

constexpr const char* kConditions[] = {
    "o.v < (SELECT SUM(i.p) FROM i WHERE i.k = o.k)",
    "o.v >= (SELECT SUM(i.p) FROM i WHERE i.k = o.k)",
    "o.v = (SELECT SUM(i.p) FROM i WHERE i.k = o.k)",
    "o.k <= (SELECT SUM(i.q) FROM i WHERE i.k = o.k)",
    "o.v > (SELECT AVG(i.p) FROM i WHERE i.k = o.k)",
    "o.k < (SELECT AVG(i.q) FROM i WHERE i.k = o.k)",
    "o.k >= (SELECT COUNT(*) FROM i WHERE i.k = o.k)",
    "0 = (SELECT COUNT(*) FROM i WHERE i.k = o.k)",
    "1 < (SELECT COUNT(i.p) FROM i WHERE i.k = o.k)",
    "o.v <= (SELECT MAX(i.p) FROM i WHERE i.k = o.k)",
    "o.v > (SELECT MIN(i.p) FROM i WHERE i.k = o.k)",
    "o.k > (SELECT MIN(i.q) FROM i WHERE i.k = o.k)",
    "o.v < (SELECT SUM(i.p) FROM i WHERE i.k = o.k AND i.q > 0)",
    "o.v < (SELECT SUM(i.p + i.q) FROM i WHERE i.k = o.k)",
    "o.v < (SELECT SUM(i.p) FROM i WHERE i.k = o.k + 1)",
    "o.k < (SELECT SUM(i.k) FROM i WHERE i.k = o.k)",
    "o.v > (SELECT AVG(c.v) FROM o c WHERE c.g = o.g)",
    "o.v >= (SELECT MAX(c.v) FROM o c WHERE c.g = o.g)",
    "2 <= (SELECT COUNT(*) FROM o c WHERE c.g = o.g)",
    "o.v < (SELECT SUM(i.p) FROM i WHERE i.k = o.k) AND o.v > (SELECT MIN(i.p) FROM i WHERE i.k = o.k)",
    // Other operators, negation and membership around the one selected value.
    "o.v <> (SELECT SUM(i.p) FROM i WHERE i.k = o.k)",
    "NOT (o.v < (SELECT SUM(i.p) FROM i WHERE i.k = o.k))",
    "o.v IN (SELECT MAX(i.p) FROM i WHERE i.k = o.k)",
    "o.v NOT IN (SELECT MIN(i.p) FROM i WHERE i.k = o.k)",
    "o.k = (SELECT COUNT(i.q) FROM i WHERE i.k = o.k)",
    "o.v IN (SELECT MAX(i.p) FROM i)",
    // The selected value beyond a plain aggregate of a plain column.
    "o.v < (SELECT SUM(i.p) * 2 FROM i WHERE i.k = o.k)",
    "o.v < (SELECT -SUM(i.p) FROM i WHERE i.k = o.k)",
    "o.v < (SELECT SUM(-i.p) FROM i WHERE i.k = o.k)",
    "o.v < (SELECT SUM(i.p) + o.v FROM i WHERE i.k = o.k)",
    "o.v < (SELECT SUM(i.p) FROM i WHERE i.k = o.k AND i.p > o.v)",
    "o.v < (SELECT SUM(i.p) FROM i WHERE i.k = o.k HAVING COUNT(*) > 1)",
    "o.v < (SELECT MAX(i.p) - MIN(i.p) FROM i WHERE i.k = o.k)",
};

TEST(CorrelatedAggregateTest, GivesSqlitesRowsWithNullsEmptyGroupsAndIndexes) {
  testing::TempDir dir;
  DiffRunner runner(dir.Path(), Tables());
  ASSERT_EQ(runner.SetupError(), "");
  const auto compareAll = [&](const std::string& round) {
    for (const char* condition : kConditions) {
      const std::string sql = std::string("SELECT o.k, o.g, o.v FROM o WHERE ") + condition;
      EXPECT_EQ(runner.Compare(DiffQuery{sql, sql, {}}), "") << round;
    }
  };
  compareAll("without indexes");
  for (const char* index : {"CREATE INDEX ik ON i (k)", "CREATE INDEX og ON o (g)"}) {
    ASSERT_EQ(runner.EngineRows(index), std::vector<std::string>{}) << index;
    ASSERT_EQ(runner.SqliteRows(index), std::vector<std::string>{}) << index;
  }
  compareAll("with one-column indexes");
  for (const char* index : {"DROP INDEX i.ik", "CREATE INDEX ikq ON i (k, q)"}) {
    ASSERT_EQ(runner.EngineRows(index), std::vector<std::string>{}) << index;
  }
  ASSERT_EQ(runner.SqliteRows("DROP INDEX ik"), std::vector<std::string>{});
  ASSERT_EQ(runner.SqliteRows("CREATE INDEX ikq ON i (k, q)"), std::vector<std::string>{});
  compareAll("with a two-column index");
}

// ---------------------------------------------------------------------------
// Every integer width and reals, at and near their limits

// The first column's values, sorted, or "error" when the statement fails.
std::vector<std::string> EngineOutcome(TQlbStatement& statement) {
  std::vector<std::string> rows = testing::SortedFirstColumn(statement);
  if (rows.size() == 1 && rows[0].rfind("error", 0) == 0) return {"error"};
  return rows;
}

std::vector<std::string> SqliteOutcome(testing::SqliteMemory& sqlite, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(sqlite.Handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
  int step = SQLITE_DONE;
  while (statement != nullptr && (step = sqlite3_step(statement)) == SQLITE_ROW) {
    rows.push_back(sqlite3_column_type(statement, 0) == SQLITE_NULL ? "NULL"
                                                                     : std::to_string(sqlite3_column_int64(statement, 0)));
  }
  sqlite3_finalize(statement);
  if (step != SQLITE_DONE) return {"error"};
  std::sort(rows.begin(), rows.end());
  return rows;
}

class CorrelatedAggregateWidthTest : public ::testing::TestWithParam<testing::DatabaseKind> {
 protected:
  TScriptModuleUse module_;
  testing::TempDir dir_;
};

TEST_P(CorrelatedAggregateWidthTest, EveryWidthGivesSqlitesRowsAndOverflowFailsOnBoth) {
  testing::RegisteredSession session;
  testing::OpenDatabaseAt(*session, testing::DatabaseLocation(dir_.Path(), GetParam()));
  testing::SqliteMemory sqlite;
  // u: the outer rows; w: by k, NULLs in every column, k = 4 without rows,
  // k = 5 whose BIGINT sum leaves 64 bits (AVG goes on as a real), k = 6 at
  // the types' limits.
  const std::vector<std::string> setup = {
      "CREATE TABLE u (k INTEGER, x FLOAT)",
      "CREATE TABLE w (k INTEGER, b BYTE, s SMALLINT, n INTEGER, h BIGINT, f FLOAT)",
      "CREATE INDEX wk ON w (k)",
      "INSERT INTO u VALUES (1, 5.0)",
      "INSERT INTO u VALUES (2, -1.0)",
      "INSERT INTO u VALUES (3, 100.0)",
      "INSERT INTO u VALUES (4, 0.0)",
      "INSERT INTO u VALUES (6, 1.0)",
      "INSERT INTO u VALUES (NULL, 2.0)",
      "INSERT INTO u VALUES (1, NULL)",
      "INSERT INTO w VALUES (1, 3, -7, 12, 4, 2.5)",
      "INSERT INTO w VALUES (1, NULL, 20, NULL, -1, NULL)",
      "INSERT INTO w VALUES (1, 1, NULL, -30, NULL, 0.25)",
      "INSERT INTO w VALUES (2, NULL, NULL, NULL, NULL, NULL)",
      "INSERT INTO w VALUES (3, 255, 32767, 2147483647, 9000000000000000000, 1e300)",
      "INSERT INTO w VALUES (3, 255, 32767, 2147483647, -9000000000000000000, -1e300)",
      "INSERT INTO w VALUES (3, 1, -32767, -2147483647, 7, 99.5)",
      "INSERT INTO w VALUES (5, 1, 1, 1, 9000000000000000000, 1.0)",
      "INSERT INTO w VALUES (5, 2, 2, 2, 9000000000000000000, 2.0)",
      "INSERT INTO w VALUES (6, 200, -32767, -2147483647, -9223372036854775807, -0.5)",
      "INSERT INTO w VALUES (6, 200, -32767, -2147483647, -9223372036854775807, 0.5)",
      "INSERT INTO w VALUES (NULL, 9, 9, 9, 9, 9.0)"};
  for (const std::string& sql : setup) {
    ASSERT_GE(testing::ExecuteSql(*session, sql), 0) << sql << ": " << session->Services()->GetErrorText();
    sqlite.Exec(sql);
  }
  // The outer k against the whole-number aggregates, the outer x against
  // the real ones and AVG; the operators in turn (a session holds only so
  // many prepared statements' tables).
  std::vector<std::string> forms;
  const char* const ops[] = {" < ", " >= ", " = ", " <> ", " > "};
  for (const char* column : {"b", "s", "n", "h", "f"}) {
    const std::string outer = column[0] == 'f' ? "u.x" : "u.k";
    for (const char* aggregate : {"SUM", "AVG", "MIN", "MAX", "COUNT"}) {
      const std::string compared = std::string(aggregate) == "AVG" ? "u.x" : outer;
      forms.push_back("SELECT u.k FROM u WHERE " + compared + ops[forms.size() % std::size(ops)] + "(SELECT " +
                      aggregate + "(w." + column + ") FROM w WHERE w.k = u.k)");
    }
  }
  // A SUM that leaves 64 bits fails only where an outer row reaches it.
  forms.push_back("SELECT u.k FROM u WHERE u.k = 5 OR u.x < (SELECT SUM(w.h) FROM w WHERE w.k = u.k + 4)");
  std::vector<std::unique_ptr<TQlbStatement>> statements;
  for (const std::string& sql : forms) {
    statements.push_back(std::make_unique<TQlbStatement>(&*session));
    ASSERT_EQ(statements.back()->Parse(AnsiToWide(sql)), 0) << sql << ": " << session->Services()->GetErrorText();
    ASSERT_EQ(statements.back()->Prepare(), 0) << sql << ": " << session->Services()->GetErrorText();
    EXPECT_EQ(EngineOutcome(*statements.back()), SqliteOutcome(sqlite, sql)) << sql;
  }
  // Run again after changes: an outer row that reaches the overflowing
  // group, and sums that come back within 64 bits.
  for (const std::string& change : {std::string("INSERT INTO u VALUES (5, 3.0)"),
                                    std::string("UPDATE w SET h = -9000000000000000000 WHERE k = 5 AND b = 2"),
                                    std::string("UPDATE w SET f = NULL, s = NULL WHERE k = 3")}) {
    ASSERT_GE(testing::ExecuteSql(*session, change), 0) << change << ": " << session->Services()->GetErrorText();
    sqlite.Exec(change);
    for (size_t n = 0; n < forms.size(); ++n) {
      EXPECT_EQ(EngineOutcome(*statements[n]), SqliteOutcome(sqlite, forms[n])) << forms[n] << " after " << change;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, CorrelatedAggregateWidthTest,
                         ::testing::Values(testing::DatabaseKind::kDirectory, testing::DatabaseKind::kContainer),
                         testing::DatabaseKindName);

// ---------------------------------------------------------------------------
// A prepared statement and changes by another session or process

class CorrelatedAggregateChangeTest : public ::testing::TestWithParam<testing::DatabaseKind> {
 protected:
  TScriptModuleUse module_;
  testing::TempDir dir_;
};

TEST_P(CorrelatedAggregateChangeTest, APreparedStatementSeesAnotherSessionsAndProcesssChanges) {
  const std::string location = testing::DatabaseLocation(dir_.Path(), GetParam());
  // Each change, by the second session or by another process, then the
  // statements again.
  struct TChange {
    const char* Sql;
    bool OtherProcess;
  };
  const std::vector<TChange> changes = {
      {"INSERT INTO q VALUES (2, 2.0)", false},       {"UPDATE q SET c = 8.0 WHERE k = 3", true},
      {"DELETE FROM q WHERE k = 1", false},           {"INSERT INTO q VALUES (1, 0.25)", true},
      {"UPDATE q SET k = 3 WHERE k = 2", false},      {"INSERT INTO q VALUES (NULL, 50.0)", true},
      {"UPDATE q SET c = NULL WHERE k = 3", true},    {"DELETE FROM q", false},
      {"INSERT INTO q VALUES (3, 1.0)", true}};
  // The other process is forked before this one opens anything, so that no
  // thread of this process, nor a lock one of them holds, is copied into it;
  // it runs its changes in order, one for each 'g'.
  testing::Pipe go, done;
  testing::Child other([&] {
    std::unique_ptr<testing::RegisteredSession> session;
    for (const TChange& change : changes) {
      if (!change.OtherProcess) continue;
      if (go.Receive(120000) != 'g') return 1;
      if (!session) {
        session = std::make_unique<testing::RegisteredSession>();
        (*session)->SetDatabasePath(location);
        if ((*session)->OpenDatabase() != 0) return 2;
      }
      done.Send(testing::ExecuteSql(**session, change.Sql) >= 0 ? 'd' : 'x');
    }
    return 0;
  });
  testing::RegisteredSession first;
  testing::OpenDatabaseAt(*first, location);
  testing::RegisteredSession second;
  testing::OpenDatabaseAt(*second, location);
  testing::SqliteMemory sqlite;
  const std::vector<std::string> setup = {
      "CREATE TABLE p (k INTEGER, t FLOAT)", "CREATE TABLE q (k INTEGER, c FLOAT)", "CREATE INDEX qk ON q (k)",
      "INSERT INTO p VALUES (1, 2.0)",       "INSERT INTO p VALUES (2, 5.0)",       "INSERT INTO p VALUES (3, 0.5)",
      "INSERT INTO p VALUES (3, 9.0)",       "INSERT INTO p VALUES (NULL, 1.0)",    "INSERT INTO q VALUES (1, 1.5)",
      "INSERT INTO q VALUES (1, 1.0)",       "INSERT INTO q VALUES (2, 4.0)",       "INSERT INTO q VALUES (3, NULL)"};
  for (const std::string& sql : setup) {
    ASSERT_GE(testing::ExecuteSql(*first, sql), 0) << sql << ": " << first->Services()->GetErrorText();
    sqlite.Exec(sql);
  }
  const std::vector<std::string> forms = {
      "SELECT p.k FROM p WHERE p.t < (SELECT SUM(q.c) FROM q WHERE q.k = p.k)",
      "SELECT p.k FROM p WHERE p.t > (SELECT AVG(q.c) FROM q WHERE q.k = p.k)",
      "SELECT p.k FROM p WHERE 1 < (SELECT COUNT(*) FROM q WHERE q.k = p.k)",
      "SELECT p.k FROM p WHERE p.t <= (SELECT MAX(q.c) FROM q WHERE q.k = p.k)",
      "SELECT p.k FROM p WHERE p.t > (SELECT MIN(q.c) FROM q WHERE q.k = p.k)",
      "SELECT p.k FROM p WHERE p.k < (SELECT SUM(q.k) FROM q WHERE q.k = p.k)",
      "SELECT p.k FROM p WHERE p.t = (SELECT MAX(q.c) FROM q WHERE q.k = p.k)"};
  std::vector<std::unique_ptr<TQlbStatement>> statements;
  for (const std::string& sql : forms) {
    statements.push_back(std::make_unique<TQlbStatement>(&*first));
    ASSERT_EQ(statements.back()->Parse(AnsiToWide(sql)), 0) << first->Services()->GetErrorText();
    ASSERT_EQ(statements.back()->Prepare(), 0) << first->Services()->GetErrorText();
    EXPECT_EQ(testing::SortedFirstColumn(*statements.back()), sqlite.SortedIntegers(sql)) << sql;
  }
  for (const TChange& change : changes) {
    if (change.OtherProcess) {
      go.Send('g');
      ASSERT_EQ(done.Receive(120000), 'd') << change.Sql;
    } else {
      ASSERT_GE(testing::ExecuteSql(*second, change.Sql), 0) << change.Sql << ": " << second->Services()->GetErrorText();
    }
    sqlite.Exec(change.Sql);
    for (size_t n = 0; n < forms.size(); ++n) {
      EXPECT_EQ(testing::SortedFirstColumn(*statements[n]), sqlite.SortedIntegers(forms[n])) << forms[n] << " after " << change.Sql;
    }
  }
  EXPECT_EQ(other.Wait(60000), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, CorrelatedAggregateChangeTest,
                         ::testing::Values(testing::DatabaseKind::kDirectory, testing::DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace correlated_aggregate_test
}  // namespace qlb
