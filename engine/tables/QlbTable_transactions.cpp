// Transactions of the engine table: the redo log written ahead of every change
// while the session's transaction runs, commit, rollback newest first, and
// the recovery of a log that a writer left behind.
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/QlbBTree.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbServices.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformTime.h"
#include "tables/QlbBlobFile.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

// Tries of 10 ms for a left log still held by a writer that just died.
constexpr int32_t kLeftLogWaits = 200;

bool IsChainColumnType(TQlbColumnType type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo;
}

}  // namespace

// Sets the undo flag for a rollback and clears it however the rollback ends.
struct TQlbTable::TUndoGuard {
  explicit TUndoGuard(TQlbTable& table) : Table(table) { Table.undoing_ = true; }
  ~TUndoGuard() { Table.undoing_ = false; }
  TUndoGuard(const TUndoGuard&) = delete;
  TUndoGuard& operator=(const TUndoGuard&) = delete;
  TQlbTable& Table;
};

// A temporary table is private to its statement and deleted when closed:
// nothing of it is ever undone.
bool TQlbTable::Logging() const {
  return !TemporaryTable && Services != nullptr && (Services->TransactionState() != 0 || autoCommit_);
}

// A write outside a transaction is one of its own: what it changes is
// logged, and its last unlock commits it, so a write that returned survives
// the death of its process and one cut short by it is undone.
void TQlbTable::BeginAutoCommit() {
  if (TemporaryTable || Services == nullptr || recovering_ || undoing_ || opening_ || !IsOpen() || IsReadOnly()) {
    return;
  }
  autoCommit_ = true;
  // In a container the whole write becomes one unit.
  TvrFileSystem* database = Services->DatabaseFileSystem();
  if (!autoUnit_ && database != nullptr && database == dataFile_->GetFileSystem()) {
    database->HoldUnit();
    autoUnit_ = true;
    unitStartCount_ = dataFile_->GetRecordCount();
  }
}

TQlbResult TQlbTable::EndAutoCommit() {
  autoCommit_ = false;
  TQlbResult result = 0;
  if (IsOpen()) result = redoLog_ && autoLog_ ? Commit() : FlushFiles(false);
  if (autoUnit_) {
    autoUnit_ = false;
    try {
      if (TvrFileSystem* database = Services->DatabaseFileSystem()) database->ReleaseUnit();
    } catch (const EvrException&) {
      ForgetLostUnit();
      RecordError(kMsgFileWriteError, TablePath);
      if (result >= 0) result = -kMsgFileWriteError;
    }
  }
  return result;
}

void TQlbTable::ForgetLostUnit() {
  // Nothing can be read back while the container refuses: the count the
  // unit began with stands, and the data file's pages come from the file
  // again. The indexes, memo and blob keep what they hold: a reader finds
  // no record past the count, and they are read anew when the container is.
  // Under the table's mutex: the unlock thread may be flushing the pending
  // records this drops.
  TQlbTableMutexHold hold(*this);
  try {
    dataFile_->ForgetRecordsPast(unitStartCount_);
  } catch (const EvrException&) {
  }
}

TQlbResult TQlbTable::CommitWriteSoFar() {
  TQlbTableMutexHold hold(*this);
  if (!autoCommit_) return 0;
  const TQlbResult result = EndAutoCommit();
  if (result < 0) BeginAutoCommit();
  return result;
}

void TQlbTable::ResumeWrite() {
  TQlbTableMutexHold hold(*this);
  if (writeLocks_ > 0 && !autoCommit_ && Services != nullptr && Services->TransactionState() == 0) BeginAutoCommit();
}

std::unique_ptr<TQlbRedoLog> TQlbTable::NewRedoLog() {
  return std::make_unique<TQlbRedoLog>(*dataFile_->GetFileSystem(), GetRecordSize(), RelationTable,
                                       SideFileBaseName(), dataFile_->Cipher());
}

