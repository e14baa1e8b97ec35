// The relation: the abstract base of everything in the engine that has typed
// columns and fixed-length records (the engine table, a query result, an
// alias). The accessor, the script language, SQL and the engine API hold
// relations only through this class: its 84 virtual operations (in a fixed
// order) read and write records, walk indexes, lock and read memo and blob
// values; the shared operations here read and convert column values, keep the
// observers, name, open, rebuild and drop index files, build and compare keys
// and find records by key. It calls the column model, the index files, the
// session's services (error state, options, collation, sorter, stack) and the
// script language through the compiler and interpreter of the services.
//
// The bodies are split by subject: QlbRelation.cpp (object, observers, column
// metadata), QlbRelation_values.cpp (record values and conversion),
// QlbRelation_indexes.cpp (index slots, names, creation, rebuilding) and
// QlbRelation_keys.cpp (keys, ranges and lookups).
//
// Key buffer of an index (key size = key length + 4), little-endian:
//   0   4   record number (u32)
//   4   ... the parts in definition order, each exactly its byte length, in
//           the column layout of its part type; a part whose column has a
//           null-indicator byte ends with that byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbVariant.h"
#include "tables/QlbColumnCodecs.h"
#include "tables/QlbColumns.h"
#include "tables/QlbIndexFile.h"

namespace qlb {

class TQlbServices;
class TQlbCoder;
class TQlbSolver;
class TQlbEncryption;
class TvrFileSystem;
class TQlbBookmarkList;
class TQlbFulltextResult;
class TQlbRelation;
class TRelationList;

// The same type as in QlbRelList.h: (session - 1) * 256 + slot.
using TQlbRelationHandle = int16_t;

// A value of a Memo, Blob or WideMemo column waiting to be written to its
// block file when the record is posted (Memo and Blob use Text, WideMemo
// WideText).
struct TQlbPendingBlob {
  int32_t Column = 0;
  std::string Text;
  std::u16string WideText;
};
using TQlbPendingBlobs = std::vector<TQlbPendingBlob>;

// Progress of long index work: (done, total).
using TQlbProgressCallback = std::function<void(int32_t done, int32_t total)>;

// How a relation tells the accessors and aliases attached to it about
// changes. The relation does not keep its observers alive.
class IQlbRelationObserver {
 public:
  virtual void GetObserverName(std::string& name) = 0;
  // Records first..last changed or moved.
  virtual void RecordsChanged(int32_t first, int32_t last) = 0;
  virtual void RecordChanged(int32_t recordNo) = 0;
  // Re-read after another process changed the relation, or a suspension of
  // notifications ended.
  virtual void Reloaded() = 0;
  virtual void Emptied() = 0;
  // Asked before an index file is dropped; an observer that still needs the
  // index clears the flag.
  virtual void CanReleaseIndex(int16_t indexSlot, bool& allowed) = 0;
  virtual void EventReceived(int32_t event) = 0;
  virtual bool IsEditingRecord(int32_t recordNo) = 0;

 protected:
  ~IQlbRelationObserver() = default;
};

// Memo, Blob, Relation and WideMemo cannot be key parts.
bool IsIndexableType(int32_t type);

// Callbacks of the relation's index files: the relation's read or write lock.
TQlbResult LockRelation(TQlbRelation& relation, bool write);
TQlbResult UnlockRelation(TQlbRelation& relation, bool write);

// The relation list's entry of the handle when it is set and its relation
// is open; none otherwise. The process's list unless one is given.
TQlbRelation* OpenRelationOfHandle(TQlbRelationHandle handle);
TQlbRelation* OpenRelationOfHandle(const TRelationList& list, TQlbRelationHandle handle);

class TQlbRelation {
 public:
  // Index slots and limits.
  static constexpr int32_t kIndexSlotCount = 51;
  static constexpr int32_t kOldIndexSlotCount = 16;  // below level 4
  static constexpr int16_t kNoIndex = -1;
  // Index numbers of the system indexes.
  static constexpr int32_t kSysInrNumber = -1;
  static constexpr int32_t kSysIdNumber = -2;
  static constexpr int32_t kSysPrimaryNumber = -3;
  // Index kinds by name.
  enum : uint8_t {
    kNotAnIndex = 0,
    kUserIndex = 1,
    kTempIndex = 2,
    kLinkSystemIndex = 3,
    kOtherSystemIndex = 4,
  };
  // Open-mode bits.
  static constexpr uint16_t kAccessBits = 0x000F;
  static constexpr uint16_t kIndexRight = 0x0008;  // create and drop lasting indexes
  static constexpr uint16_t kExclusiveBit = 0x0100;
  // Record-number bounds of range keys.
  static constexpr int32_t kUpperRecordNo = 0x7FFFFFFF;
  static constexpr int32_t kLowerRecordNo = 1;
  static constexpr int32_t kNotFound = -kMsgRecordNotFound;  // the record-number walk's end

  explicit TQlbRelation(TQlbServices* services);
  virtual ~TQlbRelation();
  TQlbRelation(const TQlbRelation&) = delete;
  TQlbRelation& operator=(const TQlbRelation&) = delete;

