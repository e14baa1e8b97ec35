// Record operations of the engine table: reading, initialising, appending,
// modifying and deleting records with their index keys and memo and blob
// chains, the RecordId counter, calculated columns and the integrity checks.
// A change is all or nothing: a failure at any step puts back what the steps
// before it did, and chains a record stops referring to are freed only after
// the record was written without them.
#include <algorithm>
#include <cstring>
#include <optional>

#include "foundation/QlbBTree.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "tables/QlbBlobFile.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocks.h"
#include "tables/QlbTable.h"

namespace qlb {

namespace {

constexpr int32_t kDefaultDayNumber = 545;  // what a new record's Date columns show
constexpr int32_t kCalculationMask = 4;     // calculations that ModifyRecord refreshes

// The script language's name of a value's type, for type mismatch reports.
const char* ValueTypeName(TEasyType tag) {
  switch (tag) {
    case etInteger:
      return "Integer";
    case etReal:
      return "Real";
    case etString:
      return "String";
    case etTime:
      return "Time";
    case etDate:
      return "Date";
    case etDateTime:
      return "TimeStamp";
    case etBytes:
      return "Bytes";
    default:
      return "Object";
  }
}

bool IsChainType(TQlbColumnType type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo;
}

// Key operations whose failures come back as results: an exception inside
// the tree leaves it in doubt, so the index is marked for rebuilding.
int InsertKeyChecked(TQlbIndexFile& file, const uint8_t* key) {
  try {
    return file.InsertKey(key);
  } catch (const EvrException&) {
    file.Tree().Error = TQlbBTree::kErrEntry;
    return -kMsgFileReadError;
  }
}

int DeleteKeyChecked(TQlbIndexFile& file, const uint8_t* key) {
  try {
    return file.DeleteKey(key);
  } catch (const EvrException&) {
    file.Tree().Error = TQlbBTree::kErrEntry;
    return -kMsgFileReadError;
  }
}

int FindKeyChecked(TQlbIndexFile& file, uint8_t* key, bool next) {
  try {
    return next ? file.FindNextKey(key) : file.FindKey(key);
  } catch (const EvrException&) {
    return -kMsgFileReadError;
  }
}

}  // namespace

// A record-size buffer from the table's pool, given back when it goes; a
// nested operation (from a callback) gets one of its own.
class TQlbTable::TScratch {
 public:
  explicit TScratch(TQlbTable& table) : table_(table) {
    if (!table_.scratchPool_.empty()) {
      buffer_ = std::move(table_.scratchPool_.back());
      table_.scratchPool_.pop_back();
    }
    buffer_.assign(static_cast<size_t>(std::max(table_.GetRecordSize(), 0)) + 1, 0);
  }
  ~TScratch() { table_.scratchPool_.push_back(std::move(buffer_)); }
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  uint8_t* data() { return buffer_.data(); }

 private:
  TQlbTable& table_;
  std::vector<uint8_t> buffer_;
};

// A chain written for a record: the block the record held before and the one
// it holds now.
struct TQlbTable::TChainWrite {
  int32_t Column;
  int32_t OldBlock;
  int32_t NewBlock;
};

template <class Body>
TQlbResult TQlbTable::UnderWriteLock(Body&& body) {
  if (!IsOpen()) {
    RecordError(kMsgFileNotFoundOrDenied, TablePath);
    return -kMsgFileNotFoundOrDenied;
  }
  TQlbWriteLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  // An engine or file error of a step is recorded and returned; anything
  // else passes on, after the lock and the mutex are given back.
  TQlbResult result;
  try {
    result = body();
  } catch (const EQlbEngine& e) {
    if (e.ErrorCode != EQlbEngine::kAlreadyRecorded) RecordError(e);
    result = static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, TablePath);
    result = -kMsgFileWriteError;
  }
  // The unlock commits a write outside a transaction: one that does not
  // reach the files is no success.
  const TQlbResult unlocked = lock.Unlock();
  return result >= 0 && unlocked < 0 ? unlocked : result;
}

TQlbResult TQlbTable::CheckRecordNo(int32_t recordNo) {
  if (recordNo >= 1 && recordNo <= GetRecordCount()) return 0;
  RecordError(kMsgRecordNotFound, "");
  return -kMsgRecordNotFound;
}

// ---------------------------------------------------------------------------
// Memo, blob and wide memo values

int32_t TQlbTable::GetBlobSize(int32_t, int32_t block) {
  if (!blobFile_ || !blobFile_->IsOpen()) return 0;
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  try {
    return blobFile_->GetLength(block);
  } catch (const EvrException&) {
    return -kMsgBlobFileDamaged;
  }
}

int32_t TQlbTable::GetMemoSize(int32_t, int32_t block) {
  if (!memoFile_ || !memoFile_->IsOpen()) return 0;
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  try {
    return memoFile_->GetLength(block);
  } catch (const EvrException&) {
    return -kMsgMemoFileDamaged;
  }
}

uint16_t TQlbTable::GetBlobFormat(int32_t, int32_t block) {
  if (!blobFile_ || !blobFile_->IsOpen()) return 0;
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return 0;
  int32_t format;
  try {
    format = blobFile_->GetFormat(block);
  } catch (const EvrException&) {
    format = 0;
  }
  lock.Unlock();
  return format < 0 ? 0 : static_cast<uint16_t>(format);
}

