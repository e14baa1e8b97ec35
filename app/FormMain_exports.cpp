// The two export dialogs: orders and their lines in the file kinds offered.
#include "app/FormMain.h"

namespace kestrix {

void TFormMain::WireExportCommands() {}

}  // namespace kestrix
