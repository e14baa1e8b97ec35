// The e-mail window's commands in the main window.
#include "app/FormMain.h"

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace kestrix {

void TFormMain::WireEmailCommands() {}

void TFormMain::SendTemplateEmail(const std::string&) {
  throw qlb::EQlbEngine(qlb::kMsgFreeText, u"Sending e-mail is not available in this version");
}

}  // namespace kestrix
