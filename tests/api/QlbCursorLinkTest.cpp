// Master links of the local cursor on a real session of a directory
// database, with the script module compiling keys and join sides:
//   Orders: 1 OrderNo (LongInt), 2 Id (RecordId): orders 1, 2 and 3
//   Items:  1 Order (Link to Orders), 2 Line (LongInt), 3 Product (String 20):
//           order 1 lines 3, 1, 2 (records 1, 2, 4), order 2 line 5 (record 3)
// Detail cursors follow a master cursor through the Link column, a link
// text, a relation table and a table linked to itself; the tests check the
// bookmark order they end with and that locks, the model, the evaluation
// context and aliases come back on every exit.
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "OracleSupport.h"
#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::TableColumn;

enum : int32_t { kOrderNo = 1, kOrderId = 2 };
enum : int32_t { kItemOrder = 1, kItemLine = 2, kItemProduct = 3 };

TQlbVariant Number(int64_t n) {
  TQlbVariant value;
  QlbVarSetInteger(value, false, n);
  return value;
}

TQlbVariant Text(std::u16string_view text) {
  TQlbVariant value;
  QlbVarSetString(value, text, false);
  return value;
}

class CursorLinkTest : public ::testing::Test {
 protected:
  static constexpr int16_t kMaster = 1;
  static constexpr int16_t kDetail = 2;

  void SetUp() override {
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), testing::DatabaseKind::kDirectory));
    Create(u"Orders", {{"OrderNo", kColumnLongInt}, {"Id", kColumnRecordId}});
    Create(u"Items", {{"Order", kColumnLink, 0, 0, "Orders"}, {"Line", kColumnLongInt}, {"Product", kColumnString, 20}});
    orders_ = Open(u"Orders");
    items_ = Open(u"Items");
    for (int32_t n = 1; n <= 3; ++n) orderIds_.push_back(Append(orders_, {{kOrderNo, Number(n)}}));
    for (const auto& [order, line] : {std::pair{0, 3}, std::pair{0, 1}, std::pair{1, 5}, std::pair{0, 2}}) {
      Append(items_, {{kItemOrder, Number(orderIds_[static_cast<size_t>(order)])}, {kItemLine, Number(line)}});
    }
  }

  void TearDown() override {
    for (int16_t handle : handles_) SetCursor(handle, nullptr);
  }

  TQlbServices& Services() { return *session_->Services(); }
  TQlbRelation& Rel(int32_t slot) { return *session_->Relation(slot); }

  void Create(std::u16string_view name, const std::vector<TableColumn>& columns) {
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, testing::ColumnInfos(columns)), 0)
        << Services().GetErrorText();
  }
  int16_t Open(std::u16string_view name, bool openLinked = false) {
    const int16_t slot = session_->OpenTableByName(name, u"", 15, openLinked, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }
  // Appends through the slot's default accessor; the new record's id (0
  // without an id column).
  int32_t Append(int32_t slot, std::initializer_list<std::pair<int32_t, TQlbVariant>> values) {
    TQlbAccessor& accessor = *session_->DefaultAccessor(slot);
    EXPECT_EQ(accessor.InitRecord(true), 0);
    for (const auto& [column, value] : values) EXPECT_EQ(accessor.SetFieldValue(column, value), 0);
    EXPECT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
    int32_t id = 0;
    if (Rel(slot).HasRecordIdColumn()) accessor.GetRecordId(id);
    return id;
  }

  // A cursor in the cursor table under the handle, on the slot.
  TQlbCursor& AddCursor(int16_t handle, int32_t slot, TQlbLocalSession* session = nullptr) {
    TQlbLocalSession& owner = session != nullptr ? *session : *session_;
    SetCursor(handle, std::make_unique<TQlbCursor>(handle, "Link_Access", static_cast<uint16_t>(slot), owner));
    handles_.push_back(handle);
    return *GetCursor(handle);
  }
  TQlbCursor& MasterOnOrders(int16_t handle = kMaster) { return AddCursor(handle, orders_); }
  TQlbCursor& DetailOnItems(int16_t handle = kDetail) { return AddCursor(handle, items_); }

  // The texts of the column for the cursor's records in its order.
  static std::vector<std::string> Walk(TQlbCursor& cursor, int32_t column) {
    std::vector<std::string> texts;
    TQlbAccessor& accessor = cursor.Accessor();
    for (TQlbResult moved = accessor.First(); moved == 0; moved = accessor.Next()) {
      TQlbVariant value;
      EXPECT_EQ(accessor.GetFieldValue(column, value), 0);
      texts.push_back(QlbVarToText(value));
    }
    return texts;
  }
  static std::vector<std::string> Lines(TQlbCursor& cursor) { return Walk(cursor, kItemLine); }

  // What every build gives back: no read lock, no temporary link, the root.
  void ExpectNothingHeld(uint16_t root) {
    for (int32_t slot : {orders_, items_}) EXPECT_EQ(Rel(slot).GetReadLockCount(), 0) << slot;
    EXPECT_EQ(session_->LinkModel().TemporaryCount(), 0);
    EXPECT_EQ(session_->LinkModel().RootSlot(), root);
  }

  TScriptModuleUse module_;
  testing::TempDir dir_;
  testing::ShortLockWaits waits_;
  testing::RegisteredSession session_;
  int16_t orders_ = 0;
  int16_t items_ = 0;
  std::vector<int32_t> orderIds_;
  std::vector<int16_t> handles_;
};

// ---------------------------------------------------------------------------
// Links through the Link column

