// The container's brackets and its journal: the byte-range locks a client's
// read and write brackets take, the unit that the end of the outermost write
// bracket commits (the old pages to the rollback journal first, then the
// pages in file order) or rolls back, and the recovery of a unit whose
// writer died. The interface takes the brackets; the thread's rounds and the
// close let go of the locks.
//
// The container's lock as brackets, rounds and the close move it:
//
//                            BeginWrite
//        +----------------------------------------------------+
//        |                                                    v
//   +----------+  BeginRead  +-------------+  BeginWrite  +-------------+
//   | Unlocked |------------>| Reader lock |------------->| Writer lock |--+ EndWrite, ReleaseUnit:
//   +----------+             +-------------+              +-------------+  | unit committed;
//     ^     ^                  |     ^                      |   |   ^      | AbandonWrite:
//     |     +------------------+     +----------------------+   |   +------+ unit rolled back
//     |     round/close: nobody      round/close: nobody        |
//     |     reads or writes          writes, a client reads     |
//     +---------------------------------------------------------+
//           round/close: nobody reads or writes
//
// A move up first rolls back what a dead writer left in the journal and
// drops the cached pages when the change counter moved. A move down from
// the writer lock first commits the unit (rolls it back when that fails)
// and lets go of the journal; a unit a client holds (HoldUnit) keeps the
// writer lock through the rounds for kHeldUnitMs, and through a round that
// finds it written to since the last. The end of a call lets go as a round
// would (ending a held unit too) when another process holds the waiting
// byte. A BeginWrite that cannot have the writer lock falls
// back to the reader lock while its client reads, else to Unlocked, and
// fails. A client's brackets nest; a bracket is refused while another
// client writes (BeginRead) or reads or writes (BeginWrite).
#include "foundation/vrCompoundFile.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>

#include "foundation/QlbMessages.h"
#include "foundation/vrCompoundFile_internal.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformCodePage.h"
#include "platform/PlatformFileId.h"
#include "platform/PlatformRandom.h"
#include "platform/PlatformTime.h"

