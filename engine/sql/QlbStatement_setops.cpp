// UNION, EXCEPT and INTERSECT of the SELECT command: the result table of two
// operand relations and its filling. The operands are relations of the
// session (aliases over split-off sub-query results or named tables); the
// rows go into a temporary table through accessors. Equal rows are found by
// sorting every operand row by its key in the result's layout, so that the
// ALL forms can count copies, and the columns no index can hold are compared
// in full.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbServices.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

constexpr uint32_t kNullableFlags = kColumnFlagNullByte | kColumnFlagNullable;
// The base name of the result table.
constexpr std::string_view kResultName = "SetOpResult";

TQlbRelation& RelationOf(TQlbLocalSession& session, uint16_t slot) {
  TQlbRelation* relation = session.Relation(slot);
  if (relation == nullptr) RaiseEngineError(kMsgTableNotFound, AnsiToWide("#" + std::to_string(slot)));
  return *relation;
}

int32_t ColumnByName(TQlbRelation& relation, std::string_view name) {
  for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) {
    if (CompareShortFolded(relation.GetColumnDef(n).Name, name) == 0) return n;
  }
  return 0;
}

bool IsTextType(int32_t type) { return type == kColumnString || type == kColumnWideString; }

// The whole-number types by the values they hold: each holds every value of
// the ones before it. 0 for any other type.
int WholeRank(int32_t type) {
  switch (type) {
    case kColumnByte: return 1;
    case kColumnSmallInt: return 2;
    case kColumnLongInt: return 3;
    case kColumnHugeInt: return 4;
    default: return 0;
  }
}

bool IsNumberType(int32_t type) { return type == kColumnFloat || WholeRank(type) > 0; }

// The column of the pair whose type holds the other's values, when the two
// are numbers of different types: a FLOAT over any whole number, the wider
// whole number over the narrower. Null when the left column's type serves.
const TQlbColumnDef* WiderNumber(const TQlbColumnDef& l, const TQlbColumnDef& r) {
  if (!IsNumberType(l.Type) || !IsNumberType(r.Type) || l.Type == r.Type) return nullptr;
  if (l.Type == kColumnFloat) return nullptr;
  if (r.Type == kColumnFloat) return &r;
  return WholeRank(r.Type) > WholeRank(l.Type) ? &r : nullptr;
}

std::string EnumValues(const TQlbColumnDef& column) {
  std::string text;
  TQlbRelation::GetEnumValuesText(column, text);
  return text;
}

// Whether column `l` takes the values of column `r`.
bool Fits(TQlbLocalSession& session, const TQlbColumnDef& l, const TQlbColumnDef& r) {
  switch (l.Type) {
    case kColumnEnum: return r.Type == kColumnEnum && EnumValues(l) == EnumValues(r);
    case kColumnRecordId:
      return r.Type == kColumnSmallInt || r.Type == kColumnByte || r.Type == kColumnRecordId ||
             r.Type == kColumnLongInt;
    case kColumnLink:
    case kColumnRelation: return true;
    case kColumnBlob: return r.Type == kColumnBlob;
    default: break;
  }
  if (r.Type == kColumnBlob || r.Type == kColumnEnum) return false;
  TQlbSolver* solver = session.Services()->Solver();
  if (solver == nullptr) return l.Type == r.Type;
  return solver->TypesCompatibleEither(ColumnTypeToEasyType(l.Type), ColumnTypeToEasyType(r.Type));
}

