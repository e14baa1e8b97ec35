// The engine dataset's record buffers and navigation over a real engine
// table of a real database component: walks against a model of the table,
// the fetch modes from each navigation state, record numbers with and
// without sequence support, bookmarks, the buffer's info block byte by
// byte, and the renumbering that a delete sends into the buffers.
//
// Items: 1 Name (String 20), 2 Qty (LongInt); record n is named "Item n" and
// has Qty (n x 7) mod 31, so the index ByQty orders the records differently
// from their numbers. Empty has the same columns and no records.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

using QlbEng::TQlbHandle;
using testing::TableColumn;

// Kept below 31 so that no two records share a Qty, which leaves the order of ByQty without ties.
// Some expectations further down are written out for 25, such as bookmark 25 in the fetch table
// and the error text naming record number 30 (25 + 5), so they must change together with this
// count.
constexpr int32_t kItemCount = 25;

// 7 and 31 have no common factor, so the numbers 1 to 30 give different remainders. Record 1 has
// 7, record 5 has 35 mod 31 = 4 and record 9 has 63 mod 31 = 1.
int32_t QtyOf(int32_t recordNo) { return recordNo * 7 % 31; }

// The record numbers of Items in the order of the index (or in number order).
std::vector<int32_t> ModelOrder(bool byQty, int32_t count = kItemCount) {
  std::vector<int32_t> order;
  for (int32_t n = 1; n <= count; ++n) order.push_back(n);
  // std::sort may swap equal elements, so this matches the index because the quantities are
  // distinct. For 25 records the order begins 9, 18, 5, 14, 23, 1, 10, 19, with the quantities 1,
  // 2, 4, 5, 6, 7, 8, 9.
  if (byQty) std::sort(order.begin(), order.end(), [](int32_t a, int32_t b) { return QtyOf(a) < QtyOf(b); });
  return order;
}

// Makes the database with Items and Empty through a session of its own.
void CreateDatabase(const std::string& location, int32_t itemCount) {
  testing::TSetupSession setup(location);
  TQlbLocalSession& local = setup.Local();
  TQlbServices& services = setup.Services();
  const std::vector<TableColumn> columns = {
      {"Name", kColumnString, 20, kColumnFlagNullByte | kColumnFlagNullable},
      {"Qty", kColumnLongInt, 0, kColumnFlagNullByte | kColumnFlagNullable},
  };
  for (const char16_t* name : {u"Items", u"Empty"}) setup.CreateTable(name, columns);
  const int16_t slot = setup.OpenTable(u"Items");
  TQlbAccessor& accessor = *local.DefaultAccessor(slot);
  for (int32_t n = 1; n <= itemCount; ++n) {
    // A failing ASSERT returns from this function alone, which must therefore return void; the
    // caller's SetUp would still carry on with its next statement.
    ASSERT_EQ(accessor.InitRecord(true), 0);
    ASSERT_EQ(accessor.SetFieldAsString(1, AnsiToWide("Item " + std::to_string(n)), false), 0);
    ASSERT_EQ(accessor.SetFieldAsString(2, AnsiToWide(std::to_string(QtyOf(n))), false), 0);
    ASSERT_EQ(accessor.AppendRecord(), 0) << services.GetErrorText();
  }
  ASSERT_GE(local.Relation(slot)->CreateIndex("ByQty", "Qty", nullptr, 0, false), 0) << services.GetErrorText();
}

// A dataset on one table of its database (the table component comes
// later): the cursor is opened here, in the order of IndexName. Sequenced
// overrides the engine's answer, for a cursor without sequence support.
class TTestDataSet : public testing::TTableDataSet {
 public:
  explicit TTestDataSet(TComponent* owner) : TTableDataSet(owner, "Items", "QlbDataSetTest") {}

  std::string IndexName;
  // Three states: unset passes on the answer of TQlbDataSet, true and false replace it. It is read
  // at each call of IsSequenced, so a test can change it while the dataset is open.
  std::optional<bool> Sequenced;

  bool IsSequenced() override { return Sequenced.value_or(TQlbDataSet::IsSequenced()); }

  // What the tests look at inside.
  int32_t ActiveBookmark() { return BufferBookmark(ActiveBuffer()); }
  // The argument is a place in the ring of buffers, counted from 0, and not a record number. Tests
  // keep it below RingRecordCount.
  int32_t BookmarkAt(int32_t i) { return BufferBookmark(Buffers(i)); }
  int32_t PositionAt(int32_t i) { return BufferPosition(Buffers(i)); }
  bool DeletedAt(int32_t i) { return BufferDeleted(Buffers(i)); }
  TRecordBuffer ActiveBytes() { return ActiveBuffer(); }
  // The record the record filter is judging.
  int32_t FilteredBookmark() { return BufferBookmark(GetActiveRecBuf()); }
  // The info block follows the engine record and the bytes of the calculated fields, so its offset
  // depends on the table's columns.
  int32_t InfoOffset() { return GetRecordSize() + CalcFieldsSize(); }
  TNavigationState Navigation() const { return navigationState_; }
  void SetNavigation(TNavigationState state) { navigationState_ = state; }
  // One fetch into the temporary buffer: the result and the buffer's
  // bookmark and flag.
  TGetResult Fetch(TGetMode mode, bool doCheck = false) { return GetRecord(TempBuffer(), mode, doCheck); }
  int32_t FetchedBookmark() { return BufferBookmark(TempBuffer()); }
  TBookmarkFlag FetchedFlag() { return GetBookmarkFlag(TempBuffer()); }
  std::string CompareOrder() { return GetCompareOrder(); }
  bool CopyCurrentRecord(uint8_t* buffer) { return GetCurrentRecord(buffer); }

