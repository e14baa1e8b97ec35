// The query component over a real local session in a temporary folder:
// parameters of every type against SQLite on the same rows, the texts the
// parameters are sent as, syntax errors with their row, column and line, a
// statement without a result opened, preparing and unpreparing, SQL changes
// that keep parameter values, provider statements and the database's
// stand-alone SQL with parameters, locally and to a stand-in server.
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "SeqPacketTestServer.h"
#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "api/QlbRemSess.h"
#include "api/WireTestSupport.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "data/QlbQuery.h"
#include "foundation/QlbDates.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

using namespace qlb::testing;

// Turns a calendar date into a day number and moves it to the origin that TDateTime counts from.
// The result is a whole number, midnight of that day, to which a Time can be added.
TDateTime Date(int year, int month, int day) {
  return PackedToDayNumber(PackDate(year, month, day)) - kDateTimeOriginDay;
}

// Gives the time as a fraction of a day: 12:00 is 43,200,000 ms of 86,400,000, so 0.5. The cast
// comes before the division, which would otherwise drop the fraction if both sides were integers.
TDateTime Time(int hours, int minutes, int seconds, int ms) {
  return static_cast<double>(EncodeMsOfDay(hours, minutes, seconds, ms)) / kMsPerDay;
}

// Each column of the test table, with the setter of a parameter of its type.
// The rows: Id 1..4 with values, Id 5 all null.
constexpr const char* kCreateItems =
    "CREATE TABLE Items (Id INTEGER, S SMALLINT, I INTEGER, L BIGINT, F FLOAT, B BOOLEAN, D DATE, T TIME, "
    "TS TIMESTAMP, Name VARCHAR(20), W VARWCHAR(20))";
// The parameters have the names of the columns, and FillRow sets them by these names. A column
// added here needs a line there, a field in TItem and a value in Items.
constexpr const char* kInsertItems =
    "INSERT INTO Items (Id, S, I, L, F, B, D, T, TS, Name, W) "
    "VALUES (:Id, :S, :I, :L, :F, :B, :D, :T, :TS, :Name, :W)";

// One row of the test table in the types of the program. The SQLite comparison binds the same
// rows, so both engines hold equal data.
struct TItem {
  int32_t Id;
  int16_t S;
  int32_t I;
  int64_t L;
  double F;
  bool B;
  TDateTime D;
  TDateTime T;
  TDateTime TS;
  const char* Name;
  std::u16string W;
};

// Several values occur twice, such as S = 7 in rows 2 and 3 and F = 2.25 in rows 2 and 4, so that
// an equality can select more than one row. The L values of rows 1 and 2 need more than 32 bits,
// and the times of rows 3 and 4 lie one millisecond inside the ends of the day. The tests name
// expected rows by these values.
std::vector<TItem> Items() {
  return {
      {1, -3, 70000, 5'000'000'000LL, 1.5, true, Date(2024, 3, 5), Time(9, 0, 0, 0),
       Date(2024, 3, 5) + Time(9, 0, 0, 0), "apple", u"Stra\u00dfe"},
      {2, 7, -12, -7'000'000'000LL, 2.25, false, Date(1999, 12, 31), Time(10, 15, 30, 250),
       Date(2024, 3, 5) + Time(10, 15, 30, 250), "pear", u"Gr\u00fc\u00dfe"},
      {3, 7, 12, 42, -3.125, true, Date(2024, 3, 6), Time(23, 59, 59, 999), Date(2001, 1, 2) + Time(0, 0, 1, 5),
       "plum", u"plain"},
      {4, 100, 0, 0, 2.25, false, Date(2030, 1, 1), Time(0, 0, 0, 1), Date(2030, 1, 1) + Time(12, 0, 0, 0), "fig",
       u"Stra\u00dfe"},
  };
}

// The parameters of one row, typed as the program sets them.
void FillRow(TParams& params, const TItem& item) {
  // The setter decides the type of a parameter, so each column uses the one that matches it. The
  // same TParams can be filled again for the next row, since all its values are replaced.
  params.ParamByName("Id")->SetAsInteger(item.Id);
  params.ParamByName("S")->SetAsSmallInt(item.S);
  params.ParamByName("I")->SetAsInteger(item.I);
  params.ParamByName("L")->SetAsLargeInt(item.L);
  params.ParamByName("F")->SetAsFloat(item.F);
  params.ParamByName("B")->SetAsBoolean(item.B);
  params.ParamByName("D")->SetAsDate(item.D);
  params.ParamByName("T")->SetAsTime(item.T);
  params.ParamByName("TS")->SetAsDateTime(item.TS);
  params.ParamByName("Name")->SetAsString(item.Name);
  params.ParamByName("W")->SetAsWideString(item.W);
}

