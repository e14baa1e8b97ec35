// The query execution plan: relation nodes walking one relation each,
// operator nodes running nested loops, the stack building, the link-model
// building, and the row loop with its backtrack level.
#include "sql/QlbQueryExecPlan.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/QlbBits.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbJoinedScan.h"
#include "sql/QlbExpression.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

constexpr uint16_t kColumnMask = 0x3FFF;
constexpr int32_t kRecordListCapacity = 1000;
constexpr int32_t kLinkParts = static_cast<int32_t>(kShortIndexFieldCount);

// Column number of part i (0-based) of a link key; 0 past its end.
uint16_t LinkKeyColumn(const TQlbLinkKeyDef& key, int32_t i) {
  const uint16_t word = TvrMemory::GetWord(key.data(), static_cast<size_t>(i) * kIndexFieldSize);
  // The end mark is tested before masking: 0xFFFF masked would read as column 16383.
  return word == 0xFFFF ? 0 : static_cast<uint16_t>(word & kColumnMask);
}

bool HasLinkParts(const TQlbLinkKeyDef& key) { return LinkKeyColumn(key, 0) != 0; }

// Characters a text column holds; 0 for other columns.
int32_t MaxLengthOf(const TQlbColumnDef& definition) {
  return MaxTextLength(definition.Type, definition.Size, definition.HasNullByte());
}

// A filter the node does not own, installed on an accessor that shares
// ownership of its filters.
std::shared_ptr<IQlbRecordFilter> Unowned(IQlbRecordFilter* filter) {
  // The deleter does nothing, so letting go of the last reference frees nothing. The filter's
  // owner has to keep it alive as long as the accessor may use it.
  return std::shared_ptr<IQlbRecordFilter>(filter, [](IQlbRecordFilter*) {});
}

// The values a whole-number column's key holds for a value (the lowest of
// a signed type stands for empty); false for other columns.
bool WholeRange(TQlbColumnType type, int64_t& low, int64_t& high) {
  switch (type) {
    case kColumnByte: low = 0; high = UINT8_MAX; return true;
    case kColumnSmallInt: low = INT16_MIN + 1; high = INT16_MAX; return true;
    case kColumnLongInt: low = INT32_MIN + 1L; high = INT32_MAX; return true;
    case kColumnHugeInt: low = INT64_MIN + 1; high = INT64_MAX; return true;
    default: return false;
  }
}

// A number sought in a whole-number column's index as the whole number that
// bounds the same rows: a fraction rounds inward (s > 0.5 starts at 1,
// s <= -0.5 ends at -1), a number beyond the range or on the value that
// stands for empty seeks from the nearest value the column holds; the rows
// are tested against the number itself. False when nothing changes.
bool WholeSeekBound(TQlbColumnType type, const TQlbVariant& value, bool upper, TQlbVariant& bound) {
  int64_t low = 0;
  int64_t high = 0;
  if (!WholeRange(type, low, high)) return false;
  if (value.Tag == etInteger) {
    const int64_t whole = value.PayloadInt64();
    if (whole >= low && whole <= high) return false;
    // For a small integer column, 40000 becomes 32767 and -40000 becomes -32767.
    QlbVarSetInteger(bound, false, whole < low ? low : high);
    return true;
  }
  // NaN has no place in the order of the keys, so it is left as it is.
  if (value.Tag != etReal || std::isnan(value.PayloadDouble())) return false;
  const double x = upper ? std::floor(value.PayloadDouble()) : std::ceil(value.PayloadDouble());
  // Compared as doubles: 2^63 is beyond the 64-bit range.
  int64_t whole = 0;
  // The limits are tested before the cast. For the 64-bit type the upper limit as a double rounds
  // up to 2^63, so the test catches every real the cast could not take.
  if (x <= static_cast<double>(low)) {
    whole = low;
  } else if (x >= static_cast<double>(high)) {
    whole = high;
  } else {
    whole = static_cast<int64_t>(x);
  }
  QlbVarSetInteger(bound, false, whole);
  return true;
}

// The value an outer row links with in a whole-number column: false when no
// value the column holds equals it (a fraction, beyond the range, the value
// that stands for empty).
bool WholeLinkValue(TQlbColumnType type, TQlbVariant& value) {
  int64_t low = 0;
  int64_t high = 0;
  // Columns of other types set no condition here; their values pass unchanged.
  if (!WholeRange(type, low, high)) return true;
  if (value.Tag == etInteger) return value.PayloadInt64() >= low && value.PayloadInt64() <= high;
  if (value.Tag != etReal) return true;
  const double x = value.PayloadDouble();
  // The range test is written as a negation so that NaN fails it. In a small integer column
  // 32767.5 is below 32768 and passes the range, then fails because it is not whole.
  if (!(x >= static_cast<double>(low) && x < static_cast<double>(high) + 1.0) || std::floor(x) != x) return false;
  // 2^63 rounds onto the highest value's double: beyond it.
  if (x >= 9223372036854775807.0) return false;
  // A whole real goes on as an integer, so 3.0 links like 3.
  QlbVarSetInteger(value, false, static_cast<int64_t>(x));
  return true;
}

}  // namespace

// Serves a join whose two sides are exchanged. Inner, full and cross joins mean the same either
// way round and keep their kind.
uint8_t MirroredJoinKind(uint8_t kind) {
  switch (kind) {
    case kLeftOuterJoin: return kRightOuterJoin;
    case kRightOuterJoin: return kLeftOuterJoin;
    default: return kind;
  }
}

// ---------------------------------------------------------------------------
// Nodes

TQlbQueryExecNode::TQlbQueryExecNode(TQlbQueryExecutionPlan* plan) : plan_(plan) {}
TQlbQueryExecNode::~TQlbQueryExecNode() = default;

void TQlbQueryExecNode::StartMarking() {
  if (recordList_ == nullptr) {
    recordList_ = std::make_unique<TQlbBookmarkList>(kRecordListCapacity);
  } else {
    recordList_->Clear();
  }
  markMode_ = kMarksCollecting;
}

void TQlbQueryExecNode::AddMark(int32_t recordNo) {
  // Each record enters the list once, however many outer rows it joins with. Numbers below 1 stand
  // for no record, as with a blanked row.
  if (recordNo < 1 || recordList_ == nullptr || recordList_->IndexOf(recordNo) >= 0) return;
  recordList_->Add(recordNo);
}

void TQlbQueryExecNode::StartReplay() {
  // IsMarked walks the list with a cursor that only moves forward, so the marks must be in
  // ascending order before the replay begins.
  if (recordList_ != nullptr) recordList_->Sort();
  markMode_ = kMarksDelivering;
  replayPosition_ = 0;
}

// ----- Relation node

