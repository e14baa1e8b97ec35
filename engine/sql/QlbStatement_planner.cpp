// The SELECT planner: orders the FROM items and the sides of each join by
// how well their comparisons can use indexes, builds the execution plan in
// that order and chooses each relation's index and seek keys.
#include <algorithm>
#include <map>
#include <utility>

#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbVirtualRelation.h"

namespace qlb::sql {

namespace {

// One comparison an index seek on its relation can use.
struct TCandidate {
  uint16_t Column = 0;
  uint16_t Other = 0;  // the other relation of a join comparison
  uint16_t Weight = 0;
  bool Join = false;
  // The comparison both bounds come from; none when they come from several.
  const TQlbBooleanFactor* Source = nullptr;
  std::unique_ptr<TQlbExpression> Lower;
  std::unique_ptr<TQlbExpression> Upper;
};

using TCandidates = std::map<uint16_t, std::vector<TCandidate>>;

class TColumnFinder : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override {
    if (auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node); factor != nullptr && factor->IsColumn()) Found = true;
    // A compared sub-query reads the row's values (its compared value went
    // inside it): never a seek key computed before the row.
    if (dynamic_cast<TQlbSqlSubQueryComparison*>(&node) != nullptr) Found = true;
  }
  bool Found = false;
};

bool RefersToNoColumn(TQlbExpression& expression) {
  TColumnFinder finder;
  expression.Accept(finder);
  return !finder.Found;
}

TQlbSimpleFactor* PlainColumn(TQlbExpression* expression) {
  if (expression == nullptr) return nullptr;
  auto* factor = dynamic_cast<TQlbSimpleFactor*>(expression->SingleFactor());
  if (factor == nullptr || !factor->IsColumn() || factor->Accessor() == nullptr) return nullptr;
  if (factor->Sign != TQlbFactor::kNoSign) return nullptr;
  return factor;
}

bool IsTextType(uint8_t type) { return type == kColumnChar || type == kColumnString || type == kColumnWideString; }

bool IsUnindexable(TQlbColumnType type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnRelation || type == kColumnWideMemo;
}

// LIKE's prefix bound of a pattern, through the function that computes it.
std::unique_ptr<TQlbExpression> LikeBound(const TQlbExpression& pattern, bool upper, TQlbDbContext& context) {
  auto function = std::make_unique<TSqlStdFunction>(upper ? kSqlFnLikeUpperBound : kSqlFnLikeLowerBound);
  function->AddArgument(pattern.CreateCopy());
  auto factor = std::make_unique<TQlbSimpleFactor>();
  factor->SetFunction(std::move(function));
  auto expression = std::make_unique<TQlbExpression>(std::move(factor));
  expression->Prepare(context, 0, nullptr);
  return expression;
}

class TCollector {
 public:
  TCollector(TCandidates& candidates, TQlbDbContext& context) : candidates_(candidates), context_(context) {}

  // The relations an outer join fills with nulls: WHERE reads their null
  // rows, which a null-safe equality passes and a seek would never make.
  void SetNullSupplying(std::vector<uint16_t> slots) { nullSupplying_ = std::move(slots); }

  // `allowed`: the relations whose candidates count (an outer join's ON
  // condition restricts only its null-supplying side); empty: all.
  void FromCondition(TQlbSearchCondition* condition, const std::vector<uint16_t>& allowed) {
    // A condition with OR at its top gives nothing.
    if (condition == nullptr || condition->Next() != nullptr) return;
    allowed_ = &allowed;
    for (TQlbBooleanTerm* term = condition->Term(); term != nullptr; term = term->Next()) {
      FromFactor(term->Factor());
    }
  }

 private:
  bool Allowed(uint16_t slot) const {
    return allowed_->empty() || std::find(allowed_->begin(), allowed_->end(), slot) != allowed_->end();
  }

