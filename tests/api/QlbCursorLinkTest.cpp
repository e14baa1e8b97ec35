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
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    SetCursor(handle, nullptr);
  }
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

}  // namespace
}  // namespace qlb
