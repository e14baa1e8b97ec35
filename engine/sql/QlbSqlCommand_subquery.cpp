// The two predicates that need more than a comparison of values: the
// comparison with a sub-query, run as an EXISTS test on the sub-query's
// result, and the full-text predicate, run against the hits a full-text
// search left on its table's accessor.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbSqlCommand.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

// ---------------------------------------------------------------------------
// Sub-query comparison

// The values of an uncorrelated IN sub-query, gathered in one run of it: the
// rows its own condition selects, each row's value; sorted where one order
// holds them all.
struct TQlbMemberSet {
  // The run of the enclosing query the values were gathered for; none yet.
  bool Gathered = false;
  uint32_t Run = 0;
  // Set while the sub-query runs to gather: its test takes the values
  // instead of comparing.
  bool Gathering = false;
  std::vector<TQlbVariant> Values;  // NULLs left out
  bool HasNull = false;
  bool HasRows = false;
  // The class every value is of, by which they are sorted (kUnordered:
  // none, so every value is compared).
  int32_t Class = 0;
  // Set by the test's Prepare: how it compares, and the compared value.
  TQlbSolver* Solver = nullptr;
  uint8_t Options = 0;
  TQlbExpression* Compared = nullptr;  // not owned
};

namespace {

constexpr int16_t kOrderLess = 1;
constexpr int16_t kOrderEqual = 2;

// Values of one class compare by one order; 0 for a value whose comparisons
// may not order (a NaN, mixed kinds, objects).
constexpr int32_t kUnordered = 0;
int32_t OrderClass(const TQlbVariant& value) {
  switch (value.Tag) {
    case etInteger:
      return 1;
    case etReal:
      return std::isnan(value.PayloadDouble()) ? kUnordered : 1;
    case etString: case etDate: case etTime: case etDateTime:
      return 10 + value.Tag;
    default:
      return kUnordered;
  }
}

class TOuterReferenceFinder : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override {
    if (auto* factor = dynamic_cast<TQlbFactor*>(&node); factor != nullptr && factor->IsOuterReference()) {
      Found.push_back(factor);
    }
  }
  std::vector<TQlbFactor*> Found;
};

// y = x in the WHERE (or HAVING) of a sub-query tested by x IN: a row it
// leaves unknown is not a match, but it is noted on the sub-query when the
// row is otherwise selected, so that no match reads as unknown as with a
// NULL in a value list. Its own class keeps the planner from seeking on it,
// which would pass over the rows with a NULL.
class TMemberTest : public TQlbBooleanFactor {
 public:
  TMemberTest(TQlbSqlQuery* query, TQlbBooleanFactor* scope, std::shared_ptr<TQlbMemberSet> members)
      : query_(query), scope_(scope), members_(std::move(members)) {}

  ~TMemberTest() override {
    if (members_ != nullptr && members_->Compared == right_.get()) members_->Compared = nullptr;
  }

  std::unique_ptr<TQlbBooleanFactor> CreateCopy() const override {
    return std::unique_ptr<TQlbBooleanFactor>(new TMemberTest(*this));
  }

  // The first test prepared, the sub-query's own, serves the lookups.
  void Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) override {
    TQlbBooleanFactor::Prepare(context, options, resolver);
    if (members_ == nullptr || members_->Compared != nullptr) return;
    members_->Solver = solver_;
    members_->Options = options_;
    members_->Compared = right_.get();
  }

  bool TakesLeftValue() const override {
    return (members_ == nullptr || !members_->Gathering) && TQlbBooleanFactor::TakesLeftValue();
  }

  uint8_t EvaluateWithLeft(const TQlbVariant& left) override {
    return Unknown(TQlbBooleanFactor::EvaluateWithLeft(left));
  }

  uint8_t Evaluate(TQlbLevelPair& levels) override {
    if (members_ != nullptr && members_->Gathering) {
      TQlbLevelPair scoped;
      if (scope_ == nullptr || scope_->Evaluate(scoped) == kTruthTrue) {
        int16_t level = 0;
        left_->Evaluate(leftValue_, level);
        members_->HasRows = true;
        if (leftValue_.Tag == etNothing) {
          members_->HasNull = true;
        } else {
          members_->Values.push_back(leftValue_);
        }
      }
      // No row is kept, and every row is visited.
      levels = PairOf(kTruthFalse, 0);
      return kTruthFalse;
    }
    return Unknown(TQlbBooleanFactor::Evaluate(levels));
  }

 private:
  TMemberTest(const TMemberTest& other) = default;

  // An unknown comparison is no match, noted where the row is selected.
  uint8_t Unknown(uint8_t truth) {
    if (truth != kTruthUnknown) return truth;
    TQlbLevelPair scoped;
    if (query_ != nullptr && (scope_ == nullptr || scope_->Evaluate(scoped) == kTruthTrue)) {
      query_->NoteUnknownMember();
    }
    return kTruthFalse;
  }

  TQlbSqlQuery* query_;         // not owned
  TQlbBooleanFactor* scope_;    // not owned: the sub-query's own condition beside this one
  std::shared_ptr<TQlbMemberSet> members_;
};