// The paired columns of the operand's current row into the result's new
// one; a whole number going into a FLOAT result column becomes a real.
TQlbResult CopyRow(TQlbAccessor& operand, TQlbAccessor& target, const TQlbSetOperation::TPairs& pairs,
                   const TQlbColumnPairs& copy) {
  bool widened = false;
  for (const auto& [from, to] : pairs) {
    widened = widened || (target.Relation().GetColumnType(to) == kColumnFloat &&
                          WholeRank(operand.Relation().GetColumnType(from)) > 0);
  }
  if (!widened) return target.CopyFields(operand, copy, false);
  for (const auto& [from, to] : pairs) {
    if (target.Relation().GetColumnType(to) != kColumnFloat || WholeRank(operand.Relation().GetColumnType(from)) == 0) {
      TQlbColumnPairs one{};
      one[0] = 1;
      one[1] = static_cast<uint16_t>(from);
      one[kMaxColumnPairs + 1] = static_cast<uint16_t>(to);
      if (const TQlbResult r = target.CopyFields(operand, one, false); r < 0) return r;
      continue;
    }
    TQlbVariant value;
    if (const TQlbResult r = operand.GetFieldValue(from, value); r < 0) return r;
    if (value.Tag == etInteger) {
      QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(static_cast<double>(value.PayloadInt64())));
    }
    if (const TQlbResult r = target.WriteFieldValue(to, value); r < 0) return r;
  }
  return 0;
}

// One operand row: where it is, its key in the result's layout and the
// values of the columns no key holds.
struct TOperandRow {
  bool Right = false;
  int32_t Position = 0;  // in its operand's walk
  int32_t RecordNo = 0;
  std::vector<uint8_t> Key;
  std::vector<std::u16string> Blocks;
  std::vector<bool> BlockPresent;
};

}  // namespace

void TQlbSetOperation::PairColumns(TQlbRelation& left, TQlbRelation& right,
                                   const std::vector<std::string>* corresponding, TPairs& leftPairs,
                                   TPairs& rightPairs) {
  leftPairs.clear();
  rightPairs.clear();
  auto add = [&](int32_t l, int32_t r) {
    const int32_t resultColumn = static_cast<int32_t>(leftPairs.size()) + 1;
    leftPairs.emplace_back(l, resultColumn);
    rightPairs.emplace_back(r, resultColumn);
  };
  if (corresponding != nullptr && !corresponding->empty()) {
    for (const std::string& name : *corresponding) {
      const int32_t l = ColumnByName(left, name);
      const int32_t r = ColumnByName(right, name);
      if (l == 0 || r == 0) RaiseEngineError(kMsgUnknownIdentifier, AnsiToWide(name));
      add(l, r);
    }
    return;
  }
  if (corresponding != nullptr) {
    for (int32_t l = 1; l <= left.GetColumnCount(); ++l) {
      const std::string& name = left.GetColumnDef(l).Name;
      const int32_t r = ColumnByName(right, name);
      if (r == 0) RaiseEngineError(kMsgUnknownIdentifier, AnsiToWide(name));
      add(l, r);
    }
    return;
  }
  if (left.GetColumnCount() != right.GetColumnCount()) RaiseEngineError(kMsgColumnCountMismatch);
  for (int32_t n = 1; n <= left.GetColumnCount(); ++n) add(n, n);
}

