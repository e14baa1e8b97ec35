// The lock file of a table: how the sessions and processes that have one table
// open register with each other, take its read and write levels, mark the
// records they edit and learn of changes; and the move file beside it, which
// lists ranges of records whose contents moved. The engine table calls it
// under its table mutex; it reads and writes through file streams
// (QlbStream) on the session's side file system, whose files are the
// operating system's, and takes open-file-description byte-range locks.
//
// Lock file ".net" (".rnt" for a relation table), little-endian, never
// enciphered. Header, 26 bytes:
//   offset  width  field
//   0       4      signature 0x834BCF55
//   4       2      version 5
//   6       8      change counter: +1 each time a client releases write
//   14      2      index count: index names of the table when last published
//   16      2      table lock state (signed): 0 free, n > 0 readers, -1 writer
//   18      2      waiting clients: entries with a wanted level
//   20      2      write waiters: readers waiting to turn read into write
//   22      2      entry slots: entries present in the file (taken or free)
//   24      2      active clients: taken entries
// Entry slot i (from 0) at 26 + 56 i, 56 bytes:
//   0       8      owner id; 0 marks a free slot
//   8       41     user name: length byte, up to 40 bytes (ANSI)
//   49      1      held level: 0 none, 1 read, 2 write
//   50      1      wanted level while the owner waits (1, 2), else 0
//   51      4      number of the record the owner edits; 0 none
//   55      1      liveness byte: 0xFF, written when the slot is taken
// Entries are read and written as their first 55 bytes; the liveness byte's
// value is never read. Locked regions (exclusive, open-file-description locks,
// so two lock-file objects of one process are separate clients):
//   bytes 0..3       the section, held while a client reads and changes the
//                    header and entries
//   26 + 56 i + 55   held by slot i's owner while it has the table open; a
//                    client that can lock it knows the owner is gone
//   2^40 + i         held by slot i's owner while it waits for the write
//                    level: no reader is let in meanwhile, and a reader that
//                    keeps its level across calls lowers it at its next unlock
//
// Move file ".mov" (".rmv"), no header: 8-byte records (u32 first, u32 last)
// of ranges of records that moved, appended at the end. Each client reads
// from its own position, which starts at the file's size when it opened.
//
// Creating and deleting the files: a missing file is created without
// truncating one that another process created meanwhile, and its header is
// written inside the section. The last client deletes both files while it
// still holds the section; a client that opened the old file meanwhile sees,
// once it holds the section, that its file no longer has the name, and opens
// again.
//
// Kept files: a session that keeps a table's database open keeps the files of
// the tables it closed (CloseKeepingFiles): the entry is freed as by Close, so
// the file shows that client holding nothing, but the handles stay open and
// the files stay even when no client is left. The next Open of the same
// object takes the section on the kept handle and goes on only when the names
// still lead to its files (a last client of another process may have deleted
// them). Close of a kept object lets go of the files as the last client does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qlb {

class TvrFileSystem;
class TvrFileSystemStream;
class TQlbKeptLockFiles;

// Process-wide waiting settings, set once at start-up (tests shorten them):
// each wait lasts LockFileWaitStep + Random(LockFileWaitStep / 4) ms, and a
// level request or the section gives up after LockFileAttempts waits.
extern std::atomic<int32_t> LockFileWaitStep;
extern std::atomic<int32_t> LockFileAttempts;

// While one lives, every lock-file wait of this thread ends by one deadline,
// the wait limit from the outermost scope's start: the tables that one
// statement or lock list takes share the limit rather than each having it
// whole (a statement over three held tables would wait three limits).
class TQlbLockWaitScope {
 public:
  TQlbLockWaitScope();
  ~TQlbLockWaitScope();
  TQlbLockWaitScope(const TQlbLockWaitScope&) = delete;
  TQlbLockWaitScope& operator=(const TQlbLockWaitScope&) = delete;

 private:
  bool outermost_;
};

// While one lives, a level request of this thread that cannot be granted at
// once is refused at once: for a lock that work may go without, such as the
// one an index a plan would merely like needs, so that no wait for it eats
// into the caller's limit.
class TQlbNoLockWait {
 public:
  TQlbNoLockWait();
  ~TQlbNoLockWait();
  TQlbNoLockWait(const TQlbNoLockWait&) = delete;
  TQlbNoLockWait& operator=(const TQlbNoLockWait&) = delete;

 private:
  bool before_;
};

