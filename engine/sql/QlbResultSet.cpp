/*
 * Keeps the rows of a query as record numbers instead of values: rows_ is one flat list with
 * width_ numbers per row, one for each accessor of the context. A fill walks the plan, notes where
 * the accessors stand, and sorts or limits the rows if asked. Reading a row moves the accessors
 * back to the noted records and builds the record from their columns and the calculated ones.
 * Writes go through to the context's current accessor, and a hook on the accessors keeps the noted
 * numbers right when records are deleted. The context is set first, then the plan, then a fill.
 */
#include "sql/QlbResultSet.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbSort.h"
#include "foundation/vrMemory.h"
#include "script/QlbParse.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

// The access rights of the open mode that writing through the result needs.
constexpr uint16_t kInsertRight = 0x0001;
// Asked for by changes, by deletions and by emptying the result; appending asks for the insert
// right instead.
constexpr uint16_t kModifyRight = 0x0002;

// Columns of these types hold a block number in the record, not the value itself, so CopyToSource
// must not copy their bytes into the source.
bool IsBlockType(TQlbColumnType type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo || type == kColumnRelation;
}

// At most nine digits, so that std::stoi in LookupColumn cannot overflow: 999999999 still fits an
// int32_t, while a text of ten digits is looked up as a name.
bool IsDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sort keys: the record position, then keyLength bytes of the columns. Keys
// whose column bytes are the same are equal, whatever the columns' types;
// sorting many rows into few groups compares mostly such keys, which then
// need no walk through the parts.
struct TRowKeyCompare {
  TQlbRelation::TQlbKeyCompareContext Keys;
  // Counts the column bytes alone, without the four bytes of the position in front of them.
  size_t KeyLength;
};

// Tells whether key a sorts before key b. Row positions are unique within a fill, so two rows with
// the same columns still have a fixed order: the one at position 3 comes before the one at
// position 7. The heap in FillRows relies on that to give the same order as the sorter.
bool CompareRowKeys(void* context, const void* a, const void* b, uint8_t* flag, uint32_t datum) {
  auto* c = static_cast<TRowKeyCompare*>(context);
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  // The first four bytes are skipped because they hold the position, which differs between any two
  // rows and would make the keys look different each time.
  if (std::memcmp(x + 4, y + 4, c->KeyLength) != 0) {
    return TQlbRelation::CompareKeysCallback(&c->Keys, a, b, flag, datum);
  }
  // Equal keys do not pass through CompareKeysCallback, so the hook is called here for them.
  if (c->Keys.Relation->SortCompareHook) c->Keys.Relation->SortCompareHook();
  if (flag != nullptr) *flag = 0;
  return TvrMemory::GetUInt32(x, 0) < TvrMemory::GetUInt32(y, 0);
}

// The plan leaves the accessors in the orders and bookmark lists it walked
// them in; they go back to physical order with empty lists on every way out,
// so that rows are read by record number.
class TAccessorReset {
 public:
  // With orders false the destructor leaves each accessor in the order it has and clears just the
  // bookmark lists; Fill asks for this when a sink takes rows that are not assembled.
  TAccessorReset(TQlbDbContext& context, bool orders) : context_(context), orders_(orders) {}
  ~TAccessorReset() {
    for (uint32_t i = 0; i < context_.Count(); ++i) {
      TQlbAccessor* accessor = context_.AccessorAt(static_cast<int32_t>(i));
      if (accessor == nullptr) continue;
      if (orders_) accessor->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
      accessor->Bookmarks().Clear();
    }
  }
  TAccessorReset(const TAccessorReset&) = delete;
  TAccessorReset& operator=(const TAccessorReset&) = delete;

 private:
  TQlbDbContext& context_;
  bool orders_;
};

}  // namespace

// The session is held by pointer and must outlive the result. The name is kept twice: as given in
// name_, which GetColumnOrigin reports for columns without a source, and as a table name derived
// from it.
TQlbResultSet::TQlbResultSet(TQlbLocalSession& session, std::string_view name)
    : TQlbRelation(session.Services()), session_(&session), name_(name) {
  TableName = TableNameFromFile(name);
}

TQlbResultSet::~TQlbResultSet() {
  // The hooks capture this object, so they come off before anything is torn down.
  InstallHooks(false);
  // A destructor must not let an exception out, so a failing Close is dropped and the plan and
  // context are still released.
  try {
    Close();
  } catch (...) {
  }
  // The plan refers to the context's accessors.
  plan_.reset();
  context_.reset();
}

// ---------------------------------------------------------------------------
// Set-up

void TQlbResultSet::SetContext(std::unique_ptr<TQlbDbContext> context) {
  // The old context's accessors lose their hooks while the context still exists. The rows go too,
  // since their numbers count records of the old accessors. The new accessors get their hooks in
  // SetPlan, which therefore has to follow.
  InstallHooks(false);
  context_ = std::move(context);
  width_ = context_ != nullptr ? static_cast<int32_t>(context_->Count()) : 0;
  rows_.clear();
}

// Derives from the context what a fill needs later: the change hooks, the set of relations and the
// list of slots for LockRead. Called before SetContext it would find no accessors and leave an
// empty lock list.
void TQlbResultSet::SetPlan(std::unique_ptr<TQlbQueryExecutionPlan> plan) {
  plan_ = std::move(plan);
  InstallHooks(true);
  relationSet_ = TQlbRelationSet{};
  if (context_ != nullptr) context_->GetRelationSet(relationSet_);
  // The set's slots in ascending order, as the set's lock takes them: a
  // correlated sub-query locks them again for every outer row.
  size_t count = 0;
  for (int32_t slot = kFirstRelationSlot; slot <= kLastRelationSlot && count < lockSlots_.size(); ++slot) {
    if (RelationSetContains(relationSet_, slot)) lockSlots_[count++] = static_cast<int16_t>(slot);
  }
  // A list shorter than the array ends with -1: relations in slots 3 and 7 give 3, 7, -1. A full
  // array has no end mark.
  if (count < lockSlots_.size()) lockSlots_[count] = -1;
}