 protected:
  void CreateCursorHandle() override {
    // The base makes the cursor first because SetIndexName works on cursorHandle_. When the index
    // is refused, the exception therefore leaves with a cursor already made, which is the
    // situation the failed-open test needs.
    TTableDataSet::CreateCursorHandle();
    if (!IndexName.empty()) {
      const TQlbResult result = QlbEng::SetIndexName(cursorHandle_, IndexName);
      if (result < 0) RaiseError("Selecting the index", result);
    }
  }
  // As the table component does.
  std::string GetCompareOrder() override {
    // Follows IndexName at the moment of the call and not the order the cursor was opened in, so
    // changing IndexName on an open dataset changes the answer at once.
    return IndexName.empty() ? TQlbDataSet::GetCompareOrder() : IndexName;
  }
};

class QlbDataSetTest : public ::testing::Test, public testing::TShopDatabase {
 protected:
  void SetUp() override {
    UseShop();
    CreateDatabase(location_, kItemCount);
    dataSet_.SetDatabaseName("Shop");
  }
  void TearDown() override {
    // The dataset goes first, so that the database closes with no dataset registered. Some tests
    // have closed either one already, so both calls must also work on closed components.
    dataSet_.Close();
    database_.Close();
  }

  // Deletes the record through a cursor of its own, as another view would.
  void DeleteThroughOtherCursor(int32_t recordNo) {
    // The second cursor is opened on the relation the dataset itself uses, so the dataset must be
    // open here. The delete then concerns the same open table, and the engine can tell the
    // dataset's cursor about it.
    const TQlbResult relation = QlbEng::GetCursorRelation(dataSet_.CursorHandle());
    ASSERT_GT(relation, 0);
    const TQlbResult other = QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "Other");
    ASSERT_GT(other, 0);
    const auto cursor = static_cast<TQlbHandle>(other);
    // On success GotoRecordId returns the number of the record reached, unlike DeleteRecord and
    // CloseCursor, which return 0.
    ASSERT_EQ(QlbEng::GotoRecordId(cursor, recordNo), recordNo);
    ASSERT_EQ(QlbEng::DeleteRecord(cursor), 0);
    ASSERT_EQ(QlbEng::CloseCursor(cursor), 0);
  }

  // No cursor holds the first cursor entry: the next cursor opened gets it.
  void ExpectFirstCursorEntryFree() {
    // Looks the table up in the connected session without opening it, so the database must still
    // be connected and Items still open there after the dataset has let go of its cursor.
    const TQlbResult relation = QlbEng::GetRelationHandle(database_.SessionHandle(), u"Items");
    ASSERT_GT(relation, 0);
    const TQlbResult probe = QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "Probe");
    // Entries are numbered from 1 and the lowest free one is handed out. If the dataset had kept
    // its cursor, entry 1 would be taken and the probe would get another number.
    EXPECT_EQ(probe, 1);
    EXPECT_EQ(QlbEng::CloseCursor(static_cast<TQlbHandle>(probe)), 0);
  }

  // Taken before any renumbering: the number, then a count of 0.
  static TBookmark BookmarkOf(int32_t recordNo) {
    TBookmark bookmark(TQlbDataSet::kBookmarkSize);
    // The number goes into the first bytes and the rest stays zero from the constructor, which
    // gives the count of 0. A bookmark built this way can be compared as a whole with one from
    // GetBookmark.
    TvrMemory::PutInteger(bookmark.data(), 0, recordNo);
    return bookmark;
  }

  TTestDataSet dataSet_{nullptr};
};

TEST_F(QlbDataSetTest, OpeningRegistersWithTheDatabaseAndClosingLetsGo) {
  dataSet_.Open();
  EXPECT_TRUE(database_.Connected());
  EXPECT_GT(dataSet_.CursorHandle(), 0);
  EXPECT_EQ(database_.DataSetCount(), 1);
  EXPECT_EQ(dataSet_.TableLevel(), QlbEng::GetTableLevel(dataSet_.CursorHandle()));
  EXPECT_EQ(dataSet_.RecordSize(), QlbEng::GetRecordSize(dataSet_.CursorHandle()));
  EXPECT_TRUE(dataSet_.CanModify());
  EXPECT_EQ(dataSet_.Version(), "5.0.10/7.0.0");
  // Saved before Close, which sets the dataset's handle to 0; the old number is needed afterwards
  // to ask the engine about it.
  const TQlbHandle cursor = dataSet_.CursorHandle();
  dataSet_.Close();
  EXPECT_EQ(dataSet_.CursorHandle(), 0);
  EXPECT_EQ(database_.DataSetCount(), 0);
  // The cursor is gone from the engine too.
  EXPECT_EQ(QlbEng::GetRecordCount(cursor), kApiInvalidCursor);
}

TEST_F(QlbDataSetTest, AnOpenThatFailsLeavesNoCursorAndNoRegistration) {
  // The cursor is made, then its order cannot be set.
  dataSet_.IndexName = "NoSuchIndex";
  EXPECT_THROW(dataSet_.Open(), EQuillbaseError);
  EXPECT_FALSE(dataSet_.Active());
  EXPECT_EQ(dataSet_.CursorHandle(), 0);
  EXPECT_EQ(database_.DataSetCount(), 0);
  // The cursor entry it had is free again: the next open gets it.
  ExpectFirstCursorEntryFree();
  // The same component must open normally after the failure, so nothing of the failed attempt may
  // stay behind in it.
  dataSet_.IndexName.clear();
  dataSet_.Open();
  EXPECT_TRUE(dataSet_.Active());
}