// Gives each test a connected database named "Shop" in a temporary folder. Queries find it by that
// name, and the test items are created just by the tests that call MakeItems.
class QueryTest : public ::testing::Test, public TTestModules {
 protected:
  void SetUp() override {
    database_ = std::make_unique<TQlbDatabase>(nullptr);
    // MakeQuery refers to the database by this name.
    database_->SetName("Shop");
    database_->SetLocation(DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    database_->SetConnected(true);
  }

  // Returns a query that is neither prepared nor open. The name Query1 matters, since some error
  // messages contain it and are compared in full.
  std::unique_ptr<TQlbQuery> MakeQuery(std::string_view sql) {
    auto query = std::make_unique<TQlbQuery>(nullptr);
    query->SetName("Query1");
    query->SetDatabaseName("Shop");
    query->SetSQLText(sql);
    return query;
  }

  // The rows of the items through the database's stand-alone SQL, each
  // row's parameters set by type.
  void MakeItems() {
    database_->ExecSQL(kCreateItems);
    TParams params;
    // The parameters are made from the statement's own names once and then reused for each row.
    params.ParseSQL(kInsertItems, true);
    for (const TItem& item : Items()) {
      FillRow(params, item);
      // A failed ASSERT leaves just this method and not the test that called it, so later failures
      // of that test may stem from here.
      ASSERT_EQ(database_->ExecSQL(kInsertItems, &params), 1);
    }
    // Clearing takes in Id as well, so it is set again below; the other columns of row 5 are
    // stored as null.
    for (int32_t i = 0; i < params.Count(); ++i) params.Items(i)->Clear();
    params.ParamByName("Id")->SetAsInteger(5);
    ASSERT_EQ(database_->ExecSQL(kInsertItems, &params), 1);
  }

  // The open query's rows, the column texts of each joined by "|".
  static std::vector<std::string> Rows(TQlbQuery& query, int32_t columns) {
    // Reads through the engine's cursor and not through the dataset's fields, so it checks the
    // result itself. Columns count from 1, and a null gives an empty text: row 5 reads "5|".
    std::vector<std::string> rows;
    const QlbEng::TQlbHandle cursor = query.CursorHandle();
    TQlbAccessor& accessor = GetCursor(cursor)->Accessor();
    // A negative step means that there is no further record, on an empty result already at the
    // first.
    for (int32_t step = QlbEng::GotoFirst(cursor); step >= 0; step = QlbEng::Skip(cursor, 1)) {
      std::string row;
      for (int32_t n = 1; n <= columns; ++n) {
        std::string text;
        accessor.GetFieldAsString(n, text);
        row += (n > 1 ? "|" : "") + text;
      }
      rows.push_back(row);
      // Stops once more rows were read than the cursor counts. A cursor that does not reach its
      // end then gives one row too many and a failed comparison in place of an endless loop.
      if (static_cast<int32_t>(rows.size()) > QlbEng::GetRecordCount(cursor)) break;
    }
    return rows;
  }

  std::vector<std::string> ItemNames() {
    // A new query on each call reads the table as it is now, and the sorting makes the list
    // comparable.
    auto query = MakeQuery("SELECT Id, Name FROM Items ORDER BY Id");
    query->Open();
    return Rows(*query, 2);
  }

  std::unique_ptr<TQlbDatabase> database_;
};

// ---------------------------------------------------------------------------
// Parameter texts

TEST(QueryParamTextTest, EachTypeIsSentInItsTextForm) {
  TParams params;
  const auto text = [&](const std::function<void(TParam&)>& set) {
    // Starts each case with a fresh parameter of unknown type, so no type or value is carried over
    // from the one before.
    params.Clear();
    TParam& param = *params.CreateParam(ftUnknown, "P", ptInput);
    set(param);
    int32_t length = 0;
    const std::u16string sent = ParamText(param, length);
    // The length is the number of 16-bit units, or -1 for a null.
    EXPECT_TRUE(length == static_cast<int32_t>(sent.size()) || length == -1);
    // Joins text and length into one string, so that "-7#2" checks both at once. Each unit is
    // narrowed to a char, which suits the plain ASCII texts used here.
    return std::string(sent.begin(), sent.end()) + "#" + std::to_string(length);
  };
  EXPECT_EQ(text([](TParam& p) { p.SetAsSmallInt(-7); }), "-7#2");
  EXPECT_EQ(text([](TParam& p) { p.SetAsInteger(123456); }), "123456#6");
  // The sign and ten digits make 11 units.
  EXPECT_EQ(text([](TParam& p) { p.SetAsLargeInt(-5'000'000'000LL); }), "-5000000000#11");
  // Floats are sent with 15 decimals: "2." and 15 digits are 17 units.
  EXPECT_EQ(text([](TParam& p) { p.SetAsFloat(2.5); }), "2.500000000000000#17");
  EXPECT_EQ(text([](TParam& p) { p.SetAsCurrency(-0.125); }), "-0.125000000000000#18");
  EXPECT_EQ(text([](TParam& p) { p.SetAsBoolean(true); }), "true#4");
  EXPECT_EQ(text([](TParam& p) { p.SetAsBoolean(false); }), "false#5");
  // A date alone has its day and month padded to two digits, while the timestamp below writes
  // 5.3.2024 without padding and joins the time with an underscore.
  EXPECT_EQ(text([](TParam& p) { p.SetAsDate(Date(2024, 3, 5)); }), "05.03.2024#10");
  // Three-digit milliseconds: what the engine's literal scanner reads.
  EXPECT_EQ(text([](TParam& p) { p.SetAsTime(Time(7, 5, 3, 40)); }), "07:05:03.040#12");
  EXPECT_EQ(text([](TParam& p) { p.SetAsDateTime(Date(2024, 3, 5) + Time(10, 15, 30, 250)); }),
            "5.3.2024_10:15:30.250#21");
  EXPECT_EQ(text([](TParam& p) { p.SetAsString("a 'b'"); }), "a 'b'#5");
  // The value is set first and then cleared, so the parameter is null although its type is known.
  // The length -1 tells this from an empty string, whose length would be 0.
  EXPECT_EQ(text([](TParam& p) { p.SetAsInteger(1), p.Clear(); }), "#-1");

  // A blob: one zero unit, then the bytes two to a unit; the length counts bytes.
  params.Clear();
  TParam& blob = *params.CreateParam(ftUnknown, "P", ptInput);
  // Three bytes, one of them zero, so that neither an odd count nor a zero byte may cut the data
  // short.
  blob.SetAsBlob({0x41, 0x00, 0xFF});
  int32_t length = 0;
  const std::u16string sent = ParamText(blob, length);
  // Two bytes for the zero unit and three of data make 5. The data fills two more units, so three
  // units are sent, and the length tells that the last byte is not part of the value.
  EXPECT_EQ(length, 5);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], u'\0');
  // Looks at the units as bytes in memory, since the bytes are packed in that order and do not
  // stand for characters.
  const auto* bytes = reinterpret_cast<const uint8_t*>(sent.data() + 1);
  EXPECT_EQ(bytes[0], 0x41);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0xFF);

  // Unsigned 16-bit values and values of no scalar kind have no text form.
  for (const auto& set : std::vector<std::function<void(TParam&)>>{
           [](TParam& p) { p.SetAsWord(5); },
           [](TParam& p) { p.SetValue(TQlbValue(std::vector<TQlbValue>{TQlbValue(1), TQlbValue(2)})); }}) {
    params.Clear();
    TParam& param = *params.CreateParam(ftUnknown, "P", ptInput);
    set(param);
    try {
      // Reaching the next line means that a text was made for a value that has none.
      ParamText(param, length);
      ADD_FAILURE() << "nothing raised";
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Unknown SQL parameter type.");
    }
  }
}

TEST(QueryProviderTextTest, QuestionMarksBecomeNumberedParametersOutsideLiterals) {
  const struct {
    const char* Sql;
    int32_t Count;
    const char* Expected;
  } cases[] = {
      {"UPDATE T SET A = ? WHERE B = ?", 2, "UPDATE T SET A = :P0 WHERE B = :P1"},
      {"UPDATE T SET A = ? WHERE B = 'why?' AND C = ?", 2, "UPDATE T SET A = :P0 WHERE B = 'why?' AND C = :P1"},
      {"SELECT \"odd?name\" FROM T WHERE A = ?", 1, "SELECT \"odd?name\" FROM T WHERE A = :P0"},
      // A doubled quote stays inside the literal.
      {"UPDATE T SET A = 'it''s ?' WHERE B = ?", 1, "UPDATE T SET A = 'it''s ?' WHERE B = :P0"},
      // Fewer "?" than parameters: the text's end stops the replacement.
      {"DELETE FROM T WHERE A = ?", 3, "DELETE FROM T WHERE A = :P0"},
      // More "?" than parameters: the rest stay.
      {"UPDATE T SET A = ? WHERE B = ?", 1, "UPDATE T SET A = :P0 WHERE B = ?"},
  };
  // The numbers count the replaced marks from 0. A mark within quotes uses up no number, so after
  // 'why?' the next parameter is P1.
  for (const auto& c : cases) EXPECT_EQ(ProviderStatementText(c.Sql, c.Count), c.Expected) << c.Sql;
}

TEST(QuerySqlErrorExcerptTest, TheRowUpToTheErrorColumn) {
  // Rows and columns count from 1, and the character at the error column is part of the excerpt:
  // the second row is 20 characters long and comes back whole. Both kinds of line break end a row,
  // and the break is not returned.
  EXPECT_EQ(SqlErrorExcerpt("SELECT Id\r\n  FROM Items WHERE )\r\n", 2, 20), "  FROM Items WHERE )");
  EXPECT_EQ(SqlErrorExcerpt("SELECT Id\n  FROM Items WHERE )", 2, 7), "  FROM ");
  // A column past the end of the row is cut to the row, and a row past the end of the text gives
  // an empty excerpt.
  EXPECT_EQ(SqlErrorExcerpt("SELECT", 1, 99), "SELECT");
  EXPECT_EQ(SqlErrorExcerpt("SELECT", 3, 1), "");
  // A password never shows, whole or cut, quoted or not.
  EXPECT_EQ(SqlErrorExcerpt("ALTER TABLE T PASSWORD 'it''s' ADD X", 1, 36), "ALTER TABLE T PASSWORD *** ADD X");
  // The text before the password is 23 characters long, so column 26 falls inside the quoted word,
  // and the cut part is still replaced as a whole.
  EXPECT_EQ(SqlErrorExcerpt("ALTER TABLE T password 'it''s' ADD X", 1, 26), "ALTER TABLE T password ***");
  // The keyword is on row 2 and its value on row 3, so the excerpt of row 3 has to take the rows
  // above into account.
  EXPECT_EQ(SqlErrorExcerpt("ALTER TABLE T\nPassword\n  plain ADD X", 3, 7), "  ***");
}

// ---------------------------------------------------------------------------
// Parameters against SQLite

#if QLB_TEST_SQLITE
TEST_F(QueryTest, ParametersOfEveryTypeSelectTheRowsSqliteSelects) {
  MakeItems();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Closes the SQLite database on each way out of the test, including a failed ASSERT further
  // down.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
  // The columns have no types, so SQLite stores the values as they are bound and converts none of
  // them.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Items (Id, S, I, L, F, B, D, T, TS, Name, W)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // SQLite holds dates and times as ISO texts, which order as the values do.
  const auto isoDate = [](TDateTime value) {
    char text[16];
    int year = 0;
    int month = 0;
    int day = 0;
    DecodePackedDate(DateTimeToQlbTimeStamp(value).Date, year, month, day);
    // The padding with zeros is what makes the texts sort like dates: without it "2024-3-5" would
    // come after "2024-12-31".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return std::string(text);
  };
  const auto isoTime = [](TDateTime value) {
    char text[16];
    int h = 0;
    int m = 0;
    int s = 0;
    int ms = 0;
    DecodeMsOfDay(DateTimeToQlbTimeStamp(value).Time, h, m, s, ms);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", h, m, s, ms);
    return std::string(text);
  };
  // Handles characters up to U+07FF, which take at most two bytes in UTF-8 and cover the texts of
  // Items. U+00DF becomes C3 9F; a higher character would need a longer form.
  const auto wideUtf8 = [](const std::u16string& text) {
    std::string out;
    for (const char16_t c : text) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO Items VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr),
            SQLITE_OK);
  for (const TItem& item : Items()) {
    // SQLite counts its parameters from 1, in the order of the columns.
    sqlite3_bind_int(insert, 1, item.Id);
    sqlite3_bind_int(insert, 2, item.S);
    sqlite3_bind_int(insert, 3, item.I);
    sqlite3_bind_int64(insert, 4, item.L);
    sqlite3_bind_double(insert, 5, item.F);
    sqlite3_bind_int(insert, 6, item.B ? 1 : 0);
    // The text is a temporary that ends with this statement, so SQLite is told to make a copy. The
    // conditions below bind literals, which last, and can use SQLITE_STATIC.
    sqlite3_bind_text(insert, 7, isoDate(item.D).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 8, isoTime(item.T).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 9, (isoDate(item.TS) + " " + isoTime(item.TS)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 10, item.Name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 11, wideUtf8(item.W).c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // A statement that has run must be reset before values can be bound to it again.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO Items (Id) VALUES (5)", nullptr, nullptr, nullptr), SQLITE_OK);

  using TBind = std::function<void(sqlite3_stmt*)>;
  // This is the TS value of row 2, so the equality finds that row, and the "less than" case must
  // leave it out.
  const TDateTime stamp = Date(2024, 3, 5) + Time(10, 15, 30, 250);
  // Each case sets the same value twice, once on the engine's parameter and once on SQLite's. The
  // two have to be changed together.
  const struct {
    const char* Condition;  // over the parameter :V (?1 in SQLite)
    std::function<void(TParam&)> Set;
    TBind Bind;
  } cases[] = {
      {"S = :V", [](TParam& p) { p.SetAsSmallInt(7); }, [](sqlite3_stmt* s) { sqlite3_bind_int(s, 1, 7); }},
      {"S < :V", [](TParam& p) { p.SetAsSmallInt(7); }, [](sqlite3_stmt* s) { sqlite3_bind_int(s, 1, 7); }},
      {"I > :V", [](TParam& p) { p.SetAsInteger(-12); }, [](sqlite3_stmt* s) { sqlite3_bind_int(s, 1, -12); }},
      {"L = :V", [](TParam& p) { p.SetAsLargeInt(-7'000'000'000LL); },
       [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, -7'000'000'000LL); }},
      {"L > :V", [](TParam& p) { p.SetAsLargeInt(4'999'999'999LL); },
       [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, 4'999'999'999LL); }},
      {"F = :V", [](TParam& p) { p.SetAsFloat(2.25); }, [](sqlite3_stmt* s) { sqlite3_bind_double(s, 1, 2.25); }},
      {"F < :V", [](TParam& p) { p.SetAsCurrency(2.25); },
       [](sqlite3_stmt* s) { sqlite3_bind_double(s, 1, 2.25); }},
      {"B = :V", [](TParam& p) { p.SetAsBoolean(true); }, [](sqlite3_stmt* s) { sqlite3_bind_int(s, 1, 1); }},
      {"B = :V", [](TParam& p) { p.SetAsBoolean(false); }, [](sqlite3_stmt* s) { sqlite3_bind_int(s, 1, 0); }},
      {"D = :V", [](TParam& p) { p.SetAsDate(Date(2024, 3, 5)); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "2024-03-05", -1, SQLITE_STATIC); }},
      {"D >= :V", [](TParam& p) { p.SetAsDate(Date(2024, 3, 5)); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "2024-03-05", -1, SQLITE_STATIC); }},
      {"T = :V", [](TParam& p) { p.SetAsTime(Time(10, 15, 30, 250)); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "10:15:30.250", -1, SQLITE_STATIC); }},
      {"T > :V", [](TParam& p) { p.SetAsTime(Time(0, 0, 0, 1)); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "00:00:00.001", -1, SQLITE_STATIC); }},
      {"TS = :V", [stamp](TParam& p) { p.SetAsDateTime(stamp); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "2024-03-05 10:15:30.250", -1, SQLITE_STATIC); }},
      {"TS < :V", [stamp](TParam& p) { p.SetAsDateTime(stamp); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "2024-03-05 10:15:30.250", -1, SQLITE_STATIC); }},
      {"Name = :V", [](TParam& p) { p.SetAsString("pear"); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "pear", -1, SQLITE_STATIC); }},
      {"Name > :V", [](TParam& p) { p.SetAsString("fig"); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "fig", -1, SQLITE_STATIC); }},
      {"W = :V", [](TParam& p) { p.SetAsWideString(u"Stra\u00dfe"); },
       [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "Stra\xc3\x9f" "e", -1, SQLITE_STATIC); }},
      {"I = :V", [](TParam& p) { p.SetAsInteger(0), p.Clear(); }, [](sqlite3_stmt* s) { sqlite3_bind_null(s, 1); }},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(" WHERE ") + c.Condition;
    SCOPED_TRACE(where);
    auto query = MakeQuery("SELECT Id FROM Items" + where + " ORDER BY Id");
    // The query found :V in its text; without it the setting below would have no parameter to work
    // on.
    ASSERT_EQ(query->Params().Count(), 1);
    c.Set(*query->ParamByName("V"));
    query->Open();
    const std::vector<std::string> engine = Rows(*query, 1);

    std::string sqliteSql = "SELECT Id FROM Items" + where + " ORDER BY Id";
    // The engine's name gives way to SQLite's numbered form, two characters for two. The rest of
    // the statement is the same for both.
    sqliteSql.replace(sqliteSql.find(":V"), 2, "?1");
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sqliteSql.c_str(), -1, &select, nullptr), SQLITE_OK);
    c.Bind(select);
    std::vector<std::string> expected;
    while (sqlite3_step(select) == SQLITE_ROW) expected.push_back(std::to_string(sqlite3_column_int(select, 0)));
    sqlite3_finalize(select);
    // Both statements sort by Id, so the lists can be compared in order.
    EXPECT_EQ(engine, expected);
    // Two empty results would agree without proving anything. Just the null case may be empty,
    // because a comparison with null selects no row.
    EXPECT_FALSE(expected.empty() && c.Condition != std::string("I = :V")) << "a case that selects nothing";
  }
}
#endif

TEST_F(QueryTest, ABlobParameterIsStoredBehindAZeroHeaderWord) {
  database_->ExecSQL("CREATE TABLE Files (Id INTEGER, Data LONGVARBINARY)");
  TParams params;
  // The parameters are made by hand and matched to the statement by name.
  params.CreateParam(ftInteger, "Id", ptInput)->SetAsInteger(1);
  // The zero byte in the middle would cut the value short if it were handled as a text with an end
  // mark.
  params.CreateParam(ftBlob, "Data", ptInput)->SetAsBlob({'a', 0, 0xFF});
  ASSERT_EQ(database_->ExecSQL("INSERT INTO Files (Id, Data) VALUES (:Id, :Data)", &params), 1);
  auto query = MakeQuery("SELECT Data FROM Files");
  query->Open();
  ASSERT_GE(QlbEng::GotoFirst(query->CursorHandle()), 0);
  std::string data;
  // The stored value is read raw through the accessor, header included: two zero bytes and the
  // three of the parameter.
  ASSERT_EQ(GetCursor(query->CursorHandle())->Accessor().ReadBlob(1, data), 0);
  // The header word 0: the bytes follow in the value itself.
  EXPECT_EQ(data, std::string("\0\0a\0\xFF", 5));
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(QueryTest, ASyntaxErrorShowsItsRowColumnAndLine) {
  MakeItems();
  // Runs the action and returns the message, row, column and code of the EQuillSQLError it raises.
  // An exception of another type passes through.
  const auto raised = [](const std::function<void()>& action) {
    try {
      action();
    } catch (const EQuillSQLError& e) {
      return std::make_tuple(std::string(e.what()), e.Row(), e.Column(), e.ErrorCode());
    }
    ADD_FAILURE() << "nothing raised";
    // The types have to be those of the tuple above, the int16_t included, because the lambda's
    // return type is deduced from both.
    return std::make_tuple(std::string(), 0, 0, int16_t{0});
  };
  // The second row ends at the wrong ")" in column 20, so the excerpt shows it whole. The text
  // after this prefix comes from the session and is not compared word for word.
  const std::string prefix = "The SQL command has an error at row 2, column 20: \r\n  FROM Items WHERE )\r\n";
  // Opening and executing must report the error in the same way.
  for (const bool execute : {false, true}) {
    SCOPED_TRACE(execute);
    auto query = MakeQuery("SELECT Id\n  FROM Items WHERE )");
    const auto [message, row, column, code] = raised([&] { execute ? query->ExecSQL() : query->Open(); });
    EXPECT_EQ(row, 2);
    EXPECT_EQ(column, 20);
    EXPECT_EQ(code, -59);
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    // The session's own text ends the message.
    EXPECT_GT(message.size(), prefix.size() + 1);
    EXPECT_EQ(message.back(), '.');
    // A statement that failed to prepare leaves the query closed and without a handle.
    EXPECT_FALSE(query->Active());
    EXPECT_FALSE(query->Prepared());
    EXPECT_EQ(query->StatementHandle(), 0);
  }
  // The database's stand-alone SQL names the same place.
  const auto [message, row, column, code] =
      raised([&] { database_->ExecSQL("UPDATE Items\r\nSET Name = 'x', WHERE Id = 1"); });
  EXPECT_EQ(row, 2);
  // "SET Name = 'x', " is 16 characters long, so the error is at the W of WHERE, and the excerpt
  // stops there.
  EXPECT_EQ(column, 17);
  EXPECT_EQ(message.rfind("The SQL command has an error at row 2, column 17: \r\nSET Name = 'x', W\r\n", 0), 0)
      << message;

  // Nor does the message show a password before the error.
  auto locked = MakeQuery("ALTER TABLE Items ENCRYPTION AES PASSWORD 'topsecret' ADD ) Stock INTEGER");
  const auto [lockedMessage, lockedRow, lockedColumn, lockedCode] = raised([&] { locked->ExecSQL(); });
  // The column counts in the statement as written: the ")" is its 59th character, although the
  // masked text in the message is shorter.
  EXPECT_EQ(lockedColumn, 59);
  EXPECT_EQ(lockedMessage.find("topsecret"), std::string::npos) << lockedMessage;
  EXPECT_NE(lockedMessage.find("PASSWORD *** ADD )"), std::string::npos) << lockedMessage;
}

TEST_F(QueryTest, OpeningAStatementWithoutResultRaisesNoResultSet) {
  MakeItems();
  auto query = MakeQuery("UPDATE Items SET Name = 'kiwi' WHERE Id > 2");
  try {
    query->Open();
    ADD_FAILURE() << "nothing raised";
  } catch (const ENoResultSet& e) {
    // The message is the statement itself, with the line break that the query's SQL text ends in.
    EXPECT_EQ(std::string(e.what()), "UPDATE Items SET Name = 'kiwi' WHERE Id > 2\r\n");
  }
  EXPECT_FALSE(query->Active());
  // The opening ran the statement.
  EXPECT_EQ(query->RowsAffected(), 3);
  query->ExecSQL();
  // The condition is on Id, which the update does not change, so a second run finds the same three
  // rows.
  EXPECT_EQ(query->RowsAffected(), 3);
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"1|apple", "2|pear", "3|kiwi", "4|kiwi", "5|kiwi"}));
}

