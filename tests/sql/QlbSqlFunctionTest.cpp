// The dialect's functions, CAST, CASE and the aggregates, on a real session:
// aggregates driven by the reset and accumulate visitors over generated rows
// against SQLite over the same rows, EXTRACT against <chrono>, the renderings
// (SQL text parses back to itself; engine-language text runs to the same
// value) and the errors of preparing.
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbMemberSignatures.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace sql_function_test {

// Reads one expression without a statement around it. ExpectEnd makes left-over text an error,
// which is how CURRENT_DATE() fails in the grammar test below: the brackets come after a complete
// expression. The result is not prepared, so it can be rendered and compared but has no type or
// value yet.
std::unique_ptr<TQlbExpression> Parse(std::u16string_view text) {
  TSqlParser parser;
  parser.Text = text;
  parser.Start(nullptr);
  auto expression = parser.ParseExpression();
  parser.ExpectEnd();
  return expression;
}

std::string RealText(double value) {
  char buffer[40];
  // Twelve significant digits hide differences in the last bits between two ways of summing. A
  // whole number loses its decimals: 5.0 is written as 5 and so equals an integer 5.
  std::snprintf(buffer, sizeof buffer, "%.12g", value);
  return buffer;
}

// A value as both sides of a comparison write it.
std::string ValueText(const TQlbVariant& value) {
  // The text depends on the value and not on its type: an integer and a whole real give the same
  // digits. That lets results be compared where one side computes in integers and the other in
  // reals.
  switch (value.Tag) {
    case etNothing: return "NULL";
    case etInteger: return std::to_string(value.PayloadInt64());
    case etReal: return RealText(value.PayloadDouble());
    case etString: return WideToAnsi(value.Text);
    default: return QlbVarToText(value);
  }
}

// Nums: 1 Grp (LongInt), 2 V (LongInt, nullable), 3 R (Float), 4 S (String
// 10, nullable; small letters only, which both sides order alike); generated
// rows in groups 0..kGroups - 1.
constexpr int kGroups = 6;
// About 40 rows fall into each group, enough for the third or tenth value of a group and, with 240
// in all, too few for the thousandth that one MAXN case asks for.
constexpr int kRows = 240;

// The test base class has a Run of its own, so the name would be ambiguous among the two bases;
// the using declaration below picks the session's.
class SqlFunctionTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;

  // Fills the engine's table and the SQLite table with the same rows, one by one in the same
  // order. The order matters, because FIRST, LAST and PICK depend on it.
  SqlFunctionTest() {
    const std::vector<testing::TableColumn> columns = {
        {"Grp", kColumnLongInt},
        {"V", kColumnLongInt, 0, kColumnFlagNullByte | kColumnFlagNullable},
        {"R", kColumnFloat, 2},
        {"S", kColumnString, 10, kColumnFlagNullByte | kColumnFlagNullable}};
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Nums", testing::ColumnInfos(columns)), 0)
        << Services().GetErrorText();
    nums_ = Session().OpenTableByName(u"Nums", u"", 15, false, false);
    EXPECT_GT(nums_, 0) << Services().GetErrorText();
#if QLB_TEST_SQLITE
    // The database is in memory, so it starts empty for each test and leaves no file.
    sqlite3_open(":memory:", &db_);
    // SQLite numbers the rows as they are inserted, so ORDER BY rowid in the queries below gives
    // the order in which the engine's records were appended.
    Exec("CREATE TABLE Nums(Grp INTEGER, V INTEGER, R REAL, S TEXT)");
#endif
    // The seed is fixed, so a failure can be repeated with the same rows.
    std::mt19937 random(20'261'214);
    const char* const words[] = {"a", "b", "c", "pear", "apple", "zed"};
    TQlbAccessor& nums = Nums();
    for (int n = 0; n < kRows; ++n) {
      const int grp = static_cast<int>(random() % kGroups);
      // Group 5 holds nulls only in V and S.
      const bool nullV = grp == 5 || random() % 5 == 0;
      // About a quarter of the texts outside group 5 are null, and the nulls in V fall
      // independently of them, so rows with one, both or neither occur.
      const bool nullS = grp == 5 || random() % 4 == 0;
      const int v = static_cast<int>(random() % 2001) - 1000;
      // The number is put together once as text, from a whole part and two decimals, and both
      // databases get that text. Neither is given a double that has been printed and read again.
      const std::string r = std::to_string(static_cast<int>(random() % 100000) - 50000) + "." +
                            std::to_string(random() % 100 / 10) + std::to_string(random() % 10);
      const std::string s = words[random() % 6];
      // The record is cleared first; a field not set afterwards stays null, which is all that the
      // two conditions below need to do for a missing value.
      EXPECT_EQ(nums.InitRecord(true), 0);
      EXPECT_EQ(nums.SetFieldAsString(1, AnsiToWide(std::to_string(grp)), false), 0);
      if (!nullV) {
        EXPECT_EQ(nums.SetFieldAsString(2, AnsiToWide(std::to_string(v)), false), 0);
      }
      EXPECT_EQ(nums.SetFieldAsString(3, AnsiToWide(r), false), 0);
      if (!nullS) {
        EXPECT_EQ(nums.SetFieldAsString(4, AnsiToWide(s), false), 0);
      }
      EXPECT_EQ(nums.AppendRecord(), 0) << Services().GetErrorText();
#if QLB_TEST_SQLITE
      // The words contain no quotation marks, so they can be put into the statement as they are.
      Exec("INSERT INTO Nums VALUES(" + std::to_string(grp) + ", " + (nullV ? "NULL" : std::to_string(v)) + ", " + r +
           ", " + (nullS ? "NULL" : "'" + s + "'") + ")");
#endif
    }
    // Column names in the expressions are resolved against the current table. Tests that read
    // Items set another slot before they prepare anything.
    Session().Context().SetCurrentSlot(nums_);
  }

  ~SqlFunctionTest() override {
#if QLB_TEST_SQLITE
    sqlite3_close(db_);
#endif
  }

  TQlbAccessor& Nums() { return *Session().DefaultAccessor(nums_); }

  // Types are settled and names resolved by Prepare, so an expression has to come from here, not
  // from Parse, before it is computed. Errors of preparing leave as exceptions.
  std::unique_ptr<TQlbExpression> Prepared(std::u16string_view text) {
    auto expression = Parse(text);
    expression->Prepare(Session().Context(), 0, nullptr);
    return expression;
  }

  // The expression's value for each group, driven by the two visitors the
  // way grouping drives them: reset, then one accumulation per row.
  std::vector<std::string> Grouped(std::u16string_view text) {
    auto expression = Prepared(text);
    std::vector<std::string> values;
    TQlbAccessor& nums = Nums();
    for (int grp = 0; grp < kGroups; ++grp) {
      // The reset clears what the group before has accumulated, since the same expression object
      // serves all six groups.
      TQlbResetAggregationsVisitor reset;
      expression->Accept(reset);
      for (TQlbResult r = nums.First(); r == 0; r = nums.Next()) {
        TQlbVariant group;
        EXPECT_EQ(nums.GetFieldValue(1, group), 0);
        // The whole table is walked for each group and the other groups' rows are passed over, so
        // a group's rows need not stand together.
        if (group.PayloadInt64() != grp) continue;
        // The visitor makes each aggregate take in the record the table stands on, so there has to
        // be one pass for each row of the group.
        TQlbCalcAggregationsVisitor calc;
        expression->Accept(calc);
      }
      TQlbVariant value;
      // The walk is over and no record is current for the group, so the value has to come from
      // what the aggregates have gathered.
      expression->Compute(value);
      values.push_back(ValueText(value));
    }
    return values;
  }

  // The engine error Prepare raises, as "code detail"; empty for none.
  std::string PrepareError(std::u16string_view text) {
    // Code and detail are joined into one text so that a test can compare both at once, as in "44
    // Float->Memo".
    try {
      Prepared(text);
    } catch (const EQlbEngine& e) {
      return std::to_string(e.ErrorCode) + " " + WideToAnsi(e.Description);
    }
    return {};
  }

#if QLB_TEST_SQLITE
  void Exec(const std::string& sql) {
    char* message = nullptr;
    // On failure the statement and the database's own message are both shown; without them a
    // broken query in a table of cases would be hard to find.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << message;
  }

  // The first value of a query; NULL without a row.
  std::string SqliteValue(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    // A query without a row and a row with a null give the same text. The engine's MAXN past the
    // end of a group is a null, and its SQLite counterpart with OFFSET 999 returns no row, so the
    // two agree.
    std::string value = "NULL";
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      switch (sqlite3_column_type(statement, 0)) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER: value = std::to_string(sqlite3_column_int64(statement, 0)); break;
        // Reals go through the same rounding as the engine's values; otherwise the last digits
        // would make equal sums differ.
        case SQLITE_FLOAT: value = RealText(sqlite3_column_double(statement, 0)); break;
        default: value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)); break;
      }
    }
    // A statement has to be finalized before the connection is closed in the destructor, and the
    // text of the column is copied above because it belongs to the statement.
    sqlite3_finalize(statement);
    return value;
  }

  // The SQLite query for each group; "%g" stands for the group number.
  std::vector<std::string> SqliteGrouped(const std::string& query) {
    std::vector<std::string> values;
    for (int grp = 0; grp < kGroups; ++grp) {
      std::string sql = query;
      // The search starts at the front each time. It comes to an end because the digits put in
      // never form a new placeholder.
      for (size_t at = sql.find("%g"); at != std::string::npos; at = sql.find("%g")) {
        sql.replace(at, 2, std::to_string(grp));
      }
      values.push_back(SqliteValue(sql));
    }
    return values;
  }

  sqlite3* db_ = nullptr;
