// The local cursor over a real session: the cursor table, navigation
// codes, the record operations' codes, order by index name, the lists after
// posts, the accessor's notifications (changes by others, renumbering) and
// record copying.
//
// The session's Items: 1 Name (String 20), 2 Qty (LongInt), 3 Price (Float),
// 4 Remark (String 20, nullable), 5 Extra (LongInt, nullable); records 1
// Apple 3 1.5, 2 Pear 5 2.25, 3 Plum 7 0.5.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/QlbCursor.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::TableColumn;

// Opens cursors on relations of a three-record session, changes data through a cursor, an accessor
// or the relation itself, and reads back return codes, positions and list contents. Cursors opened
// on the same slot share one relation, so a post or delete through one reaches the others as a
// notification; the watcher and writer tests depend on this. Lists are filled by hand where a test
// needs a known starting order, or built from a condition by SetFilter. The editing helpers use
// fatal assertions, which end the helper but not the test that called it, so a failed edit also
// shows up in the checks after it.
class CursorTest : public ::testing::Test, public testing::SolverSession {
 protected:
  std::unique_ptr<TQlbCursor> OpenCursor(int16_t slot, int16_t handle = 0) {
    auto cursor = std::make_unique<TQlbCursor>(handle, "ResultTable", static_cast<uint16_t>(slot), Session());
    // A fatal assertion needs a function returning void, so a failed open is recorded here and the
    // cursor is still handed back. The test then goes on with it.
    EXPECT_GE(cursor->Open(), 0) << Services().GetErrorText();
    return cursor;
  }
  std::unique_ptr<TQlbCursor> OpenItems(int16_t handle = 0) { return OpenCursor(ItemsSlot(), handle); }
  // Precondition: slot is that of an open relation, because the pointer is dereferenced at once.
  TQlbRelation& Rel(int32_t slot) { return *Session().Relation(slot); }
  // Returns the slot of the new relation, ready for OpenCursor or Rel. Rows hold the column texts
  // in column order and may stop early: Customers gives a Name and leaves out its RecordId.
  int16_t Load(std::u16string_view name, const std::vector<TableColumn>& columns,
               const std::vector<std::vector<std::u16string>>& rows = {}) {
    return testing::LoadTable(Session(), name, columns, rows);
  }
  // Reads through the accessor, so during an insert it shows the pending record's value and
  // otherwise the current record's. It also serves tables other than Items whose column kName
  // holds text, such as Fruit.
  std::string NameOf(TQlbCursor& cursor) {
    std::string text;
    cursor.Accessor().GetFieldAsString(kName, text);
    return text;
  }
  // Posts an edit of the current record's Qty through the cursor.
  void EditQty(TQlbCursor& cursor, int32_t qty) {
    // Begin and post go through the cursor rather than its accessor, since the cursor's post is
    // what the list tests are about. The cursor must already be on the record to change.
    ASSERT_EQ(cursor.BeginEdit(), 0) << Services().GetErrorText();
    ASSERT_EQ(cursor.Accessor().SetFieldAsString(kQty, AnsiToWide(std::to_string(qty)), false), 0);
    ASSERT_EQ(cursor.PostEdit(), 0) << Services().GetErrorText();
  }
  // Sets Name and nothing else, so the other columns keep what a new record starts with. With the
  // three Items in place, the posted record becomes number 4.
  void InsertItem(TQlbCursor& cursor, std::u16string_view name) {
    ASSERT_EQ(cursor.BeginInsert(), 0) << Services().GetErrorText();
    ASSERT_EQ(cursor.Accessor().SetFieldAsString(kName, name, false), 0);
    ASSERT_EQ(cursor.PostInsert(), 0) << Services().GetErrorText();
  }
  static std::vector<int32_t> Items(const TQlbBookmarkList& list) {
    std::vector<int32_t> items;
    // The index is a place in the list, not a record number. It is advanced with NextIndex and a
    // negative index ends the walk, so an empty list gives an empty vector.
    for (int32_t i = list.FirstIndex(); i >= 0; i = list.NextIndex(i)) items.push_back(list.GetItem(i));
    return items;
  }
  // Replaces the content in exactly the order given, without sorting and without any condition
  // being run. Tests can therefore set up lists such as {3, 1}.
  static void Fill(TQlbBookmarkList& list, std::initializer_list<int32_t> items) {
    list.Clear();
    for (int32_t item : items) list.Add(item);
  }
};

// ---------------------------------------------------------------------------
// The cursor table

TEST_F(CursorTest, TheTableHandsOutTheLowestFreeEntryAndShutDownEmptiesIt) {
  // Expects the default engine's table to be empty at the start. The tests that put cursors into
  // that table end by calling ShutDownCursors, which keeps this true whatever order they run in.
  EXPECT_EQ(LowestFreeCursorHandle(), 1);
  SetCursor(1, OpenItems(1));
  SetCursor(2, OpenItems(2));
  EXPECT_EQ(LowestFreeCursorHandle(), 3);
  // Storing null frees an entry. With 1 free and 2 still taken, the next handle is 1 again and not
  // 3, so handles are reused.
  SetCursor(1, nullptr);
  EXPECT_EQ(LowestFreeCursorHandle(), 1);
  // Valid handles run from 1 to 255. Zero, a negative number and 256, one past the end, are
  // ignored by SetCursor and give null from GetCursor.
  for (int32_t handle : {0, -1, 256}) {
    SetCursor(handle, OpenItems());
    EXPECT_EQ(GetCursor(handle), nullptr) << handle;
  }
  // The last valid handle can be filled while 3 to 254 are still empty, so the table may have
  // gaps.
  SetCursor(255, OpenItems(255));
  ASSERT_NE(GetCursor(255), nullptr);
  EXPECT_EQ(GetCursor(255)->CursorHandle(), 255);

  // A pending insert is abandoned at shut-down: no record is added.
  ASSERT_EQ(GetCursor(2)->BeginInsert(), 0);
  ShutDownCursors();
  EXPECT_EQ(GetCursor(2), nullptr);
  EXPECT_EQ(GetCursor(255), nullptr);
  EXPECT_EQ(Rel(ItemsSlot()).GetRecordCount(), 3);
}