// Cutting the log back commits as its deletion does, with no file made or
// removed for each write outside a transaction.
TQlbResult TQlbTable::EndRedoLog(bool keep) {
  std::unique_ptr<TQlbRedoLog> log = std::move(redoLog_);
  TQlbResult result;
  std::string failedFile = log->FileName();
  try {
    if (keep && !TemporaryTable && IsOpen() && osLevel_.load(std::memory_order_relaxed) == 2 && log->Reset() >= 0) {
      // A log that somebody removed from under us would hold the next
      // transaction where no recovery finds it: it fails, as its deletion
      // would.
      TvrFileSystem* fileSystem = dataFile_->GetFileSystem();
      if (fileSystem != nullptr && fileSystem->FileExists(log->FileName())) {
        keptLog_ = std::move(log);
        return 0;
      }
    }
    result = log->CloseAndDelete();
  } catch (const EvrException&) {
    result = -kMsgFileWriteError;
    failedFile = FailedWriteFile(failedFile);
  }
  if (result < 0) {
    RecordError(kMsgFileWriteError, failedFile);
    return -kMsgFileWriteError;
  }
  return 0;
}

void TQlbTable::DropKeptLog() {
  if (!keptLog_) return;
  // A log of only a header that cannot be deleted holds nothing to undo:
  // the next recovery deletes it. No failure to report.
  try {
    keptLog_->CloseAndDelete();
  } catch (const EvrException&) {
  }
  keptLog_.reset();
}

std::unique_ptr<TQlbRedoLog> TQlbTable::OpenLeftLog(TQlbResult& opened) {
  auto log = NewRedoLog();
  platform::SetLastError(0);  // the callers tell a held log by it
  try {
    opened = log->OpenForUndo();
  } catch (const EvrException&) {
    opened = -1;
  }
  return log;
}

TQlbResult TQlbTable::StartRedoLog() {
  if (!Logging() || redoLog_ || !IsOpen()) return 0;
  changedInTransaction_ = false;
  if (keptLog_ && Services->TransactionState() == 0) {
    // A write outside a transaction; the state before it is on disk, as
    // below.
    FlushFiles(false);
    redoLog_ = std::move(keptLog_);
    return 0;
  }
  // A session's transaction makes a log of its own.
  DropKeptLog();
  // A log left behind that could not be undone yet is never written over:
  // its changes would stay for good.
  if (recoveryPending_ && LeftLogExists()) {
    RecordError(kMsgFileWriteError, TQlbRedoLog::FileNameFor(SideFileBaseName(), RelationTable));
    return 0;
  }
  // The state before the transaction is on disk before its first change: a
  // crash is undone down to it.
  FlushFiles(false);
  unitStartCount_ = dataFile_->GetRecordCount();
  auto log = NewRedoLog();
  TQlbResult result;
  std::string failedFile = log->FileName();
  try {
    result = log->Start();
  } catch (const EvrException&) {
    result = -kMsgFileWriteError;
    failedFile = FailedWriteFile(failedFile);
  }
  if (result < 0) {
    // No change of this transaction can be undone now: they are refused.
    RecordError(kMsgFileWriteError, failedFile);
    return 0;
  }
  redoLog_ = std::move(log);
  return 0;
}

const uint8_t* TQlbTable::KeptImage(int32_t recordNo, const uint8_t* image) const {
  if (image == nullptr || !dataFile_ || !redoLog_) return nullptr;
  const TQlbEncryption* cipher = dataFile_->Cipher();
  if (cipher == nullptr || !cipher->Transforms() || redoLog_->Encryption() != cipher) return nullptr;
  return dataFile_->KeptEnciphered(recordNo, image);
}

