// The local session: the session that works on local files. It opens one
// database at a time (a single-file container or a directory of table files
// marked by a control file), sets up the session's three file systems and its
// compiler and interpreter, opens the system tables and the tables they
// list, keeps every open relation in one of 254 slots with a default
// accessor in its database context, and runs the unlock thread that gives
// idle operating-system table locks back. The engine API creates and
// registers it; tables, accessors, SQL and the script language reach it by
// session number. It calls the session services, the file systems, the page
// cache, the relation list and the relations themselves.
//
// The bodies are split by subject: QlbLocSess.cpp (connection, database open
// and close), QlbLocSess_slots.cpp (relation slots, opening and closing
// relations), QlbLocSess_unlock.cpp (the unlock thread),
// QlbLocSess_table.cpp (the engine table as the session's table, and the
// creator of a new table's files), QlbLocSess_copy.cpp (record copying
// between relations), QlbLocSess_transactions.cpp (the session's
// transaction and the locking of lists and sets of relations),
// QlbLocSess_system.cpp (the system tables), QlbLocSess_create.cpp and
// QlbLocSess_alter.cpp (creating, altering, dropping and renaming tables),
// QlbLocSess_integrity.cpp (referential integrity) and QlbLocSess_links.cpp
// (resolution of Link and Relation columns, the link model).
//
// Control file of a directory database: "<directory>\<last component>.qlbd",
// holding exactly the 60 bytes of kControlFileText (no terminator, no line
// end). It is created when missing and never read.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/QlbEngine.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbSession.h"
#include "foundation/QlbThreadAnnotations.h"
#include "foundation/vrClasses.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbAdlModel.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSessIntf.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelList.h"

namespace qlb {

class TQlbAccessor;
class TQlbCommitRecord;
class TQlbRelation;
class TQlbTable;
class TQlbServices;
class TQlbLocalSession;

// The relations that a statement locks together: slot numbers in order, a
// negative entry ends the list, entries 0 are skipped.
using TQlbSlotList = TQlbRelationList;

// What the session needs of an engine table beyond the relation operations:
// the fields it sets before opening, the data file's protection, the idle
// release of the unlock thread and the removal of a temporary table's files.
// The engine table implements it beside TQlbRelation.
class IQlbSessionTable {
 public:
  // The full name of the data file (inside the container for a single-file
  // database).
  virtual const std::u16string& GetTablePath() const = 0;
  virtual void SetTablePath(std::u16string_view path) = 0;
  virtual void SetTablePassword(std::u16string_view password) = 0;
  // Set when the data file's extension is ".rel".
  virtual void SetRelationTable(bool relationTable) = 0;
  virtual bool IsTemporary() const = 0;
  virtual void SetTemporary(bool temporary) = 0;
  // The protection kind (1..6) and the password held by the open data file.
  virtual uint8_t GetProtectionKind() = 0;
  virtual void GetDataFilePassword(std::u16string& password) = 0;
  // Called by the unlock thread with the tick count: lowers an idle
  // operating-system lock only when the table's mutex is free at once. It
  // runs on the unlock thread and must never record an error in the session
  // services nor raise.
  virtual void ReleaseIfIdle(uint32_t now) = 0;
  // True while the table holds an operating-system lock the idle release
  // may lower; without one the unlock thread has nothing to look at.
  virtual bool HoldsOsLock() const { return true; }
  // Called (on any thread) when the table first holds an operating-system
  // lock that the idle release may lower; at once when it holds one now.
  virtual void SetOsLockWatcher(std::function<void()> watcher) { (void)watcher; }
  // Deletes every file of the closed table.
  virtual TQlbResult DeleteFiles() = 0;

 protected:
  ~IQlbSessionTable() = default;
};

// The session's background thread: every 25 ms while a table holds an
// operating-system lock, under the session's lock, it offers every engine
// table of the session its idle release. While none holds one it sleeps until
// Wake (a table's first lock). Stopping wakes it at once and joins it.
class TQlbUnlockThread {
 public:
  static constexpr uint32_t kScanIntervalMs = 25;

  // Starts the thread for the session.
  explicit TQlbUnlockThread(TQlbLocalSession& session);
  // Stops and joins.
  ~TQlbUnlockThread();
  TQlbUnlockThread(const TQlbUnlockThread&) = delete;
  TQlbUnlockThread& operator=(const TQlbUnlockThread&) = delete;