void TQlbResultSet::SetColumnDefs(std::vector<std::unique_ptr<TQlbColumnDef>> definitions) {
  Columns.Clear();
  for (std::unique_ptr<TQlbColumnDef>& definition : definitions) Columns.Add(std::move(definition));
  // The offsets of the columns have to be worked out anew, as GetRecordSize and BuildRow depend on
  // them.
  InitColumns();
}

// Turns an index description into a key over the result's own columns. Sort keys are built from
// the assembled row, so each source column named in the description must also be a column of the
// result; otherwise the call fails. An empty description leaves the result unsorted.
TQlbResult TQlbResultSet::SetOrderKey(std::string_view description) {
  orderKey_.Clear();
  if (description.empty()) return 0;
  TQlbCoder& coder = RequireCoder();
  // A result that holds a slot names its own columns; one that does not yet
  // reads the description against its base relation.
  uint16_t slot = GetRelationSlot();
  if (slot == 0 && context_ != nullptr) slot = static_cast<uint16_t>(context_->CurrentSlot());
  TQlbRelationSet allowed = relationSet_;
  // The result's own slot is added to the relations the description may name, so that it can also
  // refer to the result's columns directly.
  if (GetRelationSlot() != 0) RelationSetInclude(allowed, GetRelationSlot());
  TIndexDescription parsed;
  if (const TQlbResult result = coder.ParseIndexDescription(description, slot, parsed, allowed); result < 0) {
    return result;
  }
  for (int32_t i = 0; i < static_cast<int32_t>(parsed.Items.size()); ++i) {
    const TIndexDescription::TItem& item = parsed.Items[static_cast<size_t>(i)];
    // An item without a table slot ends the list.
    if (item.TableSlot == 0) break;
    if (GetRelationSlot() != 0 && item.TableSlot == GetRelationSlot()) {
      // The item already names a column of this result, so its field word is valid as it stands.
      // Key parts count from 1, the parsed items from 0.
      orderKey_.SetPart(i + 1, item.FieldWord, item.KeyLength, item.ColumnType);
      continue;
    }
    // The direction is a bit within the field word and has to be masked off before the number is
    // compared with a column number.
    const uint16_t sourceColumn = item.FieldWord & ~TIndexDescription::kDescending;
    int32_t found = 0;
    // The first result column copied from this source column is taken; a second copy of it would
    // hold the same value.
    for (int32_t n = 1; n <= GetColumnCount() && found == 0; ++n) {
      const TQlbColumnDef& column = GetColumnDef(n);
      if (HasSource(n) && column.OriginSlot == item.TableSlot && column.OriginColumn == sourceColumn) found = n;
    }
    if (found == 0 || (item.FieldWord & TIndexDescription::kVariable) != 0) {
      std::string name;
      TQlbRelation* source = session_->Relation(item.TableSlot);
      if (source != nullptr && sourceColumn >= 1 && sourceColumn <= source->GetColumnCount()) {
        source->GetColumnName(sourceColumn, name);
      }
      // Parts set by earlier items are dropped, so that a failed call does not leave half an order
      // behind.
      orderKey_.Clear();
      return Services->Fail(kMsgUnknownIdentifier, name);
    }
    const TQlbColumnDef& column = GetColumnDef(found);
    const uint16_t descending = item.FieldWord & TIndexDescription::kDescending;
    // The source's column number is replaced by the result's and the direction is kept: source
    // column 5, descending, found as result column 2 becomes 2 with the descending bit.
    orderKey_.SetPart(i + 1, static_cast<uint16_t>(found) | descending, column.Size,
                      static_cast<uint8_t>(column.Type));
  }
  return 0;
}

int32_t TQlbResultSet::RowCount() const {
  // Twelve numbers at width 3 are four rows. A result without accessors has width 0 and no rows,
  // which also avoids a division by zero.
  return width_ > 0 ? static_cast<int32_t>(rows_.size() / static_cast<size_t>(width_)) : 0;
}

// Rows count from 1, accessors from 0: at width 3, row 2 and accessor 1 lead to index (2 - 1) * 3
// + 1 = 4. Anything out of range gives -1, which PositionOn treats as no record.
int32_t TQlbResultSet::RowRecordNo(int32_t row, int32_t i) const {
  if (row < 1 || row > RowCount() || i < 0 || i >= width_) return -1;
  return rows_[static_cast<size_t>(row - 1) * static_cast<size_t>(width_) + static_cast<size_t>(i)];
}

void TQlbResultSet::ClearRows() { rows_.clear(); }

// ---------------------------------------------------------------------------
// Filling

TQlbResult TQlbResultSet::Fill() {
  Precondition(context_ != nullptr && plan_ != nullptr, "result set without context or plan");
  ClearRows();
  width_ = static_cast<int32_t>(context_->Count());
  // Declared before the lock and so destroyed after it: the accessors are reset once the lock has
  // been released. They keep their orders when a sink reads them directly.
  const TAccessorReset reset(*context_, sink_ == nullptr || sinkAssembled_);
  const TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  TQlbResult result = 0;
  try {
    result = FillRows();
  } catch (...) {
    // Rows gathered before a failure are dropped, so a caller never sees part of a result.
    ClearRows();
    throw;
  }
  if (result < 0) {
    ClearRows();
    return result;
  }
  // The result takes over the rights of its table when the plan walks a single relation. With
  // several, the result is read-only.
  SetAccessFlags(plan_->RelationCount() == 1 && BaseRelation() != nullptr ? BaseRelation()->GetAccessFlags()
                                                                            : kReadOnlyFlags);
  // Set for a positive result as well: a sink that stops the fill early leaves an open result with
  // the rows delivered so far.
  open_ = true;
  // A sink's stop.
  return result;
}

