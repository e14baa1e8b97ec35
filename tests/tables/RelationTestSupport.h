// A small concrete relation for the tests of the relation base: records,
// memo and blob values live in memory; open index files are kept in step on
// every append; locks only count. Also a compiler and an interpreter that
// know just enough of the script language for index descriptions, index
// expressions and value conversions.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "../foundation/MemoryFileSystemFake.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelList.h"
#include "tables/QlbRelation.h"

namespace qlb::testing {

// One column to make: a definition built by the factory and shaped here.
struct ColumnShape {
  // Columns are numbered by their place in the list of shapes, starting at 1; the name is what
  // FindColumn looks for.
  std::string Name;
  TQlbColumnType Type;
  int32_t Length = 0;  // characters of text columns; precision of Time; decimals of Float
  bool Nullable = false;
  std::vector<std::string> Values = {};  // Enum names
  std::string LinkedTable = {};
};

inline std::unique_ptr<TQlbColumnDef> MakeColumn(const ColumnShape& shape, int32_t level) {
  // The null byte is added only where the type needs one at this table level. Other nullable
  // columns get the nullable flag alone, and their size does not grow.
  const uint32_t flags = shape.Nullable && TypeNeedsNullByte(shape.Type, level)
                             ? (kColumnFlagNullable | kColumnFlagNullByte)
                             : (shape.Nullable ? kColumnFlagNullable : 0u);
  std::unique_ptr<TQlbColumnDef> column;
  switch (shape.Type) {
    case kColumnChar:
    case kColumnString:
    case kColumnWideString:
      // A length of 0 stands for "not given" and becomes 20 characters here, as it becomes a
      // precision of 4 for Time below.
      column = std::make_unique<TQlbStringColumnDef>(shape.Name, shape.Length > 0 ? shape.Length : 20, flags, shape.Type);
      break;
    case kColumnTime:
      column = std::make_unique<TQlbTimeColumnDef>(shape.Name, shape.Length > 0 ? shape.Length : 4, flags, shape.Type);
      break;
    case kColumnFloat:
      column = std::make_unique<TQlbNumberColumnDef>(shape.Name, static_cast<uint16_t>(shape.Length), flags,
                                                     shape.Type);
      // The width of a Float depends on the table level, which the constructor is not given, so
      // the size is set afterwards. A null byte adds one to it.
      column->Size = static_cast<uint16_t>(DefaultColumnWidth(kColumnFloat, level) + (column->HasNullByte() ? 1 : 0));
      break;
    case kColumnEnum:
      column = std::make_unique<TQlbEnumColumnDef>(shape.Name, shape.Values, flags, shape.Type);
      break;
    case kColumnLink:
    case kColumnRelation:
      column = std::make_unique<TQlbAdlColumnDef>(shape.Name, shape.LinkedTable, flags, shape.Type);
      break;
    case kColumnRecordId:
      column = std::make_unique<TQlbRecordIdColumnDef>(shape.Name, "", flags, shape.Type);
      break;
    default:
      // The remaining types take nothing from the shape but name, type and nullability; a Length
      // given for them has no effect.
      column = CreateColumnDef(shape.Type, shape.Name, flags);
      break;
  }
  return column;
}

// Open turns the stored shapes into columns, so it has to come before any work with records.
// Record n is the byte vector at index n - 1, and memo and blob columns hold only the number of a
// block kept in a map beside the records.
class MemoryRelation : public TQlbRelation, public IQlbRelationObserver {
 public:
  MemoryRelation(TQlbServices* services, std::string name, int16_t level, std::vector<ColumnShape> columns)
      : TQlbRelation(services), name_(std::move(name)), level_(level), specs_(std::move(columns)) {}
  ~MemoryRelation() override {
    // The list entry goes first, so nobody can look up a relation that is being torn down.
    if (RelationSlot != 0) RelationList().Clear(GetHandle());
    // Closing has to happen here: once the base class destructor runs, virtual calls no longer
    // reach the overrides of this class.
    if (IsOpen()) Close();
  }