  // Tells the thread to end and waits for it.
  void Stop();
  // Number of completed scans (for tests and diagnostics).
  uint64_t ScanCount() const;
  // A table took a lock: scan again even when the last scan found none.
  void Wake();

 private:
  void Execute(std::stop_token stop);

  TQlbLocalSession& session_;
  mutable TvrMutex mutex_;
  std::condition_variable_any wake_;
  uint64_t scans_ GUARDED_BY(mutex_) = 0;
  bool woken_ GUARDED_BY(mutex_) = true;  // the first scan runs at once
  std::jthread thread_;  // last: starts after the fields above exist
};

class TQlbLocalSession final : public TQlbSession, public IQlbLocalSession {
 public:
  static constexpr int32_t kSlotListSize = 256;
  static constexpr int32_t kFirstSlot = 1;
  static constexpr int32_t kLastSlot = 254;
  // Access flags of a relation.
  static constexpr uint16_t kRightsMask = 0x000F;
  static constexpr uint16_t kAllRights = 0x000F;
  static constexpr uint16_t kExclusiveFlag = 0x0100;
  static constexpr uint16_t kFlushFlag = 0x0200;
  static constexpr uint16_t kNoLockFileFlag = 0x0400;
  static constexpr uint16_t kTempTableFlags = 0x0109;
  // Open options as the engine API passes them.
  enum : uint16_t { kOptionReadOnly = 1, kOptionExclusive = 2, kOptionFlush = 4, kOptionNoLockFileReadOnly = 8 };
  // Bounds of the temporary table's retries on name clashes.
  static constexpr int32_t kMaxTempNameAttempts = 64;
  // Letters of the random key of temporary tables (about 150 bits).
  static constexpr int32_t kTempKeyLetters = 32;

  static constexpr std::string_view kControlFileText =
      "Quillbase database control file for directory-based database";
  static constexpr std::string_view kControlFileExtension = ".qlbd";
  static constexpr std::string_view kTableExtension = ".dat";
  static constexpr std::string_view kRelationTableExtension = ".rel";
  static constexpr std::string_view kDefaultAccessorName = "Session_Default";
  static constexpr std::string_view kUserTablesName = "sys_UserTables";
  static constexpr std::string_view kUserColumnsName = "sys_UserColumns";

  // Makers of the objects that the session creates but whose classes live
  // elsewhere: the engine table, the alias relation and the default
  // accessor. Installed by the module that supplies the class (tests install
  // their doubles); a missing maker makes the operation fail with error 135.
  // The alias maker is the alias relation and the default accessor's maker
  // the record accessor from the start.
  using TTableMaker = std::function<std::unique_ptr<TQlbRelation>(TQlbServices& services)>;
  using TAliasMaker = std::function<std::unique_ptr<TQlbRelation>(TQlbServices& services, std::string_view name,
                                                                  TQlbRelation& base)>;
  using TAccessorMaker =
      std::function<std::unique_ptr<TQlbAccessor>(uint16_t sessionNumber, std::string_view name, uint16_t slot)>;
  // Creates a new engine table of the columns at the path and leaves it
  // closed: 0, -72 (file exists), -35 (already open), -3 (write error) or
  // another negated engine error, recorded.
  using TTableCreator =
      std::function<TQlbResult(TQlbLocalSession& session, std::u16string_view path,
                               std::span<const TQlbColumnInfo> columns)>;
  // The password callback of the engine API: (session number, table name,
  // buffer of 256 units) -> 0 when the buffer holds a password to try.
  using TPasswordCallback = std::function<uint16_t(uint16_t sessionNumber, const char16_t* tableName,
                                                   char16_t* buffer)>;

  // A session of the engine: its services use the calls the engine's layers
  // installed.
  explicit TQlbLocalSession(TQlbEngine& engine);
  // Disconnects when still connected.
  ~TQlbLocalSession() override;
  TQlbLocalSession(const TQlbLocalSession&) = delete;
  TQlbEngine& Engine() const { return engine_; }
  TQlbLocalSession& operator=(const TQlbLocalSession&) = delete;

  // ===== Session operations =====
  // True while a database is open.
  bool IsConnected() override;
  // Creates the services for the number with a process-unique random id. 0.
  int16_t Connect(uint16_t sessionNumber) override;
  // CloseDatabase, then frees the relations, the context and the services.
  void Disconnect() override;