TEST_F(CursorLinkTest, DetailFollowsTheMasterRecordThroughItsLinkColumn) {
  MasterOnOrders();
  TQlbCursor& detail = DetailOnItems();
  const struct {
    int32_t MasterRecord;
    std::vector<std::string> Lines;
  } cases[] = {{1, {"3", "1", "2"}}, {2, {"5"}}, {3, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.MasterRecord);
    ASSERT_EQ(detail.SetMaster(kMaster, c.MasterRecord, "", ""), 0) << Services().GetErrorText();
    EXPECT_EQ(detail.Accessor().Order(), kBookmarkOrder);
    EXPECT_EQ(Lines(detail), c.Lines);
    EXPECT_EQ(detail.MasterCursor(), kMaster);
    EXPECT_EQ(detail.MasterRecordNo(), c.MasterRecord);
    // The model places Items under Orders itself: the master is the source.
    EXPECT_EQ(detail.SourceCursor(), kMaster);
    ExpectNothingHeld(0);
  }
}

TEST_F(CursorLinkTest, OrderKeySortsTheDetails) {
  MasterOnOrders();
  TQlbCursor& detail = DetailOnItems();
  const struct {
    const char* Key;
    std::vector<std::string> Lines;
  } cases[] = {{"", {"3", "1", "2"}}, {"$Line", {"1", "2", "3"}}, {"-$Line", {"3", "2", "1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    ASSERT_EQ(detail.SetMaster(kMaster, 1, c.Key, ""), 0) << Services().GetErrorText();
    EXPECT_EQ(Lines(detail), c.Lines);
    EXPECT_EQ(detail.OrderKey(), c.Key);
    ExpectNothingHeld(0);
  }
}

TEST_F(CursorLinkTest, MasterRecordZeroLeavesAnEmptyBookmarkOrderAndNoRecord) {
  MasterOnOrders();
  TQlbCursor& detail = DetailOnItems();
  ASSERT_EQ(detail.Accessor().First(), 0);
  for (const char* key : {"", "$Line"}) {
    ASSERT_EQ(detail.SetMaster(kMaster, 0, key, ""), 0) << Services().GetErrorText();
    EXPECT_EQ(detail.Accessor().Order(), kBookmarkOrder);
    EXPECT_EQ(detail.Accessor().Bookmarks().LiveCount(), 0);
    EXPECT_EQ(detail.Accessor().RecordNo(), TQlbAccessor::kNoPosition);
  }
}

TEST_F(CursorLinkTest, AnOrderKeyThatDoesNotCompileFailsAndKeepsTheFormerLink) {
  MasterOnOrders();
  TQlbCursor& detail = DetailOnItems();
  ASSERT_EQ(detail.SetMaster(kMaster, 1, "", ""), 0);
  EXPECT_LT(detail.SetMaster(kMaster, 2, "NoSuchColumn", ""), 0);
  EXPECT_EQ(detail.MasterRecordNo(), 1);
  EXPECT_EQ(Lines(detail), (std::vector<std::string>{"3", "1", "2"}));
  ExpectNothingHeld(0);
}

TEST_F(CursorLinkTest, MasterWithAHandleAbove127Links) {
  for (int16_t handle : {int16_t{127}, int16_t{128}, int16_t{200}, int16_t{255}}) {
    SCOPED_TRACE(handle);
    MasterOnOrders(handle);
    TQlbCursor& detail = DetailOnItems(3);
    ASSERT_EQ(detail.SetMaster(handle, 2, "", ""), 0) << Services().GetErrorText();
    EXPECT_EQ(detail.MasterCursor(), handle);
    EXPECT_EQ(detail.SourceCursor(), handle);
    EXPECT_EQ(Lines(detail), (std::vector<std::string>{"5"}));
    // A rebuild redoes the link with the remembered master.
    ASSERT_EQ(detail.Rebuild(), 0) << Services().GetErrorText();
    EXPECT_EQ(detail.MasterCursor(), handle);
    EXPECT_EQ(Lines(detail), (std::vector<std::string>{"5"}));
    SetCursor(handle, nullptr);
  }
}

TEST_F(CursorLinkTest, AStaleDetailFollowsItsMasterWhenItIsRebuilt) {
  MasterOnOrders(200);
  TQlbCursor& detail = DetailOnItems();
  ASSERT_EQ(detail.Open(), 0);
  ASSERT_EQ(detail.SetMaster(200, 2, "$Line", ""), 0) << Services().GetErrorText();
  ASSERT_EQ(Lines(detail), (std::vector<std::string>{"5"}));
  // Another accessor adds a line of order 2: the detail is told and rebuilds
  // the link at its next First.
  Append(items_, {{kItemOrder, Number(orderIds_[1])}, {kItemLine, Number(4)}});
  EXPECT_TRUE(detail.Stale());
  EXPECT_EQ(detail.First(), 1);
  EXPECT_FALSE(detail.Stale());
  EXPECT_EQ(Lines(detail), (std::vector<std::string>{"4", "5"}));
  ExpectNothingHeld(0);
}

TEST_F(CursorLinkTest, AMasterHandleWithoutACursorFails) {
  TQlbCursor& detail = DetailOnItems();
  EXPECT_EQ(detail.SetMaster(99, 1, "", ""), -kMsgInvalidParameter);
  EXPECT_EQ(detail.MasterCursor(), 0);
}

TEST_F(CursorLinkTest, MasterOfAnotherSessionGivesMinus16) {
  testing::TempDir otherDir;
  testing::RegisteredSession other;
  testing::OpenDatabaseAt(*other, testing::DatabaseLocation(otherDir.Path(), testing::DatabaseKind::kDirectory));
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*other, u"Orders", testing::ColumnInfos({{"Id", kColumnRecordId}})),
            0);
  const int16_t slot = other->OpenTableByName(u"Orders", u"", 15, false, false);
  ASSERT_GT(slot, 0);
  AddCursor(kMaster, slot, &*other);
  TQlbCursor& detail = DetailOnItems();
  EXPECT_EQ(detail.SetMaster(kMaster, 1, "", ""), -kMsgTablesInDifferentDatabases);
  EXPECT_EQ(Services().ErrorCode(), -kMsgTablesInDifferentDatabases);
  EXPECT_EQ(Services().ErrorDetail(), "Orders<->Items");
  EXPECT_EQ(detail.MasterCursor(), 0);
  SetCursor(kMaster, nullptr);  // before the other session goes
}

