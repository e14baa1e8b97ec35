// Helpers shared by the SQL tests that load small tables into a session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::testing {

// A table made by the session's table creator, opened, and given the rows
// (texts by column; "NULL" leaves a column empty). The slot, or the failed
// open's result.
inline int16_t LoadTable(TQlbLocalSession& session, std::u16string_view name, const std::vector<TableColumn>& columns,
                         const std::vector<std::vector<std::u16string>>& rows) {
  TQlbServices& services = *session.Services();
  EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(session, name, ColumnInfos(columns)), 0)
      << services.GetErrorText();
  const int16_t slot = session.OpenTableByName(name, u"", 15, false, false);
  EXPECT_GT(slot, 0) << services.GetErrorText();
  if (slot <= 0) return slot;
  TQlbAccessor& accessor = *session.DefaultAccessor(slot);
  for (const auto& row : rows) {
    EXPECT_EQ(accessor.InitRecord(true), 0);
    for (size_t n = 0; n < row.size(); ++n) {
      if (row[n] == u"NULL") continue;
      EXPECT_EQ(accessor.SetFieldAsString(static_cast<int32_t>(n + 1), row[n], false), 0) << WideToAnsi(row[n]);
    }
    EXPECT_EQ(accessor.AppendRecord(), 0) << services.GetErrorText();
  }
  return slot;
}

// Every row the accessor walks from its first, columns joined by "|",
// "NULL" for an empty value.
inline std::vector<std::string> AccessorRows(TQlbAccessor& cursor) {
  std::vector<std::string> rows;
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

}  // namespace qlb::testing
