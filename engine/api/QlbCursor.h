// The local cursor behind an engine API cursor handle: one record accessor
// plus record lists, conditions, orders and master links for the datasets.
// The engine API entries are thin wrappers over it, and the SQL insert
// command copies records through it. It calls the accessor, the relation and
// the local session of the tables layer, the session's compiler and
// interpreter, the SQL parser (filters) and the query execution plan
// (master links).
//
// The bodies are split by subject: QlbCursor.cpp (cursor table,
// construction, record operations, columns, navigation, lists and their
// upkeep, record copying), QlbCursor_filters.cpp (conditions, the record
// scan, filters, marks, locate, order names, word filter) and
// QlbCursor_links.cpp (master links and the linked insert).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/QlbBits.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbResultCodes.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbRelList.h"

namespace qlb {

class TQlbLocalSession;
class TQlbQueryExecutionPlan;
class TQlbRelation;

// (records done, total); a non-zero answer cancels a scan.
using TQlbCursorProgress = std::function<int32_t(int32_t done, int32_t total)>;
// Told when a record of the cursor moved from the old number to the new one.
using TQlbRenumberCallback =
    std::function<void(uint16_t sessionNumber, int16_t cursorHandle, int32_t newRecordNo, int32_t oldRecordNo)>;

class TQlbCursor {
 public:
  static constexpr int32_t kListCapacity = 1000;
  // Condition flags: bits 0..3 the scan's action, then the text comparison.
  static constexpr uint16_t kActionMask = 0x000F;
  static constexpr uint16_t kActionAdd = 1;
  static constexpr uint16_t kActionToggle = 2;
  static constexpr uint16_t kActionRemove = 3;
  static constexpr uint16_t kActionGoto = 4;
  static constexpr uint16_t kActionGotoToo = 5;
  static constexpr uint16_t kIgnoreCaseFlag = 16;
  static constexpr uint16_t kPartialFlag = 32;
  // CopyRecords' mode that appends to the target.
  static constexpr int32_t kCopyAppend = 1;
  // Results: the API's codes (foundation/QlbResultCodes.h).

  // ===== Cursor table, construction, records, navigation, lists (QlbCursor.cpp) =====

  // Creates the accessor under the name on the slot of the session and
  // registers the cursor's notifications with it; the creator then calls
  // Open. Handle 0 for a cursor outside the cursor table.
  TQlbCursor(int16_t cursorHandle, std::string_view accessorName, uint16_t slot, TQlbLocalSession& session);
  ~TQlbCursor();
  TQlbCursor(const TQlbCursor&) = delete;
  TQlbCursor& operator=(const TQlbCursor&) = delete;

  // The result of Rebuild.
  int32_t Open();
  // Abandons a pending insert or edit, empties the mark list and the saved
  // list.
  void Clear();

  // The twelve record operations: 0, or the cursor's own code (the engine
  // error stays in the session's error state).
  TQlbResult BeginInsert();
  TQlbResult BeginInsertCopy();
  // QlbCursor_links.cpp: the link columns come from the master's record.
  TQlbResult BeginInsertLinked(int16_t masterCursor);
  TQlbResult BeginInsertInRange(std::u16string_view rangeText);
  TQlbResult PostInsert();
  TQlbResult CancelInsert();
  TQlbResult BeginEdit();
  TQlbResult PostEdit();
  TQlbResult CancelEdit();
  TQlbResult DeleteRecord();

  // Columns, numbered 1..count.
  int32_t ColumnCount() const;
  int32_t ColumnType(int32_t n) const;
  TQlbResult GetColumnDef(int32_t n, TQlbColumnInfo& info);
  int32_t GetEnumOrdinal(int32_t n, std::string_view text) const;
  TQlbResult GetLinkText(int32_t n, int32_t recordNo, std::u16string& text);
  // The record number found in the link index of the column's target
  // table, -1 when none; matchKind 2 exact, 1 nearest, 0 none.
  int32_t FindLinkedRecord(int32_t n, std::u16string_view key, uint16_t& matchKind);

  // Record and position.
  TQlbRelation& Relation() const;
  // False, with the error recorded, while a change that failed has left the
  // cursor's table closed: it has no sizes or records to give until it
  // opens again.
  bool TableAnswers() const;
  int32_t RecordNumber() const;
  int32_t RecordCount();
  int32_t SequenceNo();
  int32_t RecordSize() const;
  int32_t AccessKind() const { return 1; }
  bool CanModify() const;
  TQlbResult CopyRecordTo(uint8_t* buffer);
  TQlbResult CopyRecordFrom(const uint8_t* buffer);
  int32_t ExpectedRecordCount();