// While one lives, a read level request of this thread does not give way to
// a writer that waits: for the read a table's open needs for a moment. A
// reader's table is readable, and the open lowers the level again once it
// has read the files; queued behind every waiting writer it would spend
// most of a limit before the caller's own request had even begun.
class TQlbBriefRead {
 public:
  TQlbBriefRead();
  ~TQlbBriefRead();
  TQlbBriefRead(const TQlbBriefRead&) = delete;
  TQlbBriefRead& operator=(const TQlbBriefRead&) = delete;

 private:
  bool before_;
};

struct TQlbLockHeader {
  static constexpr uint32_t kSignature = 0x834BCF55;
  static constexpr uint16_t kVersion = 5;
  static constexpr int kSize = 26;

  uint32_t Signature = kSignature;
  uint16_t Version = kVersion;
  uint64_t ChangeCounter = 0;
  uint16_t IndexCount = 0;
  int16_t State = 0;
  uint16_t Waiting = 0;
  uint16_t WriteWaiters = 0;
  uint16_t EntrySlots = 0;
  uint16_t ActiveClients = 0;

  void Encode(uint8_t* out) const;  // kSize bytes
  static TQlbLockHeader Decode(const uint8_t* in);
  friend bool operator==(const TQlbLockHeader&, const TQlbLockHeader&) = default;
};

struct TQlbLockEntry {
  static constexpr int kSize = 56;
  static constexpr int kStoredSize = 55;  // without the liveness byte
  static constexpr int kLivenessOffset = 55;
  static constexpr uint8_t kLive = 0xFF;
  static constexpr size_t kMaxUserName = 40;

  uint64_t OwnerId = 0;
  std::string UserName;  // at most kMaxUserName bytes
  uint8_t Held = 0;
  uint8_t Wanted = 0;
  uint32_t Record = 0;

  // kStoredSize bytes; a longer user name is cut.
  void Encode(uint8_t* out) const;
  // A stored length above kMaxUserName is read as kMaxUserName.
  static TQlbLockEntry Decode(const uint8_t* in);
  friend bool operator==(const TQlbLockEntry&, const TQlbLockEntry&) = default;
};

constexpr int64_t LockSlotOffset(int64_t slot) {
  return TQlbLockHeader::kSize + slot * TQlbLockEntry::kSize;
}

// What GetStatus reports.
struct TQlbLockStatusEntry {
  std::string UserName;
  uint32_t OwnerId = 0;  // low 32 bits
  bool InUse = false;
  int32_t Level = 0;  // -1 write, 1 read, 0 none
  uint32_t Record = 0;
};

struct TQlbLockStatus {
  static constexpr int kMaxEntries = 1000;

  int32_t EntrySlots = 0;
  int32_t ActiveClients = 0;
  int32_t State = 0;
  int32_t Waiting = 0;
  int32_t WriteWaiters = 0;
  uint32_t ChangeCounter = 0;  // low 32 bits
  // The first min(entry slots, kMaxEntries) slots.
  std::vector<TQlbLockStatusEntry> Entries;
};

// What a client waits for when it pauses between attempts.
enum class TQlbLockWait : uint8_t {
  kSection,  // another client holds the section
  kLevel,    // its level request is registered in the header
  kRecord,   // another client marks the record
  kTaker,    // it gave its level up and lets a waiting client take it
};

class TQlbLockFile {
 public:
  using TChangeCallback = void (*)(void* context);
  using TWaitHook = std::function<void(TQlbLockWait)>;

  static constexpr int32_t HeaderSize = TQlbLockHeader::kSize;
  // Nothing is opened; the file system (not owned) must outlive the object.
  explicit TQlbLockFile(TvrFileSystem& fileSystem);
  ~TQlbLockFile();  // Close
  TQlbLockFile(const TQlbLockFile&) = delete;
  TQlbLockFile& operator=(const TQlbLockFile&) = delete;

  // Set by the creator before Open.
  uint64_t OwnerId = 0;
  std::string UserName;
  // The change counter this client last took into account; the engine table
  // also sets it when it resynchronises.
  uint64_t LastSeenCounter = 0;

  // Called when Scan frees the entries of clients that are gone.
  void SetChangeCallback(TChangeCallback callback, void* context) {
    callback_ = callback;
    context_ = context;
  }
  // Called on the waiting thread before each pause, outside the section for
  // a level or a record: lets a test go on once a client really waits. Set
  // before the client is used.
  void SetWaitHook(TWaitHook hook) { waitHook_ = std::move(hook); }

