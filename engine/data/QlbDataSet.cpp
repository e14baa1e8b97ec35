// The engine dataset's record buffers and navigation: opening and closing the
// cursor that the descendant supplies, the buffer layout (QlbDataSet.h),
// fetching in the three modes, bookmarks, record numbers, counting and the
// engine's renumbering notice. The base's ring calls in through the record-
// buffer protocol; this module calls the engine API's cursor entries and
// raises their failures through the database component's error routine.
#include "data/QlbDataSet.h"

#include <cstring>
#include <span>
#include <string>

#include "foundation/QlbResultCodes.h"
#include "foundation/vrMemory.h"

namespace qlb::data {

namespace {


// Holds the database list's lock for a traversal.
class TDatabaseListLock {
 public:
  // Released by the destructor, so an early return or an exception in the traversal cannot leave
  // the list locked. Copying is deleted because a copy would release the same lock a second time.
  explicit TDatabaseListLock(TvrSynchronizedObjectList<TQlbDatabase>& list) : list_(list) { list_.Acquire(); }
  ~TDatabaseListLock() { list_.Release(); }
  TDatabaseListLock(const TDatabaseListLock&) = delete;
  TDatabaseListLock& operator=(const TDatabaseListLock&) = delete;

 private:
  TvrSynchronizedObjectList<TQlbDatabase>& list_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Component

TQlbDataSet::TQlbDataSet(TComponent* owner)
    : TDataSet(owner),
      fieldDefsQlb_(std::make_unique<TQlbFieldDefs>(this, &FieldDefs())),
      foreignKeyDefs_(std::make_unique<TQlbForeignKeyDefs>(this, this)) {
  // Both caches start as 100 empty slots. An empty slot counts as free, and a buffer refers to its
  // slot by index, with -1 for none.
  blobCache_.resize(kCacheGrowth);
  relationCache_.resize(kCacheGrowth);
}

// By the time this destructor runs, virtual calls no longer reach a descendant's overrides. A
// descendant whose InternalClose does more than this one has to close in its own destructor.
TQlbDataSet::~TQlbDataSet() {
  // Our InternalClose must run while this part of the object still stands.
  try {
    Close();
  } catch (...) {
    // A destructor has no one to tell.
  }
}

// Copies in two stages: what any dataset has, then what this class adds. A source that is no
// dataset goes to the base. The word filter is stored directly, without passing through
// SetWordFilter.
void TQlbDataSet::Assign(const TComponent& source) {
  const auto* dataSet = dynamic_cast<const TDataSet*>(&source);
  if (dataSet == nullptr) {
    TDataSet::Assign(source);
    return;
  }
  SetFiltered(dataSet->Filtered());
  const auto* other = dynamic_cast<const TQlbDataSet*>(&source);
  if (other == nullptr) return;
  SetDatabaseName(other->databaseName_);
  cacheBlobs_ = other->cacheBlobs_;
  foreignKeyDefs_->Assign(*other->foreignKeyDefs_);
  OnResolveLink = other->OnResolveLink;
  OnProgress = other->OnProgress;
  wordFilter_ = other->wordFilter_;
}

// One trailing backslash is dropped before the comparison, so "data\" and "data" are the same name
// and do not cause a reopen.
void TQlbDataSet::SetDatabaseName(const std::string& value) {
  std::string name = value;
  if (!name.empty() && name.back() == '\\') name.pop_back();
  if (name == databaseName_) return;
  const bool reopen = Active() && !IsLoading();
  if (reopen) Close();
  // ConnectDatabase hands database_ to ForDataSet as the current choice, which wins over the name.
  // A pointer left here would keep the dataset on the old database after the reopen.
  database_ = nullptr;
  databaseName_ = std::move(name);
  if (reopen) Open();
}

// The engine's number is split by its decimal digits: 4123 gives 4, then 123 / 100 = 1, then the
// units digit 3, so the text is "5.0.10/4.1.3".
std::string TQlbDataSet::Version() const {
  const int32_t v = QlbEng::GetEngineVersion();
  return "5.0.10/" + std::to_string(v / 1000) + "." + std::to_string(v % 1000 / 100) + "." + std::to_string(v % 10);
}

// ---------------------------------------------------------------------------
// Database and errors

void TQlbDataSet::ConnectDatabase() { database_ = &TQlbDatabase::ForDataSet(database_, databaseName_); }

// Gives -1 without a database, so RaiseError can still be called before connecting or after
// InternalClose has dropped the pointer.
int16_t TQlbDataSet::SessionHandle() const { return database_ != nullptr ? database_->SessionHandle() : -1; }

void TQlbDataSet::RaiseError(const std::string& context, int32_t result) const {
  RaiseQuillbaseError(SessionHandle(), context, result);
}

// ---------------------------------------------------------------------------
// Opening and closing

void TQlbDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery && cursorHandle_ <= 0) CreateCursorHandle();
  TDataSet::OpenCursor(infoQuery);
}

void TQlbDataSet::InternalOpen() {
  // Comes first because the engine calls below work on cursorHandle_, which the descendant sets
  // here.
  CreateCursorHandle();
  canModify_ = QlbEng::CanModify(cursorHandle_) > 0;
  QlbEng::SetRenumberCallback(cursorHandle_, &TQlbDataSet::RenumberCallback);
  // RenumberCallback finds a dataset by searching its database's datasets for the cursor, so the
  // dataset has to be registered for the notices to reach its buffers.
  if (database_ != nullptr) database_->RegisterClient(this);
  SetBookmarkSize(kBookmarkSize);
  FieldDefs().Update();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  const int32_t level = QlbEng::GetTableLevel(cursorHandle_);
  const int32_t recordSize = QlbEng::GetRecordSize(cursorHandle_);
  // Checked before SetBufferLayout narrows the size to 16 bits: an error result of -1 would
  // otherwise become a record size of 65535.
  if (recordSize < 0) RaiseError("Opening dataset " + Name(), recordSize);
  tableLevel_ = static_cast<int16_t>(level);
  // Follows the binding of the fields because the layout includes CalcFieldsSize(). Buffers
  // allocated before this point would have the wrong size and offsets.
  SetBufferLayout(recordSize);
  scratchBuffer_.assign(kScratchBufferSize, 0);
  // The flag may still stand from an earlier cursor. InstallFilter does its work just when the
  // flag is clear, so without this reset the new cursor would run unfiltered.
  filterInstalled_ = false;
  InstallFilter();
}

// Derives the offsets once, so buffer access needs no further sums. With a record of 100 bytes and
// 10 bytes of calculated fields, the info block starts at 110, the relation slot is at 114, the
// position at 118, and the buffer takes 134 bytes. Buffers already allocated do not fit a changed
// layout.
void TQlbDataSet::SetBufferLayout(int32_t recordSize) {
  recordSize_ = static_cast<uint16_t>(recordSize);
  infoOffset_ = static_cast<uint16_t>(recordSize_ + CalcFieldsSize());
  relationCacheOffset_ = static_cast<uint16_t>(infoOffset_ + kRelationSlotAt);
  infoBlockOffset_ = static_cast<uint16_t>(infoOffset_ + kPositionAt);
  bufferSize_ = static_cast<uint16_t>(infoOffset_ + kInfoSize);
}

void TQlbDataSet::InternalClose() {
  if (database_ != nullptr) {
    // An implicit database may free itself here.
    TQlbDatabase* database = database_;
    // Cleared before the call, since the database may be gone when UnRegisterClient returns. The
    // local copy is not used after that either.
    database_ = nullptr;
    database->UnRegisterClient(this);
  }
  scratchBuffer_.clear();
  scratchBuffer_.shrink_to_fit();
  for (TQlbRelationCacheSlot& slot : relationCache_) slot.clear();
  ForgetColumnPlaces();
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  if (cursorHandle_ > 0) {
    QlbEng::CloseCursor(cursorHandle_);
    // A zero handle makes IsCursorOpen false and keeps a second close from passing the old handle
    // to the engine.
    cursorHandle_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Record buffers

TRecordBufferHolder TQlbDataSet::AllocRecordBuffer() {
  // make_unique clears the bytes, but zero is a valid slot index. Both slot fields therefore need
  // -1, or a fresh buffer would claim slot 0 and empty another buffer's values on release.
  TRecordBufferHolder buffer = std::make_unique<uint8_t[]>(bufferSize_);
  TvrMemory::PutInteger(buffer.get(), infoOffset_ + kBlobSlotAt, -1);
  TvrMemory::PutInteger(buffer.get(), infoOffset_ + kRelationSlotAt, -1);
  return buffer;
}

void TQlbDataSet::FreeRecordBuffer(TRecordBuffer buffer) { ReleaseBlobSlot(buffer); }

int32_t TQlbDataSet::BlobSlotOf(TRecordBuffer buffer) const {
  return TvrMemory::GetInteger(buffer, infoOffset_ + kBlobSlotAt);
}

int32_t TQlbDataSet::RelationSlotOf(TRecordBuffer buffer) const {
  return TvrMemory::GetInteger(buffer, relationCacheOffset_);
}

// Emptying the slot is what frees it. The buffer's index is reset as well, so a second release
// cannot clear the slot after another buffer has taken it. The range test covers -1 and an index
// beyond the cache.
void TQlbDataSet::ReleaseBlobSlot(TRecordBuffer buffer) {
  const int32_t slot = BlobSlotOf(buffer);
  if (slot >= 0 && slot < static_cast<int32_t>(blobCache_.size())) blobCache_[static_cast<size_t>(slot)].clear();
  TvrMemory::PutInteger(buffer, infoOffset_ + kBlobSlotAt, -1);
}

// Works as ReleaseBlobSlot does, on the relation cache: clearing the slot destroys the TRelations
// it owns, so pointers into them end here.
void TQlbDataSet::ReleaseRelationSlot(TRecordBuffer buffer) {
  const int32_t slot = RelationSlotOf(buffer);
  if (slot >= 0 && slot < static_cast<int32_t>(relationCache_.size())) {
    relationCache_[static_cast<size_t>(slot)].clear();
  }
  TvrMemory::PutInteger(buffer, relationCacheOffset_, -1);
}

// The position opens the info block.
int32_t TQlbDataSet::BufferPosition(TRecordBuffer buffer) const {
  return TvrMemory::GetInteger(buffer, infoBlockOffset_);
}

void TQlbDataSet::SetBufferPosition(TRecordBuffer buffer, int32_t value) {
  TvrMemory::PutInteger(buffer, infoBlockOffset_, value);
}

int32_t TQlbDataSet::BufferBookmark(TRecordBuffer buffer) const {
  return TvrMemory::GetInteger(buffer, infoOffset_ + kBookmarkAt);
}

// The bookmark lies at offset 13 of the info block, which need not be aligned for an integer.
// Access goes through TvrMemory instead of a cast pointer.
void TQlbDataSet::SetBufferBookmark(TRecordBuffer buffer, int32_t value) {
  TvrMemory::PutInteger(buffer, infoOffset_ + kBookmarkAt, value);
}

bool TQlbDataSet::BufferDeleted(TRecordBuffer buffer) const {
  return TvrMemory::GetByte(buffer, infoOffset_ + kDeletedAt) != 0;
}

void TQlbDataSet::SetBufferDeleted(TRecordBuffer buffer, bool value) {
  TvrMemory::PutByte(buffer, infoOffset_ + kDeletedAt, value ? 1 : 0);
}

void TQlbDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + recordSize_, 0, static_cast<size_t>(CalcFieldsSize()));
}

// Turns the buffer into one without a record. The memset stops at the end of the engine record, so
// the slot indexes survive long enough for the two releases to read them. The buffer must
// therefore come from AllocRecordBuffer, with its slot fields set.
void TQlbDataSet::InternalInitRecord(TRecordBuffer buffer) {
  std::memset(buffer, 0, recordSize_);
  ClearCalcFields(buffer);
  ReleaseBlobSlot(buffer);
  ReleaseRelationSlot(buffer);
  SetBufferPosition(buffer, 0);
  SetBookmarkFlag(buffer, bfEOF);
  SetBufferBookmark(buffer, 0);
  SetBufferDeleted(buffer, false);
}

void TQlbDataSet::FillBuffer(TRecordBuffer buffer) {
  // The cached blobs and relations belong to the record the buffer held before. Left in place,
  // they would show up as values of the new record.
  ReleaseBlobSlot(buffer);
  ReleaseRelationSlot(buffer);
  QlbEng::GetRecordBuffer(cursorHandle_, std::span<uint8_t>(buffer, recordSize_));
  const int32_t recordNo = QlbEng::GetRecordId(cursorHandle_);
  // 0 means not yet known. UpdatePositions works the number out when RecNo is asked for, which
  // spares an engine call per fetched record.
  SetBufferPosition(buffer, 0);
  SetBookmarkFlag(buffer, navigationState_ == nsBeforeFirst ? bfBOF
                          : navigationState_ == nsAfterLast ? bfEOF
                                                            : bfCurrent);
  SetBufferBookmark(buffer, recordNo);
  SetBufferDeleted(buffer, false);
  // Runs last, when the engine record and the bookmark are already in the buffer for calculations
  // that read them.
  GetCalcFields(buffer);
}

// ---------------------------------------------------------------------------
// Bookmarks

// A buffer's number is kept current by the renumberings; a bookmark handed
// out is not, so it carries how many it has missed.
void TQlbDataSet::GetBookmarkData(TRecordBuffer buffer, void* data) {
  std::memcpy(data, buffer + infoOffset_ + kBookmarkAt, kBookmarkBytes);
  const uint64_t heard = uint64_t{renumberBase_} + renumberings_.size();
  TvrMemory::PutUInt32(data, kBookmarkBytes, static_cast<uint32_t>(heard));
}

void TQlbDataSet::SetBookmarkData(TRecordBuffer buffer, const void* data) {
  SetBufferBookmark(buffer, BookmarkRecordNumber(data));
}

// Replays the renumberings logged since the bookmark was taken. For a notice with newNo 5 and
// oldNo 9, bookmark 9 becomes 5, while bookmark 5 becomes 0 because its record was deleted. The
// replay must go in log order, as a record can move several times.
int32_t TQlbDataSet::BookmarkRecordNumber(const void* bookmark) const {
  int32_t recordNo = TvrMemory::GetInteger(bookmark, 0);
  const uint32_t taken = static_cast<uint32_t>(TvrMemory::GetInteger(bookmark, kBookmarkBytes));
  const uint64_t heard = uint64_t{renumberBase_} + renumberings_.size();
  // A count above the present total cannot have come from this dataset's log as it stands, so the
  // bookmark is refused as lost.
  if (taken > heard) return 0;
  // Some renumberings the bookmark missed have been dropped from the log, so its number can no
  // longer be brought up to date.
  if (taken < renumberBase_) return 0;
  // The count becomes an index into the remaining log: with renumberBase_ 32768 and a count of
  // 32770, the replay starts at entry 2. It stops once the number is 0, so a deleted record's
  // bookmark cannot pick up a later move.
  for (size_t i = taken - renumberBase_; i < renumberings_.size() && recordNo >= 1; ++i) {
    const auto [newNo, oldNo] = renumberings_[i];
    if (recordNo == newNo) {
      recordNo = 0;
    } else if (recordNo == oldNo) {
      recordNo = newNo;
    }
  }
  return recordNo;
}

// Dropping half at once spreads the cost of the erase over many notices. renumberBase_ grows by
// the number dropped, so base plus log size remains the total heard: a full log of 65536 becomes
// 32768 entries on a base of 32768, and the new entry makes the total 65537.
void TQlbDataSet::NoteRenumbering(int32_t newNo, int32_t oldNo) {
  if (renumberings_.size() >= kRenumberLogSize) {
    const size_t dropped = kRenumberLogSize / 2;
    renumberings_.erase(renumberings_.begin(), renumberings_.begin() + static_cast<std::ptrdiff_t>(dropped));
    renumberBase_ += static_cast<uint32_t>(dropped);
  }
  renumberings_.emplace_back(newNo, oldNo);
}

TBookmarkFlag TQlbDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return static_cast<TBookmarkFlag>(TvrMemory::GetByte(buffer, infoOffset_ + kBookmarkFlagAt));
}

void TQlbDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) {
  TvrMemory::PutByte(buffer, infoOffset_ + kBookmarkFlagAt, value);
}

// Tests the translated number against the table's record count, so a bookmark of a deleted record
// (0) is invalid. It does not test whether the record passes the cursor's filter.
bool TQlbDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (bookmark.size() < kBookmarkSize) return false;
  const int32_t recordNo = BookmarkRecordNumber(bookmark.data());
  const auto relation = static_cast<QlbEng::TQlbHandle>(QlbEng::GetCursorRelation(cursorHandle_));
  return recordNo >= 1 && recordNo <= QlbEng::GetTableRecordCount(relation);
}

int32_t TQlbDataSet::CompareBookmarks(const TBookmark& first, const TBookmark& second) {
  // An empty bookmark sorts after a filled one, and two empty ones are equal. Neither case asks
  // the engine.
  if (first.empty()) return second.empty() ? 0 : 1;
  if (second.empty()) return -1;
  if (first.size() < kBookmarkSize || second.size() < kBookmarkSize) DatabaseError("Invalid bookmark", this);
  const int32_t result = QlbEng::CompareBookmarks(cursorHandle_, GetCompareOrder(), BookmarkRecordNumber(first.data()),
                                                  BookmarkRecordNumber(second.data()));
  if (result < 0) RaiseError("Comparing bookmarks", result);
  // The engine's answer is shifted to the usual signs: 0, 1 and 2 become -1, 0 and 1. Negative
  // results are errors and have been raised above.
  return result - 1;
}