TQlbQueryRelationNode::TQlbQueryRelationNode(TQlbQueryExecutionPlan* plan, TQlbLocalSession& session,
                                             TQlbAccessor& accessor)
    : TQlbQueryExecNode(plan), session_(&session), accessor_(&accessor) {}

TQlbQueryRelationNode::~TQlbQueryRelationNode() = default;

uint16_t TQlbQueryRelationNode::Slot() const { return accessor_->GetSlot(); }

// The copy works on the same accessor, and so shares its position. It takes over the link and,
// once chosen, the index with its fixed keys; key expressions, record filter and fixed record are
// not carried over.
std::unique_ptr<TQlbQueryExecNode> TQlbQueryRelationNode::CreateCopy() const {
  auto copy = std::make_unique<TQlbQueryRelationNode>(plan_, *session_, *accessor_);
  copy->outerRelation_ = outerRelation_;
  copy->outerKey_ = outerKey_;
  if (index_ != kIndexNotChosen) {
    copy->index_ = index_;
    copy->lowKey_ = lowKey_;
    copy->highKey_ = highKey_;
  }
  return copy;
}

TQlbQueryRelationNode* TQlbQueryRelationNode::FindNode(uint16_t slot) { return slot == Slot() ? this : nullptr; }

int16_t TQlbQueryRelationNode::CheckIndexOpen() {
  // Negative values stand for walks without an index or for no choice yet, so there is nothing to
  // open.
  if (index_ < 0) return 0;
  return accessor_->Relation().IsIndexOpen(index_, true) ? 0 : -1;
}

// Replaces an index chosen earlier without asking, unlike SetKeyRange and SetKeyExpressions.
// Operator nodes pass the call to both sides, and nodes of other relations ignore it.
void TQlbQueryRelationNode::SetLink(uint16_t relation, int16_t index, const TQlbLinkKeyDef& outerKey,
                                    uint16_t outerRelation) {
  if (relation != Slot()) return;
  index_ = index;
  outerKey_ = outerKey;
  outerRelation_ = outerRelation;
}

bool TQlbQueryRelationNode::SetFixedRecord(uint16_t relation, int32_t recordNo) {
  if (relation != Slot()) return false;
  fixedRecord_ = recordNo;
  return true;
}

bool TQlbQueryRelationNode::SetKeyRange(uint16_t relation, int16_t index, const uint8_t* high, const uint8_t* low) {
  // Refused once an index has been chosen, so a later, perhaps weaker, range cannot displace the
  // first.
  if (relation != Slot() || index_ != kIndexNotChosen) return false;
  // Without an index a key is the four-byte record number alone. An index key has those four bytes
  // besides its column parts, so a 10-byte key length means 14 bytes copied.
  int32_t size = 4;
  if (index >= 0) {
    TQlbIndexFile* file = accessor_->Relation().GetIndexFile(index);
    if (file == nullptr) return false;
    size = file->Definition().KeyLength() + 4;
  }
  index_ = index;
  // SeekOneValue trusts the stored keys while this flag is set; they are overwritten just below.
  soughtValid_ = false;
  lowKey_.assign(low, low + size);
  highKey_.assign(high, high + size);
  return true;
}

bool TQlbQueryRelationNode::SetKeyExpressions(uint16_t relation, int16_t index, TQlbKeyExpressions& list) {
  // On refusal the list stays untouched, so an operator node can offer the same list to its other
  // side.
  if (relation != Slot() || index_ != kIndexNotChosen || recordFilter_ != nullptr) return false;
  index_ = index;
  keyExpressions_ = std::move(list);
  list.clear();
  return true;
}

bool TQlbQueryRelationNode::SetIndex(uint16_t relation, int16_t index) {
  // An index chosen earlier may be replaced here, but not once a record filter is installed.
  if (relation != Slot() || recordFilter_ != nullptr) return false;
  index_ = index;
  return true;
}

bool TQlbQueryRelationNode::SetRecordFilter(uint16_t relation, IQlbRecordFilter* filter) {
  if (relation != Slot() || recordFilter_ != nullptr) return false;
  recordFilter_ = filter;
  return true;
}

void TQlbQueryRelationNode::CollectRelations(std::vector<uint16_t>& slots) const { slots.push_back(Slot()); }

int32_t TQlbQueryRelationNode::SetLevel(int32_t level) {
  level_ = level;
  return level;
}

// Puts the accessor before the first row without reading one. This runs again for each outer row
// of a join, when the outer accessors already stand on the row whose values the seek needs. A
// failure is kept and reported by the next NextRow.
void TQlbQueryRelationNode::Rewind() {
  accessor_->ClearPosition();
  seekExact_ = false;
  blank_ = false;
  failed_ = false;
  current_ = 0;
  replayPosition_ = 0;
  TQlbResult ordered = 0;
  // The replay looks for rows without partner in the whole relation, so it uses neither index nor
  // range. Physical order also delivers the ascending record numbers IsMarked relies on.
  if (markMode_ == kMarksDelivering) {
    ordered = accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
  } else {
    // An accessor that already carries this filter is left alone, which spares the exchange on
    // every further rewind.
    if (recordFilter_ != nullptr && accessor_->ActiveFilter().get() != recordFilter_) {
      accessor_->ExchangeFilter(Unowned(recordFilter_));
    }
    if (index_ >= 0) {
      // Rewound for every outer row of a join: an accessor still on the
      // index keeps its buffers, and the seek below sets its range.
      TQlbIndexFile* file = accessor_->Relation().GetIndexFile(index_);
      const bool kept = !keyExpressions_.empty() && accessor_->Order() == kIndexOrder &&
                        accessor_->IndexNo() == static_cast<uint8_t>(index_) && file != nullptr && file->IsOpen() &&
                        accessor_->KeySize() == file->KeySize();
      if (!kept) ordered = accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(index_));
    } else if (index_ == kIndexPhysical) {
      ordered = accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
    } else if (index_ == kIndexBookmarks) {
      ordered = accessor_->SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex);
    }
    accessor_->ClearPosition();
    if (ordered == 0) {
      // Key expressions take precedence over a link, and fixed keys are used only by a node
      // without a link.
      if (!keyExpressions_.empty() && index_ >= 0) {
        RangeFromExpressions();
      } else if (outerRelation_ == 0) {
        // Keys of another size than the accessor now uses are not set as a range. A negative
        // index, as for a physical walk, is passed as 0.
        if (!lowKey_.empty() && static_cast<int32_t>(lowKey_.size()) == accessor_->KeySize()) {
          accessor_->SetRange(static_cast<uint8_t>(std::max<int16_t>(index_, 0)), lowKey_.data(), highKey_.data());
        }
      } else if (index_ >= 0) {
        RangeFromLink();
      }
    }
  }
  if (ordered < 0) {
    KeepError(ordered);
    failed_ = true;
  }
}