  void FromFactor(TQlbBooleanFactor& factor) {
    if (typeid(factor) != typeid(TQlbBooleanFactor)) return;
    if (factor.Nested() != nullptr) {
      if (!factor.Negated) {
        const std::vector<uint16_t>* allowed = allowed_;
        FromCondition(factor.Nested(), *allowed);
        allowed_ = allowed;
      }
      return;
    }
    source_ = &factor;
    uint8_t op = factor.Operator;
    if (factor.Negated) {
      if (op == kCondBetween) return;
      op = TQlbSearchCondition::NegatedOperator(op);
    }
    if (op == kCondBetween) {
      TQlbSimpleFactor* column = PlainColumn(factor.Left());
      if (column == nullptr || factor.Lower() == nullptr || factor.Right() == nullptr) return;
      if (!RefersToNoColumn(*factor.Lower()) || !RefersToNoColumn(*factor.Right())) return;
      Add(*column, kCondGreaterEqual, *factor.Lower(), nullptr);
      Add(*column, kCondLessEqual, *factor.Right(), nullptr);
      return;
    }
    TQlbSimpleFactor* left = PlainColumn(factor.Left());
    TQlbSimpleFactor* right = PlainColumn(factor.Right());
    if (left != nullptr && right != nullptr) {
      if (op == kCondLike) return;
      Add(*left, op, *factor.Right(), right);
      Add(*right, TQlbSearchCondition::MirroredOperator(op), *factor.Left(), left);
    } else if (left != nullptr && factor.Right() != nullptr && RefersToNoColumn(*factor.Right())) {
      Add(*left, op, *factor.Right(), nullptr);
    } else if (right != nullptr && factor.Left() != nullptr && RefersToNoColumn(*factor.Left()) && op != kCondLike) {
      Add(*right, TQlbSearchCondition::MirroredOperator(op), *factor.Left(), nullptr);
    }
  }

  void Add(TQlbSimpleFactor& column, uint8_t op, const TQlbExpression& value, TQlbSimpleFactor* otherColumn) {
    const uint16_t slot = column.Accessor()->GetSlot();
    if (!Allowed(slot)) return;
    if (op == kCondNullSafeEqual &&
        std::find(nullSupplying_.begin(), nullSupplying_.end(), slot) != nullSupplying_.end()) {
      return;
    }
    const uint8_t columnType = static_cast<uint8_t>(column.Accessor()->Relation().GetColumnType(column.ColumnNumber()));
    // A text key folds letter case, accents and 'ß' and a single
    // character's key orders by code: neither order is the comparison's,
    // whose ranges they cannot bound. An equality still seeks a folded key,
    // whose equal run holds every row that compares equal; each row is
    // tested.
    const uint8_t otherType =
        otherColumn != nullptr
            ? static_cast<uint8_t>(otherColumn->Accessor()->Relation().GetColumnType(otherColumn->ColumnNumber()))
            : value.Type;
    const bool text = IsTextType(columnType) || IsTextType(otherType);
    // Not even equal values sit together there ('é' compares equal to 'è').
    if (columnType == kColumnChar || otherType == kColumnChar) return;
    TCandidate candidate;
    candidate.Column = column.ColumnNumber();
    candidate.Join = otherColumn != nullptr;
    candidate.Other = otherColumn != nullptr ? otherColumn->Accessor()->GetSlot() : uint16_t{0};
    candidate.Source = source_;
    bool lower = false;
    bool upper = false;
    switch (op) {
      case kCondEqual:
      case kCondNullSafeEqual:
        candidate.Weight = 4;
        lower = upper = true;
        break;
      case kCondLessEqual:
        if (text) return;
        candidate.Weight = 2;
        upper = true;
        break;
      case kCondGreaterEqual:
        if (text) return;
        candidate.Weight = 2;
        lower = true;
        break;
      case kCondLess:
        if (text) return;
        candidate.Weight = 1;
        upper = true;
        break;
      case kCondGreater:
        if (text) return;
        candidate.Weight = 1;
        lower = true;
        break;
      case kCondLike:
        if (!IsTextType(columnType)) return;
        candidate.Weight = 3;
        candidate.Lower = LikeBound(value, false, context_);
        candidate.Upper = LikeBound(value, true, context_);
        break;
      default:
        return;
    }
    if (lower) candidate.Lower = value.CreateCopy();
    if (upper) candidate.Upper = value.CreateCopy();
    std::vector<TCandidate>& list = candidates_[slot];
    for (TCandidate& existing : list) {
      if (existing.Column != candidate.Column || existing.Other != candidate.Other) continue;
      if ((existing.Lower == nullptr && candidate.Lower != nullptr) ||
          (existing.Upper == nullptr && candidate.Upper != nullptr)) {
        if (existing.Lower == nullptr) existing.Lower = std::move(candidate.Lower);
        if (existing.Upper == nullptr) existing.Upper = std::move(candidate.Upper);
        existing.Weight = 3;
        if (existing.Source != candidate.Source) existing.Source = nullptr;
      } else if (candidate.Weight > existing.Weight) {
        existing = std::move(candidate);
      }
      return;
    }
    list.push_back(std::move(candidate));
  }