TEST_F(QlbDataSetTest, ReadingDefinitionsOfAClosedDataSetOpensACursorForTheReadAlone) {
  dataSet_.FieldDefs().Update();
  EXPECT_FALSE(dataSet_.Active());
  EXPECT_EQ(dataSet_.CursorHandle(), 0);
  // Reading the definitions connects the database and leaves it connected; what goes again is the
  // cursor and the registration. The check of the cursor entry below relies on that open session.
  EXPECT_TRUE(database_.Connected());
  EXPECT_EQ(database_.DataSetCount(), 0);
  // The cursor entry is free again.
  ExpectFirstCursorEntryFree();
}

TEST_F(QlbDataSetTest, ATrailingBackslashIsDroppedFromTheDatabaseName) {
  dataSet_.SetDatabaseName("Shop\\");
  EXPECT_EQ(dataSet_.DatabaseName(), "Shop");
  dataSet_.Open();
  EXPECT_EQ(dataSet_.Database(), &database_);
}

TEST_F(QlbDataSetTest, ChangingTheDatabaseNameReopensOnTheOtherDatabase) {
  TQlbDatabase other(nullptr);
  other.SetDatabaseName("Branch");
  // Both components point at the same folder, so the name alone decides which of them the dataset
  // finds.
  other.SetLocation(location_);
  dataSet_.Open();
  dataSet_.SetDatabaseName("Branch");
  EXPECT_TRUE(dataSet_.Active());
  EXPECT_EQ(dataSet_.Database(), &other);
  EXPECT_EQ(database_.DataSetCount(), 0);
  EXPECT_EQ(other.DataSetCount(), 1);
  // The second database is a local of this test and is destroyed before TearDown runs, so the
  // dataset lets go of it here.
  dataSet_.Close();
}

TEST_F(QlbDataSetTest, AssignCopiesTheDatabaseNameAndTheDatasetSettings) {
  TTestDataSet copy(nullptr);
  dataSet_.SetFiltered(true);
  dataSet_.SetCacheBlobs(false);
  dataSet_.ForeignKeyDefs().AddForeignKeyDef()->SetName("ToMakers");
  int32_t resolved = 0;
  dataSet_.OnResolveLink = [&resolved](TComponent*, int32_t, const std::u16string&, int32_t&, bool&) { ++resolved; };
  copy.Assign(dataSet_);
  EXPECT_TRUE(copy.Filtered());
  EXPECT_EQ(copy.DatabaseName(), "Shop");
  EXPECT_FALSE(copy.CacheBlobs());
  ASSERT_EQ(copy.ForeignKeyDefs().Count(), 1);
  EXPECT_EQ(copy.ForeignKeyDefs().Items(0)->Name(), "ToMakers");
  int32_t recordId = 0;
  bool cancel = true;
  ASSERT_TRUE(copy.OnResolveLink);
  // Calling the copy's handler raises the counter captured by the original's lambda, which shows
  // that the handler itself came across and not just some handler.
  copy.OnResolveLink(&copy, 1, u"x", recordId, cancel);
  EXPECT_EQ(resolved, 1);
  // Not from a component that is no dataset.
  EXPECT_THROW(copy.Assign(database_), EDatabaseError);
}

TEST_F(QlbDataSetTest, ANameNoDatabaseHasOpensAnImplicitDatabaseThatGoesWithTheDataSet) {
  const int32_t before = DatabaseList().GetCount();
  dataSet_.SetDatabaseName(location_);
  dataSet_.Open();
  TQlbDatabase* implicit = dataSet_.Database();
  ASSERT_NE(implicit, nullptr);
  EXPECT_NE(implicit, &database_);
  EXPECT_TRUE(implicit->Implicit());
  EXPECT_EQ(implicit->Location(), location_);
  EXPECT_EQ(DatabaseList().GetCount(), before + 1);
  dataSet_.First();
  EXPECT_EQ(dataSet_.ActiveBookmark(), 1);
  // Closing the last dataset removes the implicit database, so the pointer taken above must not be
  // used from here on. The checks below ask the dataset and the list instead.
  dataSet_.Close();
  EXPECT_EQ(dataSet_.Database(), nullptr);
  EXPECT_EQ(DatabaseList().GetCount(), before);
}

TEST_F(QlbDataSetTest, DisconnectingTheDatabaseClosesTheDataSet) {
  dataSet_.Open();
  database_.Close();
  EXPECT_FALSE(dataSet_.Active());
  EXPECT_EQ(dataSet_.CursorHandle(), 0);
  EXPECT_EQ(database_.DataSetCount(), 0);
}

TEST_F(QlbDataSetTest, RefreshShowsRecordsAddedBehindTheDataSet) {
  // 30 buffers leave room for all 25 records and the new one, so the ring is never full in this
  // test.
  dataSet_.SetBufferCount(kItemCount + 5);
  dataSet_.Open();
  dataSet_.Last();
  ASSERT_EQ(dataSet_.ActiveBookmark(), kItemCount);
  const TQlbResult other = QlbEng::OpenCursor(
      static_cast<TQlbHandle>(QlbEng::GetCursorRelation(dataSet_.CursorHandle())), "Other");
  ASSERT_GT(other, 0);
  const auto cursor = static_cast<TQlbHandle>(other);
  // Nothing is set between BeginInsert and PostInsert: the new record's content does not matter,
  // only that it becomes number 26.
  ASSERT_EQ(QlbEng::BeginInsert(cursor), 0);
  ASSERT_EQ(QlbEng::PostInsert(cursor), 0);
  ASSERT_EQ(QlbEng::CloseCursor(cursor), 0);
  dataSet_.Refresh();
  dataSet_.Last();
  EXPECT_EQ(dataSet_.ActiveBookmark(), kItemCount + 1);
  EXPECT_EQ(dataSet_.RecordCount(), kItemCount + 1);
}