namespace qlb {

using namespace compound_file;

namespace {

bool IsLockConflict(int32_t code) {
  return code == platform::kErrorSharingViolation || code == platform::kErrorLockViolation;
}

}  // namespace

// ---------------------------------------------------------------------------
// TvrCompoundFileImpl

TvrCompoundFileImpl::TvrCompoundFileImpl(std::string fileName, bool readOnly, bool exclusive)
    : FileName(std::move(fileName)), ReadOnly(readOnly), Exclusive(exclusive) {
  if (!ReadOnly) journal_ = std::make_unique<TvrJournal>(FileName);
}

TvrCompoundFileImpl::~TvrCompoundFileImpl() {
  // Close raises where it cannot finish; what is left is given up here.
  TvrCompoundFileThread::Instance().Forget(*this);
  DropAllFiles();
  CloseHandle();
}

void TvrCompoundFileImpl::CheckChangeCounter() {
  uint8_t b[4];
  if (ReadFile(b, 4, kCounterAt) != 4) RaiseDamaged();
  if (TvrMemory::GetUInt32(b, 0) == ChangeCounter()) return;
  // Another process has written: every cached page may be stale.
  for (auto& f : files_) {
    if (f) f->Invalidate();
  }
  LoadHeaderPage();
}

void TvrCompoundFileImpl::FlushAll() {
  // The pages of every file go out together: the journal takes their old
  // content in one write, then the pages follow in file order.
  TGather gather(*this);
  // Last opened first, so that a file is written before the directory that
  // holds its entry; a directory changed again after its turn (slots of the
  // list are reused) gets another round.
  for (size_t round = 0;; ++round) {
    bool flushed = false;
    for (size_t i = files_.size(); i-- > 1;) {
      TvrVirtualFile* f = files_[i].get();
      if (f != nullptr && f->NeedsFlush()) {
        f->Flush();
        flushed = true;
      }
    }
    if (!flushed) break;
    assert(round <= files_.size());
  }
  chainTable_->Flush();
  gather.Write();
}

void TvrCompoundFileImpl::DropAllFiles() {
  files_.clear();
  chainTable_ = nullptr;
  root_ = nullptr;
}

void TvrCompoundFileImpl::CloseHandle() {
  if (handle_ != platform::kInvalidHandle) {
    platform::FileClose(handle_);  // drops any byte-range lock of the handle
    handle_ = platform::kInvalidHandle;
  }
  lockState_ = kUnlocked;
}

bool TvrCompoundFileImpl::WaitForLock(const std::function<bool()>& attempt) {
  // A lock held by another process is asked for again and again, at first
  // a millisecond or two apart (a holder that sees the waiting byte lets go
  // at the end of its call), later up to about 20 ms, for kLockWaitMs in all.
  // The waiting byte is held while this process waits.
  bool flagged = false;
  struct TFlag {
    TvrCompoundFileImpl& Owner;
    bool& Flagged;
    ~TFlag() {
      if (Flagged) platform::UnlockRange(Owner.handle_, kWaitByte, 1);
    }
  } flag{*this, flagged};
  // The clock is read only once the lock is found taken.
  uint32_t start = 0;
  for (int32_t round = 0;; ++round) {
    if (attempt()) return true;
    if (!IsLockConflict(platform::LastError())) return false;
    if (round == 0) start = platform::PreciseTickMs();
    if (!flagged) flagged = platform::LockRange(handle_, kWaitByte, 1);
    if (platform::TicksElapsed(platform::PreciseTickMs(), start, kLockWaitMs)) return false;
    const uint32_t pause = round < 50 ? 1 + platform::RandomBelow(2) : 10 + platform::RandomBelow(10);
    platform::SleepMs(pause);
  }
}

bool TvrCompoundFileImpl::AnotherProcessWaits() {
  if (Exclusive) return false;
  // A look costs two system calls: taken at most every kWaitLookMs. Once a
  // waiter was seen, the container is shared busily: for kWaitSeenMs every
  // call lets go at its end without looking.
  const uint32_t now = platform::TickCountMs();
  if (waiterSeen_ && !platform::TicksElapsed(now, waiterSeenTick_, kWaitSeenMs)) return true;
  waiterSeen_ = false;
  if (!platform::TicksElapsed(now, waitLookTick_, kWaitLookMs)) return false;
  waitLookTick_ = now;
  if (platform::LockRange(handle_, kWaitByte, 1)) {
    platform::UnlockRange(handle_, kWaitByte, 1);
    return false;
  }
  if (!IsLockConflict(platform::LastError())) return false;
  waiterSeen_ = true;
  waiterSeenTick_ = now;
  return true;
}

void TvrCompoundFileImpl::YieldToWaiters() {
  // The end of the last bracket (and of any unit): with nothing held for a
  // client, the locks go now instead of at the next round when another
  // process waits for them.
  if (!Idle()) return;
  if (AnotherProcessWaits()) ReleaseUnneededLocks();
}

void TvrCompoundFileImpl::LetGoWhenIdle() {
  TvrCompoundFileHold hold(*this);
  if (IsOpen() && Idle()) ReleaseUnneededLocks();
}

bool TvrCompoundFileImpl::Idle() const {
  if (lockState_ == kUnlocked || AnyClientReading() || AnyClientWriting() || unitHeld_ || commitDue_) return false;
  return std::none_of(clients_.begin(), clients_.end(), [](const TClient& c) { return !c.Free() && c.Holds > 0; });
}

bool TvrCompoundFileImpl::TakeReaderLock() {
  if (Exclusive) return true;
  const int32_t lastByte = kLockAreaStart + kLockBytes - 1;
  return WaitForLock([&] {
    // Each reader takes a byte of its own; a writer holds them all.
    for (int32_t byte = readerLockByte_, tried = 0; tried < kLockBytes; ++tried) {
      if (platform::LockRange(handle_, static_cast<uint64_t>(byte), 1)) {
        readerLockByte_ = byte;
        return true;
      }
      if (!IsLockConflict(platform::LastError())) return false;
      byte = byte < lastByte ? byte + 1 : kLockAreaStart;
    }
    return false;
  });
}

void TvrCompoundFileImpl::DropReaderLock() {
  if (!Exclusive) platform::UnlockRange(handle_, static_cast<uint64_t>(readerLockByte_), 1);
}

bool TvrCompoundFileImpl::TakeWriterLock() {
  if (Exclusive) return true;
  return WaitForLock([&] { return platform::LockRange(handle_, kLockAreaStart, kLockBytes); });
}

void TvrCompoundFileImpl::DropWriterLock() {
  journalNameChecked_ = false;
  if (!Exclusive) platform::UnlockRange(handle_, kLockAreaStart, kLockBytes);
}

bool TvrCompoundFileImpl::JournalIsHot(bool& nameChecked) {
  nameChecked = false;
  return journal_ ? journal_->IsHotHere(nameChecked) : TvrJournal::IsHot(TvrJournal::JournalName(FileName));
}

void TvrCompoundFileImpl::Open(int32_t client) {
  assert(!IsOpen() && client >= 1);
  const uint32_t mode = (ReadOnly ? platform::kOpenRead : platform::kOpenReadWrite) |
                        (Exclusive ? platform::kShareExclusive : platform::kShareDenyNone);
  handle_ = platform::FileOpen(FileName, mode);
  if (handle_ == platform::kInvalidHandle) throw EInOutError("Cannot open file " + FileName + ".");
  TClient& c = clients_[client - 1];
  try {
    // The magic number and the version never change once written: read
    // before any lock, so that a file of another kind is never locked, nor
    // its name's journal looked at, and the opener learns what it opened.
    uint8_t h[kVersionAt + 4];
    const int64_t got = TvrJournal::ReadFully(handle_, h, sizeof h, 0);
    if (got < 4 || TvrMemory::GetUInt32(h, kMagicAt) != kMagic) {
      throw EvrNotCompoundFile("File " + FileName + " is not a valid Nordvale Compound file.");
    }
    if (got != static_cast<int64_t>(sizeof h)) {
      throw EInOutError("File " + FileName + " is not a valid Nordvale Compound file.");
    }
    const int32_t version = TvrMemory::GetInteger(h, kVersionAt);
    if (version > kVersion) {
      throw EInOutError("Do not support Nordvale Compound file version " + std::to_string(version) +
                        " (" + FileName + ").");
    }
    if (!TakeReaderLock()) throw EInOutError("Cannot lock file " + FileName + ".");
    SetLockState(kReaderLock);
    c.Reads = 1;
    // A writer died in the middle of a unit: put the container back first.
    if (TvrJournal::IsHot(TvrJournal::JournalName(FileName)) && (ReadOnly || !RecoverAsReader())) {
      platform::SetLastError(platform::kErrorSharingViolation);
      throw EInOutError("Cannot lock file " + FileName + ".");
    }
    // The header page is read once, under the lock; it checks the magic
    // number again.
    files_.push_back(std::make_unique<TvrVirtualFile>(*this, nullptr, -1, 0, 0));
    chainTable_ = files_.back().get();
    try {
      LoadHeaderPage();
    } catch (const EvrCompoundFileError&) {
      throw EInOutError("File " + FileName + " is not a valid Nordvale Compound file.");
    }
    // A writer killed between its commit and cutting the file off at its new
    // end left free pages past the count. No unit can be open while this
    // reader lock is held, so they go now. The look that gives the size
    // gives the file's identity too.
    int64_t size = -1;
    platform::FileIdentity(handle_, device_, inode_, size);
    if (!ReadOnly) {
      const int64_t end = int64_t{PageCount()} * kPage;
      if (size > end) platform::SetFileSize(handle_, end);
    }
    files_.push_back(std::make_unique<TvrVirtualDirectory>(
        *this, nullptr, -1, kRootFirstPage, TvrMemory::GetInteger(Header(), kRootSizeAt)));
    root_ = static_cast<TvrVirtualDirectory*>(files_.back().get());
    c.Reads = 0;
  } catch (...) {
    c.Reads = 0;
    DropAllFiles();
    CloseHandle();
    throw;
  }
  // The reader lock stays, as after any read bracket: the journal was looked
  // at and the header read under it, so the first bracket, which follows at
  // once, need not take it and look again. The rounds let it go when
  // another process waits.
  TvrCompoundFileHold hold(*this);
  closing_ = false;
  SetLockState(kReaderLock);
}

bool TvrCompoundFileImpl::IsFile(const std::string& path) const {
  // The same file however it is named, as the platform's SameFileName meant.
  if (path == FileName) return true;
  uint64_t device = 0;
  uint64_t inode = 0;
  return platform::PathIdentity(platform::ToDiskPath(path), device, inode) && device == device_ &&
         inode == inode_;
}

void TvrCompoundFileImpl::Close() {
  if (!IsOpen()) return;
  {
    TvrCompoundFileHold hold(*this);
    closing_ = true;
  }
  TvrCompoundFileThread::Instance().Forget(*this);
  bool locked = false;
  {
    TvrCompoundFileHold hold(*this);
    roundDue_ = false;
    const std::string threadError = std::exchange(roundError_, std::string());
    const std::string threadRefusedJournal = std::exchange(roundRefusedJournal_, std::string());
    // What is still to be written is written, or rolled back, even after a
    // failure of the thread; the first failure is the one reported.
    std::exception_ptr failure;
    try {
      ReleaseUnneededLocks();
    } catch (...) {
      failure = std::current_exception();
    }
    locked = lockState_ != kUnlocked;
    if (!failure && threadError.empty()) RemoveKeptJournal();
    if (journal_) journal_->CloseKeeping();
    DropAllFiles();
    CloseHandle();
    if (!threadRefusedJournal.empty()) throw EvrJournalRefused(threadRefusedJournal);
    if (!threadError.empty()) throw EvrCompoundFileError(threadError);
    if (failure) std::rethrow_exception(failure);
  }
  if (locked) throw EInOutError("Closing compound file with active lock.");
}

int32_t TvrCompoundFileImpl::AllocClient() {
  TvrCompoundFileHold hold(*this);
  size_t slot = 0;
  while (slot < clients_.size() && !clients_[slot].Free()) ++slot;
  if (slot == clients_.size()) clients_.resize(clients_.size() + 10, TClient{0xFFFF, 0xFFFF});
  clients_[slot] = TClient{0, 0};
  return static_cast<int32_t>(slot + 1);
}

bool TvrCompoundFileImpl::FreeClient(int32_t client) {
  TvrCompoundFileHold hold(*this);
  assert(client >= 1 && client <= static_cast<int32_t>(clients_.size()));
  clients_[client - 1] = TClient{0xFFFF, 0xFFFF};
  const bool none = std::all_of(clients_.begin(), clients_.end(), [](const TClient& c) { return c.Free(); });
  if (none) {
    heldUnitLost_ = false;
    heldUnitRefusedJournal_.clear();
  }
  return none;
}

void TvrCompoundFileImpl::EndClientBrackets(int32_t client) {
  TvrCompoundFileHold hold(*this);
  TClient& c = clients_[client - 1];
  // Each open bracket holds the mutex once; a client is used by one thread.
  assert(c.Free() || mutex_.Depth() > c.Reads + c.Writes);
  // Every bracket is ended even when the commit of the last write fails.
  std::exception_ptr failure;
  if (!c.Free() && c.Holds > 0) {
    // A hold left by a client that goes ends like a release.
    c.Holds = 0;
    c.Sealed = false;
    commitDue_ = true;
    if (c.Writes == 0 && lockState_ == kWriterLock && !AnyClientWriting() && !AnyUnitSealed()) {
      try {
        CommitUnit();
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  while (c.Writes > 0) {
    try {
      EndWrite(client);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  while (c.Reads > 0) EndRead(client);
  if (failure) std::rethrow_exception(failure);
}

bool TvrCompoundFileImpl::AnyOtherClientBusy(int32_t client, bool writesOnly) const {
  for (size_t i = 0; i < clients_.size(); ++i) {
    const TClient& c = clients_[i];
    if (static_cast<int32_t>(i + 1) == client || c.Free()) continue;
    if (c.Writes > 0 || (!writesOnly && c.Reads > 0)) return true;
  }
  return false;
}

bool TvrCompoundFileImpl::AnyClientReading() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const TClient& c) { return !c.Free() && c.Reads > 0; });
}

bool TvrCompoundFileImpl::AnyClientWriting() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const TClient& c) { return !c.Free() && c.Writes > 0; });
}