TEST_F(CursorTest, TheTableIsFullAfter255Cursors) {
  for (int32_t h = 1; h <= kCursorTableSize; ++h) SetCursor(h, OpenItems(static_cast<int16_t>(h)));
  // Zero means that no entry is free. It cannot be mistaken for a handle, because handles start at
  // 1.
  EXPECT_EQ(LowestFreeCursorHandle(), 0);
  SetCursor(17, nullptr);
  EXPECT_EQ(LowestFreeCursorHandle(), 17);
  ShutDownCursors();
  EXPECT_EQ(LowestFreeCursorHandle(), 1);
}

// A session of a test's own engine that notes its disconnection.
class TNotingSession : public TQlbSession {
 public:
  // Holds a reference to the caller's flag, so the flag must outlive the session. Disconnect
  // writes to it while the owning engine is being destroyed.
  explicit TNotingSession(bool& disconnected) : disconnected_(disconnected) {}
  bool IsConnected() override { return true; }
  int16_t Connect(uint16_t) override { return 0; }
  void Disconnect() override { disconnected_ = true; }

 private:
  bool& disconnected_;
};

TEST_F(CursorTest, EachEngineHasItsOwnSessionAndCursorTables) {
  // The default table's state is taken as a baseline instead of being assumed, then compared again
  // after the other engines have been filled and after they are gone.
  const int32_t defaultFree = LowestFreeCursorHandle();
  // Declared outside the block because the sessions write to these flags when the engines are
  // destroyed at its closing brace.
  bool firstDisconnected = false;
  bool secondDisconnected = false;
  {
    TQlbEngine first;
    TQlbEngine second;
    // Declared with the base type because Add receives the variable itself: a named unique_ptr to
    // the derived class would not convert to one of the base.
    std::unique_ptr<TQlbSession> firstSession = std::make_unique<TNotingSession>(firstDisconnected);
    std::unique_ptr<TQlbSession> secondSession = std::make_unique<TNotingSession>(secondDisconnected);
    ASSERT_EQ(first.Sessions().Add(firstSession), 1);
    // Both sessions get number 1, since each engine counts its own. A session number therefore
    // identifies a session only together with its engine.
    ASSERT_EQ(second.Sessions().Add(secondSession), 1);
    EXPECT_NE(first.Sessions().GetSession(1), second.Sessions().GetSession(1));
    // Without an engine argument, GetSession looks in the default engine, so the same number 1
    // must not lead to the session just added to first.
    EXPECT_NE(GetSession(1), first.Sessions().GetSession(1));

    // These cursors work on the fixture's session but are stored in the tables of other engines.
    // That is why the insert left pending below can be checked on the fixture's Items relation
    // afterwards.
    SetCursor(first, 1, OpenItems(1));
    SetCursor(second, 1, OpenItems(1));
    SetCursor(second, 2, OpenItems(2));
    ASSERT_NE(GetCursor(first, 1), nullptr);
    EXPECT_NE(GetCursor(first, 1), GetCursor(second, 1));
    EXPECT_EQ(LowestFreeCursorHandle(first), 2);
    EXPECT_EQ(LowestFreeCursorHandle(second), 3);
    EXPECT_EQ(LowestFreeCursorHandle(), defaultFree);
    // Going, an engine abandons its cursors' pending inserts.
    ASSERT_EQ(GetCursor(second, 2)->BeginInsert(), 0);
  }
  EXPECT_TRUE(firstDisconnected);
  EXPECT_TRUE(secondDisconnected);
  // Still three records: destroying the second engine dropped the pending insert instead of
  // posting it.
  EXPECT_EQ(Rel(ItemsSlot()).GetRecordCount(), 3);
  EXPECT_EQ(LowestFreeCursorHandle(), defaultFree);
}

// ---------------------------------------------------------------------------
// Construction and fields

TEST_F(CursorTest, OpensInPhysicalOrderWithItsSetsAndEmptyLists) {
  auto cursor = OpenItems(7);
  EXPECT_EQ(cursor->Accessor().Name(), "ResultTable");
  EXPECT_EQ(cursor->Slot(), ItemsSlot());
  EXPECT_EQ(cursor->RelationHandle(), Session().RelationHandle(ItemsSlot()));
  EXPECT_EQ(cursor->SessionNumber(), Session().SessionNumber());
  EXPECT_EQ(cursor->Accessor().Order(), kPhysicalOrder);
  EXPECT_TRUE(RelationSetContains(cursor->RelationSet(), ItemsSlot()));
  EXPECT_TRUE(RelationSetContains(cursor->DependencySet(), ItemsSlot()));
  EXPECT_EQ(cursor->MarkList().LiveCount(), 0);
  EXPECT_EQ(cursor->SavedList().LiveCount(), 0);
  EXPECT_FALSE(cursor->Stale());
  EXPECT_FALSE(cursor->FilterActive());
  EXPECT_EQ(cursor->AccessKind(), 1);
  EXPECT_TRUE(cursor->CanModify());
  EXPECT_EQ(cursor->ColumnCount(), 5);
  EXPECT_EQ(cursor->ColumnType(kQty), kColumnLongInt);
  EXPECT_EQ(cursor->ExpectedRecordCount(), 3);
}

// Handles above 127 are whole handles: a relation cursor keeps its source.
TEST_F(CursorTest, ARelationCursorKeepsASourceHandleAbove127) {
  auto cursor = OpenItems(3);
  // 200 does not fit a signed byte, where it would turn into -56, so reading it back unchanged
  // shows that the source handle is kept in a wider type.
  cursor->SetRelationCursor(200);
  EXPECT_TRUE(cursor->IsRelationCursor());
  EXPECT_EQ(cursor->SourceCursor(), 200);
  // A relation cursor's lists are not rebuilt from a condition.
  Fill(cursor->MarkList(), {2});
  EXPECT_EQ(cursor->Rebuild(), 0);
  EXPECT_EQ(Items(cursor->MarkList()), std::vector<int32_t>{2});
}

// ---------------------------------------------------------------------------
// Navigation