TEST_F(QlbDataSetTest, TheCurrentRecordIsCopiedOnlyFromACurrentBuffer) {
  dataSet_.SetBufferCount(5);
  dataSet_.Open();
  // From record 1 this makes record 4 active. The engine's cursor need not stand there, since
  // filling the five buffers moves it too, so the copy has to bring it back.
  dataSet_.MoveBy(3);
  std::vector<uint8_t> record(static_cast<size_t>(dataSet_.RecordSize()));
  ASSERT_TRUE(dataSet_.CopyCurrentRecord(record.data()));
  EXPECT_EQ(std::memcmp(record.data(), dataSet_.ActiveBytes(), record.size()), 0);
  // It brought the cursor to the active record.
  EXPECT_EQ(QlbEng::GetRecordId(dataSet_.CursorHandle()), 4);
  dataSet_.Close();
  // Empty has the same columns as Items, so the vector sized for Items still fits. With no record
  // there is no current buffer, and the copy is refused.
  dataSet_.TableName = "Empty";
  dataSet_.Open();
  EXPECT_FALSE(dataSet_.CopyCurrentRecord(record.data()));
}

TEST_F(QlbDataSetTest, TheInfoBlockOfAFetchedBufferHoldsItsFieldsAtTheirOffsets) {
  dataSet_.Open();
  dataSet_.First();
  dataSet_.Next();
  // Points into the active buffer itself, so the position that RecNo writes later shows up through
  // the same pointer. A move in between would make another record active.
  const uint8_t* info = dataSet_.ActiveBytes() + dataSet_.InfoOffset();
  // Slots none, position not yet known, current flag, bookmark 2, not deleted.
  const uint8_t fetched[24] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, bfCurrent, 2, 0, 0, 0, 0};
  // The 18 bytes are 8 of 0xFF for the slots, 4 for the position, 1 for the flag, 4 for the
  // bookmark with its low byte first, and 1 for the deleted mark. The remaining bytes of the array
  // are not compared.
  EXPECT_EQ(std::memcmp(info, fetched, 18), 0);
  // RecNo fills in the position.
  EXPECT_EQ(dataSet_.RecNo(), 2);
  const uint8_t numbered[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(info, numbered, 12), 0);
  // The engine record sits in front, as the cursor gives it.
  std::vector<uint8_t> record(static_cast<size_t>(dataSet_.RecordSize()));
  // The cursor is placed on record 2 explicitly, because filling the other buffers may have left
  // it on a different record.
  ASSERT_EQ(QlbEng::GotoRecordId(dataSet_.CursorHandle(), 2), 2);
  ASSERT_EQ(QlbEng::GetRecordBuffer(dataSet_.CursorHandle(), record), 0);
  EXPECT_EQ(std::memcmp(dataSet_.ActiveBytes(), record.data(), record.size()), 0);
}

// ---------------------------------------------------------------------------
// Walks against the model

struct WalkCase {
  // With 1 buffer every change of record has to fetch. With 10, fewer than the 25 records, some
  // moves stay inside the ring and others scroll it.
  int32_t BufferCount;
  bool ByQty;
};

class QlbDataSetWalkTest : public QlbDataSetTest, public ::testing::WithParamInterface<WalkCase> {};

// The model of a walk: the position in the order and the two flags, moved as
// the base moves its active record.
struct WalkModel {
  // Must not be empty: Last would set Position to -1, and the clamp in MoveBy would get an upper
  // bound below its lower one. Position counts from 0, so the expected RecNo is Position + 1.
  std::vector<int32_t> Order;
  int32_t Position = 0;
  bool Bof = true;
  bool Eof = false;

  void First() {
    Position = 0;
    Bof = true;
    Eof = false;
  }
  void Last() {
    Position = static_cast<int32_t>(Order.size()) - 1;
    Bof = false;
    Eof = true;
  }
  int32_t MoveBy(int32_t distance) {
    // At the edge already, or with a distance of 0, nothing moves and both flags keep their
    // values. Any other move clears them first, even one that ends up on the same record.
    if ((distance > 0 && Eof) || (distance < 0 && Bof) || distance == 0) return 0;
    Bof = false;
    Eof = false;
    const int32_t target = Position + distance;
    const int32_t last = static_cast<int32_t>(Order.size()) - 1;
    const int32_t reached = std::clamp(target, 0, last);
    const int32_t moved = reached - Position;
    // The flag is set when the move wanted to go past the end, not when it lands on the last
    // record. From position 22 of 25 records, a distance of 2 reaches 24 with Eof false; a
    // distance of 5 also stops at 24, returns 2 and sets Eof.
    if (target > last) Eof = true;
    if (target < 0) Bof = true;
    Position = reached;
    return moved;
  }
};