  TCandidates& candidates_;
  TQlbDbContext& context_;
  const std::vector<uint16_t>* allowed_ = nullptr;
  std::vector<uint16_t> nullSupplying_;
  const TQlbBooleanFactor* source_ = nullptr;
};

void CollectSlots(TQlbLocalSession& session, const TQlbSqlTableReference& reference, std::vector<uint16_t>& slots) {
  if (reference.IsJoin) {
    CollectSlots(session, *reference.Left, slots);
    CollectSlots(session, *reference.Right, slots);
    return;
  }
  slots.push_back(static_cast<uint16_t>(session.RelationNumberByName(reference.EffectiveName())));
}

void CollectNullSupplying(TQlbLocalSession& session, const TQlbSqlTableReference& reference,
                          std::vector<uint16_t>& slots) {
  if (!reference.IsJoin) return;
  CollectNullSupplying(session, *reference.Left, slots);
  CollectNullSupplying(session, *reference.Right, slots);
  const uint8_t kind = reference.JoinKind;
  if (kind == TQlbSqlTableReference::kLeftOuter || kind == TQlbSqlTableReference::kFullOuter) {
    CollectSlots(session, *reference.Right, slots);
  }
  if (kind == TQlbSqlTableReference::kRightOuter || kind == TQlbSqlTableReference::kFullOuter) {
    CollectSlots(session, *reference.Left, slots);
  }
}

void CollectFromJoins(TQlbLocalSession& session, TCollector& collector, TQlbSqlTableReference& reference) {
  if (!reference.IsJoin) return;
  CollectFromJoins(session, collector, *reference.Left);
  CollectFromJoins(session, collector, *reference.Right);
  std::vector<uint16_t> allowed;
  switch (reference.JoinKind) {
    case TQlbSqlTableReference::kLeftOuter:
      CollectSlots(session, *reference.Right, allowed);
      break;
    case TQlbSqlTableReference::kRightOuter:
      CollectSlots(session, *reference.Left, allowed);
      break;
    case TQlbSqlTableReference::kFullOuter:
      // Both sides supply nulls: nothing may be cut from either.
      return;
    default:
      break;
  }
  if (reference.JoinKind != TQlbSqlTableReference::kInner && allowed.empty()) return;
  collector.FromCondition(reference.JoinCondition.get(), allowed);
}

int32_t Score(TQlbLocalSession& session, TCandidates& candidates, TQlbSqlTableReference& reference) {
  if (reference.IsJoin) {
    const int32_t left = Score(session, candidates, *reference.Left);
    const int32_t right = Score(session, candidates, *reference.Right);
    if (left < right || (left == right && reference.JoinKind == TQlbSqlTableReference::kRightOuter)) {
      reference.SwapSides();
    }
    // Marks hold one relation's record numbers: the side a right outer join
    // keeps must be a single table, else its rows come back as unmatched.
    if (reference.JoinKind == TQlbSqlTableReference::kRightOuter && reference.Right->IsJoin) reference.SwapSides();
    return left + right;
  }
  int32_t sum = 0;
  const auto slot = static_cast<uint16_t>(session.RelationNumberByName(reference.EffectiveName()));
  for (const TCandidate& candidate : candidates[slot]) sum += candidate.Weight;
  return sum;
}

