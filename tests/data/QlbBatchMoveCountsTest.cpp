// What a batch move reports after it ran: the records a failed file import
// left in the table (none after a failed copy, which is undone), the line
// at fault in its message, and the records a dataset copy in delete mode
// deleted.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DataSetTestSupport.h"
#include "TestTempDir.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbBatchMove.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbErrors.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

using testing::AddFieldDefs;

class QlbBatchMoveCountsTest : public ::testing::TestWithParam<testing::DatabaseKind>,
                               public testing::TShopDatabase {
 protected:
  void SetUp() override {
    UseShop(GetParam());
    move_.SetName("Counter");
  }
  void TearDown() override {
    move_.SetQlbDataSet(nullptr);
    move_.SetDataSet(nullptr);
    tables_.clear();
    database_.Close();
  }

  // Items (Name String 20, Qty LongInt), indexed on Name.
  TQlbTable& MakeItems(const std::string& tableName, const std::vector<std::pair<std::string, int32_t>>& rows) {
    tables_.push_back(std::make_unique<TQlbTable>(nullptr));
    TQlbTable& table = *tables_.back();
    table.SetName(tableName + "Table");
    table.SetDatabaseName("Shop");
    table.SetTableName(tableName);
    AddFieldDefs(table, {{"Name", dtString, 20}, {"Qty", dtInteger}});
    table.IndexDefs().Add("ByName", "Name", 0);
    table.CreateTable();
    table.SetIndexName("ByName");
    table.Open();
    for (const auto& [name, qty] : rows) {
      table.Append();
      table.FieldByName("Name")->SetAsString(name);
      table.FieldByName("Qty")->SetAsInteger(qty);
      table.Post();
    }
    return table;
  }

  static std::vector<std::string> Rows(TDataSet& table) {
    std::vector<std::string> rows;
    for (table.First(); !table.Eof(); table.Next()) {
      rows.push_back(table.FieldByName("Name")->AsString() + "|" + table.FieldByName("Qty")->AsString());
    }
    return rows;
  }

  // The message of the error the move raised.
  std::string Failure() {
    try {
      move_.Execute();
    } catch (const EDatabaseError& e) {
      return e.what();
    }
    ADD_FAILURE() << "nothing raised";
    return {};
  }

  std::vector<std::unique_ptr<TQlbTable>> tables_;
  TQlbBatchMove move_{nullptr};
};

TEST_P(QlbBatchMoveCountsTest, AFailedImportTellsWhatItLeftAndWhere) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}});
  const std::string file = dir_.Path() + "/items.txt";
  std::ofstream(file, std::ios::binary) << "pear;2\r\nplum;3\r\nquince;x\r\nrowan;5\r\n";
  move_.SetQlbDataSet(&items);
  move_.FileName = file;
  move_.FileType = tffSDF;
  move_.Separator = ';';
  move_.Quote = '"';
  move_.Direction = bmdImport;

  const struct {
    TQlbBatchMode Mode;
    int32_t Moved;
    std::vector<std::string> Rows;
  } cases[] = {
      {tbmAppend, 2, {"apple|1", "pear|2", "plum|3"}},
      // The copy empties the table and fills it as one unit: undone whole.
      {tbmCopy, 0, {"apple|1", "pear|2", "plum|3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mode));
    move_.Mode = c.Mode;
    move_.MovedCount = -1;
    const std::string message = Failure();
    EXPECT_NE(message.find("Number expected"), std::string::npos) << message;
    EXPECT_NE(message.find("Erfolgreich importiert: " + std::to_string(c.Moved) + ", Feld: Qty = "),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("Zeile 3"), std::string::npos) << message;
    EXPECT_EQ(move_.MovedCount, c.Moved);
    EXPECT_EQ(move_.FailedCount, 1);
    EXPECT_EQ(Rows(items), c.Rows);
  }
}

// An export that fails removes its file: it moved nothing, whatever the
// move before it did.
TEST_P(QlbBatchMoveCountsTest, AFailedExportMovedNothing) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}, {"M\xFCller \x80", 2}});
  move_.SetQlbDataSet(&items);
  move_.FileName = dir_.Path() + "/items.txt";
  move_.FileType = tffSDF;
  move_.Separator = ';';
  move_.Direction = bmdExport;
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 2);
  // Code page 850 has no euro sign.
  move_.CharSet = tcsOem;
  const std::string message = Failure();
  EXPECT_NE(message.find("1 letter without a form in code page 850"), std::string::npos) << message;
  EXPECT_EQ(move_.MovedCount, 0);
  EXPECT_FALSE(std::filesystem::exists(move_.FileName));
}

TEST_P(QlbBatchMoveCountsTest, ACopyInDeleteModeCountsItsDeletes) {
  TQlbTable& items = MakeItems("Items", {{"pear", 20}, {"plum", 30}, {"quince", 40}});
  TQlbTable& stock = MakeItems("Stock", {{"apple", 1}, {"pear", 2}, {"plum", 3}});
  move_.SetQlbDataSet(&items);
  move_.SetDataSet(&stock);
  move_.Direction = bmdExport;
  move_.Mode = tbmDelete;
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 2);
  EXPECT_EQ(Rows(stock), std::vector<std::string>{"apple|1"});
}

INSTANTIATE_TEST_SUITE_P(BothKinds, QlbBatchMoveCountsTest,
                         ::testing::Values(testing::DatabaseKind::kDirectory, testing::DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace
}  // namespace qlb::data