void TQlbSetOperation::ResultColumn(TQlbLocalSession& session, TQlbRelation& left, int32_t leftColumn,
                                    TQlbRelation& right, int32_t rightColumn, TQlbColumnInfo& info) {
  TQlbColumnDef& l = left.GetColumnDef(leftColumn);
  TQlbColumnDef& r = right.GetColumnDef(rightColumn);
  if (!Fits(session, l, r) && !Fits(session, r, l)) {
    RaiseEngineError(kMsgTypeMismatch,
                     AnsiToWide(std::string(ColumnTypeName(l.Type)) + "<->" + std::string(ColumnTypeName(r.Type))));
  }
  // The result holds the values of both operands: numbers of different
  // types take the type that holds both, whichever side it is on. No type
  // holds every BIGINT and every FLOAT: such a pair is refused.
  if ((l.Type == kColumnHugeInt && r.Type == kColumnFloat) || (l.Type == kColumnFloat && r.Type == kColumnHugeInt)) {
    RaiseEngineError(kMsgTypeMismatch,
                     AnsiToWide(std::string(ColumnTypeName(l.Type)) + "<->" + std::string(ColumnTypeName(r.Type))));
  }
  const bool rightWider = WiderNumber(l, r) != nullptr;
  TQlbColumnDef& model = rightWider ? r : l;
  // MakeColumnInfo clears a flag of the definition it reads: it reads a copy.
  const uint32_t flags = model.Flags;
  MakeColumnInfo(static_cast<uint16_t>(rightWider ? rightColumn : leftColumn), model,
                 rightWider ? right.GetLevel() : left.GetLevel(), info);
  model.Flags = flags;
  if (rightWider) {
    // The left operand names the column.
    std::snprintf(info.Name, sizeof info.Name, "%s", l.Name.c_str());
  }
  info.CalculationText[0] = '\0';
  info.Flags &= static_cast<uint8_t>(kNullableFlags);
  if (l.HasNullByte() || r.HasNullByte() || l.GetNullable() || r.GetNullable()) {
    info.Flags |= static_cast<uint8_t>(kNullableFlags);
  }
  if (IsTextType(l.Type) && IsTextType(r.Type)) {
    info.Length = std::max<int32_t>(info.Length, MaxTextLength(r.Type, r.Size, r.HasNullByte()));
  } else if ((l.Type == kColumnFloat && r.Type == kColumnFloat) || (l.Type == kColumnTime && r.Type == kColumnTime)) {
    TQlbColumnInfo other;
    TQlbColumnDef& mutableR = right.GetColumnDef(rightColumn);
    const uint32_t rightFlags = mutableR.Flags;
    MakeColumnInfo(static_cast<uint16_t>(rightColumn), mutableR, right.GetLevel(), other);
    mutableR.Flags = rightFlags;
    info.Length = std::max(info.Length, other.Length);
  } else if (l.Type == kColumnRecordId) {
    info.Type = kColumnLongInt;
    info.Length = 0;
    info.ExtraText[0] = '\0';
  } else if (l.Type == kColumnRelation) {
    info.Type = kColumnWideString;
    info.Length = 255;
    info.ExtraText[0] = '\0';
  }
}

int16_t TQlbSetOperation::BuildResult(TQlbLocalSession& session, uint16_t leftSlot, uint16_t rightSlot,
                                      const std::vector<std::string>* corresponding) {
  TQlbRelation& left = RelationOf(session, leftSlot);
  TQlbRelation& right = RelationOf(session, rightSlot);
  TPairs leftPairs;
  TPairs rightPairs;
  PairColumns(left, right, corresponding, leftPairs, rightPairs);
  std::vector<TQlbColumnInfo> columns(leftPairs.size());
  for (size_t n = 0; n < leftPairs.size(); ++n) {
    ResultColumn(session, left, leftPairs[n].first, right, rightPairs[n].first, columns[n]);
    columns[n].ColumnNumber = static_cast<uint16_t>(n + 1);
  }
  const int16_t slot = session.CreateTempTable(kResultName, columns);
  if (slot <= 0) {
    TQlbServices& services = *session.Services();
    const int16_t code = services.ErrorCode() != 0 ? services.ErrorCode() : int16_t{kMsgFileWriteError};
    RaiseEngineError(code, AnsiToWide(services.GetErrorText()));
  }
  return slot;
}

