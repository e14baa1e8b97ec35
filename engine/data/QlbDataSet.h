// The dataset layer's engine components: the database component that owns an
// engine session, and the dataset that shows one engine cursor through the
// base's record-buffer protocol.
#pragma once

#include "api/QlbEng.h"
#include "data/DataSetBase_links.h"
#include "data/DataSetBase_params.h"

namespace qlb::data {

class TQlbDatabase;
class TQlbDataSet;

// ----- QlbDataSet_database.cpp: the database component, its error class and the database list -----

enum class TQlbDatabaseType { dbtDirectory, dbtSingleFile };
enum class TQlbFlushMode { tfmDefault, tfmSecure, tfmFast };

// (Sender, TableName, Key, Retry): Sender is the database when a table open
// asks, none when the engine asks through the session's password callback.
using TQlbPasswordEvent =
    std::function<void(TComponent* sender, const std::string& tableName, std::u16string& key, bool& retry)>;

// An engine API result that failed, with the session's recorded error.
class EQuillbaseError : public EDatabaseError {
 public:
  EQuillbaseError(const std::string& message, int16_t errorCode, int16_t sessionErrorCode);
  // The engine API result (negative).
  int16_t ErrorCode() const { return errorCode_; }
  // The session's recorded error: a negated engine message number, 0 when none.
  int16_t SessionErrorCode() const { return sessionErrorCode_; }

 private:
  int16_t errorCode_;
  int16_t sessionErrorCode_;
};

// The connection component: owns one engine session on the database at
// Location, opens tables for the table component, runs stand-alone SQL and
// closes its datasets when it disconnects.
class TQlbDatabase : public TCustomConnection {
 public:
  explicit TQlbDatabase(TComponent* owner);
  // Closes a connected component and leaves DatabaseList.
  ~TQlbDatabase() override;
  TQlbDatabase(const TQlbDatabase&) = delete;
  TQlbDatabase& operator=(const TQlbDatabase&) = delete;

  bool AutoDatabaseName() const { return autoDatabaseName_; }
  void SetAutoDatabaseName(bool value);
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value);
  const std::string& Location() const { return location_; }
  void SetLocation(const std::string& value);
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  TQlbDatabaseType DatabaseType() const { return databaseType_; }
  void SetDatabaseType(TQlbDatabaseType value);
  int32_t IndexPageSize() const { return indexPageSize_; }
  void SetIndexPageSize(int32_t value);
  int32_t BlobBlockSize() const { return blobBlockSize_; }
  void SetBlobBlockSize(int32_t value);

  TQlbFlushMode FlushMode = TQlbFlushMode::tfmDefault;
  TQlbPasswordEvent OnPassword;

  // The engine session, 0 while disconnected.
  QlbEng::TQlbHandle SessionHandle() const { return sessionHandle_; }
  // Set on a database a dataset created for itself.
  bool Implicit() const { return implicit_ != 0; }
  int32_t SessionId() const { return sessionId_; }
  // The session status byte and the database level read after opening.
  uint8_t SessionStatus() const { return sessionStatus_; }
  uint8_t DatabaseLevel() const { return databaseLevel_; }

  // Runs one stand-alone SQL text through a temporary query and returns the
  // number of rows it changed; the parameters' values go to the equally
  // named parameters of the text (defined with the query, QlbQuery_database.cpp).
  int32_t ExecSQL(const std::string& sql, const TParams* params = nullptr);
  // A relation handle of the table (opened when it is not open yet, with the
  // tables its Link and Relation columns name), or a negative result.
  QlbEng::TQlbHandle OpenTable(const std::string& tableName, const std::u16string& key, bool readOnly,
                               uint16_t flags);
  void CloseUnusedTables();

  // One session transaction around the changes of several datasets and
  // statements: the tables' redo logs keep them until Commit, or undo them
  // all on Rollback. Local sessions only; a failure raises.
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const;

  // The database the dataset of that DatabaseName works on, connected: the
  // one it has, else the one of that name, else a new implicit one at that
  // location, which frees itself with its last dataset.
  static TQlbDatabase& ForDataSet(TQlbDatabase* current, const std::string& databaseName);

  void SetName(const std::string& value) override;
  void UnRegisterClient(TDataSet* client) override;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() const override;
  void Loaded() override;

 private:
  // ----- QlbDataSet_database.cpp
  friend uint16_t DatabasePasswordCallback(uint16_t session, const char16_t* tableName, char16_t* key);
  // "%s_%d" of the name and the counter, and the owner's datasets follow.
  void ApplyAutoName();
  void PointOwnerDataSets();
  // The connected local session, for the transaction calls; raises otherwise.
  TQlbLocalSession& TransactionSession(const char* context) const;
  void EndTransaction(bool commit, const char* context);
  // OpenTable; refused is set when a linked table's stored name leads out
  // of the database, and the open then fails.
  QlbEng::TQlbHandle OpenTableChecked(const std::string& tableName, const std::u16string& key, bool readOnly,
                                     uint16_t flags, bool& refused);
  // Opens the tables the Link and Relation columns of the open table name:
  // 0, or -1 when one was refused.
  TQlbResult OpenLinkedTables(const std::string& tableName, QlbEng::TQlbHandle relation, const std::u16string& key,
                              bool readOnly, uint16_t flags, bool& refused);

