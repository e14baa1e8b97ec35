// Prepared statements whose index walks seek range after neighbouring range
// (a correlated SUM and COUNT over each order's items, an equality and a
// BETWEEN on the items' order number) held against SQLite on an index of
// many leaves, with order numbers at the integer limits, negative and NULL.
// Between the runs another session and another process insert a long run of
// one order's items (its leaf splits, and the leaves after it move) and
// delete whole runs (leaves empty and merge), so that the place the last
// walk stopped at no longer holds what it did. Both database kinds.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbStatement.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"
#include "SqlTestSupport.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace neighbour_seek_test {

using testing::Child;
using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::Pipe;
using testing::RegisteredSession;
using testing::TempDir;

using TRows = std::vector<std::string>;

int32_t RunSql(TQlbLocalSession& session, const std::string& sql) {
  TQlbStatement statement(&session);
  int32_t result = statement.Parse(AnsiToWide(sql));
  if (result >= 0) result = statement.Prepare();
  if (result >= 0) result = statement.Execute();
  return result;
}

// Another process may write only once this session's tables gave their
// level back.
void GiveLevelsBack(TQlbLocalSession& session) {
  for (const char* name : {"Orders", "Items"}) {
    const int32_t slot = session.RelationNumberByName(name);
    if (auto* table = dynamic_cast<TQlbTable*>(slot > 0 ? session.Relation(slot) : nullptr)) table->AdjustOsLock();
  }
}

// The shared oracle, with whole-number parameters.
class Sqlite : public testing::SqliteMemory {
 public:
  // Parameters ?1, ?2 in order; an empty one binds NULL.
  TRows Rows(const std::string& sql, const std::vector<std::string>& parameters) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    for (size_t i = 0; i < parameters.size(); ++i) {
      if (parameters[i].empty()) {
        sqlite3_bind_null(statement, static_cast<int>(i) + 1);
      } else {
        sqlite3_bind_int64(statement, static_cast<int>(i) + 1, std::stoll(parameters[i]));
      }
    }
    TRows rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        row += (c > 0 ? "|" : "") + (value != nullptr ? std::string(value) : std::string("NULL"));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// The orders' numbers: a run of ordinary ones, then the limits of the
// column's range and their neighbours, zero and negatives.
std::vector<int64_t> OrderNumbers() {
  std::vector<int64_t> numbers;
  for (int64_t n = 1; n <= 700; ++n) numbers.push_back(n);
  for (int64_t n : {int64_t{-2147483647}, int64_t{-2147483646}, int64_t{-1}, int64_t{0}, int64_t{2147483646},
                    int64_t{2147483647}, int64_t{-5}, int64_t{100000}}) {
    numbers.push_back(n);
  }
  return numbers;
}

std::string Str(int64_t n) { return std::to_string(n); }

// Deterministic changes, each run by the engine's other session or process
// and by SQLite: long runs of one order's items put in, runs of orders'
// items taken out, items moved to another order.
std::vector<std::string> MakeChanges() {
  std::vector<std::string> changes;
  std::mt19937 random(23);
  int32_t itemNo = 100000;
  for (int32_t n = 0; n < 8; ++n) {
    const int32_t order = static_cast<int32_t>(random() % 650) + 20;
    switch (n % 4) {
      case 0: {
        // One statement per item: the other side takes them one by one.
        std::string batch;
        for (int32_t k = 0; k < 160; ++k) {
          batch += (k > 0 ? ";" : "") + std::string("INSERT INTO Items (ItemNo, OrderNo, Price) VALUES (") +
                   Str(itemNo++) + ", " + Str(order) + ", " + Str(static_cast<int32_t>(random() % 50)) + ")";
        }
        changes.push_back(batch);
        break;
      }
      case 1:
        changes.push_back("DELETE FROM Items WHERE OrderNo BETWEEN " + Str(order) + " AND " + Str(order + 90));
        break;
      case 2:
        changes.push_back("UPDATE Items SET OrderNo = " + Str(order + 1) + " WHERE OrderNo BETWEEN " + Str(order - 30) +
                          " AND " + Str(order));
        break;
      default:
        changes.push_back("DELETE FROM Items WHERE OrderNo = 2147483647 OR OrderNo < 0 OR OrderNo IS NULL");
        break;
    }
  }
  return changes;
}

// Runs the statements of a change separated by ";".
int32_t RunChange(TQlbLocalSession& session, const std::string& change) {
  size_t start = 0;
  while (start <= change.size()) {
    const size_t end = std::min(change.find(';', start), change.size());
    const int32_t result = RunSql(session, change.substr(start, end - start));
    if (result < 0) return result;
    start = end + 1;
  }
  return 0;
}

struct TCase {
  const char* Sql;                 // parameters :a and :b (SQLite: ?1 and ?2)
  const char* SqliteSql;
  std::vector<std::vector<std::string>> Values;  // one list per run; "" is NULL
};

class NeighbourSeekTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override { RandomLockRelease = false; }
  void TearDown() override { RandomLockRelease = true; }

  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  TempDir dir_;
};

