// Datasets on several threads at once, as the program's worker uses them:
// each thread makes its own database component (a session of its own) with
// tables linked master to detail and queries, on both kinds of database,
// and walks, queries, edits and runs SQL round after round, every answer
// checked.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "data/QlbQuery.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

using testing::AddFieldDefs;
using testing::DatabaseKind;

// Also the number of table pairs that SetUp makes and the count the threads wait for before they
// start, so these stay in step.
constexpr int kThreads = 5;
constexpr int kRounds = 30;

std::string Suffixed(const std::string& name, int index) { return name + std::to_string(index); }

// The values of one field over the dataset's records, from the first.
std::string Column(TDataSet& dataSet, const std::string& fieldName) {
  // Values are joined with commas, as in "a,b", and no records give an empty string. The dataset
  // is left at its end, so a caller that needs a certain record has to move there again.
  std::string values;
  dataSet.First();
  while (!dataSet.Eof()) {
    values += (values.empty() ? "" : ",") + dataSet.FieldByName(fieldName)->AsString();
    dataSet.Next();
  }
  return values;
}

// One thread's components, made on that thread: its database (and so its
// session), Orders<i> and its Lines<i> linked to it, and two queries.
struct TThreadStore {
  // The database name carries the index, so the tables and queries of one thread find that
  // thread's database component and not a neighbour's.
  TThreadStore(const std::string& location, int index) : Index(index) {
    const std::string name = Suffixed("Worker", index);
    Database.SetDatabaseName(name);
    Database.SetLocation(location);
    for (TQlbTable* table : {&Orders, &Lines}) table->SetDatabaseName(name);
    Orders.SetTableName(Suffixed("Orders", index));
    Lines.SetTableName(Suffixed("Lines", index));
    OrdersSource.SetDataSet(&Orders);
    // No field names are given for the link. The details are matched through the Order field,
    // which SetUp declares as a link to the Orders table.
    Lines.SetMasterSource(&OrdersSource);
    for (TQlbQuery* query : {&Count, &Change}) query->SetDatabaseName(name);
    // Leaving out 'x' makes the count show the UPDATE step: it is 3 normally and 2 while one item
    // is renamed.
    Count.SetSQLText("SELECT COUNT(*) AS N FROM " + Suffixed("Lines", index) + " WHERE Item <> 'x'");
  }
  ~TThreadStore() {
    // The detail closes before its master and the database last, so no dataset is open when its
    // session's database goes.
    Count.Close();
    Lines.Close();
    Orders.Close();
    Database.Close();
  }

  int Index;
  // Declared before the datasets, so it is destroyed after them.
  TQlbDatabase Database{nullptr};
  TQlbTable Orders{nullptr};
  TQlbTable Lines{nullptr};
  TDataSource OrdersSource{nullptr};
  TQlbQuery Count{nullptr};
  TQlbQuery Change{nullptr};
};

class DataSetSessionThreadsTest : public ::testing::TestWithParam<DatabaseKind>, public testing::TShopDatabase {
 protected:
  // Orders<i> (No, Id) with Lines<i> (Order Link to Orders<i>, Item):
  // order 10 has a and b, 20 has c, 30 none.
  void SetUp() override {
    UseShop(GetParam());
    for (int i = 0; i < kThreads; ++i) {
      TQlbTable orders(nullptr);
      orders.SetDatabaseName("Shop");
      orders.SetTableName(Suffixed("Orders", i));
      // Id numbers the orders 1, 2 and 3 as they are appended. The lines below refer to these
      // numbers, not to No.
      AddFieldDefs(orders, {{"No", dtInteger}, {"Id", dtAutoInc}});
      orders.CreateTable();
      TQlbTable lines(nullptr);
      lines.SetDatabaseName("Shop");
      lines.SetTableName(Suffixed("Lines", i));
      AddFieldDefs(lines, {{"Order", dtLink, 0, false, Suffixed("Orders", i)}, {"Item", dtString, 10}});
      lines.CreateTable();
      orders.Open();
      for (const int32_t no : {10, 20, 30}) {
        orders.Append();
        // Adding the table's index gives each thread different values, such as 12, 22 and 32 for
        // index 2. Reading another thread's table would show up as a wrong answer.
        orders.FieldByName("No")->SetAsInteger(no + i);
        orders.Post();
      }
      lines.Open();
      // The two lines of order 1 are stored with a line of order 2 between them, so a detail has
      // to select its records and cannot just read neighbouring ones.
      for (const auto& [order, item] : std::vector<std::pair<int32_t, std::string>>{{1, "a"}, {2, "c"}, {1, "b"}}) {
        lines.Append();
        lines.FieldByName("Order")->SetAsInteger(order);
        lines.FieldByName("Item")->SetAsString(item);
        lines.Post();
      }
      lines.Close();
      orders.Close();
    }
    // The tables are complete before the threads open the same location through databases of their
    // own.
    database_.Close();
  }
};

