// The result set: the relation that holds the rows of a query. It keeps no
// column values: a row is one record number per relation of the query's
// evaluation context, and reading a row positions the context's accessors on
// those records and assembles the row from their values, computing the
// calculated columns on the way. Cursors, the engine API and the statement
// layer read it like a table; over a single table it is a live view that
// appends, changes and deletes that table's records. Fill runs the query
// execution plan, optionally sorts the rows through the session's sorter by
// an order key over the result's columns, and stops at a row limit.
//
// The SELECT command builds it (context, plan, column definitions, order key,
// row limit). It calls the plan, the context's accessors, the source
// relations, the session (relation-set locks, sorter, compiler) and the
// columns' calculations.
//
// A row block holds, for positions 0..n-1 of the context's order, the record
// number of that relation's accessor (32-bit signed; 0 or below: the relation
// has no record in the row, the empty side of an outer join). The base
// record of a row is its first number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbRelSets.h"
#include "sql/QlbQueryExecPlan.h"
#include "foundation/QlbResultCodes.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"

namespace qlb {

class TQlbAccessor;
class TQlbLocalSession;

class TQlbResultSet : public TQlbRelation {
 public:
  static constexpr int16_t kLevel = 5;
  // Reported; Fill does not stop there.
  static constexpr int32_t kCapacity = 100000;
  // Access flags of a result over several relations: no write right.
  static constexpr uint16_t kReadOnlyFlags = 8;

  TQlbResultSet(TQlbLocalSession& session, std::string_view name);
  // Closes, then frees the plan and the context.
  ~TQlbResultSet() override;

  // ===== Set-up by the SELECT command =====
  // Owned from then on.
  void SetContext(std::unique_ptr<TQlbDbContext> context);
  // Owned from then on; the accessors of the context follow deletes and
  // moves into the rows from now on, and the relation set becomes the
  // context's.
  void SetPlan(std::unique_ptr<TQlbQueryExecutionPlan> plan);
  // Replaces the column definitions and initialises them.
  void SetColumnDefs(std::vector<std::unique_ptr<TQlbColumnDef>> definitions);
  // An index description over the result's columns or the source columns
  // they come from ("Name, -Total"); empty for an unsorted result. 0; the
  // compiler's failure; -50 (recorded) for an entry no result column
  // carries.
  TQlbResult SetOrderKey(std::string_view description);
  // 1 or more stops Fill after that many rows; 0 or less: no limit.
  void SetRowLimit(int32_t n) { rowLimit_ = n; }
  // TOP 0: every fill gives no rows.
  void SetNoRows(bool noRows) { noRows_ = noRows; }
  // Runs the plan into the rows. 0; the plan's recorded failure; -99
  // (recorded) when the sorter runs out of memory; a lock or key failure.
  // The rows are dropped on failure; exceptions of the plan pass through.
  // Locks, the sorter's state and the accessors' orders and bookmarks come
  // back on every way out.
  TQlbResult Fill();
  // Fill without the order key: the rows stay in the plan's order and `sink`
  // sees each one as it is taken (its assembled record and row number, the
  // context positioned on it). A negative answer fails Fill with it (the
  // rows dropped), a positive one stops the walk and is given back.
  // A sink that reads only the context (`record` null) spares the assembly,
  // and the accessors keep their orders for the next such fill's seek; one
  // that reads columns there (`readsColumns`) of a single relation is shown
  // each row's record read once.
  using TRowSink = std::function<TQlbResult(const uint8_t* record, int32_t row)>;
  TQlbResult FillInto(const TRowSink& sink, bool assembled = true, bool readsColumns = false);

  TQlbDbContext* Context() const { return context_.get(); }
  TQlbQueryExecutionPlan* Plan() const { return plan_.get(); }
  const TQlbIndexDef& OrderKey() const { return orderKey_; }
  int32_t RowLimit() const { return rowLimit_; }
  int32_t RowCount() const;
  // Record number of the relation at position i of the context's order in
  // the row (1-based); -1 when there is no such row or position.
  int32_t RowRecordNo(int32_t row, int32_t i) const;
  // The first record number of the row; -1 when the row does not exist.
  int32_t BaseRecordOf(int32_t row) const { return RowRecordNo(row, 0); }
  // Positions the context's accessors on the row and assembles it.
  TQlbResult BuildRow(uint8_t* record);