  // ===== The 84 virtual operations, in their fixed order. =====
  // Abstract ones are supplied by every concrete relation.

  // 0: the directory of the relation's files (empty here).
  virtual void GetPath(int16_t indexSlot, std::string& directory);
  // 1: the cipher of the data file, handed to the index files (none here).
  virtual TQlbEncryption* GetEncryption();
  // 2: fills the slot with a new, not yet opened index file object.
  virtual void OpenIndexFile(int16_t indexSlot, std::string_view indexName);
  // True where a lock that takes in another process's deletions drops this
  // relation's rows without telling its accessors (a query's result); a
  // table tells them of every record moved or removed.
  virtual bool RowsGoUntold() const { return false; }
  virtual bool IsOpen() = 0;
  virtual bool IsReadOnly() = 0;
  virtual bool IsExclusive() = 0;
  // The file or relation name.
  virtual void GetName(std::string& name) = 0;
  // The name without extension.
  virtual void GetTableName(std::string& name) = 0;
  virtual int16_t GetLevel() = 0;
  virtual int32_t GetRecordSize() = 0;
  virtual int32_t GetRecordCount() = 0;
  virtual int32_t GetCheckCount() = 0;
  virtual TQlbCheckDef* GetCheck(int32_t n) = 0;
  virtual int32_t GetForeignKeyCount() = 0;
  virtual TQlbForeignKeyDef* GetForeignKey(int32_t n) = 0;
  // 15: nothing here.
  virtual void BroadcastEvent(int32_t event);
  virtual TQlbResult Open(uint16_t openMode) = 0;
  // 17: the calculation summary, the RecordId column and its display text.
  virtual void InitColumns();
  // 18: 0 here.
  virtual TQlbResult CloseFiles();
  virtual int16_t GetFirstIndexNo();
  virtual int16_t GetLastIndexNo();
  virtual TQlbIndexFile* GetIndexFile(int16_t indexSlot);
  // Counts the changes of the index set (an index put into a slot, one
  // removed, all closed): what was derived from it holds while it stays.
  uint64_t IndexGeneration() const { return indexGeneration_; }
  virtual void GetIndexFileName(std::string_view indexName, std::string& fileName);
  // 23: nothing here.
  virtual void PublishChange();
  // 24: the file system that holds index files of the kind (the session's
  // database file system here).
  virtual TvrFileSystem* GetFileSystem(uint8_t indexKind);
  virtual int32_t GetBlobSize(int32_t column, int32_t block) = 0;
  virtual int32_t GetMemoSize(int32_t column, int32_t block) = 0;
  virtual TQlbResult ReadMemo(int32_t column, int32_t block, std::string& text, bool option, int32_t limit) = 0;
  // The first two data bytes, 0 when shorter.
  virtual uint16_t GetBlobFormat(int32_t column, int32_t block) = 0;
  virtual TQlbResult ReadBlob(int32_t column, int32_t block, std::string& data) = 0;
  virtual TQlbResult ReadWideMemo(int32_t column, int32_t block, std::u16string& text) = 0;
  // 31: verifies the relation's files, one report record per problem
  // (columns 1 to 5: table, kind of file, object, severity, message).
  virtual TQlbResult CheckIndex(TQlbRelation& report) = 0;
  // 32: 0 here.
  virtual TQlbResult LoadColumnDefs();
  // 33: CloseFiles, then the columns and the record buffer are freed; a
  // CloseFiles failure is returned at once and changes nothing else.
  virtual TQlbResult Close();
  virtual int16_t GetSpecialIndexNo();
  virtual TQlbResult EmptyTable() = 0;
  virtual TQlbResult Flush(bool flag) = 0;
  // Drops the unsaved changes of all the relation's files.
  virtual TQlbResult DiscardChanges() = 0;
  virtual void GetSourcePath(int32_t column, std::string& path) = 0;
  virtual void GetColumnOrigin(int32_t column, std::string& tableName, std::string& columnName) = 0;
  // The record limit.
  virtual int32_t GetCapacity() = 0;
  virtual int32_t LookupColumn(std::string_view name) = 0;
  virtual void GetPrimaryKeyDef(TQlbIndexDef& definition) = 0;
  // 43: the first free slot filled with the named index; -67 when none.
  virtual int16_t OpenIndexByName(std::string_view indexName);
  // 44-47: the index walk under a read lock; -95 when the index cannot be
  // opened; 1 when there is no such key.
  virtual TQlbResult FirstKey(int16_t indexSlot, uint8_t* key);
  virtual TQlbResult NextKey(int16_t indexSlot, uint8_t* key);
  virtual TQlbResult LastKey(int16_t indexSlot, uint8_t* key);
  virtual TQlbResult PriorKey(int16_t indexSlot, uint8_t* key);
  // Record numbers, or -19 at the end.
  virtual int32_t FirstRecordNo() = 0;
  virtual int32_t NextRecordNo(int32_t recordNo) = 0;
  virtual int32_t PriorRecordNo(int32_t recordNo) = 0;
  virtual int32_t LastRecordNo() = 0;
  virtual TQlbResult AssignRecordId(uint8_t* record) = 0;
  virtual TQlbResult AdjustRecordIdCounter(const uint8_t* record) = 0;
  virtual TQlbResult ReleaseRecordId(int32_t recordId) = 0;
  // Record number 0 gives a zeroed buffer.
  virtual TQlbResult ReadRecord(int32_t recordNo, uint8_t* record) = 0;
  virtual TQlbResult InitRecord(uint8_t* record) = 0;
  virtual TQlbResult AppendRecord(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending) = 0;
  // 58: rewrites a record (the old image tells what changed); 0 here.
  virtual TQlbResult ModifyRecord(uint8_t* record, const uint8_t* oldRecord, int32_t recordNo,
                                  const TQlbPendingBlobs* pending);
  virtual TQlbResult DeleteRecord(int32_t recordNo, int32_t option) = 0;
  // Runs a deletion (deleting) or a rewrite of a record, which may act on
  // other tables' records, as one change with them; a relation that acts on
  // no other just runs it.
  virtual TQlbResult AsOneChange(bool /*deleting*/, const std::function<TQlbResult()>& change) {
    return change();
  }
  // Fills the calculated columns whose calculation mode meets the mask.
  virtual TQlbResult ComputeCalculations(uint8_t* record, int32_t modeMask) = 0;
  virtual int32_t GetNextRecordId() = 0;
  virtual TQlbResult WriteMemo(uint8_t* record, int32_t column, std::string_view text) = 0;
  virtual TQlbResult WriteBlob(uint8_t* record, int32_t column, std::string_view data) = 0;
  virtual TQlbResult WriteWideMemo(uint8_t* record, int32_t column, std::u16string_view text) = 0;
  // The key text of the record with the RecordId in "sys_Id"; -98 when no
  // record has it.
  virtual TQlbResult GetSystemKeyText(int32_t recordId, std::u16string& text) = 0;
  virtual int32_t FindFulltextIndex(std::string_view name) = 0;
  virtual TQlbResult FulltextSearch(std::string_view name, std::u16string_view searchText, int32_t mode,
                                    TQlbFulltextResult& result) = 0;
  // A 16-bit field of the lock file's status record (0 without a lock file).
  virtual uint16_t GetLockFileStatus() = 0;
  virtual int32_t GetReadLockCount() = 0;
  virtual int32_t GetWriteLockCount() = 0;
  virtual TQlbResult Synchronize() = 0;
  virtual TQlbResult LockReadInternal() = 0;
  virtual TQlbResult LockWriteInternal() = 0;
  virtual TQlbResult EnterTableLock() = 0;
  virtual TQlbResult LockRead() = 0;
  virtual TQlbResult LockWrite() = 0;
  virtual TQlbResult UnlockRead() = 0;
  virtual TQlbResult UnlockWrite() = 0;
  virtual TQlbResult LeaveTableLock() = 0;
  // -105 when another observer holds the record in edit state.
  virtual TQlbResult LockRecordForEdit(int32_t recordNo, IQlbRelationObserver* requester) = 0;
  virtual TQlbResult RenumberRecordLocks(int32_t oldRecordNo, int32_t newRecordNo) = 0;
  virtual TQlbResult UnlockRecordForEdit(int32_t recordNo) = 0;
  // Re-reads after another process changed the relation.
  virtual TQlbResult Resync(uint64_t changeCounter, int32_t indexCount) = 0;

