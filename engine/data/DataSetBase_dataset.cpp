// The dataset base: opening and closing, the ring of record buffers and
// navigation, editing with its events, calculated fields and data events.
// The descendant's virtual operations move the cursor and fill the buffers.
#include <algorithm>
#include <cstring>

#include "data/DataSetBase_dataset.h"

namespace qlb::data {

namespace {

// Keeps a sliding window of records over a cursor that the virtual operations drive. The first
// recordCount_ entries of buffers_ hold the visible rows, and the next entry is a scratch slot
// where GetRecord reads before a rotation puts the row in its place. activeRecord_ is the row the
// user is on and currentRecord_ the row the cursor was last set to, so UpdateCursorPos must bring
// the two together before an operation works on the active row. Insert, Append and Edit leave
// dsBrowse, Post and Cancel return to it, and Resync then rebuilds the window around the cursor.
// Changes reach the registered sinks through DataEvent, which stays silent towards them while
// disableCount_ is above zero.
constexpr int32_t kMaxBufferCount = 1024;

}  // namespace

TDataSet::TDataSet(TComponent* owner)
    : TComponent(owner),
      fields_(std::make_unique<TFields>(this)),
      fieldDefs_(std::make_unique<TFieldDefs>(this)),
      indexDefs_(std::make_unique<TIndexDefs>(this)),
      constraints_(std::make_unique<TCheckConstraints>(this)) {}

// The descendant closes the dataset in its own destructor, while its
// operations still stand; here only the memory goes.
TDataSet::~TDataSet() {
  Destroying();
  sinks_.clear();
}

// ===========================================================================
// Opening and closing

void TDataSet::SetActive(bool value) {
  // While the component is loading, the value is only noted, and Loaded opens the dataset later.
  // Setting the value it already has fires no events.
  if (IsLoading()) {
    streamedActive_ = value;
    return;
  }
  if (value == Active()) return;
  if (value) {
    DoBeforeOpen();
    try {
      OpenCursor(false);
    } catch (...) {
      // The cleanup depends on how far opening got. If InternalOpen threw, internalOpenComplete_
      // is still false and the cursor is closed; if a later fetch threw, the dataset enters
      // dsBrowse with the rows read so far. The exception goes on to the caller either way.
      if (state_ != dsOpening) OpenCursorComplete();
      throw;
    }
    if (state_ != dsOpening) OpenCursorComplete();
  } else {
    if (!IsDestroying()) DoBeforeClose();
    // The state changes before the buffers go, so sinks hear deUpdateState while the window still
    // exists.
    SetState(dsInactive);
    CloseCursor();
    if (!IsDestroying()) DoAfterClose();
  }
}

// An info query reads only the field definitions and allocates no buffers. In dsOpening nothing is
// done here, and SetActive likewise leaves out OpenCursorComplete.
void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery)
    InternalInitFieldDefs();
  else if (state_ != dsOpening)
    DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  // Taken before InternalOpen, because fields created during opening would make the count
  // non-zero.
  defaultFields_ = FieldCount() == 0;
  InternalOpen();
  internalOpenComplete_ = true;
  // One buffer more than the window holds, so that TempBuffer has a slot even when the window is
  // full.
  SetBufListSize(bufferCount_ + 1);
  ClearBuffers();
  GetNextRecords();
  // Set after the fetch, since ActivateBuffers clears bof_ when the first record arrives.
  bof_ = true;
}

// Ends an open in one of two ways: browse state with its events, or a full close when InternalOpen
// did not finish. An empty dataset gets no AfterScroll.
void TDataSet::OpenCursorComplete() {
  if (internalOpenComplete_) {
    SetState(dsBrowse);
    DoAfterOpen();
    if (!IsEmpty()) DoAfterScroll();
  } else {
    SetState(dsInactive);
    CloseCursor();
  }
}