#endif
  int16_t nums_ = 0;
};

#if QLB_TEST_SQLITE
TEST_F(SqlFunctionTest, AggregatesAgreeWithSqlitePerGroup) {
  struct Case {
    std::u16string Engine;
    std::string Sqlite;
  };
  // The SQLite side spells out the engine's rules. FIRST and LAST pass over nulls. MAXN and MINN
  // count equal values separately, so the third largest of 9, 9, 7 is 7. PICK takes the last row
  // that meets its condition and has a value. Group 5, whose V and S are all null, checks each of
  // these without any value.
  const Case cases[] = {
      {u"COUNT(*)", "SELECT COUNT(*) FROM Nums WHERE Grp = %g"},
      {u"COUNT(V)", "SELECT COUNT(V) FROM Nums WHERE Grp = %g"},
      {u"SUM(V)", "SELECT SUM(V) FROM Nums WHERE Grp = %g"},
      {u"SUM(R)", "SELECT SUM(R) FROM Nums WHERE Grp = %g"},
      {u"AVG(V)", "SELECT AVG(V) FROM Nums WHERE Grp = %g"},
      {u"MIN(V)", "SELECT MIN(V) FROM Nums WHERE Grp = %g"},
      {u"MAX(V)", "SELECT MAX(V) FROM Nums WHERE Grp = %g"},
      {u"MAX(R)", "SELECT MAX(R) FROM Nums WHERE Grp = %g"},
      {u"MIN(S)", "SELECT MIN(S) FROM Nums WHERE Grp = %g"},
      {u"MAX(V * 2) - MIN(V) + 1", "SELECT MAX(V * 2) - MIN(V) + 1 FROM Nums WHERE Grp = %g"},
      {u"SUM(V) + COUNT(*)", "SELECT SUM(V) + COUNT(*) FROM Nums WHERE Grp = %g"},
      {u"Round(AVG(R), 2)", "SELECT round(AVG(R), 2) FROM Nums WHERE Grp = %g"},
      {u"FIRST(V)", "SELECT V FROM Nums WHERE Grp = %g AND V IS NOT NULL ORDER BY rowid LIMIT 1"},
      {u"LAST(S)", "SELECT S FROM Nums WHERE Grp = %g AND S IS NOT NULL ORDER BY rowid DESC LIMIT 1"},
      {u"MAXN(V, 1)", "SELECT V FROM Nums WHERE Grp = %g AND V IS NOT NULL ORDER BY V DESC LIMIT 1 OFFSET 0"},
      {u"MAXN(V, 3)", "SELECT V FROM Nums WHERE Grp = %g AND V IS NOT NULL ORDER BY V DESC LIMIT 1 OFFSET 2"},
      {u"MAXN(S, 4)", "SELECT S FROM Nums WHERE Grp = %g AND S IS NOT NULL ORDER BY S DESC LIMIT 1 OFFSET 3"},
      {u"MINN(V, 2)", "SELECT V FROM Nums WHERE Grp = %g AND V IS NOT NULL ORDER BY V LIMIT 1 OFFSET 1"},
      {u"MINN(R, 10)", "SELECT R FROM Nums WHERE Grp = %g ORDER BY R LIMIT 1 OFFSET 9"},
      {u"MAXN(V, 1000)", "SELECT V FROM Nums WHERE Grp = %g AND V IS NOT NULL ORDER BY V DESC LIMIT 1 OFFSET 999"},
      {u"PICK(V FROM S = 'b')",
       "SELECT V FROM Nums WHERE Grp = %g AND S = 'b' AND V IS NOT NULL ORDER BY rowid DESC LIMIT 1"},
      {u"PICK(S FROM V > 500 AND R < 0)",
       "SELECT S FROM Nums WHERE Grp = %g AND V > 500 AND R < 0 AND S IS NOT NULL ORDER BY rowid DESC LIMIT 1"},
      {u"SUM(CASE WHEN S = 'a' THEN 1 ELSE 0 END)", "SELECT SUM(CASE WHEN S = 'a' THEN 1 ELSE 0 END) FROM Nums "
                                                      "WHERE Grp = %g"},
      {u"CASE WHEN COUNT(V) > 35 THEN MAX(V) ELSE MIN(V) END",
       "SELECT CASE WHEN COUNT(V) > 35 THEN MAX(V) ELSE MIN(V) END FROM Nums WHERE Grp = %g"},
  };
  for (const Case& c : cases) {
    // Six values are compared at once, so the message shows for which groups the two sides differ.
    EXPECT_EQ(Grouped(c.Engine), SqliteGrouped(c.Sqlite)) << WideToAnsi(c.Engine);
  }
}
#endif

TEST_F(SqlFunctionTest, AggregatesOfAnEmptyGroup) {
  // Group 5 has no value in V: COUNT gives 0, the others NULL.
  for (const auto& [text, expected] : std::map<std::u16string, std::string>{
           {u"COUNT(V)", "0"}, {u"SUM(V)", "NULL"}, {u"AVG(V)", "NULL"}, {u"MAX(V)", "NULL"}, {u"FIRST(V)", "NULL"},
           {u"MAXN(V, 2)", "NULL"}}) {
    // Group 5 is the last one, so its value is at the end of the list. These expectations are
    // written out and hold in builds without SQLite too.
    EXPECT_EQ(Grouped(text).back(), expected) << WideToAnsi(text);
  }
}

