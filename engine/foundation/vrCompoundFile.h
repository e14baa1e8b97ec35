// The single-file container behind ".qlbd" databases: one operating-system
// file of 8192-byte pages holding a small file system of its own. The local
// session opens it through TvrCompoundFileIntf, the TvrFileSystem of a
// container database, and the streams and the page cache use it like any file
// system; below, it calls the platform layer for positioned I/O and locks.
//
// Container file (little-endian; page p is bytes p*8192 .. p*8192+8191):
//
//   Header, bytes 0..27 of page 0
//   offset  width  field
//        0    u32  magic number 0x39E47581
//        4    i32  format version: accepted when at most 1; new containers 1
//        8    u32  reserved, never read (new containers 0)
//       12    i32  page count; the file is page count * 8192 bytes long
//       16    i32  size in bytes of the root directory
//       20    i32  first page of the free list, -1 when it is empty
//       24    u32  change counter, raised by every writer
//   28..767        unused
//   768..1023      lock area, never read: bytes 768..777 carry the
//                  byte-range locks (a reader one byte, a writer all ten),
//                  byte 778 the lock of a process waiting for them
//   2^61 + 4k      lock only, beyond any page: the share marks of the
//     .. + 4k + 3  entry with key k (its index in the root; for a deeper
//                  entry 2^31 + a hash of its path), each byte shared-locked
//                  by every process with a handle that reads, writes, denies
//                  reading, denies writing; checked at open, create, delete
//                  and rename as a directory database's files are
//
//   Chain table: a virtual file starting at page 0 (the header is its first
//   28 bytes), 1024 + 4 * page count bytes long. The i32 at byte 1024 + 4p is
//   the entry of page p: for a page in use the next page of its file (-1 for
//   the last); for a free page the next free page (-1 for the last);
//   0x80000000 for a page cut off when the container shrank.
//
//   Virtual file: a chain of pages; byte n lies at n % 8192 of the
//   (n / 8192)-th page of the chain. The root directory starts at page 1.
//
//   Directory: a virtual file of 109-byte entries, entry i at byte 109 * i.
//   offset  width  field
//        0     80  name, Windows-1252, zero-terminated, 1..79 characters;
//                  empty in a free entry
//       80     u8  attributes: bit 0 = directory
//       81    i64  size in bytes
//       89    f64  created (days since 1899-12-30, fraction = time of day)
//       97    f64  last modified (same form)
//      105    i32  first page; -1 while the file has no page; 0x80000000 in
//                  a free entry
//
//   A new, empty container (TvrCompoundFileIntf::CreateCompoundFile) is
//   16384 bytes: header {magic, 1, 0, 2, 109, -1, 0}, the entries of pages 0
//   and 1 both -1, every other byte 0 (the root holds one free entry).
//
// Atomic changes: what a process changes under the writer lock reaches the
// file in units. A unit ends (commits) when the outermost write bracket of
// the process ends, when the thread finds no writer and at close; while a
// client holds the unit (a session's transaction), the end of a bracket of
// that client leaves it open until the client releases it, the thread's next
// round, the end of a bracket of a client that holds none or the end of one
// while another process waits for the container. A unit its holder sealed
// (a commit over several tables) ends only at that holder's last release. A process that waits holds
// the waiting byte; the holder sees it at the end of its call and lets go of
// its locks then instead of at its thread's next round. Every state
// between two brackets is one the layers above can recover, so a unit may
// end at any bracket's end. An append
// that crosses a page end, a shrink or a closed file may write pages before
// that. Every write of a unit first keeps the old page in the rollback
// journal (vrJournal.h); the commit empties the journal. A commit writes
// the old content of its pages to the journal in one write (taken from the
// pages in memory, else read a run at a time), then the pages in file order,
// neighbours in one write; a large one does so a queue's worth at a time.
// A unit that fails is rolled back at once and the cached pages dropped; a
// unit whose writer died is rolled back by the next process that takes a
// lock, before it reads anything. The file is cut shorter only after the
// commit.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/vrClasses.h"
#include "foundation/vrContainers.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrJournal.h"

namespace qlb {

// A failure inside the container: a page that cannot be written, a lock that
// cannot be downgraded, a bracket ended twice, a damaged file.
class EvrCompoundFileError : public EvrException {
 public:
  using EvrException::EvrException;
  EvrCompoundFileError(const std::string& message, const TvrSourceLocation& where)
      : EvrException(message), Where(where) {}
  // For damage: the check that found it.
  TvrSourceLocation Where;
};

// The container's journal could not be had beneath its folder (a link, not a
// regular file, or not creatable there), so nothing of the unit was written:
// the caller's write error, naming the journal rather than the file written.
class EvrJournalRefused : public EQlbEngine {
 public:
  explicit EvrJournalRefused(const std::string& journal);
  std::string Journal;
};

// The file opened as a container is some other file: it does not begin
// with the container's magic number. Raised by Open before any lock.
class EvrNotCompoundFile : public EInOutError {
 public:
  using EInOutError::EInOutError;
};

class TvrCompoundFileImpl;
class TvrVirtualDirectory;

// One page of a virtual file held in memory.
struct TvrPageRecord {
  // kOnDisk: the buffer holds what the container holds at the page.
  enum : uint8_t { kFree = 1, kNew = 2, kDirty = 4, kPinned = 8, kOnDisk = 16 };

