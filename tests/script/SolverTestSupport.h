// A real local session for the interpreter's tests: the script module
// started, a directory database with the table Items, its coder compiling
// source texts and its solver running them.
//
// Items: 1 Name (String 20), 2 Qty (LongInt), 3 Price (Float, 2 decimals),
// 4 Remark (String 20, nullable, left empty), 5 Extra (LongInt, nullable,
// left empty); three
// records (Apple 3 1.5, Pear 5 2.25, Plum 7 0.5), the first current.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::testing {

// What one run of a source text gave.
struct TRunOutcome {
  int16_t Error = 0;  // 0, a positive engine error, or a compile error negated
  TQlbVariant Value;
  uint16_t Level = 0;
  std::u16string Detail;  // the solver's error text
};

// A fixture joins it to ::testing::Test and says `using SolverSession::Run;`
// (the test base has a Run of its own).
class SolverSession {
 public:
  enum : int32_t { kName = 1, kQty = 2, kPrice = 3, kRemark = 4, kExtra = 5 };

  SolverSession() {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    const std::vector<TableColumn> columns = {{"Name", kColumnString, 20},
                                              {"Qty", kColumnLongInt},
                                              {"Price", kColumnFloat, 2},
                                              {"Remark", kColumnString, 20, kColumnFlagNullByte | kColumnFlagNullable},
                                              {"Extra", kColumnLongInt, 0, kColumnFlagNullByte | kColumnFlagNullable}};
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"Items", ColumnInfos(columns)), 0)
        << session_->Services()->GetErrorText();
    items_ = session_->OpenTableByName(u"Items", u"", 15, false, false);
    EXPECT_GT(items_, 0) << session_->Services()->GetErrorText();
    for (const auto& [name, qty, price] :
         {std::tuple{u"Apple", 3, u"1.5"}, std::tuple{u"Pear", 5, u"2.25"}, std::tuple{u"Plum", 7, u"0.5"}}) {
      Append(name, qty, price);
    }
    EXPECT_EQ(Items().First(), 0);
  }
  virtual ~SolverSession() = default;
  SolverSession(const SolverSession&) = delete;
  SolverSession& operator=(const SolverSession&) = delete;

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }
  TQlbCoreSolver& Solver() { return dynamic_cast<TQlbCoreSolver&>(*session_->Services()->Solver()); }
  // The solver as the routines shared with SQL see it.
  TQlbSolverRoutines& Routines() { return routines_.emplace(Solver()); }
  TQlbVariables& Variables() { return dynamic_cast<TQlbVariables&>(session_->Services()->Variables()); }
  int16_t ItemsSlot() const { return items_; }
  TQlbAccessor& Items() { return *session_->DefaultAccessor(items_); }

  void Append(std::u16string_view name, int32_t qty, std::u16string_view price) {
    TQlbAccessor& items = Items();
    EXPECT_EQ(items.InitRecord(true), 0);
    EXPECT_EQ(items.SetFieldAsString(kName, name, false), 0);
    EXPECT_EQ(items.SetFieldAsString(kQty, AnsiToWide(std::to_string(qty)), false), 0);
    EXPECT_EQ(items.SetFieldAsString(kPrice, price, false), 0);
    EXPECT_EQ(items.AppendRecord(), 0) << Services().GetErrorText();
  }

  // The source compiled for Items; 0 or the negated compile error.
  TQlbResult Compile(std::u16string_view source, std::string& code) {
    TQlbRelationSet used{};
    return Services().Coder()->CompileCondition(0, static_cast<uint16_t>(items_), code, used, source);
  }

  // Compiles and runs the source in the mode (full evaluation when asked).
  TRunOutcome Run(std::u16string_view source, uint8_t mode = kFullEvaluationMode, bool fullEvaluation = false) {
    TRunOutcome outcome;
    std::string code;
    const TQlbResult compiled = Compile(source, code);
    if (compiled != 0) {
      outcome.Error = static_cast<int16_t>(compiled);
      return outcome;
    }
    return RunCode(code, mode, fullEvaluation);
  }

  // Runs compiled (or hand-built) code.
  TRunOutcome RunCode(std::string_view code, uint8_t mode = kFullEvaluationMode, bool fullEvaluation = false) {
    TRunOutcome outcome;
    TQlbCoreSolver& solver = Solver();
    const bool wasFull = solver.FullEvaluation;
    solver.FullEvaluation = fullEvaluation;
    int32_t position = 1;
    solver.ClearErrorText();
    outcome.Error = solver.Execute(static_cast<uint16_t>(items_), code, position, mode, outcome.Value,
                                   outcome.Level, 0);
    outcome.Detail = solver.ErrorText();
    solver.FullEvaluation = wasFull;
    return outcome;
  }

 private:
  TScriptModuleUse module_;
  TempDir dir_;
  ShortLockWaits waits_;
  RegisteredSession session_;
  int16_t items_ = 0;
  std::optional<TQlbSolverRoutines> routines_;
};

}  // namespace qlb::testing