TQlbResult TQlbTable::LogChange(uint8_t kind, int32_t recordNo, const TQlbRedoValues* values, const uint8_t* image) {
  // A write outside a transaction starts its log with its first change.
  if (!redoLog_ && autoCommit_) {
    StartRedoLog();
    autoLog_ = redoLog_ != nullptr;
  }
  if (!redoLog_) {
    RecordError(kMsgFileWriteError, TQlbRedoLog::FileNameFor(SideFileBaseName(), RelationTable));
    return -kMsgFileWriteError;
  }
  static const TQlbRedoValues kNoValues;
  const TQlbRedoValues& list = values != nullptr ? *values : kNoValues;
  TQlbResult result;
  std::string failedFile = redoLog_->FileName();
  try {
    switch (kind) {
      case TQlbRedoLog::kTypeAppend:
        result = redoLog_->LogAppend(static_cast<uint32_t>(recordNo));
        break;
      case TQlbRedoLog::kTypeChange:
        result = redoLog_->LogChange(static_cast<uint32_t>(recordNo), image, list, KeptImage(recordNo, image));
        break;
      default:
        result = redoLog_->LogDelete(static_cast<uint32_t>(recordNo), image, list, KeptImage(recordNo, image));
        break;
    }
  } catch (const EvrException&) {
    result = -kMsgFileWriteError;
    failedFile = FailedWriteFile(failedFile);
  }
  if (result < 0) {
    RecordError(kMsgFileWriteError, failedFile);
    return -kMsgFileWriteError;
  }
  changedInTransaction_ = true;
  return 0;
}

bool TQlbTable::MemoryDemandsFlush() { return PageManager().OverLimit(); }

TQlbResult TQlbTable::AfterLoggedChange() {
  // The changes of a transaction stay in the cache until its commit; only a
  // cache over its bound has some written early, here, between two changes,
  // with their undo records on disk already. A recovery takes any part of
  // them, so the tiles used longest ago go and the busy ones stay.
  if (Logging() && MemoryDemandsFlush() && !SpillFiles()) FlushFiles(false);
  return 0;
}

bool TQlbTable::SpillFiles() {
  if (!dataFile_) return true;
  // Records held back for the cipher join the files first.
  if (dataFile_->WritePendingRecords() < 0) return false;
  std::vector<int32_t> ids;
  auto add = [&ids](TQlbClientStorage& storage) {
    if (storage.IsOpen()) ids.push_back(storage.StorageId());
  };
  add(dataFile_->Storage());
  if (memoFile_) add(memoFile_->Storage());
  if (blobFile_) add(blobFile_->Storage());
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file != nullptr && file->IsOpen()) add(file->Tree().Storage());
  }
  try {
    return PageManager().Spill(ids);
  } catch (const EvrException&) {
    // A flush of every file names the one that fails.
    return false;
  }
}

TQlbResult TQlbTable::Commit() { return CommitWith(false); }
TQlbResult TQlbTable::CommitKeepingLog() { return CommitWith(true); }

TQlbResult TQlbTable::CommitWith(bool keepLog) {
  if (!redoLog_) {
    changedInTransaction_ = false;
    AnnounceMoves();
    return 0;
  }
  // The changes reach the disk before the log that could undo them goes.
  // Words that cannot be written now wait for the next flush, which reports
  // it: the records are committed all the same.
  FlushFulltextWords();
  TQlbResult result = FlushFiles(false);
  if (result < 0) return result;
  AnnounceMoves();
  // A session's transaction is rarer and larger: its log goes.
  result = EndRedoLog(autoLog_ || keepLog);
  changedInTransaction_ = false;
  autoLog_ = false;
  return result;
}

TvrFileSystem* TQlbTable::LogFileSystem() { return dataFile_ ? dataFile_->GetFileSystem() : nullptr; }

namespace {

// Commit records are kept in a directory database; a container's tables
// commit one by one as before.
TvrFileSystem* RecordsOn(TvrFileSystem* fileSystem) {
  return dynamic_cast<TvrOSFileSystem*>(fileSystem) != nullptr ? fileSystem : nullptr;
}

}  // namespace

TQlbResult TQlbTable::PrepareCommit(TQlbCommitEntry& log) {
  FlushFulltextWords();
  const TQlbResult result = FlushFiles(false);
  if (result < 0) return result;
  // The record names the log as the file holds it.
  TQlbResult held;
  std::string failedFile = redoLog_->FileName();
  try {
    held = redoLog_->WriteHeld();
  } catch (const EvrException&) {
    held = -kMsgFileWriteError;
    failedFile = FailedWriteFile(failedFile);
  }
  if (held < 0) {
    RecordError(kMsgFileWriteError, failedFile);
    return -kMsgFileWriteError;
  }
  try {
    log.LogName = redoLog_->FileName();
    log.LogSize = redoLog_->Position();
    log.LogDigest = redoLog_->ContentDigest();
  } catch (const EQlbEngine& e) {
    RecordError(e.ErrorCode, EngineErrorDetail(e));
    return static_cast<TQlbResult>(-e.ErrorCode);
  }
  return 0;
}