  bool autoDatabaseName_ = false;
  std::string databaseName_;
  std::string location_;
  std::string privateDir_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  TQlbDatabaseType databaseType_ = TQlbDatabaseType::dbtDirectory;
  int32_t indexPageSize_ = 4096;
  int32_t blobBlockSize_ = 512;

  QlbEng::TQlbHandle sessionHandle_ = 0;
  uint8_t implicit_ = 0;
  std::string connectionName_;
  int32_t sessionId_ = 0;
  int32_t nameCounter_ = 0;
  uint8_t caseSensitiveNames_ = 0;
  uint8_t caretSwap_ = 0;
  uint8_t fourthOpenOption_ = 0;
  int16_t logLevel_ = 0;
  std::u16string userText_;
  std::u16string passwordText_;
  uint8_t sessionStatus_ = 0;
  uint8_t databaseLevel_ = 0;
  // While its datasets close: an implicit database does not free itself then.
  bool disconnecting_ = false;
};

// Every TQlbDatabase, in creation order; the list does not own them.
// Databases of several threads share it: a database's name and session
// handle change under its lock, and a look at another thread's database
// holds it.
TvrSynchronizedObjectList<TQlbDatabase>& DatabaseList();

// Holds DatabaseList's lock for a scope (re-entrant on its thread).
class TDatabaseListGuard {
 public:
  TDatabaseListGuard() : list_(DatabaseList()) { list_.Acquire(); }
  ~TDatabaseListGuard() { list_.Release(); }
  TDatabaseListGuard(const TDatabaseListGuard&) = delete;
  TDatabaseListGuard& operator=(const TDatabaseListGuard&) = delete;

 private:
  TvrSynchronizedObjectList<TQlbDatabase>& list_;
};

// The position in DatabaseList of the first database other than skip whose
// DatabaseName equals the name ignoring ASCII case, -1 when none.
int32_t FindDatabase(std::string_view name, const TQlbDatabase* skip);

// The open flags of a table: F8F0, the mode's four bits, 100 when the table
// or the database is exclusive, 200 for secure flushing.
uint16_t TableOpenFlags(const TQlbDatabase& database, bool exclusive, int32_t mode, TQlbFlushMode flushMode);

// Raises the engine result with the context: EDatabaseError for the session
// and server results (-105 to -108), else EQuillbaseError with the session's
// recorded error.
[[noreturn]] void RaiseQuillbaseError(int16_t session, const std::string& context, int32_t result);
// The context is the format with each "%s" or "%d" replaced, in order, by
// the next argument (numbers are given as their text).
[[noreturn]] void RaiseQuillbaseErrorFmt(int16_t session, std::string_view format,
                                         std::initializer_list<std::string_view> args, int32_t result);
// Raises through RaiseQuillbaseErrorFmt only when the result is negative.
void CheckQuillbaseResult(int32_t result, int16_t session, std::string_view format,
                          std::initializer_list<std::string_view> args);

// The session's password callback: asks the OnPassword handler of the
// session's database; 0 with at most 80 characters of key in the buffer
// when the handler wants the open tried again, else 1.
uint16_t DatabasePasswordCallback(uint16_t session, const char16_t* tableName, char16_t* key);

// ----- QlbDataSet.cpp (record buffers and navigation), QlbDataSet_fields.cpp (editing and field values),
// QlbDataSet_filters.cpp (filters, Locate, Lookup): the dataset -----

// ---- Types and maps (QlbDataSet_fields.cpp)

// The dataset's own column types (a field definition's DataTypeQlb).
enum TQlbDataType : uint8_t {
  dtUnknown,
  dtString,
  dtInteger,
  dtSmallInt,
  dtFloat,
  dtByte,
  dtBoolean,
  dtDate,
  dtMemo,
  dtEnum,
  dtAutoInc,
  dtLink,
  dtBlob,
  dtTime,
  dtRelation,
  dtDateTime,
  dtWideString,
  dtWideMemo,
  dtLargeInt,
  dtGuid,
};

// The engine type of a dataset type for new tables; 65535 for dtUnknown.
constexpr uint16_t kNoEngineType = 65535;
uint16_t EngineTypeOfDataType(TQlbDataType type);
TFieldType FieldTypeOfDataType(TQlbDataType type);
// The type of an existing column: Char is a dtString (of size 1); codes that
// name no storable type are dtUnknown.
TQlbDataType DataTypeOfEngineType(uint16_t engineType);
TQlbDataType DataTypeOfFieldType(TFieldType type);
// The engine type of a parameter's field type; -1 when there is none.
int32_t EngineTypeOfFieldType(TFieldType type);

using TResolveLinkEvent = std::function<void(TComponent* sender, int32_t fieldNo, const std::u16string& linkInfo,
                                             int32_t& recordId, bool& cancel)>;
using TQlbProgressEvent = std::function<void(TComponent* sender, uint8_t percentDone, bool& stop)>;

class TQlbFieldDefs;

// The engine's side of one field definition of the dataset: it stands beside
// the base's definition of the same field (found by its ID) and carries
// what the engine column adds.
class TQlbFieldDef : public TCollectionItem {
 public:
  // Column flags as the engine describes them.
  static constexpr uint16_t kFlagCalculated = 0x0001;
  static constexpr uint16_t kFlagNullByte = 0x0008;
  static constexpr uint16_t kFlagNotRequired = 0x0020;
  static constexpr uint16_t kFlagSpecial = 0x0040;