  // Navigation: see each result in the body.
  int32_t First();
  int32_t Last();
  int32_t MoveBy(int32_t n);
  int32_t Next() { return MoveBy(1); }
  int32_t GotoRecord(int32_t n);
  int32_t GotoSequenceNo(int32_t n);

  // 0; -16 for a name that is not an open index of the relation.
  TQlbResult SetIndexName(std::string_view name);

  // Block values of the current record, or of the one being inserted or
  // edited. Reads: 0 or a negated engine error; setters: 0, -10, -57, -201.
  TQlbResult ReadMemo(int32_t n, std::string& text, int32_t maximum = -1);
  TQlbResult ReadBlob(int32_t n, std::string& data, int32_t maximum = -1);
  TQlbResult ReadWideMemo(int32_t n, std::u16string& text, int32_t maximum = -1);
  TQlbResult SetMemoText(int32_t n, std::string_view text);
  TQlbResult SetBlobBytes(int32_t n, std::string_view bytes);
  TQlbResult SetWideMemoText(int32_t n, std::u16string_view text);

  // 1 when the stale lists were rebuilt, else 0 (or Rebuild's failure).
  int32_t Refresh(bool synchronise);
  // Redoes the master link, or the lists from the condition: the scan's
  // result (0 without a condition).
  int32_t Rebuild();

  // Keeps the lists in step with a record this cursor posted.
  void UpdateListsAfterPost(bool edited);
  // The condition's verdict on the current record: 1 it meets it, 0 it
  // does not, -1 it cannot say (the error recorded).
  int16_t JudgeCurrentRecord();
  // The record a step landed on no longer meets the active filter: its
  // list was built before another change reached the table.
  bool LandedOutsideFilter();
  void AddToList(TQlbBookmarkList& list, int32_t recordNo, bool edited);
  void RemoveFromList(TQlbBookmarkList& list, int32_t recordNo, bool edited, bool move);

  // The accessor's notifications.
  void RecordsChanged();
  void BookmarksCleared();
  void RecordRenumbered(int32_t newRecordNo, int32_t oldRecordNo);

  // Appends (mode 1) every record of the cursor to the target, target column
  // i + 1 taking source column columnMap[i] where that is above 0. The
  // number of records copied, or a negated engine error (recorded).
  int32_t CopyRecords(TQlbAccessor& target, const TQlbCursorProgress& progress, int32_t mode,
                      std::span<const int32_t> columnMap);

  // Fields.
  TQlbLocalSession& Session() const { return *session_; }
  uint16_t SessionNumber() const;
  uint16_t Slot() const { return slot_; }
  TQlbRelationHandle RelationHandle() const { return relationHandle_; }
  TQlbAccessor& Accessor() const { return *accessor_; }
  int16_t CursorHandle() const { return cursorHandle_; }
  int32_t MasterRecordNo() const { return masterRecordNo_; }
  const std::string& LinkText() const { return linkText_; }
  const std::string& OrderKey() const { return orderKey_; }
  const TQlbRelationSet& RelationSet() const { return relationSet_; }
  const TQlbRelationSet& DependencySet() const { return dependencySet_; }
  TQlbBookmarkList& MarkList() { return *markList_; }
  TQlbBookmarkList& SavedList() { return *savedList_; }
  bool Stale() const { return stale_; }
  bool IsRelationCursor() const { return relationCursor_; }
  int16_t SourceCursor() const { return sourceCursor_; }
  int16_t MasterCursor() const { return masterCursor_; }
  const std::string& Condition() const { return condition_; }
  uint16_t ConditionFlags() const { return conditionFlags_; }
  bool FilterActive() const { return filterActive_; }
  // A cursor on the relation table of a relation column of the source
  // cursor's record.
  void SetRelationCursor(int16_t sourceCursor);

  TQlbRenumberCallback RenumberCallback;

  // ===== Filters, marks, locate, order names, word filter (QlbCursor_filters.cpp) =====

