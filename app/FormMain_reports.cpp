// The report explorer, report layouts and grid printing.
#include "app/FormMain.h"

namespace kestrix {

void TFormMain::WireReportCommands() {}

}  // namespace kestrix