// Makes the node a side without rows, as the outer side needs while the inner rows without partner
// are delivered. Unlike Blank it also leaves the index.
void TQlbQueryRelationNode::Empty() {
  accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
  accessor_->ClearPosition();
  blank_ = true;
  current_ = 0;
}

void TQlbQueryRelationNode::KeepError(int32_t result) {
  // A failure marked as already recorded has its message in place and must not be replaced by a
  // plainer one.
  if (result >= 0 || result == -EQlbEngine::kAlreadyRecorded) return;
  TQlbServices& services = *session_->Services();
  if (services.ErrorCode() != result) services.SetError(static_cast<int16_t>(-result), accessor_->Name());
}

// Writes one bound into a record image from which the key is built later, into the accessor's
// blank buffer unless another is given. False means the column does not hold the bound.
bool TQlbQueryRelationNode::StoreBound(int32_t column, const TQlbVariant& value, bool upper, uint8_t* into) {
  TQlbRelation& relation = accessor_->Relation();
  const TQlbColumnDef& definition = relation.GetColumnDef(column);
  uint8_t* record = into != nullptr ? into : accessor_->RecordBuffer();
  if (value.Tag == etNothing) {
    // The blank buffer holds the lowest stored value of a column without
    // NULL.
    if (!definition.GetNullable()) return !upper;
    return relation.StoreColumnValue(record, column, value) >= 0;
  }
  if (value.Tag == etString && (definition.Type == kColumnString || definition.Type == kColumnWideString)) {
    const size_t maxLength = static_cast<size_t>(std::max(MaxLengthOf(definition), 1));
    const bool wide = definition.Type == kColumnWideString;
    // The position of the first character an 8-bit column cannot hold, or the full length if there
    // is none.
    size_t cut = value.Text.size();
    if (!wide) {
      for (size_t i = 0; i < value.Text.size(); ++i) {
        if (value.Text[i] > 0xFF) {
          cut = i;
          break;
        }
      }
    }
    // Take a column of 5 characters and "ab", a character above 0xFF, "d": the cut is 2, so the
    // lower bound is "ab" and the upper one "ab" with three highest characters. "abcdefg" is
    // merely shortened to "abcde" for both bounds.
    if (cut < value.Text.size() || value.Text.size() > maxLength) {
      QlbVarAssign(bound_, value);
      bound_.Text.resize(std::min(cut, maxLength));
      // Past what an 8-bit column can hold, an upper bound goes on with
      // the character that sorts last in its collation, a lower bound ends.
      if (upper && cut < maxLength && !wide) {
        bound_.Text += TQlbServices::HighString(static_cast<int32_t>(maxLength - cut), false);
      }
      return relation.StoreColumnValue(record, column, bound_) >= 0;
    }
  }
  // A number beyond the column's range seeks from its limit: the rows are
  // tested against the number itself.
  if (relation.ClampToColumnRange(column, value, bound_)) return relation.StoreColumnValue(record, column, bound_) >= 0;
  return relation.StoreColumnValue(record, column, value) >= 0;
}

// Builds a low and a high key from the bound expressions and sets them as the accessor's range. An
// equality on a one-part index takes the shorter way through SeekOneValue; if that declines, the
// general loop does all the work again.
void TQlbQueryRelationNode::RangeFromExpressions() {
  TQlbRelation& relation = accessor_->Relation();
  TQlbIndexFile* file = relation.GetIndexFile(index_);
  if (file == nullptr) return;
  const TQlbIndexDef& definition = file->Definition();
  const size_t keySize = static_cast<size_t>(accessor_->KeySize());
  lowKey_.resize(keySize);
  highKey_.resize(keySize);
  // An index over an expression has no column parts to fill, so the loops below pass over it.
  const int32_t parts = definition.IsExpression() ? 0 : definition.PartCount();
  bool exact = exactSeekType_ != 0 && parts == 1 && keyExpressions_.size() >= 2 && keyExpressions_[0] != nullptr &&
               keyExpressions_[1] != nullptr;
  if (exact && SeekOneValue(relation, definition, keySize)) return;
  // The keys built below are not the ones SeekOneValue kept.
  soughtValid_ = false;
  for (int side = 0; side < 2; ++side) {
    const bool upper = side == 1;
    for (int32_t k = 1; k <= parts; ++k) {
      const int32_t column = definition.PartColumn(k) & TQlbIndexDef::kColumnMask;
      if (column < 1 || column > relation.GetColumnCount()) {
        // A part that cannot be bounded widens the range, so the seek no longer proves the
        // condition.
        exact = false;
        continue;
      }
      const TQlbColumnDef& columnDef = relation.GetColumnDef(column);
      // The list holds a low and a high bound for each part in turn: part 1 uses entries 0 and 1,
      // part 2 entries 2 and 3.
      const size_t at = static_cast<size_t>(2 * k - 2 + side);
      bool sought = false;
      if (at < keyExpressions_.size() && keyExpressions_[at] != nullptr) {
        keyExpressions_[at]->Compute(value_);
        sought = true;
      } else {
        // The limits hold the value that stands for empty: a part left open
        // keeps its NULLs.
        relation.SetLimitValue(columnDef.Type, MaxLengthOf(columnDef), upper, columnDef.GetNullable(), value_);
      }
      // Judged on the value as computed, before it is rounded. A bound of 0.5 turns into 1 on the
      // next line and would then wrongly pass as exact.
      exact = exact && KeyHoldsValueExactly(value_, exactSeekType_);
      if (sought && WholeSeekBound(columnDef.Type, value_, upper, bound_)) QlbVarAssign(value_, bound_);
      StoreBound(column, value_, upper);
    }
    uint8_t* key = upper ? highKey_.data() : lowKey_.data();
    // The low key must be finished before the second pass, which writes its bounds into the same
    // record buffer. The record number is the last distinction between equal values, so the two
    // limits take in every row with the bounding value.
    relation.BuildKey(accessor_->RecordBuffer(), definition, key,
                      upper ? TQlbRelation::kUpperRecordNo : TQlbRelation::kLowerRecordNo);
  }
  accessor_->SetRange(static_cast<uint8_t>(index_), lowKey_.data(), highKey_.data());
  accessor_->ClearPosition();
  seekExact_ = exact;
}

