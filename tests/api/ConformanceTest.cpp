// The SQL conformance suite: every file of tests/sql/conformance in the
// record format below, run on the engine and (unless a record is marked
// "onlyif engine") on SQLite over the same data; both must give the results
// the record lists.
//
//   load <table>                     a table made on both sides
//   <column> <type>[(<size>)], ...   SQL type names
//   <value>|<value>|...              one line per row; NULL for none
//   (blank line)
//
// A table of calculated columns and checks (made at level 5 on the engine):
//   load <table>
//   <column> <type> AS (<expression>), ...   a calculated column: SQL, and
//                                    a generated column on the reference
//   check <condition>                a check constraint, one line each
//   <value>|...                      values of the columns not calculated
//   refused <value>|...              a row both sides refuse (on the engine
//                                    with error 167)
// "onlyif engine" before a row inserts it on the engine only: a check whose
// verdict is unknown (a NULL) refuses the row here and passes the
// reference, which refuses only a false one.
//
//   eval <expression> [over <table>] one value per row (one value without over)
//   [sqlite: <expression>]           SQLite's spelling, where only the syntax differs
//   ----
//   <value>                          one line per value
//   (blank line)
//
//   eval error <code> <expression> [over <table>]   the engine raises the error
//
//   filter <table> where <condition>  the rows the condition accepts, three
//   [sqlite: <condition>]             ways: the SQL condition over the table,
//   ----                              its engine-language text run by the
//   <value>|<value>|...               engine language's evaluator, and the
//   (blank line)                      reference (no row: "----" and a blank)
//
//   filter error <code> <table> where <condition>   the engine raises the error
//
//   join <from clause> [where <condition>]   the rows of a join: tables
//   [sqlite: <from clause> [where ...]]      joined by ",", [INNER|LEFT|
//   ----                                     RIGHT|FULL [OUTER]|CROSS] JOIN
//   <value>|<value>|...                      with ON conditions; every column
//   (blank line)                             of every table in FROM order,
//                                            rows sorted. The engine runs a
//   query execution plan (the WHERE condition on each row, and, unless
//   "skipif script", its engine-language text inside the plan, which moves
//   on at the level a failure names) against SQLite's same FROM clause.
//
//   join <from clause> [where <condition>] order by <column> [DESC], ... top <n>
//   [sqlite: <from clause> [where ...]]      the first n rows (0: all) in
//   ----                                     that order, ties ordered by
//   <value>|<value>|...                      every column in FROM order: a
//   (blank line)                             result set filled from the
//   plan (the WHERE condition's engine-language text inside it), sorted by
//   the columns and cut at n, read through a cursor, against SQLite's
//   ORDER BY ... LIMIT n. Columns are named Table.Column.
//
// Before a filter record "skipif script" leaves out the engine-language run:
// where a NULL meets NOT the two languages differ by definition (the engine
// language's comparisons with NULL are false, and NOT makes them true).
//
//   parse <statements>               the SQL text of each parsed, normalised statement
//   ----
//   <line>                           one line per line of the text
//   (blank line)
//
//   parse error <code> <statements>  the parser raises the error
//
// Every statement of a parse record renders, parsed as written and once
// normalised, to SQL text that parses back to the same text.
//
//   query <statement>                the rows of a statement run through the
//   [sqlite: <statement>]            engine's statement (parse, prepare, execute),
//   ----                             read by an accessor from its result relation
//   <value>|<value>|...              in its result index's order, against
//   (blank line)                     SQLite's rows; compared in order when the
//                                    statement has ORDER BY, else sorted
//
//   query error <code> <statement>   preparing or executing records the error
//
//   statement <statement>            run on both sides; the engine's parse,
//                                    prepare and execute succeed
//
//   changes <n> <statement>          a data change run on both sides: the
//   [sqlite: <statement>]            engine's Execute gives n rows, and so
//                                    does SQLite's changes(); INSERT ... SELECT
//                                    copies through the engine API's row copy
//
// "skipif engine", "skipif sqlite" and "onlyif engine" lines before a record
// limit where it runs; "skipif script" leaves out the comparison with the
// expression's engine-language text (whose built-in functions read a NULL
// argument as an empty or zero value); "#" starts a comment line. Values: NULL, integers,
// reals to 12 significant digits, texts as they are, dates as YYYY-MM-DD,
// time stamps as YYYY-MM-DD HH:MM:SS.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "TestTempDir.h"
#include "script/QlbMemberSignatures.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"
#include "sql/QlbExpression.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbColumns.h"
#include "foundation/QlbMessages.h"
#include "api/QlbCursor.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(std::string(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string RealText(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.12g", value);
  return buffer;
}

std::string TwoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string DateText(int32_t packed) {
  int year = 0;
  int month = 0;
  int day = 0;
  DecodePackedDate(packed, year, month, day);
  return std::to_string(year) + "-" + TwoDigits(month) + "-" + TwoDigits(day);
}

// The engine's value as the suite writes it.
std::string EngineValueText(const TQlbVariant& value) {
  switch (value.Tag) {
    case etNothing:
      return "NULL";
    case etInteger:
      return std::to_string(value.PayloadInt64());
    case etReal:
      return RealText(value.PayloadDouble());
    case etString:
      return WideToAnsi(value.Text);
    case etDate:
      return DateText(DayNumberToPacked(static_cast<int32_t>(value.PayloadInt64())));
    case etDateTime: {
      const TQlbTimeStamp stamp = QlbVarToTimeStamp(value);
      const int32_t seconds = stamp.Time / 1000;
      return DateText(stamp.Date) + " " + TwoDigits(seconds / 3600) + ":" + TwoDigits(seconds / 60 % 60) + ":" +
             TwoDigits(seconds % 60);
    }
    default:
      return QlbVarToText(value);
  }
}

struct Column {
  std::string Name;
  std::string SqlType;  // as written, for SQLite
  uint16_t Type;
  int32_t Size;
  std::string Calculation = {};  // the expression of a calculated column
};

// A row of a load record with calculations or checks.
struct LoadRow {
  std::vector<std::string> Values;  // of the columns not calculated
  bool Refused = false;
  bool OnReference = true;
};

// Splits at the commas outside parentheses.
std::vector<std::string> SplitOutsideParentheses(std::string_view text) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

struct Record {
  int Line = 0;
  bool OnEngine = true;
  bool OnSqlite = true;
  bool AsScript = true;
  std::string Expression;
  std::string SqliteExpression;
  std::string Table;  // "over" table, empty for one value
  int ErrorCode = 0;
  std::vector<std::string> Expected;
};

#if QLB_TEST_SQLITE
class SqliteSide {
 public:
  SqliteSide() { sqlite3_open(":memory:", &db_); }
  ~SqliteSide() { sqlite3_close(db_); }
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;

  void Execute(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << message;
  }

