// The local cursor: cursor table, construction, record operations, columns,
// navigation, the upkeep of its lists and record copying.
#include "api/QlbCursor.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbServices.h"
#include "foundation/vrClasses.h"
#include "sql/QlbExpression.h"
#include "sql/QlbQueryExecPlan.h"
#include "tables/QlbColumnCodecs.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

// ---------------------------------------------------------------------------
// The cursor table

namespace {

// Entry h - 1 holds the cursor of handle h. Sessions on several threads
// open and close cursors at once: every look at an entry holds the mutex,
// and a cursor is made, opened, cleared and freed outside it. Each entry
// also keeps its cursor's session, so that a handle can be told apart by
// session without touching a cursor another thread may be freeing.
class TCursorTable : public TQlbEnginePart {
 public:
  ~TCursorTable() override { ShutDown(); }

  // Every cursor abandons its pending insert or edit and clears its lists
  // while the others are still there, then goes.
  void ShutDown() EXCLUDES(mutex_) {
    // Handles go in ascending order, and Clear runs while the cursor still sits in its entry, so a
    // lookup made during its Cancel still finds it. The entry is emptied after that.
    for (int32_t h = 1; h <= kCursorTableSize; ++h) {
      TQlbCursor* cursor = Find(h);
      if (cursor == nullptr) continue;
      cursor->Clear();
      // Put has released the mutex by the time it returns, so the cursor dies at the end of this
      // pass without the lock held.
      std::unique_ptr<TQlbCursor> old = Put(h, nullptr, 0);
    }
  }

  // The mutex covers the lookup, not the life of the cursor: the plain pointer is good until
  // someone puts another cursor, or null, under the same handle. The handle must already be known
  // to lie in the table.
  TQlbCursor* Find(int32_t handle) EXCLUDES(mutex_) {
    TvrLockGuard<TvrMutex> lock(mutex_);
    return entries_[Index(handle)].Cursor.get();
  }

  // An empty or merely reserved entry answers 0.
  int32_t SessionOf(int32_t handle) EXCLUDES(mutex_) {
    TvrLockGuard<TvrMutex> lock(mutex_);
    return entries_[Index(handle)].Session;
  }

  // The entry's old cursor, for the caller to free outside the mutex.
  std::unique_ptr<TQlbCursor> Put(int32_t handle, std::unique_ptr<TQlbCursor> cursor, int32_t session)
      EXCLUDES(mutex_) {
    // Both outcomes of an opening end here. Putting the cursor fulfils the reservation, and
    // putting null gives the handle back. A reserved handle that gets neither stays taken, because
    // LowestFree passes it over.
    TvrLockGuard<TvrMutex> lock(mutex_);
    TEntry& entry = entries_[Index(handle)];
    entry.Reserved = false;
    entry.Session = cursor != nullptr ? session : 0;
    return std::exchange(entry.Cursor, std::move(cursor));
  }

  // Finding and reserving happen under one lock, so two threads opening at once cannot get the
  // same handle. Without reserve the answer is a mere look that another thread may overtake. With
  // 1 and 2 open and 3 reserved the answer is 4; a full table gives 0.
  int32_t LowestFree(bool reserve) EXCLUDES(mutex_) {
    TvrLockGuard<TvrMutex> lock(mutex_);
    for (int32_t h = 1; h <= kCursorTableSize; ++h) {
      TEntry& entry = entries_[Index(h)];
      if (entry.Cursor != nullptr || entry.Reserved) continue;
      entry.Reserved = reserve;
      return h;
    }
    return 0;
  }

 private:
  struct TEntry {
    std::unique_ptr<TQlbCursor> Cursor;
    int32_t Session = 0;
    // Handed out to an opening cursor, not set yet.
    bool Reserved = false;
  };

  // Handle 1 is entry 0. Handle 0 would wrap to a huge index, so handles from outside pass
  // IsTableHandle first.
  static size_t Index(int32_t handle) { return static_cast<size_t>(handle - 1); }

  TvrMutex mutex_;
  std::array<TEntry, kCursorTableSize> entries_ GUARDED_BY(mutex_);
};

TCursorTable& CursorTable(TQlbEngine& engine) {
  return engine.Part<TCursorTable>(TQlbEnginePartKind::kCursorTable);
}

bool IsTableHandle(int32_t handle) { return handle >= 1 && handle <= kCursorTableSize; }

}  // namespace

// A handle outside the table and an empty entry look the same to the caller: null.
TQlbCursor* GetCursor(TQlbEngine& engine, int32_t handle) {
  return IsTableHandle(handle) ? CursorTable(engine).Find(handle) : nullptr;
}

int32_t SessionOfCursorEntry(TQlbEngine& engine, int32_t handle) {
  return IsTableHandle(handle) ? CursorTable(engine).SessionOf(handle) : 0;
}

void SetCursor(TQlbEngine& engine, int32_t handle, std::unique_ptr<TQlbCursor> cursor) {
  // The cursor was passed by value, so a handle outside the table also means that the cursor is
  // destroyed on return.
  if (!IsTableHandle(handle)) return;
  // The session is worked out before the call below, because the move leaves this pointer empty.
  // It comes from the relation handle, so it stays readable in the entry without touching the
  // cursor.
  const int32_t session = cursor != nullptr ? SessionOfHandle(cursor->RelationHandle()) : 0;
  // The old cursor goes after the entry holds the new one, so that its
  // destruction never sees a half-changed table.
  std::unique_ptr<TQlbCursor> old = CursorTable(engine).Put(handle, std::move(cursor), session);
}

