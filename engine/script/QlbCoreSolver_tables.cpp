// Table and record functions of the engine language.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

void TQlbCoreSolver::CallTableFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The table and record functions are not available");
}

} // namespace qlb