std::string TQlbDataSet::GetCompareOrder() { return Filtered() ? "Markierung" : "Nummer"; }

void TQlbDataSet::InternalGotoBookmark(const void* bookmark) {
  const int32_t recordNo = BookmarkRecordNumber(bookmark);
  // A bookmark that translates to 0 fails as a missing record without asking the engine, because
  // InternalSetToRecord uses record id 0 for a buffer that has no record.
  const int32_t result = recordNo >= 1 ? QlbEng::GotoRecordId(cursorHandle_, recordNo) : kApiNoRecord;
  if (result < 0) RaiseError("Going to bookmark", result);
  navigationState_ = nsPositioned;
}

// ---------------------------------------------------------------------------
// Positioning and fetching

void TQlbDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  const int32_t target = BufferBookmark(buffer);
  // The cursor is already there, so neither it nor navigationState_ changes.
  if (target == QlbEng::GetRecordId(cursorHandle_)) return;
  if (target == 0) {
    QlbEng::GotoRecordId(cursorHandle_, 0);
  } else {
    // The cursor stands on the current buffer's record: a short move is
    // cheaper than going by number.
    int32_t distance = ActiveRecord();
    if (CurrentRecord() >= RingRecordCount()) {
      distance = ActiveRecord() - RingRecordCount();
    } else if (CurrentRecord() >= 0) {
      distance = ActiveRecord() - CurrentRecord();
    }
    // The distance is just an estimate, so the record number decides whether the skip landed. If
    // it did not, the cursor goes by number.
    const bool landed = QlbEng::Skip(cursorHandle_, distance) >= 0 && QlbEng::GetRecordId(cursorHandle_) == target;
    if (!landed) QlbEng::GotoRecordId(cursorHandle_, target);
  }
  // A target the cursor could not reach leaves the state after the last record, so a following
  // gmPrior fetch starts from GotoLast.
  navigationState_ = QlbEng::GetRecordId(cursorHandle_) == target ? nsPositioned : nsAfterLast;
}