  // ===== The relation's operations =====
  bool IsOpen() override { return open_; }
  bool RowsGoUntold() const override { return true; }
  bool IsReadOnly() override { return (OpenMode & 7) == 0; }
  bool IsExclusive() override { return (OpenMode & kExclusiveBit) != 0; }
  void GetName(std::string& name) override { name = name_; }
  void GetTableName(std::string& name) override { name = name_; }
  int16_t GetLevel() override { return kLevel; }
  int32_t GetRecordSize() override;
  int32_t GetRecordCount() override { return RowCount(); }
  int32_t GetCheckCount() override;
  TQlbCheckDef* GetCheck(int32_t n) override;
  int32_t GetForeignKeyCount() override { return 0; }
  TQlbForeignKeyDef* GetForeignKey(int32_t) override { return nullptr; }
  TQlbResult Open(uint16_t openMode) override;
  void InitColumns() override;
  TQlbResult CloseFiles() override;
  int32_t GetBlobSize(int32_t column, int32_t block) override;
  int32_t GetMemoSize(int32_t column, int32_t block) override;
  TQlbResult ReadMemo(int32_t column, int32_t block, std::string& text, bool option, int32_t limit) override;
  uint16_t GetBlobFormat(int32_t column, int32_t block) override;
  TQlbResult ReadBlob(int32_t column, int32_t block, std::string& data) override;
  TQlbResult ReadWideMemo(int32_t column, int32_t block, std::u16string& text) override;
  TQlbResult CheckIndex(TQlbRelation&) override { return 0; }
  TQlbResult LoadColumnDefs() override { return 0; }
  int16_t GetSpecialIndexNo() override { return 0; }
  TQlbResult EmptyTable() override;
  TQlbResult Flush(bool flag) override;
  TQlbResult DiscardChanges() override { return 0; }
  void GetSourcePath(int32_t column, std::string& path) override;
  // Out of range: both names empty; a column without a source: the result's
  // name and the column's own.
  void GetColumnOrigin(int32_t column, std::string& tableName, std::string& columnName) override;
  int32_t GetCapacity() override { return kCapacity; }
  int32_t LookupColumn(std::string_view name) override;
  void GetPrimaryKeyDef(TQlbIndexDef& definition) override;
  // Row numbers, or -19 at the ends.
  int32_t FirstRecordNo() override;
  int32_t NextRecordNo(int32_t recordNo) override;
  int32_t PriorRecordNo(int32_t recordNo) override;
  int32_t LastRecordNo() override;
  TQlbResult AssignRecordId(uint8_t*) override { return 0; }
  TQlbResult AdjustRecordIdCounter(const uint8_t*) override { return 0; }
  TQlbResult ReleaseRecordId(int32_t recordId) override;
  TQlbResult ReadRecord(int32_t recordNo, uint8_t* record) override;
  TQlbResult InitRecord(uint8_t* record) override;
  // The new record's row number (the row count) when open, else 0.
  TQlbResult AppendRecord(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending) override;
  TQlbResult ModifyRecord(uint8_t* record, const uint8_t* oldRecord, int32_t recordNo,
                          const TQlbPendingBlobs* pending) override;
  TQlbResult DeleteRecord(int32_t recordNo, int32_t option) override;
  // The rows compute their calculated columns when they are assembled.
  TQlbResult ComputeCalculations(uint8_t*, int32_t) override { return 0; }
  int32_t GetNextRecordId() override { return 0; }
  TQlbResult WriteMemo(uint8_t* record, int32_t column, std::string_view text) override;
  TQlbResult WriteBlob(uint8_t* record, int32_t column, std::string_view data) override;
  TQlbResult WriteWideMemo(uint8_t* record, int32_t column, std::u16string_view text) override;
  TQlbResult GetSystemKeyText(int32_t, std::u16string& text) override;
  int32_t FindFulltextIndex(std::string_view) override { return 0; }
  TQlbResult FulltextSearch(std::string_view, std::u16string_view, int32_t, TQlbFulltextResult&) override {
    return 0;
  }
  uint16_t GetLockFileStatus() override { return 0; }
  int32_t GetReadLockCount() override;
  int32_t GetWriteLockCount() override;
  TQlbResult Synchronize() override;
  TQlbResult LockReadInternal() override { return 0; }
  TQlbResult LockWriteInternal() override;
  TQlbResult EnterTableLock() override;
  TQlbResult LockRead() override;
  TQlbResult LockWrite() override;
  TQlbResult UnlockRead() override;
  TQlbResult UnlockWrite() override;
  TQlbResult LeaveTableLock() override;
  TQlbResult LockRecordForEdit(int32_t recordNo, IQlbRelationObserver* requester) override;
  TQlbResult RenumberRecordLocks(int32_t oldRecordNo, int32_t newRecordNo) override;
  TQlbResult UnlockRecordForEdit(int32_t recordNo) override;
  TQlbResult Resync(uint64_t, int32_t) override { return 0; }

 private:
  // The relation of the context's current accessor; none without one.
  TQlbRelation* BaseRelation() const;
  TQlbAccessor* BaseAccessor() const;
  // The source relation of a column with a source (number checked); none
  // otherwise.
  TQlbRelation* SourceRelation(int32_t column) const;
  bool HasSource(int32_t column) const;
  int32_t Width() const { return width_; }
  void ClearRows();
  // Installs (or removes) the row-maintenance hook on every accessor of the
  // context.
  void InstallHooks(bool install);
  // A record of the relation at order position i was deleted (a) and the
  // record b moved into its place.
  void FollowChange(int32_t position, int32_t a, int32_t b);
  // The row's relations' accessors go to its records.
  TQlbResult PositionOn(int32_t row);
  TQlbResult FillRows();
  // The result's buffer and pending block values into the current
  // accessor's record.
  TQlbResult CopyToSource(const uint8_t* record, const TQlbPendingBlobs* pending);
  // A write refused for the lacking right (recorded), else 0.
  TQlbResult RequireRight(uint16_t right, int16_t refusal);

  TQlbLocalSession* session_;  // not owned
  std::string name_;
  int32_t rowLimit_ = 0;
  bool noRows_ = false;
  const TRowSink* sink_ = nullptr;  // during FillInto
  bool sinkAssembled_ = true;
  bool sinkReadsColumns_ = false;
  // The record a single-relation sink is shown.
  std::vector<uint8_t> rowImage_;
  std::unique_ptr<TQlbDbContext> context_;
  std::unique_ptr<TQlbQueryExecutionPlan> plan_;
  TQlbIndexDef orderKey_{};
  bool open_ = false;
  // Row blocks of Width() numbers each, back to back.
  std::vector<int32_t> rows_;
  int32_t width_ = 0;
  TQlbRelationSet relationSet_{};
  // relationSet_'s slots ascending, ended by -1 when shorter than the list.
  TQlbRelationList lockSlots_{-1};
  // Locks of the result held now, nested ones counted (the tables are
  // locked once).
  int32_t lockDepth_ = 0;
};

}  // namespace qlb