// Runs a fill that hands each row to the sink as the plan finds it. With assembled the sink gets
// the built record, otherwise a null pointer and the positioned accessors to read from. A sink
// returns 0 to go on; any other value ends the fill and becomes its result.
TQlbResult TQlbResultSet::FillInto(const TRowSink& sink, bool assembled, bool readsColumns) {
  sink_ = &sink;
  sinkAssembled_ = assembled;
  sinkReadsColumns_ = readsColumns;
  // The sink is borrowed for this one call. Clearing the pointer on every way out, exceptions
  // included, keeps a later Fill from calling a sink that no longer exists.
  struct TReset {
    const TRowSink*& Sink;
    ~TReset() { Sink = nullptr; }
  } reset{sink_};
  return Fill();
}

namespace {

// Shows a record image to the sink through its accessor, and puts the
// accessor's own buffer back on every way out.
class TShownImage {
 public:
  // SubstituteBuffer hands back the buffer in use until now, which is kept for the destructor. The
  // image must outlive this object.
  TShownImage(TQlbAccessor& accessor, uint8_t* image) : accessor_(accessor), own_(accessor.SubstituteBuffer(image)) {}
  ~TShownImage() { accessor_.RestoreBuffer(own_); }
  TShownImage(const TShownImage&) = delete;
  TShownImage& operator=(const TShownImage&) = delete;

 private:
  TQlbAccessor& accessor_;
  uint8_t* own_;
};

}  // namespace

