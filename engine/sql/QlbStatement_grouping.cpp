// The second stage of a grouped SELECT: drives the aggregate functions of the
// select list and of HAVING over the intermediate relation's rows and writes
// one row per group (and the raster rows) into the final relation, groups in
// key order. The groups are gathered in memory while the execution plan
// fills the intermediate relation (keys that compare as bytes in a hash
// table, texts in a tree ordered by their collation), as long as the groups
// fit the page cache's budget; otherwise the filled rows are
// sorted by the key and read back in that order. It reaches the rows through
// accessors and the source rows through the select list's context, which
// reading an intermediate row positions.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/QlbServices.h"
#include "script/QlbRecordPredicate.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Results of the statement layer's code table.
constexpr TQlbResult kRasterFailed = -kMsgInvalidSearchCondition;

bool IsBlockType(int32_t type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnRelation || type == kColumnWideMemo;
}

bool IsPlainElement(const TQlbSqlSelectElement& element) {
  return element.HasExpression() && !element.Expression->IsAggregate();
}

// The bytes a key part of this type compares by, when equal bytes are equal
// values and nothing else is: then a group is its key's bytes. 0 for the
// others (texts fold letter case, reals have two zeros).
uint32_t ExactWidth(uint8_t type) {
  switch (type) {
    case kColumnByte:
    case kColumnBoolean:
    case kColumnEnum:
      return 1;
    case kColumnSmallInt:
      return 2;
    case kColumnDate:
    case kColumnRecordId:
    case kColumnLink:
    case kColumnLongInt:
    case kColumnLinkPart:
      return 4;
    case kColumnHugeInt:
      return 8;
    default:
      return 0;
  }
}

// The group key of a row. -0.0 equals 0.0, but its key bytes differ: a real
// key column holding a zero is read as +0.0, from a copy of the row.
TQlbResult BuildGroupKey(TQlbRelation& relation, const uint8_t* record, const TQlbIndexDef& key,
                         const std::vector<int32_t>& realColumns, std::vector<uint8_t>& scratch, uint8_t* bytes) {
  if (realColumns.empty()) return relation.BuildKey(record, key, bytes, 0);
  scratch.assign(record, record + std::max(relation.GetRecordSize(), 1));
  TQlbVariant value;
  for (const int32_t column : realColumns) {
    const TQlbColumnDef& def = relation.GetColumnDef(column);
    ReadColumnValue(scratch.data(), def.Type, def.Offset, value, relation.GetLevel(), def.HasNullByte(), def.Size);
    if (value.Tag != etReal || value.PayloadDouble() != 0.0 || !std::signbit(value.PayloadDouble())) continue;
    QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(0.0));
    WriteColumnValue(scratch.data(), def.Type, def.Offset, value, relation.GetLevel(), def.HasNullByte(), def.Size);
  }
  return relation.BuildKey(scratch.data(), key, bytes, 0);
}

// A stop of the hashed fill: the groups outgrew the budget.
constexpr TQlbResult kGroupsSpill = 1;

// The column a plain element reads as it is; none for anything else.
TQlbSimpleFactor* CopiedColumn(const TQlbExpression& expression) {
  auto* factor = dynamic_cast<TQlbSimpleFactor*>(expression.SingleFactor());
  if (factor == nullptr || !factor->IsColumn() || factor->Accessor() == nullptr) return nullptr;
  return factor->Sign == TQlbFactor::kMinus ? nullptr : factor;
}

// The columns an expression reads, the outer values and the functions it
// calls, and what in it a kept result cannot answer for.
class TColumnWalk : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override {
    if (dynamic_cast<TQlbSqlSubQueryComparison*>(&node) != nullptr ||
        dynamic_cast<TQlbSqlFulltextPredicate*>(&node) != nullptr) {
      Unsupported = true;
      return;
    }
    if (auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node)) {
      if (factor->IsColumn()) Columns.push_back(factor);
      if (factor->IsOuterReference() && factor->Variable() != nullptr) Outer.push_back(factor->Variable());
      return;
    }
    auto* function = dynamic_cast<TQlbFunction*>(&node);
    if (function == nullptr) return;
    Functions.push_back(function);
    if (auto* standard = dynamic_cast<TSqlStdFunction*>(function)) {
      switch (standard->Code()) {
        case kSqlFnCurrentDate: case kSqlFnCurrentTime: case kSqlFnCurrentTimestamp: case kSqlFnFulltextRank:
          Volatile = true;
          break;
        default:
          break;
      }
    } else if (!function->IsAggregate()) {
      // Engine-language functions may read more than their arguments.
      EngineFunction = true;
    }
  }

  std::vector<TQlbSimpleFactor*> Columns;
  std::vector<TQlbSqlVariable*> Outer;
  std::vector<TQlbFunction*> Functions;
  bool Unsupported = false;     // a sub-query or a full-text predicate
  bool EngineFunction = false;
  bool Volatile = false;        // the clock or a full-text rank
};

}  // namespace

TQlbResult TQlbGrouping::KeyColumns(std::vector<int32_t>& columns) const {
  columns.clear();
  for (int32_t g = 0; g < select_->GroupCount(); ++g) {
    const std::u16string item = select_->GroupExpression(g).SqlText();
    int32_t plain = 0;
    int32_t found = 0;
    for (int32_t n = 0; n < select_->ElementCount() && found == 0; ++n) {
      const TQlbSqlSelectElement& element = select_->Element(n);
      if (!IsPlainElement(element)) continue;
      ++plain;
      if (CompareWideFolded(element.Expression->SqlText(), item) == 0) found = plain;
    }
    if (found == 0) {
      return session_->Services()->Fail(kMsgNonAggregateNotGrouped, WideToAnsi(item));
    }
    columns.push_back(found);
  }
  return 0;
}

TQlbResult TQlbGrouping::KeyText(std::string& text) const {
  text.clear();
  std::vector<int32_t> columns;
  if (const TQlbResult r = KeyColumns(columns); r < 0) return r;
  for (const int32_t column : columns) {
    if (!text.empty()) text += ", ";
    text += "$" + std::to_string(column);
  }
  return 0;
}