  // ===== Life =====

  // Open, then the table name and the linked table names of Link and
  // Relation columns; on failure Close and the failure.
  TQlbResult OpenRelation(uint16_t openMode);
  // The file part of a name without the extension ".dat" (any letter case).
  static std::string TableNameFromFile(std::string_view fileName);
  void SetRelationSlot(uint16_t slot);
  uint16_t GetRelationSlot() const { return RelationSlot; }
  TQlbRelationHandle GetHandle() const;
  void SetAccessFlags(uint16_t openMode) { OpenMode = openMode; }
  uint16_t GetAccessFlags() const { return OpenMode; }
  TQlbServices* GetServices() const { return Services; }
  const std::string& GetTableNameField() const { return TableName; }
  // The name a refused write gives the relation. A statement's result gives
  // the tables the statement reads: its own file is nothing its caller knows.
  void SetWriteRefusalName(std::string name) { writeRefusalName_ = std::move(name); }
  const std::string& WriteRefusalName() const { return writeRefusalName_.empty() ? TableName : writeRefusalName_; }
  uint8_t* GetRecordBuffer() { return RecordBuffer.get(); }
  // The slots the relation depends on, its own among them.
  const TQlbRelationSet& DependencySet() const { return OwnSlots; }

  // ===== Observers =====

