// The second stage of a grouped SELECT: reads the intermediate relation in
// group-key order, drives the aggregate functions of the select list and of
// HAVING through the aggregation visitors, and writes one row per group (and
// the raster rows) into the final relation. The SELECT command calls it after
// the execution plan filled the intermediate relation; it reaches the rows
// through accessors and the source rows through the select list's context,
// which reading an intermediate row positions.
#include <algorithm>
#include <bit>
#include <cmath>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Results of the statement layer's code table.
constexpr TQlbResult kRasterFailed = -kMsgInvalidSearchCondition;
constexpr TQlbResult kNotLocked = -31;

bool IsBlockType(int32_t type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnRelation || type == kColumnWideMemo;
}

bool IsPlainElement(const TQlbSqlSelectElement& element) {
  return element.HasExpression() && !element.Expression->IsAggregate();
}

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
      session_->Services()->SetError(kMsgNonAggregateNotGrouped, WideToAnsi(item));
      return -kMsgNonAggregateNotGrouped;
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

TQlbResult TQlbGrouping::WriteGroupRow(TQlbAccessor& final, bool& written) {
  written = false;
  TQlbRelation& relation = final.Relation();
  if (const TQlbResult r = final.InitRecord(false); r < 0) return r;
  for (int32_t n = 0; n < select_->ElementCount() && n < relation.GetColumnCount(); ++n) {
    const TQlbSqlSelectElement& element = select_->Element(n);
    if (!element.HasExpression() || IsBlockType(relation.GetColumnType(n + 1))) continue;
    TQlbVariant value;
    element.Expression->Compute(value);
    if (const TQlbResult r = final.SetFieldValue(n + 1, value); r < 0) return r;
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
                             uint8_t& resultIndexNo) {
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
  if (reading.Result() < 0) return kNotLocked;
  TQlbAccessor walk(*session_, "Grouping", intermediateSlot);
  TQlbAccessor target(*session_, "GroupResult", finalSlot);
  const size_t keySize = static_cast<size_t>(key.KeyLength() + 4);
  std::vector<uint8_t> previousKey(keySize);
  std::vector<uint8_t> currentKey(keySize);
  bool written = false;
  auto writeRow = [&]() -> TQlbResult {
    if (const TQlbResult r = WriteGroupRow(target, written); r < 0) return kStmtCannotExecute;
    if (written && rasterColumn_ > 0) rasterValue_ += rasterStep_;
    return 0;
  };

  CollectFunctions();
  try {
    ResetAggregates();
    if (walk.First() != 0) {
      if (select_->GroupCount() == 0) {
        if (const TQlbResult r = writeRow(); r < 0) return r;
      }
    } else {
      walk.RecordBuffer();
      AccumulateAggregates();
      if (const TQlbResult r = intermediate->BuildKey(walk.RecordBuffer(), key, previousKey.data(), 0); r < 0) {
        return r;
      }
      int32_t previousRecord = walk.RecordNo();
      for (TQlbResult step = walk.Next(); step == 0; step = walk.Next()) {
        const int32_t current = walk.RecordNo();
        if (const TQlbResult r = intermediate->BuildKey(walk.RecordBuffer(), key, currentKey.data(), 0); r < 0) {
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
  return TQlbGrouping(*session_, *select, &Query())
      .Run(intermediateSlot_, resultSlot_, WideToAnsi(order), resultIndexNo_);
}

}  // namespace qlb::sql
