// The engine API's cursor entries through the cursor table over a real
// local session (the script tests' Items: Apple 3, Pear 5, Plum 7 in record
// order).
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "foundation/QlbCodePages.h"
#include "script/SolverTestSupport.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelList.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using testing::TableColumn;

// The tests call the API with plain handles and go through GetCursor to the cursor object when
// they need to see or set what the API does not show, such as field text, the order in force or
// the mark list.
class CursorsTest : public ::testing::Test, public testing::SolverSession {
 protected:
  TQlbHandle HandleOf(int16_t slot) { return MakeRelationHandle(Session().SessionNumber(), slot); }
  // A positive result is the new cursor's handle and anything else is an error. The check is an
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value, so a
  // test goes on with whatever came back.
  TQlbHandle Open(int16_t slot) {
    const TQlbResult cursor = QlbEng::OpenCursor(HandleOf(slot), "Test");
    EXPECT_GT(cursor, 0) << Services().GetErrorText();
    return static_cast<TQlbHandle>(cursor);
  }
  TQlbHandle OpenItems() { return Open(ItemsSlot()); }
  // The handle must belong to an open cursor, as the result of GetCursor is used without a test.
  TQlbAccessor& AccessorOf(TQlbHandle cursor) { return GetCursor(cursor)->Accessor(); }
  std::string Name(TQlbHandle cursor) {
    std::string text;
    AccessorOf(cursor).GetFieldAsString(kName, text);
    return text;
  }

  // A member of the derived class, so it is constructed after the SolverSession base and destroyed
  // before it: the API's use ends while the session still exists.
  QlbEng::TEngineApiUse api_;
};

TEST_F(CursorsTest, EveryEntryRefusesAnInvalidCursor) {
  // This handle was valid once, so the loop also shows that a number is refused after its cursor
  // has been closed, not just when it never named one.
  const TQlbHandle closed = OpenItems();
  ASSERT_EQ(QlbEng::CloseCursor(closed), 0);
  TQlbColumnInfo info;
  std::array<uint8_t, 16> bytes{};
  std::array<char16_t, 4> wide{};
  // FindKey takes this flag by reference and can write to it, so a variable is needed here rather
  // than a literal.
  uint8_t exact = 1;
  for (const TQlbHandle cursor : {0, -1, static_cast<int>(closed), 255, 256}) {
    SCOPED_TRACE(cursor);
    const TQlbResult invalid = kApiInvalidCursor;
    EXPECT_EQ(QlbEng::GetCursorRelation(cursor), invalid);
    EXPECT_EQ(QlbEng::SetRenumberCallback(cursor, nullptr), invalid);
    EXPECT_EQ(QlbEng::RefreshCursor(cursor, true), invalid);
    EXPECT_EQ(QlbEng::GotoFirst(cursor), invalid);
    EXPECT_EQ(QlbEng::GotoLast(cursor), invalid);
    EXPECT_EQ(QlbEng::Skip(cursor, 1), invalid);
    EXPECT_EQ(QlbEng::GetRecordCount(cursor), invalid);
    EXPECT_EQ(QlbEng::GetRecordId(cursor), invalid);
    EXPECT_EQ(QlbEng::GotoRecordId(cursor, 1), invalid);
    EXPECT_EQ(QlbEng::GetSequenceNo(cursor), invalid);
    EXPECT_EQ(QlbEng::GotoRecordNo(cursor, 1), invalid);
    EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "", 1, 2), invalid);
    EXPECT_EQ(QlbEng::FindKey(cursor, "ByQty", bytes, exact), invalid);
    EXPECT_EQ(QlbEng::BeginInsert(cursor), invalid);
    EXPECT_EQ(QlbEng::BeginInsertCopy(cursor), invalid);
    // Both arguments are bad here. The case after the loop pairs a good cursor with a bad master,
    // which shows that the master is checked by itself.
    EXPECT_EQ(QlbEng::BeginInsertLinked(cursor, cursor), invalid);
    EXPECT_EQ(QlbEng::PostInsert(cursor), invalid);
    EXPECT_EQ(QlbEng::CancelInsert(cursor), invalid);
    EXPECT_EQ(QlbEng::BeginEdit(cursor), invalid);
    EXPECT_EQ(QlbEng::PostEdit(cursor), invalid);
    EXPECT_EQ(QlbEng::CancelEdit(cursor), invalid);
    EXPECT_EQ(QlbEng::DeleteRecord(cursor), invalid);
    EXPECT_EQ(QlbEng::CanModify(cursor), invalid);
    EXPECT_EQ(QlbEng::GetFieldCount(cursor), invalid);
    EXPECT_EQ(QlbEng::GetFieldType(cursor, 1), invalid);
    EXPECT_EQ(QlbEng::GetFieldDesc(cursor, 1, info), invalid);
    EXPECT_EQ(QlbEng::GetFieldNo(cursor, "Name"), invalid);
    EXPECT_EQ(QlbEng::GetRecordSize(cursor), invalid);
    EXPECT_EQ(QlbEng::GetRecordBuffer(cursor, bytes), invalid);
    EXPECT_EQ(QlbEng::SetRecordBuffer(cursor, bytes), invalid);
    EXPECT_EQ(QlbEng::GetCursorKind(cursor), invalid);
    EXPECT_EQ(QlbEng::GetTableLevel(cursor), invalid);
    EXPECT_EQ(QlbEng::GetBlobData(cursor, 1, bytes), invalid);
    EXPECT_EQ(QlbEng::GetWideMemoData(cursor, 1, wide), invalid);
    EXPECT_EQ(QlbEng::PutBlobData(cursor, 1, bytes), invalid);
    EXPECT_EQ(QlbEng::PutWideMemoData(cursor, 1, u"x"), invalid);
    EXPECT_EQ(QlbEng::SetIndexName(cursor, ""), invalid);
    EXPECT_EQ(QlbEng::SetOrder(cursor, "", false), invalid);
    EXPECT_EQ(QlbEng::SetFilter(cursor, u"", 0), invalid);
    EXPECT_EQ(QlbEng::ActivateFilter(cursor, true), invalid);
    EXPECT_EQ(QlbEng::GotoMarked(cursor, 1, false), invalid);
    EXPECT_EQ(QlbEng::SetMasterLink(cursor, 0, 0, "", ""), invalid);
    EXPECT_EQ(QlbEng::ChangeRelationEntry(cursor, 1, 0, 2), invalid);
  }
  // A local cursor with a master that is none.
  const TQlbHandle items = OpenItems();
  EXPECT_EQ(QlbEng::BeginInsertLinked(items, 0), kApiInvalidCursor);
  EXPECT_EQ(QlbEng::CloseCursor(items), 0);
}

