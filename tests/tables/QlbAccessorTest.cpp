// The accessor object over an engine table: its place in the session, its
// buffers and substituted images, field reads and writes with pending block
// values, saved and copied positions, and what it does when the relation
// reports changes (records moved or removed, rewritten, reloaded, emptied,
// indexes removed).
#include "tables/QlbAccessor.h"

#include "AccessorTestSupport.h"
#include "tables/QlbFulltextResult.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Columns are numbered from 1 in the order SetUp lists them, so a column added or moved there must
// be matched here.
enum : int32_t { kName = 1, kQty, kNote, kPhoto, kRemark };
// Nine keeps every record number to one digit. NameOf then sorts as text in record order, so a
// walk by name visits records in the order of their numbers; a tenth record, R10, would sort
// between R1 and R2. RemarkOf also builds its last character from a single digit.
constexpr int32_t kRecords = 9;

std::string NameOf(int32_t n) { return "R" + std::to_string(n); }
// Only odd records carry a note, so a walk over all records meets both filled and empty memos.
std::string NoteOf(int32_t n) { return n % 2 == 1 ? "note of " + std::to_string(n) : ""; }
// Every third record has no photo. The others start with the bytes 1 and 2, followed by 10 + n
// letters, so record 1 has 2 + 11 = 13 bytes and each length tells which record was read.
std::string PhotoOf(int32_t n) { return n % 3 == 0 ? "" : std::string("\x01\x02", 2) + std::string(10 + n, 'p'); }
// Only even records carry a remark, the reverse of NoteOf. The accented letter and the euro sign
// make a faulty conversion between wide and ANSI text show up.
std::u16string RemarkOf(int32_t n) { return n % 2 == 0 ? u"r\u00E9mark \u20AC" + std::u16string(1, u'0' + n) : u""; }

// Gives each test a fresh table of nine known records and an index on the name. Tests create their
// accessors as locals, so these are destroyed before the session they belong to.
class AccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = session_.AddTable("Items", {{"Name", kColumnString, 20},
                                        {"Qty", kColumnLongInt, 0, kNullable},
                                        {"Note", kColumnMemo},
                                        {"Photo", kColumnBlob},
                                        {"Remark", kColumnWideMemo}});
    ASSERT_GT(slot_, 0);
    for (int32_t n = 1; n <= kRecords; ++n) {
      const TQlbPendingBlobs blocks = {{kNote, NoteOf(n), u""}, {kPhoto, PhotoOf(n), u""}, {kRemark, "", RemarkOf(n)}};
      // Append returns the number of the new record, which must equal n because the tests derive
      // expected contents from record numbers. Record 4 gets an empty quantity, which reads back
      // as NULL; the others get n * 10.
      ASSERT_EQ(session_.Append(slot_, {NameOf(n), n == 4 ? "" : std::to_string(n * 10)}, blocks), n);
    }
    byName_ = session_.AddIndex(slot_, "ByName", {{kName}});
  }

  TQlbTable& Table() { return session_.Table(slot_); }
  // The accessor is separate from the session's default accessor for the slot and starts in
  // physical order without a position.
  std::unique_ptr<TQlbAccessor> NewAccessor(const std::string& name = "Test") {
    return std::make_unique<TQlbAccessor>(session_.Session(), name, static_cast<uint16_t>(slot_));
  }

  AccessorSession session_;
  int16_t slot_ = 0;
  int16_t byName_ = -1;
};

// ---------------------------------------------------------------------------
// The object in its session.

TEST_F(AccessorTest, EverySlotHasADefaultRecordAccessorOnItsFirstRecord) {
  // Empty when it came into its slot: no position.
  EXPECT_EQ(session_.Session().DefaultAccessor(slot_)->RecordNo(), -1);
  // This table receives its rows as it is added, so its default accessor finds a first record to
  // stand on. The fixture's table was still empty at that moment, and appending records later did
  // not move its accessor.
  const int16_t slot = session_.AddTable("Filled", {{"Name", kColumnString, 10}}, {{"a"}, {"b"}});
  TQlbAccessor* standard = session_.Session().DefaultAccessor(slot);
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(standard->Name(), "Session_Default");
  EXPECT_EQ(standard->GetSlot(), slot);
  EXPECT_EQ(standard->SessionNumber(), session_.Number());
  EXPECT_EQ(standard->RecordNo(), 1);
  EXPECT_EQ(Field(*standard, 1), "a");
  EXPECT_EQ(&standard->Relation(), session_.Session().Relation(slot));
  EXPECT_EQ(standard->GetKind(), 1);
}

TEST_F(AccessorTest, NewAccessorStartsWithoutPositionAndRegistersAsObserver) {
  const int32_t before = Table().GetObserverCount();
  {
    // Built from an engine and a session number instead of the session object that NewAccessor
    // passes. The inner block ends its life early, so that the observer count and the in-use check
    // can be compared before and after.
    TQlbAccessor a(TQlbEngine::Default(), session_.Number(), "Cursor",
                   static_cast<uint16_t>(slot_));
    EXPECT_EQ(Table().GetObserverCount(), before + 1);
    EXPECT_EQ(a.RecordNo(), -1);
    EXPECT_EQ(a.SequenceNo(), -1);
    EXPECT_FALSE(a.Loaded());
    EXPECT_EQ(a.EditRecordNo(), -1);
    EXPECT_EQ(a.State(), kStateBrowse);
    EXPECT_EQ(a.Order(), kPhysicalOrder);
    // 255 stands for no index, and the key size is 4 as long as no index order is set. Both values
    // return when an accessor loses its index.
    EXPECT_EQ(a.IndexNo(), 255);
    EXPECT_EQ(a.KeySize(), 4);
    EXPECT_FALSE(a.HasLowBound() || a.HasHighBound());
    EXPECT_EQ(a.RecordSize(), Table().GetRecordSize());
    EXPECT_EQ(a.Bookmarks().LiveCount(), 0);
    std::string name;
    a.GetObserverName(name);
    EXPECT_EQ(name, "Cursor");
    // A relation with a second accessor cannot be closed.
    EXPECT_EQ(session_.Session().CheckNotInUse(slot_), -175);
  }
  EXPECT_EQ(Table().GetObserverCount(), before);
  EXPECT_EQ(session_.Session().CheckNotInUse(slot_), 0);
}