int32_t LowestFreeCursorHandle(TQlbEngine& engine) { return CursorTable(engine).LowestFree(false); }

int32_t ReserveCursorHandle(TQlbEngine& engine) { return CursorTable(engine).LowestFree(true); }

void ShutDownCursors(TQlbEngine& engine) { CursorTable(engine).ShutDown(); }

// The forms without an engine work on the default engine's table; a handle is meaningful only
// together with the engine that gave it out.
TQlbCursor* GetCursor(int32_t handle) { return GetCursor(TQlbEngine::Default(), handle); }

void SetCursor(int32_t handle, std::unique_ptr<TQlbCursor> cursor) {
  SetCursor(TQlbEngine::Default(), handle, std::move(cursor));
}

int32_t LowestFreeCursorHandle() { return LowestFreeCursorHandle(TQlbEngine::Default()); }

int32_t ReserveCursorHandle() { return ReserveCursorHandle(TQlbEngine::Default()); }

int32_t SessionOfCursorEntry(int32_t handle) { return SessionOfCursorEntry(TQlbEngine::Default(), handle); }

void ShutDownCursors() { ShutDownCursors(TQlbEngine::Default()); }

// ---------------------------------------------------------------------------
// Helpers

namespace {

// Records an error that the operation below left unrecorded.
void RecordUnlessRecorded(TQlbServices& services, TQlbResult result) {
  // Results are negated message numbers: -43 is recorded as message 43, unless ErrorCode() already
  // reads -43. A different error recorded earlier does not stop this one.
  if (result < 0 && services.ErrorCode() != result) services.SetError(static_cast<int16_t>(-result), "");
}

// The session's comparison mode for the length of a scope.
class TCompareModeScope {
 public:
  // The old flags are saved before the new ones are set and come back in the destructor, so an
  // exception out of a condition cannot leave the session in the wrong mode.
  TCompareModeScope(TQlbServices& services, uint8_t flags) : services_(services), saved_(services.CompareFlags()) {
    services_.SetCompareFlags(flags);
  }
  ~TCompareModeScope() { services_.SetCompareFlags(saved_); }
  TCompareModeScope(const TCompareModeScope&) = delete;
  TCompareModeScope& operator=(const TCompareModeScope&) = delete;