  void AddObserver(IQlbRelationObserver* observer);
  // Safe while the observers are being told about a change.
  void RemoveObserver(IQlbRelationObserver* observer);
  int32_t GetObserverCount() const;
  IQlbRelationObserver* GetObserver(int32_t i) const;
  // resume false: one more suspension; true: one less, and Reloaded to every
  // observer when the last one ends.
  void SetNotificationSuspended(bool resume);
  int32_t GetSuspensionCount() const { return suspensionCount_; }
  void BroadcastChange(int32_t first, int32_t last);
  void NotifyRecordChanged(int32_t recordNo);
  void NotifyReloaded();
  void NotifyEmptied();
  // EventReceived to every observer (used by BroadcastEvent overrides).
  void NotifyEvent(int32_t event);

  // ===== Column metadata (1-based numbers, checked by the caller) =====

  int32_t GetColumnCount() const { return Columns.GetCount(); }
  TQlbColumnDef& GetColumnDef(int32_t n) const { return *Columns.GetItem(n - 1); }
  TQlbColumnType GetColumnType(int32_t n) const { return GetColumnDef(n).Type; }
  void GetColumnName(int32_t n, std::string& name) const { name = GetColumnDef(n).Name; }
  uint32_t GetColumnOffset(int32_t n) const { return GetColumnDef(n).Offset; }
  // Including the null-indicator byte.
  uint16_t GetColumnSize(int32_t n) const { return GetColumnDef(n).Size; }
  bool HasColumnFlag(int32_t n, uint32_t mask) const { return (GetColumnDef(n).Flags & mask) != 0; }
  bool IsColumnNullable(int32_t n) const { return HasColumnFlag(n, kColumnFlagNullByte); }
  bool HasCalculationMode(int32_t mask) const { return (CalculationSummary & mask) != 0; }
  bool HasRecordIdColumn() const { return RecordIdColumn > 0; }
  int16_t GetRecordIdColumn() const { return RecordIdColumn; }
  // Empty outside 1..number of names.
  void GetEnumValueName(int32_t n, int32_t ordinal, std::string& text) const;
  int32_t GetEnumOrdinal(int32_t n, std::string_view text) const;
  static void GetEnumValuesText(const TQlbColumnDef& definition, std::string& text);
  void GetColumnInfo(int32_t n, TQlbColumnInfo& info);
  static void GetColumnInfoOf(int32_t n, TQlbColumnDef& definition, TQlbColumnInfo& info, int32_t level);

  // ===== Column lookup =====

  // 1-based number or 0; exact with the case-sensitive option, else folded.
  int32_t ColumnNoByName(std::string_view name) const;
  // A digit text names a column by number (0 when beyond the columns); else
  // by name, then, with the prefix option, by the beginning of a name.
  int32_t FindColumn(std::string_view name) const;
  int32_t FindColumnNo(std::string_view name) const { return FindColumn(name); }
  // The relation-table file of a table name (cut to 8 characters below level
  // 2, ".rel" appended). 0, or -173 (recorded) for a name that is not an
  // identifier: such a name never becomes a path.
  TQlbResult MakeRelationFileName(std::string_view tableName, std::string& fileName);

  // Records the engine error with the name in the session's error state.
  void SetErrorWithName(int16_t code, std::string_view name);

  // ===== Session options =====

  bool CaseSensitiveNames() const;
  bool CaretSwap() const;
  uint8_t CompareFlags() const;
  bool PrefixMatch() const;

  // ===== Record values and conversion =====

  bool GetStringColumn(const uint8_t* record, int32_t column, std::string& value);
  void SetStringColumn(uint8_t* record, int32_t column, bool isNull, std::string_view value);
  bool GetFloatColumn(const uint8_t* record, int32_t column, double& value);
  // -81 (nothing written) for a value the 6-byte real of old files cannot hold.
  TQlbResult SetFloatColumn(uint8_t* record, int32_t column, bool isNull, double value);
  bool GetSmallIntColumn(const uint8_t* record, int32_t column, int16_t& value);
  void SetSmallIntColumn(uint8_t* record, int32_t column, bool isNull, int16_t value);
  bool GetIntegerColumn(const uint8_t* record, int32_t column, int32_t& value);
  void SetIntegerColumn(uint8_t* record, int32_t column, bool isNull, int32_t value);
  bool GetInt64Column(const uint8_t* record, int32_t column, int64_t& value);
  bool GetLinkColumn(const uint8_t* record, int32_t column, int32_t& value);
  void SetLinkColumn(uint8_t* record, int32_t column, bool isNull, int32_t value);
  bool GetTimeStampColumn(const uint8_t* record, int32_t column, TQlbTimeStamp& value);
  bool GetByteColumn(const uint8_t* record, int32_t column, uint8_t& value);
  bool GetWideStringColumn(const uint8_t* record, int32_t column, std::u16string& value);
  void SetWideStringColumn(uint8_t* record, int32_t column, bool isNull, std::u16string_view value);
  // The value bytes without the null-indicator byte; the destination holds
  // the column's size. Returns the number of bytes copied.
  int32_t GetColumnBytes(const uint8_t* record, int32_t column, uint8_t* destination);
  void GetColumnVariant(const uint8_t* record, int32_t column, TQlbVariant& value);