  std::vector<std::string> Values(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql << ": "
                                                                                         << sqlite3_errmsg(db_);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      switch (sqlite3_column_type(statement, 0)) {
        case SQLITE_NULL: values.push_back("NULL"); break;
        case SQLITE_INTEGER: values.push_back(std::to_string(sqlite3_column_int64(statement, 0))); break;
        case SQLITE_FLOAT: values.push_back(RealText(sqlite3_column_double(statement, 0))); break;
        default: values.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))); break;
      }
    }
    sqlite3_finalize(statement);
    return values;
  }

  // True when the statement fails (a check refuses the row).
  bool Refuses(const std::string& sql) {
    char* message = nullptr;
    const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    return result != SQLITE_OK;
  }

  // Every row of the statement, columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql << ": "
                                                                                         << sqlite3_errmsg(db_);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c > 0) row += "|";
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(statement, c)); break;
          case SQLITE_FLOAT: row += RealText(sqlite3_column_double(statement, c)); break;
          default: row += reinterpret_cast<const char*>(sqlite3_column_text(statement, c)); break;
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};
#endif

// A session of its own with the script module started: the context holds
// only the tables the file loads.
class ConformanceFile : public ::testing::TestWithParam<std::string> {
 protected:
  ConformanceFile() { testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), testing::DatabaseKind::kDirectory)); }

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }

  void Load(const std::string& table, const std::vector<Column>& columns,
            const std::vector<std::vector<std::string>>& rows) {
    std::vector<testing::TableColumn> definition;
    for (const Column& c : columns) {
      definition.push_back({c.Name, c.Type, c.Size, kColumnFlagNullByte | kColumnFlagNullable});
    }
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), AnsiToWide(table), testing::ColumnInfos(definition)), 0)
        << Services().GetErrorText();
    const int16_t slot = Session().OpenTableByName(AnsiToWide(table), u"", 15, false, false);
    ASSERT_GT(slot, 0) << Services().GetErrorText();
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    for (const auto& row : rows) {
      ASSERT_EQ(accessor.InitRecord(true), 0);
      for (size_t n = 0; n < row.size() && n < columns.size(); ++n) {
        if (row[n] == "NULL") continue;
        ASSERT_EQ(accessor.SetFieldAsString(static_cast<int32_t>(n + 1), AnsiToWide(row[n]), false), 0) << row[n];
      }
      ASSERT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
    }
