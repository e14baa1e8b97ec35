// Locking and synchronisation of the engine table: nested read, write and
// table locks of the session, the operating-system lock level registered in
// the lock file and lowered lazily, the table mutex the session thread holds
// while it holds any lock, record edit marks between processes, and the
// re-reading of cached state after another process wrote.
#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include "foundation/QlbBTree.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformRandom.h"
#include "platform/PlatformTime.h"
#include "tables/QlbBlobFile.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbGiveWay.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocks.h"
#include "tables/QlbTable.h"

namespace qlb {

std::atomic<bool> RandomLockRelease{true};

namespace {

// The chance of one in kRandomReleaseRange that an unlock offers the level to
// a waiting client. Drawn from a generator of the thread, seeded once from the
// kernel: a kernel call on every unlock cost more than the record read it
// ended.
// The unlocks between two releases are geometric: one draw per release gives
// every unlock the same chance as a draw at each. The count left is a plain
// value of the thread, so that the unlocks between draws touch nothing else.
constinit thread_local int32_t unlocksBeforeRelease = -1;  // -1: not drawn yet

[[gnu::noinline]] int32_t DrawReleaseGap() {
  thread_local std::mt19937 generator(platform::RandomU32());
  thread_local std::geometric_distribution<int32_t> gap(1.0 / TQlbTable::kRandomReleaseRange);
  return gap(generator);
}

bool DrawRandomRelease() {
  if (!RandomLockRelease.load(std::memory_order_relaxed)) return false;
  int32_t left = unlocksBeforeRelease;
  if (left < 0) left = DrawReleaseGap();
  if (left > 0) {
    unlocksBeforeRelease = left - 1;
    return false;
  }
  unlocksBeforeRelease = DrawReleaseGap();
  return true;
}

// Whether a wait step has passed since the lock file was last asked for a
// waiting writer: a writer polls no faster.
bool WriterAskDue(uint32_t now, uint32_t asked) {
  const auto step = static_cast<uint32_t>(std::max(LockFileWaitStep.load(std::memory_order_relaxed), 1));
  return platform::TicksElapsed(now, asked, step);
}

}  // namespace

// ---------------------------------------------------------------------------
// Mutex and idle state

void TQlbTable::EnterTableMutex() {
  mutex_.Enter();
  ++mutexEntries_;
}

void TQlbTable::LeaveTableMutex() {
  if (mutex_.Depth() == 0) return;  // not ours: leaving would unlock nothing
  if (mutexEntries_ <= 0) {
    mutexEntries_ = 0;
  } else {
    --mutexEntries_;
  }
  mutex_.Leave();
}

bool TQlbTable::TryEnterTableMutex() {
  if (!mutex_.TryEnter()) return false;
  ++mutexEntries_;
  return true;
}

void TQlbTable::MarkIdle() { MarkIdleAt(platform::TickCountMs()); }

void TQlbTable::MarkIdleAt(uint32_t tick) {
  lastUseTick_.store(tick, std::memory_order_relaxed);
  idle_.store(true, std::memory_order_relaxed);
}

void TQlbTable::ClearIdle() { idle_.store(false, std::memory_order_relaxed); }

void TQlbTable::ReleaseIfIdle(uint32_t now) {
  if (!idle_.load(std::memory_order_relaxed) || osLevel_.load(std::memory_order_relaxed) == 0) return;
  const uint32_t lastUse = lastUseTick_.load(std::memory_order_relaxed);
  if (!platform::TicksElapsed(now, lastUse, kIdleMs)) return;
  LowerOsLockLazily(true, platform::TicksElapsed(now, lastUse, kIdleReleaseMs));
}

uint8_t TQlbTable::TargetLevel() const { return writeLocks_ > 0 ? 2 : (readLocks_ > 0 ? 1 : 0); }

bool TQlbTable::ChangedByOtherProcess() {
  if (!lockFile_) return false;
  if (static_cast<int64_t>(lockFile_->GetChangeCounter()) > static_cast<int64_t>(lockFile_->LastSeenCounter)) {
    return true;
  }
  return static_cast<int32_t>(lockFile_->GetIndexCount()) > HighestIndexSlot + 1;
}

// ---------------------------------------------------------------------------
// Operating-system level

void TQlbTable::AdjustOsLock() {
  TQlbTableMutexHold hold(*this);
  const uint8_t target = TargetLevel();
  const uint8_t level = osLevel_.load(std::memory_order_relaxed);
  if (level == 2 && target < 2) {
    FlushFiles(false);
    DropKeptLog();
  }
  if (target < level) {
    if (lockFile_) {
      try {
        lockFile_->LowerLevel(level, target);
      } catch (const EQlbEngine& e) {
        RecordError(e.ErrorCode, EngineErrorDetail(e));
      } catch (const EvrException&) {
        RecordError(kMsgFileWriteError, lockFile_->LockFileName());
      }
    }
    osLevel_.store(target, std::memory_order_relaxed);
  }
}

bool TQlbTable::TryLowerOsLock() { return LowerOsLockLazily(false); }

bool TQlbTable::WriterWaitsForLevel(uint32_t now) {
  if (!WriterAskDue(now, writerAskedTick_.load(std::memory_order_relaxed))) return false;
  TQlbTableMutexHold hold(*this);
  const uint8_t level = osLevel_.load(std::memory_order_relaxed);
  if (!lockFile_ || level == 0) return false;
  writerAskedTick_.store(now, std::memory_order_relaxed);
  // The write level is offered to a waiting reader too: a writer that keeps
  // it across its calls would otherwise starve every reader. Readers share
  // the read level, so a reader offers it to a waiting writer only.
  return level == 2 ? lockFile_->AnyoneWaits() : lockFile_->WriterWaits();
}

// ---------------------------------------------------------------------------
// Handing a level over

namespace {
thread_local TQlbGiveWayScope* currentGiveWayScope = nullptr;
}  // namespace

TQlbGiveWayScope::TQlbGiveWayScope() : outer_(currentGiveWayScope) { currentGiveWayScope = this; }

TQlbGiveWayScope::~TQlbGiveWayScope() {
  currentGiveWayScope = outer_;
  for (const std::function<void()>& wait : kept_) wait();
}

bool TQlbGiveWayScope::Keep(std::function<void()> wait) {
  if (currentGiveWayScope == nullptr) return false;
  currentGiveWayScope->kept_.push_back(std::move(wait));
  return true;
}

void TQlbTable::GiveWay() {
  // The level went to a waiting client: the next lock of ours waits until
  // that client has had it, for at most a wait step.
  if (TQlbGiveWayScope::Keep([this] { GiveWay(); })) return;
  TQlbTableMutexHold hold(*this);
  if (!lockFile_) return;
  try {
    // The taker reads the files next: a container's locks go with the level.
    if (auto* container = dataFile_ ? dynamic_cast<TvrCompoundFileIntf*>(dataFile_->GetFileSystem()) : nullptr) {
      container->LetGoWhenIdle();
    }
    lockFile_->AwaitTaker();
  } catch (const EvrException&) {
  }
}

bool TQlbTable::LowerOsLockLazily(bool quiet, bool unasked) {
  if (!TryEnterTableMutex()) return false;
  // Quiet: this thread's errors are swallowed until the mutex is left.
  struct TQuietScope {
    TQlbTable& Table;
    bool On;
    TQuietScope(TQlbTable& table, bool on) : Table(table), On(on) {
      if (!On) return;
      Table.quietFailure_ = false;
      Table.quietThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~TQuietScope() NO_THREAD_SAFETY_ANALYSIS {
      if (On) Table.quietThread_.store(std::thread::id(), std::memory_order_relaxed);
      Table.LeaveTableMutex();
    }
  } scope(*this, quiet);
  bool lowered = false;
  try {
    const uint8_t target = TargetLevel();
    const uint8_t level = osLevel_.load(std::memory_order_relaxed);
    if (!IsOpen()) return false;
    // A table leaving the write level has its pages on disk first. From the
    // unlock thread a flush that failed keeps the write level: another
    // process must not read the files before they are complete.
    // Another process that gets the write level finds no log of ours.
    if (level == 2 && target < 2) {
      const TQlbResult flushed = FlushFiles(false);
      if (quiet && (flushed < 0 || quietFailure_)) return false;
      DropKeptLog();
    }
    if (target < level && (lockFile_ || unasked)) {
      try {
        if (!lockFile_ || unasked) {
          if (lockFile_) lockFile_->LowerLevel(level, target);
          lowered = true;
        } else {
          lowered = lockFile_->LowerLevelIfWaited(level, target);
        }
      } catch (const EvrException&) {
        lowered = false;
      }
      if (lowered) osLevel_.store(target, std::memory_order_relaxed);
    }
  } catch (...) {
    if (!quiet) throw;
    return false;
  }
  return lowered;
}

// ---------------------------------------------------------------------------
// Read and write locks

TQlbResult TQlbTable::RaiseLockFileLevel(uint8_t current, uint8_t wanted, bool user) {
  bool granted = false;
  try {
    granted = lockFile_->RaiseLevel(current, wanted, !user);
  } catch (const EQlbEngine& e) {
    RecordError(e.ErrorCode, EngineErrorDetail(e));
    return static_cast<TQlbResult>(-e.ErrorCode);
  }
  if (!granted) {
    std::string name;
    GetTableName(name);
    RecordError(kMsgTableLocked, name);
    return -kMsgTableLocked;
  }
  // A level just taken is kept for a wait step before a waiting client is
  // offered it: handed over at every unlock, it would cost each taker its
  // re-reading of the table for one short change.
  writerAskedTick_.store(platform::TickCountMs(), std::memory_order_relaxed);
  return 0;
}

// The lock operations keep the mutex entry they make for as long as the lock
// is held: the hold is dismissed once the count is raised, and from there an
// exception gives the new lock back through its unlock.
// A log left while no writer holds the table is a dead writer's: the
// change it was making may be half in the files.
bool TQlbTable::DeadWritersLogLeft() {
  return IsOpen() && !IsReadOnly() && !recovering_ && !undoing_ && !opening_ && !redoLog_ && !keptLog_ &&
         Services != nullptr && LeftLogExists();
}

TQlbResult TQlbTable::DoLockRead(bool user, bool recoveryTried) {
  // The lock keeps this entry until its unlock. Inside a lock of this thread
  // (a count above 0 is the mutex holder's) or with the level still held,
  // only the count rises: nobody else can have changed the files meanwhile.
  EnterTableMutex();
  if (readLocks_ > 0 || writeLocks_ > 0 || osLevel_.load(std::memory_order_relaxed) != 0) {
    ++readLocks_;
    return 0;
  }
  // The level, a recovery it meets and the level again after it: one limit
  // from the call.
  const TQlbLockWaitScope waits;
  {
    TQlbTableMutexHold hold(*this, kAdoptLock);
    bool changed = false;
    bool recoverFirst = false;
    if (lockFile_) {
      const TQlbResult raised = RaiseLockFileLevel(0, 1, user);
      if (raised < 0) return raised;
      changed = ChangedByOtherProcess();
      // Read as they are, the records, chains and keys of that change
      // would be half there: it is undone first, at the write level.
      if (changed && !recoveryTried && DeadWritersLogLeft()) {
        try {
          lockFile_->LowerLevel(1, 0);
          recoverFirst = true;
        } catch (const EvrException&) {
          // Still at the read level: the read goes on as it was.
        }
      }
    }
    if (!recoverFirst) {
      osLevel_.store(1, std::memory_order_relaxed);
      OsLockRaised();
      ++readLocks_;
      hold.Dismiss();
      if (changed) {
        TQlbReadLock taken(*this, kAdoptLock, 0);
        Resync(lockFile_->GetChangeCounter(), lockFile_->GetIndexCount());
        taken.Dismiss();
      }
      return 0;
    }
  }
  // A recovery that cannot have the write level now is left for the next
  // writer, and the read goes on.
  RecoverWith(user);
  return DoLockRead(user, true);
}

TQlbResult TQlbTable::DoLockWrite(bool user) {
  TQlbTableMutexHold hold(*this);
  bool changed = false;
  bool raised = false;
  // The level and the recovery of a log it finds: one limit from the call.
  std::optional<TQlbLockWaitScope> waits;
  if (writeLocks_ == 0 && osLevel_.load(std::memory_order_relaxed) < 2) {
    waits.emplace();
    if (lockFile_) {
      AdjustOsLock();
      const TQlbResult result = RaiseLockFileLevel(osLevel_.load(std::memory_order_relaxed), 2, user);
      if (result < 0) return result;
      changed = ChangedByOtherProcess();
      raised = true;
    }
    const bool fromNothing = osLevel_.load(std::memory_order_relaxed) == 0;
    osLevel_.store(2, std::memory_order_relaxed);
    if (fromNothing) OsLockRaised();
  }
  ++writeLocks_;
  hold.Dismiss();
  TQlbWriteLock taken(*this, kAdoptLock, 0);
  if (changed) Resync(lockFile_->GetChangeCounter(), lockFile_->GetIndexCount());
  if (writeLocks_ == 1) {
    // A log that a writer left behind is undone before anybody writes over
    // its records, and before a transaction of ours would take its name.
    if ((raised || recoveryPending_) && !redoLog_ && !recovering_ && !undoing_ && !opening_ && IsOpen() &&
        !IsReadOnly()) {
      recoveryPending_ = false;
      Recover();
    }
    if (Services != nullptr && Services->TransactionState() != 0) {
      StartRedoLog();
    } else {
      BeginAutoCommit();
    }
  }
  taken.Dismiss();
  return 0;
}

TQlbResult TQlbTable::LockRead() { return DoLockRead(true); }
TQlbResult TQlbTable::LockReadInternal() { return DoLockRead(false); }
TQlbResult TQlbTable::LockWrite() { return DoLockWrite(true); }
TQlbResult TQlbTable::LockWriteInternal() { return DoLockWrite(false); }

// The unlocks give back the lock's count and mutex entry together, before
// anything that may raise; their own entry goes with the hold.
TQlbResult TQlbTable::UnlockRead() {
  // The lock kept its mutex entry, which holds the mutex through the unlock
  // and goes last; only a thread without it enters the mutex here.
  const bool entered = mutex_.OwnedByCurrentThread() && readLocks_ > 0;
  // A nested unlock gives back its count and its entry, and leaves the offer
  // to others and the idle clock to the outer one.
  if (entered && (readLocks_ > 1 || writeLocks_ > 0)) {
    --readLocks_;
    if (mutexEntries_ > 0) --mutexEntries_;
    mutex_.Leave();
    return 0;
  }
  TQlbTableMutexHold hold = entered ? TQlbTableMutexHold(*this, kAdoptLock) : TQlbTableMutexHold(*this);
  assert(readLocks_ > 0);
  if (readLocks_ <= 0) return 0;
  --readLocks_;
  const bool nested = readLocks_ > 0 || writeLocks_ > 0;
  if (!entered) LeaveTableMutex();
  if (nested) return 0;
  // One clock read serves the question and the idle clock, unless the
  // level was handed over meanwhile.
  uint32_t now = platform::TickCountMs();
  const bool offer =
      DrawRandomRelease() ||
      (WriterAskDue(now, writerAskedTick_.load(std::memory_order_relaxed)) && WriterWaitsForLevel(now));
  if (offer && TryLowerOsLock()) {
    GiveWay();
    now = platform::TickCountMs();
  }
  lastUseTick_.store(now, std::memory_order_relaxed);
  return 0;
}

TQlbResult TQlbTable::UnlockWrite() {
  TQlbTableMutexHold hold(*this);
  assert(writeLocks_ > 0);
  if (writeLocks_ <= 0) return 0;
  // The transaction keeps its write lock until it ends.
  const bool inTransaction = lockFile_ && Services != nullptr && Services->TransactionState() != 0;
  const bool kept = writeLocks_ == 1 && inTransaction;
  // The words of the changes made under the lock reach their indexes with
  // its last unlock; a failure keeps them for the next try.
  if (writeLocks_ == 1 && !kept && HasPendingWords()) FlushFulltextWords();
  // A write outside a transaction ends as a commit does: its pages reach
  // the operating system before the unlock returns.
  const bool transactionRuns = Services != nullptr && Services->TransactionState() != 0;
  TQlbResult ended = 0;
  if (writeLocks_ == 1 && !kept && !transactionRuns && autoCommit_) {
    try {
      ended = EndAutoCommit();
    } catch (...) {
      WriteUnwrittenMarks();
      --writeLocks_;
      LeaveTableMutex();
      throw;
    }
  }
  if (!kept) {
    // The last write lock goes, and the level may go with it.
    if (writeLocks_ == 1) WriteUnwrittenMarks();
    --writeLocks_;
    LeaveTableMutex();
  }
  // A transaction keeps its lock to the end, so there is nothing to offer,
  // and its files wait for the commit.
  if (!inTransaction &&
      (DrawRandomRelease() || (writeLocks_ == 0 && WriterWaitsForLevel(platform::TickCountMs())))) {
    if (writeLocks_ > 0) {
      Flush(false);
    } else if (TryLowerOsLock()) {
      GiveWay();
    }
  }
  lastUseTick_.store(platform::TickCountMs(), std::memory_order_relaxed);
  return ended < 0 ? ended : 0;
}

// ---------------------------------------------------------------------------
// Table lock

TQlbResult TQlbTable::EnterTableLock() {
  TQlbTableMutexHold hold(*this);
  bool changed = false;
  if (tableLocks_ == 0 && lockFile_) {
    bool alone = false;
    try {
      alone = lockFile_->EnterExclusive();
    } catch (const EvrException&) {
      alone = false;
    }
    if (!alone) {
      std::string name;
      GetTableName(name);
      RecordError(kMsgTableLocked, name);
      return -kMsgTableLocked;
    }
    changed = ChangedByOtherProcess();
    ClearIdle();
    AdjustOsLock();
  }
  ++tableLocks_;
  hold.Dismiss();
  TQlbTableLock taken(*this, kAdoptLock, 0);
  if (changed) Resync(lockFile_->GetChangeCounter(), lockFile_->GetIndexCount());
  taken.Dismiss();
  return 0;
}

TQlbResult TQlbTable::LeaveTableLock() {
  TQlbTableMutexHold hold(*this);
  assert(tableLocks_ > 0);
  if (tableLocks_ <= 0) return 0;
  if (tableLocks_ == 1) {
    // The count goes however the flush or the lock file ends.
    struct TLeave {
      TQlbTable& Table;
      ~TLeave() {
        --Table.tableLocks_;
        Table.LeaveTableMutex();
      }
    } leave{*this};
    FlushFiles(false);
    if (lockFile_) lockFile_->LeaveExclusive();
    MarkIdle();
    return 0;
  }
  --tableLocks_;
  LeaveTableMutex();
  return 0;
}

// ---------------------------------------------------------------------------
// Record edit marks

void TQlbTable::OpenMarkHolder(TEditMark& mark) {
  const bool ownInUse = std::any_of(editMarks_.begin(), editMarks_.end(), [&mark](const std::unique_ptr<TEditMark>& m) {
    return m.get() != &mark && m->Holder == nullptr && !m->Unwritten && !m->Lost;
  });
  if (!ownInUse) return;
  // A further record gets a client of its own, registered like ours.
  auto holder = std::make_unique<TQlbLockFile>(*lockFiles_);
  holder->OwnerId = lockFile_->OwnerId;
  holder->UserName = lockFile_->UserName;
  holder->SetChangeCallback(&TQlbTable::LockFileChanged, this);
  holder->Open(SideFileBaseName(), RelationTable);
  mark.Holder = std::move(holder);
}

TQlbResult TQlbTable::MarkRecord(int32_t recordNo) {
  auto mark = std::make_unique<TEditMark>();
  mark->RecordNo = recordNo;
  mark->Count = 1;
  if (lockFile_) {
    // Under the write lock nobody else reads or changes the table: the
    // others' marks are looked at, and ours is written only when the last
    // write lock goes first.
    bool checkOnly = false;
    {
      TQlbTableMutexHold hold(*this);
      checkOnly = writeLocks_ > 0 && osLevel_.load(std::memory_order_relaxed) == 2;
    }
    if (!checkOnly) {
      try {
        OpenMarkHolder(*mark);
      } catch (const EQlbEngine& e) {
        RecordError(e.ErrorCode, EngineErrorDetail(e));
        return static_cast<TQlbResult>(-e.ErrorCode);
      }
    }
    TQlbLockFile* client = mark->Holder ? mark->Holder.get() : lockFile_.get();
    const auto record = static_cast<uint32_t>(recordNo);
    bool marked = false;
    for (int32_t attempt = 0; attempt < kEditMarkAttempts && !marked; ++attempt) {
      if (attempt > 0) platform::SleepMs(static_cast<uint32_t>(4 * LockFileWaitStep.load()));
      TQlbTableMutexHold hold(*this);
      try {
        marked = checkOnly ? client->RecordFree(record) : client->LockRecord(record);
      } catch (const EvrException&) {
        marked = false;
      }
      if (marked && ChangedByOtherProcess()) Resync(lockFile_->GetChangeCounter(), lockFile_->GetIndexCount());
    }
    if (!marked) {
      RecordError(kMsgRecordBeingEdited, "");
      return -kMsgRecordBeingEdited;  // a client of its own closes with the mark
    }
    mark->Unwritten = checkOnly;
  }
  editMarks_.push_back(std::move(mark));
  return 0;
}

void TQlbTable::WriteUnwrittenMarks() {
  for (std::unique_ptr<TEditMark>& mark : editMarks_) {
    if (!mark->Unwritten) continue;
    mark->Unwritten = false;
    bool marked = false;
    try {
      if (lockFile_) {
        OpenMarkHolder(*mark);
        marked = (mark->Holder ? *mark->Holder : *lockFile_).LockRecord(static_cast<uint32_t>(mark->RecordNo));
      }
    } catch (const EvrException&) {
      marked = false;
    }
    // Another client marked the record while this one held the write
    // lock: it reads the record only after, so this edit is the one that
    // gives way.
    if (!marked) mark->Lost = true;
  }
}

bool TQlbTable::EditMarkLost(int32_t recordNo) const {
  return std::any_of(editMarks_.begin(), editMarks_.end(),
                     [recordNo](const std::unique_ptr<TEditMark>& m) { return m->Lost && m->RecordNo == recordNo; });
}

void TQlbTable::ClearMark(TEditMark& mark) {
  if (mark.Unwritten) return;
  TQlbTableMutexHold hold(*this);
  try {
    if (mark.Lost) {
      if (mark.Holder) mark.Holder->Close();
    } else if (mark.Holder) {
      mark.Holder->UnlockRecord();
      mark.Holder->Close();
    } else if (lockFile_) {
      lockFile_->UnlockRecord();
    }
  } catch (const EvrException&) {
    // The mark goes with the entry when the client closes.
  }
}

TQlbResult TQlbTable::LockRecordForEdit(int32_t recordNo, IQlbRelationObserver* requester) {
  for (int32_t i = 0; i < GetObserverCount(); ++i) {
    IQlbRelationObserver* observer = GetObserver(i);
    if (observer != requester && observer->IsEditingRecord(recordNo)) {
      RecordError(kMsgRecordBeingEdited, "");
      return -kMsgRecordBeingEdited;
    }
  }
  for (std::unique_ptr<TEditMark>& mark : editMarks_) {
    if (mark->RecordNo == recordNo) {
      if (mark->Lost) {
        RecordError(kMsgRecordBeingEdited, "");
        return -kMsgRecordBeingEdited;
      }
      ++mark->Count;
      ++editLocks_;
      return 0;
    }
  }
  const TQlbResult result = MarkRecord(recordNo);
  if (result < 0) return result;
  ++editLocks_;
  return 0;
}

TQlbResult TQlbTable::UnlockRecordForEdit(int32_t recordNo) {
  auto it = std::find_if(editMarks_.begin(), editMarks_.end(),
                         [recordNo](const std::unique_ptr<TEditMark>& m) { return m->RecordNo == recordNo; });
  if (it == editMarks_.end()) return 0;
  --editLocks_;
  if (--(*it)->Count > 0) return 0;
  ClearMark(**it);
  editMarks_.erase(it);
  return 0;
}

TQlbResult TQlbTable::RenumberRecordLocks(int32_t oldRecordNo, int32_t newRecordNo) {
  for (std::unique_ptr<TEditMark>& mark : editMarks_) {
    if (mark->RecordNo == oldRecordNo) mark->RecordNo = newRecordNo;
  }
  if (!lockFile_) return 0;
  TQlbTableMutexHold hold(*this);
  try {
    lockFile_->RenumberRecord(static_cast<uint32_t>(oldRecordNo), static_cast<uint32_t>(newRecordNo));
  } catch (const EQlbEngine& e) {
    RecordError(e.ErrorCode, EngineErrorDetail(e));
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, lockFile_->LockFileName());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Lock file and synchronisation

void TQlbTable::LockFileChanged(void* context) {
  // Called from inside a lock-file operation: the undo waits for the next
  // write lock, where the table holds the level it needs.
  static_cast<TQlbTable*>(context)->recoveryPending_ = true;
}

TQlbResult TQlbTable::SetUpLockFile() {
  if ((OpenMode & (kExclusiveBit | kNoLockFileBit)) != 0) return 0;
  if (Services == nullptr || Services->SessionId() == 0) {
    RecordError(kMsgInvalidConnection, "");
    return -kMsgInvalidConnection;
  }
  if (Services->SessionName().empty()) {
    Services->SetSessionName("Conn" + std::to_string(platform::RandomBelow(999) + 1));
  }
  TvrFileSystem* sideFiles = Services->SideFileSystem();
  if (sideFiles == nullptr) sideFiles = Services->OSFileSystem();
  if (sideFiles == nullptr) {
    RecordError(kMsgFileNotFoundOrDenied, SideFileBaseName());
    return -kMsgFileNotFoundOrDenied;
  }
  lockFiles_ = sideFiles;
  if (KeptLockFiles != nullptr) lockFile_ = KeptLockFiles->Take(*sideFiles, SideFileBaseName(), RelationTable);
  if (!lockFile_) lockFile_ = std::make_unique<TQlbLockFile>(*sideFiles);
  lockFile_->OwnerId = static_cast<uint32_t>(Services->SessionId());
  lockFile_->UserName = Services->SessionName();
  lockFile_->SetChangeCallback(&TQlbTable::LockFileChanged, this);
  try {
    // The open's read level comes with the registration, in its section.
    lockFile_->Open(SideFileBaseName(), RelationTable, true);
  } catch (const EQlbEngine& e) {
    RecordError(e.ErrorCode, EngineErrorDetail(e));
    lockFile_.reset();
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, SideFileBaseName());
    lockFile_.reset();
    return -kMsgFileWriteError;
  }
  return 0;
}

void TQlbTable::PublishChange() {
  TQlbRelation::PublishChange();
  if (!IsOpen() || IsReadOnly()) return;
  StoreIndexList();
  if (!lockFile_) return;
  TQlbTableMutexHold hold(*this);
  try {
    lockFile_->SetIndexCount(static_cast<uint16_t>(dataFile_->IndexNames().Count()));
  } catch (const EQlbEngine& e) {
    RecordError(e.ErrorCode, EngineErrorDetail(e));
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, lockFile_->LockFileName());
  }
}

uint16_t TQlbTable::GetLockFileStatus() {
  if (!lockFile_) return 0;
  TQlbLockStatus status;
  {
    TQlbTableMutexHold hold(*this);
    try {
      lockFile_->GetStatus(status);
    } catch (const EvrException&) {
      status.ActiveClients = 0;
    }
  }
  return static_cast<uint16_t>(status.ActiveClients);
}

int32_t TQlbTable::GetReadLockCount() { return readLocks_; }
int32_t TQlbTable::GetWriteLockCount() { return writeLocks_; }

TQlbResult TQlbTable::Synchronize() {
  if (!lockFile_) return 0;
  TQlbTableMutexHold hold(*this);
  bool changed = false;
  try {
    changed = lockFile_->HasChanged();
  } catch (const EQlbEngine& e) {
    RecordError(e.ErrorCode, EngineErrorDetail(e));
  }
  if (changed) Resync(lockFile_->GetChangeCounter(), lockFile_->GetIndexCount());
  return changed ? 1 : 0;
}

TQlbResult TQlbTable::Resync(uint64_t changeCounter, int32_t indexCount) {
  if (!IsOpen() || resyncing_) return 0;
  TQlbReadLock lock(*this, kAdoptLock, LockReadInternal());
  if (lock.Result() < 0) return lock.Result();
  // Cleared on every way out, so that a failed re-read is tried again.
  struct TResyncing {
    bool& Flag;
    explicit TResyncing(bool& flag) : Flag(flag) { Flag = true; }
    ~TResyncing() { Flag = false; }
  } resyncing(resyncing_);
  TQlbResult result = dataFile_->RefreshRecordCount();
  const int32_t known = dataFile_->IndexNames().Count();
  if (known < indexCount) {
    try {
      dataFile_->ReadIndexList();
      OpenNewIndexes(known);
    } catch (const EQlbEngine& e) {
      RecordError(e.ErrorCode, EngineErrorDetail(e));
    }
  }
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !file->IsOpen()) continue;
    try {
      file->Refresh();
    } catch (const EvrException&) {
      MarkIndexDamaged(*file);
    }
    if (IsIndexDamaged(*file)) RecordError(kMsgFileReadError, file->FileName);
  }
  RefreshFulltextIndexes();
  for (TQlbBlockedBinaryFile* file : {static_cast<TQlbBlockedBinaryFile*>(memoFile_.get()),
                                      static_cast<TQlbBlockedBinaryFile*>(blobFile_.get())}) {
    if (file == nullptr || !file->IsOpen()) continue;
    try {
      file->Refresh();
    } catch (const EvrException&) {
      RecordError(kMsgFileReadError, TablePath);
    }
  }
  // A temporary index is this session's own file: the writer that changed
  // the table did not keep it, so it is made again from the records. Left
  // as it was, it would lead seeks to records that moved or went (and a
  // walk over it might never end).
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !file->IsOpen() || file->Kind() != kTempIndex) continue;
    if (const TQlbResult rebuilt = RebuildIndex(slot, 0, {}, true); rebuilt < 0 && result >= 0) result = rebuilt;
  }
  if (lockFile_) {
    lockFile_->LastSeenCounter = changeCounter;
    uint32_t first = 0;
    uint32_t last = 0;
    while (lockFile_->ReadMove(first, last)) {
      const auto a = static_cast<int32_t>(first);
      const auto b = static_cast<int32_t>(last);
      if (a < 1 || b < 1) {
        RecordError(kMsgUnknownError, "changed records " + std::to_string(a) + ".." + std::to_string(b));
        result = -kMsgUnknownError;
        break;
      }
      // A record moved from the old count to the deleted number: a mark of
      // ours follows it, as the lock file's marks did.
      for (std::unique_ptr<TEditMark>& mark : editMarks_) {
        if (a != b && mark->RecordNo == a) mark->RecordNo = b;
      }
      BroadcastChange(std::min(a, b), std::max(a, b));
    }
  }
  NotifyReloaded();
  return result;
}

}  // namespace qlb