TEST_F(SqlFunctionTest, AggregatesOfTheItems) {
  // Items holds Qty 3, 5, 7 and Price 1.5, 2.25, 0.5.
  Session().Context().SetCurrentSlot(ItemsSlot());
  // Works like Grouped, but takes each row of Items into one group. The slot set above must be
  // current when this runs, because the expression is prepared in here.
  auto run = [&](std::u16string_view text) {
    auto expression = Prepared(text);
    TQlbResetAggregationsVisitor reset;
    expression->Accept(reset);
    for (TQlbResult r = Items().First(); r == 0; r = Items().Next()) {
      TQlbCalcAggregationsVisitor calc;
      expression->Accept(calc);
    }
    TQlbVariant value;
    expression->Compute(value);
    return ValueText(value);
  };
  EXPECT_EQ(run(u"AVG(Qty)"), "5");
  // 4.25 divided by 3, cut to the twelve digits of RealText.
  EXPECT_EQ(run(u"AVG(Price)"), "1.41666666667");
  EXPECT_EQ(run(u"SUM(Qty) * 2"), "30");
  EXPECT_EQ(run(u"MAXN(Qty, 2)"), "5");
  // The prices in ascending order are 0.5, 1.5 and 2.25, so the third is the largest and, one line
  // on, a fourth does not exist.
  EXPECT_EQ(run(u"MINN(Price, 3)"), "2.25");
  EXPECT_EQ(run(u"MINN(Price, 4)"), "NULL");
  // Two aggregates in one expression each keep their own state: Plum is the last name, Apple the
  // first.
  EXPECT_EQ(run(u"LAST(Name) || FIRST(Name)"), "PlumApple");
  EXPECT_EQ(run(u"COUNT(*)"), "3");
}

TEST_F(SqlFunctionTest, ExtractAgreesWithChrono) {
  using namespace std::chrono;
  // Ordered from Sunday because it is indexed with c_encoding, where Sunday is 0. The WEEKDAY
  // number uses iso_encoding instead, with Monday 1 and Sunday 7.
  static const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::mt19937 random(4711);
  for (int n = 0; n < 150; ++n) {
    // 73000 days are a little under 200 years, so the dates run from 1900 to 2099 and include
    // 1900, which is not a leap year, and 2000, which is.
    const sys_days day = sys_days{year{1900} / January / 1} + days{static_cast<int>(random() % 73000)};
    const year_month_day date{day};
    const weekday weekDay{day};
    const int hour = static_cast<int>(random() % 24);
    const int minute = static_cast<int>(random() % 60);
    const int second = static_cast<int>(random() % 60);
    const int millisecond = static_cast<int>(random() % 1000);
    // ISO week: the week of the Thursday of the date's week.
    const sys_days thursday = day + days{4 - static_cast<int>(weekDay.iso_encoding())};
    const year_month_day thursdayDate{thursday};
    // The year is that of the Thursday and may differ from the date's own. For Sunday 2021-01-03
    // the Thursday is 2020-12-31, 365 days after the start of 2020; 365 / 7 is 52, plus 1 gives
    // week 53.
    const int isoWeek = (thursday - sys_days{thursdayDate.year() / January / 1}).count() / 7 + 1;
    // The stamp is written as a function call with plain numbers, so that no date format has to be
    // agreed on between the two sides.
    const std::string stamp = "MAKEDATETIMEX(" + std::to_string(static_cast<int>(date.year())) + "," +
                              std::to_string(static_cast<unsigned>(date.month())) + "," +
                              std::to_string(static_cast<unsigned>(date.day())) + "," + std::to_string(hour) + "," +
                              std::to_string(minute) + "," + std::to_string(second) + "," +
                              std::to_string(millisecond) + ")";
    const std::map<std::string, std::string> expected = {
        {"YEAR", std::to_string(static_cast<int>(date.year()))},
        {"MONTH", std::to_string(static_cast<unsigned>(date.month()))},
        {"DAY", std::to_string(static_cast<unsigned>(date.day()))},
        {"WEEKDAY", std::to_string(weekDay.iso_encoding())},
        {"WEEKDAYNAME", kDayNames[weekDay.c_encoding()]},
        {"WEEK", std::to_string(isoWeek)},
        {"HOUR", std::to_string(hour)},
        {"MINUTE", std::to_string(minute)},
        {"SECOND", std::to_string(second)},
        {"MILLISECOND", std::to_string(millisecond)},
    };
    for (const auto& [field, value] : expected) {
      auto expression = Prepared(AnsiToWide("EXTRACT(" + field + " FROM " + stamp + ")"));
      TQlbVariant result;
      expression->Compute(result);
      // Numbers and the day name are compared as text, which lets one table hold both.
      EXPECT_EQ(ValueText(result), value) << field << " of " << stamp;
    }
  }
  // A date alone is a time stamp at midnight.
  auto year = Prepared(u"EXTRACT(YEAR FROM DATE '2004-01-31') + EXTRACT(HOUR FROM DATE '2004-01-31')");
  TQlbVariant value;
  // The hour adds 0, so the sum is the bare year; any other time of day would show in it.
  year->Compute(value);
  EXPECT_EQ(ValueText(value), "2004");
  // The day name is the one text among the fields; the type is known after preparing, before a row
  // is read.
  EXPECT_EQ(Prepared(u"EXTRACT(WEEKDAYNAME FROM DATE '2004-01-31')")->Type, kColumnString);
  EXPECT_EQ(Prepared(u"EXTRACT(YEAR FROM DATE '2004-01-31')")->Type, kColumnLongInt);
}