// Sorts and thins the gathered values where one order holds them all.
void OrderMembers(TQlbMemberSet& members) {
  std::vector<TQlbVariant>& values = members.Values;
  members.Class = values.empty() ? kUnordered : OrderClass(values.front());
  if (members.Class == kUnordered || members.Solver == nullptr ||
      (members.Options & kPrepareTrailingStar) != 0) {
    members.Class = kUnordered;
    return;
  }
  for (const TQlbVariant& value : values) {
    if (OrderClass(value) != members.Class) {
      members.Class = kUnordered;
      return;
    }
  }
  TQlbSolver& solver = *members.Solver;
  const uint8_t options = members.Options;
  std::sort(values.begin(), values.end(), [&](const TQlbVariant& a, const TQlbVariant& b) {
    return TQlbBooleanFactor::CompareValues(solver, options, a, b) == kOrderLess;
  });
  values.erase(std::unique(values.begin(), values.end(),
                           [&](const TQlbVariant& a, const TQlbVariant& b) {
                             return TQlbBooleanFactor::CompareValues(solver, options, a, b) == kOrderEqual;
                           }),
               values.end());
}

// Whether a gathered value equals the compared one, as the sub-query's test
// would compare them.
bool HoldsMember(const TQlbMemberSet& members, const TQlbVariant& value) {
  TQlbSolver& solver = *members.Solver;
  const uint8_t options = members.Options;
  const std::vector<TQlbVariant>& values = members.Values;
  if (members.Class != kUnordered && OrderClass(value) == members.Class) {
    const auto found = std::lower_bound(values.begin(), values.end(), value, [&](const TQlbVariant& a, const TQlbVariant& b) {
      return TQlbBooleanFactor::CompareValues(solver, options, a, b) == kOrderLess;
    });
    return found != values.end() && TQlbBooleanFactor::CompareValues(solver, options, *found, value) == kOrderEqual;
  }
  for (const TQlbVariant& member : values) {
    if (TQlbBooleanFactor::CompareValues(solver, options, member, value) == kOrderEqual) return true;
  }
  return false;
}

class TComparisonFinder : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override {
    if (dynamic_cast<TQlbSqlSubQueryComparison*>(&node) != nullptr) Found = true;
  }
  bool Found = false;
};

}  // namespace

TQlbSqlSubQueryComparison::TQlbSqlSubQueryComparison() = default;
TQlbSqlSubQueryComparison::~TQlbSqlSubQueryComparison() = default;

TQlbSqlSubQueryComparison::TQlbSqlSubQueryComparison(const TQlbSqlSubQueryComparison& other)
    : TQlbBooleanFactor(other),
      all_(other.all_),
      membership_(other.membership_),
      nestedComparison_(other.nestedComparison_),
      gathersOnce_(other.gathersOnce_),
      subQuery_(other.subQuery_),
      ownedSubQuery_(other.ownedSubQuery_),
      resultRelation_(other.resultRelation_),
      members_(other.members_) {}

void TQlbSqlSubQueryComparison::SetSubQuery(std::unique_ptr<TQlbSqlQuery> query) {
  ownedSubQuery_ = std::move(query);
  subQuery_ = ownedSubQuery_.get();
}

void TQlbSqlSubQueryComparison::SetSubQuery(TQlbSqlQuery* query) {
  ownedSubQuery_.reset();
  subQuery_ = query;
}

void TQlbSqlSubQueryComparison::SetResultRelation(TQlbLocalSession& session, std::string_view name) {
  resultRelation_ = session.RelationByName(name);
}

std::unique_ptr<TQlbBooleanFactor> TQlbSqlSubQueryComparison::CreateCopy() const {
  return std::unique_ptr<TQlbBooleanFactor>(new TQlbSqlSubQueryComparison(*this));
}

void TQlbSqlSubQueryComparison::GetScriptText(std::u16string& /*text*/) const {
  // A check of a table would otherwise store a text nothing can run.
  RaiseSqlCommandError(kMsgTypeMismatch, "sub-query");
}

