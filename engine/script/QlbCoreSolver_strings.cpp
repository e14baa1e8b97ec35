// String and system functions of the engine language and their support routines.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

void TQlbCoreSolver::CallStringFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The string and system functions are not available");
}

} // namespace qlb