bool TvrCompoundFileImpl::BeginRead(int32_t client) {
  TvrCompoundFileHold hold(*this);
  if (undoPending_) RaiseUndoPending();
  if (heldUnitLost_) RaiseHeldUnitLost();
  TClient& c = clients_[client - 1];
  bool ok = false;
  if (c.Reads == 0xFFFE) {
    ok = false;
  } else if (c.Reads > 0 || c.Writes > 0) {
    ok = true;
  } else if (AnyOtherClientBusy(client, true)) {
    ok = false;
  } else if (lockState_ != kUnlocked) {
    ok = !recoveryNeeded_ || RecoverWithWriterLock();
  } else if (TakeReaderLock()) {
    SetLockState(kReaderLock);
    // A read-only opener cannot put back what a dead writer left half done,
    // and must not read it: the container stays busy.
    bool nameChecked = false;
    if (JournalIsHot(nameChecked) && (ReadOnly || !RecoverAsReader())) {
      if (lockState_ == kReaderLock) DropReaderLock();
      lockState_ = kUnlocked;
      return false;
    }
    CheckChangeCounter();
    ok = true;
  }
  if (!ok) return false;
  ++c.Reads;
  // The bracket is taken: the mutex stays entered until EndRead.
  hold.Dismiss();
  return true;
}