void TQlbSqlSubQueryComparison::GetSqlText(std::u16string& text) const {
  if (Negated) text += u"NOT ";
  const std::u16string query = subQuery_ != nullptr ? subQuery_->SqlText() : std::u16string();
  if (Operator == kCondExists) {
    text.append(u"Exists(").append(query).append(u") ");
    return;
  }
  if (left_) left_->GetSqlText(text);
  if (Operator == kCondIn) {
    text.append(u" IN (").append(query).append(u") ");
    return;
  }
  // Before the rewrite: the quantified form, which reads back as the same
  // node (a comparison without a quantifier is one with ANY).
  text += u' ';
  text += TQlbSearchCondition::OperatorSqlName(Operator);
  text.append(all_ ? u" ALL (" : u" ANY (").append(query).append(u") ");
}

void TQlbSqlSubQueryComparison::RenameQualifier(std::string_view oldName, std::string_view newName) {
  TQlbBooleanFactor::RenameQualifier(oldName, newName);
  if (subQuery_ == nullptr) return;
  TQlbReplaceOuterAliasVisitor visitor{std::string(oldName), std::string(newName)};
  subQuery_->Accept(visitor);
}

void TQlbSqlSubQueryComparison::Rewrite() {
  if (Operator == kCondLike || Operator == kCondHas) {
    RaiseSqlCommandError(kMsgTokenNotAllowed, WideToAnsi(TQlbSearchCondition::OperatorSqlName(Operator)));
  }
  if (subQuery_ == nullptr || subQuery_->TableExpression() == nullptr) {
    RaiseSqlCommandError(kMsgFreeText, "The sub-query is missing");
  }
  auto* select = dynamic_cast<TQlbSqlSelectExpression*>(&subQuery_->TableExpression()->Term().Primitive());
  if (select == nullptr || select->ElementCount() == 0 || !select->Element(0).HasExpression()) {
    RaiseSqlCommandError(kMsgFreeText, "A compared sub-query must select a value");
  }
  if (select->ElementCount() > 1) {
    RaiseSqlCommandError(kMsgFreeText, "A sub-query compared with one value must select one column");
  }
  if (!left_) RaiseSqlCommandError(kMsgFreeText, "The compared value is missing");

  // A compared value that holds a sub-query comparison of its own carries
  // that sub-query's verdict into this one, which its outer values alone
  // then no longer decide.
  TComparisonFinder nested;
  left_->Accept(nested);
  nestedComparison_ = nested.Found;
  left_->MakeOuterReference();
  // Membership: each compared value against the sub-query's values.
  const bool membership = Operator == kCondIn || (Operator == kCondEqual && !all_);
  members_ = membership && !nestedComparison_ ? std::make_shared<TQlbMemberSet>() : nullptr;
  gathersOnce_ = -1;
  uint8_t op = kCondNone;
  switch (Operator) {
    case kCondEqual: case kCondNotEqual: case kCondLess: case kCondLessEqual: case kCondGreater:
    case kCondGreaterEqual:
      op = Operator;
      break;
    case kCondIn:
      op = kCondEqual;
      break;
    default:
      break;
  }
  // The operands change sides; x op ALL S holds when no y of S fails it.
  op = TQlbSearchCondition::MirroredOperator(op);
  if (all_) {
    op = TQlbSearchCondition::NegatedOperator(op);
    Negated = !Negated;
  }
  const bool grouped = select->IsGrouped() || select->Distinct;
  std::unique_ptr<TQlbSearchCondition> detached = grouped ? select->DetachHaving() : select->DetachWhere();
  std::unique_ptr<TQlbBooleanFactor> kept;
  if (detached) {
    kept = std::make_unique<TQlbBooleanFactor>();
    kept->SetNested(std::move(detached));
  }
  // Every quantified comparison is three-valued: a y that leaves x op y
  // unknown is noted, and without a definite answer the whole is unknown.
  membership_ = true;
  auto compared = std::make_unique<TMemberTest>(subQuery_, kept.get(), members_);
  compared->Operator = op;
  compared->SetLeft(select->Element(0).Expression->CreateCopy());
  compared->SetRight(std::move(left_));
  auto condition = std::make_unique<TQlbSearchCondition>(std::move(compared));
  if (kept) condition->Term()->SetNext(std::make_unique<TQlbBooleanTerm>(std::move(kept)));
  if (grouped) {
    select->SetHaving(std::move(condition));
  } else {
    select->SetWhere(std::move(condition));
  }
  Operator = kCondExists;
}