TEST_F(SqlFunctionTest, SqlTextParsesBackToTheSameTree) {
  struct Case {
    std::u16string Text;
    std::u16string Sql;
  };
  // The rendering settles on one spelling: upper-case names, no blanks after the commas of the
  // MAKE functions, BOTH and a blank filled in where TRIM leaves them out, and DECIMAL for FLOAT
  // and DOUBLE PRECISION alike.
  const Case cases[] = {
      {u"maxn(Qty, 3)", u"MAXN(Qty, 3)"},
      {u"MINN(Qty, 1 + 1)", u"MINN(Qty, 1 + 1)"},
      {u"MakeDateX(2024, 2, 29)", u"MAKEDATEX(2024,2,29)"},
      {u"MAKEDATETIMEX(2024, 2, 29, 1, 2, 3, 4)", u"MAKEDATETIMEX(2024,2,29,1,2,3,4)"},
      {u"MAKETIMEX(1, 2, 3, 4)", u"MAKETIMEX(1,2,3,4)"},
      {u"count(*)", u"COUNT(*)"},
      {u"COUNT(Extra)", u"COUNT(Extra)"},
      {u"LEN(Name) + CHAR_LENGTH(Name)", u"LEN(Name) + CHAR_LENGTH(Name)"},
      {u"SUBSTRING(Name FROM 2)", u"SUBSTRING(Name FROM 2)"},
      {u"SUBSTRING(Name FROM 2 FOR Qty)", u"SUBSTRING(Name FROM 2 FOR Qty)"},
      {u"TRIM(Name)", u"TRIM(BOTH ' ' FROM Name)"},
      {u"TRIM(LEADING '0' FROM Name)", u"TRIM(LEADING '0' FROM Name)"},
      {u"TRIM(TRAILING FROM Name)", u"TRIM(TRAILING ' ' FROM Name)"},
      {u"extract(weekdayname from CURRENT_DATE)", u"EXTRACT(WEEKDAYNAME FROM CURRENT_DATE)"},
      {u"CAST(Qty AS FLOAT)", u"CAST(Qty AS DECIMAL)"},
      {u"CAST(Qty AS VARCHAR(12))", u"CAST(Qty AS VARCHAR(12))"},
      {u"CAST(Price AS DOUBLE PRECISION(8))", u"CAST(Price AS DECIMAL)"},
      {u"-CEILING(Price) * FLOOR(-Price)", u"-CEILING(Price)*FLOOR(-Price)"},
      {u"LOG(Qty) + EXP(1) + SIN(0) + COS(0) + ARCTAN(1) + SQRT(4)",
       u"LOG(Qty) + EXP(1) + SIN(0) + COS(0) + ARCTAN(1) + SQRT(4)"},
      {u"FULLTEXTRANK(Name, 'x')", u"FULLTEXTRANK(Name, 'x')"},
      {u"AVG(Qty) + SUM(Price) - MIN(Qty) + MAX(Qty) + FIRST(Qty) + LAST(Qty)",
       u"AVG(Qty) + SUM(Price) - MIN(Qty) + MAX(Qty) + FIRST(Qty) + LAST(Qty)"},
      {u"CURRENT_TIME", u"CURRENT_TIME"},
  };
  for (const Case& c : cases) {
    auto tree = Parse(c.Text);
    EXPECT_EQ(tree->SqlText(), c.Sql) << WideToAnsi(c.Text);
    // The second round starts from the rendered text. If rendering lost or changed something that
    // counts, the tree read back would differ or its text would move on again.
    auto again = Parse(tree->SqlText());
    EXPECT_EQ(again->SqlText(), c.Sql) << WideToAnsi(c.Text);
    // Trees are compared, not texts, because two different trees could be written alike.
    EXPECT_TRUE(again->Equals(*tree)) << WideToAnsi(c.Text);
    EXPECT_TRUE(tree->CreateCopy()->Equals(*tree)) << WideToAnsi(c.Text);
  }
  // Functions differ by their code, casts by their target.
  for (const auto& [a, b] : {std::pair{u"MAX(Qty)", u"MIN(Qty)"}, {u"UPPER(Name)", u"LOWER(Name)"},
                             {u"EXTRACT(YEAR FROM CURRENT_DATE)", u"EXTRACT(MONTH FROM CURRENT_DATE)"},
                             {u"CAST(Qty AS VARCHAR(5))", u"CAST(Qty AS VARCHAR(6))"},
                             {u"MAXN(Qty, 2)", u"MAXN(Qty, 3)"}}) {
    // Without these pairs an Equals that said yes to everything would pass the checks above.
    EXPECT_FALSE(Parse(a)->Equals(*Parse(b))) << WideToAnsi(a);
  }
}

TEST_F(SqlFunctionTest, PickAndCaseRender) {
  struct Case {
    std::u16string Text;
    std::u16string Sql;
    std::u16string Script;
  };
  // In the engine language a CASE becomes nested Choice calls: the next WHEN takes the place of
  // the ELSE, and NULL fills a missing one. The form with a value after CASE is turned into
  // comparisons while parsing, so Qty WHEN 1 is written back as Qty = 1.
  const Case cases[] = {
      {u"PICK(Qty FROM Name = 'Pear')", u"PICK(Qty FROM Name = 'Pear')", u"PICK({Qty}, {Name} = 'Pear')"},
      {u"case when Qty > 3 then 'a' when Qty > 1 then 'b' end",
       u"CASE WHEN Qty > 3 THEN 'a' WHEN Qty > 1 THEN 'b' END",
       u"Choice(Sel({Qty} > 3), 'a', Choice(Sel({Qty} > 1), 'b', NULL))"},
      {u"CASE Qty WHEN 1 THEN 2 ELSE 3 END", u"CASE WHEN Qty = 1 THEN 2 ELSE 3 END",
       u"Choice(Sel({Qty} = 1), 2, 3)"},
      {u"-CASE WHEN Qty IS NULL THEN 0 END * 2", u"-CASE WHEN Qty IS NULL THEN 0 END*2",
       u"-Choice(Sel(IsUndef({Qty})), 0, NULL) * 2"},
  };
  for (const Case& c : cases) {
    // Both renderings work on the parsed tree alone; nothing is prepared, so the columns need not
    // exist.
    auto tree = Parse(c.Text);
    EXPECT_EQ(tree->SqlText(), c.Sql) << WideToAnsi(c.Text);
    EXPECT_EQ(Parse(tree->SqlText())->SqlText(), c.Sql) << WideToAnsi(c.Text);
    EXPECT_EQ(tree->CreateCopy()->SqlText(), c.Sql) << WideToAnsi(c.Text);
    EXPECT_EQ(tree->ScriptText(), c.Script) << WideToAnsi(c.Text);
  }
  // The conditions' columns count among a CASE's qualifiers.
  EXPECT_EQ(Parse(u"CASE WHEN t.a = u.b THEN v.c ELSE 1 END")->GetQualifiers(), "t,u,v");
  auto renamed = Parse(u"CASE WHEN t.a = 1 THEN t.c END");
  renamed->RenameQualifier("t", "x");
  // The qualifier has changed in the condition as well as in the result.
  EXPECT_EQ(renamed->SqlText(), u"CASE WHEN x.a = 1 THEN x.c END");
}

TEST_F(SqlFunctionTest, CaseTypesAndValues) {
  Session().Context().SetCurrentSlot(ItemsSlot());
  // The branches must share one type: a text and a number in one CASE are refused, and the detail
  // names the two types.
  EXPECT_EQ(PrepareError(u"CASE WHEN Qty > 1 THEN Name ELSE 1 END"), "44 HugeInt->string");
  // NULL has no type of its own and fits any branch; the next line shows that the type then comes
  // from the other one.
  EXPECT_EQ(PrepareError(u"CASE WHEN Qty > 1 THEN NULL ELSE 1 END"), "");
  EXPECT_EQ(Prepared(u"CASE WHEN Qty > 1 THEN NULL ELSE Name END")->Type, kColumnString);
  auto expression = Prepared(u"CASE WHEN Qty > 4 THEN Name END");
  std::vector<std::string> values;
  for (TQlbResult r = Items().First(); r == 0; r = Items().Next()) {
    TQlbVariant value;
    expression->Compute(value);
    values.push_back(ValueText(value));
  }
  // The quantities are 3, 5 and 7. The first fails the condition, and with no ELSE the result is
  // NULL rather than an error.
  EXPECT_EQ(values, (std::vector<std::string>{"NULL", "Pear", "Plum"}));
}

TEST_F(SqlFunctionTest, CaseReportsTheLevelOfWhatItRead) {
  // A CASE's value depends on the conditions tried and the result taken:
  // its level is theirs, as a column's would be.
  auto levelOf = [&](std::u16string_view text) {
    auto expression = Prepared(text);
    // A record has to be current before the columns can be read.
    EXPECT_EQ(Nums().First(), 0);
    TQlbVariant value;
    int16_t level = 0;
    // Evaluate reports the level along with the value. It starts at 0, which stays for an
    // expression that reads no table.
    expression->Evaluate(value, level);
    return level;
  };
  // The level of a plain column is measured and used as the yardstick, so no number is fixed in
  // the test beyond its being above 0.
  const int16_t numsLevel = levelOf(u"Grp");
  ASSERT_GT(numsLevel, 0);
  EXPECT_EQ(levelOf(u"CASE WHEN Grp >= 0 THEN 1 ELSE 0 END"), numsLevel);
  // The result is a constant and the condition fails, yet the value would change with Grp, so a
  // condition that was tried and not met counts too.
  EXPECT_EQ(levelOf(u"CASE WHEN Grp < 0 THEN 1 ELSE 0 END"), numsLevel);
  // The reverse: the condition is constant and the level comes from the result alone.
  EXPECT_EQ(levelOf(u"CASE WHEN 1 = 1 THEN R END"), numsLevel);
  EXPECT_EQ(levelOf(u"CASE WHEN 1 = 1 THEN 2 END"), 0);
}

