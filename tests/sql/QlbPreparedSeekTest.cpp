// Prepared statements whose seeks keep their keys between rows and runs, and
// conditions read from an index's keys, held against SQLite: a correlated
// SUM run again with new and NULL parameters, after another session added
// items and after an index came and went; an equality seek re-run with
// other values; LIKE on a text index whose order ignores the letter case,
// with mixed-case data, "%" and "_" in patterns and data, an empty and a
// non-letter prefix.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "SqlTestSupport.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace prepared_seek_test {

using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::RegisteredSession;
using testing::TempDir;

using TRows = std::vector<std::string>;

// The rows of the statement's result, columns joined by "|", sorted; "error"
// and the engine's text when it fails.
TRows EngineRows(TQlbStatement& statement) {
  // A failed run comes back as one row starting with "error ", so the comparison with SQLite fails
  // and prints the engine's message instead of ending the test. Sorting is needed because the
  // queries have no ORDER BY and the two engines may deliver in different orders.
  if (statement.Execute() < 0) return {"error " + statement.Session()->Services()->GetErrorText()};
  return testing::SortedResultRows(statement);
}

// One statement, or several separated by ";", run once on the session.
void RunEngine(TQlbLocalSession& session, const std::string& sql) {
  // A fresh statement for each call keeps these changes apart from the prepared statement under
  // test. Each step runs only when the one before it gave no negative result. ASSERT_GE leaves
  // only this helper, so the calling test goes on after a failure.
  TQlbStatement statement(&session);
  int32_t result = statement.Parse(AnsiToWide(sql));
  if (result >= 0) result = statement.Prepare();
  if (result >= 0) result = statement.Execute();
  ASSERT_GE(result, 0) << sql << ": " << session.Services()->GetErrorText();
}

// The reference side: an in-memory database with at most one prepared statement, which Prepare
// replaces. It owns both handles and closes them in its destructor, so it can't be copied.
class Sqlite {
 public:
  Sqlite() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec("PRAGMA case_sensitive_like=ON");
  }
  ~Sqlite() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void Exec(const std::string& sql) {
    // Stays null unless sqlite3_exec fails and allocates a text, which the caller must free;
    // sqlite3_free does nothing on null.
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << message;
    sqlite3_free(message);
  }
  void Prepare(const std::string& sql) {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    // Forgets the finalized handle, so that neither the destructor nor a later Prepare can
    // finalize it a second time.
    statement_ = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr), SQLITE_OK) << sql;
  }
  // Empty text: NULL.
  void Bind(const char* name, const std::string& text, bool number) {
    // The name includes the colon (":q"), while the engine's SetParam takes it without. SQLite
    // counts parameters from 1 and gives 0 for an unknown name.
    const int at = sqlite3_bind_parameter_index(statement_, name);
    ASSERT_GT(at, 0) << name;
    if (text.empty()) {
      sqlite3_bind_null(statement_, at);
    } else if (number) {
      sqlite3_bind_int64(statement_, at, std::stoll(text));
    } else {
      // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may be gone before the
      // statement is stepped.
      sqlite3_bind_text(statement_, at, text.c_str(), -1, SQLITE_TRANSIENT);
    }
  }
  TRows Rows() {
    TRows rows;
    while (sqlite3_step(statement_) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement_); ++c) {
        // SQLite returns a null pointer for a NULL column, and a std::string can't be built from
        // that.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, c));
        row += (c > 0 ? "|" : "") + std::string(text != nullptr ? text : "NULL");
      }
      rows.push_back(row);
    }
    // Without the reset the next Bind would be refused, since a statement that has been stepped
    // takes no new values. The reset keeps the bound values, so Rows can also be called again
    // without binding.
    sqlite3_reset(statement_);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// Holds one engine database and one SQLite database with the same contents. The tests prepare on
