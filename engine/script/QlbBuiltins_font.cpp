// The font functions (category 209): control codes that the print and
// report output read as style switches.
#include <cstdint>
#include <string>

#include "foundation/QlbConvert.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

namespace {

// The switch argument and ")"; false when the call ends there.
bool ReadSwitch(TQlbBuiltinCall& call, bool& on) {
  TQlbCoreSolver& s = call.Solver;
  double x = 0.0;
  if (!s.ReadRealParam(call.P, kCodeOpenParen, true, 0.0, x)) return false;
  s.CloseArguments();
  if (s.HasError()) return false;
  on = FloatToInt64Clamped(x) != 0;
  return true;
}

void StyleSwitch(TQlbBuiltinCall& call, char16_t onCode, char16_t offCode) {
  bool on = false;
  if (ReadSwitch(call, on)) QlbVarSetString(call.P.Result, std::u16string(1, on ? onCode : offCode), false);
}

}  // namespace

void Bold(TQlbBuiltinCall& call) { StyleSwitch(call, u'\x06', u'\x07'); }
void Italic(TQlbBuiltinCall& call) { StyleSwitch(call, u'\x0B', u'\x0C'); }

void FontWithoutRow(TQlbBuiltinCall& call) {
  bool on = false;
  ReadSwitch(call, on);
}

}  // namespace qlb::builtins
