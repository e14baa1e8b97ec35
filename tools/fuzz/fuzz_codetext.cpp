// Renders arbitrary bytes as a code string with the coder of a small session
// (no database, so no tables; the variable store of the script module). The
// first byte picks the start position, the next two the target position, the
// rest is the code. A text over 255 units or a text position outside it
// aborts; so does any read past the code, under the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "FuzzScriptSession.h"
#include "script/QlbParse.h"

using namespace qlb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScriptSession session;
  fuzz::Input input(data, size);
  const int32_t start = 1 + input.Byte() % 4;
  const int32_t target = input.Word();
  const std::vector<uint8_t> rest = input.Rest();
  // The code in a buffer of its own size, so that a read past it is caught.
  const std::string code(rest.begin(), rest.end());
  TQlbCoreCoder coder(TQlbEngine::Default(), static_cast<uint16_t>(session.Number));
  int32_t textPosition = -1;
  std::u16string text;
  coder.CodeToText(0, code, start, target, textPosition, text);
  if (text.size() > 255 || textPosition < 0 || textPosition > 255) std::abort();
  return 0;
}
