// The numeric functions (category 202): each gets its one argument as Real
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
#include "script/QlbBuiltinContext.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

namespace {

// Functions of x alone.
void RealOf(TQlbValueCall& call, double (*routine)(double)) { SetReal(call, routine(call.Args.Real(0))); }

// Functions that fail outside their domain while executing.
void CheckedRealOf(TQlbValueCall& call, double (*routine)(double, bool, int16_t&)) {
  SetReal(call, routine(call.Args.Real(0), call.Evaluate, call.Error()));
}

// The read switch of the session's services: number 26, of no row.
constexpr uint8_t kFnReadSwitch = 26;

}  // namespace

void Abs(TQlbValueCall& call) { RealOf(call, &FnAbs); }

void Frac(TQlbValueCall& call) {
  const double x = call.Args.Real(0);
  SetReal(call, x - std::trunc(x));
}

void Int(TQlbValueCall& call) { SetInteger(call, FloatToInt64Clamped(std::trunc(call.Args.Real(0)))); }

void Random(TQlbValueCall& call) {
  call.Context.MarkChance();
  SetInteger(call, FnRandom(FloatToInt64Clamped(call.Args.Real(0))));
}

void Sin(TQlbValueCall& call) { RealOf(call, &FnSin); }
void Cos(TQlbValueCall& call) { RealOf(call, &FnCos); }
void Arctan(TQlbValueCall& call) { RealOf(call, &FnArctan); }
void Ceil(TQlbValueCall& call) { RealOf(call, &FnCeil); }
void Floor(TQlbValueCall& call) { RealOf(call, &FnFloor); }
void Log(TQlbValueCall& call) { CheckedRealOf(call, &FnLog); }
void Exp(TQlbValueCall& call) { CheckedRealOf(call, &FnExp); }
void Sqrt(TQlbValueCall& call) { CheckedRealOf(call, &FnSqrt); }

void Chr(TQlbValueCall& call) { SetString(call, FnChr(FloatToIntClamped(call.Args.Real(0)))); }

void DigitStr(TQlbValueCall& call) { SetString(call, FnDigitStr(call.Args.Real(0))); }

void GetDir(TQlbValueCall& call) {
  // Drives do not exist here: drive 0, the current one, is the current
  // directory, any other has none.
  const bool current = call.Evaluate && FloatToInt64Clamped(call.Args.Real(0)) == 0;
  SetString(call, current ? AnsiToWide(platform::CurrentDirectory()) : u"");
}

void DelMemo(TQlbValueCall& call) { SetInteger(call, 1); }

void ParamStr(TQlbValueCall& call) {
  if (!call.Evaluate) {
    SetString(call, u"");
    return;
  }
  const int64_t index = FloatToInt64Clamped(call.Args.Real(0));
  const std::vector<std::string> arguments = platform::ProgramArguments();
  SetString(call, index >= 0 && static_cast<uint64_t>(index) < arguments.size()
                      ? AnsiToWide(arguments[static_cast<size_t>(index)])
                      : u"");
}

void NumericWithoutRow(TQlbValueCall& call) {
  if (call.Number == kFnReadSwitch && call.Context.FullEvaluation()) {
    call.Context.Services().SetReadSwitch(call.Args.Real(0) != 0.0);
  }
}

}  // namespace qlb::builtins