void TQlbTable::AnnounceMoves() {
  std::vector<std::pair<int32_t, int32_t>> moves;
  moves.swap(pendingMoves_);
  if (!lockFile_) return;
  TQlbTableMutexHold hold(*this);
  for (const auto& [from, to] : moves) {
    try {
      lockFile_->LogMove(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
    } catch (const EvrException&) {
      RecordError(kMsgFileWriteError, lockFile_->MoveFileName());
      return;
    }
  }
}

TQlbResult TQlbTable::Rollback() {
  // Moves of the changes undone were never told to anyone.
  if (!recoveryMode_) pendingMoves_.clear();
  // A log read from disk may end in a record its dead writer never finished.
  bool leftBehind = recoveryMode_;
  if (!redoLog_ && changedInTransaction_ && IsOpen()) {
    // A rollback that failed before kept the file: it runs again from the
    // end, each step over its own result.
    TQlbResult opened;
    auto log = OpenLeftLog(opened);
    if (opened != 0) {
      // Changes were made that no log can undo now.
      changedInTransaction_ = false;
      RecordError(kMsgFileReadError, log->FileName());
      return -kMsgFileReadError;
    }
    redoLog_ = std::move(log);
    leftBehind = true;
  }
  if (!redoLog_) {
    return 0;
  }
  TQlbResult result = 0;
  {
    TUndoGuard guard(*this);
    try {
      if (leftBehind) {
        result = redoLog_->DropTornTail();
        if (result < 0) RecordError(kMsgFileWriteError, redoLog_->FileName());
      }
      while (result >= 0 && redoLog_->ReadPrevious()) result = UndoStep();
    } catch (const EQlbEngine& e) {
      if (e.ErrorCode != EQlbEngine::kAlreadyRecorded) RecordError(e.ErrorCode, EngineErrorDetail(e));
      result = static_cast<TQlbResult>(-e.ErrorCode);
    }
  }
  if (result >= 0) {
    // The undo is on disk before the log that describes it goes.
    FlushFulltextWords();
    result = FlushFiles(false);
  }
  if (result < 0) {
    // Every undo step can run again over its own result: the file stays for
    // a later recovery, which starts again from its end.
    redoLog_.reset();
    recoveryPending_ = true;
    return result;
  }
  changedInTransaction_ = false;
  autoLog_ = false;
  // A recovery's undo leaves the indexes to a rebuild from the records: its
  // log stays, for the recovery to delete once they are made, and asks any
  // later open for the whole recovery again until then.
  if (recoveryMode_) return 0;
  try {
    redoLog_->CloseAndDelete();
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, redoLog_->FileName());
  }
  redoLog_.reset();
  return 0;
}