// Reads one value of a block file under a read lock: the reader's result, a
// missing file or a damaged chain recorded with the file's name.
template <typename Read>
TQlbResult TQlbTable::ReadChain(const TQlbBlockedBinaryFile* file, int16_t missing, int16_t damaged, const std::string& fileName,
                                Read read) {
  if (file == nullptr || !file->IsOpen()) {
    RecordError(missing, fileName);
    return -missing;
  }
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  TQlbResult result;
  try {
    result = static_cast<TQlbResult>(read());
  } catch (const EvrException&) {
    result = -damaged;
  }
  lock.Unlock();
  if (result < 0) RecordError(static_cast<int16_t>(-result), fileName);
  return result;
}

TQlbResult TQlbTable::ReadMemo(int32_t, int32_t block, std::string& text, bool option, int32_t limit) {
  text.clear();
  return ReadChain(memoFile_.get(), kMsgCannotOpenMemoFile, kMsgMemoFileDamaged, MemoFileName(),
                   [&] { return memoFile_->ReadText(block, text, option, limit); });
}

TQlbResult TQlbTable::ReadBlob(int32_t, int32_t block, std::string& data) {
  data.clear();
  const TQlbResult result = ReadChain(blobFile_.get(), kMsgCannotOpenBlobFile, kMsgBlobFileDamaged, BlobFileName(),
                                      [&] { return blobFile_->ReadValue(block, data); });
  return result < 0 ? result : 0;
}

TQlbResult TQlbTable::ReadWideMemo(int32_t, int32_t block, std::u16string& text) {
  text.clear();
  const TQlbResult result = ReadChain(blobFile_.get(), kMsgCannotOpenBlobFile, kMsgBlobFileDamaged, BlobFileName(),
                                      [&] { return blobFile_->ReadWideText(block, text); });
  return result < 0 ? result : 0;
}

// Writes the value into a chain of its own; the chain the record held is
// left for the caller to free once the record no longer refers to it.
TQlbResult TQlbTable::WriteChain(int32_t column, int32_t oldBlock, const TQlbPendingBlob& value, int32_t& newBlock) {
  newBlock = 0;
  const TQlbColumnType type = GetColumnType(column);
  TQlbBlockedBinaryFile* file = ChainFile(column);
  if (file == nullptr || !file->IsOpen()) {
    const bool memo = type == kColumnMemo;
    RecordError(memo ? kMsgCannotOpenMemoFile : kMsgCannotOpenBlobFile, memo ? MemoFileName() : BlobFileName());
    return memo ? -kMsgCannotOpenMemoFile : -kMsgCannotOpenBlobFile;
  }
  int32_t result;
  std::string failedFile = type == kColumnMemo ? MemoFileName() : BlobFileName();
  try {
    if (type == kColumnMemo) {
      result = memoFile_->WriteText(oldBlock, value.Text);
    } else if (type == kColumnWideMemo) {
      result = blobFile_->WriteWideText(oldBlock, value.WideText);
    } else {
      result = blobFile_->WriteValue(oldBlock, value.Text);
    }
  } catch (const EvrException&) {
    result = -kMsgFileWriteError;
    failedFile = FailedWriteFile(failedFile);
  }
  if (result < 0) {
    RecordError(static_cast<int16_t>(-result), failedFile);
    return static_cast<TQlbResult>(result);
  }
  newBlock = result;
  return 0;
}

// The relation's memo and blob writes: the chain the buffer names is reused
// or freed by the file, the new one goes into the buffer.
TQlbResult TQlbTable::WriteChainOf(uint8_t* record, int32_t column, const TQlbPendingBlob& value) {
  return UnderWriteLock([&]() -> TQlbResult {
    int32_t block = 0;
    const TQlbResult result = WriteChain(column, GetColumnBlock(record, column), value, block);
    if (result >= 0) SetColumnBlock(record, column, block);
    return result;
  });
}

TQlbResult TQlbTable::WriteChainValue(uint8_t* record, int32_t column, TQlbColumnType type, int16_t wrongType,
                                      const TQlbPendingBlob& value) {
  if (column < 1 || column > GetColumnCount() || GetColumnType(column) != type) {
    RecordError(wrongType, "");
    return -wrongType;
  }
  return WriteChainOf(record, column, value);
}

TQlbResult TQlbTable::WriteMemo(uint8_t* record, int32_t column, std::string_view text) {
  TQlbPendingBlob value;
  value.Text.assign(text);
  return WriteChainValue(record, column, kColumnMemo, 169, value);
}

TQlbResult TQlbTable::WriteBlob(uint8_t* record, int32_t column, std::string_view data) {
  TQlbPendingBlob value;
  value.Text.assign(data);
  return WriteChainValue(record, column, kColumnBlob, 168, value);
}

TQlbResult TQlbTable::WriteWideMemo(uint8_t* record, int32_t column, std::u16string_view text) {
  TQlbPendingBlob value;
  value.WideText.assign(text);
  return WriteChainValue(record, column, kColumnWideMemo, 168, value);
}

TQlbResult TQlbTable::WriteNewChains(uint8_t* record, const TQlbPendingBlobs* pending,
                                     std::vector<TChainWrite>& written) {
  written.clear();
  if (pending == nullptr) return 0;
  for (const TQlbPendingBlob& value : *pending) {
    const int32_t column = value.Column;
    if (column <= 0) continue;
    if (column > GetColumnCount() || !IsChainType(GetColumnType(column))) continue;
    const int32_t oldBlock = GetColumnBlock(record, column);
    int32_t newBlock = 0;
    const TQlbResult result = WriteChain(column, 0, value, newBlock);
    if (result < 0) {
      FreeChains(written, false);
      return result;
    }
    SetColumnBlock(record, column, newBlock);
    written.push_back({column, oldBlock, newBlock});
  }
  return 0;
}