  // Takes a slot of the session and registers in the relation list.
  void Register(uint16_t slot) {
    // The slot must not be 0, because the destructor clears the list entry only for a slot other
    // than 0.
    SetRelationSlot(slot);
    RelationList().SetRelation(GetHandle(), this);
  }

  // ---- test switches and views
  TQlbIndexDef PrimaryKey;
  // The default 0 fails nothing, because ReadRecord answers record 0 before it looks at this
  // number.
  int32_t FailReadAt = 0;  // ReadRecord of this record number fails with -2
  // Only reported by GetCapacity; AppendRecord does not stop at it.
  int32_t Capacity = 1'000'000;
  // The three counters go up with each lock and down with each unlock, so a test finds 0 again
  // when the calls were balanced. An unlock too many shows as a negative number.
  int32_t ReadLocks = 0;
  int32_t WriteLocks = 0;
  int32_t TableLocks = 0;
  // While set, taking a lock returns -87 and counts nothing. Unlocking still works, so locks taken
  // earlier can be given back.
  bool FailLocks = false;
  std::vector<int32_t> Events;
  // The live list, not a copy: a change made through it updates no index and notifies no observer.
  std::vector<std::vector<uint8_t>>& Records() { return records_; }
  TQlbIndexFile* Index(int16_t slot) { return GetIndexFile(slot); }
  void SetSystemSlots(int8_t inr, int8_t id, int8_t primary) {
    SysInrSlot = inr;
    SysIdSlot = id;
    SysPrimarySlot = primary;
  }
  int16_t Highest() const { return HighestIndexSlot; }
  uint8_t* Buffer() { return RecordBuffer.get(); }
  // One byte more than the record, all zero. AppendRecord copies only the record's own size, so
  // the spare byte is not stored.
  std::vector<uint8_t> NewRecord() { return std::vector<uint8_t>(static_cast<size_t>(GetRecordSize()) + 1); }
  using TQlbRelation::OpenMode;