  // ===== Database =====
  void SetDatabasePath(std::string_view path) { location_ = path; }
  const std::string& Location() const override { return location_; }
  // The four open options from the engine API's bits (kOption...).
  void SetOpenOptions(uint16_t options);
  // 0, or a negated engine error (recorded). A session with an open database
  // refuses a second one.
  TQlbResult OpenDatabase();
  // Stops the unlock thread, closes every relation, releases the file
  // systems, each step whatever the one before gave: 0 or the first
  // failure (recorded). Nothing is raised.
  TQlbResult CloseDatabase();
  // Takes the three file systems out of the page cache and frees them, then
  // the interpreter and the compiler: 0 or the first file system that could
  // not be closed (recorded).
  TQlbResult ReleaseFileSystems();

  bool IsSingleFile() const override;
  uint16_t SessionNumber() const override;
  char SeparatorChar() const;
  TQlbCoder* Coder() const;
  TQlbSolver* Solver() const override;
  TQlbServices* Services() const override { return services_.get(); }
  TQlbDbContext& Context() override { return *context_; }
  TQlbLocalSession& Local() override { return *this; }
  void SetCurrentSlot(int32_t slot) override;
  TvrCriticalSection& Lock() RETURN_CAPABILITY(lock_) { return lock_; }
  bool SystemTables() const { return systemTables_; }
  uint8_t SystemTablesProtection();
  void SystemTablesPassword(std::u16string& password);
  // True while the unlock thread runs. It starts at the first lock a table
  // keeps for the thread to release, not with the database.
  bool UnlockThreadRunning() const {
    std::lock_guard<std::mutex> guard(threadMutex_);
    return unlockThread_ != nullptr;
  }
  TQlbUnlockThread* UnlockThread() const {
    std::lock_guard<std::mutex> guard(threadMutex_);
    return unlockThread_.get();
  }
  // Starts the unlock thread while the database is open, once; any thread.
  void NeedUnlockThread();

  // Open options and password (set before OpenDatabase).
  std::u16string Password;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool NoLockFileReadOnly = false;
  bool FlushOption = false;
  bool CopyStopped = false;

  // The makers a new session starts with: the engine table
  // (QlbLocSess_table.cpp) and the creator of a new engine table's files
  // (level 5, no protection, record limit 1,000,000, the session's language
  // driver; no keys, checks, foreign keys or relation tables).
  static TTableMaker EngineTableMaker();
  static TTableCreator EngineTableCreator();
  // The same for a table enciphered, memo, blob and index files included,
  // with the key.
  static TTableCreator EncipheredTableCreator(std::u16string key);

  void SetTableMaker(TTableMaker maker) { tableMaker_ = std::move(maker); }
  void SetAliasMaker(TAliasMaker maker) { aliasMaker_ = std::move(maker); }
  void SetAccessorMaker(TAccessorMaker maker) { accessorMaker_ = std::move(maker); }
  void SetTableCreator(TTableCreator creator) { tableCreator_ = std::move(creator); }
  void SetPasswordCallback(TPasswordCallback callback) { passwordCallback_ = std::move(callback); }

  // ===== Slots: lookup =====
  TQlbRelation* Relation(int32_t slot) const override;
  bool IsRelationOpen(int32_t slot) const;
  TQlbRelationHandle RelationHandle(int32_t slot) const;
  static int32_t SlotOfHandle(TQlbRelationHandle handle) { return static_cast<uint16_t>(handle) & 0xFF; }
  int32_t CountHandles() const;
  int32_t HighestRelationSlot() const;
  int32_t FirstFreeSlot() const;
  int32_t FreeSlot() const { return FirstFreeSlot(); }
  void GetOpenRelations(TQlbRelationSet& set) const;
  const TQlbRelationSet& OpenRelations() const override { return openRelations_; }
  // Counts the changes of the slots and of their resolved Link and Relation
  // columns: the link model and compiled links hold while it stays.
  uint64_t LinkLayoutGeneration() const override { return linkLayoutGeneration_.load(std::memory_order_relaxed); }
  TQlbAccessor* DefaultAccessor(int32_t slot) const override;
  // The slot of the open relation with the name (a file name or path), 0
  // when none.
  int32_t RelationNumberByName(std::string_view name) const override;
  int32_t FindRelationByName(std::string_view tableName, std::string_view givenName) const;
  TQlbRelation* RelationByName(std::string_view name) const;
  bool SameTableName(std::string_view first, std::string_view second) const;
  bool TableFileExists(std::string_view name) const;
  bool FindColumn(std::string_view name, const TQlbRelationSet& set, int16_t& column, int16_t& slot) const override;
  // The full path under which a table name is opened (".dat" added when it
  // has no extension).
  void ResolveTablePath(std::u16string_view name, std::u16string& path) const;
  // A table path read from the database itself (its system tables): true,
  // with the resolved path, only when it stays inside the database's folder
  // or container: no drive, no "..", and, resolved, directly under the
  // database's root.
  bool ResolveStoredTablePath(std::u16string_view stored, std::u16string& path) const override;

