// The accessor object: creation, buffers and substituted images, pending
// block values, the observer operations, column values of the current record
// and the saving and copying of positions.
#include "tables/QlbAccessor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbStack.h"
#include "foundation/vrMemory.h"
#include "tables/QlbColumnCodecs.h"
#include "tables/QlbColumns.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbIndexFile.h"

namespace qlb {
namespace {

// Values of these types do not go straight into the record image: the setters park them in
// pendingBlobs_, and WriteFieldValue uses this test to send them there.
bool IsBlockType(TQlbColumnType type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo;
}

// Runs the store of a value into the column; one that leaves a signed
// column on its lowest value is undone and refused.
template <class Store>
TQlbResult StoreRefusingLowest(TQlbRelation& relation, uint8_t* record, int32_t column, Store store) {
  // A column number out of range goes to the store unchecked, so the store decides the answer and
  // GetColumnDef is not asked for a definition that does not exist.
  if (column < 1 || column > relation.GetColumnCount()) return store();
  const TQlbColumnDef& def = relation.GetColumnDef(column);
  if (def.Type != kColumnSmallInt && def.Type != kColumnLongInt && def.Type != kColumnHugeInt) return store();
  // The old bytes are kept before the store runs, because the check can only be made on the stored
  // result. The copy is held to the 16 bytes of the array.
  std::array<uint8_t, 16> saved{};
  const size_t size = std::min<size_t>(def.Size, saved.size());
  std::memcpy(saved.data(), record + def.Offset, size);
  const TQlbResult result = store();
  // A store that failed by itself is passed on as it is; only a successful one that left the
  // lowest value is rolled back.
  if (result < 0 || !HoldsLowestSignedValue(record, def)) return result;
  std::memcpy(record + def.Offset, saved.data(), size);
  relation.SetErrorWithName(kMsgValueOutOfAllowedRange, def.Name);
  return -kMsgValueOutOfAllowedRange;
}

// 8-bit text to UTF-16 and back in the ANSI code page, into the caller's
// string so that its storage is reused.
void AnsiInto(std::string_view text, std::u16string& out) {
  // One unit per byte, so the length is known beforehand. The cast to uint8_t matters where char
  // is signed: byte 0xE4 would otherwise reach the conversion as a negative number.
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = AnsiCharToWide(static_cast<uint8_t>(text[i]));
}

void WideInto(std::u16string_view text, std::string& out) {
  // One byte for each UTF-16 unit, so a surrogate pair comes out as two bytes, each half converted
  // by itself.
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(WideCharToAnsi(text[i]));
}

// The bytes of an etBytes value (two to a UTF-16 unit, low byte first); the
// count in the payload, never more than the text holds.
void UnpackBytes(const TQlbVariant& value, std::string& out) {
  // With the units 0x2211 and 0x0033, a count of 3 gives the bytes 11 22 33 (hex), a count of 9 is
  // held to the 4 bytes present, and a count of zero or less gives an empty string.
  const int64_t count = value.PayloadInt64();
  const size_t n = count > 0 ? std::min(static_cast<size_t>(count), value.Text.size() * 2) : 0;
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const char16_t unit = value.Text[i / 2];
    out[i] = static_cast<char>(i % 2 == 0 ? unit & 0xFF : unit >> 8);
  }
}

template <typename Text>
void CutTo(Text& text, int32_t maximum) {
  // A negative maximum means no limit, while zero cuts the text to nothing. The unit is that of
  // the string: bytes for 8-bit text, UTF-16 units for wide text.
  if (maximum >= 0 && text.size() > static_cast<size_t>(maximum)) text.resize(static_cast<size_t>(maximum));
}

// The delegating constructor needs a reference before any member is set up, so the missing session
// has to be caught here and not in a constructor body.
IQlbLocalSession& RequireSession(TQlbEngine& engine, uint16_t sessionNumber) {
  IQlbLocalSession* session = GetLocalSessionIntf(engine, sessionNumber);
  Precondition(session != nullptr, "Accessor of a session that does not exist");
  return *session;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation.

TQlbAccessor::TQlbAccessor(IQlbLocalSession& session, std::string_view name, uint16_t slot)
    : session_(&session),
      services_(session.Services()),
      relation_(session.Relation(slot)),
      sessionNumber_(session.SessionNumber()),
      name_(name),
      slot_(slot),
      bookmarks_(std::make_unique<TQlbBookmarkList>(0)) {
  // The order of these steps counts: the buffers are sized from relation_, so it is checked first,
  // and the accessor registers as observer last, when a notification already finds its buffers in
  // place.
  Precondition(services_ != nullptr && relation_ != nullptr, "Accessor for an empty relation slot");
  AllocateRecordBuffers();
  ResizeKeyBuffers(4);
  relation_->AddObserver(this);
}

TQlbAccessor::TQlbAccessor(TQlbEngine& engine, uint16_t sessionNumber, std::string_view name,
                           uint16_t slot)
    : TQlbAccessor(RequireSession(engine, sessionNumber), name, slot) {}

TQlbAccessor::~TQlbAccessor() {
  // The relation normally outlives its accessors; one that has already left
  // the slot is not touched.
  if (session_->Relation(slot_) == relation_) relation_->RemoveObserver(this);
}

// Points recordBuffer_ and editBuffer_ at freshly allocated, zero-filled memory of the relation's
// current record size. The own... pointers hold the memory; the other two are what the methods
// work through, and SubstituteBuffer may aim them elsewhere for a time.
void TQlbAccessor::AllocateRecordBuffers() {
  recordSize_ = std::max(relation_->GetRecordSize(), 0);
  // One spare byte, as the relation's own record buffer has.
  ownRecordBuffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordSize_) + 1);
  ownEditBuffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordSize_) + 1);
  recordBuffer_ = ownRecordBuffer_.get();
  editBuffer_ = ownEditBuffer_.get();
}