int32_t TQlbSetOperation::Fill(TQlbLocalSession& session, TKind kind, bool all, uint16_t leftSlot,
                               uint16_t rightSlot, uint16_t resultSlot,
                               const std::vector<std::string>* corresponding) {
  TQlbServices& services = *session.Services();
  try {
    TQlbRelation& result = RelationOf(session, resultSlot);
    TQlbRelation& left = RelationOf(session, leftSlot);
    TQlbRelation& right = RelationOf(session, rightSlot);
    TPairs leftPairs;
    TPairs rightPairs;
    PairColumns(left, right, corresponding, leftPairs, rightPairs);
    if (const TQlbResult emptied = result.EmptyTable(); emptied < 0) return emptied;

    // The key over the result's indexable columns; the others are compared
    // in full.
    TQlbIndexDef key;
    key.Clear();
    std::vector<int32_t> blockColumns;
    int32_t parts = 0;
    for (int32_t n = 1; n <= result.GetColumnCount(); ++n) {
      const TQlbColumnDef& column = result.GetColumnDef(n);
      if (!IsIndexableType(column.Type) || parts == TQlbIndexDef::kPartCount) {
        blockColumns.push_back(n);
        continue;
      }
      key.SetPart(++parts, static_cast<uint16_t>(n), column.Size, static_cast<uint8_t>(column.Type));
    }
    const size_t keySize = static_cast<size_t>(key.KeyLength() + 4);

    std::vector<TOperandRow> rows;
    std::vector<uint8_t> image(static_cast<size_t>(std::max(result.GetRecordSize(), 1)));
    std::vector<uint8_t> keyBuffer(keySize);
    TQlbAccessor leftWalk(session, "SetOperand", leftSlot);
    TQlbAccessor rightWalk(session, "SetOperand", rightSlot);
    TQlbReadLock leftLock(left);
    if (leftLock.Result() < 0) return leftLock.Result();
    TQlbReadLock rightLock(right);
    if (rightLock.Result() < 0) return rightLock.Result();
    for (const bool isRight : {false, true}) {
      TQlbAccessor& walk = isRight ? rightWalk : leftWalk;
      TQlbRelation& operand = isRight ? right : left;
      const TPairs& pairs = isRight ? rightPairs : leftPairs;
      int32_t position = 0;
      for (TQlbResult step = walk.First(); step == 0; step = walk.Next()) {
        TOperandRow row;
        row.Right = isRight;
        row.Position = position++;
        row.RecordNo = walk.RecordNo();
        if (const TQlbResult r = result.InitRecord(image.data()); r < 0) return r;
        const uint8_t* source = walk.RecordBuffer();
        for (const auto& [from, to] : pairs) {
          if (IsIndexableType(result.GetColumnType(to))) {
            result.CopyColumnValue(source, operand.GetColumnDef(from), to, image.data(), operand.GetLevel());
          }
        }
        if (const TQlbResult r = result.BuildKey(image.data(), key, keyBuffer.data(), 0); r < 0) return r;
        row.Key = keyBuffer;
        for (const int32_t column : blockColumns) {
          int32_t from = 0;
          for (const auto& [f, t] : pairs) {
            if (t == column) from = f;
          }
          std::u16string value;
          const TQlbResult present = walk.GetFieldAsWideString(from, value);
          if (present < 0) return present;
          row.Blocks.push_back(std::move(value));
          row.BlockPresent.push_back(present > 0);
        }
        rows.push_back(std::move(row));
      }
    }

    // Equal rows next to each other; among them left before right, each in
    // its walk's order.
    std::vector<size_t> order(rows.size());
    for (size_t n = 0; n < order.size(); ++n) order[n] = n;
    auto compareValues = [&](const TOperandRow& a, const TOperandRow& b) -> int {
      uint8_t distinct = 0;
      if (result.CompareKeys(a.Key.data(), b.Key.data(), distinct, key)) return -1;
      if (result.CompareKeys(b.Key.data(), a.Key.data(), distinct, key)) return 1;
      for (size_t n = 0; n < a.Blocks.size(); ++n) {
        if (a.BlockPresent[n] != b.BlockPresent[n]) return a.BlockPresent[n] ? 1 : -1;
        if (const int c = a.Blocks[n].compare(b.Blocks[n]); c != 0) return c < 0 ? -1 : 1;
      }
      return 0;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const int c = compareValues(rows[a], rows[b]);
      if (c != 0) return c < 0;
      return !rows[a].Right && rows[b].Right;
    });

    // The rows to append: (walk, record number, position among the chosen).
    std::vector<const TOperandRow*> chosen;
    for (size_t begin = 0; begin < order.size();) {
      size_t end = begin + 1;
      while (end < order.size() && compareValues(rows[order[begin]], rows[order[end]]) == 0) ++end;
      int64_t l = 0;
      int64_t r = 0;
      for (size_t n = begin; n < end; ++n) (rows[order[n]].Right ? r : l) += 1;
      int64_t copies = 0;
      switch (kind) {
        case TKind::kUnion: copies = all ? l + r : 1; break;
        case TKind::kIntersect: copies = all ? std::min(l, r) : (l > 0 && r > 0 ? 1 : 0); break;
        case TKind::kExcept: copies = all ? std::max<int64_t>(l - r, 0) : (l > 0 && r == 0 ? 1 : 0); break;
      }
      for (size_t n = begin; n < end && copies > 0; ++n, --copies) chosen.push_back(&rows[order[n]]);
      begin = end;
    }
    // A union keeps the operands' order: the left rows, then the right ones.
    if (kind == TKind::kUnion) {
      std::stable_sort(chosen.begin(), chosen.end(), [](const TOperandRow* a, const TOperandRow* b) {
        if (a->Right != b->Right) return !a->Right;
        return a->Position < b->Position;
      });
    }

    TQlbAccessor target(session, "SetOpResult", resultSlot);
    TQlbColumnPairs leftCopy{};
    TQlbColumnPairs rightCopy{};
    for (const bool isRight : {false, true}) {
      const TPairs& pairs = isRight ? rightPairs : leftPairs;
      TQlbColumnPairs& copy = isRight ? rightCopy : leftCopy;
      copy[0] = static_cast<uint16_t>(pairs.size());
      for (size_t n = 0; n < pairs.size(); ++n) {
        copy[n + 1] = static_cast<uint16_t>(pairs[n].first);
        copy[kMaxColumnPairs + n + 1] = static_cast<uint16_t>(pairs[n].second);
      }
    }
    int32_t appended = 0;
    for (const TOperandRow* row : chosen) {
      TQlbAccessor& walk = row->Right ? rightWalk : leftWalk;
      if (const TQlbResult r = walk.GotoRecord(row->RecordNo); r < 0) return r;
      if (const TQlbResult r = target.InitRecord(false); r < 0) return r;
      if (const TQlbResult r = CopyRow(walk, target, row->Right ? rightPairs : leftPairs, row->Right ? rightCopy : leftCopy);
          r < 0) {
        return r;
      }
      if (const TQlbResult r = target.AppendRecord(); r < 0) return r;
      ++appended;
    }
    return appended;
  } catch (const EQlbEngine& e) {
    services.SetError(e.ErrorCode, WideToAnsi(e.Description));
    return -e.ErrorCode;
  }
}

}  // namespace qlb