TEST_F(AccessorTest, RecordBufferIsReadWhenNeededAndBlankWithoutPosition) {
  auto a = NewAccessor();
  // Asking for the buffer is what triggers the read. Without a position there is nothing to read,
  // so the buffer is zeroed and still counts as loaded.
  uint8_t* buffer = a->RecordBuffer();
  EXPECT_TRUE(a->Loaded());
  EXPECT_TRUE(std::all_of(buffer, buffer + a->RecordSize(), [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(a->GotoRecord(3), 0);
  // Moving only marks the buffer as unread; the next field access fetches the record. Code that
  // holds a buffer pointer across a move must call RecordBuffer again before trusting the
  // contents.
  EXPECT_FALSE(a->Loaded());
  EXPECT_EQ(Field(*a, kName), "R3");
  EXPECT_TRUE(a->Loaded());
  std::vector<uint8_t> copy(static_cast<size_t>(a->RecordSize()));
  a->CopyRecordTo(copy.data());
  ASSERT_EQ(a->GotoRecord(5), 0);
  // The copied image replaces the buffer contents while the position stays on record 5.
  // InvalidateBuffer then forces a new read, which brings R5 back.
  a->CopyRecordFrom(copy.data());
  EXPECT_EQ(Field(*a, kName), "R3");  // the buffer, not the stored record
  a->InvalidateBuffer();
  EXPECT_EQ(Field(*a, kName), "R5");
}

TEST_F(AccessorTest, SubstitutedImageIsReadUntilTheBufferComesBack) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(2), 0);
  EXPECT_EQ(Field(*a, kName), "R2");
  std::vector<uint8_t> image(static_cast<size_t>(a->RecordSize()) + 1);
  ASSERT_EQ(Table().ReadRecord(7, image.data()), 0);
  // The accessor reads straight from the caller's memory until RestoreBuffer gets the returned
  // pointer back. The image must therefore outlive the substitution; here the vector is destroyed
  // before the accessor, so the restore cannot be left out.
  uint8_t* previous = a->SubstituteBuffer(image.data());
  EXPECT_TRUE(a->Loaded());
  EXPECT_EQ(a->RecordBuffer(), image.data());
  EXPECT_EQ(Field(*a, kName), "R7");
  a->RestoreBuffer(previous);
  EXPECT_FALSE(a->Loaded());  // read again: the own buffer may be stale
  EXPECT_EQ(a->RecordBuffer(), previous);
  EXPECT_EQ(Field(*a, kName), "R2");
}

// ---------------------------------------------------------------------------
// Field reads.

TEST_F(AccessorTest, BlockValuesReadFromTheBlockFiles) {
  auto a = NewAccessor();
  for (int32_t n = 1; n <= kRecords; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(a->GotoRecord(n), 0);
    std::string text;
    // The GetFieldAs calls return 1 for a value and 0 for an empty one, whereas the Read calls
    // further down return 0 on success. The two results must not be tested the same way.
    EXPECT_EQ(a->GetFieldAsString(kNote, text), NoteOf(n).empty() ? 0 : 1);
    EXPECT_EQ(text, NoteOf(n));
    EXPECT_EQ(a->GetFieldAsString(kPhoto, text), PhotoOf(n).empty() ? 0 : 1);
    EXPECT_EQ(text, PhotoOf(n));
    std::u16string wide;
    EXPECT_EQ(a->GetFieldAsWideString(kRemark, wide), RemarkOf(n).empty() ? 0 : 1);
    EXPECT_EQ(wide, RemarkOf(n));
    // The wide memo is read as ANSI text here, and the ANSI memo as wide text below, so both
    // directions of the conversion are checked against the helper functions.
    EXPECT_EQ(a->GetFieldAsString(kRemark, text), RemarkOf(n).empty() ? 0 : 1);
    EXPECT_EQ(text, WideToAnsi(RemarkOf(n)));
    EXPECT_EQ(a->GetFieldAsWideString(kNote, wide), NoteOf(n).empty() ? 0 : 1);
    EXPECT_EQ(wide, AnsiToWide(NoteOf(n)));
    EXPECT_EQ(a->BlobSize(kPhoto), static_cast<int64_t>(PhotoOf(n).size()));
    // The format is made of the first two bytes of the blob, low byte first: 1 and 2 give 0x0201.
    // An empty blob gives 0.
    EXPECT_EQ(a->BlobFormat(kPhoto), PhotoOf(n).empty() ? 0 : 0x0201);
  }
  ASSERT_EQ(a->GotoRecord(1), 0);
  std::string text;
  // The last argument limits the length: 4 cuts "note of 1" to "note". For the blob the limit
  // counts bytes, for the wide memo wide characters, so 2 gives the letter r and the accented e.
  EXPECT_EQ(a->ReadMemo(kNote, text, 4), 0);
  EXPECT_EQ(text, "note");
  EXPECT_EQ(a->ReadBlob(kPhoto, text, 3), 0);
  EXPECT_EQ(text, std::string("\x01\x02p", 3));
  ASSERT_EQ(a->GotoRecord(2), 0);
  std::u16string wide;
  EXPECT_EQ(a->ReadWideMemo(kRemark, wide, 2), 0);
  EXPECT_EQ(wide, u"r\u00E9");
}

TEST_F(AccessorTest, FieldValuesAsValuesKindsAndBytes) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(1), 0);
  TQlbVariant value;
  ASSERT_EQ(a->GetFieldValue(kNote, value), 0);
  EXPECT_EQ(value.Tag, etString);
  EXPECT_EQ(value.Text, u"note of 1");
  ASSERT_EQ(a->GetFieldValue(kPhoto, value), 0);
  EXPECT_EQ(value.Tag, etBytes);
  // For a bytes value the integer payload is the length of the data, 13 for record 1, not a number
  // stored in the field.
  EXPECT_EQ(value.PayloadInt64(), static_cast<int64_t>(PhotoOf(1).size()));
  ASSERT_EQ(a->GetFieldValue(kQty, value), 0);
  EXPECT_EQ(value.Tag, etInteger);
  EXPECT_EQ(value.PayloadInt64(), 10);
  ASSERT_EQ(a->GetFieldValue(kRemark, value), 0);
  EXPECT_EQ(value.Tag, etString);
  // Record 1 has no remark, and an empty memo becomes an empty string value. An empty blob becomes
  // null instead, so callers cannot use one test for both.
  EXPECT_TRUE(value.Text.empty());
  // An empty blob is a null value; a NULL number too.
  ASSERT_EQ(a->GotoRecord(3), 0);
  ASSERT_EQ(a->GetFieldValue(kPhoto, value), 0);
  EXPECT_TRUE(QlbVarIsNull(value));
  ASSERT_EQ(a->GotoRecord(4), 0);
  ASSERT_EQ(a->GetFieldValue(kQty, value), 0);
  EXPECT_TRUE(QlbVarIsNull(value));
  std::string text;
  EXPECT_EQ(a->GetFieldAsString(kQty, text), 0);

  ASSERT_EQ(a->GotoRecord(6), 0);
  int32_t qty = 0;
  bool present = false;
  // The caller passes the size of its own variable, and whether a value exists comes back
  // separately in present, since the return value is 0 on success.
  EXPECT_EQ(a->GetFieldAsKind(kQty, kValueInt32, &qty, 4, present), 0);
  EXPECT_TRUE(present);
  EXPECT_EQ(qty, 60);
  uint8_t bytes[8] = {};
  uint16_t size = 0;
  EXPECT_EQ(a->ReadColumnInfo(kQty, bytes, size), 0);
  EXPECT_EQ(size, 4);
  // The column is stored in four bytes with the low byte first, so 60 appears whole in the first
  // one.
  EXPECT_EQ(bytes[0], 60);
}

