// Arithmetic and conversions on TQlbVariant values: the engine language's
// "+", "-", "*", "/", Div and Mod (also the SQL engine's), the conversion of
// a value to another type, the names of the types and the mappings between
// type names, class ids, column types and value types. Called per record by
// filters, calculated columns and SQL, so no routine allocates for operands
// other than texts. Each routine takes the solver for its strict flag and
// its error detail, and returns 0 or a negated engine error number.
//
// Units: a Time counts 100-ns ticks (one day = 864,000,000,000); numbers
// added to a Time are minutes, to a Date or a DateTime days. Rounding is to
// the nearest integer, ties to even.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QlbErrors.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbVariant.h"

namespace qlb {

// The engine day number of 9999-12-31, the last day a conversion to Date or
// DateTime accepts.
constexpr int64_t kMaxEasyDayNumber = 3'652'425;

// Left := left + right (left - right). A null on either side makes the
// left null.
TQlbResult EasyAdd(TQlbSolver& solver, TQlbVariant& left, const TQlbVariant& right);
TQlbResult EasySubtract(TQlbSolver& solver, TQlbVariant& left, const TQlbVariant& right);
TQlbResult EasyMultiply(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right,
                        TQlbVariant& result);
TQlbResult EasyDivide(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right,
                      TQlbVariant& result);
// Truncating division and its remainder (with the sign of the dividend).
TQlbResult EasyIntDiv(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right,
                      TQlbVariant& result);
TQlbResult EasyMod(TQlbSolver& solver, const TQlbVariant& left, const TQlbVariant& right,
                   TQlbVariant& result);
// The source converted to the target type; the destination may be the
// source. On an error the destination becomes null. A text that is no
// decimal number made Integer raises EConvertError.
TQlbResult ConvertEasyValue(TQlbSolver& solver, TQlbVariant& destination, const TQlbVariant& source,
                            TEasyType target, bool strict);

// "Integer", "Real", ... or a registered class's name; "<Unknown type>".
std::u16string EasyTypeToStr(TEasyType type);
// A type keyword or a script class name (case-insensitive); 0 when neither.
TEasyType TypeNameToEasyType(std::string_view name);
// 0 -> 0, 32 -> etObject, class ids stay; any other id breaks a precondition.
TEasyType ClassIdToEasyType(TEasyType classId);
// etObject -> 32, other types below 1000 -> 0, class ids stay.
TEasyType EasyTypeToClassId(TEasyType type);
// The column type of a computed value of the type; -1 when none.
int32_t EasyTypeToColumnType(TEasyType type);

}  // namespace qlb
