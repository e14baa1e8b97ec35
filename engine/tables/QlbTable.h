// The engine table: the relation that a session opens for a stored table. It
// owns the table's files (data file, memo and blob files, index files, and
// while needed the redo log and the lock file), builds the relation's columns
// and system indexes from the data file's header, and carries out the
// relation's record operations on those files: every change keeps the data
// file, each index, the memo and blob chains and, during a transaction, the
// redo log in step, under the table's write lock. The local session creates,
// opens, closes and alters tables; the record accessor and the engine API
// reach a table only through its relation operations. It calls the data file,
// the index, memo and blob files, the lock file and the redo log, the column
// model, the calculation registries and the session's services.
//
// The bodies are split by subject: QlbTable.cpp (object, files, opening,
// closing, flushing), QlbTable_locking.cpp (lock counts, operating-system
// lock level, table mutex, record edit marks, resynchronisation),
// QlbTable_records.cpp (record operations and integrity checks),
// QlbTable_transactions.cpp (redo log, commit, rollback, recovery),
// QlbTable_indexes.cpp (index management, renaming the table's files) and
// QlbTable_check.cpp (verification of indexes and memo files).
//
// Files of a table with path P: the data file P, the memo file P with ".mmo"
// (only with a Memo column), the blob file P with ".blb" (only with a Blob or
// WideMemo column), the index files, and, named from the redo-log and lock
// base name (the side-file directory and the table name; in a single-file
// database the container's name, "!" and the table name), the redo log
// ".tra"/".rtr" and the lock and move files ".net"/".rnt", ".mov"/".rmv".
//
// Redo log use during a transaction. Each change writes its undo record to
// the log's file before it touches a cached page (a change whose record
// cannot be written is refused). The table's files are flushed when the
// transaction starts and at its commit, and between those only when the page
// cache holds more than its bound, after a whole change; a writer killed in a
// transaction thus leaves files holding the state of some flush, with any
// part of a flush it did not finish. A delete of a record that is not the
// last is logged as two steps, each undone on its own: the rewrite of the gap
// (type 1: the deleted record's image and values at its number) and the
// removal of the last record (type 2: its image and values at the old record
// count). A rollback in the writing process undoes the cached state exactly;
// the recovery of a left log sets back, step by step, the record count and
// the record each change found, over whatever the files hold, and then makes
// the indexes and the chains' free lists again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbThreadAnnotations.h"
#include "foundation/vrClasses.h"
#include "tables/QlbCommitRecord.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRedoLog.h"
#include "tables/QlbRelation.h"

namespace qlb {

class TQlbDataFile1;
class TQlbMemoFile;
class TQlbBlobFile;
class TQlbBlockedBinaryFile;
class TQlbFulltextIndex;
class TQlbLockFile;
class TQlbNoEncryption;
class TvrFileSystem;

// Integrity callbacks the session installs (results 0 or a negated error):
// the parent check of a foreign key before insert and update, the update
// check (phase 1 before, 0 after writing) and the delete check (phase 1
// before, 0 after deleting).
using TQlbParentCheck = std::function<TQlbResult(TQlbForeignKeyDef& key, const uint8_t* record)>;
using TQlbUpdateCheck =
    std::function<TQlbResult(const uint8_t* newRecord, int32_t phase, const uint8_t* oldRecord)>;
using TQlbDeleteCheck = std::function<TQlbResult(const uint8_t* record, int32_t phase)>;
// Opens a table of the session by name for the foreign-key resolution: its
// relation slot, or a negated error.
using TQlbTableOpener = std::function<int32_t(std::string_view tableName)>;
// Runs a deletion (deleting) or a rewrite of the table's record, which may
// act on other tables' records, as one transaction over all of them when
// none runs; the change's result, or the commit's failure.
using TQlbOwnTransaction = std::function<TQlbResult(bool deleting, const std::function<TQlbResult()>& change)>;

// The three values the table resolves for each foreign key on open.
struct TQlbForeignKeyLinks {
  int16_t LocalIndex = -1;   // index slot covering the child columns
  uint16_t ParentSlot = 0;   // relation slot of the parent table
  int16_t ParentIndex = -1;  // the parent's index slot covering the parent columns
};

// Process-wide test knob: false keeps unlocks from lowering the
// operating-system level or flushing at random, so that a test can rely on
// what the cache holds. True outside tests.
extern std::atomic<bool> RandomLockRelease;

class TQlbTable : public TQlbRelation {
 public:
  // Access-mode bits beside the relation's.
  static constexpr uint16_t kChangeRecordsBit = 0x0002;
  static constexpr uint16_t kReopenOnFlushBit = 0x0200;
  static constexpr uint16_t kNoLockFileBit = 0x0400;
  static constexpr uint32_t kFlushesPerReopen = 1000;
  static constexpr uint32_t kIdleMs = 50;
  // Idle this long, a table gives its level back even when nobody waits, so
  // that an idle session's unlock thread can sleep.
  static constexpr uint32_t kIdleReleaseMs = 1000;
  static constexpr int32_t kEditMarkAttempts = 99;
  static constexpr uint32_t kRandomReleaseRange = 1000;
  static constexpr int32_t kMaxRecordCount = 0x7FFFFFFF;