namespace qlb::sql {

namespace {

// The operation at the top of a query and the relations its two operands
// name once their tables are open.
struct TSetOperands {
  TQlbSetOperation::TKind Kind = TQlbSetOperation::TKind::kUnion;
  bool All = false;
  const std::vector<std::string>* Corresponding = nullptr;
  std::string Left;
  std::string Right;
};

std::string OperandName(const TQlbSqlTablePrimitive& primitive) {
  const auto* simple = dynamic_cast<const TQlbSqlTableSimplePrimitive*>(&primitive);
  return simple != nullptr ? simple->TableName() : std::string();
}

bool FindOperands(const TQlbSqlTableExpression& expression, TSetOperands& operands) {
  if (expression.Right() != nullptr) {
    operands.Kind = expression.Union ? TQlbSetOperation::TKind::kUnion : TQlbSetOperation::TKind::kExcept;
    operands.All = expression.All;
    operands.Corresponding = expression.CorrespondingColumns();
    operands.Left = OperandName(expression.Term().Primitive());
    operands.Right = OperandName(expression.Right()->Term().Primitive());
    return true;
  }
  const TQlbSqlTableTerm& term = expression.Term();
  if (term.Right() == nullptr) return false;
  operands.Kind = TQlbSetOperation::TKind::kIntersect;
  operands.All = term.All;
  operands.Corresponding = term.CorrespondingColumns();
  operands.Left = OperandName(term.Primitive());
  operands.Right = OperandName(term.Right()->Primitive());
  return true;
}

// The slot of the open relation with exactly the name: an alias over a
// sub-query's result carries the result's file name inside its own.
int32_t OperandSlot(TQlbLocalSession& session, const std::string& name) {
  if (const int32_t slot = session.RelationNumberByName(name); slot > 0) return slot;
  std::string candidate;
  for (int32_t slot = 1; slot <= session.HighestRelationSlot(); ++slot) {
    TQlbRelation* relation = session.Relation(slot);
    if (relation == nullptr) continue;
    relation->GetName(candidate);
    if (candidate == name) return slot;
  }
  return 0;
}

}  // namespace

int32_t TQlbQuery::BuildSetOperation() {
  TSetOperands operands;
  if (Query().TableExpression() == nullptr || !FindOperands(*Query().TableExpression(), operands)) {
    return RecordError(kMsgFreeText, "no set operation");
  }
  const int32_t left = OperandSlot(*session_, operands.Left);
  const int32_t right = OperandSlot(*session_, operands.Right);
  if (left <= 0 || right <= 0) return RecordError(kMsgTableNotFound, left <= 0 ? operands.Left : operands.Right);
  try {
    // As for DISTINCT: rows are merged by an index, and a column no index
    // can hold is refused rather than left out of the comparison.
    if (!(operands.Kind == TQlbSetOperation::TKind::kUnion && operands.All)) {
      TQlbRelation& leftRelation = *session_->Relation(left);
      TQlbSetOperation::TPairs leftPairs;
      TQlbSetOperation::TPairs rightPairs;
      TQlbSetOperation::PairColumns(leftRelation, *session_->Relation(right), operands.Corresponding, leftPairs,
                                    rightPairs);
      for (const auto& pair : leftPairs) {
        const int32_t type = leftRelation.GetColumnType(pair.first);
        if (type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo) {
          return RecordError(kMsgWrongFieldType, leftRelation.GetColumnDef(pair.first).Name);
        }
      }
    }
    resultSlot_ = static_cast<uint16_t>(TQlbSetOperation::BuildResult(
        *session_, static_cast<uint16_t>(left), static_cast<uint16_t>(right), operands.Corresponding));
  } catch (const EQlbEngine& e) {
    return RecordException(e);
  }
  switch (operands.Kind) {
    case TQlbSetOperation::TKind::kUnion: resultKind_ = kResultUnion; break;
    case TQlbSetOperation::TKind::kIntersect: resultKind_ = kResultIntersect; break;
    case TQlbSetOperation::TKind::kExcept: resultKind_ = kResultTable; break;
  }
  return 0;
}

int32_t TQlbQuery::ExecuteSetOperation() {
  TSetOperands operands;
  if (Query().TableExpression() == nullptr || !FindOperands(*Query().TableExpression(), operands)) {
    return RecordError(kMsgFreeText, "no set operation");
  }
  const int32_t left = OperandSlot(*session_, operands.Left);
  const int32_t right = OperandSlot(*session_, operands.Right);
  if (left <= 0 || right <= 0) return RecordError(kMsgTableNotFound, left <= 0 ? operands.Left : operands.Right);
  const int32_t appended =
      TQlbSetOperation::Fill(*session_, operands.Kind, operands.All, static_cast<uint16_t>(left),
                             static_cast<uint16_t>(right), resultSlot_, operands.Corresponding);
  return appended < 0 ? appended : 0;
}

}  // namespace qlb::sql