// freeOld: the record was written with the new chains, the old ones go.
// Otherwise the change failed: the new chains go and the record's buffer gets
// its old block numbers back.
void TQlbTable::FreeChains(const std::vector<TChainWrite>& written, bool freeOld) {
  auto free = [this](int32_t column, int32_t block) {
    if (block <= 0) return;
    TQlbBlockedBinaryFile* file = ChainFile(column);
    if (file == nullptr || !file->IsOpen()) return;
    try {
      file->FreeChain(block);  // a damaged chain stays where it is
    } catch (const EvrException&) {
      RecordError(kMsgFileWriteError, GetColumnType(column) == kColumnMemo ? MemoFileName() : BlobFileName());
    }
  };
  if (freeOld) {
    if (recoveryMode_) return;
    for (const TChainWrite& w : written) free(w.Column, w.OldBlock);
    return;
  }
  for (auto it = written.rbegin(); it != written.rend(); ++it) free(it->Column, it->NewBlock);
}

TQlbResult TQlbTable::FreeRecordChains(const uint8_t* record) {
  if (recoveryMode_ || !HasChainFiles()) return 0;
  TQlbResult first = 0;
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    if (!IsChainType(GetColumnType(column))) continue;
    const int32_t block = GetColumnBlock(record, column);
    TQlbBlockedBinaryFile* file = ChainFile(column);
    if (block <= 0 || file == nullptr || !file->IsOpen()) continue;
    int32_t result;
    std::string failedFile = GetColumnType(column) == kColumnMemo ? MemoFileName() : BlobFileName();
    try {
      result = file->FreeChain(block);
    } catch (const EvrException&) {
      result = -kMsgFileWriteError;
      failedFile = FailedWriteFile(failedFile);
    }
    // A damaged chain cannot be given back; the record is gone all the same.
    if (result < 0 && result != -kMsgMemoFileDamaged && result != -kMsgBlobFileDamaged && first == 0) {
      first = static_cast<TQlbResult>(result);
      RecordError(static_cast<int16_t>(-result), failedFile);
    }
  }
  return first;
}

TQlbResult TQlbTable::ReadChainValue(const uint8_t* record, int32_t column, TQlbRedoValue& value) {
  value.Number = column;
  value.Bytes.clear();
  value.Text.clear();
  const int32_t block = GetColumnBlock(record, column);
  TQlbBlockedBinaryFile* file = ChainFile(column);
  if (block <= 0 || file == nullptr || !file->IsOpen()) return 0;
  int32_t result;
  try {
    result = GetColumnType(column) == kColumnWideMemo ? blobFile_->ReadWideText(block, value.Text)
                                                      : file->ReadValue(block, value.Bytes);
  } catch (const EvrException&) {
    result = -kMsgFileReadError;
  }
  // A damaged chain has no value to keep: the undo gives the column none.
  if (result == -kMsgMemoFileDamaged || result == -kMsgBlobFileDamaged) return 0;
  return result < 0 ? static_cast<TQlbResult>(result) : 0;
}

TQlbResult TQlbTable::ReadAllValues(const uint8_t* record, TQlbRedoValues& values) {
  values.clear();
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    if (!IsChainType(GetColumnType(column))) continue;
    TQlbRedoValue value;
    const TQlbResult result = ReadChainValue(record, column, value);
    if (result < 0) return result;
    values.push_back(std::move(value));
  }
  return 0;
}

TQlbResult TQlbTable::ReadPendingOldValues(const uint8_t* record, const TQlbPendingBlobs* pending,
                                           TQlbRedoValues& values) {
  values.clear();
  if (pending == nullptr) return 0;
  for (const TQlbPendingBlob& entry : *pending) {
    const int32_t column = entry.Column;
    if (column <= 0 || column > GetColumnCount() || !IsChainType(GetColumnType(column))) continue;
    if (std::any_of(values.begin(), values.end(), [column](const TQlbRedoValue& v) { return v.Number == column; })) {
      continue;
    }
    TQlbRedoValue value;
    const TQlbResult result = ReadChainValue(record, column, value);
    if (result < 0) return result;
    values.push_back(std::move(value));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Index keys

// A change of an index that failed: an index that found itself damaged has
// recorded 95 and keeps it, whatever the change was; any other failure is
// recorded as the change that failed, and `otherwise` returned.
TQlbResult TQlbTable::IndexChangeFailed(TQlbResult result, int16_t code, std::string_view detail,
                                        TQlbResult otherwise) {
  if (result == -kMsgIndexDamaged) return result;
  RecordError(code, detail);
  return otherwise != 0 ? otherwise : static_cast<TQlbResult>(-code);
}

TQlbResult TQlbTable::InsertKeys(const uint8_t* record, int32_t recordNo) {
  if (recoveryMode_) return 0;  // rebuilt when the recovery ends
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !IsIndexOpen(slot, false)) continue;
    keyA_.resize(static_cast<size_t>(file->KeySize()));
    TQlbResult result = BuildKey(record, file->Definition(), keyA_.data(), recordNo);
    if (result >= 0) {
      result = static_cast<TQlbResult>(InsertKeyChecked(*file, keyA_.data()));
      if (result < 0) result = IndexChangeFailed(result, kMsgCannotInsertIntoIndex, file->FileName, result);
    }
    if (result < 0) {
      DeleteKeys(record, recordNo, slot);
      return result;
    }
  }
  return 0;
}