TEST_F(CursorTest, NavigationCodes) {
  auto cursor = OpenItems();
  EXPECT_EQ(cursor->First(), 1);
  EXPECT_EQ(cursor->RecordNumber(), 1);
  EXPECT_EQ(cursor->Next(), 0);
  // From record 2, five steps would lead to 7, past the last record 3. The test moves to Last
  // next, so it does not depend on where the failed move leaves the cursor.
  EXPECT_EQ(cursor->MoveBy(5), kApiNoRecord);
  EXPECT_EQ(cursor->Last(), 1);
  EXPECT_EQ(cursor->RecordNumber(), 3);
  // Record 3 minus two steps is record 1.
  EXPECT_EQ(cursor->MoveBy(-2), 0);
  EXPECT_EQ(cursor->RecordNumber(), 1);
  // In physical order the sequence number and the record number agree, so the second position is
  // record 2.
  EXPECT_EQ(cursor->GotoSequenceNo(2), 2);
  EXPECT_EQ(cursor->RecordNumber(), 2);
  EXPECT_EQ(cursor->GotoSequenceNo(9), kApiNoRecord);

  // Record numbers that are not records of the table leave the cursor where
  // it is.
  for (int32_t n : {0, -1, 4, 100}) {
    EXPECT_EQ(cursor->GotoRecord(n), kApiNoRecord) << n;
    EXPECT_EQ(cursor->RecordNumber(), 2) << n;
  }
  EXPECT_EQ(cursor->GotoRecord(3), 3);
  EXPECT_EQ(cursor->RecordNumber(), 3);
}

TEST_F(CursorTest, FirstAndLastOnAnEmptyTableAreNoRecord) {
  const int16_t empty = Load(u"Empty", {{"Name", kColumnString, 20}});
  auto cursor = OpenCursor(empty);
  EXPECT_EQ(cursor->First(), kApiNoRecord);
  // The cursor returns its own code while the services keep the engine's error, stored as the
  // negated message number. Both have to be set.
  EXPECT_EQ(Services().ErrorCode(), -kMsgRecordNotFound);
  EXPECT_EQ(cursor->Last(), kApiNoRecord);
  EXPECT_EQ(cursor->RecordCount(), 0);
}

// A record that is not in the bookmark order is not a position of it.
TEST_F(CursorTest, GotoRecordOutsideTheBookmarkOrderStaysPut) {
  auto cursor = OpenItems();
  // Record 2 exists in the table but is left out of the list, which is the case under test. The
  // list is filled before the order is switched to it.
  Fill(cursor->Accessor().Bookmarks(), {3, 1});
  ASSERT_EQ(cursor->Accessor().SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex), 0);
  // Gives the cursor a known valid position first; otherwise the check that the refused move
  // changed nothing would prove little.
  ASSERT_EQ(cursor->GotoRecord(1), 1);
  EXPECT_EQ(cursor->GotoRecord(2), kApiNoRecord);
  EXPECT_EQ(cursor->RecordNumber(), 1);
}

// ---------------------------------------------------------------------------
// Record operations

TEST_F(CursorTest, PostAndCancelInTheWrongStateAreNotEditing) {
  auto cursor = OpenItems();
  ASSERT_EQ(cursor->First(), 1);
  EXPECT_EQ(cursor->PostInsert(), kApiNotEditing);
  EXPECT_EQ(cursor->CancelInsert(), kApiNotEditing);
  EXPECT_EQ(cursor->PostEdit(), kApiNotEditing);
  // Unlike the three calls before it, cancelling an edit that was not begun counts as success, so
  // it can be called without checking the state first.
  EXPECT_EQ(cursor->CancelEdit(), 0);

  ASSERT_EQ(cursor->BeginInsert(), 0);
  ASSERT_EQ(cursor->Accessor().SetFieldAsString(kName, u"Fig", false), 0);
  // A post of the wrong kind must be refused without touching the pending record, or the values
  // already entered would be lost.
  EXPECT_EQ(cursor->PostEdit(), kApiNotEditing);
  // The new record is still pending and posts as an insert.
  EXPECT_EQ(cursor->Accessor().State(), kStateInsert);
  EXPECT_EQ(cursor->PostInsert(), 0);
  EXPECT_EQ(Rel(ItemsSlot()).GetRecordCount(), 4);
  EXPECT_EQ(NameOf(*cursor), "Fig");

  ASSERT_EQ(cursor->BeginEdit(), 0);
  // The same rule the other way round: CancelInsert leaves a running edit alone, and only
  // CancelEdit returns the accessor to browsing.
  EXPECT_EQ(cursor->CancelInsert(), kApiNotEditing);
  EXPECT_EQ(cursor->Accessor().State(), kStateEdit);
  EXPECT_EQ(cursor->CancelEdit(), 0);
  EXPECT_EQ(cursor->Accessor().State(), kStateBrowse);
}

TEST_F(CursorTest, FailingOperationsGiveTheCursorsCodes) {
  auto cursor = OpenItems();
  // No current record: nothing to edit or delete.
  cursor->Accessor().ClearPosition();
  // Both calls fail for want of a current record, yet each reports its own code.
  EXPECT_EQ(cursor->BeginEdit(), kApiNoAccessNow);
  EXPECT_EQ(cursor->DeleteRecord(), kApiCannotDelete);

  Rel(ItemsSlot()).SetAccessFlags(0);
  EXPECT_FALSE(cursor->CanModify());
  EXPECT_EQ(cursor->BeginInsert(), kApiCannotWrite);
  EXPECT_EQ(cursor->BeginInsertCopy(), kApiCannotWrite);
  // Gives access back on the relation itself, since the flags were changed there and not on the
  // cursor.
  Rel(ItemsSlot()).SetAccessFlags(15);
}

TEST_F(CursorTest, InsertCopyAndDeleteRecord) {
  auto cursor = OpenItems();
  ASSERT_EQ(cursor->GotoRecord(2), 2);
  ASSERT_EQ(cursor->BeginInsertCopy(), 0);
  ASSERT_EQ(cursor->PostInsert(), 0);
  // The copy is appended as record 4 and the cursor stands on it after the post. The delete below
  // therefore removes the copy and not the original Pear, which brings the count back to 3.
  EXPECT_EQ(cursor->RecordNumber(), 4);
  EXPECT_EQ(NameOf(*cursor), "Pear");
  EXPECT_EQ(cursor->DeleteRecord(), 0);
  EXPECT_EQ(Rel(ItemsSlot()).GetRecordCount(), 3);
}

