// The string-search functions (category 206): each gets two texts, the
// second optional for LTrim and RTrim, and calls the solver's search
// routines.
#include <cstdint>
#include <string>

#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

namespace {

void IntegerOf(TQlbValueCall& call, int64_t (*routine)(std::u16string_view, std::u16string_view)) {
  SetInteger(call, routine(call.Args.Text(0), call.Args.Text(1)));
}

void TextOf(TQlbValueCall& call, std::u16string (*routine)(std::u16string_view, std::u16string_view)) {
  SetString(call, routine(call.Args.Text(0), call.Args.Text(1)));
}

}  // namespace

void Pos(TQlbValueCall& call) { IntegerOf(call, &FnPos); }
void Scan(TQlbValueCall& call) { IntegerOf(call, &FnScan); }
void SubPath(TQlbValueCall& call) { TextOf(call, &FnSubPath); }
void LTrim(TQlbValueCall& call) { TextOf(call, &FnLTrim); }
void RTrim(TQlbValueCall& call) { TextOf(call, &FnRTrim); }

}  // namespace qlb::builtins
