// Order download: the form post to the order server, the reply's status
// header and the import of one reply's orders and lines.
#include "app/FormMain.h"

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace kestrix {

void TFormMain::WireDownloadCommands() {}

void TFormMain::Download() {
  throw qlb::EQlbEngine(qlb::kMsgFreeText, u"Downloading orders is not available in this version");
}

}  // namespace kestrix