namespace {

class TFunctionCollector : public TQlbSyntaxNodeVisitor {
 public:
  explicit TFunctionCollector(std::vector<TQlbFunction*>& functions) : functions_(functions) {}
  void Visit(TQlbSyntaxNode& node) override {
    if (auto* function = dynamic_cast<TQlbFunction*>(&node)) functions_.push_back(function);
  }

 private:
  std::vector<TQlbFunction*>& functions_;
};

}  // namespace

void TQlbGrouping::CollectFunctions() {
  functions_.clear();
  TFunctionCollector collector(functions_);
  for (int32_t n = 0; n < select_->ElementCount(); ++n) {
    if (select_->Element(n).HasExpression()) select_->Element(n).Expression->Accept(collector);
  }
  if (select_->Having() != nullptr) select_->Having()->Accept(collector);
}

bool TQlbGrouping::CanHash(TQlbRelation& intermediate, const TQlbIndexDef& key) {
  aggregates_.clear();
  orderedKeys_ = false;
  if (select_->GroupCount() == 0 || select_->HasRaster()) return false;
  if (dynamic_cast<TQlbResultSet*>(&intermediate) == nullptr) return false;
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = key.PartColumn(p);
    if (word == 0) break;
    const int32_t column = word;
    if (column < 1 || column > intermediate.GetColumnCount()) return false;
    if (key.PartOption(p) == kColumnString || key.PartOption(p) == kColumnWideString) {
      // The sorted rows part groups under the session's compare mode, the
      // sort under the plain one: the tree can stand in only where they agree.
      if ((session_->Services()->CompareFlags() & ~1u) != 0) return false;
      orderedKeys_ = true;
      continue;
    }
    const uint32_t exact = ExactWidth(key.PartOption(p));
    const uint32_t length = key.PartLength(p);
    const uint32_t nullByte = intermediate.GetColumnDef(column).HasNullByte() ? 1 : 0;
    if (exact == 0 || length != exact + nullByte) return false;
  }
  for (TQlbFunction* function : functions_) {
    if (!function->IsAggregate()) continue;
    if (!function->CanMoveAggregate()) return false;
    aggregates_.push_back(function);
  }
  return true;
}

bool TQlbGrouping::CanKeepPlainRows(TQlbRelation& intermediate) {
  plainColumns_.assign(static_cast<size_t>(select_->ElementCount()), 0);
  if (dynamic_cast<TQlbResultSet*>(&intermediate) == nullptr) return false;
  TColumnWalk all;
  int32_t plain = 0;
  for (int32_t n = 0; n < select_->ElementCount(); ++n) {
    const TQlbSqlSelectElement& element = select_->Element(n);
    if (!element.HasExpression()) return false;
    if (!IsPlainElement(element)) {
      element.Expression->Accept(all);
      continue;
    }
    const int32_t column = ++plain;
    TQlbSimpleFactor* factor = CopiedColumn(*element.Expression);
    if (factor == nullptr || column > intermediate.GetColumnCount()) return false;
    const TQlbColumnDef& kept = intermediate.GetColumnDef(column);
    const TQlbColumnDef& source = factor->Accessor()->Relation().GetColumnDef(factor->ColumnNumber());
    // The intermediate's copy of that very column, which may add a null
    // byte and nothing else.
    const int32_t keptWidth = kept.Size - (kept.HasNullByte() ? 1 : 0);
    const int32_t sourceWidth = source.Size - (source.HasNullByte() ? 1 : 0);
    if (kept.OriginKind != 0 || kept.OriginSlot != factor->Accessor()->GetSlot() ||
        kept.OriginColumn != factor->ColumnNumber() || IsBlockType(kept.Type) || kept.Type != source.Type ||
        keptWidth != sourceWidth || (source.HasNullByte() && !kept.HasNullByte())) {
      return false;
    }
    plainColumns_[static_cast<size_t>(n)] = column;
  }
  if (select_->Having() != nullptr) select_->Having()->Accept(all);
  if (all.Unsupported || all.EngineFunction) return false;
  // A column outside every aggregate's arguments reads the source row.
  TColumnWalk inside;
  for (TQlbFunction* function : all.Functions) {
    if (!function->IsAggregate()) continue;
    for (size_t a = 0; a < function->ArgumentCount(); ++a) function->Argument(a).Accept(inside);
  }
  for (TQlbSimpleFactor* column : all.Columns) {
    if (std::find(inside.Columns.begin(), inside.Columns.end(), column) == inside.Columns.end()) return false;
  }
  return true;
}

void TQlbGrouping::TakeStates(int32_t group) {
  const size_t first = static_cast<size_t>(group) * aggregates_.size();
  for (size_t n = 0; n < aggregates_.size(); ++n) aggregates_[n]->TakeAggregate(groupStates_[first + n]);
}