TEST_P(DataSetSessionThreadsTest, LinkedTablesAndQueriesOfEveryThread) {
  struct TStep {
    const char* Name;
    std::function<std::string(TThreadStore&)> Run;  // what it found wrong, "" for nothing
  };
  // The steps run in this order in every round, so each one puts back what it changed. The lambdas
  // capture nothing and work on the store passed in, which lets the threads share the list.
  const std::vector<TStep> steps = {
      {"details follow their master",
       [](TThreadStore& s) {
         s.Orders.First();
         std::string found = Column(s.Lines, "Item");
         s.Orders.Next();
         found += "/" + Column(s.Lines, "Item");
         s.Orders.Next();
         found += "/" + Column(s.Lines, "Item");
         // The walk over Lines does not move Orders. The third part is empty because the last
         // order has no lines.
         return found == "a,b/c/" ? "" : found;
       }},
      {"the master's own values",
       [](TThreadStore& s) {
         const std::string nos = Column(s.Orders, "No");
         const int i = s.Index;
         const std::string expected =
             std::to_string(10 + i) + "," + std::to_string(20 + i) + "," + std::to_string(30 + i);
         return nos == expected ? "" : nos;
       }},
      {"a query through the session's statements",
       [](TThreadStore& s) {
         s.Count.Open();
         const std::string n = s.Count.FieldByName("N")->AsString();
         s.Count.Close();
         return n == "3" ? "" : n;
       }},
      {"a change run as SQL and undone",
       [](TThreadStore& s) {
         const std::string lines = Suffixed("Lines", s.Index);
         // One row changes, the count drops from 3 to 2, and one row changes back, which gives "1
         // 2 1". The result is compared after the second UPDATE, so a wrong number does not leave
         // the data altered.
         s.Change.SetSQLText("UPDATE " + lines + " SET Item = 'x' WHERE Item = 'c'");
         s.Change.ExecSQL();
         std::string found = std::to_string(s.Change.RowsAffected());
         s.Count.Open();
         found += " " + s.Count.FieldByName("N")->AsString();
         s.Count.Close();
         s.Change.SetSQLText("UPDATE " + lines + " SET Item = 'c' WHERE Item = 'x'");
         s.Change.ExecSQL();
         found += " " + std::to_string(s.Change.RowsAffected());
         return found == "1 2 1" ? "" : found;
       }},
      {"an edit posted and read back",
       [](TThreadStore& s) {
         s.Orders.Last();
         s.Orders.Edit();
         s.Orders.FieldByName("No")->SetAsInteger(99);
         s.Orders.Post();
         // Reads the records again, so that the 99 comes from the table and not from the buffer
         // the edit was made in.
         s.Orders.Refresh();
         s.Orders.Last();
         std::string found = s.Orders.FieldByName("No")->AsString();
         s.Orders.Edit();
         // The old number is restored before the result is returned, since the step that checks
         // the master's values expects it in the next round.
         s.Orders.FieldByName("No")->SetAsInteger(30 + s.Index);
         s.Orders.Post();
         return found == "99" ? "" : found;
       }},
  };
  // Sized before the threads start, and each thread writes to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> findings(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      std::vector<std::string>& found = findings[static_cast<size_t>(i)];
      try {
        TThreadStore store(location_, i);
        store.Database.Open();
        store.Orders.Open();
        store.Lines.Open();
        // Each thread waits here until the others have their tables open too, so that the rounds
        // really overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // The limit is looked at between rounds, so a constant error is reported a few times
        // instead of in all the rounds.
        for (int round = 0; round < kRounds && found.size() < 10; ++round) {
          for (const TStep& step : steps) {
            // The inner parentheses make a std::string first. Without them two character pointers
            // would be added, which does not compile.
            if (const std::string wrong = step.Run(store); !wrong.empty()) found.push_back(step.Name + (": " + wrong));
          }
        }
      } catch (const std::exception& e) {
        found.push_back(std::string("raised: ") + e.what());
        // Counts a thread that failed before the wait, or the others would spin forever. After the
        // wait the extra count changes nothing.
        ready.fetch_add(1);
      }
    });
  }
  // The findings are read after the joins, when no thread writes to them any more, and the
  // failures are reported from the test's own thread.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    for (const std::string& line : findings[static_cast<size_t>(i)]) ADD_FAILURE() << "thread " << i << ": " << line;
  }
}

// A query whose statement its session freed (the database closed under
// it) forgets the handle: by then it may name another session's statement,
// which the query's unprepare must leave alone.
TEST_P(DataSetSessionThreadsTest, AQueryLeavesAStatementItsSessionNoLongerHolds) {
  TQlbDatabase own(nullptr);
  own.SetDatabaseName("Own");
  own.SetLocation(location_);
  own.Open();
  TQlbQuery query(nullptr);
  query.SetDatabaseName("Own");
  query.SetSQLText("SELECT COUNT(*) FROM Orders0");
  query.Prepare();
  const QlbEng::TQlbHandle stale = query.StatementHandle();
  ASSERT_GT(stale, 0);
  // Closes the database through the engine, behind the component's back, so the query still holds
  // the number of a statement that is gone.
  ASSERT_EQ(QlbEng::CloseDatabase(own.SessionHandle()), 0);
  // Another session takes the freed position.
  const auto other = static_cast<QlbEng::TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_GT(other, 0);
  ASSERT_EQ(QlbEng::OpenDatabase(other, location_, u"", u"", 0), 0);
  const auto taken = static_cast<QlbEng::TQlbHandle>(QlbEng::AllocStatement(other));
  // The test depends on this reuse. If the new statement had another number, the Unprepare below
  // could not hit it and the checks would prove nothing.
  ASSERT_EQ(taken, stale);
  query.Unprepare();
  EXPECT_EQ(query.StatementHandle(), 0);
  // The other session's statement still answers and still belongs to that session. Freeing it
  // succeeds afterwards, so the query had not already done so.
  EXPECT_EQ(QlbEng::StatementKind(taken), 1);
  EXPECT_EQ(QlbEng::SessionOfStatement(taken), other);
  EXPECT_EQ(QlbEng::FreeStatement(taken), 0);
  EXPECT_EQ(QlbEng::FreeSession(other), 0);
}

// Runs both tests once for each kind of database.
INSTANTIATE_TEST_SUITE_P(BothKinds, DataSetSessionThreadsTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace
}  // namespace qlb::data