  explicit TQlbTable(TQlbServices* services);
  ~TQlbTable() override;

  // ===== Set by the session =====
  bool RelationTable = false;      // the data file's extension is ".rel"
  bool UniqueIdentifier = false;   // the identifier index is unique
  bool LinksResolved = false;
  TQlbRelationSet LinkSlots{};     // slots the Link columns point to
  bool TemporaryTable = false;
  std::string TablePath;           // full name of the data file
  std::u16string Password;
  TQlbParentCheck ParentCheck;
  TQlbUpdateCheck UpdateCheck;
  TQlbDeleteCheck DeleteCheck;
  TQlbTableOpener OpenTable;
  TQlbOwnTransaction OwnTransaction;
  // Where the lock files go when the table closes while its database stays
  // open; null closes them for good.
  TQlbKeptLockFiles* KeptLockFiles = nullptr;

  // ===== Relation operations =====
  void GetPath(int16_t indexSlot, std::string& directory) override;
  TQlbEncryption* GetEncryption() override;
  bool IsOpen() override;
  bool IsReadOnly() override;
  bool IsExclusive() override;
  void GetName(std::string& name) override;
  void GetTableName(std::string& name) override;
  int16_t GetLevel() override;
  int32_t GetRecordSize() override;
  int32_t GetRecordCount() override;
  int32_t GetCheckCount() override;
  TQlbCheckDef* GetCheck(int32_t n) override;
  int32_t GetForeignKeyCount() override;
  TQlbForeignKeyDef* GetForeignKey(int32_t n) override;
  void BroadcastEvent(int32_t event) override;
  // The argument is the repair flag: damaged memo, blob or identifier-index
  // files, a missing language driver and unresolvable foreign keys are passed
  // over so that the table can be checked and repaired.
  TQlbResult Open(uint16_t repair) override;
  TQlbResult CloseFiles() override;
  void PublishChange() override;
  TvrFileSystem* GetFileSystem(uint8_t indexKind) override;
  int32_t GetBlobSize(int32_t column, int32_t block) override;
  int32_t GetMemoSize(int32_t column, int32_t block) override;
  TQlbResult ReadMemo(int32_t column, int32_t block, std::string& text, bool option, int32_t limit) override;
  uint16_t GetBlobFormat(int32_t column, int32_t block) override;
  TQlbResult ReadBlob(int32_t column, int32_t block, std::string& data) override;
  TQlbResult ReadWideMemo(int32_t column, int32_t block, std::u16string& text) override;
  TQlbResult CheckIndex(TQlbRelation& report) override;
  TQlbResult LoadColumnDefs() override;
  TQlbResult EmptyTable() override;
  TQlbResult Flush(bool flag) override;
  TQlbResult DiscardChanges() override;
  void GetSourcePath(int32_t column, std::string& path) override;
  void GetColumnOrigin(int32_t column, std::string& tableName, std::string& columnName) override;
  int32_t GetCapacity() override;
  int32_t LookupColumn(std::string_view name) override;
  void GetPrimaryKeyDef(TQlbIndexDef& definition) override;
  int32_t FirstRecordNo() override;
  int32_t NextRecordNo(int32_t recordNo) override;
  int32_t PriorRecordNo(int32_t recordNo) override;
  int32_t LastRecordNo() override;
  TQlbResult AssignRecordId(uint8_t* record) override;
  TQlbResult AdjustRecordIdCounter(const uint8_t* record) override;
  TQlbResult ReleaseRecordId(int32_t recordId) override;
  TQlbResult ReadRecord(int32_t recordNo, uint8_t* record) override;
  TQlbResult InitRecord(uint8_t* record) override;
  TQlbResult AppendRecord(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending) override;
  // The stored record is the old image: its keys, its memo chains and, in a
  // transaction, its logged image; the caller's old buffer is not used.
  TQlbResult ModifyRecord(uint8_t* record, const uint8_t* oldRecord, int32_t recordNo,
                          const TQlbPendingBlobs* pending) override;
  TQlbResult DeleteRecord(int32_t recordNo, int32_t option) override;
  // A deletion or rewrite of a record (deleting says which) through
  // OwnTransaction, which makes it one with what it does to other tables.
  TQlbResult AsOneChange(bool deleting, const std::function<TQlbResult()>& change) override;
  TQlbResult ComputeCalculations(uint8_t* record, int32_t modeMask) override;
  int32_t GetNextRecordId() override;
  TQlbResult WriteMemo(uint8_t* record, int32_t column, std::string_view text) override;
  TQlbResult WriteBlob(uint8_t* record, int32_t column, std::string_view data) override;
  TQlbResult WriteWideMemo(uint8_t* record, int32_t column, std::u16string_view text) override;
  TQlbResult GetSystemKeyText(int32_t recordId, std::u16string& text) override;
  int32_t FindFulltextIndex(std::string_view name) override;
  TQlbResult FulltextSearch(std::string_view name, std::u16string_view searchText, int32_t mode,
                            TQlbFulltextResult& result) override;
  uint16_t GetLockFileStatus() override;
  // The counts change only on the engine's thread, the one that asks.
  int32_t GetReadLockCount() override NO_THREAD_SAFETY_ANALYSIS;
  int32_t GetWriteLockCount() override NO_THREAD_SAFETY_ANALYSIS;
  TQlbResult Synchronize() override;
  // The table mutex is held from a lock to its unlock, across calls; the
  // bodies that keep an entry or give back an earlier one are not analysed.
  TQlbResult LockReadInternal() override;
  TQlbResult LockWriteInternal() override;
  TQlbResult EnterTableLock() override NO_THREAD_SAFETY_ANALYSIS;
  TQlbResult LockRead() override;
  TQlbResult LockWrite() override;
  TQlbResult UnlockRead() override NO_THREAD_SAFETY_ANALYSIS;
  TQlbResult UnlockWrite() override NO_THREAD_SAFETY_ANALYSIS;
  TQlbResult LeaveTableLock() override NO_THREAD_SAFETY_ANALYSIS;
  TQlbResult LockRecordForEdit(int32_t recordNo, IQlbRelationObserver* requester) override;
  TQlbResult RenumberRecordLocks(int32_t oldRecordNo, int32_t newRecordNo) override;
  TQlbResult UnlockRecordForEdit(int32_t recordNo) override;
  TQlbResult Resync(uint64_t changeCounter, int32_t indexCount) override;