  // ---- the relation's operations
  bool IsOpen() override { return open_; }
  // Depends on the access bits alone: a mode with only the exclusive bit set is both exclusive and
  // read-only.
  bool IsReadOnly() override { return (OpenMode & kAccessBits) == 0; }
  bool IsExclusive() override { return (OpenMode & kExclusiveBit) != 0; }
  // The added ".dat" lets a test tell whether code used this name or the plain one from
  // GetTableName.
  void GetName(std::string& name) override { name = name_ + ".dat"; }
  void GetTableName(std::string& name) override { name = name_; }
  int16_t GetLevel() override { return level_; }
  // Added up on each call from the same sizes that Open uses for the offsets, so records have no
  // gaps. Before Open there are no columns and the size is 0.
  int32_t GetRecordSize() override {
    int32_t size = 0;
    for (int32_t n = 1; n <= GetColumnCount(); ++n) size += GetColumnSize(n);
    return size;
  }
  int32_t GetRecordCount() override { return static_cast<int32_t>(records_.size()); }
  int32_t GetCheckCount() override { return 0; }
  TQlbCheckDef* GetCheck(int32_t) override { return nullptr; }
  int32_t GetForeignKeyCount() override { return 0; }
  TQlbForeignKeyDef* GetForeignKey(int32_t) override { return nullptr; }
  void BroadcastEvent(int32_t event) override {
    // Noted before the observers hear of it, so the event is already in the list when they are
    // called.
    Events.push_back(event);
    NotifyEvent(event);
  }
  TQlbResult Open(uint16_t openMode) override {
    OpenMode = openMode;
    // Without this, opening again would add the columns a second time.
    Columns.Clear();
    uint32_t offset = 0;
    for (const ColumnShape& shape : specs_) {
      auto column = MakeColumn(shape, level_);
      // Each column starts where the one before ends: sizes 5, 4 and 2 give the offsets 0, 5 and 9
      // and a record of 11 bytes.
      column->Offset = offset;
      offset += column->Size;
      Columns.Add(std::move(column));
    }
    // Comes after the loop, because the record size is not known until every column has been
    // added.
    AllocateRecordBuffer();
    InitColumns();
    open_ = true;
    return 0;
  }
  // Closes and frees the index files but leaves records and blocks alone, so a relation opened
  // again still has its data.
  TQlbResult CloseFiles() override {
    for (auto& file : IndexFiles) {
      if (file) file->CloseIndexFile();
      file.reset();
    }
    // With -1 as the highest slot, the index loop in AppendRecord does not run at all.
    HighestIndexSlot = -1;
    open_ = false;
    return 0;
  }
  // Looking up an unknown block creates an empty one in the map, so its size is 0 and not an
  // error.
  int32_t GetBlobSize(int32_t, int32_t block) override { return static_cast<int32_t>(blocks_[block].size()); }
  int32_t GetMemoSize(int32_t, int32_t block) override { return static_cast<int32_t>(blocks_[block].size()); }
  TQlbResult ReadMemo(int32_t, int32_t block, std::string& text, bool, int32_t) override {
    text = blocks_[block];
    return 0;
  }
  uint16_t GetBlobFormat(int32_t, int32_t block) override {
    const std::string& b = blocks_[block];
    // The first two bytes, low byte first: 0x34 0x12 gives 0x1234. They go through uint8_t because
    // a signed char above 0x7F would otherwise spread its sign into the high byte. Shorter data
    // has format 0.
    return b.size() < 2 ? 0 : static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
  }
  TQlbResult ReadBlob(int32_t, int32_t block, std::string& data) override {
    data = blocks_[block];
    return 0;
  }
  TQlbResult ReadWideMemo(int32_t, int32_t block, std::u16string& text) override {
    text = AnsiToWide(blocks_[block]);
    return 0;
  }
  TQlbResult CheckIndex(TQlbRelation&) override { return 0; }
  TQlbResult EmptyTable() override {
    // The id counter is not set back, so records added afterwards do not repeat earlier ids.
    records_.clear();
    NotifyEmptied();
    return 0;
  }
  TQlbResult Flush(bool) override { return 0; }
  TQlbResult DiscardChanges() override { return 0; }
  void GetSourcePath(int32_t, std::string& path) override { path.clear(); }
  void GetColumnOrigin(int32_t column, std::string& table, std::string& name) override {
    table = name_;
    name = GetColumnDef(column).Name;
  }
  int32_t GetCapacity() override { return Capacity; }
  int32_t LookupColumn(std::string_view name) override {
    // "$Name" finds the same column as "Name"; only one leading "$" is dropped.
    if (!name.empty() && name[0] == '$') name.remove_prefix(1);
    return FindColumn(name);
  }
  void GetPrimaryKeyDef(TQlbIndexDef& definition) override { definition = PrimaryKey; }
  int32_t FirstRecordNo() override { return records_.empty() ? kNotFound : 1; }
  // Starting from 0 gives record 1 if there is one; from the last record the answer is kNotFound.
  int32_t NextRecordNo(int32_t n) override { return n < GetRecordCount() ? n + 1 : kNotFound; }
  int32_t PriorRecordNo(int32_t n) override { return n > 1 ? n - 1 : kNotFound; }
  int32_t LastRecordNo() override { return records_.empty() ? kNotFound : GetRecordCount(); }
  TQlbResult AssignRecordId(uint8_t* record) override {
    // Hands out the present number and then counts on, so the first id is 1.
    SetRecordId(record, nextId_++);
    return 0;
  }
  TQlbResult AdjustRecordIdCounter(const uint8_t*) override { return 0; }
  TQlbResult ReleaseRecordId(int32_t) override { return 0; }
  TQlbResult ReadRecord(int32_t recordNo, uint8_t* record) override {
    const size_t size = static_cast<size_t>(GetRecordSize());
    // Record 0 reads as a blank record and succeeds even in an empty table.
    if (recordNo == 0) {
      std::fill(record, record + size, 0);
      return 0;
    }
    // Checked before the range, so a number past the end can be made to fail with -2 instead of
    // kNotFound.
    if (recordNo == FailReadAt) return -2;
    if (recordNo < 0 || recordNo > GetRecordCount()) return kNotFound;
    std::copy_n(records_[static_cast<size_t>(recordNo - 1)].data(), size, record);
    return 0;
  }
  TQlbResult InitRecord(uint8_t* record) override {
    std::fill(record, record + GetRecordSize(), 0);
    return 0;
  }
  TQlbResult AppendRecord(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs*) override {
    if (HasRecordIdColumn()) {
      int32_t id = 0;
      GetRecordId(record, id);
      // An id of 1 or more that the caller has set is kept. A new one is written into the caller's
      // own record, where the caller can read it afterwards.
      if (id < 1) AssignRecordId(record);
    }
    // Stored before the keys are built, because each key is built with the record number, which is
    // known only now.
    records_.emplace_back(record, record + GetRecordSize());
    recordNo = GetRecordCount();
    for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
      TQlbIndexFile* index = GetIndexFile(slot);
      // Empty slots and index files that are not open are passed over.
      if (index == nullptr || !IsIndexOpen(slot, false)) continue;
      uint8_t* key = index->GetKeyBuffer(4);
      const TQlbResult r = BuildKey(record, index->Definition(), key, recordNo);
      if (r < 0) return r;
      if (index->InsertKey(key) < 0) return -4;
    }
    // Sent last, so observers that look the record up find both it and its keys in place.
    BroadcastChange(recordNo, recordNo);
    return 0;
  }
  TQlbResult DeleteRecord(int32_t, int32_t) override { return -34; }
  TQlbResult ComputeCalculations(uint8_t*, int32_t) override { return 0; }
  int32_t GetNextRecordId() override { return nextId_; }
  TQlbResult WriteMemo(uint8_t* record, int32_t column, std::string_view text) override {
    // Each write takes a new block, even for a column that already has one: two writes to the same
    // column use blocks 1 and 2, and the record then points to 2.
    blocks_[nextBlock_] = std::string(text);
    SetColumnBlock(record, column, nextBlock_++);
    return 0;
  }
  TQlbResult WriteBlob(uint8_t* record, int32_t column, std::string_view data) override {
    // Blobs and memos share one run of block numbers, so a number never stands for both.
    return WriteMemo(record, column, data);
  }
  TQlbResult WriteWideMemo(uint8_t* record, int32_t column, std::u16string_view text) override {
    // Text is kept narrow and widened again by ReadWideMemo, so characters outside the code page
    // do not survive the round trip.
    return WriteMemo(record, column, WideToAnsi(text));
  }
  TQlbResult GetSystemKeyText(int32_t recordId, std::u16string& text) override {
    // Cleared first, so a failed search does not leave the caller with the text of an earlier
    // call.
    text.clear();
    const int32_t recordNo = FindRecordNoById(recordId);
    if (recordNo <= 0) return -98;
    // Reads into a buffer of its own, so the relation's record buffer keeps its contents.
    std::vector<uint8_t> record = NewRecord();
    ReadRecord(recordNo, record.data());
    GetKeyText(record.data(), IndexSlotOf(kSysIdNumber), text);
    return 0;
  }
  int32_t FindFulltextIndex(std::string_view name) override { return name == FulltextName ? 1 : 0; }
  std::string FulltextName = "Words";
  TQlbResult FulltextSearch(std::string_view, std::u16string_view, int32_t, TQlbFulltextResult&) override {
    return -6;
  }
  uint16_t GetLockFileStatus() override { return 0; }
  int32_t GetReadLockCount() override { return ReadLocks; }
  int32_t GetWriteLockCount() override { return WriteLocks; }
  TQlbResult Synchronize() override { return 0; }
  // Runs through the same counter as LockRead, so a test sees internal and outside locks as one
  // sum.
  TQlbResult LockReadInternal() override { return LockRead(); }
  TQlbResult LockWriteInternal() override { return LockWrite(); }
  TQlbResult EnterTableLock() override {
    if (FailLocks) return -87;
    ++TableLocks;
    return 0;
  }
  TQlbResult LockRead() override {
    if (FailLocks) return -87;
    ++ReadLocks;
    return 0;
  }
  TQlbResult LockWrite() override {
    if (FailLocks) return -87;
    ++WriteLocks;
    return 0;
  }
  TQlbResult UnlockRead() override {
    --ReadLocks;
    return 0;
  }
  TQlbResult UnlockWrite() override {
    --WriteLocks;
    return 0;
  }
  TQlbResult LeaveTableLock() override {
    --TableLocks;
    return 0;
  }
  TQlbResult LockRecordForEdit(int32_t recordNo, IQlbRelationObserver* requester) override {
    // Nothing is stored for a granted lock. The answer comes from asking the observers each time,
    // and the first one that is editing the record refuses it; the requester is left out so that
    // its own edit does not block it. That is why unlocking has nothing to do.
    for (int32_t i = 0; i < GetObserverCount(); ++i) {
      IQlbRelationObserver* o = GetObserver(i);
      if (o != requester && o->IsEditingRecord(recordNo)) return -105;
    }
    return 0;
  }
  TQlbResult RenumberRecordLocks(int32_t, int32_t) override { return 0; }
  TQlbResult UnlockRecordForEdit(int32_t) override { return 0; }
  TQlbResult Resync(uint64_t, int32_t) override { return 0; }