// ---------------------------------------------------------------------------
// Link texts

TEST_F(CursorLinkTest, LinkTextJoinsTheNamedColumns) {
  // Notes name their order by number, not by a Link column: only the link
  // text's join (served by the index on OrderNo) places them.
  Create(u"Notes", {{"OrderNo", kColumnLongInt}, {"Text", kColumnString, 20}});
  const int16_t notes = Open(u"Notes");
  ASSERT_GE(Rel(notes).CreateIndex("ByOrderNo", "$OrderNo", nullptr, 0, false), 0) << Services().GetErrorText();
  for (const auto& [order, text] : {std::pair{2, u"n1"}, std::pair{1, u"n2"}, std::pair{2, u"n3"}}) {
    Append(notes, {{1, Number(order)}, {2, Text(text)}});
  }
  MasterOnOrders();
  TQlbCursor& detail = AddCursor(kDetail, notes);
  for (const char* text : {"Notes[OrderNo]=Orders[OrderNo]", "$Notes[OrderNo]=$Orders[OrderNo]",
                           " Notes[OrderNo]= Orders[OrderNo]", "Notes[OrderNo] = Orders[OrderNo]"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(session_->LinkModel().BuildFor(static_cast<uint16_t>(items_)), 0);
    ASSERT_EQ(detail.SetMaster(kMaster, 2, "", text), 0) << Services().GetErrorText();
    EXPECT_EQ(Walk(detail, 2), (std::vector<std::string>{"n1", "n3"}));
    EXPECT_EQ(detail.LinkText(), text);
    EXPECT_EQ(detail.SourceCursor(), kMaster);
    ExpectNothingHeld(static_cast<uint16_t>(items_));
  }
  // The link text also serves the Link column's pair.
  TQlbCursor& items = DetailOnItems(3);
  ASSERT_EQ(items.SetMaster(kMaster, 1, "$Line", "Items[Order]=Orders[Id]"), 0) << Services().GetErrorText();
  EXPECT_EQ(Lines(items), (std::vector<std::string>{"1", "2", "3"}));
}

// A detail moved from master record to master record walks the details
// with the link it built for the first one, for as long as what the link
// was made of stays: another link text, an index dropped, the master cursor
// or the master table opened anew each give a new link. Every list equals
// that of a detail cursor that never linked before.
TEST_F(CursorLinkTest, ALinkKeptForTheNextMasterRecordFollowsWhatChanged) {
  Create(u"Notes", {{"OrderNo", kColumnLongInt}, {"Other", kColumnLongInt}, {"Text", kColumnString, 20}});
  const int16_t notes = Open(u"Notes");
  ASSERT_GE(Rel(notes).CreateIndex("ByOrderNo", "$OrderNo", nullptr, 0, false), 0) << Services().GetErrorText();
  ASSERT_GE(Rel(notes).CreateIndex("ByOther", "$Other", nullptr, 0, false), 0) << Services().GetErrorText();
  for (const auto& [order, other, text] : {std::tuple{2, 1, u"n1"}, std::tuple{1, 2, u"n2"}, std::tuple{2, 3, u"n3"},
                                           std::tuple{3, 1, u"n4"}}) {
    Append(notes, {{1, Number(order)}, {2, Number(other)}, {3, Text(text)}});
  }
  Append(orders_, {{kOrderNo, Number(4)}});  // record 4: no notes
  constexpr const char* kByOrder = "Notes[OrderNo]=Orders[OrderNo]";
  constexpr const char* kByOther = "Notes[Other]=Orders[OrderNo]";
  MasterOnOrders();
  TQlbCursor& detail = AddCursor(kDetail, notes);
  auto fresh = [&](int32_t record, const char* key, const char* text) {
    TQlbCursor& other = AddCursor(9, notes);
    EXPECT_EQ(other.SetMaster(kMaster, record, key, text), 0) << Services().GetErrorText();
    std::vector<std::string> texts = Walk(other, 3);
    SetCursor(9, nullptr);
    return texts;
  };
  auto step = [&](int32_t record, const char* text, const std::vector<std::string>& expected, const char* key = "") {
    SCOPED_TRACE(std::string(text) + " #" + std::to_string(record) + " " + key);
    ASSERT_EQ(detail.SetMaster(kMaster, record, key, text), 0) << Services().GetErrorText();
    EXPECT_EQ(Walk(detail, 3), expected);
    EXPECT_EQ(Walk(detail, 3), fresh(record, key, text));
    ExpectNothingHeld(0);
  };
  const std::vector<std::string> none;
  for (int32_t pass = 0; pass < 2; ++pass) {
    step(2, kByOrder, {"n1", "n3"});
    step(4, kByOrder, none);
    step(1, kByOrder, {"n2"});
    step(2, kByOrder, {"n3", "n1"}, "-$Text");
    step(3, kByOther, {"n3"});
    step(1, kByOther, {"n1", "n4"});
    step(4, kByOther, none);
  }

  // With the filter on, each record's details are scanned again.
  ASSERT_EQ(detail.SetMaster(kMaster, 2, "", kByOrder), 0);
  ASSERT_EQ(detail.SetConditionText(u"$Text <> \"n3\"", TQlbCursor::kActionAdd), 0) << Services().GetErrorText();
  ASSERT_EQ(detail.ActivateFilter(true), 0);
  for (const auto& [record, texts] : {std::pair{2, std::vector<std::string>{"n1"}},
                                      std::pair{1, std::vector<std::string>{"n2"}}, std::pair{4, none},
                                      std::pair{2, std::vector<std::string>{"n1"}}}) {
    SCOPED_TRACE(record);
    ASSERT_EQ(detail.SetMaster(kMaster, record, "", kByOrder), 0) << Services().GetErrorText();
    EXPECT_TRUE(detail.FilterActive());
    EXPECT_EQ(Walk(detail, 3), texts);
  }
  ASSERT_EQ(detail.ActivateFilter(false), 0);

  // Without the index on OrderNo the join places nothing: every note shows.
  {
    // As a drop does: the session's unlock thread flushes an idle table.
    TQlbTableLock lock(Rel(notes));
    ASSERT_GE(lock.Result(), 0);
    Rel(notes).RemoveIndexSlot(Rel(notes).IndexNoByName("ByOrderNo"));
  }
  step(2, kByOrder, {"n1", "n2", "n3", "n4"});
  ASSERT_GE(Rel(notes).CreateIndex("ByOrderNoAgain", "$OrderNo", nullptr, 0, false), 0) << Services().GetErrorText();
  step(2, kByOrder, {"n1", "n3"});

  // The master cursor, then the master table, opened anew.
  SetCursor(kMaster, nullptr);
  MasterOnOrders();
  step(1, kByOrder, {"n2"});
  SetCursor(kMaster, nullptr);
  ASSERT_EQ(session_->CloseTable(orders_), 0) << Services().GetErrorText();
  ASSERT_EQ(Open(u"Orders"), orders_);
  MasterOnOrders();
  step(2, kByOrder, {"n1", "n3"});
  step(3, kByOrder, {"n4"});
}

// The link kept from master record to master record sees details and
// masters changed between the builds, and gives the session's accessors back
// where they were, as the first build does.
TEST_F(CursorLinkTest, AKeptLinkSeesRecordsChangedBetweenBuildsAndGivesPositionsBack) {
  Create(u"Notes", {{"OrderNo", kColumnLongInt}, {"Text", kColumnString, 20}});
  const int16_t notes = Open(u"Notes");
  ASSERT_GE(Rel(notes).CreateIndex("ByOrderNo", "$OrderNo", nullptr, 0, false), 0) << Services().GetErrorText();
  for (const auto& [order, text] : {std::pair{1, u"a"}, std::pair{2, u"b"}, std::pair{1, u"c"}}) {
    Append(notes, {{1, Number(order)}, {2, Text(text)}});
  }
  constexpr const char* kByOrder = "Notes[OrderNo]=Orders[OrderNo]";
  MasterOnOrders();
  TQlbCursor& detail = AddCursor(kDetail, notes);
  TQlbAccessor& orderRows = *session_->DefaultAccessor(orders_);
  TQlbAccessor& noteRows = *session_->DefaultAccessor(notes);
  const uint8_t byOrder = static_cast<uint8_t>(Rel(notes).IndexNoByName("ByOrderNo"));
  auto step = [&](int32_t record, const std::vector<std::string>& expected) {
    SCOPED_TRACE(record);
    ASSERT_EQ(orderRows.GotoRecord(3), 0);
    ASSERT_EQ(noteRows.SetOrder(kIndexOrder, byOrder), 0);
    ASSERT_EQ(noteRows.First(), 0);
    ASSERT_EQ(noteRows.Next(), 0);
    const int32_t noteAt = noteRows.RecordNo();
    ASSERT_EQ(detail.SetMaster(kMaster, record, "", kByOrder), 0) << Services().GetErrorText();
    EXPECT_EQ(Walk(detail, 2), expected);
    EXPECT_EQ(orderRows.RecordNo(), 3);
    EXPECT_EQ(noteRows.Order(), kIndexOrder);
    EXPECT_EQ(noteRows.IndexNo(), byOrder);
    EXPECT_EQ(noteRows.RecordNo(), noteAt);
    ASSERT_EQ(noteRows.Next(), 0);  // the walk goes on from where it stood
    EXPECT_NE(noteRows.RecordNo(), noteAt);
    ExpectNothingHeld(0);
  };
  step(1, {"a", "c"});
  step(2, {"b"});
  Append(notes, {{1, Number(2)}, {2, Text(u"d")}});
  step(2, {"b", "d"});
  // Note 1 moves to order 2.
  ASSERT_EQ(noteRows.SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex), 0);
  ASSERT_EQ(noteRows.GotoRecord(1), 0);
  ASSERT_EQ(noteRows.Edit(), 0);
  ASSERT_EQ(noteRows.SetFieldValue(1, Number(2)), 0);
  ASSERT_EQ(noteRows.Post(), 0) << Services().GetErrorText();
  step(1, {"c"});
  step(2, {"a", "b", "d"});
  // Order 2 becomes order 1.
  ASSERT_EQ(orderRows.GotoRecord(2), 0);
  ASSERT_EQ(orderRows.Edit(), 0);
  ASSERT_EQ(orderRows.SetFieldValue(kOrderNo, Number(1)), 0);
  ASSERT_EQ(orderRows.Post(), 0) << Services().GetErrorText();
  step(2, {"c"});
  step(1, {"c"});
  step(3, {});
}