TEST_F(CursorTest, MemoSettersCheckColumnAndState) {
  const int16_t notes = Load(u"Notes", {{"Title", kColumnString, 20}, {"Text", kColumnMemo}, {"Wide", kColumnWideMemo}});
  auto cursor = OpenCursor(notes);
  // Column 2 is a valid memo column, so the refusal here can come only from the state.
  EXPECT_EQ(cursor->SetMemoText(2, "browse"), kApiNotEditing);
  ASSERT_EQ(cursor->BeginInsert(), 0);
  // Columns are numbered from 1, so with three columns 0 and 4 lie just outside the range. An
  // insert is already pending, which leaves the column number as the reason for refusal.
  for (int32_t n : {0, 4}) {
    EXPECT_EQ(cursor->SetMemoText(n, "x"), kApiUnknownColumn) << n;
    EXPECT_EQ(cursor->SetBlobBytes(n, "x"), kApiUnknownColumn) << n;
    EXPECT_EQ(cursor->SetWideMemoText(n, u"x"), kApiUnknownColumn) << n;
  }
  EXPECT_EQ(cursor->SetMemoText(2, "a long note"), 0);
  EXPECT_EQ(cursor->SetWideMemoText(3, u"wide note"), 0);
  ASSERT_EQ(cursor->PostInsert(), 0) << Services().GetErrorText();

  // Positions on the stored record before reading, so the texts must have survived the post. The
  // table was empty, so the new record is number 1.
  ASSERT_EQ(cursor->First(), 1);
  std::string text;
  EXPECT_EQ(cursor->ReadMemo(2, text), 0);
  EXPECT_EQ(text, "a long note");
  std::u16string wide;
  EXPECT_EQ(cursor->ReadWideMemo(3, wide), 0);
  EXPECT_EQ(wide, u"wide note");
}

TEST_F(CursorTest, ColumnDefinitionsAndUnknownColumns) {
  auto cursor = OpenItems();
  TQlbColumnInfo info;
  EXPECT_EQ(cursor->GetColumnDef(kQty, info), 0);
  EXPECT_STREQ(info.Name, "Qty");
  EXPECT_EQ(info.Type, kColumnLongInt);
  // The five columns are numbered 1 to 5; 0 and 6 are the nearest numbers outside.
  for (int32_t n : {0, 6}) EXPECT_EQ(cursor->GetColumnDef(n, info), kApiUnknownColumn) << n;

  // Only Link and Relation columns are looked up in a link index.
  uint16_t match = 9;
  EXPECT_EQ(cursor->FindLinkedRecord(kName, u"Apple", match), kApiUnknownColumn);
  EXPECT_EQ(match, 0);
  EXPECT_EQ(Services().ErrorCode(), -kMsgInvalidParameter);
  EXPECT_EQ(Services().ErrorDetail(), "#1");
}

// ---------------------------------------------------------------------------
// Order by index name

TEST_F(CursorTest, SetIndexNameSelectsKeepsRefusesAndReturns) {
  const int16_t byPrice = Rel(ItemsSlot()).CreateIndex("ByPrice", "Price", nullptr, 0, false);
  ASSERT_GE(byPrice, 0) << Services().GetErrorText();
  auto cursor = OpenItems();

  ASSERT_EQ(cursor->SetIndexName("ByPrice"), 0) << Services().GetErrorText();
  EXPECT_FALSE(cursor->OrderKey().empty());
  EXPECT_EQ(cursor->Accessor().Order(), kIndexOrder);
  EXPECT_EQ(cursor->Accessor().IndexNo(), byPrice);
  ASSERT_EQ(cursor->First(), 1);
  // By price the records run Plum 0.5, Apple 1.5, Pear 2.25, that is 3, 1, 2. Physical order would
  // put Apple first, so this tells the two orders apart.
  EXPECT_EQ(NameOf(*cursor), "Plum");
  const std::string key = cursor->OrderKey();

  // The same index again changes nothing.
  ASSERT_EQ(cursor->Next(), 0);
  EXPECT_EQ(cursor->SetIndexName("byprice"), 0);
  EXPECT_EQ(cursor->OrderKey(), key);
  EXPECT_EQ(NameOf(*cursor), "Apple");

  // An unknown name keeps the order.
  EXPECT_EQ(cursor->SetIndexName("NoSuchIndex"), kApiNoIndex);
  EXPECT_EQ(cursor->OrderKey(), key);
  EXPECT_EQ(cursor->Accessor().Order(), kIndexOrder);

  // No name: back to physical order.
  EXPECT_EQ(cursor->SetIndexName(""), 0);
  EXPECT_TRUE(cursor->OrderKey().empty());
  EXPECT_EQ(cursor->Accessor().Order(), kPhysicalOrder);
  ASSERT_EQ(cursor->First(), 1);
  EXPECT_EQ(NameOf(*cursor), "Apple");
}