// both, change both and compare the sorted rows after each change.
class PreparedSeekTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    // The location is kept because some tests open a second session on the same database.
    location_ = DatabaseLocation(dir_.Path(), GetParam());
    OpenDatabaseAt(*session_, location_);
  }

  // Both sides run the same text.
  void Both(const std::string& sql) {
    // Only for text both dialects accept. DROP INDEX is run separately on each side, since the
    // engine wants the table's name before the index and SQLite does not.
    RunEngine(*session_, sql);
    sqlite_.Exec(sql);
  }

  // Orders walked in physical order, some numbers twice in a row (the seek's
  // keys serve again), one NULL; items of 0 to 3 an order.
  void MakeOrdersAndItems() {
    // With Qty >= 1 the sums of Price are 13 for order 1, 6 for orders 2 and 3, and 60 for order
    // 5. Order 4 has no items, and of order 7's two items one has no Qty and the other no Price,
    // so both sums are NULL and the comparison rejects them.
    Both("CREATE TABLE Orders (OrderNo INTEGER, Total INTEGER)");
    Both("CREATE TABLE Items (ItemNo INTEGER, OrderNo INTEGER, Qty INTEGER, Price INTEGER)");
    for (const char* row : {"(1, 10)", "(2, 5)", "(2, 50)", "(3, 7)", "(NULL, 1)", "(4, 0)", "(5, 100)", "(5, 1)",
                            "(7, 3)"}) {
      Both(std::string("INSERT INTO Orders VALUES ") + row);
    }
    for (const char* row : {"(1, 1, 1, 4)", "(2, 1, 2, 9)", "(3, 2, 1, 6)", "(4, 3, 3, 2)", "(5, 3, 1, 2)",
                            "(6, 3, 2, 2)", "(7, 5, 1, 60)", "(8, NULL, 1, 99)", "(9, 7, NULL, 8)",
                            "(10, 7, 2, NULL)"}) {
      Both(std::string("INSERT INTO Items VALUES ") + row);
    }
  }

  // Members are destroyed in reverse order, so session_ is gone before the directory and the
  // module use it was opened under.
  TScriptModuleUse module_;
  TempDir dir_;
  std::string location_;
  RegisteredSession session_;
  Sqlite sqlite_;
};

TEST_P(PreparedSeekTest, ACorrelatedSumRunsAgainWithNewParametersAfterChangesAndIndexChanges) {
  MakeOrdersAndItems();
  Both("CREATE INDEX ItemsByOrder ON Items (OrderNo)");
  const std::string sql =
      "SELECT o.OrderNo, o.Total FROM Orders o WHERE o.Total < "
      "(SELECT SUM(i.Price) FROM Items i WHERE i.OrderNo = o.OrderNo AND i.Qty >= :q)";
  // Parsed and prepared once, while ItemsByOrder exists. The same object then runs through the
  // changes below without another Prepare, so whatever it keeps from earlier runs must follow
  // them.
  TQlbStatement statement(&*session_);
  ASSERT_EQ(statement.DeclareParam("q", kColumnLongInt), 0);
  ASSERT_EQ(statement.Parse(AnsiToWide(sql)), 0);
  ASSERT_EQ(statement.Prepare(), 0) << session_->Services()->GetErrorText();
  sqlite_.Prepare(sql);
  // Sets q on both sides and compares one run. Empty text stands for NULL, which SetParam takes as
  // length -1; otherwise the length is the number of characters, equal to q.size() because the
  // values are plain digits.
  auto run = [&](const std::string& q, const std::string& when) {
    if (q.empty()) {
      ASSERT_EQ(statement.SetParam("q", u"", -1), 0);
    } else {
      ASSERT_EQ(statement.SetParam("q", AnsiToWide(q), static_cast<int32_t>(q.size())), 0);
    }
    sqlite_.Bind(":q", q, true);
    EXPECT_EQ(EngineRows(statement), sqlite_.Rows()) << "q = " << (q.empty() ? "NULL" : q) << ", " << when;
  };
  // For q = 1 the rows are 1|10, 2|5 and 5|1. For 2, 3 and NULL there are none; order 1, for
  // example, sums to 9 with q = 2, and 10 < 9 fails. The second "1" shows that the NULL run leaves
  // nothing behind.
  for (const char* q : {"1", "2", "", "1", "3"}) run(q, "first runs");
  {
    // Another session's items: order 4 gets its first, order 1 one more.
    RegisteredSession other;
    // The second session lives only in this block, so it is closed again before the prepared
    // statement runs.
    OpenDatabaseAt(*other, location_);
    RunEngine(*other, "INSERT INTO Items VALUES (11, 4, 2, 1)");
    RunEngine(*other, "INSERT INTO Items VALUES (12, 1, 2, 30)");
  }
  // The engine's database already has these rows from the other session, so only SQLite still
  // needs them.
  sqlite_.Exec("INSERT INTO Items VALUES (11, 4, 2, 1)");
  sqlite_.Exec("INSERT INTO Items VALUES (12, 1, 2, 30)");
  // Order 4 now sums to 1, above its total of 0, and order 1 sums to 39 even with q = 2. So q = 2,
  // which gave no rows before, must give 1|10 and 4|0.
  for (const char* q : {"1", "2", ""}) run(q, "after another session's inserts");
  RunEngine(*session_, "DROP INDEX Items.ItemsByOrder");
  sqlite_.Exec("DROP INDEX ItemsByOrder");
  for (const char* q : {"1", "2"}) run(q, "without the index");
  // Both conditions of the subquery, the equality on OrderNo and the lower limit on Qty, fall on
  // columns of this index.
  Both("CREATE INDEX ItemsByOrderQty ON Items (OrderNo, Qty)");
  for (const char* q : {"1", "2", ""}) run(q, "with a two-column index");
}