TQlbResult TQlbTable::UndoStep() {
  const auto recordNo = static_cast<int32_t>(redoLog_->Number());
  const int32_t count = GetRecordCount();
  uint8_t* image = redoLog_->RecordBuffer();
  TQlbPendingBlobs pending;
  for (const TQlbRedoValue& value : redoLog_->Values()) {
    const int32_t column = value.Number;
    if (column <= 0 || column > GetColumnCount() || !IsChainColumnType(GetColumnType(column))) continue;
    pending.push_back({column, value.Bytes, value.Text});
  }
  auto notFound = [this]() {
    RecordError(kMsgRecordNotFound, "");
    return static_cast<TQlbResult>(-kMsgRecordNotFound);
  };

  // The cache holds the state after the newest change, and a step that
  // finds anything else fails. A log left by a dead writer is undone over
  // the files instead, which hold the state of its last completed flush with
  // any part of a flush it did not finish: there each step puts back the
  // record count and the record that the change found, and a record beyond
  // the count is left to an older step of the log, which puts back what it
  // held.
  const bool exact = !recoveryMode_;
  auto removeDownTo = [this](int32_t keep) -> TQlbResult {
    for (int32_t last = GetRecordCount(); last > keep; last = GetRecordCount()) {
      const TQlbResult result = DeleteRecord(last, 0);
      if (result < 0) return result;
    }
    return 0;
  };

  switch (redoLog_->Type()) {
    case TQlbRedoLog::kTypeAppend:
      if (exact && recordNo > count) return 0;  // left by a rollback that failed
      if (exact && recordNo != count) return notFound();
      return removeDownTo(recordNo - 1);

    case TQlbRedoLog::kTypeChange: {
      if (recordNo < 1 || (exact && recordNo > count)) return notFound();
      if (recordNo > count) return 0;
      std::vector<uint8_t> current(static_cast<size_t>(GetRecordSize()) + 1);
      TQlbResult result = dataFile_->ReadRecord(recordNo, current.data());
      if (result < 0) return result;
      // The image refers to the chains that exist now; the logged values
      // are written into them.
      for (int32_t column = 1; column <= GetColumnCount(); ++column) {
        if (IsChainColumnType(GetColumnType(column))) {
          SetColumnBlock(image, column, GetColumnBlock(current.data(), column));
        }
      }
      return ModifyRecord(image, current.data(), recordNo, &pending);
    }

    case TQlbRedoLog::kTypeDelete: {
      // The removal of the last record: the image was record `recordNo`, and
      // the count was `recordNo`. The logged values make new chains.
      if (recordNo < 1) return notFound();
      // In the cache a count that still reaches the number means the removal
      // was undone before, by a rollback that failed later.
      if (exact && count >= recordNo) return 0;
      if (exact && count != recordNo - 1) return notFound();
      if (count < recordNo - 1) return 0;
      auto logged = [&pending](int32_t column) {
        return std::any_of(pending.begin(), pending.end(),
                           [column](const TQlbPendingBlob& value) { return value.Column == column; });
      };
      TQlbResult result;
      if (count == recordNo - 1) {
        for (int32_t column = 1; column <= GetColumnCount(); ++column) {
          if (IsChainColumnType(GetColumnType(column))) SetColumnBlock(image, column, 0);
        }
        int32_t appended = 0;
        result = AppendRecord(image, appended, &pending);
      } else {
        // A chain whose value the entry does not hold (a log of an older
        // build cut after part of its values) stays the record's own.
        std::vector<uint8_t> current(static_cast<size_t>(GetRecordSize()) + 1);
        result = dataFile_->ReadRecord(recordNo, current.data());
        for (int32_t column = 1; result >= 0 && column <= GetColumnCount(); ++column) {
          if (!IsChainColumnType(GetColumnType(column))) continue;
          SetColumnBlock(image, column, logged(column) ? 0 : GetColumnBlock(current.data(), column));
        }
        if (result >= 0) result = ModifyRecord(image, current.data(), recordNo, &pending);
        if (result >= 0) result = removeDownTo(recordNo);
      }
      if (result >= 0 && HasRecordIdColumn()) AdjustRecordIdCounter(image);
      return result;
    }

    default:
      return 0;
  }
}

void TQlbTable::RebuildAfterRecovery() {
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr) continue;
    TQlbResult result;
    try {
      result = RebuildIndex(slot, 0, nullptr, true);
      if (result < 0) {
        // An index the dead writer left unreadable is made anew.
        file->CloseIndexFile();
        result = RebuildIndex(slot, 0, nullptr, false);
      }
    } catch (const EvrException&) {
      result = -kMsgFileWriteError;
    }
    if (result < 0) MarkIndexDamaged(*file);
  }
  RegenerateFulltextIndexes();
}