  int32_t Page;   // -1: still to be allocated
  int64_t Index;  // position in the file / 8192
  uint8_t State = 0;
  bool Pending = false;  // on the list of new and changed records
  std::unique_ptr<uint8_t[]> Buffer;
  // The page as the container held it before this unit changed it, kept at
  // the first change for the journal (HasOld); the buffer is reused.
  std::unique_ptr<uint8_t[]> Old;
  bool HasOld = false;
  TvrPageRecord* Newer = nullptr;
  TvrPageRecord* Older = nullptr;
};

using TvrPageRecordList = TvrRecencyList<TvrPageRecord>;

// A file inside the container with its cached pages. Besides the pages it
// keeps the chain of its page numbers, so that reaching page k costs no walk
// of the chain table. A whole page written to a file (not a directory) and
// not in memory is compared with the container's page in one read, which
// also keeps the old content for the journal; a page appended so takes its
// place in the chain at once. A page in memory keeps its old content at its
// first change. New and changed pages stay in memory until they are
// committed, or until more than kMaxPendingRecords of them wait. Of the pages only read, the file keeps the
// latest kMaxCleanRecords and reuses the oldest one for the next (few: the
// page cache above holds the pages its users read). Whole pages that a read
// asks for and that are not in memory go straight to the caller.
class TvrVirtualFile {
 public:
  static constexpr size_t kMaxCleanRecords = 64;
  static constexpr size_t kMaxPendingRecords = 64;
  // The most pages one write of the container takes.
  static constexpr int32_t kMaxRunPages = 16;

  TvrVirtualFile(TvrCompoundFileImpl& owner, TvrVirtualDirectory* parent, int32_t entryIndex,
                 int32_t firstPage, int64_t size);
  virtual ~TvrVirtualFile();
  TvrVirtualFile(const TvrVirtualFile&) = delete;
  TvrVirtualFile& operator=(const TvrVirtualFile&) = delete;

  virtual bool IsDirectory() const { return false; }

  // The size; after Invalidate the first page and size are read from the entry.
  int64_t GetSize();
  // Copies up to count bytes at offset; 0 below 0 or at or past the end.
  int64_t ReadData(void* buffer, int64_t count, int64_t offset);
  // Writes count bytes at offset and returns count; an offset below 0 or
  // beyond the end writes nothing and returns 0.
  int64_t WriteData(const void* buffer, int64_t count, int64_t offset);
  // Cuts or extends the file; new bytes read as zeros.
  void SetSize(int64_t size);
  // Writes the modified pages and brings the entry (or the header) up to date.
  void Flush();
  // Forgets every cached page and the chain (another process has written).
  void Invalidate();
  // Forgets every cached page, changed ones too (the unit was rolled back).
  void Discard();
  // True when another process deleted the file, or put another file in its
  // entry, since this object was made: it then stands for nothing, and its
  // handles read and write nothing (never the file now in its entry).
  bool Vanished();

  TvrVirtualDirectory* Parent() const { return parent_; }
  int32_t EntryIndex() const { return entryIndex_; }
  int32_t FirstPage() const { return firstPage_; }
  int32_t OpenCount() const { return openCount_; }

 protected:
  friend class TvrCompoundFileImpl;
  friend class TvrCompoundFileIntf;

  // True when Flush has something to write.
  bool NeedsFlush() const;
  // Gives every record in state new a page and writes every modified page;
  // repeats until none is left.
  void CommitPages();
  // The page number at position `index` of the chain, or -1 past its end.
  int32_t ChainPage(int64_t index);
  // Walks the chain to its end.
  void CompleteChain();
  // The one way pages join or leave chain_; a page already in it is damage.
  void AppendToChain(int32_t page);
  void CutChain(size_t keep);
  void ClearChain();
  // The record of page `index`, read from the container when not cached.
  TvrPageRecord* Record(int64_t index);
  // A record for page `index` of the file: pending (new, zero-filled) when
  // `page` is -1, else clean and to be filled by the caller.
  TvrPageRecord* TakeRecord(int64_t index, int32_t page);
  void MarkDirty(TvrPageRecord* record);
  void MarkClean(TvrPageRecord* record);
  void FreeRecord(TvrPageRecord* record);
  template <class F>
  void ForEachRecord(F&& f);
  void FreeRecordsFrom(int64_t index, bool keepPinned);
  // Writes page `index` of the file in place from data (8192 bytes); false
  // when the page must take the path through a record instead.
  bool WriteWholePage(int64_t index, const uint8_t* data);
  // Writes whole pages from `index` on that lie side by side in the
  // container and are not in memory, at most maxPages, in one write; the
  // number written, 0 when fewer than two qualify.
  int64_t WriteWholeRun(int64_t index, const uint8_t* data, int64_t maxPages);
  void ReadPage(TvrPageRecord& record);
  void WritePage(TvrPageRecord& record);
  void LoadSizeFromEntry();
  void ZeroRange(int64_t from, int64_t to);