TEST_F(CursorTest, SetIndexNameSortsTheListsAndKeepsTheBookmarkOrder) {
  ASSERT_GE(Rel(ItemsSlot()).CreateIndex("ByPrice", "Price", nullptr, 0, false), 0);
  auto cursor = OpenItems();
  Fill(cursor->Accessor().Bookmarks(), {1, 2, 3});
  ASSERT_EQ(cursor->Accessor().SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex), 0);
  Fill(cursor->MarkList(), {2, 3});
  Fill(cursor->SavedList(), {1, 3});

  ASSERT_EQ(cursor->SetIndexName("ByPrice"), 0);
  // While the bookmark order is active, choosing an index does not switch the cursor to it. The
  // index supplies the sort key and the three lists are rearranged: by price the records run 3, 1,
  // 2, so marks {2, 3} become {3, 2}.
  EXPECT_EQ(cursor->Accessor().Order(), kBookmarkOrder);
  EXPECT_EQ(Items(cursor->Accessor().Bookmarks()), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(Items(cursor->MarkList()), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(Items(cursor->SavedList()), (std::vector<int32_t>{3, 1}));

  ASSERT_EQ(cursor->SetIndexName(""), 0);
  // Without a key the lists go back to ascending record numbers.
  EXPECT_EQ(Items(cursor->Accessor().Bookmarks()), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(Items(cursor->MarkList()), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Items(cursor->SavedList()), (std::vector<int32_t>{1, 3}));
}

// ---------------------------------------------------------------------------
// Lists after posts

TEST_F(CursorTest, ARecordPostedInBookmarkOrderStaysVisible) {
  auto cursor = OpenItems();
  Fill(cursor->Accessor().Bookmarks(), {3, 1});
  ASSERT_EQ(cursor->Accessor().SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex), 0);
  InsertItem(*cursor, u"Fig");
  // Record 4 was not in the list, so without this addition the cursor would stand on a record its
  // own order cannot reach. With no order key it goes to the end, not into sorted place.
  EXPECT_EQ(Items(cursor->Accessor().Bookmarks()), (std::vector<int32_t>{3, 1, 4}));
  // An edited record already in the list is not added twice.
  ASSERT_EQ(cursor->GotoRecord(3), 3);
  EditQty(*cursor, 9);
  EXPECT_EQ(Items(cursor->Accessor().Bookmarks()), (std::vector<int32_t>{3, 1, 4}));
  // The mark list belongs to the condition: there is none.
  EXPECT_EQ(cursor->MarkList().LiveCount(), 0);
}

TEST_F(CursorTest, WithAnOrderKeyAPostedRecordTakesItsSortedPlace) {
  ASSERT_GE(Rel(ItemsSlot()).CreateIndex("ByPrice", "Price", nullptr, 0, false), 0);
  auto cursor = OpenItems();
  // The index is chosen first to set the order key. Switching to the bookmark order afterwards
  // keeps that key, and posts use it to place records.
  ASSERT_EQ(cursor->SetIndexName("ByPrice"), 0);
  Fill(cursor->Accessor().Bookmarks(), {3, 1, 2});
  ASSERT_EQ(cursor->Accessor().SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex), 0);

  ASSERT_EQ(cursor->BeginInsert(), 0);
  ASSERT_EQ(cursor->Accessor().SetFieldAsString(kName, u"Fig", false), 0);
  ASSERT_EQ(cursor->Accessor().SetFieldAsString(kPrice, u"1.75", false), 0);
  ASSERT_EQ(cursor->PostInsert(), 0);
  // 1.75 lies between Apple at 1.5 and Pear at 2.25, so record 4 goes between 1 and 2.
  EXPECT_EQ(Items(cursor->Accessor().Bookmarks()), (std::vector<int32_t>{3, 1, 4, 2}));

  // An edit moves the record to its new place.
  ASSERT_EQ(cursor->GotoRecord(3), 3);
  ASSERT_EQ(cursor->BeginEdit(), 0);
  ASSERT_EQ(cursor->Accessor().SetFieldAsString(kPrice, u"9", false), 0);
  ASSERT_EQ(cursor->PostEdit(), 0);
  // Plum's price goes from 0.5 to 9, the highest, so record 3 moves from the front to the end and
  // is not left in its old place as well.
  EXPECT_EQ(Items(cursor->Accessor().Bookmarks()), (std::vector<int32_t>{1, 4, 2, 3}));
}

TEST_F(CursorTest, RemoveFromListMovesToANeighbourOrClearsThePosition) {
  auto cursor = OpenItems();
  TQlbBookmarkList list(10);
  Fill(list, {1, 2, 3});
  // An inserted record is never taken out.
  cursor->RemoveFromList(list, 2, false, true);
  EXPECT_EQ(Items(list), (std::vector<int32_t>{1, 2, 3}));
  cursor->RemoveFromList(list, 2, true, true);
  EXPECT_EQ(Items(list), (std::vector<int32_t>{1, 3}));
  // With 2 taken out of {1, 2, 3}, the cursor goes to the following entry, 3.
  EXPECT_EQ(cursor->RecordNumber(), 3);
  cursor->RemoveFromList(list, 3, true, true);
  // 3 was the last entry and has none after it, so the cursor falls back to the one before, 1.
  EXPECT_EQ(cursor->RecordNumber(), 1);
  cursor->RemoveFromList(list, 1, true, true);
  EXPECT_EQ(list.LiveCount(), 0);
  // No neighbour is left once the list is empty, so the position is cleared, which shows as a
  // record number below 1.
  EXPECT_LT(cursor->RecordNumber(), 1);
}

// ---------------------------------------------------------------------------
// Notifications

TEST_F(CursorTest, AnotherCursorsPostMarksThisOneStaleAndFirstRebuilds) {
  auto watcher = OpenItems(1);
  auto writer = OpenItems(2);
  // This mark comes from no condition, so a rebuild must remove it. That makes the moment of
  // rebuilding visible.
  Fill(watcher->MarkList(), {2});

  ASSERT_EQ(writer->First(), 1);
  EditQty(*writer, 11);
  // The notification just sets the stale mark; the rebuild waits until First or Last is called.
  // The writer deals with its own post directly and is not marked.
  EXPECT_TRUE(watcher->Stale());
  EXPECT_FALSE(writer->Stale());

  EXPECT_EQ(watcher->First(), 1);
  EXPECT_FALSE(watcher->Stale());
  // Rebuilt from its condition, of which there is none.
  EXPECT_EQ(watcher->MarkList().LiveCount(), 0);

  // A new record counts as a change too.
  InsertItem(*writer, u"Fig");
  EXPECT_TRUE(watcher->Stale());
  EXPECT_FALSE(writer->Stale());
  // Last rebuilds a stale cursor just as First does, and it reaches the new record 4.
  EXPECT_EQ(watcher->Last(), 1);
  EXPECT_EQ(watcher->RecordNumber(), 4);
  EXPECT_FALSE(watcher->Stale());
}