// Deletes the record's keys from the indexes below upToSlot (all with -1);
// failures are passed over: this undoes an insert.
TQlbResult TQlbTable::DeleteKeys(const uint8_t* record, int32_t recordNo, int16_t upToSlot) {
  if (recoveryMode_) return 0;
  const int16_t end = upToSlot < 0 ? static_cast<int16_t>(HighestIndexSlot + 1) : upToSlot;
  for (int16_t slot = 0; slot < end; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !file->IsOpen()) continue;
    keyA_.resize(static_cast<size_t>(file->KeySize()));
    if (BuildKey(record, file->Definition(), keyA_.data(), recordNo) >= 0) DeleteKeyChecked(*file, keyA_.data());
  }
  return 0;
}

TQlbResult TQlbTable::UpdateKeys(const uint8_t* record, const uint8_t* oldRecord, int32_t recordNo) {
  if (recoveryMode_) return 0;
  // Puts the old keys back into the indexes below the failed one, and into
  // the failed one when its old key was already taken out.
  auto revert = [&](int16_t failedSlot, bool oldDeleted) {
    for (int16_t slot = 0; slot <= failedSlot; ++slot) {
      TQlbIndexFile* file = GetIndexFile(slot);
      if (file == nullptr || !file->IsOpen()) continue;
      keyA_.resize(static_cast<size_t>(file->KeySize()));
      keyB_.resize(keyA_.size());
      if (BuildKey(record, file->Definition(), keyA_.data(), recordNo) < 0 ||
          BuildKey(oldRecord, file->Definition(), keyB_.data(), recordNo) < 0 ||
          std::memcmp(keyA_.data(), keyB_.data(), keyA_.size()) == 0) {
        continue;
      }
      if (slot < failedSlot) {
        DeleteKeyChecked(*file, keyA_.data());
        InsertKeyChecked(*file, keyB_.data());
      } else if (oldDeleted) {
        InsertKeyChecked(*file, keyB_.data());
      }
    }
  };
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !IsIndexOpen(slot, false)) continue;
    keyA_.resize(static_cast<size_t>(file->KeySize()));
    keyB_.resize(keyA_.size());
    TQlbResult result = BuildKey(record, file->Definition(), keyA_.data(), recordNo);
    if (result >= 0) result = BuildKey(oldRecord, file->Definition(), keyB_.data(), recordNo);
    if (result < 0) {
      revert(slot, false);
      return result;
    }
    if (std::memcmp(keyA_.data(), keyB_.data(), keyA_.size()) == 0) continue;
    result = static_cast<TQlbResult>(DeleteKeyChecked(*file, keyB_.data()));
    if (result < 0) {
      result = IndexChangeFailed(result, kMsgCannotDeleteFromIndex, file->FileName);
      revert(slot, false);
      return result;
    }
    result = static_cast<TQlbResult>(InsertKeyChecked(*file, keyA_.data()));
    if (result < 0) {
      result = IndexChangeFailed(result, kMsgCannotInsertIntoIndex, file->FileName);
      revert(slot, true);
      return result;
    }
  }
  return 0;
}

// Moves the record's keys from one record number to another in every index;
// all or nothing.
TQlbResult TQlbTable::MoveKeys(const uint8_t* record, int32_t fromNo, int32_t toNo) {
  if (recoveryMode_) return 0;
  auto moveBack = [&](int16_t below) {
    for (int16_t slot = 0; slot < below; ++slot) {
      TQlbIndexFile* file = GetIndexFile(slot);
      if (file == nullptr || !file->IsOpen()) continue;
      keyA_.resize(static_cast<size_t>(file->KeySize()));
      if (BuildKey(record, file->Definition(), keyA_.data(), toNo) >= 0) DeleteKeyChecked(*file, keyA_.data());
      if (BuildKey(record, file->Definition(), keyA_.data(), fromNo) >= 0) InsertKeyChecked(*file, keyA_.data());
    }
  };
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !IsIndexOpen(slot, false)) continue;
    keyA_.resize(static_cast<size_t>(file->KeySize()));
    TQlbResult result = BuildKey(record, file->Definition(), keyA_.data(), fromNo);
    if (result >= 0) {
      result = static_cast<TQlbResult>(DeleteKeyChecked(*file, keyA_.data()));
      if (result < 0) result = IndexChangeFailed(result, kMsgCannotDeleteFromIndex, "");
    }
    bool oldDeleted = result >= 0;
    if (result >= 0) result = BuildKey(record, file->Definition(), keyA_.data(), toNo);
    if (result >= 0) {
      result = static_cast<TQlbResult>(InsertKeyChecked(*file, keyA_.data()));
      if (result < 0) result = IndexChangeFailed(result, kMsgCannotInsertIntoIndex, "");
    }
    if (result < 0) {
      if (oldDeleted && BuildKey(record, file->Definition(), keyA_.data(), fromNo) >= 0) {
        InsertKeyChecked(*file, keyA_.data());
      }
      moveBack(slot);
      return result;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Integrity checks

TQlbResult TQlbTable::CheckUniqueKeys(const uint8_t* record, int32_t recordNo) {
  if (recoveryMode_) return 0;
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr) continue;
    if (!file->IsOpen()) {
      // A file refused at its open (a link out) is told as the open tells
      // it, naming the file; anything else is damage.
      if (EnsureIndexOpen(slot, false) == -kMsgFileNotFoundOrDenied) return -kMsgFileNotFoundOrDenied;
      if (!file->IsOpen()) {
        RecordError(kMsgIndexDamaged, file->FileName);
        return -kMsgIndexDamaged;
      }
    }
    if (!file->IsUnique()) continue;
    const size_t size = static_cast<size_t>(file->KeySize());
    keyA_.resize(size);
    keyB_.resize(size);
    TQlbResult result = BuildKey(record, file->Definition(), keyA_.data(), 0);
    if (result < 0) return result;
    std::memcpy(keyB_.data(), keyA_.data(), size);
    // Keys of equal parts sort by record number: this record's own key may
    // come first, another one right after it.
    result = static_cast<TQlbResult>(FindKeyChecked(*file, keyB_.data(), false));
    for (int step = 0; step < 2 && result == 0 && KeysEqual(keyA_.data(), keyB_.data(), file->Definition()); ++step) {
      const int32_t other = TvrMemory::GetInteger(keyB_.data(), keyB_.size(), 0);
      if (other != recordNo) {
        std::string fields;
        TIndexTextOptions options;
        options.NoDollar = true;
        IndexDefToText(file->Definition(), options, fields);
        RecordError(kMsgRecordsNotUnique, fields);
        return -kMsgRecordsNotUnique;
      }
      result = static_cast<TQlbResult>(FindKeyChecked(*file, keyB_.data(), true));
    }
    if (result < 0) return result;
  }
  return 0;
}