TEST_F(AccessorTest, FieldFromKeyPrefersTheCurrentKey) {
  auto a = NewAccessor();
  ASSERT_EQ(a->SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(a->GotoRecord(5), 0);
  TQlbVariant value;
  // Mode 2 looks in the current key first and returns 0 when the column is part of it. The
  // quantity is not in the name key, so it is read from the record and the result is 1. The result
  // tells where the value came from, not whether the call failed.
  EXPECT_EQ(a->GetFieldFromKey(2, kName, value), 0);  // in the key
  EXPECT_EQ(value.Text, u"R5");
  EXPECT_EQ(a->GetFieldFromKey(2, kQty, value), 1);  // read from the record
  EXPECT_EQ(value.PayloadInt64(), 50);
  EXPECT_EQ(a->GetFieldFromKey(3, kName, value), 0);  // mode 3: the record
  EXPECT_EQ(value.Text, u"R5");
  ASSERT_EQ(a->SetOrder(kPhysicalOrder, 255), 0);
  // In physical order no index key holds the name, so the same call now falls back to the record
  // and returns 1.
  EXPECT_EQ(a->GetFieldFromKey(2, kName, value), 1);
}

TEST_F(AccessorTest, WritesInBrowseStateChangeOnlyTheBuffer) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(2), 0);
  EXPECT_EQ(a->SetFieldAsAnsiString(kName, "Changed", false), 0);
  EXPECT_EQ(Field(*a, kName), "Changed");
  EXPECT_EQ(a->SetFieldAsString(kName, u"Wide", false), 0);
  EXPECT_EQ(Field(*a, kName), "Wide");
  TQlbVariant value;
  QlbVarSetInteger(value, false, 77);
  EXPECT_EQ(a->SetFieldValue(kQty, value), 0);
  EXPECT_EQ(Field(*a, kQty), "77");
  QlbVarSetInteger(value, false, 78);
  EXPECT_EQ(a->WriteFieldValue(kQty, value), 0);
  EXPECT_EQ(Field(*a, kQty), "78");
  const int32_t qty = 79;
  EXPECT_EQ(a->SetFieldAsKind(kQty, kValueInt32, &qty), 0);
  EXPECT_EQ(Field(*a, kQty), "79");
  // The last argument sets the field to NULL, whatever the value pointer holds; 79 is not written
  // again.
  EXPECT_EQ(a->SetFieldAsKindEx(kQty, kValueInt32, &qty, true), 0);
  // The comma expression reads the field into value first and then passes value on, so the check
  // sees the result of this read.
  EXPECT_TRUE(QlbVarIsNull((a->GetFieldValue(kQty, value), value)));
  // A value the column cannot hold is refused and recorded.
  QlbVarSetInteger(value, false, int64_t{1} << 40);
  // 2 to the power of 40 does not fit the four-byte column. The error is cleared before the next
  // attempt so that the second check proves that SetFieldValue records its own error.
  EXPECT_EQ(a->WriteFieldValue(kQty, value), -81);
  EXPECT_EQ(session_.Services().ErrorCode(), -81);
  session_.Services().ClearError();
  EXPECT_EQ(a->SetFieldValue(kQty, value), -81);
  EXPECT_EQ(session_.Services().ErrorCode(), -81);
  EXPECT_EQ(session_.Services().ErrorDetail(), "Qty");
  // The stored record is untouched.
  EXPECT_EQ(ReadPlain(Table(), 2).Texts[0], "R2");
  a->InvalidateBuffer();
  EXPECT_EQ(Field(*a, kName), "R2");
}