  // ===== Slots: opening =====
  int16_t OpenRelation(std::u16string_view name, std::u16string_view password, uint16_t accessFlags,
                       bool openLinked, int32_t unused, bool repair, bool keepFlags) override;
  int16_t OpenTable(std::u16string_view name, std::u16string_view password, uint16_t accessFlags, bool repair);
  int16_t OpenTableByName(std::u16string_view name, std::u16string_view password, uint16_t accessFlags,
                          bool openLinked, bool noRetry) override;
  int16_t OpenAlias(std::string_view name, int32_t baseSlot);
  // Takes over a relation that another layer built and opened.
  int16_t AddRelation(std::unique_ptr<TQlbRelation> relation);
  // A new temporary table of the columns in the session's private folder.
  // While the session holds an enciphered table, the temporary one is
  // enciphered too, with the session's own random key (TempTableKey).
  int16_t CreateTempTable(std::string_view baseName, std::span<const TQlbColumnInfo> columns);
  // True while a table of the session other than a temporary one is
  // enciphered: what is made from its values must not reach a disk in plain.
  bool HoldsEncipheredTable();
  // The key the session's temporary tables are enciphered with while
  // HoldsEncipheredTable: random, made at the first call, held in memory only
  // and never the same for two sessions.
  const std::u16string& TempTableKey();
  void UniqueRelationName(std::string_view base, std::string& name) const;
  TQlbResult ReopenRelation(int32_t slot, bool repair);
  // A table a failed change could not open again stays in its slot, closed:
  // it opens there now (0), or the refusal says why it does not.
  TQlbResult ReopenClosedRelation(int32_t slot);
  TQlbResult OpenRelationTables(int32_t slot);
  void PrepareChecks(TQlbRelation& relation);

  // ===== Tables opened for statements =====
  // The slot of the table of the name for a statement: the slot that holds
  // it, or a slot it is opened in now (0 or a negated error, as
  // OpenTableByName gives). A table opened here is the statements': once
  // nothing uses it any more, CloseStatementTables closes it, so that a
  // session that merely read a table keeps no other session or process from
  // its schema changes.
  int16_t OpenStatementTable(std::u16string_view name, uint16_t accessFlags);
  // Closes the tables opened for statements that nothing holds now: no
  // cursor, alias, accessor or lock, no transaction runs, and no foreign key
  // joins them to another open table (integrity is checked between open
  // tables). Failures are
  // not reported (the table then stays open); the error record stays as it
  // was.
  void CloseStatementTables();
  // The table in the slot is the caller's from now on: it stays open.
  void KeepTableOpen(int32_t slot);
  // Whether an open engine table checks a foreign key against the table in
  // the slot.
  bool IsOpenParent(int32_t slot) const;

  // ===== Slots: closing =====
  TQlbResult CheckNotInUse(int32_t slot) const;
  TQlbResult CloseRelation(int32_t slot, bool closeRelationTables, bool remove);
  TQlbResult CloseTable(int32_t slot);
  void CloseUnusedRelations(bool temporaryOnly);
  // 0 or the first failure of a relation that closed.
  TQlbResult CloseRelationSet(const TQlbRelationSet& set);
  void PutRelation(int32_t slot, std::unique_ptr<TQlbRelation> relation);
  void RemoveRelation(int32_t slot);