  int32_t GetColumnBlock(const uint8_t* record, int32_t column);
  void SetColumnBlock(uint8_t* record, int32_t column, int32_t block);
  int32_t GetBlobSizeOfRecord(const uint8_t* record, int32_t column);
  int32_t GetMemoSizeOfRecord(const uint8_t* record, int32_t column);
  uint16_t GetBlobFormatOfRecord(const uint8_t* record, int32_t column);
  TQlbResult ReadMemoOfRecord(const uint8_t* record, int32_t column, bool option, int32_t limit, std::string& text);
  TQlbResult ReadBlobOfRecord(const uint8_t* record, int32_t column, std::string& data);
  TQlbResult ReadWideMemoOfRecord(const uint8_t* record, int32_t column, std::u16string& text);

  // 4, or -1 with the id 0x80000000 without a RecordId column.
  int32_t GetRecordId(const uint8_t* record, int32_t& id);
  // 0, or -1 without a RecordId column; an id below 1 is written as NULL.
  int32_t SetRecordId(uint8_t* record, int32_t id);
  // The RecordId of a record (read under a read lock into the relation's own
  // buffer); -64 without a RecordId column; lock and read failures as they are.
  int32_t GetRecordIdOf(int32_t recordNo);

  // The column in a caller's kind. `size` is the destination's size in bytes
  // for kinds 3 and 5 and in characters plus one for kind 4; the other kinds
  // need the native width (at most 8 bytes, a string column's counted form at
  // most 256). 0; -14 when the type does not support the kind; -81 when the
  // value does not fit the kind (nothing written then).
  TQlbResult GetColumnValue(const uint8_t* record, int32_t column, TQlbValueKind kind, void* destination,
                            int32_t size, bool& present);
  // A caller's value into the column. 0; -14 when the type does not take the
  // kind or a text does not convert; -81 when a number is outside the
  // column's range. Nothing is written on failure, and the null-indicator
  // byte is set from isNull only on success.
  TQlbResult SetColumnValue(uint8_t* record, int32_t column, TQlbValueKind kind, const void* source, bool isNull);
  // A value, converted to the column's type. -47 (recorded) for NULL into a
  // column that refuses it; -50 for an unknown Enum name; -81 for a value
  // outside the column's range; a conversion's own failure. Nothing is
  // written on failure.
  TQlbResult StoreColumnValue(uint8_t* record, int32_t column, const TQlbVariant& value);
  // From a record of another layout. Always 0; a value out of range leaves
  // the destination unchanged.
  TQlbResult CopyColumnValue(const uint8_t* source, const TQlbColumnDef& sourceColumn, int32_t column,
                             uint8_t* destination, int32_t sourceLevel);
  bool CanConvert(TQlbColumnType columnType, TEasyType target);

  bool GetColumnAsText(const uint8_t* record, int32_t column, std::string& text);
  bool GetColumnAsWideText(const uint8_t* record, int32_t column, std::u16string& text);
  // 0, or -55 with message 55 recorded (detail: text " -> " type name).
  TQlbResult SetColumnFromText(uint8_t* record, int32_t column, bool isNull, std::string_view text);
  TQlbResult SetColumnFromWideText(uint8_t* record, int32_t column, bool isNull, std::u16string_view text);

  // The display key of a linked record. 0; -162, -88 or -64 (recorded).
  TQlbResult ReadLinkColumn(int32_t column, int32_t value, std::u16string& text);
  // The RecordId of the linked record of the key text, appended to the
  // linked table when missing; 0 for an empty text or an unresolved link;
  // negative errors as they are.
  int32_t ResolveLinkText(int32_t column, std::u16string_view text);
  // The links of a Relation column from its "/"-separated display keys.
  TQlbResult StoreRelationText(const uint8_t* record, int32_t column, std::u16string_view text);

  // ===== Index slots, names and files =====