TEST_F(QueryTest, FailuresRaiseWithTheirContextAndLeaveRowsAffectedAtMinusOne) {
  MakeItems();
  auto query = MakeQuery("");
  for (const bool execute : {false, true}) {
    try {
      execute ? query->ExecSQL() : query->Open();
      ADD_FAILURE() << "nothing raised";
    } catch (const EDatabaseError& e) {
      // The text is missing before the database comes into play, and the message starts with the
      // component's name.
      EXPECT_EQ(std::string(e.what()), "Query1: The SQL statement contains no text");
    }
  }
  query->SetSQLText("DELETE FROM Nowhere");
  try {
    query->ExecSQL();
    ADD_FAILURE() << "nothing raised";
  } catch (const EQuillbaseError& e) {
    // Looking for the prefix at position 0 alone checks that the message starts with it; what
    // follows is the engine's own text.
    EXPECT_EQ(std::string(e.what()).rfind("Preparing SQL statement: ", 0), 0) << e.what();
  }
  // A value the parameter's type refuses.
  query->SetSQLText("UPDATE Items SET I = 1 WHERE D = :V");
  query->ParamByName("V")->SetAsString("no date");
  // The type is changed after the text was set, so the mismatch comes up when the value is handed
  // to the statement and not in the setter.
  query->ParamByName("V")->SetDataType(ftDate);
  try {
    query->ExecSQL();
    ADD_FAILURE() << "nothing raised";
  } catch (const EQuillbaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot set parameter \"V\" to \"no date\": ", 0), 0) << e.what();
  }
  // A failed execution.
  query->SetSQLText("INSERT INTO Items (Id, S) VALUES (9, 99999)");
  EXPECT_THROW(query->ExecSQL(), EQuillbaseError);
  // The value -1 marks a failed run and tells it from one that affected no row.
  EXPECT_EQ(query->RowsAffected(), -1);
  // Probes the lowest handles to see that none of the failures above left a statement behind in
  // the engine.
  for (QlbEng::TQlbHandle statement = 1; statement <= 3; ++statement) {
    EXPECT_FALSE(QlbEng::IsLocalStatement(statement));
  }
}

