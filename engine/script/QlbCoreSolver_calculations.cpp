// Calculations and conditions of tables in the engine language: compiled by
// the session's compiler for a relation slot, run by the session's solver
// against the solver's relation list. Their code comes from a table file, so
// every run of it is a run of stored code.

#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbParse.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

TQlbCoreSolver& SolverOf(TQlbServices* services) {
  TQlbCoreSolver* solver = services != nullptr ? dynamic_cast<TQlbCoreSolver*>(services->Solver()) : nullptr;
  if (solver == nullptr) RaiseScriptLanguageMissing(u"interpreter");
  return *solver;
}

TQlbCoder& CoderOf(TQlbServices* services) {
  TQlbCoder* coder = services != nullptr ? services->Coder() : nullptr;
  if (coder == nullptr) RaiseScriptLanguageMissing(u"compiler");
  return *coder;
}

[[noreturn]] void RaiseCompileError(TQlbCoder& coder, TQlbResult result) {
  auto* core = dynamic_cast<TQlbCoreCoder*>(&coder);
  RaiseEngineError(static_cast<int16_t>(-result), core != nullptr ? core->ErrorDetail : std::u16string());
}

// The flags a run of table code changes, given back however it ends.
class TStoredRun {
 public:
  TStoredRun(TQlbCoreSolver& solver, uint16_t slot, bool fullEvaluation)
      : solver_(solver), stored_(solver, slot), full_(solver.FullEvaluation), fullEvaluation_(fullEvaluation) {
    if (fullEvaluation_) {
      solver.FullEvaluation = true;
      strict_ = solver.SetStrictArithmetic(true);
    }
  }
  ~TStoredRun() {
    if (fullEvaluation_) {
      solver_.SetStrictArithmetic(strict_);
      solver_.FullEvaluation = full_;
    }
  }
  TStoredRun(const TStoredRun&) = delete;
  TStoredRun& operator=(const TStoredRun&) = delete;

 private:
  TQlbCoreSolver& solver_;
  TStoredCodeScope stored_;
  bool full_;
  bool fullEvaluation_;
  bool strict_ = false;
};

// The relations a table's code is compiled against: every open one when
// the session trusts stored code, else the table's own alone, the others
// withheld so that a name of theirs is refused rather than unknown.
class TStoredCompile {
 public:
  TStoredCompile(TQlbServices* services, TQlbCoder& coder, TQlbDbContext& context)
      : coder_(dynamic_cast<TQlbCoreCoder*>(&coder)) {
    context.GetRelationSet(relations_);
    const bool trusted = services != nullptr && services->TrustStoredCode();
    if (trusted) return;
    TQlbRelationSet own{};
    RelationSetInclude(own, static_cast<int32_t>(context.CurrentSlot()));
    if (coder_ != nullptr) {
      saved_ = coder_->WithheldRelations;
      coder_->WithheldRelations = relations_;
      if (TQlbLocalSession* session = context.Session()) RelationSetAdd(coder_->WithheldRelations, session->OpenRelations());
      RelationSetExclude(coder_->WithheldRelations, static_cast<int32_t>(context.CurrentSlot()));
    }
    relations_ = own;
  }
  ~TStoredCompile() {
    if (coder_ != nullptr) coder_->WithheldRelations = saved_;
  }
  TStoredCompile(const TStoredCompile&) = delete;
  TStoredCompile& operator=(const TStoredCompile&) = delete;

  const TQlbRelationSet& Relations() const { return relations_; }

 private:
  TQlbCoreCoder* coder_;
  TQlbRelationSet relations_{};
  TQlbRelationSet saved_{};
};

// The table a prepared calculation or condition belongs to.
uint16_t OwnSlot(uint16_t prepared, TQlbDbContext& context) {
  return prepared != 0 ? prepared : static_cast<uint16_t>(context.CurrentSlot());
}

}  // namespace

// ---------------------------------------------------------------------------
// Calculations.

void TQlbTplCalculation::Unprepare() {
  Code.clear();
  PreparedSlot = 0;
}