TEST_F(AccessorTest, BlockWritesBecomePendingValues) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(1), 0);
  TQlbVariant value;
  QlbVarSetString(value, u"memo text", false);
  EXPECT_EQ(a->SetFieldValue(kNote, value), 0);
  const uint8_t raw[] = {0, 1, 2, 255, 7};
  QlbVarSetBytes(value, raw, sizeof raw, false);
  EXPECT_EQ(a->SetFieldValue(kPhoto, value), 0);
  EXPECT_EQ(a->SetFieldAsString(kRemark, u"\u20AC wide", false), 0);
  // There is one pending entry per column. A second write replaces the text in place, so the list
  // stays at three entries and keeps the order in which the columns were first written.
  EXPECT_EQ(a->SetMemoText(kNote, "memo again"), 0);  // the same entry
  ASSERT_EQ(a->PendingBlobs().size(), 3u);
  EXPECT_EQ(a->PendingBlobs()[0].Column, kNote);
  EXPECT_EQ(a->PendingBlobs()[0].Text, "memo again");
  // The expected string is built with an explicit length because the data starts with a zero byte,
  // which would end a plain C string at once.
  EXPECT_EQ(a->PendingBlobs()[1].Text, std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  EXPECT_EQ(a->PendingBlobs()[2].WideText, u"\u20AC wide");
  // Byte 0x80 is the euro sign in the Windows ANSI code page and turns into U+20AC. An ANSI write
  // to a wide memo is thus converted before it becomes the pending value.
  EXPECT_EQ(a->SetFieldAsAnsiString(kRemark, "\x80 ansi", false), 0);
  EXPECT_EQ(a->PendingBlobs()[2].WideText, u"\u20AC ansi");
  // Browsing, not inserting or editing: the stored values are read.
  std::string text;
  EXPECT_EQ(a->ReadMemo(kNote, text), 0);
  EXPECT_EQ(text, NoteOf(1));
}

// Insert can fail through its return code or by throwing. Both become false here, so a test can
// stop with a plain assertion.
bool StartInsert(TQlbAccessor& a) {
  try {
    return a.Insert() == 0;
  } catch (const EQlbEngine&) {
    return false;
  }
}

TEST_F(AccessorTest, DuringAnInsertBlockReadsGiveThePendingValues) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(1), 0);
  ASSERT_TRUE(StartInsert(*a));
  // Record number 0 means a new record that has no number yet, in contrast to -1 for no position
  // or no edit. The current record is then read from the edit buffer.
  ASSERT_EQ(a->RecordNo(), 0);
  ASSERT_EQ(a->EditRecordNo(), 0);
  EXPECT_EQ(a->RecordBuffer(), a->EditBuffer());
  a->SetMemoText(kNote, "pending memo");
  a->SetMemoWideText(kRemark, u"pending wide");
  std::string text;
  EXPECT_EQ(a->ReadMemo(kNote, text), 0);
  EXPECT_EQ(text, "pending memo");
  EXPECT_EQ(a->ReadMemo(kNote, text, 7), 0);
  EXPECT_EQ(text, "pending");
  EXPECT_EQ(a->GetFieldAsString(kNote, text), 1);
  std::u16string wide;
  EXPECT_EQ(a->ReadWideMemo(kRemark, wide, 3), 0);
  EXPECT_EQ(wide, u"pen");
  // A column without a pending value reads the (blank) new record's.
  EXPECT_EQ(a->GetFieldAsString(kPhoto, text), 0);
  a->Cancel();
  // Cancelling goes back to the record the accessor stood on when the insert began.
  EXPECT_EQ(a->RecordNo(), 1);
}

// ---------------------------------------------------------------------------
// RecordId, filters and bookmark lists.

TEST_F(AccessorTest, RecordIdNeedsARecordIdColumn) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(1), 0);
  int32_t id = 0;
  // A table without a record id column answers -1 to both calls. With such a column, a successful
  // read returns 4 and not 0.
  EXPECT_EQ(a->GetRecordId(id), -1);
  EXPECT_EQ(a->SetRecordId(5), -1);

  const int16_t other = session_.AddTable("WithId", {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}});
  session_.Append(other, {"", "a"});
  TQlbAccessor b(session_.Session(), "Test", static_cast<uint16_t>(other));
  ASSERT_EQ(b.GotoRecord(1), 0);
  EXPECT_EQ(b.GetRecordId(id), 4);
  EXPECT_GE(id, 1);
  EXPECT_EQ(b.SetRecordId(42), 0);
  EXPECT_EQ(b.GetRecordId(id), 4);
  EXPECT_EQ(id, 42);
}