// ---------------------------------------------------------------------------
// Preparing and the SQL text

TEST_F(QueryTest, OnlyAnExplicitPrepareKeepsTheStatement) {
  MakeItems();
  auto query = MakeQuery("SELECT Id, Name FROM Items WHERE I > :Least ORDER BY Id");
  query->ParamByName("Least")->SetAsInteger(0);
  query->Open();
  // Opening an unprepared query gives its statement back at once, and the rows can still be read
  // from the cursor.
  EXPECT_FALSE(query->Prepared());
  EXPECT_EQ(query->StatementHandle(), 0);
  EXPECT_EQ(Rows(*query, 2), (std::vector<std::string>{"1|apple", "3|plum"}));
  query->Close();

  query->Prepare();
  EXPECT_TRUE(query->Prepared());
  // The handle is kept to compare it after the opening, and to ask the engine about it once the
  // query has given it up.
  const QlbEng::TQlbHandle statement = query->StatementHandle();
  EXPECT_GT(statement, 0);
  // The value changes after preparing, and the same statement is run with it: the handle stays the
  // same and four rows are found.
  query->ParamByName("Least")->SetAsInteger(-100);
  query->Open();
  EXPECT_EQ(query->StatementHandle(), statement);
  EXPECT_EQ(Rows(*query, 2), (std::vector<std::string>{"1|apple", "2|pear", "3|plum", "4|fig"}));
  // Closing unprepares.
  query->Close();
  EXPECT_FALSE(query->Prepared());
  // Asks the engine and not the query, so a handle that was merely forgotten would show.
  EXPECT_FALSE(QlbEng::IsLocalStatement(statement));

  // Without an opening in between, Unprepare has to release the statement itself.
  query->Prepare();
  query->Unprepare();
  EXPECT_FALSE(query->Prepared());
  EXPECT_EQ(query->StatementHandle(), 0);
}

