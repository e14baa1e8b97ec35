// The local cursor's conditions on a real session: filters given in SQL and
// checked against SQLite on the same rows, the scan's actions on the mark
// list, moving between marks, switching the filter in and out, the order
// names, the word filter, and what a scan leaves behind when it ends,
// whether it succeeded, failed or found the table locked by another process.
//
// Items: 1 Name (String 20), 2 Qty (LongInt), 3 Price (Float, 2 decimals),
// each nullable; ten records (below), an index ByQty on Qty.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"
#include "tables/TableTestSupport.h"
#include "OracleSupport.h"

namespace qlb {
namespace {

using testing::Child;
using testing::ColumnInfos;
using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::Pipe;
using testing::RegisteredSession;
using testing::ShortLockWaits;
using testing::TableColumn;
using testing::TempDir;

struct ItemRow {
  const char* Name;  // nullptr: NULL
  const char* Qty;
  const char* Price;
};

// Record n is row n - 1. Names mix letter case; NULLs in every column.
const std::vector<ItemRow> kItems = {
    {"Apple", "3", "1.5"},   {"Pear", "5", "2.25"},  {"Plum", "7", "0.5"},      {"apple", nullptr, "3"},
    {nullptr, "2", nullptr}, {"Cherry", "5", "1.25"}, {"Banana", "0", nullptr}, {"Melon", "12", "4.5"},
    {"Avocado", nullptr, "0.75"}, {"Pearl", "5", "2.25"},
};

const std::vector<TableColumn> kItemColumns = {
    {"Name", kColumnString, 20, kColumnFlagNullByte | kColumnFlagNullable},
    {"Qty", kColumnLongInt, 0, kColumnFlagNullByte | kColumnFlagNullable},
    {"Price", kColumnFloat, 2, kColumnFlagNullByte | kColumnFlagNullable},
};

// Makes Items with its rows and the index in a directory database.
void CreateItems(TQlbLocalSession& session) {
  TQlbServices& services = *session.Services();
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(session, u"Items", ColumnInfos(kItemColumns)), 0)
      << services.GetErrorText();
  const int16_t slot = session.OpenTableByName(u"Items", u"", 15, false, false);
  ASSERT_GT(slot, 0) << services.GetErrorText();
  TQlbAccessor& accessor = *session.DefaultAccessor(slot);
  for (const ItemRow& row : kItems) {
    ASSERT_EQ(accessor.InitRecord(true), 0);
    const char* values[] = {row.Name, row.Qty, row.Price};
    for (int32_t n = 1; n <= 3; ++n) {
      if (values[n - 1] == nullptr) continue;
      ASSERT_EQ(accessor.SetFieldAsString(n, AnsiToWide(values[n - 1]), false), 0);
    }
    ASSERT_EQ(accessor.AppendRecord(), 0) << services.GetErrorText();
  }
  ASSERT_GE(session.Relation(slot)->CreateIndex("ByQty", "Qty", nullptr, 0, false), 0) << services.GetErrorText();
}

// Makes Items as above plus 300 records "r0".."r299" whose Qty repeats over
// 23 values, in the database at the location.
void CreateNamedItems(const std::string& location) {
  RegisteredSession maker;
  OpenDatabaseAt(*maker, location);
  CreateItems(*maker);
  TQlbAccessor& appender = *maker->DefaultAccessor(maker->RelationNumberByName("Items"));
  for (int32_t n = 0; n < 300; ++n) {
    ASSERT_EQ(appender.InitRecord(true), 0);
    ASSERT_EQ(appender.SetFieldAsString(1, AnsiToWide("r" + std::to_string(n)), false), 0);
    ASSERT_EQ(appender.SetFieldAsString(2, AnsiToWide(std::to_string(n * 7 % 23)), false), 0);
    ASSERT_EQ(appender.AppendRecord(), 0) << maker->Services()->GetErrorText();
  }
}

// The live entries of a list in list order.
std::vector<int32_t> Entries(const TQlbBookmarkList& list) {
  std::vector<int32_t> entries;
  for (int32_t i = list.FirstIndex(); i >= 0; i = list.NextIndex(i)) entries.push_back(list.GetItem(i));
  return entries;
}

std::vector<int32_t> Sorted(std::vector<int32_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Opens the database at location in session and its Items table: the
// table's slot, 0 when either fails.
int16_t OpenItems(TQlbLocalSession& session, const std::string& location) {
  session.SetDatabasePath(location);
  return session.OpenDatabase() == 0 ? session.OpenTableByName(u"Items", u"", 15, false, false) : 0;
}

// The records "Qty = 5" marks, in record order, as the session sees them.
std::vector<int32_t> FilterMarks(TQlbLocalSession& session, int16_t slot) {
  TQlbCursor cursor(1, "Filter_Test", static_cast<uint16_t>(slot), session);
  if (cursor.Open() != 0 || cursor.SetFilter(u"Qty = 5", TQlbCursor::kActionAdd) != 0) return {};
  return Sorted(Entries(cursor.MarkList()));
}

#if QLB_TEST_SQLITE
// Items in an in-memory SQLite database, inserted in record order so that the
// rowids are the record numbers; LIKE respects letter case, as the engine's
// does without the ignore-case flag.
class SqliteItems {
 public:
  SqliteItems() {
    sqlite3_open(":memory:", &db_);
    Execute("PRAGMA case_sensitive_like = ON");
    Execute("CREATE TABLE Items(Name TEXT, Qty INTEGER, Price REAL)");
    for (const ItemRow& row : kItems) {
      auto value = [](const char* text, bool quoted) {
        if (text == nullptr) return std::string("NULL");
        return quoted ? "'" + std::string(text) + "'" : std::string(text);
      };
      Execute("INSERT INTO Items VALUES(" + value(row.Name, true) + ", " + value(row.Qty, false) + ", " +
              value(row.Price, false) + ")");
    }
  }
  ~SqliteItems() { sqlite3_close(db_); }
  SqliteItems(const SqliteItems&) = delete;
  SqliteItems& operator=(const SqliteItems&) = delete;

  std::vector<int32_t> RowIds(const std::string& where) {
    std::vector<int32_t> ids;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT rowid FROM Items WHERE " + where + " ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int(statement, 0));
    }
    sqlite3_finalize(statement);
    return ids;
  }

  void Execute(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

 private:
  sqlite3* db_ = nullptr;
};
#endif

class CursorFilterTest : public ::testing::Test {
 protected:
  CursorFilterTest() {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    CreateItems(*session_);
    slot_ = static_cast<uint16_t>(session_->RelationNumberByName("Items"));
    cursor_ = std::make_unique<TQlbCursor>(1, "Filter_Test", slot_, *session_);
    EXPECT_EQ(cursor_->Open(), 0) << Error();
  }

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }
  TQlbCursor& Cursor() { return *cursor_; }
  TQlbAccessor& Accessor() { return cursor_->Accessor(); }
  TQlbAccessor& SessionAccessor() { return *session_->DefaultAccessor(slot_); }
  TQlbRelation& Items() { return *session_->Relation(slot_); }
  std::string Error() { return session_->Services()->GetErrorText(); }
  std::vector<int32_t> Marks() { return Entries(cursor_->MarkList()); }
#if QLB_TEST_SQLITE
  // Each condition as the filter marks the rows SQLite's WHERE selects.
  void ExpectSqliteMarks(SqliteItems& sqlite, std::span<const char* const> conditions) {
    for (const char* condition : conditions) {
      SCOPED_TRACE(condition);
      ASSERT_EQ(Cursor().SetFilter(AnsiToWide(condition), TQlbCursor::kActionAdd), 0) << Error();
      EXPECT_EQ(Sorted(Marks()), sqlite.RowIds(condition));
    }
  }
#endif

  TScriptModuleUse module_;
  TempDir dir_;
  ShortLockWaits waits_;
  RegisteredSession session_;
  uint16_t slot_ = 0;
  std::unique_ptr<TQlbCursor> cursor_;
};

// ---------------------------------------------------------------------------
// Filters in SQL