 private:
  TQlbServices& services_;
  uint8_t saved_;
};

// Clears a flag on every way out of a scope.
class TFlagScope {
 public:
  // The flag ends as false, not as its former value, so two scopes on the same flag must not be
  // nested: the inner one would clear it for the rest of the outer.
  explicit TFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TQlbCursor::TQlbCursor(int16_t cursorHandle, std::string_view accessorName, uint16_t slot, TQlbLocalSession& session)
    : session_(&session),
      slot_(slot),
      relationHandle_(session.RelationHandle(slot)),
      accessor_(std::make_unique<TQlbAccessor>(session, accessorName, slot)),
      markList_(std::make_unique<TQlbBookmarkList>(kListCapacity)),
      savedList_(std::make_unique<TQlbBookmarkList>(kListCapacity)),
      cursorHandle_(cursorHandle) {
  // Another process changed the table, or a suspension of notifications
  // ended; or a record was stored here through another accessor.
  accessor_->OnReloaded = [this] { RecordsChanged(); };
  // The cursor's own posts are left out because UpdateListsAfterPost corrects the lists in place;
  // marking them stale here would force a full rebuild after each post.
  accessor_->OnRecordChanged = [this](int32_t) {
    if (!posting_) RecordsChanged();
  };
  accessor_->OnEmptied = [this] { BookmarksCleared(); };
  // A deletion moves the last record into the freed number.
  accessor_->OnRecordsChanged = [this](TQlbAccessor&, int32_t first, int32_t last) { RecordRenumbered(first, last); };
}

TQlbCursor::~TQlbCursor() = default;

uint16_t TQlbCursor::SessionNumber() const { return session_->SessionNumber(); }

void TQlbCursor::SetRelationCursor(int16_t sourceCursor) {
  // From here on Rebuild leaves this cursor's lists and order alone, unless it is linked to a
  // master.
  relationCursor_ = true;
  sourceCursor_ = sourceCursor;
}

int32_t TQlbCursor::Open() {
  // Both sets are fixed at opening. Refresh later synchronises their union, so the cursor's own
  // table and those it depends on are checked for changes together.
  relationSet_ = RelationSetOf(slot_);
  dependencySet_ = RelationSetPlus(Relation().DependencySet(), slot_);
  filterActive_ = false;
  TQlbAccessor* standard = session_->DefaultAccessor(slot_);
  const int32_t count = standard != nullptr ? standard->RecordCount() : Relation().GetRecordCount();
  // A negative count means the number of records is not known, and then the special index gives
  // the order. Rebuild chooses again for an ordinary cursor; for a relation cursor without a
  // master the order set here stands.
  if (count >= 0) {
    accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
  } else {
    accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(Relation().GetSpecialIndexNo()));
  }
  return Rebuild();
}

void TQlbCursor::Clear() {
  // Only the pending record and the cursor's own two lists go. The condition and the order key
  // stay, so a later Rebuild can work from them.
  accessor_->Cancel();
  markList_->Clear();
  savedList_->Clear();
}

// ---------------------------------------------------------------------------
// Record operations

TQlbResult TQlbCursor::BeginInsert() { return accessor_->Insert() < 0 ? kApiCannotWrite : 0; }

TQlbResult TQlbCursor::BeginInsertCopy() { return accessor_->InsertCopy() < 0 ? kApiCannotWrite : 0; }

TQlbResult TQlbCursor::BeginInsertInRange(std::u16string_view rangeText) {
  // The insert comes first because the range values are written straight into the new record's
  // edit buffer. From here every failure has to pass through the Cancel below.
  if (accessor_->Insert() < 0) return kApiCannotWrite;
  TQlbRelation& relation = Relation();
  const int16_t index = relation.GetSpecialIndexNo();
  TQlbIndexFile* file = relation.IsIndexOpen(index, true) ? relation.GetIndexFile(index) : nullptr;
  TQlbResult result = file != nullptr ? 0 : -kMsgIndexNotFound;
  if (file != nullptr) {
    uint8_t* key = file->GetKeyBuffer(0);
    // The text becomes an index key first, and the key is then spread over the columns it is built
    // from. The step through uint8_t keeps a separator above 127 in one byte: A7 held in a signed
    // char would otherwise widen to FFA7.
    result = relation.KeyFromText(index, static_cast<char16_t>(static_cast<uint8_t>(session_->SeparatorChar())),
                                  rangeText, key, 0);
    if (result >= 0) {
      relation.KeyToRecord(index, key, accessor_->EditBuffer());
      // The references are checked already now, so that values taken from the range that break one
      // refuse the insert at its start rather than at the post.
      result = CheckSessionReferences(Session().Engine(), SessionNumber(), slot_,
                                      accessor_->EditBuffer(), kReferencesBeforePost);
    }
  }
  if (result < 0) {
    // A record the bounds could not fill is not left pending.
    RecordUnlessRecorded(*session_->Services(), result);
    accessor_->Cancel();
    return kApiCannotWrite;
  }
  return 0;
}

TQlbResult TQlbCursor::PostInsert() {
  if (accessor_->State() != kStateInsert) return kApiNotEditing;
  {
    // The flag covers the Post alone. A change reported while the lists are being updated
    // afterwards marks them stale as usual. A failed post returns before the lists are touched.
    TFlagScope posting(posting_);
    if (accessor_->Post() < 0) return kApiCannotWrite;
  }
  UpdateListsAfterPost(false);
  return 0;
}

TQlbResult TQlbCursor::CancelInsert() {
  if (accessor_->State() != kStateInsert) return kApiNotEditing;
  accessor_->Cancel();
  return 0;
}

// A record that another accessor, session or process deleted is no record:
// its edit or delete is refused as one.
TQlbResult TQlbCursor::BeginEdit() {
  if (accessor_->Edit() == 0) return 0;
  return accessor_->RecordGone() ? kApiNoRecord : kApiNoAccessNow;
}

TQlbResult TQlbCursor::PostEdit() {
  if (accessor_->State() != kStateEdit) return kApiNotEditing;
  {
    TFlagScope posting(posting_);
    if (accessor_->Post() < 0) return kApiCannotWrite;
  }
  UpdateListsAfterPost(true);
  return 0;
}

TQlbResult TQlbCursor::CancelEdit() {
  // Unlike CancelInsert this does not ask for the state and answers 0 in any of them.
  accessor_->Cancel();
  return 0;
}

TQlbResult TQlbCursor::DeleteRecord() {
  if (accessor_->Delete() >= 0) return 0;
  return accessor_->RecordGone() ? kApiNoRecord : kApiCannotDelete;
}

// ---------------------------------------------------------------------------
// Columns

int32_t TQlbCursor::ColumnCount() const { return Relation().GetColumnCount(); }

int32_t TQlbCursor::ColumnType(int32_t n) const { return Relation().GetColumnType(n); }

TQlbResult TQlbCursor::GetColumnDef(int32_t n, TQlbColumnInfo& info) {
  // Columns count from 1, so 0 and ColumnCount() + 1 are both refused before the relation is
  // asked.
  if (n < 1 || n > ColumnCount()) return kApiUnknownColumn;
  Relation().GetColumnInfo(n, info);
  return 0;
}

int32_t TQlbCursor::GetEnumOrdinal(int32_t n, std::string_view text) const {
  if (n < 1 || n > ColumnCount()) return kApiUnknownColumn;
  return Relation().GetEnumOrdinal(n, text);
}

TQlbResult TQlbCursor::GetLinkText(int32_t n, int32_t recordNo, std::u16string& text) {
  // The text is emptied before the checks, so a refused call does not leave the caller with the
  // text of an earlier one.
  text.clear();
  if (n < 1 || n > ColumnCount()) return kApiUnknownColumn;
  return Relation().ReadLinkColumn(n, recordNo, text) < 0 ? kApiUnknownColumn : 0;
}

int32_t TQlbCursor::FindLinkedRecord(int32_t n, std::u16string_view key, uint16_t& matchKind) {
  matchKind = 0;
  // A number outside the table gets type 0 and so falls into the same refusal as a column that
  // links nowhere.
  const int32_t type = n >= 1 && n <= ColumnCount() ? ColumnType(n) : 0;
  if (type != kColumnLink && type != kColumnRelation) {
    session_->Services()->SetError(kMsgInvalidParameter, "#" + std::to_string(n));
    return kApiUnknownColumn;
  }
  // The cast throws for a definition of another class, which is why the type is tested first. The
  // type also picks the slot: a link column names its target in FirstSlot, a relation column in
  // SecondSlot.
  const auto& column = dynamic_cast<const TQlbAdlColumnDef&>(Relation().GetColumnDef(n));
  TQlbRelation* target = session_->Relation(type == kColumnLink ? column.FirstSlot : column.SecondSlot);
  if (target == nullptr) {
    session_->Services()->SetError(kMsgTableNotFound, column.LinkedTable);
    return kApiCannotOpenTable;
  }
  int32_t found = 0;
  // Only match kind 2 counts as a find. If the search gives record 17 with kind 1, the caller gets
  // kApiCannotOpenTable but can read the 1 in matchKind; a negative id is passed on as it is.
  const int32_t id = target->FindByLinkKey(key, found);
  matchKind = static_cast<uint16_t>(found);
  if (id < 0) return id;
  return found == 2 ? id : kApiCannotOpenTable;
}

// ---------------------------------------------------------------------------
// Record and position

TQlbRelation& TQlbCursor::Relation() const { return accessor_->Relation(); }

bool TQlbCursor::TableAnswers() const {
  TQlbRelation& relation = Relation();
  if (relation.IsOpen()) return true;
  if (TQlbServices* services = relation.GetServices()) {
    services->SetError(kMsgCannotOpenFile, relation.GetTableNameField());
  }
  return false;
}

int32_t TQlbCursor::RecordNumber() const { return accessor_->RecordNo(); }

int32_t TQlbCursor::RecordCount() { return accessor_->RecordCount(); }

int32_t TQlbCursor::SequenceNo() { return accessor_->SequenceNo(); }

int32_t TQlbCursor::RecordSize() const { return Relation().GetRecordSize(); }

// One of the three lowest bits is enough: 0x0004 allows changes, 0x0008 alone does not.
bool TQlbCursor::CanModify() const { return (Relation().GetAccessFlags() & 0x0007) != 0; }

TQlbResult TQlbCursor::CopyRecordTo(uint8_t* buffer) {
  accessor_->CopyRecordTo(buffer);
  return 0;
}

TQlbResult TQlbCursor::CopyRecordFrom(const uint8_t* buffer) {
  // A whole record is a store of each of its columns: one that newly puts a
  // signed column on its lowest value is refused, as a single store is.
  TQlbRelation& relation = Relation();
  // Every column is compared before anything is copied, so a refusal leaves the record buffer as
  // it was. A column already on its lowest value passes, so an unchanged record can be written
  // back.
  const uint8_t* current = accessor_->RecordBuffer();
  for (int32_t column = 1; column <= relation.GetColumnCount(); ++column) {
    const TQlbColumnDef& def = relation.GetColumnDef(column);
    if (HoldsLowestSignedValue(buffer, def) && !HoldsLowestSignedValue(current, def)) {
      relation.SetErrorWithName(kMsgValueOutOfAllowedRange, def.Name);
      return -kMsgValueOutOfAllowedRange;
    }
  }
  accessor_->CopyRecordFrom(buffer);
  return 0;
}

int32_t TQlbCursor::ExpectedRecordCount() {
  TQlbRelation& relation = Relation();
  const int32_t count = relation.GetRecordCount();
  // This is an estimate for progress display. Where the table gives no count, the keys of its
  // special index stand in, and 0 is returned if that index is not open.
  if (count >= 0) return count;
  const int16_t index = relation.GetSpecialIndexNo();
  if (!relation.IsIndexOpen(index, false)) return 0;
  return static_cast<int32_t>(relation.GetIndexFile(index)->KeyCount());
}

// ---------------------------------------------------------------------------
// Navigation

int32_t TQlbCursor::First() {
  // Changes must be taken in before the position is chosen: the refresh may replace the list and
  // the order that First walks. The end of the walk then means there is no record to stand on.
  Refresh(true);
  const TQlbResult result = accessor_->First();
  if (result >= 0) return 1;
  if (result == TQlbAccessor::kEndOfWalk) {
    session_->Services()->SetError(kMsgRecordNotFound, "");
    return kApiNoRecord;
  }
  return kApiReadError;
}

int32_t TQlbCursor::Last() {
  Refresh(true);
  const TQlbResult result = accessor_->Last();
  if (result >= 0) return 1;
  // The accessor's result is recorded before it is turned into one of the two API codes, since
  // those no longer tell the cause.
  RecordUnlessRecorded(*session_->Services(), result);
  return result == TQlbAccessor::kEndOfWalk ? kApiNoRecord : kApiReadError;
}

int32_t TQlbCursor::MoveBy(int32_t n) {
  const auto failed = [](TQlbResult result) {
    return result == TQlbAccessor::kEndOfWalk ? kApiNoRecord : kApiReadError;
  };
  // Without an active condition the accessor moves the whole distance at once. Neither path
  // refreshes, so lists marked stale remain in use while stepping.
  if (!filterActive_ || condition_.empty()) {
    const TQlbResult result = accessor_->MoveBy(n);
    return result >= 0 ? 0 : failed(result);
  }
  // The filter's list may hold records that others changed since it was
  // built: each record a step lands on is judged again and passed over
  // when it no longer meets the condition (the list itself is rebuilt at
  // the next refresh).
  if (n == 0) {
    const TQlbResult result = accessor_->MoveBy(0);
    if (result < 0) return failed(result);
    return LandedOutsideFilter() ? kApiNoRecord : 0;
  }
  // Records passed over do not count as steps. With the list 10, 11, 12, 13 and 11 no longer
  // matching, MoveBy(2) from 10 lands on 12 and then 13, which takes three moves of the accessor.
  // If the walk ends midway, the steps already made are not taken back.
  for (int32_t step = 0; step < (n > 0 ? n : -n); ++step) {
    TQlbResult result = n > 0 ? accessor_->Next() : accessor_->Prior();
    while (result >= 0 && LandedOutsideFilter()) result = n > 0 ? accessor_->Next() : accessor_->Prior();
    if (result < 0) return failed(result);
  }
  return 0;
}

int32_t TQlbCursor::GotoRecord(int32_t n) {
  if (n < 1) return kApiNoRecord;
  const int32_t before = accessor_->RecordNo();
  if (accessor_->GotoRecord(n) < 0) return kApiNoRecord;
  // The accessor can accept a number under which no record exists. The cursor then returns to
  // where it stood, or to no position if it had none, so a failed jump does not leave it on an
  // empty place.
  if (!accessor_->HasRecord()) {
    if (before >= 1) {
      accessor_->GotoRecord(before);
    } else {
      accessor_->ClearPosition();
    }
    return kApiNoRecord;
  }
  return n;
}

int32_t TQlbCursor::GotoSequenceNo(int32_t n) { return accessor_->GotoSequenceNo(n) < 1 ? kApiNoRecord : n; }

// ---------------------------------------------------------------------------
// Order

TQlbResult TQlbCursor::SetIndexName(std::string_view name) {
  TQlbRelation& relation = Relation();
  std::string key;
  int16_t index = -1;
  if (!name.empty()) {
    index = relation.IndexNoByName(name);
    if (index < 0 || !relation.IsIndexOpen(index, true)) return kApiNoIndex;
    relation.GetIndexFieldsText(index, {}, key);
  }
  // Orders are compared by the index's field description, not by name, so switching between two
  // indexes with the same description changes nothing. An empty name gives an empty key, which
  // stands for no chosen order.
  if (key == orderKey_) return 0;
  // Index order with an empty key means the default index is in use. The key is stored before
  // Rebuild because Rebuild reads the order from it.
  if (accessor_->Order() == kIndexOrder && orderKey_.empty()) {
    orderKey_ = std::move(key);
    const int32_t rebuilt = Rebuild();
    return rebuilt < 0 ? static_cast<TQlbResult>(rebuilt) : 0;
  }
  orderKey_ = std::move(key);
  // All three lists must follow the new order: the accessor's own here, the cursor's two below.
  // While the accessor walks its bookmark list the sorted list is itself the order, so the index
  // is not set.
  accessor_->SortBookmarks(orderKey_);
  if (!orderKey_.empty()) {
    relation.SortRecordSet(orderKey_, *markList_);
    relation.SortRecordSet(orderKey_, *savedList_);
    if (accessor_->Order() != kBookmarkOrder) accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(index));
  } else {
    for (TQlbBookmarkList* list : {markList_.get(), savedList_.get()}) {
      list->Pack();
      list->Sort();
    }
    if (accessor_->Order() == kIndexOrder) accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Memo and blob values

TQlbResult TQlbCursor::ReadMemo(int32_t n, std::string& text, int32_t maximum) {
  return accessor_->ReadMemo(n, text, maximum);
}

TQlbResult TQlbCursor::ReadBlob(int32_t n, std::string& data, int32_t maximum) {
  return accessor_->ReadBlob(n, data, maximum);
}

TQlbResult TQlbCursor::ReadWideMemo(int32_t n, std::u16string& text, int32_t maximum) {
  return accessor_->ReadWideMemo(n, text, maximum);
}

TQlbResult TQlbCursor::SetMemoText(int32_t n, std::string_view text) {
  if (n < 1 || n > ColumnCount()) return kApiUnknownColumn;
  // Memo and blob values can be stored only while an insert or edit is pending. The column number
  // is checked first, so a wrong one is reported in either state.
  if (accessor_->State() == kStateBrowse) return kApiNotEditing;
  return accessor_->SetMemoText(n, text) < 0 ? kApiReadError : 0;
}

TQlbResult TQlbCursor::SetBlobBytes(int32_t n, std::string_view bytes) { return SetMemoText(n, bytes); }

TQlbResult TQlbCursor::SetWideMemoText(int32_t n, std::u16string_view text) {
  if (n < 1 || n > ColumnCount()) return kApiUnknownColumn;
  if (accessor_->State() == kStateBrowse) return kApiNotEditing;
  return accessor_->SetMemoWideText(n, text) < 0 ? kApiReadError : 0;
}

// ---------------------------------------------------------------------------
// Refresh and rebuild

int32_t TQlbCursor::Refresh(bool synchronise) {
  // Synchronising can report a reload, which sets stale_ through the accessor's callback. That is
  // why stale_ is tested after the loop and not before it.
  if (synchronise) {
    TQlbRelationSet slots;
    RelationSetUnion(relationSet_, dependencySet_, slots);
    for (int32_t s = kFirstRelationSlot; s <= kLastRelationSlot; ++s) {
      if (!RelationSetContains(slots, s)) continue;
      if (TQlbRelation* relation = session_->Relation(s)) relation->Synchronize();
    }
  }
  // The buffer is dropped even when nothing is stale, so the next read fetches the record again.
  // The answer 1 tells the caller that a rebuild ran.
  accessor_->InvalidateBuffer();
  if (!stale_) return 0;
  Rebuild();
  return 1;
}

int32_t TQlbCursor::Rebuild() {
  // A master link takes over completely: the lists, filter and order below are not touched by this
  // function for a linked cursor.
  if (masterCursor_ != 0) {
    const TQlbResult linked = BuildMasterLink(masterCursor_, masterRecordNo_, orderKey_, linkText_);
    stale_ = false;
    return linked;
  }
  int32_t result = 0;
  if (!relationCursor_) {
    TQlbRelation& relation = Relation();
    const uint8_t rangeIndex = accessor_->IndexNo();
    std::vector<uint8_t> low(static_cast<size_t>(accessor_->KeySize()));
    std::vector<uint8_t> high(low.size());
    // The bounds are read before the list and the order are replaced, and are set again further
    // down if the same index is chosen. A range on index 2 survives a rebuild that ends on index
    // 2, but not one that ends on index 3.
    accessor_->GetRange(low.data(), high.data());

    markList_->Clear();
    savedList_->Clear();
    auto empty = std::make_unique<TQlbBookmarkList>(kListCapacity);
    auto marks = std::make_unique<TQlbBookmarkList>(kListCapacity);
    // The matches go into a fresh list, and only that list is sorted. Without a condition it stays
    // empty.
    if (!condition_.empty()) result = MarkRecords(condition_, nullptr, *marks, nullptr, conditionFlags_);
    if (!orderKey_.empty() && result >= 0 && marks->LiveCount() > 0) relation.SortRecordSet(orderKey_, *marks);

    // With the filter active the matches become the list the accessor walks, so other records drop
    // out of view. Otherwise they go to markList_ and the walk runs over the table by index or
    // record number. The list not used is left empty.
    if (filterActive_) {
      accessor_->ReplaceBookmarkList(std::move(marks));
      savedList_ = std::move(empty);
      accessor_->SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex);
    } else {
      accessor_->ReplaceBookmarkList(std::move(empty));
      markList_ = std::move(marks);
      const int16_t index = orderKey_.empty() ? -1 : relation.FindIndexByDescription(orderKey_);
      if (index >= 0) {
        accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(index));
        // Bounds are only meaningful for the index they were made for.
        if (index == rangeIndex) accessor_->SetRange(rangeIndex, low.data(), high.data());
      } else if (orderKey_.empty() && relation.GetRecordCount() < 0) {
        // Without a known count the default index stays the order.
        accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(relation.GetSpecialIndexNo()));
      } else {
        accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
      }
    }
  }
  // The mark is cleared whatever the result, so a condition that fails is not run again at each
  // refresh, only once something marks the lists stale anew.
  stale_ = false;
  return result;
}