  TvrCompoundFileImpl& owner_;
  TvrVirtualDirectory* parent_;
  int32_t entryIndex_;
  int32_t firstPage_;
  int64_t size_;
  bool entryStale_ = false;  // first page or size differ from the entry
  // The entry as this object found it: another process may delete the file
  // and give the entry to another one, which the object must not take over.
  std::string entryName_;
  double entryCreated_ = 0;
  bool vanished_ = false;
  bool committing_ = false;
  int32_t openCount_ = 0;
  // This process's open handles that read, write, deny reading, deny
  // writing: the share marks the container file carries for the entry.
  std::array<int32_t, 4> shares_{};

  std::vector<int32_t> chain_;
  std::vector<bool> inChain_;  // by page number: the page is in chain_
  bool chainComplete_ = false;
  std::vector<TvrPageRecord*> byIndex_;  // cached record of each page position
  std::vector<std::unique_ptr<TvrPageRecord>> records_;
  std::vector<TvrPageRecord*> freeRecords_;
  TvrPageRecordList clean_;    // read and unchanged since
  TvrPageRecordList pending_;  // new or changed, waiting to be committed
};

// One directory entry as stored.
struct TvrDirEntry {
  std::string Name;
  uint8_t Attributes = 0;
  int64_t Size = 0;
  double Created = 0;
  double Modified = 0;
  int32_t FirstPage = -1;
};

class TvrVirtualDirectory : public TvrVirtualFile {
 public:
  static constexpr int32_t kEntrySize = 109;
  static constexpr size_t kNameField = 80;
  static constexpr size_t kMaxName = 79;

  using TvrVirtualFile::TvrVirtualFile;
  bool IsDirectory() const override { return true; }

  int32_t EntryCount();
  TvrDirEntry ReadEntry(int32_t index);
  // First entry at or after `start` whose name matches: a pattern starting
  // with "*" matches every used entry, any other only an equal name
  // (ASCII letters case-insensitive). -1 when none.
  int32_t FindEntry(const std::string& pattern, int32_t start);
  // The entry of exactly this name (ASCII letters case-insensitive), or -1.
  int32_t FindName(const std::string& name);
  // Fills the first free entry, or appends one; returns its index.
  int32_t AddEntry(const std::string& name, uint8_t attributes, int32_t firstPage);
  void DeleteEntry(int32_t index);
  // Rewrites first page and size (and the modified time) when they differ.
  void UpdateEntry(int32_t index, int32_t firstPage, int64_t size);
  void RenameEntry(int32_t index, const std::string& name);
  bool IsEmpty();

 private:
  void WriteEntry(int32_t index, const TvrDirEntry& entry);
  // The first entry at or after `start` whose name (empty when free) the
  // predicate accepts, or -1.
  template <class F>
  int32_t ScanNames(int32_t start, F&& match);
};

// The one background thread of the process's open containers: for each
// container that holds an operating-system lock, every 50 ms it tries the
// container's mutex and, when free, drops the locks that no client needs.
// With no lock held anywhere it sleeps until one is taken. It starts with
// the first lock taken and lasts until the process ends; a forked child
// starts without it.
class TvrCompoundFileThread {
 public:
  static constexpr int kIntervalMs = 50;
  // A held unit (a transaction) is ended by a round only once it is this
  // old and its writer has paused: each page it changes goes to the journal
  // once per unit. Readers of other processes wait about this long behind a
  // writer that pauses; behind one that writes on they wait to the end of
  // its transaction (at most kLockWaitMs).
  static constexpr uint32_t kHeldUnitMs = 500;

  static TvrCompoundFileThread& Instance();
  TvrCompoundFileThread(const TvrCompoundFileThread&) = delete;
  TvrCompoundFileThread& operator=(const TvrCompoundFileThread&) = delete;

  // The container took a lock: its first round comes kIntervalMs later.
  // Called under the container's mutex; false when no thread can serve it
  // (the process is ending), and the locks then wait for the close.
  bool Schedule(TvrCompoundFileImpl& container);
  // No more rounds for the container; waits for one under way to end.
  void Forget(TvrCompoundFileImpl& container);
  // Ends the thread (at the end of the process).
  void Stop();