  // Registers this client in the lock file of `baseName` (creating the lock
  // and move files when missing). Raises EQlbEngine: 3 when a file cannot be
  // created, 185 for a file of another kind, the stream's error otherwise.
  // `readLevel`: the read level is taken with the entry, in the same write,
  // when no writer holds it or waits for it (in a TQlbBriefRead: when none
  // holds it; OwnLevel tells); else the client holds nothing, as without it.
  void Open(const std::string& baseName, bool relation, bool readLevel = false);
  // Unregisters; the last client deletes both files. Safe when not open.
  // A kept object lets go of its files: deleted when no client is left.
  void Close();
  // Unregisters but keeps the files and their handles for the next Open of
  // this object; the change callback and the wait hook are dropped. A file
  // system other than the operating system's closes as Close does.
  void CloseKeepingFiles();
  bool IsOpen() const;
  bool IsKept() const { return kept_; }
  TvrFileSystem& FileSystem() const { return fileSystem_; }
  static std::string LockFileNameFor(const std::string& baseName, bool relation);

  // The nested section. Enter waits at most LockFileAttempts steps and then
  // raises kMsgTableLocked; it raises at once when this thread holds the
  // section of the same file through another object.
  void Enter();
  void Leave();

  // False when refused (at once with noWait, else after LockFileAttempts
  // waits, and never after more than LockFileAttempts x LockFileWaitStep
  // ms); a refusal is no error here, the engine table reports it. A waiting
  // request for a new read level gives way to a waiting writer (outside a
  // TQlbBriefRead).
  bool RaiseLevel(uint8_t current, uint8_t wanted, bool noWait);
  // Another client waits for the write level; outside the section.
  bool WriterWaits() const;
  // Another client waits for any level (a reader too), as the header and
  // the waiting writers' bytes show it now; outside the section.
  bool AnyoneWaits() const;
  // After a level was given up for a waiting client: pauses until some
  // client holds a level or none waits any more, at most a wait step, so
  // that the waiter has it before this client asks again. Outside the
  // section.
  void AwaitTaker();
  void LowerLevel(uint8_t current, uint8_t newLevel);
  bool LowerLevelIfWaited(uint8_t current, uint8_t newLevel);
  // True when this is the only client; the section then stays entered until
  // LeaveExclusive.
  bool EnterExclusive();
  void LeaveExclusive();

  bool LockRecord(uint32_t record);
  // Whether no other client marks the record (waiting as LockRecord does);
  // this client's entry is not written.
  bool RecordFree(uint32_t record);
  void UnlockRecord();
  void RenumberRecord(uint32_t oldNumber, uint32_t newNumber);

  bool HasChanged();
  uint64_t GetChangeCounter() const { return header_.ChangeCounter; }
  uint16_t GetIndexCount() const { return header_.IndexCount; }
  uint16_t GetActiveCount() const { return header_.ActiveClients; }
  int32_t GetReservedValue() const { return 0; }
  void SetIndexCount(uint16_t count);
  void GetStatus(TQlbLockStatus& status);

  // Outside the section. The caller holds the write level.
  void LogMove(uint32_t first, uint32_t last);
  // The next whole range appended since this client opened or last read.
  bool ReadMove(uint32_t& first, uint32_t& last);

  // Frees the entries of clients that are gone and recounts the header.
  // Callers hold the section.
  bool Scan();

  // State of this client, for the engine table and tests.
  uint8_t OwnLevel() const { return ownLevel_; }
  int32_t OwnSlot() const { return ownSlot_; }
  const TQlbLockEntry& OwnEntry() const { return ownEntry_; }
  const TQlbLockHeader& Header() const { return header_; }
  int16_t Nesting() const { return nesting_; }
  const std::string& LockFileName() const { return lockName_; }
  const std::string& MoveFileName() const { return moveName_; }