// The cursor stands on the first record, but the state says before it. The next gmNext fetch then
// returns the first record itself instead of skipping to the second.
void TQlbDataSet::InternalFirst() {
  QlbEng::GotoFirst(cursorHandle_);
  navigationState_ = nsBeforeFirst;
}

// Outside browsing and block reading just the state is set. That is enough for fetching, since
// FetchRecord calls GotoLast itself when it reads backwards from nsAfterLast.
void TQlbDataSet::InternalLast() {
  if (State() == dsBrowse || State() == dsBlockRead) QlbEng::GotoLast(cursorHandle_);
  navigationState_ = nsAfterLast;
}

// Moves the cursor by the mode and then fills the buffer. A null buffer is allowed and makes this
// a pure move. outcome starts as grError and keeps it for engine results that mean neither a
// record nor the end of the records.
TGetResult TQlbDataSet::FetchRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck) {
  TGetResult outcome = grError;
  int32_t result = 0;
  switch (getMode) {
    case gmNext:
      // A fetch from before the first record needs GotoFirst, as Skip would pass over that record.
      // Reading backwards from after the last record mirrors this with GotoLast.
      if (navigationState_ == nsBeforeFirst) {
        result = QlbEng::GotoFirst(cursorHandle_);
        if (result > 0) {
          outcome = grOK;
          navigationState_ = nsPositioned;
        } else if (result == kApiNoRecord) {
          outcome = grEOF;
          navigationState_ = nsAfterLast;
        }
      } else {
        result = QlbEng::Skip(cursorHandle_, 1);
        outcome = result >= 0 ? grOK : result == kApiNoRecord ? grEOF : grError;
      }
      break;
    case gmPrior:
      if (navigationState_ == nsAfterLast) {
        result = QlbEng::GotoLast(cursorHandle_);
        if (result > 0) {
          outcome = grOK;
          navigationState_ = nsPositioned;
        } else if (result == kApiNoRecord) {
          outcome = grBOF;
          navigationState_ = nsBeforeFirst;
        }
      } else {
        result = QlbEng::Skip(cursorHandle_, -1);
        outcome = result >= 0 ? grOK : result == kApiNoRecord ? grBOF : grError;
      }
      break;
    case gmCurrent:
      // A skip of 0 stays on the present record and reports whether there is one. If there is
      // none, the side the cursor was on decides between grBOF and grEOF.
      result = QlbEng::Skip(cursorHandle_, 0);
      if (result >= 0) {
        outcome = grOK;
        navigationState_ = nsPositioned;
      } else if (result == kApiNoRecord) {
        outcome = navigationState_ == nsBeforeFirst ? grBOF : grEOF;
      }
      break;
  }
  if (buffer != nullptr) {
    if (outcome == grOK) {
      FillBuffer(buffer);
    } else {
      // Without a record the buffer is reset, so it cannot go on showing the one it held. This
      // happens before the error is raised.
      InternalInitRecord(buffer);
    }
  }
  if (outcome == grError && doCheck) RaiseError("Fetching record", result);
  return outcome;
}