TEST_F(AccessorTest, FiltersAndBookmarkListsAreExchanged) {
  auto a = NewAccessor();
  auto fulltext = std::make_shared<TQlbFulltextResult>("ft", u"text", kRecords);
  a->SetFilter(fulltext);
  EXPECT_EQ(a->Filter(), fulltext);
  auto first = std::make_shared<FunctionFilter>([](TQlbAccessor&) { return 1; });
  // ExchangeFilter hands back the filter that was active before. It returns null although a
  // full-text result is set, because the two are held separately.
  EXPECT_EQ(a->ExchangeFilter(first), nullptr);
  EXPECT_EQ(a->ActiveFilter(), first);

  a->Bookmarks().Add(4);
  auto other = std::make_unique<TQlbBookmarkList>(10);
  other->Add(8);
  std::unique_ptr<TQlbBookmarkList> previous = a->ExchangeBookmarkList(std::move(other));
  EXPECT_EQ(previous->GetItem(0), 4);
  EXPECT_EQ(a->Bookmarks().GetItem(0), 8);
  a->ReplaceBookmarkList(std::move(previous));
  EXPECT_EQ(a->Bookmarks().GetItem(0), 4);
  // Clearing the bookmarks releases the full-text result.
  a->ClearBookmarks();
  EXPECT_EQ(a->Filter(), nullptr);
  // Only the local pointer is left, which proves that the accessor dropped its reference and does
  // not just hide the filter.
  EXPECT_EQ(fulltext.use_count(), 1);
  EXPECT_EQ(a->Bookmarks().LiveCount(), 0);
}

// ---------------------------------------------------------------------------
// Positions.

TEST_F(AccessorTest, SavedPositionComesBackAfterAnotherOrder) {
  auto a = NewAccessor();
  ASSERT_EQ(a->SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(a->SetRangeText(static_cast<uint8_t>(byName_), u"R2", u',', u"R8"), 0);
  ASSERT_EQ(a->GotoRecord(6), 0);
  // The sequence number counts from the start of the index, not of the range: record 6 is sixth
  // overall but only fifth between R2 and R8.
  EXPECT_EQ(a->SequenceNo(), 6);
  // The key is copied out because KeyBuffer points into the accessor, whose contents change with
  // the next move or order.
  const std::vector<uint8_t> key(a->KeyBuffer(), a->KeyBuffer() + a->KeySize());
  std::vector<uint8_t> low(static_cast<size_t>(a->KeySize())), high(low.size());
  a->GetRange(low.data(), high.data());
  TQlbStack& stack = session_.Services().Stack();
  const size_t depth = stack.Depth();
  a->SavePosition();
  // A saved position takes nine entries on a stack shared through the session's services. Saves
  // and restores must be paired and nested, and the depth check after the restore shows that no
  // entry is left behind.
  EXPECT_EQ(stack.Depth(), depth + 9);

  ASSERT_EQ(a->SetOrder(kPhysicalOrder, 255), 0);
  ASSERT_EQ(a->GotoRecord(2), 0);
  EXPECT_EQ(Field(*a, kName), "R2");
  a->RestorePosition();
  EXPECT_EQ(stack.Depth(), depth);
  EXPECT_EQ(a->RecordNo(), 6);
  EXPECT_EQ(a->SequenceNo(), 6);
  EXPECT_EQ(a->Order(), kIndexOrder);
  EXPECT_EQ(a->IndexNo(), byName_);
  EXPECT_EQ(std::vector<uint8_t>(a->KeyBuffer(), a->KeyBuffer() + a->KeySize()), key);
  std::vector<uint8_t> low2(low.size()), high2(low.size());
  a->GetRange(low2.data(), high2.data());
  EXPECT_EQ(low2, low);
  EXPECT_EQ(high2, high);
  EXPECT_FALSE(a->Loaded());  // read again
  EXPECT_EQ(Field(*a, kName), "R6");
  EXPECT_EQ(a->Next(), 0);
  EXPECT_EQ(a->RecordNo(), 7);
}

TEST_F(AccessorTest, CopyPositionTakesWhatItsModeSays) {
  auto source = NewAccessor("Source");
  ASSERT_EQ(source->SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(source->GotoRecord(3), 0);
  source->Bookmarks().Add(3);
  source->Bookmarks().Add(5);
  source->SetMemoText(kNote, "pending");

  auto plain = NewAccessor();
  // Mode 0 takes the position, the record image and the pending block values, but neither the
  // order nor the bookmarks.
  plain->CopyPosition(*source, 0);
  EXPECT_EQ(plain->RecordNo(), 3);
  EXPECT_TRUE(plain->Loaded());
  EXPECT_EQ(Field(*plain, kName), "R3");
  EXPECT_EQ(plain->PendingBlobs().size(), 1u);
  EXPECT_EQ(plain->Order(), kPhysicalOrder);
  EXPECT_EQ(plain->Bookmarks().LiveCount(), 0);

  auto copied = NewAccessor();
  // Mode 2 also takes the order with its key and copies the bookmarks, so both accessors have a
  // list of their own. The copied key lets the next step continue in the index.
  copied->CopyPosition(*source, 2);
  EXPECT_EQ(copied->Order(), kIndexOrder);
  EXPECT_EQ(copied->IndexNo(), byName_);
  EXPECT_EQ(KeyRecord(copied->KeyBuffer()), 3);
  EXPECT_EQ(copied->Bookmarks().LiveCount(), 2);
  EXPECT_EQ(source->Bookmarks().LiveCount(), 2);
  EXPECT_EQ(copied->Next(), 0);
  EXPECT_EQ(copied->RecordNo(), 4);

  auto taker = NewAccessor();
  TQlbBookmarkList* list = &source->Bookmarks();
  // Mode 1 moves the bookmark list itself, as the pointer comparison shows, and leaves the source
  // with a new, empty one. References to the source's list taken earlier now refer to the taker's
  // list.
  taker->CopyPosition(*source, 1);
  EXPECT_EQ(&taker->Bookmarks(), list);
  EXPECT_EQ(source->Bookmarks().LiveCount(), 0);
  EXPECT_NE(&source->Bookmarks(), list);
}

// ---------------------------------------------------------------------------
// Observer operations.

TEST_F(AccessorTest, RecordsChangedMovesTheLastRecordsAccessorAndBookmarks) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(9), 0);
  int32_t calls = 0;
  a->OnRecordsChanged = [&](TQlbAccessor& who, int32_t first, int32_t last) {
    EXPECT_EQ(&who, a.get());
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 9);
    ++calls;
  };
  a->Bookmarks().Add(2);
  a->Bookmarks().Add(5);
  a->Bookmarks().Add(9);
  // The first argument is the removed record and the second the last record, which moves into its
  // number. Of the bookmarks 2, 5 and 9, the 5 is dropped and the 9 becomes 5. The call goes
  // straight to the accessor, so the table itself still holds nine records.
  a->RecordsChanged(5, 9);
  // On record 9, which is now 5: it stays there (it is not the removed one).
  EXPECT_EQ(a->RecordNo(), 5);
  EXPECT_EQ(calls, 1);
  // 5 once, in the place of 9.
  EXPECT_EQ(a->Bookmarks().LiveCount(), 2);
  EXPECT_EQ(a->Bookmarks().IndexOf(5), 2);
  EXPECT_EQ(a->Bookmarks().IndexOf(9), -1);
}