// ---------------------------------------------------------------------------
// Buffers.

uint8_t* TQlbAccessor::RecordBuffer() {
  // On the record being edited the edit image wins and is not read again from the relation, so
  // unsaved changes stay visible. Otherwise the record is loaded on first use; a load that fails
  // leaves loaded_ false and the next call tries again.
  if (OnEditRecord()) return editBuffer_;
  if (!loaded_) LoadRecord();
  return recordBuffer_;
}

// Fills recordBuffer_ with the record at recordNo_. The buffers grow only while both working
// pointers are the accessor's own, since a substituted image belongs to a caller and cannot be
// reallocated here.
TQlbResult TQlbAccessor::LoadRecord() {
  // A relation reopened with a larger record (after a restructure) must not
  // be read into the old buffers; the edit buffer keeps what it holds.
  if (relation_->GetRecordSize() > recordSize_ && recordBuffer_ == ownRecordBuffer_.get() &&
      editBuffer_ == ownEditBuffer_.get()) {
    // The old edit memory is moved out first, because AllocateRecordBuffers replaces both buffers.
    // Its bytes are then copied back and the added tail stays zero; the record buffer needs no
    // copy, as it is about to be read.
    std::unique_ptr<uint8_t[]> edit = std::move(ownEditBuffer_);
    const int32_t oldSize = recordSize_;
    AllocateRecordBuffers();
    std::memcpy(editBuffer_, edit.get(), static_cast<size_t>(oldSize));
  }
  // The number is read under the lock: taking it takes in what other
  // processes changed, and a deletion there may move the record to another
  // number.
  const TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) return lock.Result();
  // The number of a record that went holds another record, or none.
  if (gone_) return -kMsgRecordNotFound;
  // Without a record the image is all zeros and counts as loaded, so repeated accesses do not come
  // back here.
  if (recordNo_ <= 0) {
    std::memset(recordBuffer_, 0, static_cast<size_t>(recordSize_));
    loaded_ = true;
    return 0;
  }
  const TQlbResult result = relation_->ReadRecord(recordNo_, recordBuffer_);
  if (result < 0) return result;
  loaded_ = true;
  // In index order the key is rebuilt from the fresh image together with the record number, so
  // that keyBuffer_ matches the record just read.
  if (order_ == kIndexOrder) {
    if (TQlbIndexFile* index = CurrentIndexFile()) {
      relation_->BuildKey(recordBuffer_, index->Definition(), keyBuffer_.data(), recordNo_);
    }
  }
  return 0;
}

// Forgets the record only: order, key, range and bookmark list stay as they are.
void TQlbAccessor::ClearPosition() {
  recordNo_ = kNoPosition;
  sequenceNo_ = -1;
  loaded_ = false;
  gone_ = false;
}

// Turns the current record into one that went. recordNo_ is kept, and the image stays as last
// seen, or becomes zeros if it was never loaded. Setting loaded_ keeps RecordBuffer() from calling
// LoadRecord, which refuses a record that went.
void TQlbAccessor::MarkGone() {
  if (order_ == kBookmarkOrder) BookmarkSlot();  // the place, before the list forgets the record
  gone_ = true;
  sequenceNo_ = -1;
  if (!loaded_) std::memset(recordBuffer_, 0, static_cast<size_t>(recordSize_));
  loaded_ = true;
}

TQlbResult TQlbAccessor::RefuseGone() {
  return services_->Fail(kMsgRecordNotFound, relation_->GetTableNameField());
}

void TQlbAccessor::CopyRecordTo(uint8_t* buffer) {
  std::memcpy(buffer, RecordBuffer(), static_cast<size_t>(recordSize_));
}

// Going through RecordBuffer() loads the record before it is overwritten, so loaded_ is normally
// set already and a later access does not read over the copied bytes. On the record being edited
// the bytes go into the edit image.
void TQlbAccessor::CopyRecordFrom(const uint8_t* buffer) {
  std::memcpy(RecordBuffer(), buffer, static_cast<size_t>(recordSize_));
}

// Swaps only the pointer, choosing the edit or the record buffer by the current position. The
// caller keeps ownership of its image and must hand the returned pointer to RestoreBuffer while
// the accessor still stands on the same record, or the wrong one of the two is put back.
uint8_t* TQlbAccessor::SubstituteBuffer(uint8_t* buffer) {
  if (recordNo_ >= 1 && recordNo_ == editRecordNo_) return std::exchange(editBuffer_, buffer);
  // Marked as loaded so that RecordBuffer() hands out the substitute instead of reading the record
  // into it.
  loaded_ = true;
  return std::exchange(recordBuffer_, buffer);
}

