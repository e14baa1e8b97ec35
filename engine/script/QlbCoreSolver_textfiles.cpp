// Text-file and CGI functions of the engine language.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

void TQlbCoreSolver::CallTextFileFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The text-file functions are not available");
}

} // namespace qlb