// Takes one of four ways: to a sink in plan order, straight onto the rows without an order key,
// through a heap with a key and a row limit, or through the sorter with a key alone. The sink's
// way applies neither the order key nor the limit.
TQlbResult TQlbResultSet::FillRows() {
  if (noRows_) return 0;
  const int32_t keyLength = orderKey_.KeyLength();
  const bool sorted = keyLength > 0;
  const auto width = static_cast<size_t>(width_);
  // A limit below 1 means no limit.
  const auto atLimit = [this] { return rowLimit_ >= 1 && RowCount() >= rowLimit_; };
  std::vector<int32_t> block(width);
  const auto takeBlock = [&] {
    for (size_t i = 0; i < width; ++i) block[i] = context_->AccessorAt(static_cast<int32_t>(i))->RecordNo();
  };
  // A row's record numbers straight onto the rows, one by one: no range
  // insert for each row.
  const auto appendBlock = [&] {
    for (size_t i = 0; i < width; ++i) rows_.push_back(context_->AccessorAt(static_cast<int32_t>(i))->RecordNo());
  };

  // The plan tells a failure from the end only through the session's error
  // state.
  Services->ClearError();
  const auto planFailure = [this]() -> TQlbResult {
    // Running out of records may leave the record-not-found code behind, which is the normal end
    // of a walk and no failure.
    const int16_t code = Services->ErrorCode();
    return code < 0 && code != -kMsgRecordNotFound ? code : 0;
  };

  if (sink_ != nullptr) {
    if (RecordBufferSize < GetRecordSize() || RecordBuffer == nullptr) AllocateRecordBuffer();
    // A sink that reads the columns of a single relation: each row's record
    // is read once under the lock this fill holds, where the accessor's own
    // load would lock again and rebuild the key its walk already holds.
    TQlbAccessor* single = !sinkAssembled_ && sinkReadsColumns_ && width == 1 ? context_->AccessorAt(0) : nullptr;
    if (single != nullptr) {
      // Sized for the larger of the accessor's and the relation's record, so that the image serves
      // both the read and the accessor that shows it.
      rowImage_.resize(static_cast<size_t>(std::max(single->RecordSize(), single->Relation().GetRecordSize())) + 1);
    }
    plan_->Reset();
    plan_->First();
    while (plan_->Next()) {
      // The row is appended before the sink is called, so the RowCount passed along is the number
      // of the row being delivered, starting at 1.
      appendBlock();
      // The direct read is used for an existing record that the accessor has not loaded and is not
      // editing. In the other cases the row takes the general way below, which leaves the
      // accessor's own buffer in place.
      if (single != nullptr && single->RecordNo() >= 1 && !single->Loaded() &&
          single->EditRecordNo() != single->RecordNo()) {
        if (const TQlbResult read = single->Relation().ReadRecord(single->RecordNo(), rowImage_.data()); read < 0) {
          return read;
        }
        const TShownImage shown(*single, rowImage_.data());
        // Comes after the image is in place, so that whatever the plan does for the new row
        // already sees this row's record.
        plan_->RowPositioned();
        if (const TQlbResult sunk = (*sink_)(nullptr, RowCount()); sunk != 0) return sunk;
        continue;
      }
      // BuildRow tells the plan about the row itself, so the plan is told here just for rows that
      // are not assembled.
      if (!sinkAssembled_) {
        plan_->RowPositioned();
      } else if (const TQlbResult built = BuildRow(RecordBuffer.get()); built < 0) {
        return built;
      }
      if (const TQlbResult sunk = (*sink_)(sinkAssembled_ ? RecordBuffer.get() : nullptr, RowCount()); sunk != 0) {
        return sunk;
      }
    }
    return planFailure();
  }

  if (!sorted) {
    plan_->Reset();
    plan_->First();
    while (!atLimit() && plan_->Next()) appendBlock();
    // The limit is tested before each step, so the plan is not moved past the last row wanted. A
    // fill that ended at its limit did not run the plan out and has no end state to ask for.
    return atLimit() ? 0 : planFailure();
  }

  if (RecordBufferSize < GetRecordSize() || RecordBuffer == nullptr) AllocateRecordBuffer();
  // Four more bytes for the position in front of the column bytes.
  const int32_t keySize = keyLength + 4;
  std::vector<uint8_t> key(static_cast<size_t>(keySize));
  TRowKeyCompare compare{{this, &orderKey_}, static_cast<size_t>(keyLength)};

  if (rowLimit_ >= 1) {
    // Only the best n rows are kept: a heap with the worst kept row on top.
    // The key ends ties by the row's position, so the order is the full
    // sort's.
    const auto size = static_cast<size_t>(keySize);
    std::vector<uint8_t> keys;      // one key per kept row
    std::vector<int32_t> blocks;    // the kept rows' record numbers, same slots
    std::vector<int32_t> heap;      // slots
    uint8_t flag = 1;
    // Compares slots by the keys stored for them. The standard heap puts the greatest element in
    // front, so with this order the front is the kept row that sorts last.
    const auto before = [&](int32_t x, int32_t y) {
      return CompareRowKeys(&compare, &keys[static_cast<size_t>(x) * size], &keys[static_cast<size_t>(y) * size],
                            &flag, 0);
    };
    int32_t position = 0;
    plan_->Reset();
    plan_->First();
    // With a limit of 2 and keys 5, 3, 4 the first two rows fill slots 0 and 1, with 5 on top. Key
    // 4 sorts before 5, so 5 is popped and slot 0 is reused for 4. The final sort gives 3, 4.
    while (plan_->Next()) {
      // Counts every row of the plan, kept or not, so a later row whose columns equal those of the
      // top sorts after it and is dropped.
      ++position;
      if (const TQlbResult built = BuildRow(RecordBuffer.get()); built < 0) return built;
      if (const TQlbResult keyed = BuildKey(RecordBuffer.get(), orderKey_, key.data(), position); keyed < 0) {
        return keyed;
      }
      int32_t slot = 0;
      try {
        if (static_cast<int32_t>(heap.size()) < rowLimit_) {
          slot = static_cast<int32_t>(heap.size());
          keys.resize(keys.size() + size);
          blocks.resize(blocks.size() + width);
          heap.push_back(slot);
        } else {
          const auto top = static_cast<size_t>(heap.front()) * size;
          if (!CompareRowKeys(&compare, key.data(), &keys[top], &flag, 0)) continue;
          // The worst row must leave the heap while its key is still in its slot, since the heap
          // compares by slot. The new key has to be in place before push_heap for the same reason.
          std::pop_heap(heap.begin(), heap.end(), before);
          slot = heap.back();
        }
      } catch (const std::bad_alloc&) {
        return Services->Fail(kMsgNotEnoughMemory, "");
      }
      std::memcpy(&keys[static_cast<size_t>(slot) * size], key.data(), size);
      takeBlock();
      std::copy(block.begin(), block.end(), blocks.begin() + static_cast<std::ptrdiff_t>(slot * width));
      std::push_heap(heap.begin(), heap.end(), before);
    }
    // Asked before anything reaches rows_, because a walk broken off by an error would otherwise
    // pass for a complete one.
    if (const TQlbResult failed = planFailure(); failed < 0) return failed;
    // Afterwards the heap lists the slots from first to last row, while keys and blocks stay where
    // they are.
    std::sort_heap(heap.begin(), heap.end(), before);
    rows_.reserve(heap.size() * width);
    for (const int32_t slot : heap) {
      const auto first = blocks.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(slot) * width);
      rows_.insert(rows_.end(), first, first + static_cast<std::ptrdiff_t>(width));
    }
    return 0;
  }

  TQlbSorter& sorter = Services->Sorter();
  const TQlbSorterScope sorterScope(sorter);
  // The record numbers in plan order. The sorter carries just the keys, and the position in each
  // key leads back to the row's numbers here.
  std::vector<int32_t> unsorted;
  plan_->Reset();
  plan_->First();
  while (plan_->Next()) {
    takeBlock();
    unsorted.insert(unsorted.end(), block.begin(), block.end());
    // Taken after the row was added, so it counts from 1: at width 3 the second row makes six
    // numbers, and 6 / 3 = 2.
    const auto position = static_cast<int32_t>(unsorted.size() / std::max<size_t>(width, 1));
    if (const TQlbResult built = BuildRow(RecordBuffer.get()); built < 0) return built;
    if (const TQlbResult keyed = BuildKey(RecordBuffer.get(), orderKey_, key.data(), position); keyed < 0) {
      return keyed;
    }
    try {
      sorter.Add(key.data(), keySize);
    } catch (const std::bad_alloc&) {
      return Services->Fail(kMsgNotEnoughMemory, "");
    }
  }
  if (const TQlbResult failed = planFailure(); failed < 0) return failed;

  sorter.Sort(&CompareRowKeys, &compare);
  while (!sorter.Eof() && !atLimit()) {
    sorter.Next(key.data());
    const auto position = static_cast<size_t>(TvrMemory::GetUInt32(key.data(), 0));
    // Position 2 at width 3 starts at index (2 - 1) * 3 = 3.
    const auto first = unsorted.begin() + static_cast<std::ptrdiff_t>((position - 1) * width);
    rows_.insert(rows_.end(), first, first + static_cast<std::ptrdiff_t>(width));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Rows

TQlbResult TQlbResultSet::PositionOn(int32_t row) {
  // Puts each accessor on the record noted for the row and stops at the first move that fails,
  // which leaves the accessors after it where they were.
  for (int32_t i = 0; i < width_; ++i) {
    TQlbAccessor* accessor = context_->AccessorAt(i);
    const int32_t recordNo = RowRecordNo(row, i);
    if (recordNo > 0) {
      if (const TQlbResult moved = accessor->GotoRecord(recordNo); moved < 0) return moved;
    } else {
      // A number of 0 or less means the row has no record here, as AppendRecord notes for the
      // accessors besides the first. Without the clearing, the previous row's values would show up
      // in this one.
      accessor->ClearPosition();
    }
  }
  return 0;
}

// Assembles the record from wherever the accessors stand; the caller positions them first. Source
// columns are copied, calculated ones evaluated, and a column that gets no value keeps the zeros
// written at the start.
TQlbResult TQlbResultSet::BuildRow(uint8_t* record) {
  std::memset(record, 0, static_cast<size_t>(std::max(GetRecordSize(), 0)));
  // Before the columns are read, since calculations may depend on what the plan does for a new
  // row.
  if (plan_ != nullptr) plan_->RowPositioned();
  const int32_t count = GetColumnCount();
  for (int32_t n = 1; n <= count; ++n) {
    const TQlbColumnDef& column = GetColumnDef(n);
    // HasSource, with the definition at hand.
    if (column.OriginKind == 0 && column.OriginSlot >= 1 && column.OriginColumn >= 1) {
      TQlbAccessor* accessor = context_->AccessorOfSlot(column.OriginSlot);
      // Before the first row of a new record, 0 names the record being built.
      if (accessor == nullptr || accessor->RecordNo() < 0) continue;
      const uint8_t* source = accessor->RecordBuffer();
      TQlbRelation& relation = accessor->Relation();
      if (column.OriginColumn > relation.GetColumnCount()) continue;
      CopyColumnValue(source, relation.GetColumnDef(column.OriginColumn), n, record, relation.GetLevel());
    } else if (column.OriginKind == 1 && column.Calculation != nullptr) {
      TQlbVariant value;
      // A context calculation gets all accessors and can combine several relations. Any other
      // calculation sees just the current accessor's record, or null if there is none.
      if (auto* calculation = dynamic_cast<TQlbContextCalculation*>(column.Calculation.get())) {
        calculation->EvaluateIn(*context_, value);
      } else {
        TQlbAccessor* accessor = context_->CurrentAccessor();
        column.Calculation->Evaluate(column.Calculation->PreparedSlot,
                                     accessor != nullptr ? accessor->RecordBuffer() : nullptr, value);
      }
      // The zeroed column already reads as empty.
      if (value.Tag == etNothing) continue;
      if (const TQlbResult stored = StoreColumnValue(record, n, value); stored < 0) return stored;
    }
  }
  return 0;
}

TQlbResult TQlbResultSet::ReadRecord(int32_t recordNo, uint8_t* record) {
  if (recordNo == 0) {
    // Record number 0 asks for an empty record and needs neither lock nor context.
    std::memset(record, 0, static_cast<size_t>(std::max(GetRecordSize(), 0)));
    return 0;
  }
  if (context_ == nullptr || recordNo < 1) return kNotFound;
  // The tables' lock comes before the row is looked up: taking it takes in
  // what another process changed, and its deletions drop the rows of the
  // records they removed and renumber those of the records they moved. A row
  // looked up before would name the record moved into a deleted one.
  const TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  // Checked under the lock, because taking it may have shortened the list of rows.
  if (recordNo > RowCount()) return kNotFound;
  if (const TQlbResult moved = PositionOn(recordNo); moved < 0) return moved;
  return BuildRow(record);
}

// Starts a new record in each accessor and assembles the result's record from those, so that
// initial values of the sources show up in the matching columns.
TQlbResult TQlbResultSet::InitRecord(uint8_t* record) {
  Precondition(context_ != nullptr, "result set without context");
  for (uint32_t i = 0; i < context_->Count(); ++i) {
    TQlbAccessor* accessor = context_->AccessorAt(static_cast<int32_t>(i));
    if (const TQlbResult result = accessor->InitRecord(true); result < 0) return result;
  }
  return BuildRow(record);
}

// ---------------------------------------------------------------------------
// The row hook

void TQlbResultSet::InstallHooks(bool install) {
  if (context_ == nullptr) return;
  for (uint32_t i = 0; i < context_->Count(); ++i) {
    TQlbAccessor* accessor = context_->AccessorAt(static_cast<int32_t>(i));
    if (accessor == nullptr) continue;
    if (!install) {
      accessor->OnRecordsChanged = nullptr;
      continue;
    }
    // The accessor reports its slot, while rows_ is laid out by the accessor's place in the
    // context, so the slot is translated first. The hook must be gone before this object is, which
    // the destructor and SetContext see to.
    accessor->OnRecordsChanged = [this](TQlbAccessor& changed, int32_t a, int32_t b) {
      FollowChange(context_->OrderOfSlot(changed.GetSlot()), a, b);
    };
  }
}

// Record a of the accessor at this position was deleted and record b took its number. With width 1
// and rows 4, 9, 2, the call with a = 4 and b = 9 drops the first row and renames the second,
// leaving 4, 2. Kept rows move forward in place and stay in order.
void TQlbResultSet::FollowChange(int32_t position, int32_t a, int32_t b) {
  if (position < 0 || position >= width_) return;
  const auto width = static_cast<size_t>(width_);
  size_t kept = 0;
  for (size_t at = 0; at < rows_.size(); at += width) {
    int32_t& recordNo = rows_[at + static_cast<size_t>(position)];
    // The row's record is gone: so is the row.
    if (recordNo == a) continue;
    // The row's record now lives under the number of the deleted one.
    if (recordNo == b) recordNo = a;
    if (kept != at) std::copy_n(rows_.begin() + static_cast<std::ptrdiff_t>(at), width,
                                rows_.begin() + static_cast<std::ptrdiff_t>(kept));
    kept += width;
  }
  rows_.resize(kept);
}

// ---------------------------------------------------------------------------
// Writing through to the base relation

TQlbResult TQlbResultSet::RequireRight(uint16_t right, int16_t refusal) {
  // On refusal the message becomes the session's error and its negated number the result, so that
  // callers can test for a value below zero.
  if ((OpenMode & right) != 0) return 0;
  Services->SetError(refusal, WriteRefusalName());
  return -refusal;
}

// Carries the row's values over to the base accessor's record without posting it. Callers have
// made sure that there is a base accessor.
TQlbResult TQlbResultSet::CopyToSource(const uint8_t* record, const TQlbPendingBlobs* pending) {
  TQlbAccessor& accessor = *BaseAccessor();
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    const TQlbColumnDef& column = GetColumnDef(n);
    // Block values travel as pending changes, not as the block numbers the
    // row copied.
    if (!HasSource(n) || column.Size == 0 || IsBlockType(column.Type)) continue;
    const uint8_t* bytes = record + column.Offset;
    // The null mark is the last byte within the column's size; zero there means that the column
    // has no value.
    const bool isNull = column.HasNullByte() && bytes[column.Size - 1] == 0;
    const TQlbResult written = accessor.SetFieldAsKindEx(column.OriginColumn, kValueNative, bytes, isNull);
    if (written < 0) return written;
  }
  if (pending == nullptr) return 0;
  for (const TQlbPendingBlob& entry : *pending) {
    // Pending values for columns without a source have nowhere to go and are passed over.
    if (entry.Column < 1 || entry.Column > GetColumnCount() || !HasSource(entry.Column)) continue;
    const TQlbColumnDef& column = GetColumnDef(entry.Column);
    switch (column.Type) {
      case kColumnMemo: accessor.SetMemoText(column.OriginColumn, entry.Text); break;
      case kColumnBlob: accessor.SetMemoString(column.OriginColumn, entry.Text); break;
      case kColumnWideMemo: accessor.SetMemoWideText(column.OriginColumn, entry.WideText); break;
      default: break;
    }
  }
  return 0;
}