TQlbResult TQlbGrouping::FillHashed(const TFill& fill, TQlbRelation& intermediate, const TQlbIndexDef& key) {
  TQlbServices& services = *session_->Services();
  groupOrderKeys_.clear();
  groupLastRows_.clear();
  groupStates_.clear();
  groupPlainRows_.clear();
  plainRowSize_ = CanKeepPlainRows(intermediate) ? static_cast<size_t>(std::max(intermediate.GetRecordSize(), 0)) : 0;
  const auto& resultSet = dynamic_cast<TQlbResultSet&>(intermediate);
  const TQlbIndexDef& order = resultSet.OrderKey();
  const size_t keySize = static_cast<size_t>(key.KeyLength() + 4);
  const size_t keyLength = keySize - 4;
  const size_t orderSize = static_cast<size_t>(order.KeyLength() + 4);
  const size_t aggregates = aggregates_.size();
  // What a group holds: its key twice, its last row, two table slots, its
  // accumulators, and what the order key's string keeps beside its bytes.
  const size_t groupBytes = keyLength + orderSize + 3 * sizeof(int32_t) + sizeof(std::string) +
                            aggregates * sizeof(TQlbAggregateState) + plainRowSize_;
  const size_t budget = static_cast<size_t>(std::max<int64_t>(PageManager().CacheLimit, 0));
  // Open addressing over the key bytes (the record number left out): a
  // slot holds a group number, -1 when free.
  std::vector<uint8_t> keys;
  std::vector<int32_t> slots(1024, -1);
  const auto hashOf = [keyLength](const uint8_t* p) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < keyLength; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 32));
  };
  const auto place = [&](int32_t group) {
    const size_t mask = slots.size() - 1;
    size_t at = hashOf(&keys[static_cast<size_t>(group) * keyLength]) & mask;
    while (slots[at] >= 0) at = (at + 1) & mask;
    slots[at] = group;
  };
  // Keys that fold letter case meet in a tree ordered by the sort's own
  // comparison, so that a group is what the sorted rows would make of it.
  const auto before = [&intermediate, &key](const std::string& a, const std::string& b) {
    uint8_t distinct = 1;
    return intermediate.CompareKeys(reinterpret_cast<const uint8_t*>(a.data()),
                                    reinterpret_cast<const uint8_t*>(b.data()), distinct, key);
  };
  std::map<std::string, int32_t, decltype(before)> tree(before);
  // A tree node: the key's string and the node's links.
  const size_t treeBytes = orderedKeys_ ? keySize + sizeof(std::string) + 48 : 0;
  std::vector<uint8_t> bytes(keySize);
  const TQlbResultSet::TRowSink sink = [&](const uint8_t* record, int32_t row) -> TQlbResult {
    if (const TQlbResult r = intermediate.BuildKey(record, key, bytes.data(), 0); r < 0) return r;
    const uint8_t* part = bytes.data() + 4;
    size_t at = 0;
    int32_t group = -1;
    std::string treeKey;
    if (orderedKeys_) {
      try {
        treeKey.assign(reinterpret_cast<const char*>(bytes.data()), keySize);
      } catch (const std::bad_alloc&) {
        return kGroupsSpill;
      }
      if (const auto found = tree.find(treeKey); found != tree.end()) group = found->second;
    } else {
      at = hashOf(part) & (slots.size() - 1);
      for (; slots[at] >= 0; at = (at + 1) & (slots.size() - 1)) {
        if (std::memcmp(&keys[static_cast<size_t>(slots[at]) * keyLength], part, keyLength) == 0) {
          group = slots[at];
          break;
        }
      }
    }
    try {
      if (group < 0) {
        if ((groupLastRows_.size() + 1) * (groupBytes + treeBytes) > budget) return kGroupsSpill;
        group = static_cast<int32_t>(groupLastRows_.size());
        std::string orderBytes(orderSize, '\0');
        if (const TQlbResult r = intermediate.BuildKey(record, order, reinterpret_cast<uint8_t*>(orderBytes.data()), 0);
            r < 0) {
          return r;
        }
        groupOrderKeys_.push_back(std::move(orderBytes));
        groupLastRows_.push_back(row);
        if (plainRowSize_ > 0) groupPlainRows_.insert(groupPlainRows_.end(), record, record + plainRowSize_);
        for (TQlbFunction* function : aggregates_) function->ResetAggregateState(groupStates_.emplace_back());
        if (orderedKeys_) {
          tree.emplace(std::move(treeKey), group);
        } else {
          keys.insert(keys.end(), part, part + keyLength);
          if (groupLastRows_.size() * 2 > slots.size()) {
            slots.assign(slots.size() * 2, -1);
            for (int32_t g = 0; g <= group; ++g) place(g);
          } else {
            slots[at] = group;
          }
        }
      } else {
        groupLastRows_[static_cast<size_t>(group)] = row;
        if (plainRowSize_ > 0) {
          std::memcpy(&groupPlainRows_[static_cast<size_t>(group) * plainRowSize_], record, plainRowSize_);
        }
      }
      const size_t first = static_cast<size_t>(group) * aggregates;
      for (size_t n = 0; n < aggregates; ++n) aggregates_[n]->AccumulateAggregateInto(groupStates_[first + n]);
    } catch (const EQlbEngine& e) {
      services.SetError(e.ErrorCode, WideToAnsi(e.Description));
      return kStmtCannotExecute;
    } catch (const std::bad_alloc&) {
      return kGroupsSpill;
    }
    return 0;
  };
  return fill(&sink);
}

void TQlbGrouping::ResetAggregates() {
  for (TQlbFunction* function : functions_) function->ResetAggregates();
}

void TQlbGrouping::AccumulateAggregates() {
  for (TQlbFunction* function : functions_) function->AccumulateAggregates();
}

TQlbResult TQlbGrouping::PrepareRaster(uint16_t finalSlot, const std::vector<int32_t>& key) {
  TQlbServices& services = *session_->Services();
  rasterColumn_ = 0;
  if (!select_->HasRaster()) return 0;
  if (key.size() != 1) {
    std::string text;
    for (int32_t g = 0; g < select_->GroupCount(); ++g) {
      if (g > 0) text += ", ";
      text += WideToAnsi(select_->GroupExpression(g).SqlText());
    }
    services.SetError(kMsgNotADataField, text);
    return kRasterFailed;
  }
  // The raster column is the final column of the plain element the key
  // names.
  int32_t plain = 0;
  for (int32_t n = 0; n < select_->ElementCount() && rasterColumn_ == 0; ++n) {
    if (IsPlainElement(select_->Element(n)) && ++plain == key[0]) rasterColumn_ = n + 1;
  }
  TQlbExpression* expressions[] = {select_->RasterStart(), select_->RasterEnd(), select_->RasterStep()};
  double values[3] = {};
  rasterIntegral_ = true;
  // The values are read against the final relation.
  std::unique_ptr<TQlbDbContext> context =
      TQlbDbContext::CreateForAccessor(session_, std::make_unique<TQlbAccessor>(*session_, "Raster", finalSlot));
  for (int32_t i = 0; i < 3; ++i) {
    TQlbExpression* expression = expressions[i];
    if (expression == nullptr) {
      services.SetError(kMsgInvalidSearchCondition, "RASTER");
      return kRasterFailed;
    }
    TQlbVariant value;
    try {
      expression->Prepare(*context, 0, nullptr);
      expression->Compute(value);
    } catch (const EQlbEngine& e) {
      services.SetError(e.ErrorCode, WideToAnsi(e.Description));
      return kRasterFailed;
    }
    if (value.Tag != etInteger && value.Tag != etReal) {
      services.SetError(kMsgInvalidSearchCondition, WideToAnsi(expression->SqlText()));
      return kRasterFailed;
    }
    if (value.Tag != etInteger) rasterIntegral_ = false;
    values[i] = QlbVarAsFloat(value);
  }
  // A step that does not advance would append rows without end.
  if (!(values[2] > 0) || !std::isfinite(values[0]) || !std::isfinite(values[1])) {
    services.SetError(kMsgInvalidSearchCondition, "STEP " + WideToAnsi(select_->RasterStep()->SqlText()));
    return kRasterFailed;
  }
  rasterValue_ = values[0];
  rasterStep_ = values[2];
  rasterEnd_ = values[1] + values[2];
  return 0;
}

