/*
 * Builds a second relation over an open one by keeping a little state of its own and handing the
 * remaining calls to base_ with their arguments unchanged. Open fills that state: cloned column
 * definitions, the base's mode and RecordId column, a record buffer and the open_ flag. Calls
 * travel down to the base, while news travels up: the base calls watcher_, which repeats it to the
 * observers registered on the alias. Record numbers, index slots and lock counts therefore mean
 * the same thing on both objects. The constructor attaches watcher_ and the destructor detaches
 * it, so base_ has to stay valid for every forwarded call in between.
 */
#include "tables/QlbVirtualRelation.h"

#include "tables/QlbRelList.h"

namespace qlb {

// The name is copied into name_, so the caller's text may go away afterwards. No columns or record
// buffer exist yet; Open makes them.
TQlbVirtualRelation::TQlbVirtualRelation(TQlbServices* services, std::string_view name, TQlbRelation& base)
    : TQlbRelation(services), name_(name), base_(&base) {
  // A base without a slot or without services leaves baseHandle_ at 0, which the destructor reads
  // as having no slot to check.
  if (base.GetRelationSlot() != 0 && base.GetServices() != nullptr) baseHandle_ = base.GetHandle();
  // Members are initialized before this body runs, so watcher_ is complete when the base receives
  // its address. That address has to stay good until RemoveObserver, so the alias must not change
  // its place in memory.
  base_->AddObserver(&watcher_);
}

// The slot test compares base_ as a bare pointer and does not dereference it, so it works even
// when the base has been freed. With baseHandle_ 5, detaching happens only if handle 5 still
// yields this same pointer; if it yields null or another relation, base_ is left alone. With
// baseHandle_ 0 the list is not consulted and base_ is used directly, so such a base must still
// exist here.
TQlbVirtualRelation::~TQlbVirtualRelation() {
  // A session that disconnects clears every slot's handle before it frees
  // the relations, in no particular order: the base may be gone already.
  if (baseHandle_ <= 0 || RelationList().GetRelation(baseHandle_) == base_) base_->RemoveObserver(&watcher_);
}

// ---------------------------------------------------------------------------
// Its own

TQlbResult TQlbVirtualRelation::Open(uint16_t) {
  // Columns that are already present are kept, so opening again with them in place does not append
  // a second set.
  if (GetColumnCount() == 0) {
    // Column numbers start at 1 and include the count: a base with three columns is cloned for n =
    // 1, 2 and 3. Cloning in this order keeps each column's number equal to the base's.
    for (int32_t n = 1; n <= base_->GetColumnCount(); ++n) Columns.Add(base_->GetColumnDef(n).Clone());
  }
  // The mode passed by the caller is ignored, since the alias works through a relation that has
  // already been opened with a mode of its own.
  OpenMode = base_->GetAccessFlags();
  RecordIdColumn = base_->GetRecordIdColumn();
  AllocateRecordBuffer();
  // Set last, so on a first opening IsOpen does not answer true before the columns, mode and
  // buffer are in place.
  open_ = true;
  return 0;
}

// Closes only the alias's own side through the inherited Close. The base is not closed, because
// its other users still work with it.
TQlbResult TQlbVirtualRelation::Close() {
  const TQlbResult result = TQlbRelation::Close();
  // A nonzero result leaves open_ as it was, so a relation that failed to close still reports
  // itself open.
  if (result == 0) open_ = false;
  return result;
}

// ---------------------------------------------------------------------------
// Passed on to the base

bool TQlbVirtualRelation::IsReadOnly() { return base_->IsReadOnly(); }
bool TQlbVirtualRelation::IsExclusive() { return base_->IsExclusive(); }
int16_t TQlbVirtualRelation::GetLevel() { return base_->GetLevel(); }
int32_t TQlbVirtualRelation::GetRecordSize() { return base_->GetRecordSize(); }
int32_t TQlbVirtualRelation::GetRecordCount() { return base_->GetRecordCount(); }
int32_t TQlbVirtualRelation::GetCheckCount() { return base_->GetCheckCount(); }
// The pointer is the base's own answer, not a copy as with the columns, so a change made through
// it is not private to the alias.
TQlbCheckDef* TQlbVirtualRelation::GetCheck(int32_t n) { return base_->GetCheck(n); }
int32_t TQlbVirtualRelation::GetForeignKeyCount() { return base_->GetForeignKeyCount(); }
TQlbForeignKeyDef* TQlbVirtualRelation::GetForeignKey(int32_t n) { return base_->GetForeignKey(n); }
int16_t TQlbVirtualRelation::GetFirstIndexNo() { return base_->GetFirstIndexNo(); }
int16_t TQlbVirtualRelation::GetLastIndexNo() { return base_->GetLastIndexNo(); }
TQlbIndexFile* TQlbVirtualRelation::GetIndexFile(int16_t indexSlot) { return base_->GetIndexFile(indexSlot); }

void TQlbVirtualRelation::GetIndexFileName(std::string_view indexName, std::string& fileName) {
  base_->GetIndexFileName(indexName, fileName);
}

void TQlbVirtualRelation::PublishChange() { base_->PublishChange(); }
TvrFileSystem* TQlbVirtualRelation::GetFileSystem(uint8_t indexKind) { return base_->GetFileSystem(indexKind); }

int32_t TQlbVirtualRelation::GetBlobSize(int32_t column, int32_t block) { return base_->GetBlobSize(column, block); }
int32_t TQlbVirtualRelation::GetMemoSize(int32_t column, int32_t block) { return base_->GetMemoSize(column, block); }

TQlbResult TQlbVirtualRelation::ReadMemo(int32_t column, int32_t block, std::string& text, bool option,
                                         int32_t limit) {
  return base_->ReadMemo(column, block, text, option, limit);
}

uint16_t TQlbVirtualRelation::GetBlobFormat(int32_t column, int32_t block) {
  return base_->GetBlobFormat(column, block);
}

TQlbResult TQlbVirtualRelation::ReadBlob(int32_t column, int32_t block, std::string& data) {
  return base_->ReadBlob(column, block, data);
}

TQlbResult TQlbVirtualRelation::ReadWideMemo(int32_t column, int32_t block, std::u16string& text) {
  return base_->ReadWideMemo(column, block, text);
}

TQlbResult TQlbVirtualRelation::CheckIndex(TQlbRelation& report) { return base_->CheckIndex(report); }
TQlbResult TQlbVirtualRelation::EmptyTable() { return base_->EmptyTable(); }
TQlbResult TQlbVirtualRelation::Flush(bool flag) { return base_->Flush(flag); }
TQlbResult TQlbVirtualRelation::DiscardChanges() { return base_->DiscardChanges(); }
void TQlbVirtualRelation::GetSourcePath(int32_t column, std::string& path) { base_->GetSourcePath(column, path); }

// The origin names are those the base reports; name_ plays no part in them.
void TQlbVirtualRelation::GetColumnOrigin(int32_t column, std::string& tableName, std::string& columnName) {
  base_->GetColumnOrigin(column, tableName, columnName);
}

int32_t TQlbVirtualRelation::GetCapacity() { return base_->GetCapacity(); }
// The base resolves the name, yet the number is also used on the alias's cloned columns. The two
// agree because Open clones in the base's order, so reordering either list alone would break
// lookups.
int32_t TQlbVirtualRelation::LookupColumn(std::string_view name) { return base_->LookupColumn(name); }
void TQlbVirtualRelation::GetPrimaryKeyDef(TQlbIndexDef& definition) { base_->GetPrimaryKeyDef(definition); }
// The slot returned belongs to the base, and the key walks below hand it back to the same object.
int16_t TQlbVirtualRelation::OpenIndexByName(std::string_view indexName) { return base_->OpenIndexByName(indexName); }
TQlbResult TQlbVirtualRelation::FirstKey(int16_t indexSlot, uint8_t* key) { return base_->FirstKey(indexSlot, key); }
TQlbResult TQlbVirtualRelation::NextKey(int16_t indexSlot, uint8_t* key) { return base_->NextKey(indexSlot, key); }
TQlbResult TQlbVirtualRelation::LastKey(int16_t indexSlot, uint8_t* key) { return base_->LastKey(indexSlot, key); }
TQlbResult TQlbVirtualRelation::PriorKey(int16_t indexSlot, uint8_t* key) { return base_->PriorKey(indexSlot, key); }
int32_t TQlbVirtualRelation::FirstRecordNo() { return base_->FirstRecordNo(); }
int32_t TQlbVirtualRelation::NextRecordNo(int32_t recordNo) { return base_->NextRecordNo(recordNo); }
int32_t TQlbVirtualRelation::PriorRecordNo(int32_t recordNo) { return base_->PriorRecordNo(recordNo); }
int32_t TQlbVirtualRelation::LastRecordNo() { return base_->LastRecordNo(); }
TQlbResult TQlbVirtualRelation::AssignRecordId(uint8_t* record) { return base_->AssignRecordId(record); }

TQlbResult TQlbVirtualRelation::AdjustRecordIdCounter(const uint8_t* record) {
  return base_->AdjustRecordIdCounter(record);
}

TQlbResult TQlbVirtualRelation::ReleaseRecordId(int32_t recordId) { return base_->ReleaseRecordId(recordId); }

TQlbResult TQlbVirtualRelation::ReadRecord(int32_t recordNo, uint8_t* record) {
  return base_->ReadRecord(recordNo, record);
}

TQlbResult TQlbVirtualRelation::InitRecord(uint8_t* record) { return base_->InitRecord(record); }

// The alias does not notify its observers here. The base's announcement reaches them through
// watcher_, and a second notification at this point would tell them twice.
TQlbResult TQlbVirtualRelation::AppendRecord(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending) {
  return base_->AppendRecord(record, recordNo, pending);
}

TQlbResult TQlbVirtualRelation::ModifyRecord(uint8_t* record, const uint8_t* oldRecord, int32_t recordNo,
                                             const TQlbPendingBlobs* pending) {
  return base_->ModifyRecord(record, oldRecord, recordNo, pending);
}

TQlbResult TQlbVirtualRelation::DeleteRecord(int32_t recordNo, int32_t option) {
  return base_->DeleteRecord(recordNo, option);
}

TQlbResult TQlbVirtualRelation::ComputeCalculations(uint8_t* record, int32_t modeMask) {
  return base_->ComputeCalculations(record, modeMask);
}

int32_t TQlbVirtualRelation::GetNextRecordId() { return base_->GetNextRecordId(); }

TQlbResult TQlbVirtualRelation::WriteMemo(uint8_t* record, int32_t column, std::string_view text) {
  return base_->WriteMemo(record, column, text);
}

TQlbResult TQlbVirtualRelation::WriteBlob(uint8_t* record, int32_t column, std::string_view data) {
  return base_->WriteBlob(record, column, data);
}

TQlbResult TQlbVirtualRelation::WriteWideMemo(uint8_t* record, int32_t column, std::u16string_view text) {
  return base_->WriteWideMemo(record, column, text);
}

TQlbResult TQlbVirtualRelation::GetSystemKeyText(int32_t recordId, std::u16string& text) {
  // If the base returns without writing the text, the caller gets an empty string and not what the
  // variable held before.
  text.clear();
  return base_->GetSystemKeyText(recordId, text);
}

int32_t TQlbVirtualRelation::FindFulltextIndex(std::string_view name) { return base_->FindFulltextIndex(name); }

TQlbResult TQlbVirtualRelation::FulltextSearch(std::string_view name, std::u16string_view searchText, int32_t mode,
                                               TQlbFulltextResult& result) {
  return base_->FulltextSearch(name, searchText, mode, result);
}

uint16_t TQlbVirtualRelation::GetLockFileStatus() { return base_->GetLockFileStatus(); }
int32_t TQlbVirtualRelation::GetReadLockCount() { return base_->GetReadLockCount(); }
int32_t TQlbVirtualRelation::GetWriteLockCount() { return base_->GetWriteLockCount(); }
TQlbResult TQlbVirtualRelation::Synchronize() { return base_->Synchronize(); }
// Locking through the alias changes the base's lock state, not a separate one. Each lock taken
// here needs its matching unlock, or the base stays locked for its other users too.
TQlbResult TQlbVirtualRelation::LockReadInternal() { return base_->LockReadInternal(); }
TQlbResult TQlbVirtualRelation::LockWriteInternal() { return base_->LockWriteInternal(); }
TQlbResult TQlbVirtualRelation::EnterTableLock() { return base_->EnterTableLock(); }
TQlbResult TQlbVirtualRelation::LockRead() { return base_->LockRead(); }
TQlbResult TQlbVirtualRelation::LockWrite() { return base_->LockWrite(); }
TQlbResult TQlbVirtualRelation::UnlockRead() { return base_->UnlockRead(); }
TQlbResult TQlbVirtualRelation::UnlockWrite() { return base_->UnlockWrite(); }
TQlbResult TQlbVirtualRelation::LeaveTableLock() { return base_->LeaveTableLock(); }

// The requester is passed on as it is, so the base sees the accessor that asked and not watcher_.
TQlbResult TQlbVirtualRelation::LockRecordForEdit(int32_t recordNo, IQlbRelationObserver* requester) {
  return base_->LockRecordForEdit(recordNo, requester);
}

TQlbResult TQlbVirtualRelation::RenumberRecordLocks(int32_t oldRecordNo, int32_t newRecordNo) {
  return base_->RenumberRecordLocks(oldRecordNo, newRecordNo);
}

TQlbResult TQlbVirtualRelation::UnlockRecordForEdit(int32_t recordNo) { return base_->UnlockRecordForEdit(recordNo); }

TQlbResult TQlbVirtualRelation::Resync(uint64_t changeCounter, int32_t indexCount) {
  return base_->Resync(changeCounter, indexCount);
}

// ---------------------------------------------------------------------------
// What the base tells the alias

void TQlbVirtualRelation::TBaseWatcher::GetObserverName(std::string& name) {
  // GetTableName gives the alias's own name, so an alias called B over a table A is listed as
  // VirtualRelation_B.
  std::string tableName;
  alias_.GetTableName(tableName);
  name = "VirtualRelation_" + tableName;
}

void TQlbVirtualRelation::TBaseWatcher::RecordsChanged(int32_t first, int32_t last) {
  alias_.BroadcastChange(first, last);
}

void TQlbVirtualRelation::TBaseWatcher::RecordChanged(int32_t recordNo) { alias_.NotifyRecordChanged(recordNo); }
void TQlbVirtualRelation::TBaseWatcher::Reloaded() { alias_.NotifyReloaded(); }
void TQlbVirtualRelation::TBaseWatcher::Emptied() { alias_.NotifyEmptied(); }
void TQlbVirtualRelation::TBaseWatcher::EventReceived(int32_t event) { alias_.NotifyEvent(event); }

// Every observer is asked in turn with the same flag, and the loop does not stop at a refusal.
// Observers should only clear the flag, since one that set it to true would undo an earlier
// refusal. With no observers it keeps the value the base passed in.
void TQlbVirtualRelation::TBaseWatcher::CanReleaseIndex(int16_t indexSlot, bool& allowed) {
  // The base's index is the alias's index too: any accessor of the alias
  // may still need it.
  for (int32_t i = 0; i < alias_.GetObserverCount(); ++i) alias_.GetObserver(i)->CanReleaseIndex(indexSlot, allowed);
}

// Answers for all observers of the alias at once, so the base learns of edits it could not see in
// its own list. The first true ends the search: if the second of three is editing record 12, the
// third is not asked. With no observers the answer is false.
bool TQlbVirtualRelation::TBaseWatcher::IsEditingRecord(int32_t recordNo) {
  for (int32_t i = 0; i < alias_.GetObserverCount(); ++i) {
    if (alias_.GetObserver(i)->IsEditingRecord(recordNo)) return true;
  }
  return false;
}

}  // namespace qlb