  // ===== Record copying =====
  // The progress of a copy: (records done, total); an answer of 1 stops it.
  using TCopyProgress = std::function<int32_t(int32_t done, int32_t total)>;
  // Whether source column s of the source slot can give its values to
  // destination column d of the destination slot (by their value types).
  bool ColumnsCompatible(int32_t sourceSlot, int32_t sourceColumn, int32_t destinationColumn,
                         int32_t destinationSlot) const;
  // Pairs every destination column (RecordId columns only `withRecordId`)
  // with the compatible source column of the same name. The pair count.
  int32_t MatchColumns(int32_t sourceSlot, int32_t destinationSlot, bool withRecordId, TQlbColumnPairs& pairs) const;
  // Appends every source record that the condition code accepts (an empty
  // code accepts all) to the destination, through the two slots' default
  // accessors; a record whose key a unique index of the destination already
  // holds is skipped. The number of records appended, or a negated engine
  // error (recorded); a copy the progress callback stopped gives -114.
  int32_t CopyRecords(int32_t sourceSlot, int32_t destinationSlot, const TCopyProgress& progress,
                      std::string_view conditionCode, const TQlbColumnPairs& pairs);

  // ===== Transaction and relation lock lists =====
  // The services' transaction state while a transaction runs (0 otherwise).
  static constexpr uint8_t kTransactionRunning = 2;
  // 0, or -183 (recorded) when a transaction is already running.
  TQlbResult StartTransaction();
  // 0 when no transaction runs. -170 (recorded with the table's name) while
  // a relation holds a read lock or more than one write lock: nothing is
  // ended and the transaction goes on. Otherwise the transaction ends: every
  // open engine table commits (or rolls back) its changes, even after
  // another one failed, and every write lock kept through the transaction is
  // given back; the result is 0 or the first failure, recorded as the
  // failing table reported it. A commit that changed several tables is all
  // or nothing, also when the process dies in it: when their changes cannot
  // all be put in their files and named by a commit record, every table
  // rolls back.
  TQlbResult EndTransaction(bool commit);
  // Runs the deletion (deleting) or rewrite of a record of the table as one
  // transaction of its own when it may change the records of other tables
  // (a child key with an action on the table) and no transaction runs; else
  // runs it as it is. Locks the caller holds stay its own: what it wrote
  // under them before is committed first, and the transaction ends under
  // them. The change's result, or the commit's failure; a failed change is
  // rolled back with its failure kept.
  TQlbResult RunAsOneChange(TQlbTable& table, bool deleting, const std::function<TQlbResult()>& change);
  // Lock every relation of the list in order (a relation named twice is
  // locked twice): 0 (or the last lock's non-negative result), or the first
  // failure, with the locks this call took released again, newest first. A
  // slot without a relation fails with -88.
  TQlbResult LockRelationListRead(const TQlbSlotList& list);
  TQlbResult LockRelationListWrite(const TQlbSlotList& list);
  // Release one lock of every relation of the list; results are not
  // examined, slots without a relation are passed over. Always 0.
  TQlbResult UnlockRelationListRead(const TQlbSlotList& list);
  TQlbResult UnlockRelationListWrite(const TQlbSlotList& list);
  // Read-lock the members of the set in ascending slot order; on a failure
  // the members locked before are released in descending order.
  TQlbResult LockRelationSetRead(const TQlbRelationSet& set);
  // Releases one read lock of each member in ascending order; stops at the
  // first result that is not 0 and returns it.
  TQlbResult UnlockRelationSetRead(const TQlbRelationSet& set);

  // ===== System tables (QlbLocSess_system.cpp) =====
  void RecordInSystemTables(TQlbRelation& relation);
  bool SystemTablesContain(std::string_view name);
  void RemoveFromSystemTables(TQlbRelation& relation);
  void RenameInSystemTables(std::string_view oldName, std::string_view newName);
  // 1 when the database keeps no system tables, else the level of
  // "sys_UserTables".
  int16_t DatabaseLevel();
  // 1 while the database keeps the system tables, else 0.
  uint8_t SystemTablesStatus() const { return systemTables_ ? 1 : 0; }

  // ===== Table creation (QlbLocSess_create.cpp) =====
  // The table is created and left closed: 0 or a negated error (recorded).
  TQlbResult CreateTable(std::u16string_view name, std::u16string_view languageDriver, uint8_t protectionKind,
                         std::u16string_view password, uint16_t level, int32_t recordLimit,
                         std::span<const TQlbColumnInfo> columns, const TQlbNamedDefs* candidateKeys,
                         const TQlbNamedDefs* checks, const TQlbNamedDefs* foreignKeys, bool createRelationTables,
                         TQlbRelation* oldTable);
  // The table behind a Relation column (two Link columns, "O-" owner and
  // "R-" linked table) with the outer table's driver and ten times its record
  // limit: 0, -72 when its file exists, or the error of CreateTable.
  TQlbResult CreateRelationTable(std::u16string_view owner, std::u16string_view linked, std::u16string_view path,
                                 uint16_t level, std::u16string_view languageDriver, int32_t outerRecordLimit);
  // A new table with the columns of the relation in the slot (no indexes,
  // keys or checks): 0 or a negated error (recorded).
  TQlbResult CreateTableLike(uint16_t slot, std::string_view name, int16_t level, int32_t firstRecordId);