  // Appends a record whose columns are set from texts ("" leaves a column
  // empty); returns its record number.
  int32_t Add(const std::vector<std::string>& texts) {
    std::vector<uint8_t> record = NewRecord();
    for (size_t i = 0; i < texts.size(); ++i) {
      // Texts belong to columns by position, texts[0] to column 1. A skipped text, or a list
      // shorter than the columns, leaves zero bytes in the record.
      if (texts[i].empty()) continue;
      const TQlbResult r = SetColumnFromText(record.data(), static_cast<int32_t>(i + 1), false, texts[i]);
      // Errors are negative and record numbers start at 1, so one return value can carry either.
      if (r < 0) return r;
    }
    int32_t recordNo = 0;
    const TQlbResult r = AppendRecord(record.data(), recordNo, nullptr);
    return r < 0 ? r : recordNo;
  }

  // IQlbRelationObserver: unused, only to be a requester.
  void GetObserverName(std::string& name) override { name = "self"; }
  void RecordsChanged(int32_t, int32_t) override {}
  void RecordChanged(int32_t) override {}
  void Reloaded() override {}
  void Emptied() override {}
  void CanReleaseIndex(int16_t, bool&) override {}
  void EventReceived(int32_t) override {}
  bool IsEditingRecord(int32_t) override { return false; }