TEST_F(SqlFunctionTest, EngineTextsOfTheFunctions) {
  struct Case {
    std::u16string Text;
    std::u16string Script;
  };
  // COUNT(*) is kept with the literal 1 as its argument, which this text shows openly. SUBSTRING
  // is composed of two calls: for Apple, FROM 2 FOR 3, RightStr takes 5 - 2 + 1 = 4 characters,
  // "pple", and LeftStr the first 3 of them, "ppl".
  const Case cases[] = {
      {u"COUNT(*)", u"COUNT(1)"},
      {u"MAXN(Qty, 3)", u"MAXN({Qty}, 3)"},
      {u"EXTRACT(WEEKDAY FROM CURRENT_TIMESTAMP)", u"WeekDayNo(CombineDateTime(Today, Now))"},
      {u"SUBSTRING(Name FROM 2 FOR 3)", u"LeftStr(RightStr({Name}, Length({Name}) - 2 + 1),3)"},
      {u"TRIM(BOTH 'x' FROM Name)", u"LTrim(RTrim({Name}, 'x'), 'x')"},
      {u"CAST(Qty AS INTEGER)", u"({Qty} AS Integer)"},
      {u"LOG(Qty) + FRAC(Price) + INT(Price)", u"Log({Qty}) + Frac({Price}) + Int({Price})"},
      {u"MAKEDATEX(2024, 2, 29)", u"MakeDate(2024,2,29)"},
      {u"CEILING(Price)", u"Ceil({Price})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.Text)->ScriptText(), c.Script) << WideToAnsi(c.Text);
  }
}

TEST_F(SqlFunctionTest, EngineTextRunsToTheSameValue) {
  Session().Context().SetCurrentSlot(ItemsSlot());
  // The texts are chosen so that each needs a translation, by another name, another order of
  // arguments or a composition of calls. Nothing moves Items between the two evaluations, so both
  // read the same record.
  for (const char16_t* text :
       {u"UPPER(Name) + LOWER(Name)", u"SUBSTRING(Name FROM 2 FOR 2)", u"SUBSTRING(Name FROM 3)",
        u"TRIM(BOTH 'e' FROM 'eeAppee')", u"TRIM(LEADING 'A' FROM Name)", u"CHAR_LENGTH(Name) * Qty",
        u"CEILING(Price) + FLOOR(Price)", u"LOG(Qty) + SQRT(Qty) + EXP(1)", u"FRAC(Price) + INT(Price * 3)",
        u"SIN(Price) + COS(Price) + ARCTAN(Price)", u"EXTRACT(WEEK FROM DATE '2021-01-03')",
        u"EXTRACT(DAY FROM MAKEDATEX(2024, 2, 29)) + EXTRACT(MONTH FROM MAKEDATETIMEX(2024,3,1,0,0,0,0))",
        u"MAKETIMEX(10, 20, 30, 0)", u"CAST(Qty AS VARCHAR(5))", u"CAST('12' AS INTEGER) + Qty"}) {
    auto expression = Prepared(text);
    TQlbVariant sqlValue;
    expression->Compute(sqlValue);
    // The generated text is run by the solver as a script of its own, so this checks its meaning
    // where the test above checks its wording.
    const testing::TRunOutcome outcome = Run(expression->ScriptText(), kFullEvaluationMode, true);
    // A failed run has no value worth comparing, so the test stops here and shows the text that
    // did not run.
    ASSERT_EQ(outcome.Error, 0) << WideToAnsi(expression->ScriptText());
    EXPECT_EQ(ValueText(outcome.Value), ValueText(sqlValue)) << WideToAnsi(expression->ScriptText());
  }
}

TEST_F(SqlFunctionTest, CastConvertsOrFailsWhenPrepared) {
  Session().Context().SetCurrentSlot(ItemsSlot());
  // Prepares and computes in one go, so an exception may come from either step. PrepareError is
  // used where the error has to come before a row is read.
  auto value = [&](std::u16string_view text) {
    TQlbVariant v;
    Prepared(text)->Compute(v);
    return v;
  };
  EXPECT_EQ(ValueText(value(u"CAST(1 AS BOOLEAN)")), "1");
  EXPECT_EQ(ValueText(value(u"CAST(0 AS BOOLEAN)")), "0");
  EXPECT_EQ(value(u"CAST(Qty AS FLOAT)").Tag, etReal);
  // The sum of a date and a number is again a date, which shows that the cast gave a date and not
  // its text.
  EXPECT_EQ(value(u"CAST('2024-02-29' AS DATE) + 1").Tag, etDate);
  EXPECT_EQ(ValueText(value(u"CAST(NULL AS INTEGER)")), "NULL");
  // A conversion that no value could pass is refused from the types alone. The detail names the
  // source type first, then the target.
  EXPECT_EQ(PrepareError(u"CAST(Price AS LONGVARCHAR)"), "44 Float->Memo");
  EXPECT_EQ(PrepareError(u"CAST(Qty AS AUTOINC)"), "44 LongInt->RecordId");
  EXPECT_EQ(PrepareError(u"CAST(Name AS LONGVARWCHAR)"), "44 string->WideMemo");
  // A text that is no number fails when its row is read, not before.
  EXPECT_THROW(value(u"CAST(Name AS INTEGER)"), EvrException);
}

TEST_F(SqlFunctionTest, ExtremeArgumentsGiveAValue) {
  auto value = [&](std::u16string_view text) {
    TQlbVariant v;
    Prepared(text)->Compute(v);
    return ValueText(v);
  };
  // The places before the first character count off the length.
  EXPECT_EQ(value(u"SUBSTRING('abc' FROM -9223372036854775807 FOR 2)"), "");
  // Start plus length is 0, so the piece would end before the first character. The sum has to be
  // formed without leaving the 64-bit range.
  EXPECT_EQ(value(u"SUBSTRING('abc' FROM -9223372036854775807 FOR 9223372036854775807)"), "");
  // Here start plus length lies above the 64-bit range. An overflow to a negative end would give
  // an empty text instead of the rest of the string.
  EXPECT_EQ(value(u"SUBSTRING('abc' FROM 2 FOR 9223372036854775807)"), "bc");
  EXPECT_EQ(value(u"SUBSTRING('abc' FROM 9223372036854775807)"), "");
  // A negative length is an error and not an empty piece, in contrast to a start far outside the
  // text.
  EXPECT_THROW(value(u"SUBSTRING('abc' FROM 2 FOR -9223372036854775807)"), EQlbEngine);
  // Without FOR the piece runs to the end of the text, so the place before the first character
  // costs nothing.
  EXPECT_EQ(value(u"SUBSTRING('abc' FROM 0)"), "abc");
  // The product is 10 to the power of 30, far above a 64-bit integer. The result stops at the
  // largest one instead of wrapping round.
  EXPECT_EQ(value(u"INT(10000000000.0 * 10000000000.0 * 10000000000.0)"), "9223372036854775807");
}

TEST_F(SqlFunctionTest, FulltextRankFailsWhenPreparedWhereverItStands) {
  Session().Context().SetCurrentSlot(ItemsSlot());
  // Besides standing alone, the function is put into a sum, into the argument of another function
  // and into an aggregate: the refusal has to come through each of these levels.
  for (const char16_t* text : {u"FULLTEXTRANK(Name, 'x')", u"1 + FULLTEXTRANK(Name, 'x') * 2",
                               u"LeftStr(Name, FULLTEXTRANK(Name, 'x'))", u"MAX(FULLTEXTRANK(Name, 'x'))"}) {
    EXPECT_EQ(PrepareError(text), "52 Not yet implemented") << WideToAnsi(text);
  }
}

TEST_F(SqlFunctionTest, GrammarOfTheFunctionForms) {
  struct Case {
    std::u16string Text;
    uint16_t Code;
    std::string Argument;
  };
  // Argument is the detail of the message: the word that was expected or, for an unknown field,
  // the word that was found. CHAR without a length is refused at its missing bracket, while a
  // missing closing bracket is reported as itself.
  const Case cases[] = {
      {u"EXTRACT(fortnight FROM CURRENT_DATE)", kMsgUnknownIdentifier, "fortnight"},
      {u"CURRENT_DATE()", kMsgExpected, "<end of statement>"},
      {u"SUBSTRING(Name, 2)", kMsgExpected, "FROM"},
      {u"SUBSTRING(Name FROM 2, 3)", kMsgExpected, "FOR"},
      {u"CAST(Name AS TEXT)", kMsgExpected, "<data type>"},
      {u"CAST(Name AS CHAR)", kMsgExpected, "("},
      {u"CAST(Name AS VARCHAR(10)", kMsgExpected, ")"},
      {u"TRIM(BOTH 'x' Name)", kMsgExpected, "FROM"},
      {u"MAXN(Qty)", kMsgExpected, ","},
      {u"PICK(Qty, 1)", kMsgExpected, "FROM"},
  };
  for (const Case& c : cases) {
    try {
      Parse(c.Text);
      // Reached only when the text parses although it should not.
      ADD_FAILURE() << WideToAnsi(c.Text);
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.ErrorCode, c.Code) << WideToAnsi(c.Text);
      EXPECT_EQ(e.Argument, c.Argument) << WideToAnsi(c.Text);
    }
  }
  // CURRENT_DATE reads no parentheses; COUNT(*) has the one argument 1.
  auto count = Parse(u"COUNT(*)");
  // The way down from an expression to its function: the single factor, then the function it
  // holds. The casts to a reference throw for another kind of factor, the outer one gives null,
  // which is checked next.
  auto* function = dynamic_cast<TSqlStdFunction*>(dynamic_cast<TQlbSimpleFactor&>(*count->SingleFactor()).Function());
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function->Code(), kSqlFnCount);
  ASSERT_EQ(function->ArgumentCount(), 1u);
  // The star has become the literal 1. SQL text writes it as a star again, engine-language text as
  // 1.
  EXPECT_EQ(function->Argument(0).SqlText(), u"1");
}