// An accessor on record `last` that becomes `first` is not the one whose
// record went away: it stays, in every order.
TEST_F(AccessorTest, RecordsChangedKeepsTheMovedRecordInEveryOrder) {
  auto a = NewAccessor();
  ASSERT_EQ(a->SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(a->GotoRecord(9), 0);
  a->RecordsChanged(5, 9);
  EXPECT_EQ(a->RecordNo(), 5);
  // The record number inside the current key has to follow as well, or the key would keep naming
  // record 9.
  EXPECT_EQ(KeyRecord(a->KeyBuffer()), 5);

  auto marked = NewAccessor();
  for (int32_t n : {2, 9, 4}) marked->Bookmarks().Add(n);
  ASSERT_EQ(marked->SetOrder(kBookmarkOrder, 255), 0);
  ASSERT_EQ(marked->GotoRecord(9), 0);
  // The list 2, 9, 4 becomes 2, 5, 4. The renumbered entry keeps its place, so the sequence
  // number, counted from 1, is 2 while the item index, counted from 0, is 1, and the next step
  // reaches 4.
  marked->RecordsChanged(5, 9);
  EXPECT_EQ(marked->RecordNo(), 5);
  EXPECT_EQ(marked->Bookmarks().GetItem(1), 5);
  EXPECT_EQ(marked->SequenceNo(), 2);
  EXPECT_EQ(marked->Next(), 0);
  EXPECT_EQ(marked->RecordNo(), 4);
}

// Like StartInsert, turns both a failing result and an exception into false.
bool StartEdit(TQlbAccessor& a) {
  try {
    return a.Edit() == 0;
  } catch (const EQlbEngine&) {
    return false;
  }
}

TEST_F(AccessorTest, TheEditedRecordIsFollowedWhenItMoves) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(9), 0);
  ASSERT_TRUE(StartEdit(*a));
  ASSERT_EQ(a->EditRecordNo(), 9);
  EXPECT_TRUE(a->IsEditingRecord(9));
  // Position and edit number are renumbered together, and the edit buffer stays the current one.
  // If only one followed, the edit would belong to a record other than the one shown.
  a->RecordsChanged(5, 9);
  EXPECT_EQ(a->RecordNo(), 5);
  EXPECT_EQ(a->EditRecordNo(), 5);
  EXPECT_EQ(a->RecordBuffer(), a->EditBuffer());
  EXPECT_TRUE(a->IsEditingRecord(5));
  // Looking at another record does not give up the edit.
  ASSERT_EQ(a->GotoRecord(2), 0);
  EXPECT_TRUE(a->IsEditingRecord(5));
  EXPECT_FALSE(a->IsEditingRecord(2));
  a->Cancel();
}