 private:
  std::string name_;
  int16_t level_;
  // Kept after Open, so that the columns can be built again after a close.
  std::vector<ColumnShape> specs_;
  bool open_ = false;
  std::vector<std::vector<uint8_t>> records_;
  std::map<int32_t, std::string> blocks_;
  // Counts from 1, so no value is ever stored under block 0.
  int32_t nextBlock_ = 1;
  int32_t nextId_ = 1;
};

// A compiler that knows index descriptions: column names separated by ",", a
// leading "-" for a descending part, ":n" for a text part of n characters;
// or "(expression)". Its code for a source is the source itself.
class TestCoder : public TQlbCoder {
 public:
  explicit TestCoder(uint16_t session) : session_(session) {}
  // Counts calls of Compile only; index descriptions are not included.
  int Compiles = 0;

  bool SameCondition(uint16_t, std::string_view a, std::string_view b) override {
    return CompareShortFolded(a, b) == 0;
  }
  TQlbResult Compile(uint16_t, uint16_t, const TQlbRelationSet&, std::string& code, TQlbRelationSet&,
                     std::u16string_view source, int32_t& position) override {
    ++Compiles;
    code = WideToAnsi(source);
    // One past the last character, as if the whole source had been read: a source of 5 characters
    // gives 6.
    position = static_cast<int32_t>(source.size()) + 1;
    return 0;
  }
  // The first ten parts of the long list.
  TQlbResult CompileShortIndexDescription(std::string_view text, uint16_t tableSlot,
                                          std::span<uint8_t, kShortIndexFieldsBytes> list) override {
    std::array<uint8_t, kIndexFieldsBytes> full{};
    const TQlbResult result = CompileIndexDescription(text, tableSlot, full);
    // Copied whatever the result was. The long list is set up before anything can fail, so after
    // an error the caller receives the start of an empty list.
    std::copy_n(full.begin(), kShortIndexFieldsBytes, list.begin());
    return result;
  }
  TQlbResult CompileIndexDescription(std::string_view text, uint16_t tableSlot,
                                     std::span<uint8_t, kIndexFieldsBytes> list) override {
    // Done before the first possible failure, so every error leaves an empty list behind.
    InitIndexFields(list);
    TQlbRelation* relation = RelationList().GetRelationOf(session_, tableSlot);
    if (relation == nullptr) return -88;
    TQlbIndexDef def;
    // The text has to end with ")", because the first and last characters are cut off unseen:
    // "(upper(Name))" becomes "upper(Name)", the form that TestSolver reads.
    if (!text.empty() && text.front() == '(') {
      def.SetPart(1, TQlbIndexDef::kExpressionColumn, 256, kColumnString);
      def.SetExpressionText(text.substr(1, text.size() - 2));
      std::copy(def.Bytes.begin(), def.Bytes.end(), list.begin());
      return 0;
    }
    int32_t part = 0;
    size_t start = 0;
    // For "Name:3,-Code" the items start at 0 and 7; the next start is 13, past the length of 12,
    // and the loop ends. An empty text gives one empty item, which is skipped.
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string_view::npos) end = text.size();
      std::string item = TrimShortBlanks(text.substr(start, end - start));
      start = end + 1;
      if (item.empty()) continue;
      bool descending = false;
      if (item[0] == '-') {
        descending = true;
        item.erase(0, 1);
      }
      // -1 means that no ":n" was given, so that ":0" still counts as a length.
      int32_t chars = -1;
      const size_t colon = item.find(':');
      if (colon != std::string::npos) {
        // There must be a number after the colon, as stoi throws without one. It is read before
        // the next line cuts it off the name.
        chars = std::stoi(item.substr(colon + 1));
        item.resize(colon);
      }
      const int32_t column = relation->FindColumn(item);
      if (column == 0) return -14;
      const TQlbColumnDef& def2 = relation->GetColumnDef(column);
      uint16_t length = def2.Size;
      // "Name:3" gives a part of 4 bytes, or 5 if the column has a null byte. Without ":n" the
      // part covers the whole column.
      if (chars >= 0) length = static_cast<uint16_t>(chars + 1 + (def2.HasNullByte() ? 1 : 0));
      // The part number grows only here, so skipped empty items leave no gap in the numbering.
      def.SetPart(++part, static_cast<uint16_t>(column | (descending ? TQlbIndexDef::kDescending : 0)), length,
                  static_cast<uint8_t>(def2.Type));
    }
    // Reached only when every item was understood; an unknown column returns earlier and leaves
    // the list empty.
    std::copy(def.Bytes.begin(), def.Bytes.end(), list.begin());
    return 0;
  }

 private:
  uint16_t session_;
};