TEST_F(QueryTest, AnSqlChangeClosesTheQueryAndKeepsEquallyNamedValues) {
  MakeItems();
  auto query = MakeQuery("SELECT Id FROM Items WHERE I > :A AND S = :B");
  ASSERT_EQ(query->Params().Count(), 2);
  query->ParamByName("A")->SetAsInteger(-100);
  query->ParamByName("B")->SetAsSmallInt(7);
  // The engine's names are kept in Params, while ParsedText has a "?" in the place of each.
  EXPECT_EQ(query->ParsedText(), "SELECT Id FROM Items WHERE I > ? AND S = ?\r\n");
  query->Open();
  EXPECT_EQ(Rows(*query, 1), (std::vector<std::string>{"2", "3"}));

  // A is in both texts, C is new and B is gone. The new order of the names differs from the old,
  // so values kept by position would end up wrong.
  query->SetSQLText("SELECT Id FROM Items WHERE S > :C OR I = :A");
  EXPECT_FALSE(query->Active());
  ASSERT_EQ(query->Params().Count(), 2);
  EXPECT_EQ(query->Params().Items(0)->Name(), "C");
  // A name that was not there before starts without a value.
  EXPECT_TRUE(query->ParamByName("C")->IsNull());
  EXPECT_EQ(query->ParamByName("A")->AsInteger(), -100);
  // The type is carried over together with the value.
  EXPECT_EQ(query->ParamByName("A")->DataType(), ftInteger);
  EXPECT_EQ(query->Params().FindParam("B"), nullptr);

  // The same text changes nothing.
  query->ParamByName("C")->SetAsSmallInt(50);
  query->Open();
  query->SetSQLText("SELECT Id FROM Items WHERE S > :C OR I = :A");
  EXPECT_TRUE(query->Active());
  // Row 4 has S = 100, and no row has I = -100, so just the first half of the condition selects.
  EXPECT_EQ(Rows(*query, 1), (std::vector<std::string>{"4"}));
  query->Close();

  // Without ParamCheck the parameters stay as they are.
  query->ParamCheck = false;
  query->SetSQLText("SELECT Id FROM Items WHERE Id = :Other");
  // These are still C and A from the text before. Other was not looked for, and the parsed text
  // keeps its name.
  EXPECT_EQ(query->Params().Count(), 2);
  EXPECT_EQ(query->ParsedText(), "SELECT Id FROM Items WHERE Id = :Other\r\n");
}