// The free lists of the memo and blob files made again from the chains the
// records refer to. A writer that died half way through a flush can leave a
// list that runs into a chain; blocks no record refers to are free.
void TQlbTable::RepairChainFiles() {
  for (TQlbBlockedBinaryFile* file : {static_cast<TQlbBlockedBinaryFile*>(memoFile_.get()),
                                      static_cast<TQlbBlockedBinaryFile*>(blobFile_.get())}) {
    if (file == nullptr || !file->IsOpen()) continue;
    try {
      std::vector<TQlbBlockTableEntry> blocks;
      int32_t count = 0;
      int32_t firstFree = 0;
      if (file->BuildBlockTable(blocks, count, firstFree) < 0) continue;
      std::vector<bool> used(static_cast<size_t>(count) + 1, false);
      std::vector<uint8_t> record(static_cast<size_t>(GetRecordSize()));
      for (int32_t n = 1; n <= GetRecordCount(); ++n) {
        if (dataFile_->ReadRecord(n, record.data()) < 0) continue;
        for (int32_t column = 1; column <= GetColumnCount(); ++column) {
          if (!IsChainColumnType(GetColumnType(column)) || ChainFile(column) != file) continue;
          int32_t block = GetColumnBlock(record.data(), column);
          // A walk ends at the chain's end, outside the file, or where it
          // meets a block already counted.
          for (int32_t steps = 0; steps < count && block >= 1 && block <= count; ++steps) {
            if (used[static_cast<size_t>(block)]) break;
            used[static_cast<size_t>(block)] = true;
            const int32_t next = blocks[static_cast<size_t>(block - 1)].Next;
            if (next < 0) break;
            block = next & TQlbBlockedBinaryFile::kBlockMask;
          }
        }
      }
      file->RebuildFreeList(used);
    } catch (const EvrException&) {
      RecordError(kMsgFileWriteError, file == memoFile_.get() ? MemoFileName() : BlobFileName());
    }
  }
}

// A log that a commit record names belongs to a transaction whose every
// table had its changes in its files: the commit is finished, nothing undone.
bool TQlbTable::FinishNamedCommit(TQlbRedoLog& log) {
  TvrFileSystem* fileSystem = RecordsOn(LogFileSystem());
  const std::string folder = TQlbCommitRecord::FolderOf(log.FileName());
  try {
    if (fileSystem == nullptr || !TQlbCommitRecord::AnyIn(*fileSystem, folder)) return false;
    const TQlbCommitEntry entry{log.FileName(), log.Position(), log.ContentDigest()};
    if (!TQlbCommitRecord::Names(*fileSystem, entry)) return false;
    if (log.CloseAndDelete() < 0) {
      recoveryPending_ = true;
      return true;
    }
    TQlbCommitRecord::DropFinished(*fileSystem, folder);
  } catch (const EQlbEngine&) {
    return false;  // the undo reports what cannot be read
  } catch (const EvrException&) {
    return false;
  }
  if (LeftLogExists()) recoveryPending_ = true;
  return true;
}

void TQlbTable::Recover() { RecoverWith(false); }

