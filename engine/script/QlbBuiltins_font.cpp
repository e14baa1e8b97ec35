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

void StyleSwitch(TQlbValueCall& call, char16_t onCode, char16_t offCode) {
  const bool on = FloatToInt64Clamped(call.Args.Real(0)) != 0;
  SetString(call, std::u16string(1, on ? onCode : offCode));
}

}  // namespace

void Bold(TQlbValueCall& call) { StyleSwitch(call, u'\x06', u'\x07'); }
void Italic(TQlbValueCall& call) { StyleSwitch(call, u'\x0B', u'\x0C'); }

void FontWithoutRow(TQlbValueCall&) {}

}  // namespace qlb::builtins