#if QLB_TEST_SQLITE
    std::string create = "CREATE TABLE " + table + "(";
    for (size_t n = 0; n < columns.size(); ++n) create += (n ? ", " : "") + columns[n].Name + " " + columns[n].SqlType;
    sqlite_.Execute(create + ")");
    for (const auto& row : rows) {
      std::string insert = "INSERT INTO " + table + " VALUES(";
      for (size_t n = 0; n < row.size(); ++n) {
        insert += n ? ", " : "";
        std::string quoted = row[n] == "NULL" ? "NULL" : "'";
        if (row[n] != "NULL") {
          for (char c : row[n]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
          quoted += "'";
        }
        insert += quoted;
      }
      sqlite_.Execute(insert + ")");
    }
#endif
  }

  // A table with calculated columns or checks: the engine's at level 5 with
  // SQL calculations and checks, the reference's with generated columns and
  // CHECK constraints. The rows give the columns that are not calculated.
  void LoadCalculated(const std::string& table, const std::vector<Column>& columns,
                      const std::vector<std::string>& checks, const std::vector<LoadRow>& rows, int line) {
    std::vector<testing::TableColumn> definition;
    std::vector<int32_t> stored;  // column numbers the row values go to
    for (size_t n = 0; n < columns.size(); ++n) {
      const Column& c = columns[n];
      const uint32_t calculated = c.Calculation.empty() ? 0u : uint32_t{kColumnFlagCalculated};
      definition.push_back({c.Name, c.Type, c.Size, kColumnFlagNullByte | kColumnFlagNullable | calculated});
      if (c.Calculation.empty()) stored.push_back(static_cast<int32_t>(n + 1));
    }
    std::vector<TQlbColumnInfo> infos = testing::ColumnInfos(definition);
    for (size_t n = 0; n < columns.size(); ++n) {
      std::snprintf(infos[n].CalculationText, sizeof infos[n].CalculationText, "%s", columns[n].Calculation.c_str());
    }
    TQlbNamedDefs defs;
    for (size_t n = 0; n < checks.size(); ++n) {
      defs.Add(std::make_unique<TQlbCheckDef>("Check" + std::to_string(n + 1),
                                              CreateConditionOfKind(kExpressionSql, &Services(), AnsiToWide(checks[n]))));
    }
    ASSERT_EQ(Session().CreateTable(AnsiToWide(table), AnsiToWide(Services().LanguageDriverName()), kProtectNone, u"",
                                    5, 1000000, infos, nullptr, &defs, nullptr, false, nullptr),
              0)
        << "line " << line << ": " << Services().GetErrorText();
    const int16_t slot = Session().OpenTableByName(AnsiToWide(table), u"", 15, false, false);
    ASSERT_GT(slot, 0) << Services().GetErrorText();
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    for (const LoadRow& row : rows) {
      ASSERT_EQ(accessor.InitRecord(true), 0);
      for (size_t n = 0; n < row.Values.size() && n < stored.size(); ++n) {
        if (row.Values[n] == "NULL") continue;
        ASSERT_EQ(accessor.SetFieldAsString(stored[n], AnsiToWide(row.Values[n]), false), 0) << row.Values[n];
      }
      EXPECT_EQ(accessor.AppendRecord(), row.Refused ? -kMsgConstraintViolated : 0)
          << "line " << line << ", " << table << " row " << Services().GetErrorText();
    }
#if QLB_TEST_SQLITE
    std::string create = "CREATE TABLE " + table + "(";
    std::string names;
    for (size_t n = 0; n < columns.size(); ++n) {
      create += (n ? ", " : "") + columns[n].Name + " " + columns[n].SqlType;
      if (!columns[n].Calculation.empty()) create += " AS (" + columns[n].Calculation + ")";
    }
    for (const std::string& check : checks) create += ", CHECK (" + check + ")";
    for (int32_t n : stored) names += (names.empty() ? "" : ", ") + columns[static_cast<size_t>(n - 1)].Name;
    sqlite_.Execute(create + ")");
    for (const LoadRow& row : rows) {
      if (!row.OnReference) continue;
      std::string insert = "INSERT INTO " + table + "(" + names + ") VALUES(";
      for (size_t n = 0; n < row.Values.size(); ++n) {
        insert += n ? ", " : "";
        if (row.Values[n] == "NULL") {
          insert += "NULL";
          continue;
        }
        insert += "'";
        for (char c : row.Values[n]) insert += c == '\'' ? std::string("''") : std::string(1, c);
        insert += "'";
      }
      insert += ")";
      if (row.Refused) {
        EXPECT_TRUE(sqlite_.Refuses(insert)) << "line " << line << " (reference): " << insert;
      } else {
        sqlite_.Execute(insert);
      }
    }
#endif
  }

  // The value of the expression's engine-language text at the current row.
  std::string ScriptValue(const std::u16string& source, int32_t slot) {
    std::string code;
    TQlbRelationSet used{};
    const TQlbResult compiled =
        Services().Coder()->CompileCondition(0, static_cast<uint16_t>(slot), code, used, source);
    if (compiled != 0) return "compile error " + std::to_string(compiled);
    TQlbVariant value;
    int32_t position = 1;
    uint16_t level = 0;
    // NULL stays NULL only in the strict arithmetic, as in SQL.
    TQlbSolver& solver = *Services().Solver();
    const bool wasStrict = solver.SetStrictArithmetic(true);
    const int16_t error = solver.Execute(static_cast<uint16_t>(slot), code, position, kFullEvaluationMode, value, level, 0);
    solver.SetStrictArithmetic(wasStrict);
    return error != 0 ? "error " + std::to_string(error) : EngineValueText(value);
  }

  // The engine's values of the record, or its error code as "error N". The
  // expression's engine-language text, compiled by the session's coder, must
  // give the same values.
  std::vector<std::string> EngineValues(const Record& record) {
    std::vector<std::string> values;
    try {
      TSqlParser parser;
      parser.Text = AnsiToWide(record.Expression);
      parser.Start(&Session());
      auto expression = parser.ParseExpression();
      parser.ExpectEnd();
      // Every expression of the suite renders to SQL text that parses to the
      // same text again.
      const std::u16string sql = expression->SqlText();
      TSqlParser again;
      again.Text = sql;
      again.Start(&Session());
      EXPECT_EQ(again.ParseExpression()->SqlText(), sql) << "line " << record.Line;
      if (record.Table.empty()) {
        expression->Prepare(Session().Context(), 0, nullptr);
        TQlbVariant value;
        expression->Compute(value);
        values.push_back(EngineValueText(value));
        if (record.AsScript) {
          EXPECT_EQ(ScriptValue(expression->ScriptText(), 0), values.back()) << "line " << record.Line;
        }
        return values;
      }
      const int32_t slot = Session().RelationNumberByName(record.Table);
      EXPECT_GT(slot, 0) << record.Table;
      Session().Context().SetCurrentSlot(slot);
      expression->Prepare(Session().Context(), 0, nullptr);
      TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
      for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next()) {
        TQlbVariant value;
        expression->Compute(value);
        values.push_back(EngineValueText(value));
        if (record.AsScript) {
          EXPECT_EQ(ScriptValue(expression->ScriptText(), slot), values.back()) << "line " << record.Line;
        }
      }
    } catch (const EQlbEngine& e) {
      return {"error " + std::to_string(e.ErrorCode)};
    } catch (const ESqlParser& e) {
      return {"error " + std::to_string(e.ErrorCode)};
    }
    return values;
  }

  void RunRecord(const Record& record) {
    std::vector<std::string> expected = record.Expected;
    if (record.ErrorCode != 0) expected = {"error " + std::to_string(record.ErrorCode)};
    if (record.OnEngine) {
      EXPECT_EQ(EngineValues(record), expected) << GetParam() << " line " << record.Line << ": " << record.Expression;
    }
#if QLB_TEST_SQLITE
    if (record.OnSqlite && record.ErrorCode == 0) {
      const std::string& expression = record.SqliteExpression.empty() ? record.Expression : record.SqliteExpression;
      const std::string sql = "SELECT " + expression + (record.Table.empty() ? "" : " FROM " + record.Table);
      EXPECT_EQ(sqlite_.Values(sql), expected) << GetParam() << " line " << record.Line << " (SQLite): " << sql;
    }
#endif
  }

  // The SQL texts of the statements of a text, one per statement, after
  // AfterParse when `normalise` is set.
  std::vector<std::u16string> StatementTexts(const std::u16string& text, bool normalise) {
    std::vector<std::u16string> texts;
    TSqlParser parser;
    parser.Text = text;
    for (auto statement = parser.ParseStatement(&Session()); statement != nullptr;
         statement = parser.ParseNextStatement(&Session())) {
      if (normalise) statement->AfterParse();
      texts.push_back(statement->SqlText());
    }
    return texts;
  }

  // "parse [error N] <statements>": the lines of the normalised statements'
  // texts, or "error N".
  std::vector<std::string> ParsedLines(const std::string& statements, int line) {
    std::vector<std::string> lines;
    try {
      for (bool normalise : {false, true}) {
        for (const std::u16string& text : StatementTexts(AnsiToWide(statements), normalise)) {
          EXPECT_EQ(StatementTexts(text, normalise), std::vector<std::u16string>{text})
              << "line " << line << (normalise ? " (normalised)" : "");
          if (!normalise) continue;
          // Joins put their ON on a line of its own.
          for (const std::string& part : Split(WideToAnsi(text), '\n')) lines.push_back(Trim(part));
        }
      }
    } catch (const EQlbEngine& e) {
      return {"error " + std::to_string(e.ErrorCode)};
    } catch (const ESqlParser& e) {
      return {"error " + std::to_string(e.ErrorCode)};
    }
    return lines;
  }

  TScriptModuleUse module_;
  testing::TempDir dir_;
  testing::RegisteredSession session_;
#if QLB_TEST_SQLITE
  SqliteSide sqlite_;
#endif
  TSqlModuleUse sqlModule_;  // SQL calculations and checks of tables
};

// ---------------------------------------------------------------------------
// The filter records.

struct FilterRecord {
  int Line = 0;
  bool OnEngine = true;
  bool OnSqlite = true;
  bool AsScript = true;
  std::string Table;
  std::string Condition;
  std::string SqliteCondition;
  int ErrorCode = 0;
  std::vector<std::string> Expected;
};

// "filter [error N] <table> where <condition>"
FilterRecord ParseFilterLine(const std::string& line, int number) {
  FilterRecord record;
  record.Line = number;
  std::string rest = Trim(line.substr(6));
  if (rest.rfind("error ", 0) == 0) {
    rest = rest.substr(6);
    const size_t blank = rest.find(' ');
    record.ErrorCode = std::stoi(rest.substr(0, blank));
    rest = Trim(rest.substr(blank + 1));
  }
  const size_t where = rest.find(" where ");
  record.Table = Trim(rest.substr(0, where));
  record.Condition = where == std::string::npos ? std::string() : Trim(rest.substr(where + 7));
  return record;
}

// The current record as the suite writes a row.
std::string EngineRowText(TQlbAccessor& accessor) {
  std::string row;
  const int32_t columns = accessor.Relation().GetColumnCount();
  for (int32_t n = 1; n <= columns; ++n) {
    TQlbVariant value;
    EXPECT_EQ(accessor.GetFieldValue(n, value), 0);
    row += (n > 1 ? "|" : "") + EngineValueText(value);
  }
  return row;
}