TGetResult TQlbDataSet::GetRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck) {
  TGetResult outcome = FetchRecord(buffer, getMode, doCheck);
  // Adds the OnFilterRecord handler to FetchRecord: rejected records are passed over in the same
  // direction until one is accepted or the fetch ends.
  while (outcome == grOK && Filtered() && OnFilterRecord()) {
    if (JudgeRecord(buffer)) break;
    // With gmCurrent there is no direction to go on in, and fetching again would return the same
    // rejected record. The answer is grError without an exception.
    outcome = getMode == gmCurrent ? grError : FetchRecord(buffer, getMode, doCheck);
  }
  return outcome;
}

// Copies the engine record alone, so the caller's buffer needs RecordSize bytes and no info block.
// UpdateCursorPos comes first because the engine reads from the cursor's record, which may differ
// from the active one.
bool TQlbDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  UpdateCursorPos();
  return QlbEng::GetRecordBuffer(cursorHandle_, std::span<uint8_t>(buffer, recordSize_)) == 0;
}

void TQlbDataSet::InternalRefresh() { QlbEng::RefreshCursor(cursorHandle_, true); }

// ---------------------------------------------------------------------------
// Counting and record numbers

int32_t TQlbDataSet::GetRecordCount() {
  // The engine cannot count what an OnFilterRecord handler accepts. With one active the whole
  // cursor is walked and the handler runs on the records, so the call costs time in proportion to
  // the table.
  if (!Filtered() || !OnFilterRecord()) return QlbEng::GetRecordCount(cursorHandle_);
  const int32_t recordNo = QlbEng::GetRecordId(cursorHandle_);
  const TNavigationState state = navigationState_;
  TRecordBufferHolder buffer = AllocRecordBuffer();
  int32_t count = 0;
  // Whichever way the count ends, the cursor goes back.
  struct TRestore {
    TQlbDataSet& dataSet;
    int32_t recordNo;
    TNavigationState state;
    TRecordBuffer buffer;
    ~TRestore() {
      // restore is declared after buffer and so is destroyed before it: the memory is still there
      // when FreeRecordBuffer releases the blob slot.
      QlbEng::GotoRecordId(dataSet.cursorHandle_, recordNo);
      dataSet.navigationState_ = state;
      dataSet.FreeRecordBuffer(buffer);
    }
  } restore{*this, recordNo, state, buffer.get()};
  // Makes the first gmNext fetch start with GotoFirst, wherever the cursor stood.
  navigationState_ = nsBeforeFirst;
  while (GetRecord(buffer.get(), gmNext, true) == grOK) ++count;
  return count;
}

