// The rows of a SELECT read after another process deleted one of their
// records: the deletion moves the table's last record into the deleted one's
// number, and the row must not show that other record. The reader fills the
// result, gives its lock level back, the other process deletes, then the
// reader reads the rows; every row shown must be one the query asked for.
// Each process is a forked child with a deadline; the steps go through pipes.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbStatement.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace result_row_move_test {

using testing::Child;
using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::ExecuteSql;
using testing::OpenDatabaseAt;
using testing::Pipe;
using testing::RegisteredSession;
using testing::TempDir;

constexpr int32_t kItems = 10;

struct TCase {
  const char* Name;
  const char* Select;   // over keys 2 and 3
  const char* Delete;   // of a record one of its rows holds
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

class ResultRowMoveTest : public ::testing::TestWithParam<std::tuple<DatabaseKind, TCase>> {
 protected:
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  TempDir dir_;
};

// Items holds K = 1..10 in records 1..10, V = 10 K; deleting K = 2 or 3
// moves record 10 (K = 10) into its number.
TEST_P(ResultRowMoveTest, ARowNeverShowsTheRecordMovedIntoItsDeletedOne) {
  const DatabaseKind kind = std::get<0>(GetParam());
  const TCase c = std::get<1>(GetParam());
  const std::string location = DatabaseLocation(dir_.Path(), kind);
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location);
    ASSERT_GE(ExecuteSql(*maker, "CREATE TABLE Items (K INTEGER, V INTEGER)"), 0);
    ASSERT_GE(ExecuteSql(*maker, "CREATE INDEX ByK ON Items (K)"), 0);
    for (int32_t k = 1; k <= kItems; ++k) {
      ASSERT_GE(ExecuteSql(*maker, "INSERT INTO Items (K, V) VALUES (" + std::to_string(k) + ", " +
                                std::to_string(10 * k) + ")"),
                0);
    }
  }
  Pipe filled;
  Pipe deleted;
  // Exit codes: 0 the rows are sound, 3 a row shows another key, 4 a step failed.
  Child reader([&]() -> int {
    RandomLockRelease = false;
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    TQlbStatement statement(&*session);
    if (testing::RunStatement(statement, c.Select) < 0 || statement.GetResultSet() == 0) return 4;
    // The result holds record numbers; the level goes so the other process
    // may write.
    auto* table = dynamic_cast<TQlbTable*>(session->Relation(session->RelationNumberByName("Items")));
    if (table == nullptr) return 4;
    table->AdjustOsLock();
    filled.Send('f');
    if (deleted.Receive() != 'd') return 4;
    TQlbAccessor cursor(*session, "Rows", statement.GetResultSet());
    int rows = 0;
    for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
      std::string k;
      std::string v;
      if (cursor.GetFieldAsString(1, k) < 0 || cursor.GetFieldAsString(2, v) < 0) return 4;
      if ((k != "2" && k != "3") || v != k + "0") {
        std::fprintf(stderr, "row %d: K %s, V %s\n", rows + 1, k.c_str(), v.c_str());
        return 3;
      }
      if (++rows > 2) return 3;
    }
    return 0;
  });
  ASSERT_EQ(filled.Receive(), 'f') << "reader " << reader.Wait();
  Child writer([&]() -> int {
    RandomLockRelease = false;
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    return ExecuteSql(*session, c.Delete) == 1 ? 0 : 4;
  });
  ASSERT_EQ(writer.Wait(), 0);
  deleted.Send('d');
  EXPECT_EQ(reader.Wait(), 0) << "3: a row showed another record";
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, ResultRowMoveTest,
    ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                       ::testing::Values(TCase{"LookUp", "SELECT K, V FROM Items WHERE K = 3",
                                               "DELETE FROM Items WHERE K = 3"},
                                         TCase{"RangeFirstRowDeleted",
                                               "SELECT K, V FROM Items WHERE K >= 2 AND K <= 3",
                                               "DELETE FROM Items WHERE K = 2"},
                                         TCase{"RangeLastRowDeleted",
                                               "SELECT K, V FROM Items WHERE K >= 2 AND K <= 3",
                                               "DELETE FROM Items WHERE K = 3"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container") + "_" +
             std::get<1>(info.param).Name;
    });

}  // namespace result_row_move_test
}  // namespace qlb