// Seeks a single value and keeps its keys for the next rewind. False means that nothing was set
// and the caller has to build the range the general way.
bool TQlbQueryRelationNode::SeekOneValue(TQlbRelation& relation, const TQlbIndexDef& definition, size_t keySize) {
  // An equality's two bounds: the same value, which the key holds exactly.
  keyExpressions_[0]->Compute(value_);
  if (!KeyHoldsValueExactly(value_, exactSeekType_)) return false;
  // When the node knows that both bounds are one value, the second is not computed. Otherwise they
  // must agree in type and payload: bounds 3 and 5 are a range and go back to the caller.
  if (!oneValue_) {
    keyExpressions_[1]->Compute(bound_);
    if (bound_.Tag != value_.Tag || bound_.PayloadInt64() != value_.PayloadInt64()) return false;
  }
  const int32_t column = definition.PartColumn(1) & TQlbIndexDef::kColumnMask;
  if (column < 1 || column > relation.GetColumnCount()) return false;
  // The range of the last rewind serves again for the same value, as long
  // as the accessor still walks that index with keys of this size.
  const bool same = soughtValid_ && soughtIndex_ == index_ && soughtTag_ == value_.Tag &&
                    soughtValue_ == value_.PayloadInt64() && lowKey_.size() == keySize;
  if (!same) {
    // Cleared before the keys are touched: the early returns below leave them half built, and the
    // next rewind must not take them for valid.
    soughtValid_ = false;
    lowKey_.resize(keySize);
    highKey_.resize(keySize);
    // The value's key straight from the value where the key holds the
    // column's bytes, else through a blank record of the node's own (the
    // accessor's blank buffer would be made under a lock of its own for
    // every outer row).
    if (static_cast<size_t>(definition.KeyLength()) + 4 != keySize ||
        !relation.BuildValueKey(definition, value_, lowKey_.data(), TQlbRelation::kLowerRecordNo)) {
      // The record is zeroed each time, so nothing of an earlier value remains, and it is large
      // enough for the longer of the two record sizes.
      seekRecord_.assign(static_cast<size_t>(std::max(accessor_->RecordSize(), relation.GetRecordSize())) + 1, 0);
      if (!StoreBound(column, value_, false, seekRecord_.data())) return false;
      if (relation.BuildKey(seekRecord_.data(), definition, lowKey_.data(), TQlbRelation::kLowerRecordNo) < 0) {
        return false;
      }
    }
    // Both bounds hold the value: only the record number tells them apart.
    std::memcpy(highKey_.data(), lowKey_.data(), keySize);
    // The first four bytes of a key hold the record number.
    TvrMemory::PutUInt32(highKey_.data(), 0, static_cast<uint32_t>(TQlbRelation::kUpperRecordNo));
    soughtValid_ = true;
    soughtIndex_ = index_;
    soughtTag_ = value_.Tag;
    soughtValue_ = value_.PayloadInt64();
  }
  // The range is set for a repeated value too; only the building of the keys is saved.
  accessor_->SetRange(static_cast<uint8_t>(index_), lowKey_.data(), highKey_.data());
  accessor_->ClearPosition();
  seekExact_ = true;
  return true;
}

// Builds the range of inner rows that match the outer relation's current row. The outer accessor
// must already stand on that row. Index parts the link does not cover stay open from lowest to
// highest value.
void TQlbQueryRelationNode::RangeFromLink() {
  TQlbRelation& relation = accessor_->Relation();
  TQlbIndexFile* file = relation.GetIndexFile(index_);
  if (file == nullptr) return;
  const TQlbIndexDef& definition = file->Definition();
  const size_t keySize = static_cast<size_t>(accessor_->KeySize());
  lowKey_.resize(keySize);
  highKey_.resize(keySize);
  const int32_t parts = definition.IsExpression() ? 0 : definition.PartCount();
  soughtValid_ = false;
  // Without a context or an outer accessor there is no value to link with, and the range ends up
  // empty.
  TQlbAccessor* outer = plan_->Context() != nullptr ? plan_->Context()->AccessorOfSlot(outerRelation_) : nullptr;
  bool stored = outer != nullptr;
  int32_t linked = 0;
  while (stored && linked < kLinkParts && linked < parts) {
    const uint16_t outerColumn = LinkKeyColumn(outerKey_, linked);
    // A link may cover fewer parts than the index has: linked by one column on a three-part index,
    // parts 2 and 3 are filled with limits below.
    if (outerColumn == 0) break;
    const int32_t column = definition.PartColumn(linked + 1) & TQlbIndexDef::kColumnMask;
    // An empty outer value finds no partner, not even an empty inner one.
    stored = outer->GetFieldValue(outerColumn, value_) >= 0 && column >= 1 &&
             column <= relation.GetColumnCount() && value_.Tag != etNothing;
    if (stored && value_.Tag == etString) {
      const TQlbColumnDef& columnDef = relation.GetColumnDef(column);
      // A longer value would be cut and match a wrong record.
      stored = value_.Text.size() <= static_cast<size_t>(std::max(MaxLengthOf(columnDef), 0));
    }
    // An equal partner beyond the column's range is no partner.
    stored = stored && WholeLinkValue(relation.GetColumnType(column), value_) &&
             !relation.ClampToColumnRange(column, value_, bound_) && StoreBound(column, value_, false);
    ++linked;
  }
  if (!stored) {
    // With no usable link value the buffer is cleared and no part counts as linked. All parts then
    // receive their limits, which gives two different keys that the end of this method exchanges.
    std::memset(accessor_->RecordBuffer(), 0, static_cast<size_t>(accessor_->RecordSize()));
    linked = 0;
  }
  // Each side starts from the linked values on the blank record: a limit
  // left out keeps the lowest value there, not the other side's limit.
  uint8_t* record = accessor_->RecordBuffer();
  linkedRecord_.assign(record, record + accessor_->RecordSize());
  for (int side = 0; side < 2; ++side) {
    const bool upper = side == 1;
    std::memcpy(record, linkedRecord_.data(), linkedRecord_.size());
    for (int32_t k = linked + 1; k <= parts; ++k) {
      const int32_t column = definition.PartColumn(k) & TQlbIndexDef::kColumnMask;
      if (column < 1 || column > relation.GetColumnCount()) continue;
      const TQlbColumnDef& columnDef = relation.GetColumnDef(column);
      // A descending part's first keys hold its highest values.
      const bool limit = upper != ((definition.PartColumn(k) & TQlbIndexDef::kDescending) != 0);
      // For a descending part the low key takes the column's highest value and the high key its
      // lowest, so that low still sorts before high.
      relation.SetLimitValue(columnDef.Type, MaxLengthOf(columnDef), limit, columnDef.GetNullable(), value_);
      StoreBound(column, value_, limit);
    }
    uint8_t* key = upper ? highKey_.data() : lowKey_.data();
    relation.BuildKey(accessor_->RecordBuffer(), definition, key,
                      upper ? TQlbRelation::kUpperRecordNo : TQlbRelation::kLowerRecordNo);
  }
  // Only an accessor that really walks this index gets the range; its keys would mean nothing in
  // another order.
  if (accessor_->Order() == kIndexOrder && accessor_->IndexNo() == index_) {
    // Reversed bounds contain no record.
    if (stored) {
      accessor_->SetRange(static_cast<uint8_t>(index_), lowKey_.data(), highKey_.data());
    } else {
      accessor_->SetRange(static_cast<uint8_t>(index_), highKey_.data(), lowKey_.data());
    }
  }
  accessor_->ClearPosition();
}