TEST_P(PreparedSeekTest, AnEqualitySeekRunsAgainWithOtherValuesAndNull) {
  MakeOrdersAndItems();
  Both("CREATE INDEX OrdersByNo ON Orders (OrderNo)");
  const std::string sql = "SELECT OrderNo, Total FROM Orders WHERE OrderNo = :c";
  TQlbStatement statement(&*session_);
  ASSERT_EQ(statement.DeclareParam("c", kColumnLongInt), 0);
  ASSERT_EQ(statement.Parse(AnsiToWide(sql)), 0);
  ASSERT_EQ(statement.Prepare(), 0) << session_->Services()->GetErrorText();
  sqlite_.Prepare(sql);
  // The repeated "2" seeks the same key twice and finds two orders. "6" and "-1" find none, and
  // after a NULL run a value must find its rows again. The order whose number is NULL must not
  // appear for NULL, since = is never true there.
  for (const std::string c : {"2", "2", "5", "", "5", "6", "-1", "1", "", "1", "7"}) {
    if (c.empty()) {
      ASSERT_EQ(statement.SetParam("c", u"", -1), 0);
    } else {
      ASSERT_EQ(statement.SetParam("c", AnsiToWide(c), static_cast<int32_t>(c.size())), 0);
    }
    sqlite_.Bind(":c", c, true);
    EXPECT_EQ(EngineRows(statement), sqlite_.Rows()) << "c = " << (c.empty() ? "NULL" : c);
    if (c == "6") {
      // A new order of a number just sought for.
      Both("INSERT INTO Orders VALUES (6, 66)");
      // Runs again without setting c, so both sides still hold 6. The first run found nothing, and
      // now the new row 6|66 must appear, so an empty result must not be remembered.
      EXPECT_EQ(EngineRows(statement), sqlite_.Rows()) << "c = 6 after the insert";
    }
  }
}