TEST_F(CursorsTest, PositioningAndRecordNumbers) {
  const TQlbHandle cursor = OpenItems();
  EXPECT_EQ(QlbEng::GetCursorRelation(cursor), HandleOf(ItemsSlot()));
  EXPECT_EQ(QlbEng::GetCursorKind(cursor), 1);
  EXPECT_EQ(QlbEng::GetRecordCount(cursor), 3);
  // The entries differ in how they report success: GotoFirst and GotoLast give 1, Skip gives 0,
  // and GotoRecordId and GotoRecordNo give the number reached. All of them give -11 below when
  // there is no such record.
  EXPECT_EQ(QlbEng::GotoFirst(cursor), 1);
  EXPECT_EQ(QlbEng::GetRecordId(cursor), 1);
  EXPECT_EQ(QlbEng::Skip(cursor, 1), 0);
  EXPECT_EQ(QlbEng::GetRecordId(cursor), 2);
  // Five on from record 2 would be record 7 of 3, so the move runs off the end.
  EXPECT_EQ(QlbEng::Skip(cursor, 5), -11);
  EXPECT_EQ(QlbEng::GotoLast(cursor), 1);
  EXPECT_EQ(QlbEng::GetRecordId(cursor), 3);
  EXPECT_EQ(QlbEng::GotoRecordId(cursor, 2), 2);
  // 0 and 4 lie just outside the records 1 to 3. A refused jump must leave the cursor where it
  // was, on record 2.
  for (const int32_t n : {0, 4}) {
    EXPECT_EQ(QlbEng::GotoRecordId(cursor, n), -11) << n;
    EXPECT_EQ(QlbEng::GetRecordId(cursor), 2) << n;
  }
  EXPECT_EQ(QlbEng::GotoRecordNo(cursor, 3), 3);
  EXPECT_EQ(QlbEng::GetSequenceNo(cursor), 3);
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);

  // With no rows there is neither a first nor a last record, so both moves report -11 instead of
  // the usual 1.
  const int16_t empty = testing::LoadTable(Session(), u"Empty", {{"Name", kColumnString, 10}}, {});
  const TQlbHandle onEmpty = Open(empty);
  EXPECT_EQ(QlbEng::GotoFirst(onEmpty), -11);
  EXPECT_EQ(QlbEng::GotoLast(onEmpty), -11);
  EXPECT_EQ(QlbEng::CloseCursor(onEmpty), 0);
}