void TQlbAccessor::RestoreBuffer(uint8_t* buffer) {
  if (recordNo_ >= 1 && recordNo_ == editRecordNo_) {
    editBuffer_ = buffer;
    return;
  }
  // loaded_ spoke for the substitute, not for the buffer coming back, so it is cleared when the
  // pointer really changes.
  if (buffer != recordBuffer_) loaded_ = false;
  recordBuffer_ = buffer;
}

// ---------------------------------------------------------------------------
// Keys.

TQlbIndexFile* TQlbAccessor::CurrentIndexFile() const {
  return order_ == kIndexOrder ? relation_->GetIndexFile(indexNo_) : nullptr;
}

// The first four bytes of a key hold its record number; the key parts follow.
int32_t TQlbAccessor::KeyRecordNo(const uint8_t* key) const { return TvrMemory::GetInteger(key, 0); }

void TQlbAccessor::SetKeyRecordNo(uint8_t* key, int32_t recordNo) {
  TvrMemory::PutUInt32(key, 0, static_cast<uint32_t>(recordNo));
}

// A bound exists when its key carries a record number of 1 or more. A zeroed buffer reads as 0, so
// clearing the key buffers also removes the range.
bool TQlbAccessor::HasLowBound() const { return KeyRecordNo(rangeLow_.data()) >= 1; }
bool TQlbAccessor::HasHighBound() const { return KeyRecordNo(rangeHigh_.data()) >= 1; }

// All four buffers change together because they share keySize_. The size is never below 4, the
// room for the record number. Keys and range are lost, so callers that want to keep them must fill
// them in afterwards.
void TQlbAccessor::ResizeKeyBuffers(int32_t keySize) {
  keySize_ = std::max(keySize, 4);
  const size_t size = static_cast<size_t>(keySize_);
  for (TKeyBytes* buffer : {&keyBuffer_, &rangeLow_, &rangeHigh_, &savedKey_}) buffer->Zero(size);
}

// Gives the key length for an order, or a negative error code. Orders other than the index order
// need only the record number, hence 4. The index file is opened here when it is still closed, so
// the call can fail for reasons other than a bad slot.
int32_t TQlbAccessor::KeySizeFor(TQlbAccessMode order, uint8_t index) {
  if (order != kIndexOrder) return 4;
  if (index >= TQlbRelation::kIndexSlotCount || relation_->GetIndexFile(index) == nullptr) {
    relation_->SetErrorWithName(kMsgIndexNotFound, "#" + std::to_string(index));
    return -kMsgIndexNotFound;
  }
  TQlbIndexFile* file = relation_->GetIndexFile(index);
  if (!file->IsOpen()) {
    const TQlbResult opened = relation_->EnsureIndexOpen(index, true);
    if (opened < 0) return opened;
    // An open that reports success but leaves the file closed is answered as a damaged index,
    // since its key size could not be relied on.
    if (!file->IsOpen()) return -kMsgIndexDamaged;
  }
  return file->KeySize();
}

// Both destinations must have room for keySize_ bytes; unset bounds are copied too and show as a
// record number below 1.
void TQlbAccessor::GetRange(uint8_t* low, uint8_t* high) const {
  std::memcpy(low, rangeLow_.data(), static_cast<size_t>(keySize_));
  std::memcpy(high, rangeHigh_.data(), static_cast<size_t>(keySize_));
}

// The key comes from RecordBuffer(), so during an edit it reflects the unsaved values.
TQlbResult TQlbAccessor::BuildKey(const TQlbIndexDef& definition, uint8_t* key) {
  return relation_->BuildKey(RecordBuffer(), definition, key, recordNo_);
}

// ---------------------------------------------------------------------------
// RecordId, filters, bookmark lists.

int32_t TQlbAccessor::GetRecordId(int32_t& value) { return relation_->GetRecordId(RecordBuffer(), value); }
int32_t TQlbAccessor::SetRecordId(int32_t value) { return relation_->SetRecordId(RecordBuffer(), value); }

void TQlbAccessor::SetFilter(std::shared_ptr<TQlbFulltextResult> filter) { fulltextFilter_ = std::move(filter); }

// The previous filter is handed back so that the caller can put it in place again later.
std::shared_ptr<IQlbRecordFilter> TQlbAccessor::ExchangeFilter(std::shared_ptr<IQlbRecordFilter> filter) {
  return std::exchange(activeFilter_, std::move(filter));
}

std::unique_ptr<TQlbBookmarkList> TQlbAccessor::ExchangeBookmarkList(std::unique_ptr<TQlbBookmarkList> list) {
  Precondition(list != nullptr, "ExchangeBookmarkList without a list");
  // The remembered slot is a place in the outgoing list and means nothing in the new one.
  bookmarkSlot_ = -1;
  return std::exchange(bookmarks_, std::move(list));
}

void TQlbAccessor::ReplaceBookmarkList(std::unique_ptr<TQlbBookmarkList> list) {
  Precondition(list != nullptr, "ReplaceBookmarkList without a list");
  bookmarkSlot_ = -1;
  bookmarks_ = std::move(list);
}