TQlbResult TQlbGrouping::WriteGroupRow(TQlbAccessor& final, bool& written, const uint8_t* plain,
                                       TQlbRelation* intermediate) {
  written = false;
  TQlbRelation& relation = final.Relation();
  if (const TQlbResult r = final.InitRecord(false); r < 0) return r;
  TQlbVariant value;
  for (int32_t n = 0; n < select_->ElementCount() && n < relation.GetColumnCount(); ++n) {
    const TQlbSqlSelectElement& element = select_->Element(n);
    if (!element.HasExpression() || IsBlockType(relation.GetColumnType(n + 1))) continue;
    if (plain != nullptr && plainColumns_[static_cast<size_t>(n)] > 0) {
      intermediate->GetColumnVariant(plain, plainColumns_[static_cast<size_t>(n)], value);
    } else {
      element.Expression->Compute(value);
    }
    if (const TQlbResult r = StoreResultValue(final, n + 1, value); r < 0) return r;
  }
  if (select_->Having() != nullptr) {
    if (query_ != nullptr) query_->RefreshOuterReferences();
    if (!select_->Having()->IsTrue()) return 0;
  }
  if (const TQlbResult r = final.AppendRecord(); r < 0) return r;
  written = true;
  return 0;
}

TQlbResult TQlbGrouping::Run(uint16_t intermediateSlot, uint16_t finalSlot, std::string_view orderText,
                             uint8_t& resultIndexNo, const TFill& fill) {
  TQlbServices& services = *session_->Services();
  TQlbRelation* intermediate = session_->Relation(intermediateSlot);
  TQlbRelation* final = session_->Relation(finalSlot);
  if (intermediate == nullptr || final == nullptr) {
    services.SetError(kMsgTableNotFound, "#" + std::to_string(intermediate == nullptr ? intermediateSlot : finalSlot));
    return kStmtCannotExecute;
  }
  std::vector<int32_t> keyColumns;
  if (const TQlbResult r = KeyColumns(keyColumns); r < 0) return r;
  TQlbIndexDef key;
  key.Clear();
  for (size_t n = 0; n < keyColumns.size(); ++n) {
    const int32_t column = keyColumns[n];
    if (column > intermediate->GetColumnCount() || n >= static_cast<size_t>(TQlbIndexDef::kPartCount)) {
      services.SetError(kMsgNotADataField, "$" + std::to_string(column));
      return kStmtCannotExecute;
    }
    const TQlbColumnDef& definition = intermediate->GetColumnDef(column);
    key.SetPart(static_cast<int32_t>(n) + 1, static_cast<uint16_t>(column), definition.Size,
                static_cast<uint8_t>(definition.Type));
  }
  std::vector<int32_t> realColumns;
  for (const int32_t column : keyColumns) {
    if (intermediate->GetColumnType(column) == kColumnFloat) realColumns.push_back(column);
  }
  std::vector<uint8_t> keyRecord;
  // Groups whose keys compare as bytes are gathered in memory while the
  // plan runs, as long as they fit the cache's budget; beyond it, and for
  // other keys, the intermediate rows are sorted and read back in key order.
  CollectFunctions();
  bool hashed = fill && CanHash(*intermediate, key);
  if (hashed) {
    const TQlbResult filled = FillHashed(fill, *intermediate, key);
    if (filled < 0) return filled;
    hashed = filled == 0;
  }
  if (!hashed) {
    groupOrderKeys_.clear();
    groupLastRows_.clear();
    groupStates_.clear();
    groupPlainRows_.clear();
    plainRowSize_ = 0;
    if (fill) {
      if (const TQlbResult r = fill(nullptr); r < 0) return r;
    }
  }
  if (final->EmptyTable() < 0) return kStmtCannotExecute;

  std::string indexName;
  final->GetTableName(indexName);
  const std::string description = orderText.empty() ? std::string("$1") : std::string(orderText);
  // Made at the first execution; a failure recorded for a later one would
  // read as the failure of a plan that runs this query again.
  int16_t index = final->IndexNoByName(indexName);
  if (index < 0) index = final->CreateIndex(indexName, description, {}, 0, false);
  if (index < 0) return kStmtCannotExecute;
  resultIndexNo = static_cast<uint8_t>(index);

  if (const TQlbResult r = PrepareRaster(finalSlot, keyColumns); r < 0) return r;

  TQlbReadLock reading(*intermediate);
  if (reading.Result() < 0) return kApiNoAccessNow;
  TQlbAccessor walk(*session_, "Grouping", intermediateSlot);
  TQlbAccessor target(*session_, "GroupResult", finalSlot);
  const size_t keySize = static_cast<size_t>(key.KeyLength() + 4);
  std::vector<uint8_t> previousKey(keySize);
  std::vector<uint8_t> currentKey(keySize);
  bool written = false;
  auto writeRow = [&](const uint8_t* plain = nullptr) -> TQlbResult {
    if (const TQlbResult r = WriteGroupRow(target, written, plain, intermediate); r < 0) return kStmtCannotExecute;
    if (written && rasterColumn_ > 0) rasterValue_ += rasterStep_;
    return 0;
  };

  try {
    ResetAggregates();
    if (hashed) {
      // Key order, as the sorted rows would give the groups; each group's
      // row reads its last row's plain columns.
      std::vector<int32_t> groups(groupLastRows_.size());
      for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int32_t>(g);
      const TQlbIndexDef& orderKey = dynamic_cast<TQlbResultSet&>(*intermediate).OrderKey();
      // A key of one integer or text part compares as the index would,
      // without the walk over the parts.
      const TQlbKeyShape shape = intermediate->KeyShapeOf(orderKey);
      uint8_t distinct = 1;
      std::sort(groups.begin(), groups.end(), [&](int32_t a, int32_t b) {
        const auto* x = reinterpret_cast<const uint8_t*>(groupOrderKeys_[static_cast<size_t>(a)].data());
        const auto* y = reinterpret_cast<const uint8_t*>(groupOrderKeys_[static_cast<size_t>(b)].data());
        if (std::memcmp(x + 4, y + 4, groupOrderKeys_[static_cast<size_t>(a)].size() - 4) == 0) {
          return groupLastRows_[static_cast<size_t>(a)] < groupLastRows_[static_cast<size_t>(b)];
        }
        distinct = 1;
        if (shape.Kind != TQlbKeyShape::kGeneric) return shape.Less(x, y, distinct);
        return intermediate->CompareKeys(x, y, distinct, orderKey);
      });
      for (const int32_t group : groups) {
        if (plainRowSize_ > 0) {
          TakeStates(group);
          if (const TQlbResult r = writeRow(&groupPlainRows_[static_cast<size_t>(group) * plainRowSize_]); r < 0) {
            return r;
          }
          continue;
        }
        if (const TQlbResult r = walk.GotoRecord(groupLastRows_[static_cast<size_t>(group)]); r < 0) return r;
        walk.RecordBuffer();
        TakeStates(group);
        if (const TQlbResult r = writeRow(); r < 0) return r;
      }
    } else if (walk.First() != 0) {
      if (select_->GroupCount() == 0) {
        if (const TQlbResult r = writeRow(); r < 0) return r;
      }
    } else {
      walk.RecordBuffer();
      AccumulateAggregates();
      if (const TQlbResult r =
              BuildGroupKey(*intermediate, walk.RecordBuffer(), key, realColumns, keyRecord, previousKey.data());
          r < 0) {
        return r;
      }
      int32_t previousRecord = walk.RecordNo();
      for (TQlbResult step = walk.Next(); step == 0; step = walk.Next()) {
        const int32_t current = walk.RecordNo();
        if (const TQlbResult r =
                BuildGroupKey(*intermediate, walk.RecordBuffer(), key, realColumns, keyRecord, currentKey.data());
            r < 0) {
          return r;
        }
        if (!intermediate->KeysEqual(previousKey.data(), currentKey.data(), key)) {
          // The group row reads the plain columns of the group's last row.
          if (const TQlbResult r = walk.GotoRecord(previousRecord); r < 0) return r;
          walk.RecordBuffer();
          if (const TQlbResult r = writeRow(); r < 0) return r;
          if (const TQlbResult r = walk.GotoRecord(current); r < 0) return r;
          walk.RecordBuffer();
          ResetAggregates();
        }
        AccumulateAggregates();
        previousKey.swap(currentKey);
        previousRecord = current;
      }
      if (const TQlbResult r = walk.GotoRecord(previousRecord); r < 0) return r;
      walk.RecordBuffer();
      if (const TQlbResult r = writeRow(); r < 0) return r;
    }
    if (rasterColumn_ > 0) {
      // Rows for the raster values after the last group.
      for (; rasterValue_ < rasterEnd_; rasterValue_ += rasterStep_) {
        if (target.InitRecord(false) < 0) return kStmtCannotExecute;
        TQlbVariant value;
        if (rasterIntegral_) {
          QlbVarSetInteger(value, false, static_cast<int64_t>(std::llround(rasterValue_)));
        } else {
          QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(rasterValue_));
        }
        if (target.SetFieldValue(rasterColumn_, value) < 0 || target.AppendRecord() < 0) return kStmtCannotExecute;
      }
    }
  } catch (const EQlbEngine& e) {
    services.SetError(e.ErrorCode, WideToAnsi(e.Description));
    return kStmtCannotExecute;
  }

  // TOP n: the first n rows in the result's order, every one a whole group.
  if (select_->RowLimit > 0) {
    if (target.SetOrder(kIndexOrder, resultIndexNo) < 0) return kStmtCannotExecute;
    int32_t kept = 0;
    std::vector<int32_t> surplus;
    for (TQlbResult step = target.First(); step == 0; step = target.Next()) {
      if (++kept > select_->RowLimit) surplus.push_back(target.RecordNo());
    }
    std::sort(surplus.rbegin(), surplus.rend());
    for (const int32_t recordNo : surplus) {
      if (final->DeleteRecord(recordNo, 0) < 0) return kStmtCannotExecute;
    }
  }
  if (final->Flush(true) < 0) return kStmtCannotExecute;
  return 0;
}

}  // namespace qlb

