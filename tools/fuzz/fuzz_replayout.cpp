// A report layout's text on arbitrary bytes: it is read or refused with the
// engine's error, and a layout read, written and read again is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/ReportLayout.h"
#include "foundation/QlbErrors.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReportLayout layout;
  try {
    layout = ParseReportLayout(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const qlb::EQlbEngine&) {
    return 0;
  }
  try {
    if (ParseReportLayout(WriteReportLayout(layout)) != layout) std::abort();
  } catch (const qlb::EQlbEngine&) {
    std::abort();
  }
  return 0;
}