 private:
  friend class TQlbKeptLockFiles;
  void CreateIfMissing(const std::string& name);
  void OpenLockStream();
  // The section on the kept handle when its name still leads to it; false
  // (and the handles let go) otherwise.
  bool ResumeKeptLockStream();
  void ValidateHeader();
  // In the section: whether the name still leads to the open lock file;
  // `size` is set when the look gave it.
  bool NameLeadsToLockFile(const std::string& disk, int64_t& size);
  // Alone and in the section: deletes both files. False when the file
  // system is not the operating system's.
  bool DeleteFilesInSection();
  void ReleaseKept();
  void RegisterSlot(bool readLevel);
  void OpenMoveStream();
  // The move file when it exists (false when it is missing), with its size.
  bool OpenExistingMoveStream(int64_t& size);
  void AdoptMoveStream(int32_t handle, int64_t& size);
  void CloseStreams(bool deleteFiles);
  void TakeSection();
  void DropSection();
  void Wait(TQlbLockWait reason);
  void WaitForSection(int32_t waits);
  // One wait step of a level request, cut short (true) once the header
  // shows the level within reach.
  bool WaitForLevel(uint8_t wanted, bool yields);
  // The header's lock state as the file has it now; 0 when unknown.
  int16_t PeekState() const;

  void ReadHeader();
  // The header, and the entries with it where one read can take them
  // (the file's size is known): Scan then reads no entry again.
  void ReadHeaderAndEntries(int64_t size);
  void WriteHeader();
  void ReadEntry(int32_t slot, TQlbLockEntry& entry);
  void WriteEntry(int32_t slot, const TQlbLockEntry& entry);
  void WriteOwnEntry() { WriteEntry(ownSlot_, ownEntry_); }
  // In the section: frees this client's entry and gives up its liveness lock.
  void FreeOwnSlot();
  // The stored bytes of the first `count` entries, into slots_.
  void ReadSlots(int32_t count);
  uint8_t* SlotBytes(int32_t slot) {
    return slots_.data() + static_cast<size_t>(slot) * TQlbLockEntry::kSize;
  }
  void WriteRawEntry(int32_t slot);  // slot's bytes in slots_

  bool Attempt(uint8_t wanted);
  bool TryRead();
  bool TryWrite();
  bool TryUpgrade();
  void ReleaseRead();
  void ReleaseWrite();
  void ChangeLevel(uint8_t current, uint8_t newLevel);
  bool AttemptRecordMark(uint32_t record);
  bool MarkedByOthers(uint32_t record);
  // Enter's reads: the header and the entries up to the own one (or as many
  // as the file had) in one read when the file is the operating system's.
  bool ReadHeaderAndSlots();
  void CheckStatus(TvrFileSystemStream& stream, int64_t result);

  TvrFileSystem& fileSystem_;
  std::unique_ptr<TvrFileSystemStream> lockStream_;
  std::unique_ptr<TvrFileSystemStream> moveStream_;
  std::string lockName_;
  std::string moveName_;
  TQlbLockHeader header_;
  TQlbLockEntry ownEntry_;
  uint8_t ownLevel_ = 0;
  int32_t ownSlot_ = -1;
  uint32_t movePosition_ = 0;
  int16_t nesting_ = 0;
  TChangeCallback callback_ = nullptr;
  void* context_ = nullptr;
  TWaitHook waitHook_;
  // The file's identity while open (for the same-thread check).
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  bool identified_ = false;
  // The move file's, taken with its size at its open: its delete and the
  // look whether a kept one still has its name need no call on the handle.
  uint64_t moveDevice_ = 0;
  uint64_t moveInode_ = 0;
  bool moveIdentified_ = false;
  // The lock file's size as the section's first look found it, for the
  // scan that follows before any write; -1 when unknown.
  int64_t knownSize_ = -1;
  bool kept_ = false;
  std::vector<uint8_t> slots_;  // entry bytes as last read
  // Entries in slots_ read in the section now held and not written since:
  // ReadSlots need not read them again.
  int32_t freshSlots_ = 0;
  std::vector<uint8_t> image_;  // Enter's read
};

// The lock files of the tables a session closed while it keeps their
// database open: the next open of such a table in the session takes its
// object back instead of making the files again. Release lets go of them all
// (before the session's file systems go).
class TQlbKeptLockFiles {
 public:
  TQlbKeptLockFiles() = default;
  ~TQlbKeptLockFiles();  // Release
  TQlbKeptLockFiles(const TQlbKeptLockFiles&) = delete;
  TQlbKeptLockFiles& operator=(const TQlbKeptLockFiles&) = delete;

  // Takes a kept object; one for files already kept lets go of its handles.
  void Keep(std::unique_ptr<TQlbLockFile> file);
  // The kept object of these files, or null.
  std::unique_ptr<TQlbLockFile> Take(const TvrFileSystem& fileSystem, const std::string& baseName,
                                     bool relation);
  // Closes every kept object; exceptions are swallowed.
  void Release();
  size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<TQlbLockFile>> files_;
};

}  // namespace qlb