TQlbResult TQlbTable::CheckConstraints(const uint8_t* record) {
  for (const std::unique_ptr<TQlbCheckDef>& check : checks_) {
    TQlbCondition* condition = check->Condition.get();
    if (condition == nullptr) continue;
    try {
      if (condition->PreparedSlot != RelationSlot) condition->Prepare(RelationSlot);
      if (!condition->TestFor(RelationSlot, record)) {
        RecordError(kMsgConstraintViolated, WideToAnsi(condition->Text));
        return -kMsgConstraintViolated;
      }
    } catch (const EQlbEngine& e) {
      if (e.ErrorCode != EQlbEngine::kAlreadyRecorded) RecordError(e);
      return static_cast<TQlbResult>(-e.ErrorCode);
    }
  }
  return 0;
}

TQlbResult TQlbTable::CheckForeignKeys(const uint8_t* record) {
  if (foreignKeys_.Count() == 0) return 0;
  // Without the session's check nothing could vouch for the keys.
  if (!ParentCheck) {
    std::string name;
    GetName(name);
    RecordError(kMsgFreeText, "Referential integrity is not available for " + name);
    return -kMsgFreeText;
  }
  for (int32_t i = 0; i < foreignKeys_.Count(); ++i) {
    TQlbForeignKeyDef* key = GetForeignKey(i);
    if (key == nullptr) continue;
    const TQlbResult result = ParentCheck(*key, record);
    if (result < 0) return result;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// RecordId counter

TQlbResult TQlbTable::AssignRecordId(uint8_t* record) {
  if (!HasRecordIdColumn()) {
    RecordError(kMsgNoRecordIdColumn, "");
    return -kMsgNoRecordIdColumn;
  }
  return UnderWriteLock([&]() -> TQlbResult {
    dataFile_->AssignRecordId(record);
    return 0;
  });
}

TQlbResult TQlbTable::AdjustRecordIdCounter(const uint8_t* record) {
  try {
    dataFile_->AdjustRecordIdCounter(record);
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, TablePath);
    return -kMsgFileWriteError;
  }
  return 0;
}

TQlbResult TQlbTable::ReleaseRecordId(int32_t recordId) {
  if (!HasRecordIdColumn()) return 0;
  UnderWriteLock([&]() -> TQlbResult {
    dataFile_->ReleaseRecordId(recordId);
    return 0;
  });
  return 0;
}

int32_t TQlbTable::GetNextRecordId() {
  try {
    return dataFile_ ? dataFile_->GetNextRecordId() : 0;
  } catch (const EvrException&) {
    return dataFile_->NextRecordIdField();
  }
}

TQlbResult TQlbTable::GetSystemKeyText(int32_t recordId, std::u16string& text) {
  text.clear();
  const int32_t recordNo = FindRecordNoById(recordId);
  if (recordNo <= 0 || ReadRecord(recordNo, RecordBuffer.get()) < 0) return -kMsgInvalidIndexSpecification;
  GetKeyText(RecordBuffer.get(), SysIdSlot, text);
  return 0;
}

// ---------------------------------------------------------------------------
// Reading and initialising

TQlbResult TQlbTable::ReadRecord(int32_t recordNo, uint8_t* record) {
  if (recordNo == 0 || (Services != nullptr && !Services->ReadSwitch())) {
    std::memset(record, 0, static_cast<size_t>(GetRecordSize()));
    return 0;
  }
  if (!IsOpen()) return -kMsgRecordNotFound;
  // A statement's walk holds the table's lock already: while this thread
  // holds it no other thread gets in, and a nested lock would only count.
  if (HoldsLockHere()) return dataFile_->ReadRecord(recordNo, record);
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  const TQlbResult result = dataFile_->ReadRecord(recordNo, record);
  // Given back here, the guard asks nothing about exceptions.
  lock.Unlock();
  return result;
}

TQlbResult TQlbTable::InitRecord(uint8_t* record) {
  const int32_t level = GetLevel();
  const int32_t packed = DayNumberToPacked(kDefaultDayNumber);
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    const TQlbColumnDef& column = GetColumnDef(n);
    if (column.GetNullable()) continue;
    if (column.Type == kColumnDate) {
      WriteColumnInteger(record, column.Offset, column.Size, packed, false, level, column.HasNullByte());
    } else if (column.Type == kColumnTimeStamp) {
      TQlbTimeStamp stamp;
      stamp.Date = packed;
      WriteColumnTimeStamp(record, column.Offset, column.Size, stamp, false, level, column.HasNullByte());
    }
  }
  return HasRecordIdColumn() ? AssignRecordId(record) : 0;
}