#if QLB_TEST_SQLITE
// The same rows in an in-memory SQLite database, inserted in record order so
// that the rowids are the record numbers.
class SqliteRows {
 public:
  SqliteRows() { sqlite3_open(":memory:", &db_); }
  ~SqliteRows() { sqlite3_close(db_); }
  SqliteRows(const SqliteRows&) = delete;
  SqliteRows& operator=(const SqliteRows&) = delete;

  void Execute(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  std::vector<int32_t> RowIds(const std::string& sql) {
    std::vector<int32_t> ids;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int(statement, 0));
    }
    sqlite3_finalize(statement);
    return ids;
  }

 private:
  sqlite3* db_ = nullptr;
};
#endif

// From the second master record on, the same link walks the detail index
// itself instead of a query execution plan. Over random link values with
// NULLs and negatives, changed between the rounds, every master record's
// details are the rows SQLite's join selects, in the index's order, and
// those of a detail cursor linking for the first time (through the plan).
// One detail index holds the link column alone, one goes on with a
// descending column.
TEST_F(CursorLinkTest, AKeptLinkListsTheRowsSqliteJoinsInTheIndexOrder) {
#if QLB_TEST_SQLITE
  constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;
  Create(u"Heads", {{"No", kColumnLongInt, 0, kNullable}});
  Create(u"Parts", {{"OrderNo", kColumnLongInt, 0, kNullable}, {"Seq", kColumnLongInt, 0, kNullable}});
  Create(u"Steps", {{"OrderNo", kColumnLongInt, 0, kNullable}, {"Seq", kColumnLongInt, 0, kNullable}});
  const int16_t heads = Open(u"Heads");
  const int16_t parts = Open(u"Parts");
  const int16_t steps = Open(u"Steps");
  ASSERT_GE(Rel(parts).CreateIndex("ByOrder", "$OrderNo", nullptr, 0, false), 0) << Services().GetErrorText();
  ASSERT_GE(Rel(steps).CreateIndex("ByOrderSeq", "OrderNo, -Seq", nullptr, 0, false), 0) << Services().GetErrorText();
  SqliteRows sqlite;
  sqlite.Execute("CREATE TABLE Heads(No INTEGER)");
  sqlite.Execute("CREATE TABLE Parts(OrderNo INTEGER, Seq INTEGER)");
  sqlite.Execute("CREATE TABLE Steps(OrderNo INTEGER, Seq INTEGER)");

  std::mt19937 random(64);
  auto pick = [&](int32_t low, int32_t high) {
    return low + static_cast<int32_t>(random() % static_cast<uint32_t>(high - low + 1));
  };
  // A link value: NULL about one time in six.
  auto linkValue = [&] { return random() % 6 == 0 ? std::string("NULL") : std::to_string(pick(-4, 4)); };
  auto variant = [](const std::string& text) {
    TQlbVariant value;
    if (text == "NULL") {
      QlbVarSetInteger(value, true, 0);
    } else {
      QlbVarSetInteger(value, false, std::stoi(text));
    }
    return value;
  };
  auto append = [&](int16_t slot, const char* table, bool withSeq) {
    const std::string no = linkValue();
    // NULL sorts last in the descending part, as in SQLite's DESC.
    const std::string seq = random() % 8 == 0 ? std::string("NULL") : std::to_string(pick(0, 5));
    if (withSeq) {
      Append(slot, {{1, variant(no)}, {2, variant(seq)}});
      sqlite.Execute(std::string("INSERT INTO ") + table + " VALUES(" + no + ", " + seq + ")");
    } else {
      Append(slot, {{1, variant(no)}});
      sqlite.Execute(std::string("INSERT INTO ") + table + " VALUES(" + no + ")");
    }
  };
  auto change = [&](int16_t slot, const char* table, const char* column) {
    const int32_t record = pick(1, Rel(slot).GetRecordCount());
    const std::string no = linkValue();
    TQlbAccessor& rows = *session_->DefaultAccessor(slot);
    ASSERT_EQ(rows.GotoRecord(record), 0);
    ASSERT_EQ(rows.Edit(), 0);
    ASSERT_EQ(rows.SetFieldValue(1, variant(no)), 0);
    ASSERT_EQ(rows.Post(), 0) << Services().GetErrorText();
    sqlite.Execute(std::string("UPDATE ") + table + " SET " + column + " = " + no +
                   " WHERE rowid = " + std::to_string(record));
  };
  for (int32_t n = 0; n < 12; ++n) append(heads, "Heads", false);
  for (int32_t n = 0; n < 60; ++n) {
    append(parts, "Parts", true);
    append(steps, "Steps", true);
  }

  const struct {
    int16_t Slot;
    const char* Link;
    const char* Sql;
  } links[] = {
      {parts, "Parts[OrderNo]=Heads[No]",
       "SELECT d.rowid FROM Parts d, Heads h WHERE h.rowid = ?1 AND d.OrderNo = h.No ORDER BY d.OrderNo, d.rowid"},
      {steps, "Steps[OrderNo]=Heads[No]",
       "SELECT d.rowid FROM Steps d, Heads h WHERE h.rowid = ?1 AND d.OrderNo = h.No "
       "ORDER BY d.OrderNo, d.Seq DESC, d.rowid"},
  };
  AddCursor(kMaster, heads);
  auto recordNos = [](TQlbCursor& cursor) {
    std::vector<int32_t> numbers;
    TQlbAccessor& accessor = cursor.Accessor();
    for (TQlbResult moved = accessor.First(); moved == 0; moved = accessor.Next()) numbers.push_back(accessor.RecordNo());
    return numbers;
  };
  for (const auto& link : links) {
    TQlbCursor& detail = AddCursor(kDetail, link.Slot);
    for (int32_t round = 0; round < 25; ++round) {
      const int32_t count = Rel(heads).GetRecordCount();
      for (int32_t step = 0; step < 2 * count; ++step) {
        const int32_t record = pick(1, count + 1);  // now and then past the last one
        SCOPED_TRACE(std::string(link.Link) + " round " + std::to_string(round) + " #" + std::to_string(record));
        ASSERT_EQ(detail.SetMaster(kMaster, record, "", link.Link), 0) << Services().GetErrorText();
        std::string sql(link.Sql);
        sql.replace(sql.find("?1"), 2, std::to_string(record));
        const std::vector<int32_t> listed = recordNos(detail);
        TQlbCursor& fresh = AddCursor(9, link.Slot);
        ASSERT_EQ(fresh.SetMaster(kMaster, record, "", link.Link), 0) << Services().GetErrorText();
        ASSERT_EQ(listed, recordNos(fresh));
        ASSERT_EQ(listed, sqlite.RowIds(sql));
        SetCursor(9, nullptr);
        ExpectNothingHeld(0);
      }
      // Between the rounds: rows appended, link values changed on both sides.
      append(heads, "Heads", false);
      append(link.Slot, link.Slot == parts ? "Parts" : "Steps", true);
      change(link.Slot, link.Slot == parts ? "Parts" : "Steps", "OrderNo");
      change(heads, "Heads", "No");
    }
  }
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

TEST_F(CursorLinkTest, ALinkTextThatCannotBeUsedFailsAndLeavesNothingBehind) {
  MasterOnOrders();
  TQlbCursor& detail = DetailOnItems();
  ASSERT_EQ(detail.SetMaster(kMaster, 2, "", ""), 0);
  ASSERT_EQ(session_->LinkModel().BuildFor(static_cast<uint16_t>(items_)), 0);
  const struct {
    const char* Text;
    TQlbResult Result;
  } cases[] = {
      {"Items[Order] Orders[Id]", -1},  // no "="
      {"Items=Orders", -2},             // no brackets
      {"Items[Order]=Nowhere[Id]", -kMsgInvalidTableName},
      {"Items[NoSuchColumn]=Orders[Id]", 0},  // the compiler's error
      {"Items[]=Orders[OrderNo]", -kMsgRelationTableNotOpened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TQlbResult result = detail.SetMaster(kMaster, 1, "", c.Text);
    if (c.Result != 0) {
      EXPECT_EQ(result, c.Result);
    } else {
      EXPECT_LT(result, 0);
    }
    // The former link stays remembered, its records shown.
    EXPECT_EQ(detail.LinkText(), "");
    EXPECT_EQ(detail.MasterRecordNo(), 2);
    EXPECT_EQ(Lines(detail), (std::vector<std::string>{"5"}));
    ExpectNothingHeld(static_cast<uint16_t>(items_));
  }
  EXPECT_EQ(Services().ErrorDetail(), "OrderNo");
}

TEST_F(CursorLinkTest, AnActiveFilterIsScannedAgainOverTheNewDetails) {
  MasterOnOrders();
  TQlbCursor& detail = DetailOnItems();
  ASSERT_EQ(detail.SetMaster(kMaster, 2, "$Line", ""), 0);
  ASSERT_EQ(detail.SetConditionText(u"$Line > 1", TQlbCursor::kActionAdd), 0) << Services().GetErrorText();
  ASSERT_EQ(Services().ErrorCode(), 0) << Services().GetErrorText();
  ASSERT_EQ(detail.ActivateFilter(true), 0);
  ASSERT_EQ(Lines(detail), (std::vector<std::string>{"5"}));

  ASSERT_EQ(detail.SetMaster(kMaster, 1, "$Line", ""), 0) << Services().GetErrorText();
  EXPECT_TRUE(detail.FilterActive());
  EXPECT_EQ(Lines(detail), (std::vector<std::string>{"2", "3"}));

  // An exception in the build switches the filter on again as well.
  Rel(items_).SortCompareHook = [] { RaiseEngineError(kMsgFreeText, u"sort stopped"); };
  EXPECT_THROW(detail.SetMaster(kMaster, 1, "-$Line", ""), EQlbEngine);
  Rel(items_).SortCompareHook = nullptr;
  EXPECT_TRUE(detail.FilterActive());
  EXPECT_EQ(Lines(detail), (std::vector<std::string>{"2", "3"}));
  ExpectNothingHeld(0);
}

// ---------------------------------------------------------------------------
// A table linked to itself

class SelfLinkTest : public CursorLinkTest {
 protected:
  void SetUp() override {
    CursorLinkTest::SetUp();
    Create(u"Staff", {{"Name", kColumnString, 20}, {"Boss", kColumnLink, 0, 0, "Staff"}, {"Id", kColumnRecordId}});
    staff_ = Open(u"Staff");
    // Zed takes id 0, which a Link column cannot tell from no link.
    const int32_t zed = Append(staff_, {{1, Text(u"Zed")}});
    const int32_t ann = Append(staff_, {{1, Text(u"Ann")}, {2, Number(zed)}});
    const int32_t bob = Append(staff_, {{1, Text(u"Bob")}, {2, Number(ann)}});
    Append(staff_, {{1, Text(u"Cid")}, {2, Number(ann)}});
    Append(staff_, {{1, Text(u"Dan")}, {2, Number(bob)}});
    AddCursor(kMaster, staff_);
  }
  static constexpr const char* kBossLink = "Staff[Boss]=Staff[Id]";
  int16_t staff_ = 0;
};

TEST_F(SelfLinkTest, ATableLinkedToItselfMeetsItselfAsAnAliasForTheBuild) {
  TQlbCursor& detail = AddCursor(kDetail, staff_);
  const int32_t handles = session_->CountHandles();
  // The sort runs inside the build: the alias is open then.
  int32_t aliasSeen = 0;
  Rel(staff_).SortCompareHook = [&] { aliasSeen = session_->RelationNumberByName("Alias"); };
  const struct {
    int32_t Boss;
    const char* Key;
    std::vector<std::string> Names;
  } cases[] = {{2, "", {"Bob", "Cid"}}, {2, "-$Name", {"Cid", "Bob"}}, {3, "", {"Dan"}}, {5, "", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Boss);
    ASSERT_EQ(detail.SetMaster(kMaster, c.Boss, c.Key, kBossLink), 0) << Services().GetErrorText();
    EXPECT_EQ(Walk(detail, 1), c.Names);
    // The model's master is the alias, not the master cursor's slot.
    EXPECT_EQ(detail.SourceCursor(), 0);
    EXPECT_EQ(session_->RelationNumberByName("Alias"), 0);
    EXPECT_EQ(session_->CountHandles(), handles);
    EXPECT_EQ(session_->LinkModel().TemporaryCount(), 0);
    EXPECT_EQ(Rel(staff_).GetReadLockCount(), 0);
  }
  EXPECT_GT(aliasSeen, 0);
  EXPECT_NE(aliasSeen, staff_);
  Rel(staff_).SortCompareHook = nullptr;
}

TEST_F(SelfLinkTest, AnExceptionInTheBuildGivesEverythingBack) {
  TQlbCursor& detail = AddCursor(kDetail, staff_);
  ASSERT_EQ(detail.SetMaster(kMaster, 3, "", kBossLink), 0);
  ASSERT_EQ(detail.Accessor().RecordNo(), 5);  // Dan
  ASSERT_EQ(session_->LinkModel().BuildFor(static_cast<uint16_t>(items_)), 0);
  TQlbAccessor& rows = *session_->DefaultAccessor(staff_);
  ASSERT_EQ(rows.GotoRecord(3), 0);
  const int32_t handles = session_->CountHandles();
  const size_t stack = Services().Stack().Depth();

  Rel(staff_).SortCompareHook = [] { RaiseEngineError(kMsgFreeText, u"sort stopped"); };
  EXPECT_THROW(detail.SetMaster(kMaster, 2, "$Name", kBossLink), EQlbEngine);
  Rel(staff_).SortCompareHook = nullptr;

  // The cursor keeps the former link, list, order and position.
  EXPECT_EQ(detail.MasterRecordNo(), 3);
  EXPECT_EQ(detail.Accessor().Order(), kBookmarkOrder);
  EXPECT_EQ(detail.Accessor().RecordNo(), 5);
  EXPECT_EQ(Walk(detail, 1), (std::vector<std::string>{"Dan"}));
  // The session's accessor, the model, the locks, the alias, the stack.
  EXPECT_EQ(rows.RecordNo(), 3);
  EXPECT_EQ(rows.Order(), kPhysicalOrder);
  EXPECT_EQ(session_->LinkModel().RootSlot(), items_);
  EXPECT_EQ(session_->LinkModel().TemporaryCount(), 0);
  EXPECT_EQ(Rel(staff_).GetReadLockCount(), 0);
  EXPECT_EQ(session_->RelationNumberByName("Alias"), 0);
  EXPECT_EQ(session_->CountHandles(), handles);
  EXPECT_EQ(Services().Stack().Depth(), stack);
}

// ---------------------------------------------------------------------------
// Links through a relation table

TEST_F(CursorLinkTest, LinkThroughTheRelationTableOfARelationColumn) {
  Create(u"Keywords", {{"Word", kColumnString, 20}, {"Id", kColumnRecordId}});
  Create(u"Posts", {{"Title", kColumnString, 20}, {"Tags", kColumnRelation, 0, 0, "Keywords"}, {"Id", kColumnRecordId}});
  Create(u"Tags.rel", {{"O-Posts", kColumnLink, 0, 0, "Posts"}, {"R-Keywords", kColumnLink, 0, 0, "Keywords"}});
  const int16_t posts = Open(u"Posts", true);
  const int16_t keywords = Open(u"Keywords");
  const int32_t tags = session_->RelationNumberByName("Tags");
  ASSERT_GT(tags, 0);
  // The first records take id 0, which a relation table cannot tell from
  // no link.
  Append(posts, {{1, Text(u"-")}});
  Append(keywords, {{1, Text(u"-")}});
  std::vector<int32_t> post, word;
  for (const char16_t* title : {u"P1", u"P2"}) post.push_back(Append(posts, {{1, Text(title)}}));
  for (const char16_t* w : {u"red", u"green", u"blue"}) word.push_back(Append(keywords, {{1, Text(w)}}));
  for (const auto& [p, w] : {std::pair{0, 0}, std::pair{0, 2}, std::pair{1, 1}, std::pair{1, 0}}) {
    Append(tags, {{1, Number(post[static_cast<size_t>(p)])}, {2, Number(word[static_cast<size_t>(w)])}});
  }
  AddCursor(kMaster, posts);
  AddCursor(3, keywords);
  TQlbCursor& wordsOfPost = AddCursor(kDetail, keywords);
  TQlbCursor& postsOfWord = AddCursor(4, posts);
  // The master's Relation column, then the detail's.
  ASSERT_EQ(wordsOfPost.SetMaster(kMaster, 2, "$Word", "Keywords[]=Posts[Tags]"), 0) << Services().GetErrorText();
  EXPECT_EQ(Walk(wordsOfPost, 1), (std::vector<std::string>{"blue", "red"}));
  ASSERT_EQ(wordsOfPost.SetMaster(kMaster, 3, "$Word", "Keywords[]=Posts[Tags]"), 0) << Services().GetErrorText();
  EXPECT_EQ(Walk(wordsOfPost, 1), (std::vector<std::string>{"green", "red"}));
  ASSERT_EQ(postsOfWord.SetMaster(3, 2, "$Title", "Posts[Tags]=Keywords[]"), 0) << Services().GetErrorText();
  EXPECT_EQ(Walk(postsOfWord, 1), (std::vector<std::string>{"P1", "P2"}));
  ASSERT_EQ(postsOfWord.SetMaster(3, 4, "", "Posts[Tags]=Keywords[]"), 0) << Services().GetErrorText();
  EXPECT_EQ(Walk(postsOfWord, 1), (std::vector<std::string>{"P1"}));
  EXPECT_EQ(session_->LinkModel().TemporaryCount(), 0);
  for (int32_t slot : {posts, keywords, static_cast<int16_t>(tags)}) EXPECT_EQ(Rel(slot).GetReadLockCount(), 0);
  // Not a Relation column.
  EXPECT_EQ(wordsOfPost.SetMaster(kMaster, 1, "", "Keywords[]=Posts[Title]"), -kMsgRelationTableNotOpened);
  EXPECT_EQ(Services().ErrorDetail(), "Title");
}

// ---------------------------------------------------------------------------
// The linked insert

TEST_F(CursorLinkTest, LinkedInsertTakesTheLinkColumnFromTheMastersRecord) {
  TQlbCursor& master = MasterOnOrders();
  TQlbCursor& detail = DetailOnItems();
  for (const char* linkText : {"", "Items[Order]=Orders[Id]"}) {
    SCOPED_TRACE(linkText);
    ASSERT_EQ(detail.SetMaster(kMaster, 2, "$Line", linkText), 0) << Services().GetErrorText();
    ASSERT_EQ(master.Accessor().GotoRecord(2), 0);
    ASSERT_EQ(detail.BeginInsertLinked(kMaster), 0) << Services().GetErrorText();
    TQlbVariant order;
    ASSERT_EQ(detail.Accessor().GetFieldValue(kItemOrder, order), 0);
    EXPECT_EQ(QlbVarToText(order), std::to_string(orderIds_[1]));
    ASSERT_EQ(detail.Accessor().SetFieldValue(kItemLine, Number(7)), 0);
    ASSERT_EQ(detail.PostInsert(), 0) << Services().GetErrorText();
    ASSERT_EQ(detail.SetMaster(kMaster, 2, "$Line", linkText), 0);
    EXPECT_EQ(Lines(detail).back(), "7");
    EXPECT_EQ(session_->LinkModel().TemporaryCount(), 0);
  }
  EXPECT_EQ(Lines(detail), (std::vector<std::string>{"5", "7", "7"}));
  EXPECT_EQ(detail.BeginInsertLinked(99), kApiCannotWrite);
  EXPECT_EQ(detail.Accessor().State(), kStateBrowse);
}

// ---------------------------------------------------------------------------
// Another process's write lock

TEST_F(CursorLinkTest, ALinkRefusedByAnotherProcessesWriteLockLeavesNoLockHeld) {
  const std::string location = session_->Location();
  for (const char16_t* locked : {u"Items", u"Orders"}) {
    SCOPED_TRACE(WideToAnsi(locked));
    // The child starts from a process with no table open.
    ASSERT_EQ(session_->CloseDatabase(), 0);
    testing::Pipe go, ready, release;
    testing::Child child([&] {
      TQlbLocalSession other(TQlbEngine::Default());
      other.Connect(1);
      other.SetDatabasePath(location);
      if (other.OpenDatabase() != 0) return 1;
      const int16_t slot = other.OpenTableByName(locked, u"", 15, false, false);
      // The test's session opens its tables before the lock.
      if (slot <= 0 || go.Receive() != 'g' || other.Relation(slot)->LockWrite() < 0) return 2;
      ready.Send('l');
      const bool released = release.Receive() == 'r';
      other.Relation(slot)->UnlockWrite();
      other.Disconnect();
      return released ? 0 : 3;
    });
    ASSERT_EQ(session_->OpenDatabase(), 0) << Services().GetErrorText();
    orders_ = Open(u"Orders");
    items_ = Open(u"Items");
    MasterOnOrders();
    TQlbCursor& detail = DetailOnItems();
    go.Send('g');
    ASSERT_EQ(ready.Receive(), 'l');
    {
      testing::ImpatientLockWaits impatient;
      EXPECT_EQ(detail.SetMaster(kMaster, 1, "$Line", ""), -kMsgTableLocked);
    }
    EXPECT_EQ(detail.Accessor().RecordNo(), TQlbAccessor::kNoPosition);
    EXPECT_EQ(detail.MasterCursor(), 0);
    ExpectNothingHeld(0);
    release.Send('r');
    EXPECT_EQ(child.Wait(), 0);
    // Once the other process is gone the link is built.
    ASSERT_EQ(detail.SetMaster(kMaster, 1, "$Line", ""), 0) << Services().GetErrorText();
    EXPECT_EQ(Lines(detail), (std::vector<std::string>{"1", "2", "3"}));
    SetCursor(kMaster, nullptr);
    SetCursor(kDetail, nullptr);
  }
}

}  // namespace
}  // namespace qlb
