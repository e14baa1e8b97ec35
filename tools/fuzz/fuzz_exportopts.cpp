// The export dialogs' option file on arbitrary bytes: whatever it reads,
// written and read again gives the same options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/ExportDialog.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TExportOptions options = ParseExportOptions(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ParseExportOptions(ExportOptionsText(options)) != options) std::abort();
  return 0;
}
