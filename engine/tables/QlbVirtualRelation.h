// The alias relation: a second relation object over a relation that is
// already open, for a query that names a table twice or gives it another
// name. It has its own name, its own copy of the column definitions and its
// own record buffer; everything else (records, indexes, key walks, memo and
// blob values, locks) is the base relation's, reached by passing each
// operation on. The session opens it in a free slot over an open base
// (OpenAlias) and frees it when the slot is emptied.
//
// The alias watches its base as an observer and passes what it hears on to
// its own observers (its accessors), so that a change made through either
// relation reaches the accessors of both, and an edit lock held by an
// accessor of one refuses an edit through the other. It holds no integrity
// handlers of its own: its record operations are the base's, whose handlers
// run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tables/QlbRelation.h"

namespace qlb {

class TQlbVirtualRelation : public TQlbRelation {
 public:
  // Attaches itself to the base's observers; the base must outlive it (the
  // session refuses to close a relation an alias refers to).
  TQlbVirtualRelation(TQlbServices* services, std::string_view name, TQlbRelation& base);
  // Detaches from the base while the base is still registered in its slot.
  ~TQlbVirtualRelation() override;

  TQlbRelation& GetBaseRelation() const { return *base_; }

  // ===== Its own =====
  bool IsOpen() override { return open_; }
  void GetName(std::string& name) override { name = name_; }
  void GetTableName(std::string& name) override { name = name_; }
  // Copies the base's columns when it has none, the base's open mode and
  // RecordId column, and allocates its own record buffer. Always 0.
  TQlbResult Open(uint16_t openMode) override;
  TQlbResult Close() override;

  // ===== Passed on to the base =====
  bool IsReadOnly() override;
  bool IsExclusive() override;
  int16_t GetLevel() override;
  int32_t GetRecordSize() override;
  int32_t GetRecordCount() override;
  int32_t GetCheckCount() override;
  TQlbCheckDef* GetCheck(int32_t n) override;
  int32_t GetForeignKeyCount() override;
  TQlbForeignKeyDef* GetForeignKey(int32_t n) override;
  int16_t GetFirstIndexNo() override;
  int16_t GetLastIndexNo() override;
  TQlbIndexFile* GetIndexFile(int16_t indexSlot) override;
  void GetIndexFileName(std::string_view indexName, std::string& fileName) override;
  void PublishChange() override;
  TvrFileSystem* GetFileSystem(uint8_t indexKind) override;
  int32_t GetBlobSize(int32_t column, int32_t block) override;
  int32_t GetMemoSize(int32_t column, int32_t block) override;
  TQlbResult ReadMemo(int32_t column, int32_t block, std::string& text, bool option, int32_t limit) override;
  uint16_t GetBlobFormat(int32_t column, int32_t block) override;
  TQlbResult ReadBlob(int32_t column, int32_t block, std::string& data) override;
  TQlbResult ReadWideMemo(int32_t column, int32_t block, std::u16string& text) override;
  TQlbResult CheckIndex(TQlbRelation& report) override;
  TQlbResult EmptyTable() override;
  TQlbResult Flush(bool flag) override;
  TQlbResult DiscardChanges() override;
  void GetSourcePath(int32_t column, std::string& path) override;
  void GetColumnOrigin(int32_t column, std::string& tableName, std::string& columnName) override;
  int32_t GetCapacity() override;
  int32_t LookupColumn(std::string_view name) override;
  void GetPrimaryKeyDef(TQlbIndexDef& definition) override;
  int16_t OpenIndexByName(std::string_view indexName) override;
  TQlbResult FirstKey(int16_t indexSlot, uint8_t* key) override;
  TQlbResult NextKey(int16_t indexSlot, uint8_t* key) override;
  TQlbResult LastKey(int16_t indexSlot, uint8_t* key) override;
  TQlbResult PriorKey(int16_t indexSlot, uint8_t* key) override;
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
  TQlbResult ModifyRecord(uint8_t* record, const uint8_t* oldRecord, int32_t recordNo,
                          const TQlbPendingBlobs* pending) override;
  TQlbResult DeleteRecord(int32_t recordNo, int32_t option) override;
  TQlbResult ComputeCalculations(uint8_t* record, int32_t modeMask) override;
  int32_t GetNextRecordId() override;
  TQlbResult WriteMemo(uint8_t* record, int32_t column, std::string_view text) override;
  TQlbResult WriteBlob(uint8_t* record, int32_t column, std::string_view data) override;
  TQlbResult WriteWideMemo(uint8_t* record, int32_t column, std::u16string_view text) override;
  // The text is cleared before the base is asked.
  TQlbResult GetSystemKeyText(int32_t recordId, std::u16string& text) override;
  int32_t FindFulltextIndex(std::string_view name) override;
  TQlbResult FulltextSearch(std::string_view name, std::u16string_view searchText, int32_t mode,
                            TQlbFulltextResult& result) override;
  uint16_t GetLockFileStatus() override;
  int32_t GetReadLockCount() override;
  int32_t GetWriteLockCount() override;
  TQlbResult Synchronize() override;
  TQlbResult LockReadInternal() override;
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
  TQlbResult Resync(uint64_t changeCounter, int32_t indexCount) override;

 private:
  // The alias's side of its base: what the base tells it goes on to the
  // alias's own observers.
  class TBaseWatcher : public IQlbRelationObserver {
   public:
    explicit TBaseWatcher(TQlbVirtualRelation& alias) : alias_(alias) {}
    void GetObserverName(std::string& name) override;
    void RecordsChanged(int32_t first, int32_t last) override;
    void RecordChanged(int32_t recordNo) override;
    void Reloaded() override;
    void Emptied() override;
    void CanReleaseIndex(int16_t indexSlot, bool& allowed) override;
    void EventReceived(int32_t event) override;
    bool IsEditingRecord(int32_t recordNo) override;

   private:
    TQlbVirtualRelation& alias_;
  };

  bool open_ = false;
  std::string name_;
  TQlbRelation* base_;  // not owned
  // The base's handle when the alias was made (0 for a base in no slot):
  // the base is detached from only while that handle still leads to it.
  TQlbRelationHandle baseHandle_ = 0;
  TBaseWatcher watcher_{*this};
};

}  // namespace qlb