TEST_F(SqlFunctionTest, ColumnTypesOfCast) {
  struct Case {
    std::u16string Text;
    uint8_t SqlType;
    int32_t Size;
    int32_t Precision;
  };
  // The number in brackets goes to Size for VARCHAR and to Precision for FLOAT and TIME. Without
  // brackets DOUBLE PRECISION gets 4, and a TIME precision of 9 is brought down to 3. NOT NULL is
  // read but shows in none of the three fields.
  const Case cases[] = {
      {u"CAST(1 AS VARCHAR(20))", 6, 20, 0},   {u"CAST(1 AS FLOAT(8))", 4, 0, 8},
      {u"CAST(1 AS DOUBLE PRECISION)", 4, 0, 4}, {u"CAST(1 AS TIME(2))", 7, 0, 2},
      {u"CAST(1 AS TIME(9))", 7, 0, 3},        {u"CAST(1 AS INTEGER NOT NULL)", 1, 0, 0},
  };
  for (const Case& c : cases) {
    auto tree = Parse(c.Text);
    auto* cast = dynamic_cast<TSqlCastFunction*>(dynamic_cast<TQlbSimpleFactor&>(*tree->SingleFactor()).Function());
    // The message is needed here because the test stops at this line and the loop would not show
    // which text it was.
    ASSERT_NE(cast, nullptr) << WideToAnsi(c.Text);
    EXPECT_EQ(cast->Target().SqlType, c.SqlType) << WideToAnsi(c.Text);
    EXPECT_EQ(cast->Target().Size, c.Size) << WideToAnsi(c.Text);
    EXPECT_EQ(cast->Target().Precision, c.Precision) << WideToAnsi(c.Text);
  }
}

TEST_F(SqlFunctionTest, LikeBounds) {
  // U+FFFF is the highest 16-bit unit, so the prefix followed by 255 of them sorts after texts
  // that continue the prefix in an ordinary way.
  const std::u16string high(255, u'\xFFFF');
  // The prefix ends at the first wildcard, % or _, so "a_b%" gives only "a". A pattern without a
  // wildcard gives an empty prefix, the same as one that begins with a wildcard.
  for (const auto& [pattern, prefix] :
       {std::pair{u"ab%c", u"ab"}, {u"a_b%", u"a"}, {u"abc", u""}, {u"%x", u""}}) {
    for (uint8_t code : {kSqlFnLikeLowerBound, kSqlFnLikeUpperBound}) {
      // The function is built from its code, argument by argument, and then wrapped in a factor
      // and an expression, the same layers that parsing produces.
      auto function = std::make_unique<TSqlStdFunction>(code);
      function->AddArgument(
          std::make_unique<TQlbExpression>(TQlbSimpleFactor::CreateLiteral(pattern, kColumnWideString)));
      auto factor = std::make_unique<TQlbSimpleFactor>();
      factor->SetFunction(std::move(function));
      TQlbExpression expression(std::move(factor));
      expression.Prepare(Session().Context(), 0, nullptr);
      TQlbVariant value;
      expression.Compute(value);
      // Lower and upper bound enclose the texts a pattern can match: for "ab%c" they run from "ab"
      // to "ab" followed by the high characters.
      EXPECT_EQ(value.Text, code == kSqlFnLikeLowerBound ? std::u16string(prefix) : prefix + high)
          << WideToAnsi(pattern);
    }
  }
}

