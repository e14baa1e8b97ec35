// Calculations and conditions of tables written in SQL (kind 1 of the
// tables' registries). Their texts come from table files: a text is parsed
// whole, so that a check with anything after its condition is refused rather
// than kept in a weaker form, and a text that fails leaves no tree behind.

#include <algorithm>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbCoreSolver.h"
#include "sql/QlbExpression.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// The tables handle engine errors only: a syntax error of a stored text
// leaves as one, with the parser's message number and argument.
[[noreturn]] void RaiseParseError(const ESqlParser& e) {
  RaiseEngineError(static_cast<int16_t>(e.ErrorCode), AnsiToWide(e.Argument));
}

std::unique_ptr<TQlbExpression> ParseWholeExpression(std::u16string_view text, TQlbLocalSession* session) {
  try {
    TSqlParser parser;
    parser.Text = text;
    parser.Start(session);
    auto expression = parser.ParseExpression();
    parser.ExpectEnd();
    return expression;
  } catch (const ESqlParser& e) {
    RaiseParseError(e);
  }
}

std::unique_ptr<TQlbSearchCondition> ParseWholeCondition(std::u16string_view text, TQlbLocalSession* session) {
  try {
    TSqlParser parser;
    parser.Text = text;
    auto condition = parser.ParseCondition(session);
    parser.ExpectEnd();
    return condition;
  } catch (const ESqlParser& e) {
    RaiseParseError(e);
  }
}

// Collects the relation slots of the columns a prepared tree reads.
class TColumnSlots : public TQlbSyntaxNodeVisitor {
 public:
  explicit TColumnSlots(TQlbRelationSet& set) : set_(set) {}
  void Visit(TQlbSyntaxNode& node) override {
    const auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node);
    if (factor != nullptr && factor->IsColumn() && factor->Accessor() != nullptr) {
      RelationSetInclude(set_, factor->Accessor()->GetSlot());
    }
  }

 private:
  TQlbRelationSet& set_;
};

// The context resolves a bare name over all its relations, lowest slot
// first, so a check of one table could read a like-named column of another
// open table. The bare names of the table's own columns are qualified with
// its name before the tree is prepared: they mean its own columns. Other
// tables' columns stay within reach of trusted stored code only.
class TOwnColumns : public TQlbSyntaxNodeVisitor {
 public:
  TOwnColumns(TQlbRelation& relation, std::u16string qualifier) : relation_(relation), qualifier_(std::move(qualifier)) {}
  void Visit(TQlbSyntaxNode& node) override {
    auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node);
    if (factor == nullptr || !factor->IsColumn() || factor->Text().find(u'.') != std::u16string::npos) return;
    if (relation_.FindColumnNo(WideToAnsi(factor->Text())) <= 0) return;
    const std::u16string name = factor->Text();
    factor->SetColumn(qualifier_, name);
  }

 private:
  TQlbRelation& relation_;
  std::u16string qualifier_;
};

template <typename TTree>
void QualifyOwnColumns(TTree& tree, TQlbDbContext& context) {
  TQlbAccessor* accessor = context.CurrentAccessor();
  if (accessor == nullptr || context.Session() == nullptr) return;
  TQlbRelation& relation = accessor->Relation();
  std::string name;
  relation.GetTableName(name);
  // Only a name that finds this very relation again can qualify.
  if (name.empty() || name.find('.') != std::string::npos ||
      context.Session()->RelationNumberByName(name) != context.CurrentSlot()) {
    return;
  }
  TOwnColumns own(relation, AnsiToWide(name));
  tree.Accept(own);
}

// What in a prepared tree reaches a table other than the one whose text it
// is: a column of another relation, CurrentRecordId of another table, a
// subquery. Such a tree runs only where the session trusts stored code:
// stored code of an untrusted database computes from its own record only,
// and another open table may be a protected one.
class TOtherTables : public TQlbSyntaxNodeVisitor {
 public:
  TOtherTables(TQlbLocalSession* session, uint16_t own) : session_(session), own_(own) {}
  void Visit(TQlbSyntaxNode& node) override {
    if (!found_.empty()) return;
    if (const auto* factor = dynamic_cast<const TQlbSimpleFactor*>(&node)) {
      if (factor->IsColumn() && factor->Accessor() != nullptr && factor->Accessor()->GetSlot() != own_)
        found_ = factor->Text();
      return;
    }
    if (const auto* function = dynamic_cast<const TQlbCoreFunction*>(&node)) {
      if (function->Category() == kCurrentRecordIdCategory && function->Number() == kCurrentRecordIdNumber &&
          TableOf(*function) != own_) {
        function->GetSqlText(found_);
      }
      return;
    }
    if (dynamic_cast<const TQlbSqlSubQueryComparison*>(&node) != nullptr) found_ = u"SELECT";
  }
  // The first such part's text; empty for none.
  const std::u16string& Found() const { return found_; }

 private:
  static constexpr uint8_t kCurrentRecordIdCategory = 203;
  static constexpr uint8_t kCurrentRecordIdNumber = 72;