void TDataSet::CloseCursor() {
  ClearBuffers();
  SetBufListSize(0);
  // It may point into a buffer that has just been freed.
  calcBuffer_ = nullptr;
  InternalClose();
  internalOpenComplete_ = false;
  // Fields made from now on are persistent ones.
  defaultFields_ = false;
}

// On a closed dataset the cursor is opened just for the definitions and closed again, on success
// and on failure alike. An open one is read in place and stays open.
void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  try {
    OpenCursor(true);
  } catch (...) {
    CloseCursor();
    throw;
  }
  CloseCursor();
}

void TFieldDefs::Update() {
  if (DataSet() == nullptr) return;
  DataSet()->InitFieldDefs();
}

void TIndexDefs::Update() {
  if (DataSet() != nullptr) DataSet()->UpdateIndexDefs();
}

void TDataSet::CreateFields() {
  for (int32_t i = 0; i < fieldDefs_->Count(); ++i) {
    TFieldDef* def = fieldDefs_->Items(i);
    if (def->DataType() == ftUnknown || (def->Attributes() & faHiddenCol) != 0) continue;
    def->CreateField(this);
  }
}

void TDataSet::DestroyFields() { fields_->Clear(); }

// Ties each field to its definition or gives it a place in the calculated part of the buffer.
// Buffers are sized from calcFieldsSize_, so binding must be done before they are allocated.
// Unbinding resets the offsets and leaves calcFieldsSize_ at 0.
void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  for (int32_t i = 0; i < fields_->Count(); ++i) {
    TField* field = fields_->Fields(i);
    if (!binding) {
      field->offset_ = 0;
      continue;
    }
    if (field->fieldKind_ == fkData || field->fieldKind_ == fkInternalCalc) {
      const int32_t index = fieldDefs_->IndexOf(std::string_view(field->FieldName()));
      if (index < 0) DatabaseErrorFmt("Field '%s' not found", {field->DisplayName()}, this);
      const TFieldDef* def = fieldDefs_->Items(index);
      if (def->DataType() != field->DataType())
        DatabaseErrorFmt("Type mismatch for field '%s', expecting: %s actual: %s",
                         {field->DisplayName(), FieldTypeName(field->DataType()), FieldTypeName(def->DataType())},
                         this);
      // Size is compared just for the character types; for others a matching type is enough.
      const bool sized = field->DataType() == ftString || field->DataType() == ftFixedChar ||
                         field->DataType() == ftWideString || field->DataType() == ftFixedWideChar;
      if (sized && field->Size() != def->Size())
        DatabaseErrorFmt("Size mismatch for field '%s', expecting: %d actual: %d",
                         {field->DisplayName(), std::to_string(field->Size()), std::to_string(def->Size())}, this);
      field->fieldNo_ = def->FieldNo();
    } else {
      // Asks to be told when the lookup dataset is destroyed, so that Notification can clear the
      // pointer.
      if (field->LookupDataSet != nullptr) field->LookupDataSet->FreeNotification(this);
      field->fieldNo_ = 0;
      field->offset_ = calcFieldsSize_;
      // The extra byte is the flag that tells a value from null. Two fields with data sizes 4 and
      // 8 get offsets 0 and 5, and calcFieldsSize_ ends at 14.
      calcFieldsSize_ += field->DataSize() + 1;
    }
  }
}

// The base call comes first because SetActive merely stores the value again for as long as
// IsLoading holds.
void TDataSet::Loaded() {
  TComponent::Loaded();
  if (streamedActive_) {
    streamedActive_ = false;
    SetActive(true);
  }
}

void TDataSet::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != opRemove) return;
  for (int32_t i = 0; i < fields_->Count(); ++i) {
    TField* field = fields_->Fields(i);
    if (static_cast<TComponent*>(field->LookupDataSet) == component) field->LookupDataSet = nullptr;
  }
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

// ===========================================================================
// Buffers

TRecordBufferHolder TDataSet::AllocRecordBuffer() {
  // A negative record size counts as 0. The array starts zeroed, so the flags of calculated fields
  // begin as null.
  const auto size = static_cast<size_t>(std::max(GetRecordSize(), 0) + calcFieldsSize_);
  return std::make_unique<uint8_t[]>(size);
}