TEST_P(PreparedSeekTest, LikeOnACaseFoldedIndexDecidesAsWithoutIt) {
  Both("CREATE TABLE People (Id INTEGER, Email VARCHAR(20))");
  // The spellings of "anna" differ only in letter case, so an index that ignores case puts them
  // side by side while LIKE must still tell them apart. Other values hold "%" and "_" as data, or
  // start with a digit or a sign.
  const char* const emails[] = {"anna@x",  "Anna@x", "ANNA@x", "annabel", "anNa",   "an%a@x", "an_a@x", "ann",
                                "1anna",   "1Anna",  "@anna",  "bob",    "zoe_a",  "%lead",  "_lead"};
  int id = 0;
  for (const char* email : emails) {
    Both("INSERT INTO People VALUES (" + std::to_string(++id) + ", '" + email + "')");
  }
  // The row with NULL, number 16, must come back neither for LIKE nor for NOT LIKE.
  Both("INSERT INTO People VALUES (" + std::to_string(++id) + ", NULL)");
  // For example "an_a%" matches rows 1, 4, 5, 6 and 7, including "anNa" and "an%a@x", but not
  // "Anna@x". "1A%" matches "1Anna" and not "1anna", although the prefix starts with a digit.
  const char* const patterns[] = {"anna%", "Anna%", "ANNA%", "an_a%", "an%a%", "%nna%", "%",
                                  "_",     "1%",    "1A%",   "@%",    "anna",  "ann",   "a%b%", "zoe_%",
                                  "%lead", "_lead", "an",    "a_",    "ANN%",  "aNNa%"};
  auto compare = [&](const std::string& when) {
    for (const char* pattern : patterns) {
      // The second form needs the rows outside the pattern's range as well, and the third adds a
      // condition on a column the index does not hold.
      for (const char* form : {"SELECT Id FROM People WHERE Email LIKE '", "SELECT Id FROM People WHERE NOT Email LIKE '",
                               "SELECT Id, Email FROM People WHERE Id > 2 AND Email LIKE '"}) {
        const std::string sql = form + std::string(pattern) + "'";
        TQlbStatement statement(&*session_);
        ASSERT_EQ(statement.Parse(AnsiToWide(sql)), 0) << sql;
        ASSERT_EQ(statement.Prepare(), 0) << sql << ": " << session_->Services()->GetErrorText();
        sqlite_.Prepare(sql);
        EXPECT_EQ(EngineRows(statement), sqlite_.Rows()) << sql << " " << when;
      }
    }
    // A pattern as a parameter, run again with others and NULL.
    const std::string sql = "SELECT Id FROM People WHERE Email LIKE :p";
    TQlbStatement statement(&*session_);
    ASSERT_EQ(statement.DeclareParam("p", kColumnString), 0);
    ASSERT_EQ(statement.Parse(AnsiToWide(sql)), 0);
    ASSERT_EQ(statement.Prepare(), 0) << session_->Services()->GetErrorText();
    sqlite_.Prepare(sql);
    // One prepared statement moves between a prefix of letters, no prefix at all ("%" and "_"), a
    // digit prefix and NULL, so the range of keys has to be worked out anew for each value. ""
    // stands for NULL here, so an empty pattern is not covered.
    for (const std::string p : {"anna%", "Anna%", "%", "1%", "an_a%", "", "anna%", "_"}) {
      if (p.empty()) {
        ASSERT_EQ(statement.SetParam("p", u"", -1), 0);
      } else {
        ASSERT_EQ(statement.SetParam("p", AnsiToWide(p), static_cast<int32_t>(p.size())), 0);
      }
      sqlite_.Bind(":p", p, false);
      EXPECT_EQ(EngineRows(statement), sqlite_.Rows()) << "p = " << (p.empty() ? "NULL" : p) << " " << when;
    }
  };
  // The same comparisons run before and after the index is made, so a difference that shows only
  // in the second call comes from the index.
  compare("without an index");
  Both("CREATE INDEX PeopleByEmail ON People (Email)");
  compare("with the index");
}