  // The table CurrentRecordId names, as its text keeps it: "Name(Table)".
  uint16_t TableOf(const TQlbCoreFunction& function) const {
    std::u16string text;
    function.GetSqlText(text);
    const size_t open = text.find(u'(');
    const size_t close = text.rfind(u')');
    if (session_ == nullptr || open == std::u16string::npos || close == std::u16string::npos || close <= open)
      return 0;
    const std::string name = WideToAnsi(text.substr(open + 1, close - open - 1));
    return static_cast<uint16_t>(std::max(0, session_->RelationNumberByName(name)));
  }

  TQlbLocalSession* session_;
  uint16_t own_;
  std::u16string found_;
};

bool Trusted(const TQlbServices* services) { return services != nullptr && services->TrustStoredCode(); }

template <typename TTree>
void RefuseOtherTables(TTree& tree, TQlbDbContext& context, uint16_t own) {
  TOtherTables others(context.Session(), own);
  tree.Accept(others);
  if (!others.Found().empty()) RaiseEngineError(kMsgOperationNotPermitted, others.Found());
}

uint16_t OwnSlot(uint16_t prepared, TQlbDbContext& context) {
  return prepared != 0 ? prepared : static_cast<uint16_t>(context.CurrentSlot());
}

int32_t gModuleStarts = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Calculations.

TQlbSqlCalculation::~TQlbSqlCalculation() = default;

void TQlbSqlCalculation::Unprepare() {
  expression_.reset();
  RelationSetClear(RelationSet);
  PreparedSlot = 0;
}

void TQlbSqlCalculation::Compile(TQlbDbContext& context) {
  Unprepare();
  auto expression = ParseWholeExpression(Text, context.Session());
  QualifyOwnColumns(*expression, context);
  // A table computes the record being posted, which its accessor's key
  // does not hold.
  {
    const TStoredCodeBudget budget(Services);
    expression->Prepare(context, kPrepareTrailingStar | kPrepareRecordColumns, nullptr);
  }
  if (!Trusted(Services)) RefuseOtherTables(*expression, context, static_cast<uint16_t>(context.CurrentSlot()));
  TColumnSlots slots(RelationSet);
  expression->Accept(slots);
  expression_ = std::move(expression);
}

void TQlbSqlCalculation::EvaluateIn(TQlbDbContext& context, TQlbVariant& value) {
  if (!expression_) RaiseEngineError(kMsgInvalidSearchCondition, Text);
  // A tree prepared while the session trusted stored code is checked again.
  if (!Trusted(Services)) RefuseOtherTables(*expression_, context, OwnSlot(PreparedSlot, context));
  const TStoredCodeBudget budget(Services);
  expression_->Compute(value);
}

std::unique_ptr<TQlbCalculation> CreateSqlCalculation(TQlbServices* services, std::u16string_view text) {
  return std::make_unique<TQlbSqlCalculation>(services, text);
}

// ---------------------------------------------------------------------------
// Conditions.

TQlbSqlCondition::~TQlbSqlCondition() = default;

std::unique_ptr<TQlbCondition> TQlbSqlCondition::Clone() {
  auto copy = std::make_unique<TQlbSqlCondition>(Services, Text);
  copy->PreparedSlot = PreparedSlot;
  if (condition_) copy->condition_ = condition_->CreateCopy();
  return copy;
}

void TQlbSqlCondition::Unprepare() {
  condition_.reset();
  PreparedSlot = 0;
}

void TQlbSqlCondition::Compile(TQlbDbContext& context) {
  Unprepare();
  auto condition = ParseWholeCondition(Text, context.Session());
  QualifyOwnColumns(*condition, context);
  // Case-sensitive comparisons, LIKE with "%" and "_".
  {
    const TStoredCodeBudget budget(Services);
    condition->Prepare(context, kPrepareRecordColumns, nullptr);
  }
  if (!Trusted(Services)) RefuseOtherTables(*condition, context, static_cast<uint16_t>(context.CurrentSlot()));
  condition_ = std::move(condition);
}

bool TQlbSqlCondition::EvaluateIn(TQlbDbContext& context) {
  if (!condition_) RaiseEngineError(kMsgInvalidSearchCondition, Text);
  if (!Trusted(Services)) RefuseOtherTables(*condition_, context, OwnSlot(PreparedSlot, context));
  const TStoredCodeBudget budget(Services);
  return condition_->IsTrue();
}

std::unique_ptr<TQlbCondition> CreateSqlCondition(TQlbServices* services, std::u16string_view text) {
  return std::make_unique<TQlbSqlCondition>(services, text);
}

// ---------------------------------------------------------------------------
// Module start and stop

void InstallSqlServices(TQlbEngine& engine) {
  // Tables create their SQL calculations and checks through the engine, so
  // these are installed before any table opens.
  InstallCalculationKind(engine, kExpressionSql, &CreateSqlCalculation);
  InstallConditionKind(engine, kExpressionSql, &CreateSqlCondition);
  // The script language's record statements over joined tables run plans.
  InstallJoinedScans(engine);
}

void StartSqlModule() {
  if (gModuleStarts++ > 0) return;
  InstallSqlServices(TQlbEngine::Default());
}

void StopSqlModule() {
  if (gModuleStarts > 0) --gModuleStarts;
}

}  // namespace qlb