  // Makes its base definition in the dataset's FieldDefs.
  explicit TQlbFieldDef(TCollection* collection);

  // Read and written through the base's definition.
  const std::string& Name() const;
  void SetName(const std::string& value);
  int32_t Size() const;
  void SetSize(int32_t value);
  int32_t Precision() const;
  void SetPrecision(int32_t value);
  bool Required() const;
  void SetRequired(bool value);
  // Writing sets the base's type as well; reading follows the base
  // type when the two no longer correspond.
  TQlbDataType DataTypeQlb();
  void SetDataTypeQlb(TQlbDataType value);
  bool IsSpecial() const { return (Flags & kFlagSpecial) != 0; }
  void SetIsSpecial(bool value);

  // Raises "FieldDef does not exist." when the base's definition is gone.
  TFieldDef& FieldDef() const;
  int32_t FieldDefId() const { return fieldDefId_; }
  // From a TQlbFieldDef or a base TFieldDef.
  void Assign(const TCollectionItem& source) override;
  std::string DisplayName() const override;

  // 1-based column number in the table; 0 when not read from a cursor.
  uint16_t ColumnNo = 0;
  std::string CalcExpression;
  // Enum value list, Link or Relation target table, RecordId definition.
  std::string Specification;
  uint16_t RecordOffset = 0;
  uint16_t Width = 0;
  uint16_t Flags = 0;

 private:
  TQlbFieldDefs& Owner() const;

  TQlbDataType dataTypeQlb_ = dtUnknown;
  int32_t fieldDefId_ = -1;
};

// One TQlbFieldDef for every entry of the dataset's FieldDefs.
class TQlbFieldDefs : public TCollection {
 public:
  TQlbFieldDefs(TDataSet* dataSet, TFieldDefs* fieldDefs);

  TQlbFieldDef* Items(int32_t index) const;
  TQlbFieldDef* AddFieldDef();
  // The definition of the data field number, nullptr when none.
  TQlbFieldDef* ByFieldNo(int32_t fieldNo) const;
  TDataSet* DataSet() const { return dataSet_; }
  TFieldDefs& FieldDefs() const { return *fieldDefs_; }
  // From a TQlbFieldDefs or a base TFieldDefs, entry by entry inside one
  // update bracket; any other collection as the collection copies.
  void Assign(const TCollection& source) override;

 protected:
  std::unique_ptr<TCollectionItem> NewItem() override;

 private:
  TDataSet* dataSet_ = nullptr;
  TFieldDefs* fieldDefs_ = nullptr;
};

// A string field that, on a Link column, reads and writes the linked
// record number as its integer.
class TQlbStringField : public TStringField {
 public:
  explicit TQlbStringField(TComponent* owner);
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
};

// The engine keeps a signed column's lowest value for itself and refuses
// it: the integer fields' ranges start one above it, so that a refusal
// names the range that holds.
class TQlbSmallintField : public TSmallintField {
 public:
  explicit TQlbSmallintField(TComponent* owner) : TSmallintField(owner) {}

 protected:
  int64_t LowestValue() const override { return INT16_MIN + 1; }
};

class TQlbIntegerField : public TIntegerField {
 public:
  explicit TQlbIntegerField(TComponent* owner) : TIntegerField(owner) {}

 protected:
  int64_t LowestValue() const override { return INT32_MIN + 1; }
};

class TQlbLargeIntField : public TLargeintField {
 public:
  explicit TQlbLargeIntField(TComponent* owner);
  void SetAsVariant(const TQlbValue& value) override;

 protected:
  int64_t LowestValue() const override { return INT64_MIN + 1; }
};

// A blob field whose wide text is its bytes read as UTF-16.
class TQlbBlobField : public TBlobField {
 public:
  explicit TQlbBlobField(TComponent* owner);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::u16string AsWideString() const override;
  void SetAsWideString(const std::u16string& value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;
};

// ---- Caches of a record buffer's blob and relation values (QlbDataSet_blobs.cpp)

struct TQlbBlobCacheEntry {
  std::vector<uint8_t> Bytes;
  bool Loaded = false;
  bool Modified = false;
};
// One entry per blob field of the dataset; empty = a free slot.
using TQlbBlobCacheSlot = std::vector<TQlbBlobCacheEntry>;

struct TRelation {
  // -1 for an item added in this edit.
  int32_t StoredNo = 0;
  // 0 = removed.
  int32_t CurrentNo = 0;
  std::string Text;
};
struct TRelations {
  std::vector<TRelation> Items;
};
// One TRelations per relation field (by field number); empty = a free slot.
using TQlbRelationCacheSlot = std::vector<std::unique_ptr<TRelations>>;

// ---- Foreign key definitions (QlbDataSet_table.cpp reads and writes them)

enum TQlbForeignKeyAction : uint8_t { tiaReject, tiaSetNull, tiaSetDefault, tiaCascade };

// (The engine's own qlb::TQlbForeignKeyDef is the key definition of a table.)
class TQlbForeignKeyDef : public TNamedItem {
 public:
  using TNamedItem::TNamedItem;
  // Field lists separated by ";".
  std::string ParentTableName;
  std::string ParentFields;
  std::string ChildFields;
  TQlbForeignKeyAction UpdateAction = tiaReject;
  TQlbForeignKeyAction DeleteAction = tiaReject;