// Every standard function by its code, with the arguments 1, 2 and 3: its
// SQL text, its engine-language text and the column type Prepare gives it
// (-1: Prepare refuses it), and that type again when the first argument is
// the real 1.5; as they were before the functions' table.
TEST_F(SqlFunctionTest, EveryFunctionCodeRendersAndTypesAsRecorded) {
  struct Case {
    uint8_t Code;
    std::u16string_view Sql;
    std::u16string_view Script;
    int Type;
    int TypeOfReal;
  };
  // All codes get the same three arguments, whether they suit the function or not, so forms with a
  // fixed number of operands, such as EXTRACT and TRIM, leave the surplus out. The codes 14, 32
  // and 36 have no row. A type that differs between the last two columns follows the type of the
  // first argument.
  const Case cases[] = {
      {1, u"MAX(1, 2, 3)", u"MAX(1, 2, 3)", 16, 3},
      {2, u"MIN(1, 2, 3)", u"MIN(1, 2, 3)", 16, 3},
      {3, u"MAXN(1, 2, 3)", u"MAXN(1, 2, 3)", 16, 3},
      {4, u"MINN(1, 2, 3)", u"MINN(1, 2, 3)", 16, 3},
      {5, u"FIRST(1, 2, 3)", u"FIRST(1, 2, 3)", 16, 3},
      {6, u"LAST(1, 2, 3)", u"LAST(1, 2, 3)", 16, 3},
      {7, u"AVG(1, 2, 3)", u"AVG(1, 2, 3)", 3, 3},
      {8, u"SUM(1, 2, 3)", u"SUM(1, 2, 3)", 20, 3},
      {9, u"CEILING(1, 2, 3)", u"Ceil(1, 2, 3)", 16, 3},
      {10, u"COUNT(*)", u"COUNT(1, 2, 3)", 16, 16},
      {11, u"PICK(1, 2, 3)", u"PICK(1, 2, 3)", 16, 3},
      {12, u"UPPER(1, 2, 3)", u"UPPER(1, 2, 3)", 1, 1},
      {13, u"LOWER(1, 2, 3)", u"LOWER(1, 2, 3)", 1, 1},
      {15, u"EXTRACT(YEAR FROM 1)", u"Year(1)", 16, 16},
      {16, u"EXTRACT(MONTH FROM 1)", u"Month(1)", 16, 16},
      {17, u"EXTRACT(DAY FROM 1)", u"DAY(1)", 16, 16},
      {18, u"EXTRACT(WEEKDAY FROM 1)", u"WeekDayNo(1)", 16, 16},
      {19, u"EXTRACT(WEEKDAYNAME FROM 1)", u"DayOfWeek(1)", 1, 1},
      {20, u"EXTRACT(HOUR FROM 1)", u"Hour(1)", 16, 16},
      {21, u"EXTRACT(MILLISECOND FROM 1)", u"Millisecond(1)", 16, 16},
      {22, u"EXTRACT(MINUTE FROM 1)", u"Minute(1)", 16, 16},
      {23, u"EXTRACT(SECOND FROM 1)", u"Second(1)", 16, 16},
      {24, u"EXTRACT(WEEK FROM 1)", u"Week(1)", 16, 16},
      {25, u"FLOOR(1, 2, 3)", u"Floor(1, 2, 3)", 16, 3},
      {26, u"FULLTEXTRANK(1, 2, 3)", u"FullTextRank(1, 2, 3)", -1, -1},
      {27, u"LOG(1, 2, 3)", u"Log(1, 2, 3)", 3, 3},
      {28, u"MAKEDATEX(1,2,3)", u"MakeDate(1,2,3)", 6, 6},
      {29, u"MAKEDATETIMEX(1,2,3)", u"MakeDateTime(1,2,3)", 17, 17},
      {30, u"MAKETIMEX(1,2,3)", u"MakeTime(1,2,3)", 13, 13},
      {31, u"SUBSTRING(1 FROM 2 FOR 3)", u"LeftStr(RightStr(1, Length(1) - 2 + 1),3)", 1, 1},
      {33, u"TRIM(BOTH 1 FROM 2)", u"LTrim(RTrim(2, 1), 1)", 1, 1},
      {34, u"TRIM(LEADING 1 FROM 2)", u"LTrim(2, 1)", 1, 1},
      {35, u"TRIM(TRAILING 1 FROM 2)", u"RTrim(2, 1)", 1, 1},
      {37, u"LEN(1, 2, 3)", u"Length(1, 2, 3)", 16, 16},
      {38, u"SIN(1, 2, 3)", u"Sin(1, 2, 3)", 3, 3},
      {39, u"COS(1, 2, 3)", u"Cos(1, 2, 3)", 3, 3},
      {40, u"ARCTAN(1, 2, 3)", u"ArcTan(1, 2, 3)", 3, 3},
      {41, u"EXP(1, 2, 3)", u"Exp(1, 2, 3)", 3, 3},
      {42, u"FRAC(1, 2, 3)", u"Frac(1, 2, 3)", 3, 3},
      {43, u"INT(1, 2, 3)", u"Int(1, 2, 3)", 20, 20},
      {44, u"SQRT(1, 2, 3)", u"Sqrt(1, 2, 3)", 3, 3},
      {45, u"", u"", 18, 18},
      {46, u"", u"", 18, 18},
      {47, u"CHAR_LENGTH(1, 2, 3)", u"Length(1, 2, 3)", 16, 16},
      {48, u"CURRENT_DATE(1, 2, 3)", u"Today(1, 2, 3)", 6, 6},
      {49, u"CURRENT_TIME(1, 2, 3)", u"Now(1, 2, 3)", 13, 13},
      {50, u"CURRENT_TIMESTAMP(1, 2, 3)", u"CombineDateTime(Today, Now)(1, 2, 3)", 17, 17},
  };
  // Builds the function without the parser, because the grammar would refuse most of these
  // argument lists.
  auto prepared = [&](uint8_t code, bool real) {
    auto function = std::make_unique<TSqlStdFunction>(code);
    function->AddArgument(std::make_unique<TQlbExpression>(
        real ? TQlbSimpleFactor::CreateLiteral(u"1.5", kColumnFloat)
             : TQlbSimpleFactor::CreateLiteral(u"1", kColumnLongInt)));
    for (const char16_t* literal : {u"2", u"3"}) {
      function->AddArgument(std::make_unique<TQlbExpression>(
          TQlbSimpleFactor::CreateLiteral(literal, kColumnLongInt)));
    }
    auto factor = std::make_unique<TQlbSimpleFactor>();
    factor->SetFunction(std::move(function));
    auto expression = std::make_unique<TQlbExpression>(std::move(factor));
    // Stays -1 when Prepare throws. The expression is returned all the same, since its two texts
    // are checked even for a function that can't be prepared.
    int type = -1;
    try {
      expression->Prepare(Session().Context(), 0, nullptr);
      type = expression->Type;
    } catch (const EQlbEngine&) {
    }
    return std::pair{std::move(expression), type};
  };
  for (const Case& c : cases) {
    const auto [expression, type] = prepared(c.Code, false);
    // A second expression is built for the real argument. The texts are taken from the first one,
    // where the argument is 1.
    const int typeOfReal = prepared(c.Code, true).second;
    EXPECT_EQ(expression->SqlText(), c.Sql) << int{c.Code};
    EXPECT_EQ(expression->ScriptText(), c.Script) << int{c.Code};
    EXPECT_EQ(type, c.Type) << int{c.Code};
    EXPECT_EQ(typeOfReal, c.TypeOfReal) << int{c.Code};
  }
}

// ---------------------------------------------------------------------------
// User aggregates

// "SumSq": Reset and Calculate (X: Integer): Integer, whose bodies the
// fixture's procedure hook runs: the sum of the squares of X.
const TMemberDeclaration kSumSqMembers[] = {
    {1, "Reset", "", "", 0, 0, "", ""},
    {2, "Calculate", "", "X: Integer", 1, 0, "Integer", ""},
};

// The object has no behaviour of its own: InvokeMember reports success and does nothing, since the
// members' work is done in the fixture's procedure hook.
class TSumSqObject : public TEasyObject {
 public:
  using TEasyObject::TEasyObject;
  TQlbResult InvokeMember(TUserStackBuilder&, uint16_t, TQlbVariant&, uint8_t) override { return 0; }
};

class TSumSqClass : public TEasyObjectClass {
 public:
  // Members() is called before the base class exists, so it has to be static and may not touch the
  // object.
  TSumSqClass() : TEasyObjectClass("SumSq", Members()) {}
  std::unique_ptr<TEasyObject> CreateObject(uint16_t context, TEasyType classId) const override {
    return std::make_unique<TSumSqObject>(context, classId);
  }

 private:
  static std::vector<TMemberAttributes> Members() {
    std::vector<TMemberAttributes> members;
    // Turns the declarations with their parameter texts into the attributes the class base takes;
    // 0 means that each could be read.
    EXPECT_EQ(BuildMemberAttributes(kSumSqMembers, members), 0);
    return members;
  }
};

// The class exists before the session's solver is made and goes after it.
class TSumSqRegistration {
 public:
  TSumSqRegistration() { ClassId = TEasyObjectClasses::Register(std::make_unique<TSumSqClass>()); }
  // Runs before module_ is destroyed, and registering runs after it is made, so the class is known
  // only while the script module is in use.
  ~TSumSqRegistration() { TEasyObjectClasses::Unregister(ClassId); }
  // A copy would hold the same id and unregister the class a second time, so copying is ruled out.
  TSumSqRegistration(const TSumSqRegistration&) = delete;
  TSumSqRegistration& operator=(const TSumSqRegistration&) = delete;

