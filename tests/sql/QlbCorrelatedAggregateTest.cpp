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
    ::alarm(300);  // the whole test, however slow an instrumented build runs it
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
      "SELECT p.k FROM p WHERE p.t > (SELECT MIN(q.c) FROM q WHERE q.k = p.k)"};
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