// The rows the engine-language text accepts, or "compile error N" or
// "error N".
std::vector<std::string> ScriptFilterRows(TQlbLocalSession& session, const std::u16string& source, int32_t slot) {
  TQlbServices& services = *session.Services();
  std::string code;
  TQlbRelationSet used{};
  const TQlbResult compiled = services.Coder()->CompileCondition(0, static_cast<uint16_t>(slot), code, used, source);
  if (compiled != 0) return {"compile error " + std::to_string(compiled)};
  std::vector<std::string> rows;
  TQlbSolver& solver = *services.Solver();
  // NULL stays NULL only in the strict arithmetic, as in SQL.
  const bool wasStrict = solver.SetStrictArithmetic(true);
  TQlbAccessor& accessor = *session.DefaultAccessor(slot);
  for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next()) {
    int16_t error = 0;
    uint16_t level = 0;
    const bool holds = solver.EvalCondition(static_cast<uint16_t>(slot), code, kFullEvaluationMode, error, level);
    if (error != 0) {
      rows = {"error " + std::to_string(error)};
      break;
    }
    if (holds) rows.push_back(EngineRowText(accessor));
  }
  solver.SetStrictArithmetic(wasStrict);
  return rows;
}

// The rows the SQL condition accepts, or "error N". Unless the record says
// otherwise, its engine-language text must accept the same rows.
std::vector<std::string> EngineFilterRows(TQlbLocalSession& session, const FilterRecord& record) {
  std::vector<std::string> rows;
  try {
    TSqlParser parser;
    parser.Text = AnsiToWide(record.Condition);
    auto condition = parser.ParseCondition(&session);
    parser.ExpectEnd();
    // Its SQL text reads back to the same text.
    const std::u16string sql = condition->SqlText();
    TSqlParser again;
    again.Text = sql;
    EXPECT_EQ(again.ParseCondition(&session)->SqlText(), sql) << "line " << record.Line;
    condition->Simplify();
    const int32_t slot = session.RelationNumberByName(record.Table);
    EXPECT_GT(slot, 0) << record.Table;
    session.Context().SetCurrentSlot(slot);
    condition->Prepare(session.Context(), 0, nullptr);
    TQlbAccessor& accessor = *session.DefaultAccessor(slot);
    for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next()) {
      if (condition->IsTrue()) rows.push_back(EngineRowText(accessor));
    }
    if (record.AsScript) {
      EXPECT_EQ(ScriptFilterRows(session, condition->ScriptText(), slot), rows)
          << "line " << record.Line << " (engine language): " << WideToAnsi(condition->ScriptText());
    }
  } catch (const EQlbEngine& e) {
    return {"error " + std::to_string(e.ErrorCode)};
  } catch (const ESqlParser& e) {
    return {"error " + std::to_string(e.ErrorCode)};
  }
  return rows;
}

#if QLB_TEST_SQLITE
// The reference's accepted rows, read column by column in row order.
std::vector<std::string> SqliteFilterRows(SqliteSide& sqlite, TQlbLocalSession& session, const FilterRecord& record) {
  const int32_t slot = session.RelationNumberByName(record.Table);
  const TQlbRelation& relation = session.DefaultAccessor(slot)->Relation();
  const std::string& condition = record.SqliteCondition.empty() ? record.Condition : record.SqliteCondition;
  std::vector<std::string> rows;
  for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) {
    const std::vector<std::string> values = sqlite.Values("SELECT " + relation.GetColumnDef(n).Name + " FROM " +
                                                          record.Table + " WHERE " + condition + " ORDER BY rowid");
    rows.resize(values.size());
    for (size_t r = 0; r < values.size(); ++r) rows[r] += (n > 1 ? "|" : "") + values[r];
  }
  return rows;
}
#endif

// ---------------------------------------------------------------------------
// The join records.

struct JoinRecord {
  int Line = 0;
  bool OnSqlite = true;
  bool AsScript = true;
  std::string From;
  std::string Where;
  std::string SqliteFrom;  // with its own WHERE, when given
  std::vector<std::string> Expected;
};

// "join <from clause> [where <condition>]"
JoinRecord ParseJoinLine(const std::string& line, int number) {
  JoinRecord record;
  record.Line = number;
  const std::string rest = Trim(line.substr(5));
  const size_t where = rest.find(" where ");
  record.From = Trim(rest.substr(0, where));
  record.Where = where == std::string::npos ? std::string() : Trim(rest.substr(where + 7));
  return record;
}

// One table of a FROM clause and the join that brings it in.
struct JoinStep {
  std::string Table;
  uint8_t Kind = kCrossJoin;
  std::unique_ptr<TQlbSearchCondition> On;
};

std::string UpperWord(std::string_view text, size_t& at) {
  while (at < text.size() && text[at] == ' ') ++at;
  std::string word;
  while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_')) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(text[at++])));
  }
  return word;
}

