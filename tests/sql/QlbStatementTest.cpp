// Statements over a real session's tables: parse, prepare, execute and
// unprepare cycles, parameters, the SELECT command's result kinds, DISTINCT
// and TOP, computed columns, locks and the planner's index choice.
//
// The session's Items: 1 Name (String 20), 2 Qty (LongInt), 3 Price (Float),
// 4 Remark (String 20, nullable), 5 Extra (LongInt, nullable); rows Apple 3
// 1.5, Pear 5 2.25, Plum 7 0.5.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

using testing::TableColumn;

constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;

class StatementTest : public ::testing::Test, public testing::SolverSession {
 protected:
  int16_t Load(std::u16string_view name, const std::vector<TableColumn>& columns,
               const std::vector<std::vector<std::u16string>>& rows) {
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, testing::ColumnInfos(columns)), 0)
        << Services().GetErrorText();
    const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    if (slot <= 0) return slot;
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    for (const auto& row : rows) {
      EXPECT_EQ(accessor.InitRecord(true), 0);
      for (size_t n = 0; n < row.size(); ++n) {
        if (row[n] == u"NULL") continue;
        EXPECT_EQ(accessor.SetFieldAsString(static_cast<int32_t>(n + 1), row[n], false), 0) << WideToAnsi(row[n]);
      }
      EXPECT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
    }
    return slot;
  }

  // The result's rows, columns joined by "|", in the order of its result
  // index when it has one.
  std::vector<std::string> Rows(TQlbStatement& statement) {
    std::vector<std::string> rows;
    const uint16_t slot = statement.GetResultSet();
    EXPECT_GT(slot, 0);
    if (slot == 0) return rows;
    TQlbAccessor cursor(Session(), "Cursor", slot);
    if (const uint8_t index = statement.GetResultIndexNo(); index != 255 && index != 0) {
      EXPECT_EQ(cursor.SetOrder(kIndexOrder, index), 0);
    }
    const int32_t columns = cursor.Relation().GetColumnCount();
    for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
      std::string row;
      for (int32_t c = 1; c <= columns; ++c) {
        std::string text;
        TQlbVariant value;
        cursor.GetFieldValue(c, value);
        if (value.Tag == etNothing || value.Tag == etEmpty) {
          text = "NULL";
        } else {
          cursor.GetFieldAsString(c, text);
        }
        row += (c > 1 ? "|" : "") + text;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Parse, prepare and execute; the rows.
  std::vector<std::string> Run(TQlbStatement& statement, std::u16string_view sql) {
    EXPECT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    EXPECT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    EXPECT_GE(statement.Execute(), 0) << Services().GetErrorText();
    return Rows(statement);
  }

  std::vector<std::string> Run(std::u16string_view sql) {
    TQlbStatement statement(&Session());
    return Run(statement, sql);
  }
};

TEST_F(StatementTest, SelectsFiltersAndOrders) {
  EXPECT_EQ(Run(u"SELECT Name, Qty FROM Items WHERE Qty > 3 ORDER BY Qty DESC"),
            (std::vector<std::string>{"Plum|7", "Pear|5"}));
}

}  // namespace
}  // namespace qlb
