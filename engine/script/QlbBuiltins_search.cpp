// The string-search functions (category 206): each reads two texts, the
// second optional for LTrim and RTrim, and calls the solver's search
// routines.
#include <cstdint>
#include <string>

#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

namespace {

using TSolver = TQlbCoreSolver;

// The two texts and ")"; false when the call ends there.
bool ReadTexts(TQlbBuiltinCall& call, bool secondRequired, std::u16string& first, std::u16string& second) {
  TSolver& s = call.Solver;
  if (!s.ReadStringParam(call.P, kCodeOpenParen, true, u"", first) ||
      !s.ReadStringParam(call.P, kCodeComma, secondRequired, u"", second)) {
    return false;
  }
  s.CloseArguments();
  return !s.HasError();
}

void IntegerOf(TQlbBuiltinCall& call, int64_t (*routine)(std::u16string_view, std::u16string_view)) {
  std::u16string first;
  std::u16string second;
  if (ReadTexts(call, true, first, second)) QlbVarSetInteger(call.P.Result, false, routine(first, second));
}

void TextOf(TQlbBuiltinCall& call, bool secondRequired,
            std::u16string (*routine)(std::u16string_view, std::u16string_view)) {
  std::u16string first;
  std::u16string second;
  if (ReadTexts(call, secondRequired, first, second)) {
    QlbVarSetString(call.P.Result, routine(first, second), false);
  }
}

}  // namespace

void Pos(TQlbBuiltinCall& call) { IntegerOf(call, &TSolver::FnPos); }
void Scan(TQlbBuiltinCall& call) { IntegerOf(call, &TSolver::FnScan); }
void SubPath(TQlbBuiltinCall& call) { TextOf(call, true, &TSolver::FnSubPath); }
void LTrim(TQlbBuiltinCall& call) { TextOf(call, false, &TSolver::FnLTrim); }
void RTrim(TQlbBuiltinCall& call) { TextOf(call, false, &TSolver::FnRTrim); }

}  // namespace qlb::builtins
