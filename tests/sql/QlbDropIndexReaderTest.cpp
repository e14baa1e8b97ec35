// DROP INDEX beside another session or process that read the table: a
// reader whose statement has ended holds the table no longer, so the drop
// goes through from either side and the reader's next query neither finds
// nor uses the index; a reader that still has the table in use (an open
// result, a held lock, a running transaction) makes the drop refused as the
// table being in use, never as a lock no one holds.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbStatement.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"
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

// The query's first column, sorted, and the index its plan reads the table
// by ("" for none; a temporary index the plan made has a name of its own).
struct TQueryRun {
  int32_t Result = 0;
  std::vector<std::string> Rows;
  std::string Index;
};

TQueryRun Query(TQlbLocalSession& session, const std::string& sql) {
  TQueryRun run;
  TQlbStatement statement(&session);
  run.Result = testing::RunStatement(statement, sql);
  if (run.Result < 0) return run;
  run.Rows = testing::SortedFirstColumn(statement);
  auto& query = dynamic_cast<sql::TQlbQuery&>(statement.Commands().Items(0));
  const uint16_t slot = query.IntermediateSlot() != 0 ? query.IntermediateSlot() : query.ResultSlot();
  auto* result = dynamic_cast<TQlbResultSet*>(session.Relation(slot));
  TQlbQueryExecutionPlan* plan = result != nullptr ? result->Plan() : nullptr;
  if (plan == nullptr || plan->RelationOrder().size() != 1) return run;
  const int16_t index = plan->FindNode(plan->RelationOrder().front())->Index();
  TQlbRelation* read = session.Relation(plan->RelationOrder().front());
  if (index >= 0 && read != nullptr && read->GetIndexFile(index) != nullptr) {
    run.Index = read->GetIndexFile(index)->IndexName;
  }
  return run;
}