namespace qlb::sql {

int32_t TQlbQuery::GroupKeyText(std::string& text) {
  text.clear();
  TQlbSqlSelectExpression* select = SelectExpression();
  if (select == nullptr) return 0;
  return TQlbGrouping(*session_, *select).KeyText(text);
}

int32_t TQlbQuery::ExecuteGrouping() {
  TQlbSqlSelectExpression* select = SelectExpression();
  if (select == nullptr) return RecordError(kMsgFreeText, "grouping without a SELECT block");
  // A qualified item goes by the select element that reads its column: the
  // final relation does not know the private alias names.
  std::u16string order;
  for (int32_t n = 0; n < select->Order().Count(); ++n) {
    const TQlbSqlSortSpecification& item = select->Order().Items(n);
    if (n > 0) order += u", ";
    if (const int32_t column = QualifiedOrderColumn(*select, item.Column, false); column > 0) {
      order += AnsiToWide((item.Ascending ? "$" : "-$") + std::to_string(column));
    } else if (item.Column.find('.') != std::string::npos) {
      return RecordError(kMsgUnknownIdentifier, item.WrittenColumn());
    } else {
      item.GetScriptText(order);
    }
  }
  const TQlbGrouping::TFill fill = [this](const TQlbResultSet::TRowSink* sink) -> TQlbResult {
    if (sink == nullptr) return FillByPlan(intermediateSlot_);
    auto* resultSet = dynamic_cast<TQlbResultSet*>(session_->Relation(intermediateSlot_));
    if (resultSet == nullptr) return RecordError(kMsgTableNotFound, "result");
    try {
      return resultSet->FillInto(*sink);
    } catch (const EQlbEngine& e) {
      return RecordException(e);
    }
  };
  return TQlbGrouping(*session_, *select, &Query())
      .Run(intermediateSlot_, resultSlot_, WideToAnsi(order), resultIndexNo_, fill);
}

}  // namespace qlb::sql