// The tables and joins of a FROM clause; the ON conditions parsed by the
// SQL parser, which stops at the next JOIN.
std::vector<JoinStep> ParseFromClause(TQlbLocalSession& session, const std::string& from) {
  std::vector<JoinStep> steps;
  size_t at = 0;
  auto table = [&] {
    while (at < from.size() && from[at] == ' ') ++at;
    const size_t start = at;
    while (at < from.size() && (std::isalnum(static_cast<unsigned char>(from[at])) || from[at] == '_')) ++at;
    return from.substr(start, at - start);
  };
  steps.push_back({table(), kCrossJoin, nullptr});
  for (;;) {
    while (at < from.size() && from[at] == ' ') ++at;
    if (at >= from.size()) break;
    JoinStep step;
    if (from[at] == ',') {
      ++at;
      step.Table = table();
      steps.push_back(std::move(step));
      continue;
    }
    std::string word = UpperWord(from, at);
    step.Kind = kInnerJoin;
    if (word == "LEFT" || word == "RIGHT" || word == "FULL" || word == "INNER" || word == "CROSS") {
      step.Kind = word == "LEFT"    ? kLeftOuterJoin
                  : word == "RIGHT" ? kRightOuterJoin
                  : word == "FULL"  ? kFullOuterJoin
                  : word == "CROSS" ? kCrossJoin
                                    : kInnerJoin;
      word = UpperWord(from, at);
      if (word == "OUTER") word = UpperWord(from, at);
    }
    EXPECT_EQ(word, "JOIN") << from;
    if (word != "JOIN") return {};
    step.Table = table();
    const size_t before = at;
    if (UpperWord(from, at) == "ON") {
      TSqlParser parser;
      parser.Text = AnsiToWide(from.substr(at));
      step.On = parser.ParseCondition(&session);
      at += static_cast<size_t>(parser.TokenStart() - 1);
      step.On->Simplify();
    } else {
      at = before;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// The rows of the join, sorted, or "error N". Unless the record says
// otherwise, the plan that runs the WHERE condition's engine-language text
// (and so moves on at the levels it names) gives the same rows.
std::vector<std::string> EngineJoinRows(TQlbLocalSession& session, const JoinRecord& record) {
  std::vector<std::string> rows;
  TQlbSolver& solver = *session.Services()->Solver();
  // NULL stays NULL only in the strict arithmetic, as in SQL.
  const bool wasStrict = solver.SetStrictArithmetic(true);
  try {
    std::vector<JoinStep> steps = ParseFromClause(session, record.From);
    TQlbDbContext context(&session, false);
    std::vector<int32_t> slots;
    for (const JoinStep& step : steps) {
      const int32_t slot = session.RelationNumberByName(step.Table);
      EXPECT_GT(slot, 0) << step.Table;
      if (slot <= 0) return {"no table " + step.Table};
      slots.push_back(slot);
      context.AddAccessor(std::make_unique<TQlbAccessor>(session, "Join", static_cast<uint16_t>(slot)));
    }
    context.SetCurrentSlot(slots.front());
    for (JoinStep& step : steps) {
      if (step.On != nullptr) step.On->Prepare(context, 0, nullptr);
    }
    std::unique_ptr<TQlbSearchCondition> where;
    if (!record.Where.empty()) {
      TSqlParser parser;
      parser.Text = AnsiToWide(record.Where);
      where = parser.ParseCondition(&session);
      parser.ExpectEnd();
      where->Simplify();
      where->Prepare(context, 0, nullptr);
    }
    auto run = [&](const std::string& code, bool sqlWhere) {
      TQlbQueryExecutionPlan plan(session);
      plan.SetContext(context);
      plan.AddRelationNode(static_cast<uint16_t>(slots.front()));
      for (size_t n = 1; n < steps.size(); ++n) {
        plan.AddRelationNode(static_cast<uint16_t>(slots[n]));
        plan.AddJoinOperator(steps[n].Kind, steps[n].On.get());
      }
      plan.Open();
      plan.SetConditionCode(code);
      std::vector<std::string> found;
      plan.First();
      while (plan.Next()) {
        if (sqlWhere && where != nullptr && !where->IsTrue()) continue;
        std::string row;
        for (int32_t slot : slots) row += (row.empty() ? "" : "|") + EngineRowText(*context.AccessorOfSlot(slot));
        found.push_back(row);
      }
      std::sort(found.begin(), found.end());
      return found;
    };
    rows = run({}, true);
    if (where != nullptr && record.AsScript) {
      const std::u16string source = where->ScriptText();
      std::string code;
      TQlbRelationSet used{};
      const TQlbResult compiled =
          session.Services()->Coder()->CompileCondition(0, static_cast<uint16_t>(slots.front()), code, used, source);
      EXPECT_EQ(compiled, 0) << "line " << record.Line << ": " << WideToAnsi(source);
      if (compiled == 0) {
        EXPECT_EQ(run(code, false), rows) << "line " << record.Line << " (engine language): " << WideToAnsi(source);
      }
    }
  } catch (const EQlbEngine& e) {
    rows = {"error " + std::to_string(e.ErrorCode)};
  } catch (const ESqlParser& e) {
    rows = {"error " + std::to_string(e.ErrorCode)};
  } catch (const EvrException& e) {
    rows = {e.Message()};
  }
  solver.SetStrictArithmetic(wasStrict);
  return rows;
}

#if QLB_TEST_SQLITE
// SQLite's rows of the same FROM clause, read column by column in one
// order, then sorted.
std::vector<std::string> SqliteJoinRows(SqliteSide& sqlite, TQlbLocalSession& session, const JoinRecord& record) {
  std::vector<std::string> tables;
  for (const JoinStep& step : ParseFromClause(session, record.From)) tables.push_back(step.Table);
  std::string order;
  for (const std::string& table : tables) order += (order.empty() ? " ORDER BY " : ", ") + table + ".rowid";
  const std::string from = !record.SqliteFrom.empty()
                               ? record.SqliteFrom
                               : record.From + (record.Where.empty() ? "" : " WHERE " + record.Where);
  std::vector<std::string> rows;
  bool first = true;
  for (const std::string& table : tables) {
    const int32_t slot = session.RelationNumberByName(table);
    const TQlbRelation& relation = session.DefaultAccessor(slot)->Relation();
    for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) {
      const std::vector<std::string> values =
          sqlite.Values("SELECT " + table + "." + relation.GetColumnDef(n).Name + " FROM " + from + order);
      rows.resize(values.size());
      for (size_t r = 0; r < values.size(); ++r) rows[r] += (first ? "" : "|") + values[r];
      first = false;
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}
#endif

// ---------------------------------------------------------------------------
// The sorted join records.

struct SortedJoinRecord {
  JoinRecord Join;
  // "Table.Column" and whether it sorts descending.
  std::vector<std::pair<std::string, bool>> Order;
  int32_t Top = 0;
};

// "join <from clause> [where <condition>] order by <column> [DESC], ... top <n>"
SortedJoinRecord ParseSortedJoinLine(const std::string& line, int number) {
  SortedJoinRecord record;
  const size_t orderBy = line.find(" order by ");
  const size_t top = line.rfind(" top ");
  record.Join = ParseJoinLine(line.substr(0, orderBy), number);
  record.Top = top == std::string::npos ? 0 : std::stoi(line.substr(top + 5));
  const size_t first = orderBy + 10;
  for (const std::string& part : Split(line.substr(first, top == std::string::npos ? top : top - first), ',')) {
    std::string column = Trim(part);
    size_t at = column.find(' ');
    const bool descending = at != std::string::npos && UpperWord(column, at) == "DESC";
    record.Order.emplace_back(column.substr(0, column.find(' ')), descending);
  }
  return record;
}

// Every column of the FROM clause's tables in order, as "Table.Column".
std::vector<std::string> AllJoinColumns(TQlbLocalSession& session, const std::vector<JoinStep>& steps) {
  std::vector<std::string> columns;
  for (const JoinStep& step : steps) {
    const int32_t slot = session.RelationNumberByName(step.Table);
    const TQlbRelation& relation = session.DefaultAccessor(slot)->Relation();
    for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) {
      columns.push_back(step.Table + "." + relation.GetColumnDef(n).Name);
    }
  }
  return columns;
}

// The rows of a result set filled from the join's plan, read through a
// cursor, or "error N".
std::vector<std::string> EngineSortedJoinRows(TQlbLocalSession& session, const SortedJoinRecord& record) {
  std::vector<std::string> rows;
  TQlbSolver& solver = *session.Services()->Solver();
  const bool wasStrict = solver.SetStrictArithmetic(true);
  int32_t resultSlot = 0;
  try {
    std::vector<JoinStep> steps = ParseFromClause(session, record.Join.From);
    auto context = std::make_unique<TQlbDbContext>(&session, false);
    std::vector<int32_t> slots;
    for (const JoinStep& step : steps) {
      const int32_t slot = session.RelationNumberByName(step.Table);
      EXPECT_GT(slot, 0) << step.Table;
      if (slot <= 0) return {"no table " + step.Table};
      slots.push_back(slot);
      context->AddAccessor(std::make_unique<TQlbAccessor>(session, "Join", static_cast<uint16_t>(slot)));
    }
    context->SetCurrentSlot(slots.front());
    for (JoinStep& step : steps) {
      if (step.On != nullptr) step.On->Prepare(*context, 0, nullptr);
    }
    std::string code;
    if (!record.Join.Where.empty()) {
      TSqlParser parser;
      parser.Text = AnsiToWide(record.Join.Where);
      std::unique_ptr<TQlbSearchCondition> where = parser.ParseCondition(&session);
      parser.ExpectEnd();
      where->Simplify();
      where->Prepare(*context, 0, nullptr);
      TQlbRelationSet used{};
      const std::u16string source = where->ScriptText();
      const TQlbResult compiled =
          session.Services()->Coder()->CompileCondition(0, static_cast<uint16_t>(slots.front()), code, used, source);
      if (compiled != 0) return {"compile error " + std::to_string(compiled)};
    }
    auto plan = std::make_unique<TQlbQueryExecutionPlan>(session);
    plan->SetContext(*context);
    plan->AddRelationNode(static_cast<uint16_t>(slots.front()));
    for (size_t n = 1; n < steps.size(); ++n) {
      plan->AddRelationNode(static_cast<uint16_t>(slots[n]));
      plan->AddJoinOperator(steps[n].Kind, steps[n].On.get());
    }
    plan->Open();
    plan->SetConditionCode(code);
    std::vector<std::unique_ptr<TQlbColumnDef>> columns;
    for (int32_t slot : slots) {
      const TQlbRelation& relation = *session.Relation(slot);
      for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) {
        std::unique_ptr<TQlbColumnDef> column = relation.GetColumnDef(n).Clone();
        column->OriginSlot = static_cast<uint16_t>(slot);
        column->OriginColumn = static_cast<uint16_t>(n);
        columns.push_back(std::move(column));
      }
    }
    std::string description;
    for (const auto& [column, descending] : record.Order) {
      description += (description.empty() ? "" : ", ") + std::string(descending ? "-" : "") + column;
    }
    for (const std::string& column : AllJoinColumns(session, steps)) description += ", " + column;

    auto result = std::make_unique<TQlbResultSet>(session, "ResultSet");
    result->SetContext(std::move(context));
    result->SetPlan(std::move(plan));
    result->SetColumnDefs(std::move(columns));
    result->SetRowLimit(record.Top);
    TQlbResult outcome = result->SetOrderKey(description);
    if (outcome == 0) outcome = result->Fill();
    if (outcome < 0) {
      rows = {"error " + std::to_string(-outcome)};
    } else {
      resultSlot = session.AddRelation(std::move(result));
      EXPECT_GT(resultSlot, 0);
      TQlbAccessor& cursor = *session.DefaultAccessor(resultSlot);
      for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) rows.push_back(EngineRowText(cursor));
    }
  } catch (const EQlbEngine& e) {
    rows = {"error " + std::to_string(e.ErrorCode)};
  } catch (const ESqlParser& e) {
    rows = {"error " + std::to_string(e.ErrorCode)};
  } catch (const EvrException& e) {
    rows = {e.Message()};
  }
  if (resultSlot > 0) {
    EXPECT_EQ(session.CloseRelation(resultSlot, false, true), 0);
  }
  solver.SetStrictArithmetic(wasStrict);
  return rows;
}

#if QLB_TEST_SQLITE
// SQLite's rows of ORDER BY ... LIMIT over the same FROM clause, ordered by
// every column after the given ones, read column by column.
std::vector<std::string> SqliteSortedJoinRows(SqliteSide& sqlite, TQlbLocalSession& session,
                                              const SortedJoinRecord& record) {
  const std::vector<JoinStep> steps = ParseFromClause(session, record.Join.From);
  const std::vector<std::string> all = AllJoinColumns(session, steps);
  const std::string from = !record.Join.SqliteFrom.empty()
                               ? record.Join.SqliteFrom
                               : record.Join.From + (record.Join.Where.empty() ? "" : " WHERE " + record.Join.Where);
  std::string order;
  for (const auto& [column, descending] : record.Order) {
    order += (order.empty() ? " ORDER BY " : ", ") + column + (descending ? " DESC" : "");
  }
  for (const std::string& column : all) order += (order.empty() ? " ORDER BY " : ", ") + column;
  const std::string limit = record.Top > 0 ? " LIMIT " + std::to_string(record.Top) : std::string();
  std::vector<std::string> rows;
  for (size_t n = 0; n < all.size(); ++n) {
    const std::vector<std::string> values = sqlite.Values("SELECT " + all[n] + " FROM " + from + order + limit);
    rows.resize(values.size());
    for (size_t r = 0; r < values.size(); ++r) rows[r] += (n > 0 ? "|" : "") + values[r];
  }
  return rows;
}
#endif

// "eval [error N] <expression> [over <table>]"
Record ParseEvalLine(const std::string& line, int number) {
  Record record;
  record.Line = number;
  std::string rest = Trim(line.substr(4));
  if (rest.rfind("error ", 0) == 0) {
    rest = rest.substr(6);
    const size_t blank = rest.find(' ');
    record.ErrorCode = std::stoi(rest.substr(0, blank));
    rest = Trim(rest.substr(blank + 1));
  }
  const size_t over = rest.rfind(" over ");
  if (over != std::string::npos) {
    record.Table = Trim(rest.substr(over + 6));
    rest = Trim(rest.substr(0, over));
  }
  record.Expression = rest;
  return record;
}

// ---------------------------------------------------------------------------
// The statement records.

bool HasOrderBy(const std::string& sql) {
  std::string upper = sql;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("ORDER BY") != std::string::npos;
}

// The rows of the statement's result through an accessor, or "error N"
// with the error the session recorded.
std::vector<std::string> EngineStatementRows(TQlbLocalSession& session, const std::string& sql) {
  std::vector<std::string> rows;
  TQlbSolver& solver = *session.Services()->Solver();
  const bool wasStrict = solver.SetStrictArithmetic(true);
  session.Services()->ClearError();
  {
    TQlbStatement statement(&session);
    int32_t result = statement.Parse(AnsiToWide(sql));
    if (result >= 0) result = statement.Prepare();
    if (result >= 0) result = statement.Execute();
    if (result < 0) {
      const int16_t recorded = session.Services()->ErrorCode();
      rows = {"error " + std::to_string(recorded != 0 ? -recorded : -result)};
    } else if (statement.GetResultSet() != 0) {
      TQlbAccessor cursor(session, "Cursor", statement.GetResultSet());
      if (const uint8_t index = statement.GetResultIndexNo(); index != sql::TQlbQuery::kNoIndex) {
        EXPECT_EQ(cursor.SetOrder(kIndexOrder, index), 0) << sql;
      }
      // A result's computed columns are worked out as its rows are read: a
      // failing one fails there.
      try {
        for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) rows.push_back(EngineRowText(cursor));
      } catch (const EQlbEngine& e) {
        rows = {"error " + std::to_string(e.ErrorCode)};
      }
    }
  }
  solver.SetStrictArithmetic(wasStrict);
  if (!HasOrderBy(sql)) std::sort(rows.begin(), rows.end());
  return rows;
}