// Counts and positions of tables past 32767 records come back whole.
TEST_F(CursorsTest, CountsAndPositionsAreThirtyTwoBits) {
  // Beyond the signed 16-bit limit of 32767: were a count cut to 16 bits on its way out, 40000
  // would come back as 40000 - 65536 = -25536.
  constexpr int32_t kRecords = 40000;
  const std::vector<std::vector<std::u16string>> rows(kRecords, std::vector<std::u16string>{u"x"});
  const int16_t big = testing::LoadTable(Session(), u"Big", {{"Name", kColumnString, 4}}, rows);
  const TQlbHandle cursor = Open(big);
  EXPECT_EQ(QlbEng::GetRecordCount(cursor), kRecords);
  EXPECT_EQ(QlbEng::GetTableRecordCount(HandleOf(big)), kRecords);
  EXPECT_EQ(QlbEng::GotoLast(cursor), 1);
  EXPECT_EQ(QlbEng::GetRecordId(cursor), kRecords);
  EXPECT_EQ(QlbEng::GetSequenceNo(cursor), kRecords);
  EXPECT_EQ(QlbEng::GotoRecordNo(cursor, kRecords - 1), kRecords - 1);
  // 33000 is past the limit too, and here it travels both ways, as the argument and as the result.
  EXPECT_EQ(QlbEng::GotoRecordId(cursor, 33000), 33000);
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, FieldDescriptionsAndNumbers) {
  const TQlbHandle cursor = OpenItems();
  EXPECT_EQ(QlbEng::GetFieldCount(cursor), 5);
  EXPECT_EQ(QlbEng::GetFieldType(cursor, kQty), kColumnLongInt);
  TQlbColumnInfo info;
  ASSERT_EQ(QlbEng::GetFieldDesc(cursor, kQty, info), 0);
  EXPECT_STREQ(info.Name, "Qty");
  EXPECT_EQ(info.Type, kColumnLongInt);

  // Fields are numbered from 1 to 5, so 0 and 6 are the nearest numbers outside the range.
  for (const int32_t n : {0, 6}) {
    SCOPED_TRACE(n);
    TQlbColumnInfo given;
    // Type and Name are filled with values no real description would give, so that any write by
    // the refused call would show.
    given.Type = 0x5A5A;
    std::memset(given.Name, 'z', sizeof given.Name);
    EXPECT_EQ(QlbEng::GetFieldDesc(cursor, n, given), -10);
    EXPECT_EQ(given.Type, 0x5A5A);
    // The length is passed because the filled name has no terminating zero. All 41 bytes of the
    // field are compared, not just its start.
    EXPECT_EQ(std::string(given.Name, sizeof given.Name), std::string(41, 'z'));
  }
  EXPECT_EQ(QlbEng::GetFieldNo(cursor, "Price"), kPrice);
  // The lookup takes the bare column name only. A name with the table in front is not found, which
  // is reported as 0, a number no field has, and not as a negative error.
  EXPECT_EQ(QlbEng::GetFieldNo(cursor, "Items.Price"), 0);
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, RecordBuffersStayInsideTheCallersSize) {
  const TQlbHandle cursor = OpenItems();
  ASSERT_EQ(QlbEng::GotoFirst(cursor), 1);
  const auto size = static_cast<size_t>(QlbEng::GetRecordSize(cursor));
  // The steps below ask for 4 bytes and write 2, which are short buffers only if a record is
  // longer than that.
  ASSERT_GT(size, 8u);
  std::vector<uint8_t> whole(size);
  ASSERT_EQ(QlbEng::GetRecordBuffer(cursor, whole), 0);

  // Four bytes asked for, with guards behind them.
  std::vector<uint8_t> shortBuffer(8, 0xEE);
  ASSERT_EQ(QlbEng::GetRecordBuffer(cursor, std::span<uint8_t>(shortBuffer).first(4)), 0);
  EXPECT_TRUE(std::equal(shortBuffer.begin(), shortBuffer.begin() + 4, whole.begin()));
  // Byte 4 is the first one past the span that was handed in, so its 0xEE shows that the copy
  // stopped at the span's end.
  EXPECT_EQ(shortBuffer[4], 0xEE);

  // A short buffer written back replaces its bytes only.
  ASSERT_EQ(QlbEng::BeginEdit(cursor), 0);
  // The two bytes are the ones the record already starts with. The record must therefore read back
  // equal to the full copy, which it would not if the rest were cleared or filled from past the
  // span.
  ASSERT_EQ(QlbEng::SetRecordBuffer(cursor, std::span<const uint8_t>(whole).first(2)), 0);
  std::vector<uint8_t> after(size);
  ASSERT_EQ(QlbEng::GetRecordBuffer(cursor, after), 0);
  EXPECT_EQ(after, whole);
  EXPECT_EQ(QlbEng::CancelEdit(cursor), 0);
  EXPECT_EQ(Name(cursor), "Apple");
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, BlobsAndMemosAreCutToTheBufferAndGiveTheirFullLength) {
  const int16_t notes = testing::LoadTable(
      Session(), u"Notes", {{"Title", kColumnString, 20}, {"Data", kColumnBlob}, {"Wide", kColumnWideMemo}}, {});
  const TQlbHandle cursor = Open(notes);
  std::vector<uint8_t> value(100);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i);
  // The values are put into a record under insertion and reach the table with PostInsert, after
  // which GotoFirst makes that record current for the reads.
  ASSERT_EQ(QlbEng::BeginInsert(cursor), 0);
  EXPECT_EQ(QlbEng::PutBlobData(cursor, 2, value), 0);
  EXPECT_EQ(QlbEng::PutWideMemoData(cursor, 3, u"a wide note"), 0);
  // The table has three columns, so 4 is refused with -10. The insertion stays open and can still
  // be posted.
  EXPECT_EQ(QlbEng::PutBlobData(cursor, 4, value), -10);
  ASSERT_EQ(QlbEng::PostInsert(cursor), 0) << Services().GetErrorText();
  ASSERT_EQ(QlbEng::GotoFirst(cursor), 1);

  std::vector<uint8_t> buffer(12, 0xEE);
  // Only 10 bytes fit, yet the result is the full 100, so a caller can tell that the value was cut
  // and how large a buffer it needs.
  EXPECT_EQ(QlbEng::GetBlobData(cursor, 2, std::span<uint8_t>(buffer).first(10)), 100);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10, value.begin()));
  EXPECT_EQ(buffer[10], 0xEE);

  std::array<char16_t, 6> wide;
  wide.fill(u'#');
  // Lengths are counted in UTF-16 units here: 4 of the 11 units of "a wide note" are copied. The
  // '#' straight after them shows that no terminating zero is added.
  EXPECT_EQ(QlbEng::GetWideMemoData(cursor, 3, std::span<char16_t>(wide).first(4)), 11);
  EXPECT_EQ(std::u16string(wide.data(), 6), u"a wi##");
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