TEST_P(PreparedSeekTest, APreparedLikeRunsAgainAcrossIndexChangesAndAnotherSessionsRows) {
  Both("CREATE TABLE People (Id INTEGER, Email VARCHAR(20))");
  int id = 0;
  for (const char* email : {"anna@x", "Anna@x", "annabel", "ann", "an%a", "bob", "anna"}) {
    Both("INSERT INTO People VALUES (" + std::to_string(++id) + ", '" + email + "')");
  }
  Both("INSERT INTO People VALUES (" + std::to_string(++id) + ", NULL)");
  Both("CREATE INDEX PeopleByEmail ON People (Email)");
  // Several statements stay prepared at once on one session. They are held by pointer, so they
  // keep their addresses when the vector grows.
  std::vector<std::unique_ptr<TQlbStatement>> statements;
  // At first these give rows 1, 3, 7; then 1, 3, 4, 5, 7 ("%%" matches like "%"); then 1, 3, 5, 7;
  // and for the NOT form 2, 5, 6. Row 8 is NULL and appears in none.
  const std::vector<std::string> texts = {"SELECT Id FROM People WHERE Email LIKE 'anna%'",
                                          "SELECT Id FROM People WHERE Email LIKE 'an%%'",
                                          "SELECT Id FROM People WHERE Email LIKE 'an%a%'",
                                          "SELECT Id FROM People WHERE NOT Email LIKE 'ann%'"};
  for (const std::string& sql : texts) {
    statements.push_back(std::make_unique<TQlbStatement>(&*session_));
    ASSERT_EQ(statements.back()->Parse(AnsiToWide(sql)), 0) << sql;
    ASSERT_EQ(statements.back()->Prepare(), 0) << sql << ": " << session_->Services()->GetErrorText();
  }
  const auto compare = [&](const std::string& when) {
    for (size_t n = 0; n < texts.size(); ++n) {
      // SQLite prepares anew each time because the helper holds one statement; the engine's
      // statements are only executed again.
      sqlite_.Prepare(texts[n]);
      EXPECT_EQ(EngineRows(*statements[n]), sqlite_.Rows()) << texts[n] << ", " << when;
    }
  };
  compare("with the index");
  RunEngine(*session_, "DROP INDEX People.PeopleByEmail");
  sqlite_.Exec("DROP INDEX PeopleByEmail");
  compare("without the index");
  // An index on Id comes first, so the new index on Email does not take the place the dropped one
  // had.
  Both("CREATE INDEX PeopleById ON People (Id)");
  Both("CREATE INDEX PeopleByEmailId ON People (Email, Id)");
  compare("with a two-column index in another slot");
  {
    RegisteredSession other;
    OpenDatabaseAt(*other, location_);
    RunEngine(*other, "INSERT INTO People VALUES (20, 'annex')");
    // Row 1 turns from "anna@x" into "Anna", so it leaves the first three results and enters the
    // NOT form. Row 20, "annex", joins only 'an%%'.
    RunEngine(*other, "UPDATE People SET Email = 'Anna' WHERE Id = 1");
  }
  sqlite_.Exec("INSERT INTO People VALUES (20, 'annex')");
  sqlite_.Exec("UPDATE People SET Email = 'Anna' WHERE Id = 1");
  compare("after another session's changes");
}