// The cursor is never moved back, so the record numbers asked for must ascend between two rewinds.
bool TQlbQueryRelationNode::IsMarked(int32_t recordNo) {
  if (recordList_ == nullptr) return false;
  const TQlbBookmarkList& list = *recordList_;
  while (replayPosition_ < list.Used() && list.GetItem(replayPosition_) < recordNo) ++replayPosition_;
  return replayPosition_ < list.Used() && list.GetItem(replayPosition_) == recordNo;
}

uint8_t TQlbQueryRelationNode::NextRow(int32_t level) {
  if (failed_) return kNodeFailed;
  if (blank_) return kNodeEnd;
  if (fixedRecord_ >= 1) {
    // The accessor still stands on the fixed record after delivering it, which ends the walk at
    // the second call. Rewind clears the position, so the record can be delivered again for the
    // next outer row.
    if (accessor_->RecordNo() == fixedRecord_) return kNodeEnd;
    if (accessor_->GotoRecord(fixedRecord_) != 0) return kNodeEnd;
    ++steps_;
    current_ = fixedRecord_;
    return kNodeRow;
  }
  // A row failed because of a relation further out, so further rows of this one cannot help. With
  // level 1, the node of level 2 ends at once and the node of level 1 moves on. Level 0 skips
  // nothing.
  if (level != 0 && level < level_) return kNodeEnd;
  if (accessor_->RecordNo() == 0) return kNodeEnd;
  for (;;) {
    const TQlbResult result = accessor_->Next();
    if (result == TQlbAccessor::kEndOfWalk) return kNodeEnd;
    if (result < 0) {
      KeepError(result);
      return kNodeFailed;
    }
    ++steps_;
    const int32_t recordNo = accessor_->RecordNo();
    // Records that found a partner were already delivered in the first pass.
    if (markMode_ == kMarksDelivering && IsMarked(recordNo)) continue;
    // Operator nodes take a number above 0 as the sign that this side stands on a row.
    current_ = recordNo;
    return kNodeRow;
  }
}

// The node then yields no row until the next Rewind. The current record becomes 0, so AddMark
// passes over it.
void TQlbQueryRelationNode::Blank() {
  accessor_->ClearPosition();
  blank_ = true;
  current_ = 0;
}

// Tells whether a row found under this value's key needs no further test. The lowest stored value
// of each type stands for empty and is left out: -32768 for a small integer, 0 for a byte. Types
// not named here, texts and reals among them, are never taken as exact.
bool KeyHoldsValueExactly(const TQlbVariant& value, uint16_t columnType) {
  switch (columnType) {
    case kColumnSmallInt:
      return value.Tag == etInteger && value.PayloadInt64() > -32768 && value.PayloadInt64() <= 32767;
    case kColumnByte: return value.Tag == etInteger && value.PayloadInt64() >= 1 && value.PayloadInt64() <= 255;
    case kColumnLongInt:
      return value.Tag == etInteger && value.PayloadInt64() > INT32_MIN && value.PayloadInt64() <= INT32_MAX;
    case kColumnDate: return value.Tag == etDate && value.PayloadInt64() >= 1 && value.PayloadInt64() <= INT32_MAX;
    default: return false;
  }
}

bool AllSoughtExactly(const std::vector<const TQlbQueryRelationNode*>& nodes) {
  // An empty list proves nothing, and all_of would answer true for it.
  return !nodes.empty() &&
         std::all_of(nodes.begin(), nodes.end(), [](const TQlbQueryRelationNode* node) { return node->SeekExact(); });
}

// ----- Operator node

TQlbQueryOperatorNode::TQlbQueryOperatorNode(TQlbQueryExecutionPlan* plan, std::unique_ptr<TQlbQueryExecNode> left,
                                             uint8_t kind, std::unique_ptr<TQlbQueryExecNode> right)
    : TQlbQueryExecNode(plan), left_(std::move(left)), kind_(kind), right_(std::move(right)) {
  assert(left_ != nullptr && right_ != nullptr);
}

TQlbQueryOperatorNode::~TQlbQueryOperatorNode() = default;

std::unique_ptr<TQlbQueryExecNode> TQlbQueryOperatorNode::CreateCopy() const {
  auto copy = std::make_unique<TQlbQueryOperatorNode>(plan_, left_->CreateCopy(), kind_, right_->CreateCopy());
  copy->SetJoin(kind_, outerRelation_, outerKey_, innerRelation_, innerKey_);
  return copy;
}

TQlbQueryRelationNode* TQlbQueryOperatorNode::FindNode(uint16_t slot) {
  if (TQlbQueryRelationNode* node = left_->FindNode(slot)) return node;
  return right_->FindNode(slot);
}

int16_t TQlbQueryOperatorNode::CheckIndexOpen() {
  if (const int16_t left = left_->CheckIndexOpen(); left != 0) return left;
  return right_->CheckIndexOpen();
}

void TQlbQueryOperatorNode::SetLink(uint16_t relation, int16_t index, const TQlbLinkKeyDef& outerKey,
                                    uint16_t outerRelation) {
  // Both sides are asked; only the node of the named relation takes the link.
  left_->SetLink(relation, index, outerKey, outerRelation);
  right_->SetLink(relation, index, outerKey, outerRelation);
}

bool TQlbQueryOperatorNode::HasLink(uint16_t a, uint16_t b) const {
  // The direction of the link does not matter, and relation numbers on a cross join are not looked
  // at.
  if (kind_ != kCrossJoin &&
      ((outerRelation_ == a && innerRelation_ == b) || (outerRelation_ == b && innerRelation_ == a))) {
    return true;
  }
  return left_->HasLink(a, b) || right_->HasLink(a, b);
}

bool TQlbQueryOperatorNode::Contains(TQlbQueryExecNode& node, uint16_t slot) { return node.FindNode(slot) != nullptr; }