// ---------------------------------------------------------------------------
// Lists after posts

int16_t TQlbCursor::JudgeCurrentRecord() {
  // The solver is told the slot, not the accessor, so the slot's default accessor is first put on
  // this cursor's record. Its former position is not restored.
  if (TQlbAccessor* standard = session_->DefaultAccessor(slot_); standard != nullptr && standard != accessor_.get()) {
    standard->CopyPosition(*accessor_, 0);
  }
  TQlbServices& services = *session_->Services();
  // Above 0 the record meets the condition, 0 means it does not, and -1 that this could not be
  // decided. A missing solver is raised inside the try, so it ends as a recorded error and -1 too.
  int16_t verdict = -1;
  try {
    if (services.Solver() == nullptr) RaiseEngineError(kMsgFreeText, u"no interpreter");
    TCompareModeScope mode(services, CompareMode(conditionFlags_));
    TQlbSolver& solver = *services.Solver();
    // A condition from SQL is judged as its scans judge it.
    struct TStrictScope {
      TQlbSolver& Solver;
      bool Was;
      // Was holds the setting that SetStrictArithmetic replaced, and it returns on an exception as
      // well. Strictness is only ever added: if the session already had it, a condition from
      // elsewhere keeps it.
      ~TStrictScope() { Solver.SetStrictArithmetic(Was); }
    } strict{solver, solver.SetStrictArithmetic(sqlCondition_ || solver.StrictArithmetic())};
    // A copy is handed over, so condition_ keeps its text whatever the call does with it.
    std::string code = condition_;
    verdict = solver.CheckCondition(slot_, code, 3);
  } catch (const EQlbEngine&) {
    RecordCaughtException(services, kMsgFreeText);
  }
  return verdict;
}