// ---------------------------------------------------------------------------
// Calculated columns

TQlbResult TQlbTable::ComputeCalculations(uint8_t* record, int32_t modeMask) {
  if (!HasCalculationMode(modeMask)) return 0;
  std::vector<int32_t> columns;
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    const TQlbColumnDef& column = GetColumnDef(n);
    if (column.Calculation && (column.GetCalculationMode() & modeMask) != 0) columns.push_back(n);
  }
  if (columns.empty()) return 0;
  const size_t size = static_cast<size_t>(GetRecordSize());
  std::vector<uint8_t> copy(record, record + size);
  std::optional<TQlbReadLock> lock;
  TQlbResult result = 0;
  try {
    for (int32_t n : columns) {
      TQlbCalculation& calculation = *GetColumnDef(n).Calculation;
      if (calculation.PreparedSlot != RelationSlot) calculation.Prepare(RelationSlot);
    }
    lock.emplace(*this);
    result = lock->Result();
    if (result < 0) RaiseEngineError(EQlbEngine::kAlreadyRecorded);
    // A column may depend on another: passes until nothing changes, at most
    // one per column.
    TQlbVariant value;
    for (size_t pass = 0; pass < columns.size(); ++pass) {
      bool changed = false;
      for (int32_t n : columns) {
        const TQlbColumnDef& column = GetColumnDef(n);
        column.Calculation->Evaluate(RelationSlot, record, value);
        if (QlbVarIsNull(value) && !column.GetNullable()) RaiseEngineError(kMsgNullNotAllowed, AnsiToWide(column.Name));
        const TQlbResult stored = StoreColumnValue(record, n, value);
        if (stored == -kMsgNullNotAllowed) RaiseEngineError(EQlbEngine::kAlreadyRecorded);
        if (stored < 0) {
          RaiseEngineError(kMsgTypeMismatch, AnsiToWide(std::string(ValueTypeName(value.Tag)) + "->" +
                                                         std::string(ColumnTypeName(column.Type))));
        }
        if (std::memcmp(record + column.Offset, copy.data() + column.Offset, column.Size) != 0) changed = true;
      }
      if (!changed) break;
      std::memcpy(copy.data(), record, size);
    }
    result = 0;
  } catch (const EQlbEngine& e) {
    if (e.ErrorCode != EQlbEngine::kAlreadyRecorded) RecordError(e);
    result = e.ErrorCode == EQlbEngine::kAlreadyRecorded && Services->ErrorCode() < 0
                 ? Services->ErrorCode()
                 : static_cast<TQlbResult>(-e.ErrorCode);
  }
  lock.reset();
  return result;
}

// ---------------------------------------------------------------------------
// Append

TQlbResult TQlbTable::AppendRecord(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending) {
  recordNo = 0;
  return UnderWriteLock([&] { return AppendLocked(record, recordNo, pending); });
}

TQlbResult TQlbTable::AppendLocked(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending) {
  TQlbResult result = 0;
  if (!dataFile_->HasRoomForRecord()) {
    std::string name;
    GetName(name);
    RecordError(kMsgCapacityReached, name);
    return -kMsgCapacityReached;
  }
  const int32_t newNo = GetRecordCount() + 1;
  if (!undoing_) {
    result = CheckUniqueKeys(record, newNo);
    if (result >= 0) result = CheckConstraints(record);
    if (result >= 0) result = CheckForeignKeys(record);
    if (result < 0) return result;
  }
  if (Logging()) {
    result = LogChange(TQlbRedoLog::kTypeAppend, newNo, nullptr, nullptr);
    if (result < 0) return result;
  }
  // The chains a copied buffer may name belong to another record: a new
  // record gets chains of its own and frees none.
  std::vector<TChainWrite> chains;
  result = WriteNewChains(record, pending, chains);
  if (result < 0) return result;
  result = InsertKeys(record, newNo);
  if (result >= 0) {
    result = AddRecordWords(record, pending, newNo);
    if (result < 0) DeleteKeys(record, newNo, -1);
  }
  if (result >= 0) {
    const int32_t appended = dataFile_->AppendRecord(record);
    if (appended < 0) {
      RemoveRecordWords(record, newNo);
      DeleteKeys(record, newNo, -1);
      result = static_cast<TQlbResult>(appended);
    }
  }
  if (result < 0) {
    FreeChains(chains, false);
    for (const TChainWrite& w : chains) SetColumnBlock(record, w.Column, w.OldBlock);
    return result;
  }
  recordNo = newNo;
  AfterLoggedChange();
  return 0;
}

// ---------------------------------------------------------------------------
// Modify