bool TvrCompoundFileImpl::BeginWrite(int32_t client) {
  TvrCompoundFileHold hold(*this);
  if (undoPending_) RaiseUndoPending();
  if (heldUnitLost_) RaiseHeldUnitLost();
  TClient& c = clients_[client - 1];
  bool ok = false;
  if (c.Writes == 0xFFFE) {
    ok = false;
  } else if (c.Writes > 0) {
    ok = true;
  } else if (AnyOtherClientBusy(client, false)) {
    ok = false;
  } else if (lockState_ == kWriterLock) {
    ok = !recoveryNeeded_ || RecoverWithWriterLock();
  } else {
    if (lockState_ == kReaderLock) {
      DropReaderLock();
      lockState_ = kUnlocked;
    }
    if (TakeWriterLock()) {
      SetLockState(kWriterLock);
      unitStartTick_ = platform::TickCountMs();
      counterRaised_ = false;
      if (JournalIsHot(journalNameChecked_) && !RecoverWithWriterLock()) {
        DropWriterLock();
        lockState_ = kUnlocked;
        return false;
      }
      CheckChangeCounter();
      ok = true;
    } else if (c.Reads > 0) {
      // The client still reads: it must not go on without its lock.
      if (!TakeReaderLock()) throw EvrCompoundFileError("Could not downgrade compound file locking");
      SetLockState(kReaderLock);
      CheckChangeCounter();
    }
  }
  if (!ok) return false;
  ++c.Writes;
  // The bracket is taken: the mutex stays entered until EndWrite.
  hold.Dismiss();
  return true;
}

void TvrCompoundFileImpl::EndRead(int32_t client) {
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Reads == 0) throw EvrCompoundFileError("EndRead without BeginRead called.");
  --c.Reads;
  // The bracket's hold on the mutex ends here.
  TvrCompoundFileHold hold(*this, std::adopt_lock);
  if (lockState_ == kReaderLock) YieldToWaiters();
}

void TvrCompoundFileImpl::EndWrite(int32_t client) {
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Writes == 0) throw EvrCompoundFileError("EndWrite without BeginWrite called.");
  --c.Writes;
  // The bracket's hold on the mutex ends here, however the commit ends.
  TvrCompoundFileHold hold(*this, std::adopt_lock);
  if (c.Holds == 0) {
    commitDue_ = true;
  } else {
    unitHeld_ = true;
    heldUnitWritten_ = true;
  }
  // A sealed unit takes in another client's writes; its release commits them.
  if (AnyUnitSealed()) return;
  if (lockState_ == kWriterLock && commitDue_ && !AnyClientWriting()) {
    CommitUnit();
  } else if (lockState_ == kWriterLock && unitHeld_ && !AnyClientWriting() && AnotherProcessWaits()) {
    // A held unit may end at any bracket's end: another process that waits
    // for the container (a reader of another table, say) gets it now, not
    // at the end of this transaction.
    ReleaseUnneededLocks(true);
    return;
  }
  YieldToWaiters();
}

void TvrCompoundFileImpl::HoldUnit(int32_t client) {
  TvrCompoundFileHold hold(*this);
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Holds == 0xFFFF) throw EvrCompoundFileError("HoldUnit on a free client called.");
  ++c.Holds;
}

void TvrCompoundFileImpl::ReleaseUnit(int32_t client) {
  TvrCompoundFileHold hold(*this);
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Holds == 0) throw EvrCompoundFileError("ReleaseUnit without HoldUnit called.");
  if (--c.Holds > 0) return;
  c.Sealed = false;
  commitDue_ = true;
  // A round may have ended the held unit while its writer paused, and its
  // commit failed: the release is the holder's last word, so it is told
  // here, or its transaction would count as written.
  if (heldUnitLost_) RaiseHeldUnitLost();
  if (lockState_ == kWriterLock && !AnyClientWriting() && !AnyUnitSealed()) CommitUnit();
  YieldToWaiters();
}

void TvrCompoundFileImpl::SealUnit(int32_t client) {
  TvrCompoundFileHold hold(*this);
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Holds == 0) throw EvrCompoundFileError("SealUnit without HoldUnit called.");
  c.Sealed = true;
}

bool TvrCompoundFileImpl::AnyUnitSealed() const {
  return std::any_of(clients_.begin(), clients_.end(), [](const TClient& c) { return !c.Free() && c.Sealed; });
}

void TvrCompoundFileImpl::AbandonWrite(int32_t client) noexcept {
  TClient& c = clients_[client - 1];
  assert(!c.Free() && c.Writes > 0);
  if (c.Free() || c.Writes == 0) return;
  --c.Writes;
  TvrCompoundFileHold hold(*this, std::adopt_lock);
  if (lockState_ == kWriterLock && !AnyClientWriting()) AbortUnit();
}

void TvrCompoundFileImpl::BeforeWrite(int32_t page, int32_t firstPage) {
  WriteQueue();  // what was changed before goes out before
  if (onPageWrite_) onPageWrite_(page);
  if (!journal_) return;
  StartJournal(page, firstPage);
  if (journal_->Holds(page)) {
    if (!journal_->WriteHeader()) RaisePageError("commit", page, firstPage);
    return;
  }
  ReadWholePage(page, journal_->ImageSlot(), firstPage);
  if (!journal_->AddSlot(page)) RaisePageError("commit", page, firstPage);
}