// A refusal says the table is in use, never that a lock is in the way.
void ExpectInUse(const std::string& refused) {
  EXPECT_EQ(refused.substr(0, 4), "-60 ") << refused;
  EXPECT_NE(refused.find("Table \"t\" is still in use"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("locked"), std::string::npos) << refused;
}

// t: id 1..kRows, s = id mod 5; indexes ts (s) and ti (id).
constexpr int32_t kRows = 40;

std::vector<std::string> IdsWithS(int32_t s) {
  std::vector<std::string> ids;
  for (int32_t id = 1; id <= kRows; ++id) {
    if (id % 5 == s) ids.push_back(std::to_string(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

class DropIndexReaderTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void MakeTable(TQlbLocalSession& session) {
    ASSERT_EQ(RunSql(session, "CREATE TABLE t (id INTEGER, s SMALLINT)"), "0");
    for (int32_t id = 1; id <= kRows; ++id) {
      ASSERT_EQ(RunSql(session, "INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id % 5) + ")"),
                "1");
    }
    ASSERT_EQ(RunSql(session, "CREATE INDEX ts ON t (s)"), "0");
    ASSERT_EQ(RunSql(session, "CREATE INDEX ti ON t (id)"), "0");
  }

  TScriptModuleUse module_;
  testing::TempDir dir_;
  std::string location_ = DatabaseLocation(dir_.Path(), GetParam());
};

TEST_P(DropIndexReaderTest, AReaderWhoseQueryEndedLeavesTheDropToEitherSession) {
  RegisteredSession first;
  OpenDatabaseAt(*first, location_);
  MakeTable(*first);
  RegisteredSession second;
  OpenDatabaseAt(*second, location_);
  const TQueryRun before = Query(*second, "SELECT id FROM t WHERE s = 2");
  ASSERT_EQ(before.Result, 0) << second->Services()->GetErrorText();
  EXPECT_EQ(before.Rows, IdsWithS(2));
  EXPECT_EQ(before.Index, "ts");

  EXPECT_EQ(RunSql(*first, "DROP INDEX t.ts"), "0");
  const TQueryRun after = Query(*second, "SELECT id FROM t WHERE s = 2");
  ASSERT_EQ(after.Result, 0) << second->Services()->GetErrorText();
  EXPECT_EQ(after.Rows, IdsWithS(2));
  EXPECT_NE(after.Index, "ts");
  EXPECT_EQ(RunSql(*second, "DROP INDEX t.ts"), "-60 Index \"ts\" not found");

  // And the other way round: the first session read the table last.
  EXPECT_EQ(Query(*first, "SELECT id FROM t WHERE id = 7").Index, "ti");
  EXPECT_EQ(RunSql(*second, "DROP INDEX t.ti"), "0");
  const TQueryRun byId = Query(*first, "SELECT id FROM t WHERE id = 7");
  ASSERT_EQ(byId.Result, 0) << first->Services()->GetErrorText();
  EXPECT_EQ(byId.Rows, std::vector<std::string>{"7"});
  EXPECT_NE(byId.Index, "ti");
}

// What the second session holds the table by, and how it lets go.
struct THolder {
  const char* Name;
  std::function<void(TQlbLocalSession&, std::unique_ptr<TQlbStatement>&, TQlbRelation*&)> Hold;
  std::function<void(TQlbLocalSession&, std::unique_ptr<TQlbStatement>&, TQlbRelation*&)> Release;
};

TEST_P(DropIndexReaderTest, AReaderThatStillHasTheTableInUseKeepsTheDropRefused) {
  const THolder holders[] = {
      {"an open result",
       [](TQlbLocalSession& session, std::unique_ptr<TQlbStatement>& statement, TQlbRelation*&) {
         statement = std::make_unique<TQlbStatement>(&session);
         ASSERT_GE(testing::RunStatement(*statement, "SELECT id, s FROM t WHERE s = 2"), 0);
       },
       [](TQlbLocalSession&, std::unique_ptr<TQlbStatement>& statement, TQlbRelation*&) {
         EXPECT_EQ(testing::SortedFirstColumn(*statement), IdsWithS(2));
         statement.reset();
       }},
      {"a held read lock",
       [](TQlbLocalSession& session, std::unique_ptr<TQlbStatement>&, TQlbRelation*& table) {
         const int16_t slot = session.OpenTableByName(u"t", u"", 15, false, false);
         ASSERT_GT(slot, 0);
         table = session.Relation(slot);
         ASSERT_EQ(table->LockRead(), 0);
       },
       [](TQlbLocalSession& session, std::unique_ptr<TQlbStatement>&, TQlbRelation*& table) {
         EXPECT_EQ(table->UnlockRead(), 0);
         EXPECT_EQ(session.CloseRelation(table->GetRelationSlot(), true, true), 0);
       }},
      {"a running transaction that read it",
       [](TQlbLocalSession& session, std::unique_ptr<TQlbStatement>&, TQlbRelation*&) {
         ASSERT_EQ(session.StartTransaction(), 0);
         ASSERT_EQ(RunSql(session, "SELECT id FROM t WHERE s = 2"), "rows 8");
       },
       [](TQlbLocalSession& session, std::unique_ptr<TQlbStatement>&, TQlbRelation*&) {
         EXPECT_EQ(session.EndTransaction(true), 0);
       }},
  };
  RegisteredSession first;
  OpenDatabaseAt(*first, location_);
  MakeTable(*first);
  RegisteredSession second;
  OpenDatabaseAt(*second, location_);
  for (const THolder& holder : holders) {
    SCOPED_TRACE(holder.Name);
    ASSERT_EQ(RunSql(*first, "CREATE INDEX tx ON t (s, id)"), "0");
    std::unique_ptr<TQlbStatement> statement;
    TQlbRelation* table = nullptr;
    holder.Hold(*second, statement, table);
    ExpectInUse(RunSql(*first, "DROP INDEX t.tx"));
    holder.Release(*second, statement, table);
    EXPECT_EQ(RunSql(*first, "DROP INDEX t.tx"), "0");
    EXPECT_EQ(Query(*second, "SELECT id FROM t WHERE s = 3").Rows, IdsWithS(3));
  }
}

TEST_P(DropIndexReaderTest, AReaderInAnotherProcessHoldsTheTableOnlyWhileItReads) {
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
    if (RunSql(session, "SELECT id FROM t WHERE s = 2") != "rows 8") return 3;
    toParent.Send('r');
    // The parent dropped ts meanwhile; the child finds it gone.
    if (toChild.Receive() != 'd') return 4;
    const TQueryRun after = Query(session, "SELECT id FROM t WHERE s = 2");
    if (after.Result != 0 || after.Rows != IdsWithS(2) || after.Index == "ts") return 5;
    toParent.Send(RunSql(session, "DROP INDEX t.ti") == "0" ? 'y' : 'n');
    // Now the child keeps a result open.
    if (toChild.Receive() != 'h') return 6;
    TQlbStatement statement(&session);
    if (testing::RunStatement(statement, "SELECT id FROM t WHERE s = 1") < 0) return 7;
    toParent.Send('o');
    if (toChild.Receive() != 'q') return 8;
    if (testing::SortedFirstColumn(statement) != IdsWithS(1)) return 9;
    return session.CloseDatabase() == 0 ? 0 : 10;
  });
  ASSERT_EQ(toParent.Receive(), 'r');
  RegisteredSession parent;
  OpenDatabaseAt(*parent, location_);
  EXPECT_EQ(RunSql(*parent, "DROP INDEX t.ts"), "0");
  toChild.Send('d');
  EXPECT_EQ(toParent.Receive(), 'y');
  EXPECT_NE(Query(*parent, "SELECT id FROM t WHERE id = 7").Index, "ti");
  ASSERT_EQ(RunSql(*parent, "CREATE INDEX ts ON t (s)"), "0");
  toChild.Send('h');
  EXPECT_EQ(toParent.Receive(), 'o');
  ExpectInUse(RunSql(*parent, "DROP INDEX t.ts"));
  toChild.Send('q');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(RunSql(*parent, "DROP INDEX t.ts"), "0");
}

// Keys are checked between open tables: a child a statement opened stays
// open with its parent, so a parent's row with children is still refused
// after the statements have ended.
TEST_P(DropIndexReaderTest, TablesJoinedByAForeignKeyStayOpenForItsChecks) {
  const TSqlModuleUse sqlModule;
  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  ASSERT_EQ(RunSql(*session, "CREATE TABLE p LEVEL 5 (id INTEGER, CONSTRAINT pk PRIMARY KEY (id))"), "0");
  ASSERT_EQ(RunSql(*session, "INSERT INTO p VALUES (1)"), "1");
  ASSERT_EQ(RunSql(*session, "INSERT INTO p VALUES (2)"), "1");
  ASSERT_EQ(RunSql(*session, "CREATE TABLE c LEVEL 5 (pid INTEGER, CONSTRAINT OfParent FOREIGN KEY (pid) REFERENCES p (id))"),
            "0");
  ASSERT_EQ(RunSql(*session, "INSERT INTO c VALUES (1)"), "1");
  EXPECT_EQ(RunSql(*session, "SELECT pid FROM c"), "rows 1");
  EXPECT_EQ(RunSql(*session, "DELETE FROM p WHERE id = 1").substr(0, 4), "-60 ");
  EXPECT_EQ(RunSql(*session, "DELETE FROM p WHERE id = 2"), "1");
  EXPECT_EQ(RunSql(*session, "SELECT id FROM p"), "rows 1");
}

// One thread reads over and over in the second session while the first
// drops and makes the index again: every read gives the right rows, and
// the only refusals are the documented ones (the drop: the table in use;
// a read: the table locked while the drop holds it for itself).
TEST_P(DropIndexReaderTest, ReadsStayRightWhileAnotherSessionDropsAndMakesTheIndex) {
  RegisteredSession first;
  OpenDatabaseAt(*first, location_);
  MakeTable(*first);
  RegisteredSession second;
  OpenDatabaseAt(*second, location_);
  constexpr int32_t kRounds = 60;
  constexpr int32_t kLeastReads = 200;
  std::atomic<bool> dropsDone{false};
  std::atomic<int32_t> reads{0};
  std::vector<std::string> readFaults;
  std::thread reader([&] {
    TQlbLocalSession& session = *second;
    const char* const queries[] = {"SELECT id FROM t WHERE s = 2", "SELECT id FROM t WHERE id = 7",
                                   "SELECT id FROM t WHERE s = 4 AND id > 20"};
    const std::vector<std::string> expected[] = {IdsWithS(2), {"7"}, {"24", "29", "34", "39"}};
    for (int32_t n = 0; !dropsDone.load() || reads.load() < kLeastReads; ++n) {
      const size_t k = static_cast<size_t>(n) % 3;
      const TQueryRun run = Query(session, queries[k]);
      if (run.Result < 0) {
        if (session.Services()->ErrorCode() != -kMsgTableLocked) {
          readFaults.push_back(std::string(queries[k]) + ": " + std::to_string(run.Result) + " " +
                               session.Services()->GetErrorText());
        }
        continue;
      }
      if (run.Rows != expected[k]) readFaults.push_back(std::string(queries[k]) + ": wrong rows");
      if (readFaults.size() > 10) break;
      reads.fetch_add(1);
    }
  });
  bool present = true;
  std::vector<std::string> dropFaults;
  for (int32_t round = 0; round < kRounds; ++round) {
    if (present) {
      const std::string dropped = RunSql(*first, "DROP INDEX t.ts");
      if (dropped == "0") {
        present = false;
      } else if (dropped.find("Table \"t\" is still in use") == std::string::npos) {
        dropFaults.push_back("drop: " + dropped);
      }
    } else {
      const std::string made = RunSql(*first, "CREATE INDEX ts ON t (s)");
      if (made == "0") {
        present = true;
      } else if (first->Services()->ErrorCode() != -kMsgTableLocked) {
        dropFaults.push_back("create: " + made);
      }
    }
  }
  dropsDone = true;
  reader.join();
  EXPECT_EQ(readFaults, std::vector<std::string>{});
  EXPECT_EQ(dropFaults, std::vector<std::string>{});
  // Alone again, the first session finds the index as its last step left it.
  if (present) {
    EXPECT_EQ(RunSql(*first, "DROP INDEX t.ts"), "0");
  }
  EXPECT_EQ(RunSql(*first, "CREATE INDEX ts ON t (s)"), "0");
  EXPECT_EQ(Query(*second, "SELECT id FROM t WHERE s = 2").Index, "ts");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DropIndexReaderTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace drop_index_reader_test
}  // namespace qlb