TQlbResult TQlbResultSet::AppendRecord(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending) {
  // Set first, so that a refused or failed append reports no row number.
  recordNo = 0;
  if (const TQlbResult refused = RequireRight(kInsertRight, kMsgOperationNotPermitted); refused < 0) return refused;
  TQlbAccessor* accessor = BaseAccessor();
  if (accessor == nullptr) return kNotFound;
  if (const TQlbResult copied = CopyToSource(record, pending); copied < 0) return copied;
  if (const TQlbResult appended = accessor->AppendRecord(); appended < 0) return appended;
  // Before the result is open there is no row list to extend; the record is in the base table all
  // the same.
  if (!open_) return 0;
  if (width_ < 1) width_ = 1;
  rows_.push_back(accessor->RecordNo());
  // The new row has a record in the first accessor only. The zeros for the others make PositionOn
  // clear them. The row goes to the end, whatever the order key says.
  rows_.insert(rows_.end(), static_cast<size_t>(width_ - 1), 0);
  recordNo = RowCount();
  return recordNo;
}

TQlbResult TQlbResultSet::ModifyRecord(uint8_t* record, const uint8_t*, int32_t recordNo,
                                       const TQlbPendingBlobs* pending) {
  if (const TQlbResult refused = RequireRight(kModifyRight, kMsgTableWriteDenied); refused < 0) return refused;
  TQlbAccessor* accessor = BaseAccessor();
  if (accessor == nullptr) return kNotFound;
  // The caller's number is a row of the result; the base table needs its own record number, used
  // both for the move and for the posting.
  const int32_t base = BaseRecordOf(recordNo);
  if (const TQlbResult moved = accessor->GotoRecord(base); moved < 0) return moved;
  if (const TQlbResult copied = CopyToSource(record, pending); copied < 0) return copied;
  return accessor->PostAt(base);
}

