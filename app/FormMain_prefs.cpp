// Preferences, the account administration and support pages, paste details.
#include "app/FormMain.h"

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace kestrix {

void TFormMain::WirePrefsCommands() {}

void TFormMain::ShowPreferences() {
  throw qlb::EQlbEngine(qlb::kMsgFreeText, u"The preferences are not available in this version");
}

}  // namespace kestrix
