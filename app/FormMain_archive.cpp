// Archive, backup and restore of the order store.
#include "app/FormMain.h"

namespace kestrix {

void TFormMain::WireArchiveCommands() {}

}  // namespace kestrix
