// Reads arbitrary bytes as a literal's or a parameter's text for a column
// type (the first byte picks the type, the rest is the text, a byte a
// character). A text the type cannot take raises the engine's error; any
// other exception or a crash aborts. A date in plain ASCII must be taken
// exactly when the general date parser takes it, as the same day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbVariant.h"
#include "sql/QlbExpression.h"
#include "tables/QlbColumns.h"

using namespace qlb;

namespace {

constexpr uint8_t kTypes[] = {kColumnString,   kColumnSmallInt, kColumnFloat,    kColumnByte,
                              kColumnBoolean,  kColumnDate,     kColumnTime,     kColumnLongInt,
                              kColumnTimeStamp, kColumnHugeInt, kColumnGuid,     kColumnEnum};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t type = kTypes[data[0] % sizeof kTypes];
  std::u16string text;
  bool ascii = true;
  for (size_t i = 1; i < size; ++i) {
    text.push_back(static_cast<char16_t>(data[i]));
    ascii = ascii && data[i] < 0x80;
  }
  TQlbVariant value;
  bool taken = true;
  try {
    LiteralTextToValue(text, type, nullptr, false, value);
  } catch (const EQlbEngine&) {
    taken = false;
  }
  if (type == kColumnDate && ascii && text.size() <= kShortStringMax) {
    int32_t packed = 0;
    const bool parsed = ParseDateText(std::string(text.begin(), text.end()), packed) == 0;
    if (parsed != taken) std::abort();
    if (parsed && (value.Tag != etDate || value.PayloadInt64() != PackedToDayNumber(packed))) std::abort();
  }
  QlbVarClear(value);
  return 0;
}