// ---------------------------------------------------------------------------
// Pending block values.

const TQlbPendingBlob* TQlbAccessor::FindPending(int32_t column) const {
  for (const TQlbPendingBlob& entry : pendingBlobs_) {
    if (entry.Column == column) return &entry;
  }
  return nullptr;
}

// Keeps at most one entry per column: a second store finds the first entry and overwrites it. A
// new entry starts without text, and the caller fills it through the reference.
TQlbPendingBlob& TQlbAccessor::PendingEntry(int32_t column) {
  for (TQlbPendingBlob& entry : pendingBlobs_) {
    if (entry.Column == column) return entry;
  }
  TQlbPendingBlob& entry = pendingBlobs_.emplace_back();
  entry.Column = column;
  return entry;
}

// The text waits in the pending entry and the record image is not touched. ReadMemo and ReadBlob
// look at Text, ReadWideMemo at WideText, so the setter must match the column's type for the value
// to be seen again.
TQlbResult TQlbAccessor::SetMemoText(int32_t column, std::string_view text) {
  PendingEntry(column).Text.assign(text);
  return 0;
}

TQlbResult TQlbAccessor::SetMemoWideText(int32_t column, std::u16string_view text) {
  PendingEntry(column).WideText.assign(text);
  return 0;
}

// ---------------------------------------------------------------------------
// Column values.

TQlbResult TQlbAccessor::ReadMemo(int32_t column, std::string& text, int32_t maximum) {
  // Pending values belong to the record being edited. While the accessor looks at another record
  // they are passed over and the stored memo is read.
  if (OnEditRecord()) {
    if (const TQlbPendingBlob* pending = FindPending(column)) {
      text.assign(pending->Text);
      CutTo(text, maximum);
      return 0;
    }
  }
  // RecordBuffer() may load the record under a read lock of its own, which is released again
  // before the one below is taken.
  const uint8_t* record = RecordBuffer();
  TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) return lock.Result();
  const TQlbResult result = relation_->ReadMemoOfRecord(record, column, false, maximum, text);
  if (result < 0) return result;
  CutTo(text, maximum);
  return 0;
}

// Works as ReadMemo does, but the relation is not told the maximum: the whole blob is read and
// then cut.
TQlbResult TQlbAccessor::ReadBlob(int32_t column, std::string& data, int32_t maximum) {
  if (OnEditRecord()) {
    if (const TQlbPendingBlob* pending = FindPending(column)) {
      data.assign(pending->Text);
      CutTo(data, maximum);
      return 0;
    }
  }
  const uint8_t* record = RecordBuffer();
  TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) return lock.Result();
  const TQlbResult result = relation_->ReadBlobOfRecord(record, column, data);
  if (result < 0) return result;
  CutTo(data, maximum);
  return 0;
}

// The maximum counts UTF-16 units here, and the cut comes after the whole text was read.
TQlbResult TQlbAccessor::ReadWideMemo(int32_t column, std::u16string& text, int32_t maximum) {
  if (OnEditRecord()) {
    if (const TQlbPendingBlob* pending = FindPending(column)) {
      text.assign(pending->WideText);
      CutTo(text, maximum);
      return 0;
    }
  }
  const uint8_t* record = RecordBuffer();
  TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) return lock.Result();
  const TQlbResult result = relation_->ReadWideMemoOfRecord(record, column, text);
  if (result < 0) return result;
  CutTo(text, maximum);
  return 0;
}

// Gives the size recorded for the current image or a negative error code; a value still pending
// for the column does not count. The error is set after the inner block has released the lock.
int64_t TQlbAccessor::BlobSize(int32_t column) {
  const uint8_t* record = RecordBuffer();
  int64_t result;
  {
    TQlbReadLock lock(*relation_);
    result = lock.Result() < 0 ? lock.Result() : relation_->GetBlobSizeOfRecord(record, column);
  }
  if (result < 0) relation_->SetErrorWithName(static_cast<int16_t>(-result), relation_->GetTableNameField());
  return result;
}

int32_t TQlbAccessor::BlobFormat(int32_t column) {
  const uint8_t* record = RecordBuffer();
  TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) {
    relation_->SetErrorWithName(static_cast<int16_t>(-lock.Result()), relation_->GetTableNameField());
    return lock.Result();
  }
  return relation_->GetBlobFormatOfRecord(record, column);
}

// Returns 1 for a value, 0 for none and a negative code on failure. For block columns an empty
// text counts as no value. Wide memos pass through wideScratch_, whose storage is reused from call
// to call.
TQlbResult TQlbAccessor::GetFieldAsString(int32_t column, std::string& text) {
  TQlbResult result;
  switch (relation_->GetColumnType(column)) {
    case kColumnMemo: result = ReadMemo(column, text); break;
    case kColumnBlob: result = ReadBlob(column, text); break;
    case kColumnWideMemo:
      result = ReadWideMemo(column, wideScratch_);
      if (result >= 0) WideInto(wideScratch_, text);
      break;
    default: return relation_->GetColumnAsText(RecordBuffer(), column, text) ? 1 : 0;
  }
  if (result < 0) return result;
  return text.empty() ? 0 : 1;
}