  // An SQL search condition, translated into the engine language and set
  // with SetConditionText. 0 or negative.
  TQlbResult SetFilter(std::u16string_view sqlText, uint16_t flags);
  // Compiles the engine-language condition, stores it with the flags,
  // empties the mark list and scans into it. 0 or negative.
  TQlbResult SetConditionText(std::u16string_view conditionText, uint16_t flags);
  // The text compiled for the cursor's slot into code (emptied first), with
  // the relations it uses, and checked by the interpreter. 0 or negative.
  TQlbResult CompileCondition(std::u16string_view conditionText, std::string& code, TQlbRelationSet& used);
  // A scan with the code into the mark list, over the accessor's bookmark
  // list in bookmark order, else over the relation. The scan's result.
  int32_t RunCondition(std::string_view code, const TQlbCursorProgress& progress, uint16_t flags);
  // The record scan: the number of matches, -47 when the relation cannot be
  // read-locked, -203 after a read error.
  int32_t MarkRecords(std::string_view code, const TQlbCursorProgress& progress, TQlbBookmarkList& target,
                      TQlbBookmarkList* source, uint16_t flags);
  // 0; -15 when switching off a filter that is not active.
  TQlbResult ActivateFilter(bool on);
  // The matches seen (actions 4 and 5: 1 when one became current, else 0),
  // or negative; -44 when the text does not compile.
  int32_t Locate(std::u16string_view conditionText, const TQlbCursorProgress& progress, uint16_t flags);
  // 1 when a marked record became current; -11 or -31.
  int32_t GotoMarked(int32_t direction, bool fromEnd);
  // "Nummer", "Markierung" or an index name. 0 or -15.
  TQlbResult SetOrderByName(std::string_view name, bool useList);
  // The full-text search's result (0 or negative).
  int32_t SetWordFilter(std::string_view indexName, std::u16string_view searchText, int32_t action);
  // The session's text-comparison mode while a condition of the flags runs.
  static uint8_t CompareMode(uint16_t flags);

  // ===== Master links (QlbCursor_links.cpp) =====

  // Builds the link and, when that succeeds, remembers the four values for
  // Rebuild. 0 or negative.
  TQlbResult SetMaster(int16_t masterCursor, int32_t masterRecordNo, std::string_view orderKey,
                       std::string_view linkText);
  TQlbResult BuildMasterLink(int16_t masterCursor, int32_t masterRecordNo, std::string_view orderKey,
                             std::string_view linkText);
  // Two temporary links through the relation table of relation column
  // `column` of the slot. 0 or -154.
  TQlbResult LinkThroughRelationTable(uint16_t slot, std::string_view column);

 private:
  // ----- QlbCursor.cpp
  // Ignores the accessor's change notifications that its own post raises.
  bool posting_ = false;

  // Fields, in the order of the cursor's description.
  TQlbLocalSession* session_;  // not owned
  uint16_t slot_;
  TQlbRelationHandle relationHandle_;
  std::unique_ptr<TQlbAccessor> accessor_;
  int32_t masterRecordNo_ = 0;
  std::string linkText_;
  std::string orderKey_;
  TQlbRelationSet relationSet_;
  TQlbRelationSet dependencySet_;
  std::unique_ptr<TQlbBookmarkList> markList_;
  bool stale_ = false;
  bool relationCursor_ = false;
  // Whole cursor handles, so that every handle of the table can be a source
  // or a master.
  int16_t sourceCursor_ = 0;
  int16_t masterCursor_ = 0;
  std::string condition_;
  uint16_t conditionFlags_ = 0;
  bool filterActive_ = false;
  std::unique_ptr<TQlbBookmarkList> savedList_;
  TQlbAccessMode savedOrder_ = kPhysicalOrder;
  int16_t cursorHandle_;

  // ----- QlbCursor_filters.cpp
  // Compiles and stores the condition with its flags, empties the mark list
  // and scans into it; fromSql marks a condition translated from SQL.
  TQlbResult SetCompiledCondition(std::u16string_view conditionText, uint16_t flags, bool fromSql);
  // The condition was translated from SQL: its NULLs keep their SQL meaning
  // only under the strict arithmetic, so its scans run with it.
  bool sqlCondition_ = false;
  // The last SQL filter as compiled, taken again for the same text while
  // nothing it was made of changed: the prepare options, the slots, the
  // relation's indexes and the number and date formats.
  struct TKeptFilter;
  std::shared_ptr<TKeptFilter> keptFilter_;