// An interpreter for the conversions and expressions the tests use:
// "upper(Column)" and "neg(Column)".
class TestSolver : public TQlbSolver {
 public:
  // The session number has to be the one the relations are registered under, since a slot is
  // looked up together with it.
  explicit TestSolver(uint16_t session) : session_(session) {}
  int Calculations = 0;

  void RecordError(int16_t, std::string_view) override {}
  bool TypesCompatible(TEasyType wanted, TEasyType given, bool) override {
    // A value of type nothing fits everywhere; otherwise strings go only with strings, while
    // integers and reals stand in for each other.
    if (given == etNothing) return true;
    if (wanted == etString) return given == etString;
    if (wanted == etInteger || wanted == etReal) return given == etInteger || given == etReal;
    return wanted == given;
  }
  TQlbResult ConvertEasyValue(TQlbVariant& destination, const TQlbVariant& source, TEasyType target,
                              bool) override {
    // Copied first, so the conversion still works when source and destination are the same
    // variant.
    TQlbVariant v = source;
    if (v.Tag == etNothing || v.Tag == target) {
      destination = v;
      return 0;
    }
    if (target == etInteger && v.Tag == etReal) {
      const double d = v.PayloadDouble();
      // 9e18 lies just below the largest int64_t, about 9.22e18, so the cast below cannot
      // overflow. Infinities and NaN are turned away here too.
      if (!std::isfinite(d) || std::fabs(d) > 9e18) {
        QlbVarSetNull(destination);
        return -43;
      }
      // In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5
      // becomes 4.
      QlbVarSetInteger(destination, false, static_cast<int64_t>(std::nearbyint(d)));
      return 0;
    }
    if (target == etInteger && v.Tag == etString) {
      int64_t i;
      if (WideToInt64(v.Text, i) != 0) {
        QlbVarSetNull(destination);
        return -44;
      }
      QlbVarSetInteger(destination, false, i);
      return 0;
    }
    if (target == etReal && v.Tag == etInteger) {
      const double d = static_cast<double>(v.PayloadInt64());
      // The variant keeps a real as its bit pattern, so the double is handed over as raw bits and
      // not as a number.
      QlbVarSetRaw(destination, false, etReal, std::bit_cast<uint64_t>(d));
      return 0;
    }
    if (target == etString && (v.Tag == etInteger || v.Tag == etReal)) {
      QlbVarSetString(destination, AnsiToWide(QlbVarToText(v)), false);
      return 0;
    }
    // Pairs not handled above fail with a null value, so the caller does not go on with an old
    // one.
    QlbVarSetNull(destination);
    return -44;
  }
  int16_t CalculateForRecord(uint16_t slot, const uint8_t* record, uint16_t, std::string_view code,
                             TQlbVariant& value) override {
    // Counted before the column is looked up, so failed calculations count too.
    ++Calculations;
    TQlbRelation* relation = RelationList().GetRelationOf(session_, slot);
    const size_t open = code.find('(');
    const std::string function(code.substr(0, open));
    // For "upper(Name)" the bracket is at 5 and the length is 11, so 11 - 5 - 2 = 4 characters are
    // taken: "Name". The code must have this form, as nothing checks for the brackets.
    const std::string argument(code.substr(open + 1, code.size() - open - 2));
    const int32_t column = relation->FindColumn(argument);
    if (column == 0) return kMsgUnknownIdentifier;
    relation->GetColumnVariant(record, column, value);
    // A function applied to another type, or one with an unknown name, leaves the plain column
    // value and still succeeds.
    if (function == "upper" && value.Tag == etString) WideUpperCaseLatin1(value.Text);
    if (function == "neg" && value.Tag == etInteger) QlbVarSetInteger(value, false, -value.PayloadInt64());
    return 0;
  }
  TQlbResult GetVariableValue(int32_t number, TQlbVariant& value) override {
    // Variable 1 has a fixed text; every other number gives an empty string and not an error.
    QlbVarSetString(value, number == 1 ? u"Smith^John" : u"", false);
    return 0;
  }

