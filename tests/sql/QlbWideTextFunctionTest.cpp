// The text functions over wide text (VARWCHAR): a function of wide text
// gives wide text, every letter kept, and UPPER and LOWER change letters
// beyond the code page by their own case rules. A table of cases, then a
// differential run: random wide texts of Latin, Greek, Cyrillic and
// Armenian letters through UPPER, LOWER, SUBSTRING, TRIM, CHAR_LENGTH and
// comparisons of their results, held against SQLite, whose case functions
// are the C library's Unicode case tables here (its own fold ASCII only).
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OracleSupport.h"
#include "SqlTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

#if QLB_TEST_SQLITE
#include <locale.h>
#include <sqlite3.h>
#endif

namespace qlb {
namespace {

using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::RegisteredSession;
using testing::TableColumn;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so every test starts with its own directory,
// session and empty set of tables. Load fills the table W, and Rows or Value then puts questions
// to it through the same session.
class WideTextFunctionTest : public ::testing::Test {
 protected:
  // The constructor body runs after the members are built, so the directory and the session both
  // exist when the database is opened.
  WideTextFunctionTest() { OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory)); }

  // Rows are numbered from 1 in the order given, so id 3 is texts[2]. The word NULL among the
  // texts is the tests' mark for a null value, not a text to be tried.
  void Load(const std::vector<std::u16string>& texts) {
    std::vector<std::vector<std::u16string>> rows;
    for (size_t n = 0; n < texts.size(); ++n) rows.push_back({AnsiToWide(std::to_string(n + 1)), texts[n]});
    testing::LoadTable(*session_, u"W", {{"id", kColumnLongInt}, {"w", kColumnWideString, 40,
                                          kColumnFlagNullByte | kColumnFlagNullable}}, rows);
  }