TEST_F(QueryTest, AssigningParamsCopiesOnlyEquallyNamedValues) {
  auto query = MakeQuery("SELECT Id FROM Items WHERE I = :A AND S = :B");
  TParams other;
  // The name is in lower case on purpose: it still matches B.
  other.CreateParam(ftInteger, "b", ptInput)->SetAsInteger(4);
  // Z has no partner in the query and must not be added to it.
  other.CreateParam(ftInteger, "Z", ptInput)->SetAsInteger(9);
  query->SetParams(other);
  EXPECT_EQ(query->Params().Count(), 2);
  // A parameter that the assigned list lacks is left as it was.
  EXPECT_TRUE(query->ParamByName("A")->IsNull());
  EXPECT_EQ(query->ParamByName("B")->AsInteger(), 4);
}

// ---------------------------------------------------------------------------
// The dataset and its master

// The values of a field down the open dataset, from the first record.
std::vector<std::string> Column(TDataSet& dataSet, std::string_view field) {
  // Reads through the dataset's fields, unlike Rows, which asks the engine's cursor. The dataset
  // is left at its end.
  std::vector<std::string> values;
  for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) values.push_back(dataSet.FieldByName(field)->AsString());
  return values;
}

TEST_F(QueryTest, AnOpenQueryShowsItsResultAsADataset) {
  MakeItems();
  auto query = MakeQuery("SELECT Id, Name, D FROM Items WHERE Id <= :Top ORDER BY Name");
  query->ParamByName("Top")->SetAsInteger(4);
  query->Open();
  EXPECT_EQ(query->RecordCount(), 4);
  EXPECT_EQ(Column(*query, "Name"), (std::vector<std::string>{"apple", "fig", "pear", "plum"}));
  // Column left the query at its end, so it goes back to the first name, apple, which is row 1.
  query->First();
  EXPECT_EQ(query->FieldByName("Id")->AsInteger(), 1);
  EXPECT_EQ(query->FieldByName("D")->AsDateTime(), Date(2024, 3, 5));
  EXPECT_EQ(query->PSGetTableName(), "SimpleResultSet");
}

TEST_F(QueryTest, ADetailQueryTakesItsParametersFromTheMasterRecord) {
  MakeItems();
  auto master = MakeQuery("SELECT Id, S FROM Items WHERE Id < 5 ORDER BY Id");
  // Declared between the two queries so that they are destroyed in the order detail, source,
  // master, and no link outlives what it points to.
  TDataSource source(nullptr);
  source.SetDataSet(master.get());
  auto detail = MakeQuery("SELECT Id FROM Items WHERE S = :S AND Id <> :Id ORDER BY Id");
  // S and Id are not set by the program, so they are taken from the master's fields of the same
  // names.
  detail->SetDataSource(&source);
  EXPECT_EQ(detail->GetDataSource(), &source);
  master->Open();
  detail->Open();
  // Id 2 and 3 share S = 7.
  EXPECT_EQ(Column(*detail, "Id"), (std::vector<std::string>{}));
  // With the master on row 2 the detail looks for S = 7 without Id 2, which leaves row 3. One row
  // on, it is the other way round.
  master->Next();
  EXPECT_EQ(Column(*detail, "Id"), (std::vector<std::string>{"3"}));
  master->Next();
  EXPECT_EQ(Column(*detail, "Id"), (std::vector<std::string>{"2"}));
  // A bound parameter keeps the program's value.
  detail->ParamByName("Id")->SetAsInteger(0);
  master->Prior();
  EXPECT_EQ(Column(*detail, "Id"), (std::vector<std::string>{"2", "3"}));

  // A source that this query feeds cannot be its master.
  TDataSource own(nullptr);
  own.SetDataSet(detail.get());
  try {
    detail->SetDataSource(&own);
    ADD_FAILURE() << "nothing raised";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "DataSource property of query Query1 refers to a data source that is itself linked to Query1");
  }
  // The refused assignment leaves the earlier source in place.
  EXPECT_EQ(detail->DataSource(), &source);
}

TEST_F(QueryTest, AFreedDataSourceLeavesTheQuery) {
  // The query is not opened, so the table need not exist.
  auto query = MakeQuery("SELECT Id FROM Items WHERE Id = :Id");
  {
    TDataSource source(nullptr);
    query->SetDataSource(&source);
    EXPECT_EQ(query->DataSource(), &source);
  }
  // The source ended with the block above and must have taken itself out of the query, which would
  // otherwise keep a dangling pointer.
  EXPECT_EQ(query->DataSource(), nullptr);
}

// ---------------------------------------------------------------------------
// Provider statements and the database's SQL