TQlbResult TQlbResultSet::DeleteRecord(int32_t recordNo, int32_t) {
  if (const TQlbResult refused = RequireRight(kModifyRight, kMsgTableWriteDenied); refused < 0) return refused;
  TQlbAccessor* accessor = BaseAccessor();
  if (accessor == nullptr) return kNotFound;
  if (const TQlbResult moved = accessor->GotoRecord(BaseRecordOf(recordNo)); moved < 0) return moved;
  const TQlbResult deleted = accessor->Delete();
  // The same number twice says that the row is gone and no other took its place. The row list is
  // not touched here: it changes in FollowChange, when the accessor calls the hook.
  if (deleted >= 0) BroadcastChange(recordNo, recordNo);
  return deleted;
}

TQlbResult TQlbResultSet::EmptyTable() {
  if (const TQlbResult refused = RequireRight(kModifyRight, kMsgTableWriteDenied); refused < 0) return refused;
  // Highest base record first: the table's last record, which fills each
  // hole, is then never one of the rows still to go.
  const auto width = static_cast<size_t>(std::max(width_, 1));
  // Removes the base records behind the result's rows, not the whole table. The row indexes are
  // sorted by the first accessor's record number and the loop below runs from the end. With rows
  // on records 2, 5 and 9 of ten, deleting 9 moves record 10 there, deleting 5 moves that one on,
  // and record 2 is untouched until its turn.
  std::vector<int32_t> order(static_cast<size_t>(RowCount()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t x, int32_t y) { return rows_[x * width] < rows_[y * width]; });
  std::vector<int32_t> sortedRows;
  sortedRows.reserve(rows_.size());
  for (int32_t i : order) {
    const auto first = rows_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * width);
    sortedRows.insert(sortedRows.end(), first, first + static_cast<std::ptrdiff_t>(width));
  }
  rows_ = std::move(sortedRows);

  // While the hooks are off, deletions do not shorten rows_, so the loop's row numbers stay valid.
  // On every way out the stale rows are dropped before the hooks return.
  struct THooksAway {
    explicit THooksAway(TQlbResultSet& owner) : set(owner) { set.InstallHooks(false); }
    ~THooksAway() {
      set.ClearRows();
      set.InstallHooks(true);
    }
    TQlbResultSet& set;
  } away(*this);
  if (RecordBufferSize < GetRecordSize() || RecordBuffer == nullptr) AllocateRecordBuffer();
  TQlbResult result = 0;
  for (int32_t row = RowCount(); row >= 1; --row) {
    // Reading puts all accessors on the row first; a row that cannot be read ends the run before
    // its record is deleted.
    result = ReadRecord(row, RecordBuffer.get());
    if (result < 0) break;
    result = DeleteRecord(row, 0);
    if (result < 0) break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Columns and their sources

TQlbRelation* TQlbResultSet::BaseRelation() const {
  TQlbAccessor* accessor = BaseAccessor();
  return accessor != nullptr ? &accessor->Relation() : nullptr;
}

TQlbAccessor* TQlbResultSet::BaseAccessor() const {
  // The base is whichever accessor the context holds as current, so both base lookups follow it if
  // it changes.
  return context_ != nullptr ? context_->CurrentAccessor() : nullptr;
}

// True for columns copied from a relation. Calculated columns and those without a complete origin
// have no source to read from or write to.
bool TQlbResultSet::HasSource(int32_t column) const {
  if (column < 1 || column > GetColumnCount()) return false;
  const TQlbColumnDef& definition = GetColumnDef(column);
  return definition.OriginKind == 0 && definition.OriginSlot >= 1 && definition.OriginColumn >= 1;
}

TQlbRelation* TQlbResultSet::SourceRelation(int32_t column) const {
  if (!HasSource(column)) return nullptr;
  const uint16_t slot = GetColumnDef(column).OriginSlot;
  if (context_ != nullptr) {
    if (TQlbAccessor* accessor = context_->AccessorOfSlot(slot)) return &accessor->Relation();
  }
  // A slot the context has no accessor for is looked up in the session.
  return session_->Relation(slot);
}

int32_t TQlbResultSet::GetRecordSize() {
  const int32_t count = GetColumnCount();
  if (count == 0) return 0;
  const TQlbColumnDef& last = GetColumnDef(count);
  // Works because InitColumns lays the columns out without gaps in ascending order: sizes 4, 20
  // and 8 get offsets 0, 4 and 24, and the record is 24 + 8 = 32 bytes.
  return static_cast<int32_t>(last.Offset) + last.Size;
}

void TQlbResultSet::InitColumns() {
  TQlbRelation::InitColumns();
  uint32_t offset = 0;
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    TQlbColumnDef& column = GetColumnDef(n);
    column.Offset = offset;
    offset += column.Size;
  }
}