  // The rows of a query, each value as UTF-8 ("NULL" for none), columns
  // joined by "|", in the result's order; "error ..." when it fails.
  std::vector<std::string> Rows(const std::u16string& sql) {
    TQlbStatement statement(&*session_);
    // Old error text is cleared first, so that a failure below reports this query's error and not
    // an earlier one's.
    session_->Services()->ClearError();
    int32_t result = statement.Parse(sql);
    // Each step runs only when the one before gave a result of 0 or more. The first negative
    // result is kept and turned into the single error row below.
    if (result >= 0) result = statement.Prepare();
    if (result >= 0) result = statement.Execute();
    if (result < 0) return {"error " + session_->Services()->GetErrorText()};
    std::vector<std::string> rows;
    // The cursor is declared after the statement and so is destroyed before it, while the result
    // set it reads still belongs to a living statement.
    TQlbAccessor cursor(*session_, "Rows", statement.GetResultSet());
    for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
      std::string row;
      for (int32_t c = 1; c <= cursor.Relation().GetColumnCount(); ++c) {
        TQlbVariant value;
        cursor.GetFieldValue(c, value);
        std::string text = "NULL";
        if (value.Tag == etString) {
          // Wide text goes straight to UTF-8 and not through the code page, where letters such as
          // Greek beside Cyrillic could be lost before the comparison.
          text = WideToUtf8(value.Text);
        } else if (value.Tag != etNothing && value.Tag != etEmpty) {
          text = QlbVarToText(value);
        }
        row += (c > 1 ? "|" : "") + text;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The one value of a one-row, one-column answer.
  std::string Value(const std::u16string& sql) {
    const std::vector<std::string> rows = Rows(sql);
    // A wrong number of rows comes back as text, such as "(0 rows)", so the caller's comparison
    // fails with a readable reason. A failed query is one row too, and its error text passes
    // through unchanged.
    return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
  }

  // Members are destroyed in reverse order: the session goes first, then the directory with its
  // database files, then the use of the script module. Keep this order when adding members.
  TScriptModuleUse module_;
  TempDir dir_;
  RegisteredSession session_;
};

TEST_F(WideTextFunctionTest, FunctionsOfWideTextKeepEveryLetter) {
  Load({u"Łódź", u"Ελλάδα", u"Москва", u"  Ærøskøbing  ", u"xyŠtětínxy", u"NULL"});
  // TRIM takes off the named letter only, and stops at the first other one: 'x' from both ends of
  // "xyŠtětínxy" leaves "yŠtětínxy", since the last letter is y. CHAR_LENGTH counts letters and
  // not bytes, so "Łódź" gives 4 although its UTF-8 form has 7 bytes.
  const struct {
    const char16_t* Sql;
    const char* Expected;  // UTF-8
  } cases[] = {
      {u"SELECT UPPER(w) FROM W WHERE id = 1", "ŁÓDŹ"},
      {u"SELECT LOWER(w) FROM W WHERE id = 1", "łódź"},
      {u"SELECT UPPER(w) FROM W WHERE id = 2", "ΕΛΛΆΔΑ"},
      {u"SELECT LOWER(w) FROM W WHERE id = 2", "ελλάδα"},
      {u"SELECT UPPER(w) FROM W WHERE id = 3", "МОСКВА"},
      {u"SELECT LOWER(w) FROM W WHERE id = 3", "москва"},
      {u"SELECT SUBSTRING(w FROM 1 FOR 2) FROM W WHERE id = 1", "Łó"},
      {u"SELECT SUBSTRING(w FROM 3) FROM W WHERE id = 2", "λάδα"},
      {u"SELECT TRIM(BOTH ' ' FROM w) FROM W WHERE id = 4", "Ærøskøbing"},
      {u"SELECT TRIM(BOTH 'x' FROM w) FROM W WHERE id = 5", "yŠtětínxy"},
      {u"SELECT UPPER(TRIM(LEADING 'x' FROM w)) FROM W WHERE id = 5", "YŠTĚTÍNXY"},
      {u"SELECT CHAR_LENGTH(w) FROM W WHERE id = 1", "4"},
      {u"SELECT UPPER(w) FROM W WHERE id = 6", "NULL"},
      {u"SELECT id FROM W WHERE UPPER(w) = 'ŁÓDŹ'", "1"},
      {u"SELECT id FROM W WHERE LOWER(w) = 'москва'", "3"},
      {u"SELECT id FROM W WHERE SUBSTRING(w FROM 1 FOR 1) = 'Ł'", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.Sql), c.Expected) << WideToUtf8(c.Sql);
}

#if QLB_TEST_SQLITE
// The C library's case of one UTF-16 unit (the letters used here are all
// one unit long), in its UTF-8 locale.
class UnicodeCase {
 public:
  // newlocale makes a separate locale object and leaves the process's own locale as it is. It
  // gives null when the locale is not installed, which Ready reports; Map must not be called then.
  UnicodeCase() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {}
  ~UnicodeCase() {
    if (locale_ != nullptr) freelocale(locale_);
  }
  // A copy would hold the same locale handle, and both destructors would free it.
  UnicodeCase(const UnicodeCase&) = delete;
  UnicodeCase& operator=(const UnicodeCase&) = delete;
  bool Ready() const { return locale_ != nullptr; }
  // Letters are mapped one for one, so the length stays the same. Case pairs need not be
  // symmetric: ς goes to Σ in upper case, and Σ comes back as σ.
  std::u16string Map(std::u16string text, bool upper) const {
    for (char16_t& c : text) {
      const wint_t mapped = upper ? towupper_l(c, locale_) : towlower_l(c, locale_);
      // A mapped letter above 0xFFFF does not fit one UTF-16 unit; the letter is then left as it
      // was.
      if (mapped <= 0xFFFF) c = static_cast<char16_t>(mapped);
    }
    return text;
  }

 private:
  locale_t locale_;
};

// The body shared by wupper and wlower. The mapper arrives as the user data given when the
// function was registered, and NULL gives NULL as in the engine's functions.
void CaseFunction(sqlite3_context* context, int, sqlite3_value** values, bool upper) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* mapper = static_cast<const UnicodeCase*>(sqlite3_user_data(context));
  const std::string text(reinterpret_cast<const char*>(sqlite3_value_text(values[0])));
  const std::string mapped = WideToUtf8(mapper->Map(Utf8ToWide(text), upper));
  // SQLITE_TRANSIENT makes SQLite copy the text before the call returns; it is needed because
  // mapped is destroyed at the end of this function.
  sqlite3_result_text(context, mapped.c_str(), static_cast<int>(mapped.size()), SQLITE_TRANSIENT);
}

// SQLite's rows of a query, values as UTF-8, columns joined by "|".
std::vector<std::string> SqliteRows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    return {std::string("error ") + sqlite3_errmsg(db)};
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      // SQLite gives a null pointer for a NULL value, written here as the word NULL to match the
      // engine's rows. The text is copied into the row before the next step, which would make the
      // pointer invalid.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
      row += (c > 0 ? "|" : "") + std::string(text != nullptr ? text : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  return rows;
}
#endif

// Random wide texts through the text functions, against SQLite.
TEST_F(WideTextFunctionTest, RandomWideTextsGiveSqlitesAnswers) {
#if QLB_TEST_SQLITE
  // SQLite keeps only a pointer to this object as the functions' user data, so it must live until
  // the database is closed.
  UnicodeCase unicode;
  ASSERT_TRUE(unicode.Ready()) << "the C.UTF-8 locale is missing";
  // The set holds a blank but no apostrophe, so every text and trim letter can stand between
  // apostrophes in SQL without escaping.
  const std::u16string letters =
      u"abcxyzABCXYZ ŁłÓóĄąŹźŻżĘęŚśĆćŃńŒœŠšŽžŸÿĞğŐőČčŘřǍǎȘșΑαΒβΓγΔδΣσςΏώΆάДдЖжЯяЁёЇїԱաԲբ";
  // The standard fixes the numbers mt19937 gives for a seed, and remainders are used in place of
  // the library's distributions, so a failing query comes up again in the next run.
  std::mt19937 random(98);
  std::vector<std::u16string> texts;
  for (int n = 0; n < 60; ++n) {
    std::u16string text;
    // Lengths run from 0 to 8, so empty texts are tried as well.
    const size_t length = random() % 9;
    for (size_t k = 0; k < length; ++k) text += letters[random() % letters.size()];
    // Every twelfth text is the null mark: n = 11, 23, 35, 47 and 59, five of the sixty.
    texts.push_back(n % 12 == 11 ? u"NULL" : text);
  }
  Load(texts);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_create_function(db, "wupper", 1, SQLITE_UTF8, &unicode,
                          [](sqlite3_context* c, int n, sqlite3_value** v) { CaseFunction(c, n, v, true); }, nullptr,
                          nullptr);
  sqlite3_create_function(db, "wlower", 1, SQLITE_UTF8, &unicode,
                          [](sqlite3_context* c, int n, sqlite3_value** v) { CaseFunction(c, n, v, false); }, nullptr,
                          nullptr);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE W (id INTEGER, w TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  for (size_t n = 0; n < texts.size(); ++n) {
    const std::string value = texts[n] == u"NULL" ? "NULL" : "'" + WideToUtf8(texts[n]) + "'";
    const std::string insert = "INSERT INTO W VALUES (" + std::to_string(n + 1) + ", " + value + ")";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << insert;
  }
  // The engine's text and SQLite's of the same question.
  struct Pair {
    std::string Engine;
    std::string Sqlite;
  };
  std::vector<Pair> queries;
  for (int n = 0; n < 40; ++n) {
    // Starts of 1 to 5 and counts of 0 to 4 meet texts of 0 to 8 letters, so some substrings are
    // empty and some run past the end.
    const std::string start = std::to_string(1 + random() % 5);
    const std::string count = std::to_string(random() % 5);
    const std::string letter = WideToUtf8(std::u16string(1, letters[random() % letters.size()]));
    const Pair functions[] = {
        {"UPPER(w)", "wupper(w)"},
        {"LOWER(w)", "wlower(w)"},
        {"SUBSTRING(w FROM " + start + " FOR " + count + ")", "substr(w, " + start + ", " + count + ")"},
        {"SUBSTRING(w FROM " + start + ")", "substr(w, " + start + ")"},
        {"TRIM(LEADING '" + letter + "' FROM w)", "ltrim(w, '" + letter + "')"},
        {"TRIM(TRAILING '" + letter + "' FROM w)", "rtrim(w, '" + letter + "')"},
        {"CHAR_LENGTH(w)", "length(w)"},
        {"UPPER(SUBSTRING(w FROM " + start + "))", "wupper(substr(w, " + start + "))"},
        {"LOWER(UPPER(w))", "wlower(wupper(w))"},
    };
    const Pair& f = functions[random() % std::size(functions)];
    queries.push_back({"SELECT id, " + f.Engine + " FROM W ORDER BY id", "SELECT id, " + f.Sqlite + " FROM W ORDER BY id"});
    // Texts compared: a case function's result with another text function's,
    // and with a constant in the other case.
    const Pair& g = functions[random() % 2];
    // Only the first six functions are drawn from, as they give text; CHAR_LENGTH, the seventh,
    // gives a number and would not be a comparison of texts.
    const Pair& h = functions[random() % 6];
    queries.push_back({"SELECT id FROM W WHERE " + g.Engine + " = " + h.Engine + " ORDER BY id",
                       "SELECT id FROM W WHERE " + g.Sqlite + " = " + h.Sqlite + " ORDER BY id"});
    const std::u16string& other = texts[random() % texts.size()];
    // The null mark would become an ordinary constant 'NULL' here, so it gets no query of this
    // sort.
    if (other == u"NULL") continue;
    // The constant is mapped to the case that g gives, told by its first letter: UPPER(w) is
    // compared with a text in capitals. The row the text was taken from can then match, where an
    // unmapped text often could not.
    const std::string constant = "'" + WideToUtf8(unicode.Map(other, g.Engine[0] == 'U')) + "'";
    queries.push_back({"SELECT id FROM W WHERE " + g.Engine + " = " + constant + " ORDER BY id",
                       "SELECT id FROM W WHERE " + g.Sqlite + " = " + constant + " ORDER BY id"});
  }
  for (const Pair& q : queries) {
    // Both queries sort by id, which is unique, so the rows can be compared in order without
    // sorting them here.
    EXPECT_EQ(Rows(Utf8ToWide(q.Engine)), SqliteRows(db, q.Sqlite)) << q.Engine;
  }
  sqlite3_close(db);
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

}  // namespace
}  // namespace qlb