  // Test seams: how often the thread has woken for rounds, how often it
  // was started, and the number of containers with rounds due.
  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  uint64_t Starts() const { return starts_.load(std::memory_order_relaxed); }
  size_t DueCount();

 private:
  using TClock = std::chrono::steady_clock;
  struct TDue {
    TvrCompoundFileImpl* Container;
    TClock::time_point At;
  };

  TvrCompoundFileThread() = default;
  void Execute(std::stop_token stop);
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  std::mutex mutex_;
  std::condition_variable_any wake_;      // the thread waits here
  std::condition_variable_any roundEnd_;  // Forget waits here
  std::vector<TDue> due_;                 // guarded by mutex_
  TvrCompoundFileImpl* current_ = nullptr;  // in a round; guarded by mutex_
  bool stopped_ = false;                    // guarded by mutex_
  // Never destroyed while it runs: a forked child leaves its copy behind.
  std::unique_ptr<std::jthread> thread_;  // guarded by mutex_
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint64_t> starts_{0};
};

// One open container file, shared by every client of the process that opens
// the same path.
class TvrCompoundFileImpl {
 public:
  static constexpr int32_t kPageSize = 8192;
  static constexpr uint32_t kMagic = 0x39E47581;
  static constexpr int32_t kVersion = 1;
  static constexpr int32_t kHeaderSize = 28;
  static constexpr int32_t kChainOffset = 1024;
  static constexpr int32_t kLockAreaStart = 768;
  static constexpr int32_t kLockAreaEnd = 1024;
  static constexpr int32_t kLockBytes = 10;  // bytes 768..777
  // Held by a process while it waits for a lock another process holds: the
  // holder lets go at the end of its call instead of at its next round.
  static constexpr int32_t kWaitByte = kLockAreaStart + kLockBytes;
  // How long a bracket waits for the container's lock.
  static constexpr uint32_t kLockWaitMs = 5000;
  // A holder looks for a waiter at most this often; once it saw one, it
  // lets go at the end of every call for kWaitSeenMs.
  static constexpr uint32_t kWaitLookMs = 5;
  static constexpr uint32_t kWaitSeenMs = 1000;
  // Free pages cut off the end of the page count stay in the file up to this
  // many until a close: the next unit mostly takes them again.
  static constexpr int32_t kKeptTailPages = 32;
  static constexpr int32_t kNoPage = static_cast<int32_t>(0x80000000u);
  static constexpr int32_t kRootFirstPage = 1;

  enum TLockState : uint8_t { kUnlocked = 0, kReaderLock = 1, kWriterLock = 2 };

  TvrCompoundFileImpl(std::string fileName, bool readOnly, bool exclusive);
  ~TvrCompoundFileImpl();
  TvrCompoundFileImpl(const TvrCompoundFileImpl&) = delete;
  TvrCompoundFileImpl& operator=(const TvrCompoundFileImpl&) = delete;

  // Opens the file, reads the header under a reader lock and starts the
  // thread; raises EInOutError when the file cannot be used.
  void Open(int32_t client);
  // Stops the thread, writes what is modified, drops the files and closes.
  void Close();
  bool IsOpen() const { return handle_ != platform::kInvalidHandle; }
  // True when the open file is the one at this path.
  bool IsFile(const std::string& path) const;

  int32_t AllocClient();
  // Marks the slot free; true when no other client remains.
  bool FreeClient(int32_t client);
  // Ends every bracket the client still holds (a client closed inside one).
  void EndClientBrackets(int32_t client);

  // True when the client may read (write); the calling thread then holds the
  // mutex until the matching End. Not analysed: the hold outlives the call.
  bool BeginRead(int32_t client) NO_THREAD_SAFETY_ANALYSIS;
  bool BeginWrite(int32_t client) NO_THREAD_SAFETY_ANALYSIS;
  void EndRead(int32_t client) NO_THREAD_SAFETY_ANALYSIS;
  // Ends a write bracket; the outermost one of the process commits the unit
  // and raises EvrCompoundFileError when that fails (the unit is then rolled
  // back; the bracket is ended either way).
  void EndWrite(int32_t client) NO_THREAD_SAFETY_ANALYSIS;
  // Ends a write bracket left by an exception: the outermost one rolls the
  // unit back instead of committing it. Never raises.
  void AbandonWrite(int32_t client) noexcept NO_THREAD_SAFETY_ANALYSIS;

  // While a client holds the unit, the end of its outermost bracket does not
  // commit. The last release commits the unit when no bracket is open (else
  // the end of the outermost one does) and raises EvrCompoundFileError when
  // that fails; the unit is then rolled back.
  void HoldUnit(int32_t client);
  void ReleaseUnit(int32_t client);
  // A client that holds the unit seals it: from then until its last release
  // nothing else ends the unit (no round, no waiting process, no bracket of
  // another client), so all it writes reaches the file together or not at
  // all. Other processes wait for the container meanwhile.
  void SealUnit(int32_t client);
  bool AnyUnitSealed() const;