void TQlbSqlSubQueryComparison::Prepare(TQlbDbContext& context, uint8_t /*options*/,
                                        const TQlbNameResolver* /*resolver*/) {
  TQlbLocalSession* session = context.Session();
  solver_ = session != nullptr ? session->Solver() : nullptr;
  if (Operator != kCondExists) Rewrite();
  // Only whether there is a row matters.
  if (auto* result = dynamic_cast<TQlbResultSet*>(resultRelation_)) result->SetRowLimit(1);
}

int16_t TQlbSqlSubQueryComparison::OuterLevel() const {
  const TQlbSqlQuery* parent = subQuery_ != nullptr ? subQuery_->ParentQuery() : nullptr;
  if (parent == nullptr || parent->Context() == nullptr) return 0;
  int32_t level = 0;
  for (int32_t n = 0; n < parent->OuterReferenceCount(); ++n) {
    const TSqlOuterReference& reference = parent->OuterReference(n);
    // A reference of a sub-query inside this one counts too.
    const TQlbSqlQuery* reader = reference.Query;
    while (reader != nullptr && reader != subQuery_ && reader != parent) reader = reader->ParentQuery();
    // A nested comparison's sub-query hangs off the enclosing query, not
    // this one: every outer value may take part.
    if (reader != subQuery_ && !nestedComparison_) continue;
    level = std::max(level, parent->Context()->OrderOfSlot(reference.RelationSlot));
  }
  return static_cast<int16_t>(level);
}

bool TQlbSqlSubQueryComparison::GathersOnce() {
  // A test gone with its tree leaves the sub-query to run row by row.
  if (gathersOnce_ >= 0) return gathersOnce_ == 1 && members_->Compared != nullptr;
  gathersOnce_ = 0;
  if (members_ == nullptr || members_->Compared == nullptr || members_->Solver == nullptr || subQuery_ == nullptr ||
      subQuery_->ParentQuery() == nullptr || subQuery_->TableExpression() == nullptr ||
      !subQuery_->TableExpression()->IsSingleSelect()) {
    return false;
  }
  const auto& select = static_cast<const TQlbSqlSelectExpression&>(subQuery_->TableExpression()->Term().Primitive());
  // TOP n keeps the first n rows of an order the gathering does not keep.
  if (select.RowLimit > 0 || select.NoRows) return false;
  TComparisonFinder nested;
  subQuery_->Accept(nested);
  if (nested.Found) return false;
  // Outer values read anywhere but in the compared value make the
  // sub-query's rows depend on the outer row.
  TOuterReferenceFinder compared;
  members_->Compared->Accept(compared);
  if (compared.Found.empty()) return false;
  TOuterReferenceFinder all;
  subQuery_->Accept(all);
  for (TQlbFactor* factor : all.Found) {
    if (std::find(compared.Found.begin(), compared.Found.end(), factor) == compared.Found.end()) return false;
  }
  gathersOnce_ = 1;
  return true;
}

uint8_t TQlbSqlSubQueryComparison::EvaluateGathered() {
  TQlbMemberSet& members = *members_;
  const uint32_t run = subQuery_->ParentQuery()->Runs();
  if (!members.Gathered || members.Run != run) {
    members.Values.clear();
    members.HasNull = false;
    members.HasRows = false;
    members.Gathered = false;
    struct TGathering {
      TQlbMemberSet& Members;
      ~TGathering() { Members.Gathering = false; }
    } gathering{members};
    members.Gathering = true;
    if (subQuery_->Recalculate() < 0) RaiseExpressionError(EQlbEngine::kAlreadyRecorded, "");
    members.Gathering = false;
    OrderMembers(members);
    members.Run = run;
    members.Gathered = true;
  }
  if (!members.HasRows) return kTruthFalse;
  TQlbVariant value;
  int16_t level = 0;
  members.Compared->Evaluate(value, level);
  if (value.Tag == etNothing) return kTruthUnknown;
  if (HoldsMember(members, value)) return kTruthTrue;
  return members.HasNull ? kTruthUnknown : kTruthFalse;
}