  // ===== Table alteration, deletion and renaming (QlbLocSess_alter.cpp) =====
  // After a process died in an alteration of the table at `path` of the
  // file system: its marker finishes or undoes it. Nothing when none died.
  // `tableHeld`: the caller has the table open for itself already.
  static void RecoverAlteration(TvrFileSystem& fileSystem, const std::string& path, bool tableHeld);
  // The name of the default accessor of an altered table's slot.
  static constexpr std::string_view kAlterAccessorName = "AlterTable_Base";
  // What an alteration makes of a table: as CreateTable takes it, the
  // columns each naming the old column whose values it takes (0 for a new
  // one), the first ColumnCount of them used. No keys, checks or foreign keys
  // when their lists are none.
  struct TAlterForm {
    std::string_view LanguageDriver{};
    uint8_t ProtectionKind = 0;
    std::u16string_view Password{};
    uint16_t Level = 0;
    int32_t RecordLimit = 0;
    std::span<const TQlbColumnInfo> Columns{};
    int16_t ColumnCount = 0;
    const TQlbNamedDefs* CandidateKeys = nullptr;
    const TQlbNamedDefs* Checks = nullptr;
    const TQlbNamedDefs* ForeignKeys = nullptr;
    TCopyProgress Progress{};
  };
  // Gives the open engine table in the slot the form's columns, keys, checks
  // and foreign keys: a new table is built beside it, the records are copied
  // and the files exchanged. The table stays in its slot and is open
  // afterwards; after a failure it is open over its old files with every
  // record.
  TQlbResult AlterTable(int32_t slot, const TAlterForm& form);
  // Relation-table modes: 0 keeps them, 1 drops them all, any other value
  // drops those of the Relation columns not among keepList[0..keepHigh].
  TQlbResult DropTable(std::string_view name, std::u16string_view password, uint8_t relationTableMode,
                       std::span<const uint16_t> keepList, uint16_t keepHigh);
  TQlbResult DeleteTable(int32_t slot, uint8_t relationTableMode, std::span<const uint16_t> keepList,
                         uint16_t keepHigh, bool removeSlot);
  TQlbResult RenameTable(std::u16string_view oldName, std::u16string_view newName, std::u16string_view password);

  // ===== Referential integrity (QlbLocSess_integrity.cpp) =====
  // Gives an engine table the session's parent check, update check and
  // delete check, each bound to the table, and the opener of its parent
  // tables. Other relations hold none: an alias's record operations are its
  // base table's.
  void InstallIntegrityHandlers(TQlbRelation& relation);
  // Before a child record is appended or changed: 0 when every key column is
  // NULL or the parent holds the key; else -6, -184 or -179 (recorded).
  TQlbResult CheckParentKey(TQlbRelation& child, TQlbForeignKeyDef& key, const uint8_t* record);
  // Phase 1 (before the parent record is rewritten or deleted) refuses the
  // change with -180 when a key without action has children; phase 0
  // (after) carries out cascade, set null and set default on the children
  // of every open child table. 0 or the first failure.
  TQlbResult UpdateIntegrity(TQlbRelation& parent, const uint8_t* newRecord, const uint8_t* oldRecord,
                             uint8_t phase);
  TQlbResult DeleteIntegrity(TQlbRelation& parent, const uint8_t* record, uint8_t phase);