TEST_F(CursorTest, RenumberingUpdatesBothListsAndCallsTheCallback) {
  // A handle above 127 shows that the callback receives it whole and not cut to a signed byte.
  auto watcher = OpenItems(130);
  auto writer = OpenItems(2);
  Fill(watcher->MarkList(), {1, 3});
  Fill(watcher->SavedList(), {3, 2});
  std::vector<std::vector<int32_t>> calls;
  watcher->RenumberCallback = [&](uint16_t session, int16_t handle, int32_t newNo, int32_t oldNo) {
    calls.push_back({session, handle, newNo, oldNo});
  };

  // Record 1 goes; the last record, 3, moves into its place.
  ASSERT_EQ(writer->GotoRecord(1), 1);
  ASSERT_EQ(writer->DeleteRecord(), 0);
  // From {1, 3}, the deleted 1 is dropped and 3 is renamed 1, leaving a single entry and no
  // duplicate. In the saved list {3, 2} the renamed record keeps its place, giving {1, 2}.
  EXPECT_EQ(Items(watcher->MarkList()), std::vector<int32_t>{1});
  EXPECT_EQ(Items(watcher->SavedList()), (std::vector<int32_t>{1, 2}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<int32_t>{Session().SessionNumber(), 130, 1, 3}));

  // Deleting the last record moves nothing, but the record went: the
  // callback hears of it with both numbers the same.
  ASSERT_EQ(writer->GotoRecord(2), 2);
  ASSERT_EQ(writer->DeleteRecord(), 0);
  EXPECT_EQ(Items(watcher->SavedList()), std::vector<int32_t>{1});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<int32_t>{Session().SessionNumber(), 130, 2, 2}));
}

TEST_F(CursorTest, EmptyingTheTableClearsTheBookmarksAndTheMarkList) {
  auto cursor = OpenItems();
  Fill(cursor->MarkList(), {1, 2});
  Fill(cursor->Accessor().Bookmarks(), {3});
  // Called on the relation and not through the cursor, so the lists can be cleared only by the
  // notification.
  ASSERT_EQ(Rel(ItemsSlot()).EmptyTable(), 0);
  EXPECT_EQ(cursor->MarkList().LiveCount(), 0);
  EXPECT_EQ(cursor->Accessor().Bookmarks().LiveCount(), 0);
}

// ---------------------------------------------------------------------------
// Record copying

TEST_F(CursorTest, CopyRecordsFromAnEmptySourceStillReportsProgress) {
  const int16_t empty = Load(u"Empty", {{"Name", kColumnString, 20}});
  const int16_t target = Load(u"Target", {{"Name", kColumnString, 20}});
  auto source = OpenCursor(empty);
  TQlbAccessor writer(Session(), "InsertCommand_Target", static_cast<uint16_t>(target));
  std::vector<std::pair<int32_t, int32_t>> calls;
  // One entry for each target column, in order, holding the number of the source column to read:
  // target column 1 takes source column 1.
  const std::vector<int32_t> map = {1};
  EXPECT_EQ(source->CopyRecords(
                writer,
                [&](int32_t done, int32_t total) {
                  calls.emplace_back(done, total);
                  return 0;
                },
                TQlbCursor::kCopyAppend, map),
            0);
  // Progress is reported at the start as zero of the record count, and at the end as the fixed
  // pair 100, 100. Receivers can rely on the closing call even when there was nothing to copy.
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {100, 100}}));
  EXPECT_EQ(Rel(target).GetRecordCount(), 0);
}

TEST_F(CursorTest, CopyRecordsAppendsTheMappedColumnsAndReleasesItsLocks) {
  const int16_t target = Load(u"Target", {{"Id", kColumnRecordId},
                                          {"Qty", kColumnLongInt},
                                          {"Label", kColumnWideString, 20},
                                          {"Empty", kColumnString, 10, kColumnFlagNullByte | kColumnFlagNullable}});
  auto source = OpenItems();
  TQlbAccessor writer(Session(), "InsertCommand_Target", static_cast<uint16_t>(target));
  // Target column 1 (a RecordId) is skipped; 2 takes Qty, 3 Name, 4 the empty
  // Remark.
  const std::vector<int32_t> map = {kQty, kQty, kName, kRemark};
  std::vector<std::pair<int32_t, int32_t>> calls;
  EXPECT_EQ(source->CopyRecords(
                writer,
                [&](int32_t done, int32_t total) {
                  calls.emplace_back(done, total);
                  return 0;
                },
                TQlbCursor::kCopyAppend, map),
            3)
      << Services().GetErrorText();
  // For three records the start gives 0 of 3 and the closing pair is again 100, 100, so the second
  // number is not always the record count.
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {100, 100}}));
  ASSERT_EQ(Rel(target).GetRecordCount(), 3);
  // The accessor's GotoRecord gives 0 on success, where the cursor's gives the record number.
  ASSERT_EQ(writer.GotoRecord(3), 0);
  std::u16string label;
  writer.GetFieldAsWideString(3, label);
  EXPECT_EQ(label, u"Plum");
  TQlbVariant qty;
  writer.GetFieldValue(2, qty);
  EXPECT_EQ(QlbVarAsFloat(qty), 7.0);
  std::string empty;
  EXPECT_EQ(writer.GetFieldAsString(4, empty), 0);
  EXPECT_EQ(Rel(ItemsSlot()).GetReadLockCount(), 0);
  EXPECT_EQ(Rel(target).GetWriteLockCount(), 0);

  // Another mode only walks the records.
  EXPECT_EQ(source->CopyRecords(writer, nullptr, 0, map), 0);
  EXPECT_EQ(Rel(target).GetRecordCount(), 3);
}

