// Search conditions: the OR, AND and factor nodes, their three-valued
// evaluation with level pairs, preparation, simplification and both
// renderings.
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "sql/QlbExpression.h"

namespace qlb {

namespace {

[[noreturn]] void RaiseNotBuilt() { RaiseExpressionError(kMsgFreeText, "Search conditions are not available"); }

}  // namespace

// ---------------------------------------------------------------------------
// Factors

TQlbBooleanFactor::TQlbBooleanFactor() = default;
TQlbBooleanFactor::~TQlbBooleanFactor() = default;

TQlbBooleanFactor::TQlbBooleanFactor(const TQlbBooleanFactor& other)
    : TQlbSyntaxNode(),
      Operator(other.Operator),
      Negated(other.Negated),
      solver_(other.solver_),
      right_(other.right_ ? other.right_->CreateCopy() : nullptr),
      lower_(other.lower_ ? other.lower_->CreateCopy() : nullptr),
      values_(other.values_ ? other.values_->CreateCopy() : nullptr),
      nested_(other.nested_ ? other.nested_->CreateCopy() : nullptr),
      options_(other.options_),
      left_(other.left_ ? other.left_->CreateCopy() : nullptr),
      floorLevel_(other.floorLevel_) {}

void TQlbBooleanFactor::SetLeft(std::unique_ptr<TQlbExpression> left) { left_ = std::move(left); }
void TQlbBooleanFactor::SetRight(std::unique_ptr<TQlbExpression> right) { right_ = std::move(right); }
void TQlbBooleanFactor::SetLower(std::unique_ptr<TQlbExpression> lower) { lower_ = std::move(lower); }
void TQlbBooleanFactor::SetValues(std::unique_ptr<TQlbSqlValueSet> values) { values_ = std::move(values); }
void TQlbBooleanFactor::SetNested(std::unique_ptr<TQlbSearchCondition> nested) { nested_ = std::move(nested); }

std::unique_ptr<TQlbBooleanFactor> TQlbBooleanFactor::CreateCopy() const {
  return std::unique_ptr<TQlbBooleanFactor>(new TQlbBooleanFactor(*this));
}

void TQlbBooleanFactor::GetScriptText(std::u16string& /*text*/) const { RaiseNotBuilt(); }
void TQlbBooleanFactor::GetSqlText(std::u16string& /*text*/) const { RaiseNotBuilt(); }
uint8_t TQlbBooleanFactor::Evaluate(TQlbLevelPair& /*levels*/) { RaiseNotBuilt(); }
void TQlbBooleanFactor::RenameQualifier(std::string_view /*oldName*/, std::string_view /*newName*/) { RaiseNotBuilt(); }
void TQlbBooleanFactor::Prepare(TQlbDbContext& /*context*/, uint8_t /*options*/,
                                const TQlbNameResolver* /*resolver*/) {
  RaiseNotBuilt();
}
void TQlbBooleanFactor::Flatten() { RaiseNotBuilt(); }
void TQlbBooleanFactor::Accept(TQlbSyntaxNodeVisitor& /*visitor*/) { RaiseNotBuilt(); }
uint8_t TQlbBooleanFactor::Compare(uint8_t /*op*/) { RaiseNotBuilt(); }
TQlbLevelPair TQlbBooleanFactor::PairOf(uint8_t truth, int16_t level) {
  return truth == kTruthTrue ? TQlbLevelPair{kLevelNever, level} : TQlbLevelPair{level, kLevelNever};
}
uint8_t TQlbBooleanFactor::ApplyNegation(uint8_t truth, TQlbLevelPair& levels) {
  std::swap(levels.Lo, levels.Hi);
  return truth == kTruthUnknown ? truth : static_cast<uint8_t>(truth ^ 1);
}

// ---------------------------------------------------------------------------
// Terms

TQlbBooleanTerm::TQlbBooleanTerm(std::unique_ptr<TQlbBooleanFactor> factor) : factor_(std::move(factor)) {}

TQlbBooleanTerm::~TQlbBooleanTerm() {
  std::unique_ptr<TQlbBooleanTerm> next = std::move(next_);
  while (next) next = std::move(next->next_);
}

std::unique_ptr<TQlbBooleanTerm> TQlbBooleanTerm::CreateCopy() const {
  auto head = std::make_unique<TQlbBooleanTerm>(factor_->CreateCopy());
  TQlbBooleanTerm* tail = head.get();
  for (const TQlbBooleanTerm* source = next_.get(); source != nullptr; source = source->next_.get()) {
    tail->next_ = std::make_unique<TQlbBooleanTerm>(source->factor_->CreateCopy());
    tail = tail->next_.get();
  }
  return head;
}

uint8_t TQlbBooleanTerm::Evaluate(TQlbLevelPair& /*levels*/) { RaiseNotBuilt(); }

// ---------------------------------------------------------------------------
// Conditions

TQlbSearchCondition::TQlbSearchCondition() = default;

TQlbSearchCondition::TQlbSearchCondition(std::unique_ptr<TQlbBooleanTerm> term) : term_(std::move(term)) {}

TQlbSearchCondition::TQlbSearchCondition(std::unique_ptr<TQlbBooleanFactor> factor)
    : term_(std::make_unique<TQlbBooleanTerm>(std::move(factor))) {}

TQlbSearchCondition::~TQlbSearchCondition() {
  std::unique_ptr<TQlbSearchCondition> next = std::move(next_);
  while (next) next = std::move(next->next_);
}

std::unique_ptr<TQlbSearchCondition> TQlbSearchCondition::CreateCopy() const {
  auto head = std::make_unique<TQlbSearchCondition>(term_ ? term_->CreateCopy() : nullptr);
  TQlbSearchCondition* tail = head.get();
  for (const TQlbSearchCondition* source = next_.get(); source != nullptr; source = source->next_.get()) {
    tail->next_ = std::make_unique<TQlbSearchCondition>(source->term_ ? source->term_->CreateCopy() : nullptr);
    tail = tail->next_.get();
  }
  return head;
}

void TQlbSearchCondition::Simplify() { RaiseNotBuilt(); }
void TQlbSearchCondition::Prepare(TQlbDbContext& /*context*/, uint8_t /*options*/,
                                  const TQlbNameResolver* /*resolver*/) {
  RaiseNotBuilt();
}
int16_t TQlbSearchCondition::Evaluate() { RaiseNotBuilt(); }
uint8_t TQlbSearchCondition::EvaluateChain(TQlbLevelPair& /*levels*/) { RaiseNotBuilt(); }
int32_t TQlbSearchCondition::Test(TQlbAccessor& /*accessor*/) { return IsTrue() ? 1 : 0; }
void TQlbSearchCondition::GetSqlText(std::u16string& /*text*/) const { RaiseNotBuilt(); }
void TQlbSearchCondition::GetScriptText(std::u16string& /*text*/) const { RaiseNotBuilt(); }
std::u16string TQlbSearchCondition::SqlText() const {
  std::u16string text;
  GetSqlText(text);
  return text;
}
std::u16string TQlbSearchCondition::ScriptText() const {
  std::u16string text;
  GetScriptText(text);
  return text;
}
void TQlbSearchCondition::RenameQualifier(std::string_view /*oldName*/, std::string_view /*newName*/) {
  RaiseNotBuilt();
}
void TQlbSearchCondition::Accept(TQlbSyntaxNodeVisitor& /*visitor*/) { RaiseNotBuilt(); }
uint8_t TQlbSearchCondition::NegatedOperator(uint8_t /*op*/) { RaiseNotBuilt(); }
uint8_t TQlbSearchCondition::MirroredOperator(uint8_t /*op*/) { RaiseNotBuilt(); }
std::u16string_view TQlbSearchCondition::OperatorSqlName(uint8_t /*op*/) { RaiseNotBuilt(); }
std::u16string_view TQlbSearchCondition::OperatorScriptName(uint8_t /*op*/) { RaiseNotBuilt(); }

}  // namespace qlb