void TvrCompoundFileImpl::BeforeWriteRun(int32_t first, int32_t count, int32_t firstPage) {
  WriteQueue();
  if (first == 0) {
    // Page 0's lock area is read as zeros: it takes the page's own path.
    for (int32_t i = 0; i < count; ++i) BeforeWrite(first + i, firstPage);
    return;
  }
  if (onPageWrite_) {
    for (int32_t i = 0; i < count; ++i) onPageWrite_(first + i);
  }
  if (!journal_) return;
  StartJournal(first, firstPage);
  runPages_.clear();
  for (int32_t i = 0; i < count; ++i) {
    if (!journal_->Holds(first + i)) runPages_.push_back(first + i);
  }
  if (runPages_.empty()) {
    if (!journal_->WriteHeader()) RaisePageError("commit", first, firstPage);
    return;
  }
  // The old pages come in one read and go to the journal in one write.
  const int32_t from = runPages_.front();
  const int64_t bytes = int64_t{runPages_.back() - from + 1} * kPage;
  // The scratch buffers only grow: a resize that grows one fills it with zeros.
  if (runImage_.size() < static_cast<size_t>(bytes)) runImage_.resize(static_cast<size_t>(bytes));
  const int64_t n = ReadFile(runImage_.data(), bytes, int64_t{from} * kPage);
  if (n < 0) RaisePageError("read", from, firstPage);
  if (n < bytes) std::memset(runImage_.data() + n, 0, static_cast<size_t>(bytes - n));
  runImages_.clear();
  for (const int32_t page : runPages_) runImages_.push_back(runImage_.data() + int64_t{page - from} * kPage);
  if (!journal_->AddPages(runPages_, runImages_)) RaisePageError("commit", from, firstPage);
}