  TEasyType ClassId = 0;

 private:
  TScriptModuleUse module_;
};

// The order of the bases is essential: they are constructed from left to right and destroyed in
// reverse, which puts the registration around the session and its solver.
class SqlUserAggregateTest : public TSumSqRegistration, public ::testing::Test, public testing::SolverSession {
 protected:
  SqlUserAggregateTest() {
    TQlbVariables& variables = Variables();
    // The unit carries the name of the class, and the two procedures carry the names and parameter
    // counts of its declared members, which is how their bodies are found.
    const uint16_t unit = variables.AddUnit("SumSq.mod");
    reset_ = variables.AddProcedure("Reset", unit, 0, etEmpty);
    calculate_ = variables.AddProcedure("Calculate", unit, 1, etInteger);
    TQlbLocalVarDef x;
    x.Name = "X";
    x.Type = etInteger;
    // The parameter is declared as the procedure's first local variable, and the hook reads it
    // from there.
    EXPECT_TRUE(variables.DeclareProcedureLocal(calculate_, x));
    // Takes the place of running script code. The object's number keys the sum, so two objects
    // never share one, and the procedure's number tells Reset from Calculate.
    Solver().ProcedureHook = [this](uint16_t object, TQlbDbContext*, TQlbVariant& result, uint16_t number) -> int16_t {
      // Counted before anything can fail, so a call that ends in an error is in the figures as
      // well.
      ++Calls[number];
      if (number == reset_) {
        sums_[object] = 0;
        return 0;
      }
      // Stands after the branch for Reset, so a set error strikes in the first Calculate and never
      // while a group is being opened.
      if (FailWith != 0) return FailWith;
      TQlbVariant value;
      // Local variables are numbered relative to the running procedure; number 1 is the X declared
      // above.
      Variables().GetVariable(kRelativeNumber | 1)->GetValue(value);
      sums_[object] += value.PayloadInt64() * value.PayloadInt64();
      // Each call returns the sum so far, so after the last row the result held is the sum of the
      // whole group.
      QlbVarSetInteger(result, false, sums_[object]);
      return 0;
    };
    Session().Context().SetCurrentSlot(ItemsSlot());
  }
  // The hook refers to this object, and the solver belongs to a base that outlives the members
  // here. Clearing it keeps a late call from reaching maps already destroyed.
  ~SqlUserAggregateTest() override { Solver().ProcedureHook = nullptr; }

  // Reset, then one accumulation for each record of Items whose Qty is
  // above the bound; the value.
  std::string Walk(TQlbExpression& expression, int64_t above) {
    TQlbResetAggregationsVisitor reset;
    expression.Accept(reset);
    for (TQlbResult r = Items().First(); r == 0; r = Items().Next()) {
      TQlbVariant qty;
      EXPECT_EQ(Items().GetFieldValue(kQty, qty), 0);
      // The bound itself is left out: 4 admits the quantities 5 and 7, and 100 admits none, which
      // makes a group without rows.
      if (qty.PayloadInt64() <= above) continue;
      TQlbCalcAggregationsVisitor calc;
      expression.Accept(calc);
    }
    TQlbVariant value;
    expression.Compute(value);
    return ValueText(value);
  }

  std::map<uint16_t, int> Calls;
  int16_t FailWith = 0;
  uint16_t reset_ = 0;
  uint16_t calculate_ = 0;

 private:
  std::map<uint16_t, int64_t> sums_;
};

TEST_F(SqlUserAggregateTest, ResetAndCalculateRunThroughTheClass) {
  auto expression = Parse(u"sumsq(Qty) + 1");
  // The name was typed in small letters; the text uses the spelling under which the class is
  // registered.
  EXPECT_EQ(expression->SqlText(), u"SumSq(Qty) + 1");
  EXPECT_EQ(expression->ScriptText(), u"SumSq({Qty}) + 1");
  // Known from parsing alone: the call comes before Prepare.
  EXPECT_TRUE(expression->IsAggregate());
  expression->Prepare(Session().Context(), 0, nullptr);
  EXPECT_EQ(expression->Type, kColumnHugeInt);
  // 9 + 25 + 49 + 1 = 84. The 1 is added once, to the finished sum, and not for each row.
  EXPECT_EQ(Walk(*expression, 0), std::to_string(3 * 3 + 5 * 5 + 7 * 7 + 1));
  EXPECT_EQ(Calls[reset_], 1);
  // One call for each of the three rows of Items.
  EXPECT_EQ(Calls[calculate_], 3);
  // The next group starts afresh; a group without rows has no value.
  EXPECT_EQ(Walk(*expression, 4), std::to_string(5 * 5 + 7 * 7 + 1));
  // Reset has run but no Calculate has given a result, so the aggregate is NULL, and adding 1
  // leaves it so.
  EXPECT_EQ(Walk(*expression, 100), "NULL");
  // Three walks, three resets: the group without rows is reset like the others.
  EXPECT_EQ(Calls[reset_], 3);
}

TEST_F(SqlUserAggregateTest, EachNodeFeedsAnObjectOfItsOwn) {
  // The same aggregate twice, as a select list and its HAVING hold it, and
  // a copy: each sums once per row.
  auto expression = Parse(u"SumSq(Qty) * 10 + SumSq(Qty)");
  expression->Prepare(Session().Context(), 0, nullptr);
  // The sum of squares is 83, so 83 * 10 + 83 = 913. If both nodes fed one object, it would take
  // in each row twice.
  EXPECT_EQ(Walk(*expression, 0), "913");
  // The copy is made from a prepared expression and used without preparing it again.
  auto copy = expression->CreateCopy();
  // 25 + 49 = 74, and 74 * 11 = 814.
  EXPECT_EQ(Walk(*copy, 4), "814");
  // Only 7 is above 6: 49 * 11 = 539. The walk of the copy in between has left nothing in the
  // original's objects.
  EXPECT_EQ(Walk(*expression, 6), "539");
}

TEST_F(SqlUserAggregateTest, AFailingCalculateRaisesItsError) {
  auto expression = Parse(u"SumSq(Qty)");
  expression->Prepare(Session().Context(), 0, nullptr);
  // Set after Prepare, so the error can only come from the walk.
  FailWith = kMsgValueOutOfAllowedRange;
  try {
    Walk(*expression, 0);
    ADD_FAILURE() << "no error";
  } catch (const EQlbEngine& e) {
    // The number returned by the hook arrives unchanged as the code of the exception, raised while
    // the visitor is feeding a row.
    EXPECT_EQ(e.ErrorCode, kMsgValueOutOfAllowedRange);
  }
}

TEST_F(SqlUserAggregateTest, ArgumentsTheEngineLanguageCannotHoldAreRefused) {
  auto expression = Parse(u"SumSq(:p)");
  TQlbSqlVariableList parameters;
  // Goes down to the parameter itself, through the function's factor to its first argument, and
  // gives it a list. The parameter is then complete, so what Prepare refuses is its use as an
  // argument here.
  dynamic_cast<TQlbSimpleFactor&>(*dynamic_cast<TQlbSimpleFactor&>(*expression->SingleFactor())
                                       .Function()
                                       ->Argument(0)
                                       .SingleFactor())
      .SetParameterList(&parameters);
  EXPECT_THROW(expression->Prepare(Session().Context(), 0, nullptr), EQlbEngine);
}

}  // namespace sql_function_test
}  // namespace qlb