  // Slot of an index number (-1, -2, -3 system indexes; n > 0 user
  // indexes); -1 when none.
  int16_t IndexSlotOf(int32_t indexNo) const;
  int16_t GetFreeIndexSlot();
  int32_t GetMaxIndexSlots();
  int32_t GetMaxKeyParts();
  int32_t GetMaxKeySize();
  int32_t GetMaxIndexExpression();
  static uint8_t IndexKindOfName(std::string_view name, int32_t level);
  uint8_t IndexKindOfName(std::string_view name);
  // Whether an index name may become a file name: an identifier from level
  // 4; below it an identifier with an index extension.
  static bool IsSafeIndexName(std::string_view name, int32_t level);
  void GetSystemIndexName(int32_t number, std::string& name);
  int32_t GetSystemIndexNumber(std::string_view name);
  void GetTempIndexName(int32_t n, std::string& name);
  int32_t GetTempIndexNumber(std::string_view name);
  // Options of the text form.
  struct TIndexTextOptions {
    bool NoDollar = false;
    uint8_t LengthMode = 0;  // 0 never, 1 where it differs from the width, 2 always
    bool ColumnNumbers = false;
  };
  void IndexDefToText(const TQlbIndexDef& definition, const TIndexTextOptions& options, std::string& text);
  void GetIndexFieldsText(int16_t indexSlot, const TIndexTextOptions& options, std::string& text);
  // Slot of an index name, -6 when none.
  int16_t IndexNoByName(std::string_view name);
  bool IsIndexOpen(int16_t indexSlot, bool withLock);
  TQlbResult EnsureIndexOpen(int16_t indexSlot, bool withLock);
  // Slot of the new index, or a negated error.
  int16_t CreateIndex(std::string_view indexName, std::string_view description, const TQlbProgressCallback& progress,
                      int32_t expectedCount, bool unique);
  int16_t CreateIndexFile(std::string_view indexName, const TQlbIndexDef& definition,
                          const TQlbProgressCallback& progress, int32_t expectedCount, bool unique);
  int16_t CreateTempIndex(const TQlbIndexDef& definition, bool unique);
  bool RemoveLeftTempIndexFile(std::string_view name);
  // 0, -34 or -116.
  TQlbResult CanDropIndex(int16_t indexSlot);
  void RemoveIndexSlot(int16_t indexSlot);
  bool CloseMarkedIndexes();
  TQlbResult RebuildIndex(int16_t indexSlot, int32_t expectedCount, const TQlbProgressCallback& progress,
                          bool repair);
  int8_t GetSystemIndexSlot(int32_t number) const;

  // ===== Keys, ranges and lookups =====

  // The key of a record with the record number. 0, or a negated engine error
  // (recorded) when an expression or a conversion fails.
  TQlbResult BuildKey(const uint8_t* record, const TQlbIndexDef& definition, uint8_t* key, int32_t recordNo);
  // The key BuildKey makes of a blank record holding the value in the column
  // of a one-part index, written straight into `key` (key length + 4 bytes)
  // where the part is the column's bytes as a record holds them and the value
  // is of the column's kind (no conversion); false otherwise (the key is then
  // no key).
  bool BuildValueKey(const TQlbIndexDef& definition, const TQlbVariant& value, uint8_t* key, int32_t recordNo);
  // True when key a sorts before key b; the flag is cleared when all parts
  // are equal.
  bool CompareKeys(const uint8_t* a, const uint8_t* b, uint8_t& distinct, const TQlbIndexDef& definition);
  // CompareKeys with an index file's definition: a key the file has a shape
  // for is compared through the shape, as the file's tree orders it, without
  // the walk over the parts (range bounds are tested at every step).
  bool CompareIndexKeys(const TQlbIndexFile& file, const uint8_t* a, const uint8_t* b, uint8_t& distinct);
  // -1, 0, 1 for two part values.
  int CompareColumnValues(const uint8_t* a, const uint8_t* b, bool hasNullByte, uint16_t length, uint8_t type);
  // The compare callback of index files and the sorter: the context is a
  // TQlbKeyCompareContext.
  struct TQlbKeyCompareContext {
    TQlbRelation* Relation;
    const TQlbIndexDef* Definition;
  };
  static bool CompareKeysCallback(void* context, const void* a, const void* b, uint8_t* flag, uint32_t datum);
  // Called at each comparison made through CompareKeysCallback (record-set
  // sorts, index rebuilds): lets a test bound the work of a sort.
  std::function<void()> SortCompareHook;
  // The compare callback of the relation's index files: the context is the
  // relation, the datum the index's definition.
  static bool IndexCompareCallback(void* context, const void* a, const void* b, uint8_t* flag, const void* datum);
  // The shape CompareKeys gives the definition's keys: kGeneric unless the
  // key is one integer or 8-bit text part (see TQlbKeyShape).
  TQlbKeyShape KeyShapeOf(const TQlbIndexDef& definition);
  static TQlbKeyShape IndexShapeCallback(void* context, const TQlbIndexDef& definition);
  bool KeysEqual(const uint8_t* a, const uint8_t* b, const TQlbIndexDef& definition);
  bool IsKeyMatch(const uint8_t* a, const uint8_t* b, const TQlbIndexDef& definition);
  bool IsValidKeyDef(const TQlbIndexDef& definition);
  void KeyToRecord(int16_t indexSlot, const uint8_t* key, uint8_t* record);
  // Part number 1..10 and the part's offset after the record number; 0xFFFF
  // when the column is not usable from the key.
  uint16_t KeyPartOfColumn(int32_t column, int16_t indexSlot, uint32_t& offset);
  bool GetKeyPartValue(const uint8_t* key, int16_t indexSlot, TQlbVariant& value, int32_t column, int32_t mode);
  TQlbResult BuildKeyFromValues(int16_t indexSlot, const TQlbVariant* values, int32_t count, uint8_t* key,
                                int32_t recordNo);
  TQlbResult KeyFromText(int16_t indexSlot, char16_t separator, std::u16string_view text, uint8_t* key,
                         int32_t recordNo);
  // Mode 2: the value (key size bytes) is a range key of the text; other
  // modes: the value (4 bytes) is the text as a 32-bit number, and the result
  // is '.' when the text is not one.
  TQlbResult ParseBoundText(int32_t mode, int16_t indexSlot, bool lower, char16_t separator, uint8_t* value,
                            std::u16string_view text);
  TQlbResult BuildRangeKey(uint8_t* key, int16_t indexSlot, bool ascendingSide, int32_t part);
  // The largest (upper) or smallest value of a column type in this table's
  // level (for range bounds); the smallest of a nullable column is NULL
  // where the indexes keep a NULL mark.
  void SetLimitValue(TQlbColumnType type, int32_t maxLength, bool upper, bool nullable, TQlbVariant& value);
  // A number beyond a whole-number column's range, as a key bound: the
  // column's nearest limit, so that a range sought with it holds every row
  // the number's comparison can accept (the caller tests the rows again).
  // True with `bound` set when the value was beyond the range.
  bool ClampToColumnRange(int32_t column, const TQlbVariant& value, TQlbVariant& bound);
  bool IsKeyOutsideRange(int16_t indexSlot, const uint8_t* lower, const uint8_t* upper, const uint8_t* key);
  int32_t FindRecordByKey(const uint8_t* record, int16_t indexSlot);
  // RecordId of the record whose "sys_Id" key equals the text's key; found 2
  // for a hit, 0 when none. -64 (recorded) without "sys_Id".
  int32_t FindByLinkKey(std::u16string_view text, int32_t& found);
  int32_t FindRecordNoById(int32_t recordId);
  int16_t FindIndexByDef(const TQlbIndexDef& definition, bool exact, bool create);
  int16_t FindIndexForFields(std::span<const uint8_t, kShortIndexFieldsBytes> fields, bool exact, bool create);
  int16_t FindIndexByDescription(std::string_view description);
  void GetKeyText(const uint8_t* record, int16_t indexSlot, std::u16string& text);
  // The list's records in the order of the description; the first failure.
  TQlbResult SortRecordSet(std::string_view description, TQlbBookmarkList& list);
  TQlbResult InsertBookmarkSorted(int32_t recordNo, TQlbBookmarkList& list, int16_t indexSlot);