// An 8-bit memo read or written as wide text is its own text in UTF-16,
// never the bytes of another column; a blob is no text.
TEST_F(CursorsTest, WideMemoDataOnAnEightBitMemoIsItsTextAndOnABlobRefused) {
  const int16_t notes = testing::LoadTable(
      Session(), u"Pictures", {{"Title", kColumnString, 20}, {"Note", kColumnMemo}, {"Pic", kColumnBlob}}, {});
  const TQlbHandle cursor = Open(notes);
  const std::string note = "caf\xE9 au lait!!";  // 14 bytes of Windows-1252
  // The bytes run from 0x80 to 0xE3, none of them ASCII, so they cannot be mistaken for the note's
  // plain letters if the columns were mixed up.
  std::vector<uint8_t> pic(100);
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(0x80 + i);
  ASSERT_EQ(QlbEng::BeginInsert(cursor), 0);
  // The memo is stored through the blob entry, byte for byte, so the wide read below has to
  // convert real 8-bit text: the byte 0xE9 must come out as U+00E9.
  ASSERT_EQ(QlbEng::PutBlobData(cursor, 2, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(note.data()), note.size())), 0);
  ASSERT_EQ(QlbEng::PutBlobData(cursor, 3, pic), 0);
  ASSERT_EQ(QlbEng::PostInsert(cursor), 0) << Services().GetErrorText();
  ASSERT_EQ(QlbEng::GotoFirst(cursor), 1);

  std::array<char16_t, 64> wide{};
  ASSERT_EQ(QlbEng::GetWideMemoData(cursor, 2, wide), 14);
  EXPECT_EQ(std::u16string(wide.data(), 14), u"caf\u00E9 au lait!!");
  // Column 3 is a blob and column 1 a plain string. Neither is a memo, and both are refused with
  // -10.
  EXPECT_EQ(QlbEng::GetWideMemoData(cursor, 3, wide), -10);
  EXPECT_EQ(QlbEng::GetWideMemoData(cursor, 1, wide), -10);

  ASSERT_EQ(QlbEng::BeginEdit(cursor), 0);
  EXPECT_EQ(QlbEng::PutWideMemoData(cursor, 2, u"na\u00EFve"), 0);
  // Refused within the same edit that changes the memo. The picture read at the end shows that
  // posting the edit left the blob as it was.
  EXPECT_EQ(QlbEng::PutWideMemoData(cursor, 3, u"no text"), -10);
  ASSERT_EQ(QlbEng::PostEdit(cursor), 0) << Services().GetErrorText();
  std::vector<uint8_t> bytes(64);
  // The five UTF-16 units were stored as five bytes, one for each character, with U+00EF as 0xEF.
  ASSERT_EQ(QlbEng::GetBlobData(cursor, 2, bytes), 5);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "na\xEFve");
  ASSERT_EQ(QlbEng::GetWideMemoData(cursor, 2, wide), 5);
  EXPECT_EQ(std::u16string(wide.data(), 5), u"na\u00EFve");
  // The buffer holds 64 bytes, so the result is again the full length of 100 and only the first 64
  // bytes of the picture can be compared.
  ASSERT_EQ(QlbEng::GetBlobData(cursor, 3, bytes), 100);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), pic.begin()));
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