  // ===== Link model (QlbLocSess_links.cpp) =====
  // The session's tree of master relations (rebuilt at the end of every
  // compile for the root it had).
  TQlbAdlModel& LinkModel() { return linkModel_; }
  const TQlbAdlModel& LinkModel() const { return linkModel_; }
  // Refreshes the slots, index bytes and linked-table names of the Link and
  // Relation columns of every open relation from the first slot to 254, and
  // each engine table's links-resolved flag and set of linked slots.
  void ResolveLinkColumns(int32_t firstSlot) override;
  // out := the set with, for each member, every master along its chain in
  // the model (at most 254 steps from each member).
  void ExpandLinkedRelations(const TQlbAdlModel& model, const TQlbRelationSet& set, TQlbRelationSet& out) const;
  // One side (1 or 2) of a join text " Table[columns]= Table[columns]"
  // compiled against its table: the compile's result (0 or above) and the
  // slot; -54 without "=", -2 without brackets, -58 for a table not open
  // (recorded), or the compiler's error.
  TQlbResult CompileLinkSide(int32_t side, std::u16string_view text, TQlbLinkKeyDef& key, int32_t& slot) override;
  // True for a slot that OpenAlias filled and that still holds that alias.
  bool IsAliasSlot(int32_t slot) const override;
  // The engine table's links-resolved flag (false for other relations).
  bool LinksResolved(int32_t slot) const override;
  // True for an engine table whose data file is a relation table (".rel").
  bool IsRelationTable(int32_t slot) const override;
  int32_t SearchRelationTables(uint16_t mainTable, uint16_t dictionaryTable, std::u16string_view searchText,
                               TQlbBitArray& result, int64_t fieldMask, std::span<const uint16_t> relationTables,
                               std::u16string_view operatorChars, std::u16string_view extraWordChars) override;

  // The session's private folder for temporary tables (made on first use);
  // empty when it cannot be made.
  const std::string& TempDirectory();

 private:
  friend class TQlbUnlockThread;
  TQlbResult CommitTogether(const std::vector<TQlbTable*>& locked, const std::vector<TQlbTable*>& unlocked,
                            std::unique_ptr<TQlbCommitRecord>& record, TQlbTable*& anchor);
  // Read and write lock counts of each slot.
  using THeldLocks = std::vector<std::pair<int32_t, int32_t>>;
  // EndTransaction under the locks a caller held before the transaction
  // began (none: empty): those neither refuse the end nor are given back.
  TQlbResult EndTransactionUnder(bool commit, const THeldLocks& held);
  // Starts the unlock thread if needed and wakes it; a table's watcher.
  void OsLockTaken();

  // The unlock thread's scan; the caller holds no lock.
  // True when a table still holds a lock to look at again.
  bool ReleaseIdleTables(uint32_t now) EXCLUDES(lock_);
  TQlbResult OpenDatabaseFiles();
  void OpenSystemTables(TQlbResult& result);
  int16_t AddDefaultAccessor(int32_t slot);
  void RemoveTempDirectory();
  IQlbSessionTable* SessionTable(int32_t slot) const;
  // The occupied slots that were not in the set.
  TQlbRelationSet SlotsAddedSince(const TQlbRelationSet& before) const;
  // Adds the slot's table to the unlock thread's scan, or takes it out.
  void SetIdleTarget(int32_t slot, bool scanned);
  // The relation's Close with no exception let out.
  TQlbResult CloseGuarded(TQlbRelation& relation);
  // RenameTable's work, which may raise.
  TQlbResult RenameOpenedTable(std::u16string_view oldName, std::u16string_view newName,
                               std::u16string_view password);

  std::string location_;
  bool systemTables_ = false;
  TQlbEngine& engine_;
  std::unique_ptr<TQlbServices> services_;
  // The lock files of the tables closed while the database stays open: let
  // go of with the file systems, and outliving the relations.
  TQlbKeptLockFiles keptLockFiles_;
  // A table whose files are renamed, replaced or deleted leaves no lock
  // files under a name that no longer has a table.
  struct TKeptLockFilesRelease {
    TQlbKeptLockFiles& Files;
    ~TKeptLockFilesRelease() { Files.Release(); }
  };
  // Entry s - 1 holds slot s; guarded by lock_ for changes and for the
  // unlock thread's reads.
  std::vector<std::unique_ptr<TQlbRelation>> relations_;
  std::array<IQlbSessionTable*, kSlotListSize> tables_{};
  // Entry s - 1: slot s holds a table opened for statements (the session
  // thread's alone).
  std::array<bool, kSlotListSize> statementTables_{};
  // The tables the unlock thread may offer their idle release: only open
  // ones, never one that is being opened or closed.
  std::array<IQlbSessionTable*, kSlotListSize> idleTargets_ GUARDED_BY(lock_){};
  std::unique_ptr<TQlbDbContext> context_;
  // Held only to start or take the thread, never while waiting on another lock.
  mutable std::mutex threadMutex_;
  std::unique_ptr<TQlbUnlockThread> unlockThread_;
  bool unlockThreadAllowed_ = false;  // from a successful open to the close
  TvrCriticalSection lock_;
  TQlbRelationSet openRelations_;
  std::atomic<uint64_t> linkLayoutGeneration_{1};
  void NoteLinkLayoutChanged() { linkLayoutGeneration_.fetch_add(1, std::memory_order_relaxed); }
  std::string tempDirectory_;
  std::u16string tempKey_;
  bool registeredId_ = false;
  int32_t sessionId_ = 0;