// Shrinks from the back, so the rows at the front keep their buffers. FreeRecordBuffer sees each
// buffer before its memory is released.
void TDataSet::SetBufListSize(int32_t value) {
  while (static_cast<int32_t>(buffers_.size()) > value) {
    FreeRecordBuffer(buffers_.back().get());
    buffers_.pop_back();
  }
  while (static_cast<int32_t>(buffers_.size()) < value) buffers_.push_back(AllocRecordBuffer());
}

// Resizes the window, with the count held between 1 and kMaxBufferCount. On a closed dataset only
// the number is stored, and DoInternalOpen allocates from it later.
void TDataSet::SetBufferCount(int32_t value) {
  value = std::clamp(value, 1, kMaxBufferCount);
  if (value == bufferCount_) return;
  if (buffers_.empty()) {
    bufferCount_ = value;
    return;
  }
  if (recordCount_ > value) {
    // The active record stays; the records before it go first.
    const int32_t drop = recordCount_ - value;
    // With 10 rows, active row 7 and a new count of 4, drop is 6 and front is 6: rows 6 to 9 stay
    // and the active index becomes 1. With active row 2, front is 2, rows 2 to 5 stay and the
    // other four fall off the end.
    const int32_t front = std::min(drop, activeRecord_);
    std::rotate(buffers_.begin(), buffers_.begin() + front, buffers_.begin() + recordCount_);
    activeRecord_ -= front;
    if (currentRecord_ >= 0) currentRecord_ -= front;
    recordCount_ = value;
    // The row the cursor stood on has left the window, so its index no longer means anything.
    if (currentRecord_ < 0 || currentRecord_ >= recordCount_) CursorPosChanged();
  }
  SetBufListSize(value + 1);
  bufferCount_ = value;
  // Fills the new room from below first, then from above if the records after the window run out.
  // After a shrink both loops end at once.
  if (state_ == dsBrowse && recordCount_ > 0) {
    GetNextRecords();
    GetPriorRecords();
  }
  DataEvent(deLayoutChange, 0);
}

// Moves just the index, not the cursor, and ignores one outside the window. The old index is
// returned so that a caller can put it back.
int32_t TDataSet::SetActiveRecordIndex(int32_t index) {
  const int32_t old = activeRecord_;
  if (index >= 0 && index < recordCount_) activeRecord_ = index;
  return old;
}

TRecordBuffer TDataSet::ActiveBuffer() const {
  if (activeRecord_ < 0 || activeRecord_ >= static_cast<int32_t>(buffers_.size())) return nullptr;
  return buffers_[static_cast<size_t>(activeRecord_)].get();
}

TRecordBuffer TDataSet::TempBuffer() const { return Buffers(recordCount_); }

TRecordBuffer TDataSet::Buffers(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(buffers_.size())) return nullptr;
  return buffers_[static_cast<size_t>(index)].get();
}

// Picks the buffer that field access works on. During calculation this is calcBuffer_, which may
// belong to a row other than the active one. Null means there is no record to read.
TRecordBuffer TDataSet::GetActiveRecBuf() const {
  switch (state_) {
    case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert: return ActiveBuffer();
    case dsCalcFields:
    case dsInternalCalc: return calcBuffer_;
    default: return nullptr;
  }
}

// Resets the counters only; the buffers stay allocated for reuse. With no rows the dataset is at
// both ends, so bof_ and eof_ are both true.
void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