// ---------------------------------------------------------------------------
// An aggregate sub-query tested by a comparison

namespace qlb::sql {

namespace {


// The outer values as bytes that are equal only for equal values; false for
// a value without such bytes.
bool AppendVerdictKey(std::string& key, const TQlbVariant& value) {
  if (value.Tag == etOleObject || value.Tag == etIntegerList) return false;
  key += static_cast<char>(value.Tag);
  key.append(reinterpret_cast<const char*>(&value.Word), sizeof value.Word);
  key.append(reinterpret_cast<const char*>(value.Payload.data()), value.Payload.size());
  const auto length = static_cast<uint32_t>(value.Text.size());
  key.append(reinterpret_cast<const char*>(&length), sizeof length);
  key.append(reinterpret_cast<const char*>(value.Text.data()), value.Text.size() * sizeof(char16_t));
  return true;
}

// An aggregate of one plain column of the rows: each row's value is read
// from the record in its stored form, not through the argument's tree.
struct TDirectArgument {
  TSqlStdFunction* Function = nullptr;  // none: the argument is evaluated
  bool Sum = false;
  TQlbAccessor* Accessor = nullptr;
  const TQlbRelation* Relation = nullptr;
  uint16_t ColumnNumber = 0;
  TQlbRecordValue Column;
  TQlbVariant Value;
  // Set before each gathering; the relation keeps its columns while it runs.
  bool Live = false;

  // The accessor still walks that relation, the column where it was.
  bool Current() const {
    const TQlbRelation& relation = Accessor->Relation();
    if (&relation != Relation || ColumnNumber > relation.GetColumnCount()) return false;
    const TQlbColumnDef& definition = relation.GetColumnDef(ColumnNumber);
    return definition.Type == Column.Type && definition.Offset == Column.Offset && definition.Size == Column.Width;
  }
};

void PrepareDirectArgument(TQlbFunction& function, TDirectArgument& direct) {
  direct = TDirectArgument{};
  auto* standard = dynamic_cast<TSqlStdFunction*>(&function);
  // PICK and the other kinds feed their rows their own way.
  if (standard == nullptr || typeid(*standard) != typeid(TSqlStdFunction) || !standard->IsAggregate() ||
      standard->ArgumentCount() != 1) {
    return;
  }
  const TQlbExpression& argument = standard->Argument(0);
  auto* factor = dynamic_cast<TQlbSimpleFactor*>(argument.SingleFactor());
  // A column read from the key reads what is stored, the record buffer may
  // hold an edit.
  if (factor == nullptr || !factor->IsColumn() || factor->Sign == TQlbFactor::kMinus || factor->FromKey() ||
      factor->Accessor() == nullptr || argument.Type != factor->Type) {
    return;
  }
  TQlbRelation& relation = factor->Accessor()->Relation();
  const uint16_t column = factor->ColumnNumber();
  if (column < 1 || column > relation.GetColumnCount() ||
      !TQlbRecordValue::ReadsAsTheColumn(relation.GetColumnType(column)) ||
      relation.GetColumnType(column) != factor->Type || !direct.Column.SetColumn(relation, column, false)) {
    return;
  }
  direct.Function = standard;
  direct.Sum = standard->Code() == kSqlFnSum;
  direct.Accessor = factor->Accessor();
  direct.Relation = &relation;
  direct.ColumnNumber = column;
}

// HAVING's comparison when HAVING is that one comparison, else none.
TQlbBooleanFactor* SingleComparison(TQlbSearchCondition* having) {
  if (having == nullptr || having->Next() != nullptr || having->Term() == nullptr ||
      having->Term()->Next() != nullptr) {
    return nullptr;
  }
  return &having->Term()->Factor();
}

// What a verdict's gathering and test take beyond the query's own members:
// made by PrepareVerdict, owned by the sink.
struct TVerdictPlan {
  TQlbLocalSession* Session = nullptr;
  std::vector<TQlbFunction*> Aggregates;
  std::vector<int32_t> Twins;
  std::vector<TQlbAggregateState>* Gathered = nullptr;
  std::vector<TDirectArgument> Direct;  // per aggregate
  // HAVING that is one comparison of the select list's one value with outer
  // values: it takes that value as computed for the row, and the aggregates
  // from `Folded` on, HAVING's twins of the select list's, are left alone.
  TQlbBooleanFactor* Test = nullptr;
  size_t Folded = 0;
  // The intermediate relation the rows are gathered through, as prepared.
  TQlbRelation* Intermediate = nullptr;
  TQlbResultSet* Rows = nullptr;
};

class TVerdictSink {
 public:
  explicit TVerdictSink(std::shared_ptr<TVerdictPlan> plan) : plan_(std::move(plan)) {}

  TVerdictPlan& Plan() const { return *plan_; }