TEST_F(CursorTest, AFailingCopyStopsReportsTheErrorAndReleasesItsLocks) {
  const int16_t target = Load(u"Target", {{"Name", kColumnString, 20}}, {{u"Pear"}});
  // The last argument makes the index unique. Target already holds a Pear, so the second source
  // record collides with it.
  ASSERT_GE(Rel(target).CreateIndex("ByName", "Name", nullptr, 0, true), 0) << Services().GetErrorText();
  auto source = OpenItems();
  TQlbAccessor writer(Session(), "InsertCommand_Target", static_cast<uint16_t>(target));
  int32_t calls = 0;
  const std::vector<int32_t> map = {kName};
  // Apple is copied, Pear is refused by the unique index, Plum is not tried.
  const int32_t result = source->CopyRecords(
      writer,
      [&](int32_t, int32_t) {
        ++calls;
        return 0;
      },
      TQlbCursor::kCopyAppend, map);
  EXPECT_LT(result, 0);
  // A negative result is the engine's own error code, and the services keep the same one for the
  // message text.
  EXPECT_EQ(Services().ErrorCode(), result);
  // The start is reported, success is not.
  EXPECT_EQ(calls, 1);
  // The Pear that was there plus the copied Apple make two: records copied before the failure
  // stay. The refused insert is cancelled, so the writer is back in browse state and can be used
  // again.
  EXPECT_EQ(Rel(target).GetRecordCount(), 2);
  EXPECT_EQ(writer.State(), kStateBrowse);
  EXPECT_EQ(Rel(ItemsSlot()).GetReadLockCount(), 0);
  EXPECT_EQ(Rel(target).GetWriteLockCount(), 0);
}

TEST_F(CursorTest, AnExceptionDuringACopyReleasesItsLocks) {
  const int16_t target = Load(u"Target", {{"Name", kColumnString, 20}});
  auto source = OpenItems();
  TQlbAccessor writer(Session(), "InsertCommand_Target", static_cast<uint16_t>(target));
  // Another accessor of the target fails when it hears of the first record.
  TQlbAccessor listener(Session(), "Listener", static_cast<uint16_t>(target));
  // The exception starts inside the notification caused by the writer's post and passes through
  // CopyRecords. The locks must therefore be released while the stack unwinds, not just on the
  // normal return path.
  listener.OnRecordChanged = [](int32_t) { RaiseEngineError(kMsgFreeText, u"listener"); };
  const std::vector<int32_t> map = {kName};
  EXPECT_THROW(source->CopyRecords(writer, nullptr, TQlbCursor::kCopyAppend, map), EQlbEngine);
  // Detached so that later notifications on this relation do not throw again.
  listener.OnRecordChanged = nullptr;
  EXPECT_EQ(Rel(ItemsSlot()).GetReadLockCount(), 0);
  EXPECT_EQ(Rel(target).GetWriteLockCount(), 0);
  EXPECT_FALSE(Session().CopyStopped);
}

// ---------------------------------------------------------------------------
// Inserting in a range, link columns

TEST_F(CursorTest, BeginInsertInRangeFillsTheKeyColumnsOfTheDefaultIndex) {
  const int16_t fruit = Load(u"Fruit", {{"Name", kColumnString, 20}, {"Qty", kColumnLongInt}}, {{u"Apple", u"3"}});
  const int16_t byName = Rel(fruit).CreateIndex("ByName", "Name", nullptr, 0, false);
  // BeginInsertInRange takes its key columns from the index in this special place, so the test
  // first makes sure that the new index landed there.
  ASSERT_EQ(byName, Rel(fruit).GetSpecialIndexNo()) << Services().GetErrorText();
  auto cursor = OpenCursor(fruit);
  ASSERT_EQ(cursor->BeginInsertInRange(u"Kiwi"), 0) << Services().GetErrorText();
  // Name is the one key column of ByName, so the given value goes into it before the record is
  // posted.
  EXPECT_EQ(NameOf(*cursor), "Kiwi");
  ASSERT_EQ(cursor->PostInsert(), 0);
  EXPECT_EQ(Rel(fruit).GetRecordCount(), 2);

  // Without an index in the default place nothing is begun.
  auto items = OpenItems();
  // Confirms the precondition for the refusal: Items has no index in that place.
  ASSERT_EQ(Rel(ItemsSlot()).GetIndexFile(Rel(ItemsSlot()).GetSpecialIndexNo()), nullptr);
  EXPECT_EQ(items->BeginInsertInRange(u"Kiwi"), kApiCannotWrite);
  EXPECT_EQ(items->Accessor().State(), kStateBrowse);
}

TEST_F(CursorTest, LinkColumnsGiveTheirKeyTextsAndFindTheirRecords) {
  // Loaded before Orders, whose link column refers to this table by name. The ids are not given in
  // the rows; they follow the record numbers, so Ann is 1 and Bob is 2.
  const int16_t customers =
      Load(u"Customers", {{"Name", kColumnString, 20}, {"Id", kColumnRecordId}}, {{u"Ann"}, {u"Bob"}});
  const int16_t orders = Load(u"Orders", {{"Customer", kColumnLink, 0, 0, "Customers"}, {"Amount", kColumnLongInt}});
  ASSERT_GT(customers, 0);
  auto cursor = OpenCursor(orders);
  std::u16string text;
  ASSERT_EQ(cursor->GetLinkText(1, 1, text), 0) << Services().GetErrorText();
  // The key text of a link is the linked record's id, so record 1 gives "1" and not "Ann". Column
  // 2, Amount, is no link and is refused below.
  EXPECT_EQ(text, u"1");
  EXPECT_EQ(cursor->GetLinkText(2, 1, text), kApiUnknownColumn);

  uint16_t match = 9;
  // On a hit the result is the linked record's number and match is 2. An id no record has, such as
  // 77, gives -1 and some other match value, so the two outputs agree.
  EXPECT_EQ(cursor->FindLinkedRecord(1, u"1", match), 1) << Services().GetErrorText();
  EXPECT_EQ(match, 2);
  EXPECT_EQ(cursor->FindLinkedRecord(1, u"77", match), -1);
  EXPECT_NE(match, 2);
}

// ---------------------------------------------------------------------------
// Lists after posts, with a condition