  void Assign(const TCollectionItem& source) override;
};

class TQlbForeignKeyDefs : public TDefCollection {
 public:
  TQlbForeignKeyDefs(TDataSet* dataSet, TComponent* owner);
  TQlbForeignKeyDef* Items(int32_t index) const;
  TQlbForeignKeyDef* AddForeignKeyDef();

 protected:
  std::unique_ptr<TCollectionItem> NewItem() override;
};

// ---- The dataset

// The common base of the table and query components: the base's
// record-buffer protocol on one engine cursor, which the descendant opens in
// CreateCursorHandle. A bookmark is the 4-byte engine record number.
//
// Record buffer (BufferSize bytes):
//   0                     RecordSize   the engine record, as the cursor gives and takes it
//   RecordSize            CalcFieldsSize  calculated fields (has-value byte, value)
//   InfoOffset + 0        4   blob-cache slot, -1 = none
//   InfoOffset + 4        4   relation-cache slot, -1 = none
//   InfoOffset + 8        4   position shown as RecNo, 0 = not yet known
//   InfoOffset + 12       1   bookmark flag
//   InfoOffset + 13       4   bookmark: the engine record number
//   InfoOffset + 17       1   deleted flag: 1 when the engine reported the record deleted
//   InfoOffset + 18       6   unused
// where InfoOffset = RecordSize + CalcFieldsSize.
class TQlbDataSet : public TDataSet {
 public:
  static constexpr int32_t kBlobSlotAt = 0;
  static constexpr int32_t kRelationSlotAt = 4;
  static constexpr int32_t kPositionAt = 8;
  static constexpr int32_t kBookmarkFlagAt = 12;
  static constexpr int32_t kBookmarkAt = 13;
  static constexpr int32_t kDeletedAt = 17;
  static constexpr int32_t kInfoSize = 24;
  static constexpr int32_t kBookmarkBytes = 4;
  // A bookmark handed out: the record number, then how many renumberings
  // the dataset had heard of when it was taken (both 32-bit, little-endian).
  static constexpr int32_t kBookmarkSize = 8;
  // Renumberings kept for translating bookmarks; half of them are dropped
  // when the log is full, and older bookmarks are then lost.
  static constexpr size_t kRenumberLogSize = 65536;
  static constexpr int32_t kScratchBufferSize = 512;
  static constexpr int32_t kCacheGrowth = 100;

  // Navigation states: where the cursor stands relative to the records.
  enum TNavigationState : uint8_t { nsPositioned = 0, nsBeforeFirst = 1, nsAfterLast = 2 };

  explicit TQlbDataSet(TComponent* owner);
  // Closes an active dataset.
  ~TQlbDataSet() override;

  // From any dataset: Filtered; from a TQlbDataSet also the database name,
  // the cache-blobs flag, ForeignKeyDefs, OnResolveLink, OnProgress and the
  // word filter.
  void Assign(const TComponent& source) override;

  const std::string& DatabaseName() const { return databaseName_; }
  // A changed name closes an active dataset, drops the database and opens
  // the dataset again.
  void SetDatabaseName(const std::string& value);
  TQlbDatabase* Database() const { return database_; }
  // "5.0.10/" and the engine API version.
  std::string Version() const;
  void SetVersion(const std::string& value) { (void)value; }
  TQlbFieldDefs& FieldDefsQlb() { return *fieldDefsQlb_; }
  TQlbForeignKeyDefs& ForeignKeyDefs() { return *foreignKeyDefs_; }
  bool CacheBlobs() const { return cacheBlobs_; }
  void SetCacheBlobs(bool value) { cacheBlobs_ = value; }
  QlbEng::TQlbHandle CursorHandle() const { return cursorHandle_; }
  int16_t TableLevel() const { return tableLevel_; }

  TResolveLinkEvent OnResolveLink;
  TQlbProgressEvent OnProgress;

  bool IsSequenced() override;
  int32_t GetRecNo() override;
  void SetRecNo(int32_t value) override;
  int32_t GetRecordCount() override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int32_t CompareBookmarks(const TBookmark& first, const TBookmark& second) override;

  // -1 for an empty dataset, 0 while inserting, else the active record's
  // engine record number.
  int32_t CurrentRecordNumber();

  // The cursor's renumbering notice: the record now numbered newNo (the
  // number of a deleted record) was numbered oldNo. Marks buffers of the
  // deleted record and moves the others' bookmarks.
  static void RenumberCallback(uint16_t session, int16_t cursor, int32_t newNo, int32_t oldNo);
  // The record number a bookmark's record carries now: its number moved
  // through the renumberings since it was taken; 0 when the record was
  // deleted or the renumberings are no longer known.
  int32_t BookmarkRecordNumber(const void* bookmark) const;

  // ----- QlbDataSet_fields.cpp
  bool GetFieldData(TField* field, void* buffer) override;
  bool GetFieldData(TField* field, void* buffer, bool nativeFormat) override;
  void SetFieldData(TField* field, const void* buffer) override;
  void SetFieldData(TField* field, const void* buffer, bool nativeFormat) override;
  TFieldClassFactory GetFieldClass(TFieldType fieldType) const override;