  TQlbResult operator()(const uint8_t* /*record*/, int32_t /*row*/) const {
    TVerdictPlan& plan = *plan_;
    std::vector<TQlbAggregateState>& gathered = *plan.Gathered;
    try {
      for (size_t n = 0; n < plan.Aggregates.size(); ++n) {
        if (plan.Twins[n] >= 0) continue;
        TDirectArgument& direct = plan.Direct[n];
        if (!direct.Live) {
          plan.Aggregates[n]->AccumulateAggregateInto(gathered[n]);
          continue;
        }
        TQlbRecordValue& column = direct.Column;
        const uint8_t* record = direct.Accessor->RecordBuffer();
        if (column.Type == kColumnFloat) {
          // The real's own reader, without the general read's choice of
          // kind (about 40 instructions a row).
          double real = 0;
          if (!ReadColumnFloat(record, column.Offset, column.Width, real, column.Level, column.NullByte)) continue;
          if (direct.Sum && AddRealInPlace(gathered[n].Value, real)) continue;
          QlbVarSetRaw(direct.Value, false, etReal, std::bit_cast<uint64_t>(real));
          direct.Function->AccumulateValueInto(direct.Value, gathered[n]);
          continue;
        }
        column.Read(record);
        if (column.Kind == TQlbRecordValue::TKind::Null) continue;
        if (!StoredNumberValue(column, direct.Value)) {
          plan.Aggregates[n]->AccumulateAggregateInto(gathered[n]);
          continue;
        }
        direct.Function->AccumulateValueInto(direct.Value, gathered[n]);
      }
    } catch (const EQlbEngine& e) {
      plan.Session->Services()->SetError(e.ErrorCode, WideToAnsi(e.Description));
      return kStmtCannotExecute;
    }
    return 0;
  }