// Declares slot 0 to be the only row, so the caller must make sure the fetched record ends up
// there.
void TDataSet::ActivateBuffers() {
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

// Moves the cursor to a window row by the bookmark in its buffer. Rows flagged bfBOF or bfEOF have
// no record to go to, so the cursor goes to that end instead. Nothing is called if the index
// already matches.
void TDataSet::SetCurrentRecord(int32_t index) {
  if (currentRecord_ == index) return;
  TRecordBuffer buffer = Buffers(index);
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted: InternalSetToRecord(buffer); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  currentRecord_ = index;
}

// Fetches the record after the last window row. A failed or empty read leaves the rows as they are
// and returns false.
bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (recordCount_ > 0) {
    SetCurrentRecord(recordCount_ - 1);
    // The cursor was set from the new row's own bookmark, so it already stands on the record
    // wanted; gmNext would step past it.
    if (state_ == dsInsert && currentRecord_ == activeRecord_ && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
      mode = gmCurrent;
  }
  const bool ok = GetRecord(TempBuffer(), mode, true) == grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else if (recordCount_ < bufferCount_) {
      ++recordCount_;
    } else {
      // With a full window of three, A B C and scratch D become B C D with A as scratch.
      // activeRecord_ is untouched, so the same index now names the following record.
      MoveBuffer(0, recordCount_);
    }
    currentRecord_ = recordCount_ - 1;
  } else {
    CursorPosChanged();
  }
  return ok;
}

bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0) SetCurrentRecord(0);
  const bool ok = GetRecord(TempBuffer(), gmPrior, true) == grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else {
      // The scratch record goes to the front. In a full window of three, A B C and scratch Z
      // become Z A B with C as scratch.
      MoveBuffer(recordCount_, 0);
      if (recordCount_ < bufferCount_) {
        ++recordCount_;
        // The rows moved down by one, so the index follows to keep the same record active.
        ++activeRecord_;
      }
    }
    currentRecord_ = 0;
  } else {
    CursorPosChanged();
  }
  return ok;
}

// The size test comes first, so a full window is never scrolled by this loop.
int32_t TDataSet::GetNextRecords() {
  int32_t count = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++count;
  return count;
}

int32_t TDataSet::GetPriorRecords() {
  int32_t count = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++count;
  return count;
}

// Rotates the owning pointers, not the record bytes. A TRecordBuffer taken earlier still points to
// the same record, but its index may have changed.
void TDataSet::MoveBuffer(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex) return;
  if (curIndex < newIndex)
    std::rotate(buffers_.begin() + curIndex, buffers_.begin() + curIndex + 1, buffers_.begin() + newIndex + 1);
  else
    std::rotate(buffers_.begin() + newIndex, buffers_.begin() + curIndex, buffers_.begin() + curIndex + 1);
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // Set last as the default; Insert on an empty window and Append then replace it with bfBOF or
  // bfEOF.
  SetBookmarkFlag(buffer, bfInserted);
}

// ===========================================================================
// Navigation

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecord();
    GetNextRecords();
  } catch (...) {
    bof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  // Fetching the first record cleared bof_, so it is set again here. The failure path does the
  // same and still tells the sinks, because the old rows are gone.
  bof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

// Mirror of First. GetPriorRecord raises activeRecord_ with each row it adds in front, so the
// active row ends up last: index 2 in a full window of three.
void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecord();
    GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  eof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

// Returns the signed number of steps taken, which falls short of distance when an end is reached.
// That end sets eof_ or bof_.
int32_t TDataSet::MoveBy(int32_t distance) {
  CheckBrowseMode();
  int32_t result = 0;
  DoBeforeScroll();
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    // Tells sinks how far the rows shifted, negative when moving forward. In a full window of
    // three with active row 1, MoveBy(3) steps once inside the window and shifts twice, giving a
    // scrollCount of -2 and a result of 3.
    int32_t scrollCount = 0;
    try {
      while (distance > 0) {
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else {
          const int32_t shift = recordCount_ < bufferCount_ ? 0 : 1;
          if (GetNextRecord()) {
            scrollCount -= shift;
          } else {
            eof_ = true;
            break;
          }
        }
        --distance;
        ++result;
      }
      while (distance < 0) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else {
          const int32_t shift = recordCount_ < bufferCount_ ? 0 : 1;
          if (GetPriorRecord()) {
            scrollCount += shift;
          } else {
            bof_ = true;
            break;
          }
        }
        ++distance;
        --result;
      }
    } catch (...) {
      DataEvent(deDataSetScroll, scrollCount);
      throw;
    }
    DataEvent(deDataSetScroll, scrollCount);
    DoAfterScroll();
  }
  return result;
}