// The counterpart of GetFieldAsString with the same results; here the 8-bit memos and blobs take
// the detour, through textScratch_.
TQlbResult TQlbAccessor::GetFieldAsWideString(int32_t column, std::u16string& text) {
  TQlbResult result;
  switch (relation_->GetColumnType(column)) {
    case kColumnMemo:
    case kColumnBlob:
      result = relation_->GetColumnType(column) == kColumnMemo ? ReadMemo(column, textScratch_)
                                                                : ReadBlob(column, textScratch_);
      if (result >= 0) AnsiInto(textScratch_, text);
      break;
    case kColumnWideMemo: result = ReadWideMemo(column, text); break;
    default: return relation_->GetColumnAsWideText(RecordBuffer(), column, text) ? 1 : 0;
  }
  if (result < 0) return result;
  return text.empty() ? 0 : 1;
}

TQlbResult TQlbAccessor::GetFieldValue(int32_t column, TQlbVariant& value) {
  switch (relation_->GetColumnType(column)) {
    case kColumnMemo:
    case kColumnWideMemo: {
      // The variant is made a string first, because the text is then read straight into
      // value.Text. The 0 or 1 of that read is folded into 0, so an empty memo is a success too.
      QlbVarSetString(value, u"", false);
      const TQlbResult result = GetFieldAsWideString(column, value.Text);
      return result < 0 ? result : 0;
    }
    case kColumnBlob: {
      const TQlbResult result = ReadBlob(column, textScratch_);
      if (result < 0) return result;
      QlbVarSetBytes(value, textScratch_.data(), textScratch_.size(), textScratch_.empty());
      return 0;
    }
    default:
      relation_->GetColumnVariant(RecordBuffer(), column, value);
      return 0;
  }
}

// Tries to take the value from the current key, which spares loading the record. The result is 0
// when the key had it and 1 when the record had to be used; mode 3 goes straight to the record and
// answers 0.
TQlbResult TQlbAccessor::GetFieldFromKey(int32_t mode, int32_t column, TQlbVariant& value) {
  if (mode != 3 && order_ == kIndexOrder &&
      relation_->GetKeyPartValue(keyBuffer_.data(), indexNo_, value, column, order_)) {
    return 0;
  }
  const TQlbResult result = GetFieldValue(column, value);
  if (result < 0) return result;
  return mode == 3 ? 0 : 1;
}

TQlbResult TQlbAccessor::GetFieldAsKind(int32_t column, TQlbValueKind kind, void* buffer, int32_t size,
                                        bool& present) {
  return relation_->GetColumnValue(RecordBuffer(), column, kind, buffer, size, present);
}

// A result of zero or more is the byte count. On failure size is left as it was.
TQlbResult TQlbAccessor::ReadColumnInfo(int32_t column, uint8_t* destination, uint16_t& size) {
  const int32_t result = relation_->GetColumnBytes(RecordBuffer(), column, destination);
  if (result < 0) return result;
  size = static_cast<uint16_t>(result);
  return 0;
}

// Block columns put the value into their pending entry and report success at once; other columns
// are stored in the current image. Neither way writes the record to the relation.
TQlbResult TQlbAccessor::SetFieldValue(int32_t column, const TQlbVariant& value) {
  // An empty variant holds no value: it stores NULL, not its zero payload.
  if (value.Tag == etEmpty) {
    TQlbVariant null;
    QlbVarSetNull(null);
    return SetFieldValue(column, null);
  }
  uint8_t* record = RecordBuffer();
  switch (relation_->GetColumnType(column)) {
    case kColumnMemo:
      // A string is converted directly into the entry's storage. Other values go through their
      // text form, and null becomes an empty memo.
      if (value.Tag == etString) {
        WideInto(value.Text, PendingEntry(column).Text);
      } else {
        PendingEntry(column).Text = QlbVarIsNull(value) ? std::string() : QlbVarToText(value);
      }
      return 0;
    case kColumnBlob:
      // Bytes are unpacked and strings converted to ANSI; a value of another kind, null included,
      // leaves an empty pending blob.
      if (value.Tag == etBytes) {
        UnpackBytes(value, PendingEntry(column).Text);
      } else if (value.Tag == etString) {
        WideInto(value.Text, PendingEntry(column).Text);
      } else {
        PendingEntry(column).Text.clear();
      }
      return 0;
    case kColumnWideMemo:
      if (value.Tag == etString) {
        PendingEntry(column).WideText = value.Text;
      } else {
        AnsiInto(QlbVarIsNull(value) ? std::string() : QlbVarToText(value), PendingEntry(column).WideText);
      }
      return 0;
    default: {
      // The refusal of the lowest value wraps the store, so the old column bytes come back when it
      // applies.
      const TQlbResult stored = StoreRefusingLowest(
          *relation_, record, column, [&] { return relation_->StoreColumnValue(record, column, value); });
      // A column's codec refuses a number beyond it without a word: the
      // refusal names the column, as WriteFieldValue's does.
      if (stored == -kMsgValueOutOfRange) {
        relation_->SetErrorWithName(kMsgValueOutOfRange, relation_->GetColumnDef(column).Name);
      }
      return stored;
    }
  }
}

