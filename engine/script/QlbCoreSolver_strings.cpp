// String and system functions of the engine language and their support routines.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

void TQlbCoreSolver::CallStringFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The string and system functions are not available");
}

std::u16string FnUpper(std::u16string_view text) { return std::u16string(text); }
std::u16string FnLower(std::u16string_view text) { return std::u16string(text); }
int64_t FnLength(std::u16string_view text) { return static_cast<int64_t>(text.size()); }

void FnRealVal(TQlbSolver&, std::u16string_view, bool, int16_t& error, TQlbVariant& result) {
  error = kMsgFreeText;
  QlbVarSetNull(result);
}

double FnRound(double number, int64_t) { return number; }
std::u16string FnNTimes(std::u16string_view, int64_t) { return {}; }
std::u16string FnExchange(std::u16string_view text, std::u16string_view, std::u16string_view) {
  return std::u16string(text);
}

void FnStr(TQlbSolver&, const TQlbVariant&, int64_t, int64_t, char16_t, char16_t, char16_t, int16_t& error,
           TQlbVariant& result, const TQlbRelation*, uint16_t) {
  error = kMsgFreeText;
  QlbVarSetNull(result);
}

std::u16string FnLeftStr(std::u16string_view, int64_t) { return {}; }
std::u16string FnRightStr(std::u16string_view, int64_t) { return {}; }
std::u16string FnFillStr(std::u16string_view text, std::u16string_view, int64_t) { return std::u16string(text); }
std::u16string FnHexStr(int64_t, int64_t) { return {}; }
std::u16string FnNewGuid(bool) { return {}; }

int64_t FnExecProg(TQlbCoreSolver&, uint16_t, std::u16string_view, std::string_view, bool, int16_t& error) {
  error = kMsgFreeText;
  return 0;
}

} // namespace qlb