TQlbResult TQlbTable::ModifyRecord(uint8_t* record, const uint8_t*, int32_t recordNo, const TQlbPendingBlobs* pending) {
  if ((OpenMode & kChangeRecordsBit) == 0 && !undoing_) {
    std::string name;
    GetName(name);
    RecordError(kMsgTableWriteDenied, name);
    return -kMsgTableWriteDenied;
  }
  if (EditMarkLost(recordNo)) {
    RecordError(kMsgRecordBeingEdited, "");
    return -kMsgRecordBeingEdited;
  }
  return AsOneChange(false, [&] { return UnderWriteLock([&] { return ModifyLocked(record, recordNo, pending); }); });
}

TQlbResult TQlbTable::ModifyLocked(uint8_t* record, int32_t recordNo, const TQlbPendingBlobs* pending) {
  TQlbResult result = CheckRecordNo(recordNo);
  if (result < 0) return result;
  // The stored record, not the caller's picture of it, says which keys and
  // chains the change replaces.
  TScratch stored(*this);
  result = dataFile_->ReadRecord(recordNo, stored.data());
  if (result < 0) return result;
  if (!undoing_) {
    result = ComputeCalculations(record, kCalculationMask);
    if (result >= 0) result = CheckUniqueKeys(record, recordNo);
    if (result >= 0) result = CheckConstraints(record);
    if (result >= 0) result = CheckForeignKeys(record);
    if (result >= 0 && UpdateCheck) result = UpdateCheck(record, 1, stored.data());
    if (result < 0) return result;
  }
  if (Logging()) {
    TQlbRedoValues values;
    result = ReadPendingOldValues(stored.data(), pending, values);
    if (result >= 0) result = LogChange(TQlbRedoLog::kTypeChange, recordNo, &values, stored.data());
    if (result < 0) return result;
  }
  result = RemoveRecordWords(stored.data(), recordNo);
  if (result < 0) return result;

  std::vector<TChainWrite> chains;
  int stage = 0;  // 1 chains written, 2 record written, 3 keys updated
  result = WriteNewChains(record, pending, chains);
  if (result >= 0) {
    stage = 1;
    result = dataFile_->WriteRecord(recordNo, record);
  }
  if (result >= 0) {
    stage = 2;
    result = UpdateKeys(record, stored.data(), recordNo);
  }
  if (result >= 0) {
    stage = 3;
    result = AddRecordWords(record, pending, recordNo);
  }
  if (result < 0) {
    // Back to the stored record, with its keys, chains and words.
    if (stage >= 3) UpdateKeys(stored.data(), record, recordNo);
    if (stage >= 2) dataFile_->WriteRecord(recordNo, stored.data());
    if (stage >= 1) {
      FreeChains(chains, false);
      for (const TChainWrite& w : chains) SetColumnBlock(record, w.Column, w.OldBlock);
    }
    AddRecordWords(stored.data(), nullptr, recordNo);
    return result;
  }
  FreeChains(chains, true);
  NotifyRecordChanged(recordNo);
  AfterLoggedChange();
  if (!undoing_ && UpdateCheck) result = UpdateCheck(record, 0, stored.data());
  return result;
}

// ---------------------------------------------------------------------------
// Delete

TQlbResult TQlbTable::RemoveLast(int32_t count) {
  const TQlbResult result = dataFile_->RemoveLastRecord();
  if (result < 0) return result;
  return GetRecordCount() == count - 1 ? 0 : static_cast<TQlbResult>(-kMsgFileWriteError);
}

TQlbResult TQlbTable::DeleteRecord(int32_t recordNo, int32_t) {
  // A record that another user edits cannot be deleted.
  TQlbResult result = LockRecordForEdit(recordNo, nullptr);
  if (result >= 0) UnlockRecordForEdit(recordNo);
  if (result < 0) {
    RecordError(static_cast<int16_t>(-result), TablePath);
    return result;
  }
  return AsOneChange(true, [&] { return UnderWriteLock([&] { return DeleteLocked(recordNo); }); });
}

TQlbResult TQlbTable::AsOneChange(bool deleting, const std::function<TQlbResult()>& change) {
  // An undo or a recovery reaches no other table.
  if (!OwnTransaction || undoing_ || recoveryMode_) return change();
  return OwnTransaction(deleting, change);
}