// The result places the first record against the second in the order in force: 0 when it comes
// before, 1 when both are the same record and 2 when it comes after. The cursor is put on record 2
// beforehand, so a comparison that moved it would show.
TEST_F(CursorsTest, CompareBookmarksInEveryOrderEndsOnTheStartingRecord) {
  ASSERT_GE(Session().Relation(ItemsSlot())->CreateIndex("ByQtyDown", "-Qty", nullptr, 0, false), 0)
      << Services().GetErrorText();
  const TQlbHandle cursor = OpenItems();
  ASSERT_EQ(QlbEng::GotoRecordId(cursor, 2), 2);

  // Physical order.
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "", 1, 3), 0);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "", 3, 1), 2);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "", 2, 2), 1);
  EXPECT_EQ(QlbEng::GetRecordId(cursor), 2);

  // Index order, descending quantity: 3 (Plum, 7) comes before 1 (Apple, 3).
  ASSERT_EQ(QlbEng::SetIndexName(cursor, "ByQtyDown"), 0) << Services().GetErrorText();
  // Makes sure the index name really switched the accessor to index order, as the results below
  // are those of the descending index.
  ASSERT_EQ(AccessorOf(cursor).Order(), kIndexOrder);
  ASSERT_EQ(QlbEng::GotoRecordId(cursor, 2), 2);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "ByQtyDown", 3, 1), 0);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "ByQtyDown", 1, 3), 2);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "ByQtyDown", 1, 1), 1);
  EXPECT_EQ(QlbEng::GetRecordId(cursor), 2);
  // A record that is not there, and an unknown index: still on record 2.
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "ByQtyDown", 9, 1), 0);
  // Record 9 does not exist and counts as coming before record 1, whichever side it is given on: 9
  // against 1 gives 0, and 1 against 9 gives 2.
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "ByQtyDown", 1, 9), 2);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "NoSuch", 1, 3), -16);
  EXPECT_EQ(QlbEng::GetRecordId(cursor), 2);
  EXPECT_EQ(Name(cursor), "Pear");

  // Bookmark order: the list's own sequence.
  TQlbAccessor& accessor = AccessorOf(cursor);
  ASSERT_EQ(accessor.SetOrder(kBookmarkOrder, TQlbAccessor::kNoIndex), 0);
  accessor.Bookmarks().Clear();
  // The list runs 3, 1, 2, an order that neither the record numbers nor the quantities have. So 3
  // comes before 1, and 2 comes after it.
  for (const int32_t id : {3, 1, 2}) accessor.Bookmarks().Add(id);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "", 3, 1), 0);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "", 2, 1), 2);
  EXPECT_EQ(QlbEng::CompareBookmarks(cursor, "", 1, 1), 1);
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, FindKeyHonoursAndReportsTheExactFlag) {
  ASSERT_GE(Session().Relation(ItemsSlot())->CreateIndex("ByQty", "Qty", nullptr, 0, false), 0)
      << Services().GetErrorText();
  const TQlbHandle cursor = OpenItems();
  ASSERT_EQ(QlbEng::SetIndexName(cursor, "ByQty"), 0);
  // BeginEdit in keyRecord works on the current record, so the cursor has to stand on one first.
  ASSERT_EQ(QlbEng::GotoFirst(cursor), 1);
  const auto size = static_cast<size_t>(QlbEng::GetRecordSize(cursor));

  // A search record holding the quantity.
  auto keyRecord = [&](int32_t qty) {
    EXPECT_EQ(QlbEng::BeginEdit(cursor), 0);
    EXPECT_EQ(AccessorOf(cursor).SetFieldAsString(kQty, AnsiToWide(std::to_string(qty)), false), 0);
    std::vector<uint8_t> record(size);
    EXPECT_EQ(QlbEng::GetRecordBuffer(cursor, record), 0);
    EXPECT_EQ(QlbEng::CancelEdit(cursor), 0);
    return record;
  };
  const std::vector<uint8_t> five = keyRecord(5);
  const std::vector<uint8_t> six = keyRecord(6);

  struct Case {
    const char* Name;
    // A reference, so the record vectors must outlive the case table. Both are locals declared
    // above it.
    const std::vector<uint8_t>& Record;
    uint8_t ExactIn;
    bool Found;
    uint8_t ExactOut;
    // The name the cursor must stand on afterwards. It is null where nothing is found, and the
    // position is then not checked.
    const char* At;
  };
  const Case cases[] = {
      {"equal key asked, present", five, 1, true, 1, "Pear"},
      {"equal key asked, absent", six, 1, false, 1, nullptr},
      {"nearest, equal", five, 0, true, 1, "Pear"},
      {"nearest, above", six, 0, true, 0, "Plum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The flag goes in as a demand and comes out as a finding. Searching for 6 with 0 lands on
    // Plum (7) and leaves 0, while searching for 5 with 0 finds Pear and turns it to 1. When an
    // equal key is demanded and missing, it keeps its 1.
    uint8_t exact = c.ExactIn;
    const TQlbResult found = QlbEng::FindKey(cursor, "ByQty", c.Record, exact);
    EXPECT_EQ(found > 0, c.Found) << found;
    EXPECT_EQ(exact, c.ExactOut);
    if (c.At != nullptr) {
      EXPECT_EQ(Name(cursor), c.At);
    }
  }
  uint8_t exact = 1;
  EXPECT_EQ(QlbEng::FindKey(cursor, "NoSuch", five, exact), -16);
  // A search record shorter than a record is read no further than given.
  EXPECT_GE(QlbEng::FindKey(cursor, "ByQty", std::span<const uint8_t>(five).first(1), exact), 0);
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, ChangeRelationEntryAddsChangesAndDeletesPairs) {
  const int16_t pairs =
      testing::LoadTable(Session(), u"Pairs", {{"Owner", kColumnLongInt}, {"Partner", kColumnLongInt}}, {});
  const TQlbHandle cursor = Open(pairs);
  // Reads the whole table in the accessor's order as pairs of text. First and Next give a negative
  // result when no record is left, which ends the loop and makes an empty table an empty list.
  auto contents = [&] {
    std::vector<std::pair<std::string, std::string>> rows;
    TQlbAccessor& accessor = AccessorOf(cursor);
    for (TQlbResult r = accessor.First(); r >= 0; r = accessor.Next()) {
      std::string owner, partner;
      accessor.GetFieldAsString(1, owner);
      accessor.GetFieldAsString(2, partner);
      rows.emplace_back(owner, partner);
    }
    return rows;
  };
  using TRows = std::vector<std::pair<std::string, std::string>>;

  // The last two arguments are the old and the new partner of the owner. An old partner of 0 adds
  // a pair, a new partner of 0 deletes one, and two nonzero values change the old into the new.
  EXPECT_EQ(QlbEng::ChangeRelationEntry(cursor, 7, 0, 20), 0);
  EXPECT_EQ(QlbEng::ChangeRelationEntry(cursor, 7, 0, 21), 0);
  EXPECT_EQ(contents(), (TRows{{"7", "20"}, {"7", "21"}}));
  // Changing a partner to itself succeeds and adds nothing: after the next call the table still
  // holds just two pairs.
  EXPECT_EQ(QlbEng::ChangeRelationEntry(cursor, 7, 21, 21), 0);
  EXPECT_EQ(QlbEng::ChangeRelationEntry(cursor, 7, 21, 30), 0) << Services().GetErrorText();
  EXPECT_EQ(contents(), (TRows{{"7", "20"}, {"7", "30"}}));
  EXPECT_EQ(QlbEng::ChangeRelationEntry(cursor, 7, 20, 0), 0) << Services().GetErrorText();
  EXPECT_EQ(contents(), (TRows{{"7", "30"}}));
  // Partner 30 is there, but under owner 7. A pair has to match in both columns, so this gives -11
  // and the table stays as it is.
  EXPECT_EQ(QlbEng::ChangeRelationEntry(cursor, 8, 30, 0), -11);
  EXPECT_EQ(contents(), (TRows{{"7", "30"}}));
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, MarksAreSortedByTheKey) {
  const TQlbHandle cursor = OpenItems();
  TQlbBookmarkList& marks = GetCursor(cursor)->MarkList();
  // Added in an order that is neither ascending nor descending by quantity (5, 7, 3), so the
  // expected 3, 2, 1 for the quantities 7, 5, 3 can only come from the sort.
  for (const int32_t id : {2, 3, 1}) marks.Add(id);
  ASSERT_GE(QlbEng::SortMarks(cursor, "-Qty"), 0) << Services().GetErrorText();
  std::vector<int32_t> sorted;
  for (int32_t i = marks.FirstIndex(); i >= 0; i = marks.NextIndex(i)) sorted.push_back(marks.GetItem(i));
  EXPECT_EQ(sorted, (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, AFulltextFilterNeedsAnOpenRelationOfItsName) {
  const TQlbHandle cursor = OpenItems();
  // Hand-built: the name at byte 0, the search text at byte 602.
  std::array<uint8_t, QlbEng::kFulltextSearchRecordSize> record{};
  // Writes the text as UTF-16, low byte first, and adds no terminating zero. The text ends
  // properly only because the bytes behind it are zero already.
  auto put = [&](size_t offset, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      record[offset + 2 * i] = static_cast<uint8_t>(text[i]);
      record[offset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
  };
  put(0, u"NoSuch");
  put(602, u"apple");
  EXPECT_EQ(QlbEng::SetFulltextFilter(cursor, record, true, nullptr), kApiInvalidRelation);
  // A name without its zero ends with its field.
  record.fill('x');
  EXPECT_EQ(QlbEng::SetFulltextFilter(cursor, record, true, nullptr), kApiInvalidRelation);
  // Clears the 'x' bytes left from the step before. Without this the name would run on past
  // "Items" and match no relation.
  record.fill(0);
  put(0, u"Items");
  put(602, u"apple");
  // Only the refusal of the name is ruled out here. What the search itself returns is left open.
  EXPECT_NE(QlbEng::SetFulltextFilter(cursor, record, true, nullptr), kApiInvalidRelation);
  EXPECT_EQ(QlbEng::SetFulltextFilter(0, record, true, nullptr), kApiInvalidCursor);
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, EditingThroughTheEntries) {
  const TQlbHandle cursor = OpenItems();
  EXPECT_EQ(QlbEng::CanModify(cursor), 1);
  EXPECT_EQ(QlbEng::GetTableLevel(cursor), Session().Relation(ItemsSlot())->GetLevel());
  // No edit has been begun, so there is nothing to post and the entry answers -57.
  EXPECT_EQ(QlbEng::PostEdit(cursor), -57);
  ASSERT_EQ(QlbEng::BeginInsert(cursor), 0);
  ASSERT_EQ(AccessorOf(cursor).SetFieldAsString(kName, u"Quince", false), 0);
  ASSERT_EQ(QlbEng::PostInsert(cursor), 0);
  EXPECT_EQ(QlbEng::GetRecordCount(cursor), 4);
  // The new record follows the three loaded ones, so it is number 4. Deleting it brings the count
  // back to 3.
  ASSERT_EQ(QlbEng::GotoRecordId(cursor, 4), 4);
  EXPECT_EQ(QlbEng::DeleteRecord(cursor), 0);
  EXPECT_EQ(QlbEng::GetRecordCount(cursor), 3);
  // The comparison lacks its right side. SetFilter and Locate both report such an expression as
  // -44.
  EXPECT_EQ(QlbEng::SetFilter(cursor, u"Qty >", 0), -44);
  EXPECT_EQ(QlbEng::Locate(cursor, u"Qty >", 4, nullptr), -44);
  // Items keeps no record ids.
  EXPECT_EQ(QlbEng::GetAutoIncValue(cursor), 0);
  EXPECT_EQ(QlbEng::SetAutoIncValue(cursor, 9), 0);
  std::array<char16_t, 8> link{};
  EXPECT_EQ(QlbEng::GetLinkText(cursor, 0, 1, link), -10);
  std::array<char, 4> name;
  // The buffer of four holds three letters and the terminating zero. Cutting the name short is not
  // an error, as the result is still 0.
  EXPECT_EQ(QlbEng::GetCursorTableName(cursor, name, false), 0);
  EXPECT_STREQ(name.data(), "Ite");
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(CursorsTest, ARelationCursorHoldsThePairsOfTheRecord) {
  // The lambda returns nothing, as ASSERT macros require. A failed one leaves only the lambda, and
  // the test itself goes on.
  auto create = [&](std::u16string_view name, const std::vector<TableColumn>& columns) {
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, testing::ColumnInfos(columns)), 0)
        << Services().GetErrorText();
  };
  create(u"Keywords", {{"Word", kColumnString, 20}, {"Id", kColumnRecordId}});
  create(u"Posts",
         {{"Title", kColumnString, 20}, {"Tags", kColumnRelation, 0, 0, "Keywords"}, {"Id", kColumnRecordId}});
  create(u"Tags.rel", {{"O-Posts", kColumnLink, 0, 0, "Posts"}, {"R-Keywords", kColumnLink, 0, 0, "Keywords"}});
  const int16_t keywords = Session().OpenTableByName(u"Keywords", u"", 15, false, false);
  ASSERT_GT(keywords, 0) << Services().GetErrorText();
  const int16_t posts = Session().OpenTableByName(u"Posts", u"", 15, true, false);
  ASSERT_GT(posts, 0) << Services().GetErrorText();
  // The test never opens the relation table itself: once Posts is open, the session already knows
  // it by its column's name, without the ".rel".
  const int32_t tags = Session().RelationNumberByName("Tags");
  ASSERT_GT(tags, 0);
  // Fills the columns from the first one on, in the order of the values given, through the table's
  // default accessor. Columns left over, such as the record id of Posts, are not set here.
  auto append = [&](int32_t slot, std::initializer_list<std::u16string> values) {
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    ASSERT_EQ(accessor.InitRecord(true), 0);
    int32_t column = 1;
    for (const std::u16string& value : values) ASSERT_EQ(accessor.SetFieldAsString(column++, value, false), 0);
    ASSERT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
  };
  // Record 1 takes id 0, which no pair can name.
  for (const char16_t* title : {u"-", u"P1", u"P2"}) append(posts, {title});
  // The pairs of post 1 are kept apart by one of post 2, so a cursor that merely took a run of
  // neighbouring records would give the wrong partners. No keywords are stored; the pairs hold
  // numbers only.
  for (const auto& [post, word] : {std::pair{u"1", u"10"}, std::pair{u"2", u"11"}, std::pair{u"1", u"12"}}) {
    append(tags, {post, word});
  }

  const TQlbHandle cursor = Open(posts);
  ASSERT_EQ(QlbEng::GotoRecordId(cursor, 2), 2);
  // The empty buffer means that the id comes from the cursor's current record. Record 2 has id 1,
  // so the pairs with partners 10 and 12 are expected.
  const TQlbResult pairs = QlbEng::OpenRelationCursor(cursor, {}, "Tags");
  ASSERT_GT(pairs, 0) << Services().GetErrorText();
  const auto pairsHandle = static_cast<TQlbHandle>(pairs);
  EXPECT_TRUE(GetCursor(pairsHandle)->IsRelationCursor());
  EXPECT_EQ(GetCursor(pairsHandle)->SourceCursor(), cursor);
  EXPECT_EQ(QlbEng::GetCursorRelation(pairsHandle), HandleOf(static_cast<int16_t>(tags)));
  std::vector<std::string> partners;
  // GotoFirst reports success as 1 and Skip as 0, so the step turns Skip's 0 into 1 and anything
  // else into -11, which ends the loop.
  for (TQlbResult r = QlbEng::GotoFirst(pairsHandle); r == 1; r = QlbEng::Skip(pairsHandle, 1) == 0 ? 1 : -11) {
    std::string partner;
    AccessorOf(pairsHandle).GetFieldAsString(2, partner);
    partners.push_back(partner);
  }
  EXPECT_EQ(partners, (std::vector<std::string>{"10", "12"}));

  // The id from a record buffer given instead: record 3, id 2.
  ASSERT_EQ(QlbEng::GotoRecordId(cursor, 3), 3);
  std::vector<uint8_t> third(static_cast<size_t>(QlbEng::GetRecordSize(cursor)));
  ASSERT_EQ(QlbEng::GetRecordBuffer(cursor, third), 0);
  // The cursor goes back to record 2 so that only the buffer can lead to id 2. That id has the
  // single pair with partner 11, hence the count of 1 below.
  ASSERT_EQ(QlbEng::GotoRecordId(cursor, 2), 2);
  const TQlbResult other = QlbEng::OpenRelationCursor(cursor, third, "Tags");
  ASSERT_GT(other, 0);
  EXPECT_EQ(QlbEng::GetRecordCount(static_cast<TQlbHandle>(other)), 1);
  EXPECT_EQ(QlbEng::GetAutoIncValue(cursor), 1);

  // The table's Relation columns by partner, and the relation table's file.
  std::array<char, 16> names;
  // Filled with 'x' before each call, so that the zeros found afterwards must have been written by
  // it.
  names.fill('x');
  EXPECT_EQ(QlbEng::GetRelationColumnNames(HandleOf(posts), HandleOf(static_cast<int16_t>(keywords)), names), 0);
  // Each name ends with a zero and the list with one more. The explicit length keeps the zeros, at
  // which a plain literal would end.
  EXPECT_EQ(std::string(names.data(), 6), std::string("Tags\0\0", 6));
  names.fill('x');
  EXPECT_EQ(QlbEng::GetRelationColumnNames(HandleOf(posts), HandleOf(ItemsSlot()), names), 0);
  // No Relation column of Posts leads to Items, so the list is empty and starts with its closing
  // zero.
  EXPECT_EQ(names[0], '\0');
  names.fill('x');
  EXPECT_EQ(QlbEng::GetRelationColumnNames(HandleOf(posts), HandleOf(static_cast<int16_t>(keywords)),
                                           std::span<char>(names).first(3)),
            0);
  // Of three characters, two go to the closing zeros, which leaves room for one letter. The 'x'
  // behind them shows that the span's end was kept.
  EXPECT_EQ(std::string(names.data(), 4), std::string("T\0\0x", 4));
  std::array<char, 32> file{};
  EXPECT_EQ(QlbEng::GetRelationFileName(HandleOf(posts), "Tags", file), 0);
  EXPECT_STREQ(file.data(), "Tags.rel");

  // Keywords hang below Posts through the relation table: the master named
  // is Posts, by its Relation column.
  ASSERT_EQ(Session().LinkModel().BuildFor(static_cast<uint16_t>(posts)), 0);
  // In the link model the direct master of Keywords is the relation table. GetMasterLink must step
  // over it to name Posts.
  ASSERT_EQ(Session().LinkModel().MasterSlot(keywords), tags);
  std::array<char, 16> master;
  std::array<char, 16> detail;
  EXPECT_EQ(QlbEng::GetMasterLink(HandleOf(keywords), master, detail), HandleOf(posts));
  EXPECT_STREQ(master.data(), "Tags");
  EXPECT_STREQ(detail.data(), "");

  // A column that exists but is no Relation gets the same -10 as a name that is not there at all.
  EXPECT_EQ(QlbEng::OpenRelationCursor(cursor, {}, "Title"), -10);
  EXPECT_EQ(QlbEng::OpenRelationCursor(cursor, {}, "NoSuch"), -10);
  const TQlbHandle items = OpenItems();
  EXPECT_EQ(QlbEng::OpenRelationCursor(items, {}, "Name"), -22);
  // The pair cursors are closed before the Posts cursor they were opened from.
  for (const TQlbHandle handle : {static_cast<TQlbHandle>(other), pairsHandle, items, cursor}) {
    EXPECT_EQ(QlbEng::CloseCursor(handle), 0);
  }
}

}  // namespace
}  // namespace qlb
