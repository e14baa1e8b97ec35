// The numeric functions (category 202): each reads its one argument as Real
// and calls the solver's numeric routines; the current directory and the
// command line come from the platform.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbServices.h"
#include "platform/PlatformProcess.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

namespace {

using TSolver = TQlbCoreSolver;

// The argument and ")"; false when the call ends there.
bool ReadX(TQlbBuiltinCall& call, double& x) {
  TSolver& s = call.Solver;
  if (!s.ReadRealParam(call.P, kCodeOpenParen, true, 0.0, x)) return false;
  s.CloseArguments();
  return !s.HasError();
}


// Functions of x alone.
void RealOf(TQlbBuiltinCall& call, double (*routine)(double)) {
  double x = 0.0;
  if (ReadX(call, x)) SetReal(call, routine(x));
}

// Functions that fail outside their domain while executing.
void CheckedRealOf(TQlbBuiltinCall& call, double (*routine)(double, bool, int16_t&)) {
  double x = 0.0;
  if (!ReadX(call, x)) return;
  TSolver& s = call.Solver;
  SetReal(call, routine(x, s.Frame().Evaluate, s.CurrentError));
}

// The read switch of the session's services: number 26, of no row.
constexpr uint8_t kFnReadSwitch = 26;

}  // namespace

void Abs(TQlbBuiltinCall& call) { RealOf(call, &TSolver::FnAbs); }

void Frac(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (ReadX(call, x)) SetReal(call, x - std::trunc(x));
}

void Int(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (ReadX(call, x)) QlbVarSetInteger(call.P.Result, false, FloatToInt64Clamped(std::trunc(x)));
}

void Random(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (!ReadX(call, x)) return;
  TSolver& s = call.Solver;
  s.RaiseLevel(1);
  s.MarkUndetermined();
  QlbVarSetInteger(call.P.Result, false, TSolver::FnRandom(FloatToInt64Clamped(x)));
}

void Sin(TQlbBuiltinCall& call) { RealOf(call, &TSolver::FnSin); }
void Cos(TQlbBuiltinCall& call) { RealOf(call, &TSolver::FnCos); }
void Arctan(TQlbBuiltinCall& call) { RealOf(call, &TSolver::FnArctan); }
void Ceil(TQlbBuiltinCall& call) { RealOf(call, &TSolver::FnCeil); }
void Floor(TQlbBuiltinCall& call) { RealOf(call, &TSolver::FnFloor); }
void Log(TQlbBuiltinCall& call) { CheckedRealOf(call, &TSolver::FnLog); }
void Exp(TQlbBuiltinCall& call) { CheckedRealOf(call, &TSolver::FnExp); }
void Sqrt(TQlbBuiltinCall& call) { CheckedRealOf(call, &TSolver::FnSqrt); }

void Chr(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (ReadX(call, x)) SetString(call, TSolver::FnChr(FloatToIntClamped(x)));
}

void DigitStr(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (ReadX(call, x)) SetString(call, TSolver::FnDigitStr(x));
}

void GetDir(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (!ReadX(call, x)) return;
  // Drives do not exist here: drive 0, the current one, is the current
  // directory, any other has none.
  const bool current = call.Solver.Frame().Evaluate && FloatToInt64Clamped(x) == 0;
  SetString(call, current ? AnsiToWide(platform::CurrentDirectory()) : u"");
}

void DelMemo(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (ReadX(call, x)) QlbVarSetInteger(call.P.Result, false, 1);
}

void ParamStr(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (!ReadX(call, x)) return;
  if (!call.Solver.Frame().Evaluate) {
    SetString(call, u"");
    return;
  }
  const int64_t index = FloatToInt64Clamped(x);
  const std::vector<std::string> arguments = platform::ProgramArguments();
  SetString(call, index >= 0 && static_cast<uint64_t>(index) < arguments.size()
                      ? AnsiToWide(arguments[static_cast<size_t>(index)])
                      : u"");
}

void NumericWithoutRow(TQlbBuiltinCall& call) {
  double x = 0.0;
  if (!ReadX(call, x)) return;
  TSolver& s = call.Solver;
  if (call.Number == kFnReadSwitch && s.CurrentMode == kFullEvaluationMode) s.Services().SetReadSwitch(x != 0.0);
}

}  // namespace qlb::builtins