  // Drops the writer lock (after writing every modified page) when no client
  // writes, and the reader lock when no client reads. A unit a client holds
  // keeps the writer lock for kHeldUnitMs unless endHeldUnit.
  void ReleaseUnneededLocks(bool endHeldUnit = false);
  // As ReleaseUnneededLocks, only when no client reads, writes or holds a
  // unit (YieldToWaiters without asking whether another process waits).
  void LetGoWhenIdle();
  // The thread's round: as ReleaseUnneededLocks, but a held unit written to
  // since the last round stays.
  void ReleaseInRound();
  // After a round: true, and no further round due, when no lock is held.
  bool RoundsDone();
  // Keeps the first failure of a round for Close to report.
  void NoteRoundFailure(const std::exception& failure);

  // Appends a page to the file's chain (from the free list, else at the end
  // of the container) and returns it.
  int32_t AllocatePage(TvrVirtualFile& file);
  // Cuts the file's chain after `keepPages` pages and frees the rest; free
  // pages at the very end of the container shorten the file.
  void FreePages(TvrVirtualFile& file, int64_t keepPages);

  // The object of a path (files and directories), or null when missing.
  TvrVirtualFile* OpenPath(const std::string& path);
  // The directory of a path ("" and "\" are the root), or null when missing.
  TvrVirtualDirectory* FindDirectory(const std::string& path);
  // The object of an entry: the one in the list of open files, else a new
  // one added to it.
  TvrVirtualFile* EntryObject(TvrVirtualDirectory& parent, int32_t entryIndex);
  // Drops an object from the list of open files.
  void DropFile(TvrVirtualFile& file);
  // Lowers the open count; the last close writes the file's pages when this
  // process holds the writer lock, and drops the object.
  void CloseFile(TvrVirtualFile& file);

  // The re-entrant mutex of the container.
  void Enter() ACQUIRE(mutex_) { mutex_.Enter(); }
  bool TryEnter() TRY_ACQUIRE(true, mutex_) { return mutex_.TryEnter(); }
  void Leave() RELEASE(mutex_) { mutex_.Leave(); }

  // Test seam: called before each page write of a unit reaches the file.
  // Set under the mutex: the container's thread writes pages too.
  void SetOnPageWrite(std::function<void(int32_t page)> hook) {
    Enter();
    onPageWrite_ = std::move(hook);
    Leave();
  }

  const std::string FileName;
  const bool ReadOnly;
  const bool Exclusive;
  int32_t PageSize() const { return kPageSize; }
  TLockState LockState() const { return lockState_; }
  int32_t PageCount() const;

 private:
  friend class TvrVirtualFile;
  friend class TvrVirtualDirectory;
  friend class TvrCompoundFileIntf;
  friend class TvrCompoundFileHold;

  struct TClient {
    uint16_t Reads;
    uint16_t Writes;
    uint16_t Holds = 0;
    bool Sealed = false;
    bool Free() const { return Reads == 0xFFFF; }
  };

  [[noreturn]] void RaiseDamaged(TvrSourceLocation where = TvrSourceLocation::current()) const;
  uint8_t* Header() const;
  void MarkHeaderDirty();
  void SetPageCount(int32_t count);
  int32_t FreeHead() const;
  void SetFreeHead(int32_t page);
  uint32_t ChangeCounter() const;
  int64_t ChainTableSize() const;
  int32_t GetEntry(int32_t page);
  void SetEntry(int32_t page, int32_t value);
  uint8_t* EntrySlot(int32_t page, bool forWrite);
  void CheckPage(int32_t page) const;
  void CheckLinkedPage(int32_t page) const;
  void GrowChainTable();
  void TrimFreeTail();
  void LoadHeaderPage();
  void CheckChangeCounter();
  void FlushAll();
  void DropAllFiles();
  void CloseHandle();

  // Calls attempt until it takes the lock, fails otherwise than by a
  // conflict or kLockWaitMs have passed, holding the waiting byte meanwhile.
  bool WaitForLock(const std::function<bool()>& attempt);
  // True when another process holds the waiting byte (see kWaitLookMs).
  bool AnotherProcessWaits();
  // At the end of a bracket or unit: drops the locks no client needs when
  // another process waits for them.
  void YieldToWaiters();
  // A lock is held that no client needs: none reads, writes or holds a unit.
  bool Idle() const;
  bool TakeReaderLock();
  void DropReaderLock();
  bool TakeWriterLock();
  void DropWriterLock();
  bool AnyOtherClientBusy(int32_t client, bool writesOnly) const;
  bool AnyClientReading() const;
  bool AnyClientWriting() const;
  // Sets the state; a lock taken tells the thread that rounds are due.
  void SetLockState(TLockState state);