bool TQlbCursor::LandedOutsideFilter() {
  if (!filterActive_ || condition_.empty() || accessor_->RecordNo() < 1) return false;
  // Reading the record takes in what others changed, which marks the lists
  // stale; only then can the record have left the filter unseen.
  accessor_->RecordBuffer();
  // Only a clear 0 lets MoveBy pass over the record. One that could not be judged stays in view.
  return stale_ && JudgeCurrentRecord() == 0;
}

void TQlbCursor::UpdateListsAfterPost(bool edited) {
  // The number is taken at the start because removing the record from an active filter's list
  // moves the accessor to a neighbour, while the lists further down still need the posted record.
  const int32_t recordNo = accessor_->RecordNo();
  if (TQlbAccessor* standard = session_->DefaultAccessor(slot_); standard != nullptr && standard != accessor_.get()) {
    standard->CopyPosition(*accessor_, 0);
  }
  if (!condition_.empty()) {
    const int16_t verdict = JudgeCurrentRecord();
    // The list to correct is the one Rebuild filled: the accessor's under an active filter,
    // markList_ otherwise. Only under a filter does removal also move the position, as the record
    // then leaves the view.
    TQlbBookmarkList& list = filterActive_ ? accessor_->Bookmarks() : *markList_;
    if (verdict > 0) {
      AddToList(list, recordNo, edited);
    } else if (verdict == 0) {
      RemoveFromList(list, recordNo, edited, filterActive_);
    } else {
      // The lists cannot say whether the record belongs: the next
      // positioning builds them anew.
      stale_ = true;
    }
  }
  // A detail record may have been linked to another master: the next
  // positioning or refresh asks the master link again.
  if (masterCursor_ != 0 && edited) stale_ = true;
  // These lists do not depend on the condition. The record joins them whatever the verdict was, so
  // it is there again once the filter is off.
  if (filterActive_ && savedOrder_ == kBookmarkOrder) {
    AddToList(*savedList_, recordNo, edited);
  } else if (!filterActive_ && accessor_->Order() == kBookmarkOrder) {
    AddToList(accessor_->Bookmarks(), recordNo, edited);
  }
}

