// Calculations and conditions of tables written in the engine language (kind
// 0 of the tables' registries): calculated columns, defaults and check
// constraints. They compile their text with the session's compiler and run
// the code on the session's solver, against the relation list the solver
// works on. The solver module's start registers the two creators.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tables/QlbCalc.h"
#include "tables/QlbDbContext.h"

namespace qlb {

class TQlbServices;

// An expression bound to a relation slot: run in full evaluation with strict
// arithmetic, so the built-in routines execute and "as" converts.
class TQlbTplCalculation final : public TQlbContextCalculation {
 public:
  using TQlbContextCalculation::TQlbContextCalculation;

  bool IsSql() override { return false; }
  void Unprepare() override;
  // The solver's relation list: a substituted one while it is set.
  TQlbDbContext* GetContext() override;
  // Compiles for the context's current slot and runs the code once in check
  // mode; raises EQlbEngine for a compile error or a run error.
  void Compile(TQlbDbContext& context) override;
  void EvaluateIn(TQlbDbContext& context, TQlbVariant& value) override;

  std::string Code;  // empty while not compiled
};

// A condition bound to a relation slot; its verdict is the full evaluation's,
// an undecided one counting as false.
class TQlbTplCondition final : public TQlbContextCondition {
 public:
  using TQlbContextCondition::TQlbContextCondition;

  bool IsSql() override { return false; }
  // The copy keeps services, text and slot with the code, so it can be
  // tested at once.
  std::unique_ptr<TQlbCondition> Clone() override;
  // Drops the code and the slot: the next Prepare compiles again.
  void Unprepare() override;
  TQlbDbContext* GetContext() override;
  void Compile(TQlbDbContext& context) override;
  bool EvaluateIn(TQlbDbContext& context) override;

  std::string Code;  // empty while not compiled; the evaluator may add skip markers
};

std::unique_ptr<TQlbCalculation> CreateTplCalculation(TQlbServices* services, std::u16string_view text);
std::unique_ptr<TQlbCondition> CreateTplCondition(TQlbServices* services, std::u16string_view text);

}  // namespace qlb