bool TQlbQueryOperatorNode::AttachLink(uint8_t kind, uint16_t a, const TQlbLinkKeyDef& keyOfB,
                                       const TQlbLinkKeyDef& keyOfA, uint16_t b) {
  // The joins further down are tried first, so a link settles at the deepest join that separates
  // its two relations. Only a cross join takes one, so a join already turned into another kind
  // keeps its link.
  if (left_->AttachLink(kind, a, keyOfB, keyOfA, b) || right_->AttachLink(kind, a, keyOfB, keyOfA, b)) return true;
  if (kind_ != kCrossJoin) return false;
  if (Contains(*left_, a) && Contains(*right_, b)) {
    SetJoin(kind, a, keyOfA, b, keyOfB);
    return true;
  }
  if (Contains(*left_, b) && Contains(*right_, a)) {
    // Here b is on the outer side, so keys and relations change places and a left join becomes a
    // right join. The rows that are preserved stay the same.
    SetJoin(MirroredJoinKind(kind), b, keyOfB, a, keyOfA);
    return true;
  }
  return false;
}

bool TQlbQueryOperatorNode::SetFixedRecord(uint16_t relation, int32_t recordNo) {
  // The search ends with the first node that accepts; the setters below work the same way.
  return left_->SetFixedRecord(relation, recordNo) || right_->SetFixedRecord(relation, recordNo);
}

bool TQlbQueryOperatorNode::SetKeyRange(uint16_t relation, int16_t index, const uint8_t* high, const uint8_t* low) {
  return left_->SetKeyRange(relation, index, high, low) || right_->SetKeyRange(relation, index, high, low);
}

bool TQlbQueryOperatorNode::SetKeyExpressions(uint16_t relation, int16_t index, TQlbKeyExpressions& list) {
  return left_->SetKeyExpressions(relation, index, list) || right_->SetKeyExpressions(relation, index, list);
}

bool TQlbQueryOperatorNode::SetIndex(uint16_t relation, int16_t index) {
  return left_->SetIndex(relation, index) || right_->SetIndex(relation, index);
}

bool TQlbQueryOperatorNode::SetRecordFilter(uint16_t relation, IQlbRecordFilter* filter) {
  return left_->SetRecordFilter(relation, filter) || right_->SetRecordFilter(relation, filter);
}

// Serves the joins below first, then finds an index on the inner relation for this join's link
// columns and hands it to the right side. From then on each rewind of that inner node can seek the
// partners of the outer row instead of reading the whole relation.
void TQlbQueryOperatorNode::OpenIndexes(TQlbLocalSession& session) {
  left_->OpenIndexes(session);
  right_->OpenIndexes(session);
  if (kind_ == kCrossJoin || !HasLinkParts(innerKey_)) return;
  TQlbRelation* inner = session.Relation(innerRelation_);
  const int16_t index = inner != nullptr ? inner->FindIndexForFields(innerKey_, false, true) : TQlbRelation::kNoIndex;
  if (index < 0) throw EvrException("Could not create index.");
  right_->SetLink(innerRelation_, index, outerKey_, outerRelation_);
}

void TQlbQueryOperatorNode::CollectRelations(std::vector<uint16_t>& slots) const {
  left_->CollectRelations(slots);
  right_->CollectRelations(slots);
}

// Numbers the relations from left to right, in the order CollectRelations lists them. For (A join
// B) join C they get 0, 1 and 2; an operator node carries the number of its last relation.
int32_t TQlbQueryOperatorNode::SetLevel(int32_t level) {
  const int32_t last = left_->SetLevel(level);
  level_ = right_->SetLevel(last + 1);
  return level_;
}

void TQlbQueryOperatorNode::Rewind() {
  current_ = 0;
  blank_ = false;
  // These kinds also deliver inner rows without partner, so the inner rows that do find one have
  // to be remembered.
  if (kind_ == kRightOuterJoin || kind_ == kFullOuterJoin) {
    right_->StartMarking();
  } else {
    right_->StopMarking();
  }
  left_->Rewind();
  // The inner side is rewound for each outer row before it is read: a seek
  // made now, before the outer side stands on a row, would serve nothing.
}

void TQlbQueryOperatorNode::Empty() {
  left_->Empty();
  right_->Empty();
  current_ = 0;
}

void TQlbQueryOperatorNode::Blank() {
  left_->Blank();
  right_->Blank();
  blank_ = true;
  current_ = 0;
}

uint8_t TQlbQueryOperatorNode::NextInner(int32_t level) {
  for (;;) {
    const uint8_t r = right_->NextRow(level);
    // During the replay the outer side is blank and the rows are delivered because nothing matched
    // them, so the ON condition is not asked.
    if (r != kNodeRow || onCondition_ == nullptr || right_->MarkMode() == kMarksDelivering) return r;
    // A sub-query in ON reads the values of the rows joined so far.
    plan_->RowPositioned();
    // If every seek the condition rests on was exact, the rows found already fulfil it and
    // evaluating it would be wasted.
    if (AllSoughtExactly(onImpliedBy_)) return r;
    // A negative result means the condition holds; any other moves on to the next inner row.
    if (onCondition_->Evaluate() < 0) return r;
  }
}

// Runs the nested loop: the next inner row for the present outer row, else the next outer row with
// a rewound inner side. When the outer side is used up, right and full joins go on with a second
// pass over the inner rows without partner. A failure on either side leaves the loop at once.
uint8_t TQlbQueryOperatorNode::NextRow(int32_t level) {
  if (blank_) return kNodeEnd;
  // Inner rows collecting marks are all visited: a row passed over here
  // would come back at the end as one without partner.
  if (right_->MarkMode() == kMarksCollecting) level = 0;
  uint8_t r = kNodeEnd;
  if (right_->MarkMode() == kMarksDelivering) {
    r = NextInner(level);
  } else {
    // Before the first row the outer side stands nowhere, so the loop fetches an outer row first.
    // For an operator node Current is the number of rows delivered, so the test holds for nested
    // joins too.
    r = left_->Current() > 0 ? NextInner(level) : uint8_t{kNodeEnd};
    while (r == kNodeEnd) {
      r = left_->NextRow(level);
      if (r != kNodeRow) break;
      // Must follow the move of the outer side, as the new range is computed from its values.
      right_->Rewind();
      // The backtrack level has done its work once the outer side has moved; the inner rows of a
      // new outer row are all candidates again.
      r = NextInner(0);
      if (r == kNodeEnd && (kind_ == kLeftOuterJoin || kind_ == kFullOuterJoin)) {
        right_->Rewind();
        // The outer row is delivered once with an empty inner side. The blanked side reports its
        // end at the next call, which brings the next outer row.
        right_->Blank();
        r = kNodeRow;
      }
    }
  }
  if (r == kNodeEnd && right_->MarkMode() == kMarksCollecting) {
    // The mode has to change before the inner side is rewound, because Rewind picks physical order
    // by it. The outer side is emptied so that its columns are blank beside the remaining inner
    // rows.
    right_->StartReplay();
    left_->Empty();
    right_->Rewind();
    r = NextInner(level);
  } else if (r == kNodeRow && right_->MarkMode() == kMarksCollecting) {
    // Marked only after the ON condition held: an inner row that met no outer row under it must
    // still come back in the replay.
    right_->AddMark(right_->Current());
  }
  if (r == kNodeRow) ++current_;
  return r;
}