TEST_P(QlbDataSetWalkTest, EveryMoveLandsWhereTheModelSays) {
  const WalkCase param = GetParam();
  dataSet_.IndexName = param.ByQty ? "ByQty" : "";
  dataSet_.SetBufferCount(param.BufferCount);
  dataSet_.Open();
  WalkModel model{ModelOrder(param.ByQty)};
  // The fixed seed gives the same steps on each run, so a step number in a failure message can be
  // reproduced.
  std::mt19937 random(41);
  for (int32_t step = 0; step < 300; ++step) {
    // Kinds 4 and 5 both fall to the default branch, so about a third of the steps are a MoveBy.
    const uint32_t kind = random() % 6;
    std::string what;
    switch (kind) {
      case 0:
        what = "First";
        dataSet_.First();
        model.First();
        break;
      case 1:
        what = "Last";
        dataSet_.Last();
        model.Last();
        break;
      case 2:
        what = "Next";
        dataSet_.Next();
        model.MoveBy(1);
        break;
      case 3:
        what = "Prior";
        dataSet_.Prior();
        model.MoveBy(-1);
        break;
      default: {
        // Gives -10 to 10, including 0. The cast comes before the subtraction because the random
        // value is unsigned and would wrap around below zero.
        const int32_t distance = static_cast<int32_t>(random() % 21) - 10;
        what = "MoveBy " + std::to_string(distance);
        EXPECT_EQ(dataSet_.MoveBy(distance), model.MoveBy(distance)) << "step " << step << ": " << what;
        break;
      }
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    // An ASSERT, because once dataset and model stand on different records the checks that follow
    // would fail for the same reason at step after step.
    ASSERT_EQ(dataSet_.ActiveBookmark(), model.Order[static_cast<size_t>(model.Position)]);
    EXPECT_EQ(dataSet_.Bof(), model.Bof);
    EXPECT_EQ(dataSet_.Eof(), model.Eof);
    // This also has to come before the loop over the ring: a fetched buffer's position is 0 until
    // RecNo is asked, and PositionAt reads what is stored without working it out.
    EXPECT_EQ(dataSet_.RecNo(), model.Position + 1);
    // Every buffer in the ring shows the record the model puts there.
    const int32_t offset = model.Position - dataSet_.ActiveRecord();
    for (int32_t i = 0; i < dataSet_.RingRecordCount(); ++i) {
      EXPECT_EQ(dataSet_.BookmarkAt(i), model.Order[static_cast<size_t>(offset + i)]) << "buffer " << i;
      EXPECT_EQ(dataSet_.PositionAt(i), offset + i + 1) << "buffer " << i;
    }
  }
  EXPECT_EQ(dataSet_.RecordCount(), kItemCount);
}

INSTANTIATE_TEST_SUITE_P(BufferCountsAndOrders, QlbDataSetWalkTest,
                         ::testing::Values(WalkCase{1, false}, WalkCase{10, false}, WalkCase{1, true},
                                           WalkCase{10, true}),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                           return "Buffers" + std::to_string(info.param.BufferCount) +
                                  (info.param.ByQty ? "ByQty" : "ByNumber");
                         });

TEST_F(QlbDataSetTest, AnEmptyTableIsBothAtTheStartAndAtTheEnd) {
  dataSet_.TableName = "Empty";
  dataSet_.SetBufferCount(10);
  dataSet_.Open();
  EXPECT_TRUE(dataSet_.Bof());
  EXPECT_TRUE(dataSet_.Eof());
  EXPECT_TRUE(dataSet_.IsEmpty());
  dataSet_.Last();
  dataSet_.Prior();
  EXPECT_TRUE(dataSet_.Bof() && dataSet_.Eof());
  EXPECT_EQ(dataSet_.RecordCount(), 0);
  EXPECT_EQ(dataSet_.RecNo(), 0);
  // Without a record the two numbers differ: RecNo gives 0, CurrentRecordNumber gives -1.
  EXPECT_EQ(dataSet_.CurrentRecordNumber(), -1);
}

// ---------------------------------------------------------------------------
// Fetching

// Where the cursor stands before the fetch.
enum class Place { kFirst, kThird, kLast, kNowhere };

// Start places the engine's cursor and State sets what the dataset believes, independently of each
// other. Where they disagree, the row shows which one counts: with the cursor on record 3 and the
// state before the first, gmNext yields 1 and not 4.
struct FetchCase {
  const char* Name;
  bool Empty;
  Place Start;
  TQlbDataSet::TNavigationState State;
  TGetMode Mode;
  TGetResult Result;
  TQlbDataSet::TNavigationState StateAfter;
  int32_t Bookmark;  // of the buffer after the fetch; 0 = cleared
};

using TNav = TQlbDataSet::TNavigationState;
constexpr TNav kAt = TQlbDataSet::nsPositioned;
constexpr TNav kBefore = TQlbDataSet::nsBeforeFirst;
constexpr TNav kAfter = TQlbDataSet::nsAfterLast;

// Items in number order: the first record is 1, the third 3, the last 25.
const FetchCase kFetchCases[] = {
    {"NextBeforeFirstGoesToTheFirst", false, Place::kThird, kBefore, gmNext, grOK, kAt, 1},
    {"NextBeforeFirstOfNothingIsTheEnd", true, Place::kNowhere, kBefore, gmNext, grEOF, kAfter, 0},
    {"NextSkipsForward", false, Place::kThird, kAt, gmNext, grOK, kAt, 4},
    {"NextFromTheLastIsTheEndAndKeepsTheState", false, Place::kLast, kAt, gmNext, grEOF, kAt, 0},
    {"NextAfterTheLastStaysAtTheEnd", false, Place::kLast, kAfter, gmNext, grEOF, kAfter, 0},
    {"PriorAfterLastGoesToTheLast", false, Place::kFirst, kAfter, gmPrior, grOK, kAt, 25},
    {"PriorAfterLastOfNothingIsTheStart", true, Place::kNowhere, kAfter, gmPrior, grBOF, kBefore, 0},
    {"PriorSkipsBack", false, Place::kThird, kAt, gmPrior, grOK, kAt, 2},
    {"PriorFromTheFirstIsTheStartAndKeepsTheState", false, Place::kFirst, kAt, gmPrior, grBOF, kAt, 0},
    {"PriorBeforeTheFirstStaysAtTheStart", false, Place::kFirst, kBefore, gmPrior, grBOF, kBefore, 0},
    {"CurrentRereadsTheRecord", false, Place::kThird, kAt, gmCurrent, grOK, kAt, 3},
    {"CurrentBeforeTheFirstPositions", false, Place::kThird, kBefore, gmCurrent, grOK, kAt, 3},
    {"CurrentOfNothingBeforeTheFirstIsTheStart", true, Place::kNowhere, kBefore, gmCurrent, grBOF, kBefore, 0},
    {"CurrentOfNothingAfterTheLastIsTheEnd", true, Place::kNowhere, kAfter, gmCurrent, grEOF, kAfter, 0},
};