TEST_F(AccessorTest, RemovedCurrentRecordKeepsItsPlaceByOrder) {
  // Physical order: the number stays, the record is gone with its image
  // kept (the last record moved in is not the one shown), and a step goes
  // on from the number.
  auto physical = NewAccessor();
  ASSERT_EQ(physical->GotoRecord(5), 0);
  EXPECT_EQ(Field(*physical, kName), "R5");
  physical->RecordsChanged(5, 9);
  EXPECT_EQ(physical->RecordNo(), 5);
  EXPECT_TRUE(physical->RecordGone());
  EXPECT_TRUE(physical->Loaded());
  EXPECT_EQ(Field(*physical, kName), "R5");
  EXPECT_FALSE(physical->HasRecord());
  // A move by 0 steps needs a record to stay on, so on a removed one it reports the end of the
  // walk.
  EXPECT_EQ(physical->MoveBy(0), TQlbAccessor::kEndOfWalk);
  EXPECT_EQ(physical->Next(), 0);
  EXPECT_EQ(physical->RecordNo(), 6);
  EXPECT_FALSE(physical->RecordGone());
  // Going to a record by number ends the gone state, which allows the same removal to be repeated
  // for the step backwards.
  ASSERT_EQ(physical->GotoRecord(5), 0);
  physical->RecordsChanged(5, 9);
  EXPECT_EQ(physical->Prior(), 0);
  EXPECT_EQ(physical->RecordNo(), 4);
  // The last record removed: nothing after it, the one before it before.
  ASSERT_EQ(physical->GotoRecord(9), 0);
  // Equal arguments mean that the last record itself was removed and none took its place. The
  // failed step forward does not lose the place: the step back still starts from 9 and finds 8.
  physical->RecordsChanged(9, 9);
  EXPECT_EQ(physical->Next(), TQlbAccessor::kEndOfWalk);
  EXPECT_EQ(physical->Prior(), 0);
  EXPECT_EQ(physical->RecordNo(), 8);
  // Bookmark order: the next bookmarked record, or the prior one, from the
  // record's place in the list.
  auto marked = NewAccessor();
  for (int32_t n : {2, 6, 8}) marked->Bookmarks().Add(n);
  ASSERT_EQ(marked->SetOrder(kBookmarkOrder, 255), 0);
  ASSERT_EQ(marked->GotoRecord(6), 0);
  marked->RecordsChanged(6, 6);
  EXPECT_TRUE(marked->RecordGone());
  EXPECT_EQ(marked->RecordNo(), 6);
  EXPECT_EQ(marked->Next(), 0);
  EXPECT_EQ(marked->RecordNo(), 8);
  // Only 2 is left in the list now, so there is nothing ahead and one record behind. Once 2 goes
  // as well, both directions report the end and the accessor stays in the gone state.
  marked->RecordsChanged(8, 8);
  EXPECT_EQ(marked->Next(), TQlbAccessor::kEndOfWalk);
  EXPECT_EQ(marked->Prior(), 0);
  EXPECT_EQ(marked->RecordNo(), 2);
  marked->RecordsChanged(2, 2);
  EXPECT_EQ(marked->Prior(), TQlbAccessor::kEndOfWalk);
  EXPECT_EQ(marked->Next(), TQlbAccessor::kEndOfWalk);
  EXPECT_TRUE(marked->RecordGone());
}