// Writes through WriteColumnValue at the offset the definition gives, without the check for the
// lowest signed value that SetFieldValue makes. The definition is fetched before anything is
// checked, so the column must exist.
TQlbResult TQlbAccessor::WriteFieldValue(int32_t column, const TQlbVariant& value) {
  const TQlbColumnDef& def = relation_->GetColumnDef(column);
  if (IsBlockType(def.Type)) return SetFieldValue(column, value);
  const TQlbResult result = WriteColumnValue(RecordBuffer(), def.Type, def.Offset, value, relation_->GetLevel(),
                                             def.HasNullByte(), def.Size);
  if (result < 0) relation_->SetErrorWithName(static_cast<int16_t>(-result), def.Name);
  return result;
}

// For block columns the text alone decides and isNull is not consulted. Other columns pass it on
// to the relation, with the lowest signed value refused.
TQlbResult TQlbAccessor::SetFieldAsString(int32_t column, std::u16string_view text, bool isNull) {
  switch (relation_->GetColumnType(column)) {
    case kColumnMemo:
    case kColumnBlob: WideInto(text, PendingEntry(column).Text); return 0;
    case kColumnWideMemo: PendingEntry(column).WideText.assign(text); return 0;
    default:
      return StoreRefusingLowest(*relation_, RecordBuffer(), column, [&] {
        return relation_->SetColumnFromWideText(RecordBuffer(), column, isNull, text);
      });
  }
}

// Memo and blob take the bytes unchanged; only a wide memo needs conversion from the ANSI code
// page.
TQlbResult TQlbAccessor::SetFieldAsAnsiString(int32_t column, std::string_view text, bool isNull) {
  switch (relation_->GetColumnType(column)) {
    case kColumnMemo:
    case kColumnBlob: PendingEntry(column).Text.assign(text); return 0;
    case kColumnWideMemo: AnsiInto(text, PendingEntry(column).WideText); return 0;
    default:
      return StoreRefusingLowest(*relation_, RecordBuffer(), column,
                                 [&] { return relation_->SetColumnFromText(RecordBuffer(), column, isNull, text); });
  }
}

TQlbResult TQlbAccessor::SetFieldAsKind(int32_t column, TQlbValueKind kind, const void* buffer) {
  return SetFieldAsKindEx(column, kind, buffer, false);
}

// Unlike the text setters, this has no separate path for block columns: each type goes through
// SetColumnValue on the current image, and nothing becomes pending.
TQlbResult TQlbAccessor::SetFieldAsKindEx(int32_t column, TQlbValueKind kind, const void* buffer, bool isNull) {
  return StoreRefusingLowest(*relation_, RecordBuffer(), column,
                             [&] { return relation_->SetColumnValue(RecordBuffer(), column, kind, buffer, isNull); });
}

// ---------------------------------------------------------------------------
// Positions.

void TQlbAccessor::SavePosition() {
  // The stack returns things in reverse, so RestorePosition must mirror this list exactly. The
  // keys go in first to come out last: their length depends on the order and index, which have to
  // be back by then. Edit state, pending values and the bookmark list are not saved.
  TQlbStack& stack = services_->Stack();
  stack.Push(rangeHigh_.data(), keySize_);
  stack.Push(rangeLow_.data(), keySize_);
  stack.Push(keyBuffer_.data(), keySize_);
  stack.Push(&indexNo_, 1);
  stack.Push(&order_, 1);
  stack.Push(&bookmarkSlot_, 4);
  // Two flags share the byte: a loaded record that went gives 3, a loaded one still there gives 1.
  // Only the 2 is evaluated on restoring.
  const uint8_t loaded = (loaded_ ? 1 : 0) | (gone_ ? 2 : 0);
  stack.Push(&loaded, 1);
  stack.Push(&sequenceNo_, 4);
  stack.Push(&recordNo_, 4);
}

void TQlbAccessor::RestorePosition() {
  TQlbStack& stack = services_->Stack();
  stack.Pop(&recordNo_, 4);
  stack.Pop(&sequenceNo_, 4);
  uint8_t loaded = 0;
  stack.Pop(&loaded, 1);
  int32_t slot = -1;
  stack.Pop(&slot, 4);
  stack.Pop(&order_, 1);
  stack.Pop(&indexNo_, 1);
  // Must follow the pops of order and index and come before those of the keys, since keySize_
  // tells how many bytes each pop takes. Resizing also clears the buffers, which is harmless only
  // at this point.
  const int32_t keySize = KeySizeFor(order_, indexNo_);
  // The saved key size: the index of the saved order answers as it did.
  ResizeKeyBuffers(keySize > 0 ? keySize : 4);
  stack.Pop(keyBuffer_.data(), keySize_);
  stack.Pop(rangeLow_.data(), keySize_);
  stack.Pop(rangeHigh_.data(), keySize_);
  // A record that went keeps its image and its place in the list.
  gone_ = (loaded & 2) != 0;
  // The saved loaded flag is not reused: the buffer may have held other records since, so a record
  // still there is read again on next access.
  loaded_ = gone_;
  bookmarkSlot_ = gone_ ? slot : -1;
}