void AddNodes(TQlbLocalSession& session, TQlbQueryExecutionPlan& plan, TQlbSqlTableReference& reference) {
  if (!reference.IsJoin) {
    plan.AddRelationNode(static_cast<uint16_t>(session.RelationNumberByName(reference.EffectiveName())));
    return;
  }
  AddNodes(session, plan, *reference.Left);
  AddNodes(session, plan, *reference.Right);
  plan.AddJoinOperator(reference.JoinKind, reference.JoinCondition.get());
}

// The key definition's score against the candidates: 0 when a join
// candidate's column is not among its fields.
int32_t ScoreKey(const std::vector<uint16_t>& fields, const std::vector<const TCandidate*>& candidates) {
  int32_t score = 0;
  int32_t multiplier = 100;
  for (uint16_t column : fields) {
    const TCandidate* match = nullptr;
    for (const TCandidate* candidate : candidates) {
      if (candidate->Column == column) {
        match = candidate;
        break;
      }
    }
    if (match == nullptr) break;
    score += match->Weight * multiplier;
    multiplier = multiplier == 100 ? 50 : multiplier / 2;
  }
  for (const TCandidate* candidate : candidates) {
    if (candidate->Join && std::find(fields.begin(), fields.end(), candidate->Column) == fields.end()) return 0;
  }
  return score;
}

// Column types whose key holds a value exactly as the comparison sees it.
bool ExactKeyType(TQlbColumnType type) {
  return type == kColumnSmallInt || type == kColumnByte || type == kColumnLongInt || type == kColumnDate;
}

// A value that stays as it is through an execution, so that a seek's copy of
// a comparison computes what the comparison does: a parameter, a literal or
// a value of the enclosing query's row.
bool IsFixedValue(const TQlbExpression* expression) {
  const TQlbFactor* factor = expression != nullptr ? expression->SingleFactor() : nullptr;
  return factor != nullptr && (factor->IsParameter() || factor->IsLiteral() || factor->IsOuterReference());
}

// A comparison (of WHERE or of a join's ON) that a node's seek answers, on a
// column of the type.
struct TImplied {
  const TQlbBooleanFactor* Source;
  TQlbQueryRelationNode* Node;
  uint16_t ColumnType;
};

TQlbQueryOperatorNode* OperatorWithOn(TQlbQueryExecNode* node, const TQlbSearchCondition* condition) {
  auto* op = dynamic_cast<TQlbQueryOperatorNode*>(node);
  if (op == nullptr) return nullptr;
  if (op->OnCondition() == condition) return op;
  if (TQlbQueryOperatorNode* found = OperatorWithOn(&op->Left(), condition)) return found;
  return OperatorWithOn(&op->Right(), condition);
}

// Each inner join whose ON is only equalities that seeks answer leaves its
// test to those seeks.
void ImplyJoinConditions(TQlbQueryExecutionPlan& plan, TQlbSqlTableReference& reference,
                         const std::vector<TImplied>& implied) {
  if (!reference.IsJoin) return;
  ImplyJoinConditions(plan, *reference.Left, implied);
  ImplyJoinConditions(plan, *reference.Right, implied);
  TQlbSearchCondition* on = reference.JoinCondition.get();
  if (reference.JoinKind != TQlbSqlTableReference::kInner || on == nullptr || on->Next() != nullptr ||
      on->Term() == nullptr) {
    return;
  }
  std::vector<const TImplied*> used;
  for (TQlbBooleanTerm* term = on->Term(); term != nullptr; term = term->Next()) {
    TQlbBooleanFactor& factor = term->Factor();
    const auto found = std::find_if(implied.begin(), implied.end(),
                                    [&](const TImplied& entry) { return entry.Source == &factor; });
    if (found == implied.end() || typeid(factor) != typeid(TQlbBooleanFactor) || factor.Negated ||
        factor.Nested() != nullptr || factor.Values() != nullptr || factor.Operator != kCondEqual ||
        PlainColumn(factor.Left()) == nullptr || PlainColumn(factor.Right()) == nullptr) {
      return;
    }
    used.push_back(&*found);
  }
  TQlbQueryOperatorNode* op = OperatorWithOn(plan.Root(), on);
  if (op == nullptr) return;
  std::vector<const TQlbQueryRelationNode*> nodes;
  // Each is an equality with the other side's column: both bounds are
  // copies of that one value, computed once.
  for (const TImplied* entry : used) {
    entry->Node->SetExactSeekType(entry->ColumnType, true);
    nodes.push_back(entry->Node);
  }
  op->SetOnImpliedBy(std::move(nodes));
}