class QlbDataSetFetchTest : public QlbDataSetTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(QlbDataSetFetchTest, TheModeAndStateDecideTheEngineCallAndTheOutcome) {
  const FetchCase& c = GetParam();
  if (c.Empty) dataSet_.TableName = "Empty";
  dataSet_.Open();
  const TQlbHandle cursor = dataSet_.CursorHandle();
  // Opening may already have moved the cursor and the navigation state, so both are set after
  // Open. GotoFirst and GotoLast return 1 when they reach a record, GotoRecordId returns its
  // number.
  switch (c.Start) {
    case Place::kFirst:
      ASSERT_EQ(QlbEng::GotoFirst(cursor), 1);
      break;
    case Place::kThird:
      ASSERT_EQ(QlbEng::GotoRecordId(cursor, 3), 3);
      break;
    case Place::kLast:
      ASSERT_EQ(QlbEng::GotoLast(cursor), 1);
      break;
    case Place::kNowhere:
      break;
  }
  dataSet_.SetNavigation(c.State);
  EXPECT_EQ(dataSet_.Fetch(c.Mode), c.Result);
  // A step that fails from a record keeps the positioned state, so the cursor's place still
  // counts. A jump that finds the table empty switches to the opposite end: gmNext from before the
  // first ends up after the last.
  EXPECT_EQ(dataSet_.Navigation(), c.StateAfter);
  EXPECT_EQ(dataSet_.FetchedBookmark(), c.Bookmark);
  // A filled buffer is the current record's; a cleared one reads as the end.
  EXPECT_EQ(dataSet_.FetchedFlag(), c.Result == grOK ? bfCurrent : bfEOF);
}

INSTANTIATE_TEST_SUITE_P(ModesAndStates, QlbDataSetFetchTest, ::testing::ValuesIn(kFetchCases),
                         [](const ::testing::TestParamInfo<FetchCase>& info) { return info.param.Name; });

TEST_F(QlbDataSetTest, AFetchThatFailsIsRaisedOnlyWhenChecked) {
  dataSet_.Open();
  // The cursor goes away behind the dataset's back.
  ASSERT_EQ(QlbEng::CloseCursor(dataSet_.CursorHandle()), 0);
  EXPECT_EQ(dataSet_.Fetch(gmNext, false), grError);
  try {
    dataSet_.Fetch(gmNext, true);
    FAIL() << "no error";
  } catch (const EQuillbaseError& e) {
    EXPECT_EQ(e.ErrorCode(), kApiInvalidCursor);
    // rfind with start 0 can match at the very beginning or not at all, so this checks the prefix
    // and leaves the engine's own text after it open.
    EXPECT_EQ(std::string(e.what()).rfind("Fetching record: ", 0), 0u) << e.what();
  }
}

TEST_F(QlbDataSetTest, FirstRepositionsOnTheNextFetch) {
  dataSet_.Open();
  dataSet_.MoveBy(5);
  dataSet_.First();
  EXPECT_EQ(dataSet_.ActiveBookmark(), 1);
  // The cursor is on record 1 but the state says before the first: the next
  // fetch goes to the first record again, not to the second.
  dataSet_.SetNavigation(TQlbDataSet::nsBeforeFirst);
  EXPECT_EQ(dataSet_.Fetch(gmNext), grOK);
  EXPECT_EQ(dataSet_.FetchedBookmark(), 1);
}

TEST_F(QlbDataSetTest, TheRecordFilterSkipsRefusedRecordsInBothDirections) {
  dataSet_.SetFiltered(true);
  // Odd record numbers only.
  dataSet_.SetOnFilterRecord([this](TDataSet&, bool& accept) { accept = dataSet_.FilteredBookmark() % 2 == 1; });
  dataSet_.SetBufferCount(4);
  dataSet_.Open();
  std::vector<int32_t> seen;
  // Next on the last accepted record sets Eof and stays there, so the loop ends without adding 25
  // twice. The result is the 13 numbers 1, 3, up to 25.
  for (dataSet_.First(); !dataSet_.Eof(); dataSet_.Next()) seen.push_back(dataSet_.ActiveBookmark());
  std::vector<int32_t> odd;
  for (int32_t n = 1; n <= kItemCount; n += 2) odd.push_back(n);
  EXPECT_EQ(seen, odd);
  seen.clear();
  for (dataSet_.Last(); !dataSet_.Bof(); dataSet_.Prior()) seen.push_back(dataSet_.ActiveBookmark());
  std::reverse(odd.begin(), odd.end());
  EXPECT_EQ(seen, odd);
  // The count honours the filter and leaves the record where it was.
  dataSet_.First();
  dataSet_.MoveBy(2);
  // Taken before counting, because the cursor need not stand on the active record 5 when four
  // buffers are filled. RecordCount has to put back the cursor as well as the active record.
  const TQlbResult cursorRecord = QlbEng::GetRecordId(dataSet_.CursorHandle());
  EXPECT_EQ(dataSet_.RecordCount(), (kItemCount + 1) / 2);
  EXPECT_EQ(dataSet_.ActiveBookmark(), 5);
  EXPECT_EQ(QlbEng::GetRecordId(dataSet_.CursorHandle()), cursorRecord);
  dataSet_.Next();
  EXPECT_EQ(dataSet_.ActiveBookmark(), 7);
  // Refusing the current record makes its fetch fail.
  dataSet_.SetNavigation(TQlbDataSet::nsPositioned);
  // Record 4 is refused by the filter. gmNext and gmPrior can go on to a neighbour, but gmCurrent
  // asks for this one record, so the fetch ends in grError.
  ASSERT_EQ(QlbEng::GotoRecordId(dataSet_.CursorHandle(), 4), 4);
  EXPECT_EQ(dataSet_.Fetch(gmCurrent), grError);
}