// Copies the position into the caller's structure instead of onto the stack, so positions kept
// this way can be restored in any order and more than once.
void TQlbAccessor::SavePositionTo(TPosition& position) const {
  const auto size = static_cast<size_t>(keySize_);
  position.Key.assign(keyBuffer_.begin(), keyBuffer_.begin() + size);
  position.Low.assign(rangeLow_.begin(), rangeLow_.begin() + size);
  position.High.assign(rangeHigh_.begin(), rangeHigh_.begin() + size);
  position.RecordNo = recordNo_;
  position.SequenceNo = sequenceNo_;
  position.Order = order_;
  position.IndexNo = indexNo_;
  position.Gone = gone_;
  position.BookmarkSlot = bookmarkSlot_;
}

void TQlbAccessor::RestorePositionFrom(const TPosition& position) {
  recordNo_ = position.RecordNo;
  sequenceNo_ = position.SequenceNo;
  order_ = position.Order;
  indexNo_ = position.IndexNo;
  const int32_t keySize = KeySizeFor(order_, indexNo_);
  const int32_t wanted = keySize > 0 ? keySize : 4;
  // Resizing clears the keys and range, so it is done only when the length differs from the
  // current one.
  if (std::max(wanted, 4) != keySize_) ResizeKeyBuffers(wanted);
  // Copies no more than both sides hold: a saved key of 20 bytes against a current size of 12
  // gives 12. Low and High were saved with the length of Key, so one size serves all three.
  const size_t size = std::min(static_cast<size_t>(keySize_), position.Key.size());
  std::memcpy(keyBuffer_.data(), position.Key.data(), size);
  std::memcpy(rangeLow_.data(), position.Low.data(), size);
  std::memcpy(rangeHigh_.data(), position.High.data(), size);
  gone_ = position.Gone;
  loaded_ = gone_;
  bookmarkSlot_ = gone_ ? position.BookmarkSlot : -1;
}

// Takes over the source's record, edit image and pending values. Mode 0 leaves this accessor's own
// order, keys and bookmark list alone; other modes take the order and keys too. Mode 2 also copies
// the list, while mode 1 moves it and leaves the source with a new one.
void TQlbAccessor::CopyPosition(TQlbAccessor& source, int32_t mode) {
  Precondition(source.relation_ == relation_, "CopyPosition between different relations");
  if (&source == this) return;
  source.RecordBuffer();  // the source's record, loaded when needed
  recordNo_ = source.recordNo_;
  sequenceNo_ = source.sequenceNo_;
  loaded_ = source.loaded_;
  gone_ = source.gone_;
  savedGone_ = source.savedGone_;
  // The bytes are copied, not the pointers, so each accessor goes on working in its own buffers.
  std::memcpy(recordBuffer_, source.recordBuffer_, static_cast<size_t>(recordSize_));
  pendingBlobs_ = source.pendingBlobs_;
  editRecordNo_ = source.editRecordNo_;
  std::memcpy(editBuffer_, source.editBuffer_, static_cast<size_t>(recordSize_));
  state_ = source.state_;
  if (mode != 0) {
    order_ = source.order_;
    indexNo_ = source.indexNo_;
    ResizeKeyBuffers(source.keySize_);
    keyBuffer_ = source.keyBuffer_;
    rangeLow_ = source.rangeLow_;
    rangeHigh_ = source.rangeHigh_;
  }
  if (mode == 2) {
    bookmarks_->Assign(*source.bookmarks_);
  } else if (mode == 1) {
    bookmarks_ = std::exchange(source.bookmarks_, std::make_unique<TQlbBookmarkList>(kBookmarkCapacity));
    source.bookmarkSlot_ = -1;
  }
  bookmarkSlot_ = gone_ && mode != 0 ? source.bookmarkSlot_ : -1;
}

// ---------------------------------------------------------------------------
// Observer operations.

void TQlbAccessor::GetObserverName(std::string& name) { name = name_; }