TEST_F(AccessorTest, DeletingARecordKeepsEveryAccessorOnItsRecord) {
  auto onLast = NewAccessor();
  ASSERT_EQ(onLast->GotoRecord(9), 0);
  EXPECT_EQ(Field(*onLast, kName), "R9");
  auto onDeleted = NewAccessor();
  ASSERT_EQ(onDeleted->SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  ASSERT_EQ(onDeleted->GotoRecord(5), 0);
  auto onOther = NewAccessor();
  ASSERT_EQ(onOther->GotoRecord(2), 0);

  // Here the table does the deletion and notifies its observers itself, unlike the direct
  // RecordsChanged calls in the tests above.
  ASSERT_EQ(Table().DeleteRecord(5, 0), 0) << session_.Services().GetErrorText();
  ASSERT_EQ(Table().GetRecordCount(), 8);
  // Record 9 moved into 5: the accessor follows it.
  EXPECT_EQ(onLast->RecordNo(), 5);
  // The record number is 5 but the contents are those of the former record 9, since names do not
  // change when records move.
  EXPECT_EQ(Field(*onLast, kName), "R9");
  // The deleted record's accessor still shows it, refuses to edit or delete
  // it, and goes on from its place in its order.
  EXPECT_TRUE(onDeleted->RecordGone());
  // This accessor had not read any field before the deletion, so the image of R5 must be secured
  // while the record still exists and not on first use.
  EXPECT_EQ(Field(*onDeleted, kName), "R5");
  EXPECT_LT(onDeleted->Edit(), 0);
  EXPECT_LT(onDeleted->Delete(), 0);
  EXPECT_EQ(Table().GetRecordCount(), 8);
  EXPECT_EQ(onDeleted->Next(), 0);
  EXPECT_EQ(Field(*onDeleted, kName), "R6");
  EXPECT_EQ(onDeleted->Next(), 0);
  EXPECT_EQ(Field(*onDeleted, kName), "R7");
  EXPECT_EQ(onOther->RecordNo(), 2);
}

TEST_F(AccessorTest, ChangedReloadedAndEmptiedRelationsAreFollowed) {
  auto a = NewAccessor();
  ASSERT_EQ(a->GotoRecord(3), 0);
  // Loads the buffer first, because otherwise a later check that it is unloaded would prove
  // nothing. A change to record 4 leaves it alone, and a change to record 3, the current one,
  // drops it.
  a->RecordBuffer();
  a->RecordChanged(4);
  EXPECT_TRUE(a->Loaded());
  a->RecordChanged(3);
  EXPECT_FALSE(a->Loaded());

  int32_t reloaded = 0;
  int32_t emptied = 0;
  a->OnReloaded = [&] { ++reloaded; };
  a->OnEmptied = [&] { ++emptied; };
  a->RecordBuffer();
  a->Reloaded();
  EXPECT_FALSE(a->Loaded());
  EXPECT_EQ(reloaded, 1);

  a->Bookmarks().Add(3);
  a->SetFilter(std::make_shared<TQlbFulltextResult>("ft", u"", kRecords));
  // Bookmarks and full-text results refer to record numbers that no longer exist, so they are
  // cleared together with the position.
  a->Emptied();
  EXPECT_EQ(a->RecordNo(), -1);
  EXPECT_EQ(a->Bookmarks().LiveCount(), 0);
  EXPECT_EQ(a->Filter(), nullptr);
  EXPECT_EQ(emptied, 1);
}

TEST_F(AccessorTest, OnlyACursorOnTheIndexKeepsItFromBeingDropped) {
  TQlbAccessor& standard = *session_.Session().DefaultAccessor(slot_);
  ASSERT_EQ(standard.SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  bool allowed = true;
  standard.CanReleaseIndex(byName_, allowed);
  EXPECT_TRUE(allowed);
  auto cursor = NewAccessor();
  // The flag is passed from call to call and an accessor only clears it to object. The default
  // accessor does not object even when it is ordered by the index, and neither does a cursor in
  // another order or on another index.
  cursor->CanReleaseIndex(byName_, allowed);
  EXPECT_TRUE(allowed);  // physical order
  ASSERT_EQ(cursor->SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  cursor->CanReleaseIndex(static_cast<int16_t>(byName_ + 1), allowed);
  EXPECT_TRUE(allowed);
  cursor->CanReleaseIndex(byName_, allowed);
  EXPECT_FALSE(allowed);
  EXPECT_FALSE(cursor->IsEditingRecord(cursor->RecordNo()));
}

TEST_F(AccessorTest, RemovedIndexesRenumberOrEndTheIndexOrder) {
  const int16_t byQty = session_.AddIndex(slot_, "ByQty", {{kQty}});
  // The test needs the quantity index directly above the name index, since only indexes above a
  // removed one are renumbered.
  ASSERT_EQ(byQty, byName_ + 1);
  auto onQty = NewAccessor();
  ASSERT_EQ(onQty->SetOrder(kIndexOrder, static_cast<uint8_t>(byQty)), 0);
  ASSERT_EQ(onQty->GotoRecord(2), 0);
  auto onName = NewAccessor();
  ASSERT_EQ(onName->SetOrder(kIndexOrder, static_cast<uint8_t>(byName_)), 0);
  auto physical = NewAccessor();

  // The name index goes: the one above it moves down a slot. Under the
  // table lock, as a drop takes it: the session's unlock thread flushes the
  // index files of an idle table.
  {
    TQlbTableLock lock(Table());
    ASSERT_GE(lock.Result(), 0);
    // The file is looked up by its slot number and must be closed before the slot is removed;
    // afterwards the same number belongs to the quantity index.
    Table().GetIndexFile(byName_)->CloseIndexFile();
    Table().RemoveIndexSlot(byName_);
  }
  EXPECT_EQ(onQty->IndexNo(), byName_);
  EXPECT_EQ(onQty->Order(), kIndexOrder);
  EXPECT_EQ(onName->Order(), kPhysicalOrder);
  EXPECT_EQ(onName->IndexNo(), 255);
  EXPECT_EQ(onName->KeySize(), 4);
  // 255 is larger than the removed slot but is not an index number, so it must not be lowered
  // along with the others.
  EXPECT_EQ(physical->IndexNo(), 255);
  // The renumbered order still walks.
  EXPECT_EQ(onQty->Next(), 0);
  EXPECT_EQ(onQty->RecordNo(), 3);
}

// ---------------------------------------------------------------------------
// Free operations.

TEST_F(AccessorTest, SlotCalculationsLeaveTheDefaultAccessorOnItsRecord) {
  TQlbAccessor& standard = *session_.Session().DefaultAccessor(slot_);
  ASSERT_EQ(standard.GotoRecord(2), 0);
  std::vector<uint8_t> image(static_cast<size_t>(Table().GetRecordSize()) + 1);
  ASSERT_EQ(Table().ReadRecord(8, image.data()), 0);
  // The calculations run on the image of record 8 while the default accessor stands on record 2.
  // That accessor must show R2 again afterwards, neither moved nor left on the foreign image.
  EXPECT_EQ(ComputeSlotCalculations(TQlbEngine::Default(), session_.Number(),
                                    static_cast<uint16_t>(slot_), image.data(), 6),
            0);
  EXPECT_EQ(Field(standard, kName), "R2");
  // No table was added in slot 200, so the call reports an error and computes nothing.
  EXPECT_EQ(ComputeSlotCalculations(TQlbEngine::Default(), session_.Number(), 200, image.data(), 6),
            -88);
}

TEST(AccessorFreeTest, CompareFlagsFromFilterOptions) {
  struct Case {
    uint16_t Options;
    uint8_t Flags;
  };
  // Option 16 clears flag 1, which is otherwise set, and option 32 adds flag 2. So 32 gives 1 + 2
  // = 3 and 48, with both options, gives 2. 0xFFCF has all bits except these two and gives 1 like
  // 0, which shows that the other options have no effect.
  for (const Case& c : {Case{0, 1}, Case{16, 0}, Case{32, 3}, Case{48, 2}, Case{0xFFCF, 1}}) {
    EXPECT_EQ(CompareFlagsFromFilterOptions(c.Options), c.Flags) << c.Options;
  }
}

}  // namespace
}  // namespace qlb
