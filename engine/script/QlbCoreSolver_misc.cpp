// Miscellaneous, memo and blob functions of the engine language.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

void TQlbCoreSolver::CallMiscFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The miscellaneous functions are not available");
}

} // namespace qlb