  // ----- QlbDataSet_blobs.cpp
  // A stream on the blob field's value in the record buffer of the current
  // state; writing needs the edit or insert state.
  std::unique_ptr<TvrStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;

  // ----- QlbDataSet_filters.cpp
  const std::u16string& FilterW() const { return filterTextW_; }
  const std::u16string& WordFilter() const { return wordFilter_; }
  void SetFiltered(bool value) override;
  void SetFilterText(const std::string& value) override;
  void SetFilterOptions(TFilterOptions value) override;
  void SetOnFilterRecord(TFilterRecordEvent value) override;
  bool Locate(const std::string& keyFields, const TQlbValue& keyValues, TLocateOptions options) override;
  TQlbValue Lookup(const std::string& keyFields, const TQlbValue& keyValues,
                   const std::string& resultFields) override;
  virtual void ApplyFilter(const std::u16string& filterText, const std::u16string& wordFilter,
                           TFilterOptions options);
  virtual void SetFilterTextW(const std::u16string& text);
  virtual void SetWordFilter(const std::u16string& text);
  // The condition literal of a value for the definition's type.
  std::u16string LiteralOf(const TQlbValue& value, TQlbFieldDef& fieldDef);

 protected:
  // ----- QlbDataSet.cpp
  // Opens the engine cursor and stores its handle; base: nothing.
  virtual void CreateCursorHandle() {}
  // The order that bookmarks are compared in.
  virtual std::string GetCompareOrder();
  // Finds the database of DatabaseName (an implicit one when none has the
  // name) and connects it.
  void ConnectDatabase();
  // The session of the database, for raising engine results.
  int16_t SessionHandle() const;
  // Raises a negative engine result with the context.
  [[noreturn]] void RaiseError(const std::string& context, int32_t result) const;