uint8_t TQlbSqlSubQueryComparison::Evaluate(TQlbLevelPair& levels) {
  if (GathersOnce()) {
    const uint8_t truth = EvaluateGathered();
    levels = PairOf(truth, OuterLevel());
    return Negated ? ApplyNegation(truth, levels) : truth;
  }
  if (subQuery_ != nullptr && (subQuery_->NeedsRecalculation() || nestedComparison_) &&
      subQuery_->Recalculate() < 0) {
    RaiseExpressionError(EQlbEngine::kAlreadyRecorded, "");
  }
  const int32_t held = subQuery_ != nullptr ? subQuery_->HeldRowCount() : -1;
  if (held < 0 && resultRelation_ == nullptr) RaiseSqlCommandError(kMsgFreeText, "The sub-query has no result");
  uint8_t truth = (held >= 0 ? held : resultRelation_->GetRecordCount()) > 0 ? kTruthTrue : kTruthFalse;
  if (truth == kTruthFalse && membership_ && subQuery_ != nullptr && subQuery_->MetUnknownMember()) {
    truth = kTruthUnknown;
  }
  // A correlated verdict holds only as long as the outer rows it read.
  levels = PairOf(truth, OuterLevel());
  return Negated ? ApplyNegation(truth, levels) : truth;
}

// ---------------------------------------------------------------------------
// Full-text predicate

TQlbSqlFulltextPredicate::TQlbSqlFulltextPredicate() { Operator = kCondContains; }
TQlbSqlFulltextPredicate::~TQlbSqlFulltextPredicate() = default;

TQlbSqlFulltextPredicate::TQlbSqlFulltextPredicate(const TQlbSqlFulltextPredicate& other)
    : TQlbBooleanFactor(other), TableName(other.TableName), accessor_(other.accessor_), level_(other.level_) {}

std::unique_ptr<TQlbBooleanFactor> TQlbSqlFulltextPredicate::CreateCopy() const {
  return std::unique_ptr<TQlbBooleanFactor>(new TQlbSqlFulltextPredicate(*this));
}

std::u16string TQlbSqlFulltextPredicate::GetSearchText() {
  if (!left_) return {};
  TQlbVariant value;
  left_->Compute(value);
  if (value.Tag == etString) return value.Text;
  if (value.Tag == etNothing || value.Tag == etEmpty) return {};
  return AnsiToWide(QlbVarToText(value));
}

TQlbFulltextResult* TQlbSqlFulltextPredicate::GetFulltextResult() const {
  return accessor_ != nullptr ? accessor_->Filter().get() : nullptr;
}

void TQlbSqlFulltextPredicate::GetScriptText(std::u16string& /*text*/) const {
  RaiseSqlCommandError(kMsgTypeMismatch, "CONTAINS");
}

void TQlbSqlFulltextPredicate::GetSqlText(std::u16string& text) const {
  if (Negated) text += u"NOT ";
  text += u"CONTAINS(";
  if (left_) left_->GetSqlText(text);
  text += u" IN ";
  if (!TableName.empty()) text.append(AnsiToWide(TableName)).append(u".");
  text += u"*)";
}

void TQlbSqlFulltextPredicate::RenameQualifier(std::string_view oldName, std::string_view newName) {
  TQlbBooleanFactor::RenameQualifier(oldName, newName);
  if (CompareAnsiFolded(TableName, oldName) == 0) TableName = std::string(newName);
}

void TQlbSqlFulltextPredicate::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  TQlbLocalSession* session = context.Session();
  solver_ = session != nullptr ? session->Solver() : nullptr;
  options_ = options;
  if (left_) left_->Prepare(context, options, resolver);
  int32_t slot = context.CurrentSlot();
  if (!TableName.empty()) {
    slot = session != nullptr ? session->RelationNumberByName(TableName) : 0;
    if (slot <= 0 || context.AccessorOfSlot(slot) == nullptr) RaiseSqlCommandError(kMsgUnknownIdentifier, TableName);
  }
  accessor_ = context.AccessorOfSlot(slot);
  if (accessor_ == nullptr) RaiseSqlCommandError(kMsgUnknownIdentifier, "*");
  level_ = static_cast<int16_t>(std::max(context.OrderOfSlot(slot), 0));
  // Empty until the full-text visitor searches: nothing matches before.
  accessor_->SetFilter(std::make_shared<TQlbFulltextResult>("", u"", accessor_->Relation().GetRecordCount()));
}

uint8_t TQlbSqlFulltextPredicate::Evaluate(TQlbLevelPair& levels) {
  const TQlbFulltextResult* result = GetFulltextResult();
  const uint8_t truth =
      result != nullptr && accessor_ != nullptr && result->Contains(accessor_->RecordNo()) ? kTruthTrue : kTruthFalse;
  levels = PairOf(truth, level_);
  return Negated ? ApplyNegation(truth, levels) : truth;
}

}  // namespace qlb