TQlbResult TQlbResultSet::Open(uint16_t) {
  // The rows come from a fill, so opening just provides the buffer and ignores the mode passed in.
  AllocateRecordBuffer();
  open_ = true;
  return 0;
}

TQlbResult TQlbResultSet::CloseFiles() {
  if (open_) {
    // Guarded by open_, so a second close leaves this part out; the base class's part runs each
    // time.
    CloseMarkedIndexes();
    ClearRows();
    open_ = false;
  }
  return TQlbRelation::CloseFiles();
}

int32_t TQlbResultSet::GetCheckCount() {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->GetCheckCount() : 0;
}

TQlbCheckDef* TQlbResultSet::GetCheck(int32_t n) {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->GetCheck(n) : nullptr;
}

// The record holds the source's block number, which has meaning only in the relation it was copied
// from. This and the readers below therefore ask that relation, under its own column number. A
// column without a source has size 0 and reads as empty, without an error.
int32_t TQlbResultSet::GetBlobSize(int32_t column, int32_t block) {
  TQlbRelation* source = SourceRelation(column);
  return source != nullptr ? source->GetBlobSize(GetColumnDef(column).OriginColumn, block) : 0;
}

int32_t TQlbResultSet::GetMemoSize(int32_t column, int32_t block) {
  TQlbRelation* source = SourceRelation(column);
  return source != nullptr ? source->GetMemoSize(GetColumnDef(column).OriginColumn, block) : 0;
}

TQlbResult TQlbResultSet::ReadMemo(int32_t column, int32_t block, std::string& text, bool option, int32_t limit) {
  text.clear();
  TQlbRelation* source = SourceRelation(column);
  return source != nullptr ? source->ReadMemo(GetColumnDef(column).OriginColumn, block, text, option, limit) : 0;
}

uint16_t TQlbResultSet::GetBlobFormat(int32_t column, int32_t block) {
  TQlbRelation* source = SourceRelation(column);
  return source != nullptr ? source->GetBlobFormat(GetColumnDef(column).OriginColumn, block) : uint16_t{0};
}

TQlbResult TQlbResultSet::ReadBlob(int32_t column, int32_t block, std::string& data) {
  data.clear();
  TQlbRelation* source = SourceRelation(column);
  return source != nullptr ? source->ReadBlob(GetColumnDef(column).OriginColumn, block, data) : 0;
}

TQlbResult TQlbResultSet::ReadWideMemo(int32_t column, int32_t block, std::u16string& text) {
  text.clear();
  TQlbRelation* source = SourceRelation(column);
  return source != nullptr ? source->ReadWideMemo(GetColumnDef(column).OriginColumn, block, text) : 0;
}

TQlbResult TQlbResultSet::Flush(bool flag) {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->Flush(flag) : 0;
}

void TQlbResultSet::GetSourcePath(int32_t column, std::string& path) {
  path.clear();
  if (TQlbRelation* source = SourceRelation(column)) source->GetSourcePath(GetColumnDef(column).OriginColumn, path);
}

void TQlbResultSet::GetColumnOrigin(int32_t column, std::string& tableName, std::string& columnName) {
  tableName.clear();
  columnName.clear();
  if (column < 1 || column > GetColumnCount()) return;
  if (TQlbRelation* source = SourceRelation(column)) {
    // The source gives the answer for its own column. Columns without a source are reported under
    // the result's name and their own.
    source->GetColumnOrigin(GetColumnDef(column).OriginColumn, tableName, columnName);
    return;
  }
  tableName = name_;
  columnName = GetColumnDef(column).Name;
}

// Accepts a column number, a name or a name qualified by its table, each with an optional leading
// $. Of several matching columns the first one wins.
int32_t TQlbResultSet::LookupColumn(std::string_view name) {
  if (!name.empty() && name.front() == '$') name.remove_prefix(1);
  if (name.empty()) return kApiUnknownColumn;
  if (IsDecimal(name)) {
    const int32_t n = std::stoi(std::string(name));
    return n >= 1 && n <= GetColumnCount() ? n : kApiUnknownColumn;
  }
  std::string relationFile;
  bool qualified = false;
  if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
    // The first dot splits the name: orders.city looks for column city in the relation whose file
    // name is orders.dat.
    relationFile = std::string(name.substr(0, dot)) + ".dat";
    name.remove_prefix(dot + 1);
    qualified = true;
  }
  std::string fileName;
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    const TQlbColumnDef& column = GetColumnDef(n);
    // Calculated columns belong to no relation, so a qualified name can match them by the column
    // part alone.
    if (qualified && HasSource(n)) {
      TQlbAccessor* accessor = session_->DefaultAccessor(column.OriginSlot);
      if (accessor == nullptr) continue;
      accessor->Relation().GetName(fileName);
      if (CompareShortFolded(fileName, relationFile) != 0) continue;
    }
    if (CompareShortFolded(column.Name, name) == 0) return n;
  }
  return kApiUnknownColumn;
}