TQlbDbContext* TQlbTplCalculation::GetContext() { return &SolverOf(Services).GetRelations(); }

void TQlbTplCalculation::Compile(TQlbDbContext& context) {
  Code.clear();
  TQlbCoder& coder = CoderOf(Services);
  TQlbRelationSet used{};
  int32_t position = 1;
  TQlbResult compiled = 0;
  {
    const TStoredCompile relations(Services, coder, context);
    compiled = coder.Compile(0, static_cast<uint16_t>(context.CurrentSlot()), relations.Relations(), Code, used, Text,
                             position);
  }
  if (compiled < 0) {
    Code.clear();
    RaiseCompileError(coder, compiled);
  }

  // One run in check mode finds what only running shows; a value it cannot
  // determine there (a negative error word) is no failure.
  TQlbCoreSolver& solver = SolverOf(Services);
  TStoredRun run(solver, static_cast<uint16_t>(context.CurrentSlot()), false);
  TQlbVariant scratch;
  position = 1;
  uint16_t level = 0;
  const int16_t error = solver.ExecuteWith(0, Code, position, kCheckMode, &context, scratch, level);
  if (error > 0) RaiseEngineError(error, solver.ErrorText());
  ResultType = scratch.Tag;
}

void TQlbTplCalculation::EvaluateIn(TQlbDbContext& context, TQlbVariant& value) {
  QlbVarClear(value);
  TQlbCoreSolver& solver = SolverOf(Services);
  int16_t error = 0;
  {
    TStoredRun run(solver, OwnSlot(PreparedSlot, context), true);
    int32_t position = 1;
    uint16_t level = 0;
    error = solver.ExecuteWith(0, Code, position, kFullEvaluationMode, &context, value, level);
  }
  if (error > 0) RaiseEngineError(error, solver.ErrorText());
}

std::unique_ptr<TQlbCalculation> CreateTplCalculation(TQlbServices* services, std::u16string_view text) {
  return std::make_unique<TQlbTplCalculation>(services, text);
}

// ---------------------------------------------------------------------------
// Conditions.

std::unique_ptr<TQlbCondition> TQlbTplCondition::Clone() {
  auto copy = std::make_unique<TQlbTplCondition>(Services, Text);
  copy->PreparedSlot = PreparedSlot;
  copy->Code = Code;
  return copy;
}

void TQlbTplCondition::Unprepare() {
  Code.clear();
  PreparedSlot = 0;
}

TQlbDbContext* TQlbTplCondition::GetContext() { return &SolverOf(Services).GetRelations(); }

void TQlbTplCondition::Compile(TQlbDbContext& context) {
  TQlbCoder& coder = CoderOf(Services);
  TQlbRelationSet used{};
  TQlbResult compiled = 0;
  if (Services != nullptr && Services->TrustStoredCode()) {
    compiled = coder.CompileCondition(0, static_cast<uint16_t>(context.CurrentSlot()), Code, used, Text);
  } else {
    const TStoredCompile relations(Services, coder, context);
    int32_t position = 1;
    compiled = coder.Compile(0, static_cast<uint16_t>(context.CurrentSlot()), relations.Relations(), Code, used, Text,
                             position);
  }
  if (compiled < 0) {
    Code.clear();
    RaiseCompileError(coder, compiled);
  }
}

bool TQlbTplCondition::EvaluateIn(TQlbDbContext& context) {
  if (Code.empty()) RaiseEngineError(kMsgInvalidSearchCondition, Text);
  TQlbCoreSolver& solver = SolverOf(Services);
  int16_t error = 0;
  uint16_t level = 0;
  bool verdict = false;
  {
    TStoredRun run(solver, OwnSlot(PreparedSlot, context), false);
    verdict = solver.EvalConditionWith(0, Code, kFullEvaluationMode, &context, error, level);
  }
  if (error > 0) RaiseEngineError(error, solver.ErrorText());
  return verdict;
}

std::unique_ptr<TQlbCondition> CreateTplCondition(TQlbServices* services, std::u16string_view text) {
  return std::make_unique<TQlbTplCondition>(services, text);
}

}  // namespace qlb