  // ----- QlbCursor_links.cpp
  struct TKeptLink;
  // BuildMasterLink once the model gives the cursor's slot a master: the
  // records of the slot that belong to the master slot's record, sorted by
  // the key when there is one, become the bookmark order. 0, or the failure
  // (with a read lock refused, the position is cleared).
  TQlbResult CollectDetails(uint16_t masterSlot, int32_t masterRecordNo, const TQlbIndexDef* key,
                            TKeptLink* kept = nullptr);
  // BeginInsertLinked: the link columns of the new record from the master's
  // current record, where the model links the slot under the master's slot.
  void LinkColumnsFromMaster(TQlbCursor& master);
  // The plan that walks the details of the master slot's record: the one
  // built for the last link while the model gives the same tree (and the
  // session's evaluation context the same accessors), else a new one.
  TQlbQueryExecutionPlan& DetailPlan(uint16_t masterSlot);
  bool DetailPlanKept(uint16_t masterSlot) const;
  std::unique_ptr<TQlbQueryExecutionPlan> detailPlan_;
  uint64_t detailPlanTree_ = 0;
  uint16_t detailPlanMaster_ = 0;
  // The context's accessors the kept plan walks (the only ones its walk
  // moves) and room for their positions during a walk.
  std::vector<TQlbAccessor*> detailPlanAccessors_;
  std::vector<TQlbAccessor::TPosition> detailPlanPositions_;
  // The list the last link replaced, emptied and filled by the next one.
  std::unique_ptr<TQlbBookmarkList> spareDetails_;
  // The last link as built, kept while the link model stays as that build
  // left it: the same link to another master record only seeks the detail
  // range again. Only a join text that places the cursor's slot straight
  // under the master slot through an index of plain, non-text columns.
  std::shared_ptr<TKeptLink> keptLink_;
  // The kept link for this call; none when it does not serve.
  TKeptLink* KeptLinkFor(TQlbCursor& master, std::string_view orderKey, std::string_view linkText);
  // Keeps the link just built while the model's tree is the master's; none
  // when it does not qualify.
  std::shared_ptr<TKeptLink> CompileKeptLink(uint16_t masterSlot, std::string_view linkText);
  // CollectDetails over the kept link, under its read locks: the master
  // record read, the detail index walked between the keys its link values
  // give.
  void WalkKeptLink(TKeptLink& link, int32_t masterRecordNo, TQlbBookmarkList& details);
  // CollectDetails through the query execution plan. 0 or a failure.
  TQlbResult WalkDetailPlan(uint16_t masterSlot, int32_t masterRecordNo, const TQlbIndexDef* key,
                            TQlbBookmarkList& details);
};

// ===== The cursor table (QlbCursor.cpp) =====

// Each engine has one; the functions without an engine serve the default one.
// Entries 1..255; handle 0 is never used. Guarded: sessions on several threads
// may open and close cursors at once (each uses only its own cursors).
inline constexpr int32_t kCursorTableSize = 255;

// The cursor of the handle; none for an empty entry or a handle outside
// 1..255.
TQlbCursor* GetCursor(TQlbEngine& engine, int32_t handle);
TQlbCursor* GetCursor(int32_t handle);
// Puts the cursor into the entry (none empties it); a cursor already there
// is freed. Handles outside 1..255 are ignored.
void SetCursor(TQlbEngine& engine, int32_t handle, std::unique_ptr<TQlbCursor> cursor);
void SetCursor(int32_t handle, std::unique_ptr<TQlbCursor> cursor);
// The lowest empty entry, 0 when all 255 are set.
int32_t LowestFreeCursorHandle(TQlbEngine& engine);
int32_t LowestFreeCursorHandle();
// The lowest empty entry, kept from every other caller until SetCursor puts
// a cursor (or none) there; 0 when all 255 are set or kept.
int32_t ReserveCursorHandle(TQlbEngine& engine);
int32_t ReserveCursorHandle();
// The session number of the entry's cursor, 0 for an empty entry or a
// handle outside 1..255. Reads the table only, never the cursor.
int32_t SessionOfCursorEntry(TQlbEngine& engine, int32_t handle);
int32_t SessionOfCursorEntry(int32_t handle);
// Module shut-down: every remaining cursor abandons its pending insert or
// edit and clears its lists, is freed, and its entry emptied.
void ShutDownCursors(TQlbEngine& engine);
void ShutDownCursors();

// ===== SQL row copy (QlbCursor_sqlcopy.cpp) =====

// The API's call into the engine: the row copy of INSERT ... SELECT, which the
// SQL layer runs. The engine API's start installs it into the default engine.
void InstallApiServices(TQlbEngine& engine);

}  // namespace qlb