void TvrCompoundFileImpl::JournalAhead(TvrVirtualFile& file, std::span<const TvrByteRange> ranges) {
  // The reads for the journal go this many pages at a time.
  constexpr size_t kAheadPages = 64;
  if (!journal_ || file.parent_ == nullptr || file.IsDirectory()) return;
  WriteQueue();
  const int64_t size = file.GetSize();
  aheadIndexes_.clear();
  for (const TvrByteRange& r : ranges) {
    // Bytes past the end have no old content: they are appended.
    const int64_t end = std::min(r.Offset + r.Count, size);
    for (int64_t index = std::max<int64_t>(r.Offset, 0) >> kPageShift; (index << kPageShift) < end; ++index) {
      const int32_t page = file.ChainPage(index);
      if (page < 0) break;
      if (page > 0) aheadIndexes_.emplace_back(page, index);  // page 0's lock area takes the page's own path
    }
  }
  if (aheadIndexes_.empty()) return;
  StartJournal(aheadIndexes_.front().first, file.firstPage_);
  std::sort(aheadIndexes_.begin(), aheadIndexes_.end());
  aheadIndexes_.erase(std::unique(aheadIndexes_.begin(), aheadIndexes_.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      aheadIndexes_.end());
  std::erase_if(aheadIndexes_, [this](const auto& entry) { return journal_->Holds(entry.first); });
  // The old content of a page in memory is there (kept at its change, or
  // as read); the others are read, a run of neighbours at a time. The
  // records wait in the journal for the unit's first page write.
  auto oldInMemory = [&file](int64_t index) -> const uint8_t* {
    if (index >= static_cast<int64_t>(file.byIndex_.size()) || file.byIndex_[index] == nullptr) return nullptr;
    const TvrPageRecord* r = file.byIndex_[index];
    if (r->HasOld) return r->Old.get();
    return (r->State & TvrPageRecord::kOnDisk) ? r->Buffer.get() : nullptr;
  };
  for (size_t from = 0; from < aheadIndexes_.size(); from += kAheadPages) {
    const size_t count = std::min(kAheadPages, aheadIndexes_.size() - from);
    if (runImage_.size() < count * static_cast<size_t>(kPage)) runImage_.resize(count * static_cast<size_t>(kPage));
    aheadPages_.clear();
    runImages_.clear();
    size_t run = from;
    while (run < from + count) {
      if (const uint8_t* old = oldInMemory(aheadIndexes_[run].second)) {
        aheadPages_.push_back(aheadIndexes_[run].first);
        runImages_.push_back(old);
        ++run;
        continue;
      }
      size_t next = run + 1;
      while (next < from + count && aheadIndexes_[next].first == aheadIndexes_[next - 1].first + 1 &&
             oldInMemory(aheadIndexes_[next].second) == nullptr) {
        ++next;
      }
      uint8_t* at = runImage_.data() + (run - from) * kPage;
      const int64_t bytes = static_cast<int64_t>(next - run) * kPage;
      const int64_t n = ReadFile(at, bytes, int64_t{aheadIndexes_[run].first} * kPage);
      if (n < 0) RaisePageError("read", aheadIndexes_[run].first, file.firstPage_);
      if (n < bytes) std::memset(at + n, 0, static_cast<size_t>(bytes - n));
      for (size_t i = run; i < next; ++i) {
        aheadPages_.push_back(aheadIndexes_[i].first);
        runImages_.push_back(runImage_.data() + (i - from) * kPage);
      }
      run = next;
    }
    if (!journal_->QueuePages(aheadPages_, runImages_)) {
      RaisePageError("commit", aheadPages_.front(), file.firstPage_);
    }
  }
}

bool TvrCompoundFileImpl::FileHolds(int32_t first, int32_t count, const uint8_t* data) {
  // Page 0 keeps its own path; pages this unit has written already are
  // mostly written again with new bytes, and new pages hold nothing yet.
  if (first <= 0 || !journal_) return false;
  if (journal_->Active()) {
    for (int32_t i = 0; i < count; ++i) {
      if (journal_->Holds(first + i)) return false;
    }
  }
  const int64_t bytes = int64_t{count} * kPage;
  if (runImage_.size() < static_cast<size_t>(bytes)) runImage_.resize(static_cast<size_t>(bytes));
  return ReadFile(runImage_.data(), bytes, int64_t{first} * kPage) == bytes &&
         std::memcmp(runImage_.data(), data, static_cast<size_t>(bytes)) == 0;
}

void TvrCompoundFileImpl::StartJournal(int32_t page, int32_t firstPage) {
  // A new unit would write its journal over the one that holds the undo.
  if (undoPending_) RaiseUndoPending();
  // Other processes learn of a change by the counter: it is raised before
  // the first page of this writer reaches the file, and the header goes out
  // with the unit. A writer that changes nothing leaves it as it was.
  if (!counterRaised_) {
    counterRaised_ = true;
    TvrMemory::PutUInt32(Header(), kCounterAt, ChangeCounter() + 1);
    MarkHeaderDirty();
  }
  if (!journal_->Active()) {
    // The file holds the committed state: its header tells the old end.
    uint8_t h[kHeaderSize];
    if (committedHeaderKnown_) {
      std::memcpy(h, committedHeader_.get(), kHeaderSize);
    } else if (ReadFile(h, kHeaderSize, 0) != kHeaderSize) {
      RaisePageError("read", 0, firstPage);
    }
    const int32_t oldCount = TvrMemory::GetInteger(h, kPageCountAt);
    if (oldCount < 2) RaiseDamaged();
    const int64_t oldSize = platform::FileSize(handle_);
    if (oldSize < 0) RaisePageError("read", 0, firstPage);
    if (!journal_->Begin(oldCount, oldSize, journalNameChecked_)) {
      if (journal_->Refused()) {
        unitJournalRefused_ = true;
        throw EvrJournalRefused(journal_->Name());
      }
      RaisePageError("commit", page, firstPage);
    }
  }
}

void TvrCompoundFileImpl::ReadWholePage(int32_t page, uint8_t* b, int32_t firstPage) {
  auto readSpan = [&](int64_t from, int64_t count) {
    const int64_t n = ReadFile(b + from, count, int64_t{page} * kPage + from);
    if (n < 0) RaisePageError("read", page, firstPage);
    if (n < count) std::memset(b + from + n, 0, static_cast<size_t>(count - n));
  };
  if (page == 0) {
    // The lock area is never read: another process may hold bytes of it.
    readSpan(0, kLockAreaStart);
    std::memset(b + kLockAreaStart, 0, kLockAreaEnd - kLockAreaStart);
    readSpan(kLockAreaEnd, kPage - kLockAreaEnd);
  } else {
    readSpan(0, kPage);
  }
}

int64_t TvrCompoundFileImpl::ReadFile(void* buffer, int64_t count, int64_t offset) {
  WriteQueue();  // the file must hold every change made before
  return TvrJournal::ReadFully(handle_, buffer, count, offset);
}

bool TvrCompoundFileImpl::TakeOldImage(int32_t page, const uint8_t* data, TvrPageRecord& record) {
  // Page 0 keeps its own path; pages this unit has written already are
  // mostly written again with new bytes, and new pages hold nothing yet.
  if (page <= 0 || !journal_) return false;
  if (journal_->Active()) {
    if (journal_->Holds(page)) return false;
  } else if (!committedHeaderKnown_ || page >= TvrMemory::GetInteger(committedHeader_.get(), kPageCountAt)) {
    return false;
  }
  if (!record.Old) record.Old = std::make_unique<uint8_t[]>(kPage);
  const int64_t n = ReadFile(record.Old.get(), kPage, int64_t{page} * kPage);
  if (n < 0) RaisePageError("read", page, -1);
  if (n < kPage) std::memset(record.Old.get() + n, 0, static_cast<size_t>(kPage - n));
  if (n == kPage && std::memcmp(record.Old.get(), data, kPage) == 0) return true;
  record.HasOld = true;
  return false;
}

void TvrCompoundFileImpl::QueuePage(int32_t page, int32_t firstPage, const uint8_t* data, const uint8_t* old) {
  // The counter is raised while the caller still writes the header.
  if (journal_) StartJournal(page, firstPage);
  const auto found = queued_.find(page);
  size_t at;
  if (found != queued_.end()) {
    // The same page again: the newer bytes; the old ones stay those of the
    // first time, the container's own.
    at = found->second;
  } else {
    // The buffers have a fixed size for the container's life: a full queue
    // goes out first, as before any other read or write.
    assert(!writingQueue_);
    if (queue_.size() == kQueuePages) WriteQueue();
    if (!queueBytes_) queueBytes_ = std::make_unique_for_overwrite<uint8_t[]>(kQueuePages * kPage);
    at = queue_.size();
    int64_t oldAt = -1;
    if (old != nullptr) {
      if (!queueOld_) queueOld_ = std::make_unique_for_overwrite<uint8_t[]>(kQueuePages * kPage);
      oldAt = static_cast<int64_t>(queueOldCount_++) * kPage;
      std::memcpy(queueOld_.get() + oldAt, old, kPage);
    }
    queue_.push_back({page, firstPage, oldAt});
    queued_.emplace(page, at);
  }
  std::memcpy(queueBytes_.get() + at * kPage, data, kPage);
}

void TvrCompoundFileImpl::DropQueue() noexcept {
  queue_.clear();
  queued_.clear();
  queueOldCount_ = 0;
}

void TvrCompoundFileImpl::WriteQueue() {
  if (queue_.empty() || writingQueue_) return;
  writingQueue_ = true;
  struct TEnd {
    TvrCompoundFileImpl& Owner;
    ~TEnd() {
      Owner.writingQueue_ = false;
      Owner.DropQueue();
    }
  } end{*this};
  std::vector<size_t>& order = queueOrder_;
  order.resize(queue_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return queue_[a].Page < queue_[b].Page; });
  auto bytesOf = [this](size_t i) { return queueBytes_.get() + i * kPage; };

  // The journal first: the old content of every page that needs it, taken
  // from what the records kept or read a run of neighbours at a time, in one
  // write with the unit's header when that is not out yet.
  if (journal_) {
    runPages_.clear();
    runImages_.clear();
    aheadPages_.clear();  // the pages whose old content must be read
    for (const size_t i : order) {
      const TQueuedPage& q = queue_[i];
      if (journal_->Holds(q.Page)) continue;
      if (q.OldAt < 0 && !(q.Page == 0 && committedHeaderKnown_)) aheadPages_.push_back(q.Page);
    }
    if (runImage_.size() < aheadPages_.size() * static_cast<size_t>(kPage)) {
      runImage_.resize(aheadPages_.size() * static_cast<size_t>(kPage));
    }
    for (size_t run = 0; run < aheadPages_.size();) {
      size_t next = run + 1;
      while (next < aheadPages_.size() && aheadPages_[next] == aheadPages_[next - 1] + 1) ++next;
      uint8_t* at = runImage_.data() + run * kPage;
      if (aheadPages_[run] == 0) {
        ReadWholePage(0, at, -1);
        next = run + 1;
      } else {
        const int64_t bytes = static_cast<int64_t>(next - run) * kPage;
        const int64_t n = TvrJournal::ReadFully(handle_, at, bytes, int64_t{aheadPages_[run]} * kPage);
        if (n < 0) RaisePageError("read", aheadPages_[run], -1);
        if (n < bytes) std::memset(at + n, 0, static_cast<size_t>(bytes - n));
      }
      run = next;
    }
    size_t read = 0;
    for (const size_t i : order) {
      const TQueuedPage& q = queue_[i];
      if (journal_->Holds(q.Page)) continue;
      runPages_.push_back(q.Page);
      if (q.OldAt >= 0) {
        runImages_.push_back(queueOld_.get() + q.OldAt);
      } else if (q.Page == 0 && committedHeaderKnown_) {
        runImages_.push_back(committedHeader_.get());
      } else {
        runImages_.push_back(runImage_.data() + read++ * kPage);
      }
    }
    const bool written = runPages_.empty() ? journal_->WriteHeader() : journal_->AddPages(runPages_, runImages_);
    if (!written) RaisePageError("commit", queue_[order.front()].Page, queue_[order.front()].FirstPage);
  }

  // Then the pages in file order, neighbours in one write.
  constexpr size_t kMaxWritePages = 64;
  for (size_t run = 0; run < order.size();) {
    size_t next = run + 1;
    while (next < order.size() && next - run < kMaxWritePages &&
           queue_[order[next]].Page == queue_[order[next - 1]].Page + 1) {
      ++next;
    }
    const TQueuedPage& first = queue_[order[run]];
    if (onPageWrite_) {
      for (size_t i = run; i < next; ++i) onPageWrite_(queue_[order[i]].Page);
    }
    const uint8_t* data = bytesOf(order[run]);
    const int64_t bytes = static_cast<int64_t>(next - run) * kPage;
    if (next - run > 1) {
      if (writeRun_.size() < static_cast<size_t>(bytes)) writeRun_.resize(static_cast<size_t>(bytes));
      for (size_t i = run; i < next; ++i) std::memcpy(writeRun_.data() + (i - run) * kPage, bytesOf(order[i]), kPage);
      data = writeRun_.data();
    }
    if (platform::FileWrite(handle_, data, bytes, int64_t{first.Page} * kPage) != bytes) {
      RaisePageError("commit", first.Page, first.FirstPage);
    }
    if (first.Page == 0) {
      if (!committedHeader_) committedHeader_ = std::make_unique<uint8_t[]>(kPage);
      std::memcpy(committedHeader_.get(), bytesOf(order[run]), kPage);
      // The lock area reads as zeros, as ReadWholePage gives it.
      std::memset(committedHeader_.get() + kLockAreaStart, 0, kLockAreaEnd - kLockAreaStart);
      committedHeaderKnown_ = true;
    }
    run = next;
  }
}