// The record numbered first is gone and the one numbered last now has its number. With first 3 and
// last 10, an accessor on 10 moves to 3, one on 3 is marked as gone, and one on 7 stays. Equal
// numbers mean a removal without a move.
void TQlbAccessor::RecordsChanged(int32_t first, int32_t last) {
  bool moved = false;
  // The place of a record that went is where it stood: no later move
  // changes it.
  if (gone_) {
  } else if (recordNo_ != first && recordNo_ == last) {
    // The record is the same, under its new number.
    recordNo_ = first;
    sequenceNo_ = -1;
    // The record's contents did not change, so only the number at the head of the key is replaced
    // and the loaded image stays valid.
    if (order_ == kIndexOrder) SetKeyRecordNo(keyBuffer_.data(), first);
    moved = true;
  }
  // The numbers held for the record being edited and for the return of an
  // insert follow the record too.
  if (editRecordNo_ == last && last != first && editRecordNo_ >= 1) editRecordNo_ = first;
  // The test against first comes before the one against last, so that with equal numbers the saved
  // record of an insert counts as gone and not as moved.
  if (savedGone_) {
  } else if (savedRecordNo_ == first && savedRecordNo_ >= 1 && state_ == kStateInsert) {
    // The record an insert returns to when cancelled.
    savedGone_ = true;
  } else if (savedRecordNo_ == last && last != first && savedRecordNo_ >= 1) {
    savedRecordNo_ = first;
  }

  // The current record went away. Moving on to a neighbour here would let
  // the next edit or delete act on a record the caller was never shown.
  if (!moved && !gone_ && recordNo_ == first && recordNo_ >= 1) MarkGone();
  if (bookmarks_ != nullptr) {
    // The removal has to come before the renumbering; the other way round it would take out the
    // moved record, which carries the number first by then. MarkGone has already run above, while
    // the list still knew the old place.
    bookmarks_->Remove(first);
    const int32_t i = bookmarks_->IndexOf(last);
    if (i >= 0 && last != first) bookmarks_->SetItem(i, first);
    // A record that went keeps its place in the list (a hole there now).
    if (!gone_) bookmarkSlot_ = -1;
  }
  // The handler is called last, when numbers, flags and bookmarks already agree with the change.
  if (OnRecordsChanged) OnRecordsChanged(*this, first, last);
}

// Only drops the loaded mark; the record is read again when next needed. An edit in progress is
// unaffected, as RecordBuffer() returns the edit image without looking at loaded_.
void TQlbAccessor::RecordChanged(int32_t recordNo) {
  if (recordNo == recordNo_ && !gone_) loaded_ = false;
  if (OnRecordChanged) OnRecordChanged(recordNo);
}

// Any record may have changed, so the image is dropped whatever the number. One that went keeps
// its image, since it could not be read again.
void TQlbAccessor::Reloaded() {
  if (!gone_) loaded_ = false;
  if (OnReloaded) OnReloaded();
}

void TQlbAccessor::Emptied() {
  ClearBookmarks();
  if (OnEmptied) OnEmptied();
}

// An accessor other than the default one objects while it is ordered by this index. The flag is
// only ever cleared, so an objection made earlier by another observer stands.
void TQlbAccessor::CanReleaseIndex(int16_t indexSlot, bool& allowed) {
  if (session_->DefaultAccessor(slot_) != this && order_ == kIndexOrder && indexNo_ == indexSlot) allowed = false;
}

// The event is the number of an index slot that was given up, with the later slots moving down.
// For an accessor on index 5, event 5 puts it back into physical order, event 2 makes it 4, and
// event 7 changes nothing.
void TQlbAccessor::EventReceived(int32_t event) {
  if (order_ != kIndexOrder) return;
  if (event == indexNo_) {
    SetOrder(kPhysicalOrder, kNoIndex);
  } else if (event >= 0 && event < indexNo_) {
    --indexNo_;
  }
}

// An insert in progress answers false, since only kStateEdit counts.
bool TQlbAccessor::IsEditingRecord(int32_t recordNo) {
  // The edit lock stays with the record even while the accessor looks at
  // another one.
  return state_ == kStateEdit && editRecordNo_ == recordNo;
}

// ---------------------------------------------------------------------------
// Free operations.

TQlbResult ComputeSlotCalculations(TQlbEngine& engine, uint16_t sessionNumber, uint16_t slot,
                                   uint8_t* buffer, int32_t modeMask) {
  // A missing session is an ordinary error result here, the same as for a missing table, and not a
  // broken precondition as in RequireSession.
  IQlbLocalSession* session = GetLocalSessionIntf(engine, sessionNumber);
  if (session == nullptr) return -kMsgTableNotFound;
  return ComputeSlotCalculations(*session, slot, buffer, modeMask);
}

TQlbResult ComputeSlotCalculations(IQlbLocalSession& session, uint16_t slot, uint8_t* buffer, int32_t modeMask) {
  TQlbRelation* relation = session.Relation(slot);
  if (relation == nullptr) return -kMsgTableNotFound;
  TQlbAccessor* accessor = session.DefaultAccessor(slot);
  // With no default accessor there is no view to redirect, so the calculations work on the buffer
  // alone.
  if (accessor == nullptr) return relation->ComputeCalculations(buffer, modeMask);
  // The default accessor shows the image while the calculations run, and
  // afterwards its own record again: neither its record buffer nor an edit
  // in progress is overwritten.
  struct TImage {
    TQlbAccessor* Accessor;
    uint8_t* Previous;
    // The destructor runs after the return expression has been evaluated, and also when an
    // exception leaves the function, so the accessor does not keep pointing at the caller's
    // buffer.
    ~TImage() { Accessor->RestoreBuffer(Previous); }
  } image{accessor, accessor->SubstituteBuffer(buffer)};
  return relation->ComputeCalculations(buffer, modeMask);
}

// Bit 16 works inverted: flag 1 is set when it is absent. Options 0 give 1, 16 gives 0, 32 gives 3
// and 48 gives 2; other bits are ignored.
uint8_t CompareFlagsFromFilterOptions(uint16_t options) {
  uint8_t flags = 0;
  if ((options & 16) == 0) flags |= 1;
  if ((options & 32) != 0) flags |= 2;
  return flags;
}

}  // namespace qlb