  void WriteZeroPage(int32_t page, int32_t firstPage);
  // Zeroes count pages from first on (at most TvrVirtualFile::kMaxRunPages).
  void WriteZeroPages(int32_t first, int32_t count, int32_t firstPage);
  // Keeps the old content of a page in the journal before it is written.
  void BeforeWrite(int32_t page, int32_t firstPage);
  // The same for count pages from first on, read and journalled at once.
  void BeforeWriteRun(int32_t first, int32_t count, int32_t firstPage);
  // The same ahead of writes into these ranges of a file: the pages of the
  // chain that have no record yet, read a run at a time and journalled
  // kAheadPages at a time.
  void JournalAhead(TvrVirtualFile& file, std::span<const TvrByteRange> ranges);
  // Begins the unit's journal when it is not active yet; the first page a
  // writer puts in the file raises the change counter.
  void StartJournal(int32_t page, int32_t firstPage);
  // True when count pages from first on, not yet written in this unit,
  // already hold these bytes in the file: the write can be left out.
  bool FileHolds(int32_t first, int32_t count, const uint8_t* data);
  // Writes every change and empties the journal; a failure rolls the unit
  // back and is raised.
  void CommitUnit();
  // Puts the file back as it was at the start of the unit and drops every
  // cached page. Never raises; a rollback that cannot be written leaves the
  // journal hot, and the container refused here until it is opened anew
  // (undoPending_).
  void AbortUnit() noexcept;
  // The failure of everything asked of a container whose rollback failed.
  [[noreturn]] void RaiseUndoPending() const;
  // The failure of every bracket after a held unit was rolled back.
  [[noreturn]] void RaiseHeldUnitLost() const;
  bool UnitHasChanges() const;
  void DiscardCache();
  // Rolls back a hot journal; the writer lock must be held. False when it
  // cannot be done (or the container is read-only).
  bool RecoverWithWriterLock();
  // Under a reader lock: rolls back a hot journal by taking the writer lock
  // for it. False, with no lock held, when that cannot be done.
  bool RecoverAsReader();
  // Gives up the journal file when the writer lock goes: a hot one is
  // closed, an invalid one kept open (deleted at a close).
  void ReleaseJournal();
  // At a close with no lock held: deletes the kept invalid journal when the
  // writer lock can be had at once, cuts the file to its page count then,
  // and closes the journal.
  void RemoveKeptJournal();
  // What the journal on disk says, under a lock of the container; through
  // the journal's kept handle where there is one (see TvrJournal::IsHotHere).
  bool JournalIsHot(bool& nameChecked);
  // Cuts the file to the page count its header on disk gives, under a lock
  // that keeps units out.
  void CutToPageCount();
  [[noreturn]] void RaisePageError(const char* verb, int32_t page, int32_t firstPage) const;
  // Reads page `page` of the file into b (8192 bytes): the lock area and
  // anything past the end of the file read as zeros.
  void ReadWholePage(int32_t page, uint8_t* b, int32_t firstPage);
  // Every read of the container file: the queued pages go out first.
  int64_t ReadFile(void* buffer, int64_t count, int64_t offset);
  // Before a whole page is written over page `page` of the container: true
  // when the file holds these bytes there already; else, when the journal
  // will need the old content, it is kept in the record (HasOld).
  bool TakeOldImage(int32_t page, const uint8_t* data, TvrPageRecord& record);

  // The page writes of a commit (CommitPages, FlushAll) are queued: at the
  // end, or when kQueuePages wait, the journal takes the old content of them
  // all in one write, then the pages follow in file order, neighbours in one
  // write. Any other read or write of the container writes the queue first,
  // so the file sees every change in the order it was made.
  class TGather {
   public:
    explicit TGather(TvrCompoundFileImpl& owner);
    ~TGather();
    TGather(const TGather&) = delete;
    TGather& operator=(const TGather&) = delete;
    // The outermost gathering writes the queue.
    void Write();

   private:
    TvrCompoundFileImpl& owner_;
    bool written_ = false;
  };
  struct TQueuedPage {
    int32_t Page;
    int32_t FirstPage;
    int64_t OldAt;  // in queueOld_, or -1: read from the file
  };
  void QueuePage(int32_t page, int32_t firstPage, const uint8_t* data, const uint8_t* old);
  // True when the unit's journal has the page's old content already.
  bool JournalHolds(int32_t page) const { return journal_ && journal_->Active() && journal_->Holds(page); }
  void WriteQueue();
  void DropQueue() noexcept;