 private:
  uint16_t session_;
};

// One session for a test: services with an in-memory database file system
// and the test compiler and interpreter.
struct RelationSession {
  // Services, compiler and interpreter all get this number. A relation has to be registered under
  // it too, or the slot lookups of the test classes will not find it.
  static constexpr uint16_t kSession = 7;
  explicit RelationSession(bool withLanguage = true) : Services(kSession, TQlbEngine::Default()) {
    LoadEngineMessages();
    auto fileSystem = std::make_unique<MemoryFileSystemFake>();
    // The plain pointer is taken before the move, because the unique_ptr is empty afterwards.
    // Services owns the object from then on.
    Files = fileSystem.get();
    Services.SetDatabaseFileSystem(std::move(fileSystem));
    // Without the language, Coder and Solver stay null, so such a test must not use them.
    if (withLanguage) {
      auto coder = std::make_unique<TestCoder>(kSession);
      Coder = coder.get();
      Services.SetCoder(std::move(coder));
      auto solver = std::make_unique<TestSolver>(kSession);
      Solver = solver.get();
      Services.SetSolver(std::move(solver));
    }
  }
  TQlbServices Services;
  // These three only point into what Services owns, so they are valid no longer than it keeps
  // those objects.
  MemoryFileSystemFake* Files = nullptr;
  TestCoder* Coder = nullptr;
  TestSolver* Solver = nullptr;
};

}  // namespace qlb::testing