void TQlbCursor::AddToList(TQlbBookmarkList& list, int32_t recordNo, bool edited) {
  if (recordNo < 1) return;
  TQlbRelation& relation = Relation();
  const int16_t index = orderKey_.empty() ? -1 : relation.FindIndexByDescription(orderKey_);
  if (index >= 0) {
    // The edit may have changed the key columns, so the old entry goes and the record is inserted
    // where its new key belongs. Without the removal it would be listed twice.
    if (edited) list.Remove(recordNo);
    relation.InsertBookmarkSorted(recordNo, list, index);
    return;
  }
  // Without an index an edited record already listed keeps its place. A new one is added without a
  // search, since its number cannot be there yet.
  if (!edited || list.IndexOf(recordNo) < 0) list.Add(recordNo);
}

void TQlbCursor::RemoveFromList(TQlbBookmarkList& list, int32_t recordNo, bool edited, bool move) {
  // A newly inserted record has not been listed yet, so there is nothing to take out.
  if (!edited) return;
  const int32_t i = list.IndexOf(recordNo);
  if (i < 0) return;
  // The neighbour is noted by record number before the deletion, because indexes shift afterwards.
  // In the list 5, 8, 3, losing 8 leads to 3 and losing 3 leads back to 8; a list with one entry
  // leaves no position.
  int32_t neighbour = list.NextIndex(i);
  if (neighbour < 0) neighbour = list.PriorIndex(i);
  const int32_t neighbourNo = neighbour >= 0 ? list.GetItem(neighbour) : 0;
  list.Delete(i);
  if (!move) return;
  if (neighbourNo >= 1) {
    accessor_->GotoRecord(neighbourNo);
  } else {
    accessor_->ClearPosition();
  }
}

