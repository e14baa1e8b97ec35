// The values the built-in handlers leave, one setter a type for them all,
// and the error sink of a call of the value form.
#include "script/QlbBuiltins.h"

#include <bit>
#include <cstdint>

#include "foundation/QlbVariant.h"
#include "script/QlbBuiltinContext.h"

namespace qlb {

void TQlbValueCall::Fail(int16_t error, std::u16string_view detail) { Context.Fail(error, detail); }

int16_t& TQlbValueCall::Error() { return Context.ErrorWord(); }

namespace builtins {

void SetInteger(TQlbValueCall& call, int64_t value) { QlbVarSetInteger(call.Result, false, value); }

void SetString(TQlbValueCall& call, std::u16string_view text) { QlbVarSetString(call.Result, text, false); }

void SetReal(TQlbValueCall& call, double value) { SetReal(call.Result, value); }

void SetReal(TQlbVariant& value, double real) { QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(real)); }

}  // namespace builtins

}  // namespace qlb
