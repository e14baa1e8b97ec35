// Whole-number columns against numbers beyond their ranges, held against
// SQLite: every width (BYTE, SMALLINT, INTEGER, BIGINT) by every comparison
// by constants at, just past and far past its limits (fractions too), each
// written as a constant and as a parameter of a statement prepared once and
// run again with the next value, without an index and with one; then the
// same over joins of mixed widths. Whole-number arithmetic past 64 bits is
// error 43 where SQLite has no whole-number answer either.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OracleSupport.h"
#include "SqlTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"

namespace qlb {
namespace {

struct Width {
  const char* Column;
  std::vector<const char*> Numbers;  // at, past and far past the limits
};

// The limits are in the table's rows; NULLs and small values besides.
const Width kWidths[] = {
    {"s", {"-70000", "-32769", "-32768", "-32767", "0", "2", "2.5", "32766.5", "32767", "32768", "65538", "1e20"}},
    {"b", {"-1000", "-1", "0", "1", "1.5", "254", "255", "255.4", "256", "300", "1e20"}},
    {"i", {"-3000000000", "-2147483649", "-2147483648", "-2147483647", "1", "2147483646.5", "2147483647",
           "2147483648", "3000000000", "-1e20"}},
    {"a", {"-9223372036854775807", "-9223372036854775806", "0", "2", "9223372036854775806", "9223372036854775807",
           "9223372036854775808", "-9223372036854775809", "9.2233720368547758e18", "-9.2233720368547758e18",
           "9223372036854774784.0", "1e19", "-1e19", "1e30"}},
};

const char* const kOperators[] = {"<", "<=", ">", ">=", "=", "<>"};

bool IsWhole64(const std::string& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

class IntegerEdgeTest : public ::testing::Test, public testing::SolverSession {
 protected:
  void SetUp() override {
#if QLB_TEST_SQLITE
    Both("CREATE TABLE E (id INTEGER, s SMALLINT, b BYTE, i INTEGER, a BIGINT)");
    Both("CREATE TABLE X (id INTEGER, s SMALLINT, b BYTE, i INTEGER, a BIGINT)");
    const char* rows[] = {
        "1, 1, 1, 1, 1",
        "2, 2, 2, 2, 2",
        "3, -32767, 255, -2147483647, -9223372036854775807",
        "4, 32767, 254, 2147483647, 9223372036854775807",
        "5, NULL, NULL, NULL, NULL",
        "6, 0, 10, 0, 0",
        "7, 32767, 255, 2147483647, 9223372036854775807",
    };
    for (const char* row : rows) {
      Both(std::string("INSERT INTO E VALUES (") + row + ")");
      Both(std::string("INSERT INTO X VALUES (") + row + ")");
    }
#endif
  }

  // Parsed, prepared and run; the rows of a result, sorted.
  std::vector<std::string> Engine(TQlbStatement& statement) {
    std::vector<std::string> rows;
    Services().ClearError();
    const int32_t result = statement.Execute();
    if (result < 0) return {"error " + std::to_string(-Services().ErrorCode()) + " " + Services().GetErrorText()};
    if (statement.GetResultSet() == 0) return rows;
    TQlbAccessor cursor(Session(), "Cursor", statement.GetResultSet());
    // Computed columns are worked out as the rows are read.
    try {
      for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
        std::string row;
        for (int32_t c = 1; c <= cursor.Relation().GetColumnCount(); ++c) {
          std::string text;
          cursor.GetFieldAsString(c, text);
          row += (c > 1 ? "|" : "") + text;
        }
        rows.push_back(row);
      }
    } catch (const EQlbEngine& e) {
      return {"error " + std::to_string(e.ErrorCode) + " " + WideToAnsi(e.Description)};
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<std::string> Engine(const std::string& sql) {
    TQlbStatement statement(&Session());
    if (statement.Parse(AnsiToWide(sql)) < 0 || statement.Prepare() < 0) {
      return {"error " + std::to_string(-Services().ErrorCode()) + " " + Services().GetErrorText()};
    }
    return Engine(statement);
  }

#if QLB_TEST_SQLITE
  void Both(const std::string& sql) {
    const std::vector<std::string> rows = Engine(sql);
    EXPECT_TRUE(rows.empty()) << sql << ": " << rows.front();
    sqlite_.Exec(sql);
  }

  std::vector<std::string> Sqlite(const std::string& sql) {
    std::vector<std::string> rows = sqlite_.Rows(sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Every width by every comparison by every number, as a constant and as a
  // parameter of one prepared statement per comparison, run for each number
  // in turn; then BETWEEN the outermost numbers and each number.
  void ExpectEveryComparisonAgrees(const std::string& stage) {
    for (const Width& width : kWidths) {
      const std::string column = width.Column;
      for (const char* op : kOperators) {
        const std::string head = "SELECT id FROM E WHERE " + column + " " + op + " ";
        TQlbStatement prepared(&Session());
        ASSERT_EQ(prepared.Parse(AnsiToWide(head + ":p")), 0) << Services().GetErrorText();
        ASSERT_EQ(prepared.Prepare(), 0) << Services().GetErrorText();
        for (const char* number : width.Numbers) {
          const std::string sql = head + number;
          const std::vector<std::string> expected = Sqlite(sql);
          EXPECT_EQ(Engine(sql), expected) << stage << ": " << sql;
          // A parameter takes its column's type: whole numbers of 64 bits only.
          if (!IsWhole64(number)) continue;
          ASSERT_EQ(prepared.SetParam("p", AnsiToWide(number), static_cast<int32_t>(std::string(number).size())), 0)
              << Services().GetErrorText();
          EXPECT_EQ(Engine(prepared), expected) << stage << ": " << head << ":p with " << number;
        }
      }
      TQlbStatement between(&Session());
      const std::string head = "SELECT id FROM E WHERE " + column + " BETWEEN ";
      ASSERT_EQ(between.Parse(AnsiToWide(head + ":p1 AND :p2")), 0) << Services().GetErrorText();
      ASSERT_EQ(between.Prepare(), 0) << Services().GetErrorText();
      const std::string lowest = width.Numbers.front();
      for (const char* number : width.Numbers) {
        for (const auto& [low, high] : {std::pair{lowest, std::string(number)}, std::pair{std::string(number), lowest}}) {
          const std::string sql = head + low + " AND " + high;
          const std::vector<std::string> expected = Sqlite(sql);
          EXPECT_EQ(Engine(sql), expected) << stage << ": " << sql;
          if (!IsWhole64(low) || !IsWhole64(high)) continue;
          ASSERT_EQ(between.SetParam("p1", AnsiToWide(low), static_cast<int32_t>(low.size())), 0);
          ASSERT_EQ(between.SetParam("p2", AnsiToWide(high), static_cast<int32_t>(high.size())), 0);
          EXPECT_EQ(Engine(between), expected) << stage << ": " << head << low << " AND " << high << " (parameters)";
        }
      }
    }
  }

  // Every pair of widths joined by every comparison, in WHERE and in ON.
  void ExpectEveryJoinAgrees(const std::string& stage) {
    const char* columns[] = {"s", "b", "i", "a"};
    for (const char* inner : columns) {
      for (const char* outer : columns) {
        for (const char* op : kOperators) {
          const std::string comparison = std::string("y.") + inner + " " + op + " x." + outer;
          for (const std::string& sql :
               {"SELECT x.id, y.id FROM X x, E y WHERE " + comparison,
                "SELECT x.id, y.id FROM X x INNER JOIN E y ON " + comparison,
                "SELECT x.id FROM X x WHERE EXISTS (SELECT y.id FROM E y WHERE " + comparison + ")"}) {
            EXPECT_EQ(Engine(sql), Sqlite(sql)) << stage << ": " << sql;
          }
        }
      }
    }
  }

  // A statement with one parameter :p declared FLOAT or BIGINT, prepared
  // once and run with each value in turn, against SQLite with the value
  // bound as a double or a 64-bit integer.
  void ExpectParameterRunsAgree(const std::string& sql, bool real, const std::vector<const char*>& values,
                                const std::string& stage) {
    TQlbStatement prepared(&Session());
    ASSERT_EQ(prepared.DeclareParam("p", real ? kColumnFloat : kColumnHugeInt), 0);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sqlite_.Handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    bool first = true;
    for (const std::string value : values) {
      // The first value is set before the statement is prepared, the others
      // after: both ways the parameter is the number it is.
      ASSERT_EQ(prepared.SetParam("p", AnsiToWide(value), static_cast<int32_t>(value.size())), 0)
          << sql << " with " << value << ": " << Services().GetErrorText();
      if (first) {
        ASSERT_EQ(prepared.Parse(AnsiToWide(sql)), 0) << Services().GetErrorText();
        ASSERT_EQ(prepared.Prepare(), 0) << sql << ": " << Services().GetErrorText();
        first = false;
      }
      const int at = sqlite3_bind_parameter_index(statement, ":p");
      if (real) {
        sqlite3_bind_double(statement, at, std::strtod(value.c_str(), nullptr));
      } else {
        sqlite3_bind_int64(statement, at, std::strtoll(value.c_str(), nullptr, 10));
      }
      std::vector<std::string> expected;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
          row += std::string(c > 0 ? "|" : "") + reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        }
        expected.push_back(row);
      }
      sqlite3_reset(statement);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Engine(prepared), expected) << stage << ": " << sql << " with " << value;
    }
    sqlite3_finalize(statement);
  }

  // Every width by every comparison with a FLOAT parameter (fractions and
  // numbers beyond the range) and a BIGINT one (beyond the range, and the
  // value that stands for empty), alone, in a join and in a correlated
  // sub-query.
  void ExpectEveryParameterAgrees(const std::string& stage) {
    struct Values {
      const char* Column;
      std::vector<const char*> Reals;
      std::vector<const char*> Wholes;
    };
    const Values widths[] = {
        {"s",
         {"0.5", "-0.5", "1.5", "-32767.5", "-32766.5", "32766.5", "32767.5", "-40000.0", "1e20"},
         {"2", "-32768", "-32767", "32768", "-70000", "70000"}},
        {"b", {"0.5", "-0.5", "254.5", "255.5", "1000.0"}, {"1", "-1", "0", "255", "256"}},
        {"i",
         {"0.5", "-2147483647.5", "-2147483646.5", "2147483646.5", "2147483647.5", "-1e19"},
         {"2", "-2147483648", "-2147483647", "2147483648", "-3000000000"}},
        {"a",
         {"0.5", "-1.5", "1e19", "-1e19", "9.2233720368547758e18"},
         {"2", "-9223372036854775808", "-9223372036854775807", "9223372036854775807"}},
    };
    for (const Values& width : widths) {
      const std::string c = width.Column;
      std::vector<std::string> statements;
      for (const char* op : kOperators) statements.push_back("SELECT id FROM E WHERE " + c + " " + op + " :p");
      statements.push_back("SELECT id FROM E WHERE " + c + " BETWEEN :p AND 2");
      statements.push_back("SELECT id FROM E WHERE :p > " + c + " OR " + c + " IN (1, :p)");
      statements.push_back("SELECT x.id, y.id FROM X x INNER JOIN E y ON y.id = x.id WHERE y." + c + " <> :p");
      statements.push_back("SELECT x.id FROM X x WHERE x.id <= (SELECT MAX(y.id) FROM E y WHERE y." + c +
                           " >= x." + c + " AND y." + c + " > :p)");
      for (const std::string& sql : statements) {
        ExpectParameterRunsAgree(sql, true, width.Reals, stage);
        ExpectParameterRunsAgree(sql, false, width.Wholes, stage);
      }
    }
  }

  // The kind of SQLite's single answer: "error", "real" or "integer".
  std::string SqliteKind(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(sqlite_.Handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return "error";
    const int step = sqlite3_step(statement);
    const std::string kind = step != SQLITE_ROW                                   ? "error"
                             : sqlite3_column_type(statement, 0) == SQLITE_FLOAT ? "real"
                                                                                 : "integer";
    sqlite3_finalize(statement);
    return kind;
  }

  testing::SqliteMemory sqlite_;
#endif
};

TEST_F(IntegerEdgeTest, NumbersBeyondAColumnsRangeCompareAsTheyAre) {
  QLB_NEED_ORACLE(QLB_TEST_SQLITE, "libsqlite3-dev");
#if QLB_TEST_SQLITE
  ExpectEveryComparisonAgrees("no index");
  for (const char* column : {"s", "b", "i", "a"}) {
    Both(std::string("CREATE INDEX E_") + column + " ON E (" + column + ")");
  }
  ExpectEveryComparisonAgrees("indexed");
#endif
}

TEST_F(IntegerEdgeTest, ParametersWithFractionsOrBeyondTheRangeCompareAsTheyAre) {
  QLB_NEED_ORACLE(QLB_TEST_SQLITE, "libsqlite3-dev");
#if QLB_TEST_SQLITE
  ExpectEveryParameterAgrees("no index");
  for (const char* column : {"s", "b", "i", "a"}) {
    Both(std::string("CREATE INDEX E_") + column + " ON E (" + column + ")");
  }
  ExpectEveryParameterAgrees("indexed");
#endif
}

TEST_F(IntegerEdgeTest, JoinsOfMixedWidthsCompareAsTheNumbersAre) {
  QLB_NEED_ORACLE(QLB_TEST_SQLITE, "libsqlite3-dev");
#if QLB_TEST_SQLITE
  // The outer values beyond the inner column's range.
  Both("INSERT INTO X VALUES (8, 32767, 255, 70000, 3000000000)");
  Both("INSERT INTO X VALUES (9, -32767, 1, -70000, -3000000000)");
  ExpectEveryJoinAgrees("no index");
  for (const char* column : {"s", "b", "i", "a"}) {
    Both(std::string("CREATE INDEX E_") + column + " ON E (" + column + ")");
  }
  ExpectEveryJoinAgrees("indexed");
#endif
}

// Near the limits both give the same numbers; past them SQLite goes on in
// reals or fails, and the dialect fails with 43.
TEST_F(IntegerEdgeTest, WholeNumberArithmeticPastSixtyFourBitsIsError43) {
  QLB_NEED_ORACLE(QLB_TEST_SQLITE, "libsqlite3-dev");
#if QLB_TEST_SQLITE
  const char* agreeing[] = {
      "SELECT a - 1, a + 0, - a, a * 1, a DIV 1 FROM E WHERE id = 4",
      "SELECT i * i, i * i * 2, - i FROM E WHERE id = 3",
      "SELECT SUM(a) FROM E WHERE id IN (3, 4)",
      "SELECT SUM(i) FROM E",
  };
  for (const std::string sql : agreeing) {
    std::string sqliteSql = sql;
    if (const size_t div = sqliteSql.find(" DIV "); div != std::string::npos) sqliteSql.replace(div, 5, " / ");
    EXPECT_EQ(Engine(sql), Sqlite(sqliteSql)) << sql;
  }
  // What SQLite answers: "error", "real", or "" where it answers with rows
  // of its own (a condition computed in reals).
  struct Case {
    const char* Sql;
    const char* Sqlite;
  };
  const Case overflowing[] = {
      {"SELECT a + a FROM E WHERE id = 4", "real"},
      {"SELECT a * 2 FROM E WHERE id = 4", "real"},
      {"SELECT a - 2 FROM E WHERE id = 3", "real"},
      {"SELECT 2 - a - a FROM E WHERE id = 4", "real"},
      {"SELECT i * i * i FROM E WHERE id = 4", "real"},
      {"SELECT SUM(a) FROM E WHERE id IN (2, 4)", "error"},
      {"SELECT SUM(a) FROM E WHERE id IN (4, 7)", "error"},
      {"SELECT id FROM E WHERE a * 3 > 0", ""},
      {"SELECT id FROM E WHERE - (a - 1) > 0", ""},
  };
  for (const Case& c : overflowing) {
    const std::vector<std::string> rows = Engine(c.Sql);
    ASSERT_FALSE(rows.empty()) << c.Sql;
    EXPECT_EQ(rows.front().rfind("error 43 ", 0), 0u) << c.Sql << ": " << rows.front();
    if (*c.Sqlite != '\0') {
      EXPECT_EQ(SqliteKind(c.Sql), c.Sqlite) << c.Sql;
    }
  }
#endif
}

// The lowest value of 64 bits lies inside them: as a result of a sum, of
// arithmetic over an aggregate, of DISTINCT, grouping, a set operation or a
// sorted result it is the answer SQLite gives, not error 43. (Stored into a
// table it stays refused: it stands for empty there.)
TEST_F(IntegerEdgeTest, TheLowestWholeNumberIsAResultLikeAnyOther) {
  QLB_NEED_ORACLE(QLB_TEST_SQLITE, "libsqlite3-dev");
#if QLB_TEST_SQLITE
  Both("CREATE TABLE L (id INTEGER, a BIGINT, s SMALLINT)");
  Both("INSERT INTO L VALUES (1, -1, 1)");
  Both("INSERT INTO L VALUES (2, -9223372036854775807, 1)");
  Both("INSERT INTO L VALUES (3, 5, 2)");
  const char* queries[] = {
      "SELECT SUM(a) FROM L WHERE id < 3",
      "SELECT MIN(a) - 1 FROM L",
      "SELECT s, SUM(a) FROM L GROUP BY s",
      "SELECT s, MIN(a) - 1 FROM L GROUP BY s HAVING MIN(a) - 1 < 0",
      "SELECT DISTINCT a - 1 FROM L",
      "SELECT a - 1 FROM L ORDER BY 1",
      "SELECT a - 1 FROM L UNION SELECT a FROM L",
      "SELECT id FROM L WHERE a - 1 IN (SELECT MIN(a) - 1 FROM L)",
  };
  for (const std::string sql : queries) EXPECT_EQ(Engine(sql), Sqlite(sql)) << sql;
  for (const char* refused : {"UPDATE L SET a = a - 1 WHERE id = 2", "UPDATE L SET a = -9223372036854775808 WHERE id = 1",
                              "SELECT DISTINCT a * 2 FROM L"}) {
    const std::vector<std::string> stored = Engine(refused);
    ASSERT_FALSE(stored.empty()) << refused;
    EXPECT_EQ(stored.front().rfind("error 43 ", 0), 0u) << refused << ": " << stored.front();
  }
  // Written as a literal it is a number like any other: where no row is
  // changed, nothing is refused.
  EXPECT_EQ(Engine("UPDATE L SET a = -9223372036854775808 WHERE id = 99"), std::vector<std::string>{});
  EXPECT_EQ(Engine("SELECT id FROM L WHERE a > -9223372036854775808"), Sqlite("SELECT id FROM L WHERE a > -9223372036854775808"));
#endif
}

}  // namespace
}  // namespace qlb