  TTableMaker tableMaker_;
  TAliasMaker aliasMaker_;
  TAccessorMaker accessorMaker_;
  TTableCreator tableCreator_;
  TPasswordCallback passwordCallback_;

  // Table creation.
  class TCreationSlot;
  // The candidate keys, checks and foreign keys compiled against the new
  // table in its slot; the checks go into its data file.
  TQlbResult CheckDefinitions(TQlbTable& table, int16_t slot, const TQlbNamedDefs* candidateKeys,
                              const TQlbNamedDefs* checks, const TQlbNamedDefs* foreignKeys);
  std::u16string SessionTablePath(TQlbRelation& relation) const;

  // System tables.
  // The default accessor of the system table while the session keeps them.
  TQlbAccessor* SystemTableRows(std::string_view tableName) const;

  // Link model.
  // The slot of the open relation whose file has the name, 0 when none.
  int32_t RelationFileSlot(std::string_view fileName) const;
  TQlbAdlModel linkModel_{*this};
  // The slots OpenAlias filled; a slot counts only while it holds the same
  // relation.
  std::array<const TQlbRelation*, kSlotListSize> aliases_{};

  // ---- table alteration, deletion and renaming (QlbLocSess_alter.cpp)
  // One alteration's run, step by step.
  friend class TQlbAlteration;
  struct TAsideFile {
    std::string Original;
    std::string Aside;
  };
  // 183 while a transaction runs; 34 in a read-only session when the
  // operation changes files. Recorded with the name.
  TQlbResult RefuseTableChange(std::string_view name, bool changesFiles);
  // The slot of the engine table whose data file the name resolves to, else
  // that of the relation of the name; 0 when none.
  int32_t SlotOfTableFile(std::string_view name) const;
  // Told every (file, aside name) pair before the first file moves; false
  // stops the move.
  using TAsideMarker = std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>;
  TQlbResult MoveTableAside(int32_t slot, const std::vector<std::string>& dropLater, std::vector<TAsideFile>& moved,
                            const TAsideMarker& mark);
  // `tableHeld`: the caller has the table open for itself already.
  void RecoverAlteration(const std::string& path, bool tableHeld = false);
  // An alteration of the table runs, or died and waits for its recovery.
  bool AlterationPending(const std::string& path);
  void PutBack(const std::vector<TAsideFile>& moved);
  void RemoveWorkTable(std::string_view workPath, std::u16string_view password,
                       const std::vector<std::string>& keptFiles);
};

// The local session of the number registered in the engine; a session of another kind
// raises EvrException (invalid cast), an unused number gives none.
TQlbLocalSession* GetLocalSession(TQlbEngine& engine, int32_t sessionNumber);
// The same without raising: none for any other kind of session.
TQlbLocalSession* FindLocalSession(TQlbEngine& engine, int32_t sessionNumber);

// ===== Reference checks of a record image (QlbLocSess_references.cpp) =====
// The mode of the check before a record is stored (the calculation mask of
// that moment).
inline constexpr int32_t kReferencesBeforePost = 6;
// Checks the record image for the relation in the slot. Mode 6 first fills
// the empty Link columns whose calculation runs before a store, then
// refuses a Link value that names no record of its open target table (-179,
// recorded with the column's name). Other modes check nothing. 0, or a
// negated engine error.
TQlbResult CheckSessionReferences(TQlbEngine& engine, uint16_t sessionNumber, uint16_t slot,
                                  uint8_t* record, int32_t mode);

// Stand-ins for the compiler and interpreter of the engine language until
// the language exists: every operation fails with engine error 135.
class TQlbMissingCoder : public TQlbCoder {};
class TQlbMissingSolver : public TQlbSolver {
 public:
  void RecordError(int16_t code, std::string_view detail) override;
};

}  // namespace qlb
