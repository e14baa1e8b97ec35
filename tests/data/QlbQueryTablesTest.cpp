// A session's open tables stay bounded by the work: a query run again and
// again over the same tables, with new parameter values each time, leaves
// the session with the tables it had after its first run. The program runs
// one query per order; a result set, alias or sub-query left behind per run
// ends in "Cannot open more than 255 tables per session".
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "data/QlbQuery.h"
#include "tables/QlbLocSess.h"

namespace qlb::data {
namespace {

using namespace qlb::testing;

constexpr int32_t kRows = 1000;
// More runs than a session has table slots: a table left per run fails.
constexpr int32_t kRuns = 300;

class QueryTablesTest : public ::testing::Test, public TTestModules {
 protected:
  void SetUp() override {
    database_ = std::make_unique<TQlbDatabase>(nullptr);
    database_->SetName("Shop");
    database_->SetLocation(DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    database_->SetConnected(true);
    database_->ExecSQL("CREATE TABLE Orders (id INTEGER, ShopperID INTEGER, Name VARCHAR(20))");
    database_->ExecSQL("CREATE TABLE Items (ShopperID INTEGER, Qty INTEGER, Price FLOAT)");
    TParams params;
    params.ParseSQL("INSERT INTO Items (ShopperID, Qty, Price) VALUES (:S, :Q, :P)", true);
    TParams orderParams;
    orderParams.ParseSQL("INSERT INTO Orders (id, ShopperID, Name) VALUES (:I, :S, :N)", true);
    database_->StartTransaction();
    for (int32_t row = 1; row <= kRows; ++row) {
      params.ParamByName("S")->SetAsInteger(row % 100);
      params.ParamByName("Q")->SetAsInteger(row);
      params.ParamByName("P")->SetAsFloat(row * 0.5);
      ASSERT_EQ(database_->ExecSQL("INSERT INTO Items (ShopperID, Qty, Price) VALUES (:S, :Q, :P)", &params), 1);
      if (row <= 100) {
        orderParams.ParamByName("I")->SetAsInteger(row);
        orderParams.ParamByName("S")->SetAsInteger(row % 100);
        orderParams.ParamByName("N")->SetAsString("order " + std::to_string(row));
        ASSERT_EQ(database_->ExecSQL("INSERT INTO Orders (id, ShopperID, Name) VALUES (:I, :S, :N)", &orderParams),
                  1);
      }
    }
    database_->Commit();
  }

  int32_t OpenTables() const {
    const TQlbLocalSession& session =
        *FindLocalSession(TQlbEngine::Default(), database_->SessionHandle());
    int32_t count = 0;
    for (int32_t slot = 1; slot <= 255; ++slot) count += session.RelationExists(slot) ? 1 : 0;
    return count;
  }

  // Runs the statement kRuns times with a new parameter each time, reading
  // every row; returns the rows read on the last run.
  int32_t RunMany(std::string_view sql) {
    TQlbQuery query(nullptr);
    query.SetDatabaseName("Shop");
    query.SetSQLText(sql);
    int32_t rows = 0;
    for (int32_t run = 0; run < kRuns; ++run) {
      query.Close();
      query.ParamByName("S")->SetAsInteger(run % 100);
      query.Open();
      rows = 0;
      for (query.First(); !query.Eof(); query.Next()) ++rows;
      query.Close();
    }
    return rows;
  }

  std::unique_ptr<TQlbDatabase> database_;
};

struct TStatementCase {
  const char* Name;
  const char* Sql;
  int32_t LastRunRows;
};

TEST_F(QueryTablesTest, AStatementRunManyTimesLeavesTheSessionsTablesAsTheyWere) {
  const TStatementCase cases[] = {
      {"where", "SELECT * FROM Items WHERE ShopperID = :S", 10},
      {"ordered", "SELECT ShopperID, Qty FROM Items WHERE ShopperID = :S ORDER BY Qty DESC", 10},
      {"join", "SELECT * FROM Items INNER JOIN Orders ON Items.ShopperID = Orders.ShopperID WHERE Items.ShopperID = :S",
       10},
      {"grouped", "SELECT ShopperID, SUM(Price) FROM Items WHERE ShopperID = :S GROUP BY ShopperID", 1},
      {"distinct", "SELECT DISTINCT ShopperID FROM Items WHERE ShopperID = :S", 1},
      {"sub-query",
       "SELECT * FROM Orders WHERE ShopperID = :S AND ShopperID IN (SELECT ShopperID FROM Items WHERE Qty > 500)", 1},
  };
  for (const TStatementCase& statement : cases) {
    SCOPED_TRACE(statement.Name);
    const int32_t before = OpenTables();
    EXPECT_EQ(RunMany(statement.Sql), statement.LastRunRows);
    EXPECT_EQ(OpenTables(), before);
  }
}

}  // namespace
}  // namespace qlb::data