// Rebuilds the window around the cursor's record. With rmExact a missing record is an error;
// otherwise the next and then the prior record stand in, and if there is none the window becomes
// empty.
void TDataSet::Resync(TResyncMode mode) {
  if ((mode & rmExact) != 0) {
    CursorPosChanged();
    if (GetRecord(TempBuffer(), gmCurrent, true) != grOK) DatabaseError("Record not found", this);
  } else if (GetRecord(TempBuffer(), gmCurrent, false) != grOK && GetRecord(TempBuffer(), gmNext, false) != grOK &&
             GetRecord(TempBuffer(), gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // The number of rows wanted above the record: half the window for rmCenter, so 4 of 10, or else
  // as many as before, so the row keeps its place. It must be read before ActivateBuffers resets
  // activeRecord_.
  int32_t count = (mode & rmCenter) != 0 ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    // Tops up from above when too few records follow.
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
  Fire(BeforeRefresh);
  CheckBrowseMode();
  // Puts the cursor on the active row, so that Resync looks for that record first.
  UpdateCursorPos();
  try {
    InternalRefresh();
  } catch (...) {
    Resync(0);
    throw;
  }
  Resync(0);
  Fire(AfterRefresh);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      // Sinks hand over pending input here, which can set modified_, so this must come before the
      // test. A changed record is posted and an untouched one is cancelled.
      UpdateRecord();
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case dsSetKey: Post(); break;
    default: break;
  }
}

int32_t TDataSet::GetRecordCount() { return -1; }

bool TDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  (void)buffer;
  return false;
}

// ===========================================================================
// Bookmarks