  platform::FileHandle handle_ = platform::kInvalidHandle;
  std::vector<std::unique_ptr<TvrVirtualFile>> files_;  // chain table, root, then any
  TvrVirtualFile* chainTable_ = nullptr;
  TvrVirtualDirectory* root_ = nullptr;
  std::vector<TClient> clients_;
  int32_t readerLockByte_ = kLockAreaStart;
  TLockState lockState_ = kUnlocked;
  bool roundDue_ = false;  // the thread was told of the lock held
  bool counterRaised_ = false;  // since the header was last read
  bool closing_ = true;    // no rounds: not open yet, or closing
  std::string roundError_;
  std::string roundRefusedJournal_;  // when the journal refused that failure
  std::unique_ptr<TvrJournal> journal_;  // none when read-only
  bool truncatePending_ = false;         // pages were cut off in this unit
  // Since the writer lock was taken, the journal's name was seen to lead to
  // its kept handle.
  bool journalNameChecked_ = false;
  bool recoveryNeeded_ = false;          // a rollback of our own failed
  // A rollback of our own failed: the hot journal is the only way back to
  // the committed state, and the file holds a part of the unit. Nothing more
  // goes into the file or the journal, and every bracket and commit fails,
  // until the last client closes; the next open rolls the journal back.
  bool undoPending_ = false;
  bool commitDue_ = false;               // a bracket ended that no hold covers
  // The unit holds writes made under a hold. If such a unit is rolled back,
  // the layers above still take its writes as done (a transaction's earlier
  // tiles), so every later bracket fails until the last client goes: nothing
  // is built on the rolled-back state, and a reopen reads the committed one.
  bool unitHeld_ = false;
  uint32_t unitStartTick_ = 0;  // when this process last took the writer lock
  uint32_t waitLookTick_ = 0;    // when the waiting byte was last looked at
  uint32_t waiterSeenTick_ = 0;  // when a waiter was last seen
  bool waiterSeen_ = false;
  bool heldUnitWritten_ = false;  // a bracket of the held unit ended since the last round
  bool heldUnitLost_ = false;
  // The journal was refused in this unit; a held unit lost to it keeps its
  // name, for every later bracket to tell.
  bool unitJournalRefused_ = false;
  std::string heldUnitRefusedJournal_;

  uint64_t device_ = 0;  // identity of the open file
  uint64_t inode_ = 0;
  // Scratch of BeforeWriteRun and JournalAhead.
  std::vector<int32_t> runPages_;
  std::vector<uint8_t> runImage_;
  std::vector<const uint8_t*> runImages_;
  std::vector<int32_t> aheadPages_;
  std::vector<std::pair<int32_t, int64_t>> aheadIndexes_;  // page, place in the file
  // The queue of a commit's page writes (see TGather).
  int32_t gathering_ = 0;
  bool writingQueue_ = false;
  std::vector<TQueuedPage> queue_;
  std::unordered_map<int32_t, size_t> queued_;  // page -> place in queue_
  // The most pages the queue holds: one file's changed pages.
  static constexpr size_t kQueuePages = TvrVirtualFile::kMaxPendingRecords + 1;
  std::unique_ptr<uint8_t[]> queueBytes_;  // kQueuePages pages each, made at first use
  std::unique_ptr<uint8_t[]> queueOld_;
  size_t queueOldCount_ = 0;
  std::vector<size_t> queueOrder_;
  std::vector<uint8_t> writeRun_;
  // Page 0 as the container holds it (lock area as zeros), when known: the
  // journal's old header and the unit's old page count.
  std::unique_ptr<uint8_t[]> committedHeader_;
  bool committedHeaderKnown_ = false;
  TvrCriticalSection mutex_;
  std::function<void(int32_t page)> onPageWrite_;  // guarded by mutex_
};

// Holds the container's mutex until the end of the scope, so that an exception
// cannot leave it entered. Dismiss keeps it entered beyond the scope, for a
// bracket that lasts until its End.
class SCOPED_CAPABILITY TvrCompoundFileHold {
 public:
  explicit TvrCompoundFileHold(TvrCompoundFileImpl& container) ACQUIRE(container.mutex_)
      : container_(&container) {
    container.Enter();
  }
  // Takes over a mutex the caller has already entered (a successful TryEnter).
  TvrCompoundFileHold(TvrCompoundFileImpl& container, std::adopt_lock_t) REQUIRES(container.mutex_)
      : container_(&container) {}
  // Not analysed: after Dismiss there is nothing to leave.
  ~TvrCompoundFileHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (container_ != nullptr) container_->Leave();
  }
  TvrCompoundFileHold(const TvrCompoundFileHold&) = delete;
  TvrCompoundFileHold& operator=(const TvrCompoundFileHold&) = delete;
  void Dismiss() { container_ = nullptr; }

 private:
  TvrCompoundFileImpl* container_;
};