TQlbResult TQlbTable::DeleteLocked(int32_t recordNo) {
  TQlbResult result = CheckRecordNo(recordNo);
  if (result < 0) return result;
  TScratch deleted(*this);
  result = dataFile_->ReadRecord(recordNo, deleted.data());
  if (result < 0) return result;
  if (!undoing_ && DeleteCheck) {
    result = DeleteCheck(deleted.data(), 1);
    if (result < 0) return result;
  }
  const int32_t count = GetRecordCount();
  const bool isLast = recordNo == count;
  const bool logging = Logging();
  if (logging) {
    // The gap's rewrite and the last record's removal are undone on their own.
    TQlbRedoValues values;
    result = ReadAllValues(deleted.data(), values);
    if (result >= 0) {
      result = LogChange(isLast ? TQlbRedoLog::kTypeDelete : TQlbRedoLog::kTypeChange, recordNo, &values,
                         deleted.data());
    }
    if (result < 0) return result;
  }

  // Stages done so far, undone in reverse on a failure.
  enum { kNothing, kKeysRemoved, kWordsRemoved, kMovedKeys, kMovedWords, kMovedWritten };
  int stage = kNothing;
  TScratch moved(*this);
  auto undo = [&]() {
    if (stage >= kMovedWritten) dataFile_->WriteRecord(recordNo, deleted.data());
    if (stage >= kMovedWords) {
      RemoveRecordWords(moved.data(), recordNo);
      AddRecordWords(moved.data(), nullptr, count);
    }
    if (stage >= kMovedKeys) MoveKeys(moved.data(), recordNo, count);
    if (stage >= kWordsRemoved) AddRecordWords(deleted.data(), nullptr, recordNo);
    if (stage >= kKeysRemoved) InsertKeys(deleted.data(), recordNo);
  };

  if (!recoveryMode_) {
    for (int16_t slot = 0; slot <= HighestIndexSlot && result >= 0; ++slot) {
      TQlbIndexFile* file = GetIndexFile(slot);
      if (file == nullptr || !IsIndexOpen(slot, false)) continue;
      keyA_.resize(static_cast<size_t>(file->KeySize()));
      result = BuildKey(deleted.data(), file->Definition(), keyA_.data(), recordNo);
      if (result >= 0) {
        const TQlbResult deletedKey = static_cast<TQlbResult>(DeleteKeyChecked(*file, keyA_.data()));
        if (deletedKey < 0) result = IndexChangeFailed(deletedKey, kMsgCannotDeleteFromIndex, file->IndexName);
      }
      if (result < 0) {
        // The keys taken out of the indexes before this one come back.
        InsertKeysBelow(deleted.data(), recordNo, slot);
        return result;
      }
    }
  }
  stage = kKeysRemoved;
  result = RemoveRecordWords(deleted.data(), recordNo);
  if (result >= 0) stage = kWordsRemoved;

  if (result >= 0 && !isLast) {
    result = dataFile_->ReadRecord(count, moved.data());
    if (result >= 0) result = MoveKeys(moved.data(), count, recordNo);
    if (result >= 0) {
      stage = kMovedKeys;
      result = RemoveRecordWords(moved.data(), count);
      if (result >= 0) result = AddRecordWords(moved.data(), nullptr, recordNo);
    }
    if (result >= 0) {
      stage = kMovedWords;
      result = dataFile_->WriteRecord(recordNo, moved.data());
    }
    if (result >= 0) {
      stage = kMovedWritten;
      if (logging) {
        TQlbRedoValues values;
        result = ReadAllValues(moved.data(), values);
        if (result >= 0) result = LogChange(TQlbRedoLog::kTypeDelete, count, &values, moved.data());
      }
    }
  }
  if (result >= 0) result = RemoveLast(count);
  if (result < 0) {
    undo();
    return result;
  }

  // The record is gone: now its chains can go.
  FreeRecordChains(deleted.data());
  AfterLoggedChange();
  BroadcastChange(recordNo, count);
  if (!isLast) RenumberRecordLocks(count, recordNo);
  // Other processes hear of the move when it is committed: a move told
  // before would stay told after a rollback or recovery put the records
  // back, and their cursors would follow it to the wrong record.
  pendingMoves_.emplace_back(count, recordNo);
  if (!logging || !redoLog_ || undoing_ || recoveryMode_) AnnounceMoves();
  // The children's changes move records of their own (of this table too,
  // when it refers to itself): the move of this deletion is told first.
  if (!undoing_ && DeleteCheck) result = DeleteCheck(deleted.data(), 0);
  return result;
}

void TQlbTable::InsertKeysBelow(const uint8_t* record, int32_t recordNo, int16_t upToSlot) {
  for (int16_t slot = 0; slot < upToSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !file->IsOpen()) continue;
    keyA_.resize(static_cast<size_t>(file->KeySize()));
    if (BuildKey(record, file->Definition(), keyA_.data(), recordNo) >= 0) InsertKeyChecked(*file, keyA_.data());
  }
}

// ---------------------------------------------------------------------------
// Emptying

TQlbResult TQlbTable::EmptyTable() {
  return UnderWriteLock([&] { return EmptyLocked(); });
}

TQlbResult TQlbTable::EmptyLocked() {
  TQlbResult result = 0;
  if (Logging()) {
    // Emptying is the removal of every record from the last one down, and is
    // logged so, before anything changes.
    TScratch image(*this);
    TQlbRedoValues values;
    for (int32_t n = GetRecordCount(); n >= 1 && result >= 0; --n) {
      result = dataFile_->ReadRecord(n, image.data());
      if (result >= 0) result = ReadAllValues(image.data(), values);
      if (result >= 0) result = LogChange(TQlbRedoLog::kTypeDelete, n, &values, image.data());
    }
    if (result < 0) return result;
  }
  result = dataFile_->Truncate();
  if (result < 0) return result;
  try {
    if (HasRecordIdColumn()) dataFile_->SetNextRecordId(1);
    AfterLoggedChange();
    if (memoFile_ && memoFile_->IsOpen()) memoFile_->MakeEmpty();
    if (blobFile_ && blobFile_->IsOpen()) blobFile_->MakeEmpty();
    FlushFiles(false);
    // Every index, whatever the access mode: none keeps a key of a record
    // that is gone.
    for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
      TQlbIndexFile* file = GetIndexFile(slot);
      if (file != nullptr && IsIndexOpen(slot, false)) file->MakeEmpty();
    }
    RegenerateFulltextIndexes();
    FlushFiles(false);
  } catch (const EQlbEngine& e) {
    RecordError(e);
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, TablePath);
  }
  NotifyEmptied();
  return 0;
}

}  // namespace qlb