 private:
  std::shared_ptr<TVerdictPlan> plan_;
};

// Kept accumulators beyond this are dropped and gathered again.
constexpr size_t kVerdictBudget = size_t{16} << 20;
// After this many look-ups, a hit rate below one in kVerdictFewHits stops
// the keeping for the rest of the execution. Values that do repeat hit
// seldom at first too (a customer's second order comes late), so only
// values that almost never repeat give up.
constexpr int64_t kVerdictTrial = 4096;
constexpr int64_t kVerdictFewHits = 64;

}  // namespace

void TQlbQuery::ForgetVerdicts(bool keepTrial) {
  verdictStates_.clear();
  verdictBytes_ = 0;
  if (keepTrial && verdictUnrepeated_) return;
  verdictLookups_ = 0;
  verdictHits_ = 0;
  verdictUnrepeated_ = false;
}

bool TQlbQuery::PrepareVerdict() {
  ForgetVerdicts();
  verdictPrepared_ = false;
  verdictCached_ = false;
  verdictReadsColumns_ = false;
  verdictAggregates_.clear();
  verdictKeys_.clear();
  Query().SetHeldRowCount(-1);
  TQlbSqlSelectExpression* select = SelectExpression();
  if (!verdictOnly_ || select == nullptr || resultKind_ != kResultTwoStage || !select->IsGrouped() ||
      select->GroupCount() != 0 || select->HasRaster() || select->Distinct) {
    return false;
  }
  if (subCommands_ != nullptr && subCommands_->Count() > 0) return false;
  if (dynamic_cast<TQlbResultSet*>(Intermediate()) == nullptr) return false;

  // The rows' side: WHERE and the joins' conditions.
  TColumnWalk rows;
  if (select->Where() != nullptr) select->Where()->Accept(rows);
  auto joins = [&](auto& self, TQlbSqlTableReference& reference) -> void {
    if (!reference.IsJoin) return;
    if (reference.Left) self(self, *reference.Left);
    if (reference.Right) self(self, *reference.Right);
    if (reference.JoinCondition) reference.JoinCondition->Accept(rows);
  };
  for (int32_t n = 0; n < select->From().Count(); ++n) joins(joins, select->From().Items(n));
  // The groups' side: the select list and HAVING, where a column may stand
  // only inside an aggregate.
  TColumnWalk all;
  for (int32_t n = 0; n < select->ElementCount(); ++n) {
    if (select->Element(n).HasExpression()) select->Element(n).Expression->Accept(all);
  }
  if (select->Having() != nullptr) select->Having()->Accept(all);
  if (rows.Unsupported || all.Unsupported) return false;
  TColumnWalk inside;
  for (TQlbFunction* function : all.Functions) {
    if (!function->IsAggregate()) continue;
    if (!function->CanMoveAggregate()) return false;
    verdictAggregates_.push_back(function);
    for (size_t a = 0; a < function->ArgumentCount(); ++a) function->Argument(a).Accept(inside);
  }
  for (TQlbSimpleFactor* column : all.Columns) {
    if (std::find(inside.Columns.begin(), inside.Columns.end(), column) == inside.Columns.end()) return false;
  }
  for (const auto* found : {&rows.Outer, &inside.Outer}) {
    for (TQlbSqlVariable* variable : *found) {
      if (std::find(verdictKeys_.begin(), verdictKeys_.end(), variable) == verdictKeys_.end()) {
        verdictKeys_.push_back(variable);
      }
    }
  }
  verdictCached_ = !rows.Volatile && !rows.EngineFunction && !inside.Volatile && !inside.EngineFunction;
  verdictReadsColumns_ = !inside.Columns.empty();
  // The same aggregate twice (the select list's and the one the comparison
  // put into HAVING) gathers once and hands the other a copy.
  verdictTwins_.assign(verdictAggregates_.size(), -1);
  if (verdictCached_) {
    std::vector<std::u16string> texts(verdictAggregates_.size());
    for (size_t n = 0; n < verdictAggregates_.size(); ++n) {
      verdictAggregates_[n]->GetSqlText(texts[n]);
      for (size_t m = 0; m < n && verdictTwins_[n] < 0; ++m) {
        const auto& earlier = *verdictAggregates_[m];
        const auto& later = *verdictAggregates_[n];
        if (verdictTwins_[m] < 0 && texts[m] == texts[n] && typeid(earlier) == typeid(later)) {
          verdictTwins_[n] = static_cast<int32_t>(m);
        }
      }
    }
  }
  auto plan = std::make_shared<TVerdictPlan>();
  plan->Session = session_;
  plan->Aggregates = verdictAggregates_;
  plan->Twins = verdictTwins_;
  plan->Gathered = &verdictGathered_;
  plan->Intermediate = Intermediate();
  plan->Rows = dynamic_cast<TQlbResultSet*>(plan->Intermediate);
  plan->Direct.resize(verdictAggregates_.size());
  for (size_t n = 0; n < verdictAggregates_.size(); ++n) {
    if (verdictTwins_[n] < 0) PrepareDirectArgument(*verdictAggregates_[n], plan->Direct[n]);
  }
  // The comparison's sub-query: HAVING compares a copy of the one selected
  // value, which the verdict computes anyway.
  TQlbBooleanFactor* comparison = SingleComparison(select->Having());
  if (verdictCached_ && select->ElementCount() == 1 && select->Element(0).HasExpression() && comparison != nullptr) {
    TQlbBooleanFactor& test = *comparison;
    const TQlbExpression& selected = *select->Element(0).Expression;
    TColumnWalk listed;
    select->Element(0).Expression->Accept(listed);
    size_t folded = 0;
    for (TQlbFunction* function : listed.Functions) folded += function->IsAggregate() ? 1 : 0;
    TColumnWalk compared;
    if (test.Right() != nullptr) test.Right()->Accept(compared);
    bool foldable = test.TakesLeftValue() && test.Left()->Type == selected.Type && test.Left()->Equals(selected) &&
                    !compared.Unsupported && compared.Columns.empty() && folded <= verdictAggregates_.size();
    for (TQlbFunction* function : compared.Functions) foldable = foldable && !function->IsAggregate();
    for (size_t n = folded; n < verdictAggregates_.size(); ++n) {
      foldable = foldable && verdictTwins_[n] >= 0 && static_cast<size_t>(verdictTwins_[n]) < folded;
    }
    if (foldable) {
      plan->Test = &test;
      plan->Folded = folded;
    }
  }
  verdictSink_ = TVerdictSink(std::move(plan));
  verdictPrepared_ = true;
  return true;
}

int32_t TQlbQuery::ExecuteVerdict() {
  TQlbServices& services = *session_->Services();
  TQlbSqlSelectExpression& select = preparedSelect_ != nullptr ? *preparedSelect_ : *SelectExpression();
  Query().SetHeldRowCount(-1);
  std::string& key = verdictKey_;
  key.clear();
  bool cached = verdictCached_ && !verdictUnrepeated_;
  for (const TQlbSqlVariable* variable : verdictKeys_) {
    if (cached) cached = AppendVerdictKey(key, variable->Value);
  }
  const size_t count = verdictAggregates_.size();
  std::vector<TQlbAggregateState>& gathered = verdictGathered_;
  const std::vector<TQlbAggregateState>* states = nullptr;
  const TVerdictSink* sink = verdictSink_.target<TVerdictSink>();
  if (cached) {
    ++verdictLookups_;
    if (const auto found = verdictStates_.find(key); found != verdictStates_.end()) {
      states = &found->second;
      ++verdictHits_;
    } else if (verdictLookups_ >= kVerdictTrial && verdictHits_ * kVerdictFewHits < verdictLookups_) {
      verdictStates_.clear();
      verdictBytes_ = 0;
      verdictUnrepeated_ = true;
      cached = false;
    }
  }
  if (states == nullptr) {
    gathered.resize(count);
    // A twin takes its original's accumulators.
    for (size_t n = 0; n < count; ++n) {
      if (verdictTwins_[n] < 0) verdictAggregates_[n]->ResetAggregateState(gathered[n]);
    }
    if (sink != nullptr) {
      for (TDirectArgument& direct : sink->Plan().Direct) direct.Live = direct.Function != nullptr && direct.Current();
    }
    TQlbRelation* intermediate = Intermediate();
    auto* resultSet = sink != nullptr && intermediate == sink->Plan().Intermediate
                          ? sink->Plan().Rows
                          : dynamic_cast<TQlbResultSet*>(intermediate);
    if (resultSet == nullptr) return RecordError(kMsgTableNotFound, "result");
    TQlbResult filled = 0;
    try {
      filled = resultSet->FillInto(verdictSink_, false, verdictReadsColumns_);
    } catch (const EQlbEngine& e) {
      return RecordException(e);
    }
    if (filled < 0) return filled;
    if (cached) {
      size_t bytes = key.size() + count * sizeof(TQlbAggregateState) + 64;
      for (const TQlbAggregateState& state : gathered) bytes += state.Kept.size() * sizeof(TQlbVariant);
      if (verdictBytes_ + bytes > kVerdictBudget) ForgetVerdicts();
      verdictBytes_ += bytes;
      verdictStates_.insert_or_assign(key, gathered);
    }
  }
  TQlbBooleanFactor* test = sink != nullptr ? sink->Plan().Test : nullptr;
  TQlbRelation* final = Result();
  // HAVING as prepared, now able to take the value; a value the result table
  // would not take is not computed.
  if (test != nullptr && (SingleComparison(select.Having()) != test || !test->TakesLeftValue() ||
                          (final != nullptr && final->GetColumnCount() >= 1 && IsBlockType(final->GetColumnType(1))))) {
    test = nullptr;
  }
  try {
    // Backwards: a twin copies its original's accumulators before the
    // original takes them.
    for (size_t n = test != nullptr ? sink->Plan().Folded : count; n-- > 0;) {
      const int32_t twin = verdictTwins_[n];
      const size_t from = twin < 0 ? n : static_cast<size_t>(twin);
      if (states == nullptr && twin < 0) {
        verdictAggregates_[n]->TakeAggregate(gathered[n]);
      } else {
        TQlbAggregateState state = states == nullptr ? gathered[from] : (*states)[from];
        verdictAggregates_[n]->TakeAggregate(state);
      }
    }
    // The group's row is computed as the result table would take it, so
    // that it fails where that would.
    TQlbVariant value;
    for (int32_t n = 0; n < select.ElementCount(); ++n) {
      if (!select.Element(n).HasExpression()) continue;
      if (final != nullptr && n < final->GetColumnCount() && IsBlockType(final->GetColumnType(n + 1))) continue;
      select.Element(n).Expression->Compute(value);
    }
    const bool holds = test != nullptr ? test->EvaluateWithLeft(value) == kTruthTrue
                                       : select.Having() == nullptr || select.Having()->IsTrue();
    Query().SetHeldRowCount(holds ? 1 : 0);
  } catch (const EQlbEngine& e) {
    services.SetError(e.ErrorCode, WideToAnsi(e.Description));
    return kStmtCannotExecute;
  }
  return 0;
}

}  // namespace qlb::sql