  // ===== Files and definition =====

  // Names: the directory part with its delimiter, the file part, and the
  // path without or with another extension (a dot after the last delimiter
  // starts the extension).
  static std::string DirectoryOf(std::string_view path);
  static std::string FileOf(std::string_view path);
  static std::string WithoutExtension(std::string_view path);
  static std::string WithExtension(std::string_view path, std::string_view extension);


  // The file objects for a level (nothing is opened or created).
  void CreateFileObjects(TvrFileSystem* fileSystem, int32_t level);
  // Creates the files of a new table whose data file has its columns; leaves
  // them closed. 0 or the first error (recorded with the failing file's name).
  TQlbResult CreateFiles(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys);
  // The index objects of the candidate keys, the RecordId and identifier
  // indexes, the Link columns and the foreign keys; keys holds the compiled
  // candidate keys in the data file's order.
  void DefineSystemIndexes(const TQlbNamedDefs& keys);
  // `leaving`: an index slot whose index the list no longer names.
  TQlbResult StoreIndexList(int16_t leaving = -1);
  TQlbResult OpenNewIndexes(int32_t first);
  // 0 or the first index that could not be closed; all of them go.
  TQlbResult CloseIndexes();
  TQlbResult SetUpLockFile();

  // The first of the table's files (data, memo, blob and index files) whose
  // last open was refused its access: its name, or empty.
  std::string RefusedFile();

  TQlbDataFile1* DataFile() const { return dataFile_.get(); }
  TQlbMemoFile* MemoFile() const { return memoFile_.get(); }
  TQlbLockFile* LockFile() const { return lockFile_.get(); }
  const TQlbForeignKeyLinks& ForeignKeyLinks(int32_t n) const { return foreignKeyLinks_.at(static_cast<size_t>(n)); }
  // The base name of the redo log and the lock file.
  std::string SideFileBaseName();
  uint32_t FlushCount() const { return flushCount_; }
  // Calls Flush(), counting reopens for the tests; see Flush.
  int32_t ReopenCount() const { return reopenCount_; }

  // ===== Locking and synchronisation =====

