// The values the built-in handlers leave, one setter a type for them all.
#include "script/QlbBuiltins.h"

#include <bit>
#include <cstdint>

#include "foundation/QlbVariant.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

void SetInteger(TQlbBuiltinCall& call, int64_t value) { QlbVarSetInteger(call.P.Result, false, value); }

void SetString(TQlbBuiltinCall& call, std::u16string_view text) { QlbVarSetString(call.P.Result, text, false); }

void SetReal(TQlbBuiltinCall& call, double value) { SetReal(call.P.Result, value); }

void SetReal(TQlbVariant& value, double real) { QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(real)); }

}  // namespace qlb::builtins