 protected:
  // The session's compiler and interpreter; EQlbEngine 135 when the session
  // has none.
  TQlbCoder& RequireCoder();
  TQlbSolver& RequireSolver();
  // A relation of this session by slot, when it is open; none otherwise.
  TQlbRelation* RelationInSlot(uint16_t slot) const;
  // Frees the record buffer and allocates one of the record size, zeroed.
  void AllocateRecordBuffer();

  TQlbResult BuildKeyNew(const uint8_t* record, const TQlbIndexDef& definition, uint8_t* key, int32_t recordNo);
  void NoteIndexSetChanged() { ++indexGeneration_; }
  TQlbResult BuildKeyOld(const uint8_t* record, const TQlbIndexDef& definition, uint8_t* key, int32_t recordNo);

  // Fields, in the order of the relation's design.
  TQlbServices* Services;  // not owned
  uint16_t OpenMode = 0;
  TQlbColumnDefs Columns;
  int16_t RecordIdColumn = 0;
  uint8_t CalculationSummary = 0;
  std::string TableName;
  std::unique_ptr<uint8_t[]> RecordBuffer;
  int32_t RecordBufferSize = 0;
  std::array<std::unique_ptr<TQlbIndexFile>, kIndexSlotCount> IndexFiles;
  int8_t SysInrSlot = -1;
  int8_t SysIdSlot = -1;
  int8_t SysPrimarySlot = -1;
  int16_t HighestIndexSlot = -1;
  uint16_t RelationSlot = 0;
  TQlbRelationSet OwnSlots;

 private:
  uint64_t indexGeneration_ = 0;
  std::string writeRefusalName_;
  // An index expression and its compiled code.
  struct CompiledExpression {
    std::string Text;
    std::string Code;
  };
  void ClearCompiledExpressions();
  // The compiled code of an index expression, compiled on first use.
  TQlbResult ExpressionCode(std::string_view text, const std::string*& code);
  void EndNotify();

  // The relation's side of its index files: the access brackets take its
  // locks, errors go to the session.
  class TIndexFileOwner : public IQlbIndexFileOwner {
   public:
    explicit TIndexFileOwner(TQlbRelation& relation) : relation_(relation) {}
    int32_t BeginIndexAccess(int32_t flag) override;
    void EndIndexAccess(int32_t flag) override;
    void ReportIndexError(int16_t code, const std::string& indexName) override;

   private:
    TQlbRelation& relation_;
  };