  void EnterTableMutex() ACQUIRE(mutex_);
  // Leaving a mutex this thread does not hold does nothing (checked at run
  // time, which the analysis cannot follow).
  void LeaveTableMutex() RELEASE(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  bool TryEnterTableMutex() TRY_ACQUIRE(true, mutex_);
  // Lowers the operating-system lock level at once to what the counts need.
  void AdjustOsLock();
  // The lazy form: only when the mutex is free and another client waits.
  bool TryLowerOsLock();
  // From the unlock thread: lowers the level of a table idle for 50 ms. It
  // records nothing in the session's error state and raises nothing: a
  // failure (a flush that does not reach the disk, a lock file that cannot
  // be updated) leaves the level as it is, to be tried at the next scan.
  void ReleaseIfIdle(uint32_t now);
  void MarkIdle();
  // MarkIdle with the tick given (the unlock thread's clock in tests).
  void MarkIdleAt(uint32_t tick);
  void ClearIdle();
  bool ChangedByOtherProcess();
  uint8_t GetOsLockLevel() const { return osLevel_.load(std::memory_order_relaxed); }
  // Called when the operating-system level rises from 0, under the table's
  // mutex: from here an idle release may be due.
  virtual void OsLockRaised() {}
  bool IsIdle() const { return idle_.load(std::memory_order_relaxed); }
  // The counts change only on the engine's thread, the one that asks.
  int32_t GetTableLockCount() const NO_THREAD_SAFETY_ANALYSIS { return tableLocks_; }
  int32_t GetEditLockCount() const { return editLocks_; }
  int32_t GetMutexEntryCount() const NO_THREAD_SAFETY_ANALYSIS { return mutexEntries_; }

  // ===== Record operations and integrity =====

  TQlbResult CheckUniqueKeys(const uint8_t* record, int32_t recordNo);
  TQlbResult CheckConstraints(const uint8_t* record);
  TQlbResult CheckForeignKeys(const uint8_t* record);
  // All or nothing: a failure takes out the keys inserted before it.
  TQlbResult InsertKeys(const uint8_t* record, int32_t recordNo);
  // All or nothing: a failure puts the old keys of every index back.
  TQlbResult UpdateKeys(const uint8_t* record, const uint8_t* oldRecord, int32_t recordNo);

  // ===== Transactions =====

  TQlbResult StartRedoLog();
  bool HasRedoLog() const { return redoLog_ != nullptr; }
  TQlbResult Commit();
  // As Commit, but the log is cut back to its header and kept while the
  // table holds its write level, as a write outside a transaction keeps it.
  TQlbResult CommitKeepingLog();
  // Deletes a log kept open between transactions.
  void DropKeptLog();
  TQlbResult Rollback();
  void Recover();
  // A write lock a caller holds from before a transaction the session runs
  // for one change: what was written under it so far is committed first (0,
  // or the failure, the lock's write going on as before), and after the
  // transaction its later writes are again one write of their own.
  TQlbResult CommitWriteSoFar();
  void ResumeWrite();
  // A transaction over several tables: whether this table's log holds
  // changes of it, and the first step of its commit, which puts them in the
  // files with the log kept and names the log for the commit record.
  bool HasLoggedChanges() const { return redoLog_ != nullptr && changedInTransaction_; }
  // The container's unit of a write or a transaction was lost (its file is
  // as before the unit): so is what the table kept of it in memory.
  void ForgetLostUnit();
  TQlbResult PrepareCommit(TQlbCommitEntry& log);
  TvrFileSystem* LogFileSystem();

  // ===== Index management (QlbTable_indexes.cpp) =====
  // Index names that stand for the two special orders.
  static constexpr std::string_view kRecordOrderName = "Nummer";
  static constexpr std::string_view kMarkedOrderName = "Markierung";
  // 0, 1 (made, but its records are not unique: error 30 recorded) or a
  // negated error.
  int16_t CreateIndex(std::string_view name, std::string_view description, const TQlbProgressCallback& progress,
                      int32_t expectedCount, bool unique);
  // Refused (116) while a foreign key of an open table uses the index; the
  // foreign keys' index slots above it move down with the slots.
  TQlbResult DropIndex(int16_t indexSlot);
  // Rebuilds the link index of index number 1 or 2 with a link part (and a
  // mask part) after its first part: 0, 13 for any other slot, or the
  // rebuild's error as a positive number.
  TQlbResult RedefineIndex(int16_t indexSlot, bool withMask);
  // 0, -3 (not renamed: the index keeps its names, closed), -176 for a name
  // of another kind of index, or the table-lock error.
  TQlbResult RenameIndex(int16_t indexSlot, std::string_view newName);
  // -1 and -2 for the two special orders, else the slot or -6.
  int16_t IndexNumberByName(std::string_view name);
  // Needs the index right (-34 without it); 0 or the first rebuild's error.
  TQlbResult RegenerateIndexes(const TQlbProgressCallback& progress);
  // The primary key index's columns and name, flagged primary.
  std::unique_ptr<TQlbCandidateKeyDef> PrimaryKeyDef();
  bool HasPrimaryKey() const { return SysPrimarySlot >= 0; }
  // The primary and unique keys the data file held when the table opened.
  const TQlbNamedDefs& CandidateKeys() const { return candidateKeys_; }
  void SetPrimaryKeyDef(const std::array<uint8_t, kShortIndexFieldsBytes>& definition);
  // Whether a Relation column's relation-table file is the named file.
  bool HasRelationColumnTo(std::string_view tableName);
  // Renames every file of the open table to the new table name and opens it
  // again under that name. No file is overwritten: a target that exists
  // fails before anything is renamed. A rename that fails undoes the ones
  // before it and opens the table again under its old name. 0, or -3 with
  // the file's name recorded.
  TQlbResult RenameFiles(std::string_view newName);
  // After a process died in RenameFiles of the table at `path` (its old
  // name): every file goes back under the old name while the data file
  // has it, else on under the new one. Nothing when no rename died there.
  static void RecoverRename(TvrFileSystem& fileSystem, const std::string& path);
  // Deletes the file a creation of the named index (or full-text index)
  // that died left, when no list names it and nobody holds it.
  void RemoveUnlistedIndexFile(std::string_view indexName, const std::string& fileName);
  // The (old, new) pairs of the files RenameFiles would rename, the data
  // file first; nothing is renamed.
  std::vector<std::pair<std::string, std::string>> RenamePlan(std::string_view newName);

  // ===== Verification (QlbTable_check.cpp) =====
  // The report's kinds of file and severities.
  static constexpr uint8_t kIndexProblem = 3;
  static constexpr uint8_t kMemoProblem = 4;
  static constexpr uint8_t kFileWrong = 2;
  static constexpr uint8_t kFileIncomplete = 1;
  // The memo file's chains against the records' Memo columns. Without a
  // report the problems are found but not written. 0, or the failure that
  // ended the check (the read lock, a record that cannot be read, an append
  // to the report).
  TQlbResult CheckMemoFile(TQlbRelation* report);
  // Writes the five values of a problem into the record buffer and appends
  // it to the report: 0 (also without a report) or the append's failure.
  TQlbResult ReportProblem(std::string_view tableName, uint8_t kind, uint8_t* record, TQlbRelation* report,
                           std::string_view message, uint8_t severity, std::string_view objectName);

  // ===== Full-text indexes (QlbTable_fulltext.cpp) =====
  // A text of a record as it reaches a full-text index: 8-bit text, or
  // UTF-16 text for the wide column types.
  struct TTextEntry {
    int32_t Column = 0;
    std::string Text;
    std::u16string WideText;
  };
  // Positions 1..count of the table's full-text list.
  int32_t FulltextIndexCount() const { return static_cast<int32_t>(fulltext_.size()); }
  // The index at the position; none for an empty position or one outside.
  TQlbFulltextIndex* FulltextIndex(int32_t position) const;
  // The names of the list's indexes in order, and the file of one of them.
  std::vector<std::string> FulltextNames() const;
  std::string FulltextFileName(std::string_view indexName) const;
  // The indexed columns' names joined by ","; empty for an empty position.
  std::string FulltextColumnText(int32_t position) const;
  // 0; -18 when the index could not be made, -32 when it was made but does
  // not open (the cause is in the session's error state).
  TQlbResult AddFulltextIndex(std::string_view name, std::string_view columns, const TQlbProgressCallback& progress,
                              std::string_view dictionary);
  // The new position, or a negated error.
  int32_t CreateFulltextIndex(std::string_view name, std::string_view columns, const TQlbProgressCallback& progress,
                              std::string_view dictionary);
  // The position of a new, closed index object; a name that could lead out
  // of the table's folder raises engine error 176.
  int32_t AddFulltextIndexObject(std::string_view name);
  // Whether the index at the position is open (opened on first use).
  bool OpenFulltextIndex(int32_t position);
  // The same as a result: 0, or the recorded error of an index that exists
  // but does not open (its file or its dictionary).
  TQlbResult UseFulltextIndex(int32_t position);
  TQlbResult OpenFulltextIndexFile(int32_t position);
  // The index's file alone, without its dictionary.
  TQlbResult OpenFulltextFileOnly(int32_t position);
  // Before a recovery's undo: each full-text index is marked on file for a
  // repair from the records, which its next use in any process makes.
  TQlbResult MarkFulltextForRepair();
  TQlbResult AttachDictionary(int32_t position);
  TQlbResult SetFulltextColumns(int32_t position);
  TQlbResult DropFulltextIndex(int32_t position);
  // Makes the index's entries again from the records; the dictionary, which
  // other indexes may share, keeps its keywords.
  TQlbResult RegenerateFulltextIndex(int32_t position, const TQlbProgressCallback& progress);
  TQlbResult RegenerateFulltextIndexes();
  // The words of a record go into (come out of) every open index, buffered
  // until the table's last write unlock, its Flush, commit or close. For the
  // index's Memo and WideMemo columns a pending value replaces the record's
  // text; pending values of other columns are not the index's.
  TQlbResult AddRecordWords(const uint8_t* record, const TQlbPendingBlobs* pending, int32_t recordNo);
  TQlbResult RemoveRecordWords(const uint8_t* record, int32_t recordNo);
  // 0 or the first negative read result.
  TQlbResult CollectTexts(const uint8_t* record, std::span<const uint16_t> columns, std::vector<TTextEntry>& entries,
                          std::span<const TQlbColumnType> skip);
  // Writes the word changes that wait in the open indexes: 0 or the first
  // failure (recorded); what could not be written waits for the next try.
  TQlbResult FlushFulltextWords();
  bool HasPendingWords() const;

 private:
  static bool EndsWithNoCase(std::string_view text, std::string_view suffix);
  static std::string EngineErrorDetail(const EQlbEngine& e);
  // An index whose tree reported an error is rebuilt before it is used again.
  static bool IsIndexDamaged(TQlbIndexFile& file);
  static void MarkIndexDamaged(TQlbIndexFile& file);

  // One record this table edits. The table's own lock-file client marks the
  // first; every further one has a client of its own, because a lock-file
  // entry holds one record mark. A mark taken under this session's write
  // lock is only checked against the others' marks and written once the
  // last write lock goes: until then no other client can read or change the
  // table, and one that marks the record meanwhile reads it only after.
  struct TEditMark {
    int32_t RecordNo = 0;
    int32_t Count = 0;
    std::unique_ptr<TQlbLockFile> Holder;  // none: the table's own client (or no lock file)
    bool Unwritten = false;  // checked under the write lock, not in the lock file yet
    bool Lost = false;       // another client marked the record before it could be written
  };
  struct TUndoGuard;
  struct TChainWrite;
  class TScratch;
  friend struct TUndoGuard;
  friend class TQlbTableMutexHold;

  // ---- files (QlbTable.cpp)
  // True when a writer's log was found beside the table (never for a
  // read-only one).
  bool OpenUnderReadLock(bool repair, TQlbNamedDefs& keys);
  void ResolveForeignKeys(bool repair);
  void BuildChecks();
  void OpenSystemIndexes(bool repair, bool recoveryAhead);
  bool LeftLogExists();
  void RecoverWith(bool wait);
  bool FinishNamedCommit(TQlbRedoLog& log);
  TQlbResult CommitWith(bool keepLog);
  // Flushes every file (and reopens them with `reopen`): 0 or the first
  // failure, after all of them were tried.
  TQlbResult FlushFiles(bool reopen);
  // Closes every file, whatever fails: 0 or the first failure, recorded.
  // Not analysed: it gives back every entry this thread holds, however many.
  TQlbResult CloseAllFiles() NO_THREAD_SAFETY_ANALYSIS;
  int16_t AddSystemIndex(std::string_view name, const TQlbIndexDef& definition, bool unique);
  TQlbBlockedBinaryFile* ChainFile(int32_t column);
  bool HasChainFiles() const;
  // `foundAt`: for damage, the check that found it (logged beside the error).
  void RecordError(int16_t code, std::string_view detail, const TvrSourceLocation& foundAt = {});
  void RecordError(const EQlbEngine& e);
  TQlbResult IndexChangeFailed(TQlbResult result, int16_t code, std::string_view detail, TQlbResult otherwise = 0);
  std::string MemoFileName() const;
  std::string BlobFileName() const;

  // ---- locking (QlbTable_locking.cpp)
  // These keep the table mutex entered on success, for the matching unlock.
  // recoveryTried: a dead writer's log was met at this lock already.
  TQlbResult DoLockRead(bool user, bool recoveryTried = false) NO_THREAD_SAFETY_ANALYSIS;
  bool DeadWritersLogLeft();
  // This thread holds a read or write lock: a lock keeps the mutex entered,
  // so the counts are this thread's own to read once it owns the mutex.
  bool HoldsLockHere() const NO_THREAD_SAFETY_ANALYSIS {
    return mutex_.OwnedByCurrentThread() && (readLocks_ > 0 || writeLocks_ > 0);
  }
  TQlbResult DoLockWrite(bool user) NO_THREAD_SAFETY_ANALYSIS;
  // Raises the lock-file level; a refusal is recorded. 0 or the negated
  // error.
  TQlbResult RaiseLockFileLevel(uint8_t current, uint8_t wanted, bool user) NO_THREAD_SAFETY_ANALYSIS;
  uint8_t TargetLevel() const REQUIRES(mutex_);
  static void LockFileChanged(void* context);
  // TryLowerOsLock; `quiet` is the unlock thread's form (see ReleaseIfIdle).
  // Not analysed: a scope object of the body leaves the mutex.
  // `unasked` lowers the level even when nobody waits for it.
  bool LowerOsLockLazily(bool quiet, bool unasked = false) NO_THREAD_SAFETY_ANALYSIS;
  // Another client waits for the write level while this one holds a level:
  // the end of a lock offers it at once. `now`: the unlock's tick.
  bool WriterWaitsForLevel(uint32_t now);
  // After the level went to a waiting client: lets that client have it.
  void GiveWay();
  TQlbResult MarkRecord(int32_t recordNo);
  // A mark beside one the table's own client holds gets a client of its own.
  void OpenMarkHolder(TEditMark& mark);
  // Before the last write lock goes: the marks taken under it are written.
  void WriteUnwrittenMarks();
  // A mark another client took while this one held it unwritten: the edit
  // of that record is refused.
  bool EditMarkLost(int32_t recordNo) const;
  void ClearMark(TEditMark& mark);

  // ---- records (QlbTable_records.cpp)
  TQlbResult CheckRecordNo(int32_t recordNo);
  TQlbResult DeleteKeys(const uint8_t* record, int32_t recordNo, int16_t upToSlot);
  TQlbResult MoveKeys(const uint8_t* record, int32_t fromNo, int32_t toNo);
  void InsertKeysBelow(const uint8_t* record, int32_t recordNo, int16_t upToSlot);
  TQlbResult WriteChain(int32_t column, int32_t oldBlock, const TQlbPendingBlob& value, int32_t& newBlock);
  TQlbResult WriteNewChains(uint8_t* record, const TQlbPendingBlobs* pending, std::vector<TChainWrite>& written);
  void FreeChains(const std::vector<TChainWrite>& written, bool freeOld);
  TQlbResult FreeRecordChains(const uint8_t* record);
  TQlbResult ReadChainValue(const uint8_t* record, int32_t column, TQlbRedoValue& value);
  TQlbResult ReadAllValues(const uint8_t* record, TQlbRedoValues& values);
  TQlbResult ReadPendingOldValues(const uint8_t* record, const TQlbPendingBlobs* pending, TQlbRedoValues& values);
  TQlbResult RemoveLast(int32_t count);
  template <class Body>
  TQlbResult UnderWriteLock(Body&& body);
  TQlbResult WriteChainOf(uint8_t* record, int32_t column, const TQlbPendingBlob& value);
  // The table's redo log object; the one a writer left, opened for undo
  // (opened: 0, or why not).
  std::unique_ptr<TQlbRedoLog> NewRedoLog();
  // Ends the log of a committed transaction: kept for the next one (keep),
  // or deleted. 0 or -kMsgFileWriteError (recorded).
  TQlbResult EndRedoLog(bool keep);
  // Tells other processes the moves made since the last commit.
  void AnnounceMoves();
  std::unique_ptr<TQlbRedoLog> OpenLeftLog(TQlbResult& opened);
  template <typename Read>
  TQlbResult ReadChain(const TQlbBlockedBinaryFile* file, int16_t missing, int16_t damaged,
                       const std::string& fileName, Read read);
  // WriteChainOf for a column that must be of the type; else the error.
  TQlbResult WriteChainValue(uint8_t* record, int32_t column, TQlbColumnType type, int16_t wrongType,
                             const TQlbPendingBlob& value);
  TQlbResult AppendLocked(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending);
  TQlbResult ModifyLocked(uint8_t* record, int32_t recordNo, const TQlbPendingBlobs* pending);
  TQlbResult DeleteLocked(int32_t recordNo);
  TQlbResult EmptyLocked();

  // ---- transactions (QlbTable_transactions.cpp)
  bool Logging() const;
  // Writes the undo record of a change before the change (kind 0 append, 1
  // change, 2 delete); 0, or -3 when the log cannot take it: the change is
  // then refused.
  TQlbResult LogChange(uint8_t kind, int32_t recordNo, const TQlbRedoValues* values, const uint8_t* image);
  // The image as the log enciphers it, where the data file keeps it beside
  // the plain record: an image logged is then not enciphered a second time.
  const uint8_t* KeptImage(int32_t recordNo, const uint8_t* image) const;
  // After a whole logged change: flushes when the page cache holds more than
  // its bound (the changes of a transaction otherwise wait for the commit).
  TQlbResult AfterLoggedChange();
  static bool MemoryDemandsFlush();
  // Writes the table's changed tiles used longest ago; false when the cache
  // is still over its bound.
  bool SpillFiles();
  TQlbResult UndoStep();
  struct TIndexRename {
    TQlbIndexFile* File;
    int32_t Number;
    std::string OldName, OldFile, NewName, NewFile;
  };
  std::vector<std::pair<std::string, std::string>> PlanRenames(std::string_view newName,
                                                               std::vector<TIndexRename>& indexes);
  void BeginAutoCommit();
  TQlbResult EndAutoCommit();
  void RebuildAfterRecovery();
  void RepairChainFiles();

  // The table's fields, in the order of its design.
  std::vector<std::unique_ptr<TQlbCheckDef>> checks_;
  TQlbNamedDefs foreignKeys_;
  std::vector<TQlbForeignKeyLinks> foreignKeyLinks_;
  std::unique_ptr<TQlbRedoLog> redoLog_;
  // The log of the last write outside a transaction, cut back to its header
  // and still open:
  // the next one writes into it, and it goes when the table leaves the
  // write level or closes, before another process may look for a left log.
  std::unique_ptr<TQlbRedoLog> keptLog_;
  // Record moves of deletions not committed yet (old count, deleted number):
  // told through the lock file at the commit.
  std::vector<std::pair<int32_t, int32_t>> pendingMoves_;
  bool undoing_ = false;
  uint32_t flushCount_ = 0;
  int32_t reopenCount_ = 0;
  int32_t editLocks_ = 0;
  TvrCriticalSection mutex_;
  int32_t mutexEntries_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<TQlbLockFile> lockFile_;
  std::atomic<uint32_t> writerAskedTick_{0};  // when WriterWaitsForLevel last asked the lock file
  int32_t readLocks_ GUARDED_BY(mutex_) = 0;
  int32_t writeLocks_ GUARDED_BY(mutex_) = 0;
  int32_t tableLocks_ GUARDED_BY(mutex_) = 0;
  // Read by the unlock thread without the mutex; it decides under the mutex.
  std::atomic<bool> idle_{false};
  std::atomic<uint32_t> lastUseTick_{0};
  std::atomic<uint8_t> osLevel_{0};
  // The thread whose errors RecordError swallows (the unlock thread during
  // an idle release, under the mutex), and whether it swallowed one.
  std::atomic<std::thread::id> quietThread_{};
  bool quietFailure_ = false;
  std::unique_ptr<TQlbMemoFile> memoFile_;
  std::unique_ptr<TQlbBlobFile> blobFile_;
  std::unique_ptr<TQlbDataFile1> dataFile_;

  // Beyond the design: what keeps the operations sound.
  std::unique_ptr<TQlbNoEncryption> plainCipher_;  // for tables whose data file has no cipher
  std::vector<std::unique_ptr<TEditMark>> editMarks_;
  TvrFileSystem* lockFiles_ = nullptr;  // where the lock file lives
  bool resyncing_ = false;
  bool recoveryPending_ = false;
  bool recovering_ = false;
  bool opening_ = false;
  // Changes reached the files during the running transaction.
  bool changedInTransaction_ = false;
  // A write outside a transaction: its changes are logged as a transaction
  // of their own, which its last write unlock commits; autoUnit_: the
  // container's unit is held for it.
  bool autoCommit_ = false;
  bool autoUnit_ = false;
  // The record count when the container's unit of a write or a transaction
  // began: what the table holds again when the container cannot write the
  // unit and puts its file back.
  int32_t unitStartCount_ = 0;
  // The log is the one such a write started.
  bool autoLog_ = false;
  // Recovery of a log left behind: chains are never freed (a half-written
  // change may have freed them already) and the indexes are rebuilt after.
  bool recoveryMode_ = false;
  std::vector<uint8_t> keyA_;
  std::vector<uint8_t> keyB_;
  // Record buffers of the operations, kept for the next one.
  std::vector<std::vector<uint8_t>> scratchPool_;
  // ---- candidate keys (read by the restructuring of the table)
  TQlbNamedDefs candidateKeys_;

  // ---- verification (QlbTable_check.cpp)
  // The rows of one index into the report: 0 or the append's failure.
  TQlbResult CheckIndexFile(int16_t indexSlot, TQlbRelation& report, uint8_t* record, const std::string& tableName);

  // ---- full-text indexes (QlbTable_fulltext.cpp)
  struct TFulltextSlot;
  struct TFulltextSlotDeleter {
    void operator()(TFulltextSlot* slot) const;
  };
  std::vector<std::unique_ptr<TFulltextSlot, TFulltextSlotDeleter>> fulltext_;
  TFulltextSlot* FulltextSlot(int32_t position) const;
  TQlbResult ChangeRecordWords(const uint8_t* record, const TQlbPendingBlobs* pending, int32_t recordNo, bool add);
  TQlbResult FlushFulltextSlot(TFulltextSlot& slot);
  // The table's files on file, then the index's mark cleared.
  TQlbResult SettleFulltextSlot(TFulltextSlot& slot);
  TQlbResult ClearFulltextMark(TFulltextSlot& slot);
  // An index a dead writer left marked: its dictionary's indexes, its next
  // keyword id and its entries made again.
  TQlbResult RepairFulltextIndex(int32_t position);
  TQlbResult RepairDictionary(TFulltextSlot& slot);
  // A protected table's words go only to a dictionary of the same cipher and
  // password.
  bool DictionaryKeepsWordsSafe(TQlbRelation& dictionary);
  // A protected table opens its dictionary with its own password.
  std::u16string DictionaryPassword();
  bool repairingWords_ = false;
  // Closes every index without writing what waits, and empties the list.
  void CloseFulltextIndexes();
  // The trees read again after another process changed the table.
  void RefreshFulltextIndexes();
  TQlbResult SearchThroughRelation(std::string_view name, std::u16string_view searchText, int32_t mode,
                                   TQlbFulltextResult& result);
};

// The table's mutex for the length of a scope, left on every way out.
// Dismiss() hands the entry to a read, write or table lock, which keeps the
// mutex until its unlock.
// A dismissed hold's entry is left by a later unlock, which the analysis
// cannot follow; the functions that dismiss are not analysed.
class SCOPED_CAPABILITY TQlbTableMutexHold {
 public:
  explicit TQlbTableMutexHold(TQlbTable& table) ACQUIRE(table.mutex_) : table_(&table) { table.EnterTableMutex(); }
  // Takes over an entry this thread made before.
  TQlbTableMutexHold(TQlbTable& table, TQlbAdoptLock) REQUIRES(table.mutex_) : table_(&table) {}
  ~TQlbTableMutexHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (table_ != nullptr) table_->LeaveTableMutex();
  }
  TQlbTableMutexHold(const TQlbTableMutexHold&) = delete;
  TQlbTableMutexHold& operator=(const TQlbTableMutexHold&) = delete;
  void Dismiss() { table_ = nullptr; }

 private:
  TQlbTable* table_;
};

}  // namespace qlb