  void OpenCursor(bool infoQuery) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursorHandle_ > 0; }
  void InternalHandleException() override {}
  void RefreshInternalCalcFields(TRecordBuffer buffer) override { (void)buffer; }
  TRecordBufferHolder AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer buffer) override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  int32_t GetRecordSize() override { return recordSize_; }
  void GetBookmarkData(TRecordBuffer buffer, void* data) override;
  void SetBookmarkData(TRecordBuffer buffer, const void* data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) override;
  void InternalGotoBookmark(const void* bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void InternalFirst() override;
  void InternalLast() override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck) override;
  bool GetCurrentRecord(TRecordBuffer buffer) override;
  void InternalRefresh() override;
  bool GetCanModify() const override { return canModify_; }
  void ClearCalcFields(TRecordBuffer buffer) override;

  // The fields of a buffer's info block.
  int32_t BufferPosition(TRecordBuffer buffer) const;
  void SetBufferPosition(TRecordBuffer buffer, int32_t value);
  int32_t BufferBookmark(TRecordBuffer buffer) const;
  void SetBufferBookmark(TRecordBuffer buffer, int32_t value);
  bool BufferDeleted(TRecordBuffer buffer) const;
  void SetBufferDeleted(TRecordBuffer buffer, bool value);
  // Raises "This record has been deleted" for a buffer with the deleted
  // flag, or whose record the engine found gone (result -11).
  void RefuseDeletedBuffer(TRecordBuffer buffer, TQlbResult result);
  int32_t BlobSlotOf(TRecordBuffer buffer) const;
  int32_t RelationSlotOf(TRecordBuffer buffer) const;
  // Empties and frees the buffer's cache slots.
  void ReleaseBlobSlot(TRecordBuffer buffer);
  void ReleaseRelationSlot(TRecordBuffer buffer);
  // The cursor's record into the buffer, with its record number.
  void FillBuffer(TRecordBuffer buffer);
  // The fetch of GetRecord without the record filter.
  TGetResult FetchRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck);
  // Positions of every buffer, when some buffer's is not known.
  void UpdatePositions();

  // The cursor (0 while closed); the descendant sets it in CreateCursorHandle.
  QlbEng::TQlbHandle cursorHandle_ = 0;
  TNavigationState navigationState_ = nsBeforeFirst;
  // Set at open from the engine; the table component clears it when read-only.
  bool canModify_ = false;
  // The buffer that the record filter judges (the filter state's buffer).
  TRecordBuffer filterBuffer_ = nullptr;

  // ----- QlbDataSet_fields.cpp
  void InternalInitFieldDefs() override;
  TRecordBuffer GetActiveRecBuf() const override;
  void InternalInsert() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  // A data field's value in the record buffer, in the field buffer form.
  bool ReadColumn(TRecordBuffer recordBuffer, TField* field, void* buffer);
  void WriteColumn(TRecordBuffer recordBuffer, TField* field, const void* buffer);
  // The record number of a Link text (OnResolveLink for a text without an
  // exact match).
  int32_t ResolveLink(TField* field, TQlbFieldDef& fieldDef, const std::u16string& text);

  // ----- QlbDataSet_filters.cpp
  bool FindRecord(bool restart, bool goForward) override;
  // Installs the filter when it is not installed yet.
  void InstallFilter();
  // Engine filter flags of the filter options.
  uint16_t FilterFlags(TFilterOptions options) const;
  // Moves in the direction until a record the record filter accepts; the
  // last engine result.
  int32_t Walk(int32_t direction, bool restart, bool marks);
  // Searching by key for Locate (positioning) and Lookup.
  bool SearchByKey(const std::string& keyFields, const TQlbValue& keyValues, TLocateOptions options,
                   bool positioning);
  // A wide key text the engine cannot match without regard to case (its
  // collation compares the letters beyond Latin-1 by their codes), folded
  // to lower case, and its field.
  struct TFoldedKey {
    TField* Field = nullptr;
    std::u16string Text;
  };
  // Whether the buffer's fields hold the folded keys (as prefixes with
  // partial true), compared in lower case.
  bool HoldsFoldedKeys(TRecordBuffer buffer, const std::vector<TFoldedKey>& keys, bool partial);

  bool filterInstalled_ = false;
  std::u16string filterTextW_;
  std::u16string wordFilter_;

  // ----- QlbDataSet_table.cpp: the progress bridge of index, full-text and
  // word-filter calls (1 when the running dataset's OnProgress says stop),
  // and the table component's key buffers
  static int32_t ProgressCallback(int32_t done, int32_t total);
  TRecordBufferHolder keyBuffers_[3];
  int32_t keyBufferIndex_ = 0;

  // ----- QlbDataSet_blobs.cpp
  std::vector<TQlbBlobCacheSlot> blobCache_;
  std::vector<TQlbRelationCacheSlot> relationCache_;

  // blobs
  friend class TQlbBlobStream;
  // The field's entry in the buffer's blob-cache slot (a slot is taken when
  // the buffer has none), filled from the engine on first use.
  TQlbBlobCacheEntry& GetBlobValue(TRecordBuffer buffer, TField* field);
  // The field's place among the dataset's blob fields.
  int32_t BlobIndexOf(const TField* field) const;
  // The engine's value of the column at the cursor's record.
  std::vector<uint8_t> ReadBlobFromEngine(int32_t columnNo);
  // A Blob value whose header names an outside file: the header and the
  // file's contents, or empty when the file is missing or lies outside the
  // database folder.
  std::vector<uint8_t> ReadLinkedBlobFile(std::vector<uint8_t> value) const;
  // The modified blob values of the buffer to the cursor's record; before
  // the record is posted.
  void WriteBlobs(TRecordBuffer buffer);
  // The relation value of the field in the buffer, loaded on first use;
  // nullptr when the engine has no relation table for it.
  TRelations* GetRelations(TRecordBuffer buffer, TField* field);
  // "/"-joined texts of the partners kept.
  static std::string RelationText(const TRelations& relations);
  bool ReadRelationText(TRecordBuffer buffer, TField* field, std::string& text);
  // Parses the text into the buffer's relation value of the field; nothing
  // for no value.
  void WriteRelationText(TRecordBuffer buffer, TField* field, const char* text);
  // The changed pairs of every relation field of the buffer, under the
  // record id of the record just posted (the cursor's record).
  void WriteRelations(TRecordBuffer buffer);

 private:
  // ----- QlbDataSet.cpp
  // The buffer layout from the record size and the calculated fields.
  void SetBufferLayout(int32_t recordSize);

  // Renumberings heard of (new number, old number), the first one being
  // number renumberBase_ of all.
  std::vector<std::pair<int32_t, int32_t>> renumberings_;
  uint32_t renumberBase_ = 0;
  void NoteRenumbering(int32_t newNo, int32_t oldNo);

  bool cacheBlobs_ = true;
  uint16_t recordSize_ = 0;
  uint16_t infoOffset_ = 0;
  uint16_t relationCacheOffset_ = 0;
  uint16_t infoBlockOffset_ = 0;
  uint16_t bufferSize_ = 0;
  std::unique_ptr<TQlbFieldDefs> fieldDefsQlb_;
  std::unique_ptr<TQlbForeignKeyDefs> foreignKeyDefs_;
  std::vector<uint8_t> scratchBuffer_;
  int16_t tableLevel_ = 0;
  std::string databaseName_;
  TQlbDatabase* database_ = nullptr;

  // fields
  friend class TQlbStringField;
  // The engine definition of a data field; nullptr for other fields.
  TQlbFieldDef* DataFieldDef(const TField* field) const;
  // A data field's definition and engine type, found once and kept until
  // either collection of definitions changes (reopening rebuilds them).
  struct TQlbColumnPlace {
    TQlbFieldDef* Def = nullptr;
    TQlbDataType Type = dtUnknown;
  };
  // nullptr for fields without an engine definition. Every read of a
  // field asks: the kept place is answered inline.
  const TQlbColumnPlace* ColumnPlace(const TField* field) const {
    const auto index = static_cast<size_t>(field->FieldNo()) - 1;
    if (index < columnPlaces_.size() && columnPlaces_[index].Def != nullptr &&
        placesQlbStamp_ == fieldDefsQlb_->ChangeCount() &&
        placesBaseStamp_ == fieldDefsQlb_->FieldDefs().ChangeCount()) {
      return &columnPlaces_[index];
    }
    return FindColumnPlace(field);
  }
  const TQlbColumnPlace* FindColumnPlace(const TField* field) const;
  void ForgetColumnPlaces() const;
  mutable std::vector<TQlbColumnPlace> columnPlaces_;
  mutable uint64_t placesQlbStamp_ = 0;
  mutable uint64_t placesBaseStamp_ = 0;
  bool IsLinkField(const TField* field) const;
  // A Link field's record number straight from the record buffer; false for 0.
  bool ReadLinkNumber(const TField* field, int32_t& recordNo);
  void WriteLinkNumber(TField* field, int32_t recordNo);

  // filters
 protected:
  // The condition Locate and Lookup search with: "$Name=literal" per key
  // field, "not $Name" for a null value, joined by " and ".
  std::u16string KeyCondition(const std::string& keyFields, const TQlbValue& keyValues, TLocateOptions options);

 private:
  // The record filter's answer on the cursor's record, read into the
  // temporary buffer.
  bool AcceptsCurrentRecord();
  // The record filter's answer on the record in the buffer.
  bool JudgeRecord(TRecordBuffer buffer);
};