// ---------------------------------------------------------------------------
// Notifications

void TQlbCursor::RecordsChanged() { stale_ = true; }

void TQlbCursor::BookmarksCleared() {
  accessor_->ClearBookmarks();
  markList_->Clear();
}

void TQlbCursor::RecordRenumbered(int32_t newRecordNo, int32_t oldRecordNo) {
  for (TQlbBookmarkList* list : {markList_.get(), savedList_.get()}) {
    // The deleted record's entry goes first, or its number would stand twice. If record 4 of 10 is
    // deleted, the call brings 4 and 10: entry 4 is removed, then entry 10 becomes 4 in its old
    // place, which keeps a sorted list in order.
    list->Remove(newRecordNo);
    if (const int32_t i = list->IndexOf(oldRecordNo); i >= 0) list->SetItem(i, newRecordNo);
  }
  // The last record deleted moves nothing, but it went all the same: the
  // caller's buffers of it learn that too.
  if (RenumberCallback) RenumberCallback(SessionNumber(), cursorHandle_, newRecordNo, oldRecordNo);
}

// ---------------------------------------------------------------------------
// Record copying

namespace {

// Values of these types do not go over natively even between equal columns; CopyColumn sends them
// through text.
bool IsBlockColumn(int32_t type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo || type == kColumnRelation;
}

// The source column's value into the target's record being inserted. A value
// of the column's own type goes over as it is: through text a Float would
// lose digits. Others go as wide text into wide columns, else as text; NULL
// stays NULL.
TQlbResult CopyColumn(TQlbAccessor& source, int32_t sourceColumn, TQlbAccessor& target, int32_t targetColumn,
                      int32_t targetType) {
  if (source.Relation().GetColumnType(sourceColumn) == targetType && !IsBlockColumn(targetType)) {
    TQlbVariant value;
    if (const TQlbResult read = source.GetFieldValue(sourceColumn, value); read < 0) return read;
    // NULL is written as an empty text with the null flag set, so it does not turn into a zero or
    // an empty value.
    if (value.Tag == etNothing || value.Tag == etEmpty) return target.SetFieldAsAnsiString(targetColumn, "", true);
    return target.SetFieldValue(targetColumn, value);
  }
  // A number into a text column takes the text SQL gives it (CAST's), not
  // its column's display form, and is refused (43) where it does not fit.
  const int32_t sourceType = source.Relation().GetColumnType(sourceColumn);
  const bool number = sourceType == kColumnByte || sourceType == kColumnSmallInt || sourceType == kColumnLongInt ||
                      sourceType == kColumnHugeInt || sourceType == kColumnFloat;
  // Without a solver on the target side the number falls through to the general text path below.
  if (number && (targetType == kColumnString || targetType == kColumnWideString || targetType == kColumnChar) &&
      target.Services().Solver() != nullptr) {
    TQlbVariant value;
    if (const TQlbResult read = source.GetFieldValue(sourceColumn, value); read < 0) return read;
    if (value.Tag == etNothing || value.Tag == etEmpty) return target.SetFieldAsAnsiString(targetColumn, "", true);
    const TQlbColumnDef& column = target.Relation().GetColumnDef(targetColumn);
    try {
      // The value is turned into its text in place, under the target column's limits. The
      // exception becomes an ordinary negative result, so the copy loop sees a single kind of
      // failure.
      NumberToColumnText(*target.Services().Solver(), column, value);
    } catch (const EQlbEngine& e) {
      target.Relation().SetErrorWithName(e.ErrorCode, column.Name);
      return -e.ErrorCode;
    }
    return target.SetFieldValue(targetColumn, value);
  }
  if (targetType == kColumnWideString || targetType == kColumnWideMemo) {
    std::u16string text;
    const TQlbResult read = source.GetFieldAsWideString(sourceColumn, text);
    if (read < 0) return read;
    // A read result of 0 stands for NULL and becomes the null flag, which keeps NULL apart from an
    // empty text.
    return target.SetFieldAsString(targetColumn, text, read == 0);
  }
  std::string text;
  const TQlbResult read = source.GetFieldAsString(sourceColumn, text);
  if (read < 0) return read;
  return target.SetFieldAsAnsiString(targetColumn, text, read == 0);
}

}  // namespace