TvrCompoundFileImpl::TGather::TGather(TvrCompoundFileImpl& owner) : owner_(owner) { ++owner_.gathering_; }

TvrCompoundFileImpl::TGather::~TGather() {
  --owner_.gathering_;
  // Left by an exception: the unit is rolled back, the queue goes with it.
  if (!written_ && owner_.gathering_ == 0) owner_.DropQueue();
}

void TvrCompoundFileImpl::TGather::Write() {
  written_ = true;
  if (owner_.gathering_ == 1) owner_.WriteQueue();
}

bool TvrCompoundFileImpl::UnitHasChanges() const {
  for (const auto& f : files_) {
    if (f && (f->pending_.Count > 0 || f->entryStale_)) return true;
  }
  return truncatePending_ || (journal_ && journal_->Active());
}

void TvrCompoundFileImpl::CommitUnit() {
  commitDue_ = false;
  if (!journal_) return;
  if (undoPending_) {
    DropQueue();
    RaiseUndoPending();
  }
  try {
    FlushAll();
    // Until the journal is invalid the next opener would undo the unit.
    if (!journal_->End()) RaisePageError("commit", 0, 0);
  } catch (...) {
    AbortUnit();
    throw;
  }
  unitHeld_ = false;
  unitJournalRefused_ = false;
  if (truncatePending_) {
    truncatePending_ = false;
    // A few free pages past the count stay until the close: cutting them at
    // every unit that frees its last page costs a truncation of the file
    // each time, and the next unit mostly takes them again.
    const int64_t end = int64_t{PageCount()} * kPage;
    if (platform::FileSize(handle_) > end + int64_t{kKeptTailPages} * kPage) platform::SetFileSize(handle_, end);
  }
}