TEST_P(PreparedSeekTest, DateParametersRunAgainWithNewValuesNullAndAnotherSessionsChanges) {
  // ISO dates: SQLite compares their texts in the order of the days.
  Both("CREATE TABLE Orders (OrderNo INTEGER, OrderDate DATE)");
  int orderNo = 0;
  // The values include both ends of the date range, a leap day held by two orders (3 and 8), the
  // day after it and a NULL (5).
  for (const char* date : {"'0001-01-01'", "'1900-03-01'", "'2000-02-29'", "'2000-03-01'", "NULL", "'2024-12-31'",
                           "'9999-12-31'", "'2000-02-29'"}) {
    Both("INSERT INTO Orders VALUES (" + std::to_string(++orderNo) + ", " + date + ")");
  }
  Both("CREATE INDEX OrdersByDate ON Orders (OrderDate)");
  const std::string sql = "SELECT OrderNo FROM Orders WHERE OrderDate BETWEEN :a AND :b";
  TQlbStatement statement(&*session_);
  // u is declared and set, but the statement never reads it.
  for (const char* name : {"a", "b", "u"}) ASSERT_EQ(statement.DeclareParam(name, kColumnDate), 0);
  ASSERT_EQ(statement.Parse(AnsiToWide(sql)), 0);
  ASSERT_EQ(statement.Prepare(), 0) << session_->Services()->GetErrorText();
  sqlite_.Prepare(sql);
  // Returns SetParam's result, so the callers can assert on it. Empty text again means NULL.
  const auto set = [&](const char* name, const std::string& text) {
    return text.empty() ? statement.SetParam(name, u"", -1)
                        : statement.SetParam(name, AnsiToWide(text), static_cast<int32_t>(text.size()));
  };
  const auto run = [&](const std::string& a, const std::string& b, const std::string& when) {
    ASSERT_EQ(set("a", a), 0) << a;
    // A parameter's name is found whatever its letter case.
    ASSERT_EQ(set("B", b), 0) << b;
    ASSERT_EQ(set("u", b), 0) << b;
    // There is no :u in the text, so SQLite has no such parameter and Bind would fail on it.
    sqlite_.Bind(":a", a, false);
    sqlite_.Bind(":b", b, false);
    EXPECT_EQ(EngineRows(statement), sqlite_.Rows())
        << (a.empty() ? "NULL" : a) << " to " << (b.empty() ? "NULL" : b) << ", " << when;
  };
  // For example the single day 2000-02-29 gives orders 3 and 8, and 1900-02-28 to 2000-02-28 gives
  // only order 2. A NULL at either end, or a start after the end, gives none.
  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"0001-01-01", "9999-12-31"}, {"2000-02-29", "2000-02-29"}, {"1900-02-28", "2000-02-28"},
      {"", "2024-12-31"},           {"2000-01-01", ""},           {"2024-12-31", "2000-01-01"},
      {"9999-12-31", "9999-12-31"}, {"0001-01-01", "0001-01-01"}, {"2000-02-29", "2024-12-31"}};
  for (const auto& [a, b] : ranges) run(a, b, "first runs");
  {
    RegisteredSession other;
    OpenDatabaseAt(*other, location_);
    RunEngine(*other, "INSERT INTO Orders VALUES (9, '2000-02-29')");
    RunEngine(*other, "DELETE FROM Orders WHERE OrderNo = 7");
  }
  sqlite_.Exec("INSERT INTO Orders VALUES (9, '2000-02-29')");
  sqlite_.Exec("DELETE FROM Orders WHERE OrderNo = 7");
  // Order 9 now joins the leap day's rows, and the range of the single day 9999-12-31, which held
  // order 7, must come back empty.
  for (const auto& [a, b] : ranges) run(a, b, "after another session's insert and delete");

  // A value no date holds is refused when it is set, read by the statement
  // or not, in 8-bit or wider characters.
  for (const char* name : {"a", "u"}) {
    for (const std::u16string& text : {std::u16string(u"2000-02-30"), std::u16string(u"1900-02-29"),
                                       std::u16string(u"10000-01-01"), std::u16string(u"2000-13-01"),
                                       std::u16string(u"2000-01-0\u00E9"), std::u16string(u"2000-01-0\u0661"),
                                       std::u16string(u"today")}) {
      EXPECT_EQ(statement.SetParam(name, text, static_cast<int32_t>(text.size())), -43)
          << name << " = " << WideToUtf8(text);
    }
  }
  // An unknown name gives the same code as a refused value.
  EXPECT_EQ(statement.SetParam("nowhere", u"2000-01-01", 10), -43);
  // Refused values must leave the statement usable: this range still gives orders 3, 4, 6, 8 and
  // 9.
  run("2000-02-29", "2024-12-31", "after refused values");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, PreparedSeekTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace prepared_seek_test
}  // namespace qlb