// ----- QlbDataSet_blobs.cpp: blob streams and relation values -----

// A stream on one blob value of a record buffer, through the dataset's blob
// cache. A value of a Blob column (not Memo or WideMemo) starts with a
// header that positions and sizes leave out:
//   0      2   W, little-endian: even: the data follows at 2, W div 2 is the
//              format code (0 for data written here); odd: a linked file
//   2      2   L: the file name's length            (odd W only)
//   4      L   the file name, relative to the database folder (odd W only)
// A linked file's contents follow the header once read.
class TQlbBlobStream : public TvrStream {
 public:
  // Write modes empty the value; they need the edit or insert state and a
  // field that can be modified.
  TQlbBlobStream(TQlbDataSet& dataSet, TField& field, TBlobStreamMode mode);
  // A stream that wrote tells the field's watchers.
  ~TQlbBlobStream() override;
  TQlbBlobStream(const TQlbBlobStream&) = delete;
  TQlbBlobStream& operator=(const TQlbBlobStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  // Only repositions.
  void SetSize(int64_t size) override;

  uint8_t Format() const { return format_; }
  bool Inline() const { return inline_ != 0; }
  int64_t HeaderSize() const { return headerSize_; }

 private:
  // The cached value; nullptr without a record buffer.
  TQlbBlobCacheEntry* Entry();
  bool IsBlobColumn() const;

  TQlbDataSet& dataSet_;
  TField& field_;
  TRecordBuffer buffer_ = nullptr;
  bool readMode_ = true;
  uint8_t valid_ = 0;
  int64_t headerSize_ = 0;
  int64_t position_ = 0;
  bool modified_ = false;
  uint8_t format_ = 0;
  uint8_t inline_ = 1;
};

// ----- QlbDataSet_table.cpp: the table component -----

// ---- Full-text index definitions

enum TQlbFulltextOption : uint8_t { tfoUpdateDictionary = 1 };
using TQlbFulltextOptions = uint8_t;

class TQlbFulltextIndexDef : public TNamedItem {
 public:
  using TNamedItem::TNamedItem;
  // Separated by ";".
  std::string Fields;
  // The dictionary table.
  std::string Dictionary;
  TQlbFulltextOptions Options = 0;
  uint16_t MinRelevance = 0;

  void Assign(const TCollectionItem& source) override;
};

class TQlbFulltextIndexDefs : public TDefCollection {
 public:
  TQlbFulltextIndexDefs(TDataSet* dataSet, TComponent* owner);
  TQlbFulltextIndexDef* Items(int32_t index) const;
  TQlbFulltextIndexDef* AddFulltextIndexDef();

 protected:
  std::unique_ptr<TCollectionItem> NewItem() override;
};

// While it lives, the dataset is the calling thread's running dataset: the
// progress bridge of engine calls reports to its OnProgress.
class TQlbRunningDataSet {
 public:
  explicit TQlbRunningDataSet(TQlbDataSet* dataSet);
  ~TQlbRunningDataSet();
  TQlbRunningDataSet(const TQlbRunningDataSet&) = delete;
  TQlbRunningDataSet& operator=(const TQlbRunningDataSet&) = delete;

 private:
  TQlbDataSet* previous_;
};

// ---- Master-detail link (QlbDataSet_master.cpp)

class TQlbTable;

// The link of a detail table to its master dataset: a master change applies
// the link again, a master that closes puts the detail back on every record.
class TQlbMasterDataLink : public TMasterDataLink {
 public:
  explicit TQlbMasterDataLink(TQlbTable* table);

  // Set when the link runs through the engine's link columns.
  uint8_t EngineLink = 0;
};

// The table component: a dataset on one engine table of its database. It
// creates and deletes the table from its definitions, reads them back from
// the open table, orders the cursor by IndexName and searches by key.
// (The engine's own table class is qlb::TQlbTable.)
class TQlbTable : public TQlbDataSet {
 public:
  static constexpr int32_t kDefaultCapacity = 10000000;
  static constexpr int32_t kDefaultTableLevel = 4;
  // What an index or full-text index the engine cannot describe shows.
  static constexpr std::string_view kDefectText = "DEFECT, DELETE AND RECREATE";

  explicit TQlbTable(TComponent* owner);
  // Closes an active table.
  ~TQlbTable() override;