// Decides which number RecNo means: the place in the cursor's sequence when true, the engine's
// record number when false. UpdatePositions, SetRecNo and RenumberCallback have to agree on it.
bool TQlbDataSet::IsSequenced() { return QlbEng::GetCursorKind(cursorHandle_) == 1; }

// One unknown position is enough to recompute them all. Without a sequence, the bookmarks serve as
// positions.
void TQlbDataSet::UpdatePositions() {
  const int32_t count = RingRecordCount();
  bool known = true;
  for (int32_t i = 0; i < count && known; ++i) known = BufferPosition(Buffers(i)) != 0;
  if (known) return;
  if (!IsSequenced()) {
    for (int32_t i = 0; i < count; ++i) SetBufferPosition(Buffers(i), BufferBookmark(Buffers(i)));
    return;
  }
  UpdateCursorPos();
  const int32_t sequenceNo = QlbEng::GetSequenceNo(cursorHandle_);
  // The cursor stands on the active record after UpdateCursorPos, and the others are counted from
  // it. With sequence number 10 and active record 2, buffer 0 gets 8 and buffer 3 gets 11.
  for (int32_t i = 0; i < count; ++i) SetBufferPosition(Buffers(i), sequenceNo + (i - ActiveRecord()));
}

int32_t TQlbDataSet::GetRecNo() {
  CheckActive();
  UpdatePositions();
  return BufferPosition(ActiveBuffer());
}