// The columns WHERE reads through the accessor.
std::vector<TQlbSimpleFactor*> ColumnsRead(TQlbSearchCondition& condition, const TQlbAccessor* accessor) {
  struct TColumns : TQlbSyntaxNodeVisitor {
    void Visit(TQlbSyntaxNode& node) override {
      if (auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node);
          factor != nullptr && factor->IsColumn() && (Accessor == nullptr || factor->Accessor() == Accessor)) {
        Found.push_back(factor);
      }
    }
    const TQlbAccessor* Accessor = nullptr;
    std::vector<TQlbSimpleFactor*> Found;
  } columns;
  columns.Accessor = accessor;
  condition.Accept(columns);
  return columns.Found;
}

// Whether the index's key holds the column as the record does, byte for
// byte: then a row the index walk stands on is tested from its key, without
// reading the record (a LIKE on a text index whose order folds the letter
// case finds candidates that must each be tested).
bool KeyHoldsColumn(TQlbRelation& relation, const TQlbIndexDef& definition, uint16_t column) {
  if (definition.IsExpression() || !LevelHasLargeIndexes(relation.GetLevel()) || relation.CaretSwap()) return false;
  if (column < 1 || column > relation.GetColumnCount()) return false;
  // The first part of the column is the one the key is read from.
  for (int32_t p = 1; p <= TQlbIndexDef::kShortPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) return false;
    if (word == TQlbIndexDef::kExpressionColumn || (word & TQlbIndexDef::kVariable) != 0) continue;
    if ((word & TQlbIndexDef::kColumnMask) != column) continue;
    const TQlbColumnDef& def = relation.GetColumnDef(column);
    return definition.PartOption(p) == static_cast<uint8_t>(def.Type) && definition.PartLength(p) == def.Size &&
           !IsUnindexable(def.Type) && def.Type != kColumnLink;
  }
  return false;
}

}  // namespace