void TQlbQueryOperatorNode::SetJoin(uint8_t kind, uint16_t outerRelation, const TQlbLinkKeyDef& outerKey,
                                    uint16_t innerRelation, const TQlbLinkKeyDef& innerKey) {
  kind_ = kind;
  outerRelation_ = outerRelation;
  outerKey_ = outerKey;
  innerRelation_ = innerRelation;
  innerKey_ = innerKey;
}

// ---------------------------------------------------------------------------
// The plan

TQlbQueryExecutionPlan::TQlbQueryExecutionPlan(TQlbLocalSession& session) : session_(&session) {}

TQlbQueryExecutionPlan::~TQlbQueryExecutionPlan() = default;

// The nodes point to accessors of the earlier context, so the opened tree goes with it.
void TQlbQueryExecutionPlan::SetContext(TQlbDbContext& context) {
  context_ = &context;
  root_.reset();
  relationOrder_.clear();
}

void TQlbQueryExecutionPlan::AddRelationNode(uint16_t slot) {
  Precondition(context_ != nullptr, "query plan without context");
  TQlbAccessor* accessor = context_->AccessorOfSlot(slot);
  if (accessor == nullptr) RaiseEngineError(kMsgInvalidTableName, u"#" + AnsiToWide(std::to_string(slot)));
  stack_.push_back(std::make_unique<TQlbQueryRelationNode>(this, *session_, *accessor));
}

std::unique_ptr<TQlbQueryExecNode> TQlbQueryExecutionPlan::Pop() {
  Precondition(!stack_.empty(), "query plan stack empty");
  std::unique_ptr<TQlbQueryExecNode> node = std::move(stack_.back());
  stack_.pop_back();
  return node;
}

void TQlbQueryExecutionPlan::AddJoinOperator(uint8_t kind, TQlbSearchCondition* onCondition) {
  Precondition(stack_.size() >= 2, "query plan join needs two sides");
  // The right side was pushed last and so comes off first. Ownership of both moves into the new
  // node, and the stack ends up one shorter.
  std::unique_ptr<TQlbQueryExecNode> right = Pop();
  std::unique_ptr<TQlbQueryExecNode> left = Pop();
  auto node = std::make_unique<TQlbQueryOperatorNode>(this, std::move(left), kind, std::move(right));
  node->SetOnCondition(onCondition);
  stack_.push_back(std::move(node));
}

void TQlbQueryExecutionPlan::AddLinkOperator(uint8_t kind, uint16_t a, const TQlbLinkKeyDef& keyOfB,
                                             const TQlbLinkKeyDef& keyOfA, uint16_t b) {
  Precondition(stack_.size() >= 2, "query plan join needs two sides");
  std::unique_ptr<TQlbQueryExecNode> right = Pop();
  std::unique_ptr<TQlbQueryExecNode> left = Pop();
  // Starts as a cross join and stays one when both relation numbers are 0. Otherwise the relation
  // found on the left side becomes the outer one, whichever of a and b it is.
  auto node = std::make_unique<TQlbQueryOperatorNode>(this, std::move(left), kCrossJoin, std::move(right));
  if (a != 0 || b != 0) {
    const bool leftHasA = node->Left().FindNode(a) != nullptr;
    const bool leftHasB = node->Left().FindNode(b) != nullptr;
    const bool rightHasA = node->Right().FindNode(a) != nullptr;
    const bool rightHasB = node->Right().FindNode(b) != nullptr;
    if (leftHasA && rightHasB) {
      node->SetJoin(kind, a, keyOfA, b, keyOfB);
    } else if (leftHasB && rightHasA) {
      node->SetJoin(kind, b, keyOfB, a, keyOfA);
    } else {
      throw EvrException("Invalid link");
    }
  }
  stack_.push_back(std::move(node));
}

void TQlbQueryExecutionPlan::Open() {
  Precondition(!stack_.empty(), "query plan stack empty");
  root_ = std::move(stack_.front());
  stack_.erase(stack_.begin());
  // Checked before the tree is used, so that a missing index shows up here and not in the middle
  // of a walk.
  if (root_->CheckIndexOpen() != 0) throw EvrException("Could not open indexes.");
  relationOrder_.clear();
  root_->CollectRelations(relationOrder_);
  root_->SetLevel(0);
  levelsAgree_ = true;
  for (size_t i = 0; context_ != nullptr && i < relationOrder_.size(); ++i) {
    // The level of a verdict counts relations in the context's order. One difference from the
    // plan's order is enough to make those levels useless for skipping.
    if (context_->OrderOfSlot(relationOrder_[i]) != static_cast<int32_t>(i)) levelsAgree_ = false;
  }
}

// Leaves exactly one node on the stack: the master joined with the subtree of each of its details,
// depth first. With A master of B and C, and B master of D, the order is A, B, D, C.
void TQlbQueryExecutionPlan::BuildLinkTree(TQlbAdlModel& model, uint16_t master, TQlbRelationSet& remaining) {
  AddRelationNode(master);
  // Taken out before the recursion, so no relation is added twice and the recursion comes to an
  // end.
  RelationSetExclude(remaining, master);
  for (int32_t r = 1; r <= kMaxRelations; ++r) {
    if (!RelationSetContains(remaining, r) || model.MasterSlot(r) != master) continue;
    BuildLinkTree(model, static_cast<uint16_t>(r), remaining);
    TQlbLinkKeyDef detailKey{};
    TQlbLinkKeyDef masterKey{};
    model.GetDetailLinkKey(r, detailKey);
    model.GetMasterLinkKey(r, masterKey);
    // The model keeps no outer links: every link is an inner join.
    AddLinkOperator(kInnerJoin, static_cast<uint16_t>(r), masterKey, detailKey, master);
  }
}

void TQlbQueryExecutionPlan::Build(TQlbAdlModel& model, TQlbDbContext& context, const TQlbRelationSet& relations) {
  TQlbRelationSet remaining{};
  session_->ExpandLinkedRelations(model, relations, remaining);
  SetContext(context);
  stack_.clear();
  BuildLinkTree(model, model.RootSlot(), remaining);
  for (int32_t r = 1; r <= kMaxRelations; ++r) {
    if (!RelationSetContains(remaining, r)) continue;
    // Relations that no link ties to the root are combined with all rows built so far.
    AddRelationNode(static_cast<uint16_t>(r));
    AddLinkOperator(kCrossJoin, 0, TQlbLinkKeyDef{}, TQlbLinkKeyDef{}, 0);
  }
  Open();
  TQlbDbContext::TOrder order{};
  for (size_t i = 0; i < relationOrder_.size() && i < order.size(); ++i) order[i] = relationOrder_[i];
  // The context takes over the plan's order, so levels agree from here on whatever Open found
  // against the earlier order.
  context.SetOrder(order);
  levelsAgree_ = true;
}

