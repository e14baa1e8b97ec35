// Helpers shared by the SQL tests that load small tables into a session.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "sql/SqlDiff.h"
#include "sql/QlbStatement.h"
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

// Parses, prepares and runs the text in the statement, the session's error
// cleared first: the changed rows (0 for a query, whose result the statement
// keeps), or the negative result of the step that failed.
inline int32_t RunStatement(TQlbStatement& statement, const std::string& sql) {
  statement.Session()->Services()->ClearError();
  int32_t result = statement.Parse(AnsiToWide(sql));
  if (result >= 0) result = statement.Prepare();
  if (result >= 0) result = statement.Execute();
  return result;
}

// The same in a statement of its own, for a change or a definition.
inline int32_t ExecuteSql(TQlbLocalSession& session, const std::string& sql) {
  TQlbStatement statement(&session);
  return RunStatement(statement, sql);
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

// Runs the prepared statement again: its first column's values as the
// differential tests write them, sorted; "error" and the engine's text when
// it fails.
inline std::vector<std::string> SortedFirstColumn(TQlbStatement& statement) {
  TQlbLocalSession& session = *statement.Session();
  if (statement.Execute() < 0) return {"error " + session.Services()->GetErrorText()};
  std::vector<std::string> rows;
  TQlbAccessor cursor(session, "Cursor", statement.GetResultSet());
  for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
    TQlbVariant value;
    cursor.GetFieldValue(1, value);
    rows.push_back(sqldiff::EngineValueText(value));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

#if QLB_TEST_SQLITE
// SQLite in memory: the oracle the engine's answers are held against.
class SqliteMemory {
 public:
  SqliteMemory() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~SqliteMemory() { sqlite3_close(db_); }
  SqliteMemory(const SqliteMemory&) = delete;
  SqliteMemory& operator=(const SqliteMemory&) = delete;

  sqlite3* Handle() const { return db_; }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << message;
    sqlite3_free(message);
  }
  // Every row of the answer, its columns' texts joined by `separator`.
  std::vector<std::string> Rows(const std::string& sql, std::string_view separator = "|") {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c > 0) row += separator;
        row += reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }
  // The first column of every row as a whole number ("NULL" for none),
  // sorted; `parameter`, when given, is bound to the first parameter.
  std::vector<std::string> SortedIntegers(const std::string& sql, const int* parameter = nullptr) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    if (statement == nullptr) return rows;
    if (parameter != nullptr) sqlite3_bind_int(statement, 1, *parameter);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows.push_back(sqlite3_column_type(statement, 0) == SQLITE_NULL
                         ? "NULL"
                         : std::to_string(sqlite3_column_int64(statement, 0)));
    }
    sqlite3_finalize(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};
#endif

// The rows of the statement's last execution, columns joined by "|" (an
// empty value as "NULL"), sorted.
inline std::vector<std::string> SortedResultRows(TQlbStatement& statement) {
  std::vector<std::string> rows;
  TQlbAccessor cursor(*statement.Session(), "Rows", statement.GetResultSet());
  const int32_t columns = cursor.Relation().GetColumnCount();
  for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
    std::string row;
    for (int32_t c = 1; c <= columns; ++c) {
      TQlbVariant value;
      std::string text = "NULL";
      cursor.GetFieldValue(c, value);
      if (value.Tag != etNothing && value.Tag != etEmpty) cursor.GetFieldAsString(c, text);
      row += (c > 1 ? "|" : "") + text;
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace qlb::testing