int32_t TQlbCursor::CopyRecords(TQlbAccessor& target, const TQlbCursorProgress& progress, int32_t mode,
                                std::span<const int32_t> columnMap) {
  TQlbServices& services = *session_->Services();
  session_->CopyStopped = false;
  // The cancel flag is left clear however the copy ends.
  struct TCancelFlag {
    bool& Flag;
    ~TCancelFlag() { Flag = false; }
  } cancel{session_->CopyStopped};

  if (progress) progress(0, ExpectedRecordCount());
  TQlbRelation& targetRelation = target.Relation();
  // One write lock on the target and one read lock on the source span the whole copy, so neither
  // is taken again for each record.
  TQlbWriteLock write(targetRelation);
  if (write.Result() < 0) {
    RecordUnlessRecorded(services, write.Result());
    return write.Result();
  }
  TQlbReadLock read(Relation());
  if (read.Result() < 0) {
    RecordUnlessRecorded(services, read.Result());
    return read.Result();
  }

  const int32_t targetColumns = targetRelation.GetColumnCount();
  int32_t copied = 0;
  TQlbResult failure = 0;
  // The walk uses the cursor's own navigation, so an active filter and the current order decide
  // which records are copied and in what sequence. The variable step carries the source's result,
  // failure the target's.
  int32_t step = First();
  while (step >= 0 && failure == 0) {
    if (mode == kCopyAppend) {
      failure = target.Insert();
      // Entry i - 1 names the source column for target column i. The map 2, 0, 1 fills column 1
      // from 2, leaves column 2 as Insert set it, and fills column 3 from 1. Record id columns are
      // not copied, and entries beyond the target's columns are ignored.
      for (int32_t i = 1; failure >= 0 && i <= static_cast<int32_t>(columnMap.size()) && i <= targetColumns; ++i) {
        const int32_t sourceColumn = columnMap[static_cast<size_t>(i - 1)];
        const int32_t type = targetRelation.GetColumnType(i);
        if (sourceColumn < 1 || type == kColumnRecordId) continue;
        failure = CopyColumn(*accessor_, sourceColumn, target, i, type);
      }
      if (failure >= 0) {
        failure = CheckSessionReferences(Session().Engine(), SessionNumber(), target.GetSlot(),
                                         target.RecordBuffer(), kReferencesBeforePost);
      }
      if (failure >= 0) failure = target.Post();
      if (failure < 0) {
        // The half-filled record is dropped and the loop ends, but records posted before it stay
        // in the target.
        target.Cancel();
      } else {
        // The calls above may succeed with a positive result, while the loop goes on only at
        // exactly 0.
        failure = 0;
        ++copied;
      }
    }
    if (failure == 0) step = Next();
  }
  // Running out of records is the normal end of the walk; only a read error counts as a failure.
  // The recorded error is preferred as its cause, with a general read error as the fallback.
  if (failure == 0 && step == kApiReadError) {
    failure = services.ErrorCode() < 0 ? services.ErrorCode() : static_cast<TQlbResult>(-kMsgFileReadError);
  }
  read.Unlock();
  // The flush runs as the argument, thus before the target is unlocked, and its result goes into
  // the unlocking. It also happens after a failed copy, because earlier records were posted. The
  // first failure wins over one from here.
  const TQlbResult committed = write.UnlockWith(targetRelation.Flush(true));
  if (failure == 0 && committed < 0) failure = committed;
  if (failure < 0) {
    RecordUnlessRecorded(services, failure);
    return failure;
  }
  if (progress) progress(100, 100);
  return copied;
}

}  // namespace qlb