int32_t TQlbQuery::BuildPlan(uint16_t slot) {
  auto* resultSet = dynamic_cast<TQlbResultSet*>(session_->Relation(slot));
  TQlbSqlSelectExpression* select = SelectExpression();
  whereImpliedBy_.clear();
  planIndexGenerations_.clear();
  if (resultSet == nullptr || select == nullptr || resultSet->Context() == nullptr) return 0;
  TQlbDbContext& context = *resultSet->Context();
  // The former plan's choice of columns read from keys goes with it.
  if (select->Where() != nullptr) {
    for (TQlbSimpleFactor* column : ColumnsRead(*select->Where(), nullptr)) column->ReadFromKey(false);
  }
  try {
    std::vector<TImplied> implied;
    std::vector<TImplied> joinImplied;
    auto plan = std::make_unique<TQlbQueryExecutionPlan>(*session_);
    plan->SetContext(context);
    plan->SetQuery(this);

    TQlbSearchCondition* where = select->Where();
    TCandidates candidates;
    TCollector collector(candidates, context);
    for (int32_t n = 0; n < select->From().Count(); ++n) CollectFromJoins(*session_, collector, select->From().Items(n));
    std::vector<uint16_t> nullSupplying;
    for (int32_t n = 0; n < select->From().Count(); ++n) {
      CollectNullSupplying(*session_, select->From().Items(n), nullSupplying);
    }
    // Outer joins walk without their seeks at times (blank and unmatched rows).
    const bool innerOnly = nullSupplying.empty();
    collector.SetNullSupplying(std::move(nullSupplying));
    collector.FromCondition(select->Where(), {});

    std::vector<std::pair<int32_t, int32_t>> scored;  // (score, FROM position)
    for (int32_t n = 0; n < select->From().Count(); ++n) {
      scored.emplace_back(Score(*session_, candidates, select->From().Items(n)), n);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t n = 0; n < scored.size(); ++n) {
      AddNodes(*session_, *plan, select->From().Items(scored[n].second));
      if (n > 0) plan->AddJoinOperator(kCrossJoin, nullptr);
    }
    plan->Open();

    // Index choice, in the order the plan reads the relations: a key
    // expression may read only relations placed before its own.
    const std::vector<uint16_t> order = plan->RelationOrder();
    for (const uint16_t relationSlot : order) {
      TQlbRelation* base = session_->Relation(relationSlot);
      while (auto* alias = dynamic_cast<TQlbVirtualRelation*>(base)) base = &alias->GetBaseRelation();
      if (base != nullptr) planIndexGenerations_.emplace_back(base, base->IndexGeneration());
    }
    for (size_t position = 0; position < order.size(); ++position) {
      const uint16_t relationSlot = order[position];
      auto found = candidates.find(relationSlot);
      if (found == candidates.end()) continue;
      std::vector<const TCandidate*> usable;
      for (const TCandidate& candidate : found->second) {
        if (candidate.Join &&
            std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(position), candidate.Other) ==
                order.begin() + static_cast<std::ptrdiff_t>(position)) {
          continue;
        }
        usable.push_back(&candidate);
      }
      std::stable_sort(usable.begin(), usable.end(),
                       [](const TCandidate* a, const TCandidate* b) { return a->Weight > b->Weight; });
      TQlbRelation& relation = *session_->Relation(relationSlot);
      std::vector<uint16_t> made;
      for (const TCandidate* candidate : usable) {
        if (made.size() == 2) break;
        if (IsUnindexable(relation.GetColumnType(candidate->Column))) continue;
        if (std::find(made.begin(), made.end(), candidate->Column) == made.end()) made.push_back(candidate->Column);
      }
      if (made.empty()) continue;
      int32_t best = ScoreKey(made, usable);
      int16_t chosen = -1;
      for (int16_t index = relation.GetFirstIndexNo(); index <= relation.GetLastIndexNo(); ++index) {
        if (!relation.IsIndexOpen(index, true)) continue;
        const TQlbIndexDef& definition = relation.GetIndexFile(index)->Definition();
        if (definition.IsExpression()) continue;
        std::vector<uint16_t> fields;
        bool ascending = true;
        for (int32_t p = 1; p <= definition.PartCount(); ++p) {
          ascending = ascending && (definition.PartColumn(p) & TQlbIndexDef::kDescending) == 0;
          fields.push_back(static_cast<uint16_t>(definition.PartColumn(p) & ~TQlbIndexDef::kDescending));
        }
        if (!ascending) continue;
        if (const int32_t score = ScoreKey(fields, usable); score > best) {
          best = score;
          chosen = index;
        }
      }
      // A relation no index serves is read whole; the others still choose.
      if (best < 1) continue;
      if (chosen < 0) {
        std::string description;
        for (uint16_t column : made) description += (description.empty() ? "$" : ", $") + std::to_string(column);
        TQlbIndexDef definition;
        if (session_->Coder()->CompileIndexDescription(description, relationSlot, definition.Span()) < 0) continue;
        {
          // The index only speeds the statement up: a table another
          // session holds is read whole rather than waited for.
          const TQlbNoLockWait noWait;
          chosen = relation.FindIndexByDef(definition, false, true);
        }
        if (chosen < 0) continue;
      }
      const TQlbIndexDef& definition = relation.GetIndexFile(chosen)->Definition();
      TQlbKeyExpressions keys;
      for (int32_t p = 1; p <= definition.PartCount() && p <= TQlbIndexDef::kPartCount; ++p) {
        const uint16_t column = definition.PartColumn(p) & ~TQlbIndexDef::kDescending;
        const TCandidate* match = nullptr;
        for (const TCandidate* candidate : usable) {
          if (candidate->Column == column) {
            match = candidate;
            break;
          }
        }
        keys.push_back(match != nullptr && match->Lower ? match->Lower->CreateCopy() : nullptr);
        keys.push_back(match != nullptr && match->Upper ? match->Upper->CreateCopy() : nullptr);
      }
      plan->SetKeyExpressions(relationSlot, chosen, std::move(keys));
      // Outer joins blank their rows, where the key is no record's.
      if (TQlbQueryRelationNode* walked = plan->FindNode(relationSlot);
          innerOnly && where != nullptr && walked != nullptr && walked->Index() == chosen) {
        for (TQlbSimpleFactor* column : ColumnsRead(*where, &walked->Accessor())) {
          if (KeyHoldsColumn(relation, definition, column->ColumnNumber())) column->ReadFromKey(true);
        }
      }
      // A one-column index over the whole column, sought with both bounds of
      // one comparison.
      const uint16_t part = definition.PartCount() == 1 ? definition.PartColumn(1) : uint16_t{0};
      const TCandidate* match = [&]() -> const TCandidate* {
        for (const TCandidate* candidate : usable) {
          if (candidate->Column == part) return candidate;
        }
        return nullptr;
      }();
      TQlbQueryRelationNode* node = plan->FindNode(relationSlot);
      if (innerOnly && match != nullptr && match->Source != nullptr && match->Lower && match->Upper &&
          !definition.IsExpression() && node != nullptr && node->Index() == chosen &&
          ExactKeyType(relation.GetColumnType(part)) && definition.PartLength(1) == relation.GetColumnSize(part)) {
        (match->Join ? joinImplied : implied).push_back({match->Source, node, relation.GetColumnType(part)});
      }
    }
    for (int32_t n = 0; innerOnly && n < select->From().Count(); ++n) {
      ImplyJoinConditions(*plan, select->From().Items(n), joinImplied);
    }
    // Every conjunct of WHERE must be such a comparison.
    // (The seeks' values are computed again from copies of the comparisons:
    // only values that stay as they are through the execution.)
    bool all = innerOnly && where != nullptr && where->Next() == nullptr && where->Term() != nullptr;
    std::vector<const TImplied*> used;
    // Per used entry: an equality, whose two bounds are copies of one fixed value.
    std::vector<bool> equalities;
    for (TQlbBooleanTerm* term = all ? where->Term() : nullptr; term != nullptr && all; term = term->Next()) {
      TQlbBooleanFactor& factor = term->Factor();
      const auto found = std::find_if(implied.begin(), implied.end(),
                                      [&](const TImplied& entry) { return entry.Source == &factor; });
      all = found != implied.end() && typeid(factor) == typeid(TQlbBooleanFactor) && !factor.Negated &&
            factor.Nested() == nullptr && factor.Values() == nullptr;
      if (!all) break;
      if (factor.Operator == kCondBetween) {
        all = PlainColumn(factor.Left()) != nullptr && IsFixedValue(factor.Lower()) &&
              IsFixedValue(factor.Right());
      } else if (factor.Operator == kCondEqual) {
        all = IsFixedValue(PlainColumn(factor.Left()) != nullptr ? factor.Right() : factor.Left());
      } else {
        all = false;
      }
      used.push_back(&*found);
      equalities.push_back(factor.Operator == kCondEqual);
    }
    if (all) {
      for (size_t n = 0; n < used.size(); ++n) {
        used[n]->Node->SetExactSeekType(used[n]->ColumnType, equalities[n]);
        whereImpliedBy_.push_back(used[n]->Node);
      }
    }
    resultSet->SetPlan(std::move(plan));
  } catch (const EQlbEngine& e) {
    return RecordException(e);
  }
  return 0;
}

bool TQlbQuery::PlanOutdated() const {
  for (const auto& [relation, generation] : planIndexGenerations_) {
    if (relation->IndexGeneration() != generation) return true;
  }
  return false;
}

}  // namespace qlb::sql