TEST_P(NeighbourSeekTest, WalksOfNeighbouringRangesAgreeWithSqliteAfterSplitsAndMerges) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a forked child of a threaded process";
#endif
  const std::string location = DatabaseLocation(dir_.Path(), GetParam());
  Sqlite sqlite;
  std::vector<std::string> setup = {"CREATE TABLE Orders (OrderNo INTEGER, Total INTEGER)",
                                    "CREATE TABLE Items (ItemNo INTEGER, OrderNo INTEGER, Price INTEGER)",
                                    "CREATE INDEX ItemsByOrder ON Items (OrderNo)"};
  std::mt19937 random(5);
  int32_t itemNo = 1;
  for (const int64_t order : OrderNumbers()) {
    setup.push_back("INSERT INTO Orders (OrderNo, Total) VALUES (" + Str(order) + ", " +
                    Str(static_cast<int32_t>(random() % 120)) + ")");
    for (uint32_t k = random() % 7; k > 0; --k) {
      setup.push_back("INSERT INTO Items (ItemNo, OrderNo, Price) VALUES (" + Str(itemNo++) + ", " + Str(order) +
                      ", " + Str(static_cast<int32_t>(random() % 50)) + ")");
    }
  }
  for (int32_t k = 0; k < 5; ++k) {
    setup.push_back("INSERT INTO Items (ItemNo, OrderNo, Price) VALUES (" + Str(itemNo++) + ", NULL, 7)");
  }
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location);
    for (size_t n = 0; n < setup.size(); ++n) {
      // The tables and the index first, then the rows in one transaction.
      if (n == 3) {
        ASSERT_EQ(maker->StartTransaction(), 0);
      }
      ASSERT_GE(RunSql(*maker, setup[n]), 0) << setup[n] << ": " << maker->Services()->GetErrorText();
      sqlite.Exec(setup[n]);
    }
    ASSERT_EQ(maker->EndTransaction(true), 0);
  }
  const std::vector<std::string> changes = MakeChanges();

  // The other process: runs change k when told 'a' + k, answers 'd' (or
  // 'e' when it failed), ends at 'q'.
  Pipe orders;
  Pipe answers;
  Child other([&]() -> int {
    RandomLockRelease = false;
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    for (;;) {
      const char c = orders.Receive(25000);
      if (c == 'q') return 0;
      if (c < 'a' || c >= 'a' + static_cast<int>(changes.size())) return 4;
      const int32_t result = RunChange(*session, changes[static_cast<size_t>(c - 'a')]);
      GiveLevelsBack(*session);
      answers.Send(result >= 0 ? 'd' : 'e');
    }
  });

  const std::vector<TCase> cases = {
      {"SELECT o.OrderNo, o.Total FROM Orders o "
       "WHERE o.Total < (SELECT SUM(i.Price) FROM Items i WHERE i.OrderNo = o.OrderNo)",
       "SELECT o.OrderNo, o.Total FROM Orders o "
       "WHERE o.Total < (SELECT SUM(i.Price) FROM Items i WHERE i.OrderNo = o.OrderNo)",
       {{}}},
      {"SELECT o.OrderNo FROM Orders o WHERE 3 <= (SELECT COUNT(*) FROM Items i WHERE i.OrderNo = o.OrderNo)",
       "SELECT o.OrderNo FROM Orders o WHERE 3 <= (SELECT COUNT(*) FROM Items i WHERE i.OrderNo = o.OrderNo)",
       {{}}},
      {"SELECT ItemNo, Price FROM Items WHERE OrderNo = :a", "SELECT ItemNo, Price FROM Items WHERE OrderNo = ?1",
       {{"5"}, {"6"}, {"2147483647"}, {"-2147483647"}, {"0"}, {""}, {"2147483646"}, {"-1"}, {"6"}, {"7"}}},
      {"SELECT ItemNo FROM Items WHERE OrderNo BETWEEN :a AND :b",
       "SELECT ItemNo FROM Items WHERE OrderNo BETWEEN ?1 AND ?2",
       {{"10", "40"},
        {"41", "41"},
        {"42", "300"},
        {"-2147483647", "0"},
        {"2147483646", "2147483647"},
        {"-2147483646", "-1"},
        {"650", "2147483647"},
        {"40", "10"},
        {"", "5"}}},
  };
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  std::vector<std::unique_ptr<TQlbStatement>> statements;
  for (const TCase& c : cases) {
    auto statement = std::make_unique<TQlbStatement>(&*session);
    ASSERT_EQ(statement->DeclareParam("a", kColumnLongInt), 0);
    ASSERT_EQ(statement->DeclareParam("b", kColumnLongInt), 0);
    ASSERT_EQ(statement->Parse(AnsiToWide(c.Sql)), 0) << c.Sql;
    ASSERT_EQ(statement->Prepare(), 0) << c.Sql << ": " << session->Services()->GetErrorText();
    statements.push_back(std::move(statement));
  }
  auto compareAll = [&](const std::string& when) {
    for (size_t s = 0; s < cases.size(); ++s) {
      TQlbStatement& statement = *statements[s];
      for (const std::vector<std::string>& values : cases[s].Values) {
        std::string shown;
        for (size_t v = 0; v < values.size(); ++v) {
          const char* name = v == 0 ? "a" : "b";
          const std::u16string text = AnsiToWide(values[v]);
          ASSERT_EQ(statement.SetParam(name, text, values[v].empty() ? -1 : static_cast<int32_t>(text.size())), 0);
          shown += (v > 0 ? ", " : " with ") + (values[v].empty() ? std::string("NULL") : values[v]);
        }
        ASSERT_GE(statement.Execute(), 0) << cases[s].Sql << ": " << session->Services()->GetErrorText();
        EXPECT_EQ(testing::SortedResultRows(statement), sqlite.Rows(cases[s].SqliteSql, values))
            << cases[s].Sql << shown << ", " << when;
      }
    }
  };
  compareAll("at first");
  for (size_t k = 0; k < changes.size(); ++k) {
    const std::string when = "after change " + std::to_string(k) + " (" + changes[k].substr(0, 80) + ")";
    if (k % 2 == 0) {
      RegisteredSession another;
      OpenDatabaseAt(*another, location);
      ASSERT_GE(RunChange(*another, changes[k]), 0) << when << ": " << another->Services()->GetErrorText();
      sqlite.Exec(changes[k]);  // every statement of it
      compareAll(when + " by another session");
      continue;
    }
    GiveLevelsBack(*session);
    orders.Send(static_cast<char>('a' + k));
    ASSERT_EQ(answers.Receive(), 'd') << when << "; the other process: " << other.Wait(1000);
    sqlite.Exec(changes[k]);  // every statement of it
    compareAll(when + " by another process");
  }
  orders.Send('q');
  EXPECT_EQ(other.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, NeighbourSeekTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace neighbour_seek_test
}  // namespace qlb