// The file-system face of a container for one session: its own handles,
// last error and client id in the shared TvrCompoundFileImpl.
class TvrCompoundFileIntf : public TvrFileSystem {
 public:
  static constexpr int32_t kFirstHandle = 32;

  TvrCompoundFileIntf();
  ~TvrCompoundFileIntf() override;

  // True when the file can be opened and begins with the magic number.
  static bool IsCompoundFile(const std::string& name);
  // Writes a new, empty container; false (with the platform's last error)
  // when the name exists or cannot be written.
  static bool CreateCompoundFile(const std::string& name);

  // Set by the opener before Open.
  std::string FileName;
  bool ReadOnly = false;
  bool Exclusive = false;
  bool Shared = true;

  bool IsOpen() const { return container_ != nullptr; }
  TvrCompoundFileImpl* Container() const { return container_; }
  int32_t ClientId() const { return clientId_; }

  int32_t GetBlockSize() override;
  void SetBlockSize(int32_t size) override;
  void HoldUnit() override;
  void ReleaseUnit() override;
  // This process gave a table over to another: the container's locks that
  // none of its clients needs go now, not at the next round, since the
  // taker's next step is to ask for them.
  void LetGoWhenIdle();
  // Inside a hold of this session: from here to its last release the unit
  // ends whole, whatever would end it sooner (see SealUnit of the container).
  void SealUnit();
  // Inside a unit this session holds: journals the pages of the ranges that
  // have no record yet.
  void PrepareWrites(int32_t handle, std::span<const TvrByteRange> ranges) override;
  void SetLastError(int32_t code) override;
  // Raises EvrNotCompoundFile for a file that is no container, read before
  // any lock is taken on it; other failures raise EInOutError.
  void Open() override;
  void Close() override;
  int32_t GetLastError() override;
  int32_t FileCreate(const std::string& name) override;
  int32_t FileOpen(const std::string& name, uint32_t mode) override;
  int64_t FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) override;
  int64_t FileWrite(int32_t handle, const void* buffer, int64_t count, int64_t offset) override;
  int64_t FileSize(int32_t handle) override;
  bool SetFileSize(int32_t handle, int64_t size) override;
  bool IsEof(int32_t handle, int64_t position) override;
  void FileClose(int32_t handle) override;
  bool LockRange(int32_t handle, bool exclusive, int64_t first, int64_t end) override;
  bool UnlockRange(int32_t handle, bool exclusive, int64_t first, int64_t end) override;
  bool CreateDir(const std::string& name) override;
  bool RemoveDir(const std::string& name) override;
  bool FindFirst(const std::string& pattern, uint32_t attrMask, TvrSearchRec& rec) override;
  // The entry itself, without a search (a name starting with "*" searches).
  bool FileExists(const std::string& name) override;
  bool FindNext(TvrSearchRec& rec) override;
  void FindClose(TvrSearchRec& rec) override;
  bool DeleteFile(const std::string& name) override;
  bool RenameFile(const std::string& oldName, const std::string& newName) override;
  void ExpandFileName(const std::string& name, std::string& fullName) override;

 private:
  struct TSearch {
    bool InUse = false;
    bool Done = false;
    std::string Directory;
    std::string Pattern;
    int32_t Last = -1;
  };
  class TBracket;

  void Guard() const;
  void GuardWrite() const;
  TvrVirtualFile* FileOf(int32_t handle);
  int32_t AddHandle(TvrVirtualFile& file, uint8_t marks);
  // Share modes across handles and processes: the marks a mode sets, taken
  // for a new handle when no other handle's marks exclude them (0), else the
  // error code; given back with the handle.
  int32_t TakeShares(TvrVirtualFile& file, uint8_t marks);
  void DropShares(TvrVirtualFile& file, uint8_t marks);
  // 0 when no handle of this process or another has the file open, else the
  // error code; a file that is open cannot be deleted, renamed or recreated.
  int32_t CheckUnused(TvrVirtualFile& file);
  void CloseHandleOf(size_t slot);
  bool Fail(int32_t code);
  int32_t FailValue(int32_t code);
  bool FillFromEntry(TSearch& search, TvrVirtualDirectory& dir, int32_t start, TvrSearchRec& rec);

  TvrCompoundFileImpl* container_ = nullptr;
  int32_t clientId_ = 0;
  // The unlock thread reads it while it flushes.
  std::atomic<int32_t> unitHolds_{0};  // this session's holds on the container's unit
  bool clientReadOnly_ = false;
  // Another thread of the session (the unlock thread) may use the handles:
  // they are read and changed only under the container's mutex.
  std::vector<TvrVirtualFile*> handles_;
  std::vector<uint8_t> handleMarks_;  // the share marks of each handle
  std::vector<TSearch> searches_;
  std::atomic<int32_t> lastError_{0};
  int32_t blockSize_ = 0;
};

}  // namespace qlb