void TQlbResultSet::GetPrimaryKeyDef(TQlbIndexDef& definition) {
  definition.Clear();
  // Without a record id column, or without a source for it, the definition stays empty.
  if (RecordIdColumn < 1) return;
  if (TQlbRelation* source = SourceRelation(RecordIdColumn)) source->GetPrimaryKeyDef(definition);
}

// ---------------------------------------------------------------------------
// Row numbers

int32_t TQlbResultSet::FirstRecordNo() { return RowCount() > 0 ? 1 : kNotFound; }

// Rows are numbered from 1 without gaps, so neighbours follow by counting. With five rows, 0 leads
// to 1, and 5 has no successor.
int32_t TQlbResultSet::NextRecordNo(int32_t recordNo) { return recordNo < RowCount() ? recordNo + 1 : kNotFound; }

int32_t TQlbResultSet::PriorRecordNo(int32_t recordNo) { return recordNo >= 2 ? recordNo - 1 : kNotFound; }

int32_t TQlbResultSet::LastRecordNo() { return RowCount() > 0 ? RowCount() : kNotFound; }

// ---------------------------------------------------------------------------
// Passed on to the base relation

TQlbResult TQlbResultSet::ReleaseRecordId(int32_t recordId) {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->ReleaseRecordId(recordId) : 0;
}

TQlbResult TQlbResultSet::WriteMemo(uint8_t* record, int32_t column, std::string_view text) {
  TQlbRelation* base = BaseRelation();
  // Nothing is written and no error reported when the column has no source. Otherwise the column
  // number is translated to the source's, as in the two writers below.
  if (base == nullptr || !HasSource(column)) return 0;
  return base->WriteMemo(record, GetColumnDef(column).OriginColumn, text);
}

TQlbResult TQlbResultSet::WriteBlob(uint8_t* record, int32_t column, std::string_view data) {
  TQlbRelation* base = BaseRelation();
  if (base == nullptr || !HasSource(column)) return 0;
  return base->WriteBlob(record, GetColumnDef(column).OriginColumn, data);
}

TQlbResult TQlbResultSet::WriteWideMemo(uint8_t* record, int32_t column, std::u16string_view text) {
  TQlbRelation* base = BaseRelation();
  if (base == nullptr || !HasSource(column)) return 0;
  return base->WriteWideMemo(record, GetColumnDef(column).OriginColumn, text);
}

TQlbResult TQlbResultSet::GetSystemKeyText(int32_t, std::u16string& text) {
  text.clear();
  return 0;
}

int32_t TQlbResultSet::GetReadLockCount() {
  TQlbRelation* base = BaseRelation();
  // A count speaks for the result only if it rests on a single relation; with several, 0 is
  // reported.
  return plan_ != nullptr && plan_->RelationCount() == 1 && base != nullptr ? base->GetReadLockCount() : 0;
}

int32_t TQlbResultSet::GetWriteLockCount() {
  TQlbRelation* base = BaseRelation();
  return plan_ != nullptr && plan_->RelationCount() == 1 && base != nullptr ? base->GetWriteLockCount() : 0;
}

// Brings the relation of each accessor up to date and returns 1 if at least one had changed, 0 if
// none had. The first failure ends the round.
TQlbResult TQlbResultSet::Synchronize() {
  if (context_ == nullptr) return 0;
  bool changed = false;
  for (uint32_t i = 0; i < context_->Count(); ++i) {
    TQlbAccessor* accessor = context_->AccessorAt(static_cast<int32_t>(i));
    const TQlbResult result = accessor->Relation().Synchronize();
    if (result < 0) return result;
    if (result > 0) changed = true;
  }
  return changed ? 1 : 0;
}

TQlbResult TQlbResultSet::LockWriteInternal() {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->LockWriteInternal() : 0;
}

TQlbResult TQlbResultSet::EnterTableLock() {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->EnterTableLock() : 0;
}

// A step of a reader and the load of the row it lands on lock the result
// again inside its own lock: the tables are held already, so only the depth
// counts.
TQlbResult TQlbResultSet::LockRead() {
  // Reading locks the relations of the whole set, unlike the write and table locks, which go to
  // the base relation alone.
  if (lockDepth_ > 0) {
    ++lockDepth_;
    return 0;
  }
  const TQlbResult result = session_->LockRelationListRead(lockSlots_);
  // A failed lock leaves the depth at 0, so the next attempt tries the tables again instead of
  // just counting.
  if (result >= 0) lockDepth_ = 1;
  return result;
}

TQlbResult TQlbResultSet::UnlockRead() {
  // Three LockRead calls need three UnlockRead calls: the first two bring the depth from 3 to 1,
  // and the third releases the tables.
  if (lockDepth_ > 1) {
    --lockDepth_;
    return 0;
  }
  // Cleared before the release, so the result counts as unlocked even if the session reports a
  // failure.
  lockDepth_ = 0;
  return session_->UnlockRelationListRead(lockSlots_);
}

TQlbResult TQlbResultSet::LockWrite() {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->LockWrite() : 0;
}

TQlbResult TQlbResultSet::UnlockWrite() {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->UnlockWrite() : 0;
}

TQlbResult TQlbResultSet::LeaveTableLock() {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->LeaveTableLock() : 0;
}

TQlbResult TQlbResultSet::LockRecordForEdit(int32_t recordNo, IQlbRelationObserver* requester) {
  TQlbRelation* base = BaseRelation();
  // Edit locks belong to records of the base table, so the row number is translated here and in
  // the two methods below. A result without a base has nothing to lock and reports success.
  return base != nullptr ? base->LockRecordForEdit(BaseRecordOf(recordNo), requester) : 0;
}

TQlbResult TQlbResultSet::RenumberRecordLocks(int32_t oldRecordNo, int32_t newRecordNo) {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->RenumberRecordLocks(BaseRecordOf(oldRecordNo), BaseRecordOf(newRecordNo)) : 0;
}

TQlbResult TQlbResultSet::UnlockRecordForEdit(int32_t recordNo) {
  TQlbRelation* base = BaseRelation();
  return base != nullptr ? base->UnlockRecordForEdit(BaseRecordOf(recordNo)) : 0;
}

}  // namespace qlb