// ---------------------------------------------------------------------------
// Record numbers

TEST_F(QlbDataSetTest, RecNoOfASequencedCursorIsThePlaceInTheOrder) {
  dataSet_.IndexName = "ByQty";
  dataSet_.SetBufferCount(10);
  dataSet_.Open();
  const std::vector<int32_t> order = ModelOrder(true);
  // The seventh place in Qty order is record 10 (Qty 8), and Next goes on to record 19 (Qty 9).
  dataSet_.SetRecNo(7);
  EXPECT_EQ(dataSet_.ActiveBookmark(), order[6]);
  EXPECT_EQ(dataSet_.RecNo(), 7);
  dataSet_.Next();
  EXPECT_EQ(dataSet_.RecNo(), 8);
  EXPECT_EQ(dataSet_.ActiveBookmark(), order[7]);
}

TEST_F(QlbDataSetTest, RecNoWithoutSequenceSupportIsTheRecordNumber) {
  dataSet_.IndexName = "ByQty";
  dataSet_.Sequenced = false;
  dataSet_.SetBufferCount(10);
  dataSet_.Open();
  const std::vector<int32_t> order = ModelOrder(true);
  dataSet_.First();
  // The first record in Qty order is 9, so RecNo gives 9 where a sequenced cursor would give 1.
  EXPECT_EQ(dataSet_.RecNo(), order[0]);
  for (int32_t i = 0; i < dataSet_.RingRecordCount(); ++i) EXPECT_EQ(dataSet_.PositionAt(i), dataSet_.BookmarkAt(i));
  // Setting it positions by record number.
  dataSet_.SetRecNo(7);
  EXPECT_EQ(dataSet_.ActiveBookmark(), 7);
  EXPECT_EQ(dataSet_.RecNo(), 7);
}

TEST_F(QlbDataSetTest, SetRecNoBeyondTheEndRaisesTheEnginesResult) {
  dataSet_.Open();
  dataSet_.SetRecNo(3);
  for (const bool sequenced : {true, false}) {
    dataSet_.Sequenced = sequenced;
    try {
      dataSet_.SetRecNo(kItemCount + 5);
      FAIL() << "no error";
    } catch (const EQuillbaseError& e) {
      EXPECT_EQ(e.ErrorCode(), -11);
      EXPECT_EQ(std::string(e.what()).rfind("Setting to record number 30: ", 0), 0u) << e.what();
    }
    // The failed call must leave the dataset where it was, in both modes. No index is set here, so
    // place 3 and record number 3 are the same record.
    EXPECT_EQ(dataSet_.ActiveBookmark(), 3);
  }
}

TEST_F(QlbDataSetTest, CurrentRecordNumberIsTheActiveBookmark) {
  dataSet_.Open();
  dataSet_.SetRecNo(4);
  EXPECT_EQ(dataSet_.CurrentRecordNumber(), 4);
}

// ---------------------------------------------------------------------------
// Bookmarks

TEST_F(QlbDataSetTest, BookmarksCompareInTheCursorsOrder) {
  dataSet_.IndexName = "ByQty";
  dataSet_.Open();
  // Qty: record 1 has 7, record 5 has 4, record 9 has 1.
  const TBookmark one = BookmarkOf(1);
  const TBookmark five = BookmarkOf(5);
  const TBookmark nine = BookmarkOf(9);
  // 9 comes before 5 because its Qty is lower (1 against 4); by record number the result would be
  // the opposite.
  EXPECT_EQ(dataSet_.CompareBookmarks(nine, five), -1);
  EXPECT_EQ(dataSet_.CompareBookmarks(one, five), 1);
  EXPECT_EQ(dataSet_.CompareBookmarks(five, five), 0);
  // Only the text asked for below changes. The open cursor keeps its index, so no bookmarks are
  // compared after this.
  dataSet_.IndexName.clear();
  EXPECT_EQ(dataSet_.CompareOrder(), "Nummer");
}

TEST_F(QlbDataSetTest, BookmarksCompareInNumberOrderWithoutAnIndex) {
  dataSet_.Open();
  EXPECT_EQ(dataSet_.CompareBookmarks(BookmarkOf(9), BookmarkOf(5)), 1);
  EXPECT_EQ(dataSet_.CompareBookmarks(BookmarkOf(2), BookmarkOf(5)), -1);
}