// The rows a data change statement reports, or "error N" with the error
// the session recorded.
std::string EngineChangeCount(TQlbLocalSession& session, const std::string& sql) {
  InstallApiServices(TQlbEngine::Default());
  session.Services()->ClearError();
  TQlbStatement statement(&session);
  int32_t result = statement.Parse(AnsiToWide(sql));
  if (result >= 0) result = statement.Prepare();
  if (result >= 0) result = statement.Execute();
  if (result >= 0) return std::to_string(result);
  const int16_t recorded = session.Services()->ErrorCode();
  return "error " + std::to_string(recorded != 0 ? -recorded : -result);
}

TEST_P(ConformanceFile, AgreesWithTheExpectedResults) {
  std::ifstream file(GetParam());
  ASSERT_TRUE(file) << GetParam();
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(Trim(line));
  bool onEngine = true;
  bool onSqlite = true;
  bool asScript = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    if (line == "skipif engine") {
      onEngine = false;
    } else if (line == "skipif sqlite" || line == "onlyif engine") {
      onSqlite = false;
    } else if (line == "skipif script") {
      asScript = false;
    } else if (line.rfind("load ", 0) == 0) {
      const std::string table = Trim(line.substr(5));
      ASSERT_LT(i + 1, lines.size());
      std::vector<Column> columns;
      const int loadLine = static_cast<int>(i + 1);
      for (const std::string& part : SplitOutsideParentheses(lines[++i])) {
        const std::string definition = Trim(part);
        const size_t blank = definition.find(' ');
        Column column{definition.substr(0, blank), Trim(definition.substr(blank + 1)), 0, 0};
        if (const size_t as = column.SqlType.find(" AS ("); as != std::string::npos && column.SqlType.back() == ')') {
          column.Calculation = column.SqlType.substr(as + 5, column.SqlType.size() - as - 6);
          column.SqlType = Trim(column.SqlType.substr(0, as));
        }
        std::string typeName = column.SqlType;
        const size_t open = typeName.find('(');
        if (open != std::string::npos) {
          column.Size = std::stoi(typeName.substr(open + 1));
          typeName = typeName.substr(0, open);
        }
        column.Type = TSqlParser::SqlTypeToColumnType(TSqlParser::SqlTypeByName(typeName));
        ASSERT_NE(column.Type, 255) << typeName;
        if (column.Type == kColumnString && column.Size == 0) column.Size = 40;
        if (column.Type == kColumnFloat && column.Size == 0) column.Size = 4;
        columns.push_back(column);
      }
      std::vector<std::string> checks;
      while (i + 1 < lines.size() && lines[i + 1].rfind("check ", 0) == 0) checks.push_back(Trim(lines[++i].substr(6)));
      const bool calculated = !checks.empty() || std::any_of(columns.begin(), columns.end(), [](const Column& c) {
        return !c.Calculation.empty();
      });
      if (calculated) {
        std::vector<LoadRow> loadRows;
        bool rowOnReference = true;
        while (i + 1 < lines.size() && !lines[i + 1].empty()) {
          std::string row = lines[++i];
          if (row == "onlyif engine") {
            rowOnReference = false;
            continue;
          }
          LoadRow loadRow;
          loadRow.OnReference = rowOnReference;
          rowOnReference = true;
          if (row.rfind("refused ", 0) == 0) {
            loadRow.Refused = true;
            row = Trim(row.substr(8));
          }
          loadRow.Values = Split(row, '|');
          loadRows.push_back(std::move(loadRow));
        }
        LoadCalculated(table, columns, checks, loadRows, loadLine);
        continue;
      }
      std::vector<std::vector<std::string>> rows;
      while (i + 1 < lines.size() && !lines[i + 1].empty()) rows.push_back(Split(lines[++i], '|'));
      Load(table, columns, rows);
    } else if (line.rfind("eval ", 0) == 0) {
      Record record = ParseEvalLine(line, static_cast<int>(i + 1));
      record.OnEngine = onEngine;
      record.OnSqlite = onSqlite;
      record.AsScript = asScript;
      if (i + 1 < lines.size() && lines[i + 1].rfind("sqlite:", 0) == 0) record.SqliteExpression = Trim(lines[++i].substr(7));
      if (record.ErrorCode == 0) {
        ASSERT_TRUE(i + 1 < lines.size() && lines[i + 1] == "----") << "line " << record.Line << ": ---- expected";
        ++i;
        while (i + 1 < lines.size() && !lines[i + 1].empty()) record.Expected.push_back(lines[++i]);
      }
      RunRecord(record);
      onEngine = true;
      onSqlite = true;
      asScript = true;
    } else if (line.rfind("parse ", 0) == 0) {
      const int number = static_cast<int>(i + 1);
      std::string statements = Trim(line.substr(6));
      std::vector<std::string> expected;
      if (statements.rfind("error ", 0) == 0) {
        const size_t blank = statements.find(' ', 6);
        expected.push_back(statements.substr(0, blank));
        statements = Trim(statements.substr(blank + 1));
      } else {
        ASSERT_TRUE(i + 1 < lines.size() && lines[i + 1] == "----") << "line " << number << ": ---- expected";
        ++i;
        while (i + 1 < lines.size() && !lines[i + 1].empty()) expected.push_back(lines[++i]);
      }
      if (onEngine) {
        EXPECT_EQ(ParsedLines(statements, number), expected) << GetParam() << " line " << number;
      }
      onEngine = true;
      onSqlite = true;
      asScript = true;
    } else if (line.rfind("filter ", 0) == 0) {
      FilterRecord record = ParseFilterLine(line, static_cast<int>(i + 1));
      record.OnEngine = onEngine;
      record.OnSqlite = onSqlite;
      record.AsScript = asScript;
      if (i + 1 < lines.size() && lines[i + 1].rfind("sqlite:", 0) == 0) {
        record.SqliteCondition = Trim(lines[++i].substr(7));
      }
      if (record.ErrorCode == 0) {
        ASSERT_TRUE(i + 1 < lines.size() && lines[i + 1] == "----") << "line " << record.Line << ": ---- expected";
        ++i;
        while (i + 1 < lines.size() && !lines[i + 1].empty()) record.Expected.push_back(lines[++i]);
      }
      std::vector<std::string> expected = record.Expected;
      if (record.ErrorCode != 0) expected = {"error " + std::to_string(record.ErrorCode)};
      if (record.OnEngine) {
        EXPECT_EQ(EngineFilterRows(Session(), record), expected)
            << GetParam() << " line " << record.Line << ": " << record.Condition;
      }
#if QLB_TEST_SQLITE
      if (record.OnSqlite && record.ErrorCode == 0) {
        EXPECT_EQ(SqliteFilterRows(sqlite_, Session(), record), expected)
            << GetParam() << " line " << record.Line << " (SQLite): " << record.Condition;
      }
#endif
      onEngine = true;
      onSqlite = true;
      asScript = true;
    } else if (line.rfind("join ", 0) == 0 && line.find(" order by ") != std::string::npos) {
      SortedJoinRecord record = ParseSortedJoinLine(line, static_cast<int>(i + 1));
      if (i + 1 < lines.size() && lines[i + 1].rfind("sqlite:", 0) == 0) {
        record.Join.SqliteFrom = Trim(lines[++i].substr(7));
      }
      ASSERT_TRUE(i + 1 < lines.size() && lines[i + 1] == "----") << "line " << i + 1 << ": ---- expected";
      ++i;
      std::vector<std::string> expected;
      while (i + 1 < lines.size() && !lines[i + 1].empty()) expected.push_back(lines[++i]);
      if (onEngine) {
        EXPECT_EQ(EngineSortedJoinRows(Session(), record), expected)
            << GetParam() << " line " << record.Join.Line << ": " << line;
      }
#if QLB_TEST_SQLITE
      if (onSqlite) {
        EXPECT_EQ(SqliteSortedJoinRows(sqlite_, Session(), record), expected)
            << GetParam() << " line " << record.Join.Line << " (SQLite): " << line;
      }
#endif
      onEngine = true;
      onSqlite = true;
      asScript = true;
    } else if (line.rfind("join ", 0) == 0) {
      JoinRecord record = ParseJoinLine(line, static_cast<int>(i + 1));
      record.OnSqlite = onSqlite;
      record.AsScript = asScript;
      if (i + 1 < lines.size() && lines[i + 1].rfind("sqlite:", 0) == 0) record.SqliteFrom = Trim(lines[++i].substr(7));
      ASSERT_TRUE(i + 1 < lines.size() && lines[i + 1] == "----") << "line " << record.Line << ": ---- expected";
      ++i;
      while (i + 1 < lines.size() && !lines[i + 1].empty()) record.Expected.push_back(lines[++i]);
      std::sort(record.Expected.begin(), record.Expected.end());
      if (onEngine) {
        EXPECT_EQ(EngineJoinRows(Session(), record), record.Expected)
            << GetParam() << " line " << record.Line << ": " << line;
      }
#if QLB_TEST_SQLITE
      if (record.OnSqlite) {
        EXPECT_EQ(SqliteJoinRows(sqlite_, Session(), record), record.Expected)
            << GetParam() << " line " << record.Line << " (SQLite): " << line;
      }
#endif
      onEngine = true;
      onSqlite = true;
      asScript = true;
    } else if (line.rfind("query ", 0) == 0 || line.rfind("statement ", 0) == 0) {
      const int number = static_cast<int>(i + 1);
      const bool isQuery = line.rfind("query ", 0) == 0;
      std::string sql = Trim(line.substr(isQuery ? 6 : 10));
      std::vector<std::string> expected;
      if (isQuery && sql.rfind("error ", 0) == 0) {
        sql = sql.substr(6);
        const size_t blank = sql.find(' ');
        expected = {"error " + sql.substr(0, blank)};
        sql = Trim(sql.substr(blank + 1));
        onSqlite = false;
      }
      std::string sqliteSql = sql;
      if (i + 1 < lines.size() && lines[i + 1].rfind("sqlite:", 0) == 0) sqliteSql = Trim(lines[++i].substr(7));
      if (isQuery && expected.empty()) {
        ASSERT_TRUE(i + 1 < lines.size() && lines[i + 1] == "----") << "line " << number << ": ---- expected";
        ++i;
        while (i + 1 < lines.size() && !lines[i + 1].empty()) expected.push_back(lines[++i]);
        if (!HasOrderBy(sql)) std::sort(expected.begin(), expected.end());
      }
      if (onEngine) {
        const std::vector<std::string> rows = EngineStatementRows(Session(), sql);
        if (isQuery) {
          EXPECT_EQ(rows, expected) << GetParam() << " line " << number << ": " << sql;
        } else {
          EXPECT_TRUE(rows.empty() || rows.front().rfind("error ", 0) != 0)
              << GetParam() << " line " << number << ": " << sql << ": " << rows.front();
        }
      }
#if QLB_TEST_SQLITE
      if (onSqlite) {
        if (isQuery) {
          std::vector<std::string> rows = sqlite_.Rows(sqliteSql);
          if (!HasOrderBy(sql)) std::sort(rows.begin(), rows.end());
          EXPECT_EQ(rows, expected) << GetParam() << " line " << number << " (SQLite): " << sqliteSql;
        } else {
          sqlite_.Execute(sqliteSql);
        }
      }
#endif
      onEngine = true;
      onSqlite = true;
      asScript = true;
    } else if (line.rfind("changes ", 0) == 0) {
      const int number = static_cast<int>(i + 1);
      const std::string rest = Trim(line.substr(8));
      const size_t blank = rest.find(' ');
      const std::string expected = rest.substr(0, blank);
      const std::string sql = Trim(rest.substr(blank + 1));
      std::string sqliteSql = sql;
      if (i + 1 < lines.size() && lines[i + 1].rfind("sqlite:", 0) == 0) sqliteSql = Trim(lines[++i].substr(7));
      if (onEngine) {
        EXPECT_EQ(EngineChangeCount(Session(), sql), expected) << GetParam() << " line " << number << ": " << sql;
      }
#if QLB_TEST_SQLITE
      if (onSqlite) {
        sqlite_.Execute(sqliteSql);
        EXPECT_EQ(sqlite_.Rows("SELECT changes()"), std::vector<std::string>{expected})
            << GetParam() << " line " << number << " (SQLite): " << sqliteSql;
      }
#endif
      onEngine = true;
      onSqlite = true;
      asScript = true;
    } else {
      FAIL() << GetParam() << " line " << i + 1 << ": unknown record " << line;
    }
  }
}

std::vector<std::string> SuiteFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(QLB_SQL_CONFORMANCE_DIR)) {
    if (entry.path().extension() == ".test") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

INSTANTIATE_TEST_SUITE_P(Suite, ConformanceFile, ::testing::ValuesIn(SuiteFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = fs::path(info.param).stem().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qlb