// wait: the write lock is waited for (on open); otherwise a busy table keeps
// the recovery for its next write lock.
void TQlbTable::RecoverWith(bool wait) {
  // A log of our own kept open is no log left behind.
  if (!IsOpen() || IsReadOnly() || recovering_ || undoing_ || redoLog_ || keptLog_ || Services == nullptr) return;
  if (!LeftLogExists()) return;
  {
    // No file, not a log, or one that its writer still holds: nothing to
    // do. The look is let go at once: a writer that takes the table next
    // must find the file free.
    TQlbResult opened;
    auto look = OpenLeftLog(opened);
    // Held: by a live writer, or by one killed a moment ago whose files the
    // system is still closing: the write lock below tells them apart.
    if (opened != 0 && platform::LastError() != platform::kErrorSharingViolation) return;
  }

  recovering_ = true;
  const uint8_t state = Services->TransactionState();
  if (state != 0) Services->SetTransactionState(0);
  // The session's transaction state and the recovery mark come back on
  // every way out; the write lock goes before them.
  struct TRecovering {
    TQlbTable& Table;
    uint8_t State;
    ~TRecovering() {
      if (Table.Services->TransactionState() != State) Table.Services->SetTransactionState(State);
      Table.recovering_ = false;
    }
  } restore{*this, state};
  TQlbWriteLock lock(*this, kAdoptLock, wait ? LockWrite() : LockWriteInternal());
  if (lock.Result() < 0) {
    recoveryPending_ = true;
    return;
  }
  // Under the write lock a log is one that no writer holds any more, unless
  // the writer that had the lock before undid it already.
  // A writer killed a moment ago may hold it still: its table lock can go
  // before its log's handle does.
  TQlbResult opened;
  auto log = OpenLeftLog(opened);
  for (int32_t waits = 0; opened != 0 && waits < kLeftLogWaits &&
                          platform::LastError() == platform::kErrorSharingViolation;
       ++waits) {
    platform::SleepMs(10);
    log = OpenLeftLog(opened);
  }
  if (opened != 0) {
    if (LeftLogExists()) recoveryPending_ = true;
    return;
  }
  // What this process has cached predates the writer that died.
  dataFile_->RefreshRecordCount();
  try {
    if (memoFile_ && memoFile_->IsOpen()) memoFile_->Refresh();
    if (blobFile_ && blobFile_->IsOpen()) blobFile_->Refresh();
    for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
      TQlbIndexFile* file = GetIndexFile(slot);
      if (file != nullptr && file->IsOpen()) file->Refresh();
    }
  } catch (const EvrException&) {
    // Damage shows when the indexes are rebuilt below.
  }
  if (log->Position() > TQlbRedoLog::kHeaderSize && FinishNamedCommit(*log)) {
    FlushFiles(false);
    return;
  }
  if (log->Position() == TQlbRedoLog::kHeaderSize) {
    // A log of only a header: its writer committed all it wrote (a kept
    // log) or changed nothing yet. No change of it reached the files. A
    // commit over several tables keeps one log so until its record is gone:
    // a record left with it has nothing more to finish.
    try {
      const std::string folder = TQlbCommitRecord::FolderOf(log->FileName());
      log->CloseAndDelete();
      if (TvrFileSystem* fileSystem = RecordsOn(LogFileSystem()); fileSystem != nullptr &&
                                                                   TQlbCommitRecord::AnyIn(*fileSystem, folder)) {
        TQlbCommitRecord::DropFinished(*fileSystem, folder);
      }
    } catch (const EvrException&) {
    }
    if (LeftLogExists()) recoveryPending_ = true;
    return;
  }
  // The undo leaves the words to a rebuild after it: until that is done, the
  // mark on each full-text index asks for it, whatever kill comes between
  // the log's removal and the rebuild.
  if (MarkFulltextForRepair() < 0) {
    recoveryPending_ = true;
    return;
  }
  redoLog_ = std::move(log);
  recoveryMode_ = true;
  // The undo takes blocks from free lists that must be sound; the blocks of
  // the chains it replaces are given back after it.
  RepairChainFiles();
  const TQlbResult result = Rollback();
  recoveryMode_ = false;
  (void)result;  // recorded; a failed undo leaves the file for a later attempt
  // An undo that went through hands its log back: it goes only once what
  // follows is on disk.
  std::unique_ptr<TQlbRedoLog> undone = std::move(redoLog_);
  RepairChainFiles();
  // The dead writer's index pages are not to be trusted, nor were the indexes
  // kept during the undo: they are made again from the records.
  RebuildAfterRecovery();
  // An index whose definition no rebuild can use stays marked damaged, as
  // before; any other that could not be made is tried again.
  bool rebuilt = true;
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file != nullptr && IsIndexDamaged(*file) && IsValidKeyDef(file->Definition())) rebuilt = false;
  }
  const TQlbResult flushed = FlushFiles(false);
  if (undone) {
    if (rebuilt && flushed >= 0) {
      try {
        undone->CloseAndDelete();
      } catch (const EvrException&) {
        RecordError(kMsgFileWriteError, undone->FileName());
      }
    } else {
      // The next write lock or open recovers again, the rebuild with it.
      undone.reset();
      recoveryPending_ = true;
    }
  }
  // A commit record its writer did not finish writing names nothing.
  try {
    const std::string folder = TQlbCommitRecord::FolderOf(TQlbRedoLog::FileNameFor(SideFileBaseName(), RelationTable));
    if (TvrFileSystem* fileSystem = RecordsOn(LogFileSystem()); fileSystem != nullptr &&
                                                                 TQlbCommitRecord::AnyIn(*fileSystem, folder)) {
      TQlbCommitRecord::DropFinished(*fileSystem, folder);
    }
  } catch (const EvrException&) {
  }
}

}  // namespace qlb
