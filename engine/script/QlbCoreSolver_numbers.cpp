// Numeric, string-search and font functions of the engine language.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

void TQlbCoreSolver::CallNumericFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The numeric functions are not available");
}

void TQlbCoreSolver::CallSearchFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The string search functions are not available");
}

void TQlbCoreSolver::CallFontFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The font functions are not available");
}

} // namespace qlb
