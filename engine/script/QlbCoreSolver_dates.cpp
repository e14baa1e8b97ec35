// Date and time functions of the engine language.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

void TQlbCoreSolver::CallDateFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The date and time functions are not available");
}

} // namespace qlb