TBookmark TDataSet::GetBookmark() {
  TBookmark bookmark;
  const bool available = (state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) && !IsEmpty() &&
                         GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
  if (!available || bookmarkSize_ <= 0) return bookmark;
  bookmark.resize(static_cast<size_t>(bookmarkSize_));
  GetBookmarkData(ActiveBuffer(), bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  if (static_cast<int32_t>(bookmark.size()) < bookmarkSize_) DatabaseError("Invalid bookmark", this);
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  // Throws if the marked record is gone, instead of settling on a neighbour.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) {
  (void)bookmark;
  return false;
}

int32_t TDataSet::CompareBookmarks(const TBookmark& first, const TBookmark& second) {
  (void)first;
  (void)second;
  return 0;
}

// ===========================================================================
// Editing

void TDataSet::CheckCanModify() {
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

// Throws at the first empty required field. Read-only and non-data fields are passed over, as the
// user could not fill them.
void TDataSet::CheckRequiredFields() {
  for (int32_t i = 0; i < fields_->Count(); ++i) {
    TField* field = fields_->Fields(i);
    if (field->Required() && !field->ReadOnly() && field->FieldKind() == fkData && field->IsNull())
      DatabaseErrorFmt("Field '%s' must have a value", {field->DisplayName()}, this);
  }
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

// Runs an edit, post or delete and lets the error event decide what follows a database error.
// Without a handler, or if it leaves the action alone, the original exception is rethrown; daAbort
// throws EAbort instead; other actions try again. The cursor is set anew before each try because a
// handler may have moved it.
void TDataSet::CheckOperation(void (TDataSet::*operation)(), const TDataSetErrorEvent& errorEvent) {
  for (;;) {
    try {
      UpdateCursorPos();
      (this->*operation)();
      return;
    } catch (EDatabaseError& error) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(*this, error, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
    }
  }
}

// Pending edits are settled and write access is checked before the events fire or the window
// changes.
void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // Undoes the insert when the new-record handler throws, then reads the stored rows back.
    UpdateCursorPos();
    InternalCancel();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  // Values filled in by the new-record handler do not count as edits, so leaving an untouched new
  // row cancels it instead of posting.
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // The scratch buffer becomes the new row and pushes the active one down. With three full rows A
  // B C and B active, the order becomes A, new, B, with C as scratch.
  MoveBuffer(recordCount_, activeRecord_);
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  if (recordCount_ == 0) {
    SetBookmarkFlag(buffer, bfBOF);
  } else {
    std::vector<uint8_t> next(static_cast<size_t>(std::max(bookmarkSize_, 1)));
    // The new row borrows the bookmark of the row it pushed down, so setting the cursor from it
    // leads to the place of the insert.
    GetBookmarkData(Buffers(activeRecord_ + 1), next.data());
    SetBookmarkData(buffer, next.data());
  }
  if (recordCount_ < bufferCount_) ++recordCount_;
  try {
    InternalInsert();
  } catch (...) {
    SetCurrentRecord(activeRecord_);
    Resync(0);
    throw;
  }
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = Buffers(0);
  InitRecord(buffer);
  SetBookmarkFlag(buffer, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  // The bfEOF flag sends the cursor to the end, and the rows read from there go in above the new
  // one. In a full window of three the new row ends at index 2.
  GetPriorRecords();
  try {
    InternalInsert();
  } catch (...) {
    Resync(0);
    throw;
  }
  EndInsertAppend();
}

// Does nothing if an edit or insert is already under way, and turns into Insert when there are no
// rows.
void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  // Runs before the state changes, so a refused edit leaves the dataset in dsBrowse.
  CheckOperation(&TDataSet::InternalEdit, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::UpdateRecord() {
  if (!IsWriteState(state_)) DatabaseError("Dataset not in edit or insert mode", this);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::Post() {
  UpdateRecord();
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  // If this throws, the state is still edit or insert, so the user's values stay in place for
  // another try.
  CheckOperation(&TDataSet::InternalPost, OnPostError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterPost();
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Remembered now because SetState changes state_. Cancelling an insert leaves the new row for
  // another, which counts as a scroll.
  const bool scrollEvents = state_ == dsInsert;
  if (scrollEvents) DoBeforeScroll();
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterCancel();
  if (scrollEvents) DoAfterScroll();
}

void TDataSet::Delete() {
  CheckActive();
  // A row being inserted is not stored yet, so dropping it is a cancel.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) DatabaseError("Cannot perform this operation on an empty dataset", this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation(&TDataSet::InternalDelete, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // The deleted record cannot be found again, so the window settles on a neighbour or becomes
  // empty.
  Resync(0);
  DoAfterDelete();
  DoAfterScroll();
}

// Assigns by position. Fields beyond the given values keep what they have.
void TDataSet::SetFields(const std::vector<TQlbValue>& values) {
  if (static_cast<int32_t>(values.size()) > fields_->Count())
    DatabaseError("More values than fields", this);
  for (size_t i = 0; i < values.size(); ++i) fields_->Fields(static_cast<int32_t>(i))->SetAsVariant(values[i]);
}

// If setting the values or posting throws, the insert stays pending for the caller to post or
// cancel.
void TDataSet::InsertOrAppendRecord(const std::vector<TQlbValue>& values, bool append) {
  if (append)
    Append();
  else
    Insert();
  SetFields(values);
  Post();
}

void TDataSet::AppendRecord(const std::vector<TQlbValue>& values) { InsertOrAppendRecord(values, true); }

// ===========================================================================
// Calculated fields

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (calcFieldsSize_ <= 0 || buffer == nullptr) return;
  const TDataSetState saved = state_;
  // Assigned directly, because SetState would clear modified_ and send an event for a passing
  // state. The old state comes back on both paths.
  state_ = dsCalcFields;
  try {
    CalculateFields(buffer);
  } catch (...) {
    state_ = saved;
    throw;
  }
  state_ = saved;
}

// Lookup fields are filled before the OnCalcFields handler runs, so it can build on them. In
// dsInternalCalc the calculated part is neither cleared nor looked up.
void TDataSet::CalculateFields(TRecordBuffer buffer) {
  calcBuffer_ = buffer;
  if (state_ != dsInternalCalc) {
    ClearCalcFields(calcBuffer_);
    for (int32_t i = 0; i < fields_->Count(); ++i) {
      TField* field = fields_->Fields(i);
      if (field->FieldKind() == fkLookup) CalcLookupValue(field);
    }
  }
  DoOnCalcFields();
}

// Zeroing also clears each field's flag byte, which makes the calculated fields null.
void TDataSet::ClearCalcFields(TRecordBuffer buffer) {
  if (buffer == nullptr || calcFieldsSize_ <= 0) return;
  std::memset(buffer + CalcFieldsOffset(), 0, static_cast<size_t>(calcFieldsSize_));
}

void TDataSet::DoOnCalcFields() {
  if (OnCalcFields) OnCalcFields(*this);
}

// The first byte is the flag and the value follows it. A null buffer asks only whether there is a
// value.
bool TDataSet::GetCalcFieldData(TRecordBuffer recordBuffer, TField* field, void* buffer) {
  if (recordBuffer == nullptr) return false;
  const uint8_t* part = recordBuffer + CalcFieldsOffset() + field->Offset();
  if (part[0] == 0) return false;
  if (buffer != nullptr) std::memcpy(buffer, part + 1, static_cast<size_t>(field->DataSize()));
  return true;
}

// A null buffer stores null and wipes the old value.
void TDataSet::SetCalcFieldData(TRecordBuffer recordBuffer, TField* field, const void* buffer) {
  if (recordBuffer == nullptr) return;
  uint8_t* part = recordBuffer + CalcFieldsOffset() + field->Offset();
  part[0] = buffer != nullptr ? 1 : 0;
  if (buffer != nullptr)
    std::memcpy(part + 1, buffer, static_cast<size_t>(field->DataSize()));
  else
    std::memset(part + 1, 0, static_cast<size_t>(field->DataSize()));
}

void TDataSet::CalcLookupValue(TField* field) {
  TDataSet* lookupDataSet = field->LookupDataSet;
  // Without an open lookup dataset the field stays null, as CalculateFields has just cleared it.
  if (lookupDataSet == nullptr || !lookupDataSet->Active()) return;
  const TQlbValue keys = FieldValues(field->KeyFields);
  field->SetAsVariant(lookupDataSet->Lookup(field->LookupKeyFields, keys, field->LookupResultField));
}

// ===========================================================================
// Fields and values

TQlbValue TDataSet::FieldValues(std::string_view fieldNames) const {
  std::vector<TField*> list;
  GetFieldList(list, fieldNames);
  if (list.size() == 1) return list[0]->AsVariant();
  std::vector<TQlbValue> values;
  values.reserve(list.size());
  for (TField* field : list) values.push_back(field->AsVariant());
  return TQlbValue(std::move(values));
}

void TDataSet::GetFieldList(std::vector<TField*>& list, std::string_view fieldNames) const {
  list.clear();
  for (const std::string& name : SplitFieldNames(fieldNames)) list.push_back(FieldByName(name));
}

bool TDataSet::GetFieldData(TField* field, void* buffer) {
  (void)field;
  (void)buffer;
  return false;
}

bool TDataSet::GetFieldData(TField* field, void* buffer, bool nativeFormat) {
  (void)nativeFormat;
  return GetFieldData(field, buffer);
}

void TDataSet::SetFieldData(TField* field, const void* buffer) {
  (void)field;
  (void)buffer;
}

void TDataSet::SetFieldData(TField* field, const void* buffer, bool nativeFormat) {
  (void)nativeFormat;
  SetFieldData(field, buffer);
}

std::unique_ptr<TvrStream> TDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  (void)mode;
  // There is no return statement, so this relies on DatabaseErrorFmt throwing.
  DatabaseErrorFmt("Cannot read the contents of field '%s'", {field->DisplayName()}, this);
}

// ===========================================================================
// State and data events

void TDataSet::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  // Each real change of state starts with a clean flag, so a new edit is not taken for a modified
  // one.
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

// Switches state without telling the sinks and mutes them until RestoreState. The two must be
// paired, with the returned state passed back.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  const TDataSetState old = state_;
  state_ = value;
  ++disableCount_;
  return old;
}

void TDataSet::RestoreState(TDataSetState value) {
  state_ = value;
  // Unlike EnableControls, this sends no catch-up event.
  --disableCount_;
}

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  // For this event info carries the TField pointer. This part runs even while controls are
  // disabled, so modified_ and the calculated fields stay right.
  if (event == deFieldChange) {
    auto* field = reinterpret_cast<TField*>(info);
    if (field != nullptr && (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc)) {
      modified_ = true;
      // Only a change to a data field triggers recalculation, and not while a search key is being
      // entered.
      if (state_ != dsSetKey && calcFieldsSize_ > 0 && autoCalcFields_ && field->FieldKind() == fkData)
        GetCalcFields(ActiveBuffer());
    }
    if (field != nullptr) field->Change();
  }
  if (disableCount_ == 0) {
    // A copy: a sink may register or leave while it hears the event.
    const std::vector<IDataEventSink*> sinks = sinks_;
    for (IDataEventSink* sink : sinks) sink->DataEvent(event, info);
  } else if ((event == deUpdateState && state_ == dsInactive) || event == deLayoutChange) {
    // Events are dropped while disabled, but a close or layout change is remembered, so
    // EnableControls sends deLayoutChange in place of deDataSetChange.
    enableEvent_ = deLayoutChange;
  }
}

// Calls nest; only the outermost records the state to compare with later.
void TDataSet::DisableControls() {
  if (disableCount_ == 0) {
    disableState_ = state_;
    enableEvent_ = deDataSetChange;
  }
  ++disableCount_;
}

// Extra calls are ignored. After the outermost one, a changed state is announced first, and the
// catch-up event follows only if the dataset was open at both ends.
void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  if (--disableCount_ != 0) return;
  if (disableState_ != state_) DataEvent(deUpdateState, 0);
  if (disableState_ != dsInactive && state_ != dsInactive) DataEvent(enableEvent_, 0);
}

// Null and repeated sinks are ignored. The pointers are not owned, so a sink must unregister
// before it is destroyed.
void TDataSet::RegisterDataEventSink(IDataEventSink* sink) {
  if (sink != nullptr && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void TDataSet::UnRegisterDataEventSink(IDataEventSink* sink) { std::erase(sinks_, sink); }

// ===========================================================================
// Filters and finding

void TDataSet::SetFiltered(bool value) { filtered_ = value; }

void TDataSet::SetFilterText(const std::string& value) { filterText_ = value; }

void TDataSet::SetFilterOptions(TFilterOptions value) { filterOptions_ = value; }

void TDataSet::SetOnFilterRecord(TFilterRecordEvent value) { onFilterRecord_ = std::move(value); }

bool TDataSet::FindRecord(bool restart, bool goForward) {
  (void)restart;
  (void)goForward;
  return false;
}

bool TDataSet::FindFirst() { return FindRecord(true, true); }
bool TDataSet::FindLast() { return FindRecord(true, false); }
bool TDataSet::FindNext() { return FindRecord(false, true); }
bool TDataSet::FindPrior() { return FindRecord(false, false); }

bool TDataSet::Locate(const std::string& keyFields, const TQlbValue& keyValues, TLocateOptions options) {
  (void)keyFields;
  (void)keyValues;
  (void)options;
  return false;
}

TQlbValue TDataSet::Lookup(const std::string& keyFields, const TQlbValue& keyValues, const std::string& resultFields) {
  (void)keyFields;
  (void)keyValues;
  (void)resultFields;
  return {};
}

}  // namespace qlb::data