void TvrCompoundFileImpl::AbortUnit() noexcept {
  commitDue_ = false;
  const bool held = std::exchange(unitHeld_, false);
  const bool refused = std::exchange(unitJournalRefused_, false);
  try {
    if (!UnitHasChanges()) return;
    if (held) {
      heldUnitLost_ = true;
      heldUnitRefusedJournal_ = refused ? journal_->Name() : std::string();
    }
    truncatePending_ = false;
    if (journal_ && journal_->Active()) {
      if (TvrJournal::RollBack(journal_->Name(), handle_)) {
        journal_->End();
      } else {
        journal_->CloseKeeping();
        recoveryNeeded_ = true;
        undoPending_ = true;
      }
    }
    if (undoPending_) {
      // The file holds a part of the unit: nothing is read from it nor
      // written to it again here.
      DropQueue();
      return;
    }
    DiscardCache();
    if (lockState_ == kWriterLock && chainTable_ != nullptr) {
      // Other processes may hold the state before the unit with this counter.
      TvrMemory::PutUInt32(Header(), kCounterAt, ChangeCounter() + 1);
      MarkHeaderDirty();
    }
  } catch (...) {
    recoveryNeeded_ = true;
  }
}

void TvrCompoundFileImpl::RaiseHeldUnitLost() const {
  // A journal refused is what the holder is told, as its own write was.
  if (!heldUnitRefusedJournal_.empty()) throw EvrJournalRefused(heldUnitRefusedJournal_);
  throw EvrCompoundFileError("Fatal compound file error: the changes of a transaction could not be written; "
                             "close and reopen the database.");
}

void TvrCompoundFileImpl::RaiseUndoPending() const {
  throw EQlbEngine(kMsgFreeText, platform::AnsiToWide("A write to \"" + FileName +
                                                      "\" failed and its undo could not be written; close and "
                                                      "reopen the database to have its last committed state"));
}

void TvrCompoundFileImpl::DiscardCache() {
  DropQueue();
  committedHeaderKnown_ = false;
  if (chainTable_ == nullptr) return;
  for (auto& f : files_) {
    if (f) f->Discard();
  }
  LoadHeaderPage();
}

bool TvrCompoundFileImpl::RecoverWithWriterLock() {
  assert(lockState_ == kWriterLock);
  if (!journal_) return false;
  const std::string name = TvrJournal::JournalName(FileName);
  if (!TvrJournal::RollBack(name, handle_)) return false;
  journal_->CloseKeeping();
  platform::DeleteFile(name);
  recoveryNeeded_ = false;
  truncatePending_ = false;
  DiscardCache();
  return true;
}

bool TvrCompoundFileImpl::RecoverAsReader() {
  assert(lockState_ == kReaderLock && !ReadOnly);
  DropReaderLock();
  lockState_ = kUnlocked;
  if (!TakeWriterLock()) return false;
  SetLockState(kWriterLock);
  // Another process may have put it back meanwhile.
  const bool ok = !TvrJournal::IsHot(TvrJournal::JournalName(FileName)) || RecoverWithWriterLock();
  DropWriterLock();
  lockState_ = kUnlocked;
  if (!ok || !TakeReaderLock()) return false;
  SetLockState(kReaderLock);
  return true;
}

void TvrCompoundFileImpl::ReleaseJournal() {
  if (!journal_) return;
  if (journal_->Active() || recoveryNeeded_ || undoPending_) {
    // Hot: the next process to take a lock rolls it back.
    journal_->CloseKeeping();
  } else if (closing_) {
    journal_->Remove();
    CutToPageCount();
  }
  // Else the invalid journal stays open for the next unit: making and
  // deleting it cost most of a small unit's system calls.
  recoveryNeeded_ = false;
}

void TvrCompoundFileImpl::RemoveKeptJournal() {
  if (!journal_ || !journal_->Kept() || journal_->Active() || lockState_ != kUnlocked || undoPending_) return;
  // Deleted only under the writer lock, asked for once: a writer that holds
  // it may be filling the journal. When busy, the empty file stays.
  if (Exclusive || platform::LockRange(handle_, kLockAreaStart, kLockBytes)) {
    if (!TvrJournal::IsHot(journal_->Name())) {
      journal_->Remove();
      CutToPageCount();
    }
    DropWriterLock();
  }
  journal_->CloseKeeping();
}

void TvrCompoundFileImpl::CutToPageCount() {
  uint8_t b[4];
  if (TvrJournal::ReadFully(handle_, b, 4, kPageCountAt) != 4) return;
  const int32_t count = TvrMemory::GetInteger(b, 0);
  if (count < 2) return;
  const int64_t end = int64_t{count} * kPage;
  if (platform::FileSize(handle_) > end) platform::SetFileSize(handle_, end);
}

void TvrCompoundFileImpl::ReleaseUnneededLocks(bool endHeldUnit) {
  if (!IsOpen()) return;
  // Only its last release ends a sealed unit; a close has no client left.
  if (lockState_ == kWriterLock && AnyUnitSealed()) return;
  if (lockState_ == kWriterLock && !AnyClientWriting()) {
    if (unitHeld_ && !endHeldUnit &&
        !platform::TicksElapsed(platform::TickCountMs(), unitStartTick_, TvrCompoundFileThread::kHeldUnitMs)) {
      return;
    }
    std::exception_ptr failure;
    try {
      if (undoPending_) {
        // Another process, or the next open here, rolls the journal back.
        DropQueue();
      } else {
        if (recoveryNeeded_) RecoverWithWriterLock();
        CommitUnit();
        CheckChangeCounter();
      }
    } catch (...) {
      failure = std::current_exception();
      // The unit was rolled back; the counter its rollback raised for a next
      // unit has none to go with once the lock goes: the file's state, as
      // the next lock reads it, is the one to cache.
      try {
        DiscardCache();
      } catch (...) {
        recoveryNeeded_ = true;
      }
    }
    ReleaseJournal();
    DropWriterLock();
    lockState_ = kUnlocked;
    if (AnyClientReading()) {
      if (!TakeReaderLock()) throw EvrCompoundFileError("Could not downgrade compound file locking");
      SetLockState(kReaderLock);
      CheckChangeCounter();
    }
    if (failure) std::rethrow_exception(failure);
  }
  if (lockState_ == kReaderLock && !AnyClientReading() && !AnyClientWriting()) {
    DropReaderLock();
    lockState_ = kUnlocked;
  }
}

}  // namespace qlb