void TQlbQueryExecutionPlan::BuildSingle(TQlbDbContext& context, uint16_t slot) {
  SetContext(context);
  stack_.clear();
  AddRelationNode(slot);
  Open();
}

void TQlbQueryExecutionPlan::Reset() {
  Precondition(root_ != nullptr, "query plan not opened");
  rowCount_ = 0;
  root_->OpenIndexes(*session_);
}

void TQlbQueryExecutionPlan::First() {
  // The indexes come first, since the rewind may already seek on one of them. No row is read yet;
  // the first call of Next brings it.
  Reset();
  backtrackLevel_ = 0;
  root_->Rewind();
}

void TQlbQueryExecutionPlan::RowPositioned() {
  if (query_ != nullptr) query_->RowPositioned();
}

// Returns -1 when the row qualifies, else the 0-based level of the relation to move on from. A
// query attached to the plan decides alone; without query and condition code every row qualifies.
int16_t TQlbQueryExecutionPlan::Verdict() {
  if (query_ != nullptr) return query_->RowVerdict();
  if (conditionCode_.empty()) return -1;
  auto* solver = dynamic_cast<TQlbCoreSolver*>(session_->Solver());
  if (solver == nullptr) RaiseEngineError(kMsgFreeText, u"no interpreter for the condition");
  int16_t error = 0;
  uint16_t level = 0;
  const bool holds = solver->EvalConditionWith(0, conditionCode_, kFullEvaluationMode, context_, error, level);
  if (error > 0) RaiseEngineError(error, solver->ErrorText());
  if (holds) return -1;
  // The engine language counts levels from 1.
  const int32_t n = RelationCount();
  // Level 3 of three relations becomes 2. A level outside the plan's relations becomes 0, which
  // skips nothing.
  return level >= 1 && level <= n ? static_cast<int16_t>(level - 1) : int16_t{0};
}

bool TQlbQueryExecutionPlan::Next() {
  Precondition(root_ != nullptr, "query plan not opened");
  for (;;) {
    // The end of the rows and a failure both give false here; relation nodes leave a read error
    // with the session's services.
    if (root_->NextRow(backtrackLevel_) != kNodeRow) return false;
    // Counts the rows tested, including those the condition turns down.
    ++rowCount_;
    const int16_t verdict = Verdict();
    if (verdict < 0) {
      // The row after a qualifying one must be the direct successor, with nothing skipped.
      backtrackLevel_ = 0;
      return true;
    }
    // Where the plan reads the relations in another order, the level names
    // another relation: skipping by it would pass over rows that qualify.
    backtrackLevel_ = levelsAgree_ ? verdict : int16_t{0};
  }
}

void TQlbQueryExecutionPlan::SetRecordNo(uint16_t slot, int32_t recordNo) {
  if (root_ != nullptr) root_->SetFixedRecord(slot, recordNo);
}

void TQlbQueryExecutionPlan::SetKeyExpressions(uint16_t slot, int16_t index, TQlbKeyExpressions list) {
  // The node that accepts takes the contents of the list; if none does, the list is dropped with
  // this call.
  if (root_ != nullptr) root_->SetKeyExpressions(slot, index, list);
}

bool TQlbQueryExecutionPlan::SetRecordFilter(uint16_t slot, IQlbRecordFilter* filter) {
  return root_ != nullptr && root_->SetRecordFilter(slot, filter);
}

bool TQlbQueryExecutionPlan::SetIndex(uint16_t slot, int16_t index) {
  return root_ != nullptr && root_->SetIndex(slot, index);
}

bool TQlbQueryExecutionPlan::SetKeyRange(uint16_t slot, int16_t index, const uint8_t* high, const uint8_t* low) {
  return root_ != nullptr && root_->SetKeyRange(slot, index, high, low);
}

TQlbQueryRelationNode* TQlbQueryExecutionPlan::FindNode(uint16_t slot) const {
  return root_ != nullptr ? root_->FindNode(slot) : nullptr;
}

// Null while the plan is not opened, and for a relation that is not part of it.
TQlbAccessor* TQlbQueryExecutionPlan::GetRelation(uint16_t slot) const {
  TQlbQueryRelationNode* node = FindNode(slot);
  return node != nullptr ? &node->Accessor() : nullptr;
}

int32_t TQlbQueryExecutionPlan::RelationCount() const { return static_cast<int32_t>(relationOrder_.size()); }

uint16_t TQlbQueryExecutionPlan::RelationSlotAt(int32_t i) const {
  return i >= 0 && i < RelationCount() ? relationOrder_[static_cast<size_t>(i)] : uint16_t{0};
}

int32_t TQlbQueryExecutionPlan::LevelOf(uint16_t slot) const {
  TQlbQueryRelationNode* node = FindNode(slot);
  return node != nullptr ? node->Level() : -1;
}

// ---------------------------------------------------------------------------
// The joined scans' seam

namespace {

// Lets the script side's joined scans run on an execution plan of their own, seen only through the
// interface. Build has to come before First, and First before Next, as the plan checks for an
// opened tree.
class TPlanRows : public IQlbJoinedRows {
 public:
  explicit TPlanRows(TQlbLocalSession& session) : plan_(session) {}

  void Build(TQlbAdlModel& model, TQlbDbContext& context, const TQlbRelationSet& relations) override {
    plan_.Build(model, context, relations);
  }
  void SetRecordNo(uint16_t slot, int32_t recordNo) override { plan_.SetRecordNo(slot, recordNo); }
  void SetConditionCode(std::string code) override { plan_.SetConditionCode(std::move(code)); }
  void First() override { plan_.First(); }
  bool Next() override { return plan_.Next(); }

 private:
  TQlbQueryExecutionPlan plan_;
};

std::unique_ptr<IQlbJoinedRows> MakePlanRows(TQlbLocalSession& session) {
  return std::make_unique<TPlanRows>(session);
}

}  // namespace

// Hands the engine the factory for joined rows; each call of it makes a new plan bound to the
// given session.
void InstallJoinedScans(TQlbEngine& engine) { engine.Calls().MakeJoinedRows.Install(&MakePlanRows); }

void WithdrawJoinedScans(TQlbEngine& engine) { engine.Calls().MakeJoinedRows.Install(nullptr); }

}  // namespace qlb