TEST_F(QueryTest, AProviderStatementRunsWithNumberedParametersAndRestoresTheQuery) {
  MakeItems();
  auto query = MakeQuery("SELECT Id, Name FROM Items WHERE Id < :Top ORDER BY Id");
  query->ParamByName("Top")->SetAsInteger(3);
  query->Open();

  TParams params;
  // The value contains a question mark itself, which must be stored as text and not be taken for
  // another parameter.
  params.CreateParam(ftString, "x", ptInput)->SetAsString("what?");
  params.CreateParam(ftInteger, "y", ptInput)->SetAsInteger(2);
  // The mark in 'fig?' is no parameter, so the two values go to Name and Id. Rows 2, 3 and 4 are
  // changed.
  EXPECT_EQ(query->PSExecuteStatement("UPDATE Items SET Name = ? WHERE Id >= ? AND Name <> 'fig?'", params), 3);

  // The statement ran through this query while it was open. Its text, parameters and open state
  // must afterwards be as they were before.
  EXPECT_TRUE(query->Active());
  EXPECT_EQ(query->SQL().GetText(), "SELECT Id, Name FROM Items WHERE Id < :Top ORDER BY Id\r\n");
  ASSERT_EQ(query->Params().Count(), 1);
  EXPECT_EQ(query->ParamByName("Top")->AsInteger(), 3);
  // The restored result shows the new name of row 2, and Top still limits it to the first two
  // rows.
  EXPECT_EQ(Rows(*query, 2), (std::vector<std::string>{"1|apple", "2|what?"}));
  query->Close();
  // A null name is not unequal to anything.
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"1|apple", "2|what?", "3|what?", "4|what?", "5|"}));

  // More parameters than "?": the rest go unused.
  params.CreateParam(ftInteger, "z", ptInput)->SetAsInteger(99);
  // Three parameters stand against one mark: the first, "what?", is used, and it is the name of
  // rows 2, 3 and 4.
  EXPECT_EQ(query->PSExecuteStatement("DELETE FROM Items WHERE Name = ?", params), 3);
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"1|apple", "5|"}));
}

TEST_F(QueryTest, TheDatabaseRunsItsSqlWithParametersThroughAQuery) {
  MakeItems();
  TParams params;
  params.CreateParam(ftString, "Name", ptInput)->SetAsString("quince");
  // The values go by name, so one that the statement does not mention is passed over and does not
  // shift Since.
  params.CreateParam(ftInteger, "Unused", ptInput)->SetAsInteger(1);
  params.CreateParam(ftDate, "Since", ptInput)->SetAsDate(Date(2024, 3, 5));
  // Row 1 has exactly this date, and rows 3 and 4 have later ones.
  EXPECT_EQ(database_->ExecSQL("UPDATE Items SET Name = :Name WHERE D >= :Since", &params), 3);
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"1|quince", "2|pear", "3|quince", "4|quince", "5|"}));
  // Without parameters the text's parameters have no value.
  EXPECT_THROW(database_->ExecSQL("UPDATE Items SET Name = :Name WHERE Id = 1"), EQuillbaseError);
  // The failed statement changed nothing.
  EXPECT_EQ(ItemNames().front(), "1|quince");
  // No statement and no client are left behind.
  for (QlbEng::TQlbHandle statement = 1; statement <= 3; ++statement) {
    EXPECT_FALSE(QlbEng::IsLocalStatement(statement));
  }
  // The query that ran the statement for the database has taken itself off its list.
  EXPECT_EQ(database_->DataSetCount(), 0);
}

TEST_F(QueryTest, ASessionTransactionKeepsOrUndoesTheChangesOfSeveralTables) {
  MakeItems();
  database_->ExecSQL("CREATE TABLE Lines (Id INTEGER, Qty INTEGER)");
  database_->ExecSQL("INSERT INTO Lines (Id, Qty) VALUES (1, 10)");
  // Changes both tables and uses an insert, an update and a delete, so a rollback has each kind to
  // undo.
  const auto change = [&] {
    database_->ExecSQL("UPDATE Items SET Name = 'fig' WHERE Id = 1");
    database_->ExecSQL("DELETE FROM Items WHERE Id = 2");
    database_->ExecSQL("INSERT INTO Lines (Id, Qty) VALUES (2, 20)");
    database_->ExecSQL("UPDATE Lines SET Qty = 11 WHERE Id = 1");
  };
  const auto lines = [&] {
    auto query = MakeQuery("SELECT Id, Qty FROM Lines ORDER BY Id");
    query->Open();
    std::vector<std::string> rows = Rows(*query, 2);
    query->Close();
    return rows;
  };
  // Taken before the transaction, as the state that the rollback must restore.
  const std::vector<std::string> itemsBefore = ItemNames();
  const std::vector<std::string> linesBefore = lines();

  EXPECT_FALSE(database_->InTransaction());
  database_->StartTransaction();
  EXPECT_TRUE(database_->InTransaction());
  // A second start is refused but does not end the first, as the rollback below still undoes the
  // changes.
  EXPECT_THROW(database_->StartTransaction(), EQuillbaseError);
  change();
  database_->Rollback();
  EXPECT_FALSE(database_->InTransaction());
  // Read with new queries after the rollback, so the rows come from the tables and not from an
  // earlier result.
  EXPECT_EQ(ItemNames(), itemsBefore);
  EXPECT_EQ(lines(), linesBefore);

  // The same changes again, this time kept. They would not work out the same if the rollback had
  // left a part of them behind.
  database_->StartTransaction();
  change();
  database_->Commit();
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"1|fig", "3|plum", "4|fig", "5|"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"1|11", "2|20"}));
  // Ending without a transaction is no error.
  database_->Commit();

  // This database was not connected, so there is no session that could hold a transaction.
  TQlbDatabase disconnected(nullptr);
  EXPECT_THROW(disconnected.StartTransaction(), EDatabaseError);
}