  TIndexFileOwner indexOwner_{*this};
  int32_t suspensionCount_ = 0;
  std::vector<IQlbRelationObserver*> observers_;
  int32_t notifyDepth_ = 0;
  bool observersRemoved_ = false;
  std::vector<std::unique_ptr<CompiledExpression>> expressions_;
  // Scratch space of key building and comparison, kept between calls.
  TQlbVariant scratchValue_;
  TQlbVariant scratchConverted_;
  std::vector<char16_t> wideScratchA_;
  std::vector<char16_t> wideScratchB_;
  std::vector<uint8_t> partScratch_;
};

// The three nested locks of a relation a guard can hold.
enum class TQlbLockKind : uint8_t { kRead, kWrite, kTable };

// Marks a guard that takes over a lock its caller already took.
struct TQlbAdoptLock {};
inline constexpr TQlbAdoptLock kAdoptLock{};

// A lock of a relation for the length of a scope: released on every way out,
// an exception of any kind included, when it was taken (Result() not
// negative). Unlock() gives it back early; Dismiss() hands it on to whoever
// releases it later (a lock list the caller unlocks, a lock operation that
// succeeded). An unlock that raises while an exception is on its way is
// swallowed, so the first exception is the one that arrives. (Exceptions are
// counted only then: counting them as the guard is made cost as much as a
// record read, and guards are made for every one.)
class TQlbRelationLock {
 public:
  TQlbRelationLock(TQlbRelation& relation, TQlbLockKind kind)
      : relation_(&relation), kind_(kind), result_(Take(relation, kind)) {}
  // The lock the caller took, with the result of the call that took it.
  TQlbRelationLock(TQlbRelation& relation, TQlbLockKind kind, TQlbAdoptLock, TQlbResult taken)
      : relation_(&relation), kind_(kind), result_(taken) {}
  TQlbRelationLock(TQlbRelationLock&& other) noexcept
      : relation_(std::exchange(other.relation_, nullptr)), kind_(other.kind_), result_(other.result_) {}
  TQlbRelationLock(const TQlbRelationLock&) = delete;
  TQlbRelationLock& operator=(const TQlbRelationLock&) = delete;
  TQlbRelationLock& operator=(TQlbRelationLock&&) = delete;
  ~TQlbRelationLock() noexcept(false) {
    if (!Held()) return;
    if (std::uncaught_exceptions() == 0) {
      Unlock();
      return;
    }
    try {
      Unlock();
    } catch (...) {
    }
  }

  TQlbResult Result() const { return result_; }
  bool Held() const { return relation_ != nullptr && result_ >= 0; }
  // The unlock's result; 0 when nothing is held.
  TQlbResult Unlock() {
    if (!Held()) return 0;
    TQlbRelation& relation = *std::exchange(relation_, nullptr);
    switch (kind_) {
      case TQlbLockKind::kRead: return relation.UnlockRead();
      case TQlbLockKind::kWrite: return relation.UnlockWrite();
      case TQlbLockKind::kTable: return relation.LeaveTableLock();
    }
    return 0;
  }
  // Unlocks; the write lock's unlock may commit a write outside a
  // transaction, so its failure replaces a successful result.
  TQlbResult UnlockWith(TQlbResult result) {
    const TQlbResult unlocked = Unlock();
    return result >= 0 && unlocked < 0 ? unlocked : result;
  }
  void Dismiss() { relation_ = nullptr; }

 private:
  static TQlbResult Take(TQlbRelation& relation, TQlbLockKind kind) {
    switch (kind) {
      case TQlbLockKind::kRead: return relation.LockRead();
      case TQlbLockKind::kWrite: return relation.LockWrite();
      case TQlbLockKind::kTable: return relation.EnterTableLock();
    }
    return 0;
  }

  TQlbRelation* relation_;
  TQlbLockKind kind_;
  TQlbResult result_;
};

template <TQlbLockKind kKind>
class TQlbScopedRelationLock : public TQlbRelationLock {
 public:
  explicit TQlbScopedRelationLock(TQlbRelation& relation) : TQlbRelationLock(relation, kKind) {}
  TQlbScopedRelationLock(TQlbRelation& relation, TQlbAdoptLock adopt, TQlbResult taken)
      : TQlbRelationLock(relation, kKind, adopt, taken) {}
};
using TQlbReadLock = TQlbScopedRelationLock<TQlbLockKind::kRead>;
using TQlbWriteLock = TQlbScopedRelationLock<TQlbLockKind::kWrite>;
using TQlbTableLock = TQlbScopedRelationLock<TQlbLockKind::kTable>;

// The file a failed write is told by, asked while its exception is handled:
// the container's journal when the container refused it, else `name`.
std::string FailedWriteFile(std::string_view name);

// The first failure of a sequence that goes on after a failure (closing
// every file, every table): its result, and its record in the session's
// error state, which the later failures of the sequence would replace.
class TQlbFirstFailure {
 public:
  explicit TQlbFirstFailure(TQlbServices* services) : services_(services) {}
  void Note(TQlbResult result);
  // In a catch block: the exception that ended the step on the named file
  // is noted; one without an engine number counts as a write failure of
  // that file.
  void NoteCurrentException(std::string_view name);
  // The first failure (0: none), its record put back where a later one
  // replaced it.
  TQlbResult Result();

 private:
  TQlbServices* services_;
  TQlbResult first_ = 0;
  int16_t code_ = 0;
  std::string detail_;
};

}  // namespace qlb