  // The dataset part, then every table property and definition collection.
  void Assign(const TComponent& source) override;

  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  const std::string& IndexName() const { return indexName_; }
  // On an open table: selects the index and re-reads the buffers.
  void SetIndexName(const std::string& value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& value);
  // The level of new tables, 1 to 5; after opening, the open table's.
  // (Hides the dataset's read-only level of the same name.)
  int32_t TableLevel() const { return tableLevel_; }
  void SetTableLevel(int32_t value);
  TQlbFulltextIndexDefs& FulltextIndexDefs() { return *fulltextIndexDefs_; }
  TQlbTable* FullTextTable() const { return fullTextTable_; }
  void SetFullTextTable(TQlbTable* value);
  // The index of the word filter at level 4 and above.
  std::string FulltextIndexName;
  // Up to 3 characters; passed to table creation, read back at open.
  std::string LangDriver;
  TQlbFlushMode FlushMode = TQlbFlushMode::tfmDefault;
  // Record capacity of table and index creation; read back at open.
  int32_t Capacity = kDefaultCapacity;
  bool StoreDefs = false;
  // Passed to table creation, read back at open.
  uint8_t EncryptionKind = 0;
  // The key of opening, creating and deleting the table.
  std::u16string TablePassword;
  // 1 opens the table read-only.
  uint8_t OpenOption = 0;

  // The relation handle of the opened table, 0 while none.
  QlbEng::TQlbHandle RelationHandle() const { return relationHandle_; }

  // True when active; else whether the database holds the table.
  bool Exists();
  // Creates the table from FieldDefsQlb, the primary IndexDefs, the
  // Constraints and ForeignKeyDefs, then the other indexes and the full-text
  // indexes; leaves the table closed.
  void CreateTable();
  void DeleteTable();
  // Enters the key state on the cleared search key.
  void SetKey();
  // Searches the search key in IndexName: true and on the record when found.
  bool GotoKey();
  // Post and Cancel of the key state return to browsing.
  void Post() override;
  void Cancel() override;
  // The fields of the first unique index whose fields are all in the
  // dataset; empty when none.
  std::string ProviderKeyFields();
  // The dataset's filter steps, then the word filter.
  void ApplyFilter(const std::u16string& filterText, const std::u16string& wordFilter,
                   TFilterOptions options) override;

  // The name of an index file as a table of the level knows it.
  static std::string IndexFileName(const std::string& name, int32_t level);
  // "$Name,-$Date": the key text of an index definition.
  std::string IndexKeyText(const TIndexDef& def) const;

 protected:
  void CreateCursorHandle() override;
  std::string GetCompareOrder() override;
  void InternalOpen() override;
  void InternalClose() override;
  void UpdateIndexDefs() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  // Opens the table (once more read-only when it cannot be written): the
  // relation handle.
  QlbEng::TQlbHandle OpenTheTable();
  void SelectIndex();
  void CreateIndex(QlbEng::TQlbHandle relation, const TIndexDef& def);
  void ReadIndexDefs(QlbEng::TQlbHandle relation);
  void ReadFulltextIndexDefs(QlbEng::TQlbHandle relation);
  void ReadConstraints(QlbEng::TQlbHandle relation);
  void ReadForeignKeyDefs(QlbEng::TQlbHandle relation);
  void FreeKeyBuffers();

  bool exclusive_ = false;
  bool readOnly_ = false;
  std::string indexName_;
  std::string tableName_;
  int32_t tableLevel_ = kDefaultTableLevel;
  TQlbTable* fullTextTable_ = nullptr;
  std::unique_ptr<TQlbFulltextIndexDefs> fulltextIndexDefs_;
  QlbEng::TQlbHandle relationHandle_ = 0;

  // master-detail
 public:
  TDataSource* MasterSource() const { return masterSource_; }
  // Refuses a source that would close a circle of links; on an open table
  // the link is configured and applied.
  void SetMasterSource(TDataSource* value);
  // ";"-separated master field names; while active, empty when the engine
  // links the tables.
  std::string MasterFields() const;
  void SetMasterFields(const std::string& value);
  // The detail's names of the MasterFields pairs; empty: the same names.
  const std::string& DetailFields() const { return detailFields_; }
  void SetDetailFields(const std::string& value);
  TQlbMasterDataLink& MasterLink() { return *masterLink_; }
  // The link's data source.
  TDataSource* GetDataSource() const override;

 protected:
  void InternalInsert() override;

 private:
  friend class TQlbMasterDataLink;
  // Points the link at the master: through the engine when both are tables
  // that the engine links, else through the master's field values.
  void ConfigureMasterLink();
  // Restricts the cursor to the master's current record's details.
  void ApplyMasterLink();
  // Configures and applies the link while the table opens.
  void OpenMasterLink();
  void MasterChanged();
  void MasterDisabled();
  // "$Detail[fields]=$Master[fields]", or empty when the engine's own links decide.
  std::string LinkExpression(TQlbTable& master);
  // The name of the first RecordId column, or empty.
  std::string RecordIdColumn();

  TDataSource* masterSource_ = nullptr;
  std::string masterFields_;
  std::string detailFields_;
  std::unique_ptr<TQlbMasterDataLink> masterLink_ = std::make_unique<TQlbMasterDataLink>(this);
};

}  // namespace qlb::data