void TQlbDataSet::SetRecNo(int32_t value) {
  CheckBrowseMode();
  DoBeforeScroll();
  const int32_t result = IsSequenced() ? QlbEng::GotoRecordNo(cursorHandle_, value)
                                       : QlbEng::GotoRecordId(cursorHandle_, value);
  if (result < 0) RaiseError("Setting to record number " + std::to_string(value), result);
  // The engine returns the number it reached. A different one means it stopped on another record,
  // and that is reported instead of accepted.
  if (result != value) DatabaseErrorFmt("Record %d not found", {std::to_string(value)});
  navigationState_ = nsPositioned;
  Resync(rmCenter);
  DoAfterScroll();
}

int32_t TQlbDataSet::CurrentRecordNumber() {
  if (Bof() && Eof()) return -1;
  if (State() == dsInsert) return 0;
  return BufferBookmark(ActiveBuffer());
}

// ---------------------------------------------------------------------------
// Renumbering

void TQlbDataSet::RenumberCallback(uint16_t session, int16_t cursor, int32_t newNo, int32_t oldNo) {
  if (oldNo < 0) return;
  TvrSynchronizedObjectList<TQlbDatabase>& databases = DatabaseList();
  // Held for the whole search, because databases of several threads share the list and may change
  // their session handles under this lock.
  TDatabaseListLock lock(databases);
  TvrObjectList<TQlbDatabase>& list = databases.List();
  for (int32_t i = 0; i < list.Count(); ++i) {
    TQlbDatabase* database = list.GetItem(i);
    if (database == nullptr || database->SessionHandle() != static_cast<int32_t>(session)) continue;
    for (int32_t j = 0; j < database->DataSetCount(); ++j) {
      auto* dataSet = dynamic_cast<TQlbDataSet*>(database->DataSets(j));
      if (dataSet == nullptr || dataSet->cursorHandle_ != cursor) continue;
      // Logged as well as applied to the buffers below: the buffers are corrected now, while
      // bookmarks already handed out are corrected when BookmarkRecordNumber reads them.
      dataSet->NoteRenumbering(newNo, oldNo);
      const bool sequenced = dataSet->IsSequenced();
      for (int32_t k = 0; k < dataSet->RingRecordCount(); ++k) {
        const TRecordBuffer buffer = dataSet->Buffers(k);
        const int32_t bookmark = dataSet->BufferBookmark(buffer);
        // Tested before oldNo, in the same order as BookmarkRecordNumber. With newNo 5 and oldNo
        // 9, a buffer on 5 is marked deleted and keeps its number, and a buffer on 9 now has 5.
        if (bookmark == newNo) {
          dataSet->SetBufferDeleted(buffer, true);
        } else if (bookmark == oldNo) {
          dataSet->SetBufferBookmark(buffer, newNo);
          // Without a sequence the position is the record number and moves with it. A sequence
          // position is a place in the cursor's order, so the new number must not overwrite it.
          if (!sequenced) dataSet->SetBufferPosition(buffer, newNo);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Foreign key definitions: the dataset owns and copies them.

void TQlbForeignKeyDef::Assign(const TCollectionItem& source) {
  const auto* other = dynamic_cast<const TQlbForeignKeyDef*>(&source);
  if (other == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  SetName(other->Name());
  ParentTableName = other->ParentTableName;
  ParentFields = other->ParentFields;
  ChildFields = other->ChildFields;
  UpdateAction = other->UpdateAction;
  DeleteAction = other->DeleteAction;
}

TQlbForeignKeyDefs::TQlbForeignKeyDefs(TDataSet* dataSet, TComponent* owner) : TDefCollection(dataSet, owner) {}

TQlbForeignKeyDef* TQlbForeignKeyDefs::Items(int32_t index) const {
  // The cast holds because NewItem creates the collection's items as TQlbForeignKeyDef. A change
  // of the class made there has to keep to descendants of it.
  return static_cast<TQlbForeignKeyDef*>(TCollection::Items(index));
}

TQlbForeignKeyDef* TQlbForeignKeyDefs::AddForeignKeyDef() { return static_cast<TQlbForeignKeyDef*>(Add()); }

std::unique_ptr<TCollectionItem> TQlbForeignKeyDefs::NewItem() { return std::make_unique<TQlbForeignKeyDef>(this); }

}  // namespace qlb::data