TEST(QueryTransactionTest, ATemporaryResultTableLeavesNoLogBehind) {
  // The temporary table lives outside the container: its log, had it one,
  // would be named after the container but land in the working folder.
  TempDir dir;
  // The test has no fixture, so it holds these itself. They are declared before the database and
  // outlive it.
  TScriptModuleUse script;
  TSqlModuleUse sql;
  QlbEng::TEngineApiUse api;
  const std::filesystem::path work = std::filesystem::path(dir.Path()) / "work";
  std::filesystem::create_directories(work);
  // The working folder belongs to the whole process, so the old one is kept to be put back for the
  // other tests.
  const std::filesystem::path before = std::filesystem::current_path();
  // Makes a folder inside the temporary one the working folder, so that a stray log lands where
  // the search below looks.
  std::filesystem::current_path(work);
  {
    TQlbDatabase database(nullptr);
    database.SetName("Store");
    database.SetLocation(DatabaseLocation(dir.Path(), DatabaseKind::kContainer));
    database.SetConnected(true);
    database.ExecSQL("CREATE TABLE Lines (Id INTEGER, Qty INTEGER)");
    database.ExecSQL("INSERT INTO Lines (Id, Qty) VALUES (1, 10)");
    // The grouped query has to run inside a transaction that has already changed a row, since that
    // is when logs are in use.
    database.StartTransaction();
    database.ExecSQL("INSERT INTO Lines (Id, Qty) VALUES (1, 20)");
    TQlbQuery grouped(nullptr);
    grouped.SetDatabaseName("Store");
    // The grouping needs a temporary result table, which is the table this test is about.
    grouped.SetSQLText("SELECT Id, SUM(Qty) FROM Lines GROUP BY Id");
    grouped.Open();
    grouped.Close();
    database.Commit();
  }
  // Put back after the block has ended, so the database is closed while the working folder is
  // still the one under test.
  std::filesystem::current_path(before);
  std::vector<std::string> logs;
  // Searches from the top, which covers both the container's folder and the working folder below
  // it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".tra" || extension == ".rtr") logs.push_back(entry.path().string());
  }
  // Comparing the list and not its size makes a failure print the paths.
  EXPECT_EQ(logs, std::vector<std::string>{});
}

TEST_F(QueryTest, AQueryOnAnImplicitDatabaseLeavesNothingOpen) {
  MakeItems();
  TQlbQuery query(nullptr);
  // Names the database by its location and not as "Shop", so the query gets an implicit database
  // of its own.
  query.SetDatabaseName(database_->Location());
  query.SetSQLText("UPDATE Items SET I = I + 1");
  query.ExecSQL();
  EXPECT_EQ(query.RowsAffected(), 5);
  EXPECT_EQ(query.Database(), nullptr);
  query.ExecSQL();
  EXPECT_EQ(query.RowsAffected(), 5);
  // A failed open leaves no implicit database behind either.
  const int32_t databases = DatabaseList().List().Count();
  query.SetSQLText("UPDATE Items SET I = 1");
  EXPECT_THROW(query.Open(), ENoResultSet);
  EXPECT_EQ(query.Database(), nullptr);
  EXPECT_EQ(DatabaseList().List().Count(), databases);
  query.SetSQLText("UPDATE Items SET I = I + 1");
  // An explicitly prepared statement outlives each execution.
  query.Prepare();
  // The two runs use the one prepared statement, and the implicit database stays attached between
  // them.
  query.ExecSQL();
  query.ExecSQL();
  EXPECT_EQ(query.RowsAffected(), 5);
  EXPECT_TRUE(query.Prepared());
  EXPECT_NE(query.Database(), nullptr);
  // With the statement released nothing needs the implicit database any more, so it goes as well.
  query.Unprepare();
  EXPECT_EQ(query.StatementHandle(), 0);
  EXPECT_EQ(query.Database(), nullptr);
}

TEST_F(QueryTest, ADisconnectingDatabaseTakesBackAPreparedStatement) {
  MakeItems();
  auto query = MakeQuery("UPDATE Items SET I = 0 WHERE Id = 1");
  query->Prepare();
  // A prepared query counts as a client of the database even though it is not open.
  EXPECT_EQ(database_->DataSetCount(), 1);
  database_->SetConnected(false);
  // The handle belonged to the session that has ended, so the query must not keep it.
  EXPECT_FALSE(query->Prepared());
  EXPECT_EQ(query->StatementHandle(), 0);
  EXPECT_EQ(database_->DataSetCount(), 0);
  // The test does not connect the database again; the query prepares anew and still changes its
  // one row.
  query->ExecSQL();
  EXPECT_EQ(query->RowsAffected(), 1);
}

// ---------------------------------------------------------------------------
// A remote database

using qlb::testing::Reply;
using qlb::testing::Request;
using qlb::testing::TWire;

TEST(QueryRemoteTest, TheDatabasesSqlGoesToTheServerWithItsParameters) {
  QlbEng::TEngineApiUse api;
  TSeqPacketTestServer server;
  // The server plays back the replies below in order, so the list has to match the requests one
  // for one: a request more or less shifts all that follow.
  std::array<uint8_t, QlbEng::kSessionParamsSize> params{};
  // Login: server session 7; the server's statement 4.
  server.Start({Reply(0x01).W(7), Reply(0xc8).W(0).B(params), Reply(0xc9).W(0), Reply(0x11).W(0), Reply(0x05).W(0),
                Reply(0x1e).W(0).B(TMessage{1, 0, 5, 0}), Reply(0x122).W(0), Reply(0x11).W(0), Reply(0x08).W(0),
                Reply(0x116).W(4), Reply(0x10f).W(0), Reply(0x110).W(0), Reply(0x112).W(0), Reply(0x117).W(0),
                Reply(0x111).W(0), Reply(0x113).I(3), Reply(0x10e).W(0), Reply(0x115).W(0), Reply(0x06).W(0),
                Reply(0x07).W(0)});
  size_t connectRequests = 0;
  {
    TQlbDatabase database(nullptr);
    database.SetName("Remote");
    database.SetLocation("testhost;db");
    database.SetConnected(true);
    // Marks where the connecting ends, so the comparison below starts with the first request of
    // the statement.
    connectRequests = server.Requests().size();
    TParams values;
    values.CreateParam(ftInteger, "Qty", ptInput)->SetAsInteger(5);
    // There is no table here: the 3 comes from the scripted reply to request 0x113.
    EXPECT_EQ(database.ExecSQL("UPDATE Items SET Qty = :Qty", &values), 3);
  }
  // The first request carries the session number 7 from the login. Its reply gives 4, the
  // statement number that the later ones carry. The value 5 travels as the text "5" with length 1.
  const std::vector<TMessage> expected = {
      Request(0x116).W(7),
      Request(0x10f).W(4).U(u"UPDATE Items SET Qty = :Qty\r\n"),
      Request(0x110).W(4).A("Qty").W(kColumnLongInt),
      Request(0x112).W(4),
      Request(0x117).W(4),
      Request(0x111).W(4).A("Qty").U(u"5").I(1),
      Request(0x113).W(4).W(0),
      Request(0x10e).W(4),
      Request(0x115).W(4),
  };
  // Fetched after the database is destroyed, so the list also holds the requests of the
  // disconnecting.
  const std::vector<TMessage> requests = server.Requests();
  // More requests than expected are in order, since the ones that end the session come after. The
  // check also keeps the loop within the list.
  ASSERT_GE(requests.size(), connectRequests + expected.size());
  for (size_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(requests[connectRequests + n], expected[n]) << "request " << n;
  }
}

}  // namespace
}  // namespace qlb::data