// Each condition marks exactly the records SQLite's WHERE selects from the
// same rows, NULLs included; the indexed column's conditions go through the
// index-assisted test.
TEST_F(CursorFilterTest, MarksOfSqlConditionsAreTheRowsSqliteSelects) {
#if QLB_TEST_SQLITE
  SqliteItems sqlite;
  const char* conditions[] = {
      "Qty = 5",
      "Qty <> 5",
      "Qty > 3",
      "Qty <= 3",
      "Price >= 1.5",
      "Price < 1",
      "Name = 'Apple'",
      "Name <> 'Apple'",
      "Qty > 3 AND Price < 2.5",
      "Qty = 0 OR Name = 'Melon'",
      "NOT Qty > 3 AND Qty IS NOT NULL",
      "NOT (Qty > 3 OR Price > 2) AND Qty IS NOT NULL AND Price IS NOT NULL",
      "Name LIKE 'P%'",
      "Name LIKE '_ear%'",
      "Name NOT LIKE 'P%' AND Name IS NOT NULL",
      "Name LIKE '%an%'",
      "Qty IN (3, 5, 12)",
      "Qty NOT IN (3, 5) AND Qty > 0",
      "Name IN ('Plum', 'apple', 'Kiwi')",
      "Qty BETWEEN 2 AND 5",
      "Price NOT BETWEEN 1 AND 2.5 OR Price IS NULL",
      "Qty IS NULL",
      "Qty IS NOT NULL",
      "Name IS NULL OR Price IS NULL",
      "Qty = NULL",
      "Qty <> NULL",
      "Qty > 3 OR Qty IS NULL",
      "Price > 1 AND Qty IS NULL",
      "Qty * 2 > Price * 4",
      "Qty < 2.5",
      "Qty > 2.5",
      "Qty >= 2.5",
      "Qty <= 2.5",
      "Qty > 1.25",
      "Qty > 1.25 AND Price <> 1",
      "2.5 < Qty",
      "Qty = 2.5",
      "Qty <> 2.5",
      "Qty IN (0.75, 3)",
      "Qty NOT IN (0.75, 3)",
      "NOT (Qty BETWEEN 2.5 AND 5.5)",
      "Qty < 1.25 + 1",
      "NOT (Qty >= 1.25 + 1)",
      "LOWER(Name) IS NULL",
      "NOT (UPPER(Name) > 'B')",
      "LOWER(Name) <> 'apple'",
      "Price / 2 > 1",
      "NOT (Price / 4 <= 0.5)",
      "- Price < -1",
      "NOT (- Qty > -4)",
      "Qty BETWEEN 0.75 AND 10",
      "Qty >= 4.0",
      "NOT (Qty >= 4.0)",
  };
  ExpectSqliteMarks(sqlite, conditions);
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

// Along ByQty the conditions on Qty alone are answered from the index key,
// without reading the records; the marks stay those SQLite selects, over
// random values with NULLs, after records are appended and changed between
// the scans, and beside conditions on a column the key lacks.
TEST_F(CursorFilterTest, ConditionsAnsweredFromTheIndexKeyMarkWhatSqliteSelects) {
#if QLB_TEST_SQLITE
  SqliteItems sqlite;
  std::mt19937 random(64);
  auto pick = [&](int32_t low, int32_t high) {
    return low + static_cast<int32_t>(random() % static_cast<uint32_t>(high - low + 1));
  };
  TQlbAccessor& rows = SessionAccessor();
  auto qtyText = [&] { return random() % 8 == 0 ? std::string("NULL") : std::to_string(pick(-40, 40)); };
  auto append = [&] {
    const std::string qty = qtyText();
    const std::string price = std::to_string(pick(0, 400) / 100.0);
    ASSERT_EQ(rows.InitRecord(true), 0);
    if (qty != "NULL") {
      ASSERT_EQ(rows.SetFieldAsString(2, AnsiToWide(qty), false), 0);
    }
    ASSERT_EQ(rows.SetFieldAsString(3, AnsiToWide(price), false), 0);
    ASSERT_EQ(rows.AppendRecord(), 0) << Error();
    sqlite.Execute("INSERT INTO Items VALUES('x', " + qty + ", " + price + ")");
  };
  for (int32_t n = 0; n < 150; ++n) append();
  for (int32_t round = 0; round < 60; ++round) {
    const int32_t low = pick(-45, 45);
    const int32_t high = low + pick(0, 30);
    const std::string l = std::to_string(low);
    const std::string h = std::to_string(high);
    const std::string conditions[] = {
        "Qty BETWEEN " + l + " AND " + h,
        "Qty > " + l,
        "Qty <= " + h + " AND Qty > " + l,
        "Qty = " + l,
        "Qty >= " + l + " AND Price < 2",
    };
    for (const std::string& condition : conditions) {
      SCOPED_TRACE(condition);
      ASSERT_EQ(Cursor().SetFilter(AnsiToWide(condition), TQlbCursor::kActionAdd), 0) << Error();
      ASSERT_EQ(Sorted(Marks()), sqlite.RowIds(condition));
    }
    // Between the rounds: a record appended, one's Qty changed.
    append();
    const int32_t changed = pick(1, Items().GetRecordCount());
    const std::string qty = qtyText();
    ASSERT_EQ(rows.GotoRecord(changed), 0) << Error();
    ASSERT_EQ(rows.Edit(), 0) << Error();
    if (qty == "NULL") {
      TQlbVariant null;
      QlbVarSetInteger(null, true, 0);
      ASSERT_EQ(rows.SetFieldValue(2, null), 0);
    } else {
      ASSERT_EQ(rows.SetFieldAsString(2, AnsiToWide(qty), false), 0);
    }
    ASSERT_EQ(rows.Post(), 0) << Error();
    sqlite.Execute("UPDATE Items SET Qty = " + qty + " WHERE rowid = " + std::to_string(changed));
  }
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

// Whole-number columns with an index each, against numbers beyond their
// ranges: a bound the column cannot hold seeks from the column's limit, and
// the marks are the rows SQLite selects.
TEST_F(CursorFilterTest, NumbersBeyondAColumnsRangeMarkWhatSqliteSelects) {
#if QLB_TEST_SQLITE
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const auto both = [&](const std::string& sql) {
    TQlbStatement statement(&*session_);
    ASSERT_EQ(statement.Parse(AnsiToWide(sql)), 0) << Error();
    ASSERT_EQ(statement.Prepare(), 0) << Error();
    ASSERT_GE(statement.Execute(), 0) << Error();
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  both("CREATE TABLE Narrow (s SMALLINT, b BYTE, i INTEGER, a BIGINT)");
  for (const char* row : {"1, 1, 1, 1", "2, 2, 2, 2", "-32767, 255, -2147483647, -9223372036854775807",
                          "32767, 254, 2147483647, 9223372036854775807", "NULL, NULL, NULL, NULL"}) {
    both(std::string("INSERT INTO Narrow VALUES (") + row + ")");
  }
  for (const char* column : {"s", "b", "i", "a"}) {
    both(std::string("CREATE INDEX N_") + column + " ON Narrow (" + column + ")");
  }
  const auto slot = static_cast<uint16_t>(session_->OpenTableByName(u"Narrow", u"", 15, false, false));
  ASSERT_GT(slot, 0);
  TQlbCursor cursor(2, "Narrow_Filter", slot, *session_);
  ASSERT_EQ(cursor.Open(), 0) << Error();
  const char* conditions[] = {
      "s < 70000",          "s < 32768",        "s > -40000",          "s <> 70000",        "s = 70000",
      "s >= 70000",         "s <= -32768",      "s BETWEEN -70000 AND 70000", "70000 > s",  "s < 1e20",
      "b < 300",            "b <= 256",         "b BETWEEN 0 AND 1000", "b > -1",           "b >= 256",
      "i < 3000000000",     "i BETWEEN -2147483648 AND 2147483648",    "i > -3000000000", "i = -3000000000",
      "a > 9223372036854775806", "a < 1e30",    "a >= -9223372036854775807",
  };
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    ASSERT_EQ(cursor.SetFilter(AnsiToWide(condition), TQlbCursor::kActionAdd), 0) << Error();
    std::vector<int32_t> expected;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT rowid FROM Narrow WHERE ") + condition + " ORDER BY rowid";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) expected.push_back(sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    EXPECT_EQ(Sorted(Entries(cursor.MarkList())), expected);
  }
  sqlite3_close(db);
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

// NOT over a comparison with a NULL stays unknown, as in WHERE: the record
// is not marked, whether NOT is written, implied (NOT IN, NOT LIKE, NOT
// BETWEEN) or reached through brackets, AND and OR; along the index too.
TEST_F(CursorFilterTest, NotOverANullComparisonLeavesTheRecordOut) {
#if QLB_TEST_SQLITE
  SqliteItems sqlite;
  const char* conditions[] = {
      "NOT Qty = 5",
      "NOT (Qty = 5)",
      "NOT (Qty > 3)",
      "Qty NOT IN (3, 5)",
      "Qty NOT IN (NULL, 3)",
      "NOT (Qty IN (NULL, 3))",
      "NOT (Qty BETWEEN 3 AND 3)",
      "Qty NOT BETWEEN 3 AND 5",
      "Name NOT LIKE 'P%'",
      "NOT (Name LIKE 'P%' OR Qty > 4)",
      "NOT (Name LIKE 'P%' AND Qty > 4)",
      "NOT (NOT (Qty = 5) OR Price < 1)",
      "NOT (Qty = 5 AND Price IS NULL)",
      "NOT (Qty IS NULL OR Price > 2)",
      "NOT Qty = NULL",
      "NOT (Qty <> NULL)",
      "NOT (Qty * 2 > Price * 4)",
      "NOT (Price = 2.25) AND NOT (Qty = 3)",
      "NOT (Name = 'Pear' OR Name = 'Plum')",
  };
  ExpectSqliteMarks(sqlite, conditions);
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

// Division and a sign over a NULL give NULL, also where the filter is first
// worked out along the index key alone and the other columns are not known
// yet: no filter fails, and the marks are SQLite's rows.
TEST_F(CursorFilterTest, ArithmeticOverANullGivesNullAlongTheIndex) {
#if QLB_TEST_SQLITE
  SqliteItems sqlite;
  const char* conditions[] = {
      "Qty >= 3 AND Price / Qty > 0.2",
      "Qty > 0 AND Qty / Price > 2",
      "Price / Qty > 0.2 OR Qty = 2",
      "Qty < 6 AND NOT (Price / Qty < 0.3)",
      "Qty > 1 AND Price / (Qty * Price) < 0.2",
      "Qty >= 2 AND Price / Qty / Price < 0.3",
      "Qty > 2 AND -(CASE WHEN Price > 1 THEN Price END) < -2",
      "Qty BETWEEN 2 AND 7 AND -(CASE WHEN Price > 1 THEN Price / Qty END) < -0.3",
      "NOT (Qty > 2 AND -(CASE WHEN Price > 1 THEN Price END) > -2)",
  };
  ExpectSqliteMarks(sqlite, conditions);
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

// The ignore-case flag makes the comparisons and LIKE ignore letter case.
TEST_F(CursorFilterTest, IgnoreCaseFlagFindsBothSpellings) {
  ASSERT_EQ(Cursor().SetFilter(u"Name = 'APPLE'", TQlbCursor::kActionAdd | TQlbCursor::kIgnoreCaseFlag), 0) << Error();
  EXPECT_EQ(Sorted(Marks()), (std::vector<int32_t>{1, 4}));
  ASSERT_EQ(Cursor().SetFilter(u"Name = 'APPLE'", TQlbCursor::kActionAdd), 0) << Error();
  EXPECT_EQ(Marks(), std::vector<int32_t>{});
}

// A filter set again with the same text keeps its compiled form and only
// scans again: a record added since is found, an index added or dropped
// changes the walk's order, another text or the number format compiles
// afresh. Every list equals that of a cursor that never saw the text.
TEST_F(CursorFilterTest, AFilterSetAgainFollowsWhatChangedSince) {
  const uint16_t add = TQlbCursor::kActionAdd;
  auto fresh = [&](std::u16string_view text) {
    TQlbCursor other(2, "Filter_Fresh", slot_, *session_);
    EXPECT_EQ(other.Open(), 0) << Error();
    EXPECT_EQ(other.SetFilter(text, add), 0) << Error();
    return Entries(other.MarkList());
  };
  auto again = [&](std::u16string_view text, const std::vector<int32_t>& expected) {
    SCOPED_TRACE(WideToAnsi(text));
    ASSERT_EQ(Cursor().SetFilter(text, add), 0) << Error();
    EXPECT_EQ(Marks(), expected);
    EXPECT_EQ(Marks(), fresh(text));
  };
  const std::u16string text = u"Qty BETWEEN 2 AND 5";
  // Through ByQty: in key order.
  again(text, {5, 1, 2, 6, 10});
  again(text, {5, 1, 2, 6, 10});
  TQlbAccessor& rows = SessionAccessor();
  ASSERT_EQ(rows.InitRecord(true), 0);
  ASSERT_EQ(rows.SetFieldAsString(2, u"4", false), 0);
  ASSERT_EQ(rows.AppendRecord(), 0) << Error();
  again(text, {5, 1, 11, 2, 6, 10});
  {
    // As a drop does: the session's unlock thread flushes an idle table.
    TQlbTableLock lock(Items());
    ASSERT_GE(lock.Result(), 0);
    Items().RemoveIndexSlot(Items().IndexNoByName("ByQty"));
  }
  again(text, {1, 2, 5, 6, 10, 11});
  ASSERT_GE(Items().CreateIndex("ByQtyDown", "-$Qty", nullptr, 0, false), 0) << Error();
  again(text, {2, 6, 10, 11, 1, 5});
  again(u"Qty BETWEEN 2 AND 3", {1, 5});
  again(text, {2, 6, 10, 11, 1, 5});

  // "2,2" is a number only where the comma separates decimals.
  const TQlbFormatSettings saved = FormatSettings();
  TQlbFormatSettings comma = saved;
  comma.DecimalSeparator = ',';
  SetFormatSettings(comma);
  const TQlbResult underComma = Cursor().SetFilter(u"Price > 2,2", add);
  const std::vector<int32_t> commaMarks = Sorted(Marks());
  SetFormatSettings(saved);
  ASSERT_EQ(underComma, 0) << Error();
  EXPECT_EQ(commaMarks, (std::vector<int32_t>{2, 4, 8, 10}));
  EXPECT_LT(Cursor().SetFilter(u"Price > 2,2", add), 0);
}

// Each cursor keeps its filter's compiled form, its index choice and record
// predicate from one call to the next: changes made between the calls by
// another cursor, by another session of the table and by deletes are found
// all the same. Every list equals that of a cursor that sees its text for
// the first time, and GotoMarked walks it in record order.
TEST_F(CursorFilterTest, AKeptFilterFindsWhatOthersChangedBetweenCalls) {
  const uint16_t add = TQlbCursor::kActionAdd;
  const std::u16string texts[] = {
      u"Qty BETWEEN 2 AND 5",      // answered by the ByQty key
      u"Qty > 3 AND Price < 2.5",  // a ByQty range, then the record
      u"Price >= 1.5",             // every record
      u"Qty * 2 > Price * 4",      // the interpreter
  };
  std::vector<std::unique_ptr<TQlbCursor>> kept;
  for (int16_t n = 0; n < 4; ++n) {
    kept.push_back(std::make_unique<TQlbCursor>(3 + n, "Filter_Kept", slot_, *session_));
    ASSERT_EQ(kept.back()->Open(), 0) << Error();
  }
  auto fresh = [&](std::u16string_view text) {
    TQlbCursor other(9, "Filter_Fresh", slot_, *session_);
    EXPECT_EQ(other.Open(), 0) << Error();
    EXPECT_EQ(other.SetFilter(text, add), 0) << Error();
    return Entries(other.MarkList());
  };
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (size_t n = 0; n < kept.size(); ++n) {
      SCOPED_TRACE(WideToAnsi(texts[n]));
      TQlbCursor& cursor = *kept[n];
      ASSERT_EQ(cursor.SetFilter(texts[n], add), 0) << Error();
      const std::vector<int32_t> marks = Entries(cursor.MarkList());
      EXPECT_EQ(marks, fresh(texts[n]));
      std::vector<int32_t> walked;
      for (int32_t at = cursor.GotoMarked(1, true); at == 1; at = cursor.GotoMarked(1, false)) {
        walked.push_back(cursor.Accessor().RecordNo());
      }
      EXPECT_EQ(walked, Sorted(marks));
    }
  };
  auto edit = [&](TQlbAccessor& rows, int32_t recordNo, int32_t column, const char16_t* value) {
    ASSERT_EQ(rows.GotoRecord(recordNo), 0) << Error();
    ASSERT_EQ(rows.Edit(), 0) << Error();
    ASSERT_EQ(rows.SetFieldAsString(column, value, false), 0);
    ASSERT_EQ(rows.Post(), 0) << Error();
  };
  check("first");
  check("again");

  // Another cursor of the session moves Plum into the range, Pear out.
  TQlbCursor editor(10, "Filter_Editor", slot_, *session_);
  ASSERT_EQ(editor.Open(), 0) << Error();
  edit(editor.Accessor(), 3, 2, u"4");
  edit(editor.Accessor(), 2, 2, u"9");
  edit(editor.Accessor(), 2, 3, u"0.5");
  check("another cursor");

  {
    // Another session of the same database appends and changes records.
    RegisteredSession other;
    OpenDatabaseAt(*other, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    const int16_t slot = other->OpenTableByName(u"Items", u"", 15, false, false);
    ASSERT_GT(slot, 0) << other->Services()->GetErrorText();
    TQlbAccessor& theirs = *other->DefaultAccessor(slot);
    for (const char16_t* qty : {u"3", u"4", u"8"}) {
      ASSERT_EQ(theirs.InitRecord(true), 0);
      ASSERT_EQ(theirs.SetFieldAsString(2, qty, false), 0);
      ASSERT_EQ(theirs.SetFieldAsString(3, u"1.75", false), 0);
      ASSERT_EQ(theirs.AppendRecord(), 0) << other->Services()->GetErrorText();
    }
    edit(theirs, 8, 2, u"5");
    edit(theirs, 7, 3, u"2");
  }
  check("another session");

  // Records deleted, marked ones among them.
  for (const int32_t recordNo : {12, 6, 1}) {
    ASSERT_EQ(SessionAccessor().GotoRecord(recordNo), 0) << Error();
    ASSERT_EQ(SessionAccessor().Delete(), 0) << Error();
  }
  check("deleted");
}

// Two keys of the index swapped on disk, out of order: a filter answered
// from the key whose walk meets them reports the index damaged instead of
// marking from it.
TEST_F(CursorFilterTest, KeysOutOfOrderAreReportedAsIndexDamage) {
  ASSERT_EQ(Items().Flush(false), 0) << Error();
  session_->CloseRelation(slot_, true, true);
  const std::string indexPath = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory) + "/Items!ByQty.ind";
  std::string bytes;
  {
    std::ifstream in(indexPath, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Record number, then Qty, little-endian: Pear (2, 5) and Melon (8, 12),
  // so that a walk from the lowest Qty meets Melon before the fives.
  const std::string pear("\x02\0\0\0\x05\0\0\0", 8);
  const std::string melon("\x08\0\0\0\x0c\0\0\0", 8);
  const size_t at = bytes.find(pear);
  const size_t there = bytes.find(melon);
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(there, std::string::npos);
  ASSERT_EQ(bytes.find(pear, at + 1), std::string::npos);
  bytes.replace(at, 8, melon);
  bytes.replace(there, 8, pear);
  std::ofstream(indexPath, std::ios::binary | std::ios::trunc) << bytes;
  // A session of its own, whose cache has none of the file's pages.
  RegisteredSession other;
  OpenDatabaseAt(*other, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
  const int16_t slot = other->OpenTableByName(u"Items", u"", 15, false, false);
  ASSERT_GT(slot, 0) << other->Services()->GetErrorText();
  TQlbCursor cursor(2, "Filter_Damaged", static_cast<uint16_t>(slot), *other);
  ASSERT_EQ(cursor.Open(), 0) << other->Services()->GetErrorText();
  EXPECT_LT(cursor.SetFilter(u"Qty BETWEEN 0 AND 12", TQlbCursor::kActionAdd), 0);
  EXPECT_EQ(other->Services()->ErrorCode(), -kMsgIndexDamaged) << other->Services()->GetErrorText();
  // The fixture's session opens the table again for its own end.
  slot_ = static_cast<uint16_t>(session_->OpenTableByName(u"Items", u"", 15, false, false));
}

// Nothing may follow a complete condition; a text that does not parse keeps
// the former condition and its marks.
TEST_F(CursorFilterTest, TokensAfterTheConditionFail) {
  ASSERT_EQ(Cursor().SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << Error();
  const std::string condition = Cursor().Condition();
  for (const char16_t* text : {u"Qty = 5 Price", u"Qty = 5)", u"Qty = 5 ORDER BY Name", u"Qty = 5; Qty = 3"}) {
    SCOPED_TRACE(WideToAnsi(text));
    EXPECT_LT(Cursor().SetFilter(text, TQlbCursor::kActionAdd), 0);
    EXPECT_LT(Services().ErrorCode(), 0);
    EXPECT_EQ(Cursor().Condition(), condition);
    EXPECT_EQ(Marks(), (std::vector<int32_t>{2, 6, 10}));
  }
}

// An unknown column is refused by the SQL layer; a text in the engine
// language that does not compile leaves the cursor without a condition.
TEST_F(CursorFilterTest, ConditionsThatDoNotCompileFail) {
  EXPECT_LT(Cursor().SetFilter(u"Weight > 3", TQlbCursor::kActionAdd), 0);
  ASSERT_EQ(Cursor().SetConditionText(u"$Qty = 5", TQlbCursor::kActionAdd), 0) << Error();
  EXPECT_FALSE(Cursor().Condition().empty());
  EXPECT_LT(Cursor().SetConditionText(u"$Qty = = 5", TQlbCursor::kActionAdd), 0);
  EXPECT_TRUE(Cursor().Condition().empty());
  EXPECT_EQ(Cursor().Locate(u"$Qty = = 5", nullptr, TQlbCursor::kActionAdd), kApiInvalidCondition);
}

// ---------------------------------------------------------------------------
// The scan's actions

TEST_F(CursorFilterTest, AddingToAListSkipsRecordsAlreadyInIt) {
  EXPECT_EQ(Cursor().Locate(u"$Qty = 5", nullptr, TQlbCursor::kActionAdd), 3);
  EXPECT_EQ(Marks(), (std::vector<int32_t>{2, 6, 10}));
  // 2, 6 and 10 match again and stay single.
  EXPECT_EQ(Cursor().Locate(u"$Qty >= 5", nullptr, TQlbCursor::kActionAdd), 5);
  EXPECT_EQ(Sorted(Marks()), (std::vector<int32_t>{2, 3, 6, 8, 10}));
  EXPECT_EQ(Cursor().MarkList().LiveCount(), 5);
}

TEST_F(CursorFilterTest, TogglingTwiceLeavesTheListAsItWas) {
  ASSERT_EQ(Cursor().Locate(u"$Qty = 5", nullptr, TQlbCursor::kActionAdd), 3);
  EXPECT_EQ(Cursor().Locate(u"$Qty >= 5", nullptr, TQlbCursor::kActionToggle), 5);
  EXPECT_EQ(Sorted(Marks()), (std::vector<int32_t>{3, 8}));
  EXPECT_EQ(Cursor().Locate(u"$Qty >= 5", nullptr, TQlbCursor::kActionToggle), 5);
  EXPECT_EQ(Sorted(Marks()), (std::vector<int32_t>{2, 6, 10}));
  EXPECT_EQ(Cursor().MarkList().Used(), Cursor().MarkList().LiveCount()) << "holes are packed";
}

TEST_F(CursorFilterTest, RemovingTakesTheMatchesOut) {
  ASSERT_EQ(Cursor().Locate(u"$Qty >= 3", nullptr, TQlbCursor::kActionAdd), 6);
  EXPECT_EQ(Cursor().Locate(u"$Price > 2", nullptr, TQlbCursor::kActionRemove), 4);
  EXPECT_EQ(Sorted(Marks()), (std::vector<int32_t>{1, 3, 6}));
  EXPECT_EQ(Cursor().MarkList().Used(), 3);
}

TEST_F(CursorFilterTest, GoingToAMatchMakesTheFirstCurrentAndLeavesTheMarks) {
  ASSERT_EQ(Cursor().Locate(u"$Qty = 7", nullptr, TQlbCursor::kActionAdd), 1);
  for (uint16_t action : {TQlbCursor::kActionGoto, TQlbCursor::kActionGotoToo}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(Cursor().Locate(u"$Name = \"Cherry\"", nullptr, action), 1);
    EXPECT_EQ(Accessor().RecordNo(), 6);
    EXPECT_EQ(Cursor().Locate(u"$Name = \"Kiwi\"", nullptr, action), 0);
    EXPECT_EQ(Accessor().RecordNo(), 6);
    EXPECT_EQ(Marks(), std::vector<int32_t>{3});
  }
}

// A progress callback sees the walk; its non-zero answer stops the scan with
// what was collected so far, and the cancel flag does not outlive the scan.
TEST_F(CursorFilterTest, ACancelledScanKeepsWhatItCollected) {
  std::vector<int32_t> seen;
  const TQlbCursorProgress progress = [&](int32_t done, int32_t total) {
    seen.push_back(done);
    EXPECT_EQ(total, 10);
    return done == 4 ? 1 : 0;
  };
  EXPECT_EQ(Cursor().Locate(u"$Price > 0", progress, TQlbCursor::kActionAdd), 4);
  EXPECT_EQ(Marks(), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_FALSE(Session().CopyStopped);
}

// ---------------------------------------------------------------------------
// Moving between marks

TEST_F(CursorFilterTest, GotoMarkedStopsAtTheEnds) {
  EXPECT_EQ(Cursor().GotoMarked(1, true), kApiNoRecord) << "no marks";
  ASSERT_EQ(Cursor().SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << Error();
  EXPECT_EQ(Cursor().GotoMarked(-1, true), 1);
  EXPECT_EQ(Accessor().RecordNo(), 10);
  EXPECT_EQ(Cursor().GotoMarked(1, false), kApiNoRecord);
  EXPECT_EQ(Cursor().GotoMarked(1, true), 1);
  EXPECT_EQ(Accessor().RecordNo(), 2);
  EXPECT_EQ(Cursor().GotoMarked(-1, false), kApiNoRecord);
  ASSERT_EQ(Cursor().GotoMarked(1, true), 1);
  std::vector<int32_t> walked = {Accessor().RecordNo()};
  while (Cursor().GotoMarked(1, false) == 1) walked.push_back(Accessor().RecordNo());
  EXPECT_EQ(walked, (std::vector<int32_t>{2, 6, 10}));
  EXPECT_EQ(Items().GetReadLockCount(), 0);
}

// The walk through the marks goes straight to the next mark in physical
// order; it stops at the records, and ends where, a step-by-step walk does,
// deleted records (marked ones among them) included.
TEST_F(CursorFilterTest, GotoMarkedVisitsWhatAStepByStepWalkVisits) {
  TQlbAccessor& appender = SessionAccessor();
  for (int32_t n = 0; n < 300; ++n) {
    ASSERT_EQ(appender.InitRecord(true), 0);
    ASSERT_EQ(appender.SetFieldAsString(2, AnsiToWide(std::to_string(n * 7 % 23)), false), 0);
    ASSERT_EQ(appender.AppendRecord(), 0) << Error();
  }
  ASSERT_EQ(Cursor().SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << Error();
  const std::vector<int32_t> marks = Sorted(Marks());
  ASSERT_GT(marks.size(), 10u);
  // Two marked records and an unmarked one go.
  for (const int32_t recordNo : {marks[3], marks[4], marks[4] + 1}) {
    ASSERT_EQ(Accessor().GotoRecord(recordNo), 0);
    ASSERT_EQ(Accessor().Delete(), 0) << Error();
  }
  const std::vector<int32_t> left = Marks();
  EXPECT_EQ(left.size(), marks.size() - 2);
  for (const int32_t direction : {1, -1}) {
    SCOPED_TRACE(direction);
    // The reference: every record in turn, keeping the marked ones.
    std::vector<int32_t> expected;
    TQlbResult move = direction > 0 ? Accessor().First() : Accessor().Last();
    for (; move == 0; move = direction > 0 ? Accessor().Next() : Accessor().Prior()) {
      if (std::find(left.begin(), left.end(), Accessor().RecordNo()) != left.end()) {
        expected.push_back(Accessor().RecordNo());
      }
    }
    const int32_t end = Accessor().RecordNo();
    std::vector<int32_t> walked;
    for (int32_t at = Cursor().GotoMarked(direction, true); at == 1; at = Cursor().GotoMarked(direction, false)) {
      walked.push_back(Accessor().RecordNo());
    }
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(walked.size(), left.size());
    EXPECT_EQ(Accessor().RecordNo(), end);
  }
}

// ---------------------------------------------------------------------------
// The filter in the cursor's order

TEST_F(CursorFilterTest, SwitchingAFilterOffThatIsNotOnFails) {
  EXPECT_EQ(Cursor().ActivateFilter(false), kApiInvalidAccess);
  EXPECT_FALSE(Cursor().FilterActive());
  EXPECT_EQ(Accessor().Order(), kPhysicalOrder);
}

// On, the marks are the accessor's order; on again changes nothing; off,
// the marks and the order come back.
TEST_F(CursorFilterTest, AFilterSwitchedOnWalksTheMarks) {
  ASSERT_EQ(Cursor().SetFilter(u"Qty = 5 OR Qty = 7", TQlbCursor::kActionAdd), 0) << Error();
  ASSERT_EQ(Cursor().ActivateFilter(true), 0);
  EXPECT_EQ(Cursor().ActivateFilter(true), 0);
  EXPECT_TRUE(Cursor().FilterActive());
  EXPECT_EQ(Accessor().Order(), kBookmarkOrder);
  std::vector<int32_t> walked;
  for (TQlbResult step = Accessor().First(); step == 0; step = Accessor().Next()) walked.push_back(Accessor().RecordNo());
  EXPECT_EQ(Sorted(walked), (std::vector<int32_t>{2, 3, 6, 10}));
  EXPECT_EQ(Marks(), std::vector<int32_t>{});
  ASSERT_EQ(Cursor().ActivateFilter(false), 0);
  EXPECT_FALSE(Cursor().FilterActive());
  EXPECT_EQ(Accessor().Order(), kPhysicalOrder);
  EXPECT_EQ(Sorted(Marks()), (std::vector<int32_t>{2, 3, 6, 10}));
}

// ---------------------------------------------------------------------------
// Order names

TEST_F(CursorFilterTest, OrderNamesSelectNumbersMarksOrAnIndex) {
  ASSERT_EQ(Cursor().SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << Error();
  EXPECT_EQ(Cursor().SetOrderByName("markierung", false), kApiInvalidAccess);
  EXPECT_EQ(Cursor().SetOrderByName("NoSuchIndex", false), kApiInvalidAccess);
  EXPECT_EQ(Accessor().Order(), kPhysicalOrder);

  EXPECT_EQ(Cursor().SetOrderByName("byqty", false), 0);
  EXPECT_EQ(Accessor().Order(), kIndexOrder);
  EXPECT_EQ(Accessor().IndexNo(), Items().IndexNoByName("ByQty"));
  EXPECT_EQ(Cursor().SetOrderByName("NUMMER", false), 0);
  EXPECT_EQ(Accessor().Order(), kPhysicalOrder);

  EXPECT_EQ(Cursor().SetOrderByName("Markierung", true), 0);
  EXPECT_EQ(Accessor().Order(), kBookmarkOrder);
  EXPECT_EQ(Entries(Accessor().Bookmarks()), (std::vector<int32_t>{2, 6, 10}));
  EXPECT_EQ(Marks(), std::vector<int32_t>{});
  // An index with the list in use hands the marks back.
  EXPECT_EQ(Cursor().SetOrderByName("ByQty", true), 0);
  EXPECT_EQ(Accessor().Order(), kIndexOrder);
  EXPECT_EQ(Marks(), (std::vector<int32_t>{2, 6, 10}));
  EXPECT_EQ(Accessor().Bookmarks().LiveCount(), 0);
}

// ---------------------------------------------------------------------------
// The word filter

TEST_F(CursorFilterTest, AWordFilterOnAnUnknownIndexFailsAndEmptiesTheList) {
  ASSERT_EQ(Cursor().SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << Error();
  EXPECT_EQ(Cursor().SetWordFilter("NoSuchIndex", u"apple", 1), -kMsgIndexNotFound);
  EXPECT_EQ(Services().ErrorCode(), -kMsgIndexNotFound);
  EXPECT_EQ(Marks(), std::vector<int32_t>{});
}

// The hits replace, toggle or thin out the mark list, or the accessor's list
// while the filter is on; an empty index name takes the first full-text index.
TEST_F(CursorFilterTest, AWordFilterAppliesItsHitsToTheListInUse) {
  auto* table = dynamic_cast<TQlbTable*>(&Items());
  ASSERT_NE(table, nullptr);
  const std::vector<TableColumn> dictionary = {{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}};
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Dictionary", ColumnInfos(dictionary)), 0) << Error();
  const int16_t words = Session().OpenTableByName(u"Dictionary", u"", 15, false, false);
  ASSERT_GT(words, 0) << Error();
  ASSERT_GE(Session().Relation(words)->CreateIndex("Keyword", "Keyword", nullptr, 0, false), 0) << Error();
  ASSERT_EQ(table->AddFulltextIndex("Words", "Name", {}, "Dictionary"), 0) << Error();
  ASSERT_EQ(Cursor().Locate(u"$Qty = 5", nullptr, TQlbCursor::kActionAdd), 3);
  EXPECT_EQ(Cursor().SetWordFilter("Words", u"pear", 1), 0) << Error();
  EXPECT_EQ(Marks(), std::vector<int32_t>{2});
  EXPECT_EQ(Cursor().SetWordFilter("", u"plum", 2), 0) << Error();
  EXPECT_EQ(Marks(), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Cursor().SetWordFilter("Words", u"pear", 3), 0) << Error();
  EXPECT_EQ(Marks(), std::vector<int32_t>{3});
  ASSERT_EQ(Cursor().ActivateFilter(true), 0);
  EXPECT_EQ(Cursor().SetWordFilter("Words", u"melon", 2), 0) << Error();
  EXPECT_EQ(Entries(Accessor().Bookmarks()), (std::vector<int32_t>{3, 8}));
  EXPECT_EQ(Marks(), std::vector<int32_t>{});
}

// ---------------------------------------------------------------------------
// What a scan leaves behind

// The session's comparison mode and strict arithmetic, the default
// accessor's order, position and list come back and no lock or cancel flag
// stays, after a scan that worked and after each kind of failure.
TEST_F(CursorFilterTest, EveryExitGivesTheSessionStateBack) {
  struct Case {
    const char16_t* Sql;
    bool Fails;
  } cases[] = {
      {u"Qty = 5 AND Price > 1", false},  // the index-assisted walk
      {u"Name LIKE 'P%'", false},         // the physical walk
      {u"Qty = 5 Price", true},           // a parser error
      {u"Weight = 1", true},              // an error of the SQL layer
      {u"Qty / (Qty - Qty) > 1", true},   // an error while the records are tested
  };
  TQlbAccessor& scanner = SessionAccessor();
  const int16_t byQty = Items().IndexNoByName("ByQty");
  ASSERT_GE(byQty, 0);
  ASSERT_EQ(scanner.SetOrder(kIndexOrder, static_cast<uint8_t>(byQty)), 0);
  ASSERT_EQ(scanner.First(), 0);
  ASSERT_EQ(scanner.Next(), 0);
  const int32_t recordNo = scanner.RecordNo();
  scanner.Bookmarks().Add(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Sql));
    Services().SetCompareFlags(0);
    Services().Solver()->SetStrictArithmetic(false);
    Session().CopyStopped = true;
    const TQlbResult result = Cursor().SetFilter(c.Sql, TQlbCursor::kActionAdd | TQlbCursor::kPartialFlag);
    EXPECT_EQ(result < 0, c.Fails) << result << " " << Error();
    EXPECT_EQ(Services().CompareFlags(), 0);
    EXPECT_FALSE(Services().Solver()->StrictArithmetic());
    EXPECT_FALSE(Session().CopyStopped);
    EXPECT_EQ(Items().GetReadLockCount(), 0);
    EXPECT_EQ(scanner.Order(), kIndexOrder);
    EXPECT_EQ(scanner.IndexNo(), byQty);
    EXPECT_EQ(scanner.RecordNo(), recordNo);
    EXPECT_EQ(Entries(scanner.Bookmarks()), std::vector<int32_t>{4});
  }
}

// A scan over the cursor's bookmark order tests only the listed records and
// leaves that list as it was.
TEST_F(CursorFilterTest, AScanInBookmarkOrderTestsOnlyTheListedRecords) {
  ASSERT_EQ(Cursor().Locate(u"$Qty >= 5", nullptr, TQlbCursor::kActionAdd), 5);
  ASSERT_EQ(Cursor().SetOrderByName("Markierung", true), 0);
  EXPECT_EQ(Cursor().Locate(u"$Price > 2", nullptr, TQlbCursor::kActionAdd), 3);
  EXPECT_EQ(Sorted(Marks()), (std::vector<int32_t>{2, 8, 10}));
  EXPECT_EQ(Sorted(Entries(Accessor().Bookmarks())), (std::vector<int32_t>{2, 3, 6, 8, 10}));
  EXPECT_EQ(SessionAccessor().Order(), kPhysicalOrder);
}

// ---------------------------------------------------------------------------
// A table another process writes

// The child is forked before this process opens the database; pipes order
// the steps.
TEST(CursorFilterLockTest, AScanOfATableAnotherProcessWritesFailsAndHoldsNoLock) {
  TScriptModuleUse module;
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), DatabaseKind::kDirectory);
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location);
    CreateItems(*maker);
  }
  Pipe go, locked, release;
  Child child([&] {
    RegisteredSession writer;
    const int16_t slot = OpenItems(*writer, location);
    const bool writing = slot > 0 && go.Receive() == 'g' && writer->Relation(slot)->LockWrite() >= 0;
    locked.Send(writing ? 'l' : 'x');
    if (!writing) return 2;
    const bool released = release.Receive() == 'r';
    writer->Relation(slot)->UnlockWrite();
    return released ? 0 : 4;
  });
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  const int16_t slot = session->OpenTableByName(u"Items", u"", 15, false, false);
  ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
  go.Send('g');
  ASSERT_EQ(locked.Receive(), 'l') << "child " << child.Wait();
  const testing::ImpatientLockWaits impatient;
  TQlbCursor cursor(1, "Filter_Test", static_cast<uint16_t>(slot), *session);
  ASSERT_EQ(cursor.Open(), 0) << session->Services()->GetErrorText();
  TQlbRelation& items = *session->Relation(slot);
  EXPECT_EQ(cursor.SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), kApiTableLocked);
  EXPECT_EQ(items.GetReadLockCount(), 0);
  EXPECT_EQ(Entries(cursor.MarkList()), std::vector<int32_t>{});
  release.Send('r');
  EXPECT_EQ(child.Wait(), 0);
  // With the writer gone the same scan succeeds: nothing was left locked.
  EXPECT_EQ(cursor.SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << session->Services()->GetErrorText();
  EXPECT_EQ(Entries(cursor.MarkList()), (std::vector<int32_t>{2, 6, 10}));
  EXPECT_EQ(items.GetReadLockCount(), 0);
}

// Another process deletes marked records (the last record moves into each
// gap), makes another record match and appends one while a cursor walks its
// marks: the walk that goes on follows the moved marks, and the filter set
// again, answered from the index key, marks what the other process left.
// Both kinds of database.
TEST(CursorFilterProcessTest, MarksWalkedAndSetAgainSeeAnotherProcesssChanges) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker cannot follow a forked child of a process that runs threads";
#endif
  for (const DatabaseKind kind : {DatabaseKind::kDirectory, DatabaseKind::kContainer}) {
    SCOPED_TRACE(kind == DatabaseKind::kDirectory ? "directory" : "container");
    TScriptModuleUse module;
    TempDir dir;
    const std::string location = DatabaseLocation(dir.Path(), kind);
    {
      RegisteredSession maker;
      OpenDatabaseAt(*maker, location);
      CreateItems(*maker);
    }
    // The writer is forked before this process opens anything: a child
    // forked beside the session's threads may inherit a lock one held.
    Pipe go;
    Pipe done;
    Child child([&] {
      if (go.Receive() != 'g') return 1;
      RegisteredSession writer;
      const int16_t theirs = OpenItems(*writer, location);
      if (theirs <= 0) return 2;
      TQlbAccessor& rows = *writer->DefaultAccessor(theirs);
      for (const int32_t recordNo : {2, 6}) {
        if (rows.GotoRecord(recordNo) != 0 || rows.Delete() != 0) return 3;
      }
      // Plum comes into the range; a new record with Qty 4 is appended.
      if (rows.GotoRecord(3) != 0 || rows.Edit() != 0 || rows.SetFieldAsString(2, u"4", false) != 0 ||
          rows.Post() != 0) {
        return 4;
      }
      if (rows.InitRecord(true) != 0 || rows.SetFieldAsString(2, u"4", false) != 0 || rows.AppendRecord() != 0) return 5;
      done.Send('d');
      return 0;
    });
    const std::u16string text = u"Qty BETWEEN 2 AND 5";
    RegisteredSession session;
    const int16_t slot = OpenItems(*session, location);
    ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
    TQlbCursor cursor(1, "Filter_Test", static_cast<uint16_t>(slot), *session);
    ASSERT_EQ(cursor.Open(), 0) << session->Services()->GetErrorText();
    ASSERT_EQ(cursor.SetFilter(text, TQlbCursor::kActionAdd), 0) << session->Services()->GetErrorText();
    ASSERT_EQ(Entries(cursor.MarkList()), (std::vector<int32_t>{5, 1, 2, 6, 10}));
    ASSERT_EQ(cursor.GotoMarked(1, true), 1);
    ASSERT_EQ(cursor.Accessor().RecordNo(), 1);

    go.Send('g');
    ASSERT_EQ(done.Receive(), 'd') << "child " << child.Wait();
    ASSERT_EQ(child.Wait(), 0);

    std::vector<int32_t> walked;
    for (int32_t at = cursor.GotoMarked(1, false); at == 1; at = cursor.GotoMarked(1, false)) {
      walked.push_back(cursor.Accessor().RecordNo());
    }
    // Pearl (10) took deleted 2's number and its mark; Avocado (9) took 6's,
    // unmarked; the new record is 9.
    EXPECT_EQ(walked, (std::vector<int32_t>{2, 5}));
    ASSERT_EQ(cursor.SetFilter(text, TQlbCursor::kActionAdd), 0) << session->Services()->GetErrorText();
    EXPECT_EQ(Entries(cursor.MarkList()), (std::vector<int32_t>{5, 1, 3, 9, 2}));
    walked.clear();
    for (int32_t at = cursor.GotoMarked(-1, true); at == 1; at = cursor.GotoMarked(-1, false)) {
      walked.push_back(cursor.Accessor().RecordNo());
    }
    EXPECT_EQ(walked, (std::vector<int32_t>{9, 5, 3, 2, 1}));
  }
}

// Between two steps of a walk through the marks, another process deletes
// marked records ahead of the walk and behind it (the last records move into
// the gaps) and appends a matching record: the walk goes on over what is
// still marked, as the records now stand, and visits what a step-by-step walk
// from there would. Both kinds of database.
TEST(CursorFilterProcessTest, AWalkThroughTheMarksFollowsDeletesMadeBetweenItsSteps) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker cannot follow a forked child of a process that runs threads";
#endif
  for (const DatabaseKind kind : {DatabaseKind::kDirectory, DatabaseKind::kContainer}) {
    SCOPED_TRACE(kind == DatabaseKind::kDirectory ? "directory" : "container");
    TScriptModuleUse module;
    TempDir dir;
    const std::string location = DatabaseLocation(dir.Path(), kind);
    ASSERT_NO_FATAL_FAILURE(CreateNamedItems(location));
    // Forked before this process opens the database: no thread of it, nor a
    // lock one of them holds, is copied into the child.
    Pipe go, done;
    Child child([&] {
      if (go.Receive() != 'g') return 1;
      RegisteredSession writer;
      const int16_t theirs = OpenItems(*writer, location);
      if (theirs <= 0) return 2;
      const std::vector<int32_t> marks = FilterMarks(*writer, theirs);
      if (marks.size() <= 8) return 5;
      TQlbAccessor& rows = *writer->DefaultAccessor(theirs);
      // Highest first: a delete moves the last record, never a lower one.
      for (const int32_t recordNo : {marks[6], marks[5], marks[3], marks[0]}) {
        if (rows.GotoRecord(recordNo) != 0 || rows.Delete() != 0) return 3;
      }
      if (rows.InitRecord(true) != 0 || rows.SetFieldAsString(1, u"new", false) != 0 ||
          rows.SetFieldAsString(2, u"5", false) != 0 || rows.AppendRecord() != 0) {
        return 4;
      }
      done.Send('d');
      return 0;
    });
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    const int16_t slot = session->OpenTableByName(u"Items", u"", 15, false, false);
    ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
    TQlbCursor cursor(1, "Filter_Test", static_cast<uint16_t>(slot), *session);
    ASSERT_EQ(cursor.Open(), 0) << session->Services()->GetErrorText();
    ASSERT_EQ(cursor.SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << session->Services()->GetErrorText();
    const std::vector<int32_t> marks = Sorted(Entries(cursor.MarkList()));
    ASSERT_GT(marks.size(), 8u);
    TQlbAccessor& walker = cursor.Accessor();
    auto name = [&](TQlbAccessor& accessor) {
      std::string text;
      EXPECT_GE(accessor.GetFieldAsString(1, text), 0);
      return text;
    };
    std::vector<std::string> marked;
    for (const int32_t recordNo : marks) {
      ASSERT_EQ(walker.GotoRecord(recordNo), 0);
      marked.push_back(name(walker));
    }
    ASSERT_EQ(cursor.GotoMarked(1, true), 1);
    ASSERT_EQ(cursor.GotoMarked(1, false), 1);
    ASSERT_EQ(cursor.GotoMarked(1, false), 1);
    const int32_t at = walker.RecordNo();
    ASSERT_EQ(at, marks[2]);

    go.Send('g');
    ASSERT_EQ(done.Receive(), 'd') << "child " << child.Wait();
    ASSERT_EQ(child.Wait(), 0);

    std::vector<int32_t> walked;
    std::vector<std::string> names;
    for (int32_t step = cursor.GotoMarked(1, false); step == 1; step = cursor.GotoMarked(1, false)) {
      walked.push_back(walker.RecordNo());
      names.push_back(name(walker));
    }
    // The reference: every record after the walk's place, keeping the ones
    // whose record was marked and is still there.
    const std::vector<std::string> gone = {marked[0], marked[3], marked[5], marked[6]};
    std::vector<int32_t> expected;
    std::vector<std::string> expectedNames;
    TQlbAccessor& reader = *session->DefaultAccessor(slot);
    for (TQlbResult move = reader.GotoRecord(at + 1); move == 0; move = reader.Next()) {
      const std::string text = name(reader);
      if (std::find(marked.begin(), marked.end(), text) == marked.end()) continue;
      EXPECT_EQ(std::find(gone.begin(), gone.end(), text), gone.end()) << text << " was deleted";
      expected.push_back(reader.RecordNo());
      expectedNames.push_back(text);
    }
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(expected.size(), marks.size() - 3 - 3);
    EXPECT_EQ(session->Relation(slot)->GetReadLockCount(), 0);
  }
}

// A walk through the marks and another process that, between the walk's
// steps, renames the next marked record, appends a matching record, and
// deletes the next marked record (the appended record moves into its
// number): each step lands on the next record still marked and reads it as
// the other process left it; the appended record is not marked until the
// filter is set again. Both kinds of database.
TEST(CursorFilterProcessTest, AWalkThroughTheMarksReadsWhatAnotherProcessChangedBetweenItsSteps) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker cannot follow a forked child of a process that runs threads";
#endif
  for (const DatabaseKind kind : {DatabaseKind::kDirectory, DatabaseKind::kContainer}) {
    SCOPED_TRACE(kind == DatabaseKind::kDirectory ? "directory" : "container");
    TScriptModuleUse module;
    TempDir dir;
    const std::string location = DatabaseLocation(dir.Path(), kind);
    ASSERT_NO_FATAL_FAILURE(CreateNamedItems(location));
    // Forked before this process opens the database: no thread of it, nor a
    // lock one of them holds, is copied into the child, which opens the
    // database at its first step.
    Pipe ask, done;
    Child child([&] {
      const char first = ask.Receive();
      RegisteredSession writer;
      const int16_t theirs = OpenItems(*writer, location);
      if (theirs <= 0) return 2;
      const std::vector<int32_t> marks = FilterMarks(*writer, theirs);
      if (marks.size() <= 8) return 5;
      TQlbAccessor& rows = *writer->DefaultAccessor(theirs);
      auto rename = [&](int32_t recordNo, const char16_t* text) {
        return rows.GotoRecord(recordNo) == 0 && rows.Edit() == 0 && rows.SetFieldAsString(1, text, false) == 0 &&
               rows.Post() == 0;
      };
      for (char step = first; step != 'q'; step = ask.Receive()) {
        bool made = false;
        if (step == 'c') {
          made = rename(marks[1], u"changed");
        } else if (step == 'i') {
          made = rows.InitRecord(true) == 0 && rows.SetFieldAsString(1, u"appended", false) == 0 &&
                 rows.SetFieldAsString(2, u"5", false) == 0 && rows.AppendRecord() == 0 && rename(marks[2], u"again");
        } else if (step == 'x') {
          made = rows.GotoRecord(marks[3]) == 0 && rows.Delete() == 0;
        }
        if (!made) return 3;
        done.Send('d');
      }
      return 0;
    });
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    const int16_t slot = session->OpenTableByName(u"Items", u"", 15, false, false);
    ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
    TQlbCursor cursor(1, "Filter_Test", static_cast<uint16_t>(slot), *session);
    ASSERT_EQ(cursor.Open(), 0) << session->Services()->GetErrorText();
    ASSERT_EQ(cursor.SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << session->Services()->GetErrorText();
    const std::vector<int32_t> marks = Sorted(Entries(cursor.MarkList()));
    ASSERT_GT(marks.size(), 8u);
    TQlbAccessor& walker = cursor.Accessor();
    auto name = [&] {
      std::string text;
      EXPECT_GE(walker.GetFieldAsString(1, text), 0);
      return text;
    };
    std::vector<std::string> names;
    for (const int32_t recordNo : marks) {
      ASSERT_EQ(walker.GotoRecord(recordNo), 0);
      names.push_back(name());
    }
    ASSERT_EQ(cursor.GotoMarked(1, true), 1);
    ASSERT_EQ(walker.RecordNo(), marks[0]);

    auto change = [&](char step) {
      ask.Send(step);
      return done.Receive();
    };

    ASSERT_EQ(change('c'), 'd') << "child " << child.Wait();
    ASSERT_EQ(cursor.GotoMarked(1, false), 1);
    EXPECT_EQ(walker.RecordNo(), marks[1]);
    EXPECT_EQ(name(), "changed");
    ASSERT_EQ(change('i'), 'd') << "child " << child.Wait();
    ASSERT_EQ(cursor.GotoMarked(1, false), 1);
    EXPECT_EQ(walker.RecordNo(), marks[2]);
    EXPECT_EQ(name(), "again");
    ASSERT_EQ(change('x'), 'd') << "child " << child.Wait();
    ask.Send('q');
    EXPECT_EQ(child.Wait(), 0);

    std::vector<int32_t> walked;
    std::vector<std::string> walkedNames;
    for (int32_t step = cursor.GotoMarked(1, false); step == 1; step = cursor.GotoMarked(1, false)) {
      walked.push_back(walker.RecordNo());
      walkedNames.push_back(name());
    }
    // The deleted mark is gone; the appended record took its number unmarked.
    EXPECT_EQ(walked, std::vector<int32_t>(marks.begin() + 4, marks.end()));
    EXPECT_EQ(walkedNames, std::vector<std::string>(names.begin() + 4, names.end()));
    ASSERT_EQ(walker.GotoRecord(marks[3]), 0);
    EXPECT_EQ(name(), "appended");
    EXPECT_EQ(session->Relation(slot)->GetReadLockCount(), 0);
    // Set again, the filter marks the appended record in its new place.
    ASSERT_EQ(cursor.SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << session->Services()->GetErrorText();
    EXPECT_EQ(Sorted(Entries(cursor.MarkList())), marks);
  }
}

// A cursor walks its marks over and over without a pause between its steps
// while another process renames marked records, each write giving a record a
// name and a price that belong together. Every write of the other process
// gets in within its lock wait limit (a walk that kept the table's level to
// itself would make a write fail as locked), every record the walk reads has
// a name and a price of the same write, and the walk after the last write
// reads every record as the other process left it. Both kinds of database.
TEST(CursorFilterProcessTest, AnotherProcessWritesWhileAWalkThroughTheMarksNeverPauses) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker cannot follow a forked child of a process that runs threads";
#endif
  constexpr int32_t kWrites = 40;
  for (const DatabaseKind kind : {DatabaseKind::kDirectory, DatabaseKind::kContainer}) {
    SCOPED_TRACE(kind == DatabaseKind::kDirectory ? "directory" : "container");
    TScriptModuleUse module;
    TempDir dir;
    const std::string location = DatabaseLocation(dir.Path(), kind);
    ASSERT_NO_FATAL_FAILURE(CreateNamedItems(location));
    // Forked before this process opens the database.
    Pipe go, done;
    Child child([&] {
      if (go.Receive() != 'g') return 1;
      // A write that waits longer than this fails as locked.
      LockFileAttempts = 400;
      RegisteredSession writer;
      const int16_t theirs = OpenItems(*writer, location);
      const std::vector<int32_t> marks = theirs > 0 ? FilterMarks(*writer, theirs) : std::vector<int32_t>{};
      int code = marks.size() > 8 ? 0 : 2;
      TQlbAccessor* rows = code == 0 ? writer->DefaultAccessor(theirs) : nullptr;
      for (int32_t w = 1; w <= kWrites && code == 0; ++w) {
        const std::u16string number = AnsiToWide(std::to_string(w));
        if (rows->GotoRecord(marks[static_cast<size_t>(w - 1) % marks.size()]) != 0 || rows->Edit() != 0 ||
            rows->SetFieldAsString(1, u"w" + number, false) != 0 || rows->SetFieldAsString(3, number, false) != 0 ||
            rows->Post() != 0) {
          code = 10 + w;
        }
      }
      done.Send(code == 0 ? 'd' : 'x');
      return code;
    });
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    const int16_t slot = session->OpenTableByName(u"Items", u"", 15, false, false);
    ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
    TQlbCursor cursor(1, "Filter_Test", static_cast<uint16_t>(slot), *session);
    ASSERT_EQ(cursor.Open(), 0) << session->Services()->GetErrorText();
    ASSERT_EQ(cursor.SetFilter(u"Qty = 5", TQlbCursor::kActionAdd), 0) << session->Services()->GetErrorText();
    const std::vector<int32_t> marks = Sorted(Entries(cursor.MarkList()));
    ASSERT_GT(marks.size(), 8u);
    TQlbAccessor& walker = cursor.Accessor();
    auto field = [&](int32_t column) {
      std::string text;
      EXPECT_GE(walker.GetFieldAsString(column, text), 0);
      return text;
    };
    // A record is as it was made, or has a name "w<n>" with the price n.
    std::map<int32_t, std::pair<std::string, std::string>> made;
    for (int32_t at = cursor.GotoMarked(1, true); at == 1; at = cursor.GotoMarked(1, false)) {
      made[walker.RecordNo()] = {field(1), field(3)};
    }
    ASSERT_EQ(made.size(), marks.size());
    auto consistent = [&](const std::string& name, const std::string& price) {
      const auto original = made.find(walker.RecordNo());
      if (original != made.end() && original->second == std::pair{name, price}) return true;
      return name.size() > 1 && name[0] == 'w' && !price.empty() && std::stod(price) == std::stod(name.substr(1));
    };

    go.Send('g');
    char reply = 0;
    int64_t reads = 0;
    int64_t inconsistent = 0;
    // Bounds a broken run; the child's own wait limit decides the outcome.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reply == 0 && std::chrono::steady_clock::now() < giveUp) {
      for (int32_t at = cursor.GotoMarked(1, true); at == 1; at = cursor.GotoMarked(1, false)) {
        ++reads;
        const std::string name = field(1);
        const std::string price = field(3);
        if (!consistent(name, price)) {
          ++inconsistent;
          ADD_FAILURE() << "record " << walker.RecordNo() << ": " << name << " with price '" << price << "'";
        }
      }
      reply = done.Receive(0);
      if (inconsistent > 3) break;
    }
    ASSERT_EQ(reply, 'd') << "child " << child.Wait();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_GT(reads, 0);

    // Each mark carries the name of the last write that chose it.
    std::vector<std::string> expected(marks.size());
    for (int32_t w = 1; w <= kWrites; ++w) expected[static_cast<size_t>(w - 1) % marks.size()] = "w" + std::to_string(w);
    std::vector<std::string> walked;
    for (int32_t at = cursor.GotoMarked(1, true); at == 1; at = cursor.GotoMarked(1, false)) {
      walked.push_back(field(1));
      EXPECT_TRUE(consistent(walked.back(), field(3))) << walked.back();
    }
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(session->Relation(slot)->GetReadLockCount(), 0);
  }
}

}  // namespace
}  // namespace qlb
