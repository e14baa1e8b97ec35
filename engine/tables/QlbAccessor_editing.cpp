// Editing through the accessor: a new record is prepared in the edit buffer
// and appended when posted; an existing record is locked for this accessor,
// changed in the edit buffer and rewritten when posted; a record is deleted
// under a write lock; and column values are copied between accessors. The
// relation does the storing (checks, keys, block files); this layer keeps the
// accessor's state, position and pending block values in step with it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

// Rights bits of the relation's access flags.
constexpr uint16_t kInsertRight = 0x0001;
constexpr uint16_t kModifyRight = 0x0002;

// Calculation modes: a new record's defaults and calculations, and those
// filled before a record is stored.
constexpr int32_t kNewRecordMask = 7;
constexpr int32_t kBeforeStoreMask = 6;

// A destination column whose definition carries an expression.
constexpr uint32_t kExpressionFlag = 0x0001;

bool IsBlockType(TQlbColumnType type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo;
}

// Column types whose values are text for the script language.
bool IsTextColumn(TQlbColumnType type) {
  return type == kColumnChar || type == kColumnString || type == kColumnMemo || type == kColumnWideString ||
         type == kColumnWideMemo || type == kColumnGuid;
}

// The script language's name of a value type, as type-mismatch messages show it.
std::string_view EasyTypeName(TEasyType type) {
  switch (type) {
    case etInteger: return "Integer";
    case etReal: return "Real";
    case etString: return "String";
    case etTime: return "Time";
    case etDate: return "Date";
    case etDateTime: return "DateTime";
    case etObject: return "Object";
    case etOleObject: return "OleObject";
    case etNothing: return "Nothing";
    default: return "<Unknown type>";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// New records.

TQlbResult TQlbAccessor::PrepareNewRecord(uint8_t* buffer) {
  recordNo_ = 0;
  gone_ = false;
  pendingBlobs_.clear();
  std::memset(buffer, 0, static_cast<size_t>(recordSize_));
  loaded_ = true;
  const TQlbResult initialised = relation_->InitRecord(buffer);
  if (initialised < 0) return initialised;
  const TQlbResult computed = ComputeSlotCalculations(*session_, slot_, buffer, kNewRecordMask);
  if (computed >= 0) loaded_ = true;
  return computed;
}

TQlbResult TQlbAccessor::InitRecord(bool withDefaults) {
  if (withDefaults) return PrepareNewRecord(recordBuffer_);
  std::memset(recordBuffer_, 0, static_cast<size_t>(recordSize_));
  pendingBlobs_.clear();
  loaded_ = true;
  recordNo_ = 0;
  gone_ = false;
  return 0;
}

TQlbResult TQlbAccessor::Insert() {
  if ((relation_->GetAccessFlags() & kInsertRight) == 0) {
    return services_->Fail(kMsgOperationNotPermitted, "");
  }
  if (state_ != kStateBrowse) Cancel();
  savedRecordNo_ = recordNo_;
  savedGone_ = gone_;
  loaded_ = false;
  const TQlbResult prepared = PrepareNewRecord(editBuffer_);
  if (prepared != 0) {
    // A new record that could not be prepared gives back the RecordId it may
    // have drawn, and the accessor stays where it stood.
    int32_t id = 0;
    if (relation_->GetRecordId(editBuffer_, id) >= 0 && id >= 1) relation_->ReleaseRecordId(id);
    recordNo_ = savedRecordNo_;
    gone_ = savedGone_;
    pendingBlobs_.clear();
    loaded_ = gone_;
    return prepared;
  }
  editRecordNo_ = 0;
  state_ = kStateInsert;
  return 0;
}

TQlbResult TQlbAccessor::InsertCopy() {
  if ((relation_->GetAccessFlags() & kInsertRight) == 0) {
    return services_->Fail(kMsgOperationNotPermitted, "");
  }
  if (state_ != kStateBrowse) Cancel();
  if (!loaded_) {
    const TQlbResult loadedResult = LoadRecord();
    if (loadedResult < 0) return loadedResult;
  }
  const TQlbResult inserted = Insert();
  if (inserted < 0) return inserted;
  // The record buffer still holds the record the copy is made from.
  const uint8_t* source = recordBuffer_;
  const int32_t level = relation_->GetLevel();
  std::optional<TQlbReadLock> lock;
  TQlbResult result = 0;
  TQlbVariant value;
  for (int32_t n = 1; n <= relation_->GetColumnCount() && result >= 0; ++n) {
    const TQlbColumnDef& def = relation_->GetColumnDef(n);
    if (IsBlockType(def.Type)) {
      if (!lock) {
        lock.emplace(*relation_);
        result = lock->Result();
        if (result < 0) break;
      }
      if (def.Type == kColumnWideMemo) {
        result = relation_->ReadWideMemoOfRecord(source, n, PendingEntry(n).WideText);
      } else if (def.Type == kColumnMemo) {
        result = relation_->ReadMemoOfRecord(source, n, false, -1, PendingEntry(n).Text);
      } else {
        result = relation_->ReadBlobOfRecord(source, n, PendingEntry(n).Text);
      }
      continue;
    }
    // The new record keeps the RecordId it was given.
    if (def.Type == kColumnRecordId) continue;
    ReadColumnValue(source, def.Type, def.Offset, value, level, def.HasNullByte(), def.Size);
    result = WriteColumnValue(editBuffer_, def.Type, def.Offset, value, level, def.HasNullByte(), def.Size);
  }
  lock.reset();
  return result < 0 ? result : 0;
}

// ---------------------------------------------------------------------------
// Editing an existing record.

TQlbResult TQlbAccessor::Edit() {
  if ((relation_->GetAccessFlags() & kModifyRight) == 0) {
    return services_->Fail(kMsgTableWriteDenied, relation_->WriteRefusalName());
  }
  if (state_ != kStateBrowse) Cancel();
  // Only a stored record can be locked and rewritten.
  if (recordNo_ < 1) {
    return services_->Fail(kMsgRecordNotFound, "");
  }
  // The read lock takes in what others changed, and no one deletes the
  // record between that look and the edit lock.
  const TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) {
    services_->SetError(static_cast<int16_t>(-lock.Result()), relation_->GetTableNameField());
    return lock.Result();
  }
  if (gone_) return RefuseGone();
  const TQlbResult locked = relation_->LockRecordForEdit(recordNo_, this);
  if (locked < 0) {
    services_->SetError(static_cast<int16_t>(-locked), relation_->GetTableNameField());
    return locked;
  }
  loaded_ = false;
  const TQlbResult loadedResult = LoadRecord();
  if (loadedResult < 0) {
    // The lock taken above is not left behind.
    relation_->UnlockRecordForEdit(recordNo_);
    services_->SetError(static_cast<int16_t>(-loadedResult), relation_->GetTableNameField());
    return loadedResult;
  }
  std::memcpy(editBuffer_, recordBuffer_, static_cast<size_t>(recordSize_));
  editRecordNo_ = recordNo_;
  state_ = kStateEdit;
  return 0;
}

TQlbResult TQlbAccessor::Post() {
  if (state_ == kStateBrowse) return 0;
  if (state_ == kStateEdit) {
    // The record that is locked is the one rewritten, even when the accessor
    // looks at another one meanwhile.
    const uint8_t* oldImage = recordBuffer_;
    std::vector<uint8_t> other;
    if (recordNo_ == editRecordNo_) {
      if (!loaded_) {
        const TQlbResult loadedResult = LoadRecord();
        if (loadedResult < 0) return loadedResult;
      }
    } else {
      other.assign(static_cast<size_t>(recordSize_) + 1, 0);
      const TQlbResult read = relation_->ReadRecord(editRecordNo_, other.data());
      if (read < 0) return read;
      oldImage = other.data();
    }
    const TQlbResult modified = relation_->ModifyRecord(editBuffer_, oldImage, editRecordNo_, &pendingBlobs_);
    if (modified < 0) return modified;
    relation_->UnlockRecordForEdit(editRecordNo_);
  } else {
    const TQlbResult appended = AppendRecord();
    if (appended < 0) return appended;
  }
  pendingBlobs_.clear();
  editRecordNo_ = -1;
  state_ = kStateBrowse;
  loaded_ = false;
  return 0;
}

TQlbResult TQlbAccessor::Cancel() {
  if (state_ == kStateEdit) {
    relation_->UnlockRecordForEdit(editRecordNo_);
  } else if (state_ == kStateInsert) {
    int32_t id = 0;
    if (relation_->HasRecordIdColumn() && relation_->GetRecordId(editBuffer_, id) >= 0 && id >= 1) {
      relation_->ReleaseRecordId(id);
    }
    recordNo_ = savedRecordNo_;
    sequenceNo_ = -1;
    // Back on a record that went meanwhile: its place, not its number's
    // new record.
    gone_ = savedGone_;
    loaded_ = gone_;
  } else {
    return 0;
  }
  pendingBlobs_.clear();
  editRecordNo_ = -1;
  state_ = kStateBrowse;
  return 0;
}

// ---------------------------------------------------------------------------
// Storing.

TQlbResult TQlbAccessor::AppendRecord() {
  if ((relation_->GetAccessFlags() & kInsertRight) == 0) {
    return services_->Fail(kMsgOperationNotPermitted, "");
  }
  uint8_t* record = RecordBuffer();
  const TQlbResult computed = ComputeSlotCalculations(*session_, slot_, record, kBeforeStoreMask);
  if (computed != 0) return computed;
  int32_t recordNo = 0;
  const TQlbResult appended = relation_->AppendRecord(record, recordNo, &pendingBlobs_);
  if (appended < 0) return appended;
  if (recordNo < 1) return -kMsgRecordNotFound;
  recordNo_ = recordNo;
  sequenceNo_ = -1;
  loaded_ = false;
  gone_ = false;
  // A rewrite tells the other accessors through the relation; a new record
  // is told here.
  relation_->NotifyRecordChanged(recordNo);
  return 0;
}

TQlbResult TQlbAccessor::PostAt(int32_t n) {
  if (n < 0) return -kMsgRecordNotFound;
  if (n == 0) return AppendRecord();
  if (n > relation_->GetRecordCount()) return -kMsgRecordNotFound;
  std::vector<uint8_t> old(static_cast<size_t>(recordSize_) + 1, 0);
  const TQlbResult read = relation_->ReadRecord(n, old.data());
  if (read < 0) return read;
  return relation_->ModifyRecord(RecordBuffer(), old.data(), n, &pendingBlobs_);
}

TQlbResult TQlbAccessor::Delete() {
  // Deleting changes the table as a modification does: a read-only relation
  // refuses it.
  if ((relation_->GetAccessFlags() & kModifyRight) == 0) {
    return services_->Fail(kMsgTableWriteDenied, relation_->WriteRefusalName());
  }
  if (recordNo_ < 1) {
    return services_->Fail(kMsgRecordNotFound, "");
  }
  auto remove = [this]() -> TQlbResult {
    TQlbWriteLock lock(*relation_);
    if (lock.Result() < 0) return lock.Result();
    // Taking the lock took in what others changed: a record that went is
    // not replaced by the one that now carries its number.
    if (gone_) return lock.UnlockWith(RefuseGone());
    savedRecordNo_ = recordNo_;
    // The accessor steps off the record first, so that it stands on a
    // neighbour when the record is gone.
    if (Next() != 0 && Prior() != 0) ClearPosition();
    const TQlbResult deleted = relation_->DeleteRecord(savedRecordNo_, 0);
    if (deleted < 0) GotoRecord(savedRecordNo_);
    return lock.UnlockWith(deleted);
  };
  // The transaction that makes the deletion one with its cascade starts
  // before the lock, which it must not end under.
  return relation_->AsOneChange(true, remove);
}

// ---------------------------------------------------------------------------
// Copying columns.

TQlbResult TQlbAccessor::CopyColumn(TQlbAccessor& source, int32_t sourceColumn, int32_t destinationColumn) {
  const TQlbColumnDef& def = relation_->GetColumnDef(destinationColumn);
  if (def.Type == kColumnMemo || def.Type == kColumnBlob) {
    const TQlbResult read = source.GetFieldAsString(sourceColumn, textScratch_);
    if (read < 0) return read;
    return SetFieldAsAnsiString(destinationColumn, textScratch_, false);
  }
  if (def.Type == kColumnWideMemo) {
    const TQlbResult read = source.GetFieldAsWideString(sourceColumn, wideScratch_);
    if (read < 0) return read;
    return SetFieldAsString(destinationColumn, wideScratch_, false);
  }
  TQlbVariant value;
  const TQlbResult read = source.GetFieldValue(sourceColumn, value);
  if (read < 0) return read;
  if (!ValueFitsColumn(def, value)) {
    std::string detail(EasyTypeName(value.Tag));
    detail += "->";
    detail += ColumnTypeName(def.Type);
    return services_->Fail(kMsgTypeMismatch, detail);
  }
  return WriteFieldValue(destinationColumn, value);
}

TQlbResult TQlbAccessor::CopyFields(TQlbAccessor& source, const TQlbColumnPairs& pairs, bool withRecordId) {
  const int32_t count = std::min<int32_t>(pairs[0], kMaxColumnPairs);
  for (int32_t i = 1; i <= count; ++i) {
    const int32_t destination = pairs[static_cast<size_t>(kMaxColumnPairs + i)];
    if (!withRecordId && relation_->GetColumnType(destination) == kColumnRecordId) continue;
    const TQlbResult result = CopyColumn(source, pairs[static_cast<size_t>(i)], destination);
    if (result < 0) return result;
  }
  return 0;
}

TQlbResult TQlbAccessor::AssignPass(TQlbAccessor& source, const TQlbColumnPairs& pairs, int32_t pass) {
  TQlbRelation& from = source.Relation();
  const int32_t count = std::min<int32_t>(pairs[0], kMaxColumnPairs);
  TQlbResult result = 0;
  for (int32_t i = 1; i <= count; ++i) {
    const int32_t s = pairs[static_cast<size_t>(i)];
    const int32_t d = pairs[static_cast<size_t>(kMaxColumnPairs + i)];
    const TQlbColumnDef& def = relation_->GetColumnDef(d);
    const TQlbColumnType sourceType = from.GetColumnType(s);
    const bool textToLink = (def.Type == kColumnLink || def.Type == kColumnRelation) && IsTextColumn(sourceType);
    const bool expression = (def.Flags & kExpressionFlag) != 0;
    if (pass != 1 && !expression && !(pass == 3 && textToLink)) continue;
    if (textToLink && pass != 3) continue;  // a link is resolved last, from its text

    if (sourceType == kColumnFloat && def.Type == kColumnFloat) {
      TQlbVariant value;
      result = source.GetFieldValue(s, value);
      if (result == 0) result = WriteFieldValue(d, value);
      continue;
    }
    const bool wide = sourceType == kColumnWideString || sourceType == kColumnWideMemo;
    const TQlbResult read =
        wide ? source.GetFieldAsWideString(s, wideScratch_) : source.GetFieldAsString(s, textScratch_);
    if (read < 0) {
      result = read;
      continue;
    }
    if (textToLink) {
      TQlbVariant value;
      if (read == 0) {
        QlbVarSetNull(value);
      } else if (wide) {
        QlbVarSetString(value, wideScratch_, false);
      } else {
        QlbVarSetString(value, AnsiToWide(textScratch_), false);
      }
      result = SetFieldValue(d, value);
    } else if (wide) {
      result = SetFieldAsString(d, wideScratch_, read == 0);
    } else {
      result = SetFieldAsAnsiString(d, textScratch_, read == 0);
    }
  }
  return result;
}

TQlbResult TQlbAccessor::AssignColumns(TQlbAccessor& source, const TQlbColumnPairs& pairs) {
  TQlbResult result = AssignPass(source, pairs, 1);
  if (result < 0) return result;
  result = ComputeSlotCalculations(*session_, slot_, RecordBuffer(), kBeforeStoreMask);
  if (result < 0) return result;
  result = AssignPass(source, pairs, 2);
  if (result < 0) return result;
  return AssignPass(source, pairs, 3);
}

}  // namespace qlb