TEST_F(QlbDataSetTest, MissingBookmarksCompareWithoutTheEngine) {
  dataSet_.Open();
  // The cursor is gone: any engine call would fail.
  ASSERT_EQ(QlbEng::CloseCursor(dataSet_.CursorHandle()), 0);
  EXPECT_EQ(dataSet_.CompareBookmarks({}, {}), 0);
  // A missing bookmark counts as greater than one that is there, on either side, and two missing
  // ones are equal.
  EXPECT_EQ(dataSet_.CompareBookmarks({}, BookmarkOf(1)), 1);
  EXPECT_EQ(dataSet_.CompareBookmarks(BookmarkOf(1), {}), -1);
  try {
    dataSet_.CompareBookmarks(BookmarkOf(1), BookmarkOf(2));
    FAIL() << "no error";
  } catch (const EQuillbaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Comparing bookmarks: ", 0), 0u) << e.what();
  }
}

TEST_F(QlbDataSetTest, ABookmarkIsValidForTheTablesRecordNumbers) {
  dataSet_.Open();
  EXPECT_FALSE(dataSet_.BookmarkValid({}));
  EXPECT_FALSE(dataSet_.BookmarkValid(BookmarkOf(0)));
  EXPECT_TRUE(dataSet_.BookmarkValid(BookmarkOf(1)));
  EXPECT_TRUE(dataSet_.BookmarkValid(BookmarkOf(kItemCount)));
  // The valid numbers run from 1 to the record count, so 25 passes while 0 and 26 do not.
  EXPECT_FALSE(dataSet_.BookmarkValid(BookmarkOf(kItemCount + 1)));
}

TEST_F(QlbDataSetTest, GotoBookmarkComesBackToTheRecord) {
  dataSet_.IndexName = "ByQty";
  dataSet_.SetBufferCount(10);
  dataSet_.Open();
  // The thirteenth place in Qty order, which is record 11 (Qty 15). The bookmark stores 11, and
  // RecNo must still work out 13 after the return.
  dataSet_.MoveBy(12);
  const int32_t marked = dataSet_.ActiveBookmark();
  const TBookmark bookmark = dataSet_.GetBookmark();
  EXPECT_EQ(bookmark, BookmarkOf(marked));
  dataSet_.First();
  dataSet_.GotoBookmark(bookmark);
  EXPECT_EQ(dataSet_.ActiveBookmark(), marked);
  EXPECT_EQ(dataSet_.RecNo(), 13);
  // A record that is not there.
  EXPECT_THROW(dataSet_.GotoBookmark(BookmarkOf(kItemCount + 3)), EQuillbaseError);
}

// ---------------------------------------------------------------------------
// Renumbering

class QlbDataSetRenumberTest : public QlbDataSetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QlbDataSetRenumberTest, ADeleteMarksItsBufferAndMovesTheLastRecordsBookmark) {
  const bool sequenced = GetParam();
  dataSet_.Sequenced = sequenced;
  // One buffer for each record, so record n lies in buffer n - 1 and the delete can be checked
  // across the whole table.
  dataSet_.SetBufferCount(kItemCount);
  dataSet_.Open();
  dataSet_.Last();
  const int32_t last = dataSet_.RingRecordCount() - 1;
  ASSERT_EQ(dataSet_.BookmarkAt(last), kItemCount);
  // Asking for RecNo also fills in the positions before the delete. Otherwise the last buffer's
  // position would be unknown, and the check below could not tell whether the renumbering changed
  // it.
  ASSERT_EQ(dataSet_.RecNo(), kItemCount);
  // Deleting record 3 gives the last record its number.
  DeleteThroughOtherCursor(3);
  // Record 3 is in buffer 2. It keeps its bookmark and gets the mark, while the last buffer's
  // bookmark goes from 25 to 3, so two buffers now carry 3 and the mark alone tells them apart.
  EXPECT_TRUE(dataSet_.DeletedAt(2));
  EXPECT_EQ(dataSet_.BookmarkAt(2), 3);
  EXPECT_EQ(dataSet_.BookmarkAt(last), 3);
  EXPECT_FALSE(dataSet_.DeletedAt(last));
  // Without sequence support the position is the record number.
  EXPECT_EQ(dataSet_.PositionAt(last), sequenced ? kItemCount : 3);
  for (int32_t i = 0; i < last; ++i) {
    if (i != 2) {
      EXPECT_FALSE(dataSet_.DeletedAt(i)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SequencedAndNot, QlbDataSetRenumberTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sequenced" : "NotSequenced";
                         });

TEST_F(QlbDataSetTest, ANoticeForAnotherCursorLeavesTheBuffersAlone) {
  dataSet_.SetBufferCount(5);
  dataSet_.Open();
  const TQlbHandle other = static_cast<TQlbHandle>(dataSet_.CursorHandle() + 1);
  // The numbers 2 and 5 are both in the five buffers, so a notice wrongly taken would show: buffer
  // 1 would be marked deleted and buffer 4 would change its bookmark from 5 to 2.
  TQlbDataSet::RenumberCallback(static_cast<uint16_t>(database_.SessionHandle()), other, 2, 5);
  // Here the cursor is the dataset's own and the session is not: both must match before the
  // buffers are touched.
  TQlbDataSet::RenumberCallback(static_cast<uint16_t>(database_.SessionHandle() + 1), dataSet_.CursorHandle(), 2, 5);
  // A negative former number moves nothing.
  TQlbDataSet::RenumberCallback(static_cast<uint16_t>(database_.SessionHandle()), dataSet_.CursorHandle(), 2, -1);
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(dataSet_.BookmarkAt(i), i + 1);
    EXPECT_FALSE(dataSet_.DeletedAt(i));
  }
}

}  // namespace
}  // namespace qlb::data