TEST_F(CursorTest, PostedRecordsJoinOrLeaveTheConditionsList) {
  auto cursor = OpenItems();
  // Builds the mark list from the condition but does not yet restrict the cursor to it;
  // ActivateFilter does that further down. The quantities are 3, 5 and 7, so records 2 and 3
  // qualify.
  ASSERT_EQ(cursor->SetFilter(u"Qty > 4", TQlbCursor::kActionAdd), 0) << Services().GetErrorText();
  ASSERT_EQ(Items(cursor->MarkList()), (std::vector<int32_t>{2, 3}));

  ASSERT_EQ(cursor->BeginInsert(), 0);
  ASSERT_EQ(cursor->Accessor().SetFieldAsString(kName, u"Fig", false), 0);
  ASSERT_EQ(cursor->Accessor().SetFieldAsString(kQty, u"9", false), 0);
  ASSERT_EQ(cursor->PostInsert(), 0);
  ASSERT_EQ(cursor->BeginInsert(), 0);
  ASSERT_EQ(cursor->Accessor().SetFieldAsString(kName, u"Kiwi", false), 0);
  ASSERT_EQ(cursor->Accessor().SetFieldAsString(kQty, u"1", false), 0);
  ASSERT_EQ(cursor->PostInsert(), 0);
  // Fig with 9 matches and joins as record 4. Kiwi with 1 does not match, so record 5 exists but
  // stays out of the list.
  EXPECT_EQ(Items(cursor->MarkList()), (std::vector<int32_t>{2, 3, 4}));

  // An edit that no longer matches leaves the list; the cursor stays.
  ASSERT_EQ(cursor->GotoRecord(2), 2);
  EditQty(*cursor, 1);
  EXPECT_EQ(Items(cursor->MarkList()), (std::vector<int32_t>{3, 4}));
  // The filter is not active yet, so the cursor may stand on a record outside the list.
  EXPECT_EQ(cursor->RecordNumber(), 2);
  // One that matches now joins it once.
  ASSERT_EQ(cursor->GotoRecord(5), 5);
  EditQty(*cursor, 6);
  // The second edit matches as well, and the record is already listed, so a post that simply
  // appended would enter 5 twice.
  EditQty(*cursor, 8);
  EXPECT_EQ(Items(cursor->MarkList()), (std::vector<int32_t>{3, 4, 5}));

  // With the filter on, the record that leaves hands the position on.
  ASSERT_EQ(cursor->ActivateFilter(true), 0);
  ASSERT_EQ(cursor->GotoRecord(4), 4);
  EditQty(*cursor, 0);
  EXPECT_EQ(Items(cursor->Accessor().Bookmarks()), (std::vector<int32_t>{3, 5}));
  // In {3, 4, 5} the entry after 4 is 5, so the cursor moves there. With the filter on, it could
  // not stay on a record that is no longer listed.
  EXPECT_EQ(cursor->RecordNumber(), 5);
  EXPECT_FALSE(cursor->Stale());
}

TEST_F(CursorTest, AStaleCursorRunsItsConditionAgainAtFirst) {
  auto watcher = OpenItems(1);
  auto writer = OpenItems(2);
  ASSERT_EQ(watcher->SetFilter(u"Qty > 4", TQlbCursor::kActionAdd), 0) << Services().GetErrorText();
  ASSERT_EQ(Items(watcher->MarkList()), (std::vector<int32_t>{2, 3}));
  ASSERT_EQ(writer->First(), 1);
  EditQty(*writer, 10);
  EXPECT_TRUE(watcher->Stale());
  // Record 1 now has a quantity of 10 and qualifies, so the condition is run over the whole table
  // again and First lands on a record that was not in the old list.
  EXPECT_EQ(watcher->First(), 1);
  EXPECT_EQ(Items(watcher->MarkList()), (std::vector<int32_t>{1, 2, 3}));
}

// The reference check before a post fills an empty link from its
// calculation and refuses a link to no record.
TEST_F(CursorTest, ACopiedRecordGetsItsLinkDefaultAndADanglingLinkIsRefused) {
  ASSERT_GT(Load(u"Customers", {{"Name", kColumnString, 20}, {"Id", kColumnRecordId}}, {{u"Ann"}, {u"Bob"}}), 0);
  std::vector<TQlbColumnInfo> infos =
      testing::ColumnInfos({{"Name", kColumnString, 20},
                   {"Customer", kColumnLink, 0, kColumnFlagCalculated, "Customers"}});
  // The calculation text is written into the column description by hand before the table is
  // created, because the short column list carries just the flag.
  std::snprintf(infos[1].CalculationText, sizeof infos[1].CalculationText, "%s", "@1");
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Orders", infos), 0) << Services().GetErrorText();
  const int16_t orders = Session().OpenTableByName(u"Orders", u"", 15, false, false);
  ASSERT_GT(orders, 0) << Services().GetErrorText();

  // A plain accessor is used so that the test can change the record buffer and run the check
  // itself, without posting.
  TQlbAccessor writer(Session(), "InsertCommand_Target", static_cast<uint16_t>(orders));
  ASSERT_EQ(writer.Insert(), 0);
  const TQlbColumnDef& link = Rel(orders).GetColumnDef(2);
  // The new record starts with the default; a copy may have emptied it.
  WriteColumnLink(writer.RecordBuffer(), link.Offset, link.Size, 0, true, Rel(orders).GetLevel());
  int32_t value = -1;
  EXPECT_EQ(CheckSessionReferences(TQlbEngine::Default(), Session().SessionNumber(),
                                   static_cast<uint16_t>(orders), writer.RecordBuffer(),
                                   kReferencesBeforePost),
            0)
      << Services().GetErrorText();
  ReadColumnLink(writer.RecordBuffer(), link.Offset, link.Size, value, Rel(orders).GetLevel(), true);
  // The check writes to the buffer it is given: the empty link now holds 1, the value from the
  // calculation, and that record exists in Customers.
  EXPECT_EQ(value, 1);

  // Customers has records 1 and 2, so 42 points to nothing. The link is not empty, so the default
  // is not applied and the check must refuse it.
  WriteColumnLink(writer.RecordBuffer(), link.Offset, link.Size, 42, false, Rel(orders).GetLevel());
  EXPECT_EQ(CheckSessionReferences(TQlbEngine::Default(), Session().SessionNumber(),
                                   static_cast<uint16_t>(orders), writer.RecordBuffer(),
                                   kReferencesBeforePost),
            -kMsgParentRowMissing);
  // The record was never posted; cancelling ends the insert before the writer goes away.
  writer.Cancel();
}

}  // namespace
}  // namespace qlb
